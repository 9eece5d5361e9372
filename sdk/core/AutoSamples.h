// The few samples of one raw frame that automatic exposure and white balance read, taken by the
// capture thread from every complete frame it receives. A measure then costs the same whatever
// the frame size, needs no copy of the frame, and never depends on the reader: a frame the ring
// had no room for still gives its samples.
#pragma once

#include <array>
#include <cstdint>

namespace orq {

class ImageProc;

// The raw frame's geometry and the settings the measures scale by, as they were when the
// samples were taken, so a measure never mixes a frame with a later region or bin.
struct AutoFrameShape {
    int64_t width = 0, height = 0;  // samples per row and rows of the frame as it arrived
    int32_t bin = 1;
    bool hardwareBinned = false;  // the camera binned the frame (IsHardwareBinActive)
    bool hardwareBin4 = false;    // hardware bin requested at bin 4: 2 x 2 in the camera
    bool is16 = false;
    bool lowByte = false;  // 16-bit samples carry the 8-bit brightness in their low byte
};

struct AutoSamples {
    static constexpr int kGridColumns = 64, kGridRows = 48;
    static constexpr int kWBBlocks = 16;
    static constexpr int kWBCells = kWBBlocks * kWBBlocks;
    static constexpr int kWBSamples = 400;  // per block: 10 x 10 cells of 2 x 2
    static constexpr uint16_t kOutside = 0xFFFF;  // a grid point beyond the frame's bytes

    // Takes the brightness grid (when grid) and the white-balance cells (when whiteBalance) of a
    // frame of `bytes` bytes with the given shape; what is not taken is marked absent.
    void Take(const uint8_t *frame, uint64_t bytes, const AutoFrameShape &frameShape, bool grid, bool whiteBalance,
              const ImageProc &imageProc);

    // The brightness byte at grid column i, row j, each moved on by 0 or 1 (the measure's random
    // bit); kOutside when that sample lies beyond the frame.
    uint16_t Brightness(int i, int dx, int j, int dy) const { return brightness[((i * 2 + dx) * kGridRows + j) * 2 + dy]; }

    AutoFrameShape shape;
    bool hasGrid = false, hasWB = false;
    uint64_t serial = 0;  // 0: nothing taken yet; counts up with each frame taken

    std::array<uint16_t, kGridColumns * 2 * kGridRows * 2> brightness{};
    std::array<uint16_t, kWBCells * kWBSamples> wbValue{};  // full samples, block by block
    std::array<uint8_t, kWBCells * kWBSamples> wbColour{};  // their colour codes
};

}  // namespace orq
