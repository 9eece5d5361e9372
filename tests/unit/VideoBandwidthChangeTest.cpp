// A bandwidth change while video runs: the line and the exposure programmed for it reach the
// camera one request after the other, so a frame the camera begins in between runs the old
// shutter on the new line. The simulated camera answers the request that puts the new line in
// force 100 ms late, so that frames begin in between: every frame handed out is one the camera
// exposed with the old settings or with the new ones, never with half of each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "ORQCamera.h"
#include "support/TestTime.h"
#include "tests/unit/RecordedFramesRig.h"

namespace orq::test {
namespace {

TEST(VideoBandwidthChange, FramesBegunWhileTheLineChangesAreNotHandedOut) {
    RecordedFramesRig r("CCameraK23MC");
    ApiCameraRig &rig = r.rig;
    ASSERT_TRUE(rig.opened);
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(BandWidth, &caps));
    ASSERT_TRUE(rig.Raw8Region(320, 240, 30000));
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_NE(r.Next(2000), 0u);
    const double before = rig.sim->ProgrammedExposureUs();
    // FPGA registers 19 and 20 hold the line.
    rig.sim->AnswerLateAfterLatch(20, 100);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Min, 0), Success);
    ASSERT_EQ(rig.Control(Exposure), 30000);
    const double after = rig.sim->ProgrammedExposureUs();
    ASSERT_GT(std::abs(after - before), 0.0) << "the change kept the line";
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i) + " after the change");
        const uint32_t counter = r.Next(2000);
        ASSERT_NE(counter, 0u);
        const double got = r.recorder->ExposureOf(counter);
        EXPECT_TRUE(std::abs(got - before) < 1.0 || std::abs(got - after) < 1.0)
            << "frame " << counter << " exposed " << got << " us; the old settings make " << before
            << " us, the new ones " << after << " us";
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

}  // namespace
}  // namespace orq::test
