// A snap whose frame the ring accepts but never copies (its insert thread is gone): the capture
// loop gives up on the copy once it has stalled and ends the snap as failed, with no frame to read,
// in the chunked loop and in the external-trigger loop alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

struct StallCase {
    const char *name;
    const char *className;
    ORQCameraMode mode;
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class RingCopyStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(RingCopyStall, FailsTheSnap) {
    const StallCase &c = GetParam();
    LogCapture log;
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 5000));
    ASSERT_EQ(ORQSetCameraMode(rig.id, c.mode), Success);
    CCameraBase *camera = api::CameraObjects[rig.id].load();
    ASSERT_NE(camera, nullptr);
    // The ring still accepts frames, but nothing copies them any more.
    camera->pCirBuf->StopInstBufThr();

    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    if (c.mode != ModeNormal) {
        ASSERT_TRUE(WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 1));
        rig.sim->FireTrigger();
    }
    EXPECT_EQ(rig.WaitSnap(30000), EXP_FAILED);
    EXPECT_TRUE(log.Contains("ring copy stalled for"));
    std::vector<uint8_t> image(320 * 240);
    EXPECT_NE(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
}

INSTANTIATE_TEST_SUITE_P(Loops, RingCopyStall,
                         ::testing::Values(StallCase{"Chunked", "CCameraK40MC", ModeNormal},
                                           StallCase{"Trigger", "CCameraK53MM_Pro", TrigA1}),
                         [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orq::test
