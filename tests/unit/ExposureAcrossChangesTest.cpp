// The exposure the camera makes is the one the library reports, after every change made in every
// capture state, on a class of every design: video, a snap under way, and, where the class serves
// trigger inputs, trigger video and a triggered snap that waits for its trigger; changed are the
// bandwidth, the high-speed mode, the region with its sample depth, and the exposure itself. Every
// frame handed out after the change is judged by the exposure the simulated camera recorded for
// it against the exposure control's value (within 2 % or 40 ms), whatever the change stopped or
// restarted on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "support/TestTime.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/RecordedFramesRig.h"

namespace orq::test::exposure_changes {
namespace {

// Long enough that a change lands inside an exposure, and that the ratios a line change can put
// on an exposure counted on another line show beyond the margin.
constexpr int32_t kExposureUs = 150000;
constexpr int32_t kOtherExposureUs = 100000;
constexpr uint32_t kIntoExposureMs = 50;
constexpr uint32_t kFrameWaitMs = 5000;
// Frames judged after each change.
constexpr int kJudged = 2;

enum class State { Video, Snap, TriggerVideo, TriggerSnap };
enum class Change { Bandwidth, HighSpeed, Region, Exposure };

const char *NameOf(State s) {
    switch (s) {
    case State::Video: return "Video";
    case State::Snap: return "Snap";
    case State::TriggerVideo: return "TriggerVideo";
    case State::TriggerSnap: return "TriggerSnap";
    }
    return "";
}
const char *NameOf(Change c) {
    switch (c) {
    case Change::Bandwidth: return "Bandwidth";
    case Change::HighSpeed: return "HighSpeed";
    case Change::Region: return "Region";
    case Change::Exposure: return "Exposure";
    }
    return "";
}

struct Case {
    DesignCase design;
    State state;
    Change change;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.design.className << " " << NameOf(c.state) << " " << NameOf(c.change); }

std::vector<Case> Cases() {
    std::vector<Case> v;
    for (const DesignCase &d : kEveryDesign)
        for (State s : {State::Video, State::Snap, State::TriggerVideo, State::TriggerSnap})
            for (Change c : {Change::Bandwidth, Change::HighSpeed, Change::Region, Change::Exposure}) v.push_back({d, s, c});
    return v;
}

class ExposureAcrossChanges : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        ORQStopVideoCapture(r.rig.id);
        ORQStopExposure(r.rig.id);
    }

    bool Triggered() const { return GetParam().state == State::TriggerVideo || GetParam().state == State::TriggerSnap; }
    bool Snaps() const { return GetParam().state == State::Snap || GetParam().state == State::TriggerSnap; }

    bool OffersSoftEdgeTrigger() {
        int32_t modes[8];
        std::fill(std::begin(modes), std::end(modes), -1);
        if (ORQGetCameraSupportMode(r.rig.id, modes) != Success) return false;
        return std::find(std::begin(modes), std::end(modes), TrigA1) != std::end(modes);
    }

    // The change, or a skip when the class offers nothing to change.
    void MakeChange() {
        switch (GetParam().change) {
        case Change::Bandwidth: {
            ORQControlCaps caps{};
            if (!r.rig.Offers(BandWidth, &caps)) GTEST_SKIP() << "no bandwidth control";
            const int32_t to = r.rig.Control(BandWidth) != caps.Min ? caps.Min : caps.Max;
            ORQSetControlValue(r.rig.id, BandWidth, to, 0);
            break;
        }
        case Change::HighSpeed: {
            if (!r.rig.Offers(HighSpeedMode)) GTEST_SKIP() << "no high-speed mode";
            // A class may refuse the mode at this exposure: a refused call changes nothing.
            ORQSetControlValue(r.rig.id, HighSpeedMode, r.rig.Control(HighSpeedMode) ? 0 : 1, 0);
            break;
        }
        case Change::Region: {
            bool wide = false;
            for (int i = 0; i < 8 && r.rig.info.SupportedImageTypes[i] >= 0; ++i)
                wide |= r.rig.info.SupportedImageTypes[i] == RAW16;
            ASSERT_EQ(ORQSetROIFormat(r.rig.id, 256, 192, 1, wide ? RAW16 : RAW8), Success);
            break;
        }
        case Change::Exposure:
            // Refused in a trigger mode while a trigger capture runs: the control then keeps the
            // exposure its frames are made with.
            ORQSetControlValue(r.rig.id, Exposure, kOtherExposureUs, 0);
            break;
        }
    }

    // A triggered frame: a soft edge trigger.
    void Trigger() {
        ASSERT_EQ(ORQSendSoftTrigger(r.rig.id, 1), Success);
        ASSERT_EQ(ORQSendSoftTrigger(r.rig.id, 0), Success);
    }

    // Judges the frame of `counter` against the exposure the control reports now; with
    // orBefore, a frame of the exposure set before the change passes too (one the camera had
    // begun when the exposure was changed). Answers whether it is of the exposure reported.
    bool Judge(uint32_t counter, const char *which, bool orBefore = false) {
        EXPECT_NE(counter, 0u) << which << ": no frame came";
        if (counter == 0) return false;
        const int32_t reported = r.rig.Control(Exposure);
        const bool now = r.Exposed(counter, reported);
        EXPECT_TRUE(now || (orBefore && r.Exposed(counter, kExposureUs)))
            << which << ": frame " << counter << " exposed " << r.recorder->ExposureOf(counter) << " us, Exposure reads "
            << reported;
        return now;
    }

    // The next frame of the state's kind after the change; a snap ended by it is started again.
    uint32_t NextFrame() {
        if (!Snaps()) {
            if (Triggered()) Trigger();
            return r.Next(kFrameWaitMs);
        }
        if (ORQStartExposure(r.rig.id, 0) != Success) return 0;
        if (Triggered()) {
            platform::SleepMs(20);
            Trigger();
        }
        return r.SnapFrame(Deadline(kFrameWaitMs));
    }

    RecordedFramesRig r{GetParam().design.className};
};

TEST_P(ExposureAcrossChanges, EveryFrameAfterTheChangeIsExposedAsReported) {
    ASSERT_TRUE(r.rig.opened);
    if (Triggered() && !OffersSoftEdgeTrigger()) GTEST_SKIP() << "no trigger inputs";
    ASSERT_TRUE(r.rig.Raw8Region(320, 240, kExposureUs));
    ORQControlCaps gain{};
    if (r.rig.Offers(Gain, &gain)) ASSERT_EQ(ORQSetControlValue(r.rig.id, Gain, gain.Min, 0), Success);
    ASSERT_EQ(ORQSetCameraMode(r.rig.id, Triggered() ? TrigA1 : ModeNormal), Success);

    // The state the change is made in.
    switch (GetParam().state) {
    case State::Video:
    case State::TriggerVideo:
        ASSERT_EQ(ORQStartVideoCapture(r.rig.id), Success);
        // Video flows, and the change lands inside the exposure of a frame.
        if (Triggered()) Trigger();
        Judge(r.Next(kFrameWaitMs), "before the change");
        if (Triggered()) Trigger();
        break;
    case State::Snap:
    case State::TriggerSnap:
        ASSERT_EQ(ORQStartExposure(r.rig.id, 0), Success);
        break;
    }
    platform::SleepMs(kIntoExposureMs);
    MakeChange();
    if (HasFatalFailure() || IsSkipped()) return;

    // A new exposure is in force from a frame the camera begins after the change; those it had
    // begun may come first, whole.
    const bool newExposure = GetParam().change == Change::Exposure && r.rig.Control(Exposure) != kExposureUs;
    if (Snaps()) {
        // The snap the change met: it ends as failed, or with its frame.
        if (Triggered()) Trigger();
        if (const uint32_t counter = r.SnapFrame(Deadline(kFrameWaitMs)))
            Judge(counter, "the snap under way", newExposure);
    }
    for (int begun = 0; newExposure && !Snaps(); ++begun) {
        ASSERT_LT(begun, 4) << "no frame of the new exposure came";
        if (Judge(NextFrame(), "begun before the change", true)) break;
        if (HasFailure()) return;
    }
    for (int i = 0; i < kJudged; ++i) Judge(NextFrame(), "after the change");
}

INSTANTIATE_TEST_SUITE_P(EveryDesign, ExposureAcrossChanges, ::testing::ValuesIn(Cases()), [](const auto &info) {
    return std::string(info.param.design.className) + "_" + NameOf(info.param.state) + "_" + NameOf(info.param.change);
});

}  // namespace
}  // namespace orq::test::exposure_changes
