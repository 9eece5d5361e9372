// The ORQK17 and ORQK18 cameras end to end through the exported functions on simulated cameras:
// properties and controls, regions, video at bins 1 to 4 checked pixel by pixel against the
// simulator's pattern, and 1 s snaps timed by the FPGA with the frame loop's register steps.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ApiPatternRig.h"
#include "sdk/models/direct/DirectSimGeometry.h"
#include "tests/support/LogCapture.h"

namespace orq::test {
namespace {

using WindowedRig = FamilyApiRig<&direct::InstallSimGeometry>;

constexpr auto kFpga = sim::RegisterSpace::Fpga;
constexpr auto kSensor = sim::RegisterSpace::Sensor8;
using Write = std::tuple<sim::RegisterSpace, uint16_t, uint16_t>;

// Whether the trace holds these writes in this order (other writes may come between).
bool InOrder(const std::vector<sim::RegisterWrite> &trace, const std::vector<Write> &want) {
    size_t i = 0;
    for (const auto &w : trace)
        if (i < want.size() && Write{w.space, w.reg, w.value} == want[i]) ++i;
    return i == want.size();
}

// ---- Properties, controls and regions ----------------------------------------------------------

struct PropertyCase {
    const char *className;
    const char *name;
    int width, height;
    int gainMax, gainDefault, offsetMax, offsetDefault;
    int bandwidth;     // after initialisation on a USB 3 host, automatic bandwidth on
    bool temperature;  // the sensor's own temperature control
};
void PrintTo(const PropertyCase &c, std::ostream *os) { *os << c.className; }

class WindowedProperties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(WindowedProperties, ModelControlsAndRegions) {
    const PropertyCase &c = GetParam();
    WindowedRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &info = rig.Info();
    EXPECT_STREQ(info.Name, c.name);
    EXPECT_EQ(info.MaxWidth, c.width);
    EXPECT_EQ(info.MaxHeight, c.height);
    EXPECT_EQ(info.IsColor, 1);
    EXPECT_EQ(info.BayerPattern, RGGB);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.SupportedBins[i], i + 1);
    EXPECT_EQ(info.SupportedBins[4], 0);
    EXPECT_EQ(info.HasCooler, 0);
    EXPECT_EQ(info.IsUSB3Camera, 1);
    EXPECT_EQ(info.HasGuidePort, 1);

    int32_t count = 0;
    ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
    bool hardwareBin = false, temperature = false, highSpeed = false;
    for (int32_t i = 0; i < count; ++i) {
        ORQControlCaps caps{};
        ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
        switch (caps.ControlType) {
        case Gain: EXPECT_EQ(caps.Max, c.gainMax); EXPECT_EQ(caps.Default, c.gainDefault); break;
        case Exposure: EXPECT_EQ(caps.Min, 32); EXPECT_EQ(caps.Max, 2000000000); break;
        case Offset: EXPECT_EQ(caps.Max, c.offsetMax); EXPECT_EQ(caps.Default, c.offsetDefault); break;
        case WB_R: EXPECT_EQ(caps.Default, 52); break;
        case WB_B: EXPECT_EQ(caps.Default, 95); break;
        case BandWidth: EXPECT_EQ(caps.Min, 40); EXPECT_EQ(caps.Max, 100); break;
        case HardwareBin: hardwareBin = true; break;
        case Temperature: temperature = true; break;
        case HighSpeedMode: highSpeed = true; break;
        default: break;
        }
    }
    EXPECT_FALSE(hardwareBin);
    EXPECT_EQ(temperature, c.temperature);
    EXPECT_TRUE(highSpeed);
    EXPECT_EQ(rig.Control(BandWidth), c.bandwidth);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, c.gainMax + 20, 0), Success);
    EXPECT_EQ(rig.Control(Gain), c.gainMax);
    ASSERT_EQ(ORQSetControlValue(rig.id, Offset, c.offsetMax + 5, 0), Success);
    EXPECT_EQ(rig.Control(Offset), c.offsetMax);

    // Regions: bin x size within the sensor, even lines, columns a multiple of 8.
    EXPECT_NE(ORQSetROIFormat(rig.id, 320, 240, 5, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(rig.id, 502, 500, 2, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(rig.id, 640, 479, 1, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(rig.id, c.width / 2 + 8, 240, 2, RAW8), Success);
    EXPECT_EQ(ORQSetROIFormat(rig.id, 200, 160, 3, RAW16), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1000, 700, 2, RAW8), Success);
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, (c.width - 2000) / 2 / 2);  // reported in binned pixels
    EXPECT_EQ(y, (c.height - 1400) / 2 / 2);
}

INSTANTIATE_TEST_SUITE_P(Classes, WindowedProperties,
                         ::testing::Values(PropertyCase{"CCameraK17MC", "QVX ORQK17MC", 4072, 3040, 450, 200, 80, 8, 100, false},
                                           PropertyCase{"CCameraK18MC", "QVX ORQK18MC", 2064, 1544, 480, 200, 240, 240, 80, true}),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Video against the pattern ------------------------------------------------------------------

struct VideoCase {
    const char *name;
    const char *className;
    Shot shot;
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class WindowedVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(WindowedVideo, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    WindowedRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const Shot &s = c.shot;
    ExpectVideoOfShot(rig, s, 20000, 5000, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowedVideo,
    ::testing::Values(VideoCase{"K17Bin1Raw8", "CCameraK17MC", {320, 240, 1, RAW8, false, FlipNone}},
                      VideoCase{"K17Bin2Rgb24", "CCameraK17MC", {320, 240, 2, RGB24, false, FlipNone}},
                      VideoCase{"K17Bin3Raw16", "CCameraK17MC", {200, 160, 3, RAW16, false, FlipNone}},
                      VideoCase{"K17Bin4Y8", "CCameraK17MC", {160, 120, 4, Y8, false, FlipNone}},
                      VideoCase{"K18Bin1Raw16", "CCameraK18MC", {320, 240, 1, RAW16, false, FlipNone}},
                      VideoCase{"K18Bin2Raw8", "CCameraK18MC", {320, 240, 2, RAW8, false, FlipNone}},
                      VideoCase{"K18Bin3Rgb24", "CCameraK18MC", {200, 160, 3, RGB24, false, FlipNone}},
                      VideoCase{"K18Bin4Raw8", "CCameraK18MC", {160, 120, 4, RAW8, false, FlipNone}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- One-second snaps -------------------------------------------------------------------------------

struct SnapCase {
    const char *className;
    std::vector<Write> steps;  // standby, resume, exposure open and close, standby at the end
};
void PrintTo(const SnapCase &c, std::ostream *os) { *os << c.className; }

class WindowedSnap : public ::testing::TestWithParam<SnapCase> {};

TEST_P(WindowedSnap, OneSecondIsTimedByTheFpga) {
    WindowedRig rig(GetParam().className);
    ASSERT_TRUE(rig.opened);
    const Shot shot{320, 240, 1, RAW8, false, FlipNone};
    ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    rig.sim->ClearWriteTrace();
    LogCapture log;
    const uint32_t start = Now();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(10000), EXP_SUCCESS);
    EXPECT_GE(Now() - start, 1000u);
    std::vector<uint8_t> image(ImageBytes(shot));
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    EXPECT_TRUE(IsFrameBetween(rig, shot, image, 1, rig.sim->FrameCounter()));
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("working thread exit!"); }, 10000));
    EXPECT_TRUE(InOrder(rig.sim->WriteTrace(), GetParam().steps));
    EXPECT_TRUE(log.Contains("Begin long exp 1000"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 1000"));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, WindowedSnap,
    ::testing::Values(
        // The register 0 copy keeps bits 6 and 7 (long exposure); bit 4 holds the data back. The
        // sensor restarts through register 1 after 20 ms out of standby.
        SnapCase{"CCameraK17MC",
                 {{kFpga, 0, 0xF1}, {kSensor, 0, 1}, {kSensor, 0, 0}, {kSensor, 1, 0x11}, {kFpga, 0, 0xE1},
                  {kFpga, 11, 1}, {kFpga, 11, 0}, {kFpga, 0, 0xF1}, {kSensor, 0, 1}}},
        SnapCase{"CCameraK18MC",
                 {{kFpga, 0, 0xF1}, {kSensor, 0x3000, 1}, {kSensor, 0x3000, 0}, {kFpga, 0, 0xE1}, {kFpga, 11, 1},
                  {kFpga, 11, 0}, {kFpga, 0, 0xF1}, {kSensor, 0x3000, 1}}}),
    [](const auto &info) { return std::string(info.param.className); });

TEST(WindowedSnapK17, StopCutsTheExposureShortThroughSensorRegister2) {
    WindowedRig rig("CCameraK17MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 3000000));
    LogCapture log;
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 3000"); }, 10000));
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStopExposure(rig.id), Success);
    EXPECT_TRUE(InOrder(rig.sim->WriteTrace(), {{kSensor, 2, 1}, {kFpga, 11, 0}}));
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);  // a stopped snap has failed
}

}  // namespace
}  // namespace orq::test
