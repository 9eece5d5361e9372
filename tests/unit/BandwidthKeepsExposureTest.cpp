// A bandwidth change keeps the exposure, on a class of every design that offers the bandwidth
// control (the bandwidth's steps are the design's, its constants the class's): the
// line length follows the bandwidth, and the frame length and shutter are counted again in the new
// line, so the exposure the simulated camera decodes from its registers stays what the exposure
// control reports. At the full frame with the widest samples the class sends, where the bandwidth
// sets the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ORQCamera.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"

namespace orq::test::bandwidth_exposure {
namespace {

constexpr int32_t kExposureUs = 300000;
// Within 2 % (the lines of a new line time round the exposure down by less than one line).
constexpr double kShare = 0.02;

class BandwidthChange : public ::testing::TestWithParam<DesignCase> {};

TEST_P(BandwidthChange, KeepsTheExposure) {
    ApiCameraRig rig(GetParam().className);
    ASSERT_TRUE(rig.opened);
    ORQControlCaps bandwidth{}, exposure{};
    if (!rig.Offers(BandWidth, &bandwidth)) GTEST_SKIP() << "no bandwidth control";
    ASSERT_TRUE(rig.Offers(Exposure, &exposure));
    bool wide = false;
    for (int i = 0; i < 8 && rig.info.SupportedImageTypes[i] >= 0; ++i) wide |= rig.info.SupportedImageTypes[i] == RAW16;
    ASSERT_EQ(ORQSetROIFormat(rig.id, rig.info.MaxWidth, rig.info.MaxHeight, 1, wide ? RAW16 : RAW8), Success);
    const int32_t us = std::min(kExposureUs, exposure.Max);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
    const double first = rig.sim->ProgrammedExposureUs();
    ASSERT_GT(first, 0.0);
    // From the automatic bandwidth of the start to the top, the bottom and back.
    for (int32_t percent : {bandwidth.Max, bandwidth.Min, bandwidth.Max}) {
        SCOPED_TRACE("bandwidth " + std::to_string(percent));
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, percent, 0), Success);
        EXPECT_EQ(rig.Control(Exposure), us);
        EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), first, first * kShare);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDesign, BandwidthChange, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

// During video the capture thread's automatic bandwidth step takes the same path. ORQK10 at the
// full width with 16-bit samples, where a step of 4 points lengthens the line; a band of rows keeps
// the frames small, so the bad frames of a burst come within the step's 5 s on a slow host too.
TEST(BandwidthChangeInVideo, TheAutomaticStepKeepsTheExposure) {
    ApiCameraRig rig("CCameraK10MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, rig.info.MaxWidth, 240, 1, RAW16), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    const auto line = [&] { return rig.sim->SensorRegister(0x301B) | rig.sim->SensorRegister(0x301C) << 8; };
    const double first = rig.sim->ProgrammedExposureUs();
    const int32_t firstLine = line();
    ASSERT_NO_FATAL_FAILURE(DropBurstLowersTheBandwidth(rig, 6));
    EXPECT_GT(line(), firstLine);
    EXPECT_EQ(rig.Control(Exposure), 20000);
    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), first, first * kShare);
}

}  // namespace
}  // namespace orq::test::bandwidth_exposure
