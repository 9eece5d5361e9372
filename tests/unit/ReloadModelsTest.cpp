// The ORQK19, ORQK20 and ORQK21 classes through the exported functions on simulated cameras:
// what each reports, the regions it takes and refuses, and the registers it programs for the
// worked cases (10 ms full frame, gain codes, window starts), plus the values a class keeps
// from its saved settings and before it is opened.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "sdk/models/reload/ReloadCamera.h"
#include "sdk/models/reload/ReloadMaps.h"
#include "tests/unit/ReloadTestSupport.h"

namespace orq::reload::test {
namespace {

// ---- What each class reports -------------------------------------------------------------------

struct ClassCase {
    // Also the parameterized test's name suffix, so it has to be unique in the table and hold
    // nothing but letters, digits and underscores.
    const char *className;
    const char *name;
    int maxWidth, maxHeight;
    double pixelUm;
    int adcBits;
    // Highest software or hardware bin the class reports. Bins run from 1 without gaps, so 2 here
    // means SupportedBins reads 1, 2, 0, 0.
    int maxBin;
    bool cooled, guidePort;
    // Maxima and defaults as the control caps report them; the minima of these controls are not
    // checked.
    int gainMax, gainDefault, offsetMax, offsetDefault, wbR, wbB;
    bool hardwareBin, highSpeed;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ClassCase. Without it a failing case is printed as raw bytes.
void PrintTo(const ClassCase &c, std::ostream *os) { *os << c.className; }

// Uncooled and cooled classes come in pairs that swap the cooler for the guide port. The ORQK21
// pair differs further: the Pro reports half the width and height, and its own white balance
// defaults.
const ClassCase kClasses[] = {
    {"CCameraK19MC", "QVX ORQK19MC", 5320, 3956, 3.3, 12, 4, false, true, 240, 120, 80, 8, 52, 95, false, false},
    {"CCameraK19MC_Pro", "QVX ORQK19MC Pro", 5320, 3956, 3.3, 12, 4, true, false, 240, 120, 80, 8, 52, 95, false, false},
    {"CCameraK20MC", "QVX ORQK20MC", 6032, 4032, 3.91, 14, 2, false, true, 480, 200, 240, 1, 52, 95, true, false},
    {"CCameraK20MC_Pro", "QVX ORQK20MC Pro", 6032, 4032, 3.91, 14, 2, true, false, 480, 200, 240, 1, 52, 95, true, false},
    {"CCameraK21MC", "QVX ORQK21MC", 1456, 1088, 3.45, 12, 2, false, true, 480, 200, 120, 1, 60, 99, false, true},
    {"CCameraK21MC_Pro", "QVX ORQK21MC Pro", 728, 544, 3.45, 12, 2, true, false, 480, 200, 120, 1, 50, 50, false, true},
};

class ReloadClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ReloadClasses, ReportWhatTheyAre) {
    const ClassCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &i = rig.info;
    orq::test::ExpectIdentity(i, {c.name, c.maxWidth, c.maxHeight, c.pixelUm, c.adcBits, true, 0, c.cooled, c.guidePort});
    EXPECT_EQ(i.IsUSB3Camera, 1);
    EXPECT_EQ(i.HasTrigger, 0);
    // Checks all four slots, so a bin above maxBin has to read 0 rather than be left out of the
    // comparison.
    for (int b = 1; b <= 4; ++b) EXPECT_EQ(i.SupportedBins[b - 1], b <= c.maxBin ? b : 0) << b;
    EXPECT_EQ(i.SupportedImageTypes[0], RAW8);
    EXPECT_EQ(i.SupportedImageTypes[1], RGB24);
    EXPECT_EQ(i.SupportedImageTypes[2], Y8);
    EXPECT_EQ(i.SupportedImageTypes[3], RAW16);

    ORQControlCaps caps{};
    // The offer is asserted before its caps are read: the one caps variable serves all the
    // controls here, and a missing control could otherwise be judged by the values of the one
    // before it.
    ASSERT_TRUE(rig.Offers(Gain, &caps));
    EXPECT_EQ(caps.Max, c.gainMax);
    EXPECT_EQ(caps.Default, c.gainDefault);
    ASSERT_TRUE(rig.Offers(Offset, &caps));
    EXPECT_EQ(caps.Max, c.offsetMax);
    EXPECT_EQ(caps.Default, c.offsetDefault);
    ASSERT_TRUE(rig.Offers(WB_R, &caps));
    EXPECT_EQ(caps.Default, c.wbR);
    ASSERT_TRUE(rig.Offers(WB_B, &caps));
    EXPECT_EQ(caps.Default, c.wbB);
    ASSERT_TRUE(rig.Offers(BandWidth, &caps));
    EXPECT_EQ(caps.Min, 40);
    EXPECT_EQ(caps.Max, 100);
    EXPECT_EQ(caps.CanAuto, 1);
    ASSERT_TRUE(rig.Offers(Exposure, &caps));
    EXPECT_EQ(caps.Min, 32);
    // Microseconds, so 2000 seconds, which still fits the signed 32 bits a control value is passed
    // in.
    EXPECT_EQ(caps.Max, 2000000000);
    EXPECT_EQ(rig.Offers(HardwareBin), c.hardwareBin);
    EXPECT_EQ(rig.Offers(HighSpeedMode), c.highSpeed);
    EXPECT_FALSE(rig.Offers(Gamma));
    EXPECT_EQ(rig.Offers(CoolerOn), c.cooled);
}

INSTANTIATE_TEST_SUITE_P(Table, ReloadClasses, ::testing::ValuesIn(kClasses),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Regions --------------------------------------------------------------------------------------

struct RegionCase {
    const char *name;
    const char *className;
    bool hardwareBin;
    // Width and height are in binned pixels, as ORQSetROIFormat takes them: 1768 x 1318 at bin 3
    // covers 5304 x 3954 sensor pixels.
    int width, height, bin, type;
    bool accepted;
};
void PrintTo(const RegionCase &c, std::ostream *os) { *os << c.name; }

class ReloadRegions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(ReloadRegions, AreTakenOrRefusedWhole) {
    const RegionCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    // Hardware binning has to be on before the region is tried, because it changes which widths
    // are taken: the ORQK20 takes 1508 at bin 2 in software and refuses it in hardware.
    if (c.hardwareBin) {
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    }
    ExpectRegionTakenOrRefusedWhole(rig, c.width, c.height, c.bin, c.type, c.accepted);
}

// The widths follow a grid of 8. In software bin the unbinned width has to meet it: 1508 x 2 =
// 3016 = 8 x 377 is taken. In hardware bin the binned width itself has to: 1508 is not a multiple
// of 8 and is refused, while 1504 = 8 x 188 is taken. At bin 1, 644 fails the same rule. The
// remaining refusals are a frame larger than the class reports, a bin above its maximum and an odd
// height.
INSTANTIATE_TEST_SUITE_P(
    Table, ReloadRegions,
    ::testing::Values(RegionCase{"K19FullFrame", "CCameraK19MC", false, 5320, 3956, 1, RAW8, true},
                      RegionCase{"K19Bin3", "CCameraK19MC", false, 1768, 1318, 3, RAW16, true},
                      RegionCase{"K19Bin4", "CCameraK19MC_Pro", false, 640, 480, 4, RGB24, true},
                      RegionCase{"K19TooWide", "CCameraK19MC", false, 5328, 3956, 1, RAW8, false},
                      RegionCase{"K19Bin5", "CCameraK19MC", false, 320, 240, 5, RAW8, false},
                      RegionCase{"K19OddBinnedHeight", "CCameraK19MC", false, 640, 481, 1, RAW8, false},
                      RegionCase{"K19WidthOffTheGrid", "CCameraK19MC", false, 644, 480, 1, RAW8, false},
                      RegionCase{"K20Bin3", "CCameraK20MC", false, 640, 480, 3, RAW8, false},
                      RegionCase{"K20Bin2Soft", "CCameraK20MC", false, 1508, 1008, 2, RAW8, true},
                      RegionCase{"K20Bin2HardwareWidthRule", "CCameraK20MC_Pro", true, 1508, 1008, 2, RAW8, false},
                      RegionCase{"K20Bin2Hardware", "CCameraK20MC_Pro", true, 1504, 1008, 2, RAW8, true},
                      RegionCase{"K21FullFrame", "CCameraK21MC", false, 1456, 1088, 1, RAW16, true},
                      RegionCase{"K21ProRefusesTheUncooledFrame", "CCameraK21MC_Pro", false, 1456, 1088, 1, RAW8, false},
                      RegionCase{"K21ProFullFrame", "CCameraK21MC_Pro", false, 728, 544, 1, RAW8, true},
                      RegionCase{"K21Bin3", "CCameraK21MC", false, 320, 240, 3, RAW8, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The worked values at 10 ms full frame (USB 3 host, automatic bandwidth) ----------------------

struct TimingCase {
    const char *className;
    // Where the sensor keeps its shutter line, and how many bytes wide it is: two on the ORQK19
    // and ORQK20, three on the ORQK21.
    uint16_t ssh1Reg;
    int ssh1Bytes;
    // pkg is the line length in FPGA clocks, 20 to the microsecond (255 clocks are 12.75 us), vmax
    // the frame length in lines, and ssh1 the line at which the exposure begins. A later start
    // therefore means a shorter exposure.
    uint32_t pkg, vmax, ssh1;
    int imgType = RAW8;
    // CCameraK20MC_Pro has four rows, and GoogleTest refuses a suite with two tests of the same
    // name, so its extra rows bring their own.
    const char *name = nullptr;  // the test's name where the class has more than one row
    // Divides the reported maximum size, so it must leave a region the class takes: 6032 x 4032 at
    // bin 2 gives 3016 x 2016.
    int bin = 1;                 // of the full sensor
    bool hardwareBin = false;
};
void PrintTo(const TimingCase &c, std::ostream *os) { *os << (c.name ? c.name : c.className); }

class ReloadTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(ReloadTiming, TenMillisecondsFullFrame) {
    const TimingCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    // Comes before the region and the exposure, since the line length and the unit the shutter
    // counts in both depend on the readout mode.
    if (c.hardwareBin) {
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    }
    ASSERT_EQ(ORQSetROIFormat(rig.id, rig.info.MaxWidth / c.bin, rig.info.MaxHeight / c.bin, c.bin, c.imgType),
              Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    // The automatic bandwidth is left as the camera opens with it, so a change to that default
    // moves the line lengths and, through them, the shutter values below.
    EXPECT_EQ(rig.Fpga(19, 2), c.pkg);
    // The frame keeps its readout length while the exposure fits in it and grows when it does not.
    // On the cooled ORQK21 a line is 104 / 20 = 5.2 us, so 10 ms needs over 1900 lines against a
    // readout of 586, and VMAX rises to 1936.
    EXPECT_EQ(rig.Fpga(16, 3), c.vmax);
    // ORQK19: 10000 us / 14.4 us = 694 lines, and 4056 - 694 - 3 = 3359. The ORQK20 counts its
    // shutter in pairs of lines: cooled, 10000 / 12.75 = 784 and (4106 - 784 - 1) / 2 = 1660. In
    // hardware bin 2 the same sum uses binned lines of 13 us and half of VMAX: (2090 - 769 - 1) /
    // 2 = 660.
    EXPECT_EQ(rig.Sensor(c.ssh1Reg, c.ssh1Bytes), c.ssh1);
}

// Line lengths: the uncooled cameras stretch the line until the frame fits the link (ORQK21 at
// its automatic 80 %), the cooled ones keep the shortest line and let the frame memory pace it
// (the ORQK20's shortest is longer for 16-bit output and shorter in hardware bin 2 with 8 bits;
// binned, its shutter counts lines of the binned readout, two of the FPGA's, and VMAX is doubled).
INSTANTIATE_TEST_SUITE_P(Table, ReloadTiming,
                         ::testing::Values(TimingCase{"CCameraK19MC", 0x0207, 2, 288, 4056, 3359},
                                           TimingCase{"CCameraK19MC_Pro", 0x0207, 2, 288, 4056, 3359},
                                           TimingCase{"CCameraK20MC", 0x0007, 2, 303, 4106, 1722},
                                           TimingCase{"CCameraK20MC_Pro", 0x0007, 2, 255, 4106, 1660},
                                           TimingCase{"CCameraK20MC_Pro", 0x0007, 2, 350, 4106, 1767, RAW16,
                                                      "K20ProRaw16"},
                                           TimingCase{"CCameraK20MC_Pro", 0x0007, 2, 130, 4180, 660, RAW8,
                                                      "K20ProHardwareBin2", 2, true},
                                           TimingCase{"CCameraK20MC_Pro", 0x0007, 2, 350, 4180, 902, RAW16,
                                                      "K20ProHardwareBin2Raw16", 2, true},
                                           TimingCase{"CCameraK21MC", 0x308D, 3, 195, 1130, 106},
                                           TimingCase{"CCameraK21MC_Pro", 0x308D, 3, 104, 1936, 16}),
                         [](const auto &info) {
                             // A row without a name of its own goes by its class, which works as
                             // long as at most one row of a class leaves it out.
                             return std::string(info.param.name ? info.param.name : info.param.className);
                         });

// In hardware bin 2 an exposure shorter than the binned readout's frame keeps that frame: on a
// 1024 x 768 region (842 binned lines of two FPGA lines each) the frame rate is the binned
// readout's, 91 frames a second, at 1 and at 7 ms (7 ms is longer than 842 single lines), and
// the exposure is the one set.
TEST(ReloadTimingBinned, ShortExposuresKeepTheBinnedFrame) {
    ReloadRig rig("CCameraK20MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1024, 768, 2, RAW8), Success);
    for (int32_t us : {1000, 7000}) {
        SCOPED_TRACE(us);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
        const double period = rig.sim->ProgrammedFramePeriodUs();
        // 842 binned lines x 2 x 6.5 us = 10946 us, or 91.4 frames a second. Had the 7 ms exposure
        // been compared with 842 single lines (5473 us), the frame would have been stretched
        // without need.
        EXPECT_NEAR(1e6 / period, 91.0, 1.0) << period << " us";
        EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), us, us * 0.01);
    }
}

// ---- Gain codes ----------------------------------------------------------------------------------

struct GainCase {
    const char *name;
    const char *className;
    int gain;
    uint16_t codeReg;
    uint32_t code;
    // What the control reads back: the gain asked for, limited to the class's maximum.
    int storedGain;
};
void PrintTo(const GainCase &c, std::ostream *os) { *os << c.name; }

class ReloadGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(ReloadGain, WritesTheSensorCode) {
    const GainCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, c.gain, 0), Success);
    // The read-back and the register are checked together, so a gain above the maximum has to be
    // limited before the code is worked out. Asking for 300 on the ORQK19 stores 240 and writes
    // the code of 240.
    EXPECT_EQ(rig.Control(Gain), c.storedGain);
    EXPECT_EQ(rig.Sensor(c.codeReg), c.code);
}

// The ORQK19 and ORQK20 codes match 4095 x (1 - 10^(-gain / 200)) rounded down: gain 200 gives
// 4095 x 0.9 = 3685. Above 300 the ORQK20 takes digital steps worth 60 each and leaves the rest to
// the analogue code, so 301 becomes one step plus 241, code 3839, and 480 becomes three steps plus
// 300, code 3965 again. The ORQK21 row shows the gain written as it is. K19GainTwice reads a
// second register that has to carry the same code.
INSTANTIATE_TEST_SUITE_P(Table, ReloadGain,
                         ::testing::Values(GainCase{"K19Gain100", "CCameraK19MC", 100, 0x0275, 2800, 100},
                                           GainCase{"K19GainTwice", "CCameraK19MC", 100, 0x0277, 2800, 100},
                                           GainCase{"K19GainAboveMax", "CCameraK19MC_Pro", 300, 0x0275, 3836, 240},
                                           GainCase{"K20Analogue200", "CCameraK20MC", 200, 0x001D, 3685, 200},
                                           GainCase{"K20Analogue300", "CCameraK20MC", 300, 0x001D, 3965, 300},
                                           GainCase{"K20FirstDigitalStep", "CCameraK20MC", 301, 0x001D, 3839, 301},
                                           GainCase{"K20Max", "CCameraK20MC_Pro", 480, 0x001D, 3965, 480},
                                           GainCase{"K21Gain480Clamped", "CCameraK21MC", 500, 0x3204, 480, 480}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReloadGainSteps, OrqK20DigitalStepsAreSixteenPerDoubling) {
    ReloadRig rig("CCameraK20MC");
    ASSERT_TRUE(rig.opened);
    // One step covers 60 gain units above 300, rounded up: 301 already needs the first and 420
    // ends the second. 600 is limited to 480 and so stays on the third. The first pair is written
    // out because the element type is deduced from it; the bare braces after it convert to that
    // type.
    for (const auto &[gain, step] : {std::pair{300, 0x00}, {301, 0x10}, {420, 0x20}, {480, 0x30}, {600, 0x30}}) {
        ASSERT_EQ(ORQSetControlValue(rig.id, Gain, gain, 0), Success);
        EXPECT_EQ(rig.Sensor(0x0056, 1), static_cast<uint32_t>(step)) << gain;
        EXPECT_EQ(rig.Sensor(0x003F, 1), 0u);
    }
}

// ---- Window starts -------------------------------------------------------------------------------

TEST(ReloadStart, OrqK19CentresAndStartsOnOddLines) {
    ReloadRig rig("CCameraK19MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 2, RAW8), Success);
    int32_t x = 0, y = 0;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    // Centred, then moved down onto the mosaic's grid of 4 rows (the software bins this colour frame).
    EXPECT_EQ(x * 2, 2020);
    EXPECT_EQ(y * 2, 1496);
    // The first line register is the sensor row plus 51: 1496 + 51 = 1547. An even row always
    // gives an odd line.
    EXPECT_EQ(rig.Sensor(0x020E), 1547u);
    EXPECT_EQ(rig.Fpga(2, 2), 2020u + 52);
    EXPECT_EQ(rig.Fpga(6, 2), 24u);
    // The sensor is given the unbinned height, 480 x 2, because the binning happens in software.
    EXPECT_EQ(rig.Sensor(0x0210), 960u);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, 0, 1), Success);
    EXPECT_EQ(rig.Sensor(0x020E), 51u);
    ASSERT_EQ(ORQSetStartPos(rig.id, 5, 2), Success);
    EXPECT_EQ(rig.Sensor(0x020E), 53u);
    // Column 5 is moved down to 4 before the fixed 52 is added.
    EXPECT_EQ(rig.Fpga(2, 2), 4u + 52);
}

TEST(ReloadStart, OrqK20PlacesBinnedAndFullWindows) {
    ReloadRig rig("CCameraK20MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1000, 800, 2, RAW8), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, 500, 250), Success);  // binned pixels: sensor (1000, 500)
    // In hardware bin the FPGA counts columns in binned pixels, and its fixed offset is halved as
    // well: 500 + 26. The unbinned window further down gets 1000 + 52.
    EXPECT_EQ(rig.Fpga(2, 2), 526u);
    EXPECT_EQ(rig.Fpga(6, 2), 54u);
    // Sensor row 500 plus 24 in binned readout. The same row without binning is programmed as 526,
    // so the offset belongs to the mode and has to be worked out again when the mode changes.
    EXPECT_EQ(rig.Sensor(0x000A), 524u);
    EXPECT_EQ(rig.Sensor(0x000C), 800u);  // the sensor delivers the binned window
    EXPECT_EQ(rig.Sensor(0x0000, 1) & 0x38u, 0x38u);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 0, 0), Success);
    // Turning the control off has to put the sensor back into normal readout at once, before a new
    // region is set.
    EXPECT_EQ(rig.Sensor(0x0000, 1) & 0x38u, 0u);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, 1000, 500), Success);
    EXPECT_EQ(rig.Fpga(2, 2), 1052u);
    EXPECT_EQ(rig.Fpga(6, 2), 63u);
    EXPECT_EQ(rig.Sensor(0x000A), 526u);
}

TEST(ReloadStart, OrqK21CropsOnTheSensor) {
    ReloadRig rig("CCameraK21MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    // Centred by the region call itself: (1456 - 640) / 2 = 408 and (1088 - 480) / 2 = 304. The
    // four registers hold the column, the row, the width and the height.
    EXPECT_EQ(rig.Sensor(0x3310), 408u);
    EXPECT_EQ(rig.Sensor(0x3312), 304u);
    EXPECT_EQ(rig.Sensor(0x3314), 640u);
    EXPECT_EQ(rig.Sensor(0x3316), 480u);
    // A negative column is raised to 0 and row 7 moved down to 4. The call still succeeds, so a
    // caller learns the position in use by reading it back.
    ASSERT_EQ(ORQSetStartPos(rig.id, -3, 7), Success);
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 4);
    EXPECT_EQ(rig.Sensor(0x3312), 4u);
    EXPECT_EQ(rig.Sensor(0x3008, 1), 0u);  // hold released
}

// ---- Exposure ------------------------------------------------------------------------------------

TEST(ReloadExposure, LongModeFollowsTheExposure) {
    ReloadRig rig("CCameraK19MC");
    ASSERT_TRUE(rig.opened);
    // Below the minimum of 32 us, so the value is raised and the call still succeeds.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10, 0), Success);
    EXPECT_EQ(rig.Control(Exposure), 32);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    EXPECT_TRUE(rig.FpgaBit(0, 6));
    EXPECT_TRUE(rig.FpgaBit(0, 7));
    EXPECT_EQ(rig.Sensor(0x0207), 8u);  // the thread times it: a frame of n + 8 lines, SSH1 8
    // One microsecond under the limit of a second. Both bits have to clear again, or the camera
    // would stay in long mode after a single long exposure.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 999999, 0), Success);
    EXPECT_FALSE(rig.FpgaBit(0, 6));
    EXPECT_FALSE(rig.FpgaBit(0, 7));
}

TEST(ReloadExposure, OrqK21ExtendedExposureBeyondAFrameAndATenth) {
    ReloadRig rig("CCameraK21MC_Pro");
    ASSERT_TRUE(rig.opened);
    // F is 586 lines (the 544 rows plus 42) of 5.2 us. An exposure of exactly F plus 100 ms still
    // uses the ordinary mode; one microsecond more switches to the extended one.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 3047 + 100000, 0), Success);  // F = 3047 at 104 clocks
    EXPECT_EQ(rig.Sensor(0x3024, 1), 0u);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 3047 + 100001, 0), Success);
    EXPECT_EQ(rig.Sensor(0x3024, 1), 1u);
    EXPECT_EQ(rig.Sensor(0x40CC), 544u + 83);
    EXPECT_EQ(rig.Sensor(0x40D0), 544u + 83);
    EXPECT_EQ(rig.Sensor(0x40CE), 1u);
    EXPECT_EQ(rig.Sensor(0x309C, 1), 0x2Cu);
    EXPECT_EQ(rig.Sensor(0x40C9, 1), 0xFFu);
}

// The cooled ORQK20 times a long exposure itself and runs its sensor on short frames meanwhile.
struct LongFrameCase {
    const char *className;
    uint32_t vmax;
};
void PrintTo(const LongFrameCase &c, std::ostream *os) { *os << c.className; }

class ReloadLongFrame : public ::testing::TestWithParam<LongFrameCase> {};

TEST_P(ReloadLongFrame, At60Seconds) {
    ReloadRig rig(GetParam().className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 60000000, 0), Success);
    // The cooled camera's frame is F plus 10 ms: 62351 / 12.75 = 4890 whole lines, plus 2. The
    // uncooled one puts the full minute into the frame, 3960396 + 2 lines, which fits the
    // register's three bytes.
    EXPECT_EQ(rig.Fpga(16, 3), GetParam().vmax);
    // The control still reports the whole minute, however short the frames the sensor runs on.
    EXPECT_EQ(rig.Control(Exposure), 60000000);
}

// Full frame: F = 52351 us at 255 clocks (12.75 us lines) on the cooled camera, 15.15 us lines
// on the uncooled one.
INSTANTIATE_TEST_SUITE_P(Table, ReloadLongFrame,
                         ::testing::Values(LongFrameCase{"CCameraK20MC_Pro", static_cast<uint32_t>(62351 / 12.75f) + 2},
                                           LongFrameCase{"CCameraK20MC", static_cast<uint32_t>(60000000 / 15.15f) + 2}),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Tables, saved settings, values before the first open --------------------------------------

TEST(ReloadTables, HaveTheirStatedLengths) {
    // The lengths are fixed on purpose: an entry added to or dropped from a table has to be
    // matched here.
    EXPECT_EQ(K19StartupTable().size(), 74u);
    EXPECT_EQ(K20StartupTable().size(), 91u);
    EXPECT_EQ(K21StartupTable().size(), 49u);
    EXPECT_EQ(K21ProStartupTable().size(), 48u);
    EXPECT_EQ(K20NormalModeTable().size(), 55u);
    EXPECT_EQ(K20Bin2ModeTable().size(), 55u);
    EXPECT_EQ(K21NormalModeTable().size(), 10u);
    EXPECT_EQ(K21HighSpeedModeTable().size(), 10u);
    EXPECT_EQ(K19StartupTable()[0].reg, kSleepReg);
    EXPECT_EQ(K19StartupTable()[27].reg, 0x025A);
    EXPECT_EQ(K20Bin2ModeTable()[0].value, 0x38);
    EXPECT_EQ(K20NormalModeTable()[0].value, 0);
    // Both modes write the same registers in the same order, so switching either way replaces what
    // the other wrote. A register listed in one table alone would keep its old value after the
    // switch.
    for (size_t i = 0; i < K20NormalModeTable().size(); ++i)
        EXPECT_EQ(K20NormalModeTable()[i].reg, K20Bin2ModeTable()[i].reg) << i;
}

// Builds a camera from its factory row without opening it, and hands ownership to the caller. The
// fatal assertions need a function returning void, so a class that is not found is recorded with
// ADD_FAILURE and returned as null, which the callers assert on.
std::unique_ptr<CCameraBase> Make(const std::string &className) {
    for (const api::FactoryRow &row : FactoryRows())
        if (row.pid == ProductIdOfClass(className)) return std::unique_ptr<CCameraBase>(row.make());
    ADD_FAILURE() << className;
    return nullptr;
}

TEST(ReloadSettings, HardwareBinFlagIsKeptOnlyWhereTheSensorBins) {
    // Declared ahead of the cameras so that it outlives them all.
    orq::test::TempUserFolders folders;
    for (const char *cls : {"CCameraK21MC", "CCameraK19MC", "CCameraK20MC"}) {
        {
            // The inner scope destroys this camera before the next is made, so the second can know
            // these values only from what was saved.
            auto cam = Make(cls);
            ASSERT_TRUE(cam);
            // Set directly on the members, past the checks of the control calls, so that a flag
            // the sensor has no use for and an offset far above any maximum reach SaveSetting.
            cam->bHardwareBin = true;
            cam->iOffset = 100000;
            cam->SaveSetting();
        }
        auto cam = Make(cls);
        ASSERT_TRUE(cam);
        // Read straight after construction: the saved values have to be back, and corrected for
        // the class, before any open.
        EXPECT_EQ(cam->bHardwareBin.load(), std::string(cls) == "CCameraK20MC") << cls;
        EXPECT_LE(cam->iOffset.load(), cam->iOffsetMax) << cls;
    }
}

TEST(ReloadSettings, BandwidthBeforeTheFirstOpenUsesTheUsb2Rate) {
    orq::test::TempUserFolders folders;
    auto cam = Make("CCameraK19MC");
    ASSERT_TRUE(cam);
    ReloadState *st = StateOf(cam.get());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->iUsbRate.load(), kUsb2Rate);
    ASSERT_TRUE(cam->SetFPSPerc(80, false));
    // 288 is the ORQK19's full-frame line on a USB 3 host, so the slower rate has to give a longer
    // one. The upper bound keeps it within the two bytes of the line length register and below
    // their largest value.
    EXPECT_GT(cam->iPkg.load(), 288);
    EXPECT_LT(cam->iPkg.load(), 0xFFFF);
}

}  // namespace
}  // namespace orq::reload::test
