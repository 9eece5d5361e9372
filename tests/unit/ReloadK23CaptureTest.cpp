// Capture on the ORQK23 colour and ORQK37 mono cameras through the exported functions: video frames
// against the simulator's pattern in both readouts and every bin, long snaps with their log lines,
// the reload of a long frame from the camera's memory with its probe lines, and the mono cameras'
// external-trigger capture.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/unit/ReloadTestSupport.h"

namespace orq::reload::test {
namespace {

// ---- Video against the pattern ---------------------------------------------------------------------

struct VideoCase {
    const char *name;
    const char *className;
    Shot shot;
    bool highSpeed;
    int startX, startY;  // in output pixels
    int softBin;         // bins the software adds
    int hardwareBin;     // HardwareBin while it runs
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class K23Video : public ::testing::TestWithParam<VideoCase> {};

TEST_P(K23Video, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ExpectVideoOfRegion(rig, c.shot, c.highSpeed, c.startX, c.startY, c.softBin, c.name,
                        [&] { EXPECT_EQ(rig.Control(HardwareBin), c.hardwareBin); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(rig.Sensor(0x3000, 1), 1u);  // standby again
}

// The colour camera always sends the unbinned window and bins in software; the mono camera bins
// 2 x 2 in its sensor at bins 2 and 4 (4 adding 2 x 2 in software) and reads the full sensor at
// bins 1 and 3. The flag set at start-up stays on at bin 1 (it only matters at bins 2 and 4) until
// a change of bin or type sets it by the bin.
INSTANTIATE_TEST_SUITE_P(
    Table, K23Video,
    ::testing::Values(VideoCase{"K23Bin1Raw8", "CCameraK23MC", {320, 240, 1, RAW8}, false, 120, 40, 1, 0},
                      VideoCase{"K23Bin1Raw16HighSpeed", "CCameraK23MC_Pro", {320, 240, 1, RAW16}, true, 24, 8, 1, 0},
                      VideoCase{"K23Bin1HighSpeed", "CCameraK23MC", {320, 240, 1, RAW8}, true, 36, 12, 1, 0},
                      VideoCase{"K23Bin2Rgb24", "CCameraK23MC_Pro", {160, 120, 2, RGB24}, false, 30, 10, 2, 0},
                      VideoCase{"K23Bin3Raw16", "CCameraK23MC", {120, 80, 3, RAW16}, false, 12, 8, 3, 0},
                      VideoCase{"K37Bin1Raw8", "CCameraK37MM", {320, 240, 1, RAW8}, false, 1200, 800, 1, 1},
                      VideoCase{"K37Bin1HighSpeed", "CCameraK37MM_Pro", {320, 240, 1, RAW8}, true, 600, 400, 1, 1},
                      VideoCase{"K37Bin2Raw16", "CCameraK37MM_Pro", {320, 240, 2, RAW16}, false, 600, 400, 1, 1},
                      VideoCase{"K37Bin2Raw8", "CCameraK37MM", {320, 240, 2, RAW8}, false, 1212, 404, 1, 1},
                      VideoCase{"K37Bin3", "CCameraK37MM", {160, 120, 3, RAW8}, false, 400, 300, 3, 0},
                      VideoCase{"K37Bin4", "CCameraK37MM_Pro", {160, 120, 4, RAW8}, false, 300, 200, 2, 1},
                      VideoCase{"K37Bin4Raw16", "CCameraK37MM", {160, 120, 4, RAW16}, false, 306, 202, 2, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Long snaps ----------------------------------------------------------------------------------

struct SnapCase {
    const char *className;
    const char *begin, *frame;  // log lines
    uint16_t firstLongBit;      // FPGA register 0 bit the thread sets first on a long pass
};
void PrintTo(const SnapCase &c, std::ostream *os) { *os << c.className; }

class K23LongSnap : public ::testing::TestWithParam<SnapCase> {};

// A snap of 1.2 s: the thread times it through register 11 and logs its begin and its frame; the
// snap does not end before the exposure has run.
TEST_P(K23LongSnap, IsTimedByTheThread) {
    const SnapCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const Shot s{320, 240, 1, RAW8};
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1200000, 0), Success);
    EXPECT_TRUE(log.Contains("::SetExp]: Enter long exp mode\n"));
    rig.ClearTrace();
    const uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_NO_FATAL_FAILURE(ExpectSnapFrame(rig, s, start, 1100));
    EXPECT_TRUE(log.Contains(c.begin));
    EXPECT_TRUE(log.Contains(c.frame));
    // Set by the thread on each long pass, in the family's order.
    EXPECT_EQ(rig.LongExpBitSteps(0x00), (std::vector<uint16_t>{static_cast<uint16_t>(1u << c.firstLongBit), 0xC0}));
    EXPECT_FALSE(rig.FpgaBit(11, 0));
    EXPECT_FALSE(rig.FpgaBit(25, 0));
    EXPECT_EQ(rig.Sensor(0x3111, 1), 0u);  // the sensor's long mode is left again
}

INSTANTIATE_TEST_SUITE_P(Table, K23LongSnap,
                         ::testing::Values(SnapCase{"CCameraK23MC", "Begin long exp 1200\n",
                                                    "Long exp:Get one Frame 1200\n", 7},
                                           SnapCase{"CCameraK23MC_Pro", "Begin long exp 1200\n",
                                                    "Long exp:Get one Frame 1200\n", 7},
                                           SnapCase{"CCameraK37MM", "Begin long exp 1200ms\n",
                                                    "Long exp:Get one Frame 1200ms\n", 6}),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Reload from the camera's memory ------------------------------------------------------------

class K23Reload : public ::testing::TestWithParam<const char *> {};

TEST_P(K23Reload, ShortLongFrameIsReloadedWithItsProbeLine) {
    ReloadRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    EXPECT_EQ(SnapWithShortFrames(rig, log, 1000000, 1, 8000), EXP_SUCCESS);
    EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
    EXPECT_TRUE(log.Contains("WorkingFunc]: reload...\n"));
    EXPECT_TRUE(log.Contains("Reload long exp data.\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, K23Reload, ::testing::Values("CCameraK23MC_Pro", "CCameraK37MM_Pro"),
                         [](const auto &info) { return std::string(info.param); });

// A frame that stays short: three reloads, then the failure line and the connection probe.
TEST(K23ReloadFails, ProbesTheConnection) {
    ReloadRig rig("CCameraK37MM_Pro");
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    // 1.1 s, not 1 s: an exposure of exactly the 1000 ms snap deadline races that deadline.
    EXPECT_EQ(SnapWithShortFrames(rig, log, 1100000, 100, 15000), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().framesResent, 3u);
    EXPECT_EQ(log.CountContaining("reload...\n"), 3u);
    EXPECT_TRUE(log.Contains("USB cable has an exception, reload failed!\n"));
    EXPECT_TRUE(log.Contains("Failed to get data. Buffer status: 0x"));
}

// ---- External trigger on the mono cameras --------------------------------------------------------

class K37Trigger : public ::testing::TestWithParam<const char *> {};

TEST_P(K37Trigger, OneFramePerSoftTrigger) {
    ReloadRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    const Shot s{320, 240, 2, RAW8};
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(orq::test::WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 2));

    std::vector<uint8_t> image(ImageBytes(s));
    const auto size = static_cast<int32_t>(image.size());
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), size, 300), Timeout);  // no trigger, no frame
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(orq::test::Deadline(3000))), Success) << i;
        EXPECT_TRUE(IsFrameBetween(rig, s, 1, image, 1, rig.sim->FrameCounter()));
        EXPECT_FALSE(rig.FpgaBit(11, 0));  // the soft-trigger bit is cleared after each frame
    }
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_TRUE(log.Contains("Trig working thread exit!"));
    EXPECT_EQ(rig.Sensor(0x3000, 1), 1u);
    EXPECT_EQ(rig.Sensor(0x303C, 1), std::string(GetParam()) == "CCameraK37MM" ? 3u : 2u);
}

// An edge-triggered exposure longer than a frame is the FPGA's stretched frame (VMAX lines of its line
// length), with the sensor's blanking at 255 outside long-exposure mode: the camera's frame leaves
// once the FPGA's frame is over. Judged on the simulated camera's record: when it took the trigger
// and when the frame came due.
TEST_P(K37Trigger, AnEdgeExposureEndsWhereTheFpgaFrameEnds) {
    constexpr int32_t kUs = 500000;
    ReloadRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    const Shot s{1024, 1024, 1, RAW8};
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kUs, 0), Success);
    EXPECT_EQ(rig.Sensor(0x332C), 255u);
    const double frameUs = static_cast<double>(rig.Fpga(16, 3)) * rig.Fpga(19, 2) / 20.0;
    EXPECT_NEAR(frameUs, kUs, kUs * 0.01);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(orq::test::WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 2));

    rig.sim->ClearTriggerLogs();
    std::vector<uint8_t> image(ImageBytes(s));
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()),
                              static_cast<int32_t>(kUs / 1000 + orq::test::Deadline(3000))),
              Success);
    const std::vector<sim::TriggerEvent> triggers = rig.sim->TriggerLog();
    const std::vector<sim::FrameTiming> frames = rig.sim->FrameTimings();
    ASSERT_EQ(triggers.size(), 1u);
    ASSERT_TRUE(triggers[0].accepted);
    ASSERT_FALSE(frames.empty());
    const auto tookUs = std::chrono::duration_cast<std::chrono::microseconds>(frames.back().due - triggers[0].time);
    EXPECT_NEAR(static_cast<double>(tookUs.count()), frameUs, frameUs * 0.01)
        << "the camera ends the exposure elsewhere than the FPGA's frame";
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Table, K37Trigger, ::testing::Values("CCameraK37MM", "CCameraK37MM_Pro"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace orq::reload::test
