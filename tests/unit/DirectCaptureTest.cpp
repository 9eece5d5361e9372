// The direct-capture cameras of families ORQK14, ORQK16 and ORQK10 end to end through the exported
// functions on simulated cameras: properties and controls, regions, video checked pixel by pixel
// against the simulator's pattern, snaps with their register sequences, stopping a long
// exposure, and the fault paths of the frame loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ApiPatternRig.h"
#include "platform/Platform.h"
#include "sdk/models/direct/DirectSimGeometry.h"
#include "tests/support/LogCapture.h"

namespace orq::test {
namespace {

using DirectApiRig = FamilyApiRig<&direct::InstallSimGeometry>;

// ---- Properties and controls ---------------------------------------------------------------------------

struct PropertyCase {
    const char *className;
    const char *name;
    int width, height, bayer;
    bool cooled, hardwareBin;
    int gainMax, offsetMax, wbR, wbB;
    int64_t expMax;
    int bandwidth;  // after initialisation, automatic bandwidth on
};
void PrintTo(const PropertyCase &c, std::ostream *os) { *os << c.className; }

class DirectProperties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(DirectProperties, ModelAndControlsAsTheClassStates) {
    const PropertyCase &c = GetParam();
    DirectApiRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &info = rig.Info();
    EXPECT_STREQ(info.Name, c.name);
    EXPECT_EQ(info.MaxWidth, c.width);
    EXPECT_EQ(info.MaxHeight, c.height);
    EXPECT_EQ(info.IsColor, 1);
    EXPECT_EQ(info.BayerPattern, c.bayer);
    EXPECT_EQ(info.SupportedBins[0], 1);
    EXPECT_EQ(info.SupportedBins[1], 2);
    EXPECT_EQ(info.SupportedBins[2], 0);
    EXPECT_EQ(info.HasCooler, c.cooled ? 1 : 0);
    EXPECT_EQ(info.IsUSB3Camera, 1);
    EXPECT_EQ(info.HasGuidePort, 1);
    EXPECT_EQ(info.ADCBits, 12);

    int32_t count = 0;
    ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
    bool hardwareBin = false, highSpeed = false;
    for (int32_t i = 0; i < count; ++i) {
        ORQControlCaps caps{};
        ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
        switch (caps.ControlType) {
        case Gain: EXPECT_EQ(caps.Max, c.gainMax); EXPECT_EQ(caps.Default, 200); break;
        case Exposure: EXPECT_EQ(caps.Max, c.expMax); EXPECT_EQ(caps.Min, 32); break;
        case Offset: EXPECT_EQ(caps.Max, c.offsetMax); break;
        case WB_R: EXPECT_EQ(caps.Default, c.wbR); break;
        case WB_B: EXPECT_EQ(caps.Default, c.wbB); break;
        case BandWidth: EXPECT_EQ(caps.Min, 40); EXPECT_EQ(caps.Max, 100); EXPECT_EQ(caps.CanAuto, 1); break;
        case HardwareBin: hardwareBin = true; break;
        case HighSpeedMode: highSpeed = true; break;
        default: break;
        }
    }
    EXPECT_EQ(hardwareBin, c.hardwareBin);
    EXPECT_TRUE(highSpeed);
    EXPECT_EQ(rig.Control(BandWidth), c.bandwidth);

    // Out-of-range values are clamped, not refused.
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, c.gainMax + 20, 0), Success);
    EXPECT_EQ(rig.Control(Gain), c.gainMax);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000000, 0), Success);
    EXPECT_EQ(rig.Control(Exposure), std::min<int64_t>(5000000, c.expMax));
}

INSTANTIATE_TEST_SUITE_P(
    Classes, DirectProperties,
    ::testing::Values(
        PropertyCase{"CCameraK14MC", "QVX ORQK14MC", 1944, 1224, RGGB, false, true, 480, 500, 50, 90, 2000000000, 80},
        PropertyCase{"CCameraK14MC_C", "QVX ORQK14MC-Cool", 1944, 1224, RGGB, true, true, 480, 500, 50, 90, 2000000000, 80},
        PropertyCase{"CCameraK16MC", "QVX ORQK16MC", 1304, 976, RGGB, false, true, 600, 240, 52, 95, 2000000000, 100},
        PropertyCase{"CCameraK16MC_C", "QVX ORQK16MC-Cool", 1304, 976, RGGB, true, true, 600, 240, 52, 95, 2000000000, 100},
        PropertyCase{"CCameraK10MC", "QVX ORQK10MC", 1944, 1224, GBRG, false, false, 480, 240, 52, 95, 4000000, 80}),
    [](const auto &info) { return std::string(info.param.className); });

// ---- Regions ----------------------------------------------------------------------------------------

TEST(DirectRegions, RefusedSizesAndBins) {
    for (const char *name : {"CCameraK14MC", "CCameraK16MC", "CCameraK10MC", "CCameraK11MC"}) {
        DirectApiRig rig(name);
        ASSERT_TRUE(rig.opened) << name;
        EXPECT_NE(ORQSetROIFormat(rig.id, 320, 240, 3, RAW8), Success) << name;
        EXPECT_NE(ORQSetROIFormat(rig.id, 100, 100, 1, RAW8), Success) << name;  // width no multiple of 8
        EXPECT_NE(ORQSetROIFormat(rig.id, 640, 479, 1, RAW8), Success) << name;  // odd height
        EXPECT_EQ(ORQSetROIFormat(rig.id, 640, 480, 2, RAW16), Success) << name;
    }
    // ORQK16 bins 2 x 2 in the sensor only with an even height and a width that is a multiple of 8.
    DirectApiRig k16("CCameraK16MC");
    ASSERT_TRUE(k16.opened);
    ASSERT_EQ(ORQSetROIFormat(k16.id, 652, 488, 2, RAW8), Success);
    EXPECT_NE(ORQSetControlValue(k16.id, HardwareBin, 1, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(k16.id, 648, 488, 2, RAW8), Success);
    EXPECT_EQ(ORQSetControlValue(k16.id, HardwareBin, 1, 0), Success);
    EXPECT_EQ(k16.Control(HardwareBin), 1);
}

// ---- Video against the pattern ----------------------------------------------------------------------

struct VideoCase {
    const char *name;
    const char *className;
    Shot shot;
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class DirectVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(DirectVideo, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    DirectApiRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    Shot s = c.shot;
    if (s.width == 0) {
        s.width = rig.maxWidth;
        s.height = rig.maxHeight;
    }
    if (s.hardwareBin) {
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    }
    ExpectVideoOfShot(rig, s, 100000, 3000, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirectVideo,
    ::testing::Values(
        VideoCase{"K14FullRaw8", "CCameraK14MC", {0, 0, 1, RAW8, false, FlipNone}},
        VideoCase{"K14CoolFullRaw8", "CCameraK14MC_C", {0, 0, 1, RAW8, false, FlipNone}},
        VideoCase{"K16FullRaw8", "CCameraK16MC", {0, 0, 1, RAW8, false, FlipNone}},
        VideoCase{"K16CoolFullRaw16", "CCameraK16MC_C", {0, 0, 1, RAW16, false, FlipNone}},
        VideoCase{"K10FullRaw8", "CCameraK10MC", {0, 0, 1, RAW8, false, FlipNone}},
        VideoCase{"K14SoftBin2Rgb24", "CCameraK14MC", {480, 360, 2, RGB24, false, FlipNone}},
        VideoCase{"K16SoftBin2Raw16", "CCameraK16MC", {320, 240, 2, RAW16, false, FlipNone}},
        VideoCase{"K10SoftBin2Raw8", "CCameraK10MC", {480, 360, 2, RAW8, false, FlipNone}},
        VideoCase{"K10SoftBin2Y8", "CCameraK10MC", {320, 240, 2, Y8, false, FlipNone}},
        VideoCase{"K10SoftBin2Raw16", "CCameraK10MC", {320, 240, 2, RAW16, false, FlipNone}},
        VideoCase{"K10SoftBin2Rgb24", "CCameraK10MC", {320, 240, 2, RGB24, false, FlipNone}},
        VideoCase{"K14HardBin2Raw8", "CCameraK14MC", {480, 360, 2, RAW8, true, FlipNone}},
        VideoCase{"K14CoolHardBin2Raw16", "CCameraK14MC_C", {480, 360, 2, RAW16, true, FlipNone}},
        VideoCase{"K16HardBin2Rgb24", "CCameraK16MC", {320, 240, 2, RGB24, true, FlipNone}},
        VideoCase{"K16CoolHardBin2Y8", "CCameraK16MC_C", {320, 240, 2, Y8, true, FlipNone}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Snaps ------------------------------------------------------------------------------------------

// Whether the trace holds these writes in this order (other writes may come between).
bool InOrder(const std::vector<sim::RegisterWrite> &trace, const std::vector<std::tuple<sim::RegisterSpace, uint16_t, uint16_t>> &want) {
    size_t i = 0;
    for (const auto &w : trace)
        if (i < want.size() && w.space == std::get<0>(want[i]) && w.reg == std::get<1>(want[i]) && w.value == std::get<2>(want[i])) ++i;
    return i == want.size();
}

// Milliseconds between the first write that matches a and the first later one that matches b.
long MsBetween(const std::vector<sim::RegisterWrite> &trace, std::tuple<sim::RegisterSpace, uint16_t, uint16_t> a,
               std::tuple<sim::RegisterSpace, uint16_t, uint16_t> b) {
    const sim::RegisterWrite *first = nullptr;
    for (const auto &w : trace) {
        const auto key = std::tuple{w.space, w.reg, w.value};
        if (!first && key == a) {
            first = &w;
        } else if (first && key == b) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(w.time - first->time).count());
        }
    }
    return -1;
}

constexpr auto kFpga = sim::RegisterSpace::Fpga;
constexpr auto kSensor = sim::RegisterSpace::Sensor8;

struct SnapCase {
    const char *className;
    bool readoutSwitch;  // ORQK16: 0x305C around the exposure
};
void PrintTo(const SnapCase &c, std::ostream *os) { *os << c.className; }

class DirectSnap : public ::testing::TestWithParam<SnapCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    }
    bool ReadSnap() {
        image.assign(ImageBytes(shot), 0);
        return ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())) == Success;
    }
    DirectApiRig rig{GetParam().className};
    Shot shot{320, 240, 1, RAW8, false, FlipNone};
    std::vector<uint8_t> image;
};

TEST_P(DirectSnap, ShortSnapStopsAndResumesTheSensorAroundTheStreamRequests) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
    ASSERT_TRUE(ReadSnap());
    EXPECT_TRUE(IsFrameBetween(rig, shot, image, 1, rig.sim->FrameCounter()));
    // Standby: FPGA register 0 holds the data back (bit 4), then the sensor stops; resume the
    // other way round; at the end standby again.
    EXPECT_TRUE(InOrder(rig.sim->WriteTrace(), {{kFpga, 0, 0x31}, {kSensor, 0x3000, 1}, {kSensor, 0x3000, 0},
                                                {kFpga, 0, 0x21}, {kFpga, 0, 0x31}, {kSensor, 0x3000, 1}}));
}

TEST_P(DirectSnap, LongSnapIsTimedThroughRegister11AndAlternatesBuffers) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1200000, 0), Success);
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0xE1);
    rig.sim->ClearWriteTrace();
    LogCapture log;
    const uint32_t start = Now();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(6000), EXP_SUCCESS);
    EXPECT_GE(Now() - start, 1200u);
    ASSERT_TRUE(ReadSnap());
    const auto trace = rig.sim->WriteTrace();
    // Long-exposure standby and resume keep bits 6 and 7.
    EXPECT_TRUE(InOrder(trace, {{kFpga, 0, 0xF1}, {kSensor, 0x3000, 1}, {kSensor, 0x3000, 0}, {kFpga, 0, 0xE1},
                                {kFpga, 11, 1}, {kFpga, 11, 0}}));
    // The whole exposure, not cut to whole 200 ms steps.
    EXPECT_GE(MsBetween(trace, {kFpga, 11, 1}, {kFpga, 11, 0}), 1199);
    if (GetParam().readoutSwitch) {
        EXPECT_TRUE(InOrder(trace, {{kSensor, 0x305C, 0x10}, {kFpga, 11, 1}, {kSensor, 0x305C, 0x20}, {kFpga, 11, 0}}));
    }
    EXPECT_TRUE(log.Contains("Begin long exp 1200"));
    EXPECT_TRUE(log.Contains("wait:1000"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 1200"));
}

TEST_P(DirectSnap, StopDuringALongExposureEndsTheWaitAndFailsTheSnap) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000000, 0), Success);
    LogCapture log;
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    // A stop before the camera has begun the exposure has nothing to read out: wait until it has.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 10000"); }, 10000));
    const uint32_t stop = Now();
    ASSERT_EQ(ORQStopExposure(rig.id), Success);
    // The wait tests the flag every 200 ms: far sooner than the 9.7 s the exposure had left, however
    // loaded the host. The exposure is closed; a snap whose running flag was cleared has failed, and
    // its frame is not read.
    EXPECT_LT(Now() - stop, 5000u);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
    EXPECT_FALSE(ReadSnap());
    EXPECT_FALSE(log.Contains("Long exp:Get one Frame"));
    EXPECT_TRUE(InOrder(rig.sim->WriteTrace(), {{kFpga, 11, 1}, {kFpga, 11, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Families, DirectSnap,
                         ::testing::Values(SnapCase{"CCameraK14MC", false}, SnapCase{"CCameraK16MC_C", true}),
                         [](const auto &info) { return std::string(info.param.className); });

TEST(DirectK10Snap, SnapsWithoutLongExposureMode) {
    DirectApiRig rig("CCameraK10MC");
    ASSERT_TRUE(rig.opened);
    const Shot shot{320, 240, 1, RAW8, false, FlipNone};
    ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    for (int32_t us : {10000, 1200000}) {
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
        rig.sim->ClearWriteTrace();
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(6000), EXP_SUCCESS) << us;
        std::vector<uint8_t> image(ImageBytes(shot));
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        EXPECT_TRUE(IsFrameBetween(rig, shot, image, 1, rig.sim->FrameCounter())) << us;
        const auto trace = rig.sim->WriteTrace();
        EXPECT_TRUE(InOrder(trace, {{kSensor, 0x3000, 1}, {kSensor, 0x3002, 1}, {kSensor, 0x3000, 0},
                                    {kSensor, 0x3002, 0}, {kSensor, 0x3049, 0x0A}})) << us;
        EXPECT_FALSE(std::any_of(trace.begin(), trace.end(), [](const auto &w) { return w.space == kFpga && w.reg == 11; }));
    }
    EXPECT_EQ(rig.sim->SensorRegister(0x3009), 2);  // 1.2 s runs on the slowest clock
}

// ---- Faults -----------------------------------------------------------------------------------------

// Frames of 50 ms: the reads of the next frame are always queued when it comes due, and a reader
// keeps the ring from filling, so each injected fault reaches the loop's checks.
struct FaultRig : DirectApiRig {
    explicit FaultRig(const char *className) : DirectApiRig(className) {
        if (!opened) return;
        ORQSetROIFormat(id, 320, 240, 1, RAW8);
        ORQSetControlValue(id, Exposure, 50000, 0);
    }
};

TEST(DirectFaults, WrongMarkersAndShortFramesAreDroppedAndVideoGoesOn) {
    for (const char *name : {"CCameraK14MC", "CCameraK16MC", "CCameraK10MC", "CCameraK11MC"}) {
        FaultRig rig(name);
        ASSERT_TRUE(rig.opened) << name;
        LogCapture log;
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(rig.sim->WaitForFramesSent(2, 5000)) << name;
        // Frames are read meanwhile, the ring emptied first: a full ring would turn a frame away
        // before its marks are looked at. A fault that still met a full ring is injected again.
        std::vector<uint8_t> image(320 * 240);
        const auto size = static_cast<int32_t>(image.size());
        while (ORQGetVideoData(rig.id, image.data(), size, 0) == Success) {
        }
        int read = 0, passes = 0;
        const auto badHead = [&] { return log.Contains("head:0xa581"); };
        const auto shortFrame = [&] { return log.Contains("get len:0x3e8"); };
        EXPECT_TRUE(WaitUntil([&] {
            if (passes++ % 20 == 0) {
                if (!badHead()) rig.sim->InjectFrameFault(sim::FrameFault::WrongHead);
                if (!shortFrame()) rig.sim->InjectFrameFault(sim::FrameFault::Short, 1, 1000);
            }
            if (ORQGetVideoData(rig.id, image.data(), size, 50) == Success) ++read;
            return badHead() && shortFrame() && read > 2;
        }, 15000, 1)) << name;
        EXPECT_TRUE(log.Contains("drop frames:")) << name;
        // ORQK16, ORQK10 and ORQK11 log a short frame a second time, without units.
        const size_t withUnits = log.CountContaining("us waittime:");
        const size_t all = log.CountContaining("get len:0x3e8");
        EXPECT_GE(withUnits, 1u) << name;
        EXPECT_EQ(all - withUnits, std::string(name) == "CCameraK14MC" ? 0u : withUnits) << name;
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
        EXPECT_EQ(rig.Dropped(), 0) << name;  // cleared when the run ends
    }
}

TEST(DirectFaults, FourEmptyReadsResetTheDeviceAndRestartTheSensor) {
    FaultRig rig("CCameraK10MC");
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(rig.sim->WaitForFramesSent(1, 5000));
    rig.sim->ClearWriteTrace();
    rig.sim->InjectFrameFault(sim::FrameFault::Empty, 4);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->Stats().deviceResets >= 1; }, 10000, 5));
    EXPECT_TRUE(log.Contains("nothing get count:4"));
    EXPECT_TRUE(log.Contains("no frame more than 5, reset!"));
    EXPECT_FALSE(log.Contains("nothing get count:5"));
    // The recovery: standby, stream stop, stream start, resume.
    ASSERT_TRUE(WaitUntil([&] {
        return InOrder(rig.sim->WriteTrace(), {{kSensor, 0x3000, 1}, {kSensor, 0x3002, 1}, {kSensor, 0x3000, 0},
                                               {kSensor, 0x3002, 0}, {kSensor, 0x3049, 0x0A}});
    }, 5000, 5));
    const uint64_t sent = rig.sim->Stats().framesSent;
    EXPECT_TRUE(rig.sim->WaitForFramesSent(sent + 2, 5000));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

TEST(DirectFaults, DropBurstSoonAfterTheStartLowersTheBandwidthByFour) {
    FaultRig rig("CCameraK14MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(rig.Control(BandWidth), 80);
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    rig.sim->InjectFrameFault(sim::FrameFault::WrongTail, 3);
    // Three bad frames must reach the loop's checks. Frames are read meanwhile: a full ring turns
    // a frame away before its marks are looked at. And the drop handling flushes the pipe, and
    // with it a frame that came due meanwhile (on a loaded machine the flush may come that late):
    // a bad frame lost so is injected again.
    std::vector<uint8_t> image(320 * 240);
    uint64_t injectedAgain = 0;
    EXPECT_TRUE(WaitUntil([&] {
        while (ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 0) == Success) {
        }
        for (const uint64_t lost = rig.sim->Stats().faultedFramesDiscarded; injectedAgain < lost; ++injectedAgain)
            rig.sim->InjectFrameFault(sim::FrameFault::WrongTail);
        return rig.Control(BandWidth) != 80;
    }, 5000, 5));
    EXPECT_EQ(rig.Control(BandWidth), 76);
    // Logged right after the bandwidth step.
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("BAD delta time:"); }, 5000, 5));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

}  // namespace
}  // namespace orq::test
