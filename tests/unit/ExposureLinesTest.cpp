// The exposure the simulated camera makes from the registers a driver writes is the one the
// exposure control reports, within one line or 1 %, or short by at most the camera's own line
// margin (ExposureLineMargin.h), on a small region (where 10 and 30 ms are longer than the frame
// and stretch it) and on the whole sensor (where the shutter moves within the frame), on the
// hosts where a line is longest. The rows are families whose stretched frame holds a shutter start
// besides the exposure and whose camera exposes its tail of lines fewer (ORQK05, ORQK24, ORQK32,
// ORQK34, ORQK36, ORQK38, ORQK50, ORQK51, ORQK53; the frame tables of ORQK25 hold theirs), and
// those whose sensor exposes two lines fewer than the lines from its shutter line to the frame's
// end (ORQK13, ORQK17, ORQK48).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/ExposureLineMargin.h"

namespace orq::test::exposure_lines {
namespace {

struct LinesCase {
    const char *className;
    bool usb3;
};
void PrintTo(const LinesCase &c, std::ostream *os) { *os << c.className << (c.usb3 ? "" : "@usb2"); }

const LinesCase kClasses[] = {
    {"CCameraK34MC", true},     {"CCameraK34MC_Pro", true}, {"CCameraK36MC", false},
    {"CCameraK50MC_Pro", true}, {"CCameraK13MC", false},    {"CCameraK48MM", false},
    {"CCameraK24MC", true},     {"CCameraK38MM", false},    {"CCameraK51MM_Duo", true},
    {"CCameraK05MC", false},    {"CCameraK32MM_Pro", true}, {"CCameraK53MM_Pro", true},
    {"CCameraK17MC", false},
};
constexpr int32_t kExposuresUs[] = {10000, 30000};

class ExposureLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ExposureLines, AreTheExposureReportedWithinALine) {
    const LinesCase &c = GetParam();
    ApiSetup setup{};
    const bool usb3 = c.usb3;
    setup.configure = [usb3](sim::SimCameraConfig &config) { config.usb3Host = usb3; };
    ApiCameraRig rig(ProductIdOfClass(c.className), setup);
    ASSERT_TRUE(rig.opened);
    int32_t maxW = 0, maxH = 0, bin = 1, type = RAW8;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &maxW, &maxH, &bin, &type), Success);
    for (const bool whole : {false, true}) {
        const int32_t w = whole ? maxW : 320, h = whole ? maxH : 240;
        ASSERT_EQ(ORQSetROIFormat(rig.id, w, h, 1, RAW8), Success);
        for (const int32_t us : kExposuresUs) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", " + std::to_string(us) + " us");
            ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
            ASSERT_EQ(rig.Control(Exposure), us);
            const uint32_t vmax = rig.Fpga(16, 3);
            ASSERT_GT(vmax, 0u);
            const double line = rig.sim->ProgrammedFramePeriodUs() / vmax;
            const double within = std::max(line, 0.01 * us), margin = ExposureLineMargin(c.className) * line;
            const double made = rig.sim->ProgrammedExposureUs();
            EXPECT_GE(made, us - within - margin) << "VMAX " << vmax << ", a line " << line << " us";
            EXPECT_LE(made, us + within) << "VMAX " << vmax << ", a line " << line << " us";
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Table, ExposureLines, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<LinesCase> &info) {
                             return std::string(info.param.className) + (info.param.usb3 ? "" : "_usb2");
                         });

}  // namespace
}  // namespace orq::test::exposure_lines
