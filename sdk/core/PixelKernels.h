// The per-frame pixel loops of ImageProc in two forms that give the same bytes for every input:
// the plain scalar loops (namespace `scalar`), kept as the reference, and vector forms chosen at
// run time for the processor (best instruction set it offers, down to a portable fallback).
//
// Buffers and sizes are the caller's promise, as for ImageProc; nothing here checks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orq::pixel {

// One debayer of an 8-bit mosaic (rows without gaps) into RGB24 or Y8.
struct DebayerJob {
    const uint8_t *src;
    uint8_t *dst;
    int width, height;
    int rx, ry;  // position of the red sample in the 2 x 2 cell of the frame as flipped
    bool y8;     // Y8 output, else RGB24 (blue, green, red)
    bool wb;     // interior pixels go through the white-balance tables
    const uint8_t *rTab, *bTab;
    const int32_t *lumaR, *lumaG, *lumaB;  // 16.16 luma tables
    // Frames of this many pixels or more are written past the caches (vector forms): they are
    // larger than a core's share of the caches, and their lines need not be read before they
    // are written. Tests set it low to run that path on small frames.
    size_t streamMinPixels = size_t{1} << 22;
};

// Bin scratch: column sums of one input row; grows to the widest row once, then stays.
using Scratch = std::vector<uint8_t>;

// ---- Best form for this processor ------------------------------------------------------------

void Debayer(const DebayerJob &job);
// Mono bin in place: output width x height from (width * n) x (height * n), n >= 2.
void MonoBin(uint8_t *buf, int width, int height, int n);
void MonoBin(uint16_t *buf, int width, int height, int n);
// Bayer-preserving bin in place, n >= 2.
void BayerBin(uint8_t *buf, int width, int height, int n, Scratch &scratch);
void BayerBin(uint16_t *buf, int width, int height, int n, Scratch &scratch);
// Reverses count samples in place.
void Reverse(uint8_t *buf, size_t count);
void Reverse(uint16_t *buf, size_t count);
// buf[i] = lut[buf[i]] for i < count.
void Lut8(uint8_t *buf, const uint8_t *lut, size_t count);
void Lut16(uint16_t *buf, const uint16_t *lut, size_t count);
// From this many samples on, the 16-bit look-up may build tables of every 2nd..64th entry of
// the caller's table once per call (kept per thread): worth it on a frame, not on a few rows.
inline constexpr size_t kLut16BandMinSamples = size_t{1} << 16;

// Instruction sets the vector forms were built for and this processor runs (Highway target
// bits, best first); the forms above follow hwy::SetSupportedTargetsForTest, so tests and
// benchmarks can run each of them.
std::vector<int64_t> Targets();
const char *TargetName(int64_t target);

// ---- Scalar reference, and the row loops the vector forms share with it ----------------------

namespace scalar {

void Debayer(const DebayerJob &job);
void MonoBin(uint8_t *buf, int width, int height, int n);
void MonoBin(uint16_t *buf, int width, int height, int n);
void BayerBin(uint8_t *buf, int width, int height, int n, Scratch &scratch);
void BayerBin(uint16_t *buf, int width, int height, int n, Scratch &scratch);
void Reverse(uint8_t *buf, size_t count);
void Reverse(uint16_t *buf, size_t count);
void Lut8(uint8_t *buf, const uint8_t *lut, size_t count);
void Lut16(uint16_t *buf, const uint16_t *lut, size_t count);

// Interior pixels x in [xBegin, xEnd) (xBegin even) of debayer row y.
using DebayerRowFn = void (*)(const DebayerJob &job, int y, int xBegin, int xEnd);
void DebayerInteriorRow(const DebayerJob &job, int y, int xBegin, int xEnd);
// The whole debayer, with the interior rows handed to `interior`.
void DebayerFrame(const DebayerJob &job, DebayerRowFn interior);

// Mono bin of `width` outputs of one row from N input rows `inStride` apart (no aliasing).
template <class T>
using MonoRowFn = void (*)(const T *in, size_t inStride, T *out, int width, int n);
template <class T>
void MonoBinRow(const T *in, size_t inStride, T *out, int width, int n);
template <class T>
void MonoBinFrame(T *buf, int width, int height, int n, MonoRowFn<T> row);

// Main-region columns of one Bayer-binned row: `pairs` output pairs from n input rows two apart.
template <class T>
using BayerRowFn = void (*)(const T *in, size_t inStride, T *out, int pairs, int n, Scratch &scratch);
template <class T>
void BayerBinMainRow(const T *in, size_t inStride, T *out, int pairs, int n, Scratch &scratch);
template <class T>
void BayerBinFrame(T *buf, int width, int height, int n, Scratch &scratch, BayerRowFn<T> row);

}  // namespace scalar
}  // namespace orq::pixel
