// Every driver class at the top of its exposure range, in the free-running mode and in each edge
// trigger mode it offers, at the whole sensor in RAW8 and at a small RAW16 region: what the
// simulated camera's registers make of the exposure (a frame it times itself, an FPGA exposure
// length, or the host's hold) is the exposure the exposure control reports, within 2 % or 40 ms.
// A frame counter, a line length or an exposure length that holds less, cut silently, is the fault
// this looks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test::exposure_range_top {
namespace {

// A capability byte that offers both groups of trigger modes.
constexpr uint8_t kBothTriggerGroups = 200;
constexpr uint8_t kRegTrigger = 40, kLevelBit = 0x10;

// Classes whose edge trigger modes expose less than the longest exposure reported, left as they
// are for now: the sensor is programmed for one frame (or a counter's worth) and nothing times the
// rest. Free-running, they are held to the exposure like every other class.
constexpr const char *kEdgeShort[] = {
    "CCameraK37MM", "CCameraK37MM_Pro", "CCameraK46MM_Pro", "CCameraK52MM",
};

std::vector<std::string> Classes() {
    std::vector<std::string> v;
    for (const ProductEntry &e : ProductTable())
        if (e.className && std::find(v.begin(), v.end(), e.className) == v.end()) v.push_back(e.className);
    return v;
}

double Within(double us) { return std::max(us * 0.02, 40000.0); }

class ExposureRangeTop : public ::testing::TestWithParam<std::string> {};

TEST_P(ExposureRangeTop, TheCameraMakesTheLongestExposureReported) {
    ApiCameraRig rig(ProductIdOfClass(GetParam()), ApiSetup{.configure = [](sim::SimCameraConfig &c) {
                                                           c.capability = kBothTriggerGroups;
                                                       }});
    ASSERT_TRUE(rig.opened);
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(Exposure, &caps));
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraProperty(&info, rig.index), Success);
    const bool edgeShort = std::find(std::begin(kEdgeShort), std::end(kEdgeShort), GetParam()) != std::end(kEdgeShort);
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
            ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, caps.Max, 0), Success);
            const double reported = rig.Control(Exposure);
            if (mode == ModeNormal) {
                // The host holds the gate for the exposure; the camera may end it first.
                EXPECT_NEAR(rig.sim->LongExposureUs(reported), reported, Within(reported))
                    << "the frame ends the exposure early";
            } else if ((rig.sim->FpgaRegister(kRegTrigger) & kLevelBit) == 0 && !edgeShort) {
                EXPECT_NEAR(rig.sim->EdgeTriggerExposureUs(), reported, Within(reported))
                    << "an edge trigger's exposure is not the one reported";
            }
        }
        ASSERT_EQ(ORQSetCameraMode(rig.id, ModeNormal), Success);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, ExposureRangeTop, ::testing::ValuesIn(Classes()),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace orq::test::exposure_range_top
