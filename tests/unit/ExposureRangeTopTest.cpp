// Every driver class at the top of its exposure range, in the free-running mode and in each edge
// trigger mode it offers, at the whole sensor in RAW8 and at a small RAW16 region: what the
// simulated camera's registers make of the exposure (a frame it times itself, an FPGA exposure
// length, or the host's hold) is the exposure the exposure control reports, within 2 % or 40 ms.
// A frame counter, a line length or an exposure length that holds less, cut silently, is the fault
// this looks for. The range is read in each mode, as a class whose camera makes less in one mode
// says so by its range there; the free-running mode keeps the model's range, and a change of mode
// and back keeps the exposure asked for. Then a capture at the top and at a few long exposures
// below it: while it runs, the camera is in the mode the driver's long-exposure flag says (a hold
// of the exposure, or free-running frames; ORQK15 stretches a free-running frame) and makes the
// exposure reported from the registers as they are during the exposure (the line some classes
// pace down for it, say). The capture is
// stopped while the exposure is held: the test never waits for an exposure to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/ProductIds.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"

namespace orq::test::exposure_range_top {
namespace {

// A capability byte that offers both groups of trigger modes.
constexpr uint8_t kBothTriggerGroups = 200;
constexpr uint8_t kRegTrigger = 40, kLevelBit = 0x10;

std::vector<std::string> Classes() {
    const std::vector<const char *> classes = DriverClasses();
    return {classes.begin(), classes.end()};
}

double Within(double us) { return std::max(us * 0.02, 40000.0); }

// The class whose long exposure is no hold but its sensor's stretched frame, running free (the
// capture thread only sleeps it out).
bool LongExposureRunsFree(const std::string &className) { return className == "CCameraK15MM_Mini"; }

// The top of the range in the edge trigger modes: the model's, except on the classes whose camera
// counts a triggered exposure in a register that holds less (ORQK52MM: 0xFFFFFE lines of 18 us in
// its FPGA's 24 bits). A frame stretched on the FPGA's line reaches the model's top elsewhere.
int32_t EdgeModeTop(const std::string &className, int32_t modelTop) {
    struct Top {
        const char *className;
        int32_t us;
    };
    static constexpr Top kTops[] = {{"CCameraK52MM", 301989852}};
    for (const Top &t : kTops)
        if (className == t.className) return t.us;
    return modelTop;
}

class ExposureRangeTop : public ::testing::TestWithParam<std::string> {};

TEST_P(ExposureRangeTop, TheCameraMakesTheLongestExposureReported) {
    ApiCameraRig rig(ProductIdOfClass(GetParam()), ApiSetup{.configure = [](sim::SimCameraConfig &c) {
                                                           c.capability = kBothTriggerGroups;
                                                       }});
    ASSERT_TRUE(rig.opened);
    ORQControlCaps normal{};
    ASSERT_TRUE(rig.Offers(Exposure, &normal));
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraProperty(&info, rig.index), Success);
    std::vector<int32_t> modes{ModeNormal};
    int32_t offered[16];
    std::fill(std::begin(offered), std::end(offered), -1);
    if (info.HasTrigger && ORQGetCameraSupportMode(rig.id, offered) == Success)
        for (int32_t m : offered)
            if (m > ModeNormal) modes.push_back(m);

    struct Region {
        int32_t width, height, type;
    };
    const Region regions[] = {{static_cast<int32_t>(info.MaxWidth) & ~7, static_cast<int32_t>(info.MaxHeight) & ~1, RAW8},
                              {320, 240, RAW16}};
    for (const Region &r : regions) {
        if (ORQSetROIFormat(rig.id, r.width, r.height, 1, r.type) != Success) continue;
        for (int32_t mode : modes) {
            SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height) + " type " + std::to_string(r.type) +
                         ", mode " + std::to_string(mode));
            ASSERT_EQ(ORQSetCameraMode(rig.id, mode), Success);
            ORQControlCaps caps{};
            ASSERT_TRUE(rig.Offers(Exposure, &caps));
            if (mode == ModeNormal || (rig.sim->FpgaRegister(kRegTrigger) & kLevelBit) != 0) {
                EXPECT_EQ(caps.Max, normal.Max) << "the range of a mode that times any exposure is the model's";
            } else {
                EXPECT_EQ(caps.Max, EdgeModeTop(GetParam(), normal.Max)) << "the edge modes' range is cut";
            }
            // A value above the range is brought into it, like any other.
            if (caps.Max < INT32_MAX) {
                ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, caps.Max + 1, 0), Success);
                EXPECT_EQ(rig.Control(Exposure), caps.Max);
            }
            ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, caps.Max, 0), Success);
            const int32_t reportedUs = rig.Control(Exposure);
            EXPECT_EQ(reportedUs, caps.Max) << "the range's top is not the exposure the control reports";
            const double reported = reportedUs;
            if (mode == ModeNormal) {
                // The host holds the gate for the exposure; the camera may end it first.
                EXPECT_NEAR(rig.sim->LongExposureUs(reported), reported, Within(reported))
                    << "the frame ends the exposure early";
            } else if ((rig.sim->FpgaRegister(kRegTrigger) & kLevelBit) == 0) {
                EXPECT_NEAR(rig.sim->EdgeTriggerExposureUs(), reported, Within(reported))
                    << "an edge trigger's exposure is not the one reported";
            }
        }
        ASSERT_EQ(ORQSetCameraMode(rig.id, ModeNormal), Success);
    }

    // The model's longest exposure, asked for in the free-running mode, is what that mode makes
    // again after any other mode, whatever that one made of it.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, normal.Max, 0), Success);
    for (int32_t mode : modes) {
        SCOPED_TRACE("to mode " + std::to_string(mode) + " and back");
        ASSERT_EQ(ORQSetCameraMode(rig.id, mode), Success);
        ASSERT_EQ(ORQSetCameraMode(rig.id, ModeNormal), Success);
        EXPECT_EQ(rig.Control(Exposure), normal.Max);
        EXPECT_NEAR(rig.sim->LongExposureUs(normal.Max), normal.Max, Within(normal.Max));
    }

    CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_NE(cam, nullptr);
    std::vector<int32_t> captured;
    for (const int32_t us : {3000000, 100000000, 600000000, normal.Max})
        if (us <= normal.Max && std::find(captured.begin(), captured.end(), us) == captured.end()) captured.push_back(us);
    for (const int32_t us : captured) {
        SCOPED_TRACE("capture at " + std::to_string(us) + " us");
        ASSERT_TRUE(rig.Raw8Region(320, 240, us));
        const double reported = rig.Control(Exposure);
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        if (cam->bLongExpMode && !LongExposureRunsFree(GetParam())) {
            EXPECT_TRUE(WaitUntil([&] { return rig.sim->ExposureHeld(); })) << "the capture holds no exposure";
            EXPECT_EQ(rig.sim->Mode(), sim::OutputMode::LongExposure) << "the camera is not in long-exposure mode";
            EXPECT_NEAR(rig.sim->LongExposureUs(reported), reported, Within(reported))
                << "the camera ends the held exposure early";
        } else {
            EXPECT_TRUE(WaitUntil([&] { return rig.sim->Streaming(); })) << "the capture starts no stream";
            EXPECT_EQ(rig.sim->Mode(), sim::OutputMode::FreeRun) << "the camera does not run free";
            EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), reported, Within(reported))
                << "the free-running frame is not the exposure reported";
        }
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, ExposureRangeTop, ::testing::ValuesIn(Classes()),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace orq::test::exposure_range_top
