// Dark-frame subtraction: a dark frame of the full sensor, loaded from an 8-bit BMP file, mapped
// to the current region and binning, subtracted from every 8-bit frame with its mean added back.
//
// Locks: csDarkROI guards the mapped frame, its size and mean; csDarkFull the frame as loaded;
// csHotList the list of bright dark pixels. Order: csDarkROI, then csDarkFull or csHotList.
// The loader and the mapping run under the camera ID's ApiLock, the subtraction under DataLock.
// A frame read through the exports is subtracted with the maps published with its format (a
// copy taken once per mapping), so a mapping under way for a new region never reaches it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/core/ByteWords.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/DarkBmp.h"

namespace {

constexpr char kLoadLabel[] = "CCameraBase::LoadBMPFromFile";
constexpr char kAdjustLabel[] = "CCameraBase::AdjustDarkBuff";

// A mapped dark pixel this far above the mean is bright enough to be repaired like a hot pixel.
constexpr int kBrightAboveMean = 30;
// Automatic exposure below this many microseconds keeps frames as they are: short frames carry
// too little dark signal for the subtraction to help.
constexpr uint64_t kMinAutoExpDarkUs = 500000;

// Offset of a Bayer phase in the hardware-bin offset map: the camera's binned block can start
// a few pixels away from the region's origin. 127 marks an unused entry.
int HwBinOffset(const int8_t *map, int bin, int entry) {
    if (bin < 0 || bin > 4) return 0;
    const int8_t v = map[16 * bin + entry];
    return v == 127 ? 0 : v;
}

// False only where no byte of the word is above the threshold (0 to 254): a byte above it has
// its high bit set, or, below 127, reaches it once 127 - threshold is added to its low seven bits
// (which carries into no other byte). A word of bytes of 128 or more answers true.
bool MayHoldByteAbove(uint64_t word, int threshold) {
    constexpr uint64_t kHigh = 0x8080808080808080ull, kLow = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t add = threshold < 127 ? 0x0101010101010101ull * static_cast<uint64_t>(127 - threshold) : 0;
    return ((word | ((word & kLow) + add)) & kHigh) != 0;
}

}  // namespace

int CCameraBase::LoadBMPFromFile(const char *path) {
    std::FILE *file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        SetDarkSubtract(false);
        LogPrintID(kLoadLabel, "Open file %s failed!\n", path ? path : "");
        return kBmpOpenFailed;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(file, &std::fclose);

    orq::bmp::FileSource source(file);
    orq::bmp::Header hdr;
    std::unique_ptr<uint8_t[]> pixels;
    const orq::bmp::Result result = orq::bmp::ReadDarkFrame(source, iMaxWidth, iMaxHeight, hdr, pixels, stdout);
    std::fflush(stdout);
    switch (result) {
        case orq::bmp::Result::Loaded: break;
        case orq::bmp::Result::ShortFileHeader:
            LogPrintID(kLoadLabel, "Read bmp header failed!\n");
            return kBmpFormatFault;
        case orq::bmp::Result::BadSignature: LogPrintID(kLoadLabel, "bmp header err\n"); return kBmpFormatFault;
        case orq::bmp::Result::ShortInfoHeader:
            LogPrintID(kLoadLabel, "Read bmp information failed!\n");
            return kBmpFormatFault;
        case orq::bmp::Result::BadWidth:
            LogPrintID(kLoadLabel, "bmp width err: iMaxWidth=%d Wbmp=%d\n", iMaxWidth, hdr.width);
            return kBmpWrongSize;
        case orq::bmp::Result::BadHeight: LogPrintID(kLoadLabel, "bmp height err\n"); return kBmpWrongSize;
        case orq::bmp::Result::BadDepth: LogPrintID(kLoadLabel, "bmp biBitCount err\n"); return kBmpFormatFault;
        case orq::bmp::Result::BadPixelData:
        case orq::bmp::Result::ShortPixelData:
            LogPrintID(kLoadLabel, "Read bmp data failed!\n");
            return kBmpFormatFault;
    }

    // The pixels were read whole into a block of their own first, so a file that fails half way
    // never leaves a half-replaced dark frame behind; that block becomes the frame.
    {
        std::lock_guard roi(csDarkROI);
        std::lock_guard full(csDarkFull);
        const size_t bytes = static_cast<size_t>(hdr.width) * static_cast<size_t>(hdr.height);  // the sensor's
        if (!pDarkROI) {
            // Cleared in one fill: a value-initialised array may be cleared a byte at a time.
            pDarkROI = std::make_unique_for_overwrite<uint8_t[]>(bytes);
            std::memset(pDarkROI.get(), 0, bytes);
        }
        pDarkFull = std::move(pixels);
    }
    AdjustDarkBuff();
    bCutDark = true;
    if (path != szDarkPath) {
        // The settings writer reads the path under the same lock, from a capture stop.
        std::lock_guard full(csDarkFull);
        std::strncpy(szDarkPath, path, sizeof szDarkPath - 1);
        szDarkPath[sizeof szDarkPath - 1] = '\0';
    }
    LogPrintID(kLoadLabel, "Open file %s --> succeed!\n", path);
    return kBmpLoaded;
}

void CCameraBase::AdjustDarkBuff() {
    const int n = iBin;
    const bool hardwareBinned = IsHardwareBinActive();
    const int b = (bHardwareBin && n == 4) ? 2 : n;
    const int64_t width = iWidth, height = iHeight;
    const int64_t startX = iStartX, startY = iStartY;
    int64_t mapW = n * width, mapH = n * height;
    if (hardwareBinned) {
        mapW = n == 4 ? 2 * width : width;
        mapH = n == 4 ? 2 * height : height;
    }

    std::unique_lock roi(csDarkROI);
    {
        std::lock_guard full(csDarkFull);
        if (!pDarkFull || !pDarkROI) return;
        // The mapped frame lives in a buffer of the full sensor: a region that cannot fit it maps
        // to nothing rather than past it.
        const int64_t maxW = iMaxWidth, maxH = iMaxHeight;
        if (n < 1 || b < 1 || mapW <= 0 || mapH <= 0 || mapW > maxW || mapH > maxH) mapW = mapH = 0;
        iDarkWidth = static_cast<int32_t>(mapW);
        iDarkHeight = static_cast<int32_t>(mapH);
        if (hardwareBinned) std::memset(pDarkROI.get(), 0, static_cast<size_t>(maxW * maxH));

        const int64_t fullBytes = maxW * maxH;
        const uint8_t *src = pDarkFull.get();
        uint8_t *dst = pDarkROI.get();
        const int64_t rows = mapW ? n * height : 0, cols = mapW ? n * width : 0;
        for (int64_t i = 0; i < rows && !hardwareBinned; ++i) {
            // Unbinned in hardware, a row of the map is a run of the full frame's bytes (the part
            // of it inside the frame); a pixel outside it keeps what the map held.
            const int64_t rowAt = (startY + i) * maxW + startX;
            const int64_t from = std::max<int64_t>(0, -rowAt), to = std::min(cols, fullBytes - rowAt);
            if (i < mapH && from < to)
                std::memcpy(dst + i * mapW + from, src + rowAt + from, static_cast<size_t>(std::min(to, mapW) - from));
        }
        for (int64_t i = 0; i < rows && hardwareBinned; ++i) {
            for (int64_t j = 0; j < cols; ++j) {
                const int64_t at = (startY + i) * maxW + startX + j;
                if (at < 0 || at >= fullBytes) continue;
                const uint8_t v = src[at];
                const int dx = HwBinOffset(pHwBinOffsetMap, n, 2 * static_cast<int>(j % 2));
                const int dy = HwBinOffset(pHwBinOffsetMap, n, 2 * static_cast<int>(i % 2) + 1);
                const int64_t row = i % 2 + 2 * ((i + dy) / (2 * b));
                const int64_t col = j % 2 + 2 * ((j + dx) / (2 * b));
                if (row < 0 || row >= mapH || col < 0 || col >= mapW) continue;
                const int add = bHwBinSum ? v : v / b / b;
                uint8_t &t = dst[row * mapW + col];
                t = static_cast<uint8_t>(std::min(255, t + add));
            }
        }
    }

    const int64_t count = int64_t{iDarkWidth} * iDarkHeight;
    const uint8_t *mapped = pDarkROI.get();
    int64_t sum = 0;
    orq::ForEachWord(mapped, count, [&](int64_t, uint64_t word, int bytes) {
        for (int b = 0; b < bytes; ++b) sum += orq::ByteOf(word, b);
    });
    iDarkMean = count ? static_cast<int32_t>(sum / count) : 0;
    LogPrintID(kAdjustLabel, "avarage:%d\n", iDarkMean);

    std::unique_lock hot(csHotList);
    std::vector<int32_t> bright;
    const int threshold = iDarkMean + kBrightAboveMean;
    if (threshold < 255) {
        orq::ForEachWord(mapped, count, [&](int64_t at, uint64_t word, int bytes) {
            if (!MayHoldByteAbove(word, threshold)) return;
            for (int b = 0; b < bytes; ++b)
                if (orq::ByteOf(word, b) > threshold) bright.push_back(static_cast<int32_t>(at + b));
        });
    }
    const int32_t listW = iDarkWidth, listH = iDarkHeight;
    roi.unlock();
    pDarkHotList.reset(new int32_t[bright.size()]);
    std::copy(bright.begin(), bright.end(), pDarkHotList.get());
    iDarkHotCount = static_cast<int32_t>(bright.size());
    iDarkHotWidth = listW;
    iDarkHotHeight = listH;
    hot.unlock();
    iMapsVersion.fetch_add(1);
    LogPrintID(kAdjustLabel, "Dead pixel:%d\n", static_cast<int>(bright.size()));
}

void CCameraBase::SubtractDark(const orq::CorrectionMaps *maps) {
    if (!bCutDark) return;
    if (bAutoExp && lExpTime < kMinAutoExpDarkUs) return;
    uint8_t *frame = pImgBuf.get();
    if (!frame) return;
    // The mapped size never exceeds the sensor, and the work buffer holds the sensor twice over.
    auto subtract = [frame](const uint8_t *dark, int64_t count, int mean) {
        for (int64_t k = 0; k < count; ++k) {
            const int p = frame[k], d = dark[k];
            frame[k] = static_cast<uint8_t>(std::min(255, (p > d ? p - d : 0) + mean));
        }
    };
    if (maps) {
        const int64_t count = maps->darkWidth * maps->darkHeight;
        if (count > 0 && static_cast<size_t>(count) <= maps->dark.size())
            subtract(maps->dark.data(), count, maps->darkMean);
        return;
    }
    std::lock_guard roi(csDarkROI);
    if (pDarkROI) subtract(pDarkROI.get(), int64_t{iDarkWidth} * iDarkHeight, iDarkMean);
}

void CCameraBase::SetDarkSubtract(bool on) {
    bCutDark = on;
    if (on) return;
    std::lock_guard roi(csDarkROI);
    std::lock_guard full(csDarkFull);
    pDarkROI.reset();
    pDarkFull.reset();
    iMapsVersion.fetch_add(1);
}
