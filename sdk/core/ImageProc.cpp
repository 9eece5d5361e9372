/*
 * Turns raw mosaic frames into luma or colour images, bins, flips and maps buffers in place, and
 * measures the colours of a block for white balance. The heavy pixel loops are left to the pixel::
 * kernels; the code here checks arguments, works out the mosaic phase and passes the tables along.
 * White-balance tables exist twice: SetWBTables publishes one set under wbLock_, and ConvertBayer
 * copies it under the same lock before converting. The mosaic pattern is held in atomics that both
 * debayering and block sampling read.
 */
#include "sdk/core/ImageProc.h"

#include "sdk/core/PixelKernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace orq {

namespace {

// Colour codes of the 2 x 2 cell (top-left, top-right, bottom-left, bottom-right) per pattern.
constexpr uint8_t kPatterns[4][4] = {
    {0, 1, 1, 2},  // RGGB
    {2, 1, 1, 0},  // BGGR
    {1, 0, 2, 1},  // GRBG
    {1, 2, 0, 1},  // GBRG
};

// BT.601 luma weights 0.257, 0.504 and 0.098 in 16.16 fixed point.
constexpr double kLumaR = 16842.752, kLumaG = 33030.144, kLumaB = 6422.528;

inline size_t Area(int width, int height) { return static_cast<size_t>(width) * static_cast<size_t>(height); }

}  // namespace

// ---- Construction and tables ----------------------------------------------------------------

ImageProc::ImageProc() {
    for (int i = 0; i < 4; ++i) pattern_[i].store(kPatterns[0][i], std::memory_order_relaxed);
    InitTables();
}

// Entries are truncated to whole 16.16 values. For white (255, 255, 255) they add up to 4294901 +
// 8422686 + 1637744 = 14355331, which divided by 65536 gives 219, the top of the luma range. Must
// not overlap a conversion, which reads the luma tables and wbConv_ without the lock.
void ImageProc::InitTables() {
    for (int i = 0; i < 256; ++i) {
        lumaR_[i] = static_cast<int32_t>(i * kLumaR);
        lumaG_[i] = static_cast<int32_t>(i * kLumaG);
        lumaB_[i] = static_cast<int32_t>(i * kLumaB);
    }
    WBTables identity;
    for (int i = 0; i < 256; ++i) identity.red[i] = identity.blue[i] = static_cast<uint8_t>(i);
    identity.active = false;
    std::lock_guard<std::mutex> guard(wbLock_);
    wbShared_ = identity;
    wbConv_ = identity;
}

void ImageProc::SetWBTables(int red, int blue) {
    // Built apart and published whole, so a conversion on another thread never sees a mix.
    WBTables t;
    // At 50 both tables are the identity (i * 50 / 50 = i), so the conversion is told that white
    // balance is off.
    t.active = !(red == 50 && blue == 50);
    // The 64-bit index makes i * red a 64-bit product, so no int argument can overflow it before
    // the clamp. With red = 75, entry 100 becomes 150 and entry 200 becomes 300, stored as 255; a
    // negative setting gives all zeros.
    for (int64_t i = 0; i < 256; ++i) {
        t.red[i] = static_cast<uint8_t>(std::clamp<int64_t>(i * red / 50, 0, 255));
        t.blue[i] = static_cast<uint8_t>(std::clamp<int64_t>(i * blue / 50, 0, 255));
    }
    std::lock_guard<std::mutex> guard(wbLock_);
    wbShared_ = t;
}

bool ImageProc::WBActive() const {
    std::lock_guard<std::mutex> guard(wbLock_);
    return wbShared_.active;
}

// One lock spans both copies, so the two tables come from the same SetWBTables call.
void ImageProc::GetWBTables(uint8_t red[256], uint8_t blue[256]) const {
    std::lock_guard<std::mutex> guard(wbLock_);
    std::memcpy(red, wbShared_.red, 256);
    std::memcpy(blue, wbShared_.blue, 256);
}

void ImageProc::SetBayerPattern(int pattern) {
    if (pattern < 0 || pattern > 3) return;
    for (int i = 0; i < 4; ++i) pattern_[i].store(kPatterns[pattern][i], std::memory_order_relaxed);
}

ImageProc::Phase ImageProc::PhaseFor(bool flipV, bool flipH) const {
    // A flipped frame shows the mosaic with its rows and/or columns swapped (exact for the even
    // frame sizes the cameras deliver).
    uint8_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = pattern_[i].load(std::memory_order_relaxed);
    // A site number is 2 * row + column, so flipping bit 1 swaps the rows and bit 0 the columns.
    // For RGGB with flipV, swap is 2 and site 2 looks up p[0], which is red: the result is rx = 0,
    // ry = 1.
    const int swap = (flipV ? 2 : 0) | (flipH ? 1 : 0);
    for (int site = 0; site < 4; ++site) {
        if (p[site ^ swap] == kRed) return Phase{site & 1, site >> 1};
    }
    return Phase{0, 0};
}

// ---- Debayer --------------------------------------------------------------------------------

void ImageProc::ConvertBayer(const uint8_t *src, uint8_t *dst, int width, int height, int kind, bool flipV,
                             bool flipH) {
    if (!src || !dst || width <= 0 || height <= 0) return;
    {
        // The lock is held only for the copy, so SetWBTables never waits for a whole frame. The
        // job below points into wbConv_, which therefore has to stay unchanged until Debayer
        // returns.
        std::lock_guard<std::mutex> guard(wbLock_);
        wbConv_ = wbShared_;
    }
    if (kind != kRGB24 && kind != kY8) return;
    const Phase ph = PhaseFor(flipV, flipH);
    pixel::Debayer(pixel::DebayerJob{.src = src,
                                     .dst = dst,
                                     .width = width,
                                     .height = height,
                                     .rx = ph.rx,
                                     .ry = ph.ry,
                                     .y8 = kind == kY8,
                                     .wb = wbConv_.active,
                                     .rTab = wbConv_.red,
                                     .bTab = wbConv_.blue,
                                     .lumaR = lumaR_,
                                     .lumaG = lumaG_,
                                     .lumaB = lumaB_});
}

// ---- Binning --------------------------------------------------------------------------------

void ImageProc::BinImage(uint8_t *buf8, uint16_t *buf16, int width, int height, int bin, bool is16) {
    if (bin <= 1 || width <= 0 || height <= 0) return;
    if (is16) {
        if (buf16) pixel::MonoBin(buf16, width, height, bin);
    } else if (buf8) {
        pixel::MonoBin(buf8, width, height, bin);
    }
}

// Unlike BinImage, which touches no member, this passes the object's binScratch_ to the kernel.
void ImageProc::BinBayerImage(uint8_t *buf8, uint16_t *buf16, int width, int height, int bin, bool is16) {
    if (bin < 2 || width <= 0 || height <= 0) return;
    if (is16) {
        if (buf16) pixel::BayerBin(buf16, width, height, bin, binScratch_);
    } else if (buf8) {
        pixel::BayerBin(buf8, width, height, bin, binScratch_);
    }
}

// ---- Flip ---------------------------------------------------------------------------------

namespace {

// Swaps two rows through a small stack buffer, a chunk at a time.
void SwapRows(uint8_t *a, uint8_t *b, size_t bytes) {
    uint8_t tmp[4096];
    // The last chunk may be shorter: 10000 bytes go as 4096, 4096 and 1808. The rows must not
    // overlap, because memcpy does not allow it.
    for (size_t done = 0; done < bytes; done += sizeof tmp) {
        const size_t n = std::min(sizeof tmp, bytes - done);
        std::memcpy(tmp, a + done, n);
        std::memcpy(a + done, b + done, n);
        std::memcpy(b + done, tmp, n);
    }
}

template <class T>
void Flip(T *buf, int width, int height, bool flipV, bool flipH) {
    if (!buf || width <= 0 || height <= 0 || !(flipV || flipH)) return;
    const size_t w = static_cast<size_t>(width);
    if (flipV && flipH) {
        // Reversing the whole buffer as one run moves sample (x, y) to (width - 1 - x, height - 1
        // - y), which is both flips in one pass. It works only because there are no gaps between
        // rows.
        pixel::Reverse(buf, Area(width, height));
    } else if (flipV) {
        // Halving rounds down, so an odd height leaves its middle row alone: with 5 rows, 0 swaps
        // with 4 and 1 with 3. A row is thus never swapped with itself.
        for (int y = 0; y < height / 2; ++y)
            SwapRows(reinterpret_cast<uint8_t *>(buf + y * w), reinterpret_cast<uint8_t *>(buf + (height - 1 - y) * w),
                     w * sizeof(T));
    } else {
        for (int y = 0; y < height; ++y) pixel::Reverse(buf + y * w, w);
    }
}

}  // namespace

void ImageProc::FlipImage8(uint8_t *buf, int width, int height, bool flipV, bool flipH) {
    Flip(buf, width, height, flipV, flipH);
}

void ImageProc::FlipImage16(uint16_t *buf, int width, int height, bool flipV, bool flipH) {
    Flip(buf, width, height, flipV, flipH);
}

// With is16 set, buf must be aligned for uint16_t, and width counts samples, not bytes.
void ImageProc::FlipImage(void *buf, int width, int height, bool is16, bool flipV, bool flipH) {
    if (is16)
        FlipImage16(static_cast<uint16_t *>(buf), width, height, flipV, flipH);
    else
        FlipImage8(static_cast<uint8_t *>(buf), width, height, flipV, flipH);
}

// ---- Look-up --------------------------------------------------------------------------------

void ImageProc::ApplyLUT8(uint8_t *buf, const uint8_t *lut, unsigned width, unsigned height) {
    if (!buf || !lut) return;
    pixel::Lut8(buf, lut, static_cast<size_t>(width) * height);
}

void ImageProc::ApplyLUT16(uint16_t *buf, const uint16_t *lut, unsigned width, unsigned height) {
    if (!buf || !lut) return;
    pixel::Lut16(buf, lut, static_cast<size_t>(width) * height);
}

// ---- White-balance statistics ---------------------------------------------------------------

void ImageProc::GetWBBlockStats(const void *src, int x0, int y0, int w, int h, int stride, int dev[3], int mean[3],
                                bool is16) const {
    if (!src || !dev || !mean) return;
    // The samples sit on the stack and no member but the atomic pattern is read, so this needs no
    // lock.
    uint16_t values[kWBBlockSamples];
    uint8_t colours[kWBBlockSamples];
    GatherWBBlock(src, x0, y0, w, h, stride, is16, values, colours);
    WBBlockStats(values, colours, is16, dev, mean);
}

void ImageProc::GatherWBBlock(const void *src, int x0, int y0, int w, int h, int stride, bool is16,
                              uint16_t values[kWBBlockSamples], uint8_t colours[kWBBlockSamples]) const {
    if (!src || !values || !colours) return;
    // The codes are used as stored, without the flip correction of PhaseFor, so src must still
    // have the sensor's orientation.
    uint8_t codes[4];
    for (int i = 0; i < 4; ++i) codes[i] = pattern_[i].load(std::memory_order_relaxed);
    const auto *s8 = static_cast<const uint8_t *>(src);
    const auto *s16 = static_cast<const uint16_t *>(src);
    const float stepY = static_cast<float>(h) / 10.0f, stepX = static_cast<float>(w) / 10.0f;

    // The 400 samples: 10 x 10 cells of 2 x 2, each cell holding one sample of every phase.
    int n = 0;
    // Cells start at tenths of the block: for h = 200 at rows 0, 20, up to 180. Nothing is checked
    // against the frame; with w or h of 10 or less the last cell reaches one sample past the
    // block, and that sample must be readable too.
    for (int i = 0; i < 10; ++i) {
        const int y = y0 + static_cast<int>(static_cast<float>(i) * stepY);
        for (int j = 0; j < 10; ++j) {
            const int x = x0 + static_cast<int>(static_cast<float>(j) * stepX);
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l) {
                    const int64_t idx = static_cast<int64_t>(y + k) * stride + (x + l);
                    values[n] = is16 ? s16[idx] : s8[idx];
                    // Parity comes from frame coordinates, not from the block's corner, so an odd
                    // x0 or y0 still gets the right colours. Any 2 x 2 cell covers all four sites,
                    // which gives 100 red, 200 green and 100 blue samples in total.
                    colours[n] = codes[((x + l) & 1) + 2 * ((y + k) & 1)];
                    ++n;
                }
        }
    }
}

// The + 1 in the divisors keeps a colour without samples from dividing by zero and pulls results
// slightly down. For 100 red 8-bit samples of 200, the mean is 20000 / 101 = 198; each sample then
// deviates by 2, so dev is 200 * 10 / 101 = 19.
void ImageProc::WBBlockStats(const uint16_t values[kWBBlockSamples], const uint8_t colours[kWBBlockSamples],
                             bool is16, int dev[3], int mean[3]) {
    if (!values || !colours || !dev || !mean) return;
    uint32_t sum[3] = {}, count[3] = {}, meanFull[3];
    for (int k = 0; k < kWBBlockSamples; ++k) {
        // Codes index the arrays directly and must be 0 to 2. The sum cannot overflow: 400 * 65535
        // is about 26 million.
        sum[colours[k]] += values[k];
        ++count[colours[k]];
    }
    for (int c = 0; c < 3; ++c) {
        // Scaling the sum rather than each sample keeps the low bytes in the mean.
        if (is16) sum[c] >>= 8;
        meanFull[c] = sum[c] / (count[c] + 1);
        mean[c] = static_cast<int>(std::min<uint32_t>(meanFull[c], 255));
    }
    uint32_t devSum[3] = {};
    for (int k = 0; k < kWBBlockSamples; ++k) {
        // Here each sample is scaled by itself, to be compared with meanFull on the same 8-bit
        // scale.
        const int v = static_cast<int>(is16 ? values[k] >> 8 : values[k]);
        devSum[colours[k]] += static_cast<uint32_t>(std::abs(v - static_cast<int>(meanFull[colours[k]])));
    }
    for (int c = 0; c < 3; ++c) dev[c] = static_cast<int>(devSum[c] * 10 / (count[c] + 1));
}

}  // namespace orq
