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
#include "support/OwnPixels.h"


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
    int softBin = 0;  // the software's bin when the class says it outright (0: by the rules above)
};

// The camera sends the region times this; the software bins by it again (hardware bin 2 x 2 at
// bin 2 leaves nothing for it, at bin 4 half; 3 x 3 at bin 3 nothing).
inline int SoftBinOf(const Shot &s) {
    if (s.softBin > 0) return s.softBin;
    const bool inCamera =
        s.cameraBins && s.hardwareBin && (s.bin == 2 || s.bin == 4 || (s.bin == 3 && s.hardwareBin3));
    return inCamera ? (s.bin == 4 ? 2 : 1) : s.bin;
}

// The pattern at sensor pixel (x, y). (A function of its own rather than a lambda: a lambda
// is not covered by the ORQ_TEST_OWN_PIXELS of the function it stands in.)
ORQ_TEST_OWN_PIXELS inline uint16_t PatternAt(int64_t x, int64_t y, uint32_t counter) {
    return sim::PatternValue16(static_cast<uint32_t>(y), static_cast<uint32_t>(x), counter);
}

// A sample of the frame on the wire: the pattern, or the frame stamp where a stamping camera
// writes it. (r, c) count from the frame's first pixel; step is the sensor's bin step.
ORQ_TEST_OWN_PIXELS inline uint16_t WireSample(const sim::FrameFormat &fmt, bool stamped, int64_t r, int64_t c,
                                               int64_t step, uint32_t counter) {
    if (stamped && sim::FrameStamp::Fits(fmt.width, fmt.height) &&
        sim::FrameStamp::InBand(fmt.height, static_cast<uint32_t>(r)))
        return sim::FrameStamp::Value16(fmt.width, static_cast<uint32_t>(c), counter);
    const int64_t x = fmt.originX + c * step, y = fmt.originY + r * step;
    if (!fmt.binSums || step <= 1) return PatternAt(x, y, counter);
    // A sensor that sums its bin cells, saturating.
    uint32_t sum = 0;
    for (int64_t dy = 0; dy < step; ++dy)
        for (int64_t dx = 0; dx < step; ++dx) sum += PatternAt(x + dx, y + dy, counter);
    return static_cast<uint16_t>(std::min<uint32_t>(sum, 0xFFFF));
}

// The frame on the wire, dw x dh samples of bpp bytes into raw (see WireSample).
ORQ_TEST_OWN_PIXELS inline void FillWireFrame(uint8_t *raw, int64_t dw, int64_t dh, int64_t bpp,
                                              const sim::FrameFormat &fmt, bool stamped, int64_t step,
                                              uint32_t counter) {
    for (int64_t r = 0; r < dh; ++r)
        for (int64_t c = 0; c < dw; ++c) {
            const uint16_t v = WireSample(fmt, stamped, r, c, step, counter);
            const int64_t p = r * dw + c;
            if (bpp == 2) {
                raw[2 * p] = static_cast<uint8_t>(v & 0xFF);
                raw[2 * p + 1] = static_cast<uint8_t>(v >> 8);
            } else {
                raw[p] = static_cast<uint8_t>(v >> 8);
            }
        }
}

// Sample i of an image of bpp-byte little-endian samples, and its store.
ORQ_TEST_OWN_PIXELS inline uint32_t SampleAt(const uint8_t *b, int64_t bpp, int64_t i) {
    return bpp == 2 ? uint32_t{b[2 * i]} | uint32_t{b[2 * i + 1]} << 8 : uint32_t{b[i]};
}
ORQ_TEST_OWN_PIXELS inline void PutSample(uint8_t *b, int64_t bpp, int64_t i, uint32_t v) {
    if (bpp == 2) {
        b[2 * i] = static_cast<uint8_t>(v & 0xFF);
        b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    } else {
        b[i] = static_cast<uint8_t>(v);
    }
}

// A mono w x h image binned soft x soft from raw (rows of dw samples): 8-bit samples add up to at
// most 255, 16-bit ones average.
ORQ_TEST_OWN_PIXELS inline void SoftBinMono(const uint8_t *raw, int64_t dw, uint8_t *img, int w, int h, int soft,
                                            int64_t bpp) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t sum = 0;
            for (int k = 0; k < soft; ++k)
                for (int l = 0; l < soft; ++l) sum += SampleAt(raw, bpp, (int64_t{y} * soft + k) * dw + x * soft + l);
            PutSample(img, bpp, int64_t{y} * w + x, bpp == 2 ? sum / static_cast<uint32_t>(soft * soft) : std::min(sum, 255u));
        }
}

// img flipped into out (w x h samples).
ORQ_TEST_OWN_PIXELS inline void FlipImage(const uint8_t *img, uint8_t *out, int w, int h, int64_t bpp, bool flipH,
                                          bool flipV) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            PutSample(out, bpp, int64_t{flipV ? h - 1 - y : y} * w + (flipH ? w - 1 - x : x),
                      SampleAt(img, bpp, int64_t{y} * w + x));
}

// The image the pipeline makes of the simulated camera's frame with this counter: the pattern
// at the frame's origin (with the frame stamp when the camera stamps), the marker words replaced
// by samples of the same colour further down, the camera's and the software's bin, the flip, then
// the output type.
inline std::vector<uint8_t> ExpectedPatternImage(const Shot &s, const sim::FrameFormat &fmt, uint32_t counter,
                                                 bool colour, ImageProc &ip, bool stamped) {
    const bool is16 = s.type == RAW16;
    const int f = SoftBinOf(s);
    const int soft = f;
    const int64_t dw = int64_t{s.width} * f, dh = int64_t{s.height} * f, bpp = is16 ? 2 : 1;
    // A sensor that bins samples every binStep-th pixel of the pattern.
    const int64_t step = std::max<uint32_t>(fmt.binStep, 1);
    std::vector<uint8_t> raw(static_cast<size_t>(dw * dh * bpp));
    FillWireFrame(raw.data(), dw, dh, bpp, fmt, stamped, step, counter);
    const int64_t off = (colour ? 2 : 1) * dw * bpp / 4, words = static_cast<int64_t>(raw.size()) / 4;
    std::memcpy(raw.data(), raw.data() + 4 * off, 4);
    std::memcpy(raw.data() + 4 * (words - 1), raw.data() + 4 * (words - 1 - off), 4);
    const int64_t rowBytes = dw * bpp, from = (colour ? 2 : 1) * rowBytes;
    if (s.wholeHeadRow && from + rowBytes <= static_cast<int64_t>(raw.size()))
        std::memcpy(raw.data(), raw.data() + from, static_cast<size_t>(rowBytes));

    const int w = s.width, h = s.height;
    const size_t imageBytes = static_cast<size_t>(w) * h * bpp;
    std::vector<uint8_t> img;
    if (soft > 1 && colour) {
        ip.BinBayerImage(raw.data(), reinterpret_cast<uint16_t *>(raw.data()), w, h, soft, is16);
        raw.resize(imageBytes);
        img = std::move(raw);
    } else if (soft > 1) {
        img.resize(imageBytes);
        SoftBinMono(raw.data(), dw, img.data(), w, h, soft, bpp);
    } else {
        img = std::move(raw);
    }

    const bool flipH = s.flip & FlipHoriz, flipV = s.flip & FlipVert;
    std::vector<uint8_t> flipped;
    if (flipH || flipV) {
        flipped.resize(img.size());
        FlipImage(img.data(), flipped.data(), w, h, bpp, flipH, flipV);
    } else {
        flipped = std::move(img);
    }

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

// The frame stamp as read from an image the pipeline made: the counter bits in the band of the
// frame's first rows and in that of its last rows (swapped by a vertical flip; equal in a whole
// frame either way).
struct StampReading {
    bool readable = false;
    uint32_t first = 0, last = 0;
};

// Reads the stamp of a w x h image of this output type (RGB24: three bytes a pixel, RAW16: two,
// else one) that the software binned by soft from a frame of wireWidth x wireHeight and flipped.
inline StampReading ReadFrameStamp(const std::vector<uint8_t> &img, int w, int h, int type, int soft, int flip,
                                   uint32_t wireWidth, uint32_t wireHeight) {
    using Stamp = sim::FrameStamp;
    StampReading out;
    soft = std::max(soft, 1);
    const int wireBlock = static_cast<int>(Stamp::BlockWidth(wireWidth)), block = wireBlock / soft;
    const int bandRows = static_cast<int>(Stamp::kRows) / soft;
    const size_t perPixel = type == RGB24 ? 3 : type == RAW16 ? 2 : 1;
    // Blocks and bands a few pixels wide keep a clean middle through binning and demosaicing.
    if (!Stamp::Fits(wireWidth, wireHeight) || block < 4 || bandRows < 4 || img.size() < size_t(w) * h * perPixel)
        return out;
    auto bitAt = [&](int x, int y) {
        if (flip & FlipHoriz) x = w - 1 - x;
        const size_t p = (size_t(y) * w + x) * perPixel;
        if (type == RAW16) return (img[p] | img[p + 1] << 8) >= 0x0800;
        return img[perPixel == 3 ? p + 1 : p] >= 0x40;
    };
    auto readRow = [&](int y) {
        uint32_t v = 0;
        for (uint32_t bit = 0; bit < Stamp::kBits; ++bit)
            if (bitAt((static_cast<int>(bit) * wireBlock + wireBlock / 2) / soft, y)) v |= 1u << bit;
        return v;
    };
    const int inBand = bandRows / 2;
    out.first = readRow((flip & FlipVert) ? h - 1 - inBand : inBand);
    out.last = readRow((flip & FlipVert) ? inBand : h - 1 - inBand);
    out.readable = true;
    return out;
}

// The counter of the latest frame up to `latest` whose stamp reads `stamp`.
inline uint32_t CounterOfStamp(uint32_t stamp, uint32_t latest) {
    constexpr uint32_t kMask = (1u << sim::FrameStamp::kBits) - 1;
    return latest - ((latest - stamp) & kMask);
}

// The format the camera made a frame with, by its record: what the expected image is made of.
inline sim::FrameFormat MadeFormat(const sim::MadeFrame &made) {
    sim::FrameFormat fmt;
    fmt.width = made.width;
    fmt.height = made.height;
    fmt.originX = made.originX;
    fmt.originY = made.originY;
    fmt.binStep = made.binStep;
    fmt.binSums = made.binSums;
    return fmt;
}

// The camera's record of frame `counter`, if it still keeps it: a frame is checked by the format
// it was made with, never by the camera's registers as they are now (a change under way may have
// written part of them).
inline ::testing::AssertionResult MadeRecordOf(const sim::SimCamera &sim, uint32_t counter, sim::MadeFrame *made) {
    const std::vector<sim::MadeFrame> record = sim.FramesMade();
    const auto it = std::find_if(record.begin(), record.end(), [&](const sim::MadeFrame &m) { return m.counter == counter; });
    if (it == record.end()) return ::testing::AssertionFailure() << "frame " << counter << " is not in the camera's record";
    *made = *it;
    return ::testing::AssertionSuccess();
}

// Which frame of the stamping simulated camera sim an image is, by the frame stamp (read at the
// size the shot's region comes on the wire): a success when the image is the pipeline's whole
// image of frame *counter as the camera made it (one comparison), a failure that says why not (a
// torn frame: bands of two frames; a frame made at another size; an image that differs from its
// frame's).
inline ::testing::AssertionResult IdentifyPatternFrame(const sim::SimCamera &sim, bool colour, int bayer, const Shot &s,
                                                       const std::vector<uint8_t> &got, uint32_t *counter) {
    if (!sim.StampsFrames()) return ::testing::AssertionFailure() << "the simulated camera does not stamp its frames";
    const uint32_t latest = sim.FrameCounter();
    const auto wireW = static_cast<uint32_t>(s.width * SoftBinOf(s)), wireH = static_cast<uint32_t>(s.height * SoftBinOf(s));
    const StampReading stamp = ReadFrameStamp(got, s.width, s.height, s.type, SoftBinOf(s), s.flip, wireW, wireH);
    if (!stamp.readable)
        return ::testing::AssertionFailure() << "the frame stamp does not fit a " << s.width << " x " << s.height
                                             << " image of a " << wireW << " x " << wireH << " frame";
    const uint32_t first = CounterOfStamp(stamp.first, latest), last = CounterOfStamp(stamp.last, latest);
    if (first != last)
        return ::testing::AssertionFailure() << "a torn frame: its first rows are of frame " << first
                                             << ", its last rows of frame " << last << " (camera at frame " << latest << ")";
    *counter = first;
    sim::MadeFrame made;
    if (::testing::AssertionResult known = MadeRecordOf(sim, first, &made); !known) return known;
    const sim::FrameFormat fmt = MadeFormat(made);
    if (fmt.width != wireW || fmt.height != wireH)
        return ::testing::AssertionFailure() << "frame " << first << " was made at " << fmt.width << " x " << fmt.height
                                             << ", the region comes as " << wireW << " x " << wireH;
    ImageProc ip;
    ip.SetBayerPattern(bayer);
    const std::vector<uint8_t> want = ExpectedPatternImage(s, fmt, first, colour, ip, true);
    if (want != got) {
        const auto at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
        const size_t rowBytes = want.size() / static_cast<size_t>(std::max(s.height, 1));
        return ::testing::AssertionFailure() << "the image is stamped as frame " << first << " but differs from its image"
                                             << " from output row " << static_cast<size_t>(at) / std::max<size_t>(rowBytes, 1)
                                             << " on (camera at frame " << latest << ")";
    }
    return ::testing::AssertionSuccess();
}

// Whether an image is the pipeline's whole image of one frame of the stamping simulated camera sim
// (colour with this Bayer pattern, or mono) with a counter from first to last.
inline ::testing::AssertionResult IsPatternFrameBetween(const sim::SimCamera &sim, bool colour, int bayer, const Shot &s,
                                                        const std::vector<uint8_t> &got, uint32_t first, uint32_t last) {
    uint32_t counter = 0;
    ::testing::AssertionResult r = IdentifyPatternFrame(sim, colour, bayer, s, got, &counter);
    if (!r) return r;
    if (counter < first)
        return ::testing::AssertionFailure() << "a stale frame: frame " << counter << ", " << first - counter
                                             << " before the first fresh one, " << first;
    if (counter > last) return ::testing::AssertionFailure() << "frame " << counter << ", after the last one allowed, " << last;
    return ::testing::AssertionSuccess();
}

// How many frames older than the camera's counter (read just before the ring is emptied) a fresh
// frame may be. When the counter is read, the frames the camera has counted sit in at most five
// places: the read being filled, the capture thread's other buffer, the ring's pending copy and
// its two slots. The reads with no wait that empty the ring may stop early (a copy still
// pending), so the next frame read is at most four older than that counter.
inline constexpr uint32_t kFreshFrameLag = 4;

// Takes `frames` fresh video frames of camera `id`, each read within waitMs, and checks that each
// is the whole image of one frame of the stamping simulated camera sim, at most kFreshFrameLag
// older than the counter when the ring was emptied.
inline ::testing::AssertionResult FreshFramesArePatternFrames(int id, const sim::SimCamera &sim, bool colour, int bayer,
                                                              const Shot &s, size_t bytes, int frames, int32_t waitMs) {
    std::vector<uint8_t> image(bytes);
    const auto size = static_cast<int32_t>(image.size());
    for (int i = 0; i < frames; ++i) {
        // The ring keeps the oldest frames while it is full: empty it, then take a fresh one.
        const uint32_t counter = sim.FrameCounter();
        for (int k = 0; k < 3 && ORQGetVideoData(id, image.data(), size, 0) == Success; ++k) {
        }
        const uint32_t oldest = counter - std::min(counter, kFreshFrameLag);
        if (ORQGetVideoData(id, image.data(), size, waitMs) != Success)
            return ::testing::AssertionFailure() << "no frame " << i << " within " << waitMs << " ms";
        ::testing::AssertionResult r = IsPatternFrameBetween(sim, colour, bayer, s, image, oldest, sim.FrameCounter());
        if (!r) return r << " (frame " << i << ")";
    }
    return ::testing::AssertionSuccess();
}

inline size_t ImageBytes(const Shot &s) {
    const size_t perPixel = s.type == RGB24 ? 3 : s.type == RAW16 ? 2 : 1;
    return static_cast<size_t>(s.width) * s.height * perPixel;
}

}  // namespace orq::test
