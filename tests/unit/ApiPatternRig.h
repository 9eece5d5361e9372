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
        : ApiCameraRig(className, install, prepare) {
        const int32_t n = ORQGetNumOfConnectedCameras();
        for (int32_t i = 0; i < n && id >= 0; ++i) {
            ORQCameraInfo info{};
            if (ORQGetCameraProperty(&info, i) == Success && info.CameraID == id) info_ = info;
        }
        maxWidth = info_.MaxWidth;
        maxHeight = info_.MaxHeight;
    }
    const ORQCameraInfo &Info() const { return info_; }

    int maxWidth = 0, maxHeight = 0;

private:
    ORQCameraInfo info_{};
};

// Whether an image is the pipeline's image of a frame of the rig's camera with a counter from
// first to last.
inline ::testing::AssertionResult IsFrameBetween(ApiRig &rig, const Shot &s, const std::vector<uint8_t> &got,
                                                 uint32_t first, uint32_t last) {
    return IsPatternFrameBetween(*rig.sim, rig.colour, rig.bayer, s, got, first, last);
}

// Takes `frames` fresh video frames, each read within waitMs, and checks each against the pattern.
inline ::testing::AssertionResult FreshFramesFollowThePattern(ApiRig &rig, const Shot &s, int frames, int32_t waitMs) {
    return FreshFramesArePatternFrames(rig.id, *rig.sim, rig.colour, rig.bayer, s, ImageBytes(s), frames, waitMs);
}

}  // namespace orq::test
