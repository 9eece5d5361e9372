// The trigger loop while no trigger comes: it waits on an event (a frame, a move, a stop) and
// tests its stop flag every 100 ms, so an idle trigger video costs the host a pass every 100 ms,
// not one every few milliseconds; a move and a stop wake it (counted by the waits that ran out,
// not timed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test::trigger_idle {
namespace {

class TriggerLoopIdle : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, 5000));
        ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
        camera = api::CameraObjects[rig.id].load();
        ASSERT_NE(camera, nullptr);
    }
    void TearDown() override { ORQStopVideoCapture(rig.id); }

    // Waits until the loop has begun a new wait (its passes count each wake), so that the wait has
    // most of its 100 ms to come.
    bool AWaitHasBegun() {
        const uint64_t passes = camera->TriggerLoopPasses();
        return WaitUntil([&] { return camera->TriggerLoopPasses() != passes; }, Deadline(2000), 1);
    }

    ApiCameraRig rig{GetParam()};
    CCameraBase *camera = nullptr;
};

// Soft-trigger video with no trigger sent: over half a second the loop's wait wakes about once
// per 100 ms, and a few times more for the set-up it just finished.
TEST_P(TriggerLoopIdle, WaitsForAnEventInsteadOfPolling) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 1));
    const uint64_t sent = rig.sim->Stats().framesSent;
    const uint64_t before = camera->TriggerLoopPasses();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t passes = camera->TriggerLoopPasses() - before;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(passes, static_cast<uint64_t>(ms / 100 + 5)) << "passes of the trigger loop in " << ms << " ms";
    EXPECT_EQ(rig.sim->Stats().framesSent, sent) << "a frame came with no trigger";
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// A start move asked for while the loop waits wakes it, and the loop makes the move at once. A
// loop the move did not wake would make it only once its wait ran out, a run-out a move; one that
// happened to run out just as a move came (a busy host holding the caller, say) is no fault, so
// the moves are counted, each asked just as a wait of the loop has begun.
TEST_P(TriggerLoopIdle, AMoveWakesTheLoop) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 1));
    constexpr std::pair<int32_t, int32_t> kTo[] = {{64, 32}, {0, 0}};
    constexpr int kMoves = 6;
    uint64_t ranOut = 0;
    for (int m = 0; m < kMoves; ++m) {
        const auto to = kTo[m % 2];
        ASSERT_TRUE(AWaitHasBegun()) << "move " << m;
        const uint64_t before = camera->TriggerLoopRunOuts();
        ASSERT_EQ(ORQSetStartPos(rig.id, to.first, to.second), Success);
        ASSERT_TRUE(WaitUntil([&] { return !camera->StartMovePending(); }, Deadline(2000), 1)) << "move " << m;
        ranOut += camera->TriggerLoopRunOuts() - before;
    }
    EXPECT_LT(ranOut, uint64_t{kMoves}) << "waits of the loop that ran out before it made a move, of " << kMoves;
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// A stop wakes the loop, which ends at once; a loop the stop did not wake would end only once its
// wait ran out, a run-out a stop (counted as the moves are).
TEST_P(TriggerLoopIdle, AStopWakesTheLoop) {
    constexpr int kStops = 6;
    uint64_t ranOut = 0;
    for (int stop = 0; stop < kStops; ++stop) {
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(WaitUntil([&] { return camera->bTriggerArmed.load() && rig.sim->ReadyForFrame(); }, 5000, 1));
        ASSERT_TRUE(AWaitHasBegun()) << "stop " << stop;
        const uint64_t before = camera->TriggerLoopRunOuts();
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
        ranOut += camera->TriggerLoopRunOuts() - before;
    }
    EXPECT_LT(ranOut, uint64_t{kStops}) << "waits of the loop that ran out before it ended at a stop, of " << kStops;
}

INSTANTIATE_TEST_SUITE_P(SoftTriggerVideo, TriggerLoopIdle, ::testing::Values("CCameraK22MM", "CCameraK33MM_DDR"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace orq::test::trigger_idle
