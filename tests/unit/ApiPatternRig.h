// A simulated camera of one driver class opened and initialised through the exported functions,
// and fresh video frames checked against the simulator's pattern: the families' end-to-end tests
// use these.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ImageProc.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/support/FakeUsb.h"
#include "support/TestTime.h"

namespace orq::test {

// The shared rig with the camera's properties as enumeration reported them.
class ApiRig : public ApiCameraRig {
public:
    ApiRig(const char *className, void (*install)(), const std::function<void(sim::SimCamera &)> &prepare = {})
        : ApiCameraRig(className, install, prepare), maxWidth(info.MaxWidth), maxHeight(info.MaxHeight) {}
    const ORQCameraInfo &Info() const { return info; }

    int maxWidth = 0, maxHeight = 0;
};

// The rig of a family's classes: Install registers the family's simulated models.
template <void (*Install)()>
class FamilyApiRig : public ApiRig {
public:
    explicit FamilyApiRig(const char *className, const std::function<void(sim::SimCamera &)> &prepare = {})
        : ApiRig(className, Install, prepare) {}
};

// Whether an image is the pipeline's image of a frame of the rig's camera with a counter from
// first to last.
inline ::testing::AssertionResult IsFrameBetween(ApiCameraRig &rig, const Shot &s, const std::vector<uint8_t> &got,
                                                 uint32_t first, uint32_t last) {
    return IsPatternFrameBetween(*rig.sim, rig.colour, rig.bayer, s, got, first, last);
}

// Takes `frames` fresh video frames, each read within waitMs, and checks each against the pattern.
inline ::testing::AssertionResult FreshFramesFollowThePattern(ApiCameraRig &rig, const Shot &s, int frames, int32_t waitMs) {
    return FreshFramesArePatternFrames(rig.id, *rig.sim, rig.colour, rig.bayer, s, ImageBytes(s), frames, waitMs);
}

// Video of frames of 100 ms (slow enough that the checks keep up with the camera's counter) of a
// region at this start, flip and exposure: the frame starts where ORQGetStartPos says, two fresh
// images are frames of the pattern, and the stop leaves no resets, disagreements or drops and a
// failed exposure status behind.
inline void ExpectVideoFollowsPattern(ApiCameraRig &rig, const Shot &s, int startX, int startY,
                                      const std::string &name) {
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, startX, startY), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Flip, s.flip, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);

    ASSERT_NO_FATAL_FAILURE(orq::test::ExpectFrameAtTheStart(rig, s.bin));

    EXPECT_TRUE(FreshFramesFollowThePattern(rig, s, 2, static_cast<int32_t>(Deadline(3000)))) << name;
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().deviceResets, 0u);
    EXPECT_EQ(rig.sim->Disagreements(), std::vector<std::string>{});
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

// Video of a shot at this exposure: `frames` fresh frames, each read within waitMs, follow the
// pattern; the stop leaves no disagreements behind (and no drops when countDrops) and a failed
// exposure status.
inline void ExpectVideoOfShot(ApiRig &rig, const Shot &s, int32_t exposureUs, int32_t waitMs, const std::string &name = {},
                              bool countDrops = true) {
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, exposureUs, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    EXPECT_TRUE(FreshFramesFollowThePattern(rig, s, 2, waitMs)) << name;
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    if (countDrops) {
        EXPECT_EQ(rig.Dropped(), 0);
    }
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

}  // namespace orq::test
