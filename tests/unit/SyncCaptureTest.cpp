// The exposure-sync cameras end to end through the exported functions, on simulated cameras:
// properties and controls, frames checked pixel by pixel against the simulator's pattern, the
// exposure synchronisation before long exposures, the long-exposure sequence, and the fault paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/ApiPatternRig.h"
#include "tests/unit/SyncTestSupport.h"

namespace orq::sync::test {
namespace {

using orq::test::WaitUntil;

// ---- Properties and controls ---------------------------------------------------------------------

struct PropertyCase {
    const char *cls;
    bool colour;
};
const PropertyCase kK51Props[] = {
    {"CCameraK51MC_Pro", true}, {"CCameraK51MM_Pro", false}, {"CCameraK51MC_Duo", true}, {"CCameraK51MM_Duo", false}};

TEST(SyncApi, K51PropertiesAndControls) {
    for (const PropertyCase &c : kK51Props) {
        SCOPED_TRACE(c.cls);
        ApiRig rig(c.cls);
        ASSERT_TRUE(rig.opened);
        EXPECT_EQ(rig.info.ADCBits, 16);
        EXPECT_EQ(rig.info.MaxWidth, 6248);
        EXPECT_EQ(rig.info.MaxHeight, 4176);
        EXPECT_EQ(rig.info.IsColor != 0, c.colour);
        EXPECT_EQ(rig.info.HasCooler, 1);
        EXPECT_EQ(rig.info.HasGuidePort, 0);
        EXPECT_EQ(rig.info.HasTrigger, 0);
        ORQCameraInfo now{};
        ASSERT_EQ(ORQGetCameraProperty(&now, rig.index), Success);
        // At the default gain of 20 dB: a tenth of the 0.768 e/ADU at gain 0.
        EXPECT_NEAR(now.ElectronsPerADU, 0.0768f, 1e-5);

        int32_t n = 0;
        ASSERT_EQ(ORQGetNumOfControls(rig.id, &n), Success);
        bool gain = false, highSpeed = false, antiDew = false;
        for (int32_t i = 0; i < n; ++i) {
            ORQControlCaps caps{};
            ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
            if (caps.ControlType == Gain) {
                gain = true;
                EXPECT_EQ(caps.Min, -25);
                EXPECT_EQ(caps.Max, 700);
                EXPECT_EQ(caps.Default, 200);
            }
            highSpeed |= caps.ControlType == HighSpeedMode;
            antiDew |= caps.ControlType == AntiDewHeater;
        }
        EXPECT_TRUE(gain);
        EXPECT_TRUE(highSpeed);
        EXPECT_TRUE(antiDew);

        ASSERT_NO_FATAL_FAILURE(orq::test::ExpectReportedPresets(
            rig.id, {.lowGain = -25, .unityGain = 100, .highGain = 300, .lowOffset = 10, .unityOffset = 10, .highOffset = 50}));
        ASSERT_EQ(ORQSetControlValue(rig.id, Gain, -40, 0), Success);
        EXPECT_EQ(rig.Control(Gain), -25);
    }
}

// ---- Frames against the pattern ----------------------------------------------------------------------

struct VideoCase {
    const char *name;
    const char *cls;
    orq::test::Shot shot;
    int startX, startY;  // in output pixels, as ORQSetStartPos takes them
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.name; }

class SyncVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(SyncVideo, FramesFollowThePattern) {
    const VideoCase &c = GetParam();
    ApiRig rig(c.cls);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, c.shot.hardwareBin ? 1 : 0, 0), Success);
    orq::test::ExpectVideoFollowsPattern(rig, c.shot, c.startX, c.startY, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    K51, SyncVideo,
    ::testing::Values(
        VideoCase{"MonoBin1Raw8", "CCameraK51MM_Pro", SyncShot(320, 240, 1, RAW8, false), 64, 30},
        VideoCase{"MonoBin1Raw16", "CCameraK51MM_Duo", SyncShot(320, 240, 1, RAW16, false), 1000, 900},
        VideoCase{"MonoBin2Soft", "CCameraK51MM_Pro", SyncShot(320, 240, 2, RAW16, false), 32, 16},
        VideoCase{"MonoBin2Hardware", "CCameraK51MM_Pro", SyncShot(320, 240, 2, RAW8, true), 96, 40},
        VideoCase{"MonoBin3Soft", "CCameraK51MM_Duo", SyncShot(240, 160, 3, RAW8, false), 16, 12},
        VideoCase{"MonoBin3Hardware", "CCameraK51MM_Pro", SyncShot(240, 160, 3, RAW16, true), 32, 12},
        VideoCase{"MonoBin4Soft", "CCameraK51MM_Pro", SyncShot(160, 120, 4, RAW8, false), 8, 6},
        VideoCase{"MonoBin4Hardware", "CCameraK51MM_Duo", SyncShot(160, 120, 4, RAW16, true), 200, 100},
        VideoCase{"ColourBin1Raw8", "CCameraK51MC_Pro", SyncShot(320, 240, 1, RAW8, false), 128, 64},
        VideoCase{"ColourBin2HardwareRaw16", "CCameraK51MC_Duo", SyncShot(320, 240, 2, RAW16, true), 48, 24},
        VideoCase{"ColourBin3HardwareRaw8", "CCameraK51MC_Pro", SyncShot(240, 160, 3, RAW8, true), 32, 10},
        VideoCase{"ColourBin4HardwareRaw8", "CCameraK51MC_Pro", SyncShot(160, 120, 4, RAW8, true), 40, 20},
        VideoCase{"ColourBin2SoftRgb24", "CCameraK51MC_Pro", SyncShot(320, 240, 2, RGB24, false), 0, 0},
        VideoCase{"ColourBin1Y8", "CCameraK51MC_Duo", SyncShot(320, 240, 1, Y8, false), 256, 128}),
    [](const ::testing::TestParamInfo<VideoCase> &i) { return std::string(i.param.name); });

// A full-frame 16-bit snap arrives whole.
TEST(SyncApi, K51FullFrameSnap) {
    ApiRig rig("CCameraK51MM_Pro");
    ASSERT_TRUE(rig.opened);
    const orq::test::Shot s = SyncShot(6248, 4176, 1, RAW16, false);
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, 1, RAW16), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    std::vector<uint8_t> image(ImageBytes(s));
    ASSERT_EQ(rig.SnapLargeFrame(image.data(), image.size(), 10000), Success);
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    EXPECT_EQ(fmt.originX, 0);
    EXPECT_EQ(fmt.originY, 0);
    EXPECT_TRUE(SamplesAreOneFrame(*rig.sim, image.data(), 6248, 4176, {1u, 17u, 2000u, 4159u, 4175u}));
}

// ---- Long exposures ------------------------------------------------------------------------------------

class K51Long : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    }
    // Times (ms after the first write of FPGA register 11) of the writes that set a sensor
    // register to a value, and of the changes of an FPGA bit.
    std::vector<uint32_t> SensorWrites(uint16_t reg, uint16_t value) const {
        std::vector<uint32_t> v;
        const auto start = Start();
        for (const auto &w : rig.sim->WriteTrace())
            if (w.space == sim::RegisterSpace::Sensor8 && w.reg == reg && w.value == value && w.time >= start)
                v.push_back(Ms(w.time - start));
        return v;
    }
    std::vector<std::pair<uint32_t, bool>> BitChanges(uint8_t reg, int bit) const {
        std::vector<std::pair<uint32_t, bool>> v;
        const auto start = Start();
        bool last = false;
        for (const auto &w : rig.sim->WriteTrace()) {
            if (w.space != sim::RegisterSpace::Fpga || w.reg != reg || w.time < start) continue;
            const bool on = (w.value >> bit) & 1;
            if (v.empty() || on != last) v.emplace_back(Ms(w.time - start), on);
            last = on;
        }
        return v;
    }
    int Requests(uint8_t request) const {
        int n = 0;
        for (const auto &r : rig.sim->RequestLog()) n += r.request == request;
        return n;
    }

    ApiRig rig{"CCameraK51MM_Pro"};

private:
    std::chrono::steady_clock::time_point Start() const {
        for (const auto &w : rig.sim->WriteTrace())
            if (w.space == sim::RegisterSpace::Fpga && w.reg == 11) return w.time;
        return {};
    }
    static uint32_t Ms(std::chrono::steady_clock::duration d) {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
};

// 1001 ms: the gate is held for the exposure, so the wait ends about 801 ms in, before the two
// closing pauses of 100 ms: the hold register goes to 5 at the sixth 100 ms step, and the marks
// at steps 8 and 10 (register 25 bit 0, register 11 bit 4) never come (the one at step 8 would
// stand a millisecond before the close clears it); the closing steps still run. The steps are sleeps measured against the wait: on a
// busy machine late sleeps can use up the wait before its sixth step, which then rightly writes
// no hold. A few snaps are taken until one runs on time; every snap must keep the order.
TEST_F(K51Long, SnapOf1001MsWritesTheHoldAtItsMark) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1001000, 0), Success);
    std::vector<uint8_t> image(320 * 240);
    bool heldDuringTheWait = false;
    for (int attempt = 0; attempt < 5 && !heldDuringTheWait; ++attempt) {
        SCOPED_TRACE(attempt);
        rig.sim->ClearWriteTrace();
        const uint64_t pulsesBefore = rig.sim->Stats().syncPulses;
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(8000), EXP_SUCCESS);
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);

        const auto expBit = BitChanges(11, 0);
        ASSERT_GE(expBit.size(), 2u);
        EXPECT_TRUE(expBit[0].second);
        EXPECT_FALSE(expBit[1].second);
        EXPECT_TRUE(orq::test::HeldFor(expBit[1].first - expBit[0].first, 1001, orq::test::GateHostDelayMs(*rig.sim)));
        for (uint32_t at : SensorWrites(0x1EE, 5)) {
            if (at >= expBit[1].first) continue;  // the stop at the end holds the output again
            EXPECT_GE(at, 550u);                   // the sixth step begins 600 ms in
            heldDuringTheWait = true;
        }
        // Registers 11 bit 4 and 25 bit 0 are never set: their marks lie beyond the wait.
        for (const auto &c : BitChanges(11, 4)) EXPECT_FALSE(c.second);
        for (const auto &c : BitChanges(25, 0)) EXPECT_FALSE(c.second);
        EXPECT_EQ(rig.sim->Stats().syncPulses - pulsesBefore, 1u);
    }
    EXPECT_TRUE(heldDuringTheWait);
}

TEST_F(K51Long, OnePulseThenNoneOnTheNextExposure) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::vector<uint8_t> image(320 * 240);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()),
                                  static_cast<int32_t>(orq::test::Deadline(5000))),
                  Success)
            << i;
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().syncPulses, 1u);
}

// A camera that never reports itself synchronised gets exactly five pulses; the snap fails.
TEST_F(K51Long, SyncThatNeverComesFailsAfterFivePulses) {
    rig.sim->SetSyncPulsesNeeded(6);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(8000), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().syncPulses, 5u);
    EXPECT_EQ(rig.sim->Stats().framesSent, 0u);
}

TEST_F(K51Long, ShortLongFrameIsReloadedOnce) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 1);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(8000), EXP_SUCCESS);
    EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
    EXPECT_EQ(Requests(0xFD), 0);
}

// Four short frames: three reloads, then the GPIF status is read, the device reset and the snap
// fails.
TEST_F(K51Long, FourShortFramesExhaustTheReloads) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1100000, 0), Success);
    rig.sim->SetGpifStatus(0x2A);
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 4);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(10000), EXP_FAILED);
    EXPECT_EQ(rig.sim->Stats().framesResent, 3u);
    EXPECT_EQ(Requests(0xFD), 1);
    EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
}

// ---- Faults in video ------------------------------------------------------------------------------------

class SyncFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SyncFaults, RecoverCleanly) {
    ApiRig rig("CCameraK51MC_Duo");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 10000));
    GetParam().run(rig);
}

INSTANTIATE_TEST_SUITE_P(K51, SyncFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orq::sync::test
