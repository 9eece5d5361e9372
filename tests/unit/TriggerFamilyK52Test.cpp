// The ORQK52 class: properties and presets through the exported functions, the sensor's bit
// fields, pattern gains, timing and exposure in every camera mode, the start-up retries, start
// positions on its grid, a long snap and the external-trigger capture.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "support/TestTime.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/PatternImage.h"
#include "tests/unit/TriggerFamilyTestSupport.h"

namespace orq::trigger::test {
namespace {

using orq::test::LogCapture;
using orq::test::Shot;

constexpr const char *kK52 = "CCameraK52MM";
// The longest edge-triggered exposure: lines of 18 us that the FPGA's 24-bit count holds.
constexpr uint32_t kEdgeTopLines = 0xFFFFFE;
constexpr uint64_t kEdgeTopUs = uint64_t{kEdgeTopLines} * 18;
constexpr int32_t kModelTopUs = 2000000000;

K52Camera &K52(Rig &rig) { return *dynamic_cast<K52Camera *>(rig.cam.get()); }

TEST(TriggerFamilyK52, ReportsItsModelThroughTheExports) {
    ApiRig rig(kK52);
    ASSERT_TRUE(rig.opened);
    EXPECT_STREQ(rig.info.Name, "QVX ORQK52MM");
    EXPECT_EQ(rig.info.MaxWidth, 7912);
    EXPECT_EQ(rig.info.MaxHeight, 5436);
    EXPECT_EQ(rig.info.IsColor, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.info.SupportedBins[i], i + 1);
    EXPECT_EQ(rig.info.SupportedBins[4], 0);
    EXPECT_EQ(rig.info.HasTrigger, 1);
    int32_t count = 0;
    ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
    for (int32_t i = 0; i < count; ++i) {
        ORQControlCaps caps{};
        ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
        if (caps.ControlType == Gain) {
            EXPECT_EQ(std::vector<int>({caps.Min, caps.Max, caps.Default}), std::vector<int>({0, 50, 0}));
        }
        if (caps.ControlType == Offset) {
            EXPECT_EQ(std::vector<int>({caps.Min, caps.Max, caps.Default}), std::vector<int>({1, 83, 2}));
        }
        if (caps.ControlType == PatternAdjust) {
            EXPECT_EQ(std::vector<int>({caps.Min, caps.Max}), std::vector<int>({-2, 4}));
        }
    }
    int32_t a = -1, b = -1, c = -1, d = -1;
    ASSERT_EQ(ORQGetGainOffset(rig.id, &a, &b, &c, &d), Success);
    EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({2, 10, 50, 10}));
    ASSERT_EQ(ORQGetLMHGainOffset(rig.id, &a, &b, &c, &d), Success);
    EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({0, 56, 50, 10}));
    EXPECT_EQ(ORQSetControlValue(rig.id, Offset, 100, 0), Success);
    EXPECT_EQ(rig.Control(Offset), 83);
    EXPECT_EQ(ORQSetControlValue(rig.id, Gain, 50, 0), Success);
    EXPECT_EQ(rig.Control(Gain), 50);
}

// Registers, fields and timing on one initialised camera.
TEST(TriggerFamilyK52, FieldsPatternTimingAndExposure) {
    Rig rig(kK52);
    K52Camera &cam = K52(rig);

    // Gain and offset fields over the start-up values.
    ASSERT_TRUE(cam.SetGain(50, false));
    EXPECT_EQ(rig.sim->SensorRegister(0x3D), 0xD9);
    EXPECT_EQ(rig.sim->SensorRegister(0x3E), 0x36);
    ASSERT_TRUE(cam.SetGain(-5, false));
    EXPECT_EQ(cam.iGain, 0);
    EXPECT_EQ(rig.sim->SensorRegister(0x3E), 0x04);
    ASSERT_TRUE(cam.SetBrightness(28));
    EXPECT_EQ(rig.sim->SensorRegister(0x2C), 0x13);
    EXPECT_EQ(rig.sim->SensorRegister(0x2D), 0x40);
    ASSERT_TRUE(cam.SetBrightness(1));
    EXPECT_EQ(rig.sim->SensorRegister(0x2C), 0xB3);
    EXPECT_EQ(rig.sim->SensorRegister(0x2D), 0x5C);
    cam.SetBrightness(100);
    EXPECT_EQ(cam.iOffset, 83);
    EXPECT_FALSE(cam.WriteK52Reg(0x40, 1));
    // A field whose register cannot be read is left alone.
    rig.sim->ClearWriteTrace();
    rig.sim->FailControlRequests(1, 0xB7);
    EXPECT_FALSE(cam.WriteK52Reg(0x3E, 10));
    EXPECT_TRUE(rig.SensorWrites().empty());

    cam.SetPatternAdjust(9);
    EXPECT_EQ(cam.iPattern, 4);
    EXPECT_EQ(std::vector<int>({rig.sim->FpgaRegister(12), rig.sim->FpgaRegister(13), rig.sim->FpgaRegister(14),
                                rig.sim->FpgaRegister(15)}),
              std::vector<int>({128, 132, 132, 128}));

    // Full frame, bin 1, USB 3 at 100 %.
    ASSERT_TRUE(cam.SetFPSPerc(100, false));
    EXPECT_EQ(cam.iPkg, 240);
    EXPECT_EQ(rig.Fpga(19, 2), 240u);
    EXPECT_EQ(rig.Fpga(36, 2), 5u);
    EXPECT_EQ(cam.iFrameTime, 98352);
    EXPECT_EQ(cam.iTransferTime, 110025);
    ASSERT_TRUE(cam.SetResolution(7912, 5436, 1, kImg16Bit));
    ASSERT_TRUE(cam.SetFPSPerc(100, false));
    EXPECT_EQ(cam.iTransferTime, 220051);
    ASSERT_TRUE(cam.SetResolution(7912, 5436, 1, 0));

    struct Case {
        int mode;
        uint64_t us;
        uint32_t vmax, lines;
        int expLines;
        uint64_t stored;
    };
    const Case cases[] = {
        {ModeNormal, 10000, 5464, 555, 4907, 10000},      {ModeNormal, 200000, 11116, 11111, 3, 200000},
        {ModeNormal, 2000000, 5464, 5464, -2, 2000000},   {TrigA1, 10000, 5469, 555, 4912, 10000},
        {TrigB1, 10000, 5469, 5464, 3, 10000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " exposure " << c.us);
        ASSERT_TRUE(cam.ApplyCameraMode(c.mode));
        ASSERT_TRUE(cam.SetExp(c.us, false));
        EXPECT_EQ(rig.Vmax(), c.vmax);
        EXPECT_EQ(rig.Fpga(21, 3), c.lines);
        EXPECT_EQ(cam.iExpLines, c.expLines);
        EXPECT_EQ(cam.lExpTime, c.stored);
        EXPECT_EQ(rig.FpgaBit(0, 7), c.mode != ModeNormal || c.us >= 2000000);
    }
    // Beyond what the FPGA's 24-bit line count can time: an edge mode makes its longest exposure
    // and says so, and back in the normal mode the exposure asked for is made again.
    ASSERT_TRUE(cam.ApplyCameraMode(TrigA1));
    ASSERT_TRUE(cam.SetExp(2000000000, false));
    EXPECT_EQ(cam.lExpTime, kEdgeTopUs);
    EXPECT_EQ(cam.ExposureRangeMax(), static_cast<int32_t>(kEdgeTopUs));
    EXPECT_EQ(rig.Fpga(21, 3), kEdgeTopLines);
    EXPECT_EQ(cam.iExpLines, 5469 - static_cast<int>(kEdgeTopLines) - 2);
    ASSERT_TRUE(cam.ApplyCameraMode(ModeNormal));
    EXPECT_EQ(cam.ExposureRangeMax(), 2000000000);
    EXPECT_EQ(cam.lExpTime, 2000000000u);
    EXPECT_TRUE(cam.bLongExpMode);
    int32_t value = 0, isAuto = 0;
    EXPECT_EQ(cam.GetControlValue(Exposure, &value, &isAuto), Success);
    EXPECT_EQ(value, 2000000000);
}

// Through the exported functions: in the edge trigger modes the exposure range ends at what the
// FPGA's line count makes, a value above it is brought down to it, and the camera makes the
// exposure the control reports; the normal and the level modes keep the model's range, and the
// exposure asked for, in any mode, is made again there after an edge mode, also when the bandwidth
// or the region changed in the edge mode (each re-programs the exposure).
TEST(TriggerFamilyK52, TheExposureRangeFollowsTheCameraMode) {
    ApiRig rig(kK52);
    ASSERT_TRUE(rig.opened);
    constexpr int32_t kTop = static_cast<int32_t>(kEdgeTopUs);
    constexpr int32_t kNone = -1;
    enum class Change { None, Bandwidth, Region };
    struct Step {
        int32_t mode;
        int32_t setUs;  // kNone: only the mode changes
        int32_t reportedUs, rangeTopUs;
        Change change = Change::None;  // made after the mode and the exposure
    };
    const Step steps[] = {
        {ModeNormal, 1000000000, 1000000000, kModelTopUs},
        {TrigA1, kNone, kTop, kTop},
        {TrigA2, kNone, kTop, kTop},
        {TrigB1, kNone, 1000000000, kModelTopUs},
        {TrigA3, kNone, kTop, kTop},
        {ModeNormal, kNone, 1000000000, kModelTopUs},
        // The last request again after a mode change: still made as asked.
        {TrigA1, kNone, kTop, kTop},
        {ModeNormal, 1000000000, 1000000000, kModelTopUs},
        // A bandwidth or region change in an edge mode programs the exposure asked for again:
        // the edge mode's top there, the one asked for back in the normal mode.
        {TrigA1, kNone, kTop, kTop, Change::Bandwidth},
        {ModeNormal, kNone, 1000000000, kModelTopUs},
        {TrigA2, kNone, kTop, kTop, Change::Region},
        {TrigA2, kNone, kTop, kTop, Change::Bandwidth},
        {ModeNormal, kNone, 1000000000, kModelTopUs},
        // Asked for in an edge mode, a value above its range makes that mode's top and is kept
        // as asked for the normal mode; one within it is kept.
        {TrigA1, kModelTopUs, kTop, kTop},
        {ModeNormal, kNone, kModelTopUs, kModelTopUs},
        {TrigA3, kModelTopUs, kTop, kTop, Change::Region},
        {ModeNormal, kNone, kModelTopUs, kModelTopUs},
        {TrigA2, 100000000, 100000000, kTop},
        {ModeNormal, kNone, 100000000, kModelTopUs},
        {TrigA3, kTop, kTop, kTop},
        {TrigA3, 10000, 10000, kTop},
        {ModeNormal, kModelTopUs, kModelTopUs, kModelTopUs},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &st = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << ", mode " << st.mode);
        ASSERT_EQ(ORQSetCameraMode(rig.id, st.mode), Success);
        if (st.setUs != kNone) {
            ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, st.setUs, 0), Success);
        }
        if (st.change == Change::Bandwidth) {
            const int32_t now = rig.Control(BandWidth);
            ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, now == 60 ? 90 : 60, 0), Success);
        } else if (st.change == Change::Region) {
            // A height of its own at each step: always a change.
            ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240 + static_cast<int32_t>(i) * 8, 1, RAW8), Success);
        }
        ORQControlCaps caps{};
        ASSERT_TRUE(rig.Offers(Exposure, &caps));
        EXPECT_EQ(caps.Max, st.rangeTopUs);
        EXPECT_EQ(rig.Control(Exposure), st.reportedUs);
        if (st.mode >= TrigA1 && st.mode <= TrigA3) {
            // The FPGA counts whole lines: the exposure made is within a line of the one reported.
            EXPECT_NEAR(rig.sim->EdgeTriggerExposureUs(), st.reportedUs, 18.0);
        }
    }
}

// A mode change is refused while a capture runs, either way, and changes nothing; the same call
// after the stop applies it, with the exposure the new mode makes of the one asked for.
TEST(TriggerFamilyK52, AModeChangeDuringACaptureWaitsForTheStop) {
    ApiRig rig(kK52);
    ASSERT_TRUE(rig.opened);
    constexpr int32_t kAskedUs = 1000000000;
    ASSERT_TRUE(rig.Raw8Region(320, 240, kAskedUs));
    const auto expect = [&](int32_t mode, int32_t reportedUs, int32_t rangeTopUs) {
        int32_t now = -1;
        ASSERT_EQ(ORQGetCameraMode(rig.id, &now), Success);
        EXPECT_EQ(now, mode);
        ORQControlCaps caps{};
        ASSERT_TRUE(rig.Offers(Exposure, &caps));
        EXPECT_EQ(caps.Max, rangeTopUs);
        EXPECT_EQ(rig.Control(Exposure), reportedUs);
    };

    // A long video exposure under way in the normal mode.
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(WaitFor([&] { return (rig.sim->FpgaRegister(11) & 1) != 0; }));
    EXPECT_EQ(ORQSetCameraMode(rig.id, TrigA1), CaptureRunning);
    expect(ModeNormal, kAskedUs, kModelTopUs);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    expect(TrigA1, static_cast<int32_t>(kEdgeTopUs), static_cast<int32_t>(kEdgeTopUs));
    EXPECT_NEAR(rig.sim->EdgeTriggerExposureUs(), kEdgeTopUs, 18.0);

    // A trigger capture keeps its exposure: neither a mode change nor a new exposure is taken.
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    EXPECT_EQ(ORQSetCameraMode(rig.id, ModeNormal), CaptureRunning);
    EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), OperationFailed);
    expect(TrigA1, static_cast<int32_t>(kEdgeTopUs), static_cast<int32_t>(kEdgeTopUs));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQSetCameraMode(rig.id, ModeNormal), Success);
    expect(ModeNormal, kAskedUs, kModelTopUs);
}

TEST(TriggerFamilyK52, UsbTwoBandwidthAndStartPositions) {
    Rig rig(kK52, false);
    K52Camera &cam = K52(rig);
    EXPECT_TRUE(cam.bHwBinSum);  // set by the constructor
    ASSERT_TRUE(cam.SetFPSPerc(80, false));
    EXPECT_EQ(rig.Fpga(36, 2), 2702u);
    struct Case {
        int bin, x, y, startX, startY;
    };
    for (const Case &c : {Case{1, 10, 11, 8, 10}, Case{3, 10, 11, 6, 6}, Case{2, -7, 3, 0, 2}}) {
        SCOPED_TRACE(c.bin);
        ASSERT_TRUE(cam.SetResolution(320, 240, c.bin, 0));
        ASSERT_TRUE(cam.SetStartPos(c.x, c.y));
        EXPECT_EQ(cam.iStartX, c.startX);
        EXPECT_EQ(cam.iStartY, c.startY);
        EXPECT_EQ(rig.Fpga(2, 2), static_cast<uint32_t>(c.startX + 4));
        EXPECT_EQ(rig.Fpga(6, 2), static_cast<uint32_t>(c.startY + 8));
    }
    EXPECT_FALSE(cam.IsHardwareBinActive());
}

// The sensor start-up is tried five times; the camera must report it done after one of them.
TEST(TriggerFamilyK52, FiveStartUpTries) {
    for (int failures : {4, 5}) {
        SCOPED_TRACE(failures);
        Rig rig(kK52, true, false);
        rig.sim->FailStartups(failures);
        LogCapture log;
        EXPECT_EQ(rig.cam->InitCamera(), failures < 5);
        size_t tables = 0;
        for (const auto &w : rig.SensorWrites())
            if (w == std::pair<uint16_t, uint16_t>{0x40, 0xE2}) ++tables;
        EXPECT_EQ(tables, 5u);
        EXPECT_EQ(log.CountContaining("CCameraK52MM::InitCamera"), failures < 5 ? 0u : 1u);
        if (failures == 5) {
            EXPECT_TRUE(log.Contains("DDR ERROR!"));
        }
    }
}

// A 2.1 s snap is timed by the capture thread (first chunk at least 2 s); triggered frames come
// one per trigger.
TEST(TriggerFamilyK52, LongSnapAndTriggeredFrames) {
    ApiRig rig(kK52);
    ASSERT_TRUE(rig.opened);
    const Shot shot{320, 240, 1, RAW8, false, FlipNone};
    ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, 1, RAW8), Success);
    std::vector<uint8_t> image(orq::test::ImageBytes(shot));
    const auto size = static_cast<int32_t>(image.size());

    LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2100000, 0), Success);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(15000), EXP_SUCCESS);
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), size), Success);
    EXPECT_TRUE(orq::test::IsPatternFrameBetween(*rig.sim, false, 0, shot, image, 1, rig.sim->FrameCounter()));
    EXPECT_TRUE(log.Contains("wait:2000"));
    EXPECT_TRUE(log.Contains("Begin long exp 2100"));
    EXPECT_FALSE(log.Contains("Buffer status:"));
    // Register 11 bit 0 is held for the exposure: 150 ms, 200 ms steps until 2050 ms have passed
    // since it was set, 50 ms.
    std::chrono::steady_clock::time_point on{}, off{};
    for (const auto &w : rig.sim->WriteTrace()) {
        if (w.space != sim::RegisterSpace::Fpga || w.reg != 11) continue;
        if ((w.value & 1) && on == std::chrono::steady_clock::time_point{}) on = w.time;
        if (!(w.value & 1) && on != std::chrono::steady_clock::time_point{}) off = w.time;
    }
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(off - on).count();
    EXPECT_GE(held, 2100 - 2);  // the tick count's millisecond grain
    EXPECT_LE(held, 2100 + 42 + static_cast<int64_t>(orq::test::Deadline(60)));

    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(WaitFor([&] { return rig.sim->ReadyForFrame() && (rig.sim->FpgaRegister(0) & 0x10) == 0; }));
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), size, 300), Timeout);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(WaitFor([&] { return rig.sim->ReadyForFrame(); })) << i;  // the loop is ready again
        rig.sim->FireTrigger();
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, 5000), Success) << i;
    }
    EXPECT_EQ(log.CountContaining("Ext Trig:Get one Frame."), 2u);
    EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), OperationFailed);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0x10, 0x10);
    EXPECT_EQ(rig.Dropped(), 0);
}

}  // namespace
}  // namespace orq::trigger::test
