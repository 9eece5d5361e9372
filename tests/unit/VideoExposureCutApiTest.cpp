// Video through the exported functions on a simulated camera of every design, with the exposure
// switched while the camera exposes a long frame: every frame handed out was exposed, as the
// simulated camera recorded it, for one exposure that was set (within 2 % or 40 ms), never for a
// long exposure cut short by the switch. A cut exposure's frame is dropped and counted in the
// dropped frames, and video goes on at the new exposure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/RecordedFramesRig.h"

namespace orq::test::video_cut {
namespace {

constexpr int kW = 320, kH = 240;
constexpr int32_t kShortUs = 20000;
// Just above the long-exposure threshold of most classes.
constexpr int32_t kLongUs = 1200000;
// How far into the next long exposure the exposure is switched, after the first long frame came.
constexpr uint32_t kIntoExposureMs = 300;

// Classes whose long-exposure mode begins higher up, with an exposure just above it. ORQK03 stays
// at kLongUs, a long frame of its normal mode: at 320 x 240 it enters the mode only from about 11
// s, and its long wait runs the exposure out whole (a frame of the exposure it began with).
struct LongRow {
    const char *className;
    int32_t longUs;
};
constexpr LongRow kRows[] = {
    {"CCameraK48MM_Pro", 2100000}, {"CCameraK49MM", 2100000},    {"CCameraK52MM", 2600000},
    {"CCameraK07MC_S", 4100000},   {"CCameraK11MM_Pro", 4100000},
};

int32_t LongUsOf(const std::string &name) {
    for (const LongRow &r : kRows)
        if (name == r.className) return r.longUs;
    return kLongUs;
}

using CutRig = RecordedFramesRig;

class VideoExposureCut : public ::testing::TestWithParam<DesignCase> {};

// Video at 20 ms, then the long exposure; once its first frame has come and the next long exposure
// is under way, 20 ms again (and the same call once more).
TEST_P(VideoExposureCut, NoFrameOfNeitherExposureIsHandedOut) {
    const std::string name = GetParam().className;
    CutRig r(name);
    ASSERT_TRUE(r.rig.opened);
    ASSERT_TRUE(r.rig.Raw8Region(kW, kH, kShortUs));
    ORQControlCaps gain{};
    if (r.rig.Offers(Gain, &gain)) {
        ASSERT_EQ(ORQSetControlValue(r.rig.id, Gain, gain.Min, 0), Success);
    }
    ORQControlCaps caps{};
    ASSERT_TRUE(r.rig.Offers(Exposure, &caps));
    const int32_t longUs = std::clamp(LongUsOf(name), caps.Min, caps.Max);
    const uint32_t longWaitMs = static_cast<uint32_t>(longUs / 1000) + 5000;

    std::string handed;
    // Every frame handed out has one of the two exposures.
    const auto expectOneExposure = [&](uint32_t counter) {
        const double us = r.recorder->ExposureOf(counter);
        handed += " " + std::to_string(counter) + ":" + std::to_string(static_cast<int64_t>(us));
        EXPECT_TRUE(r.Exposed(counter, kShortUs) || r.Exposed(counter, longUs))
            << "frame " << counter << " of " << us << " us (the host kept its gate's thread from running "
            << r.recorder->HostDelayOf(counter) << " us of it) handed out; handed (counter:us)" << handed;
    };
    ASSERT_EQ(ORQStartVideoCapture(r.rig.id), Success);
    uint32_t counter = r.Next(5000);
    ASSERT_NE(counter, 0u) << "no frame of short video";
    expectOneExposure(counter);

    ASSERT_TRUE(r.SetExposure(longUs));
    // Short frames from before the switch may come first.
    for (int frames = 0;; ++frames) {
        ASSERT_LT(frames, 20) << "no long frame came; handed (counter:us)" << handed;
        counter = r.Next(longWaitMs);
        ASSERT_NE(counter, 0u) << "no long frame came; handed (counter:us)" << handed;
        expectOneExposure(counter);
        if (r.recorder->ExposureOf(counter) >= longUs / 2) break;
    }
    const uint32_t firstLong = counter;
    platform::SleepMs(kIntoExposureMs);
    const int32_t droppedBefore = r.rig.Dropped();
    ASSERT_TRUE(r.SetExposure(kShortUs));
    ASSERT_TRUE(r.SetExposure(kShortUs));

    // Video goes on at the short exposure: a class that finishes the long exposure first hands it
    // out whole.
    for (int frames = 0, shortFrames = 0; shortFrames < 3; ++frames) {
        ASSERT_LT(frames, 20) << "no short frames came; handed (counter:us)" << handed;
        counter = r.Next(longWaitMs);
        ASSERT_NE(counter, 0u) << "video stopped after the switch; handed (counter:us)" << handed;
        expectOneExposure(counter);
        if (r.Exposed(counter, kShortUs)) ++shortFrames;
    }
    // The exposures the switch cut short: frames the camera made of neither exposure. Each was
    // dropped, and counted.
    std::string cut;
    for (uint32_t c : r.recorder->Frames(0, true, firstLong)) {
        const double us = r.recorder->ExposureOf(c);
        if (!r.Exposed(c, kShortUs) && !r.Exposed(c, longUs))
            cut += " " + std::to_string(c) + ":" + std::to_string(static_cast<int64_t>(us));
    }
    if (!cut.empty()) {
        EXPECT_GT(r.rig.Dropped(), droppedBefore) << "cut exposures (counter:us)" << cut;
    }
    EXPECT_EQ(ORQStopVideoCapture(r.rig.id), Success);
    // A stop and a new start after it behave.
    ASSERT_EQ(ORQStartVideoCapture(r.rig.id), Success);
    EXPECT_NE(r.Next(5000), 0u) << "no frame after a restart";
    EXPECT_EQ(ORQStopVideoCapture(r.rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(EveryDesign, VideoExposureCut, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test::video_cut
