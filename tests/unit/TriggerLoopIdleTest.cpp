// The trigger loop while no trigger comes: it waits on an event (a frame, a move, a stop) and
// tests its stop flag every 100 ms, so an idle trigger video costs the host a pass every 100 ms,
// not one every few milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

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

INSTANTIATE_TEST_SUITE_P(SoftTriggerVideo, TriggerLoopIdle, ::testing::Values("CCameraK22MM", "CCameraK33MM_DDR"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace orq::test::trigger_idle
