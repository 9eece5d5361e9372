// The frame-reload capture thread on the ORQK19, ORQK20 and ORQK21 cameras, end to end through
// the exported functions: video frames against the simulator's pattern at every bin and readout,
// long snaps timed through register 11 with their log lines, the ORQK19 leaving long-exposure mode
// when the exposure is shortened, brightness following exposure and gain, and the fault paths.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/SimPixels.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ReloadTestSupport.h"

namespace orq::reload::test {
namespace {

uint32_t Now() { return platform::GetTickCount32(); }

// ---- Video against the pattern ---------------------------------------------------------------------

struct VideoCase {
    const char *name;
    const char *className;
    Shot shot;
    bool hardwareBin, highSpeed;
    int startX, startY;  // in output pixels
    int softBin;         // bins the software adds
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class ReloadVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(ReloadVideo, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    ReloadRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    if (c.hardwareBin) {
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    }
    ExpectVideoOfRegion(rig, c.shot, c.highSpeed, c.startX, c.startY, c.softBin, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReloadVideo,
    ::testing::Values(VideoCase{"K19Bin1Raw8", "CCameraK19MC", {320, 240, 1, RAW8}, false, false, 64, 40, 1},
                      VideoCase{"K19Bin1Raw16", "CCameraK19MC_Pro", {320, 240, 1, RAW16}, false, false, 8, 6, 1},
                      VideoCase{"K19Bin2", "CCameraK19MC", {160, 120, 2, RAW8}, false, false, 32, 20, 2},
                      VideoCase{"K19Bin3", "CCameraK19MC_Pro", {160, 120, 3, RAW16}, false, false, 12, 10, 3},
                      VideoCase{"K19Bin4", "CCameraK19MC", {80, 60, 4, RAW8}, false, false, 8, 4, 4},
                      VideoCase{"K19Bin2Rgb24", "CCameraK19MC_Pro", {160, 120, 2, RGB24}, false, false, 20, 10, 2},
                      VideoCase{"K20HardwareBin2Y8", "CCameraK20MC", {320, 240, 2, Y8}, true, false, 60, 40, 1},
                      VideoCase{"K21Rgb24", "CCameraK21MC", {320, 240, 1, RGB24}, false, false, 40, 20, 1},
                      VideoCase{"K20HardwareBin2", "CCameraK20MC", {320, 240, 2, RAW8}, true, false, 100, 60, 1},
                      VideoCase{"K20HardwareBin2Raw16", "CCameraK20MC_Pro", {320, 240, 2, RAW16}, true, false, 40, 20, 1},
                      VideoCase{"K20SoftBin2", "CCameraK20MC_Pro", {160, 120, 2, RAW8}, false, false, 16, 8, 2},
                      VideoCase{"K20Bin1Raw16", "CCameraK20MC", {320, 240, 1, RAW16}, false, false, 200, 100, 1},
                      VideoCase{"K21HighSpeed", "CCameraK21MC", {320, 240, 1, RAW8}, false, true, 100, 60, 1},
                      VideoCase{"K21Bin2", "CCameraK21MC_Pro", {160, 120, 2, RAW16}, false, false, 16, 12, 2},
                      VideoCase{"K21ProFullFrame", "CCameraK21MC_Pro", {728, 544, 1, RAW8}, false, false, 0, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Long snaps ----------------------------------------------------------------------------------

using orq::test::FpgaBitChanges;
using orq::test::HeldFor;

class ReloadLongSnap : public ::testing::TestWithParam<const char *> {};

// A 2.5 s snap: the exposure bit opens and closes it, held for the exposure, the thread logs its
// begin and its frame, and the snap does not end before the exposure has run.
TEST_P(ReloadLongSnap, IsTimedThroughRegister11) {
    ReloadRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    const Shot s{320, 240, 1, RAW8};
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2500000, 0), Success);
    LogCapture log;
    rig.sim->ClearWriteTrace();
    const uint32_t start = Now();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    platform::SleepMs(1500);
    // Still exposing, unless a busy host woke this thread so late that the exposure has run out
    // meanwhile: then, by the camera's record, its gate has fallen.
    if (rig.ExpStatus() != EXP_WORKING) {
        EXPECT_EQ(FpgaBitChanges(*rig.sim, 11, 0).size(), 2u) << "the snap ended with its exposure gate still open";
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSnapFrame(rig, s, start, 2000));
    EXPECT_TRUE(log.Contains("Begin long exp 2500\n"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 2500\n"));
    EXPECT_TRUE(log.Contains("wait:1000\n"));

    const auto expBit = FpgaBitChanges(*rig.sim, 11, 0), lateBit = FpgaBitChanges(*rig.sim, 11, 4);
    ASSERT_EQ(expBit.size(), 2u);
    EXPECT_TRUE(expBit[0].on);
    EXPECT_FALSE(expBit[1].on);
    EXPECT_TRUE(HeldFor(expBit[1].ms - expBit[0].ms, 2500, orq::test::GateHostDelayMs(*rig.sim)));
    ASSERT_GE(lateBit.size(), 2u);
    EXPECT_TRUE(lateBit[lateBit.size() - 2].on);
    EXPECT_FALSE(lateBit.back().on);
    EXPECT_FALSE(rig.FpgaBit(25, 0));
}

// ORQK19: 50 ms of opening, 100 ms steps, 150 ms of closing steps; ORQK20: 200 ms of opening
// (with the sensor's long-exposure set), 200 ms steps, 200 ms of closing steps; ORQK21: 50 ms of
// opening, 200 ms steps, 350 ms of closing steps.
INSTANTIATE_TEST_SUITE_P(Table, ReloadLongSnap, ::testing::Values("CCameraK19MC", "CCameraK20MC_Pro", "CCameraK21MC"),
                         [](const auto &info) { return std::string(info.param); });

// The ORQK20 switches its sensor into the long-exposure register set for the exposure and back.
TEST(ReloadLongSnapSteps, OrqK20SwitchesItsSensorAndRegister34) {
    ReloadRig rig("CCameraK20MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1500000));
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(orq::test::Deadline(8000)), EXP_SUCCESS);
    std::vector<uint16_t> reg992, reg34;
    for (const auto &w : rig.sim->WriteTrace()) {
        if (w.space == sim::RegisterSpace::Sensor8 && w.reg == 0x0992) reg992.push_back(w.value);
        if (w.space == sim::RegisterSpace::Fpga && w.reg == 34) reg34.push_back(w.value);
    }
    EXPECT_EQ(reg992, (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(reg34, (std::vector<uint16_t>{0xF0, 0xFF}));
    EXPECT_EQ(rig.Sensor(0x00B3, 1), 0x90u);
    EXPECT_EQ(rig.Sensor(0x0000, 1) & 0x02u, 0u);
}

// Shortening the exposure below a second during an ORQK19 long exposure ends the wait at its next
// step: the exposure asked for at the start was cut short, so the snap fails with no frame, and the
// camera is out of long-exposure mode afterwards.
TEST(ReloadLongSnapSteps, OrqK19LeavesLongModeWhenTheExposureIsShortened) {
    ReloadRig rig("CCameraK19MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 30000000));
    LogCapture log;
    const uint32_t start = Now();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    platform::SleepMs(400);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    // The exposure it began with was cut short: the snap fails and hands out no frame.
    EXPECT_EQ(rig.WaitSnap(orq::test::Deadline(8000)), EXP_FAILED);
    EXPECT_LT(Now() - start, 15000u);  // well before the 30 s exposure would have ended
    EXPECT_TRUE(log.Contains("Begin long exp 30000\n"));
    EXPECT_FALSE(log.Contains("Long exp:Get one Frame"));
    EXPECT_FALSE(rig.FpgaBit(0, 6));
    EXPECT_FALSE(rig.FpgaBit(0, 7));
    EXPECT_FALSE(rig.FpgaBit(11, 0));
    EXPECT_FALSE(rig.FpgaBit(25, 0));
    EXPECT_EQ(rig.Sensor(0x0200, 1), 3u);  // stopped again after the run
}

// ---- Brightness follows exposure and gain ---------------------------------------------------------

double Mean(const std::vector<uint8_t> &img) {
    double sum = 0;
    for (uint8_t v : img) sum += v;
    return img.empty() ? 0.0 : sum / static_cast<double>(img.size());
}

class ReloadBrightness : public ::testing::TestWithParam<const char *> {};

TEST_P(ReloadBrightness, FollowsExposureAndGain) {
    ReloadRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    sim::SceneParams p;
    p.skyPerSecond = 2.5e6;  // about 20 of 255 at 2 ms and 0 dB
    p.starFraction = 0.0;
    p.hotPixelFraction = 0.0;
    p.noise = 4.0;
    rig.sim->SetPixelGenerator(sim::MakeSceneGenerator(p));
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    const auto snapMean = [&](int32_t expUs, int32_t gain) {
        EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, expUs, 0), Success);
        EXPECT_EQ(ORQSetControlValue(rig.id, Gain, gain, 0), Success);
        EXPECT_EQ(ORQStartExposure(rig.id, 0), Success);
        EXPECT_EQ(rig.WaitSnap(orq::test::Deadline(5000)), EXP_SUCCESS);
        std::vector<uint8_t> img(320 * 240);
        EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
        return Mean(img);
    };
    const double base = snapMean(2000, 0);
    const double longer = snapMean(8000, 0);
    const double gained = snapMean(2000, 120);
    EXPECT_GT(longer, base * 2.0) << base << " " << longer;
    EXPECT_GT(gained, base * 2.0) << base << " " << gained;
}

INSTANTIATE_TEST_SUITE_P(Table, ReloadBrightness, ::testing::Values("CCameraK19MC", "CCameraK20MC_Pro", "CCameraK21MC"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Faults --------------------------------------------------------------------------------------

using orq::test::VideoUntil;
using FaultCase = orq::test::VideoFaultCase;

const FaultCase kFaults[] = {
    {"BadMarkersAreDropped", &orq::test::BadMarkersAreDropped},
    {"ShortFramesAreDropped",
     [](orq::test::ApiCameraRig &rig) {
         VideoUntil(rig, [&] { rig.sim->InjectFrameFault(sim::FrameFault::Short, 2); },
                    [&] { return rig.Dropped() >= 1; });
     }},
    {"FourEmptyReadsResetTheDevice", &orq::test::EmptyReadsResetTheDevice},
    // Two bursts of three lower it: on a loaded machine the first may come later than 5 s after
    // the start, the second then follows the first closely. Plenty of bad frames, as for the
    // cooled cameras: a pipe reset may discard a frame that was to carry a fault, and a good
    // frame between bad ones starts their count again.
    {"DropBurstLowersTheBandwidth", [](orq::test::ApiCameraRig &rig) { orq::test::DropBurstLowersTheBandwidth(rig, 40); }},
};

struct FaultRun {
    const char *className;
    const FaultCase *fault;
};
void PrintTo(const FaultRun &c, std::ostream *os) { *os << c.className << "." << c.fault->name; }

std::vector<FaultRun> FaultRuns() {
    std::vector<FaultRun> runs;
    for (const char *cls : {"CCameraK19MC", "CCameraK20MC", "CCameraK21MC"})
        for (const FaultCase &f : kFaults) runs.push_back({cls, &f});
    return runs;
}

class ReloadFaults : public ::testing::TestWithParam<FaultRun> {};

TEST_P(ReloadFaults, RecoverOrFailCleanly) {
    ReloadRig rig(GetParam().className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    GetParam().fault->run(rig);
}

INSTANTIATE_TEST_SUITE_P(Table, ReloadFaults, ::testing::ValuesIn(FaultRuns()), [](const auto &info) {
    return std::string(info.param.className) + "_" + info.param.fault->name;
});

// On the cooled cameras a long frame that arrives short is read again from the camera's memory.
class ReloadDdr : public ::testing::TestWithParam<const char *> {};

TEST_P(ReloadDdr, TruncatedLongFrameIsReloaded) {
    ReloadRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    EXPECT_EQ(SnapWithShortFrames(rig, log, 1000000, 1, 6000), EXP_SUCCESS);
    EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
    EXPECT_TRUE(log.Contains("Reload long exp data.\n"));
    EXPECT_TRUE(log.Contains("Buffer status:"));
}

TEST_P(ReloadDdr, LongFrameThatStaysShortFails) {
    ReloadRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    EXPECT_EQ(SnapWithShortFrames(rig, log, 1100000, 100, 10000), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().framesResent, 3u);
    EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
    EXPECT_TRUE(log.Contains("USB cable has an exception, reload failed!\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, ReloadDdr, ::testing::Values("CCameraK19MC_Pro", "CCameraK20MC_Pro", "CCameraK21MC_Pro"),
                         [](const auto &info) { return std::string(info.param); });

// Without frame memory a short long frame is never reloaded.
TEST(ReloadNoDdr, ShortLongFrameIsNotReloaded) {
    ReloadRig rig("CCameraK21MC");
    ASSERT_TRUE(rig.opened);
    LogCapture log;
    EXPECT_EQ(SnapWithShortFrames(rig, log, 1100000, 100, 10000), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().framesResent, 0u);
    EXPECT_FALSE(log.Contains("Buffer status:"));
}

}  // namespace
}  // namespace orq::reload::test
