// A camera of the exported functions whose simulated camera records the exposure it gave each
// frame (ExposureRecorder): every frame handed out is identified by its stamp and judged by what
// the camera did, not by the library's waits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/unit/PatternImage.h"

namespace orq::test {

// Whether a recorded exposure is that of the exposure set: within 2 % or 40 ms, whichever is
// larger. Above, the margin is stretched like a deadline, and by hostDelayUs, how long the host
// kept the thread that held the frame's gate from running while it was open: a busy host only
// makes a held exposure longer.
inline bool IsExposure(double gotUs, int32_t setUs, double hostDelayUs) {
    const double within = std::max(0.02 * setUs, 40000.0);
    return gotUs >= setUs - within &&
           gotUs <= setUs + Deadline(static_cast<uint32_t>(within / 1000)) * 1000.0 + hostDelayUs;
}

struct RecordedFramesRig {
    explicit RecordedFramesRig(const std::string &className, std::function<void(sim::SimCameraConfig &)> configure = {})
        : rig(ProductIdOfClass(className),
              ApiSetup{.configure = std::move(configure),
                       .prepare = [this](sim::SimCamera &s) { s.SetPixelGenerator(recorder); }}) {}

    bool SetExposure(int32_t us) { return ORQSetControlValue(rig.id, Exposure, us, 0) == Success; }

    // The counter of the camera's frame an image of the current region shows (0: it shows no
    // single frame).
    uint32_t CounterOf(const std::vector<uint8_t> &image) {
        int32_t w = 0, h = 0, bin = 1, type = RAW8;
        ORQGetROIFormat(rig.id, &w, &h, &bin, &type);
        const Shot s{w, h, 1, type, false, 0};
        const sim::FrameFormat fmt = rig.sim->CurrentFormat();
        const StampReading stamp = ReadFrameStamp(image, w, h, type, SoftBinOf(s), 0, fmt.width, fmt.height);
        if (!stamp.readable || stamp.first != stamp.last) return 0;
        return CounterOfStamp(stamp.first, rig.sim->FrameCounter());
    }
    // Bytes of an image of the current region (bin 1).
    size_t ImageBytes() {
        int32_t w = 0, h = 0, bin = 1, type = RAW8;
        ORQGetROIFormat(rig.id, &w, &h, &bin, &type);
        return static_cast<size_t>(w) * h * (type == RAW16 ? 2 : type == RGB24 ? 3 : 1);
    }
    // Reads the next video frame and answers the counter of the camera's frame it shows (0: none
    // came, or it shows no single frame).
    uint32_t Next(uint32_t waitMs) {
        std::vector<uint8_t> image(ImageBytes());
        if (ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()),
                            static_cast<int32_t>(Deadline(waitMs))) != Success)
            return 0;
        return CounterOf(image);
    }
    // Waits for the snap under way to end; answers the counter of its frame (0: it failed, or its
    // image shows no single frame).
    uint32_t SnapFrame(uint32_t waitMs) {
        int32_t status = EXP_WORKING;
        WaitUntil([&] { return ORQGetExpStatus(rig.id, &status) == Success && status != EXP_WORKING; }, waitMs, 2);
        if (status != EXP_SUCCESS) return 0;
        std::vector<uint8_t> image(ImageBytes());
        if (ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())) != Success) return 0;
        return CounterOf(image);
    }

    // Whether frame `counter` was exposed for setUs (a long exposure the driver timed: as long as
    // the host let the thread that held its gate run).
    bool Exposed(uint32_t counter, int32_t setUs) const {
        return IsExposure(recorder->ExposureOf(counter), setUs, recorder->HostDelayOf(counter));
    }
    // Whether frame `counter` was exposed with the settings before a change (the camera's exposure
    // then, in µs) or with those after it, to the µs.
    ::testing::AssertionResult OldOrNew(uint32_t counter, double before, double after) const {
        const double got = recorder->ExposureOf(counter);
        if (std::abs(got - before) < 1.0 || std::abs(got - after) < 1.0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "frame " << counter << " exposed " << got << " us; the old settings make "
                                             << before << " us, the new ones " << after << " us";
    }
    // The camera open with a 320 x 240 RAW8 region at exposureUs, and its bandwidth control's caps.
    ::testing::AssertionResult BandwidthRegion(int32_t exposureUs, ORQControlCaps *caps) {
        if (!rig.opened) return ::testing::AssertionFailure() << "the camera did not open";
        if (!rig.Offers(BandWidth, caps)) return ::testing::AssertionFailure() << "no bandwidth control";
        return rig.Raw8Region(320, 240, exposureUs);
    }

    std::shared_ptr<ExposureRecorder> recorder = std::make_shared<ExposureRecorder>();
    ApiCameraRig rig;
};

}  // namespace orq::test
