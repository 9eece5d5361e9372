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
    std::vector<uint8_t> image(ImageBytes(s));
    const auto size = static_cast<int32_t>(image.size());
    for (int i = 0; i < frames; ++i) {
        // The ring keeps the oldest frames while it is full: empty it, then take a fresh one.
        // When the counter is read, the frames the camera has counted sit in at most five places:
        // the read being filled, the capture thread's other buffer, the ring's pending copy and
        // its two slots. The reads below with no wait may stop early (a copy still pending), so
        // the next frame read is at most four older than that counter.
        const uint32_t counter = rig.sim->FrameCounter();
        for (int k = 0; k < 3 && ORQGetVideoData(rig.id, image.data(), size, 0) == Success; ++k) {
        }
        const uint32_t oldest = counter - std::min(counter, 4u);
        if (ORQGetVideoData(rig.id, image.data(), size, waitMs) != Success)
            return ::testing::AssertionFailure() << "no frame " << i << " within " << waitMs << " ms";
        ::testing::AssertionResult r = IsFrameBetween(rig, s, image, oldest, rig.sim->FrameCounter());
        if (!r) {
            r << " (frame " << i << ")";
            // Name the frame, if it is an older one, for the diagnosis.
            for (uint32_t older = oldest; older > 0 && oldest - older < 64; --older)
                if (IsFrameBetween(rig, s, image, older - 1, older - 1)) {
                    r << "; it is frame " << older - 1;
                    break;
                }
            return r;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orq::test
