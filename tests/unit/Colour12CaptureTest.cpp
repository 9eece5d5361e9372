// The colour 12-bit cameras end to end through the exported functions, on simulated cameras:
// properties and controls, regions, video and snap frames checked pixel by pixel against the
// simulator's pattern, timed long exposures and their register sequence, the DDR reload and the
// drop handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/models/colour12/Colour12SimGeometry.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

const char *const kClasses[] = {"CCameraK24MC", "CCameraK24MC_Pro", "CCameraK25MC", "CCameraK25MC_Pro"};

class Colour12E2E : public ApiCameraRig {
public:
    explicit Colour12E2E(const char *className) : ApiCameraRig(className, &colour12::InstallSimGeometry) {}
};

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
        std::vector<int32_t> bins;
        for (int32_t b : info.SupportedBins) {
            if (b == 0) break;
            bins.push_back(b);
        }
        const std::vector<int32_t> wanted = k24 ? std::vector<int32_t>{1, 2, 3, 4} : std::vector<int32_t>{1, 2};
        EXPECT_EQ(bins, wanted);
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

        int32_t count = 0;
        ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
        std::set<int32_t> controls;
        for (int32_t i = 0; i < count; ++i) {
            ORQControlCaps caps{};
            ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
            controls.insert(caps.ControlType);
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

struct VideoCase {
    const char *name;
    const char *className;
    Shot shot;
    int startX, startY;
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class Colour12Video : public ::testing::TestWithParam<VideoCase> {};

TEST_P(Colour12Video, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    Colour12E2E rig(c.className);
    ASSERT_TRUE(rig.opened);
    const Shot &s = c.shot;
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, s.hardwareBin ? 1 : 0, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, c.startX, c.startY), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Flip, s.flip, 0), Success);
    // Frames of 100 ms keep the camera from outrunning the checks.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);

    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    EXPECT_EQ(fmt.originX, x * s.bin);
    EXPECT_EQ(fmt.originY, y * s.bin);

    std::vector<uint8_t> image(ImageBytes(s));
    const auto size = static_cast<int32_t>(image.size());
    for (int i = 0; i < 2; ++i) {
        const uint32_t counter = rig.sim->FrameCounter();
        for (int k = 0; k < 3 && ORQGetVideoData(rig.id, image.data(), size, 0) == Success; ++k) {
        }
        const uint32_t oldest = counter - std::min(counter, 2u);
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, 3000), Success) << i;
        EXPECT_TRUE(rig.IsFrameBetween(s, image, oldest, rig.sim->FrameCounter())) << c.name << " frame " << i;
    }
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().deviceResets, 0u);
    EXPECT_TRUE(rig.sim->Disagreements().empty());
    EXPECT_EQ(rig.Dropped(), 0);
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

class Colour12Snap : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    }
    bool ReadSnap() {
        image.assign(ImageBytes(shot), 0);
        return ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())) == Success;
    }
    // Times of the writes of an FPGA register that changed one bit, with its value after each,
    // in ms since the first write that set register 11 bit 0.
    struct BitChange {
        int64_t ms;
        bool on;
    };
    std::vector<BitChange> Changes(uint8_t reg, int bit) {
        std::vector<BitChange> v;
        std::chrono::steady_clock::time_point start{};
        for (const auto &w : rig.sim->WriteTrace())
            if (w.space == sim::RegisterSpace::Fpga && w.reg == 11 && (w.value & 1)) {
                start = w.time;
                break;
            }
        bool last = false, first = true;
        for (const auto &w : rig.sim->WriteTrace()) {
            if (w.space != sim::RegisterSpace::Fpga || w.reg != reg) continue;
            const bool on = (w.value >> bit) & 1;
            if (first || on != last)
                v.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(w.time - start).count(), on});
            first = false;
            last = on;
        }
        return v;
    }
    // Snaps one frame of this exposure and checks it against the pattern.
    void Snap(int32_t us) {
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
        rig.sim->ClearWriteTrace();
        const uint32_t start = Now();
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(orq::test::Deadline(8000)), EXP_SUCCESS);
        EXPECT_GE(Now() - start, static_cast<uint32_t>(us / 1000));
        ASSERT_TRUE(ReadSnap());
        EXPECT_TRUE(rig.IsFrameBetween(shot, image, 1, rig.sim->FrameCounter()));
    }
    bool K24() const { return std::string(GetParam()).find("K24") != std::string::npos; }

    Colour12E2E rig{GetParam()};
    Shot shot{320, 240, 1, RAW8, false, FlipNone};
    std::vector<uint8_t> image;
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
    EXPECT_TRUE(expBit[0].on);
    EXPECT_FALSE(expBit[1].on);
    EXPECT_GE(expBit[1].ms, 800 + 200);
    for (const BitChange &c : phaseBit) EXPECT_FALSE(c.on);
    for (const BitChange &c : lateBit) EXPECT_FALSE(c.on);
}

// 1.5 s: register 25 bit 0 at the 60th 10-ms step, register 11 bit 4 at the 80th; the wait ends
// 225 ms before the exposure's end and the exposure bit falls 200 ms later. ORQK24's thread sets
// the long-exposure bits of register 0 before the pass; ORQK25's SetExp already did.
TEST_P(Colour12Snap, LongSnapIsTimedThroughRegisters11And25) {
    Snap(1500000);
    const auto expBit = Changes(11, 0), lateBit = Changes(11, 4), phaseBit = Changes(25, 0);
    ASSERT_EQ(expBit.size(), 2u);
    EXPECT_GE(expBit[1].ms, 1275 + 200);
    ASSERT_EQ(phaseBit.size(), 2u);
    EXPECT_TRUE(phaseBit[0].on);
    EXPECT_GE(phaseBit[0].ms, 600);
    EXPECT_FALSE(phaseBit[1].on);
    ASSERT_GE(lateBit.size(), 2u);
    const auto lateOn = std::find_if(lateBit.begin(), lateBit.end(), [](const BitChange &c) { return c.on; });
    ASSERT_NE(lateOn, lateBit.end());
    EXPECT_GE(lateOn->ms, 800);
    EXPECT_LT(phaseBit[0].ms, lateOn->ms);
    EXPECT_FALSE(lateBit.back().on);
    const auto modeBit = Changes(0, 7);
    bool raisedByThread = false;
    for (size_t i = 1; i < modeBit.size(); ++i) raisedByThread = raisedByThread || (modeBit[i].on && modeBit[i].ms <= 0);
    EXPECT_EQ(raisedByThread, K24());
}

INSTANTIATE_TEST_SUITE_P(Classes, Colour12Snap, ::testing::Values("CCameraK24MC", "CCameraK25MC_Pro"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Reloads and drops ---------------------------------------------------------------------------

bool ReadOne(ApiCameraRig &rig, uint32_t waitMs = 1000) {
    std::vector<uint8_t> image(320 * 240);
    const auto wait = static_cast<int32_t>(orq::test::Deadline(waitMs));
    return ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), wait) == Success;
}

TEST(Colour12Faults, ProReloadsATruncatedLongFrameOnce) {
    Colour12E2E rig("CCameraK24MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    LogCapture log;
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 1);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(orq::test::Deadline(6000)), EXP_SUCCESS);
    EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
    EXPECT_EQ(log.CountContaining("Reload long exp data.\n"), 1u);
}

TEST(Colour12Faults, ThreeFailedReloadsGiveUp) {
    Colour12E2E rig("CCameraK25MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    // Longer than the snap deadline by itself, so the failure ends the snap after one exposure.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1100000, 0), Success);
    LogCapture log;
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 100);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(orq::test::Deadline(8000)), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().framesResent, 3u);
    EXPECT_TRUE(log.Contains("USB cable has an exception, reload failed!\n"));
    EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
}

// Without frame memory nothing is reloaded: the device is reset and the snap fails.
TEST(Colour12Faults, PlainCameraCannotReload) {
    Colour12E2E rig("CCameraK24MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1100000, 0), Success);
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 100);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(orq::test::Deadline(8000)), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().framesResent, 0u);
    EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
}

TEST(Colour12Faults, DropBurstLowersTheBandwidthAndVideoEndsClean) {
    Colour12E2E rig("CCameraK25MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 1), Success);
    const int32_t before = rig.Control(BandWidth);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(ReadOne(rig));
    rig.sim->InjectFrameFault(sim::FrameFault::WrongCounter, 3);
    EXPECT_TRUE(WaitUntil([&] { ReadOne(rig, 20); return rig.Control(BandWidth) == before - 4; }, 10000, 5));
    EXPECT_TRUE(ReadOne(rig));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

}  // namespace
}  // namespace orq::test
