#include "sdk/core/ImageProc.h"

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

// ---- Debayer ------------------------------------------------------------------------------

// Writes one pixel of the RGB24 output.
struct RGB24Sink {
    uint8_t *dst;
    int width;
    uint8_t *Row(int y) const { return dst + static_cast<size_t>(y) * width * 3; }
    static void Put(uint8_t *row, int x, unsigned b, unsigned g, unsigned r) {
        row[x * 3 + 0] = static_cast<uint8_t>(b);
        row[x * 3 + 1] = static_cast<uint8_t>(g);
        row[x * 3 + 2] = static_cast<uint8_t>(r);
    }
    size_t RowBytes() const { return static_cast<size_t>(width) * 3; }
};

// Writes the luma of one pixel: three table look-ups and a shift, no offset.
struct Y8Sink {
    uint8_t *dst;
    int width;
    const int32_t *lumaR, *lumaG, *lumaB;
    uint8_t *Row(int y) const { return dst + static_cast<size_t>(y) * width; }
    void Put(uint8_t *row, int x, unsigned b, unsigned g, unsigned r) const {
        row[x] = static_cast<uint8_t>((lumaR[r] + lumaG[g] + lumaB[b]) >> 16);
    }
    size_t RowBytes() const { return static_cast<size_t>(width); }
};

// Interior pixels x in [xBegin, xEnd) of row `c` (xBegin even), bilinear from the neighbours.
// OWN_PARITY is the column parity of the row's own colour site (red in a red row, blue in a
// blue row); the other parity is green. `ownIsRed` tells which of red and blue the row owns.
template <int OWN_PARITY, bool WB, class Sink>
void InteriorRow(const uint8_t *up, const uint8_t *c, const uint8_t *dn, uint8_t *row, int xBegin, int xEnd,
                 bool ownIsRed, const uint8_t *rTab, const uint8_t *bTab, const Sink &sink) {
    auto put = [&](int x, unsigned own, unsigned g, unsigned other) {
        unsigned r = ownIsRed ? own : other;
        unsigned b = ownIsRed ? other : own;
        if (WB) {
            r = rTab[r];
            b = bTab[b];
        }
        sink.Put(row, x, b, g, r);
    };
    for (int x = xBegin; x < xEnd; x += 2) {
        for (int p = 0; p < 2; ++p) {
            const int xx = x + p;
            const unsigned l = c[xx - 1], rt = c[xx + 1], u = up[xx], d = dn[xx];
            if (p == OWN_PARITY) {
                const unsigned diag = up[xx - 1] + up[xx + 1] + dn[xx - 1] + dn[xx + 1];
                put(xx, c[xx], (l + rt + u + d) >> 2, diag >> 2);
            } else {
                put(xx, (l + rt) >> 1, c[xx], (u + d) >> 1);
            }
        }
    }
}

}  // namespace

// ---- Construction and tables ----------------------------------------------------------------

ImageProc::ImageProc() {
    for (int i = 0; i < 4; ++i) pattern_[i].store(kPatterns[0][i], std::memory_order_relaxed);
    InitTables();
}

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
    t.active = !(red == 50 && blue == 50);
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
    const int swap = (flipV ? 2 : 0) | (flipH ? 1 : 0);
    for (int site = 0; site < 4; ++site) {
        if (p[site ^ swap] == kRed) return Phase{site & 1, site >> 1};
    }
    return Phase{0, 0};
}

// ---- Debayer --------------------------------------------------------------------------------

template <class Sink>
void ImageProc::Debayer(const uint8_t *src, int width, int height, Phase ph, const Sink &sink) const {
    const uint8_t *rTab = wbConv_.red, *bTab = wbConv_.blue;
    const int cellRowsEnd = height & ~1, cellColsEnd = width & ~1;
    // Interior cells lie between the first and the last cell column (an odd width has no last
    // border cell column: its last cell still has a right neighbour).
    const int interiorEnd = (width & 1) ? width - 1 : width - 2;

    // A border cell uses only its own four samples.
    auto borderCell = [&](int i, int j) {
        const uint8_t *top = src + static_cast<size_t>(i) * width + j, *bot = top + width;
        const uint8_t *redRow = ph.ry ? bot : top, *blueRow = ph.ry ? top : bot;
        const unsigned sR = redRow[ph.rx], sGr = redRow[ph.rx ^ 1];
        const unsigned sB = blueRow[ph.rx ^ 1], sGb = blueRow[ph.rx];
        const unsigned r = rTab[sR], b = bTab[sB], g = (sGr + sGb) >> 1;
        uint8_t *redOut = sink.Row(i + ph.ry), *blueOut = sink.Row(i + (ph.ry ^ 1));
        sink.Put(redOut, j + ph.rx, b, g, r);
        sink.Put(redOut, j + (ph.rx ^ 1), b, sGr, r);
        sink.Put(blueOut, j + (ph.rx ^ 1), b, g, r);
        sink.Put(blueOut, j + ph.rx, b, sGb, r);
    };

    for (int i = 0; i < cellRowsEnd; i += 2) {
        if (i == 0 || i == height - 2 || cellColsEnd < 4) {
            for (int j = 0; j < cellColsEnd; j += 2) borderCell(i, j);
            continue;
        }
        borderCell(i, 0);
        if (cellColsEnd == width) borderCell(i, width - 2);
        for (int dy = 0; dy < 2; ++dy) {
            const int y = i + dy;
            const uint8_t *c = src + static_cast<size_t>(y) * width;
            const bool redRow = (dy == ph.ry);
            // The own-colour site is red's column in a red row and the other column in a blue row.
            const int ownParity = redRow ? ph.rx : (ph.rx ^ 1);
            uint8_t *row = sink.Row(y);
            auto run = [&](auto own, auto wb) {
                InteriorRow<decltype(own)::value, decltype(wb)::value>(c - width, c, c + width, row, 2, interiorEnd,
                                                                       redRow, rTab, bTab, sink);
            };
            using P0 = std::integral_constant<int, 0>;
            using P1 = std::integral_constant<int, 1>;
            using WBOn = std::true_type;
            using WBOff = std::false_type;
            if (wbConv_.active)
                ownParity ? run(P1{}, WBOn{}) : run(P0{}, WBOn{});
            else
                ownParity ? run(P1{}, WBOff{}) : run(P0{}, WBOff{});
        }
    }
    // An odd last row repeats the row above it.
    if ((height & 1) && height >= 3) std::memcpy(sink.Row(height - 1), sink.Row(height - 2), sink.RowBytes());
}

void ImageProc::ConvertBayer(const uint8_t *src, uint8_t *dst, int width, int height, int kind, bool flipV,
                             bool flipH) {
    if (!src || !dst || width <= 0 || height <= 0) return;
    {
        std::lock_guard<std::mutex> guard(wbLock_);
        wbConv_ = wbShared_;
    }
    const Phase ph = PhaseFor(flipV, flipH);
    if (kind == kRGB24) {
        Debayer(src, width, height, ph, RGB24Sink{dst, width});
    } else if (kind == kY8) {
        Debayer(src, width, height, ph, Y8Sink{dst, width, lumaR_, lumaG_, lumaB_});
    }
}

// ---- Binning --------------------------------------------------------------------------------

namespace {

// 8-bit binning adds the block (capped at 255); 16-bit binning averages it.
template <class T>
inline T BinValue(uint32_t sum, uint32_t n2) {
    if constexpr (sizeof(T) == 1)
        return static_cast<T>(std::min<uint32_t>(sum, 255));
    else
        return static_cast<T>(std::min<uint32_t>(sum / n2, 65535));
}

// Mono bin of one output pixel, in order and in place: used for the first output row, whose
// samples share memory with its input, and for bin factors without a fixed kernel.
template <class T>
void MonoBinRowGeneric(T *buf, int width, int n, int y) {
    const size_t inStride = static_cast<size_t>(width) * n;
    const T *in = buf + static_cast<size_t>(y) * n * inStride;
    T *out = buf + static_cast<size_t>(y) * width;
    const uint32_t n2 = static_cast<uint32_t>(n) * n;
    for (int x = 0; x < width; ++x) {
        uint32_t sum = 0;
        for (int m = 0; m < n; ++m)
            for (int k = 0; k < n; ++k) sum += in[m * inStride + static_cast<size_t>(x) * n + k];
        out[x] = BinValue<T>(sum, n2);
    }
}

// Output row y >= 1 never overlaps its own input rows (they start at y * n * n * width), so
// the row can be computed with no aliasing between input and output.
template <class T, int N>
void MonoBinRow(const T *__restrict in, size_t inStride, T *__restrict out, int width) {
    using Acc = std::conditional_t<sizeof(T) == 1, uint16_t, uint32_t>;
    for (int x = 0; x < width; ++x) {
        Acc sum = 0;
        for (int m = 0; m < N; ++m)
            for (int k = 0; k < N; ++k) sum += in[m * inStride + static_cast<size_t>(x) * N + k];
        if constexpr (sizeof(T) == 1)
            out[x] = static_cast<T>(sum > 255 ? 255 : sum);
        else
            out[x] = static_cast<T>(sum / (N * N));
    }
}

template <class T>
void MonoBin(T *buf, int width, int height, int n) {
    const size_t inStride = static_cast<size_t>(width) * n;
    MonoBinRowGeneric(buf, width, n, 0);
    for (int y = 1; y < height; ++y) {
        const T *in = buf + static_cast<size_t>(y) * n * inStride;
        T *out = buf + static_cast<size_t>(y) * width;
        switch (n) {
        case 2: MonoBinRow<T, 2>(in, inStride, out, width); break;
        case 3: MonoBinRow<T, 3>(in, inStride, out, width); break;
        case 4: MonoBinRow<T, 4>(in, inStride, out, width); break;
        default: MonoBinRowGeneric(buf, width, n, y); break;
        }
    }
}

// Geometry of a Bayer-preserving bin: output width x height from an input of (width * n) x
// (height * n); each output sample adds n x n input samples of its colour, two apart.
struct BayerBin {
    int width, height, n;
    size_t inStride, inTotal;
    int mainRowsEnd, mainColsEnd;  // the displaced windows fit inside the input up to here

    BayerBin(int w, int h, int bin)
        : width(w), height(h), n(bin), inStride(static_cast<size_t>(w) * bin),
          inTotal(inStride * static_cast<size_t>(h) * bin), mainRowsEnd(2 * ((h - 1) / 2)),
          mainColsEnd(2 * ((w - 1) / 2)) {}

    // First input row / column of an output row / column in the main region: the window of an
    // odd phase starts 2 * (n / 2) samples past the block-local one.
    size_t MainStart(int v) const { return static_cast<size_t>(2) * n * (v / 2) + ((v & 1) ? 2 * (n / 2) + 1 : 0); }

    // Main-region pixel (x, y) in the order-independent form.
    template <class T>
    T Main(const T *buf, int x, int y) const {
        const size_t y0 = MainStart(y), x0 = MainStart(x);
        uint32_t sum = 0;
        for (int m = 0; m < n; ++m)
            for (int k = 0; k < n; ++k) sum += buf[(y0 + 2 * m) * inStride + x0 + 2 * k];
        return BinValue<T>(sum, static_cast<uint32_t>(n) * n);
    }

    // Edge pixel: block-local window, only the samples that lie inside the input frame counted
    // by linear index (so a window past the end of a row continues on the next row).
    template <class T>
    T Edge(const T *buf, int x, int y) const {
        const size_t y0 = static_cast<size_t>(2) * n * (y / 2) + (y & 1);
        const size_t x0 = static_cast<size_t>(2) * n * (x / 2) + (x & 1);
        uint32_t sum = 0, count = 0;
        for (int m = 0; m < n; ++m)
            for (int k = 0; k < n; ++k) {
                const size_t idx = (y0 + 2 * m) * inStride + x0 + 2 * k;
                if (idx < inTotal) {
                    sum += buf[idx];
                    ++count;
                }
            }
        const uint32_t mean = count ? sum / count : 0;
        if constexpr (sizeof(T) == 1)
            return static_cast<T>(std::min<uint32_t>(mean * n * n, 255));
        else
            return static_cast<T>(std::min<uint32_t>(mean, 65535));
    }

    template <class T>
    T Pixel(const T *buf, int x, int y) const {
        return (y < mainRowsEnd && x < mainColsEnd) ? Main(buf, x, y) : Edge(buf, x, y);
    }
};

// Main-region columns of output row y >= 1 (no overlap with its input, as for MonoBinRow): each
// column pair takes an even-phase window at 2Nq and an odd-phase window 2 * (N / 2) + 1 further.
// The N rows of a window are first added column by column into colSum (contiguous, so the
// additions run on whole vectors), then each output adds its N columns of colSum.
template <class T, int N, class Acc>
void BayerBinMainRow(const T *__restrict in, size_t inStride, T *__restrict out, int pairs, Acc *__restrict colSum) {
    constexpr int kOdd = 2 * (N / 2) + 1;
    const size_t cols = static_cast<size_t>(2 * N) * (pairs - 1) + kOdd + 2 * (N - 1) + 1;
    for (size_t c = 0; c < cols; ++c) colSum[c] = in[c];
    for (int m = 1; m < N; ++m) {
        const T *row = in + 2 * m * inStride;
        for (size_t c = 0; c < cols; ++c) colSum[c] += row[c];
    }
    for (int q = 0; q < pairs; ++q) {
        const Acc *s = colSum + static_cast<size_t>(2 * N) * q;
        uint32_t even = 0, odd = 0;
        for (int k = 0; k < N; ++k) {
            even += s[2 * k];
            odd += s[kOdd + 2 * k];
        }
        if constexpr (sizeof(T) == 1) {
            out[2 * q] = static_cast<T>(even > 255 ? 255 : even);
            out[2 * q + 1] = static_cast<T>(odd > 255 ? 255 : odd);
        } else {
            out[2 * q] = static_cast<T>(even / (N * N));
            out[2 * q + 1] = static_cast<T>(odd / (N * N));
        }
    }
}

// Column sums of 8-bit samples fit 16 bits up to bin 4 (16 x 255).
template <class T>
using ColSum = std::conditional_t<sizeof(T) == 1, uint16_t, uint32_t>;

template <class T>
void BayerBinImage(T *buf, int width, int height, int n, std::vector<ColSum<T>> &colSum) {
    const BayerBin g(width, height, n);
    if (colSum.size() < g.inStride) colSum.resize(g.inStride);
    for (int y = 0; y < height; ++y) {
        T *out = buf + static_cast<size_t>(y) * width;
        int x = 0;
        if (y >= 1 && y < g.mainRowsEnd && n <= 4) {
            const T *in = buf + g.MainStart(y) * g.inStride;
            const int pairs = g.mainColsEnd / 2;
            switch (n) {
            case 2: BayerBinMainRow<T, 2>(in, g.inStride, out, pairs, colSum.data()); break;
            case 3: BayerBinMainRow<T, 3>(in, g.inStride, out, pairs, colSum.data()); break;
            default: BayerBinMainRow<T, 4>(in, g.inStride, out, pairs, colSum.data()); break;
            }
            x = g.mainColsEnd;
        }
        // In row order, so in place is safe: every pixel reads at or after its own index.
        for (; x < width; ++x) out[x] = g.Pixel(buf, x, y);
    }
}

}  // namespace

void ImageProc::BinImage(uint8_t *buf8, uint16_t *buf16, int width, int height, int bin, bool is16) {
    if (bin <= 1 || width <= 0 || height <= 0) return;
    if (is16) {
        if (buf16) MonoBin(buf16, width, height, bin);
    } else if (buf8) {
        MonoBin(buf8, width, height, bin);
    }
}

void ImageProc::BinBayerImage(uint8_t *buf8, uint16_t *buf16, int width, int height, int bin, bool is16) {
    if (bin < 2 || width <= 0 || height <= 0) return;
    if (is16) {
        if (buf16) BayerBinImage(buf16, width, height, bin, colSum16_);
    } else if (buf8) {
        BayerBinImage(buf8, width, height, bin, colSum8_);
    }
}

// ---- Flip ---------------------------------------------------------------------------------

namespace {

// The samples of an 8-byte word in reverse order.
template <class T>
inline uint64_t ReverseWord(uint64_t v) {
    v = __builtin_bswap64(v);
    if constexpr (sizeof(T) == 2) v = ((v >> 8) & 0x00FF00FF00FF00FFull) | ((v & 0x00FF00FF00FF00FFull) << 8);
    return v;
}

// Reverses count samples in place, eight bytes from each end at a time.
template <class T>
void ReverseRange(T *first, size_t count) {
    constexpr size_t kPerWord = sizeof(uint64_t) / sizeof(T);
    size_t i = 0, j = count;  // [i, j) is still to be reversed
    while (j - i >= 2 * kPerWord) {
        uint64_t front, back;
        std::memcpy(&front, first + i, 8);
        std::memcpy(&back, first + j - kPerWord, 8);
        front = ReverseWord<T>(front);
        back = ReverseWord<T>(back);
        std::memcpy(first + i, &back, 8);
        std::memcpy(first + j - kPerWord, &front, 8);
        i += kPerWord;
        j -= kPerWord;
    }
    for (; j > i + 1; ++i, --j) std::swap(first[i], first[j - 1]);
}

// Swaps two rows through a small stack buffer, a chunk at a time.
void SwapRows(uint8_t *a, uint8_t *b, size_t bytes) {
    uint8_t tmp[4096];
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
        ReverseRange(buf, Area(width, height));
    } else if (flipV) {
        for (int y = 0; y < height / 2; ++y)
            SwapRows(reinterpret_cast<uint8_t *>(buf + y * w), reinterpret_cast<uint8_t *>(buf + (height - 1 - y) * w),
                     w * sizeof(T));
    } else {
        for (int y = 0; y < height; ++y) ReverseRange(buf + y * w, w);
    }
}

}  // namespace

void ImageProc::FlipImage8(uint8_t *buf, int width, int height, bool flipV, bool flipH) {
    Flip(buf, width, height, flipV, flipH);
}

void ImageProc::FlipImage16(uint16_t *buf, int width, int height, bool flipV, bool flipH) {
    Flip(buf, width, height, flipV, flipH);
}

void ImageProc::FlipImage(void *buf, int width, int height, bool is16, bool flipV, bool flipH) {
    if (is16)
        FlipImage16(static_cast<uint16_t *>(buf), width, height, flipV, flipH);
    else
        FlipImage8(static_cast<uint8_t *>(buf), width, height, flipV, flipH);
}

// ---- Look-up --------------------------------------------------------------------------------

namespace {

template <class T>
void ApplyLUT(T *buf, const T *lut, unsigned width, unsigned height) {
    if (!buf || !lut) return;
    const size_t count = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < count; ++i) buf[i] = lut[buf[i]];
}

}  // namespace

void ImageProc::ApplyLUT8(uint8_t *buf, const uint8_t *lut, unsigned width, unsigned height) {
    if (!buf || !lut) return;
    const size_t count = static_cast<size_t>(width) * height;
    size_t i = 0;
    if (count >= kPairLutMinSamples) {
        // Two samples per look-up through a table of every pair of bytes: half the look-ups
        // for the cost of building the 65536 pairs, which pays for itself on a large frame.
        thread_local std::unique_ptr<uint16_t[]> perThread;
        if (!perThread) perThread = std::make_unique<uint16_t[]>(65536);
        uint16_t *const pairs = perThread.get();
        for (unsigned v = 0; v < 65536; ++v)
            pairs[v] = static_cast<uint16_t>(lut[v & 255] | (lut[v >> 8] << 8));
        // The pair is read and written in the same byte order, so either order maps each byte.
        for (; i + 2 <= count; i += 2) {
            uint16_t v;
            std::memcpy(&v, buf + i, 2);
            v = pairs[v];
            std::memcpy(buf + i, &v, 2);
        }
    }
    for (; i < count; ++i) buf[i] = lut[buf[i]];
}

void ImageProc::ApplyLUT16(uint16_t *buf, const uint16_t *lut, unsigned width, unsigned height) {
    ApplyLUT(buf, lut, width, height);
}

// ---- White-balance statistics ---------------------------------------------------------------

void ImageProc::GetWBBlockStats(const void *src, int x0, int y0, int w, int h, int stride, int dev[3], int mean[3],
                                bool is16) const {
    if (!src || !dev || !mean) return;
    uint16_t values[kWBBlockSamples];
    uint8_t colours[kWBBlockSamples];
    GatherWBBlock(src, x0, y0, w, h, stride, is16, values, colours);
    WBBlockStats(values, colours, is16, dev, mean);
}

void ImageProc::GatherWBBlock(const void *src, int x0, int y0, int w, int h, int stride, bool is16,
                              uint16_t values[kWBBlockSamples], uint8_t colours[kWBBlockSamples]) const {
    if (!src || !values || !colours) return;
    uint8_t codes[4];
    for (int i = 0; i < 4; ++i) codes[i] = pattern_[i].load(std::memory_order_relaxed);
    const auto *s8 = static_cast<const uint8_t *>(src);
    const auto *s16 = static_cast<const uint16_t *>(src);
    const float stepY = static_cast<float>(h) / 10.0f, stepX = static_cast<float>(w) / 10.0f;

    // The 400 samples: 10 x 10 cells of 2 x 2, each cell holding one sample of every phase.
    int n = 0;
    for (int i = 0; i < 10; ++i) {
        const int y = y0 + static_cast<int>(static_cast<float>(i) * stepY);
        for (int j = 0; j < 10; ++j) {
            const int x = x0 + static_cast<int>(static_cast<float>(j) * stepX);
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l) {
                    const int64_t idx = static_cast<int64_t>(y + k) * stride + (x + l);
                    values[n] = is16 ? s16[idx] : s8[idx];
                    colours[n] = codes[((x + l) & 1) + 2 * ((y + k) & 1)];
                    ++n;
                }
        }
    }
}

void ImageProc::WBBlockStats(const uint16_t values[kWBBlockSamples], const uint8_t colours[kWBBlockSamples],
                             bool is16, int dev[3], int mean[3]) {
    if (!values || !colours || !dev || !mean) return;
    uint32_t sum[3] = {}, count[3] = {}, meanFull[3];
    for (int k = 0; k < kWBBlockSamples; ++k) {
        sum[colours[k]] += values[k];
        ++count[colours[k]];
    }
    for (int c = 0; c < 3; ++c) {
        if (is16) sum[c] >>= 8;
        meanFull[c] = sum[c] / (count[c] + 1);
        mean[c] = static_cast<int>(std::min<uint32_t>(meanFull[c], 255));
    }
    uint32_t devSum[3] = {};
    for (int k = 0; k < kWBBlockSamples; ++k) {
        const int v = static_cast<int>(is16 ? values[k] >> 8 : values[k]);
        devSum[colours[k]] += static_cast<uint32_t>(std::abs(v - static_cast<int>(meanFull[colours[k]])));
    }
    for (int c = 0; c < 3; ++c) dev[c] = static_cast<int>(devSum[c] * 10 / (count[c] + 1));
}

}  // namespace orq
