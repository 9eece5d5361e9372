// Every vector form of the pixel loops, on every instruction set this processor runs, gives the
// same bytes as the scalar reference: random frames of odd and even sizes down to one row, one
// column and a single cell, every mosaic phase (a sensor pattern seen through a flip is one of
// the four), with and without white balance, written plainly and past the caches (a debayer
// streams its output from a size the tests set low). Sizes are chosen so that rows have whole
// vectors and tails on the widest instruction set.
#include "sdk/core/PixelKernels.h"

#include <gtest/gtest.h>
#include <hwy/tests/hwy_gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/ImageProc.h"

namespace orq::pixel {
namespace {

template <class T>
std::vector<T> Random(size_t n, uint32_t seed, unsigned maxValue) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<unsigned> dist(0, maxValue);
    std::vector<T> v(n);
    for (auto &e : v) e = static_cast<T>(dist(gen));
    return v;
}

class EveryTarget : public hwy::TestWithParamTarget {};
INSTANTIATE_TEST_SUITE_P(PixelKernels, EveryTarget, testing::ValuesIn(Targets()), hwy::TestParamTargetName);

struct Size {
    int w, h;
};

// ---- Debayer --------------------------------------------------------------------------------

struct Luma {
    int32_t r[256], g[256], b[256];
    Luma() {
        for (int i = 0; i < 256; ++i) {
            r[i] = static_cast<int32_t>(i * 16842.752);
            g[i] = static_cast<int32_t>(i * 33030.144);
            b[i] = static_cast<int32_t>(i * 6422.528);
        }
    }
};

TEST_P(EveryTarget, DebayerEqualsTheScalarForm) {
    const Size sizes[] = {{1, 1}, {7, 1}, {1, 6},   {2, 2},   {3, 3},    {4, 4},   {5, 7},
                          {6, 4}, {8, 9}, {66, 5},  {67, 6},  {131, 67}, {200, 3}, {257, 12}};
    const Luma luma;
    Luma otherLuma;  // tables of another weighting: the vector form must still follow them
    for (int i = 0; i < 256; ++i) otherLuma.g[i] += i * 7;
    uint32_t seed = 1;
    for (const Size s : sizes)
        for (int phase = 0; phase < 4; ++phase)
            for (int wb = 0; wb < 3; ++wb)  // off, identity tables, random tables
                for (int kind = 0; kind < 6; ++kind) {  // RGB24, Y8, Y8 with other luma tables; each streamed
                    const bool streamed = kind >= 3;
                    const auto src = Random<uint8_t>(static_cast<size_t>(s.w) * s.h, ++seed, 255);
                    const auto rTab = Random<uint8_t>(256, ++seed, 255), bTab = Random<uint8_t>(256, ++seed, 255);
                    uint8_t identity[256];
                    for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
                    const bool y8 = kind % 3 > 0;
                    const Luma &l = kind % 3 == 2 ? otherLuma : luma;
                    DebayerJob job{.src = src.data(),
                                   .dst = nullptr,
                                   .width = s.w,
                                   .height = s.h,
                                   .rx = phase & 1,
                                   .ry = phase >> 1,
                                   .y8 = y8,
                                   .wb = wb != 0,
                                   .rTab = wb == 2 ? rTab.data() : identity,
                                   .bTab = wb == 2 ? bTab.data() : identity,
                                   .lumaR = l.r,
                                   .lumaG = l.g,
                                   .lumaB = l.b,
                                   .streamMinPixels = streamed ? 0 : SIZE_MAX};
                    // Unwritten bytes (an odd width's last column) must stay as they were.
                    const auto fill = Random<uint8_t>(static_cast<size_t>(s.w) * s.h * (y8 ? 1 : 3), ++seed, 255);
                    auto got = fill, want = fill;
                    job.dst = got.data();
                    Debayer(job);
                    job.dst = want.data();
                    scalar::Debayer(job);
                    ASSERT_EQ(got, want) << s.w << "x" << s.h << " phase " << phase << " wb " << wb << " kind " << kind;
                }
}

TEST_P(EveryTarget, DebayerOfExtremeSamples) {
    // Flat frames and a frame of alternating 0 and 255 put every sum at its ends.
    const int w = 130, h = 8;
    const Luma luma;
    uint8_t identity[256];
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
    std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(w * h, 0), std::vector<uint8_t>(w * h, 255),
                                                std::vector<uint8_t>(w * h)};
    for (int i = 0; i < w * h; ++i) frames[2][i] = ((i + i / w) & 1) ? 255 : 0;
    for (const auto &src : frames)
        for (bool y8 : {false, true}) {
            std::vector<uint8_t> got(w * h * 3, 1), want(w * h * 3, 1);
            DebayerJob job{src.data(), got.data(), w, h, 1, 0, y8, false, identity, identity, luma.r, luma.g, luma.b};
            Debayer(job);
            job.dst = want.data();
            scalar::Debayer(job);
            EXPECT_EQ(got, want) << "y8 " << y8 << " first sample " << int(src[0]);
        }
}

TEST_P(EveryTarget, DebayerWithWhiteBalanceTablesOfEveryScale) {
    // Tables as the white balance builds them, entry i = min(i * k / 50, 255), some vector
    // forms compute rather than look up; a table one entry off that form must be looked up.
    const int w = 203, h = 7;
    const Luma luma;
    const auto src = Random<uint8_t>(static_cast<size_t>(w) * h, 90, 255);
    struct Case {
        int red, blue;
        int offAt;  // entry of the red table made one off the form, or -1
    };
    std::vector<Case> cases = {{0, 0, -1},   {1, 99, -1},  {49, 51, -1}, {50, 50, -1}, {99, 1, -1},
                               {150, 254, -1}, {255, 400, -1}, {254, 30, 0}, {80, 60, 200}, {80, 60, 255}};
    for (int k = 0; k <= 256; ++k) cases.push_back({k, 256 - k, -1});  // the computed form is exact at every scale
    for (const Case &c : cases) {
        uint8_t rTab[256], bTab[256];
        for (int i = 0; i < 256; ++i) {
            rTab[i] = static_cast<uint8_t>(std::min(i * c.red / 50, 255));
            bTab[i] = static_cast<uint8_t>(std::min(i * c.blue / 50, 255));
        }
        if (c.offAt >= 0) rTab[c.offAt] = static_cast<uint8_t>(rTab[c.offAt] ^ 1);
        for (bool y8 : {false, true}) {
            std::vector<uint8_t> got(static_cast<size_t>(w) * h * 3, 7), want = got;
            DebayerJob job{src.data(), got.data(), w, h, 1, 1, y8, true, rTab, bTab, luma.r, luma.g, luma.b};
            Debayer(job);
            job.dst = want.data();
            scalar::Debayer(job);
            ASSERT_EQ(got, want) << "red " << c.red << " blue " << c.blue << " off at " << c.offAt << " y8 " << y8;
        }
    }
}

TEST_P(EveryTarget, DebayerOfALargeFrame) {
    // Past the size whose output is written past the caches.
    const int w = 2050, h = 2049;
    const Luma luma;
    const auto src = Random<uint8_t>(static_cast<size_t>(w) * h, 77, 255);
    const auto rTab = Random<uint8_t>(256, 78, 255), bTab = Random<uint8_t>(256, 79, 255);
    for (bool y8 : {false, true}) {
        std::vector<uint8_t> got(static_cast<size_t>(w) * h * 3, 1), want = got;
        DebayerJob job{src.data(), got.data(), w, h, 0, 1, y8, true, rTab.data(), bTab.data(), luma.r, luma.g, luma.b};
        Debayer(job);
        job.dst = want.data();
        scalar::Debayer(job);
        EXPECT_TRUE(got == want) << "y8 " << y8;
    }
}

// ---- Binning --------------------------------------------------------------------------------

template <class T>
void CompareBins(unsigned maxValue, uint32_t seed) {
    const Size sizes[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 5}, {7, 6}, {9, 9}, {31, 12}, {70, 9}, {133, 6}, {150, 5}};
    Scratch scratchGot, scratchWant;
    for (const Size s : sizes)
        for (int n = 2; n <= 5; ++n)
            for (bool bayer : {false, true}) {
                const auto in = Random<T>(static_cast<size_t>(s.w) * n * s.h * n, ++seed, maxValue);
                auto got = in, want = in;
                if (bayer) {
                    BayerBin(got.data(), s.w, s.h, n, scratchGot);
                    scalar::BayerBin(want.data(), s.w, s.h, n, scratchWant);
                } else {
                    MonoBin(got.data(), s.w, s.h, n);
                    scalar::MonoBin(want.data(), s.w, s.h, n);
                }
                ASSERT_EQ(got, want) << (bayer ? "bayer " : "mono ") << s.w << "x" << s.h << " bin " << n << " max "
                                     << maxValue;
            }
}

TEST_P(EveryTarget, BinsEqualTheScalarForm) {
    CompareBins<uint8_t>(255, 100);
    CompareBins<uint8_t>(20, 200);  // sums below the cap of 255
    CompareBins<uint8_t>(80, 300);  // sums on both sides of the cap
    CompareBins<uint16_t>(65535, 400);
    CompareBins<uint16_t>(9, 500);  // quotients of small sums
}

// ---- Reverse and look-up ---------------------------------------------------------------------

TEST_P(EveryTarget, ReverseEqualsTheScalarForm) {
    for (size_t count : {0, 1, 2, 3, 15, 16, 17, 63, 64, 65, 127, 128, 129, 130, 1000, 4099}) {
        const auto in8 = Random<uint8_t>(count, static_cast<uint32_t>(count), 255);
        const auto in16 = Random<uint16_t>(count, static_cast<uint32_t>(count) + 1, 65535);
        auto got8 = in8, want8 = in8;
        auto got16 = in16, want16 = in16;
        Reverse(got8.data(), count);
        scalar::Reverse(want8.data(), count);
        Reverse(got16.data(), count);
        scalar::Reverse(want16.data(), count);
        EXPECT_EQ(got8, want8) << count;
        EXPECT_EQ(got16, want16) << count;
        std::reverse(want8.begin(), want8.end());
        EXPECT_EQ(want8, in8) << count;
    }
}

TEST_P(EveryTarget, LookUpEqualsTheScalarForm) {
    const auto lut8 = Random<uint8_t>(256, 7, 255);
    const auto lut16 = Random<uint16_t>(65536, 8, 65535);
    // Up to past the size where the scalar form looks up byte pairs; one sample past the
    // count must stay as it was.
    for (size_t count : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{64}, size_t{1001},
                         ImageProc::kPairLutMinSamples + 3}) {
        auto in8 = Random<uint8_t>(count + 1, static_cast<uint32_t>(count), 255);
        auto in16 = Random<uint16_t>(count + 1, static_cast<uint32_t>(count) + 1, 65535);
        // The first and last entries of each table are read.
        if (count >= 2) in8[0] = 0, in8[1] = 255, in16[0] = 0, in16[1] = 65535;
        auto got8 = in8, want8 = in8;
        auto got16 = in16, want16 = in16;
        Lut8(got8.data(), lut8.data(), count);
        scalar::Lut8(want8.data(), lut8.data(), count);
        Lut16(got16.data(), lut16.data(), count);
        scalar::Lut16(want16.data(), lut16.data(), count);
        ASSERT_EQ(got8, want8) << count;
        ASSERT_EQ(got16, want16) << count;
        EXPECT_EQ(got8[count], in8[count]);
        EXPECT_EQ(got16[count], in16[count]);
    }
}

// Frames as a camera gives them: a sky level with noise, from sensors of 8 to 16 bits (samples
// shifted up to 16 bits), a few outliers of any level, levels at the ends of the range, noise
// over the whole range, and bright frames spread over more levels than the band holds.
TEST_P(EveryTarget, LookUp16OnCameraFramesEqualsTheScalarForm) {
    struct Case {
        const char *name;
        int bits;         // sensor depth; samples shifted up to 16 bits
        double level;     // sky level, in the sensor's steps
        double noise;     // its standard deviation
        double outliers;  // share of samples at any level (stars, hot pixels)
    };
    const Case cases[] = {
        {"sky16", 16, 3000, 60, 0.01},     {"sky14", 14, 800, 20, 0.01},     {"sky12", 12, 200, 15, 0.005},
        {"sky10", 10, 60, 4, 0.005},       {"sky8", 8, 20, 2, 0.005},        {"black16", 16, 3, 2, 0.0},
        {"black12", 12, 0, 0.3, 0.0},      {"white16", 16, 65530, 8, 0.001}, {"white12", 12, 4090, 5, 0.001},
        {"noise16", 16, 32768, 30000, 0.5}, {"wideSky16", 16, 3000, 400, 0.02}, {"bright12", 12, 2500, 700, 0.0},
        {"bright10", 10, 700, 200, 0.0},
    };
    const auto lut = Random<uint16_t>(65536, 9, 65535);
    const size_t count = kLut16BandMinSamples + 1000 + 7;
    for (const Case &c : cases) {
        std::mt19937 gen(static_cast<uint32_t>(c.bits * 1000 + c.level));
        std::normal_distribution<double> noise(c.level, c.noise);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const int full = (1 << c.bits) - 1;
        std::vector<uint16_t> in(count + 1);
        for (auto &e : in) {
            const double v = unit(gen) < c.outliers ? unit(gen) * full : noise(gen);
            e = static_cast<uint16_t>(std::clamp(static_cast<int>(std::lround(v)), 0, full) << (16 - c.bits));
        }
        auto got = in, want = in;
        Lut16(got.data(), lut.data(), count);
        scalar::Lut16(want.data(), lut.data(), count);
        ASSERT_EQ(got, want) << c.name;
        EXPECT_EQ(got[count], in[count]) << c.name;
    }
}

// Frames whose kind changes along the frame, in stretches longer than the runs a look-up skips
// after one outside the band: sky and noise taking turns (the band path is left and entered
// again), levels on both sides of the top of a 512-level band above each run's darkest
// sample, and stretches of 16-, 12-, 8- and 14-bit samples over the whole range (tables of
// several steps in one call).
TEST_P(EveryTarget, LookUp16OnChangingFramesEqualsTheScalarForm) {
    const auto lut = Random<uint16_t>(65536, 10, 65535);
    const size_t count = 4 * kLut16BandMinSamples + 333;
    static constexpr size_t stretch = 40000;  // samples, more than the skipped runs
    struct Case {
        const char *name;
        uint16_t (*sample)(size_t i, uint16_t random);
    };
    const Case cases[] = {
        {"noise, sky, noise, sky",
         [](size_t i, uint16_t r) { return (i / stretch) % 2 == 0 ? r : static_cast<uint16_t>(1000 + r % 300); }},
        {"sky, noise, sky", [](size_t i, uint16_t r) { return (i / stretch) % 2 == 1 ? r : static_cast<uint16_t>(800 + r % 200); }},
        {"band edge", [](size_t i, uint16_t) { return static_cast<uint16_t>(1000 + i % 513); }},
        {"sensor depths", [](size_t i, uint16_t r) {
             const int shift[] = {0, 4, 8, 2};
             return static_cast<uint16_t>(r >> shift[(i / stretch) % 4] << shift[(i / stretch) % 4]);
         }},
    };
    const auto random = Random<uint16_t>(count + 1, 11, 65535);
    for (const Case &c : cases) {
        std::vector<uint16_t> in(count + 1);
        for (size_t i = 0; i <= count; ++i) in[i] = c.sample(i, random[i]);
        auto got = in, want = in;
        Lut16(got.data(), lut.data(), count);
        scalar::Lut16(want.data(), lut.data(), count);
        ASSERT_EQ(got, want) << c.name;
        EXPECT_EQ(got[count], in[count]) << c.name;
    }
}

}  // namespace
}  // namespace orq::pixel
