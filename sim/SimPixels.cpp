// The simulated cameras' pixels: the test pattern, the scene, the frame stamp and summed bin
// cells, row by row. Under ThreadSanitizer this file is built without its instrumentation
// (CMakeLists.txt): its loops only compute from constant data into the row they are given, and a
// full frame of the largest sensors took seconds of one core there, most of it in the checks of
// those loads and stores, so that the camera missed the driver's waits on a busy host. The caller
// tells the sanitizer which bytes were written (WriteFrameBytes), so a read of a frame buffer that
// races with the camera's writes is still reported.
#include "sim/SimPixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace orq::sim {

namespace {

void Store(uint8_t *dst, uint32_t i, uint32_t bytesPerPixel, uint16_t v16) {
    if (bytesPerPixel == 2) {
        dst[2 * i] = static_cast<uint8_t>(v16 & 0xFF);
        dst[2 * i + 1] = static_cast<uint8_t>(v16 >> 8);
    } else {
        dst[i] = static_cast<uint8_t>(v16 >> 8);
    }
}

// Fills dst[period .. count) (in samples of `bytes` bytes) with copies of dst[0 .. period).
void RepeatSamples(uint8_t *dst, uint32_t period, uint32_t count, uint32_t bytes) {
    for (uint32_t done = period; done < count;) {
        const uint32_t n = std::min(done, count - done);
        std::memcpy(dst + size_t{done} * bytes, dst, size_t{n} * bytes);
        done += n;
    }
}

class PatternGenerator final : public PixelGenerator {
public:
    // Along a row both bytes of the pattern step by a fixed amount mod 256, so a row repeats
    // every 256 samples: the first period is computed, the rest of the row copied from it.
    static constexpr uint32_t kPeriod = 256;

    void FillRow(const FrameInfo &f, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        const uint32_t computed = std::min(count, kPeriod);
        Compute(f, row, col, computed, dst);
        RepeatSamples(dst, computed, count, f.bytesPerPixel == 2 ? 2 : 1);
    }

private:
    static void Compute(const FrameInfo &f, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) {
        const uint32_t bin = std::max<uint32_t>(f.binStep, 1);
        uint32_t sensorRow = static_cast<uint32_t>(f.originY) + row * bin;
        uint32_t sensorCol = static_cast<uint32_t>(f.originX) + col * bin;
        // The pattern is linear in the column: step both bytes instead of recomputing.
        uint16_t first = PatternValue16(sensorRow, sensorCol, f.counter);
        uint8_t hi = static_cast<uint8_t>(first >> 8);
        uint8_t lo = static_cast<uint8_t>(first & 0xFF);
        const uint8_t hiStep = static_cast<uint8_t>(5u * bin), loStep = static_cast<uint8_t>(13u * bin);
        if (f.bytesPerPixel == 2) {
            for (uint32_t i = 0; i < count; ++i, hi = static_cast<uint8_t>(hi + hiStep), lo = static_cast<uint8_t>(lo + loStep)) {
                dst[2 * i] = lo;
                dst[2 * i + 1] = hi;
            }
        } else {
            for (uint32_t i = 0; i < count; ++i, hi = static_cast<uint8_t>(hi + hiStep)) dst[i] = hi;
        }
    }
};

// A small integer hash (lowbias32): good enough to scatter stars, noise and hot pixels.
constexpr uint32_t Hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}
constexpr uint32_t Hash3(uint32_t a, uint32_t b, uint32_t c) { return Hash(a ^ Hash(b ^ Hash(c))); }
constexpr double Unit(uint32_t h) { return static_cast<double>(h) / 4294967296.0; }

class SceneGenerator final : public PixelGenerator {
public:
    explicit SceneGenerator(const SceneParams &p) : p_(p), readVariance_(p.noise * p.noise) {
        p_.starCellPixels = std::max(p_.starCellPixels, 4 * kStarReach);
        p_.levelsPerElectron = std::max(p_.levelsPerElectron, 0.0);
    }

    void FillRow(const FrameInfo &f, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        const double seconds = std::max(f.exposureUs, 0.0) / 1e6;
        const double gain = std::pow(10.0, f.gainDb / 20.0);
        // The scene lies on the sensor: a frame the sensor bins takes each cell's first sample.
        const auto step = static_cast<int32_t>(std::max<uint32_t>(f.binStep, 1));
        const int32_t y = f.originY + static_cast<int32_t>(row) * step;
        const uint32_t uy = static_cast<uint32_t>(y);
        const uint32_t noiseSeed = Hash(f.counter * 2654435761U ^ p_.seed);
        const int32_t cell = p_.starCellPixels;
        uint32_t i = 0;
        while (i < count) {
            // One star cell at a time: the star's row profile is worked out once per cell.
            const int32_t x0 = f.originX + static_cast<int32_t>(col + i) * step;
            const int32_t cx = FloorDiv(x0, cell);
            const auto inCell = static_cast<uint32_t>(((cx + 1) * cell - x0 + step - 1) / step);
            const uint32_t run = std::min<uint32_t>(count - i, inCell);
            const Star star = StarOf(cx, FloorDiv(y, cell));
            const double dy = y - star.y;
            const double rowPeak = std::abs(dy) <= kStarReach ? star.peak * std::exp(-dy * dy * kProfile) : 0.0;
            for (uint32_t k = 0; k < run; ++k, ++i) {
                const int32_t x = x0 + static_cast<int32_t>(k) * step;
                const uint32_t ux = static_cast<uint32_t>(x);
                double rate = p_.skyPerSecond;
                if (rowPeak > 0.0) {
                    const double dx = x - star.x;
                    if (std::abs(dx) <= kStarReach) rate += rowPeak * std::exp(-dx * dx * kProfile);
                }
                rate *= Channel(f, x, y);
                double signal = 0.0;
                if (Unit(Hash(ux * 0x9E3779B1U ^ uy * 0x85EBCA77U ^ p_.seed)) < p_.hotPixelFraction) {
                    rate += p_.hotPerSecond;
                    signal = kHotFixed;
                }
                signal += rate * seconds;
                const double sigma = std::sqrt(readVariance_ + signal * p_.levelsPerElectron);
                const double noise = Normal(Hash(ux * 0xC2B2AE3DU ^ uy * 0x27D4EB2FU ^ noiseSeed)) * sigma;
                const double v = p_.bias + (signal + noise) * gain;
                Store(dst, i, f.bytesPerPixel, static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0)));
            }
        }
    }

private:
    static constexpr double kHotFixed = 8000.0;  // a hot pixel stands out even in short exposures
    static constexpr int32_t kStarReach = 5;    // pixels from a star's centre that see its light
    static constexpr double kSigma = 1.3;       // seeing, in pixels
    static constexpr double kProfile = 1.0 / (2.0 * kSigma * kSigma);

    struct Star {
        double x = 0.0, y = 0.0, peak = 0.0;
    };

    // A standard normal deviate from one hash: the sum of its four bytes, centred and scaled
    // (the sum of four uniform samples is close enough to a bell for sensor noise).
    static double Normal(uint32_t h) {
        const uint32_t sum = (h & 0xFFu) + (h >> 8 & 0xFFu) + (h >> 16 & 0xFFu) + (h >> 24);
        constexpr double kMean = 4 * 255 / 2.0;
        static const double kScale = 1.0 / std::sqrt(4 * (256.0 * 256.0 - 1) / 12.0);
        return (static_cast<double>(sum) - kMean) * kScale;
    }

    static int32_t FloorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : (a - b + 1) / b; }

    // The star of one cell (peak 0: none). Its core stays inside the cell, so a pixel need
    // look at its own cell only.
    Star StarOf(int32_t cx, int32_t cy) const {
        const uint32_t h = Hash3(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), p_.seed);
        if (Unit(h) >= p_.starFraction) return {};
        const int32_t cell = p_.starCellPixels;
        const uint32_t span = static_cast<uint32_t>(cell - 2 * kStarReach);
        // Magnitudes below the brightest, denser towards the faint end: many faint stars, few bright.
        const double magnitude = p_.starMagnitudes * std::sqrt(Unit(Hash(h + 2)));
        return {cx * cell + kStarReach + static_cast<int32_t>(Hash(h) % span) + 0.5,
                cy * cell + kStarReach + static_cast<int32_t>(Hash(h + 1) % span) + 0.5,
                p_.starPeakPerSecond * std::pow(10.0, -0.4 * magnitude)};
    }

    // Colour sensors see the sky through their filter: red and blue answer less than green.
    static double Channel(const FrameInfo &f, int32_t x, int32_t y) {
        if (!f.sensor.colour) return 1.0;
        // Colour at (x & 1, y & 1) for RGGB; the other layouts shift the phase.
        static constexpr int kShiftX[4] = {0, 1, 1, 0}, kShiftY[4] = {0, 1, 0, 1};
        int b = std::clamp(f.sensor.bayer, 0, 3);
        int px = (x + kShiftX[b]) & 1, py = (y + kShiftY[b]) & 1;
        if (px == 0 && py == 0) return 0.8 * f.colourGain[0];  // red
        if (px == 1 && py == 1) return 0.6 * f.colourGain[2];  // blue
        return f.colourGain[1];
    }

    SceneParams p_;
    double readVariance_;
};

}  // namespace

void FrameStamp::FillRow(const FrameInfo &f, uint32_t col, uint32_t count, uint8_t *dst) {
    const uint32_t bytes = f.bytesPerPixel == 2 ? 2 : 1;
    const uint32_t block = BlockWidth(f.width);
    for (uint32_t i = 0; i < count;) {
        // One block at a time: every sample of a block is the same.
        const uint32_t c = col + i;
        const uint32_t bit = BitOf(f.width, c);
        const uint32_t end = bit + 1 < kBits ? (bit + 1) * block : f.width;
        const uint32_t run = std::min(count - i, std::max(end, c + 1) - c);
        std::memset(dst + size_t{i} * bytes, Value16(f.width, c, f.counter) ? 0xFF : 0x00, size_t{run} * bytes);
        i += run;
    }
}

namespace {

// A row of a sensor that sums its bin cells: the generator fills the cell's sensor rows unbinned,
// in 16 bits, and each delivered sample is its cell's sum, saturating at full scale (the 8-bit
// sample is the sum's high byte, as the sensor's 8-bit output is).
void FillSummedRow(const PixelGenerator &pixels, const FrameInfo &frame, uint32_t row, uint32_t col, uint32_t count,
                   uint8_t *dst) {
    const uint32_t bin = frame.binStep;
    FrameInfo cells = frame;
    cells.binStep = 1;
    cells.binSums = false;
    cells.width = frame.width * bin;
    cells.height = frame.height * bin;
    cells.bytesPerPixel = 2;
    cells.stamped = false;
    thread_local std::vector<uint8_t> line;
    thread_local std::vector<uint32_t> sums;
    line.resize(size_t{count} * bin * 2);
    sums.assign(count, 0);
    for (uint32_t dy = 0; dy < bin; ++dy) {
        pixels.FillRow(cells, row * bin + dy, col * bin, count * bin, line.data());
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t dx = 0; dx < bin; ++dx) {
                const size_t k = (size_t{i} * bin + dx) * 2;
                sums[i] += uint32_t{line[k]} | uint32_t{line[k + 1]} << 8;
            }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = std::min<uint32_t>(sums[i], 0xFFFF);
        if (frame.bytesPerPixel == 2) {
            dst[2 * i] = static_cast<uint8_t>(v & 0xFF);
            dst[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        } else {
            dst[i] = static_cast<uint8_t>(v >> 8);
        }
    }
}

}  // namespace

void FillFrameRow(const PixelGenerator &pixels, const FrameInfo &frame, uint32_t row, uint32_t col, uint32_t count,
                  uint8_t *dst) {
    if (FrameStamp::Covers(frame, row))
        FrameStamp::FillRow(frame, col, count, dst);
    else if (frame.binSums && frame.binStep > 1)
        FillSummedRow(pixels, frame, row, col, count, dst);
    else
        pixels.FillRow(frame, row, col, count, dst);
}

std::shared_ptr<const PixelGenerator> MakePatternGenerator() {
    static const auto pattern = std::make_shared<const PatternGenerator>();
    return pattern;
}

std::shared_ptr<const PixelGenerator> MakeSceneGenerator(const SceneParams &params) {
    return std::make_shared<const SceneGenerator>(params);
}

}  // namespace orq::sim
