// ORQK25 at bin 2: the exposure the simulated camera made of a snap, as it recorded it, against
// the exposure reported. The sensor exposes VMAX - SSH1 - 6 lines. Without the hardware-bin flag
// the shutter starts the lines asked and 9 before the frame's end: 3 lines over, the family's own.
// With it the start is 17 lines: 11 lines over, which below about 550 lines is more than 2 % as
// well; there the shutter starts the lines asked and 6 before the end, and makes them. From there
// on the 17-line start stands (within 2 %). Where the frame is too short to hold the lines asked
// behind its last 17 lines, the frame is stretched as for a longer exposure, 6 lines short (the
// camera's margin), not 17 or more.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ExposureAccount.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/ExposureRecorder.h"

namespace orq::test::hardware_bin_exposure {
namespace {

struct BinnedCase {
    const char *className;
    int32_t width, height;  // at bin 2
    bool hardwareBin;
    int32_t us;
    int32_t linesOver;  // the lines made beyond the lines asked (n = exposure / line)
    bool stretched;     // the frame is longer than the region's read-out
};
void PrintTo(const BinnedCase &c, std::ostream *os) {
    *os << c.className << " " << c.width << "x" << c.height << (c.hardwareBin ? " hardware bin " : " bin ") << c.us
        << " us";
}

// 640 x 480 at bin 2 reads 960 rows: 1002 lines of 14.1 us in hardware bin (14.1 ms), 3032 of
// 7.75 us without (23.5 ms). 160 x 120 in hardware bin: 282 lines, 3976 us.
const BinnedCase kCases[] = {
    {"CCameraK25MC", 640, 480, true, 1000, 0, false},
    {"CCameraK25MC", 640, 480, true, 4000, 0, false},
    {"CCameraK25MC", 640, 480, true, 7000, 0, false},
    {"CCameraK25MC", 640, 480, true, 8000, 11, false},
    {"CCameraK25MC", 640, 480, true, 12000, 11, false},
    {"CCameraK25MC", 160, 120, true, 1000, 0, false},
    {"CCameraK25MC", 160, 120, true, 3900, -6, true},
    {"CCameraK25MC", 640, 480, false, 1000, 3, false},
    {"CCameraK25MC", 640, 480, false, 4000, 3, false},
    {"CCameraK25MC", 640, 480, false, 12000, 3, false},
    {"CCameraK25MC_Pro", 640, 480, true, 1000, 0, false},
    {"CCameraK25MC_Pro", 640, 480, true, 12000, 11, false},
    {"CCameraK25MC_Pro", 640, 480, false, 1000, 3, false},
};

class BinnedExposure : public ::testing::TestWithParam<BinnedCase> {};

TEST_P(BinnedExposure, IsTheReportedOneWhereTheShutterStartWouldBePlainlyLong) {
    const BinnedCase &c = GetParam();
    auto recorder = std::make_shared<ExposureRecorder>();
    ApiCameraRig rig(ProductIdOfClass(c.className),
                     ApiSetup{.prepare = [recorder](sim::SimCamera &s) { s.SetPixelGenerator(recorder); }});
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, c.hardwareBin ? 1 : 0, 0), Success);
    ASSERT_TRUE(rig.Raw8Region(c.width, c.height, c.us, 2));
    ASSERT_EQ(rig.Control(Exposure), c.us);

    // The line and the read-out's frame at the settings in force.
    const uint32_t vmax = rig.Fpga(16, 3);
    ASSERT_GT(vmax, 0u);
    const double line = rig.sim->ProgrammedFramePeriodUs() / vmax;
    const int64_t readOut = int64_t{c.height} * 2 + (c.hardwareBin ? 42 : 2072);
    EXPECT_EQ(vmax > readOut, c.stretched) << "VMAX " << vmax;
    const double n = std::floor(c.us / line);
    const double want = (n + c.linesOver) * line;
    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), want, 0.01 * line) << "a line " << line << " us";
    // Where the lines made are the lines asked or the camera's margin, the exposure is the one
    // reported by the rule; the 11 lines over stand only within 2 %.
    if (c.linesOver == 11) {
        EXPECT_LE(want - c.us, 0.02 * c.us);
    } else if (c.hardwareBin) {
        EXPECT_FALSE(capture::PlainlyWrong(want, c.us, line));
    }

    // A snap is made so.
    const uint32_t before = rig.sim->FrameCounter();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
    const std::vector<uint32_t> made = recorder->Frames(0, true, before);
    ASSERT_FALSE(made.empty());
    for (uint32_t counter : made) EXPECT_NEAR(recorder->ExposureOf(counter), want, 0.01 * line) << "frame " << counter;
}

INSTANTIATE_TEST_SUITE_P(Orqk25, BinnedExposure, ::testing::ValuesIn(kCases), [](const auto &info) {
    const BinnedCase &c = info.param;
    return std::string(c.className) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) +
           (c.hardwareBin ? "_HardwareBin_" : "_Bin2_") + std::to_string(c.us) + "us";
});

}  // namespace
}  // namespace orq::test::hardware_bin_exposure
