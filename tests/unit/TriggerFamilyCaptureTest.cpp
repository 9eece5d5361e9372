// The ORQK22 and ORQK33 classes capturing through the exported functions on simulated cameras:
// frames against the pattern at bins 1 and 2 in every output type, short and long snaps with the
// exposure held in FPGA register 11, the frame rate of a small region, the external-trigger
// capture, and the fault paths (reloads from the frame memory, empty reads, drop bursts).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/PatternImage.h"
#include "tests/unit/TriggerFamilyTestSupport.h"

namespace orq::trigger::test {
namespace {

using orq::test::LogCapture;
using orq::test::Shot;

class TriggerFamilyFrames : public ::testing::TestWithParam<const char *> {};

// Every class, bins 1 and 2, every output type: one snap each, compared with the pattern.
TEST_P(TriggerFamilyFrames, SnapsFollowThePatternAtBothBinsInEveryType) {
    ApiRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    ASSERT_NO_FATAL_FAILURE(ExpectSnapsAtBothBinsInEveryType(rig));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    EXPECT_EQ(rig.sim->Stats().deviceResets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerFamilyFrames, ::testing::ValuesIn(kClasses),
                         [](const auto &info) { return std::string(info.param); });

// Milliseconds that FPGA register 11 bit 0 stayed set, from the write trace (0: never set).
uint32_t Register11HeldMs(const sim::SimCamera &sim) {
    std::chrono::steady_clock::time_point on{};
    bool set = false;
    for (const auto &w : sim.WriteTrace()) {
        if (w.space != sim::RegisterSpace::Fpga || w.reg != 11) continue;
        const bool bit = w.value & 1;
        if (bit && !set) on = w.time;
        if (!bit && set) return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(w.time - on).count());
        set = bit;
    }
    return 0;
}

// A long snap is timed by the capture thread: register 11 bit 0 is held for the exposure and about
// one 100 ms step more; a short one never touches it.
TEST(TriggerFamilyCapture, ShortAndLongSnapsHoldRegister11ForTheExposure) {
    for (const char *cls : {"CCameraK33MM", "CCameraK22MC_Pro"}) {
        SCOPED_TRACE(cls);
        ApiRig rig(cls);
        ASSERT_TRUE(rig.opened);
        const Shot shot{320, 240, 1, RAW8, false, FlipNone};
        ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, 1, RAW8), Success);
        std::vector<uint8_t> image(orq::test::ImageBytes(shot));

        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
        // The 10 ms exposure is longer than this region's frame, so the first chunk waits 1010 ms,
        // past the snap's 1000 ms deadline: a first frame held up by a busy machine ends the snap
        // as failed. Whatever the end, register 11 stays untouched; one of three snaps succeeds.
        int32_t status = EXP_FAILED;
        for (int attempt = 0; attempt < 3 && status != EXP_SUCCESS; ++attempt) {
            rig.sim->ClearWriteTrace();
            ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
            status = rig.WaitSnap(5000);
            EXPECT_EQ(Register11HeldMs(*rig.sim), 0u);
        }
        ASSERT_EQ(status, EXP_SUCCESS);

        LogCapture log;
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2500000, 0), Success);
        rig.sim->ClearWriteTrace();
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(10000), EXP_SUCCESS);
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        EXPECT_TRUE(orq::test::IsPatternFrameBetween(*rig.sim, rig.info.IsColor != 0, rig.info.BayerPattern, shot, image, 1,
                                                     rig.sim->FrameCounter()));
        EXPECT_GE(Register11HeldMs(*rig.sim), 2500u);
        EXPECT_TRUE(log.Contains("wait:1000"));
        const bool k33 = std::string(cls).find("K33") != std::string::npos;
        EXPECT_TRUE(log.Contains(k33 ? "Begin long exp 2500ms" : "Begin long exp 2500\n"));
        EXPECT_TRUE(log.Contains(k33 ? "Long exp:Get one Frame 2500ms" : "Long exp:Get one Frame 2500\n"));
        EXPECT_TRUE(log.Contains("snap: EXP_SUCCESS"));
        EXPECT_EQ(k33, log.Contains("Reset dropped frames to 0"));
    }
}

// The simulated camera runs the frame period the driver programmed: at a small region the frames
// come at about the rate the driver works out, never faster.
TEST(TriggerFamilyCapture, SmallRegionFrameRate) {
    ApiRig rig("CCameraK22MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1000));
    // 320 x 240 at 18562 kHz: the shortest line, 203 clocks, over 240 + 18 lines.
    const double periodUs = 203 * 1000.0 / 18562 * 258;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(WaitFor([&] { return rig.sim->Stats().framesSent > 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t n0 = rig.sim->Stats().framesSent + rig.sim->Stats().framesSkipped;
    platform::SleepMs(1000);
    const uint64_t n1 = rig.sim->Stats().framesSent + rig.sim->Stats().framesSkipped;
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    const double frames = static_cast<double>(n1 - n0);
    EXPECT_LE(frames, us / periodUs + 2);
    EXPECT_GT(frames, 0.0);  // a loaded machine may delay the frame thread, never speed it up
}

TEST(TriggerFamilyCapture, ExternalTriggerOneFramePerTrigger) {
    ApiRig rig("CCameraK33MC_Pro");
    ASSERT_TRUE(rig.opened);
    int32_t modes[8] = {};
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(modes[i], i);
    EXPECT_EQ(modes[7], -1);

    const Shot shot{320, 240, 1, RAW8, false, FlipNone};
    ASSERT_TRUE(rig.Raw8Region(shot.width, shot.height, 10000));
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // The loop waits for a frame, with the FPGA letting the sensor's data through: a trigger
    // fired earlier would bring a frame the loop's pipe reset discards.
    ASSERT_TRUE(WaitFor([&] { return rig.sim->ReadyForFrame() && (rig.sim->FpgaRegister(0) & 0x10) == 0; }));

    std::vector<uint8_t> image(orq::test::ImageBytes(shot));
    const auto size = static_cast<int32_t>(image.size());
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), size, 300), Timeout);  // no trigger, no frame
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(WaitFor([&] { return rig.sim->ReadyForFrame(); })) << i;  // the loop is ready again
        rig.sim->FireTrigger();
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, 5000), Success) << i;
        EXPECT_TRUE(orq::test::IsPatternFrameBetween(*rig.sim, true, rig.info.BayerPattern, shot, image, 1,
                                                     rig.sim->FrameCounter()));
    }
    EXPECT_EQ(log.CountContaining("Ext Trig:Get one Frame."), 3u);

    // The mode and the exposure stay as they are while the trigger capture runs.
    EXPECT_EQ(ORQSetCameraMode(rig.id, TrigA2), CaptureRunning);
    EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), OperationFailed);
    EXPECT_EQ(rig.Control(Exposure), 10000);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    EXPECT_EQ(rig.Control(Exposure), 20000);
    EXPECT_TRUE(log.Contains("Trigger working thread begin!"));
    EXPECT_TRUE(log.Contains("Trig working thread exit!"));
}

// A long frame that arrives short on a board with frame memory is read again from the memory up
// to three times; then the snap fails.
TEST(TriggerFamilyCapture, ShortLongFrameIsReloadedThreeTimesThenFails) {
    ApiRig rig("CCameraK22MM_Pro");
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    // Longer than the snap deadline by itself, so the failure ends the snap after one exposure.
    EXPECT_EQ(rig.FaultedSnap(1100000, {{sim::FrameFault::Short, 4}}, 20000), EXP_FAILED);
    orq::test::ExpectThreeReloadsThenTheCableMessage(log);
    EXPECT_TRUE(log.Contains("after ResetDevice"));
    EXPECT_GE(rig.sim->Stats().framesResent, 3u);
}

// Four empty reads in a row reset the device; the capture goes on afterwards.
TEST(TriggerFamilyCapture, FourthEmptyReadResetsTheDevice) {
    ApiRig rig("CCameraK22MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 10000));
    LogCapture log;
    std::vector<uint8_t> image(320 * 240);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // Faults go to frames of the running stream, not to one its start discards.
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 10000), Success);
    rig.sim->InjectFrameFault(sim::FrameFault::Empty, 8);
    EXPECT_TRUE(WaitFor([&] { return log.Contains("no frame more than 5, reset!"); }, 20000));
    EXPECT_TRUE(log.Contains("nothing get count:4"));
    // The line is logged just before the reset goes out.
    EXPECT_TRUE(WaitFor([&] { return rig.sim->Stats().deviceResets >= 1u; }, 20000));
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 10000), Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

// Bad frames in a burst soon after the start lower the automatic bandwidth in steps of 4 points.
TEST(TriggerFamilyCapture, DropBurstLowersTheBandwidth) {
    ApiRig rig("CCameraK33MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 10000));
    int32_t isAuto = 0;
    ASSERT_EQ(rig.Control(BandWidth, &isAuto), 100);
    ASSERT_EQ(isAuto, 1);
    LogCapture log;
    std::vector<uint8_t> image(320 * 240);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // Faults go to frames of the running stream, not to one its start discards.
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 10000), Success);
    // More bad frames than one burst needs: the pipe reset after a drop may discard one of them.
    rig.sim->InjectFrameFault(sim::FrameFault::WrongTail, 10);
    // The frames are read meanwhile: a full ring refuses a frame before its marks are looked at,
    // so on a slow machine unread frames would hide the bad ones.
    EXPECT_TRUE(WaitFor([&] {
        ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 50);
        return rig.Control(BandWidth) <= 96;
    }, 20000));
    EXPECT_EQ((100 - rig.Control(BandWidth)) % 4, 0) << "lowered in steps of 4";
    EXPECT_TRUE(log.Contains("time from start:"));
    EXPECT_GE(log.CountContaining("Do not reload, the frame is dropped. Total dropped frames:"), 3u);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
    EXPECT_TRUE(log.Contains("Reset dropped frames to 0"));
}

}  // namespace
}  // namespace orq::trigger::test
