// Software post-processing of raw camera frames: debayer to RGB24 or Y8, binning, flip, look-up
// tables, and block statistics for automatic white balance.
//
// One object per camera. Every operation works on buffers the caller passes (rows without gaps,
// stride = width); nothing is allocated per frame. Sizes are the caller's promise: the camera's
// work buffer holds the full sensor frame at two bytes per pixel.
//
// Threads: ConvertBayer and BinBayerImage keep per-object working state, so they must not
// overlap on one object (the frame reader runs them under its data lock).
// SetWBTables may run at the same time as a conversion: the conversion uses either the old or
// the new pair of tables, never a mix. GetWBBlockStats may run at the same time as anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orq {

class ImageProc {
public:
    // ConvertBayer output kinds.
    static constexpr int kY8 = 0;     // one byte per pixel, BT.601 luma without offset (0..219)
    static constexpr int kRGB24 = 1;  // three bytes per pixel: blue, green, red

    // Colour codes of the mosaic and of the GetWBBlockStats arrays.
    static constexpr int kRed = 0, kGreen = 1, kBlue = 2;

    ImageProc();  // tables built (InitTables), pattern RGGB
    ImageProc(const ImageProc &) = delete;
    ImageProc &operator=(const ImageProc &) = delete;

    // Luma tables; white-balance tables to the identity, white balance off.
    void InitTables();
    // red, blue on the white-balance scale where 50 is unity: table[i] = min(i * v / 50, 255).
    void SetWBTables(int red, int blue);
    // pattern: ORQBayerPattern of the sensor, 0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG; others are ignored.
    void SetBayerPattern(int pattern);

    // Debayers the 8-bit mosaic src (width x height) into dst: kind kY8 writes width x height
    // bytes, kRGB24 width x height x 3. flipV / flipH tell how src was flipped after read-out
    // (rows swapped / each row reversed), so the mosaic phase of the flipped frame is used.
    // An odd height repeats the row above in the last row; an odd width leaves the last column
    // of dst unwritten. A null src or dst does nothing.
    void ConvertBayer(const uint8_t *src, uint8_t *dst, int width, int height, int kind, bool flipV,
                      bool flipH);

    // Bins in place: the input is (width * bin) x (height * bin) samples, the output width x
    // height. 8-bit: the block's sum capped at 255; 16-bit: the block's mean. is16 picks buf16
    // over buf8 (callers pass one frame buffer through both views). BinImage adds all samples of
    // a block; BinBayerImage adds each colour of the mosaic with its own kind, keeping the
    // mosaic. Nothing happens for a null buffer or bin <= 1.
    void BinImage(uint8_t *buf8, uint16_t *buf16, int width, int height, int bin, bool is16);
    void BinBayerImage(uint8_t *buf8, uint16_t *buf16, int width, int height, int bin, bool is16);

    // Flips width x height samples in place: flipV swaps rows top to bottom, flipH reverses
    // each row, both rotate by 180 degrees.
    static void FlipImage8(uint8_t *buf, int width, int height, bool flipV, bool flipH);
    static void FlipImage16(uint16_t *buf, int width, int height, bool flipV, bool flipH);
    static void FlipImage(void *buf, int width, int height, bool is16, bool flipV, bool flipH);

    // buf[i] = lut[buf[i]] for i < width * height; lut has 256 / 65536 entries. On processors
    // without a vector form, ApplyLUT8 builds a table of byte pairs once per call from
    // kPairLutMinSamples samples on (kept per thread, allocated on the thread's first large frame).
    static constexpr size_t kPairLutMinSamples = size_t{1} << 18;
    static void ApplyLUT8(uint8_t *buf, const uint8_t *lut, unsigned width, unsigned height);
    static void ApplyLUT16(uint16_t *buf, const uint16_t *lut, unsigned width, unsigned height);

    // Mean (8-bit scale, capped at 255) and detail (ten times the mean absolute deviation) of
    // each colour of the block (x0, y0, w, h) of a raw mosaic with a row stride of `stride`
    // samples, from a grid of 10 x 10 cells of 2 x 2 samples. Arrays indexed by colour code.
    void GetWBBlockStats(const void *src, int x0, int y0, int w, int h, int stride, int dev[3], int mean[3],
                         bool is16) const;
    // The two halves of GetWBBlockStats: the block's 400 samples (full values) with their colour
    // codes, and the statistics of such samples.
    static constexpr int kWBBlockSamples = 400;
    void GatherWBBlock(const void *src, int x0, int y0, int w, int h, int stride, bool is16,
                       uint16_t values[kWBBlockSamples], uint8_t colours[kWBBlockSamples]) const;
    static void WBBlockStats(const uint16_t values[kWBBlockSamples], const uint8_t colours[kWBBlockSamples],
                             bool is16, int dev[3], int mean[3]);

    // Read access for callers and tests.
    bool WBActive() const;
    void GetWBTables(uint8_t red[256], uint8_t blue[256]) const;
    int BayerCode(int site) const { return pattern_[site & 3].load(std::memory_order_relaxed); }
    int32_t LumaR(int i) const { return lumaR_[i & 255]; }
    int32_t LumaG(int i) const { return lumaG_[i & 255]; }
    int32_t LumaB(int i) const { return lumaB_[i & 255]; }

private:
    struct WBTables {
        uint8_t red[256];
        uint8_t blue[256];
        bool active;
    };
    // Position (x, y in 0..1) of the red sample of the cell of the frame as flipped.
    struct Phase {
        int rx, ry;
    };

    Phase PhaseFor(bool flipV, bool flipH) const;

    int32_t lumaR_[256], lumaG_[256], lumaB_[256];

    std::atomic<uint8_t> pattern_[4];

    // Tables as published by SetWBTables, and the copy a conversion works from.
    mutable std::mutex wbLock_;
    WBTables wbShared_;
    WBTables wbConv_;

    // Column sums of one Bayer-binned row; grows to the widest input row once, then stays.
    std::vector<uint8_t> binScratch_;
};

}  // namespace orq
