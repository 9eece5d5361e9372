// Video through the exported functions with a long exposure lowered below the long-exposure
// threshold while the camera exposes a frame: what a caller waits for the first frame at the new
// exposure, judged on the simulated camera's record. The frame under way is cut, dropped and
// counted. A camera that stretches its frame to the long exposure in long-exposure mode begins
// its next frame as the mode's bits clear, on that stretched length, and takes the new exposure
// only from the frame after: one frame of the old exposure's length comes first and is left out.
// A camera whose long-exposure mode runs on short frames makes no such frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "sim/SimCamera.h"
#include "tests/unit/RecordedFramesRig.h"

namespace orq::test::long_exposure_lowered {
namespace {

// Above the long-exposure threshold of these classes, and far below it.
constexpr int32_t kLongUs = 1200000, kShortUs = 30000;
// How far into the next long exposure the exposure is lowered.
constexpr uint32_t kIntoExposureMs = 300;

struct LoweredCase {
    const char *className;
    bool stretched;  // long-exposure mode stretches the camera's frame to the exposure
};
void PrintTo(const LoweredCase &c, std::ostream *os) { *os << c.className; }

class LongExposureLowered : public ::testing::TestWithParam<LoweredCase> {};

// A frame of the new exposure: closer than the margin of IsExposure, which would also take the
// short frames some long-exposure modes run on.
bool IsNewExposure(const RecordedFramesRig &r, uint32_t counter) {
    return std::abs(r.recorder->ExposureOf(counter) - kShortUs) <= 0.03 * kShortUs;
}

TEST_P(LongExposureLowered, FirstNewFrameFollowsTheFrameBegunOnTheModesLength) {
    const LoweredCase &c = GetParam();
    RecordedFramesRig r(c.className);
    ASSERT_TRUE(r.rig.opened);
    ASSERT_TRUE(r.rig.Raw8Region(320, 240, kLongUs));
    ASSERT_EQ(ORQStartVideoCapture(r.rig.id), Success);
    const uint32_t longFrame = r.Next(kLongUs / 1000 + 5000);
    ASSERT_NE(longFrame, 0u) << "no long frame";
    ASSERT_TRUE(r.Exposed(longFrame, kLongUs)) << "frame " << longFrame << " of " << r.recorder->ExposureOf(longFrame);
    platform::SleepMs(kIntoExposureMs);
    const uint32_t before = r.rig.sim->FrameCounter();
    const int32_t droppedBefore = r.rig.Dropped();
    const CCameraBase *cam = api::CameraObjects[r.rig.id].load();
    ASSERT_NE(cam, nullptr);
    const int64_t frameUs = std::max(cam->iFrameTime.load(), 1);
    const auto setAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.SetExposure(kShortUs));
    const int64_t setUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - setAt).count();

    const uint32_t first = r.Next(2 * kLongUs / 1000 + 5000);
    // Taken at once: frames that come after it while a busy host keeps this thread from reading
    // find the ring full and are dropped and counted, whatever the change did.
    const int32_t dropped = r.rig.Dropped() - droppedBefore;
    const uint32_t producedAfter = r.rig.sim->FrameCounter() - first;
    ASSERT_NE(first, 0u) << "no frame after the change";
    EXPECT_TRUE(IsNewExposure(r, first)) << "frame " << first << " of " << r.recorder->ExposureOf(first)
                                            << " us handed out first after the change";
    // What the camera made between the change and that frame.
    int cut = 0, oldLength = 0, newLeftOut = 0;
    std::string made;
    for (const sim::MadeFrame &f : r.rig.sim->FramesMade()) {
        if (f.counter <= before || f.counter >= first) continue;
        made += " " + std::to_string(f.counter) + ":" + std::to_string(static_cast<int64_t>(f.exposureUs)) +
                (f.heldByHost ? "(held)" : "");
        if (f.heldByHost && !r.Exposed(f.counter, kLongUs))
            ++cut;
        else if (!f.heldByHost && r.Exposed(f.counter, kLongUs))
            ++oldLength;
        else if (IsNewExposure(r, f.counter))
            ++newLeftOut;
    }
    SCOPED_TRACE("made before the first frame handed out (counter:us):" + made);
    EXPECT_EQ(oldLength, c.stretched ? 1 : 0) << "frames of the old exposure's length";
    // The cut exposure's frame, exposed for neither value, is dropped and counted.
    EXPECT_LE(cut, 1);
    // Only when more frames than the one the ring holds came unread after the first could one of
    // them have been dropped for the ring; on an idle host none has.
    const int32_t ringDrops = std::max<int32_t>(static_cast<int32_t>(producedAfter) - 1, 0);
    EXPECT_GE(dropped, cut);
    EXPECT_LE(dropped, cut + ringDrops) << producedAfter << " frames produced after the first";
    // Beyond it, only frames that may have begun while a slow host was still writing the new
    // exposure (a frame time apart) are left out.
    EXPECT_LE(newLeftOut, std::min<int64_t>(setUs / frameUs, 2))
        << "frames of the new exposure left out; the change took " << setUs << " us, a frame " << frameUs << " us";
    // Video goes on at the new exposure.
    for (int i = 0; i < 2; ++i) {
        const uint32_t next = r.Next(5000);
        ASSERT_NE(next, 0u) << "video stopped after the change";
        EXPECT_TRUE(IsNewExposure(r, next)) << "frame " << next << " of " << r.recorder->ExposureOf(next);
    }
    EXPECT_EQ(ORQStopVideoCapture(r.rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Designs, LongExposureLowered,
                         ::testing::Values(LoweredCase{"CCameraK12MM", true}, LoweredCase{"CCameraK14MC", true},
                                           LoweredCase{"CCameraK16MC", true}, LoweredCase{"CCameraK17MC", true},
                                           LoweredCase{"CCameraK18MC", true}, LoweredCase{"CCameraK19MC", true},
                                           LoweredCase{"CCameraK22MM", true}, LoweredCase{"CCameraK23MC", true},
                                           LoweredCase{"CCameraK24MC", true}, LoweredCase{"CCameraK26MC", true},
                                           LoweredCase{"CCameraK40MC", false}, LoweredCase{"CCameraK22MM_Pro", false}),
                         [](const auto &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test::long_exposure_lowered
