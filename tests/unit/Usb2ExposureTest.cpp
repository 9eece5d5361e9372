// Snaps on the own-framing cameras that time long exposures on the host (ORQK01, ORQK04, ORQK09
// and the ORQK07 boards, USB 2 and FX3) through the exported functions: the frame handed out was exposed, as the simulated camera recorded it, for the
// exposure the library reports, and after the snap began. A long exposure is the span between
// the controller's mode requests 0xAE and 0xAF, which the capture thread holds for the whole
// exposure, on both sides of the long-exposure threshold and of the one-second single sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "support/TestTime.h"
#include "sdk/models/ownframe/K07CaptureSteps.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/unit/OwnFrameTestSupport.h"
#include "tests/unit/PatternImage.h"

namespace orq::ownframe::test::usb2_exposure {
namespace {

using orq::test::ExposureRecorder;

constexpr int kW = 320, kH = 240;
// Within 2 % of the reported exposure, or 40 ms where the host holds the exposure and a few line
// times where the sensor times it. The host's hold grows by its scheduling delays on a busy
// machine: above, it may exceed that by a few tens of ms more.
constexpr double kShare = 0.02, kHostFloorUs = 40000.0, kSensorFloorUs = 250.0;
constexpr uint32_t kHostSlackMs = 60;

double Within(int32_t us, double floorUs) { return std::max(us * kShare, floorUs); }

// A camera of the class at a 320 x 240 RAW8 region, drawing the recorded pattern with frame stamps.
struct SnapRig {
    explicit SnapRig(const char *className) : rig(className) {
        if (!rig.opened) return;
        rig.sim->SetPixelGenerator(recorder);
        rig.sim->SetFrameStamp(true);
    }

    // The frame of a snap just ended: its counter (0: none handed out, or not whole).
    uint32_t HandedOut() {
        std::vector<uint8_t> image(static_cast<size_t>(kW) * kH);
        if (ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())) != Success) return 0;
        const sim::FrameFormat fmt = rig.sim->CurrentFormat();
        const orq::test::StampReading stamp =
            orq::test::ReadFrameStamp(image, kW, kH, RAW8, 1, 0, fmt.width, fmt.height);
        if (!stamp.readable || stamp.first != stamp.last) return 0;
        return orq::test::CounterOfStamp(stamp.first, rig.sim->FrameCounter());
    }

    // A snap at the exposure set: its status, how long it took from the start to its end (ms), and
    // the frame handed out with its recorded exposure. The request log starts with the snap.
    struct Snap {
        int32_t status = -1;
        uint32_t tookMs = 0;
        uint32_t frame = 0;
        double exposureUs = -1;
    };
    Snap Take(uint32_t exposureMs) {
        Snap s;
        rig.ClearTraces();
        framesBefore = rig.sim->FrameCounter();
        const uint32_t start = platform::GetTickCount32();
        if (ORQStartExposure(rig.id, 0) != Success) return s;
        s.status = rig.WaitSnap(Deadline(exposureMs + 5000));
        s.tookMs = platform::GetTickCount32() - start;
        if (s.status != EXP_SUCCESS) return s;
        s.frame = HandedOut();
        s.exposureUs = s.frame ? recorder->ExposureOf(s.frame) : -1;
        return s;
    }
    // What the camera made since the last snap began (counter:us), for a failure's message.
    std::string Made() const {
        std::string made;
        for (uint32_t c : recorder->Frames(0, true, framesBefore))
            made += " " + std::to_string(c) + ":" + std::to_string(static_cast<int64_t>(recorder->ExposureOf(c)));
        return made;
    }

    std::shared_ptr<ExposureRecorder> recorder = std::make_shared<ExposureRecorder>();
    OwnFrameRig rig;
    uint32_t framesBefore = 0;
};

// ---- Long exposures: the span between the mode requests --------------------------------------

struct LongCase {
    const char *className;
    int32_t us;
    const char *what;
    // The boards that time their own plan (ORQK07): the rows they park, which the plan is of; 0:
    // the gate is held for the exposure itself.
    k07::LongExposureRule plan{.parkedRows = 0};
};
void PrintTo(const LongCase &c, std::ostream *os) { *os << c.className << " " << c.us << " us (" << c.what << ")"; }

// At 320 pixels a line of ORQK01 and ORQK04 is 660 clocks: long-exposure mode begins past 0x7FFF
// rows, above 901.1 ms at ORQK01's 24 MHz and above 720.9 ms at ORQK04's 30 MHz. ORQK09 at 48 MHz
// has 564-clock lines and begins at 0x4000 rows, from 192.5 ms. Up to a second the thread sleeps
// the exposure once, above it in 500 ms steps and the rest.
const LongCase kLongCases[] = {
    {"CCameraK01MC", 905000, "just above long-exposure mode"},
    {"CCameraK01MC", 1200000, "two steps and 200 ms"},
    {"CCameraK01MC", 2500000, "five steps"},
    {"CCameraK04MC", 725000, "just above long-exposure mode"},
    {"CCameraK04MC", 1010000, "just above one sleep"},
    {"CCameraK04MC", 1500000, "three steps"},
    {"CCameraK04MM", 1200000, "two steps and 200 ms"},
    {"CCameraK09MM", 195000, "just above long-exposure mode"},
    {"CCameraK09MM", 1010000, "just above one sleep"},
    {"CCameraK09MM", 1200000, "two steps and 200 ms"},
    {"CCameraK09MM", 2500000, "five steps"},
    // ORQK07 enters its long-exposure mode above 4 s (or above 0xFFFF rows at 24 MHz when they
    // are shorter); it holds its plan between the requests, and the camera integrates 200 ms
    // before them and the parked rows' read-out after them too.
    {"CCameraK07MM", 4010000, "just above long-exposure mode", {.parkedRows = 0x2FFF}},
    {"CCameraK07MC_Mini", 4010000, "just above long-exposure mode", {.parkedRows = 0x1FFF, .coveredHoldsNothing = true}},
};

class Usb2LongSnap : public ::testing::TestWithParam<LongCase> {};

TEST_P(Usb2LongSnap, HoldsTheGateForTheExposureAndHandsOutItsFrame) {
    const LongCase &c = GetParam();
    SnapRig r(c.className);
    ASSERT_TRUE(r.rig.opened);
    ASSERT_TRUE(r.rig.Raw8Region(kW, kH, c.us));
    ASSERT_EQ(r.rig.Control(Exposure), c.us);
    const SnapRig::Snap s = r.Take(static_cast<uint32_t>(c.us / 1000));
    ASSERT_EQ(s.status, EXP_SUCCESS);
    const double within = Within(c.us, kHostFloorUs), above = within + Deadline(kHostSlackMs) * 1000.0;

    const auto [on, off] = r.rig.ModeWindow();
    ASSERT_NE(on, std::chrono::steady_clock::time_point{}) << "no long exposure: the mode request never came";
    ASSERT_NE(off, std::chrono::steady_clock::time_point{}) << "the long exposure was never ended";
    const double heldUs = std::chrono::duration<double, std::micro>(off - on).count();
    const CCameraBase &cam = *r.rig.base;
    const double holdUs = c.plan.parkedRows ? static_cast<double>(k07::LongHold(c.us, cam.iPkg, cam.iCMOSClk, c.plan).HeldMs()) * 1000
                                            : c.us;
    EXPECT_GE(heldUs, holdUs - within) << "the gate was held shorter than the hold";
    EXPECT_LE(heldUs, holdUs + above) << "the gate was held longer than the hold";

    ASSERT_GE(s.exposureUs, 0.0) << "no whole frame of the snap; the camera made (counter:us)" << r.Made();
    EXPECT_GE(s.exposureUs, c.us - within) << "frame " << s.frame << "; the camera made" << r.Made();
    EXPECT_LE(s.exposureUs, c.us + above) << "frame " << s.frame << "; the camera made" << r.Made();
}

INSTANTIATE_TEST_SUITE_P(FirstAndFirmwareEra, Usb2LongSnap, ::testing::ValuesIn(kLongCases), [](const auto &info) {
    return std::string(info.param.className) + "_" + std::to_string(info.param.us / 1000) + "ms";
});

// ---- Short exposures: the sensor's own frame --------------------------------------------------

struct ShortCase {
    const char *className;
    std::vector<int32_t> us;
};
void PrintTo(const ShortCase &c, std::ostream *os) { *os << c.className; }

const ShortCase kShortCases[] = {
    {"CCameraK01MC", {50000, 200000, 500000, 800000}},
    {"CCameraK04MC", {200000}},
    {"CCameraK04MM", {200000}},
};

class Usb2ShortSnap : public ::testing::TestWithParam<ShortCase> {
protected:
    // A snap at the exposure now set: it ends with a frame the camera made after it began, exposed
    // for the reported exposure, so it cannot end before that exposure has passed.
    void ExpectSnapOfReportedExposure(SnapRig &r) {
        const int32_t reported = r.rig.Control(Exposure);
        const SnapRig::Snap s = r.Take(static_cast<uint32_t>(reported / 1000));
        ASSERT_EQ(s.status, EXP_SUCCESS);
        ASSERT_GT(s.frame, r.framesBefore) << "a frame from before the snap; the camera made" << r.Made();
        const double within = Within(reported, kSensorFloorUs);
        // The tick count moves in whole milliseconds.
        EXPECT_GE(s.tookMs * 1000.0, reported - within - 1000.0) << "the snap ended before its exposure could pass";
        EXPECT_NEAR(s.exposureUs, reported, within) << "frame " << s.frame << "; the camera made" << r.Made();
    }
};

TEST_P(Usb2ShortSnap, IsExposedAfterItBeganForTheReportedExposure) {
    SnapRig r(GetParam().className);
    ASSERT_TRUE(r.rig.opened);
    for (int32_t us : GetParam().us) {
        SCOPED_TRACE("exposure " + std::to_string(us) + " us");
        ASSERT_TRUE(r.rig.Raw8Region(kW, kH, us));
        ExpectSnapOfReportedExposure(r);
    }
}

// The exposure is counted in lines, whose length the region sets: a new region with the exposure
// left as it was keeps the exposure (narrower than 566 pixels, the line is 660 clocks; at 640 wide
// 734 on ORQK01 and 701 on ORQK04).
TEST_P(Usb2ShortSnap, KeepsTheExposureAcrossARegionChange) {
    SnapRig r(GetParam().className);
    ASSERT_TRUE(r.rig.opened);
    ASSERT_EQ(ORQSetROIFormat(r.rig.id, 640, 480, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(r.rig.id, Exposure, 200000, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(r.rig.id, kW, kH, 1, RAW8), Success);
    EXPECT_EQ(r.rig.Control(Exposure), 200000);
    ExpectSnapOfReportedExposure(r);
}

INSTANTIATE_TEST_SUITE_P(FirstUsb2, Usb2ShortSnap, ::testing::ValuesIn(kShortCases),
                         [](const auto &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::ownframe::test::usb2_exposure
