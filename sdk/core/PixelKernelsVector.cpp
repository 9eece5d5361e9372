// Vector forms of the pixel loops, compiled once per instruction set and chosen at run time.
// Each gives the same bytes as the scalar form in PixelKernels.cpp; the rows' short tails and
// the frame edges go through the scalar code itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sdk/core/PixelKernelsVector.cpp"
// Processors with the AVX-512 byte permutes get code of their own: a 256-entry byte table is
// then four registers and two permutes.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "sdk/core/PixelKernels.h"

HWY_BEFORE_NAMESPACE();
namespace orq::pixel {
namespace HWY_NAMESPACE {
namespace {

#if HWY_TARGET == HWY_SCALAR
// One-lane vectors: the scalar forms themselves.
void DebayerV(const DebayerJob &job) { scalar::Debayer(job); }
void MonoBin8V(uint8_t *buf, int width, int height, int n) { scalar::MonoBin(buf, width, height, n); }
void MonoBin16V(uint16_t *buf, int width, int height, int n) { scalar::MonoBin(buf, width, height, n); }
void BayerBin8V(uint8_t *buf, int width, int height, int n, Scratch &s) { scalar::BayerBin(buf, width, height, n, s); }
void BayerBin16V(uint16_t *buf, int width, int height, int n, Scratch &s) { scalar::BayerBin(buf, width, height, n, s); }
void Reverse8V(uint8_t *buf, size_t count) { scalar::Reverse(buf, count); }
void Reverse16V(uint16_t *buf, size_t count) { scalar::Reverse(buf, count); }
void Lut8V(uint8_t *buf, const uint8_t *lut, size_t count) { scalar::Lut8(buf, lut, count); }
void Lut16V(uint16_t *buf, const uint16_t *lut, size_t count) { scalar::Lut16(buf, lut, count); }
#else

namespace hn = hwy::HWY_NAMESPACE;

using D8 = hn::ScalableTag<uint8_t>;
using V8 = hn::Vec<D8>;

// ---- Shared helpers -------------------------------------------------------------------------

// A 256-entry byte table as LookUp256 reads it: in four registers where the byte permutes are,
// loaded once for a row or a buffer.
struct Table256 {
#if HWY_TARGET == HWY_AVX3_DL
    explicit Table256(const uint8_t *table)
        : t0(_mm512_loadu_si512(table)), t1(_mm512_loadu_si512(table + 64)), t2(_mm512_loadu_si512(table + 128)),
          t3(_mm512_loadu_si512(table + 192)) {}
    __m512i t0, t1, t2, t3;
#else
    explicit Table256(const uint8_t *table) : table(table) {}
    const uint8_t *table;
#endif
};

// table[idx] for every byte lane.
HWY_INLINE V8 LookUp256(D8 d, const Table256 &t, V8 idx) {
#if HWY_TARGET == HWY_AVX3_DL
    (void)d;
    const __m512i lo = _mm512_permutex2var_epi8(t.t0, idx.raw, t.t1);
    const __m512i hi = _mm512_permutex2var_epi8(t.t2, idx.raw, t.t3);
    return V8{_mm512_mask_blend_epi8(_mm512_movepi8_mask(idx.raw), lo, hi)};
#else
    // Sixteen slices of 16 bytes: the low nibble picks the byte, the high nibble the slice.
    const uint8_t *table = t.table;
    const V8 low = hn::And(idx, hn::Set(d, 0x0F));
    const V8 high = hn::ShiftRight<4>(idx);
    V8 out = hn::TableLookupBytes(hn::LoadDup128(d, table), low);
    for (int k = 1; k < 16; ++k) {
        const V8 slice = hn::LoadDup128(d, table + 16 * k);
        out = hn::IfThenElse(hn::Eq(high, hn::Set(d, static_cast<uint8_t>(k))), hn::TableLookupBytes(slice, low), out);
    }
    return out;
#endif
}

// The lanes of v in reverse order.
template <class D>
HWY_INLINE hn::Vec<D> ReverseLanes(D d, hn::Vec<D> v) {
    if constexpr (sizeof(hn::TFromD<D>) == 1) {
#if HWY_TARGET == HWY_AVX3_DL
        const __m512i idx = _mm512_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
                                            40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58,
                                            59, 60, 61, 62, 63);
        (void)d;
        return hn::Vec<D>{_mm512_permutexvar_epi8(idx, v.raw)};
#else
        // 16-bit lanes reversed, then the two bytes of each swapped.
        const hn::Repartition<uint16_t, D> d16;
        const auto w = hn::Reverse(d16, hn::BitCast(d16, v));
        return hn::BitCast(d, hn::Or(hn::ShiftLeft<8>(w), hn::ShiftRight<8>(w)));
#endif
    } else {
        return hn::Reverse(d, v);
    }
}

// The debayer averages complements of samples (255 - v): AverageRound of two complements, which
// rounds up, is the complement of the rounded-down average of the samples, one instruction where
// the samples themselves need three.
//
// Complement of (a + b + c + e) >> 2 from the complements' pair averages H = AverageRound(A, B),
// W = AverageRound(C, E) and their exclusive ors (low bits i and j of A + B and C + E): with
// A + B = 2p + i and C + E = 2q + j, H = p + i and W = q + j, and the complement of the sum >> 2,
// (A + B + C + E + 3) >> 2, is (H + W - (i & j) + 1) >> 1 (W - (i & j) does not wrap).
HWY_INLINE V8 Average4OfComplements(D8 d, V8 h, V8 hx, V8 w, V8 wx) {
    return hn::AverageRound(h, hn::Sub(w, hn::And(hn::And(hx, wx), hn::Set(d, 1))));
}

// ---- Debayer --------------------------------------------------------------------------------

// Luma weights: each 16.16 table entry is K * v + ((v * M) >> 16), exactly (checked per frame
// against the tables in use, see LumaTablesMatch).
constexpr uint16_t kLumaK[3] = {16842, 33030, 6422};    // red, green, blue
constexpr uint16_t kLumaM[3] = {49284, 9438, 34604};

bool LumaTablesMatch(const DebayerJob &job) {
    const int32_t *tables[3] = {job.lumaR, job.lumaG, job.lumaB};
    for (int c = 0; c < 3; ++c)
        for (uint32_t v = 0; v < 256; ++v)
            if (tables[c][v] != static_cast<int32_t>(kLumaK[c] * v + ((v * kLumaM[c]) >> 16))) return false;
    return true;
}

// (T_R[r] + T_G[g] + T_B[b]) >> 16 on 16-bit lanes holding 8-bit values: the products are split
// into high and low halves, and the carries of the low halves' sum are added to the high ones.
template <class D16>
HWY_INLINE hn::Vec<D16> Luma16(D16 d16, hn::Vec<D16> r, hn::Vec<D16> g, hn::Vec<D16> b) {
    const auto kR = hn::Set(d16, kLumaK[0]), kG = hn::Set(d16, kLumaK[1]), kB = hn::Set(d16, kLumaK[2]);
    auto y = hn::Add(hn::Add(hn::MulHigh(r, kR), hn::MulHigh(g, kG)), hn::MulHigh(b, kB));
    const auto e = hn::Add(hn::Add(hn::MulHigh(r, hn::Set(d16, kLumaM[0])), hn::MulHigh(g, hn::Set(d16, kLumaM[1]))),
                           hn::MulHigh(b, hn::Set(d16, kLumaM[2])));
    const auto loR = hn::Mul(r, kR);
    const auto s1 = hn::Add(loR, hn::Mul(g, kG));
    const auto s2 = hn::Add(s1, hn::Mul(b, kB));
    const auto s3 = hn::Add(s2, e);
    // A lane of all ones is -1: subtracting it adds the carry.
    y = hn::Sub(y, hn::VecFromMask(d16, hn::Lt(s1, loR)));
    y = hn::Sub(y, hn::VecFromMask(d16, hn::Lt(s2, s1)));
    y = hn::Sub(y, hn::VecFromMask(d16, hn::Lt(s3, s2)));
    return y;
}

HWY_INLINE V8 Luma(D8 d, V8 r, V8 g, V8 b) {
    const hn::Repartition<uint16_t, D8> d16;
    const auto lowByte = hn::Set(d16, 0x00FF);
    auto even = [&](V8 v) { return hn::And(hn::BitCast(d16, v), lowByte); };
    auto odd = [&](V8 v) { return hn::ShiftRight<8>(hn::BitCast(d16, v)); };
    const auto yEven = Luma16(d16, even(r), even(g), even(b));
    const auto yOdd = Luma16(d16, odd(r), odd(g), odd(b));
    return hn::BitCast(d, hn::Or(yEven, hn::ShiftLeft<8>(yOdd)));
}

// White-balance tables as ImageProc builds them, entry i = min(i * k / 50, 255), are computed
// instead of looked up where a 256-entry look-up costs sixteen byte shuffles. i * k / 50 is taken
// as i * m / 2^14 with m = k * 2^14 / 50 rounded up: for i < 256 the rounding adds less than 1/64,
// and the fraction of i * k / 50 is at most 49/50, so the quotient is exact. m is returned, or -1
// to look up; every entry is checked against that arithmetic, per frame.
int WBScale(const uint8_t *table) {
    const unsigned k = table[50];
    const unsigned m = (k * 16384u + 49u) / 50u;
    if (k == 255 || m > 65535u) return -1;
    for (unsigned i = 0; i < 256; ++i)
        if (table[i] != std::min((i * m) >> 14, 255u)) return -1;
    return static_cast<int>(m);
}

// The job as the row loops see it: the scales of both white-balance tables, or -1 to look up.
struct VectorJob : DebayerJob {
    int rScale = -1, bScale = -1;
};

// How a row's red and blue meet the white balance: not at all, computed by ScaleWB, or looked up
// in the tables. The choice is made once per frame, so that the row loop holds one of them only.
enum class Balance { kNone, kScaled, kLookedUp };

// min(v * m / 2^14, 255) for every byte lane (see WBScale): the even and the odd bytes each put
// in the high half of 16-bit lanes (v * 2^8), multiplied keeping the high half (v * m / 2^8,
// below 2^16), shifted and capped, and put back together.
HWY_INLINE V8 ScaleWB(D8 d, V8 v, int m) {
    const hn::Repartition<uint16_t, D8> d16;
    const auto scale = [&](hn::Vec<decltype(d16)> high) {
        return hn::Min(hn::ShiftRight<6>(hn::MulHigh(high, hn::Set(d16, static_cast<uint16_t>(m)))), hn::Set(d16, 255));
    };
    const auto w = hn::BitCast(d16, v);
    const auto even = scale(hn::ShiftLeft<8>(w)), odd = scale(hn::And(w, hn::Set(d16, 0xFF00)));
    return hn::BitCast(d, hn::Or(even, hn::ShiftLeft<8>(odd)));
}

#if HWY_TARGET == HWY_AVX3_DL
// RGB24 bytes of 64 pixels from their blue, green and red lanes: each of the three output
// vectors takes its blue and green bytes with one two-register byte permute and then its red
// bytes with a masked one.
struct Interleave3Tables {
    __m512i blueGreen[3], red[3];
    __mmask64 redLanes[3];
    static const Interleave3Tables &Get() {
        static const Interleave3Tables tables;
        return tables;
    }

private:
    Interleave3Tables() {
        for (int k = 0; k < 3; ++k) {
            alignas(64) uint8_t bg[64], r[64];
            uint64_t mask = 0;
            for (int t = 0; t < 64; ++t) {
                const int byte = 64 * k + t, pixel = byte / 3, channel = byte % 3;
                bg[t] = static_cast<uint8_t>(channel == 0 ? pixel : channel == 1 ? 64 + pixel : 0);
                r[t] = static_cast<uint8_t>(pixel);
                if (channel == 2) mask |= uint64_t{1} << t;
            }
            blueGreen[k] = _mm512_load_si512(bg);
            red[k] = _mm512_load_si512(r);
            redLanes[k] = mask;
        }
    }
};

HWY_INLINE void Interleave3(const Interleave3Tables &t, V8 b, V8 g, V8 r, V8 (&out)[3]) {
    for (int k = 0; k < 3; ++k) {
        const __m512i bg = _mm512_permutex2var_epi8(b.raw, t.blueGreen[k], g.raw);
        out[k] = V8{_mm512_mask_permutexvar_epi8(bg, t.redLanes[k], t.red[k], r.raw)};
    }
}
#elif HWY_TARGET != HWY_AVX3
// RGB24 bytes of the pixels from their blue, green and red lanes, 16 pixels (48 bytes, three
// outputs) per 16-byte block: in output k of a block, place p holds colour (k + p) mod 3 of
// pixel (16k + p) / 3. One byte shuffle per colour moves each of its bytes to the place it takes
// in whichever output holds that colour there; two blends per output pick the colours; the
// blocks are then put in order.
struct Interleave3Tables {
    V8 shuffle[3];  // blue, green, red
    hn::Mask<D8> place0, place1;  // places 0 and 1 modulo 3
    static Interleave3Tables Get() {
        const D8 d;
        alignas(16) uint8_t shuffle[3][16], place[16];
        for (int p = 0; p < 16; ++p) {
            for (int colour = 0; colour < 3; ++colour) {
                const int k = (colour - p % 3 + 3) % 3;
                shuffle[colour][p] = static_cast<uint8_t>((16 * k + p) / 3);
            }
            place[p] = static_cast<uint8_t>(p % 3);
        }
        const V8 places = hn::LoadDup128(d, place);
        return {{hn::LoadDup128(d, shuffle[0]), hn::LoadDup128(d, shuffle[1]), hn::LoadDup128(d, shuffle[2])},
                hn::Eq(places, hn::Zero(d)),
                hn::Eq(places, hn::Set(d, 1))};
    }
};

HWY_INLINE void Interleave3(const Interleave3Tables &t, V8 b, V8 g, V8 r, V8 (&out)[3]) {
    const D8 d;
    b = hn::TableLookupBytes(b, t.shuffle[0]);
    g = hn::TableLookupBytes(g, t.shuffle[1]);
    r = hn::TableLookupBytes(r, t.shuffle[2]);
    const V8 o0 = hn::IfThenElse(t.place0, b, hn::IfThenElse(t.place1, g, r));
    const V8 o1 = hn::IfThenElse(t.place0, g, hn::IfThenElse(t.place1, r, b));
    const V8 o2 = hn::IfThenElse(t.place0, r, hn::IfThenElse(t.place1, b, g));
    if constexpr (HWY_MAX_BYTES == 32) {
        out[0] = hn::ConcatLowerLower(d, o1, o0);  // block 0 of o0, o1
        out[1] = hn::ConcatUpperLower(d, o0, o2);  // block 0 of o2, block 1 of o0
        out[2] = hn::ConcatUpperUpper(d, o2, o1);  // block 1 of o1, o2
    } else {
        out[0] = o0;
        out[1] = o1;
        out[2] = o2;
    }
}
#endif

// Debayer row y, interior pixels [xBegin, xEnd), a vector of pixels at a time computed in
// registers and written straight to the frame. Large frames are streamed past the caches in
// whole aligned vectors; the bytes of a row before its first aligned vector and after its
// last one are written as usual, and only they: a line written both ways would be read back
// from memory while its streamed part is still on its way there.
template <bool Y8, Balance WB>
void InteriorRow(const DebayerJob &jobIn, int y, int xBegin, int xEnd) {
    const VectorJob &job = static_cast<const VectorJob &>(jobIn);
    const D8 d;
    const int n = static_cast<int>(hn::Lanes(d));
    if (xEnd - xBegin < n) return scalar::DebayerInteriorRow(job, y, xBegin, xEnd);
    const size_t width = static_cast<size_t>(job.width);
    const uint8_t *c = job.src + static_cast<size_t>(y) * width, *up = c - width, *dn = c + width;
    const bool redRow = ((y & 1) == job.ry);
    const int ownParity = redRow ? job.rx : (job.rx ^ 1);
    // Own-colour lanes of a vector starting on an even and on an odd column.
    const auto evenLane = hn::Eq(hn::And(hn::Iota(d, 0), hn::Set(d, 1)), hn::Zero(d));
    const auto ownFromEven = ownParity == 0 ? evenLane : hn::Not(evenLane);
    const auto ownFromOdd = hn::Not(ownFromEven);
    constexpr size_t kBpp = Y8 ? 1 : 3;
    uint8_t *const rowOut = job.dst + static_cast<size_t>(y) * width * kBpp;
    static constexpr uint8_t kUnused[256] = {};  // tables of a job without white balance need not exist
    constexpr bool kTables = WB == Balance::kLookedUp;
    const Table256 rTable(kTables ? job.rTab : kUnused), bTable(kTables ? job.bTab : kUnused);
#if HWY_TARGET != HWY_AVX3
    const Interleave3Tables interleave = Interleave3Tables::Get();  // a copy: stays in registers
#endif
    // The n pixels from x, written by `put` (a store of a vector to n * k bytes from `out`).
    auto pixels = [&](int x, uint8_t *out, auto put) HWY_ATTR __attribute__((always_inline)) {
        const auto ownSite = (x & 1) ? ownFromOdd : ownFromEven;
        const auto load = [&](const uint8_t *p) { return hn::Not(hn::LoadU(d, p)); };  // complements
        const V8 C = hn::LoadU(d, c + x), L = load(c + x - 1), R = load(c + x + 1);
        const V8 U = load(up + x), Dn = load(dn + x);
        const V8 UL = load(up + x - 1), UR = load(up + x + 1), DL = load(dn + x - 1), DR = load(dn + x + 1);
        const V8 h = hn::AverageRound(L, R), v = hn::AverageRound(U, Dn);  // complements, as below
        const V8 cross = Average4OfComplements(d, h, hn::Xor(L, R), v, hn::Xor(U, Dn));
        const V8 diag = Average4OfComplements(d, hn::AverageRound(UL, UR), hn::Xor(UL, UR), hn::AverageRound(DL, DR),
                                              hn::Xor(DL, DR));
        // Own site: own sample, green from the cross, the other colour from the diagonals.
        // Green site: the row's colour from left and right, green itself, the other from up and down.
        const V8 own = hn::IfThenElse(ownSite, C, hn::Not(h));
        const V8 g = hn::IfThenElse(ownSite, hn::Not(cross), C);
        const V8 other = hn::Not(hn::IfThenElse(ownSite, diag, v));
        V8 r = redRow ? own : other, b = redRow ? other : own;
        if constexpr (WB == Balance::kScaled) {
            r = ScaleWB(d, r, job.rScale);
            b = ScaleWB(d, b, job.bScale);
        } else if constexpr (WB == Balance::kLookedUp) {
            r = LookUp256(d, rTable, r);
            b = LookUp256(d, bTable, b);
        }
        if constexpr (Y8) {
            put(Luma(d, r, g, b), out);
        } else {
#if HWY_TARGET != HWY_AVX3
            V8 bgr[3];
            Interleave3(interleave, b, g, r, bgr);
            for (int k = 0; k < 3; ++k) put(bgr[k], out + k * n);
#else
            alignas(64) uint8_t bgr[3 * 64];
            hn::StoreInterleaved3(b, g, r, d, bgr);
            for (int k = 0; k < 3; ++k) put(hn::Load(d, bgr + k * n), out + k * n);
#endif
        }
    };
    const auto at = [rowOut](int x) { return rowOut + static_cast<size_t>(x) * kBpp; };
    const auto store = [d](V8 v, uint8_t *to) { hn::StoreU(v, d, to); };
    int x = xBegin;
    // The first column whose output starts on a vector boundary (3 * 43 = 1 modulo 64).
    const size_t misalign = (0 - reinterpret_cast<uintptr_t>(at(x))) % n;
    const int skip = static_cast<int>(misalign * (Y8 ? 1 : 43) % n);
    if (width * static_cast<size_t>(job.height) < job.streamMinPixels || x + skip + n > xEnd) {
        for (; x + n <= xEnd; x += n) pixels(x, at(x), store);
        if (x < xEnd) pixels(xEnd - n, at(xEnd - n), store);
        return;
    }
    // Pixels [x, to) of the n from `from`, through a buffer.
    const auto part = [&](int from, int to) {
        alignas(64) uint8_t buf[3 * 64];
        pixels(from, buf, [d](V8 v, uint8_t *p) { hn::Store(v, d, p); });
        std::memcpy(at(x), buf + static_cast<size_t>(x - from) * kBpp, static_cast<size_t>(to - x) * kBpp);
    };
    if (skip != 0) part(x, x + skip);
    for (x += skip; x + n <= xEnd; x += n) pixels(x, at(x), [d](V8 v, uint8_t *to) { hn::Stream(v, d, to); });
    if (x < xEnd) part(xEnd - n, xEnd);
}

template <bool Y8>
scalar::DebayerRowFn RowFor(Balance balance) {
    switch (balance) {
        case Balance::kNone: return InteriorRow<Y8, Balance::kNone>;
        case Balance::kScaled: return InteriorRow<Y8, Balance::kScaled>;
        case Balance::kLookedUp: break;
    }
    return InteriorRow<Y8, Balance::kLookedUp>;
}

void DebayerV(const DebayerJob &job) {
    VectorJob vjob;
    static_cast<DebayerJob &>(vjob) = job;
    Balance balance = Balance::kNone;
    if (job.wb) {
        vjob.rScale = WBScale(job.rTab);
        vjob.bScale = WBScale(job.bTab);
        // Where the byte permutes are, their four per table beat computing it.
        const bool scaled = HWY_TARGET != HWY_AVX3_DL && vjob.rScale >= 0 && vjob.bScale >= 0;
        balance = scaled ? Balance::kScaled : Balance::kLookedUp;
    }
    scalar::DebayerRowFn row;
    if (job.y8 && !LumaTablesMatch(job))
        row = scalar::DebayerInteriorRow;
    else
        row = job.y8 ? RowFor<true>(balance) : RowFor<false>(balance);
    scalar::DebayerFrame(vjob, row);
    hwy::FlushStream();  // the streamed lines reach memory before the frame is handed on
}

// ---- Mono binning ---------------------------------------------------------------------------

// Loads N interleaved streams of d's lanes.
template <int N, class D, class T>
HWY_INLINE void LoadStreams(D d, const T *p, hn::Vec<D> (&v)[4]) {
    if constexpr (N == 2) hn::LoadInterleaved2(d, p, v[0], v[1]);
    if constexpr (N == 3) hn::LoadInterleaved3(d, p, v[0], v[1], v[2]);
    if constexpr (N == 4) hn::LoadInterleaved4(d, p, v[0], v[1], v[2], v[3]);
}

// 32-bit sums of N x N 16-bit samples divided by N * N (the sums stay below 2^20, so the float
// quotient of 9 truncates to the integer one).
template <int N, class D32>
HWY_INLINE hn::Vec<D32> DivideBySquare(D32 d32, hn::Vec<D32> sum) {
    if constexpr (N == 2) return hn::ShiftRight<2>(sum);
    if constexpr (N == 4) return hn::ShiftRight<4>(sum);
    if constexpr (N == 3) {
        const hn::RebindToFloat<D32> df;
        const hn::RebindToSigned<D32> di;
        return hn::BitCast(d32, hn::ConvertTo(di, hn::Div(hn::ConvertTo(df, hn::BitCast(di, sum)), hn::Set(df, 9.0f))));
    }
}

template <int N>
int MonoRow8(const uint8_t *HWY_RESTRICT in, size_t inStride, uint8_t *HWY_RESTRICT out, int width) {
    const D8 d;
    const int n = static_cast<int>(hn::Lanes(d));
    int x = 0;
    for (; x + n <= width; x += n) {
        // Adding with saturation caps the block's sum at 255 whatever the order.
        V8 acc = hn::Zero(d);
        for (int m = 0; m < N; ++m) {
            V8 v[4];
            LoadStreams<N>(d, in + m * inStride + static_cast<size_t>(x) * N, v);
            for (int k = 0; k < N; ++k) acc = hn::SaturatedAdd(acc, v[k]);
        }
        hn::StoreU(acc, d, out + x);
    }
    return x;
}

template <int N>
int MonoRow16(const uint16_t *HWY_RESTRICT in, size_t inStride, uint16_t *HWY_RESTRICT out, int width) {
    const hn::ScalableTag<uint32_t> d32;
    const hn::Rebind<uint16_t, decltype(d32)> d16;
    const hn::RebindToSigned<decltype(d32)> di;
    const int n = static_cast<int>(hn::Lanes(d32));
    int x = 0;
    for (; x + n <= width; x += n) {
        auto acc = hn::Zero(d32);
        for (int m = 0; m < N; ++m) {
            hn::Vec<decltype(d16)> v[4];
            LoadStreams<N>(d16, in + m * inStride + static_cast<size_t>(x) * N, v);
            for (int k = 0; k < N; ++k) acc = hn::Add(acc, hn::PromoteTo(d32, v[k]));
        }
        hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, DivideBySquare<N>(d32, acc))), d16, out + x);
    }
    return x;
}

template <class T>
void MonoRowV(const T *in, size_t inStride, T *out, int width, int n) {
    int x = 0;
    if constexpr (sizeof(T) == 1) {
        if (n == 2) x = MonoRow8<2>(in, inStride, out, width);
        if (n == 3) x = MonoRow8<3>(in, inStride, out, width);
        if (n == 4) x = MonoRow8<4>(in, inStride, out, width);
    } else {
        if (n == 2) x = MonoRow16<2>(in, inStride, out, width);
        if (n == 3) x = MonoRow16<3>(in, inStride, out, width);
        if (n == 4) x = MonoRow16<4>(in, inStride, out, width);
    }
    if (x < width) scalar::MonoBinRow(in + static_cast<size_t>(x) * n, inStride, out + x, width - x, n);
}

void MonoBin8V(uint8_t *buf, int width, int height, int n) {
    scalar::MonoBinFrame<uint8_t>(buf, width, height, n, MonoRowV<uint8_t>);
}
void MonoBin16V(uint16_t *buf, int width, int height, int n) {
    scalar::MonoBinFrame<uint16_t>(buf, width, height, n, MonoRowV<uint16_t>);
}

// ---- Bayer binning --------------------------------------------------------------------------

// Main-region row of an N-bin: the N input rows of the windows (two apart) are first added
// column by column, then each output pair adds N of those column sums two apart, the even
// output from 2Nq, the odd one from 2Nq + 2 * (N / 2) + 1. The horizontal step reads the column
// sums as pairs (an even and an odd column in one wider lane), N pairs apart: the even outputs
// are the low halves of the pairs from 2Nq, the odd outputs the high halves of those from
// 2Nq + 2 * (N / 2).
//
// 8-bit: sums with saturation (the cap of 255 comes out the same whatever the order), so column
// sums stay bytes. 16-bit: 32-bit column sums, divided by N * N at the end.
template <int N>
void BayerRow8(const uint8_t *HWY_RESTRICT in, size_t inStride, uint8_t *HWY_RESTRICT out, int pairs,
               Scratch &scratch) {
    constexpr int kOdd = 2 * (N / 2) + 1;
    const D8 d;
    const hn::Repartition<uint16_t, D8> d16;
    const size_t lanes = hn::Lanes(d);
    const size_t cols = static_cast<size_t>(2 * N) * (pairs - 1) + kOdd + 2 * (N - 1) + 1;
    if (scratch.size() < cols + 4 * lanes) scratch.resize(cols + 4 * lanes);
    uint8_t *cs = scratch.data();
    size_t c = 0;
    for (; c + lanes <= cols; c += lanes) {
        V8 acc = hn::LoadU(d, in + c);
        for (int m = 1; m < N; ++m) acc = hn::SaturatedAdd(acc, hn::LoadU(d, in + 2 * m * inStride + c));
        hn::StoreU(acc, d, cs + c);
    }
    for (; c < cols; ++c) {
        unsigned sum = 0;
        for (int m = 0; m < N; ++m) sum += in[2 * m * inStride + c];
        cs[c] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
    }
    const int perStep = static_cast<int>(hn::Lanes(d16));
    int q = 0;
    for (; q + perStep <= pairs; q += perStep) {
        hn::Vec<decltype(d16)> e[4], o[4];
        const uint8_t *base = cs + static_cast<size_t>(2 * N) * q;
        LoadStreams<N>(d16, reinterpret_cast<const uint16_t *>(base), e);
        LoadStreams<N>(d16, reinterpret_cast<const uint16_t *>(base + kOdd - 1), o);
        V8 even = hn::BitCast(d, e[0]), odd = hn::BitCast(d, o[0]);
        for (int k = 1; k < N; ++k) {
            even = hn::SaturatedAdd(even, hn::BitCast(d, e[k]));
            odd = hn::SaturatedAdd(odd, hn::BitCast(d, o[k]));
        }
        hn::StoreU(hn::OddEven(odd, even), d, out + 2 * q);
    }
    for (; q < pairs; ++q) {
        const uint8_t *s = cs + static_cast<size_t>(2 * N) * q;
        unsigned even = 0, odd = 0;
        for (int k = 0; k < N; ++k) {
            even += s[2 * k];
            odd += s[kOdd + 2 * k];
        }
        out[2 * q] = static_cast<uint8_t>(even > 255 ? 255 : even);
        out[2 * q + 1] = static_cast<uint8_t>(odd > 255 ? 255 : odd);
    }
}

template <int N>
void BayerRow16(const uint16_t *HWY_RESTRICT in, size_t inStride, uint16_t *HWY_RESTRICT out, int pairs,
                Scratch &scratch) {
    constexpr int kOdd = 2 * (N / 2) + 1;
    const hn::ScalableTag<uint32_t> d32;
    const hn::Rebind<uint16_t, decltype(d32)> d16;
    const hn::RebindToSigned<decltype(d32)> di;
    const hn::Repartition<uint64_t, decltype(d32)> d64;
    const size_t lanes = hn::Lanes(d32);
    const size_t cols = static_cast<size_t>(2 * N) * (pairs - 1) + kOdd + 2 * (N - 1) + 1;
    const size_t bytes = (cols + 4 * lanes) * sizeof(uint32_t);
    if (scratch.size() < bytes) scratch.resize(bytes);
    uint32_t *cs = reinterpret_cast<uint32_t *>(scratch.data());
    size_t c = 0;
    for (; c + lanes <= cols; c += lanes) {
        auto acc = hn::PromoteTo(d32, hn::LoadU(d16, in + c));
        for (int m = 1; m < N; ++m) acc = hn::Add(acc, hn::PromoteTo(d32, hn::LoadU(d16, in + 2 * m * inStride + c)));
        hn::StoreU(acc, d32, cs + c);
    }
    for (; c < cols; ++c) {
        uint32_t sum = 0;
        for (int m = 0; m < N; ++m) sum += in[2 * m * inStride + c];
        cs[c] = sum;
    }
    const int perStep = static_cast<int>(hn::Lanes(d64));
    int q = 0;
    for (; q + perStep <= pairs; q += perStep) {
        hn::Vec<decltype(d64)> e[4], o[4];
        const uint32_t *base = cs + static_cast<size_t>(2 * N) * q;
        LoadStreams<N>(d64, reinterpret_cast<const uint64_t *>(base), e);
        LoadStreams<N>(d64, reinterpret_cast<const uint64_t *>(base + kOdd - 1), o);
        auto even = hn::BitCast(d32, e[0]), odd = hn::BitCast(d32, o[0]);
        for (int k = 1; k < N; ++k) {
            even = hn::Add(even, hn::BitCast(d32, e[k]));
            odd = hn::Add(odd, hn::BitCast(d32, o[k]));
        }
        const auto both = DivideBySquare<N>(d32, hn::OddEven(odd, even));
        hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, both)), d16, out + 2 * q);
    }
    for (; q < pairs; ++q) {
        const uint32_t *s = cs + static_cast<size_t>(2 * N) * q;
        uint32_t even = 0, odd = 0;
        for (int k = 0; k < N; ++k) {
            even += s[2 * k];
            odd += s[kOdd + 2 * k];
        }
        out[2 * q] = static_cast<uint16_t>(even / (N * N));
        out[2 * q + 1] = static_cast<uint16_t>(odd / (N * N));
    }
}

template <class T>
void BayerRowV(const T *in, size_t inStride, T *out, int pairs, int n, Scratch &scratch) {
    if constexpr (sizeof(T) == 1) {
        if (n == 2) return BayerRow8<2>(in, inStride, out, pairs, scratch);
        if (n == 3) return BayerRow8<3>(in, inStride, out, pairs, scratch);
        if (n == 4) return BayerRow8<4>(in, inStride, out, pairs, scratch);
    } else {
        if (n == 2) return BayerRow16<2>(in, inStride, out, pairs, scratch);
        if (n == 3) return BayerRow16<3>(in, inStride, out, pairs, scratch);
        if (n == 4) return BayerRow16<4>(in, inStride, out, pairs, scratch);
    }
    scalar::BayerBinMainRow(in, inStride, out, pairs, n, scratch);
}

void BayerBin8V(uint8_t *buf, int width, int height, int n, Scratch &scratch) {
    scalar::BayerBinFrame<uint8_t>(buf, width, height, n, scratch, BayerRowV<uint8_t>);
}
void BayerBin16V(uint16_t *buf, int width, int height, int n, Scratch &scratch) {
    scalar::BayerBinFrame<uint16_t>(buf, width, height, n, scratch, BayerRowV<uint16_t>);
}

// ---- Reverse --------------------------------------------------------------------------------

template <class T>
void ReverseT(T *buf, size_t count) {
    const hn::ScalableTag<T> d;
    const size_t n = hn::Lanes(d);
    size_t i = 0, j = count;  // [i, j) is still to be reversed
    while (j - i >= 2 * n) {
        const auto front = hn::LoadU(d, buf + i), back = hn::LoadU(d, buf + j - n);
        hn::StoreU(ReverseLanes(d, back), d, buf + i);
        hn::StoreU(ReverseLanes(d, front), d, buf + j - n);
        i += n;
        j -= n;
    }
    scalar::Reverse(buf + i, j - i);
}

void Reverse8V(uint8_t *buf, size_t count) { ReverseT(buf, count); }
void Reverse16V(uint16_t *buf, size_t count) { ReverseT(buf, count); }

// ---- Look-up --------------------------------------------------------------------------------

void Lut8V(uint8_t *buf, const uint8_t *lut, size_t count) {
#if HWY_TARGET == HWY_SSSE3 || HWY_TARGET == HWY_SSE4
    // Sixteen 16-byte look-ups per vector lose to the scalar table of byte pairs here.
    scalar::Lut8(buf, lut, count);
#else
    const D8 d;
    const size_t n = hn::Lanes(d);
    size_t i = 0;
    const Table256 table(lut);
    for (; i + n <= count; i += n) hn::StoreU(LookUp256(d, table, hn::LoadU(d, buf + i)), d, buf + i);
    for (; i < count; ++i) buf[i] = lut[buf[i]];
#endif
}

// One sample at a time: a load, a shift, a table load and a store each and no other work, so
// the loads of many samples are in flight at once. Not vectorised: 32-bit gathers of the table
// (tried on AVX2 and AVX-512) were no faster, and the 64-bit word loop that split four samples
// out of each load was slower, bound by its shifts and masks.
template <bool kStepped>
__attribute__((optimize("no-tree-vectorize"))) HWY_NOINLINE void Lut16Direct(uint16_t *HWY_RESTRICT buf,
                                                                             const uint16_t *HWY_RESTRICT table,
                                                                             int step, size_t count) {
#pragma GCC unroll 8
    for (size_t i = 0; i < count; ++i) {
        const uint32_t s = buf[i];
        buf[i] = table[kStepped ? s >> step : s];
    }
}

// A frame is looked up in runs of kBandRun samples. A sensor of fewer than 16 bits leaves the
// low bits of every sample zero: such a run goes through a table of every 2^step-th entry,
// 8 KiB for a 12-bit sensor, which stays in the first-level cache where the 128 KiB table
// does not (a bright frame, a flat, the moon).
constexpr size_t kBandRun = 1024;  // samples: 2 KiB, stays in L1 over the passes of a run
constexpr int kMaxStepBits = 6;    // steps of 2..64 levels; 1024 entries or more per table

// Table of every 2^bits-th entry of `lut`, bits 1..kMaxStepBits, built on first use in a call.
// They share one per-thread buffer of 65536 entries: bits b at 65536 - 2 * (65536 >> b).
class StepTables {
public:
    explicit StepTables(const uint16_t *lut) : lut_(lut) {}
    const uint16_t *Get(int bits) {
        if (bits == 0) return lut_;
        thread_local std::unique_ptr<uint16_t[]> perThread;
        if (!perThread) perThread = std::make_unique<uint16_t[]>(65536);
        uint16_t *table = perThread.get() + (65536 - 2 * (65536 >> bits));
        if (!(built_ & (1u << bits))) {
            for (unsigned j = 0; j < (65536u >> bits); ++j) table[j] = lut_[j << bits];
            built_ |= 1u << bits;
        }
        return table;
    }

private:
    const uint16_t *lut_;
    unsigned built_ = 0;
};

// The number of low bits, up to kMaxStepBits, that every sample of a run leaves zero.
int ZeroLowBits(const uint16_t *buf) {
    const hn::ScalableTag<uint16_t> d;
    const size_t n = hn::Lanes(d);
    static_assert(kBandRun % 32 == 0, "a run is whole vectors");
    auto acc = hn::Zero(d);
    for (size_t i = 0; i < kBandRun; i += n) acc = hn::Or(acc, hn::LoadU(d, buf + i));
    unsigned bits = 0;
    alignas(64) uint16_t lanes[32];
    hn::Store(acc, d, lanes);
    for (size_t k = 0; k < n; ++k) bits |= lanes[k];
    return bits == 0 ? kMaxStepBits : std::min(__builtin_ctz(bits), kMaxStepBits);
}

// One run through the sample loop, through the table of the zero low bits of its samples.
void Lut16StepRun(uint16_t *buf, StepTables &tables) {
    const int step = ZeroLowBits(buf);
    if (step == 0)
        Lut16Direct<false>(buf, tables.Get(0), 0, kBandRun);
    else
        Lut16Direct<true>(buf, tables.Get(step), step, kBandRun);
}

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
// A camera frame is mostly sky: nearly every sample of a short run lies in a narrow band of
// levels above the run's darkest sample. 512 table entries of that band, in steps of the low
// zero bits, fill 16 registers, and word permutes look up 32 samples at a time; the few samples
// above the band (stars, hot pixels) are looked up one by one. A run with many samples outside
// the band (noise over the whole range, a bright scene) takes the sample loop.
constexpr unsigned kBand = 512;  // table entries in registers
constexpr unsigned kBandRetryRuns = 15;

// table[off] for off < 512 in every lane: t holds the 512 entries, 32 per register.
HWY_INLINE __m512i BandLookUp(const __m512i (&t)[16], __m512i off) {
    const __mmask32 b6 = _mm512_test_epi16_mask(off, _mm512_set1_epi16(64));
    const __mmask32 b7 = _mm512_test_epi16_mask(off, _mm512_set1_epi16(128));
    const __mmask32 b8 = _mm512_test_epi16_mask(off, _mm512_set1_epi16(256));
    // A two-register permute reads the low 6 bits of each index; bits 6..8 pick its result.
    auto pair = [&](int k) { return _mm512_permutex2var_epi16(t[2 * k], off, t[2 * k + 1]); };
    auto four = [&](int k) { return _mm512_mask_blend_epi16(b6, pair(2 * k), pair(2 * k + 1)); };
    auto eight = [&](int k) { return _mm512_mask_blend_epi16(b7, four(2 * k), four(2 * k + 1)); };
    return _mm512_mask_blend_epi16(b8, eight(0), eight(1));
}

// One run of kBandRun samples; false (nothing written) when too many lie outside the band.
// `next` is the run that follows (fetched while this one is looked up), or this run if none.
bool Lut16BandRun(uint16_t *buf, const uint16_t *next, const uint16_t *lut, StepTables &tables) {
    constexpr size_t n = 32;
    __m512i low = _mm512_set1_epi16(-1), bits = _mm512_setzero_si512();
    for (size_t i = 0; i < kBandRun; i += n) {
        const __m512i v = _mm512_loadu_si512(buf + i);
        low = _mm512_min_epu16(low, v);
        bits = _mm512_or_si512(bits, v);
    }
    const __m256i low256 = _mm256_min_epu16(_mm512_castsi512_si256(low), _mm512_extracti64x4_epi64(low, 1));
    const __m128i low128 = _mm_min_epu16(_mm256_castsi256_si128(low256), _mm256_extracti128_si256(low256, 1));
    const unsigned darkest = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(low128)));
    const uint32_t bits32 = static_cast<uint32_t>(_mm512_reduce_or_epi32(bits));
    const unsigned set = (bits32 | bits32 >> 16) & 0xFFFF;
    const int step = set == 0 ? kMaxStepBits : std::min(__builtin_ctz(set), kMaxStepBits);
    const unsigned entries = 65536u >> step;
    const unsigned first = std::min(darkest >> step, entries - kBand);
    const __m512i base = _mm512_set1_epi16(static_cast<short>(first << step));
    const __m128i shift = _mm_cvtsi32_si128(step);
    const __m512i band = _mm512_set1_epi16(static_cast<short>(kBand));
    // Every sample is at or above the base and a multiple of the step: off is exact.
    auto offset = [&](__m512i v) { return _mm512_srl_epi16(_mm512_sub_epi16(v, base), shift); };
    size_t outside = 0;
    for (size_t i = 0; i < kBandRun; i += n) {
        const __m512i off = offset(_mm512_loadu_si512(buf + i));
        outside += static_cast<size_t>(__builtin_popcount(_mm512_cmpge_epu16_mask(off, band)));
    }
    if (outside > kBandRun / 16) return false;
    const uint16_t *table = tables.Get(step) + first;
    __m512i t[16];
    for (int k = 0; k < 16; ++k) t[k] = _mm512_loadu_si512(table + 32 * k);
    for (size_t i = 0; i < kBandRun; i += n) {
        hwy::Prefetch(next + i);  // one line of the next run per vector
        const __m512i v = _mm512_loadu_si512(buf + i);
        const __m512i off = offset(v);
        _mm512_storeu_si512(buf + i, BandLookUp(t, off));
        __mmask32 above = _mm512_cmpge_epu16_mask(off, band);
        if (above == 0) continue;
        alignas(64) uint16_t in[n];
        _mm512_store_si512(in, v);
        for (; above != 0; above &= above - 1) {
            const int lane = __builtin_ctz(above);
            buf[i + static_cast<size_t>(lane)] = lut[in[lane]];
        }
    }
    return true;
}

#endif

void Lut16V(uint16_t *buf, const uint16_t *lut, size_t count) {
    size_t i = 0;
    if (count >= kLut16BandMinSamples) {
        StepTables tables(lut);
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
        // After a run outside the band, the next ones likely are too (a bright part of the
        // scene, or no sky at all): they go straight to the sample loop for a while.
        unsigned skip = 0;
#endif
        for (; i + kBandRun <= count; i += kBandRun) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
            if (skip != 0)
                --skip;
            else if (Lut16BandRun(buf + i, i + 2 * kBandRun <= count ? buf + i + kBandRun : buf + i, lut, tables))
                continue;
            else
                skip = kBandRetryRuns;
#endif
            Lut16StepRun(buf + i, tables);
        }
    }
    Lut16Direct<false>(buf + i, lut, 0, count - i);
}

#endif  // HWY_TARGET == HWY_SCALAR
}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace orq::pixel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orq::pixel {

HWY_EXPORT(DebayerV);
HWY_EXPORT(MonoBin8V);
HWY_EXPORT(MonoBin16V);
HWY_EXPORT(BayerBin8V);
HWY_EXPORT(BayerBin16V);
HWY_EXPORT(Reverse8V);
HWY_EXPORT(Reverse16V);
HWY_EXPORT(Lut8V);
HWY_EXPORT(Lut16V);

void Debayer(const DebayerJob &job) { HWY_DYNAMIC_DISPATCH(DebayerV)(job); }
void MonoBin(uint8_t *buf, int width, int height, int n) { HWY_DYNAMIC_DISPATCH(MonoBin8V)(buf, width, height, n); }
void MonoBin(uint16_t *buf, int width, int height, int n) { HWY_DYNAMIC_DISPATCH(MonoBin16V)(buf, width, height, n); }
void BayerBin(uint8_t *buf, int width, int height, int n, Scratch &scratch) {
    HWY_DYNAMIC_DISPATCH(BayerBin8V)(buf, width, height, n, scratch);
}
void BayerBin(uint16_t *buf, int width, int height, int n, Scratch &scratch) {
    HWY_DYNAMIC_DISPATCH(BayerBin16V)(buf, width, height, n, scratch);
}
void Reverse(uint8_t *buf, size_t count) { HWY_DYNAMIC_DISPATCH(Reverse8V)(buf, count); }
void Reverse(uint16_t *buf, size_t count) { HWY_DYNAMIC_DISPATCH(Reverse16V)(buf, count); }
void Lut8(uint8_t *buf, const uint8_t *lut, size_t count) { HWY_DYNAMIC_DISPATCH(Lut8V)(buf, lut, count); }
void Lut16(uint16_t *buf, const uint16_t *lut, size_t count) { HWY_DYNAMIC_DISPATCH(Lut16V)(buf, lut, count); }

std::vector<int64_t> Targets() {
    std::vector<int64_t> out;
    for (int64_t t = hwy::SupportedTargets() & HWY_TARGETS; t != 0; t &= t - 1) out.push_back(t & -t);
    return out;
}

const char *TargetName(int64_t target) { return hwy::TargetName(target); }

}  // namespace orq::pixel
#endif  // HWY_ONCE
