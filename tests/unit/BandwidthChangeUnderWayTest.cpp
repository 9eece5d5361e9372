// A bandwidth change during a capture: the line and the exposure programmed for it reach the
// camera one request after the other, so a frame the camera begins in between runs the old
// shutter on the new line. The simulated camera answers the request that puts the new line in
// force 100 ms late, so that frames begin (or, the first of a stream, end) in between: every
// frame handed out, by video or by a snap under way, is one the camera exposed with the old
// settings or with the new ones, never with half of each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "support/TestTime.h"
#include "tests/unit/RecordedFramesRig.h"

namespace orq::test {
namespace {

struct LateLineCase {
    const char *className;
    bool usb2;
    bool snap;
    bool raise = false;  // from the bottom to the top: the new line is shorter
};

std::string Describe(const LateLineCase &c) {
    return std::string(c.className) + (c.usb2 ? "_usb2" : "") + (c.snap ? "_Snap" : "_Video") + (c.raise ? "_Raised" : "");
}

class BandwidthChangeUnderWay : public ::testing::TestWithParam<LateLineCase> {
protected:
    // Whether frame `counter` was exposed with the settings before the change or after it.
    void ExpectOldOrNew(uint32_t counter, double before, double after) {
        ASSERT_NE(counter, 0u);
        EXPECT_TRUE(r->OldOrNew(counter, before, after));
    }

    std::unique_ptr<RecordedFramesRig> r;
};

TEST_P(BandwidthChangeUnderWay, FramesBegunWhileTheLineChangesAreNotHandedOut) {
    const LateLineCase &c = GetParam();
    r = std::make_unique<RecordedFramesRig>(c.className, [&](sim::SimCameraConfig &config) {
        if (c.usb2) config.usb3Host = false;
    });
    ApiCameraRig &rig = r->rig;
    ORQControlCaps caps{};
    ASSERT_TRUE(r->BandwidthRegion(30000, &caps));
    const int32_t from = c.raise ? caps.Min : caps.Max, to = c.raise ? caps.Max : caps.Min;
    if (c.snap || c.raise) {
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, from, 0), Success);
    }
    if (c.snap) {
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        // Into the snap's exposure, so that its frame comes due while the line changes.
        ASSERT_TRUE(WaitUntil([&] { return rig.sim->Streaming() && rig.sim->SensorStreaming(); }, 2000, 1));
        platform::SleepMs(5);
    } else {
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_NE(r->Next(2000), 0u);
    }
    const double before = rig.sim->ProgrammedExposureUs();
    // FPGA registers 19 and 20 hold the line.
    rig.sim->AnswerLateAfterLatch(20, 100);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, to, 0), Success);
    ASSERT_EQ(rig.Control(Exposure), 30000);
    const double after = rig.sim->ProgrammedExposureUs();
    ASSERT_GT(std::abs(after - before), 0.0) << "the change kept the line";
    if (c.snap) {
        SCOPED_TRACE("the snap under way");
        ExpectOldOrNew(r->SnapFrame(Deadline(3000)), before, after);
        return;
    }
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i) + " after the change");
        ExpectOldOrNew(r->Next(2000), before, after);
        if (HasFailure()) break;
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// A class of each capture kind that has handed out a frame begun between the new line and its
// exposure.
constexpr LateLineCase kLateLineCases[] = {
    {.className = "CCameraK23MC", .usb2 = false, .snap = false},
    {.className = "CCameraK48MM_C", .usb2 = true, .snap = true},
    // A shorter line: a frame begun in between is exposed shorter than reported, and one under
    // way arrives sooner than a frame begun on the change can.
    {.className = "CCameraK23MC", .usb2 = false, .snap = false, .raise = true},
    {.className = "CCameraK48MM_C", .usb2 = true, .snap = true, .raise = true},
};

INSTANTIATE_TEST_SUITE_P(LateLine, BandwidthChangeUnderWay, ::testing::ValuesIn(kLateLineCases),
                         [](const auto &info) { return Describe(info.param); });

// The first frame of a stream takes the exposure programmed as it comes due: one due between the
// new line and its exposure is exposed otherwise than reported though its stream began before
// the change. Held in the camera until the change has ended, it arrives sooner than a frame begun
// on the change could: it is left out all the same, and the snap ends with a later frame.
TEST(BandwidthChangeUnderWayFirstFrame, OneDueWhileTheLineChangesIsNotHandedOut) {
    constexpr int32_t kExposureUs = 300000;
    RecordedFramesRig r("CCameraK48MM_C", [](sim::SimCameraConfig &config) { config.usb3Host = false; });
    ApiCameraRig &rig = r.rig;
    ORQControlCaps caps{};
    ASSERT_TRUE(r.BandwidthRegion(kExposureUs, &caps));
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Max, 0), Success);
    const double before = rig.sim->ProgrammedExposureUs();
    const double periodUs = rig.sim->ProgrammedFramePeriodUs();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->Streaming() && rig.sim->SensorStreaming(); }, 2000, 1));
    // The line 60 ms before its exposure, the first frame due halfway.
    platform::SleepMs(static_cast<uint32_t>(periodUs / 1000) - 30);
    rig.sim->AnswerLateAfterLatch(20, 60);
    rig.sim->HoldFrameBytes(true);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Min, 0), Success);
    rig.sim->HoldFrameBytes(false);
    const double after = rig.sim->ProgrammedExposureUs();
    ASSERT_EQ(rig.WaitSnap(Deadline(4000)), EXP_SUCCESS);
    std::vector<uint8_t> image(r.ImageBytes());
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    const uint32_t counter = r.CounterOf(image);
    ASSERT_NE(counter, 0u);
    EXPECT_TRUE(r.OldOrNew(counter, before, after)) << "the snap's frame";
}

// Video of 320 x 240 RAW8 frames of exposureUs at the lowest bandwidth or the highest, its first
// frame read: the bandwidth control's caps and the exposure and frame period the camera's
// registers program at that bandwidth.
struct VideoAtBandwidth {
    ORQControlCaps caps{};
    double exposureUs = 0.0, periodUs = 0.0;
};

::testing::AssertionResult StartVideoAtBandwidth(RecordedFramesRig &r, int32_t exposureUs, bool lowest,
                                                 VideoAtBandwidth *v) {
    ApiCameraRig &rig = r.rig;
    if (::testing::AssertionResult region = r.BandwidthRegion(exposureUs, &v->caps); !region) return region;
    if (ORQSetControlValue(rig.id, BandWidth, lowest ? v->caps.Min : v->caps.Max, 0) != Success)
        return ::testing::AssertionFailure() << "the bandwidth refused";
    v->exposureUs = rig.sim->ProgrammedExposureUs();
    v->periodUs = rig.sim->ProgrammedFramePeriodUs();
    if (ORQStartVideoCapture(rig.id) != Success) return ::testing::AssertionFailure() << "the video did not start";
    if (r.Next(3000) == 0) return ::testing::AssertionFailure() << "the video brought no frame";
    return ::testing::AssertionSuccess();
}

// A shorter line: the frame the camera begins between the new line and its exposure runs the old
// shutter lines on it, shorter than reported, and comes sooner than the exposure reported after
// the change began. Video of 300 ms frames, the bandwidth raised 60 ms before its exposure as a
// frame begins: that frame is not handed out.
TEST(BandwidthChangeUnderWayShorterLine, AFrameBegunOnTheChangeIsNotHandedOut) {
    RecordedFramesRig r("CCameraK23MC");
    ApiCameraRig &rig = r.rig;
    VideoAtBandwidth v;
    ASSERT_TRUE(StartVideoAtBandwidth(r, 300000, true, &v));
    const ORQControlCaps &caps = v.caps;
    const double before = v.exposureUs, periodUs = v.periodUs;
    ASSERT_NE(r.Next(3000), 0u);  // as the next frame begins
    platform::SleepMs(static_cast<uint32_t>(periodUs / 1000) - 30);
    rig.sim->AnswerLateAfterLatch(20, 60);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Max, 0), Success);
    const double after = rig.sim->ProgrammedExposureUs();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i) + " after the change");
        const uint32_t counter = r.Next(3000);
        ASSERT_NE(counter, 0u);
        EXPECT_TRUE(r.OldOrNew(counter, before, after));
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// Video of 30 ms frames, the camera's next frame held back (and, with frame memory, the one after
// it read into the memory) while the bandwidth is lowered, the new line taking effect 100 ms before
// its exposure: by the camera's record, the frames begun before the change ended are the held one,
// the one in the memory and the one under way as it ended, and all come after it. Without frame
// memory the line changes, and exactly those the camera may have begun on the old settings or on
// half of each are left out: the first frame handed out is the first begun after the change.
// With frame memory the sensor's line stays (the memory paces the link), and none is left out.
struct InDoubtCase {
    const char *className;
    bool usb2;
    bool frameMemory;
};

std::string Describe(const InDoubtCase &c) { return std::string(c.className) + (c.usb2 ? "_usb2" : ""); }
void PrintTo(const InDoubtCase &c, std::ostream *os) { *os << Describe(c); }

class BandwidthChangeFramesInDoubt : public ::testing::TestWithParam<InDoubtCase> {};

TEST_P(BandwidthChangeFramesInDoubt, ExactlyTheFramesBegunBeforeItEndedAreLeftOut) {
    const InDoubtCase &c = GetParam();
    RecordedFramesRig r(c.className, [&](sim::SimCameraConfig &config) {
        if (c.usb2) config.usb3Host = false;
    });
    ApiCameraRig &rig = r.rig;
    VideoAtBandwidth v;
    ASSERT_TRUE(StartVideoAtBandwidth(r, 30000, false, &v));
    const double before = v.exposureUs;
    // Once the camera holds its frame (and the memory the next one), it makes no frame until
    // the hold ends: it skips those that come due.
    rig.sim->HoldFrameBytes(true);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->HoldsFrame(); }, Deadline(2000), 1));
    if (c.frameMemory) {
        ASSERT_TRUE(WaitUntil([&] { return rig.sim->MemoryHoldsFrame(); }, Deadline(2000), 1));
    }
    const uint32_t held = rig.sim->FrameCounter() - (c.frameMemory ? 1 : 0);
    // FPGA registers 19 and 20 hold the line.
    rig.sim->AnswerLateAfterLatch(20, 100);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, v.caps.Min, 0), Success);
    // Made by now: every frame up to this one; the one after it is under way.
    const uint32_t madeAtEnd = rig.sim->FrameCounter();
    rig.sim->HoldFrameBytes(false);
    const double after = rig.sim->ProgrammedExposureUs();
    const bool timingKept = after == before && rig.sim->ProgrammedFramePeriodUs() == v.periodUs;
    ASSERT_EQ(timingKept, c.frameMemory) << "the change " << (timingKept ? "kept" : "changed") << " the camera's timing";
    const uint32_t firstHandedOut = c.frameMemory ? held : madeAtEnd + 2;
    // Frames before the held one may wait in the ring still.
    uint32_t counter = 0;
    for (int i = 0; i < 8 && (counter = r.Next(3000)) != 0 && counter < held; ++i) {
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    ASSERT_NE(counter, 0u) << "no frame handed out after the change";
    EXPECT_EQ(counter, firstHandedOut) << "frame " << held << " held, " << madeAtEnd << " made when the change ended";
    EXPECT_TRUE(r.OldOrNew(counter, before, after));
}

constexpr InDoubtCase kInDoubtCases[] = {
    {.className = "CCameraK23MC", .usb2 = false, .frameMemory = false},
    {.className = "CCameraK48MM_C", .usb2 = true, .frameMemory = false},
    {.className = "CCameraK14MC", .usb2 = false, .frameMemory = false},
    {.className = "CCameraK23MC_Pro", .usb2 = false, .frameMemory = true},
    {.className = "CCameraK22MM_Pro", .usb2 = false, .frameMemory = true},
};

INSTANTIATE_TEST_SUITE_P(LateLine, BandwidthChangeFramesInDoubt, ::testing::ValuesIn(kInDoubtCases),
                         [](const auto &info) { return Describe(info.param); });

// What meets the change while the snap's frame is in doubt: each ends the snap or lets it take
// a frame exposed as set, and the next snap is exposed as the camera is programmed. A full-frame
// case is the snap of 300 ms on ORQK48 whose frame the change stretches past the wait of the pass
// under way, the change made as its first frame comes.
enum class Meets { Stop, SameChange, RefusedCall, Init, Close };

struct MeetsCase {
    Meets what;
    bool fullFrame = false;
};

std::string Describe(const MeetsCase &c) {
    constexpr const char *names[] = {"Stop", "SameChange", "RefusedCall", "Init", "Close"};
    return std::string(names[static_cast<int>(c.what)]) + (c.fullFrame ? "_FullFrame" : "");
}

void PrintTo(const MeetsCase &c, std::ostream *os) { *os << Describe(c); }

class BandwidthChangeDuringSnapMeets : public ::testing::TestWithParam<MeetsCase> {};

TEST_P(BandwidthChangeDuringSnapMeets, TheSnapEndsOrIsExposedAsSetAndTheNextOneIs) {
    const MeetsCase &c = GetParam();
    RecordedFramesRig r("CCameraK48MM_C", [](sim::SimCameraConfig &config) { config.usb3Host = false; });
    ApiCameraRig &rig = r.rig;
    const int32_t exposureUs = c.fullFrame ? 300000 : 30000;
    const uint32_t snapMs = c.fullFrame ? 6000 : 3000;
    const auto region = [&] {
        if (!c.fullFrame) return rig.Raw8Region(320, 240, exposureUs);
        if (ORQSetROIFormat(rig.id, rig.info.MaxWidth, rig.info.MaxHeight, 1, RAW16) != Success)
            return ::testing::AssertionFailure() << "the full frame refused";
        return r.SetExposure(exposureUs) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
    };
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Offers(BandWidth, &caps));
    ASSERT_TRUE(region());
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Max, 0), Success);
    const double before = rig.sim->ProgrammedExposureUs();
    const double periodUs = rig.sim->ProgrammedFramePeriodUs();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->Streaming() && rig.sim->SensorStreaming(); }, 2000, 1));
    if (c.fullFrame) platform::SleepMs(static_cast<uint32_t>(periodUs / 1000) - 60);
    rig.sim->AnswerLateAfterLatch(20, 100);
    std::thread change([&] { ORQSetControlValue(rig.id, BandWidth, caps.Min, 0); });
    platform::SleepMs(20);  // within the change
    switch (c.what) {
        case Meets::Stop: ORQStopExposure(rig.id); break;
        case Meets::SameChange: ORQSetControlValue(rig.id, BandWidth, caps.Min, 0); break;
        case Meets::RefusedCall:
            EXPECT_EQ(ORQSetControlValue(rig.id, static_cast<ORQControlType>(9999), 1, 0), BadControlType);
            break;
        case Meets::Init: ORQInitCamera(rig.id); break;
        case Meets::Close: ORQCloseCamera(rig.id); break;
    }
    change.join();
    const double after = rig.sim->ProgrammedExposureUs();
    if (c.what == Meets::Close) {
        ASSERT_EQ(ORQOpenCamera(rig.id), Success);
        ASSERT_EQ(ORQInitCamera(rig.id), Success);
        ASSERT_TRUE(region());
    } else if (const int32_t status = rig.WaitSnap(Deadline(snapMs)); status == EXP_SUCCESS) {
        std::vector<uint8_t> image(r.ImageBytes());
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        const uint32_t counter = r.CounterOf(image);
        ASSERT_NE(counter, 0u);
        EXPECT_TRUE(r.OldOrNew(counter, before, after)) << "the snap's frame";
    } else {
        // Only a stop ends the stretched snap: the change and the calls beside it cost it nothing.
        EXPECT_TRUE(!c.fullFrame || c.what == Meets::Stop) << "the snap under way ended " << status;
        EXPECT_EQ(status, EXP_FAILED);
    }
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    const uint32_t counter = r.SnapFrame(Deadline(snapMs));
    ASSERT_NE(counter, 0u) << "the next snap brought no frame";
    EXPECT_NEAR(r.recorder->ExposureOf(counter), rig.sim->ProgrammedExposureUs(), 1.0);
    EXPECT_EQ(rig.Control(Exposure), exposureUs);
}

INSTANTIATE_TEST_SUITE_P(LateLine, BandwidthChangeDuringSnapMeets,
                         ::testing::Values(MeetsCase{Meets::Stop}, MeetsCase{Meets::SameChange},
                                           MeetsCase{Meets::RefusedCall}, MeetsCase{Meets::Init}, MeetsCase{Meets::Close},
                                           MeetsCase{.what = Meets::SameChange, .fullFrame = true},
                                           MeetsCase{.what = Meets::RefusedCall, .fullFrame = true}),
                         [](const auto &info) { return Describe(info.param); });

}  // namespace
}  // namespace orq::test
