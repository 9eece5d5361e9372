// The ORQK23 colour and ORQK37 mono classes through the exported functions on simulated cameras:
// what each reports, the regions each takes in its two readouts, the crop, gain, exposure and line
// registers of the worked cases with their log lines, and the values the mono classes keep per
// camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "sdk/api/Factory.h"
#include "sdk/models/reload/ReloadCamera.h"
#include "sdk/models/reload/ReloadMaps.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ReloadTestSupport.h"

namespace orq::reload::test {
namespace {

// Writes of one sensor register since the trace was cleared.
size_t SensorWrites(ReloadRig &rig, uint16_t reg) {
    size_t n = 0;
    for (const auto &w : rig.sim->WriteTrace())
        if (w.space == sim::RegisterSpace::Sensor8 && w.reg == reg) ++n;
    return n;
}

// ---- What each class reports -------------------------------------------------------------------

struct ClassCase {
    const char *className;
    const char *name;
    int maxWidth, maxHeight;
    double pixelUm;
    int adcBits;
    bool colour, cooled, guidePort, trigger;
};
void PrintTo(const ClassCase &c, std::ostream *os) { *os << c.className; }

const ClassCase kClasses[] = {
    {"CCameraK23MC", "QVX ORQK23MC", 4144, 2822, 4.63, 14, true, false, true, false},
    {"CCameraK23MC_Pro", "QVX ORQK23MC Pro", 4144, 2822, 4.63, 14, true, true, false, false},
    {"CCameraK37MM", "QVX ORQK23MM", 8288, 5644, 2.315, 12, false, false, true, true},
    {"CCameraK37MM_Pro", "QVX ORQK23MM Pro", 8288, 5644, 2.315, 12, false, true, false, true},
};

class K23Classes : public ::testing::TestWithParam<ClassCase> {};

TEST_P(K23Classes, ReportWhatTheyAre) {
    const ClassCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &i = rig.info;
    orq::test::ExpectIdentity(i, {c.name, c.maxWidth, c.maxHeight, c.pixelUm, c.adcBits, c.colour, 0, c.cooled, c.guidePort});
    EXPECT_EQ(i.IsUSB3Camera, 1);
    for (int b = 1; b <= 4; ++b) EXPECT_EQ(i.SupportedBins[b - 1], b) << b;
    EXPECT_EQ(i.SupportedImageTypes[0], RAW8);
    if (c.colour) {
        EXPECT_EQ(i.SupportedImageTypes[1], RGB24);
        EXPECT_EQ(i.SupportedImageTypes[2], Y8);
        EXPECT_EQ(i.SupportedImageTypes[3], RAW16);
    } else {
        EXPECT_EQ(i.SupportedImageTypes[1], RAW16);
        EXPECT_EQ(i.SupportedImageTypes[2], -1);
    }

    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(Gain, &caps));
    EXPECT_EQ(caps.Max, 570);
    EXPECT_EQ(caps.Default, 200);
    ASSERT_TRUE(rig.Offers(Offset, &caps));
    EXPECT_EQ(caps.Max, 80);
    EXPECT_EQ(caps.Default, 8);
    ASSERT_TRUE(rig.Offers(Exposure, &caps));
    EXPECT_EQ(caps.Min, 32);
    EXPECT_EQ(caps.Max, 2000000000);
    EXPECT_EQ(caps.Default, 10000);
    ASSERT_TRUE(rig.Offers(BandWidth, &caps));
    EXPECT_EQ(caps.Min, 40);
    EXPECT_EQ(caps.Max, 100);
    EXPECT_EQ(caps.CanAuto, 1);
    EXPECT_EQ(rig.Offers(WB_R, &caps), c.colour);
    if (c.colour) {
        EXPECT_EQ(caps.Default, 52);
    }
    EXPECT_EQ(rig.Offers(WB_B, &caps), c.colour);
    if (c.colour) {
        EXPECT_EQ(caps.Default, 95);
    }
    EXPECT_TRUE(rig.Offers(HighSpeedMode));
    EXPECT_FALSE(rig.Offers(HardwareBin));
    EXPECT_FALSE(rig.Offers(Gamma));
    EXPECT_EQ(rig.Offers(CoolerOn), c.cooled);
    int32_t modes[8] = {};
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    EXPECT_EQ(modes[0], ModeNormal);
    EXPECT_EQ(modes[1], c.trigger ? TrigA1 : -1);

    // Gain and offset presets: unity gain 120 from 3.99 e/ADU.
    int32_t offsetHighDr = 0, offsetUnity = 0, gainLowRn = 0, offsetLowRn = 0;
    ASSERT_EQ(ORQGetGainOffset(rig.id, &offsetHighDr, &offsetUnity, &gainLowRn, &offsetLowRn), Success);
    EXPECT_EQ(offsetHighDr, 2);
    EXPECT_EQ(offsetUnity, 6);
    EXPECT_EQ(gainLowRn, 390);
    EXPECT_EQ(offsetLowRn, 30);
}

INSTANTIATE_TEST_SUITE_P(Table, K23Classes, ::testing::ValuesIn(kClasses),
                         [](const auto &info) { return std::string(info.param.className); });

// The ORQK37 Pro also serves the second product ID, under the ORQK23MM Pro name.
TEST(K23Classes, SecondProductIdOpensTheCooledMonoClass) {
    ReloadRig rig(uint16_t{0xF252});
    ASSERT_TRUE(rig.opened);
    EXPECT_STREQ(rig.info.Name, "QVX ORQK23MM Pro");
    EXPECT_EQ(rig.info.MaxWidth, 8288);
    EXPECT_EQ(rig.info.HasCooler, 1);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 4144, 2822, 2, RAW8), Success);
    EXPECT_EQ(rig.Control(HardwareBin), 1);
}

// ---- Regions -------------------------------------------------------------------------------------

struct RegionCase {
    const char *name;
    const char *className;
    int width, height, bin, type;
    bool accepted;
    int hardwareBin;                  // HardwareBin afterwards (-1: not checked)
    uint32_t fpgaWidth, fpgaHeight;   // the window the camera sends
};
void PrintTo(const RegionCase &c, std::ostream *os) { *os << c.name; }

class K23Regions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(K23Regions, AreTakenOrRefusedWhole) {
    const RegionCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_NO_FATAL_FAILURE(ExpectRegionTakenOrRefusedWhole(rig, c.width, c.height, c.bin, c.type, c.accepted));
    if (!c.accepted) return;
    if (c.hardwareBin >= 0) {
        EXPECT_EQ(rig.Control(HardwareBin), c.hardwareBin);
    }
    EXPECT_EQ(rig.Fpga(4, 2), c.fpgaWidth);
    EXPECT_EQ(rig.Fpga(8, 2), c.fpgaHeight);
}

INSTANTIATE_TEST_SUITE_P(
    Table, K23Regions,
    ::testing::Values(RegionCase{"K23FullFrame", "CCameraK23MC", 4144, 2822, 1, RAW8, true, -1, 4144, 2822},
                      RegionCase{"K23Bin2SentUnbinned", "CCameraK23MC_Pro", 640, 480, 2, RGB24, true, 0, 1280, 960},
                      RegionCase{"K23TooWide", "CCameraK23MC", 4145, 2822, 1, RAW8, false, -1, 0, 0},
                      RegionCase{"K23OddHeightTimesBin", "CCameraK23MC", 640, 481, 1, RAW8, false, -1, 0, 0},
                      RegionCase{"K23WidthOffTheGrid", "CCameraK23MC", 644, 480, 1, RAW8, false, -1, 0, 0},
                      RegionCase{"K23Bin5", "CCameraK23MC", 320, 240, 5, RAW8, false, -1, 0, 0},
                      RegionCase{"K23Type5", "CCameraK23MC", 640, 480, 1, 5, false, -1, 0, 0},
                      RegionCase{"K37FullResolution", "CCameraK37MM", 8288, 5644, 1, RAW16, true, 0, 8288, 5644},
                      RegionCase{"K37Bin2InTheSensor", "CCameraK37MM", 4144, 2822, 2, RAW8, true, 1, 4144, 2822},
                      RegionCase{"K37Bin3FullResolution", "CCameraK37MM_Pro", 2760, 1880, 3, RAW8, true, 0, 8280, 5640},
                      RegionCase{"K37Bin4HalfInTheSensor", "CCameraK37MM_Pro", 2072, 1410, 4, RAW16, true, 1, 4144, 2820},
                      RegionCase{"K37Bin3WidthOffTheGrid", "CCameraK37MM", 2762, 1880, 3, RAW8, false, -1, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Crop registers and starts ---------------------------------------------------------------------

struct CropCase {
    const char *name;
    const char *className;
    int width, height, bin;
    int startX, startY;             // -1: the centred start
    int reportedX, reportedY;       // ORQGetStartPos
    uint32_t start, end, pos, cut;  // 0x3036, 0x3038, 0x30E0, 0x30DE
    uint32_t mode30E2;
};
void PrintTo(const CropCase &c, std::ostream *os) { *os << c.name; }

class K23Crop : public ::testing::TestWithParam<CropCase> {};

TEST_P(K23Crop, StartsOnTheSensorsGrid) {
    const CropCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, RAW8), Success);
    if (c.startX >= 0) {
        ASSERT_EQ(ORQSetStartPos(rig.id, c.startX, c.startY), Success);
    }
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, c.reportedX);
    EXPECT_EQ(y, c.reportedY);
    EXPECT_EQ(rig.Sensor(0x3036), c.start);
    EXPECT_EQ(rig.Sensor(0x3038), c.end);
    EXPECT_EQ(rig.Sensor(0x30E0), c.pos);
    EXPECT_EQ(rig.Sensor(0x30DE), c.cut);
    EXPECT_EQ(rig.Sensor(0x30E2, 1), c.mode30E2);
    EXPECT_EQ(rig.Sensor(0x302B, 1), 0u);  // hold released
    // The start kept is where the frame begins on the sensor.
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    EXPECT_EQ(fmt.originX, x * c.bin);
    EXPECT_EQ(fmt.originY, y * c.bin);
}

INSTANTIATE_TEST_SUITE_P(
    Table, K23Crop,
    ::testing::Values(
        // Centred (1432, 931) goes to (1428, 928): trimming 1476 to 2756, position 232, cut 352.
        CropCase{"K23CentredBin2", "CCameraK23MC", 640, 480, 2, -1, -1, 714, 464, 1476, 2756, 232, 352, 0},
        CropCase{"K23FullFrameAnyStart", "CCameraK23MC_Pro", 4144, 2822, 1, 100, 100, 0, 0, 48, 4192, 0, 0, 0},
        // A narrow window keeps 36 columns of trimming.
        CropCase{"K23NarrowWindow", "CCameraK23MC", 16, 16, 1, 120, 40, 120, 40, 168, 204, 10, 352, 0},
        // Clamped to 8 columns from the left edge, then down onto the 12-column grid.
        CropCase{"K23ClampedStartOnTheGrid", "CCameraK23MC", 4136, 2000, 1, 100, 0, 0, 0, 48, 4184, 0, 205, 0},
        // Binned mono: starts in steps of 24 columns and 8 lines of the full sensor.
        // (2020, 1002) in sensor pixels: cut to (2016, 1000), both already on the binned grid.
        CropCase{"K37Bin2Start", "CCameraK37MM", 640, 480, 2, 1010, 501, 1008, 500, 48 + 1008, 48 + 1008 + 640, 125, 352, 0},
        // (1020, 1004) on the binned grid of 24 columns and 8 lines: (1008, 1000).
        CropCase{"K37Bin2StartOffTheBinnedGrid", "CCameraK37MM_Pro", 640, 480, 2, 510, 502, 504, 500, 48 + 504, 48 + 504 + 640,
                 125, 352, 0},
        CropCase{"K37Bin2FullFrame", "CCameraK37MM_Pro", 4144, 2822, 2, -1, -1, 0, 0, 48, 4192, 0, 0, 0},
        CropCase{"K37Bin1Start", "CCameraK37MM", 640, 480, 1, 1010, 502, 1008, 500, 96 + 1008, 96 + 1008 + 640, 125,
                 (5644 - 480) / 4, 11},
        CropCase{"K37Bin3FullFrame", "CCameraK37MM", 2760, 1880, 3, -1, -1, 0, 0, 96, 96 + 8280, 0, 1, 11}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Gain ------------------------------------------------------------------------------------------

struct GainCase {
    const char *name;
    const char *className;
    int bin;  // mono: 2 binned, 1 full resolution
    int gain;
    int stored;
    uint32_t conversion, code, digital;
};
void PrintTo(const GainCase &c, std::ostream *os) { *os << c.name; }

class K23Gain : public ::testing::TestWithParam<GainCase> {};

TEST_P(K23Gain, WritesConversionAnalogueAndDigital) {
    const GainCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, c.bin, RAW8), Success);
    LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, c.gain, 0), Success);
    EXPECT_EQ(rig.Control(Gain), c.stored);
    EXPECT_EQ(rig.Sensor(0x3092, 1), c.conversion);
    EXPECT_EQ(rig.Sensor(0x300A), c.code);
    EXPECT_EQ(rig.Sensor(0x3012, 1), c.digital);
    EXPECT_EQ(rig.Sensor(0x302B, 1), 0u);
    EXPECT_TRUE(log.Contains(std::string(c.className) + "::SetGain]: Gain digital:" + std::to_string(c.digital) +
                             " Analog:" + std::to_string(c.code) + " \n"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, K23Gain,
    ::testing::Values(GainCase{"K23LowConversion", "CCameraK23MC", 1, 119, 119, 0, 1527, 0},
                      GainCase{"K23HighConversionAtUnity", "CCameraK23MC", 1, 120, 120, 1, 0, 0},
                      GainCase{"K23FirstDigitalStep", "CCameraK23MC_Pro", 1, 391, 391, 1, 1867, 1},
                      GainCase{"K23Max", "CCameraK23MC", 1, 570, 570, 1, 1956, 3},
                      GainCase{"K23AboveMax", "CCameraK23MC", 1, 600, 570, 1, 1956, 3},
                      GainCase{"K23Negative", "CCameraK23MC_Pro", 1, -5, 0, 0, 0, 0},
                      GainCase{"K37BinnedMax", "CCameraK37MM", 2, 570, 570, 1, 1956, 3},
                      GainCase{"K37BinnedLow", "CCameraK37MM_Pro", 2, 100, 100, 0, 1400, 0},
                      GainCase{"K37FullZero", "CCameraK37MM", 1, 0, 0, 1, 0, 0},
                      GainCase{"K37FullAnalogueTop", "CCameraK37MM_Pro", 1, 270, 270, 1, 1956, 0},
                      GainCase{"K37FullFirstDigitalStep", "CCameraK37MM", 1, 271, 271, 1, 1867, 1},
                      GainCase{"K37FullMax", "CCameraK37MM", 3, 570, 570, 1, 1956, 5}),
    [](const auto &info) { return std::string(info.param.name); });

// The mono gain map follows the readout: the same gain is re-programmed when the bin changes it.
TEST(K23GainMap, MonoGainFollowsTheReadout) {
    ReloadRig rig("CCameraK37MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 450, 0), Success);
    EXPECT_EQ(rig.Sensor(0x3012, 1), 3u);  // full resolution: 180 over 27 dB in three steps
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 2, RAW8), Success);
    EXPECT_EQ(rig.Sensor(0x3012, 1), 1u);  // binned: 60 over 39 dB
    EXPECT_EQ(rig.Sensor(0x3092, 1), 1u);
}

// ---- Timing: the worked values -------------------------------------------------------------------

// Full frame, 8-bit, normal readout, line length 852: 21.3 us lines, 60505 us frames; 10 ms gives
// VMAX 1444 and SSH1 1210.
TEST(K23Timing, TenMillisecondsFullFrame) {
    ReloadRig rig("CCameraK23MC");
    ASSERT_TRUE(rig.opened);
    // Another region first: the full frame, set at initialisation, sent again programs nothing.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    LogCapture log;
    ASSERT_EQ(ORQSetROIFormat(rig.id, 4144, 2822, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    EXPECT_EQ(rig.Fpga(19, 2), 852u);   // n = 415 on the link: the shortest line holds
    EXPECT_EQ(rig.Sensor(0x3084), 3067u);
    EXPECT_EQ(rig.Sensor(0x3086), 3067u);
    EXPECT_EQ(rig.Fpga(16, 3), 1444u);
    EXPECT_EQ(rig.Sensor(0x302C), 1210u);
    for (uint16_t reg : {0x332C, 0x334A, 0x35B6, 0x36BC}) EXPECT_EQ(rig.Sensor(reg), 255u) << reg;
    EXPECT_EQ(rig.Sensor(0x35B8), 250u);
    EXPECT_TRUE(log.Contains("CCameraK23MC::SetStartPos]: Crop V-Win Cut:0, Pos:0, VMAXmin:1444.\n"));
    EXPECT_TRUE(log.Contains("CCameraK23MC::SetStartPos]: Crop H-Trimming Start:48, End:4192, HMAXmin:1730.\n"));
    EXPECT_TRUE(log.Contains("CCameraK23MC::Cam_SetResolution]: Crop Write_Vsize:2884, Y_Out_Size:2868.\n"));
    EXPECT_TRUE(log.Contains("CCameraK23MC::SetExp]: VMAX:0x5a4 SSH1:0X4ba VBLK:0Xff pkg:852 \n"));
    EXPECT_TRUE(log.Contains("CCameraK23MC::SetExp]: 1h:21.30us 1f:60505 mode:0 timeus:10000\n"));
    EXPECT_TRUE(log.Contains("CCameraK23MC::SetFPSPerc]: Sensor clk:20000 fps:"));
    // At 80 % the line stretches to 1065.
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 0), Success);
    EXPECT_EQ(rig.Fpga(19, 2), 1065u);
    EXPECT_EQ(rig.Sensor(0x3084), 3834u);
}

TEST(K23Timing, LongExposureEntersAndLeavesTheMode) {
    ReloadRig rig("CCameraK23MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 4144, 2822, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);
    LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000000, 0), Success);
    EXPECT_TRUE(log.Contains("CCameraK23MC::SetExp]: Enter long exp mode\n"));
    EXPECT_EQ(rig.Fpga(16, 3), 46963u);
    // The shutter starts after the colour frame's 15 pairs of lines beyond it, so that the frame
    // exposes the lines asked.
    EXPECT_EQ(rig.Sensor(0x302C), 15u);
    EXPECT_EQ(rig.Sensor(0x332C), 45497u);
    EXPECT_EQ(rig.Sensor(0x35B8), 45492u);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 999999, 0), Success);
    EXPECT_TRUE(log.Contains("CCameraK23MC::SetExp]: Exit long exp mode\n"));
    EXPECT_FALSE(rig.FpgaBit(0, 6));
    EXPECT_FALSE(rig.FpgaBit(0, 7));
    EXPECT_EQ(rig.Sensor(0x332C), 255u);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10, 0), Success);
    EXPECT_EQ(rig.Control(Exposure), 32);
    EXPECT_EQ(rig.Sensor(0x302C), 1443u);  // the shortest exposure: SSH1 = VMAX - 1
}

// The cooled colour camera keeps the shortest line and runs plain frames while the thread times a
// long exposure: VMAX stays at most 1444, so the blanking registers take 0xFFFE.
TEST(K23Timing, CooledLineAndLongFrames) {
    ReloadRig rig("CCameraK23MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 4144, 2822, 1, RAW8), Success);
    for (int perc : {40, 100}) {
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, perc, 0), Success);
        EXPECT_EQ(rig.Fpga(19, 2), 852u) << perc;
    }
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000000, 0), Success);
    EXPECT_EQ(rig.Control(Exposure), 5000000);
    EXPECT_EQ(rig.Fpga(16, 3), 1444u);
    EXPECT_EQ(rig.Sensor(0x332C), 0xFFFEu);
}

// Mono, USB 3 host, the whole sensor at bin 1 without frame memory: the link takes 93 % at most.
TEST(K23Timing, MonoFullSensorBandwidthCap) {
    ReloadRig rig("CCameraK37MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 8288, 5644, 1, RAW8), Success);
    LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);
    EXPECT_EQ(rig.Fpga(19, 2), 752u * 100 / 93);
    EXPECT_EQ(rig.Sensor(0x3084), 494u + 2908);  // 494 more clocks on the uncooled sensor
    EXPECT_TRUE(log.Contains("value:93 pkg:808, SensorPkg:3402 \n"));
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 90, 0), Success);
    EXPECT_EQ(rig.Fpga(19, 2), 752u * 100 / 90);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    // Full resolution: 41.75 us lines, VMAX = H + 196.
    EXPECT_EQ(rig.Fpga(16, 3), 5644u + 196);
    EXPECT_EQ(rig.Sensor(0x302C), 5840u - 239);
}

TEST(K23Timing, MonoCooledKeepsTheShortestLine) {
    ReloadRig rig("CCameraK37MM_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 50, 0), Success);
    EXPECT_EQ(rig.Fpga(19, 2), 752u);
    EXPECT_EQ(rig.Sensor(0x3084), 2707u);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1000, 800, 2, RAW8), Success);
    EXPECT_EQ(rig.Fpga(19, 2), 852u);  // the binned readout's shortest line
}

// The uncooled mono camera on a USB 2 host lets the sensor time exposures up to 2 s. That is the
// camera's own: a camera on a USB 3 host afterwards enters long-exposure mode at 1 s again.
TEST(K23Timing, Usb2LongExposureThresholdIsPerCamera) {
    {
        ReloadRig rig("CCameraK37MM", false);
        ASSERT_TRUE(rig.opened);
        LogCapture log;
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1500000, 0), Success);
        EXPECT_FALSE(log.Contains("Enter long exp mode"));
        EXPECT_EQ(rig.Sensor(0x332C), 255u);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000000, 0), Success);
        EXPECT_TRUE(log.Contains("CCameraK37MM::SetExp]: Enter long exp mode\n"));
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
        EXPECT_TRUE(log.Contains("CCameraK37MM::SetExp]: Exit long exp mode\n"));
        EXPECT_TRUE(rig.FpgaBit(0, 6));  // set again on leaving on a USB 2 host
        EXPECT_FALSE(rig.FpgaBit(0, 7));
    }
    ReloadRig rig("CCameraK37MM");
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1500000, 0), Success);
    EXPECT_TRUE(log.Contains("CCameraK37MM::SetExp]: Enter long exp mode\n"));
}

// In an edge trigger mode the mono camera's exposure is its stretched frame: VMAX lines of the FPGA's
// 20-bit frame counter on the FPGA's line, which is stretched up to 0xFFFF for the longest
// exposures, so the whole range (2000 s) is offered and made there. The sensor's 16-bit line
// register follows the FPGA's line (x 3.6, 494 more on the uncooled camera) while it can hold it
// and saturates beyond. The blanking registers take 255 outside long-exposure mode, whatever the
// frame, and VMAX less the readout's lines (5706, binned 1466 pairs) in it, saturating at 0xFFFE.
TEST(K23Timing, EdgeTriggeredFrameRunsOnTheFpgasFrame) {
    struct Readout {
        int width, height, bin;
        uint32_t base;
    };
    constexpr int32_t kLongExpUs = 1000000, kRangeTopUs = 2000000000;
    for (const char *className : {"CCameraK37MM", "CCameraK37MM_Pro"}) {
        const uint32_t add = std::string(className) == "CCameraK37MM" ? 494 : 0;
        for (const Readout &r : {Readout{8288, 5644, 1, 5706}, Readout{4144, 2822, 2, 1466}, Readout{1024, 1024, 1, 5706}}) {
            SCOPED_TRACE(std::string(className) + " " + std::to_string(r.width) + " x " + std::to_string(r.height) +
                         " bin " + std::to_string(r.bin));
            ReloadRig rig(className);
            ASSERT_TRUE(rig.opened);
            ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
            ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
            ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);
            ASSERT_EQ(ORQSetROIFormat(rig.id, r.width, r.height, r.bin, RAW8), Success);
            ORQControlCaps caps{};
            ASSERT_TRUE(rig.Offers(Exposure, &caps));
            EXPECT_EQ(caps.Max, kRangeTopUs) << "the edge modes' range is not the model's";
            LogCapture log;
            for (int32_t us : {100000, 500000, 2600000, 60000000, 200000000, 900000000, kRangeTopUs}) {
                SCOPED_TRACE(std::to_string(us) + " us");
                log.Clear();
                ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
                EXPECT_EQ(rig.Control(Exposure), us);
                const uint32_t vmax = rig.Fpga(16, 3), pkg = rig.Fpga(19, 2), vblk = rig.Sensor(0x332C);
                // From 500 ms on, longer than each readout's frame, the FPGA's frame is the exposure
                // (VMAX counts lines of the line length, in pairs binned), and a trigger's exposure
                // ends where it ends.
                if (us >= 500000) {
                    EXPECT_NEAR((vmax - (r.bin == 2 ? 5.0 : 15.0)) * pkg / 20.0, us, us * 0.001);
                }
                EXPECT_NEAR(rig.sim->EdgeTriggerExposureUs(), us, us * 0.02) << "the camera ends the exposure early";
                const uint32_t line = add + static_cast<uint32_t>(static_cast<float>(pkg) * 3.6f);
                EXPECT_EQ(rig.Sensor(0x3084), std::min<uint32_t>(line, 0xFFFE)) << "the sensor's line is not the FPGA's";
                if (us <= 900000000) {
                    EXPECT_LT(line, 0xFFFFu) << "a line the sensor's register cannot hold";
                }
                uint32_t expected = 255;
                if (us >= kLongExpUs) expected = vmax > r.base && vmax - r.base < 0xFFFF ? vmax - r.base : 0xFFFE;
                EXPECT_EQ(vblk, expected);
                EXPECT_EQ(rig.Sensor(0x35B8), expected - 5);
                for (uint16_t reg : {0x334A, 0x35B6, 0x36BC}) EXPECT_EQ(rig.Sensor(reg), expected) << reg;
                char text[32];
                std::snprintf(text, sizeof text, "VBLK:0X%x pkg:", expected);
                EXPECT_TRUE(log.Contains(text)) << text;
            }
        }
    }
}

// ---- Readout changes -------------------------------------------------------------------------------

TEST(K23Readout, SameBinAndTypeDoNotReplayTheTables) {
    ReloadRig rig("CCameraK37MM");
    ASSERT_TRUE(rig.opened);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1000, 800, 2, RAW8), Success);
    EXPECT_GT(SensorWrites(rig, 0x3ED1), 0u);  // the binned mode table
    EXPECT_EQ(rig.Sensor(0x3734, 1), 0x36u);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 2, RAW8), Success);
    EXPECT_EQ(SensorWrites(rig, 0x3ED1), 0u);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    EXPECT_EQ(rig.Sensor(0x3734, 1), 0x4Au);  // full-resolution normal table
    EXPECT_EQ(rig.Control(HardwareBin), 0);
}

TEST(K23Readout, HardwareBinIsNeverSwitchedOffDirectly) {
    ReloadRig rig("CCameraK37MM_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 2, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 0, 0), Success);
    EXPECT_EQ(rig.Control(HardwareBin), 1);
    EXPECT_EQ(rig.Fpga(4, 2), 640u);
    // The colour camera bins in software only and takes the request without effect.
    ReloadRig colour("CCameraK23MC");
    ASSERT_TRUE(colour.opened);
    ASSERT_EQ(ORQSetControlValue(colour.id, HardwareBin, 1, 0), Success);
    EXPECT_EQ(colour.Control(HardwareBin), 0);
}

TEST(K23Readout, HighSpeedReprogramsOnlyTheFullResolutionReadout) {
    ReloadRig rig("CCameraK37MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 2, RAW8), Success);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    EXPECT_EQ(SensorWrites(rig, 0x3005), 0u);  // binned: the flag waits for the next readout change
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    EXPECT_EQ(rig.Sensor(0x3005, 1), 0x01u);  // full-resolution high-speed table
    EXPECT_FALSE(rig.FpgaBit(10, 0));
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 0, 0), Success);
    EXPECT_EQ(rig.Sensor(0x3005, 1), 0x06u);
    EXPECT_TRUE(rig.FpgaBit(10, 0));

    ReloadRig colour("CCameraK23MC");
    ASSERT_TRUE(colour.opened);
    ASSERT_EQ(ORQSetROIFormat(colour.id, 640, 480, 1, RAW16), Success);
    colour.sim->ClearWriteTrace();
    ASSERT_EQ(ORQSetControlValue(colour.id, HighSpeedMode, 1, 0), Success);
    EXPECT_EQ(SensorWrites(colour, 0x3005), 0u);  // 16-bit output has no fast readout
    ASSERT_EQ(ORQSetROIFormat(colour.id, 640, 480, 1, RAW8), Success);
    EXPECT_EQ(colour.Sensor(0x3005, 1), 0x06u);
    EXPECT_EQ(colour.Fpga(19, 2) >= 729u, true);
}

// ---- Construction --------------------------------------------------------------------------------

std::unique_ptr<CCameraBase> Make(const char *className) {
    for (const api::FactoryRow &row : FactoryRows())
        if (row.pid == ProductIdOfClass(className)) return std::unique_ptr<CCameraBase>(row.make());
    ADD_FAILURE() << className;
    return nullptr;
}

TEST(K23Construction, MonoClassesShiftTheirMapsOnBinnedFrames) {
    orq::test::TempUserFolders folders;
    auto mono = Make("CCameraK37MM_Pro");
    ASSERT_TRUE(mono);
    const int8_t *m = mono->pHwBinOffsetMap;
    for (int bin : {2, 4}) {
        EXPECT_EQ(m[bin * 16 + 0], 0);
        EXPECT_EQ(m[bin * 16 + 1], 3);
        EXPECT_EQ(m[bin * 16 + 2], 0);
        EXPECT_EQ(m[bin * 16 + 3], 2);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m[3 * 16 + i], 0);
        EXPECT_EQ(m[1 * 16 + i], 127);
    }
    EXPECT_EQ(mono->iPkg, 752);
    EXPECT_EQ(mono->iTempSource, 1);
    auto colour = Make("CCameraK23MC");
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->pHwBinOffsetMap[2 * 16 + 1], 127);
    EXPECT_EQ(colour->iPkg, 852);
}

TEST(K23Construction, TablesHaveTheirEntries) {
    EXPECT_EQ(K23StartupTable().size(), 190u);
    EXPECT_EQ(K23StartupTable()[2].reg, kSleepReg);
    EXPECT_EQ(K23StartupTable()[16].reg, 0x3000);
    EXPECT_EQ(K23ModeTable(true).size(), 22u);
    EXPECT_EQ(K23ModeTable(false)[1].value, 0x0B);
    for (bool plain : {true, false}) {
        EXPECT_EQ(K37FullBaseTable(plain).size(), 194u);
        EXPECT_EQ(K37FullBaseTable(plain)[1].value, plain ? 3 : 2);
        EXPECT_EQ(K37FullBaseTable(plain)[4].value, plain ? 0xE0 : 0xF0);
        EXPECT_EQ(K37FullBaseTable(plain)[42].value, 1);
        const auto binned = K37BinnedBaseTable(plain);
        ASSERT_EQ(binned.size(), 267u);
        EXPECT_EQ(binned[1].value, plain ? 3 : 2);
        for (size_t i = 5; i < 190; ++i) EXPECT_EQ(binned[i].reg, K23StartupTable()[i].reg) << i;
    }
    EXPECT_EQ(K37BinnedModeTable(true).size(), 31u);
    EXPECT_EQ(K37FullModeTable(true).size(), 24u);
    EXPECT_EQ(K37FullModeTable(false).size(), 23u);
}

}  // namespace
}  // namespace orq::reload::test
