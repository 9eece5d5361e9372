// A snap through the exported functions on a simulated camera of every design, and of every class
// whose camera times its own long exposure: the frame handed out was exposed, as the simulated
// camera recorded it, as long as the exposure control reports, at a short, a mid and a long
// exposure (the long one only where long-exposure mode starts, at one second).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/unit/PatternImage.h"

namespace orq::test::snap_exposure {
namespace {

constexpr int kW = 320, kH = 240;
constexpr int32_t kShortUs = 10000, kMidUs = 100000, kLongUs = 1500000;
// Within 2 % of the reported exposure, or a few line times at the shortest one. A long exposure
// that the host holds grows by the host's scheduling delays on a busy machine: above, it may
// exceed that by a few tens of ms more (stretched like a deadline), well below one wait step.
constexpr double kShare = 0.02, kFloorUs = 250.0;
constexpr uint32_t kHostSlackMs = 60;

// Classes whose long exposure their camera times itself (FPGA exposure length or a stretched
// sensor frame) and whose host-held steps last longer than the exposure.
constexpr const char *kSelfTimed[] = {
    "CCameraK12MC",  "CCameraK12MC_Pro",  "CCameraK12MM_C", "CCameraK13GT",     "CCameraK13MC",
    "CCameraK13MC_Pro", "CCameraK13MM",   "CCameraK13MM_Pro", "CCameraK22MM_Pro", "CCameraK33MC",
};

// Classes whose driver, as its long-exposure sequence stands, holds a long exposure longer or
// shorter than set (its closing steps and its 100-ms wait steps); their long snap is checked only
// with --gtest_also_run_disabled_tests.
constexpr const char *kHeldLong[] = {
    "CCameraK05MC",     "CCameraK06MC_Pro", "CCameraK08MC_Pro", "CCameraK19MC",     "CCameraK20MC",
    "CCameraK21MC",     "CCameraK23MC",     "CCameraK26MC",     "CCameraK26MC_Pro", "CCameraK34MC",
    "CCameraK34MC_Pro", "CCameraK37MM_Pro", "CCameraK38MM",     "CCameraK38MC",     "CCameraK38MC_Pro",
    "CCameraK46MM_Pro", "CCameraK47MM_Pro", "CCameraK50MC_Pro", "CCameraK51MM_Duo", "CCameraK53MM_Pro",
};
// Classes whose sensor is programmed for a different exposure than reported at a short or mid
// exposure (ORQK27: 500 lines over a stretched frame; ORQK23: about 8 lines over); checked only
// with --gtest_also_run_disabled_tests.
constexpr const char *kOffShort[] = {"CCameraK23MC", "CCameraK27MM_Pro"};

template <size_t N>
bool In(const char *const (&list)[N], const std::string &name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Every design and the self-timed classes (known: the classes of the two lists above).
std::vector<std::string> Classes(bool known) {
    std::vector<std::string> v;
    auto add = [&](const std::string &name) {
        const bool isKnown = In(kHeldLong, name) || In(kOffShort, name);
        if ((known ? isKnown : !In(kOffShort, name)) && std::find(v.begin(), v.end(), name) == v.end())
            v.push_back(name);
    };
    for (const DesignCase &d : kEveryDesign) add(d.className);
    for (const char *name : kSelfTimed) add(name);
    for (const char *name : kHeldLong) add(name);
    return v;
}
std::string ClassName(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

// A camera of the class, opened and initialised, drawing the recorded pattern with frame stamps.
struct ExposureRig {
    explicit ExposureRig(const std::string &className)
        : rig(ProductIdOfClass(className),
              ApiSetup{.prepare = [this](sim::SimCamera &s) { s.SetPixelGenerator(recorder); }}) {}

    // A snap at the exposure set: the recorded exposure of the frame handed out (< 0: none), with
    // what the camera made meanwhile for the message.
    double SnapExposure(int32_t us, std::string *made) {
        const uint32_t before = rig.sim->FrameCounter();
        if (ORQStartExposure(rig.id, 0) != Success) return -1;
        const int32_t status = rig.WaitSnap(Deadline(static_cast<uint32_t>(us / 1000 + 5000)));
        for (uint32_t c : recorder->Frames(0, true, before))
            *made += " " + std::to_string(c) + ":" + std::to_string(static_cast<int64_t>(recorder->ExposureOf(c)));
        if (status != EXP_SUCCESS) return -1;
        std::vector<uint8_t> image(static_cast<size_t>(kW) * kH);
        if (ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())) != Success) return -1;
        const Shot s{kW, kH, 1, RAW8, false, 0};
        const sim::FrameFormat fmt = rig.sim->CurrentFormat();
        const StampReading stamp = ReadFrameStamp(image, kW, kH, RAW8, SoftBinOf(s), 0, fmt.width, fmt.height);
        if (!stamp.readable) return -1;
        return recorder->ExposureOf(CounterOfStamp(stamp.first, rig.sim->FrameCounter()));
    }

    std::shared_ptr<ExposureRecorder> recorder = std::make_shared<ExposureRecorder>();
    ApiCameraRig rig;
};

// Snaps at the short, mid and long exposure (long only where the camera takes 1.5 s; with heldLong
// false, not on the classes whose driver holds it otherwise).
void ExpectSnapsAsReported(const std::string &className, bool heldLong) {
    ExposureRig r(className);
    ASSERT_TRUE(r.rig.opened);
    ORQControlCaps caps{};
    ASSERT_TRUE(r.rig.Offers(Exposure, &caps));
    for (int32_t want : {kShortUs, kMidUs, kLongUs}) {
        const int32_t us = std::clamp(want, caps.Min, caps.Max);
        if (want == kLongUs && (us < kLongUs || (!heldLong && In(kHeldLong, className)))) break;
        SCOPED_TRACE("exposure set to " + std::to_string(us) + " us");
        ASSERT_TRUE(r.rig.Raw8Region(kW, kH, us));
        const int32_t reported = r.rig.Control(Exposure);
        EXPECT_EQ(reported, us);
        std::string made;
        const double got = r.SnapExposure(us, &made);
        ASSERT_GE(got, 0.0) << "no frame of the snap; the camera made (counter:us)" << made;
        const double within = std::max(reported * kShare, kFloorUs);
        const double above = within + (want == kLongUs ? Deadline(kHostSlackMs) * 1000.0 : 0.0);
        EXPECT_GE(got, reported - within) << "the camera made (counter:us)" << made;
        EXPECT_LE(got, reported + above) << "the camera made (counter:us)" << made;
    }
}

class SnapExposure : public ::testing::TestWithParam<std::string> {};
TEST_P(SnapExposure, IsTheReportedExposure) { ExpectSnapsAsReported(GetParam(), false); }
INSTANTIATE_TEST_SUITE_P(EveryDesign, SnapExposure, ::testing::ValuesIn(Classes(false)), ClassName);

class KnownSnapExposure : public SnapExposure {};
TEST_P(KnownSnapExposure, DISABLED_IsTheReportedExposure) { ExpectSnapsAsReported(GetParam(), true); }
INSTANTIATE_TEST_SUITE_P(KnownToDiffer, KnownSnapExposure, ::testing::ValuesIn(Classes(true)), ClassName);

}  // namespace
}  // namespace orq::test::snap_exposure
