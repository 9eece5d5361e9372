// Automatic exposure, gain and white balance: the brightness measure, the decision rules, the
// white-balance step, closed loops that must settle on a scene, and the thread that runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCamera.h"
#include "support/TestTime.h"

namespace orq::test {
namespace {

constexpr int kW = 320, kH = 240;  // large enough for the 16 x 16 white-balance grid

// A camera whose setters only store: gain 0..600 in its control (steps s1 = 6, s2 = 12).
class AutoCamera : public TestCamera {
public:
    AutoCamera() : TestCamera(Options{kW, kH, true}) {
        iTargetBrightness = 100;
        iAutoGainMax = 300;
        iAutoExpMaxMs = 30000;
        iExpLines = 100;
        iWB_R = 50;
        iWB_B = 50;
    }
    ~AutoCamera() override { SetGainExpThr.Stop(); }
};

std::vector<uint8_t> Flat8(int w, int h, uint8_t v) { return std::vector<uint8_t>(static_cast<size_t>(w) * h, v); }

// The mean the last step logged.
int MeasuredMean(const LogCapture &log) {
    for (const auto &line : log.Lines()) {
        const auto at = line.find("Mean:");
        if (at != std::string::npos) return std::atoi(line.c_str() + at + 5);
    }
    return -1;
}

// ---- The brightness measure -------------------------------------------------------------------

struct MeanCase {
    const char *name;
    int width, height, bin;
    bool hardwareBin, is16;
    const char *model;
    int frameW, frameH;
    uint16_t sample;  // every sample of the frame (8-bit frames use the low byte)
    int wantMean;
    CCameraBase::CameraBinRule rule = CCameraBase::CameraBinRule::Full;
};
void PrintTo(const MeanCase &c, std::ostream *os) { *os << c.name; }

class AutoExpMean : public ::testing::TestWithParam<MeanCase> {};

TEST_P(AutoExpMean, MeasuresTheSensorLevel) {
    const MeanCase &c = GetParam();
    AutoCamera cam;
    cam.iWidth = c.width;
    cam.iHeight = c.height;
    cam.iBin = c.bin;
    cam.bHardwareBin = c.hardwareBin;
    cam.b16Bit = c.is16;
    cam.szModelName = c.model;
    cam.binRule = c.rule;
    cam.bAutoGain = true;
    std::vector<uint8_t> frame;
    const size_t n = static_cast<size_t>(c.frameW) * c.frameH;
    if (c.is16) {
        frame.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
            frame[2 * i] = static_cast<uint8_t>(c.sample & 0xFF);
            frame[2 * i + 1] = static_cast<uint8_t>(c.sample >> 8);
        }
    } else {
        frame.assign(n, static_cast<uint8_t>(c.sample));
    }
    LogCapture log;
    cam.AutoExpGain(frame.data(), frame.size());
    EXPECT_TRUE(log.Contains("Dest:100 Mean:" + std::to_string(c.wantMean) + " ")) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutoExpMean,
    ::testing::Values(MeanCase{"Raw8", 64, 48, 1, false, false, "QVX Test Camera", 64, 48, 89, 90},
                      // Software bin 2 sums four samples: the sensor level counts four times.
                      MeanCase{"SoftwareBin2", 32, 24, 2, false, false, "QVX Test Camera", 64, 48, 30, 124},
                      MeanCase{"CappedAt255", 32, 24, 2, false, false, "QVX Test Camera", 64, 48, 100, 255},
                      // At hardware bin 4 the camera bins 2 x 2 and the rest is summed in software.
                      MeanCase{"HardwareBin4", 16, 12, 4, true, false, "QVX Test Camera", 32, 24, 30, 124},
                      // A camera that bins only 2 and 4 sends bin 3 unbinned and the software sums
                      // nine samples; one that bins 3 sends it binned.
                      MeanCase{"HardwareBin3NotInTheCamera", 16, 12, 3, true, false, "QVX Test Camera", 48, 36, 9, 90,
                               CCameraBase::CameraBinRule::Bin24},
                      MeanCase{"HardwareBin3InTheCamera", 16, 12, 3, true, false, "QVX Test Camera", 16, 12, 9, 10,
                               CCameraBase::CameraBinRule::Bin234},
                      MeanCase{"HardwareBin2TwoFourRule", 16, 12, 2, true, false, "QVX Test Camera", 16, 12, 9, 10,
                               CCameraBase::CameraBinRule::Bin24},
                      // Software sums of 16-bit frames are not scaled back.
                      MeanCase{"SoftwareBin2Of16", 32, 24, 2, false, true, "QVX Test Camera", 64, 48, 0x1E00, 31},
                      MeanCase{"HighByteOf16", 64, 48, 1, false, true, "QVX Test Camera", 64, 48, 0x5410, 85},
                      MeanCase{"LowByteModel", 64, 48, 1, false, true, "QVX ORQK07MC", 64, 48, 0x5410, 17}),
    [](const auto &info) { return std::string(info.param.name); });

// Only the middle three fifths of each axis count: a bright border does not darken the scene.
TEST(AutoExpGain, MeasuresTheMiddleOfTheFrameOnly) {
    AutoCamera cam;
    cam.bAutoGain = true;
    std::vector<uint8_t> frame(kW * kH, 250);
    for (int y = kH / 5; y <= 4 * kH / 5; ++y)
        for (int x = kW / 5; x <= 4 * kW / 5; ++x) frame[size_t(y) * kW + x] = 49;
    LogCapture log;
    cam.AutoExpGain(frame.data(), frame.size());
    EXPECT_EQ(MeasuredMean(log), 50);
}

TEST(AutoExpGain, FrameShorterThanTheRegionIsNotReadPast) {
    AutoCamera cam;
    cam.bAutoExp = true;
    cam.lExpTime = 50000;
    std::vector<uint8_t> tiny(16, 0);  // ASan would see a read past it
    cam.AutoExpGain(tiny.data(), tiny.size());
    EXPECT_EQ(cam.lExpTime, 50000u);
    cam.AutoExpGain(nullptr, 100);
}

// ---- The decision rules -------------------------------------------------------------------------

struct RuleCase {
    const char *name;
    bool autoExp, autoGain;
    uint64_t exp;
    int32_t lines;
    int gain, gainMax, expMaxMs;
    uint8_t sample;  // mean = sample + 1
    int wantGain;
    uint64_t wantExp;
};
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

class AutoExpRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AutoExpRules, MoveGainAndExposureTowardTheTarget) {
    const RuleCase &c = GetParam();
    AutoCamera cam;
    cam.bAutoExp = c.autoExp;
    cam.bAutoGain = c.autoGain;
    cam.lExpTime = c.exp;
    cam.iExpLines = c.lines;
    cam.iGain = c.gain;
    cam.iAutoGainMax = c.gainMax;
    cam.iAutoExpMaxMs = c.expMaxMs;
    const auto frame = Flat8(kW, kH, c.sample);
    cam.AutoExpGain(frame.data(), frame.size());
    EXPECT_EQ(cam.iGain, c.wantGain) << c.name;
    EXPECT_EQ(cam.lExpTime, c.wantExp) << c.name;
    EXPECT_EQ(cam.bAutoExp, c.autoExp) << "the setters get the switches back";
    EXPECT_EQ(cam.bAutoGain, c.autoGain);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutoExpRules,
    ::testing::Values(
        RuleCase{"InsideTheBand", true, true, 50000, 100, 10, 300, 30000, 89, 10, 50000},
        // Dark, short exposure: gain, exposure by (T - M) / 200, gain again.
        RuleCase{"DarkShort", true, true, 50000, 100, 10, 300, 30000, 83, 22, 54000},
        // Dark, long exposure: gain first ...
        RuleCase{"DarkLongGainFirst", true, true, 200000, 100, 10, 50, 30000, 83, 28, 200000},
        // ... and exposure once the gain is at its automatic maximum, never above the limit.
        RuleCase{"DarkLongGainAtMax", true, true, 200000, 100, 44, 50, 30000, 83, 50, 216000},
        RuleCase{"DarkLongExposureCapped", true, true, 200000, 100, 44, 50, 210, 83, 50, 210000},
        RuleCase{"DarkExposureOnly", true, false, 50000, 100, 10, 300, 30000, 59, 10, 60000},
        // One or two exposure lines stay unless the frame is far off.
        RuleCase{"DarkFewLinesHold", true, false, 50000, 2, 10, 300, 30000, 79, 10, 50000},
        RuleCase{"DarkOneLineFarOff", true, false, 50000, 1, 10, 300, 30000, 50, 10, 62250},
        // A line count below 0 (the shortest exposures of some sensors) is fewer lines, not many.
        RuleCase{"DarkNegativeLinesHold", true, false, 50000, -2, 10, 300, 30000, 79, 10, 50000},
        RuleCase{"BrightNegativeLinesHold", true, true, 50000, -2, 20, 300, 30000, 119, 8, 50000},
        // With both switches the held exposure leaves both gain steps.
        RuleCase{"DarkFewLinesHoldBoth", true, true, 50000, 2, 10, 300, 30000, 79, 22, 50000},
        RuleCase{"DarkGainOnly", false, true, 50000, 100, 10, 300, 30000, 83, 22, 50000},
        RuleCase{"DarkGainOnlyBoundedByAutoMax", false, true, 50000, 100, 295, 300, 30000, 83, 300, 50000},
        // Bright, long exposure: exposure down by a quarter per 100 levels, gain untouched.
        RuleCase{"BrightLong", true, true, 200000, 100, 20, 300, 30000, 199, 20, 150000},
        RuleCase{"BrightShort", true, true, 50000, 100, 20, 300, 30000, 129, 14, 46250},
        RuleCase{"BrightFewLines", true, true, 50000, 2, 20, 300, 30000, 119, 8, 50000},
        RuleCase{"BrightGainFloor", true, true, 50000, 100, 4, 300, 30000, 129, 1, 46250},
        RuleCase{"BrightExposureOnly", true, false, 50000, 100, 20, 300, 30000, 129, 20, 46250},
        RuleCase{"BrightGainOnlyNoFloor", false, true, 50000, 100, 3, 300, 30000, 129, -3, 50000}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- White balance ---------------------------------------------------------------------------------

// A flat Bayer frame (RGGB) with one level per colour.
std::vector<uint8_t> FlatBayer(int w, int h, int red, int green, int blue) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f[static_cast<size_t>(y) * w + x] =
                static_cast<uint8_t>((x & 1) == 0 && (y & 1) == 0 ? red : (x & 1) == 1 && (y & 1) == 1 ? blue : green);
    return f;
}

// The detail and the means of the first of the white-balance step's 16 x 16 blocks.
struct BlockStats {
    int dev[3], mean[3];
};
BlockStats FirstBlock(AutoCamera &cam, const std::vector<uint8_t> &frame) {
    BlockStats b{};
    cam.imageProc.GetWBBlockStats(frame.data(), 0, 0, kW / 16, kH / 16, kW, b.dev, b.mean, false);
    return b;
}

struct WBCase {
    const char *name;
    int red, green, blue;  // frame levels
    int wbR, wbB;
    bool autoExp;
    bool changes;
};
void PrintTo(const WBCase &c, std::ostream *os) { *os << c.name; }

class AutoWB : public ::testing::TestWithParam<WBCase> {};

// A flat frame has no detail, so the first block's means are the levels; the new values follow
// green x value / (level + 1), with a one-step nudge for small values.
TEST_P(AutoWB, BalancesRedAndBlueAgainstGreen) {
    const WBCase &c = GetParam();
    AutoCamera cam;
    cam.iWB_R = c.wbR;
    cam.iWB_B = c.wbB;
    cam.bAutoExp = c.autoExp;
    cam.bAutoWB = true;
    const auto frame = FlatBayer(kW, kH, c.red, c.green, c.blue);
    const BlockStats first = FirstBlock(cam, frame);
    const int r = first.mean[ImageProc::kRed], g = first.mean[ImageProc::kGreen], b = first.mean[ImageProc::kBlue];
    LogCapture log;
    cam.AutoWB_RAW(frame.data(), frame.size());
    if (!c.changes) {
        EXPECT_EQ(cam.iWB_R, c.wbR) << c.name;
        EXPECT_EQ(cam.iWB_B, c.wbB) << c.name;
        EXPECT_FALSE(log.Contains("IR:")) << c.name;
        return;
    }
    int wantR = g * c.wbR / (r + 1), wantB = g * c.wbB / (b + 1);
    if (wantR <= c.wbR && g > r && c.wbR < 5) ++wantR;
    if (wantB <= c.wbB && g > b && c.wbB < 5) ++wantB;
    EXPECT_EQ(cam.iWB_R, wantR) << c.name;
    EXPECT_EQ(cam.iWB_B, wantB) << c.name;
    EXPECT_TRUE(cam.bAutoWB);
}

INSTANTIATE_TEST_SUITE_P(Table, AutoWB,
                         ::testing::Values(WBCase{"Balanced", 100, 100, 100, 52, 95, false, false},
                                           WBCase{"WithinFourPercent", 97, 100, 103, 52, 95, false, false},
                                           WBCase{"RedLow", 80, 100, 100, 52, 95, false, true},
                                           WBCase{"SmallValueNudged", 95, 100, 100, 3, 50, false, true},
                                           // While exposure moves, up to ten percent is left alone.
                                           WBCase{"SevenPercentWhileExposing", 93, 100, 100, 52, 95, true, false},
                                           WBCase{"SevenPercentSettled", 93, 100, 100, 52, 95, false, true},
                                           WBCase{"TooDark", 2, 9, 5, 52, 95, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AutoWBRaw, RedAndBlueEqualToGreenStillDriftByTheDivisor) {
    AutoCamera cam;
    cam.iWB_R = 52;
    cam.iWB_B = 95;
    cam.bAutoWB = true;
    // Levels chosen so that the block means come out as green 100, red 80, blue 100.
    const auto frame = FlatBayer(kW, kH, 81, 101, 101);
    const BlockStats first = FirstBlock(cam, frame);
    ASSERT_EQ(first.mean[ImageProc::kRed], 80);
    ASSERT_EQ(first.mean[ImageProc::kGreen], 100);
    ASSERT_EQ(first.mean[ImageProc::kBlue], 100);
    cam.AutoWB_RAW(frame.data(), frame.size());
    EXPECT_EQ(cam.iWB_R, 64);  // 100 x 52 / 81
    EXPECT_EQ(cam.iWB_B, 94);  // 100 x 95 / 101
}

// Detail weighs the block means over the detail sum S plus one. A flat level of 100 reads as
// mean 99 with detail 9 (each sample one off the integer mean); one red block textured 60/100
// reads as mean 79 with detail 198.
TEST(AutoWBRaw, LevelsAreDetailWeightedOverSPlusOne) {
    AutoCamera cam;
    cam.iWB_R = 50;
    cam.iWB_B = 50;
    cam.bAutoWB = true;
    auto frame = FlatBayer(kW, kH, 80, 100, 100);
    // In the first block red alternates 60 and 100 from one sampled cell to the next.
    for (int y = 0; y < kH / 16; y += 2)
        for (int x = 0; x < kW / 16; x += 2) frame[size_t(y) * kW + x] = x % 4 ? 100 : 60;
    const BlockStats first = FirstBlock(cam, frame);
    ASSERT_EQ(first.mean[ImageProc::kRed], 79);
    ASSERT_EQ(first.dev[ImageProc::kRed], 198);
    ASSERT_EQ(first.mean[ImageProc::kGreen], 99);
    ASSERT_EQ(first.dev[ImageProc::kGreen], 9);
    // Green 99 x 9 x 256 / (9 x 256 + 1) = 98, red 79 x 2493 / 2494 = 78, blue 98.
    cam.AutoWB_RAW(frame.data(), frame.size());
    EXPECT_EQ(cam.iWB_R, 62);  // 98 x 50 / 79
    EXPECT_EQ(cam.iWB_B, 49);  // 98 x 50 / 99
}

TEST(AutoWBRaw, FrameTooSmallForTheGridIsLeftAlone) {
    AutoCamera cam;
    cam.iWidth = 16;
    cam.iHeight = 16;
    cam.bAutoWB = true;
    const auto frame = FlatBayer(16, 16, 10, 200, 10);
    cam.AutoWB_RAW(frame.data(), frame.size());
    EXPECT_EQ(cam.iWB_R, 50);
    const auto big = FlatBayer(kW, kH, 10, 200, 10);
    cam.iWidth = kW;
    cam.iHeight = kH;
    cam.AutoWB_RAW(big.data(), big.size() / 2);  // shorter than the region says
    EXPECT_EQ(cam.iWB_R, 50);
}

// ---- Closed loops -------------------------------------------------------------------------------

// A sky whose brightness grows with exposure and gain (gain in 0.1 dB), clipped at 255.
std::vector<uint8_t> Scene(const AutoCamera &cam, double levelPerSecond) {
    const double gain = std::pow(10.0, cam.iGain / 200.0);
    const double v = levelPerSecond * static_cast<double>(cam.lExpTime) / 1e6 * gain;
    std::vector<uint8_t> f(kW * kH);
    for (size_t i = 0; i < f.size(); ++i) {
        const double textured = v * (1.0 + 0.1 * static_cast<double>(static_cast<int>(i % 7) - 3) / 3.0);
        f[i] = static_cast<uint8_t>(std::clamp(textured, 0.0, 255.0));
    }
    return f;
}

struct LoopCase {
    const char *name;
    bool autoExp, autoGain;
    double levelPerSecond;
    uint64_t startExp;
    int startGain;
};
void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

class AutoExpLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(AutoExpLoop, SettlesOnTheTargetBrightness) {
    const LoopCase &c = GetParam();
    AutoCamera cam;
    cam.bAutoExp = c.autoExp;
    cam.bAutoGain = c.autoGain;
    cam.lExpTime = c.startExp;
    cam.iGain = c.startGain;
    for (int i = 0; i < 300; ++i) {
        const auto f = Scene(cam, c.levelPerSecond);
        cam.AutoExpGain(f.data(), f.size());
    }
    // Settled: one more step measures a mean inside target +- 15 % and changes nothing.
    const int gain = cam.iGain;
    const uint64_t exp = cam.lExpTime;
    LogCapture log;
    const auto f = Scene(cam, c.levelPerSecond);
    cam.AutoExpGain(f.data(), f.size());
    EXPECT_EQ(cam.iGain, gain) << c.name;
    EXPECT_EQ(cam.lExpTime, exp) << c.name;
    const int mean = MeasuredMean(log);
    EXPECT_GE(mean, 85) << c.name;
    EXPECT_LE(mean, 115) << c.name;
    EXPECT_LE(cam.iGain, cam.iAutoGainMax) << c.name;
    EXPECT_LE(cam.lExpTime, uint64_t{30000} * 1000) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, AutoExpLoop,
                         ::testing::Values(LoopCase{"ExposureFromDark", true, false, 2000, 1000, 0},
                                           LoopCase{"ExposureFromBright", true, false, 2000, 900000, 0},
                                           LoopCase{"GainOnly", false, true, 2000, 20000, 0},
                                           LoopCase{"BothFromDark", true, true, 2000, 1000, 0},
                                           LoopCase{"BothFromBright", true, true, 20000, 500000, 250}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AutoExpLoopLimits, TooDarkASceneEndsAtBothLimits) {
    AutoCamera cam;
    cam.bAutoExp = true;
    cam.bAutoGain = true;
    cam.iAutoExpMaxMs = 400;
    cam.lExpTime = 10000;
    for (int i = 0; i < 300; ++i) {
        const auto f = Scene(cam, 1);
        cam.AutoExpGain(f.data(), f.size());
    }
    EXPECT_EQ(cam.iGain, 300);
    EXPECT_EQ(cam.lExpTime, 400000u);
}

// White balance on a tinted sky: red and blue gains settle where the channels agree with green.
TEST(AutoWBLoop, SettlesOnATintedScene) {
    AutoCamera cam;
    cam.bAutoWB = true;
    auto frameOf = [&cam] {
        std::vector<uint8_t> f(kW * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double texture = 1.0 + 0.2 * ((x * 7 + y * 13) % 11 - 5) / 5.0;
                double level = 120.0 * texture;  // green
                if ((x & 1) == 0 && (y & 1) == 0) level = 70.0 * texture * cam.iWB_R / 50.0;
                if ((x & 1) == 1 && (y & 1) == 1) level = 150.0 * texture * cam.iWB_B / 50.0;
                f[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
            }
        return f;
    };
    for (int i = 0; i < 40; ++i) {
        const auto f = frameOf();
        cam.AutoWB_RAW(f.data(), f.size());
    }
    // 50 x 120 / 70 and 50 x 120 / 150, within the loop's dead band.
    EXPECT_NEAR(cam.iWB_R, 86, 5);
    EXPECT_NEAR(cam.iWB_B, 40, 3);
}

// ---- The thread ----------------------------------------------------------------------------------

class SetGainExpThread : public ::testing::Test {
protected:
    void SetUp() override {
        cam.iSetGainExpLimit = 100000;
        cam.lExpTime = 10000;
        cam.iFrameTime = 4000;
        cam.iGain = 10;
        cam.bAutoGain = true;
    }
    void TearDown() override { cam.StopSetGainExpThr(); }
    bool WaitFor(const std::function<bool()> &done, uint32_t ms) { return orq::test::WaitUntil(done, ms, 5); }
    AutoCamera cam;
    std::vector<uint8_t> dark = Flat8(kW, kH, 20);
};

TEST_F(SetGainExpThread, StepsOnTheKeptSamplesAndStopsPromptly) {
    LogCapture log;
    cam.KeepAutoSamples(dark.data(), static_cast<uint32_t>(dark.size()));
    ASSERT_TRUE(cam.StartSetGainExpThr());
    EXPECT_TRUE(WaitFor([&] { return cam.iGain > 20; }, 2000));
    const uint32_t start = platform::GetTickCount32();
    cam.StopSetGainExpThr();
    // Promptly: within a step of the thread, never after its whole wait (a busy machine stretches it).
    EXPECT_LT(platform::GetTickCount32() - start, orq::test::Deadline(1000));
    EXPECT_FALSE(cam.SetGainExpThr.IsRunningOrBusy());
    EXPECT_EQ(log.CountContaining("Thread SetGainExpFunc Exit!"), 1u);
}

TEST_F(SetGainExpThread, LeavesLongFramesAndMissingFramesAlone) {
    struct Case {
        const char *name;
        uint64_t exp;
        int32_t frameUs;
        bool kept;
    } cases[] = {{"LongExposure", 100000, 4000, true}, {"LongFrame", 10000, 100000, true}, {"NoFrame", 10000, 4000, false}};
    for (const auto &c : cases) {
        cam.lExpTime = c.exp;
        cam.iFrameTime = c.frameUs;
        cam.iGain = 10;
        if (c.kept)
            cam.KeepAutoSamples(dark.data(), static_cast<uint32_t>(dark.size()));
        else
            cam.ClearAutoSamples();
        ASSERT_TRUE(cam.StartSetGainExpThr());
        platform::SleepMs(450);
        cam.StopSetGainExpThr();
        EXPECT_EQ(cam.iGain, 10) << c.name;
    }
}

// Every pass steps the exposure on the newest samples; every fourth pass also balances the white,
// whether or not a new frame came in between.
TEST_F(SetGainExpThread, BalancesWhiteEveryFourthPass) {
    cam.bAutoWB = true;
    const auto tinted = FlatBayer(kW, kH, 60, 120, 120);  // never balanced: every balance step logs
    cam.KeepAutoSamples(tinted.data(), static_cast<uint32_t>(tinted.size()));
    LogCapture log;
    ASSERT_TRUE(cam.StartSetGainExpThr());
    ASSERT_TRUE(WaitFor([&] { return log.CountContaining(" IR:") >= 3; }, 5000));
    cam.StopSetGainExpThr();
    std::string passes;  // one letter per step: E exposure, W white balance
    for (const auto &line : log.Lines()) {
        if (line.find("Dest:") != std::string::npos) passes += 'E';
        if (line.find(" IR:") != std::string::npos) passes += 'W';
    }
    ASSERT_GE(passes.size(), 15u) << passes;
    EXPECT_EQ(passes.substr(0, 15), "EEEEWEEEEWEEEEW");
    EXPECT_GT(cam.iWB_R, 50);
}

// The steps use the samples of the newest frame only: a frame kept after the thread took one
// replaces it, and a capture's end leaves nothing for the next.
TEST_F(SetGainExpThread, NewestSamplesOnly) {
    std::unique_ptr<AutoSamples> mine;
    EXPECT_FALSE(cam.TakeAutoSamples(mine));
    const auto bright = Flat8(kW, kH, 200);
    cam.KeepAutoSamples(dark.data(), static_cast<uint32_t>(dark.size()));
    cam.KeepAutoSamples(bright.data(), static_cast<uint32_t>(bright.size()));
    ASSERT_TRUE(cam.TakeAutoSamples(mine));
    EXPECT_EQ(mine->Brightness(32, 0, 24, 0), 200);
    ASSERT_TRUE(cam.TakeAutoSamples(mine)) << "nothing newer: the set held stays";
    EXPECT_EQ(mine->Brightness(32, 0, 24, 0), 200);
    cam.KeepAutoSamples(dark.data(), static_cast<uint32_t>(dark.size()));
    ASSERT_TRUE(cam.TakeAutoSamples(mine));
    EXPECT_EQ(mine->Brightness(32, 0, 24, 0), 20);
    cam.ClearAutoSamples();
    std::unique_ptr<AutoSamples> next;
    EXPECT_FALSE(cam.TakeAutoSamples(next));
    // Without an automatic switch nothing is taken at all.
    cam.bAutoGain = false;
    cam.KeepAutoSamples(dark.data(), static_cast<uint32_t>(dark.size()));
    EXPECT_FALSE(cam.TakeAutoSamples(next));
}

}  // namespace
}  // namespace orq::test
