// What the simulated sensor sees: a deterministic test pattern that tests can compute exactly,
// and a sky scene (stars, sky glow, noise, hot pixels) whose brightness follows exposure and gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orq::sim {

// The full sensor of one model.
struct SensorGeometry {
    int32_t width = 1920;
    int32_t height = 1080;
    bool colour = false;
    int32_t bayer = 0;  // ORQBayerPattern of the colour filter: 0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG
};

// Everything a generator needs to know about the frame it fills. Frame coordinates (row, column)
// start at the first pixel on the wire; originX / originY place that pixel on the sensor.
struct FrameInfo {
    uint32_t width = 0;           // pixels per row on the wire
    uint32_t height = 0;          // rows on the wire
    uint32_t bytesPerPixel = 1;   // 1, or 2 (16-bit little-endian samples)
    int32_t originX = 0;
    int32_t originY = 0;
    uint32_t binStep = 1;         // sensor pixels per frame pixel: frame pixel (r, c) shows sensor
                                  // pixel (originY + r × binStep, originX + c × binStep)
    bool binSums = false;         // the sensor sums each binStep x binStep cell from that pixel on:
                                  // FillFrameRow adds the generator's samples up (16-bit, saturating)
    uint32_t counter = 0;         // the frame counter the camera stamps into this frame
    double exposureUs = 0.0;      // exposure the sensor integrated for this frame
    bool timedByHost = false;     // a long exposure the driver began and ended (not a free-run frame)
    // Of such an exposure: how long the host kept the thread that held its gate waiting to run
    // while the gate was open (SimCamera::GateHostDelay).
    double hostDelayUs = 0.0;
    // Of such an exposure: the host's closing of its gate (or its mode requests) ended it; false
    // where the camera's own timer did (the host's hold was then not the exposure).
    bool heldByHost = false;
    double gainDb = 0.0;          // analogue gain in dB
    double colourGain[3] = {1.0, 1.0, 1.0};  // the FPGA's red, green and blue gains (colour sensors)
    SensorGeometry sensor;
    bool stamped = false;         // the camera writes the frame stamp over the pixels (FrameStamp)
};

// Fills pixel data. Called from the camera's frame thread, possibly while another thread swaps
// the generator (the camera keeps the old one alive until its frame is done); must not throw.
class PixelGenerator {
public:
    virtual ~PixelGenerator() = default;
    // Writes `count` pixels of frame row `row`, from frame column `col` on, into dst in the
    // frame's sample format. Never called with col + count beyond the row.
    virtual void FillRow(const FrameInfo &frame, uint32_t row, uint32_t col, uint32_t count,
                         uint8_t *dst) const = 0;
};

// The test pattern, a function of sensor row, sensor column and frame counter. The 8-bit
// sample is the high byte of the 16-bit sample, as the sensor's 8-bit output is.
constexpr uint16_t PatternValue16(uint32_t row, uint32_t col, uint32_t frame) {
    uint32_t hi = (row * 3u + col * 5u + frame * 7u) & 0xFFu;
    uint32_t lo = (row * 11u + col * 13u + frame) & 0xFFu;
    return static_cast<uint16_t>((hi << 8) | lo);
}
constexpr uint8_t PatternValue8(uint32_t row, uint32_t col, uint32_t frame) {
    return static_cast<uint8_t>(PatternValue16(row, col, frame) >> 8);
}

// The frame stamp. A camera set to stamp its frames writes the low kBits bits of the frame counter
// over the first and the last kRows rows of each frame on the wire, one block of columns per bit
// (bit 0 leftmost, the last block takes the columns left over): a block is all 0xFFFF for a 1 and
// all 0 for a 0. Uniform blocks come through binning, flips and colour conversion readable, so a
// test reads the counter back from the image the library gives (which frame it is) and from both
// bands (whether the frame is whole: a frame made of two has two counters).
struct FrameStamp {
    static constexpr uint32_t kRows = 16;
    static constexpr uint32_t kBits = 16;
    static constexpr uint32_t kMinBlock = 4;  // narrowest block in pixels on the wire

    // A frame large enough for the two bands, pattern between them, and blocks of kMinBlock.
    static constexpr bool Fits(uint32_t width, uint32_t height) {
        return width >= kBits * kMinBlock && height >= 4 * kRows;
    }
    static constexpr bool InBand(uint32_t height, uint32_t row) { return row < kRows || row >= height - kRows; }
    static constexpr uint32_t BlockWidth(uint32_t width) { return width / kBits; }
    static constexpr uint32_t BitOf(uint32_t width, uint32_t col) {
        const uint32_t bit = col / BlockWidth(width);
        return bit < kBits ? bit : kBits - 1;
    }
    static constexpr uint16_t Value16(uint32_t width, uint32_t col, uint32_t counter) {
        return (counter >> BitOf(width, col)) & 1u ? 0xFFFF : 0;
    }
    // Whether frame row `row` of this frame carries the stamp.
    static bool Covers(const FrameInfo &f, uint32_t row) {
        return f.stamped && Fits(f.width, f.height) && InBand(f.height, row);
    }
    // Writes `count` stamp samples of a stamped row from frame column `col` on, in the frame's
    // sample format (the 8-bit sample is the high byte).
    static void FillRow(const FrameInfo &f, uint32_t col, uint32_t count, uint8_t *dst);
};

// Fills `count` samples of frame row `row` from column `col` on as the camera sends them: the
// generator's pixels, or the frame stamp where the frame carries it.
void FillFrameRow(const PixelGenerator &pixels, const FrameInfo &frame, uint32_t row, uint32_t col, uint32_t count,
                  uint8_t *dst);

// The host side of a read handed to the pipe: the pages of its buffer are made present now, as
// the host's USB stack pins a transfer buffer when the transfer is submitted, and not page by page
// while the camera writes into them. A page faulted in singly costs about 100 us on a virtual
// machine, three times that under ThreadSanitizer (its shadow pages too): the first frame into
// fresh buffers spent 15 to 140 ms per 1 MiB read on that, against the driver's wait of 100 ms
// for each read after the first, and a full frame of a large sensor missed its waits under load.
// The contents stay as they were. ThreadSanitizer sees the buffer written by the submitting
// thread, which is what handing a buffer to a transfer means.
void PinHostPages(uint8_t *buffer, size_t length);

// Pattern at sensor position (originY + row, originX + col); negative positions wrap as unsigned.
std::shared_ptr<const PixelGenerator> MakePatternGenerator();

// The scene. Brightness in 16-bit units per second of exposure at 0 dB; 8-bit samples are the
// high byte. All of it is a pure function of position, frame counter, exposure and gain.
// The defaults suit astronomy exposures at gain 0: the sky reaches a third of full scale in 30 s
// and saturates after about two minutes; at 30 s only the brightest stars saturate, and at 1 s
// the brightest stand well above the sky. The read noise spreads the background of an 8-bit
// frame over a few levels.
struct SceneParams {
    uint32_t seed = 1;
    double skyPerSecond = 400.0;       // sky glow
    double starPeakPerSecond = 5.0e4;  // brightest star's peak pixel
    double starMagnitudes = 10.0;      // the faintest star is this many magnitudes below it
    int32_t starCellPixels = 48;       // one star at most per cell of this size
    double starFraction = 0.35;        // share of cells that hold a star
    double bias = 1024.0;              // black level added to every sample, after the gain
    double noise = 180.0;              // read noise: standard deviation at 0 dB
    double levelsPerElectron = 4.0;    // at 0 dB; the photon noise of a signal S is sqrt(S x this)
                                       // (0: none)
    double hotPixelFraction = 2.0e-4;  // share of pixels that are hot
    double hotPerSecond = 2000.0;      // hot pixel signal, plus a fixed part of 8000
};
std::shared_ptr<const PixelGenerator> MakeSceneGenerator(const SceneParams &params = {});

}  // namespace orq::sim
