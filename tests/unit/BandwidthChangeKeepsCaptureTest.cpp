// A bandwidth change during a capture costs the caller nothing it asked for. Frames the camera
// began before the change are exposed as reported, and so is a long exposure whose gate times
// it: a snap under way ends with the frame it would have had (or the next one, a frame time
// later), and long-exposure video hands out every long frame or counts it as dropped. Each frame
// is judged by the simulated camera's own record of its exposure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/unit/RecordedFramesRig.h"

namespace orq::test {
namespace {

struct SnapCase {
    const char *className;
    bool usb2;
};

std::string Describe(const SnapCase &c) { return std::string(c.className) + (c.usb2 ? "_usb2" : ""); }
void PrintTo(const SnapCase &c, std::ostream *os) { *os << Describe(c); }

std::unique_ptr<RecordedFramesRig> MakeRig(const char *className, bool usb2) {
    return std::make_unique<RecordedFramesRig>(className, [usb2](sim::SimCameraConfig &config) {
        if (usb2) config.usb3Host = false;
    });
}

// The bandwidth the change sets: 60, or where the camera is at 60 already, its top.
int32_t ChangedBandwidth(ApiCameraRig &rig, const ORQControlCaps &caps) {
    const int32_t want = std::clamp<int32_t>(60, caps.Min, caps.Max);
    return rig.Control(BandWidth) == want ? caps.Max : want;
}

class BandwidthChangeDuringSnap : public ::testing::TestWithParam<SnapCase> {
protected:
    void SetUp() override {
        r = MakeRig(GetParam().className, GetParam().usb2);
    }
    // A snap of exposureUs with, when changeAtMs > 0, the bandwidth changed that long into it:
    // answers the counter of its frame, and in *made the counter the camera was at when it began
    // (and in old the exposure the camera was programmed for before the change).
    uint32_t Snap(int32_t exposureUs, uint32_t changeAtMs, uint32_t *made) {
        ApiCameraRig &rig = r->rig;
        *made = rig.sim->FrameCounter();
        old = rig.sim->ProgrammedExposureUs();
        if (ORQStartExposure(rig.id, 0) != Success) return 0;
        if (changeAtMs > 0) {
            platform::SleepMs(changeAtMs);
            EXPECT_EQ(ORQSetControlValue(rig.id, BandWidth, ChangedBandwidth(rig, caps), 0), Success);
        }
        return r->SnapFrame(Deadline(static_cast<uint32_t>(exposureUs / 1000) + 4000));
    }

    std::unique_ptr<RecordedFramesRig> r;
    ORQControlCaps caps{};
    double old = 0.0;
};

// A long exposure whose gate times it: the snap's frame is the exposure it began, as reported.
TEST_P(BandwidthChangeDuringSnap, ALongSnapEndsWithItsOwnExposure) {
    constexpr int32_t kExposureUs = 3000000;
    ASSERT_TRUE(r->BandwidthRegion(kExposureUs, &caps));
    uint32_t made = 0;
    const uint32_t counter = Snap(kExposureUs, 800, &made);
    ASSERT_NE(counter, 0u) << "the snap under way did not end with a frame";
    EXPECT_TRUE(r->Exposed(counter, kExposureUs)) << "frame " << counter << " exposed " << r->recorder->ExposureOf(counter);
    const std::vector<uint32_t> longFrames = r->recorder->Frames(kExposureUs / 2.0, true, made);
    ASSERT_FALSE(longFrames.empty());
    EXPECT_EQ(counter, longFrames.front()) << "not the snap's first long frame";
}

// A snap of 800 ms, shorter than the longest free-run exposure: the frame it ends with is at most
// one frame after the one the same snap ends with without the change.
TEST_P(BandwidthChangeDuringSnap, AShortModeSnapEndsWithinAFrameOfItsOwn) {
    constexpr int32_t kExposureUs = 800000;
    ASSERT_TRUE(r->BandwidthRegion(kExposureUs, &caps));
    uint32_t made = 0;
    const uint32_t alone = Snap(kExposureUs, 0, &made);
    ASSERT_NE(alone, 0u) << "the snap without a change did not end with a frame";
    const uint32_t ownPlace = alone - made;
    const uint32_t counter = Snap(kExposureUs, 300, &made);
    ASSERT_NE(counter, 0u) << "the snap under way did not end with a frame";
    EXPECT_TRUE(r->OldOrNew(counter, old, r->rig.sim->ProgrammedExposureUs()));
    EXPECT_LE(counter - made, ownPlace + 1) << "the snap's frame is " << counter - made
                                            << " frames into it, without the change " << ownPlace;
}

// Designs of every capture kind: the direct loop (K11, K14, K18, K22), the colour 12-bit timed
// thread (K23), the stepped thread (K26, K34), a frame memory (K22MM_Pro) and a USB 2 host.
constexpr SnapCase kSnapCases[] = {
    {.className = "CCameraK14MC", .usb2 = false},  {.className = "CCameraK34MC", .usb2 = false},
    {.className = "CCameraK11MC", .usb2 = false},  {.className = "CCameraK22MM", .usb2 = false},
    {.className = "CCameraK23MC", .usb2 = false},  {.className = "CCameraK26MC", .usb2 = false},
    {.className = "CCameraK18MC", .usb2 = false},  {.className = "CCameraK22MM_Pro", .usb2 = false},
    {.className = "CCameraK16MC", .usb2 = true},
};

INSTANTIATE_TEST_SUITE_P(UnderWay, BandwidthChangeDuringSnap, ::testing::ValuesIn(kSnapCases),
                         [](const auto &info) { return Describe(info.param); });

// A full-frame RAW16 snap of 300 ms on a USB 2 host, its frame longer than its exposure, the
// bandwidth lowered from the top to the bottom as its first frame comes, the camera taking the
// new line 100 ms late: the next pass began on the old frame period, and the frame it waits for
// is made on the new one, more than twice as long. The snap still ends with a frame exposed as
// programmed.
class BandwidthChangeDuringFullFrameSnap : public ::testing::TestWithParam<const char *> {};

TEST_P(BandwidthChangeDuringFullFrameSnap, TheStretchedFrameIsWaitedFor) {
    constexpr int32_t kExposureUs = 300000;
    const std::unique_ptr<RecordedFramesRig> r = MakeRig(GetParam(), true);
    ApiCameraRig &rig = r->rig;
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Offers(BandWidth, &caps));
    ASSERT_EQ(ORQSetROIFormat(rig.id, rig.info.MaxWidth, rig.info.MaxHeight, 1, RAW16), Success);
    ASSERT_TRUE(r->SetExposure(kExposureUs));
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Max, 0), Success);
    const double before = rig.sim->ProgrammedExposureUs();
    const double periodUs = rig.sim->ProgrammedFramePeriodUs();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->Streaming() && rig.sim->SensorStreaming(); }, 2000, 1));
    platform::SleepMs(static_cast<uint32_t>(periodUs / 1000) - 60);
    // FPGA registers 19 and 20 hold the line.
    rig.sim->AnswerLateAfterLatch(20, 100);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Min, 0), Success);
    const double after = rig.sim->ProgrammedExposureUs();
    ASSERT_GT(rig.sim->ProgrammedFramePeriodUs(), 2 * periodUs) << "the change did not stretch the frame enough";
    const uint32_t counter = r->SnapFrame(Deadline(20000));
    ASSERT_NE(counter, 0u) << "the snap under way did not end with a frame";
    EXPECT_TRUE(r->OldOrNew(counter, before, after));
}

// The classes whose frame the change stretches past the wait of the pass under way.
INSTANTIATE_TEST_SUITE_P(Usb2, BandwidthChangeDuringFullFrameSnap, ::testing::Values("CCameraK48MM_C", "CCameraK48MC_C"),
                         [](const auto &info) { return std::string(info.param); });

// A camera that takes the new line 150 ms before the exposure made for it, the change made as the
// snap's first frame comes due: the frames left out for it take longer than the snap's deadline
// for failed attempts, and the snap still ends with a frame exposed as programmed.
TEST(BandwidthChangeDuringSnapLate, FramesLeftOutAreNoFailedAttempts) {
    constexpr int32_t kExposureUs = 400000;
    RecordedFramesRig r("CCameraK23MC");
    ApiCameraRig &rig = r.rig;
    ORQControlCaps caps{};
    ASSERT_TRUE(r.BandwidthRegion(kExposureUs, &caps));
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Max, 0), Success);
    const double before = rig.sim->ProgrammedExposureUs();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->Streaming() && rig.sim->SensorStreaming(); }, 2000, 1));
    platform::SleepMs(kExposureUs / 1000 - 50);
    // FPGA registers 19 and 20 hold the line.
    rig.sim->AnswerLateAfterLatch(20, 150);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Min, 0), Success);
    const uint32_t counter = r.SnapFrame(Deadline(5000));
    ASSERT_NE(counter, 0u) << "the snap under way did not end with a frame";
    EXPECT_TRUE(r.OldOrNew(counter, before, rig.sim->ProgrammedExposureUs()));
}

// Video of exposureUs on the class of the case: Start answers the counter of its first frame.
class VideoUnderChange : public ::testing::TestWithParam<SnapCase> {
protected:
    uint32_t Start(int32_t exposureUs) {
        r = MakeRig(GetParam().className, GetParam().usb2);
        waitMs = static_cast<uint32_t>(exposureUs / 1000) + 3000;
        if (!r->BandwidthRegion(exposureUs, &caps) || ORQStartVideoCapture(r->rig.id) != Success) return 0;
        return r->Next(waitMs);
    }

    std::unique_ptr<RecordedFramesRig> r;
    ORQControlCaps caps{};
    uint32_t waitMs = 0;
};

using BandwidthChangeDuringVideo = VideoUnderChange;

// Video of 400 ms frames, the bandwidth lowered 100 ms into a frame: the frame under way began
// before the change and is handed out, and of the frames after it only the one still in doubt by
// the count (begun before the change ended, as far as the host can tell) is left out.
TEST_P(BandwidthChangeDuringVideo, OnlyTheFrameInDoubtIsLeftOut) {
    ASSERT_NE(Start(400000), 0u);
    ApiCameraRig &rig = r->rig;
    const uint32_t before = r->Next(waitMs);
    ASSERT_NE(before, 0u);
    platform::SleepMs(100);
    const double old = rig.sim->ProgrammedExposureUs();
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, ChangedBandwidth(rig, caps), 0), Success);
    const double now = rig.sim->ProgrammedExposureUs();
    std::vector<uint32_t> read;
    for (int i = 0; i < 3; ++i) {
        read.push_back(r->Next(waitMs));
        ASSERT_NE(read.back(), 0u) << "frame " << i << " after the change";
        EXPECT_TRUE(r->OldOrNew(read.back(), old, now));
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(read.front(), before + 1) << "the frame under way was left out";
    EXPECT_LE(read.back() - before - 3, 1u) << "frames " << before << ", then " << read[0] << ", " << read[1] << ", "
                                            << read[2] << " read";
}

constexpr SnapCase kVideoCases[] = {
    {.className = "CCameraK14MC", .usb2 = false},
    {.className = "CCameraK23MC", .usb2 = true},
};

INSTANTIATE_TEST_SUITE_P(UnderWay, BandwidthChangeDuringVideo, ::testing::ValuesIn(kVideoCases),
                         [](const auto &info) { return Describe(info.param); });

using BandwidthChangeDuringLongVideo = VideoUnderChange;

// Long-exposure video at 1.5 s, the bandwidth lowered during the second exposure: the first frame
// read after the change is the next long frame the camera made, exposed as reported; a long frame
// between them that was not handed out is counted as dropped.
TEST_P(BandwidthChangeDuringLongVideo, NoLongFrameIsThrownAway) {
    constexpr int32_t kExposureUs = 1500000;
    const uint32_t first = Start(kExposureUs);
    ASSERT_NE(first, 0u);
    ApiCameraRig &rig = r->rig;
    const int32_t bandwidth = std::clamp<int32_t>(40, caps.Min, caps.Max);
    platform::SleepMs(kExposureUs / 2000);  // into the next exposure
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, bandwidth, 0), Success);
    const uint32_t after = r->Next(waitMs);
    ASSERT_NE(after, 0u) << "no frame after the change";
    int32_t dropped = 0;
    ASSERT_EQ(ORQGetDroppedFrames(rig.id, &dropped), Success);
    // The long frame ended the doubt: no frame after it is left out for the change (the short
    // frames after long-exposure mode are left out for the mode, as many as the host's pace makes).
    {
        CCameraBase *cam = api::CameraObjects[rig.id].load();
        ASSERT_NE(cam, nullptr);
        const platform::LockGuard lk(cam->csLineChange);
        EXPECT_EQ(cam->lineChange.framesLeft, 0) << "frames after the long frame " << after << " still in doubt";
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_TRUE(r->Exposed(after, kExposureUs)) << "frame " << after << " exposed " << r->recorder->ExposureOf(after);
    // The long frames the camera made between the one read before the change and the one after.
    int32_t lost = 0;
    for (const uint32_t c : r->recorder->Frames(kExposureUs / 2.0, true, first, true)) lost += c < after ? 1 : 0;
    EXPECT_EQ(lost, 0) << "frames " << first << " and " << after << " were read, " << dropped << " counted as dropped";
    EXPECT_LE(lost, dropped) << "long frames lost uncounted";
}

constexpr SnapCase kLongVideoCases[] = {
    {.className = "CCameraK16MC", .usb2 = false},
    {.className = "CCameraK17MC", .usb2 = false},
    {.className = "CCameraK26MC", .usb2 = false},
};

INSTANTIATE_TEST_SUITE_P(LongExposure, BandwidthChangeDuringLongVideo, ::testing::ValuesIn(kLongVideoCases),
                         [](const auto &info) { return Describe(info.param); });

// The bandwidth changed during video of 300 ms frames and the video stopped at once, before any
// frame came on the new line: the change leaves none of the next capture's frames in doubt, as
// the camera begins all of them on the new settings. The next capture hands out the first whole
// frame its stream brings (a snap takes it, video reads it first), also where the stream's first
// frame came cut short, after which no frame is proven begun after the change by its stream; and
// the log tells of no frame left out for the change.
struct BeforeStopCase {
    const char *className;
    bool snapNext;
    bool firstCut;  // the next capture's first frame ends early
};

std::string Describe(const BeforeStopCase &c) {
    return std::string(c.className) + (c.snapNext ? "_Snap" : "_Video") + (c.firstCut ? "_FirstCut" : "");
}
void PrintTo(const BeforeStopCase &c, std::ostream *os) { *os << Describe(c); }

class BandwidthChangeBeforeStop : public ::testing::TestWithParam<BeforeStopCase> {};

TEST_P(BandwidthChangeBeforeStop, TheNextCaptureIsWhole) {
    constexpr int32_t kExposureUs = 300000;
    const BeforeStopCase &c = GetParam();
    RecordedFramesRig r(c.className);
    ApiCameraRig &rig = r.rig;
    ORQControlCaps caps{};
    ASSERT_TRUE(r.BandwidthRegion(kExposureUs, &caps));
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_NE(r.Next(3300), 0u);
    const double before = rig.sim->ProgrammedExposureUs(), periodUs = rig.sim->ProgrammedFramePeriodUs();
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, ChangedBandwidth(rig, caps), 0), Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    ASSERT_TRUE(before != rig.sim->ProgrammedExposureUs() || periodUs != rig.sim->ProgrammedFramePeriodUs())
        << "the change kept the camera's timing";
    // No frame comes between the stop and the next capture's start.
    ASSERT_FALSE(rig.sim->Streaming()) << "the stream ran on after the stop";
    const LogCapture log;
    const uint32_t made = rig.sim->FrameCounter();
    if (c.firstCut) rig.sim->InjectFrameFault(sim::FrameFault::Short);
    uint32_t counter = 0;
    if (c.snapNext) {
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        counter = r.SnapFrame(Deadline(3300));
    } else {
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        counter = r.Next(3300);
        EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    }
    ASSERT_NE(counter, 0u) << "the capture after the stop brought no frame";
    EXPECT_FALSE(log.Contains("while the line changed left out")) << "a frame left out for a change before the capture";
    EXPECT_EQ(counter, made + (c.firstCut ? 2 : 1)) << "not the first whole frame of the capture";
    EXPECT_NEAR(r.recorder->ExposureOf(counter), rig.sim->ProgrammedExposureUs(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(NextCapture, BandwidthChangeBeforeStop,
                         ::testing::Values(BeforeStopCase{"CCameraK23MC", true, false}, BeforeStopCase{"CCameraK23MC", true, true},
                                           BeforeStopCase{"CCameraK23MC", false, true}, BeforeStopCase{"CCameraK14MC", true, true},
                                           BeforeStopCase{"CCameraK48MM_C", true, true}),
                         [](const auto &info) { return Describe(info.param); });

}  // namespace
}  // namespace orq::test
