// The capture engine's points the frame-reload designs with short handling rely on: an
// incomplete frame is only counted (no drop, no device reset), a pass that gets nothing from a
// device that is gone waits before the next instead of polling it in a tight loop, and the short
// sleep of a long exposure is cut into steps that see a stop and never sleeps a negative time.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/LogCapture.h"
#include "tests/unit/CaptureTestSupport.h"

namespace orq::test {
namespace {

uint32_t Elapsed(uint32_t start) { return platform::GetTickCount32() - start; }

TEST(ReloadShortHandling, IncompleteFramesAreOnlyCountedAndAGoneDeviceIsNotPolledInATightLoop) {
    EngineRig rig;
    ASSERT_TRUE(rig.opened);
    rig.cam->design.incompleteOnlyCounted = true;
    rig.cam->design.emptyPassPauseMs = 10;
    rig.cam->SetExp(10000, false);
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(false));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rig.cam->ReadFrame(frame));

    rig.simCam->InjectFrameFault(sim::FrameFault::Short, 2);
    ASSERT_TRUE(WaitUntil([&] { return log.CountContaining("get len:") >= 2; }, 5000));
    ASSERT_TRUE(rig.cam->ReadFrame(frame));  // frames flow on
    // No drop handling: a full ring may book frames in iDroppedFrames, a short one never.
    EXPECT_EQ(log.CountContaining("drop frames:"), 0u);

    rig.simCam->Unplug();
    platform::SleepMs(500);
    // Each empty pass waits 10 ms: about 50 lines in 500 ms, where a loop that polls the dead
    // device at once would write many thousands.
    EXPECT_LT(log.CountContaining("get len:0x0 "), 400u);
    EXPECT_EQ(log.CountContaining("nothing get count:"), 0u);
    EXPECT_EQ(rig.simCam->Stats().deviceResets, 0u);
    rig.cam->Stop();
    EXPECT_EQ(rig.cam->iExpStatus.load(), EXP_FAILED);
}

TEST(ReloadShortHandling, SteppedShortSleepSeesAStopAndNeverSleepsANegativeTime) {
    EngineRig rig;
    ASSERT_TRUE(rig.opened);
    std::atomic<bool> running{false};
    capture::CaptureContext ctx(*rig.cam, running, rig.cam->design);
    capture::LongExposureDesign le;
    le.shortMaxMs = 60000;
    le.minMs = 0;
    le.shortPreStopMs = 400;
    le.shortSleepStepped = true;
    le.stepMs = 10;
    // A stopped thread does not sit out a 30 s sleep.
    rig.cam->lExpTime = 30000000;
    uint32_t start = platform::GetTickCount32();
    EXPECT_TRUE(capture::WaitLongExposure(ctx, le, 30000000));
    EXPECT_LT(Elapsed(start), 15000u);
    // An exposure below the pre-stop (lowered between the mode test and the exposure's reading)
    // sleeps nothing rather than a wrapped-around time.
    running = true;
    rig.cam->lExpTime = 100000;
    start = platform::GetTickCount32();
    EXPECT_TRUE(capture::WaitLongExposure(ctx, le, 100000));
    EXPECT_LT(Elapsed(start), 15000u);
}

}  // namespace
}  // namespace orq::test
