// The cooled-camera base: cooler drive, set-point ramp, regulation steps and thread, fan and
// heater, its control answers, and a regulation run against the simulated cooler.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sdk/core/CCameraCool.h"
#include "sim/SimBus.h"
#include "support/FakeUsb.h"
#include "support/TestCamera.h"

namespace {

using namespace orq::test;
using RegWrites = std::vector<std::pair<uint16_t, uint16_t>>;

// The regulation clock of the tests: model time that only the regulation thread's sleeps move
// on, up to a limit the test sets; a sleep past the limit waits (in short real steps) until the
// limit moves or the thread is told to stop.
class ModelClock {
public:
    uint64_t Now() const { return ms_.load(); }
    // Moves time by hand for tests that call PIDStep themselves. It does not look at the limit, so
    // it returns at once.
    void Advance(uint64_t ms) { ms_ += ms; }
    // The limit is an absolute model time, not a duration. A sleeper polls it, so raising it
    // releases a held thread without further signalling.
    void RunUntil(uint64_t ms) { limit_ = ms; }
    void Sleep(uint32_t ms, const orq::ThreadCtrl &thread) {
        // The time is added before the wait, so Now() can stand past the limit by up to one whole
        // sleep. A sleep that ends exactly on the limit returns, because the loop waits only while
        // the time is greater.
        ms_ += ms;
        while (ms_.load() > limit_.load() && thread.IsRunning()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Waits (bounded, in real time) until the model time has reached ms.
    bool WaitFor(uint64_t ms) const {
        // Real time bounds the wait, so a regulation thread that has stopped or hangs gives false
        // here instead of blocking the test run.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ms_.load() < ms)
            if (std::chrono::steady_clock::now() > end) return false;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
    }

private:
    // Starts at 1 rather than 0, so that RunUntil(0) holds the thread in its first sleep. The
    // limits written out in the thread tests count this 1.
    std::atomic<uint64_t> ms_{1};
    // With no limit set, sleeps return at once and the regulation thread runs through model time
    // as fast as it can.
    std::atomic<uint64_t> limit_{UINT64_MAX};
};

// A cooled model with the smallest slot bodies.
class CoolCamera : public CCameraCool {
public:
    // The short name is the model name without its first four characters, "QVX ", so a model
    // passed here must be at least that long.
    explicit CoolCamera(const char *model = "QVX ORQK43MM Pro") {
        CreateDevice();
        szModelName = model;
        szShortName = model + 4;
        iPID = kTestCameraPid;
        iVID = orq::kVendorID;
    }
    bool InitCamera() override { return true; }
    bool SetResolution(int, int, int, int) override { return true; }
    bool SetStartPos(int, int) override { return true; }
    StartPoint AlignStart(int, int) const override { return {iStartX, iStartY}; }
    bool SetGain(int, bool) override { return true; }
    bool SetWhiteBalance(int, int, bool) override { return true; }
    bool SetExp(uint64_t, bool) override { return true; }
    bool GetImage(uint8_t *, int, int) override { return false; }

    // The clock is captured by reference and must outlive the camera's thread. The thread's
    // control goes along to Sleep, so that a stop request also ends a sleep held at the limit;
    // without it, closing a held camera would wait for the limit to move.
    void UseModelClock(ModelClock &clock) {
        SetRegulationClock([&clock] { return clock.Now(); },
                           [this, &clock](uint32_t ms) { clock.Sleep(ms, AutoTempCtrl); });
    }
};

// A cooled camera open on a fake device with controller firmware 0x32.
class Cooling : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before Open, which asks for the firmware version; the version is the second
        // byte of the reply.
        dev->SetReply(0xAD, {'V', 0x32});
        Open(cam);
        cam.UseModelClock(clock);
    }
    // Opens a camera on the fixture's fake device, reads its firmware version and then forgets the
    // traffic so far, so that a test counts just the transfers it causes itself.
    void Open(CoolCamera &c) {
        const uint16_t pids[] = {kTestCameraPid};
        ASSERT_TRUE(c.OpenInstance(orq::kVendorID, pids, 1));
        uint8_t fw = 0;
        c.GetFirmwareVer(fw);
        dev->ClearTransfers();
    }
    // Register writes in the order sent, as pairs of register and value: request 0xBD carries the
    // register in its value field and the data in its index field.
    RegWrites FpgaWrites() {
        RegWrites out;
        for (const Transfer &t : dev->TransfersOf(0xBD)) out.emplace_back(t.value, t.index);
        return out;
    }
    // The DA levels sent to the cooler with request 0xB2, oldest first. An empty list means that
    // the drive was left alone.
    std::vector<uint16_t> Levels() {
        std::vector<uint16_t> out;
        for (const Transfer &t : dev->TransfersOf(0xB2)) out.push_back(t.value);
        return out;
    }
    // The digital sensor's reply for a temperature.
    void SensorAt(float celsius) {
        // The reading is a 12-bit two's complement number of sixteenths of a degree: the low four
        // bits go in the upper half of the first byte, the other eight in the second. For -5 degC,
        // -80 & 0xFFF is 0xFB0, sent as 0x00, 0xFB; 0.5 degC is 8, sent as 0x80, 0x00.
        const int v = static_cast<int>(std::lround(celsius * 16)) & 0xFFF;
        dev->SetReply(0xB3, {static_cast<uint8_t>((v & 0xF) << 4), static_cast<uint8_t>(v >> 4)});
    }
    // Polls in real time for up to 20 seconds, for conditions that the regulation thread brings
    // about. The condition is tested before the first pause, so one that already holds costs
    // nothing.
    bool WaitUntil(const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done())
            if (std::chrono::steady_clock::now() > end) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // camera goes while the clock its thread sleeps on, the device and the bus still exist.
    TempUserFolders folders;
    FakeProvider bus;
    std::shared_ptr<FakeDevice> dev = bus.Attach(kDefaultClass, CameraIdentity(kTestCameraPid, "Port_#0002.Hub_#0001"));
    ModelClock clock;
    CoolCamera cam;
};

// ---- Cooler table and drive -------------------------------------------------------------------

TEST_F(Cooling, ConstructionSetsCoolerFlagAndTableLimits) {
    EXPECT_TRUE(cam.CapFlag(kCapCooler));
    EXPECT_FLOAT_EQ(cam.DA_Min, 40.0f);
    EXPECT_FLOAT_EQ(cam.I_Max, 6.01f);
    EXPECT_FLOAT_EQ(cam.DA_Max, 255.0f);
    EXPECT_FALSE(cam.bCoolerOn);
    // -1 equals no level from 0 to 255, so it cannot be mistaken for a level already sent.
    EXPECT_EQ(cam.iLastDA, -1);
    EXPECT_FALSE(cam.AutoTempCtrl.IsRunningOrBusy());
}

struct InitCoolingCase {
    int level;
    float daMin, iMax;
};

class InitCooling : public Cooling, public ::testing::WithParamInterface<InitCoolingCase> {};

// The chosen row gives both limits: its level becomes DA_Min and its current I_Max. Levels run
// against current, so the lowest level stands for the strongest drive. A request beyond the table
// takes the end row, as 0 gives level 20 and 999 gives level 255.
TEST_P(InitCooling, PicksTheNearestRow) {
    const InitCoolingCase &c = GetParam();
    LogCapture log;
    cam.InitCooling(c.level);
    EXPECT_FLOAT_EQ(cam.DA_Min, c.daMin);
    EXPECT_FLOAT_EQ(cam.I_Max, c.iMax);
    char line[80];
    std::snprintf(line, sizeof line, "[CCameraCool::InitCooling]: DA_Min:%.2f, I_Max:%.2f\n", c.daMin, c.iMax);
    EXPECT_EQ(log.Count(line), 1u) << line;
}

// 45 lies five from both 40 and 50 and answers 50, so the row for 50 comes before the one for 40:
// the table runs from high levels down.
INSTANTIATE_TEST_SUITE_P(Rows, InitCooling,
                         ::testing::Values(InitCoolingCase{40, 40.0f, 6.01f}, InitCoolingCase{60, 60.0f, 5.60f},
                                           InitCoolingCase{45, 50.0f, 5.85f},  // a tie keeps the earlier row
                                           InitCoolingCase{0, 20.0f, 6.40f}, InitCoolingCase{999, 255.0f, 0.0f}));

struct AmpsCase {
    float amps;
    int da;
};

class PowerToDA : public Cooling, public ::testing::WithParamInterface<AmpsCase> {};

TEST_P(PowerToDA, InterpolatesAndClamps) { EXPECT_EQ(cam.PowerToDA(GetParam().amps), GetParam().da); }

// 0.655 A is halfway between 0 A (level 255) and 1.31 A (level 220), which gives 237.5 and is cut
// to 237. The clamp at 40 is the DA_Min set at construction, which InitCooling can move.
INSTANTIATE_TEST_SUITE_P(Currents, PowerToDA,
                         ::testing::Values(AmpsCase{3.0f, 164}, AmpsCase{0.0f, 255}, AmpsCase{1.31f, 220},
                                           AmpsCase{3.005f, 164}, AmpsCase{6.01f, 40},
                                           AmpsCase{7.0f, 40},    // nearest row 20, clamped to DA_Min
                                           AmpsCase{-1.0f, 255},  // nearest row: no current
                                           AmpsCase{5.6f, 60}, AmpsCase{0.655f, 237}));

struct PowerCase {
    int coolerType;
    float percent;
    // The percentage the camera keeps, which is the request held within 0 to 100.
    float stored;
    int level;  // 0xB2 value, or register 38 on cooler type 1
};

class CoolerPower : public Cooling, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(CoolerPower, DrivesTheCoolersDALevel) {
    const PowerCase &c = GetParam();
    cam.iCoolerType = c.coolerType;
    cam.SetCoolerPower(c.percent);
    EXPECT_FLOAT_EQ(cam.fCoolerPower, c.stored);
    if (c.coolerType == 1) {
        EXPECT_TRUE(Levels().empty());
        const RegWrites w = FpgaWrites();
        ASSERT_FALSE(w.empty());
        // Other registers may be written before the level, so the last write is the one compared.
        EXPECT_EQ(w.back(), (std::pair<uint16_t, uint16_t>{38, c.level}));
    } else {
        EXPECT_EQ(Levels(), std::vector<uint16_t>{static_cast<uint16_t>(c.level)});
    }
    EXPECT_EQ(cam.iDA, c.level);
    // The same level again is not sent.
    dev->ClearTransfers();
    // A repeated power may still write other registers, so on the FPGA side just register 38 is
    // ruled out.
    cam.SetCoolerPower(c.percent);
    EXPECT_TRUE(Levels().empty());
    for (const auto &w : FpgaWrites()) EXPECT_NE(w.first, 38);
}

// On type 0 the percentage is a share of I_Max: 50% of 6.01 A is 3.005 A, which PowerToDA turns
// into 164. Type 1 runs the other way, its level rising with power from 14 to 199.
INSTANTIATE_TEST_SUITE_P(Types, CoolerPower,
                         ::testing::Values(PowerCase{0, 50.0f, 50.0f, 164}, PowerCase{0, 100.0f, 100.0f, 40},
                                           PowerCase{0, 0.0f, 0.0f, 255}, PowerCase{0, 250.0f, 100.0f, 40},
                                           PowerCase{0, -5.0f, 0.0f, 255}, PowerCase{1, 50.0f, 50.0f, 92},
                                           PowerCase{1, 100.0f, 100.0f, 199}, PowerCase{1, 0.0f, 0.0f, 14}));

// Bit 7 of register 25 is set at zero power and cleared by any power above it: 0x41 becomes 0xC1
// and then 0x41 again, with the other bits kept. Older firmware gets the DA level alone.
TEST_F(Cooling, PowerSwitchesRegister25OnNewFirmwareOnly) {
    dev->SetFPGAReg(25, 0x41);
    cam.SetCoolerPower(0.0f);
    EXPECT_EQ(dev->FPGAReg(25), 0xC1);  // cooler and fan off, heater bit kept
    cam.SetCoolerPower(30.0f);
    EXPECT_EQ(dev->FPGAReg(25), 0x41);

    dev->SetReply(0xAD, {'V', 0x2F});
    uint8_t fw = 0;
    // The changed reply takes effect once the camera asks for the version again.
    cam.GetFirmwareVer(fw);
    dev->ClearTransfers();
    cam.SetCoolerPower(0.0f);
    EXPECT_TRUE(FpgaWrites().empty());
    EXPECT_EQ(Levels(), std::vector<uint16_t>{255});
}

// ---- Set-point ramp ---------------------------------------------------------------------------

struct RampCase {
    const char *name;
    float start;
    int target;
    uint64_t afterMs;
    float sensor;
    float expected;
};

class Ramp : public ::testing::TestWithParam<RampCase> {};

TEST_P(Ramp, SetPointFollowsTheRampWithinItsLimits) {
    const RampCase &c = GetParam();
    CoolingOfTiming ramp;
    ramp.Init(c.start, c.target, 100000, -1);
    // The cast cuts towards zero, so 5.9 is kept as 5 and -3.7 as -3. The set point itself still
    // moves from the exact start: -3.955 is 0.255 below -3.7.
    EXPECT_EQ(ramp.iStartTemp, static_cast<int>(c.start));
    EXPECT_NEAR(ramp.GetTarget(c.sensor, 100000 + c.afterMs), c.expected, 0.01);
}

// The sensor limits in numbers: at 2 degC the set point is 2 - 3 = -1, at -5 it is -5 - 2 = -7,
// and at -9 the same two degrees would give -11, so the target of -10 holds instead. They do not
// bind at 20 degC, where the second step is already 6.36 below the sensor.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ramp,
    ::testing::Values(RampCase{"FirstStepFasterWhileWarm", 20.0f, -10, 1000, 20.0f, 16.818f},
                      RampCase{"SecondStep", 20.0f, -10, 16000, 20.0f, 13.636f},
                      RampCase{"StaysThreeBelowAWarmSensor", 20.0f, -10, 285000, 2.0f, -1.0f},
                      RampCase{"NeverBelowTheTarget", 20.0f, -10, 2000000, -9.0f, -10.0f},
                      RampCase{"BelowFreezingTwoBelowTheSensor", 0.0f, -10, 1000, -5.0f, -7.0f},
                      RampCase{"SensorAtSixOrColderRampsAtBaseRate", 5.9f, -10, 31000, 5.0f, 2.0f},
                      RampCase{"WithinFifteenMsTheLastSetPoint", 20.0f, -10, 10, 2.0f, 20.0f},
                      RampCase{"StartTruncated", -3.7f, -20, 1000, -3.7f, -3.955f}),
    [](const auto &info) { return std::string(info.param.name); });

// Without Init no ramp is running, and the target comes back whatever the sensor and the time say.
TEST(RampState, InactiveRampAnswersTheTarget) {
    CoolingOfTiming ramp;
    ramp.iTarget = -15;
    EXPECT_FLOAT_EQ(ramp.GetTarget(20.0f, 5000), -15.0f);
}

// ---- Regulation steps -------------------------------------------------------------------------

TEST_F(Cooling, PIDInitClampsTheTargetAndStartsTheRampFromAFreshReading) {
    LogCapture log;
    SensorAt(20.0f);
    cam.PID_init(true, -50.0f);
    EXPECT_TRUE(cam.bCoolerOn);
    EXPECT_EQ(cam.iTargetTemp, -40);
    EXPECT_EQ(dev->TransfersOf(0xB3).size(), 1u);
    EXPECT_EQ(cam.Ramp.iStartTemp, 20);
    EXPECT_EQ(cam.Ramp.iTarget, -40);
    // -200 marks that there is no previous error yet. The first step after PID_init then leaves
    // out the derivative part, which would otherwise be (error + 200) * 0.6 and swamp the output.
    EXPECT_EQ(cam.fLastErr, -200.0f);
    EXPECT_TRUE(log.Contains("p0.20 d0.60"));
    EXPECT_TRUE(log.Contains("Start Temp: 20, Target Temp: -40"));

    dev->ClearTransfers();
    // Switched off, the call stores the clamped target, here the upper limit of 30, but neither
    // reads the sensor nor restarts the ramp.
    cam.PID_init(false, 45.0f);
    EXPECT_FALSE(cam.bCoolerOn);
    EXPECT_EQ(cam.iTargetTemp, 30);
    EXPECT_TRUE(dev->TransfersOf(0xB3).empty());
    EXPECT_EQ(cam.Ramp.iTarget, -40);  // the ramp keeps its last state
}

struct PlausibilityCase {
    const char *name;
    const char *model;
    float first, second;
    bool accepted;
};

class Plausibility : public Cooling, public ::testing::WithParamInterface<PlausibilityCase> {};

// The first reading has nothing before it to be compared with and is taken as it is. The cooler is
// off throughout, so fLastTemp alone shows whether the second was accepted; an ignored reading
// leaves the earlier one in place.
TEST_P(Plausibility, ReadingsThatMoveTooFastAreIgnored) {
    const PlausibilityCase &c = GetParam();
    // The permitted rate depends on the model name, so the name is set before the first step.
    cam.szModelName = c.model;
    cam.PIDStep(nullptr, c.first);
    EXPECT_FLOAT_EQ(cam.fLastTemp, c.first);
    clock.Advance(3580);  // one regulation period
    cam.PIDStep(nullptr, c.second);
    EXPECT_FLOAT_EQ(cam.fLastTemp, c.accepted ? c.second : c.first);
}

// Over the 3.58 s between the steps, 10 degrees is 2.8 degC/s and 0.5 degrees is 0.14 degC/s. The
// second rate passes on the usual model but not on the slow cooler, which still takes 0.3 degrees,
// or 0.08 degC/s.
INSTANTIATE_TEST_SUITE_P(
    Cases, Plausibility,
    ::testing::Values(PlausibilityCase{"TenDegreesIgnored", "QVX ORQK43MM Pro", 10.0f, 20.0f, false},
                      PlausibilityCase{"HalfADegreeTaken", "QVX ORQK43MM Pro", 10.0f, 10.5f, true},
                      PlausibilityCase{"FallingTooFastIgnored", "QVX ORQK43MM Pro", 10.0f, 2.0f, false},
                      PlausibilityCase{"SlowCoolerHalfADegreeIgnored", "QVX ORQK05MC", 10.0f, 10.5f, false},
                      PlausibilityCase{"SlowCoolerSmallChangeTaken", "QVX ORQK05MC", 10.0f, 10.3f, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cooling, StepWhileOffOnlyRecordsTheReading) {
    cam.PIDStep(nullptr, 12.0f);
    EXPECT_FLOAT_EQ(cam.fLastTemp, 12.0f);
    EXPECT_TRUE(Levels().empty());
    EXPECT_FLOAT_EQ(cam.fCoolerPower, 0.0f);
}

TEST_F(Cooling, StepRaisesPowerUntilTheDALevelMoves) {
    SensorAt(20.0f);
    cam.PID_init(true, -10.0f);
    // The ramp answers its last set point until some time has passed since it started. Without
    // this advance the error would be zero and the power would not move.
    clock.Advance(3580);
    cam.PIDStep(nullptr, 20.0f);
    // Set point 16.82: error -3.18, output -0.636 points; one round reaches DA 253.
    EXPECT_NEAR(cam.fErr, -3.182f, 1e-3);
    // The output is subtracted from the power, so a negative error raises it: 0 + 0.2 * 3.182 =
    // 0.636%. That is 0.038 A of 6.01 A, which interpolates to 253.98 and is cut to 253.
    EXPECT_NEAR(cam.fCoolerPower, 0.636f, 1e-3);
    EXPECT_EQ(Levels(), std::vector<uint16_t>{253});
    EXPECT_EQ(cam.iDA, 253);
}

TEST_F(Cooling, StepTakesManyRoundsWhenSmallChangesKeepTheLevel) {
    SensorAt(20.0f);
    cam.PID_init(true, -10.0f);
    cam.SetCoolerPower(40.0f);  // DA 181: the table's steep part, many small steps per level
    dev->ClearTransfers();
    cam.fLastErr = -1.0f;       // a previous error of -1: D = (e - (-1)) * 0.6
    clock.Advance(3580);
    cam.PIDStep(nullptr, 20.0f);
    const std::vector<uint16_t> levels = Levels();
    // The drive is sent when its level changes, so rounds that keep the level leave no transfer. A
    // lower level means more power.
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_LT(levels[0], 181);
    EXPECT_GT(cam.fCoolerPower, 40.0f);
}

// A stop during the rounds ends them after the power change in progress, even where that change
// has not moved the drive level yet.
TEST_F(Cooling, StepRoundsEndWhenTheThreadStops) {
    SensorAt(20.0f);
    cam.PID_init(true, -10.0f);
    cam.SetCoolerPower(40.0f);
    dev->ClearTransfers();
    // The proportional part is 0.2 * -3.182 = -0.636 and the derivative part 0.6 * (-3.182 +
    // 4.157) = 0.585, which nearly cancel.
    cam.fLastErr = -4.157f;  // error about -3.18: an output of some -0.05 points per round
    clock.Advance(3580);
    // The step reads the flag as "still running", so false tells it to end. A null pointer, as in
    // the other tests, means there is no thread to ask.
    const std::atomic<bool> stopped{false};
    cam.PIDStep(&stopped, 20.0f);
    ASSERT_LT(std::fabs(cam.fOut), 0.2f);
    EXPECT_NEAR(cam.fCoolerPower, 40.0f - cam.fOut, 1e-4);  // one round only
    EXPECT_TRUE(Levels().empty());
}

TEST_F(Cooling, StepInsideTheDeadBandMovesPowerOnce) {
    SensorAt(-10.0f);
    cam.PID_init(true, -10.0f);
    cam.SetCoolerPower(60.0f);
    dev->ClearTransfers();
    clock.Advance(3580);
    cam.PIDStep(nullptr, -9.8f);  // set point -10: error -0.2
    // 0.2 * -0.2 = -0.04, with no derivative part because no error has been recorded since
    // PID_init.
    EXPECT_NEAR(cam.fOut, -0.04f, 1e-4);
    EXPECT_NEAR(cam.fCoolerPower, 60.04f, 1e-3);
    // So small a change may or may not cross into the next level, so one transfer or none is
    // right.
    EXPECT_LE(Levels().size(), 1u);
}

TEST_F(Cooling, StepWaitsWhileAWarmSensorIsAlreadyCoolingFast) {
    SensorAt(10.0f);
    cam.PID_init(true, -10.0f);
    cam.SetCoolerPower(50.0f);
    // Gives the next step a reading to measure the rate from. The power is noted after it, so any
    // change this step makes does not count.
    cam.PIDStep(nullptr, 10.0f);
    const float power = cam.fCoolerPower;
    dev->ClearTransfers();
    clock.Advance(3580);
    cam.PIDStep(nullptr, 9.0f);  // -0.28 degC/s
    EXPECT_FLOAT_EQ(cam.fLastTemp, 9.0f);
    EXPECT_FLOAT_EQ(cam.fCoolerPower, power);
    EXPECT_TRUE(Levels().empty());
}

TEST_F(Cooling, StepAtFullPowerDoesNotPushFurther) {
    SensorAt(25.0f);
    cam.PID_init(true, -40.0f);
    // Full power already sits at DA_Min, and the sensor far above the set point asks for still
    // more.
    cam.SetCoolerPower(100.0f);
    dev->ClearTransfers();
    clock.Advance(3580);
    cam.PIDStep(nullptr, 25.0f);
    EXPECT_FLOAT_EQ(cam.fCoolerPower, 100.0f);
    EXPECT_TRUE(Levels().empty());
}

// ---- Regulation thread ------------------------------------------------------------------------

TEST_F(Cooling, ThreadMeasuresOnItsScheduleAndAnswersFromItsCache) {
    SensorAt(-5.0f);
    // A value the sensor would not give, so an answer of 11 can only come from the cache.
    cam.fTemperature = 11.0f;
    clock.RunUntil(0);  // held in its first sleep
    ASSERT_TRUE(cam.StartAutoTempThr());
    ASSERT_TRUE(WaitUntil([&] { return cam.AutoTempCtrl.IsBusy(); }));
    EXPECT_FLOAT_EQ(cam.GetTemperature(), 11.0f);
    EXPECT_TRUE(dev->TransfersOf(0xB3).empty());

    // 200 ms start, then a step; readings 200 ms and 1990 ms after it.
    clock.RunUntil(1 + 200 + 200);
    ASSERT_TRUE(WaitUntil([&] { return dev->TransfersOf(0xB3).size() == 1; }));
    EXPECT_FLOAT_EQ(cam.GetTemperature(), -5.0f);
    // 1 is the clock's start and 200 the thread's first sleep; the last 5 ms are slack past the
    // moment the reading is due.
    clock.RunUntil(1 + 200 + 1990 + 5);
    ASSERT_TRUE(WaitUntil([&] { return dev->TransfersOf(0xB3).size() == 2; }));
    // A period lasts 3580 ms, so the third reading is the first one of the second period, again
    // 200 ms into it.
    clock.RunUntil(1 + 200 + 3580 + 200 + 5);
    ASSERT_TRUE(WaitUntil([&] { return dev->TransfersOf(0xB3).size() == 3; }));
    EXPECT_EQ(dev->TransfersOf(0xB3).size(), 3u);  // GetTemperature made none of them

    cam.CloseCamera();
    EXPECT_FALSE(cam.AutoTempCtrl.IsRunningOrBusy());
}

TEST_F(Cooling, CloseStopsTheThreadWhichTurnsTheCoolerOff) {
    LogCapture log;
    SensorAt(15.0f);
    // The cooler needs some drive for its switching off to show. Regulation is not on, so the
    // steps just record readings and leave the 70% alone.
    cam.SetCoolerPower(70.0f);
    ASSERT_TRUE(cam.StartAutoTempThr());
    // Long enough for more than five regulation periods to pass before the stop.
    ASSERT_TRUE(clock.WaitFor(20000));
    dev->ClearTransfers();
    cam.CloseCamera();
    EXPECT_FALSE(cam.AutoTempCtrl.IsRunningOrBusy());
    EXPECT_FLOAT_EQ(cam.fCoolerPower, 0.0f);
    EXPECT_EQ(cam.iLastDA, 255);
    EXPECT_TRUE(log.Contains("Thread AutoTemp start!"));
    EXPECT_TRUE(log.Contains("Thread AutoTemp Exit! Cooler is turned off"));
    EXPECT_TRUE(log.Contains("AutoTempThr wait >"));
    EXPECT_TRUE(log.Contains("AutoTempThr wait <"));
    // Stopped: a temperature query measures again (on a closed device it keeps the value).
    cam.fTemperature = 3.0f;
    EXPECT_FLOAT_EQ(cam.GetTemperature(), cam.IsOpen() ? 15.0f : 3.0f);
}

TEST_F(Cooling, ThreadOnThePlatformClockStopsOnClose) {
    // Without UseModelClock this camera keeps its default clock, so the thread's sleeps are real
    // ones.
    CoolCamera real;
    Open(real);
    ASSERT_TRUE(real.StartAutoTempThr());
    ASSERT_TRUE(WaitUntil([&] { return real.AutoTempCtrl.IsBusy(); }));
    real.CloseCamera();
    EXPECT_FALSE(real.AutoTempCtrl.IsRunningOrBusy());
    // No power was ever set here, so 255 in place of the initial -1 shows that the thread drove
    // the cooler off on its way out.
    EXPECT_EQ(real.iLastDA, 255);
}

TEST_F(Cooling, DestructionStopsTheThreadFirst) {
    LogCapture log;
    auto owned = std::make_unique<CoolCamera>();
    Open(*owned);
    owned->UseModelClock(clock);
    // Holds the thread in its first sleep, so the destructor has to stop it there rather than find
    // it finished.
    clock.RunUntil(0);
    ASSERT_TRUE(owned->StartAutoTempThr());
    ASSERT_TRUE(WaitUntil([&] { return owned->AutoTempCtrl.IsBusy(); }));
    owned.reset();
    const auto lines = log.Lines();
    const auto at = [&](const char *text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    ASSERT_NE(at("~CCameraCool"), lines.end());
    ASSERT_NE(at("Thread AutoTemp Exit!"), lines.end());
    // The destructor's own line is logged before the thread's last one, so the thread ended during
    // destruction, while the camera could still send the off level checked next.
    EXPECT_LT(at("~CCameraCool"), at("Thread AutoTemp Exit!"));
    EXPECT_EQ(Levels(), std::vector<uint16_t>{255});
}

TEST_F(Cooling, ScaledRegulationClockRunsFasterThanRealTime) {
    CoolCamera scaled;
    scaled.SetRegulationTimeScale(1000.0f);
    const uint64_t t0 = scaled.RegulationTick();
    scaled.RegulationSleep(3000);  // about 3 ms of real time
    EXPECT_GE(scaled.RegulationTick() - t0, 3000u);
    scaled.SetRegulationTimeScale(1.0f);  // back on the platform clock
    // A new starting tick is needed, because the scaled clock and the platform clock do not share
    // a time base.
    const uint64_t p0 = scaled.RegulationTick();
    scaled.RegulationSleep(2);
    EXPECT_GE(scaled.RegulationTick() - p0, 2u);
    EXPECT_LT(scaled.RegulationTick() - p0, 1000000u);
}

// ---- Fan and anti-dew heater ------------------------------------------------------------------

TEST_F(Cooling, FanSwitchesBit7OfRegister25) {
    // Bit 7 is inverted: set means that the fan is off. Switching it on turns 0xC0 into 0x40 and
    // leaves the heater's bit 6 alone.
    dev->SetFPGAReg(25, 0xC0);
    EXPECT_FALSE(cam.GetFanOn());
    EXPECT_TRUE(cam.SetFanOn(true));
    EXPECT_EQ(dev->FPGAReg(25), 0x40);
    EXPECT_TRUE(cam.GetFanOn());
    EXPECT_TRUE(cam.SetFanOn(false));
    EXPECT_EQ(dev->FPGAReg(25), 0xC0);

    cam.bCapFlags[kCapCooler] = 0;  // no cooler board: no fan switch
    dev->ClearTransfers();
    EXPECT_FALSE(cam.SetFanOn(true));
    EXPECT_TRUE(FpgaWrites().empty());
}

struct HeaterCase {
    int heaterType;
    bool on;
    RegWrites writes;
};

class HeaterSwitch : public Cooling, public ::testing::WithParamInterface<HeaterCase> {};

TEST_P(HeaterSwitch, SwitchesBit6AndThePowerStage) {
    const HeaterCase &c = GetParam();
    cam.iHeaterType = c.heaterType;
    dev->SetFPGAReg(25, 0x80);
    EXPECT_TRUE(cam.SetAntiDewHeater(c.on));
    // The comparison covers order as well: types 2 and 3 write register 42 before register 25,
    // types 0 and 1 write register 25 alone. Switching off writes 0x80 even though the register
    // already holds it.
    EXPECT_EQ(FpgaWrites(), c.writes);
    EXPECT_EQ(cam.GetLensHeat(), c.on ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, HeaterSwitch,
    ::testing::Values(HeaterCase{0, true, {{25, 0xC0}}}, HeaterCase{1, false, {{25, 0x80}}},
                      HeaterCase{2, true, {{42, CCameraCool::kHeaterEnableValue}, {25, 0xC0}}},
                      HeaterCase{3, false, {{42, 0}, {25, 0x80}}}));

TEST_F(Cooling, LensHeatReportsAConflictWithTheWarmUpStage) {
    LogCapture log;
    cam.iHeaterType = 2;
    // Bit 6 says that the heater is on while register 42 says that its power stage is off. The
    // mismatch is logged, and the answer still follows bit 6.
    dev->SetFPGAReg(25, 0x40);
    dev->SetFPGAReg(42, 0);
    EXPECT_EQ(cam.GetLensHeat(), 1);
    EXPECT_TRUE(log.Contains("Heater Power Control Conflict with Warm UP."));
    log.Clear();
    dev->SetFPGAReg(42, CCameraCool::kHeaterEnableValue);
    EXPECT_EQ(cam.GetLensHeat(), 1);
    EXPECT_FALSE(log.Contains("Conflict"));
}

// ---- Controls ---------------------------------------------------------------------------------

TEST_F(Cooling, CoolerControlsAnswerSuccessAndReadBack) {
    SensorAt(18.0f);
    int32_t value = -1, autoOn = -1;
    EXPECT_EQ(cam.SetControlValue(TargetTemp, -15, false), Success);
    EXPECT_EQ(cam.iTargetTemp, -15);
    EXPECT_FALSE(cam.bCoolerOn);
    EXPECT_TRUE(dev->TransfersOf(0xB3).empty());  // off: only the set point is stored

    EXPECT_EQ(cam.SetControlValue(CoolerOn, 1, false), Success);
    EXPECT_TRUE(cam.bCoolerOn);
    EXPECT_EQ(cam.Ramp.iStartTemp, 18);
    EXPECT_EQ(cam.GetControlValue(CoolerOn, &value, &autoOn), Success);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(autoOn, 0);

    SensorAt(12.0f);
    // -60 is clamped to -40 and still answers Success. The new ramp starts from a fresh reading,
    // 12, not from the 18 of the first one.
    EXPECT_EQ(cam.SetControlValue(TargetTemp, -60, false), Success);  // on: the ramp restarts
    EXPECT_EQ(cam.Ramp.iStartTemp, 12);
    EXPECT_EQ(cam.GetControlValue(TargetTemp, &value, &autoOn), Success);
    EXPECT_EQ(value, -40);

    cam.SetCoolerPower(49.9f);
    EXPECT_EQ(cam.GetControlValue(CoolPowerPerc, &value, &autoOn), Success);
    // The fraction is cut, not rounded: 49.9 reads back as 49.
    EXPECT_EQ(value, 49);

    EXPECT_EQ(cam.SetControlValue(CoolerOn, 0, false), Success);
    EXPECT_FALSE(cam.bCoolerOn);
    EXPECT_FLOAT_EQ(cam.fCoolerPower, 0.0f);
    EXPECT_EQ(Levels().back(), 255);
}

TEST_F(Cooling, FanAndHeaterControls) {
    int32_t value = -1, autoOn = -1;
    dev->SetFPGAReg(25, 0x80);
    EXPECT_EQ(cam.SetControlValue(FanOn, 1, false), Success);
    EXPECT_EQ(dev->FPGAReg(25), 0x00);
    EXPECT_EQ(cam.GetControlValue(FanOn, &value, &autoOn), Success);
    EXPECT_EQ(value, 1);
    // Any value but 0 should count as on, and it reads back as 1 rather than as the 5 that was
    // set.
    EXPECT_EQ(cam.SetControlValue(AntiDewHeater, 5, false), Success);
    EXPECT_EQ(cam.GetControlValue(AntiDewHeater, &value, &autoOn), Success);
    EXPECT_EQ(value, 1);
    // Register failures do not change the answer.
    dev->FailRequest(0xBD);
    EXPECT_EQ(cam.SetControlValue(FanOn, 0, false), Success);
}

// Controls the cooled base does not own behave as on any camera; the cooler's power is read-only.
TEST_F(Cooling, OtherControlsGoToTheBase) {
    int32_t value = -1, autoOn = -1;
    EXPECT_EQ(cam.SetControlValue(Flip, 3, false), Success);
    EXPECT_TRUE(cam.bFlipRow);
    EXPECT_TRUE(cam.bFlipColumn);
    // Out of range is not an error here: 500 is accepted and held at the limit of 160.
    EXPECT_EQ(cam.SetControlValue(AutoExpTargetBrightness, 500, false), Success);
    ASSERT_EQ(cam.GetControlValue(AutoExpTargetBrightness, &value, &autoOn), Success);
    EXPECT_EQ(value, 160);
    EXPECT_EQ(cam.SetControlValue(99, 1, false), BadControlType);
    EXPECT_EQ(cam.GetControlValue(99, &value, &autoOn), BadControlType);
    const float power = cam.fCoolerPower;
    EXPECT_EQ(cam.SetControlValue(CoolPowerPerc, 50, false), BadControlType);
    EXPECT_EQ(cam.fCoolerPower, power);
}

// ---- Regulation against the simulated cooler --------------------------------------------------

TEST(CoolingSimulated, RegulationConvergesOnTheTargetFollowingTheRamp) {
    TempUserFolders folders;
    ModelClock clock;
    orq::sim::SimBus bus;
    orq::sim::SimCameraConfig config;
    config.productId = kTestCameraPid;
    config.ambientC = 20.0;
    config.coolingDeltaC = 35.0;
    config.thermalTimeConstantMs = 60000;
    // The simulated sensor cools in the same model time that the regulation sleeps through. On
    // real time it would hardly move while the regulation ran through its 40 minutes.
    config.thermalClockMs = [&clock] { return static_cast<double>(clock.Now()); };
    auto sim = bus.Attach(config);
    ASSERT_TRUE(sim);

    CoolCamera cam;
    const uint16_t pids[] = {kTestCameraPid};
    ASSERT_TRUE(cam.OpenInstance(orq::kVendorID, pids, 1));
    uint8_t fw = 0;
    ASSERT_TRUE(cam.GetFirmwareVer(fw));
    cam.UseModelClock(clock);
    constexpr int kTarget = -5;

    // As a cooled model's InitCamera does, then the caller switches the cooler on. The test
    // lets the model time run in 30-s slices and looks at the cooler between them.
    clock.RunUntil(0);
    // The thread starts but stays in its first sleep, so no step runs between the three calls
    // below.
    ASSERT_TRUE(cam.StartAutoTempThr());
    cam.SetCoolerPower(0.0f);
    // Stores just the target. The ramp starts when CoolerOn is set, from the reading taken then.
    cam.PID_init(false, static_cast<float>(kTarget));
    ASSERT_EQ(cam.SetControlValue(CoolerOn, 1, false), Success);

    float lowestSetPoint = 100.0f;
    double lowest = 100.0;
    double belowSetPoint = 0.0;  // the furthest the sensor went below the ramp's set point
    double at10min = 0.0;
    for (uint64_t t = 30000; t <= 40 * 60000; t += 30000) {
        clock.RunUntil(t);
        // Returns once the model time has reached t; it may be past it by the rest of the sleep in
        // progress.
        ASSERT_TRUE(clock.WaitFor(t));
        float setPoint;
        {
            // The regulation thread moves the ramp, so its set point is read under the camera's
            // lock, and the scope gives the lock back at once.
            orq::platform::LockGuard lk(cam.csCool);
            setPoint = cam.Ramp.fLastTarget;
        }
        const double now = sim->Temperature();
        lowestSetPoint = std::min(lowestSetPoint, setPoint);
        lowest = std::min(lowest, now);
        // Positive when the sensor is colder than the set point. While it is warmer the difference
        // is negative and the maximum stays as it was.
        belowSetPoint = std::max(belowSetPoint, setPoint - now);
        // Ten minutes is a whole number of 30-second slices, the twentieth, so this equality is
        // met exactly once.
        if (t == 10 * 60000) at10min = now;
    }
    const double final = sim->Temperature();
    // Read before CloseCamera, which sets the power to zero.
    const float power = cam.fCoolerPower;
    cam.CloseCamera();

    EXPECT_GE(lowestSetPoint, static_cast<float>(kTarget));  // the ramp never asks for less
    EXPECT_LT(belowSetPoint, 1.5);          // the sensor is never pulled far past the ramp
    EXPECT_NEAR(at10min, kTarget, 1.0);     // there after 10 minutes (the ramp takes about 5)
    EXPECT_NEAR(final, kTarget, 0.5);       // and settled
    EXPECT_GT(lowest, kTarget - 2.0);       // without a deep undershoot
    // Holding the target takes a steady share of the power. At either end of the range the cooler
    // would be off or saturated instead of regulating.
    EXPECT_GT(power, 50.0f);
    EXPECT_LT(power, 100.0f);
    // Closing turned the cooler off.
    EXPECT_EQ(sim->Cooler().daLevel, 255);
    EXPECT_DOUBLE_EQ(sim->Cooler().power, 0.0);
}

}  // namespace
