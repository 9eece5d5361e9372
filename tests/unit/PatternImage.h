// The image the exported frame calls must give for a frame of the simulated camera's pattern:
// region, the camera's and the software's bin, flip and output type, worked out independently of
// the read-out pipeline. Shared by the end-to-end tests of the driver families.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ImageProc.h"
#include "sim/SimCamera.h"
#include "sim/SimPixels.h"

namespace orq::test {

struct Shot {
    int width, height, bin, type;
    bool hardwareBin;
    int flip;
    // The camera bins 2 x 2 under hardware bin at bins 2 and 4; false: the flag only picks a
    // readout mode and the software bins by the whole bin.
    bool cameraBins = true;
    bool hardwareBin3 = false;  // the camera bins 3 x 3 itself too (else bin 3 is the software's)
    // The read-out replaces the whole first row (not only the head words) by the row of the same
    // colours further down.
    bool wholeHeadRow = false;
};

// The image the pipeline makes of the simulated camera's frame with this counter: the pattern
// at the frame's origin, the marker words replaced by samples of the same colour further down,
// the camera's and the software's bin, the flip, then the output type.
inline std::vector<uint8_t> ExpectedPatternImage(const Shot &s, const sim::FrameFormat &fmt, uint32_t counter,
                                                 bool colour, ImageProc &ip) {
    const bool is16 = s.type == RAW16;
    // The camera sends the region times f; the software bins by f again (hardware bin 2 x 2 at
    // bin 2 leaves nothing for it, at bin 4 half; 3 x 3 at bin 3 nothing).
    const bool inCamera =
        s.cameraBins && s.hardwareBin && (s.bin == 2 || s.bin == 4 || (s.bin == 3 && s.hardwareBin3));
    const int f = inCamera ? (s.bin == 4 ? 2 : 1) : s.bin;
    const int soft = f;
    const int64_t dw = int64_t{s.width} * f, dh = int64_t{s.height} * f, bpp = is16 ? 2 : 1;
    // A sensor that bins samples every binStep-th pixel of the pattern.
    const int64_t step = std::max<uint32_t>(fmt.binStep, 1);
    std::vector<uint8_t> raw(static_cast<size_t>(dw * dh * bpp));
    for (int64_t r = 0; r < dh; ++r)
        for (int64_t c = 0; c < dw; ++c) {
            const uint16_t v = sim::PatternValue16(static_cast<uint32_t>(fmt.originY + r * step),
                                                   static_cast<uint32_t>(fmt.originX + c * step), counter);
            const size_t p = static_cast<size_t>(r * dw + c);
            if (is16) {
                raw[2 * p] = static_cast<uint8_t>(v & 0xFF);
                raw[2 * p + 1] = static_cast<uint8_t>(v >> 8);
            } else {
                raw[p] = static_cast<uint8_t>(v >> 8);
            }
        }
    const int64_t off = (colour ? 2 : 1) * dw * bpp / 4, words = static_cast<int64_t>(raw.size()) / 4;
    std::memcpy(raw.data(), raw.data() + 4 * off, 4);
    std::memcpy(raw.data() + 4 * (words - 1), raw.data() + 4 * (words - 1 - off), 4);
    const int64_t rowBytes = dw * bpp, from = (colour ? 2 : 1) * rowBytes;
    if (s.wholeHeadRow && from + rowBytes <= static_cast<int64_t>(raw.size()))
        std::memcpy(raw.data(), raw.data() + from, static_cast<size_t>(rowBytes));

    const int w = s.width, h = s.height;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * bpp);
    auto sample = [&](const std::vector<uint8_t> &b, int64_t i) {
        return is16 ? uint32_t{b[2 * i]} | uint32_t{b[2 * i + 1]} << 8 : uint32_t{b[i]};
    };
    auto put = [&](std::vector<uint8_t> &b, int64_t i, uint32_t v) {
        if (is16) {
            b[2 * i] = static_cast<uint8_t>(v & 0xFF);
            b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        } else {
            b[i] = static_cast<uint8_t>(v);
        }
    };
    if (soft > 1 && colour) {
        std::vector<uint8_t> work = raw;
        ip.BinBayerImage(work.data(), reinterpret_cast<uint16_t *>(work.data()), w, h, soft, is16);
        std::memcpy(img.data(), work.data(), img.size());
    } else if (soft > 1) {
        // Mono: 8-bit samples add up to at most 255, 16-bit ones average.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t sum = 0;
                for (int k = 0; k < soft; ++k)
                    for (int l = 0; l < soft; ++l) sum += sample(raw, (int64_t{y} * soft + k) * dw + x * soft + l);
                put(img, int64_t{y} * w + x, is16 ? sum / static_cast<uint32_t>(soft * soft) : std::min(sum, 255u));
            }
    } else {
        img = raw;
    }

    const bool flipH = s.flip & FlipHoriz, flipV = s.flip & FlipVert;
    std::vector<uint8_t> flipped(img.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            put(flipped, int64_t{flipV ? h - 1 - y : y} * w + (flipH ? w - 1 - x : x), sample(img, int64_t{y} * w + x));

    if (s.type == RGB24 || (s.type == Y8 && colour)) {
        const int kind = s.type == RGB24 ? ImageProc::kRGB24 : ImageProc::kY8;
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * (s.type == RGB24 ? 3 : 1));
        if (colour) {
            ip.ConvertBayer(flipped.data(), out.data(), w, h, kind, flipV, flipH);
        } else {
            for (size_t i = 0; i < flipped.size(); ++i) std::memset(&out[3 * i], flipped[i], 3);
        }
        return out;
    }
    return flipped;
}

// Whether an image is the pipeline's image of a frame of the simulated camera sim (colour with this
// Bayer pattern, or mono) with a counter from first to last.
inline ::testing::AssertionResult IsPatternFrameBetween(const sim::SimCamera &sim, bool colour, int bayer, const Shot &s,
                                                        const std::vector<uint8_t> &got, uint32_t first, uint32_t last) {
    const sim::FrameFormat fmt = sim.CurrentFormat();
    ImageProc ip;
    ip.SetBayerPattern(bayer);
    // A slow reader widens the window; the frame then sits near one of its ends.
    for (uint32_t k = 0; k <= last - first && k < 48; ++k)
        if (ExpectedPatternImage(s, fmt, first + k, colour, ip) == got ||
            ExpectedPatternImage(s, fmt, last - k, colour, ip) == got)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no frame " << first << ".." << last << " gives this image";
}

inline size_t ImageBytes(const Shot &s) {
    const size_t perPixel = s.type == RGB24 ? 3 : s.type == RAW16 ? 2 : 1;
    return static_cast<size_t>(s.width) * s.height * perPixel;
}

}  // namespace orq::test
