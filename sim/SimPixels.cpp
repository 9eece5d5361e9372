// The simulated cameras' pixels: the test pattern, the scene, the frame stamp and summed bin
// cells, row by row. Under ThreadSanitizer this file is built without its instrumentation
// (CMakeLists.txt): its loops only compute from constant data into the row they are given, and a
// full frame of the largest sensors took seconds of one core there, most of it in the checks of
// those loads and stores, so that the camera missed the driver's waits on a busy host. The caller
// tells the sanitizer which bytes were written (WriteFrameBytes), so a read of a frame buffer that
// races with the camera's writes is still reported.
#include "sim/SimPixels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace orq::sim {

namespace {

// Writes 16-bit sample i of a row, little-endian: one store on a little-endian host, so that the
// loops writing rows run on vectors.
inline void PutSample16(uint8_t *dst, size_t i, uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst + 2 * i, &v, 2);
    } else {
        dst[2 * i] = static_cast<uint8_t>(v & 0xFF);
        dst[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

// Reads a 16-bit little-endian sample: one load on a little-endian host.
inline uint16_t GetSample16(const uint8_t *src) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t v;
        std::memcpy(&v, src, 2);
        return v;
    } else {
        return static_cast<uint16_t>(src[0] | src[1] << 8);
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

// The scene's vector loops are built for the widest vectors the processor has, chosen when the
// library loads. Every form does the same arithmetic in the same order, so the samples are the same
// on every processor.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define ORQ_SIM_VECTOR_FORMS __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
#endif
#ifndef ORQ_SIM_VECTOR_FORMS
#define ORQ_SIM_VECTOR_FORMS
#endif

// A pixel's noise is a standard normal deviate made from the sum of its hash's four bytes (0 to
// 1020), centred and scaled: the sum of four uniform samples is close enough to a bell for sensor
// noise.
constexpr uint32_t kNoiseSums = 4 * 255 + 1;
const double kNormalScale = 1.0 / std::sqrt(4 * (256.0 * 256.0 - 1) / 12.0);

// What the sensor makes of the light falling on a pixel: the constants of one row.
struct Response {
    double seconds = 0.0, gain = 1.0;
    double hotRate = 0.0, hotFixed = 0.0;  // a hot pixel's extra rate and fixed signal
    double readVariance = 0.0, perElectron = 0.0, bias = 0.0;
    uint32_t hotSeed = 0, noiseSeed = 0;   // the row's parts of the pixels' hashes
    uint32_t hotBelow = 0;                 // a pixel whose hot hash is below this is hot ...
    bool allHot = false;                   // ... or every pixel is
};

// Samples of n pixels from the light falling on each (rate, per second), whether it is hot (0 or 1)
// and its noise sum: photon and read noise, gain, clipped to full scale. Branch-free, on vectors.
ORQ_SIM_VECTOR_FORMS void Samples(const Response &c, uint32_t n, const double *__restrict rate,
                                  const uint32_t *__restrict hot, const uint32_t *__restrict noise,
                                  uint16_t *__restrict out) {
    const double hotFixed = c.hotFixed, hotRate = c.hotRate, seconds = c.seconds, readVariance = c.readVariance;
    const double perElectron = c.perElectron, bias = c.bias, gain = c.gain;
    for (uint32_t i = 0; i < n; ++i) {
        // A pixel that is not hot adds 0 to its signal and to its light.
        const auto isHot = static_cast<double>(static_cast<int32_t>(hot[i]));
        double signal = hotFixed * isHot;
        const double light = rate[i] + hotRate * isHot;
        signal += light * seconds;
        const double sigma = std::sqrt(readVariance + signal * perElectron);
        const double normal = (static_cast<double>(static_cast<int32_t>(noise[i])) - (kNoiseSums - 1) / 2.0) * kNormalScale;
        const double v = bias + (signal + normal * sigma) * gain;
        out[i] = static_cast<uint16_t>(static_cast<int32_t>(std::min(std::max(v, 0.0), 65535.0)));
    }
}

// What the sensor integrates of the sky alone, at even and odd sensor columns of a row: the
// signal, and the spread of its noise.
struct SkyLevels {
    double signal[2] = {}, sigma[2] = {};
};

// The sample of a pixel that sees the sky alone is a function of its column's parity and its noise
// sum only: a table of the 2 x kNoiseSums samples, by parity then sum, with the arithmetic of
// Samples. Tables are kept per thread for the last few sets of row constants (a frame has one, or
// two for the row parities of a colour sensor), so a frame computes its tables once.
class SkyTable {
public:
    static const uint32_t *For(const Response &c, const SkyLevels &sky) {
        thread_local SkyTable cache[kKept];
        thread_local uint32_t next = 0;
        for (SkyTable &t : cache)
            if (t.Holds(c, sky)) return t.samples_;
        SkyTable &t = cache[next];
        next = (next + 1) % kKept;
        t.Fill(c, sky);
        return t.samples_;
    }

private:
    static constexpr uint32_t kKept = 4;

    bool Holds(const Response &c, const SkyLevels &sky) const {
        return filled_ && bias_ == c.bias && gain_ == c.gain && sky_.signal[0] == sky.signal[0] &&
               sky_.signal[1] == sky.signal[1] && sky_.sigma[0] == sky.sigma[0] && sky_.sigma[1] == sky.sigma[1];
    }

    void Fill(const Response &c, const SkyLevels &sky) {
        for (uint32_t odd = 0; odd < 2; ++odd)
            for (uint32_t sum = 0; sum < kNoiseSums; ++sum) {
                const double normal = (static_cast<double>(static_cast<int32_t>(sum)) - (kNoiseSums - 1) / 2.0) * kNormalScale;
                const double v = c.bias + (sky.signal[odd] + normal * sky.sigma[odd]) * c.gain;
                samples_[odd * kNoiseSums + sum] =
                    static_cast<uint16_t>(static_cast<int32_t>(std::min(std::max(v, 0.0), 65535.0)));
            }
        bias_ = c.bias, gain_ = c.gain, sky_ = sky, filled_ = true;
    }

    uint32_t samples_[2 * kNoiseSums] = {};
    double bias_ = 0.0, gain_ = 0.0;
    SkyLevels sky_;
    bool filled_ = false;
};

// Samples of n pixels of a row, from sensor column ux0 on in steps of ustep (the first in column
// parity `parity`, the next ones in alternating parity when `alternate` is 1), as if each saw the
// sky alone (`table`: SkyTable); for each pixel also whether it is hot (0 or 1) and its noise sum,
// for the few whose sample is made again (Samples). Answers whether any is hot. Branch-free, on
// vectors.
ORQ_SIM_VECTOR_FORMS uint32_t SkyRun(const Response &c, const uint32_t *__restrict table, uint32_t ux0, uint32_t ustep,
                                     uint32_t parity, uint32_t alternate, uint32_t n, uint32_t *__restrict hot,
                                     uint32_t *__restrict noise, uint32_t bytes, uint8_t *__restrict dst) {
    const uint32_t allHot = c.allHot ? 1U : 0U;
    const uint32_t hotSeed = c.hotSeed, hotBelow = c.hotBelow, noiseSeed = c.noiseSeed;
    uint32_t any = 0;
    const auto sky = [&](uint32_t k) {
        const uint32_t ux = ux0 + k * ustep;
        hot[k] = (Hash(ux * 0x9E3779B1U ^ hotSeed) < hotBelow ? 1U : 0U) | allHot;
        any |= hot[k];
        const uint32_t h = Hash(ux * 0xC2B2AE3DU ^ noiseSeed);
        const uint32_t sum = (h & 0xFFu) + (h >> 8 & 0xFFu) + (h >> 16 & 0xFFu) + (h >> 24);
        noise[k] = sum;
        const uint32_t odd = (parity + k * alternate) & 1U;
        return static_cast<uint16_t>(table[odd * kNoiseSums + sum]);
    };
    if (bytes == 2)
        for (uint32_t k = 0; k < n; ++k) PutSample16(dst, k, sky(k));
    else
        for (uint32_t k = 0; k < n; ++k) dst[k] = static_cast<uint8_t>(sky(k) >> 8);
    return any;
}

class SceneGenerator final : public PixelGenerator {
public:
    explicit SceneGenerator(const SceneParams &p) : p_(p) {
        p_.starCellPixels = std::max(p_.starCellPixels, 4 * kStarReach);
        p_.levelsPerElectron = std::max(p_.levelsPerElectron, 0.0);
        // A pixel is hot when its hash, as a fraction of 2^32, is below the hot fraction: when the
        // hash is below the fraction's share of 2^32, rounded up.
        const double limit = p_.hotPixelFraction > 0.0 ? std::ceil(p_.hotPixelFraction * 4294967296.0) : 0.0;
        response_.allHot = limit > 4294967295.0;
        response_.hotBelow = response_.allHot ? 0 : static_cast<uint32_t>(limit);
        response_.hotRate = p_.hotPerSecond;
        response_.hotFixed = kHotFixed;
        response_.readVariance = p_.noise * p_.noise;
        response_.perElectron = p_.levelsPerElectron;
        response_.bias = p_.bias;
    }

    // A row goes in runs of samples. Every pixel is first taken, on vectors, as if it saw the sky
    // alone (SkyRun: its hashes, then its sample from the frame's SkyTable); only the pixels in a
    // star's reach and the hot ones, a few in a hundred, are worked out again (Samples). So a frame
    // costs about the same at every exposure and gain (a branch on whether a sample clipped, taken
    // on half the samples of a frame near full scale, once tripled the cost of a frame at high
    // gain), and every sample is what the arithmetic of Samples makes of its pixel, whichever way
    // the row is cut.
    void FillRow(const FrameInfo &f, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        Response c = response_;
        c.seconds = std::max(f.exposureUs, 0.0) / 1e6;
        c.gain = std::pow(10.0, f.gainDb / 20.0);
        // The scene lies on the sensor: a frame the sensor bins takes each cell's first sample.
        const auto step = static_cast<int32_t>(std::max<uint32_t>(f.binStep, 1));
        const auto ustep = static_cast<uint32_t>(step);
        const int32_t y = f.originY + static_cast<int32_t>(row) * step;
        const auto uy = static_cast<uint32_t>(y);
        c.hotSeed = uy * 0x85EBCA77U ^ p_.seed;
        c.noiseSeed = uy * 0x27D4EB2FU ^ Hash(f.counter * 2654435761U ^ p_.seed);
        // The sky's rate through the colour filter at even and odd sensor columns of the row.
        const double filter[2] = {Channel(f, 0, y), Channel(f, 1, y)};
        const double sky = p_.skyPerSecond;
        const double skyRate[2] = {f.sensor.colour ? sky * filter[0] : sky, f.sensor.colour ? sky * filter[1] : sky};
        SkyLevels levels;  // as Samples makes them of a pixel that is not hot
        for (int p = 0; p < 2; ++p) {
            levels.signal[p] = 0.0 + skyRate[p] * c.seconds;
            levels.sigma[p] = std::sqrt(c.readVariance + levels.signal[p] * c.perElectron);
        }
        const uint32_t *const table = SkyTable::For(c, levels);
        // The parity of the run's sensor columns alternates only with an odd step.
        const uint32_t alternate = ustep & 1U;
        const uint32_t bytes = f.bytesPerPixel == 2 ? 2 : 1;
        Run r;
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min(count - done, kRun);
            const int32_t x0 = f.originX + static_cast<int32_t>(col + done) * step;
            const auto ux0 = static_cast<uint32_t>(x0);
            uint8_t *const out = dst + size_t{done} * bytes;
            const uint32_t anyHot = SkyRun(c, table, ux0, ustep, ux0 & 1U, alternate, n, r.hot, r.noise, bytes, out);
            // The pixels in reach of a star and the hot ones are made again (Samples).
            const uint32_t lit = AddStars(r, x0, step, y, n);
            uint32_t again = lit;
            for (uint32_t i = 0; i < lit; ++i) {
                const uint32_t k = r.litAt[i];
                if (f.sensor.colour) r.litRate[i] *= filter[(ux0 + k * ustep) & 1U];
            }
            if (anyHot) {
                for (uint32_t k = 0; k < n; ++k)
                    if (r.hot[k] && !r.lit[k]) {
                        r.litAt[again] = static_cast<uint16_t>(k);
                        r.litRate[again++] = skyRate[(ux0 + k * ustep) & 1U];
                    }
            }
            for (uint32_t i = 0; i < again; ++i) {
                r.againHot[i] = r.hot[r.litAt[i]];
                r.againNoise[i] = r.noise[r.litAt[i]];
            }
            Samples(c, again, r.litRate, r.againHot, r.againNoise, r.again);
            if (bytes == 2)
                for (uint32_t i = 0; i < again; ++i) PutSample16(out, r.litAt[i], r.again[i]);
            else
                for (uint32_t i = 0; i < again; ++i) out[r.litAt[i]] = static_cast<uint8_t>(r.again[i] >> 8);
            for (uint32_t i = 0; i < lit; ++i) r.lit[r.litAt[i]] = 0;
            done += n;
        }
    }

private:
    static constexpr double kHotFixed = 8000.0;  // a hot pixel stands out even in short exposures
    static constexpr int32_t kStarReach = 5;    // pixels from a star's centre that see its light
    static constexpr double kSigma = 1.3;       // seeing, in pixels
    static constexpr double kProfile = 1.0 / (2.0 * kSigma * kSigma);
    static constexpr uint32_t kRun = 256;

    struct Star {
        double x = 0.0, y = 0.0, peak = 0.0;
    };

    // One run's working arrays.
    struct Run {
        uint32_t hot[kRun], noise[kRun];
        uint16_t litAt[kRun];     // the samples in reach of a star, then the other hot ones ...
        double litRate[kRun];     // ... the light on each ...
        uint8_t lit[kRun] = {};   // ... which samples are in reach of a star ...
        uint32_t againHot[kRun], againNoise[kRun];  // ... their hot flags and noise sums ...
        uint16_t again[kRun];     // ... and their samples
    };

    // Lists the samples of the run in reach of the stars of the row's cells, with the light falling
    // on each; answers how many.
    uint32_t AddStars(Run &r, int32_t x0, int32_t step, int32_t y, uint32_t n) const {
        const int32_t cell = p_.starCellPixels, cy = FloorDiv(y, cell);
        const int32_t xLast = x0 + static_cast<int32_t>(n - 1) * step;
        uint32_t lit = 0;
        for (int32_t cx = FloorDiv(x0, cell), last = FloorDiv(xLast, cell); cx <= last; ++cx) {
            const Star star = StarOf(cx, cy, y);
            if (star.peak <= 0.0) continue;
            const double dy = y - star.y;
            const double rowPeak = star.peak * Profile(dy);
            // The samples within reach of the star's centre, of those the run holds (one more on
            // each side, for the rounding of the division: the distance decides).
            const double from = std::max(std::floor((star.x - kStarReach - x0) / step), 0.0);
            const double to = std::min(std::ceil((star.x + kStarReach - x0) / step), static_cast<double>(n) - 1);
            for (auto k = static_cast<int32_t>(from); k <= static_cast<int32_t>(to); ++k) {
                const int32_t x = x0 + k * step;
                const double dx = x - star.x;
                if (!(std::abs(dx) <= kStarReach)) continue;
                r.litAt[lit] = static_cast<uint16_t>(k);
                r.litRate[lit] = p_.skyPerSecond + rowPeak * Profile(dx);
                r.lit[k] = 1;
                ++lit;
            }
        }
        return lit;
    }

    // The star's profile at a distance d of a pixel from its centre, within reach: exp(-d² / 2σ²).
    // A centre lies half-way between pixels, so d is one of kStarReach values and their negatives,
    // each worked out once.
    static double Profile(double d) {
        static const auto table = [] {
            std::array<double, kStarReach> t{};
            for (int32_t m = 0; m < kStarReach; ++m) {
                const double a = m + 0.5;
                t[static_cast<size_t>(m)] = std::exp(-a * a * kProfile);
            }
            return t;
        }();
        return table[static_cast<size_t>(std::abs(d) - 0.5)];
    }

    static int32_t FloorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : (a - b + 1) / b; }

    // The star of one cell as row y sees it (peak 0: none, or none within reach of the row). Its
    // core stays inside the cell, so a pixel need look at its own cell only. Magnitudes lie below
    // the brightest, denser towards the faint end: many faint stars, few bright.
    Star StarOf(int32_t cx, int32_t cy, int32_t y) const {
        const uint32_t h = Hash3(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), p_.seed);
        if (Unit(h) >= p_.starFraction) return {};
        const int32_t cell = p_.starCellPixels;
        const uint32_t span = static_cast<uint32_t>(cell - 2 * kStarReach);
        Star star;
        star.y = cy * cell + kStarReach + static_cast<int32_t>(Hash(h + 1) % span) + 0.5;
        if (!(std::abs(y - star.y) <= kStarReach)) return {};
        star.x = cx * cell + kStarReach + static_cast<int32_t>(Hash(h) % span) + 0.5;
        const double magnitude = p_.starMagnitudes * std::sqrt(Unit(Hash(h + 2)));
        star.peak = p_.starPeakPerSecond * std::pow(10.0, -0.4 * magnitude);
        return star;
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
    Response response_;  // its parts that hold for every row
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

// Adds each run of `bin` 16-bit little-endian samples of line to its cell's sum.
template <uint32_t kBin>
void AddCells(const uint8_t *__restrict line, uint32_t count, uint32_t bin, uint32_t *__restrict sums) {
    const uint32_t b = kBin ? kBin : bin;
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t dx = 0; dx < b; ++dx) {
            const size_t k = (size_t{i} * b + dx) * 2;
            sums[i] += GetSample16(line + k);
        }
}

// The same for cells two samples wide, the commonest hardware bin, for the widest vectors.
ORQ_SIM_VECTOR_FORMS void AddPairs(const uint8_t *__restrict line, uint32_t count, uint32_t *__restrict sums) {
    AddCells<2>(line, count, 2, sums);
}

// The cells' sums of a row in the frame's format, saturating at full scale.
ORQ_SIM_VECTOR_FORMS void PutSums(const uint32_t *__restrict sums, uint32_t count, uint32_t bytesPerPixel, uint8_t *__restrict dst) {
    if (bytesPerPixel == 2) {
        for (uint32_t i = 0; i < count; ++i) PutSample16(dst, i, static_cast<uint16_t>(std::min<uint32_t>(sums[i], 0xFFFF)));
    } else {
        for (uint32_t i = 0; i < count; ++i) dst[i] = static_cast<uint8_t>(std::min<uint32_t>(sums[i], 0xFFFF) >> 8);
    }
}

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
    thread_local std::vector<uint8_t> lineStore;
    thread_local std::vector<uint32_t> sumStore;
    std::vector<uint8_t> &lineVector = lineStore;
    std::vector<uint32_t> &sumVector = sumStore;
    lineVector.resize(size_t{count} * bin * 2);
    sumVector.assign(count, 0);
    uint8_t *const line = lineVector.data();
    uint32_t *const sums = sumVector.data();
    for (uint32_t dy = 0; dy < bin; ++dy) {
        pixels.FillRow(cells, row * bin + dy, col * bin, count * bin, line);
        switch (bin) {
            case 2: AddPairs(line, count, sums); break;
            case 3: AddCells<3>(line, count, bin, sums); break;
            case 4: AddCells<4>(line, count, bin, sums); break;
            default: AddCells<0>(line, count, bin, sums); break;
        }
    }
    PutSums(sums, count, frame.bytesPerPixel, dst);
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
