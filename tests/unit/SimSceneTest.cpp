// The simulated cameras' default scene at the exposures astronomers make: its levels at 1 s and
// 30 s, judged on whole frames the scene makes for those exposures (the exposure is what the
// camera's record hands the scene, so no test waits for it).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/SimBus.h"
#include "sim/SimPixels.h"

namespace orq::sim::test {
namespace {

// The levels of one frame, as a histogram of its 16-bit samples.
struct Levels {
    std::vector<uint64_t> histogram = std::vector<uint64_t>(65536);
    uint64_t count = 0;

    uint32_t Quantile(double q) const {
        const auto wanted = static_cast<uint64_t>(q * static_cast<double>(count));
        uint64_t seen = 0;
        for (uint32_t v = 0; v < histogram.size(); ++v)
            if ((seen += histogram[v]) > wanted) return v;
        return 65535;
    }
    double ShareAtFullScale() const { return static_cast<double>(histogram[65535]) / static_cast<double>(count); }
};

// A full frame of a large colour sensor, RAW16, at gain 0.
FrameInfo FullFrame(double seconds, uint32_t counter = 1) {
    FrameInfo f;
    f.sensor = SensorGeometry{4144, 2822, true, 0};
    f.width = 4144, f.height = 2822, f.bytesPerPixel = 2;
    f.exposureUs = seconds * 1e6;
    f.counter = counter;
    return f;
}

Levels LevelsOf(const PixelGenerator &scene, const FrameInfo &f) {
    Levels levels;
    std::vector<uint8_t> row(size_t{f.width} * 2);
    for (uint32_t r = 0; r < f.height; ++r) {
        scene.FillRow(f, r, 0, f.width, row.data());
        for (uint32_t c = 0; c < f.width; ++c) ++levels.histogram[row[2 * c] | row[2 * c + 1] << 8];
    }
    levels.count = uint64_t{f.width} * f.height;
    return levels;
}

// Standard deviation over frames of one sensor pixel of the sky, free of stars and hot pixels.
double SkySpread(const PixelGenerator &scene, double seconds, uint32_t bytesPerPixel) {
    FrameInfo f = FullFrame(seconds);
    f.width = 512, f.height = 1, f.bytesPerPixel = bytesPerPixel;
    const auto scale = bytesPerPixel == 2 ? 1.0 : 256.0;
    std::vector<uint8_t> row(size_t{f.width} * bytesPerPixel);
    double sum = 0, squares = 0;
    uint32_t n = 0;
    for (uint32_t counter = 1; counter <= 64; ++counter) {
        f.counter = counter;
        scene.FillRow(f, 0, 0, f.width, row.data());
        // The green samples of the row: one colour, so their spread is the noise alone.
        for (uint32_t c = 1; c < f.width; c += 2) {
            const double v = bytesPerPixel == 2 ? (row[2 * c] | row[2 * c + 1] << 8) : row[c];
            sum += v * scale, squares += v * scale * v * scale, ++n;
        }
    }
    const double mean = sum / n;
    return std::sqrt(squares / n - mean * mean);
}

TEST(SimDefaultScene, FitsAstronomyExposuresAtGainZero) {
    const auto scene = MakeSceneGenerator();
    const Levels second = LevelsOf(*scene, FullFrame(1.0));
    const Levels thirty = LevelsOf(*scene, FullFrame(30.0));
    EXPECT_LT(thirty.Quantile(0.5), 32768u) << "the 30 s frame's median is above half of full scale";
    EXPECT_GT(thirty.Quantile(0.5), second.Quantile(0.5) + 4000) << "the sky does not build up with the exposure";
    EXPECT_LT(thirty.ShareAtFullScale(), 0.01) << "too much of the 30 s frame is white";
    EXPECT_GT(thirty.ShareAtFullScale(), 0.0) << "not even the brightest stars saturate at 30 s";
    EXPECT_EQ(second.ShareAtFullScale(), 0.0) << "stars saturate at 1 s";
    // Stars from faint to bright: at 1 s the brightest stand far above the sky.
    EXPECT_GT(second.Quantile(0.9999), 4 * second.Quantile(0.5));
}

// The default sky's stars span their magnitudes: seen without noise, the faintest star's peak
// stands at least eight magnitudes (a factor of 1585) below the brightest's, and most of them are
// faint.
TEST(SimDefaultScene, StarsSpanTheirMagnitudes) {
    SceneParams params;
    params.noise = 0, params.levelsPerElectron = 0, params.hotPixelFraction = 0;
    const auto scene = MakeSceneGenerator(params);
    FrameInfo f = FullFrame(1.0);
    f.sensor.colour = false;
    f.width = f.height = 960;
    const double sky = params.bias + params.skyPerSecond;
    // The peak of each star cell above the sky (none: no star in the cell).
    const uint32_t cells = f.width / static_cast<uint32_t>(params.starCellPixels);
    std::vector<double> peak(size_t{cells} * cells, 0.0);
    std::vector<uint8_t> row(size_t{f.width} * 2);
    for (uint32_t r = 0; r < cells * params.starCellPixels; ++r) {
        scene->FillRow(f, r, 0, f.width, row.data());
        for (uint32_t c = 0; c < cells * params.starCellPixels; ++c) {
            double &p = peak[(r / params.starCellPixels) * cells + c / params.starCellPixels];
            p = std::max(p, (row[2 * c] | row[2 * c + 1] << 8) - sky);
        }
    }
    std::vector<double> stars;
    for (double p : peak)
        if (p > 0.5) stars.push_back(p);
    ASSERT_GT(stars.size(), 50u);
    std::sort(stars.begin(), stars.end());
    EXPECT_GT(stars.back(), 1585.0 * stars.front()) << "the stars span less than eight magnitudes";
    EXPECT_LT(stars[stars.size() / 2], stars.back() / 100.0) << "the median star is within five magnitudes of the brightest";
}

TEST(SimDefaultScene, NoiseGrowsWithTheSignalAndShowsInEightBits) {
    const auto scene = MakeSceneGenerator();
    EXPECT_GT(SkySpread(*scene, 30.0, 2), 1.3 * SkySpread(*scene, 1.0, 2)) << "no photon noise";
    EXPECT_GT(SkySpread(*scene, 0.1, 1), 128.0) << "an 8-bit frame's background is flat";
}

// The sky alone, without noise, stars or hot pixels, seen through each pixel's filter: what a
// sensor pixel at (x, y) of an RGGB sensor integrates in a second, clipped to full scale (red 0.8,
// blue 0.6 of the sky).
struct PlainSky {
    double sky;
    double Level(int32_t x, int32_t y) const {
        const double filter = (x & 1) == 0 && (y & 1) == 0 ? 0.8 : (x & 1) == 1 && (y & 1) == 1 ? 0.6 : 1.0;
        return std::min(std::floor(SceneParams{}.bias + sky * filter), 65535.0);
    }
    std::shared_ptr<const PixelGenerator> Scene() const {
        SceneParams p;
        p.skyPerSecond = sky;
        p.noise = 0, p.levelsPerElectron = 0, p.hotPixelFraction = 0, p.starFraction = 0;
        return MakeSceneGenerator(p);
    }
};

// Each sample of a frame is its pixel's sky through that pixel's filter, at any origin and bin
// step (a binned sample is its cell's first pixel), and a sensor that sums its cells sends each
// cell's sum, which stops at full scale (in 8 bits its high byte, 255 at full scale).
TEST(SimDefaultScene, ColourSkyFollowsEachPixelsFilterAndSummedCellsStopAtFullScale) {
    struct Case {
        const char *name;
        double sky;
        int32_t originX, originY;
        uint32_t step;
        bool sums;
        uint32_t bytes;
    } cases[] = {
        {"unbinned", 10000, 0, 0, 1, false, 2},
        {"unbinned from an odd origin", 10000, 1, 1, 1, false, 2},
        {"binned from a red pixel", 10000, 0, 0, 2, false, 2},
        {"binned from a green pixel", 10000, 1, 0, 2, false, 2},
        {"summed cells", 10000, 0, 0, 2, true, 2},
        {"summed cells from an odd origin", 10000, 1, 1, 2, true, 2},
        {"summed cells past full scale", 100000, 0, 0, 2, true, 2},
        {"summed cells past full scale, 8 bits", 100000, 0, 0, 2, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PlainSky sky{c.sky};
        FrameInfo f;
        f.sensor = SensorGeometry{64, 64, true, 0};
        f.width = 8, f.height = 4, f.bytesPerPixel = c.bytes;
        f.originX = c.originX, f.originY = c.originY;
        f.binStep = c.step, f.binSums = c.sums;
        f.exposureUs = 1e6;
        f.counter = 1;
        const auto scene = sky.Scene();
        std::vector<uint8_t> row(size_t{f.width} * c.bytes);
        int wrong = 0;
        for (uint32_t r = 0; r < f.height; ++r) {
            FillFrameRow(*scene, f, r, 0, f.width, row.data());
            for (uint32_t col = 0; col < f.width; ++col) {
                const int32_t x = c.originX + static_cast<int32_t>(col * c.step);
                const int32_t y = c.originY + static_cast<int32_t>(r * c.step);
                double want = sky.Level(x, y);
                if (c.sums) {
                    want = 0;
                    for (uint32_t dy = 0; dy < c.step; ++dy)
                        for (uint32_t dx = 0; dx < c.step; ++dx)
                            want += sky.Level(x + static_cast<int32_t>(dx), y + static_cast<int32_t>(dy));
                    want = std::min(want, 65535.0);
                }
                if (c.bytes == 1) want = std::floor(want / 256.0);
                const double got = c.bytes == 2 ? (row[2 * col] | row[2 * col + 1] << 8) : row[col];
                if (std::abs(got - want) > 1.0 && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << col << "," << r << " holds " << got << ", not " << want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The sky= option of a simulated camera's entry sets the sky's rate; the rest of the scene is the
// default one.
TEST(SimDefaultScene, EntryOptionSetsTheSky) {
    const SceneParams defaults;
    std::vector<BadOption> bad;
    const auto entries = ParseCameraEntries("ORQK43MC Pro@sky=40000, ORQK43MC Pro@sky=0x10, ORQK43MC Pro, "
                                            "ORQK43MC Pro@sky=10000001@sky=-1@sky=",
                                            nullptr, &bad);
    ASSERT_EQ(entries.size(), 4u);
    const std::array<double, 4> expected = {40000.0, 16.0, defaults.skyPerSecond, defaults.skyPerSecond};
    for (size_t i = 0; i < entries.size(); ++i) {
        const SceneParams scene = SceneForEntry(entries[i], 7);
        EXPECT_EQ(scene.skyPerSecond, expected[i]) << "entry " << i;
        EXPECT_EQ(scene.seed, 7u);
        EXPECT_EQ(scene.bias, defaults.bias);
    }
    EXPECT_EQ(bad, (std::vector<BadOption>{{"sky=10000001", "ORQK43MC Pro"},
                                           {"sky=-1", "ORQK43MC Pro"},
                                           {"sky=", "ORQK43MC Pro"}}));
}

}  // namespace
}  // namespace orq::sim::test
