// The scalar pixel loops: the reference every vector form must match byte for byte, and the
// frame drivers and row tails the vector forms share.
#include "sdk/core/PixelKernels.h"

#include "sdk/core/ImageProc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

namespace orq::pixel::scalar {

namespace {

// ---- Debayer --------------------------------------------------------------------------------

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

template <class Sink>
void SinkInteriorRow(const DebayerJob &job, const Sink &sink, int y, int xBegin, int xEnd) {
    const int width = job.width;
    const uint8_t *c = job.src + static_cast<size_t>(y) * width;
    // Cell rows start on even rows, so y & 1 is the row's place in its cell.
    const bool redRow = ((y & 1) == job.ry);
    // The own-colour site is red's column in a red row and the other column in a blue row.
    const int ownParity = redRow ? job.rx : (job.rx ^ 1);
    uint8_t *row = sink.Row(y);
    auto run = [&](auto own, auto wb) {
        InteriorRow<decltype(own)::value, decltype(wb)::value>(c - width, c, c + width, row, xBegin, xEnd, redRow,
                                                               job.rTab, job.bTab, sink);
    };
    using P0 = std::integral_constant<int, 0>;
    using P1 = std::integral_constant<int, 1>;
    using WBOn = std::true_type;
    using WBOff = std::false_type;
    if (job.wb)
        ownParity ? run(P1{}, WBOn{}) : run(P0{}, WBOn{});
    else
        ownParity ? run(P1{}, WBOff{}) : run(P0{}, WBOff{});
}

template <class Sink>
void SinkFrame(const DebayerJob &job, const Sink &sink, DebayerRowFn interior) {
    const uint8_t *src = job.src;
    const int width = job.width, height = job.height, rx = job.rx, ry = job.ry;
    const uint8_t *rTab = job.rTab, *bTab = job.bTab;
    const int cellRowsEnd = height & ~1, cellColsEnd = width & ~1;
    // Interior cells lie between the first and the last cell column (an odd width has no last
    // border cell column: its last cell still has a right neighbour).
    const int interiorEnd = (width & 1) ? width - 1 : width - 2;

    // A border cell uses only its own four samples.
    auto borderCell = [&](int i, int j) {
        const uint8_t *top = src + static_cast<size_t>(i) * width + j, *bot = top + width;
        const uint8_t *redRow = ry ? bot : top, *blueRow = ry ? top : bot;
        const unsigned sR = redRow[rx], sGr = redRow[rx ^ 1];
        const unsigned sB = blueRow[rx ^ 1], sGb = blueRow[rx];
        const unsigned r = rTab[sR], b = bTab[sB], g = (sGr + sGb) >> 1;
        uint8_t *redOut = sink.Row(i + ry), *blueOut = sink.Row(i + (ry ^ 1));
        sink.Put(redOut, j + rx, b, g, r);
        sink.Put(redOut, j + (rx ^ 1), b, sGr, r);
        sink.Put(blueOut, j + (rx ^ 1), b, g, r);
        sink.Put(blueOut, j + rx, b, sGb, r);
    };

    for (int i = 0; i < cellRowsEnd; i += 2) {
        if (i == 0 || i == height - 2 || cellColsEnd < 4) {
            for (int j = 0; j < cellColsEnd; j += 2) borderCell(i, j);
            continue;
        }
        borderCell(i, 0);
        if (cellColsEnd == width) borderCell(i, width - 2);
        interior(job, i, 2, interiorEnd);
        interior(job, i + 1, 2, interiorEnd);
    }
    // An odd last row repeats the row above it.
    if ((height & 1) && height >= 3) std::memcpy(sink.Row(height - 1), sink.Row(height - 2), sink.RowBytes());
}

}  // namespace

void DebayerInteriorRow(const DebayerJob &job, int y, int xBegin, int xEnd) {
    if (job.y8)
        SinkInteriorRow(job, Y8Sink{job.dst, job.width, job.lumaR, job.lumaG, job.lumaB}, y, xBegin, xEnd);
    else
        SinkInteriorRow(job, RGB24Sink{job.dst, job.width}, y, xBegin, xEnd);
}

void DebayerFrame(const DebayerJob &job, DebayerRowFn interior) {
    if (job.y8)
        SinkFrame(job, Y8Sink{job.dst, job.width, job.lumaR, job.lumaG, job.lumaB}, interior);
    else
        SinkFrame(job, RGB24Sink{job.dst, job.width}, interior);
}

void Debayer(const DebayerJob &job) { DebayerFrame(job, DebayerInteriorRow); }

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
// samples share memory with its input.
template <class T>
void MonoBinRowInPlace(T *buf, int width, int n, int y) {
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

// One output row with a fixed bin factor.
template <class T, int N>
void MonoBinRowN(const T *__restrict in, size_t inStride, T *__restrict out, int width) {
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

}  // namespace

template <class T>
void MonoBinRow(const T *in, size_t inStride, T *out, int width, int n) {
    switch (n) {
    case 2: MonoBinRowN<T, 2>(in, inStride, out, width); break;
    case 3: MonoBinRowN<T, 3>(in, inStride, out, width); break;
    case 4: MonoBinRowN<T, 4>(in, inStride, out, width); break;
    default: {
        const uint32_t n2 = static_cast<uint32_t>(n) * n;
        for (int x = 0; x < width; ++x) {
            uint32_t sum = 0;
            for (int m = 0; m < n; ++m)
                for (int k = 0; k < n; ++k) sum += in[m * inStride + static_cast<size_t>(x) * n + k];
            out[x] = BinValue<T>(sum, n2);
        }
        break;
    }
    }
}

template <class T>
void MonoBinFrame(T *buf, int width, int height, int n, MonoRowFn<T> row) {
    const size_t inStride = static_cast<size_t>(width) * n;
    MonoBinRowInPlace(buf, width, n, 0);
    // Output row y >= 1 never overlaps its own input rows (they start at y * n * n * width), so
    // the row can be computed with no aliasing between input and output.
    for (int y = 1; y < height; ++y)
        row(buf + static_cast<size_t>(y) * n * inStride, inStride, buf + static_cast<size_t>(y) * width, width, n);
}

void MonoBin(uint8_t *buf, int width, int height, int n) { MonoBinFrame<uint8_t>(buf, width, height, n, MonoBinRow); }
void MonoBin(uint16_t *buf, int width, int height, int n) {
    MonoBinFrame<uint16_t>(buf, width, height, n, MonoBinRow);
}

namespace {

// Geometry of a Bayer-preserving bin: output width x height from an input of (width * n) x
// (height * n); each output sample adds n x n input samples of its colour, two apart.
struct BayerBinGeometry {
    int width, height, n;
    size_t inStride, inTotal;
    int mainRowsEnd, mainColsEnd;  // the displaced windows fit inside the input up to here

    BayerBinGeometry(int w, int h, int bin)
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

// Column sums of 8-bit samples fit 16 bits up to bin 4 (16 x 255).
template <class T>
using ColSum = std::conditional_t<sizeof(T) == 1, uint16_t, uint32_t>;

// Each column pair takes an even-phase window at 2Nq and an odd-phase window 2 * (N / 2) + 1
// further. The N rows of a window are first added column by column into colSum (contiguous, so
// the additions run on whole vectors), then each output adds its N columns of colSum.
template <class T, int N, class Acc>
void BayerBinMainRowN(const T *__restrict in, size_t inStride, T *__restrict out, int pairs, Acc *__restrict colSum) {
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

}  // namespace

template <class T>
void BayerBinMainRow(const T *in, size_t inStride, T *out, int pairs, int n, Scratch &scratch) {
    const BayerBinGeometry g(pairs, 1, n);  // only the column windows are used
    const size_t cols = static_cast<size_t>(2 * n) * pairs + 2 * n;
    if (scratch.size() < cols * sizeof(ColSum<T>)) scratch.resize(cols * sizeof(ColSum<T>));
    auto *colSum = reinterpret_cast<ColSum<T> *>(scratch.data());
    switch (n) {
    case 2: BayerBinMainRowN<T, 2>(in, inStride, out, pairs, colSum); break;
    case 3: BayerBinMainRowN<T, 3>(in, inStride, out, pairs, colSum); break;
    case 4: BayerBinMainRowN<T, 4>(in, inStride, out, pairs, colSum); break;
    default:
        // Larger factors: each pixel in the order-independent form.
        for (int x = 0; x < 2 * pairs; ++x) {
            const size_t x0 = g.MainStart(x);
            uint32_t sum = 0;
            for (int m = 0; m < n; ++m)
                for (int k = 0; k < n; ++k) sum += in[2 * m * inStride + x0 + 2 * k];
            out[x] = BinValue<T>(sum, static_cast<uint32_t>(n) * n);
        }
        break;
    }
}

template <class T>
void BayerBinFrame(T *buf, int width, int height, int n, Scratch &scratch, BayerRowFn<T> row) {
    const BayerBinGeometry g(width, height, n);
    for (int y = 0; y < height; ++y) {
        T *out = buf + static_cast<size_t>(y) * width;
        int x = 0;
        // Main rows after the first never overlap their input (as for the mono bin).
        if (y >= 1 && y < g.mainRowsEnd && g.mainColsEnd > 0) {
            row(buf + g.MainStart(y) * g.inStride, g.inStride, out, g.mainColsEnd / 2, n, scratch);
            x = g.mainColsEnd;
        }
        // In row order, so in place is safe: every pixel reads at or after its own index.
        for (; x < width; ++x) out[x] = g.Pixel(buf, x, y);
    }
}

void BayerBin(uint8_t *buf, int width, int height, int n, Scratch &scratch) {
    BayerBinFrame<uint8_t>(buf, width, height, n, scratch, BayerBinMainRow);
}
void BayerBin(uint16_t *buf, int width, int height, int n, Scratch &scratch) {
    BayerBinFrame<uint16_t>(buf, width, height, n, scratch, BayerBinMainRow);
}

template void MonoBinRow(const uint8_t *, size_t, uint8_t *, int, int);
template void MonoBinRow(const uint16_t *, size_t, uint16_t *, int, int);
template void MonoBinFrame(uint8_t *, int, int, int, MonoRowFn<uint8_t>);
template void MonoBinFrame(uint16_t *, int, int, int, MonoRowFn<uint16_t>);
template void BayerBinMainRow(const uint8_t *, size_t, uint8_t *, int, int, Scratch &);
template void BayerBinMainRow(const uint16_t *, size_t, uint16_t *, int, int, Scratch &);
template void BayerBinFrame(uint8_t *, int, int, int, Scratch &, BayerRowFn<uint8_t>);
template void BayerBinFrame(uint16_t *, int, int, int, Scratch &, BayerRowFn<uint16_t>);

// ---- Reverse --------------------------------------------------------------------------------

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

}  // namespace

void Reverse(uint8_t *buf, size_t count) { ReverseRange(buf, count); }
void Reverse(uint16_t *buf, size_t count) { ReverseRange(buf, count); }

// ---- Look-up --------------------------------------------------------------------------------

void Lut8(uint8_t *buf, const uint8_t *lut, size_t count) {
    size_t i = 0;
    if (count >= ImageProc::kPairLutMinSamples) {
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

void Lut16(uint16_t *buf, const uint16_t *lut, size_t count) {
    for (size_t i = 0; i < count; ++i) buf[i] = lut[buf[i]];
}

}  // namespace orq::pixel::scalar
