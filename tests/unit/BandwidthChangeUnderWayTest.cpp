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
};

std::string Describe(const LateLineCase &c) {
    return std::string(c.className) + (c.usb2 ? "_usb2" : "") + (c.snap ? "_Snap" : "_Video");
}

class BandwidthChangeUnderWay : public ::testing::TestWithParam<LateLineCase> {
protected:
    // Whether frame `counter` was exposed with the settings before the change or after it.
    void ExpectOldOrNew(uint32_t counter, double before, double after) {
        ASSERT_NE(counter, 0u);
        const double got = r->recorder->ExposureOf(counter);
        EXPECT_TRUE(std::abs(got - before) < 1.0 || std::abs(got - after) < 1.0)
            << "frame " << counter << " exposed " << got << " us; the old settings make " << before
            << " us, the new ones " << after << " us";
    }

    std::unique_ptr<RecordedFramesRig> r;
};

TEST_P(BandwidthChangeUnderWay, FramesBegunWhileTheLineChangesAreNotHandedOut) {
    const LateLineCase &c = GetParam();
    r = std::make_unique<RecordedFramesRig>(c.className, [&](sim::SimCameraConfig &config) {
        if (c.usb2) config.usb3Host = false;
    });
    ApiCameraRig &rig = r->rig;
    ASSERT_TRUE(rig.opened);
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(BandWidth, &caps));
    ASSERT_TRUE(rig.Raw8Region(320, 240, 30000));
    if (c.snap) {
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Max, 0), Success);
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
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Min, 0), Success);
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
};

INSTANTIATE_TEST_SUITE_P(LateLine, BandwidthChangeUnderWay, ::testing::ValuesIn(kLateLineCases),
                         [](const auto &info) { return Describe(info.param); });

// What meets the change while the snap's frame is in doubt: each ends the snap or lets it take
// a frame exposed as set, and the next snap is exposed as the camera is programmed.
enum class Meets { Stop, SameChange, RefusedCall, Init, Close };

std::string Describe(Meets m) {
    constexpr const char *names[] = {"Stop", "SameChange", "RefusedCall", "Init", "Close"};
    return names[static_cast<int>(m)];
}

class BandwidthChangeDuringSnapMeets : public ::testing::TestWithParam<Meets> {};

TEST_P(BandwidthChangeDuringSnapMeets, TheSnapEndsOrIsExposedAsSetAndTheNextOneIs) {
    RecordedFramesRig r("CCameraK48MM_C", [](sim::SimCameraConfig &config) { config.usb3Host = false; });
    ApiCameraRig &rig = r.rig;
    ASSERT_TRUE(rig.opened);
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(BandWidth, &caps));
    ASSERT_TRUE(rig.Raw8Region(320, 240, 30000));
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Max, 0), Success);
    const double before = rig.sim->ProgrammedExposureUs();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->Streaming() && rig.sim->SensorStreaming(); }, 2000, 1));
    rig.sim->AnswerLateAfterLatch(20, 100);
    std::thread change([&] { ORQSetControlValue(rig.id, BandWidth, caps.Min, 0); });
    platform::SleepMs(20);  // within the change
    switch (GetParam()) {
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
    if (GetParam() == Meets::Close) {
        ASSERT_EQ(ORQOpenCamera(rig.id), Success);
        ASSERT_EQ(ORQInitCamera(rig.id), Success);
        ASSERT_TRUE(rig.Raw8Region(320, 240, 30000));
    } else if (const int32_t status = rig.WaitSnap(Deadline(3000)); status == EXP_SUCCESS) {
        std::vector<uint8_t> image(r.ImageBytes());
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        const uint32_t counter = r.CounterOf(image);
        ASSERT_NE(counter, 0u);
        const double got = r.recorder->ExposureOf(counter);
        EXPECT_TRUE(std::abs(got - before) < 1.0 || std::abs(got - after) < 1.0)
            << "the snap's frame " << counter << " exposed " << got << " us; the old settings make " << before
            << " us, the new ones " << after << " us";
    } else {
        EXPECT_EQ(status, EXP_FAILED);
    }
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    const uint32_t counter = r.SnapFrame(Deadline(3000));
    ASSERT_NE(counter, 0u) << "the next snap brought no frame";
    EXPECT_NEAR(r.recorder->ExposureOf(counter), rig.sim->ProgrammedExposureUs(), 1.0);
    EXPECT_EQ(rig.Control(Exposure), 30000);
}

INSTANTIATE_TEST_SUITE_P(LateLine, BandwidthChangeDuringSnapMeets,
                         ::testing::Values(Meets::Stop, Meets::SameChange, Meets::RefusedCall, Meets::Init, Meets::Close),
                         [](const auto &info) { return Describe(info.param); });

}  // namespace
}  // namespace orq::test
