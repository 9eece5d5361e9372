// The nine classes of the ORQK29 design (ORQK29, ORQK30, ORQK31, ORQK46, ORQK47) through the
// exported functions on simulated cameras: what each reports, its gain presets, regions, the
// registers of the worked cases, frames against the pattern, long snaps with their log lines and
// the short handling of incomplete frames.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/unit/ReloadTestSupport.h"

namespace orq::reload::test {
namespace {

// Drives simulated cameras through the exported ORQ functions and compares their answers, register
// values and log lines with tables of expected numbers. The parameterised tests take one row of
// such a table, open a ReloadRig for the row's class, make a few ORQSet or ORQStart calls and then
// read the sensor and FPGA registers back through the rig. No camera state passes between tests,
// because a test builds its own rig. Where log lines matter, a LogCapture is created just before
// the calls of interest, so earlier set-up lines don't count.
struct ClassCase {
    const char *className;
    const char *name;
    int maxWidth, maxHeight;
    double pixelUm;
    bool colour, cooled, guidePort;
    int gainMax, offsetMax;
    int offLow, offUnity, unity, high, offHigh;
};
// GoogleTest finds PrintTo through the type's namespace and uses it to show the parameter of a
// failing test; without it the struct would be dumped as raw bytes.
void PrintTo(const ClassCase &c, std::ostream *os) { *os << c.className; }

// Rows are filled by position, and the last five numbers mix gains with offsets: offset at low
// gain, offset at unity gain, unity gain, high gain, offset at high gain. In the first row, 10,
// 10, 272, 380, 20 means unity gain 272 with offset 10 and high gain 380 with offset 20. All five
// are int, so a swapped pair still compiles.
const ClassCase kClasses[] = {
    {"CCameraK29MM", "QVX ORQK29MM", 1632, 1248, 4.5, false, false, true, 480, 120, 10, 10, 272, 380, 20},
    {"CCameraK29MM_Pro", "QVX ORQK29MM Pro", 1632, 1248, 4.5, false, true, false, 480, 120, 1, 4, 100, 240, 10},
    {"CCameraK30MC", "QVX ORQK30MC", 1608, 1104, 9.0, true, false, true, 350, 10, 10, 10, 140, 350, 10},
    {"CCameraK30MM", "QVX ORQK30MM", 1608, 1104, 9.0, false, false, true, 350, 10, 10, 10, 140, 350, 10},
    {"CCameraK30MM_Pro", "QVX ORQK30MM Pro", 1608, 1104, 9.0, false, true, false, 350, 10, 10, 10, 140, 350, 10},
    {"CCameraK31MM_Mini", "QVX ORQK28MM Mini", 816, 624, 9.0, false, false, true, 600, 120, 1, 4, 272, 385, 10},
    {"CCameraK31MM_Pro", "QVX ORQK31MM Pro", 816, 624, 9.0, false, true, false, 600, 120, 1, 4, 272, 385, 10},
    {"CCameraK46MM_Pro", "QVX ORQK46MM Pro", 1280, 1024, 5.0, false, true, false, 420, 400, 10, 25, 100, 180, 25},
    {"CCameraK47MM_Pro", "QVX ORQK47MM Pro", 656, 520, 5.0, false, true, false, 420, 400, 10, 25, 100, 180, 25},
};

class ReloadK29Classes : public ::testing::TestWithParam<ClassCase> {};

// Checks the static description first and the control limits last, because the limit checks
// overwrite gain and offset and the presets are read before that.
TEST_P(ReloadK29Classes, ReportWhatTheyAre) {
    const ClassCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &i = rig.info;
    // The mono classes are expected to report GRBG as their Bayer pattern although they have no
    // colour filter to describe; only the colour class reports RGGB.
    orq::test::ExpectIdentity(
        i, {c.name, c.maxWidth, c.maxHeight, c.pixelUm, 12, c.colour, c.colour ? RGGB : GRBG, c.cooled, c.guidePort});
    EXPECT_EQ(i.SupportedBins[0], 1);
    EXPECT_EQ(i.SupportedBins[1], 2);
    // A zero ends the list of bins, so this line also proves that bin 3 is not offered, in step
    // with the refused K29Bin3 region below.
    EXPECT_EQ(i.SupportedBins[2], 0);
    EXPECT_EQ(i.SupportedImageTypes[0], RAW8);
    EXPECT_EQ(i.SupportedImageTypes[1], c.colour ? RGB24 : RAW16);

    // A fatal assertion inside a helper returns only from the helper. The wrapper makes this test
    // stop as well, instead of running on after a failed preset check.
    ASSERT_NO_FATAL_FAILURE(orq::test::ExpectReportedPresets(
        rig.id, {.lowGain = 0, .unityGain = c.unity, .highGain = c.high, .lowOffset = c.offLow,
                 .unityOffset = c.offUnity, .highOffset = c.offHigh}));

    // An oversized value is not an error: the setter answers Success and stores the class maximum,
    // so 100000 reads back as 480 on CCameraK29MM.
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 100000, 0), Success);
    EXPECT_EQ(rig.Control(Gain), c.gainMax);
    ASSERT_EQ(ORQSetControlValue(rig.id, Offset, 100000, 0), Success);
    EXPECT_EQ(rig.Control(Offset), c.offsetMax);
    // The sensor receives ten times the clamped offset: 120 becomes 1200, 400 becomes 4000 and 10
    // becomes 100.
    EXPECT_EQ(rig.Sensor(0x35C0), static_cast<uint32_t>(c.offsetMax * 10));
}

// The class name becomes the test name, and GoogleTest needs these unique within a suite, so a
// class can have one row here. Tables that use a class more than once carry a separate name field,
// which must hold letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReloadK29Classes, ::testing::ValuesIn(kClasses),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Regions -------------------------------------------------------------------------------------

struct RegionCase {
    const char *name;
    const char *className;
    int width, height, bin, type;
    bool accepted;
    uint32_t sensorHeight;  // 0x3126 when accepted
    int storedWidth = 0, storedHeight = 0;  // what ORQGetROIFormat reports when it differs from the request
};
void PrintTo(const RegionCase &c, std::ostream *os) { *os << c.name; }

class ReloadK29Regions : public ::testing::TestWithParam<RegionCase> {};

// A request is either taken, with the registers following it, or refused with the previous region
// left as it was. The format is read back in both cases, so a refusal that changed only the width
// or only the height would be caught.
TEST_P(ReloadK29Regions, AreTakenOrRefusedWhole) {
    const RegionCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    const ORQErrorCode r = ORQSetROIFormat(rig.id, c.width, c.height, c.bin, c.type);
    int32_t w = 0, h = 0, b = 0, t = 0;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &b, &t), Success);
    if (c.accepted) {
        ASSERT_EQ(r, Success);
        // Zero in the stored fields means that the request is kept as is. The substitution is done
        // separately for width and height.
        const int storedW = c.storedWidth ? c.storedWidth : c.width, storedH = c.storedHeight ? c.storedHeight : c.height;
        EXPECT_EQ(w, storedW);
        EXPECT_EQ(h, storedH);
        // The sensor may read more lines than the FPGA passes on, so the two heights are checked
        // apart. For 1100 lines on CCameraK30MM the sensor gets 1104 and the FPGA 1100; for 624
        // lines at bin 2 on CCameraK29MM_Pro the sensor gets 1252 and the FPGA 624 * 2 = 1248.
        EXPECT_EQ(rig.Sensor(0x3126), c.sensorHeight);
        EXPECT_EQ(rig.Sensor(0x3124), static_cast<uint32_t>(storedW * c.bin));
        EXPECT_EQ(rig.Fpga(8, 2), static_cast<uint32_t>(storedH * c.bin));
    } else {
        EXPECT_NE(r, Success);
        // The rig starts out with the full frame, so a refused request must still show the maximum
        // size.
        EXPECT_EQ(w, rig.info.MaxWidth);
        EXPECT_EQ(h, rig.info.MaxHeight);
    }
    // The message check is tied to the name of the row, so renaming that row silently drops it.
    // 1244 is 155.5 * 8, which puts it off the 8-line grid.
    if (std::string(c.name) == "K29HeightOffTheGrid") {
        EXPECT_TRUE(log.Contains("Failed to set height: 1244, the height must be multiple of 8\n"));
    }
}

// The ORQK46 rows at bin 2 show two steps. Width 638 is refused outright, while 636 x 511 is
// accepted but cut down to 632 x 510, which gives 1264 x 1020 on the sensor. The cut can also end
// in a refusal: 4 x 1 has nothing left after it. The zeros after false are placeholders, since the
// sensor height is not compared for a refused region.
INSTANTIATE_TEST_SUITE_P(
    Table, ReloadK29Regions,
    ::testing::Values(RegionCase{"K29HeightOffTheGrid", "CCameraK29MM", 1632, 1244, 1, RAW8, false, 0},
                      RegionCase{"K29Bin2Raw16", "CCameraK29MM_Pro", 816, 624, 2, RAW16, true, 1252},
                      RegionCase{"K29Bin3", "CCameraK29MM", 320, 240, 3, RAW8, false, 0},
                      RegionCase{"K30HeightRoundedUpOnTheSensor", "CCameraK30MM", 1608, 1100, 1, RAW8, true, 1104},
                      RegionCase{"K31HeightRoundedUpOnTheSensor", "CCameraK31MM_Pro", 816, 620, 1, RAW8, true, 624},
                      RegionCase{"K46Bin2OffTheGridIsNarrowed", "CCameraK46MM_Pro", 636, 511, 2, RAW8, true, 1020, 632, 510},
                      RegionCase{"K46Bin2WidthOffTheGrid", "CCameraK46MM_Pro", 638, 512, 2, RAW8, false, 0},
                      RegionCase{"K46Bin2NarrowedToNothing", "CCameraK46MM_Pro", 4, 1, 2, RAW8, false, 0},
                      RegionCase{"K46Bin2OnTheGrid", "CCameraK46MM_Pro", 632, 510, 2, RAW8, true, 1020},
                      RegionCase{"K47FullFrame", "CCameraK47MM_Pro", 656, 520, 1, RAW16, true, 520}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReloadK29Start, CentredOnTheGridAndClampedToTheEdge) {
    ReloadRig rig("CCameraK30MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1608, 1100, 1, RAW8), Success);
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);  // the centre offset 2 comes down to the 8-line grid
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    // Start positions are rounded down to the grid: 7 becomes 0 and 15 becomes 8.
    ASSERT_EQ(ORQSetStartPos(rig.id, 7, 15), Success);
    EXPECT_EQ(rig.Sensor(0x3120), 0u);
    EXPECT_EQ(rig.Sensor(0x3122), 8u);
    // A start that would push the region over the edge is moved back and still reports Success.
    // With 640 x 480 out of 1608 x 1104 the last possible start is 968, 624.
    ASSERT_EQ(ORQSetStartPos(rig.id, 1500, 1000), Success);
    EXPECT_EQ(rig.Sensor(0x3120), 1608u - 640);
    EXPECT_EQ(rig.Sensor(0x3122), 1104u - 480);
}

// ---- The worked values at 10 ms full frame and the gain codes --------------------------------------

struct TimingCase {
    const char *className;
    uint32_t pkg, vmax, ssh1, fpgaYOffset;
};
void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.className; }

class ReloadK29Timing : public ::testing::TestWithParam<TimingCase> {};

// The four timing values depend on each other. The distance from SSH1 to the frame length follows
// the exposure: on the ORQK46 it is 2086 - 1420 = 666 lines, and 10 ms over 666 lines is about 15
// us a line at line length 300. A changed line length therefore moves SSH1 too, and on the
// stretched frames also the frame length.
TEST_P(ReloadK29Timing, TenMillisecondsFullFrame) {
    const TimingCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(rig.info.MaxWidth, rig.info.MaxHeight, 10000));
    EXPECT_EQ(rig.Fpga(19, 2), c.pkg);
    EXPECT_EQ(rig.Fpga(16, 3), c.vmax);
    EXPECT_EQ(rig.Sensor(0x3240, 3), c.ssh1);
    EXPECT_EQ(rig.Fpga(6, 2), c.fpgaYOffset);
    EXPECT_EQ(rig.Sensor(0x3034, 1), 0u);  // hold released
}

// ORQK30 and ORQK47 frames are shorter than 10 ms: the sensor frame is stretched (SSH1 12 or 15);
// the mini camera without frame memory stretches its line to fit the link at 80 %.
INSTANTIATE_TEST_SUITE_P(Table, ReloadK29Timing,
                         ::testing::Values(TimingCase{"CCameraK29MM", 560, 1352, 996, 21},
                                           TimingCase{"CCameraK30MC", 142, 1419, 12, 33},
                                           TimingCase{"CCameraK31MM_Pro", 175, 1368, 226, 21},
                                           TimingCase{"CCameraK31MM_Mini", 218, 1368, 452, 21},
                                           TimingCase{"CCameraK46MM_Pro", 300, 2086, 1420, 21},
                                           TimingCase{"CCameraK47MM_Pro", 249, 814, 15, 21}),
                         [](const auto &info) { return std::string(info.param.className); });

struct GainCase {
    const char *name;
    const char *className;
    int gain;
    uint32_t code, rangeSwitch;
};
void PrintTo(const GainCase &c, std::ostream *os) { *os << c.name; }

class ReloadK29Gain : public ::testing::TestWithParam<GainCase> {};

// Above the threshold the switch register turns to 1 and the code starts again from the threshold:
// on the ORQK29, 70 gives code 70 and switch 0, while 71 gives code 71 - 70 = 1 and switch 1.
TEST_P(ReloadK29Gain, SplitsAtTheFamilyThreshold) {
    const GainCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, c.gain, 0), Success);
    EXPECT_EQ(rig.Sensor(0x3514), c.code);
    EXPECT_EQ(rig.Sensor(0x3510, 1), c.rangeSwitch);
}

// Clamping comes before the split. Gain 1000 on CCameraK29MM_Pro is first cut to 480 and then
// coded as 480 - 70 = 410. The ORQK31 splits after 145, so 600 becomes 455. The ORQK46 and ORQK47
// rows stay at switch 0 even at their maximum of 420.
INSTANTIATE_TEST_SUITE_P(Table, ReloadK29Gain,
                         ::testing::Values(GainCase{"K29At70", "CCameraK29MM", 70, 70, 0},
                                           GainCase{"K29At71", "CCameraK29MM", 71, 1, 1},
                                           GainCase{"K29Max", "CCameraK29MM_Pro", 1000, 410, 1},
                                           GainCase{"K30At140", "CCameraK30MM", 140, 140, 0},
                                           GainCase{"K30At141", "CCameraK30MC", 141, 1, 1},
                                           GainCase{"K31At146", "CCameraK31MM_Mini", 146, 1, 1},
                                           GainCase{"K31Max", "CCameraK31MM_Pro", 600, 455, 1},
                                           GainCase{"K46Max", "CCameraK46MM_Pro", 420, 420, 0},
                                           GainCase{"K47Clamped", "CCameraK47MM_Pro", 500, 420, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReloadK29Gain, OrqK30WritesFpgaRegister80) {
    ReloadRig rig("CCameraK30MM_Pro");
    ASSERT_TRUE(rig.opened);
    // Read straight after opening, with no control set by the test, so the value has to come from
    // the opening itself.
    EXPECT_EQ(rig.Fpga(80, 1), 1u);
}

// ---- Exposure ------------------------------------------------------------------------------------

TEST(ReloadK29Exposure, LongModeBitsBelongToTheThreadOrToSetExp) {
    ReloadRig k29("CCameraK29MM");
    ASSERT_TRUE(k29.opened);
    // One second is the first exposure that counts as long. No capture is started here, so no
    // capture thread gets the chance to set the bits.
    ASSERT_EQ(ORQSetControlValue(k29.id, Exposure, 1000000, 0), Success);
    EXPECT_FALSE(k29.FpgaBit(0, 7));  // the capture thread sets them on its long passes
    EXPECT_EQ(k29.Sensor(0x3240, 3), 16u);  // the sensor frame is F + 10 ms
}

TEST(ReloadK29Exposure, OrqK46SetsAndClearsTheLongBitsItself) {
    ReloadRig rig("CCameraK46MM_Pro");
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    EXPECT_TRUE(rig.FpgaBit(0, 6));
    EXPECT_TRUE(rig.FpgaBit(0, 7));
    // One microsecond below the limit is enough to leave long mode, which pins the boundary from
    // both sides.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 999999, 0), Success);
    EXPECT_FALSE(rig.FpgaBit(0, 6));
    EXPECT_FALSE(rig.FpgaBit(0, 7));
    // Exact counts, so a line logged twice for one change of mode fails as well as a missing one.
    EXPECT_EQ(log.CountContaining("Enter long exp mode\n"), 1u);
    EXPECT_EQ(log.CountContaining("Exit long exp mode\n"), 1u);
}

// Leaving long-exposure mode: ORQK29, ORQK30 and ORQK31 log once FPGA register 0 bits 7 and 6
// are cleared; ORQK46 and ORQK47 log first and clear them after.
struct ExitOrderCase {
    const char *className;
    bool lineAfterBits;
};
void PrintTo(const ExitOrderCase &c, std::ostream *os) { *os << c.className; }

class ReloadK29ExitOrder : public ::testing::TestWithParam<ExitOrderCase> {};

// The order can't be seen from the final state, which is the same for all classes here. The test
// therefore samples the register at the moment the exit line is logged.
TEST_P(ReloadK29ExitOrder, ExitLineAndLongBits) {
    const ExitOrderCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    // Where the capture thread sets the bits, a long pass would have left them set.
    rig.sim->SetFpgaRegister(0, static_cast<uint8_t>(rig.sim->FpgaRegister(0) | 0xC0));
    // Starts at -1, which matches neither 0 nor 0xC0, so the comparison fails if the exit line
    // never arrives. It is atomic because the log callback may run on a thread other than the one
    // that reads it.
    std::atomic<int> bitsAtLine{-1};
    LogCapture log(true, [&](const std::string &line) {
        if (line.find("::SetExp]: Exit long exp mode\n") != std::string::npos) bitsAtLine = rig.sim->FpgaRegister(0) & 0xC0;
    });
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 999999, 0), Success);
    // 0 means that the bits were cleared before the line was logged, 0xC0 that they were both
    // still set at that moment.
    EXPECT_EQ(bitsAtLine.load(), c.lineAfterBits ? 0 : 0xC0);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0xC0, 0);
    EXPECT_EQ(log.CountContaining("Exit long exp mode\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ReloadK29ExitOrder,
                         ::testing::Values(ExitOrderCase{"CCameraK29MM", true}, ExitOrderCase{"CCameraK30MC", true},
                                           ExitOrderCase{"CCameraK31MM_Pro", true}, ExitOrderCase{"CCameraK46MM_Pro", false},
                                           ExitOrderCase{"CCameraK47MM_Pro", false}),
                         [](const auto &info) { return std::string(info.param.className); });

TEST(ReloadK29Exposure, MiniStretchesTheSensorFrameToTheExposure) {
    ReloadRig rig("CCameraK31MM_Mini");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);  // line length 175
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000000, 0), Success);
    EXPECT_EQ(rig.Fpga(19, 2), 175u);
    EXPECT_EQ(rig.Fpga(16, 3), 571444u);
    EXPECT_EQ(rig.Sensor(0x3240, 3), 16u);
}

// A snap's frame on the ORQK30 is 700 lines longer: the snap applies the exposure again at its
// start. Video does not, so it starts on whatever the last exposure setting programmed.
TEST(ReloadK29Exposure, OrqK30SnapAppliesItsLinesVideoDoesNot) {
    ReloadRig rig("CCameraK30MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    // Fixed bandwidth: no drop burst re-applies the exposure from the capture thread.
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 0), Success);
    // One millisecond is short enough that the region sets the frame length, 240 + 70 = 310 lines,
    // and not the exposure.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 0), Success);
    EXPECT_EQ(rig.Fpga(16, 3), 240u + 70);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(orq::test::Deadline(5000)), EXP_SUCCESS);
    // The snap's 1010 lines stay in the register after the snap has ended; the video check below
    // relies on this.
    EXPECT_EQ(rig.Fpga(16, 3), 240u + 70 + 700);
    // Created after the snap, so the SetExp line of the snap itself can't satisfy or spoil the
    // check that video logs none.
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    EXPECT_TRUE(ReadOne(rig));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Fpga(16, 3), 240u + 70 + 700);
    EXPECT_FALSE(log.Contains("CCameraK30MM::SetExp]"));
    // The next exposure setting outside a snap gives the video length again.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1500, 0), Success);
    EXPECT_EQ(rig.Fpga(16, 3), 240u + 70);
}

// The high-speed readout holds only for RAW8. With the control still set to 1, going to RAW16
// brings back both the readout register 0x22 and the line length 175, so the region call has to
// reprogram them as well as the control.
TEST(ReloadK29Readout, OrqK31ReadoutRegisterFollowsHighSpeed) {
    ReloadRig rig("CCameraK31MM_Pro");
    ASSERT_TRUE(rig.opened);
    EXPECT_EQ(rig.Sensor(0x3200, 1), 0x22u);
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    EXPECT_EQ(rig.Sensor(0x3200, 1), 0x20u);
    EXPECT_EQ(rig.Fpga(19, 2), 340u);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 816, 624, 1, RAW16), Success);
    EXPECT_EQ(rig.Sensor(0x3200, 1), 0x22u);
    EXPECT_EQ(rig.Fpga(19, 2), 175u);
}

// ---- Frames, long snaps, short handling ---------------------------------------------------------------

struct VideoCase {
    const char *name;
    const char *className;
    Shot shot;
    int startX, startY;
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class ReloadK29Video : public ::testing::TestWithParam<VideoCase> {};

// Sizes in the table are those after binning: 160 x 120 at bin 2 covers 320 x 240 sensor pixels.
// The bin is passed a second time as the share done in software, which the expected pattern needs
// to know.
TEST_P(ReloadK29Video, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    // The software bins by the whole bin.
    ExpectVideoOfRegion(rig, c.shot, false, c.startX, c.startY, c.shot.bin, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReloadK29Video,
    ::testing::Values(VideoCase{"K29Raw8", "CCameraK29MM", {320, 240, 1, RAW8}, 64, 32},
                      VideoCase{"K29Bin2Raw16", "CCameraK29MM_Pro", {160, 120, 2, RAW16}, 40, 16},
                      VideoCase{"K30ColourBin2", "CCameraK30MC", {160, 120, 2, RGB24}, 16, 8},
                      VideoCase{"K30MonoBin2Raw8", "CCameraK30MM_Pro", {160, 120, 2, RAW8}, 24, 8},
                      VideoCase{"K31MiniRaw16", "CCameraK31MM_Mini", {320, 240, 1, RAW16}, 16, 16},
                      VideoCase{"K46Raw8", "CCameraK46MM_Pro", {320, 240, 1, RAW8}, 128, 64},
                      VideoCase{"K47Bin2", "CCameraK47MM_Pro", {160, 120, 2, RAW8}, 8, 8}),
    [](const auto &info) { return std::string(info.param.name); });

struct SnapCase {
    const char *className;
    const char *beginLine;
    const char *frameLine;
    bool passSetsLongBits;  // the thread sets FPGA register 0 bit 6, then bit 7, on a long pass
};
void PrintTo(const SnapCase &c, std::ostream *os) { *os << c.className; }

class ReloadK29LongSnap : public ::testing::TestWithParam<SnapCase> {};

// The exposure is set before the log and trace are started, so what they record belongs to the
// snap and not to the change into long mode.
TEST_P(ReloadK29LongSnap, LogsItsLinesAndWaitsItsTime) {
    const SnapCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 2500000));
    LogCapture log;
    // Empties the register trace, so that the bit steps compared below come from this snap alone.
    rig.ClearTrace();
    const uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(orq::test::Deadline(8000)), EXP_SUCCESS);
    // A lower bound with 500 ms of slack under the 2.5 s exposure. The unsigned subtraction stays
    // right even if the tick counter wraps during the snap.
    EXPECT_GE(platform::GetTickCount32() - start, 2000u);
    // ORQK46 and ORQK47 set the bits in SetExp and the thread leaves them alone.
    if (c.passSetsLongBits) {
        // The order is part of the check: 0x40 is bit 6 alone, 0xC0 is bit 7 added to it. Setting
        // both in one write would give a single step and fail.
        EXPECT_EQ(rig.LongExpBitSteps(0x00), (std::vector<uint16_t>{0x40, 0xC0}));
    }
    EXPECT_TRUE(log.Contains(c.beginLine));
    EXPECT_TRUE(log.Contains(c.frameLine));
    EXPECT_FALSE(rig.FpgaBit(11, 0));
    EXPECT_EQ(rig.Sensor(0x3598, 1), 0x20u);  // the sensor's long mode closed again
}

// The ORQK46 and ORQK47 lines have no unit. The newline at the end of the expected text keeps
// "2500" from matching a line that says "2500ms".
INSTANTIATE_TEST_SUITE_P(
    Table, ReloadK29LongSnap,
    ::testing::Values(SnapCase{"CCameraK29MM", "Begin long exp 2500ms\n", "Long exp:Get one Frame 2500ms\n", true},
                      SnapCase{"CCameraK30MM_Pro", "Begin long exp 2500ms\n", "Long exp:Get one Frame 2500ms\n", true},
                      SnapCase{"CCameraK31MM_Mini", "Begin long exp 2500ms\n", "Long exp:Get one Frame 2500ms\n", true},
                      SnapCase{"CCameraK46MM_Pro", "Begin long exp 2500\n", "Long exp:Get one Frame 2500\n", false},
                      SnapCase{"CCameraK47MM_Pro", "Begin long exp 2500\n", "Long exp:Get one Frame 2500\n", false}),
    [](const auto &info) { return std::string(info.param.className); });

// Short handling: empty and short frames in video are only counted; the device is never reset
// and no drop is handled.
class ReloadK29Short : public ::testing::TestWithParam<const char *> {};

TEST_P(ReloadK29Short, EmptyFramesNeverResetTheDevice) {
    ReloadRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // One good frame first, so the faults hit a running stream and not its start.
    ASSERT_TRUE(ReadOne(rig));
    rig.sim->InjectFrameFault(sim::FrameFault::Empty, 8);
    // Waits for four empty reads because that is the number at which the full handling resets the
    // device; stopping at fewer would prove nothing about the short handling.
    EXPECT_TRUE(orq::test::WaitUntil([&] { return log.CountContaining("get len:0x0 ") >= 4; }, 10000, 5));
    // A frame must still get through once the injected faults are used up, which shows that the
    // stream recovers without a reset.
    EXPECT_TRUE(ReadOne(rig, 5000));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().deviceResets, 0u);
    EXPECT_EQ(log.CountContaining("nothing get count:"), 0u);
    // No drop is booked for them (a ring this test does not empty may still book busy frames).
    EXPECT_EQ(log.CountContaining("drop frames:"), 0u);
    EXPECT_EQ(rig.Dropped(), 0);  // and none stays after the run
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

// The ORQK30 is left out on purpose: it has the full handling and its own test below.
INSTANTIATE_TEST_SUITE_P(Table, ReloadK29Short,
                         ::testing::Values("CCameraK29MM", "CCameraK31MM_Mini", "CCameraK46MM_Pro", "CCameraK47MM_Pro"),
                         [](const auto &info) { return std::string(info.param); });

// Full handling on the ORQK30: the same empty reads reset the device on the fourth.
TEST(ReloadK29Full, OrqK30ResetsAfterFourEmptyReads) {
    ReloadRig rig("CCameraK30MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(ReadOne(rig));
    // Eight faults are queued although four are enough, so the run of empty reads can't end before
    // the reset is due.
    rig.sim->InjectFrameFault(sim::FrameFault::Empty, 8);
    EXPECT_TRUE(orq::test::WaitUntil([&] { return rig.sim->Stats().deviceResets >= 1; }, 10000, 5));
    EXPECT_TRUE(log.Contains("data length wanted: "));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

}  // namespace
}  // namespace orq::reload::test

namespace orq::reload::test {
namespace {

// ---- External trigger on the ORQK46 -------------------------------------------------------------

TEST(ReloadK46Trigger, OneFramePerSoftTriggerAndAHeldFrameSentAgain) {
    // Follows the order the trigger mode needs: region and exposure, then the camera mode, then
    // the start of video, and triggers only once the simulator is ready for a frame. After that it
    // goes through no trigger, three normal triggers, one damaged frame and the stop.
    ReloadRig rig("CCameraK46MM_Pro");
    ASSERT_TRUE(rig.opened);
    int32_t modes[8] = {};
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    EXPECT_EQ(modes[0], ModeNormal);
    EXPECT_EQ(modes[1], TrigA1);
    const Shot s{320, 240, 1, RAW8};
    ASSERT_TRUE(rig.Raw8Region(s.width, s.height, 10000));
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // Starting the capture may return before the camera is ready, so the test polls here.
    // Otherwise the Timeout below could come from a slow start instead of the absent trigger.
    ASSERT_TRUE(orq::test::WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 2));

    std::vector<uint8_t> image(static_cast<size_t>(s.width) * s.height);
    const auto size = static_cast<int32_t>(image.size());
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), size, 300), Timeout);  // no trigger, no frame
    // A trigger is sent only after the previous frame has been read, so each one can be matched to
    // its own frame.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(orq::test::Deadline(3000))), Success) << i;
        EXPECT_TRUE(IsFrameBetween(rig, s, 1, image, 1, rig.sim->FrameCounter()));
        EXPECT_FALSE(rig.FpgaBit(11, 0));  // the soft-trigger bit is cleared after each frame
    }
    // A frame with a wrong head is held in the camera's memory: asked for once more, it arrives.
    rig.sim->InjectFrameFault(sim::FrameFault::WrongHead, 1);
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(orq::test::Deadline(3000))), Success);
    EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
    EXPECT_EQ(rig.Dropped(), 0);
    // Five lines for four triggers: three normal frames, the one with the wrong head and its
    // second delivery. The line is thus logged for a frame that is then rejected, too.
    EXPECT_EQ(log.CountContaining("Ext Trig:Get one Frame."), 5u);

    const uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_LT(platform::GetTickCount32() - start, orq::test::Deadline(5000));  // one 1 s wait slice at most
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_TRUE(log.Contains("Trig working thread exit!"));
    EXPECT_EQ(rig.Sensor(0x3000, 1), 1u);
}

// The list of modes ends with -1 directly after ModeNormal, and asking for TrigA1 all the same is
// refused with an error of its own.
TEST(ReloadK46Trigger, OrqK47HasNoTriggerModes) {
    ReloadRig rig("CCameraK47MM_Pro");
    ASSERT_TRUE(rig.opened);
    int32_t modes[8] = {};
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    EXPECT_EQ(modes[0], ModeNormal);
    EXPECT_EQ(modes[1], -1);
    EXPECT_EQ(ORQSetCameraMode(rig.id, TrigA1), UnsupportedMode);
}

}  // namespace
}  // namespace orq::reload::test
