// The colour 12-bit cameras end to end through the exported functions, on simulated cameras:
// properties and controls, regions, video and snap frames checked pixel by pixel against the
// simulator's pattern, timed long exposures and their register sequence, the DDR reload and the
// drop handling.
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

const char *const kClasses[] = {"CCameraK24MC", "CCameraK24MC_Pro", "CCameraK25MC", "CCameraK25MC_Pro"};

using Colour12E2E = Colour12ApiRig;

// ---- Properties, controls and regions ------------------------------------------------------------

TEST(Colour12Api, PropertiesAndControls) {
    for (const char *cls : kClasses) {
        SCOPED_TRACE(cls);
        const std::string name(cls);
        const bool k24 = name.find("K24") != std::string::npos, pro = name.find("_Pro") != std::string::npos;
        Colour12E2E rig(cls);
        ASSERT_TRUE(rig.opened);
        ORQCameraInfo info{};
        ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
        const std::string model = std::string("QVX ORQK2") + (k24 ? "4" : "5") + "MC" + (pro ? " Pro" : "");
        EXPECT_EQ(std::string(info.Name), model);
        EXPECT_EQ(info.MaxWidth, k24 ? 3840 : 2616);
        EXPECT_EQ(info.MaxHeight, k24 ? 2160 : 1960);
        EXPECT_EQ(info.IsColor, 1);
        EXPECT_EQ(info.BayerPattern, RGGB);
        const std::vector<int32_t> wanted = k24 ? std::vector<int32_t>{1, 2, 3, 4} : std::vector<int32_t>{1, 2};
        EXPECT_EQ(ListedBins(info), wanted);
        std::set<int32_t> types;
        for (int32_t t : info.SupportedImageTypes) {
            if (t < 0) break;
            types.insert(t);
        }
        EXPECT_EQ(types, (std::set<int32_t>{RAW8, RGB24, RAW16, Y8}));
        EXPECT_DOUBLE_EQ(info.PixelSizeUm, 2.0);
        EXPECT_EQ(info.HasGuidePort, pro ? 0 : 1);
        EXPECT_EQ(info.HasCooler, pro ? 1 : 0);
        EXPECT_EQ(info.IsUSB3Camera, 1);
        EXPECT_EQ(info.ADCBits, 12);
        EXPECT_EQ(info.HasTrigger, 0);

        const std::vector<ORQControlCaps> all = ControlCapsOf(rig.id);
        for (const ORQControlCaps &caps : all) {
            if (caps.ControlType == Gain) {
                EXPECT_EQ(caps.Max, 600);
                EXPECT_EQ(caps.Default, 200);
            }
            if (caps.ControlType == Offset) {
                EXPECT_EQ(caps.Max, 200);
            }
            if (caps.ControlType == BandWidth) {
                EXPECT_EQ(caps.Min, 40);
            }
            if (caps.ControlType == Exposure) {
                EXPECT_EQ(caps.Max, 2000000000);
            }
        }
        const std::set<int32_t> controls = ControlTypes(all);
        for (int32_t c : {Gain, Exposure, WB_R, WB_B, Offset, BandWidth, Temperature, Flip, HardwareBin, HighSpeedMode})
            EXPECT_TRUE(controls.count(c)) << c;
        EXPECT_EQ(controls.count(CoolerOn), pro ? 1u : 0u);
        EXPECT_EQ(controls.count(OverCLK), 0u);

        int32_t w = 0, h = 0, bin = 0, type = -1;
        ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &bin, &type), Success);
        EXPECT_EQ(w, info.MaxWidth);  // each family starts on its own full sensor
        EXPECT_EQ(h, info.MaxHeight);
    }
}

TEST(Colour12Api, RegionsThroughTheExports) {
    Colour12E2E k24("CCameraK24MC");
    ASSERT_TRUE(k24.opened);
    EXPECT_EQ(ORQSetROIFormat(k24.id, 3840, 2160, 1, RAW8), Success);
    EXPECT_EQ(ORQSetROIFormat(k24.id, 1280, 720, 3, RAW8), Success);
    EXPECT_EQ(ORQSetROIFormat(k24.id, 960, 540, 4, RAW16), Success);
    EXPECT_NE(ORQSetROIFormat(k24.id, 1916, 1080, 1, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(k24.id, 1920, 1081, 1, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(k24.id, 640, 480, 5, RAW8), Success);
    Colour12E2E k25("CCameraK25MC_Pro");
    ASSERT_TRUE(k25.opened);
    EXPECT_EQ(ORQSetROIFormat(k25.id, 1308, 980, 2, RGB24), Success);
    EXPECT_NE(ORQSetROIFormat(k25.id, 640, 480, 3, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(k25.id, 640, 480, 4, RAW8), Success);
    // The start the camera really uses: the sensor's column grid.
    ASSERT_EQ(ORQSetROIFormat(k24.id, 640, 480, 1, RAW8), Success);
    ASSERT_EQ(ORQSetStartPos(k24.id, 101, 301), Success);
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(k24.id, &x, &y), Success);
    EXPECT_EQ(x, 96);
    EXPECT_EQ(y, 300);
}

// ---- Video, one table of regions, bins and types ---------------------------------------------------

using VideoCase = Colour12VideoCase;

class Colour12Video : public ::testing::TestWithParam<VideoCase> {};

TEST_P(Colour12Video, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    Colour12E2E rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, c.shot.hardwareBin ? 1 : 0, 0), Success);
    ExpectVideoFollowsPattern(rig, c.shot, c.startX, c.startY, c.name);
    if (HasFatalFailure()) return;
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Colour12Video,
    ::testing::Values(
        VideoCase{"K24Raw8", "CCameraK24MC", {640, 480, 1, RAW8, false, FlipNone}, 96, 200},
        VideoCase{"K24Bin2Raw16", "CCameraK24MC", {320, 240, 2, RAW16, false, FlipHoriz}, 48, 180},
        VideoCase{"K24Bin3Rgb24", "CCameraK24MC", {320, 240, 3, RGB24, true, FlipNone}, 0, 0},
        VideoCase{"K24Bin4Y8", "CCameraK24MC", {160, 120, 4, Y8, false, FlipVert}, 12, 44},
        VideoCase{"K24HardwareBin2Raw8", "CCameraK24MC", {320, 240, 2, RAW8, true, FlipNone}, 32, 20},
        VideoCase{"K24HardwareBin4Raw16", "CCameraK24MC_Pro", {160, 120, 4, RAW16, true, FlipBoth}, 16, 8},
        VideoCase{"K24ProRaw16", "CCameraK24MC_Pro", {640, 480, 1, RAW16, false, FlipNone}, 1200, 600},
        VideoCase{"K25Raw8", "CCameraK25MC", {640, 480, 1, RAW8, false, FlipNone}, 108, 200},
        VideoCase{"K25Bin2FlagRaw16", "CCameraK25MC", {320, 240, 2, RAW16, true, FlipNone, false}, 0, 0},
        VideoCase{"K25ProBin2Rgb24", "CCameraK25MC_Pro", {320, 240, 2, RGB24, false, FlipHoriz, false}, 60, 100}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Snaps and their long-exposure sequence ----------------------------------------------------------

class Colour12Snap : public Colour12SnapTest {
protected:
    Colour12Snap() : Colour12SnapTest({320, 240, 1, RAW8, false, FlipNone}) {}
    // When an FPGA register bit changed, in ms since the first write that set register 11 bit 0.
    std::vector<Change> Changes(uint8_t reg, int bit) const { return FpgaBit(*rig.sim, reg, bit); }
    bool K24() const { return ClassHas("K24"); }
};

TEST_P(Colour12Snap, ShortSnap) {
    Snap(20000);
    EXPECT_TRUE(Changes(11, 0).empty());  // the sensor times it
    EXPECT_EQ(rig.ExpStatus(), EXP_IDLE);
}

// One second exactly: the only exposure of the sleep branch; 800 ms, then the 200 ms close. The
// long phase and late phase bits are only cleared.
TEST_P(Colour12Snap, OneSecondSnapSleepsThenCloses) {
    Snap(1000000);
    const auto expBit = Changes(11, 0), phaseBit = Changes(25, 0), lateBit = Changes(11, 4);
    ASSERT_EQ(expBit.size(), 2u);
    EXPECT_TRUE(expBit[0].value);
    EXPECT_FALSE(expBit[1].value);
    EXPECT_GE(expBit[1].ms, 800 + 200 - 1);  // a clock of whole ms: up to one early
    for (const Change &c : phaseBit) EXPECT_FALSE(c.value);
    for (const Change &c : lateBit) EXPECT_FALSE(c.value);
}

// 1.5 s: register 25 bit 0 at the 60th 10-ms step, register 11 bit 4 at the 80th; the wait ends
// 225 ms before the exposure's end and the exposure bit falls 200 ms later. ORQK24's thread sets
// the long-exposure bits of register 0 before the pass; ORQK25's SetExp already did.
TEST_P(Colour12Snap, LongSnapIsTimedThroughRegisters11And25) {
    Snap(1500000);
    const auto expBit = Changes(11, 0), lateBit = Changes(11, 4), phaseBit = Changes(25, 0);
    ASSERT_EQ(expBit.size(), 2u);
    EXPECT_GE(expBit[1].ms, 1275 + 200 - 1);  // a clock of whole ms: up to one early
    ASSERT_EQ(phaseBit.size(), 2u);
    EXPECT_TRUE(phaseBit[0].value);
    EXPECT_GE(phaseBit[0].ms, 600 - 1);  // a clock of whole ms: up to one early
    EXPECT_FALSE(phaseBit[1].value);
    ASSERT_GE(lateBit.size(), 2u);
    const auto lateOn = std::find_if(lateBit.begin(), lateBit.end(), [](const Change &c) { return c.value != 0; });
    ASSERT_NE(lateOn, lateBit.end());
    EXPECT_GE(lateOn->ms, 800 - 1);
    // In that order; on a busy host one step that overran may pass both marks' times, and both
    // then come at the step after it.
    EXPECT_LE(phaseBit[0].ms, lateOn->ms);
    EXPECT_FALSE(lateBit.back().value);
    const auto modeBit = Changes(0, 7);
    bool raisedByThread = false;
    for (size_t i = 1; i < modeBit.size(); ++i) raisedByThread = raisedByThread || (modeBit[i].value && modeBit[i].ms <= 0);
    EXPECT_EQ(raisedByThread, K24());
}

INSTANTIATE_TEST_SUITE_P(Classes, Colour12Snap, ::testing::Values("CCameraK24MC", "CCameraK25MC_Pro"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Reloads and drops ---------------------------------------------------------------------------

TEST(Colour12Faults, ProReloadsATruncatedLongFrameOnce) {
    Colour12E2E rig("CCameraK24MC_Pro");
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    EXPECT_EQ(rig.FaultedSnap(1000000, {{sim::FrameFault::Short, 1}}, orq::test::Deadline(6000)), EXP_SUCCESS);
    EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
    EXPECT_EQ(log.CountContaining("Reload long exp data.\n"), 1u);
}

TEST(Colour12Faults, ThreeFailedReloadsGiveUp) {
    Colour12E2E rig("CCameraK25MC_Pro");
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    // Longer than the snap deadline by itself, so the failure ends the snap after one exposure.
    EXPECT_EQ(rig.FaultedSnap(1100000, {{sim::FrameFault::Short, 100}}, orq::test::Deadline(8000)), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().framesResent, 3u);
    EXPECT_TRUE(log.Contains("USB cable has an exception, reload failed!\n"));
    EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
}

// Without frame memory nothing is reloaded: the device is reset and the snap fails.
TEST(Colour12Faults, PlainCameraCannotReload) {
    Colour12E2E rig("CCameraK24MC");
    ASSERT_TRUE(rig.opened);
    EXPECT_EQ(rig.FaultedSnap(1100000, {{sim::FrameFault::Short, 100}}, orq::test::Deadline(8000)), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().framesResent, 0u);
    EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
}

TEST(Colour12Faults, DropBurstLowersTheBandwidthAndVideoEndsClean) {
    Colour12E2E rig("CCameraK25MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 1), Success);
    const int32_t before = rig.Control(BandWidth);
    // More bad frames than one burst needs: a pipe reset may discard one of them.
    VideoUntil(rig, [&] { rig.sim->InjectFrameFault(sim::FrameFault::WrongCounter, 10); },
               [&] { return rig.Control(BandWidth) <= before - 4; });
    EXPECT_EQ((before - rig.Control(BandWidth)) % 4, 0) << "lowered in steps of 4";
}

}  // namespace
}  // namespace orq::test
