// The ORQK26, ORQK34, ORQK35 and ORQK36 classes end to end through the exported functions, on
// simulated cameras: properties and controls, regions and start grids, frames at every bin and
// type against the simulator's pattern, short and long snaps, the stepped long-exposure wait,
// the clamp of the map-B sensors and ORQK36's hardware bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/Colour12ApiRig.h"

namespace orq::test {
namespace {

using Rig = Colour12ApiRig;

// ---- Properties and controls ------------------------------------------------------------------

struct ClassRow {
    const char *className;
    const char *model;
    int maxWidth, maxHeight;
    double pixel;
    std::vector<int32_t> bins;
    bool cooler, guide, hardwareBin;
    int offsetMax, wbRed, wbBlue;
};

const ClassRow kRows[] = {
    {"CCameraK26MC", "QVX ORQK26MC", 1936, 1096, 3.75, {1, 2}, false, true, false, 240, 52, 95},
    {"CCameraK26MC_C", "QVX ORQK26MC-Cool", 1936, 1096, 3.75, {1, 2}, true, true, false, 240, 52, 95},
    {"CCameraK26MC_Pro", "QVX ORQK26MC-Pro", 1936, 1096, 3.75, {1, 2}, true, false, false, 240, 52, 95},
    {"CCameraK34MC", "QVX ORQK34MC", 2712, 1536, 2.9, {1, 2}, false, true, false, 200, 52, 95},
    {"CCameraK34MC_Pro", "QVX ORQK34MC Pro", 2712, 1536, 2.9, {1, 2}, true, true, false, 200, 52, 95},
    {"CCameraK35MC", "QVX ORQK35MC", 1920, 1080, 5.8, {1, 2}, false, true, false, 200, 60, 70},
    {"CCameraK35MC_Pro", "QVX ORQK35MC Pro", 1920, 1080, 5.8, {1, 2}, true, false, false, 200, 60, 70},
    {"CCameraK36MC", "QVX ORQK36MC", 3840, 2160, 2.9, {1, 2, 3, 4}, false, true, true, 400, 57, 68},
    {"CCameraK36MC_Pro", "QVX ORQK36MC Pro", 3840, 2160, 2.9, {1, 2, 3, 4}, true, false, true, 400, 57, 68},
};

TEST(Colour12Families, PropertiesAndControls) {
    for (const ClassRow &r : kRows) {
        SCOPED_TRACE(r.className);
        Rig rig(r.className);
        ASSERT_TRUE(rig.opened);
        ORQCameraInfo info{};
        ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
        EXPECT_EQ(std::string(info.Name), r.model);
        EXPECT_EQ(info.MaxWidth, r.maxWidth);
        EXPECT_EQ(info.MaxHeight, r.maxHeight);
        EXPECT_DOUBLE_EQ(info.PixelSizeUm, r.pixel);
        EXPECT_EQ(info.IsColor, 1);
        EXPECT_EQ(info.BayerPattern, RGGB);
        EXPECT_EQ(info.ADCBits, 12);
        EXPECT_EQ(info.HasCooler, r.cooler ? 1 : 0);
        EXPECT_EQ(info.HasGuidePort, r.guide ? 1 : 0);
        EXPECT_EQ(ListedBins(info), r.bins);

        const std::vector<ORQControlCaps> all = ControlCapsOf(rig.id);
        for (const ORQControlCaps &caps : all) {
            if (caps.ControlType == Offset) {
                EXPECT_EQ(caps.Max, r.offsetMax);
            } else if (caps.ControlType == Gain) {
                EXPECT_EQ(caps.Max, 600);
            } else if (caps.ControlType == WB_R) {
                EXPECT_EQ(caps.Default, r.wbRed);
            } else if (caps.ControlType == WB_B) {
                EXPECT_EQ(caps.Default, r.wbBlue);
            }
        }
        const std::set<int32_t> controls = ControlTypes(all);
        for (int32_t c : {Gain, Exposure, WB_R, WB_B, Offset, BandWidth, Temperature, HighSpeedMode})
            EXPECT_TRUE(controls.count(c)) << c;
        EXPECT_EQ(controls.count(HardwareBin), r.hardwareBin ? 1u : 0u);
        EXPECT_EQ(controls.count(CoolerOn), r.cooler ? 1u : 0u);
        int32_t w = 0, h = 0, bin = 0, type = -1;
        ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &bin, &type), Success);
        EXPECT_EQ(w, r.maxWidth);
        EXPECT_EQ(h, r.maxHeight);
    }
}

// ---- Regions and start grids --------------------------------------------------------------------

struct RegionCase {
    int width, height, bin, type;
    bool accepted;
};
struct RegionRow {
    const char *className;
    std::vector<RegionCase> cases;
};

TEST(Colour12Families, RegionsAcceptedAndRefused) {
    const RegionRow rows[] = {
        {"CCameraK26MC",
         {{1936, 1096, 1, RAW8, true}, {968, 548, 2, RAW8, true}, {1930, 1096, 1, RAW8, false},
          {1936, 1095, 1, RAW8, false}, {640, 480, 3, RAW8, false}}},
        {"CCameraK34MC",
         {{2712, 1536, 1, RAW8, true}, {1356, 768, 2, RAW16, true}, {2710, 1536, 1, RAW8, false},
          {2712, 1535, 1, RAW8, false}, {640, 480, 4, RAW8, false}}},
        {"CCameraK35MC",
         {{1000, 600, 1, RAW8, true}, {1001, 600, 1, RAW8, false}, {1000, 601, 1, RAW8, false},
          {320, 240, 3, RAW8, false}, {320, 240, 1, 5, false}}},
        {"CCameraK36MC", {{1280, 720, 3, RGB24, true}, {960, 540, 4, RAW16, true}, {3848, 2160, 1, RAW8, false}}},
    };
    for (const RegionRow &r : rows) {
        Rig rig(r.className);
        ASSERT_TRUE(rig.opened);
        for (const RegionCase &c : r.cases) {
            SCOPED_TRACE(std::string(r.className) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         " bin " + std::to_string(c.bin));
            EXPECT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, c.type) == Success, c.accepted);
        }
    }
}

struct StartCase {
    const char *className;
    int width, height, bin;
    int askX, askY;
    int x, y;  // what the camera answers
};

TEST(Colour12Families, StartPositionsFollowTheirGrids) {
    const StartCase cases[] = {
        {"CCameraK26MC", 640, 480, 1, 101, 33, 100, 32},     // 4 columns, 2 rows
        {"CCameraK26MC", 640, 480, 1, 1900, 900, 1296, 616},  // kept on the sensor
        {"CCameraK34MC", 1000, 1000, 1, 100, 101, 96, 100},   // 12 columns, 4 rows
        {"CCameraK34MC", 1000, 1000, 1, -5, 2000, 0, 536},
        {"CCameraK35MC", 320, 240, 1, 7, 3, 6, 2},            // 6 columns, 2 rows
        {"CCameraK35MC", 320, 240, 1, 1700, 100, 1596, 100},  // clamped, then onto the grid
        {"CCameraK36MC", 320, 240, 1, 7, 7, 6, 6},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(std::string(c.className) + " " + std::to_string(c.askX) + "," + std::to_string(c.askY));
        Rig rig(c.className);
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, RAW8), Success);
        ASSERT_EQ(ORQSetStartPos(rig.id, c.askX, c.askY), Success);
        int32_t x = -1, y = -1;
        ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

// ---- Video frames against the pattern -------------------------------------------------------------

using VideoCase = Colour12VideoCase;

class Colour12FamilyVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(Colour12FamilyVideo, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    Rig rig(c.className);
    ASSERT_TRUE(rig.opened);
    if (c.shot.hardwareBin) {
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    }
    ExpectVideoFollowsPattern(rig, c.shot, c.startX, c.startY, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Colour12FamilyVideo,
    ::testing::Values(
        VideoCase{"K26Raw8", "CCameraK26MC", {640, 480, 1, RAW8, false, FlipNone}, 100, 60},
        VideoCase{"K26CBin2Raw16", "CCameraK26MC_C", {320, 240, 2, RAW16, false, FlipHoriz}, 40, 20},
        VideoCase{"K26ProRgb24", "CCameraK26MC_Pro", {320, 240, 1, RGB24, false, FlipNone}, 0, 0},
        VideoCase{"K34Raw8", "CCameraK34MC", {640, 480, 1, RAW8, false, FlipNone}, 120, 200},
        VideoCase{"K34ProBin2Y8", "CCameraK34MC_Pro", {320, 240, 2, Y8, false, FlipVert}, 24, 8},
        VideoCase{"K35Raw16", "CCameraK35MC", {640, 480, 1, RAW16, false, FlipNone}, 60, 40},
        VideoCase{"K35ProBin2Raw8", "CCameraK35MC_Pro", {320, 240, 2, RAW8, false, FlipBoth}, 12, 10},
        VideoCase{"K36Raw8", "CCameraK36MC", {640, 480, 1, RAW8, false, FlipNone}, 200, 100},
        VideoCase{"K36Bin3Rgb24", "CCameraK36MC", {240, 160, 3, RGB24, false, FlipNone}, 0, 0},
        VideoCase{"K36SoftBin2Raw16", "CCameraK36MC_Pro", {320, 240, 2, RAW16, false, FlipNone}, 64, 32},
        VideoCase{"K36HardwareBin2Raw8", "CCameraK36MC", {240, 160, 2, RAW8, true, FlipNone}, 96, 40},
        VideoCase{"K36HardwareBin4Raw16", "CCameraK36MC_Pro", {120, 80, 4, RAW16, true, FlipHoriz}, 48, 16}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Snaps and the long-exposure waits -----------------------------------------------------------

class Colour12FamilySnap : public Colour12SnapTest {
protected:
    Colour12FamilySnap() : Colour12SnapTest({240, 160, 1, RAW8, false, FlipNone}) {}
    bool Stepped() const { return ClassHas("K26") || ClassHas("K34"); }
};

TEST_P(Colour12FamilySnap, ShortSnap) {
    Snap(10000);
    EXPECT_TRUE(FpgaBit(*rig.sim, 11, 0).empty());  // the sensor times it
}

// Exactly one second takes the sleep branch: 800 ms (stepped) or 775 ms (timed), then the
// 200 ms close; the marks of the long wait are never raised.
TEST_P(Colour12FamilySnap, OneSecondSnapSleepsThenCloses) {
    LogCapture log;
    Snap(1000000);
    const auto exposure = FpgaBit(*rig.sim, 11, 0);
    ASSERT_EQ(exposure.size(), 2u);
    EXPECT_TRUE(exposure[0].value);
    EXPECT_FALSE(exposure[1].value);
    // Sleeps end on a clock of whole milliseconds: up to one early.
    EXPECT_GE(exposure[1].ms, (Stepped() ? 800 + 200 : 775 + 200) - 1);
    for (const Change &c : FpgaBit(*rig.sim, 11, 4)) EXPECT_FALSE(c.value);
    EXPECT_EQ(log.CountContaining("WorkingFunc]: wait:1000\n"), Stepped() ? 1u : 0u);
    EXPECT_TRUE(log.Contains("Begin long exp 1000"));
}

TEST_P(Colour12FamilySnap, LongSnap) {
    Snap(1500000);
    const auto exposure = FpgaBit(*rig.sim, 11, 0);
    ASSERT_EQ(exposure.size(), 2u);
    // Stepped: held for the exposure, its 200 ms close counted in; timed: 225 ms short, then 200 ms.
    if (Stepped())
        EXPECT_TRUE(HeldFor(exposure[1].ms - exposure[0].ms, 1500, orq::test::GateHostDelayMs(*rig.sim)));
    else
        EXPECT_GE(exposure[1].ms, 1275 + 200 - 1);  // a clock of whole ms: up to one early
}

INSTANTIATE_TEST_SUITE_P(Classes, Colour12FamilySnap,
                         ::testing::Values("CCameraK26MC", "CCameraK26MC_C", "CCameraK26MC_Pro", "CCameraK34MC",
                                           "CCameraK34MC_Pro", "CCameraK35MC", "CCameraK35MC_Pro", "CCameraK36MC",
                                           "CCameraK36MC_Pro"),
                         [](const auto &info) { return std::string(info.param); });

// A long video exposure of the stepped design shows its marks at 600 and 800 ms; an exposure
// change then ends the wait at the next step, the close still runs, and the next frame comes.
struct MarkCase {
    const char *className;
    sim::RegisterSpace space;
    uint16_t reg;
    uint32_t mask, on;         // the mark raised at 600 ms
    bool lateMark;             // register 11 bit 4 at 800 ms
};

class Colour12SteppedMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(Colour12SteppedMarks, MarksThenAnExposureChangeEndsTheWait) {
    const MarkCase &c = GetParam();
    Rig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(240, 160, 5000000));
    LogCapture log;
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    const auto raised = [&] {
        const auto marks = Changes(*rig.sim, c.space, c.reg, c.mask);
        const auto late = FpgaBit(*rig.sim, 11, 4);
        const bool markOn = std::any_of(marks.begin(), marks.end(), [&](const Change &m) { return m.value == c.on; });
        const bool lateOn = std::any_of(late.begin(), late.end(), [](const Change &m) { return m.value != 0; });
        return markOn && (!c.lateMark || lateOn);
    };
    ASSERT_TRUE(WaitUntil(raised, Deadline(10000), 10));
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 4000000, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return FpgaBit(*rig.sim, 11, 0).size() >= 2; }, Deadline(10000), 10));
    std::vector<uint8_t> image(240 * 160);
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), static_cast<int32_t>(Deadline(5000))),
              Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);

    const auto marks = Changes(*rig.sim, c.space, c.reg, c.mask);
    const auto on = std::find_if(marks.begin(), marks.end(), [&](const Change &m) { return m.value == c.on; });
    ASSERT_NE(on, marks.end());
    EXPECT_GE(on->ms, 600 - 1);  // a clock of whole ms: up to one early
    const auto exposure = FpgaBit(*rig.sim, 11, 0);
    ASSERT_GE(exposure.size(), 2u);
    // Cut long before the 5 s the exposure was begun with; the 200 ms close ran.
    EXPECT_LT(exposure[1].ms, 4000);
    EXPECT_GE(exposure[1].ms - on->ms, 200 - 1);
    if (c.lateMark) {
        const auto late = FpgaBit(*rig.sim, 11, 4);
        const auto lateOn = std::find_if(late.begin(), late.end(), [](const Change &m) { return m.value != 0; });
        ASSERT_NE(lateOn, late.end());
        EXPECT_GE(lateOn->ms, 800 - 1);
        EXPECT_GT(lateOn->ms, on->ms);
        EXPECT_FALSE(late.back().value);
    }
    // Released at the end: ORQK34's register 25 bit 0, ORQK26 Pro's 0x305D.
    EXPECT_NE(marks.back().value, c.on);
    EXPECT_TRUE(log.Contains("Begin long exp 5000"));
}

INSTANTIATE_TEST_SUITE_P(
    Classes, Colour12SteppedMarks,
    ::testing::Values(MarkCase{"CCameraK34MC", sim::RegisterSpace::Fpga, 25, 0x01, 0x01, true},
                      MarkCase{"CCameraK26MC_Pro", sim::RegisterSpace::Sensor8, 0x305D, 0xFF, 0x33, false}),
    [](const auto &info) { return std::string(info.param.className); });

// ---- The clamp through the capture thread ---------------------------------------------------------

size_t ClampWrites(const sim::SimCamera &sim) {
    size_t n = 0;
    for (const auto &w : sim.WriteTrace())
        n += w.space == sim::RegisterSpace::Sensor8 && (w.reg == 0x3208 || w.reg == 0x321C || w.reg == 0x3258);
    return n;
}

TEST(Colour12Families, ClampIsWrittenOnlyWhenTheCaptureKindChanges) {
    Rig rig("CCameraK35MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(240, 160, 10000));
    std::vector<uint8_t> image(240 * 160);
    const auto size = static_cast<int32_t>(image.size());
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(Deadline(3000))), Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(ClampWrites(*rig.sim), 3u);
    EXPECT_EQ(rig.sim->SensorRegister(0x3208) & 0xFF, 0x20u);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(Deadline(3000))), Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(ClampWrites(*rig.sim), 0u);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
    EXPECT_EQ(ClampWrites(*rig.sim), 3u);
    EXPECT_EQ(rig.sim->SensorRegister(0x3208) & 0xFF, 0u);
    EXPECT_EQ(rig.sim->SensorRegister(0x3258) & 0xFF, 0u);
}

// ---- ORQK36's hardware bin under video ------------------------------------------------------------

TEST(Colour12Families, RefusedHardwareBinLeavesVideoFlowing) {
    Rig rig("CCameraK36MC");
    ASSERT_TRUE(rig.opened);
    const Shot shot{496, 240, 2, RAW8, false, FlipNone};  // width a multiple of 8, not of 24
    ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::vector<uint8_t> image(ImageBytes(shot));
    const auto size = static_cast<int32_t>(image.size());
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(Deadline(3000))), Success);
    EXPECT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), OperationFailed);
    EXPECT_EQ(rig.Control(HardwareBin), 0);
    // Frames keep coming after the refusal: fresh ones, of the pattern.
    EXPECT_TRUE(FreshFramesFollowThePattern(rig, shot, 1, static_cast<int32_t>(Deadline(3000))));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
}

// ---- Lost long frames ----------------------------------------------------------------------------

// A long frame cut short on the way is sent again from the frame memory on every Pro class (they
// have DDR memory); a class without it resets the device instead.
TEST(Colour12Families, LostLongFramesAreReloadedWhereTheFamilyCan) {
    const struct {
        const char *className;
        bool reloads;
    } cases[] = {{"CCameraK26MC_Pro", true}, {"CCameraK34MC_Pro", true}, {"CCameraK36MC_Pro", true},
                 {"CCameraK35MC_Pro", true},  {"CCameraK35MC", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.className);
        Rig rig(c.className);
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(240, 160, 1000000));
        LogCapture log;
        rig.sim->InjectFrameFault(sim::FrameFault::Short, 1);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        // Without a re-read the device is reset and the snap goes on with whatever the camera
        // sends next: it ends either way, never hangs.
        const int status = rig.WaitSnap(Deadline(8000));
        if (c.reloads) {
            EXPECT_EQ(status, EXP_SUCCESS);
        } else {
            EXPECT_NE(status, EXP_WORKING);
        }
        EXPECT_EQ(rig.sim->Stats().framesResent, c.reloads ? 1u : 0u);
        EXPECT_EQ(log.CountContaining("Reload long exp data.\n"), c.reloads ? 1u : 0u);
        if (!c.reloads) {
            EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
        }
    }
}

}  // namespace
}  // namespace orq::test
