// The order of a capture thread's start as the camera sees it: the designs that queue the reads
// of the first frame before the stream starts have them waiting when request 0xA9 arrives; the
// others start the stream first and queue after the pipe reset.
#include <gtest/gtest.h>

#include <string>

#include "ORQCamera.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

constexpr uint8_t kStreamOn = 0xA9;

struct StartOrderCase {
    const char *className;
    bool readsFirst;  // reads queued before the stream starts
};

std::ostream &operator<<(std::ostream &os, const StartOrderCase &c) { return os << c.className; }

class StreamStartOrder : public ::testing::TestWithParam<StartOrderCase> {};

TEST_P(StreamStartOrder, FollowsTheDesign) {
    const StartOrderCase &c = GetParam();
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    for (const bool snap : {false, true}) {
        SCOPED_TRACE(snap ? "snap" : "video");
        rig.sim->ClearRequestLog();
        ASSERT_EQ(snap ? ORQStartExposure(rig.id, 0) : ORQStartVideoCapture(rig.id), Success);
        uint32_t queued = 0;
        const auto started = [&] {
            for (const auto &r : rig.sim->RequestLog())
                if (r.request == kStreamOn) {
                    queued = r.readsQueued;
                    return true;
                }
            return false;
        };
        ASSERT_TRUE(WaitUntil(started, 10000, 2));
        if (c.readsFirst)
            EXPECT_GT(queued, 0u);
        else
            EXPECT_EQ(queued, 0u);
        ASSERT_EQ(snap ? ORQStopExposure(rig.id) : ORQStopVideoCapture(rig.id), Success);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Designs, StreamStartOrder,
    ::testing::Values(StartOrderCase{"CCameraK01MC", true}, StartOrderCase{"CCameraK04MM", true},
                      StartOrderCase{"CCameraK03MC", true}, StartOrderCase{"CCameraK09MM", true},
                      StartOrderCase{"CCameraK07MC", false}, StartOrderCase{"CCameraK07MC_S", false},
                      StartOrderCase{"CCameraK15MM_Mini", false}, StartOrderCase{"CCameraK14MC", false},
                      StartOrderCase{"CCameraK22MM", false}, StartOrderCase{"CCameraK40MC", false}),
    [](const ::testing::TestParamInfo<StartOrderCase> &i) { return std::string(i.param.className); });

}  // namespace
}  // namespace orq::test
