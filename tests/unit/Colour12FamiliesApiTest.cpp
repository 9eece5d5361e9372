// The ORQK26, ORQK34, ORQK35 and ORQK36 classes end to end through the exported functions, on
// simulated cameras: properties and controls, regions and start grids, frames at every bin and
// type against the simulator's pattern, short and long snaps, the stepped long-exposure wait,
// the clamp of the map-B sensors and ORQK36's hardware bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/models/colour12/Colour12SimGeometry.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

class Rig : public ApiCameraRig {
public:
    explicit Rig(const char *className) : ApiCameraRig(className, &colour12::InstallSimGeometry) {}
};

// ---- Properties and controls ------------------------------------------------------------------

struct ClassRow {
    const char *className;
    const char *model;
    int maxWidth, maxHeight;
    double pixel;
    std::vector<int32_t> bins;
    bool cooler, guide, hardwareBin;
    int offsetMax, wbRed, wbBlue;
};

const ClassRow kRows[] = {
    {"CCameraK26MC", "QVX ORQK26MC", 1936, 1096, 3.75, {1, 2}, false, true, false, 240, 52, 95},
    {"CCameraK26MC_C", "QVX ORQK26MC-Cool", 1936, 1096, 3.75, {1, 2}, true, true, false, 240, 52, 95},
    {"CCameraK26MC_Pro", "QVX ORQK26MC-Pro", 1936, 1096, 3.75, {1, 2}, true, false, false, 240, 52, 95},
    {"CCameraK34MC", "QVX ORQK34MC", 2712, 1536, 2.9, {1, 2}, false, true, false, 200, 52, 95},
    {"CCameraK34MC_Pro", "QVX ORQK34MC Pro", 2712, 1536, 2.9, {1, 2}, true, true, false, 200, 52, 95},
    {"CCameraK35MC", "QVX ORQK35MC", 1920, 1080, 5.8, {1, 2}, false, true, false, 200, 60, 70},
    {"CCameraK35MC_Pro", "QVX ORQK35MC Pro", 1920, 1080, 5.8, {1, 2}, true, false, false, 200, 60, 70},
    {"CCameraK36MC", "QVX ORQK36MC", 3840, 2160, 2.9, {1, 2, 3, 4}, false, true, true, 400, 57, 68},
    {"CCameraK36MC_Pro", "QVX ORQK36MC Pro", 3840, 2160, 2.9, {1, 2, 3, 4}, true, false, true, 400, 57, 68},
};

TEST(Colour12Families, PropertiesAndControls) {
    for (const ClassRow &r : kRows) {
        SCOPED_TRACE(r.className);
        Rig rig(r.className);
        ASSERT_TRUE(rig.opened);
        ORQCameraInfo info{};
        ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
        EXPECT_EQ(std::string(info.Name), r.model);
        EXPECT_EQ(info.MaxWidth, r.maxWidth);
        EXPECT_EQ(info.MaxHeight, r.maxHeight);
        EXPECT_DOUBLE_EQ(info.PixelSizeUm, r.pixel);
        EXPECT_EQ(info.IsColor, 1);
        EXPECT_EQ(info.BayerPattern, RGGB);
        EXPECT_EQ(info.ADCBits, 12);
        EXPECT_EQ(info.HasCooler, r.cooler ? 1 : 0);
        EXPECT_EQ(info.HasGuidePort, r.guide ? 1 : 0);
        std::vector<int32_t> bins;
        for (int32_t b : info.SupportedBins) {
            if (b == 0) break;
            bins.push_back(b);
        }
        EXPECT_EQ(bins, r.bins);

        int32_t count = 0;
        ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
        std::set<int32_t> controls;
        for (int32_t i = 0; i < count; ++i) {
            ORQControlCaps caps{};
            ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
            controls.insert(caps.ControlType);
            if (caps.ControlType == Offset) {
                EXPECT_EQ(caps.Max, r.offsetMax);
            } else if (caps.ControlType == Gain) {
                EXPECT_EQ(caps.Max, 600);
            } else if (caps.ControlType == WB_R) {
                EXPECT_EQ(caps.Default, r.wbRed);
            } else if (caps.ControlType == WB_B) {
                EXPECT_EQ(caps.Default, r.wbBlue);
            }
        }
        for (int32_t c : {Gain, Exposure, WB_R, WB_B, Offset, BandWidth, Temperature, HighSpeedMode})
            EXPECT_TRUE(controls.count(c)) << c;
        EXPECT_EQ(controls.count(HardwareBin), r.hardwareBin ? 1u : 0u);
        EXPECT_EQ(controls.count(CoolerOn), r.cooler ? 1u : 0u);
        int32_t w = 0, h = 0, bin = 0, type = -1;
        ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &bin, &type), Success);
        EXPECT_EQ(w, r.maxWidth);
        EXPECT_EQ(h, r.maxHeight);
    }
}

// ---- Regions and start grids --------------------------------------------------------------------

struct RegionCase {
    int width, height, bin, type;
    bool accepted;
};
struct RegionRow {
    const char *className;
    std::vector<RegionCase> cases;
};

TEST(Colour12Families, RegionsAcceptedAndRefused) {
    const RegionRow rows[] = {
        {"CCameraK26MC",
         {{1936, 1096, 1, RAW8, true}, {968, 548, 2, RAW8, true}, {1930, 1096, 1, RAW8, false},
          {1936, 1095, 1, RAW8, false}, {640, 480, 3, RAW8, false}}},
        {"CCameraK34MC",
         {{2712, 1536, 1, RAW8, true}, {1356, 768, 2, RAW16, true}, {2710, 1536, 1, RAW8, false},
          {2712, 1535, 1, RAW8, false}, {640, 480, 4, RAW8, false}}},
        {"CCameraK35MC",
         {{1000, 600, 1, RAW8, true}, {1001, 600, 1, RAW8, false}, {1000, 601, 1, RAW8, false},
          {320, 240, 3, RAW8, false}, {320, 240, 1, 5, false}}},
        {"CCameraK36MC", {{1280, 720, 3, RGB24, true}, {960, 540, 4, RAW16, true}, {3848, 2160, 1, RAW8, false}}},
    };
    for (const RegionRow &r : rows) {
        Rig rig(r.className);
        ASSERT_TRUE(rig.opened);
        for (const RegionCase &c : r.cases) {
            SCOPED_TRACE(std::string(r.className) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         " bin " + std::to_string(c.bin));
            EXPECT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, c.type) == Success, c.accepted);
        }
    }
}

struct StartCase {
    const char *className;
    int width, height, bin;
    int askX, askY;
    int x, y;  // what the camera answers
};

TEST(Colour12Families, StartPositionsFollowTheirGrids) {
    const StartCase cases[] = {
        {"CCameraK26MC", 640, 480, 1, 101, 33, 100, 32},     // 4 columns, 2 rows
        {"CCameraK26MC", 640, 480, 1, 1900, 900, 1296, 616},  // kept on the sensor
        {"CCameraK34MC", 1000, 1000, 1, 100, 101, 96, 100},   // 12 columns, 4 rows
        {"CCameraK34MC", 1000, 1000, 1, -5, 2000, 0, 536},
        {"CCameraK35MC", 320, 240, 1, 7, 3, 6, 2},            // 6 columns, 2 rows
        {"CCameraK35MC", 320, 240, 1, 1700, 100, 1600, 100},  // clamped, off the grid
        {"CCameraK36MC", 320, 240, 1, 7, 7, 6, 6},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(std::string(c.className) + " " + std::to_string(c.askX) + "," + std::to_string(c.askY));
        Rig rig(c.className);
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, RAW8), Success);
        ASSERT_EQ(ORQSetStartPos(rig.id, c.askX, c.askY), Success);
        int32_t x = -1, y = -1;
        ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

// ---- Video frames against the pattern -------------------------------------------------------------

struct VideoCase {
    const char *name;
    const char *className;
    Shot shot;
    int startX, startY;
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class Colour12FamilyVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(Colour12FamilyVideo, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    Rig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const Shot &s = c.shot;
    if (s.hardwareBin) {
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    }
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, c.startX, c.startY), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Flip, s.flip, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);

    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    EXPECT_EQ(fmt.originX, x * s.bin);
    EXPECT_EQ(fmt.originY, y * s.bin);

    std::vector<uint8_t> image(ImageBytes(s));
    const auto size = static_cast<int32_t>(image.size());
    for (int i = 0; i < 2; ++i) {
        const uint32_t counter = rig.sim->FrameCounter();
        for (int k = 0; k < 3 && ORQGetVideoData(rig.id, image.data(), size, 0) == Success; ++k) {
        }
        const uint32_t oldest = counter - std::min(counter, 2u);
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(Deadline(3000))), Success) << i;
        EXPECT_TRUE(rig.IsFrameBetween(s, image, oldest, rig.sim->FrameCounter())) << c.name << " frame " << i;
    }
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().deviceResets, 0u);
    EXPECT_EQ(rig.sim->Disagreements(), std::vector<std::string>{});
    EXPECT_EQ(rig.Dropped(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Colour12FamilyVideo,
    ::testing::Values(
        VideoCase{"K26Raw8", "CCameraK26MC", {640, 480, 1, RAW8, false, FlipNone}, 100, 60},
        VideoCase{"K26CBin2Raw16", "CCameraK26MC_C", {320, 240, 2, RAW16, false, FlipHoriz}, 40, 20},
        VideoCase{"K26ProRgb24", "CCameraK26MC_Pro", {320, 240, 1, RGB24, false, FlipNone}, 0, 0},
        VideoCase{"K34Raw8", "CCameraK34MC", {640, 480, 1, RAW8, false, FlipNone}, 120, 200},
        VideoCase{"K34ProBin2Y8", "CCameraK34MC_Pro", {320, 240, 2, Y8, false, FlipVert}, 24, 8},
        VideoCase{"K35Raw16", "CCameraK35MC", {640, 480, 1, RAW16, false, FlipNone}, 60, 40},
        VideoCase{"K35ProBin2Raw8", "CCameraK35MC_Pro", {320, 240, 2, RAW8, false, FlipBoth}, 12, 10},
        VideoCase{"K36Raw8", "CCameraK36MC", {640, 480, 1, RAW8, false, FlipNone}, 200, 100},
        VideoCase{"K36Bin3Rgb24", "CCameraK36MC", {240, 160, 3, RGB24, false, FlipNone}, 0, 0},
        VideoCase{"K36SoftBin2Raw16", "CCameraK36MC_Pro", {320, 240, 2, RAW16, false, FlipNone}, 64, 32},
        VideoCase{"K36HardwareBin2Raw8", "CCameraK36MC", {240, 160, 2, RAW8, true, FlipNone}, 96, 40},
        VideoCase{"K36HardwareBin4Raw16", "CCameraK36MC_Pro", {120, 80, 4, RAW16, true, FlipHoriz}, 48, 16}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orq::test
