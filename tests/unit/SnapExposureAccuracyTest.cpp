// A snap through the exported functions on a simulated camera of every design, and of every class
// whose camera times its own long exposure: the frame handed out was exposed, as the simulated
// camera recorded it, as long as the exposure control reports, at a short, a mid and a long
// exposure (the long one only where the camera takes 1.5 s). The designs whose host holds a long
// exposure open through FPGA register 11 are taken further, one class per distinct hold: just above
// their long-exposure threshold and at 1.2, 1.5 and 2.5 s, so the fixed steps of the hold count
// into the exposure with no jump at the threshold (the rows whose every threshold a test clock
// covers only just above their first one).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/CaptureTestSupport.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/unit/PatternImage.h"

namespace orq::test::snap_exposure {
namespace {

constexpr int kW = 320, kH = 240;
constexpr int32_t kShortUs = 10000, kMidUs = 100000, kLongUs = 1500000;
// Within 2 % of the reported exposure, or a few line times at the shortest one. A long exposure
// that the host holds grows by the host's scheduling delays on a busy machine: above, it may exceed
// that by a few tens of ms more (stretched like a deadline), well below one wait step, and by as
// long as the simulated camera saw the host keep the thread that held its gate from running while
// it was open (a busy machine: the driver's waits end by the clock, but a thread not run at its
// time closes the gate late all the same; a driver's wait that overran by itself gets no such
// allowance).
constexpr double kShare = 0.02, kFloorUs = 250.0;
constexpr uint32_t kHostSlackMs = 60;
// From a second on the promise is 2 % or 40 ms, whichever is larger (a host holds most of these).
constexpr int32_t kHeldFromUs = 1000000;
constexpr double kHeldFloorUs = 40000.0;

// Classes whose long exposure their camera times itself (FPGA exposure length or a stretched sensor
// frame) and whose host-held steps last longer than the exposure.
constexpr const char *kSelfTimed[] = {
    "CCameraK12MC",     "CCameraK12MC_Pro", "CCameraK12MM_C",   "CCameraK13GT",     "CCameraK13MC",
    "CCameraK13MC_Pro", "CCameraK13MM",     "CCameraK13MM_Pro", "CCameraK22MM_Pro", "CCameraK33MC",
};

// One class per distinct hold of the designs whose host times a long exposure through the shared
// engine and holds register 11 for it, with its long-exposure threshold. Left out, as they share
// code and constants with a row: CCameraK05MC_Pro (as CCameraK06MC_Pro), the other ORQK48 classes
// (as the row of their frame memory), CCameraK19MC_Pro, CCameraK20MC_Pro, CCameraK21MC_Pro,
// CCameraK23MC_Pro, CCameraK37MM (as its Pro on a USB 3 host), CCameraK47MM_Pro (as
// CCameraK46MM_Pro), CCameraK26MC_C, CCameraK34MC_Pro, the other ORQK38, ORQK51 and ORQK53 classes.
struct HeldRow {
    const char *className;
    int32_t thresholdUs;
    // Only the threshold is added to the class's short, mid and long snaps: the rows whose holds
    // the test clock takes through every exposure (see LongExposureClockTest), snapped here where
    // real time is spent least.
    bool thresholdOnly = false;
};
constexpr HeldRow kHeld[] = {
    {"CCameraK05MC", 1000000},
    {"CCameraK06MC_Pro", 1000000},
    {"CCameraK08MC_Pro", 1000000},
    {"CCameraK48MM", 2000000},
    {"CCameraK48MM_Pro", 2000000},
    {"CCameraK19MC", 1000000},
    {"CCameraK20MC", 1000000},
    {"CCameraK21MC", 1000000},
    {"CCameraK23MC", 1000000},
    {"CCameraK37MM_Pro", 1000000},
    {"CCameraK46MM_Pro", 1000000},
    {"CCameraK26MC", 1000000},
    {"CCameraK26MC_Pro", 1000000},
    {"CCameraK34MC", 1000000},
    {"CCameraK38MM", 1000000},
    {"CCameraK50MC_Pro", 1000000},
    {"CCameraK51MM_Duo", 1000000},
    {"CCameraK53MM_Pro", 1000000},
    // The USB 2 classes that hold a long exposure between their mode requests, from where they
    // sleep it in steps (CCameraK04MM as CCameraK04MC).
    {"CCameraK01MC", 1000000},
    {"CCameraK04MC", 1000000},
    {"CCameraK09MM", 1000000},
    // Held from their long-exposure threshold, up to which the sensor times the exposure.
    {"CCameraK27MM_Pro", 1000000, true},
    {"CCameraK32MM_Pro", 1000000, true},
    {"CCameraK52MM", 2000000, true},
    {"CCameraK11MM_Pro", 4000000, true},
};
constexpr int32_t kHeldUs[] = {1200000, 1500000, 2500000};

// Classes whose sensor is programmed for a little more than reported at a short or mid exposure
// (ORQK27: 500 lines over a stretched frame; ORQK23: about 8 lines over): held to the promise of 2
// % or 40 ms there, not to a few line times.
constexpr const char *kOffShort[] = {"CCameraK23MC", "CCameraK27MM_Pro"};

template <size_t N>
bool In(const char *const (&list)[N], const std::string &name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}
const HeldRow *HeldRowOf(const std::string &name) {
    for (const HeldRow &r : kHeld)
        if (name == r.className) return &r;
    return nullptr;
}

// The exposures a class is snapped at, in order.
std::vector<int32_t> Exposures(const std::string &name) {
    std::vector<int32_t> v{kShortUs, kMidUs};
    const HeldRow *r = HeldRowOf(name);
    if (r && !r->thresholdOnly)
        v.insert(v.end(), std::begin(kHeldUs), std::end(kHeldUs));
    else
        v.push_back(kLongUs);
    if (r) v.push_back(r->thresholdUs + 1000);
    std::sort(v.begin(), v.end());
    return v;
}

// Every design, the self-timed classes, the held rows and the classes off at short exposures, each
// once.
std::vector<std::string> Classes() {
    std::vector<std::string> v;
    auto add = [&](const std::string &name) {
        if (std::find(v.begin(), v.end(), name) == v.end()) v.push_back(name);
    };
    for (const DesignCase &d : kEveryDesign) add(d.className);
    for (const char *name : kSelfTimed) add(name);
    for (const HeldRow &r : kHeld) add(r.className);
    for (const char *name : kOffShort) add(name);
    add("CCameraK04MM");
    return v;
}
std::string ClassName(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

// A camera of the class, opened and initialised, drawing the recorded pattern with frame stamps.
struct ExposureRig {
    explicit ExposureRig(const std::string &className)
        : rig(ProductIdOfClass(className),
              ApiSetup{.prepare = [this](sim::SimCamera &s) { s.SetPixelGenerator(recorder); }}) {}

    // A snap at the exposure set: the recorded exposure of the frame handed out (< 0: none), with
    // what the camera made meanwhile for the message, and how long the host kept the thread that
    // held its gate from running (0 for a frame whose exposure no host held).
    double SnapExposure(int32_t us, std::string *made, double *hostDelayUs) {
        *hostDelayUs = 0.0;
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
        const uint32_t counter = CounterOfStamp(stamp.first, rig.sim->FrameCounter());
        *hostDelayUs = recorder->HostDelayOf(counter);
        return recorder->ExposureOf(counter);
    }

    std::shared_ptr<ExposureRecorder> recorder = std::make_shared<ExposureRecorder>();
    ApiCameraRig rig;
};

// Snaps at the class's exposures in order; an exposure above the control's range is not taken.
// With a hardware bin, the region is taken at that bin with hardware binning on, at the short and
// mid exposures.
void ExpectSnapsAsReported(const std::string &className, int hardwareBin = 0) {
    ExposureRig r(className);
    ASSERT_TRUE(r.rig.opened);
    ORQControlCaps caps{};
    ASSERT_TRUE(r.rig.Offers(Exposure, &caps));
    if (hardwareBin) {
        ASSERT_TRUE(r.rig.Offers(HardwareBin));
        ASSERT_EQ(ORQSetControlValue(r.rig.id, HardwareBin, 1, 0), Success);
    }
    const std::vector<int32_t> exposures = hardwareBin ? std::vector<int32_t>{kShortUs, kMidUs} : Exposures(className);
    for (int32_t want : exposures) {
        const int32_t us = std::clamp(want, caps.Min, caps.Max);
        if (us < want) break;
        SCOPED_TRACE("exposure set to " + std::to_string(us) + " us");
        ASSERT_TRUE(r.rig.Raw8Region(kW, kH, us, hardwareBin ? hardwareBin : 1));
        if (hardwareBin) {
            ASSERT_GT(r.rig.sim->CurrentFormat().binStep, 1u) << "the camera bins";
        }
        const int32_t reported = r.rig.Control(Exposure);
        EXPECT_EQ(reported, us);
        std::string made;
        double hostDelayUs = 0.0;
        const double got = r.SnapExposure(us, &made, &hostDelayUs);
        ASSERT_GE(got, 0.0) << "no frame of the snap; the camera made (counter:us)" << made;
        const bool held = want >= kHeldFromUs;
        const double within = std::max(reported * kShare, held || In(kOffShort, className) ? kHeldFloorUs : kFloorUs);
        const double above = within + (held ? Deadline(kHostSlackMs) * 1000.0 : 0.0) + hostDelayUs;
        EXPECT_GE(got, reported - within) << "the camera made (counter:us)" << made;
        EXPECT_LE(got, reported + above) << "the camera made (counter:us)" << made << "; the host held the gate's thread "
                                         << hostDelayUs << " us";
    }
}

class SnapExposure : public ::testing::TestWithParam<std::string> {};
TEST_P(SnapExposure, IsTheReportedExposure) { ExpectSnapsAsReported(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EveryDesign, SnapExposure, ::testing::ValuesIn(Classes()), ClassName);

// A long frame that its camera times itself comes when the camera's timer ends, though the host
// holds the gate longer: it is due at the gate's opening plus the exposure it was made with, before
// the gate closes. One class of each such timer: the FPGA's exposure length (ORQK22 Pro, ORQK13
// Pro) and the sensor's stretched frame (ORQK33, ORQK12, ORQK13).
class SelfTimedLongFrame : public ::testing::TestWithParam<std::string> {};
TEST_P(SelfTimedLongFrame, ComesWhenTheCamerasTimerEnds) {
    ExposureRig r(GetParam());
    ASSERT_TRUE(r.rig.opened);
    ASSERT_TRUE(r.rig.Raw8Region(kW, kH, kLongUs));
    r.rig.sim->ClearWriteTrace();
    std::string made;
    double hostDelayUs = 0.0;
    const double got = r.SnapExposure(kLongUs, &made, &hostDelayUs);
    ASSERT_GE(got, 0.0) << "no frame of the snap; the camera made (counter:us)" << made;
    EXPECT_NEAR(got, kLongUs, kLongUs * kShare);
    const GateTimes gate = GateTimesOf(r.rig.sim->WriteTrace());
    ASSERT_TRUE(gate.found);
    const std::vector<sim::FrameTiming> frames = r.rig.sim->FrameTimings();
    ASSERT_FALSE(frames.empty());
    const auto due = frames.back().due;
    const auto us = [&](auto d) { return std::chrono::duration<double, std::micro>(d - gate.open).count(); };
    EXPECT_LT(due, gate.close) << "the frame came at the gate's closing, " << us(gate.close) << " us after its opening";
    EXPECT_NEAR(us(due), got, 1000.0) << "the gate closed " << us(gate.close) << " us after its opening";
}
INSTANTIATE_TEST_SUITE_P(Table, SelfTimedLongFrame,
                         ::testing::Values("CCameraK22MM_Pro", "CCameraK13MM_Pro", "CCameraK33MC", "CCameraK12MC",
                                           "CCameraK13MM"),
                         ClassName);

// A class of every timed family (their frames are stretched by a line count of the family's own
// under hardware binning) and of the other designs whose camera bins, at a bin it bins.
struct HardwareBinned {
    const char *className;
    int bin;
};
void PrintTo(const HardwareBinned &c, std::ostream *os) { *os << c.className << " bin " << c.bin; }
class HardwareBinnedSnapExposure : public ::testing::TestWithParam<HardwareBinned> {};
TEST_P(HardwareBinnedSnapExposure, IsTheReportedExposure) {
    ExpectSnapsAsReported(GetParam().className, GetParam().bin);
}
INSTANTIATE_TEST_SUITE_P(Classes, HardwareBinnedSnapExposure,
                         ::testing::Values(HardwareBinned{"CCameraK39MC", 2}, HardwareBinned{"CCameraK40MC_Pro", 2},
                                           HardwareBinned{"CCameraK41MM_DDR", 2}, HardwareBinned{"CCameraK42MC_Pro", 2},
                                           HardwareBinned{"CCameraK43MM_Pro", 2}, HardwareBinned{"CCameraK44MC", 2},
                                           HardwareBinned{"CCameraK45MC_DDR", 2}, HardwareBinned{"CCameraK12MM_Pro", 2},
                                           HardwareBinned{"CCameraK24MC", 2}, HardwareBinned{"CCameraK48MM", 2},
                                           HardwareBinned{"CCameraK53MM_Pro", 2}, HardwareBinned{"CCameraK20MC_Pro", 2},
                                           HardwareBinned{"CCameraK05MC", 3},
                                           HardwareBinned{"CCameraK06MC_Pro", 3}, HardwareBinned{"CCameraK08MC_Pro", 3}),
                         [](const auto &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test::snap_exposure
