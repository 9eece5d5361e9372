// The timed cameras end to end through the exported functions, on simulated cameras: video and
// snap frames checked pixel by pixel against the simulator's pattern, long exposures and their
// register sequence, the fault paths, automatic exposure and white balance on a scene, and
// stopping, closing and reading from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "platform/SettingsStore.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ImageProc.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sim/SimBus.h"
#include "tests/support/FakeUsb.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/unit/ApiPatternRig.h"

namespace orq::test {
namespace {

// Waits (bounded) until done answers true.
bool WaitUntil(const std::function<bool()> &done, uint32_t ms) { return orq::test::WaitUntil(done, ms, 5); }

// A simulated camera of one timed class, opened and initialised through the exported functions,
// with the user folders (and so the saved settings) of its own.
using E2ERig = FamilyApiRig<&timed::InstallSimGeometry>;

// ---- Video, one table of regions, bins and types ---------------------------------------------------

struct VideoCase {
    const char *name;
    const char *className;
    Shot shot;
    int startX, startY;
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class TimedVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(TimedVideo, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    E2ERig rig(c.className);
    ASSERT_TRUE(rig.opened);
    Shot s = c.shot;
    if (s.width == 0) {  // full frame
        s.width = rig.maxWidth;
        s.height = rig.maxHeight;
    }
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, s.hardwareBin ? 1 : 0, 0), Success);
    // Frames of 100 ms: at the pace of short exposures the camera would outrun the checks by
    // hundreds of frames in the sanitizer builds, beyond a sensible search for the counter.
    ExpectVideoFollowsPattern(rig, s, c.startX, c.startY, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimedVideo,
    ::testing::Values(
        VideoCase{"FullFrameRaw8", "CCameraK40MC", {0, 0, 1, RAW8, false, FlipNone}, 0, 0},
        VideoCase{"FullFrameRaw16", "CCameraK40MC", {0, 0, 1, RAW16, false, FlipNone}, 0, 0},
        VideoCase{"RegionBin2Rgb24", "CCameraK40MC", {320, 240, 2, RGB24, false, FlipHoriz}, 64, 40},
        VideoCase{"RegionY8FlipBoth", "CCameraK40MC", {320, 240, 1, Y8, false, FlipBoth}, 96, 60},
        VideoCase{"MonoRegionBin2Raw8Flip", "CCameraK44MM", {320, 240, 2, RAW8, false, FlipVert}, 40, 20},
        VideoCase{"MonoRegionRgb24", "CCameraK44MM", {256, 128, 1, RGB24, false, FlipNone}, 8, 8},
        VideoCase{"HardwareBin2Raw8", "CCameraK44MM", {400, 300, 2, RAW8, true, FlipNone}, 100, 50},
        VideoCase{"HardwareBin4Raw16", "CCameraK44MM", {200, 150, 4, RAW16, true, FlipHoriz}, 16, 8},
        VideoCase{"OwnWindowRegisters", "CCameraK45MM_DDR", {640, 480, 1, RAW16, false, FlipNone}, 128, 64}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Snaps ---------------------------------------------------------------------------------------

class TimedSnap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    }
    bool ReadSnap() {
        image.assign(ImageBytes(shot), 0);
        return ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())) == Success;
    }

    E2ERig rig{"CCameraK40MC"};
    Shot shot{320, 240, 1, RAW8, false, FlipNone};
    std::vector<uint8_t> image;
};

TEST_F(TimedSnap, ShortSnapDeliversItsFrame) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(3000), EXP_SUCCESS);
    ASSERT_TRUE(ReadSnap());
    EXPECT_TRUE(IsFrameBetween(rig, shot, image, 1, rig.sim->FrameCounter()));
    EXPECT_EQ(rig.ExpStatus(), EXP_IDLE);
}

// 1.5 s: the exposure bit of register 11 opens it; register 25 bit 0 follows at the 60th 10-ms
// step, register 11 bit 4 at the 80th; the wait ends the close's 200 ms before the exposure has
// passed, and the exposure bit falls when it has.
TEST_F(TimedSnap, LongSnapIsTimedThroughRegisters11And25) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1500000, 0), Success);
    rig.sim->ClearWriteTrace();
    const uint32_t start = Now();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
    EXPECT_GE(Now() - start, 1500u);
    ASSERT_TRUE(ReadSnap());
    EXPECT_TRUE(IsFrameBetween(rig, shot, image, 1, rig.sim->FrameCounter()));

    const auto expBit = FpgaBitChanges(*rig.sim, 11, 0), lateBit = FpgaBitChanges(*rig.sim, 11, 4),
               phaseBit = FpgaBitChanges(*rig.sim, 25, 0);
    ASSERT_EQ(expBit.size(), 2u);
    EXPECT_TRUE(expBit[0].on);
    EXPECT_FALSE(expBit[1].on);
    EXPECT_GE(expBit[1].ms - expBit[0].ms, 1500u - 1);  // a clock of whole ms: up to one early
    EXPECT_LT(expBit[1].ms, 2500u);
    ASSERT_EQ(phaseBit.size(), 2u);
    EXPECT_TRUE(phaseBit[0].on);
    EXPECT_GE(phaseBit[0].ms, 600u - 1);  // a clock of whole ms: up to one early
    EXPECT_FALSE(phaseBit[1].on);
    ASSERT_GE(lateBit.size(), 3u);  // off with the exposure bit, on at step 80, off at the end
    EXPECT_TRUE(lateBit[1].on);
    EXPECT_GE(lateBit[1].ms, 800u - 1);  // a clock of whole ms: up to one early
    EXPECT_LT(phaseBit[0].ms, lateBit[1].ms);
    EXPECT_LE(phaseBit[1].ms, lateBit.back().ms);
}

// A stop during a long exposure ends the wait; the exposure is closed, and its cut-short frame is
// not handed out: the snap fails.
TEST_F(TimedSnap, StopDuringLongExposureEndsItPromptly) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 30000000, 0), Success);
    LogCapture log;
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    // A stop before the camera has begun the exposure has nothing to read out: wait until it has.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 30000"); }, 10000));
    const uint32_t start = Now();
    ASSERT_EQ(ORQStopExposure(rig.id), Success);
    EXPECT_LT(Now() - start, 15000u);  // well before the 30 s exposure would have ended
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
    EXPECT_FALSE(ReadSnap());
}

// ---- Saved settings -------------------------------------------------------------------------------

// A settings file with values outside their controls' ranges (damaged, or written by another
// program): after open and init each control reads back at the end of its range it went past.
TEST(TimedSettings, OutOfRangeValuesReadBackClamped) {
    E2ERig rig("CCameraK40MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQCloseCamera(rig.id), Success);
    struct Value {
        const char *name;
        uint32_t saved;
        ORQControlType control;
        bool aboveMax;  // else below the minimum
    } values[] = {
        {"Gain", 0x7FFFFFFF, Gain, true},
        {"Brightness", 0xFFFFFFFF, Offset, false},
        {"WB_Red", 100000, WB_R, true},
        {"WB_Blue", 0x80000000, WB_B, false},
        {"FPSPercentageUSB3", 5000, BandWidth, true},
        {"AutoGainMax", 0xFFFFFFFF, AutoExpMaxGain, false},
        {"AutoExpMaxMs", 0x7FFFFFFF, AutoExpMaxExpMS, true},
        {"DestBrightness", 0x80000000, AutoExpTargetBrightness, false},
    };
    {
        platform::SettingsKey key;
        ASSERT_TRUE(key.Create("SOFTWARE\\ORQK40MC"));
        for (const Value &v : values) key.SetDWord(v.name, v.saved);
        ASSERT_TRUE(key.Close());
    }
    ASSERT_EQ(ORQOpenCamera(rig.id), Success);
    ASSERT_EQ(ORQInitCamera(rig.id), Success);
    std::map<int32_t, ORQControlCaps> caps;
    int32_t count = 0;
    ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
    for (int32_t i = 0; i < count; ++i) {
        ORQControlCaps c{};
        ASSERT_EQ(ORQGetControlCaps(rig.id, i, &c), Success);
        caps[c.ControlType] = c;
    }
    for (const Value &v : values) {
        SCOPED_TRACE(v.name);
        ASSERT_EQ(caps.count(v.control), 1u);
        const ORQControlCaps &c = caps[v.control];
        EXPECT_EQ(rig.Control(v.control), v.aboveMax ? c.Max : c.Min);
    }
}

// ---- Faults, one table -----------------------------------------------------------------------------

using FaultCase = VideoFaultCase;

// A setting that must stop the capture (here the readout speed) starts a video run again, but ends
// a snap as failed rather than turning it into video that never ends.
TEST_F(TimedSnap, SettingChangeRestartsVideoAndFailsASnap) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 30000000, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    platform::SleepMs(200);
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    EXPECT_EQ(rig.WaitSnap(5000), EXP_FAILED);
    EXPECT_FALSE(ReadSnap());

    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(ReadOne(rig));
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 0, 0), Success);
    EXPECT_TRUE(ReadOne(rig, 3000));
    EXPECT_EQ(rig.ExpStatus(), EXP_WORKING);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// A region changed during video: the capture starts again on the new region, and fresh whole
// frames of it keep coming without the caller restarting anything.
TEST_F(TimedSnap, RegionChangeDuringVideoKeepsFramesComing) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    image.assign(ImageBytes(shot), 0);
    const auto wait = static_cast<int32_t>(orq::test::Deadline(3000));
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), wait), Success);
    const Shot small{160, 120, 1, RAW8, false, FlipNone};
    ASSERT_EQ(ORQSetROIFormat(rig.id, small.width, small.height, small.bin, small.type), Success);
    EXPECT_EQ(rig.ExpStatus(), EXP_WORKING);
    EXPECT_TRUE(FreshFramesFollowThePattern(rig, small, 3, wait));
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// An initialisation programs the sensor anew, so it stops a running capture first: a snap it stops
// ends as failed and hands nothing out, and video runs again afterwards without the caller starting
// it (the initialisation leaves the full frame in RAW8).
TEST_F(TimedSnap, InitStopsTheCaptureAndRestartsVideo) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 30000000, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(ORQInitCamera(rig.id), Success);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
    Shot full{0, 0, 1, RAW8, false, FlipNone};
    int32_t bin = 0, type = -1;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &full.width, &full.height, &bin, &type), Success);
    ASSERT_EQ(std::vector<int32_t>({bin, type}), std::vector<int32_t>({1, RAW8}));
    image.assign(ImageBytes(full), 0);
    const auto size = static_cast<int32_t>(image.size());
    EXPECT_NE(ORQGetDataAfterExp(rig.id, image.data(), size), Success);

    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    const auto wait = static_cast<int32_t>(orq::test::Deadline(3000));
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, wait), Success);
    const uint32_t beforeInit = rig.sim->FrameCounter();
    ASSERT_EQ(ORQInitCamera(rig.id), Success);
    EXPECT_EQ(rig.ExpStatus(), EXP_WORKING);
    // The first frame handed out after the initialisation is a whole one, and none the camera had
    // sent before the initialisation was called (the ring held such frames); fresh whole frames
    // keep coming.
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, wait), Success);
    EXPECT_TRUE(IsFrameBetween(rig, full, image, beforeInit + 1, rig.sim->FrameCounter()));
    EXPECT_TRUE(FreshFramesFollowThePattern(rig, full, 2, wait));
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// Capture threads that end by themselves (a snap's, after its frame or after a stop) and those a
// close stops are all joined before the camera object goes: a thread left unjoined is reported
// by ThreadSanitizer when the process ends. Each sequence ends in a close, and the camera is
// opened again for the next.
TEST_F(TimedSnap, EverySequenceLeavesNoThreadBehind) {
    struct Sequence {
        const char *name;
        std::function<void()> run;
    } sequences[] = {
        {"bad buffers, then a snap",
         [this] {
             std::vector<uint8_t> small(16);
             EXPECT_NE(ORQGetDataAfterExp(rig.id, nullptr, 0), Success);
             EXPECT_NE(ORQGetDataAfterExp(rig.id, small.data(), static_cast<int32_t>(small.size())), Success);
             EXPECT_NE(ORQGetVideoData(rig.id, small.data(), static_cast<int32_t>(small.size()), 0), Success);
             ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
             ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
             EXPECT_EQ(rig.WaitSnap(3000), EXP_SUCCESS);
             EXPECT_TRUE(ReadSnap());
         }},
        {"video asked for during a snap",
         [this] {
             ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 200000, 0), Success);
             ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
             EXPECT_EQ(ORQStartVideoCapture(rig.id), ExposureInProgress);
             EXPECT_EQ(rig.WaitSnap(3000), EXP_SUCCESS);
         }},
        {"a snap stopped midway",
         [this] {
             ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 30000000, 0), Success);
             LogCapture log;
             ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
             ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 30000"); }, 10000));
             EXPECT_EQ(ORQStopExposure(rig.id), Success);
             EXPECT_NE(rig.ExpStatus(), EXP_WORKING);
         }},
        {"video stopped", [this] {
             ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
             ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
             EXPECT_TRUE(ReadOne(rig, 3000));
             EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
         }},
        {"closed during video", [this] {
             ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
             ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
             EXPECT_TRUE(ReadOne(rig, 3000));
         }},
    };
    for (const Sequence &s : sequences) {
        SCOPED_TRACE(s.name);
        s.run();
        ASSERT_EQ(ORQCloseCamera(rig.id), Success);
        ASSERT_EQ(ORQOpenCamera(rig.id), Success);
        ASSERT_EQ(ORQInitCamera(rig.id), Success);
        ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    }
}

const FaultCase kFaults[] = {
    {"BadMarkersAreDropped", &BadMarkersAreDropped},
    {"FourEmptyReadsResetTheDevice", &EmptyReadsResetTheDevice},
    {"DropBurstLowersTheBandwidth",
     [](ApiCameraRig &rig) {
         // More bad frames than one burst needs: a pipe reset may discard one of them.
         int32_t before = 0;
         ASSERT_NO_FATAL_FAILURE(DropBurstLowersTheBandwidth(rig, 10, &before));
         EXPECT_EQ((before - rig.Control(BandWidth)) % 4, 0) << "lowered in steps of 4";
     }},
    {"TruncatedLongFrameIsReloaded",
     [](ApiCameraRig &rig) {
         ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
         rig.sim->InjectFrameFault(sim::FrameFault::Short, 1);
         ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
         EXPECT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
         EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
     }},
    {"TruncatedLongFrameThatStaysShortFails",
     [](ApiCameraRig &rig) {
         // Longer than the snap deadline by itself, so the failure ends the snap after one exposure.
         ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1100000, 0), Success);
         rig.sim->InjectFrameFault(sim::FrameFault::Short, 100);
         ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
         EXPECT_EQ(rig.WaitSnap(6000), EXP_FAILED);
         EXPECT_EQ(rig.sim->Stats().framesResent, 3u);
         EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
     }},
    {"VanishingDevice",
     [](ApiCameraRig &rig) {
         ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
         ASSERT_TRUE(ReadOne(rig));
         rig.sim->Unplug();
         platform::SleepMs(50);
         std::vector<uint8_t> image(320 * 240);
         while (ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 0) == Success) {
         }
         EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 200), Timeout);
         const uint32_t start = Now();
         EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
         EXPECT_LT(Now() - start, orq::test::Deadline(3000));
         ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
         EXPECT_EQ(rig.WaitSnap(3000), EXP_FAILED);
     }},
};

class TimedFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TimedFaults, RecoverOrFailCleanly) {
    E2ERig rig("CCameraK41MC_DDR");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    GetParam().run(rig);
}

INSTANTIATE_TEST_SUITE_P(Table, TimedFaults, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Automatic exposure, gain and white balance on a scene -------------------------------------------

// A featureless sky, so that the measured brightness is the sky's.
std::shared_ptr<const sim::PixelGenerator> Sky(double perSecond) {
    sim::SceneParams p;
    p.skyPerSecond = perSecond;
    p.starFraction = 0.0;
    p.hotPixelFraction = 0.0;
    p.noise = 16.0;
    return sim::MakeSceneGenerator(p);
}

double CentreMean(const std::vector<uint8_t> &img, int w, int h, int phase = -1) {
    double sum = 0;
    int n = 0;
    for (int y = h / 5; y < 4 * h / 5; ++y)
        for (int x = w / 5; x < 4 * w / 5; ++x) {
            if (phase >= 0 && ((x & 1) + 2 * (y & 1)) != phase) continue;
            sum += img[static_cast<size_t>(y) * w + x];
            ++n;
        }
    return n ? sum / n : 0.0;
}

class TimedAuto : public ::testing::Test {
protected:
    static constexpr int kW = 320, kH = 240;
    std::vector<uint8_t> Frame(E2ERig &rig) {
        std::vector<uint8_t> img(kW * kH);
        EXPECT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), 2000), Success);
        return img;
    }
};

// Exposure and gain settle on the target within their limits. Automatic exposure follows the
// frames the camera sends, not the application's reads: a reader taking four frames a second
// sees the scene settle as a fast one does. Hardware bin 3 on these
// cameras arrives unbinned and is summed in software; the measure scales alike, so the delivered
// image settles unsaturated.
struct ReaderCase {
    const char *name;
    const char *className;
    int bin;
    bool hardwareBin;
    uint32_t readGapMs;
};
void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.name; }

class TimedAutoReader : public TimedAuto, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(TimedAutoReader, SettlesOnTheTarget) {
    const ReaderCase &c = GetParam();
    E2ERig rig(c.className);
    ASSERT_TRUE(rig.opened);
    rig.sim->SetPixelGenerator(Sky(3.0e6));
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, c.hardwareBin ? 1 : 0, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, kW, kH, c.bin, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 0, 1), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 1), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    int settled = 0;
    double mean = 0;
    EXPECT_TRUE(WaitUntil([&] {
        platform::SleepMs(c.readGapMs);
        mean = CentreMean(Frame(rig), kW, kH);
        settled = mean >= 80 && mean <= 120 ? settled + 1 : 0;
        return settled >= 3;
    }, 30000)) << "mean " << mean;
    EXPECT_LE(rig.Control(Gain), rig.Control(AutoExpMaxGain));
    EXPECT_LE(rig.Control(Exposure), rig.Control(AutoExpMaxExpMS) * 1000);
    ORQStopVideoCapture(rig.id);
}

INSTANTIATE_TEST_SUITE_P(Table, TimedAutoReader,
                         ::testing::Values(ReaderCase{"FastReader", "CCameraK44MM", 1, false, 0},
                                           ReaderCase{"FourReadsASecond", "CCameraK44MM", 1, false, 250},
                                           ReaderCase{"HardwareBin3", "CCameraK43MC_Pro", 3, true, 250}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TimedAuto, TooDarkASceneEndsAtTheLimits) {
    E2ERig rig("CCameraK44MM");
    ASSERT_TRUE(rig.opened);
    rig.sim->SetPixelGenerator(Sky(1.0e4));
    ASSERT_EQ(ORQSetROIFormat(rig.id, kW, kH, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, AutoExpMaxExpMS, 5, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, AutoExpMaxGain, 120, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 0, 1), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 1), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    EXPECT_TRUE(WaitUntil([&] {
        Frame(rig);
        return rig.Control(Gain) == 120 && rig.Control(Exposure) == 5000;
    }, 20000)) << "gain " << rig.Control(Gain) << " exposure " << rig.Control(Exposure);
    ORQStopVideoCapture(rig.id);
}

TEST_F(TimedAuto, WhiteBalanceSettlesOnATintedSky) {
    E2ERig rig("CCameraK40MC");
    ASSERT_TRUE(rig.opened);
    // The sky alone. The rig's frame stamp would lay blocks of 0 and 255, alike in every colour,
    // over the top and bottom block rows; the white balance weighs each block by its detail, and
    // a block of 255 has three times the detail of this flat sky. The bands would pull the
    // measured colours together, and the steps would stop with the sky still tinted, the more so
    // the more bits of the frame counter are set.
    rig.sim->SetFrameStamp(false);
    rig.sim->SetPixelGenerator(Sky(2.0e6));
    ASSERT_TRUE(rig.Raw8Region(kW, kH, 10000));
    ASSERT_EQ(ORQSetControlValue(rig.id, WB_R, 50, 1), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, WB_B, 50, 1), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // RGGB: red at phase 0, blue at phase 3; the sky answers 0.8 in red and 0.6 in blue.
    double r = 0, g = 0, b = 0;
    EXPECT_TRUE(WaitUntil([&] {
        const auto img = Frame(rig);
        r = CentreMean(img, kW, kH, 0);
        g = (CentreMean(img, kW, kH, 1) + CentreMean(img, kW, kH, 2)) / 2;
        b = CentreMean(img, kW, kH, 3);
        return std::abs(r - g) <= 0.1 * g && std::abs(b - g) <= 0.1 * g;
    }, 20000)) << "r " << r << " g " << g << " b " << b;
    EXPECT_GT(rig.Control(WB_R), 50);
    EXPECT_GT(rig.Control(WB_B), rig.Control(WB_R));
    ORQStopVideoCapture(rig.id);
}

// ---- Threads at once -------------------------------------------------------------------------------

// Readers, stoppers, snaps and a close on one camera at the same time: every thread ends, nothing
// deadlocks, and the camera is closed at the end.
TEST(TimedThreads, StopCloseAndReadAtOnce) {
    for (int round = 0; round < 3; ++round) {
        E2ERig rig("CCameraK41MM_DDR");
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 256, 128, 1, RAW8), Success);
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        std::atomic<bool> stop{false};
        const int32_t id = rig.id;
        auto reader = [id, &stop] {
            std::vector<uint8_t> image(256 * 128);
            while (!stop) ORQGetVideoData(id, image.data(), static_cast<int32_t>(image.size()), 50);
        };
        auto starter = [id, &stop] {
            while (!stop) {
                ORQStopVideoCapture(id);
                ORQStartVideoCapture(id);
                platform::SleepMs(3);
            }
        };
        auto snapper = [id, &stop] {
            int32_t status = 0;
            std::vector<uint8_t> image(256 * 128);
            while (!stop) {
                ORQStartExposure(id, 0);
                ORQGetExpStatus(id, &status);
                ORQGetDataAfterExp(id, image.data(), static_cast<int32_t>(image.size()));
                ORQStopExposure(id);
                ORQGetDroppedFrames(id, &status);
            }
        };
        std::vector<std::future<void>> threads;
        threads.push_back(std::async(std::launch::async, reader));
        threads.push_back(std::async(std::launch::async, reader));
        threads.push_back(std::async(std::launch::async, starter));
        threads.push_back(std::async(std::launch::async, snapper));
        platform::SleepMs(150 + 50 * round);
        auto closer = std::async(std::launch::async, [id] { return ORQCloseCamera(id); });
        EXPECT_EQ(closer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "close deadlocked";
        stop = true;
        for (auto &t : threads)
            EXPECT_EQ(t.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a caller deadlocked";
        EXPECT_EQ(closer.get(), Success);
        std::vector<uint8_t> image(256 * 128);
        EXPECT_EQ(ORQGetVideoData(id, image.data(), static_cast<int32_t>(image.size()), 0), CameraClosed);
    }
}

// A close while readers wait for frames that do not come (a video run in a 100-s exposure): one
// without a time-out, one with 20 s. The close wakes them instead of waiting for them, both answer
// CameraClosed, and the camera opens and reads normally again afterwards. With no capture at all
// a video read waits for nothing: both answer Timeout, whether before the close or not.
TEST(TimedThreads, CloseWakesReadersWaitingForFrames) {
    struct Case {
        const char *name;
        bool video;
    };
    for (const Case &c : {Case{"video in a long exposure", true}, Case{"no capture", false}}) {
        SCOPED_TRACE(c.name);
        E2ERig rig("CCameraK40MC");
        ASSERT_TRUE(rig.opened);
        const int32_t id = rig.id;
        ASSERT_EQ(ORQSetROIFormat(id, 320, 240, 1, RAW8), Success);
        if (c.video) {
            ASSERT_EQ(ORQSetControlValue(id, Exposure, 100000000, 0), Success);
            ASSERT_EQ(ORQStartVideoCapture(id), Success);
        }
        auto read = [id](int32_t waitMs, bool gps) {
            std::vector<uint8_t> image(320 * 240);
            ORQGPSData data{};
            const auto n = static_cast<int32_t>(image.size());
            return gps ? ORQGetVideoDataGPS(id, image.data(), n, waitMs, &data)
                       : ORQGetVideoData(id, image.data(), n, waitMs);
        };
        auto unlimited = std::async(std::launch::async, read, -1, false);
        auto limited = std::async(std::launch::async, read, 20000, true);
        platform::SleepMs(200);  // both are in (or queued for) their wait by now

        auto closer = std::async(std::launch::async, [id] { return ORQCloseCamera(id); });
        ASSERT_EQ(closer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "close waits for the readers";
        EXPECT_EQ(closer.get(), Success);
        ASSERT_EQ(unlimited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_EQ(limited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // A read with no video waits for video to start, so the close ends both alike.
        EXPECT_EQ(unlimited.get(), CameraClosed);
        EXPECT_EQ(limited.get(), CameraClosed);

        // Nothing of the close is left behind: a read without a frame is an ordinary time-out.
        ASSERT_EQ(ORQOpenCamera(id), Success);
        ASSERT_EQ(ORQInitCamera(id), Success);
        ASSERT_EQ(ORQSetROIFormat(id, 320, 240, 1, RAW8), Success);
        EXPECT_EQ(read(0, false), Timeout);
        ASSERT_EQ(ORQSetControlValue(id, Exposure, 10000, 0), Success);
        ASSERT_EQ(ORQStartVideoCapture(id), Success);
        EXPECT_EQ(read(5000, false), Success);
    }
}

// Initialising again while other threads read frames and change the gamma: the initialisation
// waits for the reads under way (nothing they work with is replaced or rewritten under them), and
// a read waiting for a frame that does not come is cut short with Timeout rather than holding it
// up. Run under ThreadSanitizer, this shows the reads and the initialisation never overlap.
TEST(TimedThreads, InitBesideReaders) {
    E2ERig rig("CCameraK40MC");
    ASSERT_TRUE(rig.opened);
    const int32_t id = rig.id;
    const auto bytes = static_cast<int32_t>(rig.maxWidth) * rig.maxHeight;  // the frame init leaves
    auto read = [id, bytes](int32_t waitMs, bool gps) {
        std::vector<uint8_t> image(static_cast<size_t>(bytes));
        ORQGPSData data{};
        return gps ? ORQGetVideoDataGPS(id, image.data(), bytes, waitMs, &data)
                   : ORQGetVideoData(id, image.data(), bytes, waitMs);
    };

    // No capture: a read without a time-out would wait for ever. An initialisation that comes
    // before the read has begun to wait leaves it waiting, so it is repeated until the read ends.
    auto waiting = std::async(std::launch::async, read, -1, false);
    for (int i = 0; i < 20 && waiting.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready; ++i) {
        auto init = std::async(std::launch::async, [id] { return ORQInitCamera(id); });
        ASSERT_EQ(init.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "init waits for the reader";
        EXPECT_EQ(init.get(), Success);
    }
    if (waiting.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the read was never cut short";
        ORQCloseCamera(id);  // which wakes it, so the test ends
    }
    EXPECT_EQ(waiting.get(), Timeout);

    // Video: readers and a gamma setter at work while the camera is initialised again and again.
    ASSERT_EQ(ORQSetControlValue(id, Exposure, 2000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(id), Success);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    auto reader = [&](bool gps) {
        while (!stop) {
            const ORQErrorCode rc = read(100, gps);
            if (rc != Success && rc != Timeout) ++unexpected;
        }
    };
    auto gamma = [&] {
        for (int32_t g = 30; !stop; g = 100 - g)
            if (ORQSetControlValue(id, Gamma, g, 0) != Success) ++unexpected;
    };
    std::vector<std::future<void>> threads;
    threads.push_back(std::async(std::launch::async, reader, false));
    threads.push_back(std::async(std::launch::async, reader, true));
    threads.push_back(std::async(std::launch::async, gamma));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ORQInitCamera(id), Success);
        platform::SleepMs(50);
    }
    stop = true;
    for (auto &t : threads) EXPECT_EQ(t.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(unexpected, 0);

    // The camera still delivers once its run is started again.
    ASSERT_EQ(ORQStopVideoCapture(id), Success);
    ASSERT_EQ(ORQStartVideoCapture(id), Success);
    EXPECT_EQ(read(5000, false), Success);
}

}  // namespace
}  // namespace orq::test
