// A frame-reload camera of one class on a simulated camera, opened and initialised through the
// exported functions, with the user folders (and so the saved settings) of its own, and what the
// tests read back of it: controls, statuses, register values and the frames it should deliver.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ImageProc.h"
#include "sdk/models/reload/ReloadSimGeometry.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "sim/SimPixels.h"
#include "tests/support/FakeUsb.h"
#include "tests/unit/PatternImage.h"
#include "tests/support/LogCapture.h"
#include "support/TestTime.h"

namespace orq::reload::test {

class ReloadRig : public orq::test::ApiCameraRig {
public:
    explicit ReloadRig(const std::string &className, bool usb3 = true) : ReloadRig(ProductIdOfClass(className), usb3) {}
    // A camera of this product ID (a class may serve several).
    explicit ReloadRig(uint16_t productId, bool usb3 = true)
        : ApiCameraRig(productId, {.install = &InstallSimGeometry,
                                   .prepare = [usb3](sim::SimCamera &s) { s.SetUsb3Host(usb3); }}) {}

    // Sensor register values as the camera holds them, a pair unless asked otherwise.
    uint32_t Sensor(uint16_t low, int bytes = 2) const { return ApiCameraRig::Sensor(low, bytes); }
};

using orq::test::LogCapture;
using orq::test::ReadOne;

struct Shot {
    int width, height, bin, type;
};

// A region asked for is taken whole (ORQGetROIFormat reports its size and bin) or, refused, leaves
// the region before it in place.
inline void ExpectRegionTakenOrRefusedWhole(ReloadRig &rig, int width, int height, int bin, int type, bool accepted) {
    int32_t w0 = 0, h0 = 0, b0 = 0, t0 = 0;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &w0, &h0, &b0, &t0), Success);
    const ORQErrorCode r = ORQSetROIFormat(rig.id, width, height, bin, type);
    int32_t w = 0, h = 0, b = 0, t = 0;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &b, &t), Success);
    if (accepted) {
        EXPECT_EQ(r, Success);
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        EXPECT_EQ(b, bin);
    } else {
        EXPECT_NE(r, Success);
        EXPECT_EQ(w, w0);
        EXPECT_EQ(h, h0);
        EXPECT_EQ(b, b0);
    }
}

// Whether an image is the pipeline's whole image of a frame with a counter from first to last
// (by its frame stamp; the software bins by softBin).
inline orq::test::Shot PatternShot(const Shot &s, int softBin) {
    return orq::test::Shot{.width = s.width, .height = s.height, .bin = s.bin, .type = s.type, .hardwareBin = false,
                           .flip = FlipNone, .softBin = softBin};
}
inline ::testing::AssertionResult IsFrameBetween(ReloadRig &rig, const Shot &s, int softBin,
                                                 const std::vector<uint8_t> &got, uint32_t first, uint32_t last) {
    return orq::test::IsPatternFrameBetween(*rig.sim, rig.info.IsColor != 0, rig.info.BayerPattern, PatternShot(s, softBin),
                                            got, first, last);
}

inline size_t ImageBytes(const Shot &s) {
    return static_cast<size_t>(s.width) * s.height * (s.type == RAW16 ? 2 : s.type == RGB24 ? 3 : 1);
}

// Video of frames of 100 ms (slow enough that the checks keep up with the camera's counter): the
// frame starts where ORQGetStartPos says, two images are frames of the pattern, and the stop
// leaves no resets, disagreements or drops and a failed exposure status behind.
inline void ExpectVideoFollowsPattern(ReloadRig &rig, const Shot &s, int softBin, const std::string &name) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);

    ASSERT_NO_FATAL_FAILURE(orq::test::ExpectFrameAtTheStart(rig, s.bin));

    EXPECT_TRUE(orq::test::FreshFramesArePatternFrames(rig.id, *rig.sim, rig.info.IsColor != 0, rig.info.BayerPattern,
                                                      PatternShot(s, softBin), ImageBytes(s), 2,
                                                      static_cast<int32_t>(orq::test::Deadline(3000))))
        << name;
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().deviceResets, 0u);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

// The same video with high speed on when asked and the region at a start (in output pixels);
// `check` looks at the camera so set up before the video starts.
inline void ExpectVideoOfRegion(ReloadRig &rig, const Shot &s, bool highSpeed, int startX, int startY, int softBin,
                                const std::string &name, const std::function<void()> &check = {}) {
    if (highSpeed) {
        ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    }
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, startX, startY), Success);
    if (check) check();
    ExpectVideoFollowsPattern(rig, s, softBin, name);
}

// Waits for a snap started at `start` (tick count) to succeed, no earlier than minMs after it,
// and checks its image of this region against the pattern.
inline void ExpectSnapFrame(ReloadRig &rig, const Shot &s, uint32_t start, uint32_t minMs) {
    ASSERT_EQ(rig.WaitSnap(orq::test::Deadline(8000)), EXP_SUCCESS);
    EXPECT_GE(platform::GetTickCount32() - start, minMs);
    std::vector<uint8_t> image(ImageBytes(s));
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    EXPECT_TRUE(IsFrameBetween(rig, s, 1, image, 1, rig.sim->FrameCounter()));
}

// A snap of 320 x 240 RAW8 at this exposure while the camera's next `shortFrames` frames arrive
// short; the log keeps only what the snap wrote. Answers the status the snap ended with (-1 if it
// did not start).
inline int32_t SnapWithShortFrames(ReloadRig &rig, orq::test::LogCapture &log, int32_t exposureUs, int shortFrames,
                                   uint32_t deadlineMs) {
    EXPECT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, exposureUs, 0), Success);
    log.Clear();
    if (ORQStartExposure(rig.id, 0) != Success) {
        ADD_FAILURE() << "the snap did not start";
        return -1;
    }
    // The faults go to the long exposure's frame: injected before it, they could land on a frame
    // the camera sent before the thread put it into long-exposure mode, which the snap flushes.
    if (!orq::test::WaitUntil([&] { return rig.FpgaBit(11, 0); }, 2000, 1)) {
        ADD_FAILURE() << "the long exposure did not start";
        return -1;
    }
    rig.sim->InjectFrameFault(sim::FrameFault::Short, shortFrames);
    return rig.WaitSnap(orq::test::Deadline(deadlineMs));
}

}  // namespace orq::reload::test
