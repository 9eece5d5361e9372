// Camera modes, trigger outputs, soft trigger and guide pulses, against the simulated camera and
// through the exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sim/SimBus.h"
#include "sim/SimTrigger.h"
#include "support/LogCapture.h"
#include "unit/RegisteredSimRig.h"

namespace {

using namespace orq::test;
using orq::sim::RegisterSpace;
using orq::sim::RegisterWrite;

// Drives the exports, and in places the driver object itself, then judges the result by what
// reached the simulated camera. A Rig joins the two: cam is the driver under test, sim the device,
// and Rig::kId the id the exports are called with. Evidence comes from the latched FPGA registers,
// the request log (reads and writes), the write trace, and the trigger and guide logs. The logs
// accumulate, so a test that compares a whole log clears it after its set-up and before the calls
// it judges.
constexpr uint8_t kReqFPGARead = 0xBC;
constexpr uint8_t kReqFPGAWrite = 0xBD;
constexpr uint8_t kReqGuideOn = 0xB0;
constexpr uint8_t kReqGuideOff = 0xB1;

// A driver with or without a trigger capture thread; counts how often the exposure is programmed.
class TriggerCamera : public TestCamera {
public:
    explicit TriggerCamera(const Options &opt) : TestCamera(opt) {}
    // Read at call time, so a test can switch it after the rig has built the camera.
    bool HasTriggerCapture() const override { return servesTrigger; }
    bool SetExp(uint64_t us, bool autoExp) override {
        ++expProgrammed;
        // Taken before the base class runs, so a test can tell whether the driver had already
        // stored the new mode when it programmed the exposure for it.
        modeAtExp = iCameraMode.load();
        return TestCamera::SetExp(us, autoExp);
    }
    bool servesTrigger = true;
    std::atomic<int> expProgrammed{0};
    std::atomic<int> modeAtExp{-1};  // the camera mode when the exposure was last programmed
};

using Rig = RegisteredSimRig<TriggerCamera>;

orq::sim::SimCameraConfig WithCapability(uint8_t capability) {
    orq::sim::SimCameraConfig c;
    c.capability = capability;
    return c;
}

std::vector<int32_t> SupportList(int32_t id) {
    // Room for the seven modes 0 to 6 and the closing -1. The fill value 99 is neither a mode nor
    // the end mark, so an entry the export leaves unwritten shows up in the comparison. Without a
    // -1 the loop returns all eight entries, which matches no expected list.
    int32_t modes[8];
    std::fill(std::begin(modes), std::end(modes), 99);
    EXPECT_EQ(ORQGetCameraSupportMode(id, modes), Success);
    std::vector<int32_t> list;
    for (int32_t m : modes) {
        list.push_back(m);
        if (m == -1) break;
    }
    return list;
}

// FPGA register writes of the trace, register and value, in order.
std::vector<std::pair<uint16_t, uint16_t>> FpgaWrites(const std::vector<RegisterWrite> &trace) {
    std::vector<std::pair<uint16_t, uint16_t>> w;
    for (const RegisterWrite &r : trace)
        if (r.space == RegisterSpace::Fpga) w.emplace_back(r.reg, r.value);
    return w;
}

// Values written to one register, in order and with repeats kept, so a change made in two steps
// can be told from a single write.
std::vector<uint16_t> ValuesOf(const std::vector<RegisterWrite> &trace, uint16_t reg) {
    std::vector<uint16_t> v;
    for (const auto &[r, value] : FpgaWrites(trace))
        if (r == reg) v.push_back(value);
    return v;
}

// ---- Which modes a camera offers ------------------------------------------------------------------

struct SupportCase {
    const char *name;
    uint8_t capability;
    bool servesTrigger;
    std::vector<int32_t> modes;  // as listed, ending in -1
};

class SupportedModes : public ::testing::TestWithParam<SupportCase> {};

// The capability option of a simulated camera's entry ("<name>@cap=N") reaches the driver.
TEST(SupportedModesFromCameraList, CapabilityOptionOffersTriggerModes) {
    const auto entries = orq::sim::ParseCameraEntries("ORQK28MC@cap=200", nullptr);
    ASSERT_EQ(entries.size(), 1u);
    orq::sim::SimCameraConfig config = orq::sim::ConfigForEntry(entries[0]);
    config.personality = orq::sim::DefaultPersonality();
    Rig rig(config);
    // 200 lies above 192, the first value that offers both trigger groups, so the full list is
    // expected.
    EXPECT_EQ(SupportList(Rig::kId), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, -1}));
}

TEST_P(SupportedModes, ListAndAcceptance) {
    const SupportCase &c = GetParam();
    Rig rig(WithCapability(c.capability));
    rig.cam->servesTrigger = c.servesTrigger;
    EXPECT_EQ(SupportList(Rig::kId), c.modes);
    // Exactly the listed modes are accepted; every other one, and anything beyond 6, is refused.
    for (int32_t mode : {0, 1, 2, 3, 4, 5, 6, 7, -1, 1000}) {
        // The search stops before the last element, so the closing -1 is not taken for a mode.
        // With {0, -1}, looking for -1 runs to that end position, listed is false, and
        // UnsupportedMode is expected.
        const bool listed = std::find(c.modes.begin(), c.modes.end() - 1, mode) != c.modes.end() - 1;
        EXPECT_EQ(ORQSetCameraMode(Rig::kId, mode), listed ? Success : UnsupportedMode) << "mode " << mode;
        // A value outside the modes tried, so a getter that reports Success without writing is
        // noticed.
        int32_t now = -5;
        ASSERT_EQ(ORQGetCameraMode(Rig::kId, &now), Success);
        if (listed) {
            EXPECT_EQ(now, mode);
        }
    }
}

// The pairs 159/160 and 191/192 hold both edges of the group A range: 159 offers the normal mode
// alone, 160 to 191 add modes 1 to 3, and 192 adds 4 to 6. The variant rows expect no trigger
// modes, and the last row shows that the capability byte alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    CapabilityBytes, SupportedModes,
    ::testing::Values(SupportCase{"NoTrigger", orq::sim::kCapabilityNoTrigger, true, {0, -1}},
                      SupportCase{"Below160", 159, true, {0, -1}},
                      SupportCase{"GroupA", orq::sim::kCapabilityTriggerA, true, {0, 1, 2, 3, -1}},
                      SupportCase{"GroupAFirst", 160, true, {0, 1, 2, 3, -1}},
                      SupportCase{"GroupALast", 191, true, {0, 1, 2, 3, -1}},
                      SupportCase{"GroupsAB", orq::sim::kCapabilityTriggerAB, true, {0, 1, 2, 3, 4, 5, 6, -1}},
                      SupportCase{"GroupsABFirst", 192, true, {0, 1, 2, 3, 4, 5, 6, -1}},
                      SupportCase{"Variant5", orq::sim::kCapabilityVariant5, true, {0, -1}},
                      SupportCase{"Variant6", orq::sim::kCapabilityVariant6, true, {0, -1}},
                      // The FPGA offers trigger inputs, but the driver has no trigger capture.
                      SupportCase{"DriverWithoutTriggerCapture", orq::sim::kCapabilityTriggerAB, false, {0, -1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SupportedModesList, NullListIsNotWritten) {
    Rig rig(WithCapability(orq::sim::kCapabilityTriggerAB));
    // A null output pointer counts as success for both getters, not as an error.
    EXPECT_EQ(ORQGetCameraSupportMode(Rig::kId, nullptr), Success);
    EXPECT_EQ(ORQGetCameraMode(Rig::kId, nullptr), Success);
}

// ---- Programming a mode ----------------------------------------------------------------------------

class CameraModeTest : public ::testing::Test {
protected:
    // Both trigger groups are offered, so the tests can select any mode from 0 to 6.
    CameraModeTest() : rig(WithCapability(orq::sim::kCapabilityTriggerAB)) {}

    // Register 40 as read-modify-write steps: each write preceded by a read of the register.
    std::vector<uint8_t> Reg40ReadModifyWrites() {
        // Walks the request log in order, where value holds the register number and index the byte
        // written. A log of read, write 0x11, read, write 0x15 returns {0x11, 0x15}.
        std::vector<uint8_t> writes;
        bool readSeen = false;
        for (const auto &r : rig.sim->RequestLog()) {
            if (r.value != 40) continue;
            if (r.request == kReqFPGARead) readSeen = true;
            if (r.request == kReqFPGAWrite) {
                EXPECT_TRUE(readSeen) << "write of register 40 without a read before it";
                // Reset after each write, so one read cannot stand for two writes.
                readSeen = false;
                writes.push_back(static_cast<uint8_t>(r.index));
            }
        }
        return writes;
    }
    // Reg40ReadModifyWrites reads the request log while FpgaWrites and ValuesOf read the write
    // trace; clearing both together keeps them covering the same span.
    void ClearLogs() {
        rig.sim->ClearRequestLog();
        rig.sim->ClearWriteTrace();
    }

    Rig rig;
};

TEST_F(CameraModeTest, TriggerModeBitsPerMode) {
    // Register 40 bits 0, 2, 4, 5 of each trigger mode, as programmed from mode 0.
    const uint8_t expected[7] = {0x00, 0x04, 0x05, 0x25, 0x14, 0x15, 0x35};
    // Bit 4 separates the groups: modes 1 to 3 give 0x04, 0x05 and 0x25, and modes 4 to 6 give the
    // same values plus 0x10.
    for (int mode = 1; mode <= 6; ++mode) {
        // The normal mode clears bits 0 and 2 but leaves bit 4, so modes 5 and 6 are programmed
        // with bit 4 already set by the mode before.
        ASSERT_EQ(ORQSetCameraMode(Rig::kId, ModeNormal), Success);
        ASSERT_EQ(ORQSetCameraMode(Rig::kId, mode), Success);
        EXPECT_EQ(rig.sim->LatchedFpgaRegister(40), expected[mode]) << "mode " << mode;
        EXPECT_EQ(rig.sim->LatchedFpgaRegister(0) & 0x90, 0x90) << "data stopped and frames held, mode " << mode;
    }
}

TEST_F(CameraModeTest, ModeThreeIsFourSeparateChangesOfRegister40) {
    rig.sim->SetFpgaRegister(40, 0x10);  // bit 4 left over: mode 3 must clear it
    ClearLogs();
    const int before = rig.cam->expProgrammed;
    ASSERT_EQ(rig.cam->SetCameraMode(TrigA3), Success);
    // One bit changes per write, starting from 0x10: bit 0 set gives 0x11, bit 2 set 0x15, bit 4
    // cleared 0x05, bit 5 set 0x25. Merging the steps into fewer writes fails here even though the
    // final value is the same.
    EXPECT_EQ(Reg40ReadModifyWrites(), (std::vector<uint8_t>{0x11, 0x15, 0x05, 0x25}));
    // Register 0 first stops the sensor data, then holds frames for their trigger.
    EXPECT_EQ(ValuesOf(rig.sim->WriteTrace(), 0), (std::vector<uint16_t>{0x10, 0x90}));
    // The trace holds the writes of both registers in one sequence, so its first entry shows which
    // register was touched first.
    const auto writes = FpgaWrites(rig.sim->WriteTrace());
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().first, 0) << "register 0 is changed before register 40";
    EXPECT_EQ(rig.cam->iCameraMode, TrigA3);
    EXPECT_EQ(rig.cam->expProgrammed, before + 1) << "the exposure is programmed again for the new mode";
    // The new mode must be stored before the exposure is programmed; in the opposite order
    // modeAtExp would still hold the old mode.
    EXPECT_EQ(rig.cam->modeAtExp, TrigA3);
}

TEST_F(CameraModeTest, SameModeWritesNothing) {
    ASSERT_EQ(rig.cam->SetCameraMode(TrigB1), Success);
    ClearLogs();
    const int before = rig.cam->expProgrammed;
    LogCapture log;
    EXPECT_EQ(rig.cam->SetCameraMode(TrigB1), Success);
    // The request log includes reads, so the repeated call may not even look at a register.
    EXPECT_TRUE(rig.sim->RequestLog().empty());
    EXPECT_EQ(rig.cam->expProgrammed, before);
    // The repeat still logs its line, although it changes nothing.
    EXPECT_EQ(log.Count("[CCameraBase::SetCameraMode]: set camera mode 4\n"), 1u);
}

struct BackToNormalCase {
    const char *name;
    bool longExposure;
    // Register 0 under the mask 0x80: the bit stays set when the long exposure flag is on and is
    // cleared otherwise.
    uint8_t reg0Bit7;
};

class BackToNormal : public CameraModeTest, public ::testing::WithParamInterface<BackToNormalCase> {};

TEST_P(BackToNormal, ClearsTriggerSelectionKeepsGroupBit) {
    ASSERT_EQ(rig.cam->SetCameraMode(TrigB2), Success);
    // Set once the trigger mode is in place, so the flag can affect nothing but the return to
    // normal.
    rig.cam->bLongExpMode = GetParam().longExposure;
    ClearLogs();
    ASSERT_EQ(rig.cam->SetCameraMode(ModeNormal), Success);
    // Mode 5 leaves 0x15 in the register; clearing bit 0 gives 0x14 and clearing bit 2 gives 0x10.
    EXPECT_EQ(Reg40ReadModifyWrites(), (std::vector<uint8_t>{0x14, 0x10}));  // bit 0, then bit 2
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(40), 0x10) << "bit 4 stays as it was";
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(0) & 0x80, GetParam().reg0Bit7);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(0) & 0x10, 0x10) << "data stays stopped until the next capture start";
    EXPECT_EQ(rig.cam->iCameraMode, ModeNormal);
}

INSTANTIATE_TEST_SUITE_P(LongExposureFlag, BackToNormal,
                         ::testing::Values(BackToNormalCase{"Off", false, 0x00}, BackToNormalCase{"On", true, 0x80}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CameraModeTest, RefusedWhileEitherCaptureThreadRuns) {
    // Gives the trigger thread a body that keeps running, so the check has a live thread to find
    // in the trigger mode too.
    rig.cam->TriggerThr.SetFunc(&TestCamera::WorkingFunc);
    // Normal mode captures on the working thread, a trigger mode on the trigger thread.
    for (const int32_t running : {ModeNormal, TrigA2}) {
        // Works on the second pass because the StopCapture at the end of the first has lifted the
        // refusal.
        ASSERT_EQ(rig.cam->SetCameraMode(running), Success);
        ASSERT_TRUE(rig.cam->StartCapture(false));  // video: the body runs until stopped
        ClearLogs();
        // Asks for a mode other than the running one: a repeat of the same mode sends nothing
        // anyway and would prove little about the refusal.
        EXPECT_EQ(ORQSetCameraMode(Rig::kId, running == ModeNormal ? TrigA2 : ModeNormal), CaptureRunning);
        // With no capture running, 9 would give UnsupportedMode.
        EXPECT_EQ(ORQSetCameraMode(Rig::kId, 9), CaptureRunning) << "the capture check comes first";
        EXPECT_TRUE(rig.sim->RequestLog().empty()) << "no register touched";
        int32_t mode = -1;
        ASSERT_EQ(ORQGetCameraMode(Rig::kId, &mode), Success);
        EXPECT_EQ(mode, running);
        rig.cam->StopCapture();
    }
    EXPECT_EQ(ORQSetCameraMode(Rig::kId, ModeNormal), Success);
}

TEST_F(CameraModeTest, ReportedModeOutsideRangeIsNormal) {
    for (const auto &[stored, reported] : {std::pair{4, 4}, std::pair{6, 6}, std::pair{7, 0}, std::pair{-3, 0}}) {
        // Stored directly, because SetCameraMode would refuse 7 and -3.
        rig.cam->iCameraMode = stored;
        int32_t mode = -1;
        ASSERT_EQ(ORQGetCameraMode(Rig::kId, &mode), Success);
        EXPECT_EQ(mode, reported) << "stored " << stored;
    }
}

// ---- Trigger outputs -----------------------------------------------------------------------------

struct OutputCase {
    const char *name;
    int32_t pin, pinHigh, delay, duration;
    // Bits 0 and 1 enable pins 0 and 1, and bits 4 and 5 make them active low. Pin 0 active low
    // with a pulse gives 0x11; pin 1 active low with duration 0 gives 0x20, polarity without
    // enable.
    uint8_t reg41;                        // register 41 afterwards, from 0
    uint32_t delayReg, durationReg;       // values in the delay and duration registers
    // The level is stored as 0 or 1, so a pinHigh of 2 reads back as 1.
    int32_t storedHigh;
};

class TriggerOutputs : public ::testing::TestWithParam<OutputCase> {};

// Joins four byte registers, the lowest one least significant: 2000000000 is 0x77359400 and is
// held as 0x00, 0x94, 0x35, 0x77.
uint32_t Le32(orq::sim::SimCamera &sim, uint8_t first) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{sim.LatchedFpgaRegister(static_cast<uint8_t>(first + i))} << (8 * i);
    return v;
}

TEST_P(TriggerOutputs, RegistersAndRoundTrip) {
    const OutputCase &c = GetParam();
    Rig rig;
    ASSERT_EQ(ORQSetTriggerOutputIOConf(Rig::kId, c.pin, c.pinHigh, c.delay, c.duration), Success);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(41), c.reg41);
    // Pin 0 uses registers 48 to 51 for the delay and 52 to 55 for the duration; pin 1 uses 56 to
    // 59 and 60 to 63.
    const uint8_t delayReg = c.pin == 0 ? 48 : 56, durationReg = c.pin == 0 ? 52 : 60;
    EXPECT_EQ(Le32(*rig.sim, delayReg), c.delayReg);
    EXPECT_EQ(Le32(*rig.sim, durationReg), c.durationReg);
    // The other pin's registers are untouched.
    EXPECT_EQ(Le32(*rig.sim, c.pin == 0 ? 56 : 48), 0u);

    int32_t high = -1, delay = -1, duration = -1;
    ASSERT_EQ(ORQGetTriggerOutputIOConf(Rig::kId, c.pin, &high, &delay, &duration), Success);
    EXPECT_EQ(high, c.storedHigh);
    EXPECT_EQ(delay, c.delay) << "stored as given, not as clamped";
    EXPECT_EQ(duration, c.duration);
    // The pin that was not configured reads back its defaults: active high, no delay, no pulse.
    ASSERT_EQ(ORQGetTriggerOutputIOConf(Rig::kId, 1 - c.pin, &high, &delay, &duration), Success);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(delay, 0);
    EXPECT_EQ(duration, 0);
}

// Negative values and values above 2000000000 both end as 2000000000 in the registers. The enable
// bit follows the duration as given, not as clamped: -1 writes 2000000000 to the duration
// registers and still leaves the pin disabled.
INSTANTIATE_TEST_SUITE_P(
    Pins, TriggerOutputs,
    ::testing::Values(OutputCase{"Pin0ActiveHigh", 0, 1, 100, 50, 0x01, 100, 50, 1},
                      OutputCase{"Pin1ActiveLowNoPulse", 1, 0, 7, 0, 0x20, 7, 0, 0},
                      OutputCase{"Pin1AnyNonZeroIsHigh", 1, 2, 1, 1, 0x02, 1, 1, 1},
                      OutputCase{"Pin0NegativeDurationDisables", 0, 1, 0, -1, 0x00, 0, 2000000000, 1},
                      OutputCase{"Pin0ClampedValues", 0, 0, -5, 2100000000, 0x11, 2000000000, 2000000000, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TriggerOutputPins, ReconfiguringOnePinKeepsTheOther) {
    Rig rig;
    ASSERT_EQ(ORQSetTriggerOutputIOConf(Rig::kId, 0, 0, 10, 20), Success);
    ASSERT_EQ(ORQSetTriggerOutputIOConf(Rig::kId, 1, 1, 30, 40), Success);
    // Pin 0 enabled and active low is 0x11, pin 1 enabled and active high adds 0x02.
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(41), 0x13);
    ASSERT_EQ(ORQSetTriggerOutputIOConf(Rig::kId, 0, 1, 10, 0), Success);
    // Duration 0 clears bit 0 and active high clears bit 4, which leaves pin 1's 0x02 alone.
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(41), 0x02);
}

TEST(TriggerOutputPins, OtherPinsFailWithoutAccess) {
    Rig rig;
    for (int32_t pin : {2, -1, 255}) {
        rig.sim->ClearRequestLog();
        EXPECT_EQ(ORQSetTriggerOutputIOConf(Rig::kId, pin, 1, 1, 1), OperationFailed) << pin;
        EXPECT_TRUE(rig.sim->RequestLog().empty());
        // Marker values: a failed get must leave the caller's variables as they were.
        int32_t high = 42, delay = 42, duration = 42;
        EXPECT_EQ(ORQGetTriggerOutputIOConf(Rig::kId, pin, &high, &delay, &duration), OperationFailed);
        EXPECT_EQ(high, 42);
        EXPECT_EQ(delay, 42);
        EXPECT_EQ(duration, 42);
    }
    // For a valid pin each output is optional, even all three at once.
    EXPECT_EQ(ORQGetTriggerOutputIOConf(Rig::kId, 0, nullptr, nullptr, nullptr), Success);
}

// ---- Soft and external triggers on the simulated camera -----------------------------------------

TEST(Triggers, SoftAndExternalTriggersDriveTheOutputs) {
    Rig rig(WithCapability(orq::sim::kCapabilityTriggerA));
    ASSERT_EQ(ORQSetTriggerOutputIOConf(Rig::kId, 0, 0, 250, 100), Success);
    ASSERT_EQ(ORQSetCameraMode(Rig::kId, TrigA1), Success);
    ASSERT_TRUE(rig.cam->StartStream());

    ASSERT_EQ(ORQSendSoftTrigger(Rig::kId, 1), Success);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(11) & 1, 1);
    // A value other than 1 clears the start bit and still answers Success. It adds no entry to the
    // trigger log, which is why two inputs are expected below and not three.
    ASSERT_EQ(ORQSendSoftTrigger(Rig::kId, 2), Success) << "only 1 starts";
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(11) & 1, 0);
    rig.sim->FireTrigger();

    const auto inputs = rig.sim->TriggerLog();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].source, orq::sim::TriggerSource::Soft);
    EXPECT_EQ(inputs[1].source, orq::sim::TriggerSource::External);
    // Each accepted input gives one pulse, in the same order, so index i pairs a pulse with its
    // input.
    const auto pulses = rig.sim->TriggerOutputLog();
    ASSERT_EQ(pulses.size(), 2u);
    for (size_t i = 0; i < pulses.size(); ++i) {
        EXPECT_TRUE(inputs[i].accepted);
        EXPECT_EQ(pulses[i].pin, 0);
        EXPECT_FALSE(pulses[i].activeHigh);
        EXPECT_EQ(pulses[i].durationUs, 100u);
        EXPECT_EQ(pulses[i].start - inputs[i].time, std::chrono::microseconds(250));
    }
}

TEST(Triggers, SoftTriggerFailsOnAClosedDevice) {
    Rig rig(WithCapability(orq::sim::kCapabilityTriggerA));
    // The trigger mode matters here: in the normal mode the call fails with the same code, and the
    // closed device would not be what is tested.
    ASSERT_EQ(ORQSetCameraMode(Rig::kId, TrigA1), Success);
    rig.cam->CloseDevice();
    EXPECT_EQ(ORQSendSoftTrigger(Rig::kId, 1), OperationFailed);
}

// In the normal mode register 11 bit 0 is the long-exposure gate: a soft trigger, start or clear,
// is refused and leaves it as the capture holds it.
TEST(Triggers, SoftTriggerInTheNormalModeLeavesTheGateAlone) {
    Rig rig(WithCapability(orq::sim::kCapabilityTriggerA));
    // Sets the gate by hand, as no capture runs in this test. The rig is left in the mode it
    // starts in, the normal one.
    ASSERT_TRUE(rig.cam->SetFPGARegBit(11, 0, true));
    rig.sim->ClearRequestLog();
    // Covers the start (1) and both ways to clear (0 and another value); a clear let through would
    // drop the bit set above.
    for (int32_t start : {1, 0, 2}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(ORQSendSoftTrigger(Rig::kId, start), OperationFailed);
        EXPECT_EQ(rig.sim->LatchedFpgaRegister(11) & 1, 1);
    }
    // The refusal comes before any register access, reads included.
    EXPECT_TRUE(rig.sim->RequestLog().empty());
    EXPECT_TRUE(rig.sim->TriggerLog().empty());
}

// ---- Guide pulses ----------------------------------------------------------------------------------

TEST(GuidePulses, OnAndOffPerDirection) {
    Rig rig;
    rig.sim->ClearRequestLog();
    for (int32_t d : {GuideYPlus, GuideYMinus, GuideXPlus, GuideXMinus}) {
        EXPECT_EQ(ORQPulseGuideOn(Rig::kId, d), Success);
        EXPECT_EQ(ORQPulseGuideOff(Rig::kId, d), Success);
    }
    // Checks the whole log, so a stray register access between the pulses would fail as well.
    for (const auto &r : rig.sim->RequestLog()) {
        EXPECT_TRUE(r.request == kReqGuideOn || r.request == kReqGuideOff);
        EXPECT_EQ(r.index, 0);
        EXPECT_TRUE(r.data.empty());
        EXPECT_TRUE(r.ok);
    }
    const auto pulses = orq::sim::GuidePulses(rig.sim->GuideLog());
    ASSERT_EQ(pulses.size(), 4u);
    // The directions were pulsed in the order of the list above, which is expected to be numbered
    // 0 to 3.
    for (uint16_t d = 0; d < 4; ++d) {
        EXPECT_EQ(pulses[d].direction, d);
        EXPECT_TRUE(pulses[d].ended);
    }
}

TEST(GuidePulses, OverlappingDirectionsPairSeparately) {
    Rig rig;
    ORQPulseGuideOn(Rig::kId, GuideXPlus);
    ORQPulseGuideOn(Rig::kId, GuideYMinus);
    ORQPulseGuideOff(Rig::kId, GuideXPlus);
    // Pulses are listed by their start and matched by direction: the off for GuideXPlus ends the
    // first one although GuideYMinus was switched on in between, and GuideYMinus, never switched
    // off, stays open.
    const auto pulses = orq::sim::GuidePulses(rig.sim->GuideLog());
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].direction, GuideXPlus);
    EXPECT_TRUE(pulses[0].ended);
    EXPECT_EQ(pulses[1].direction, GuideYMinus);
    EXPECT_FALSE(pulses[1].ended);
}

TEST(GuidePulses, OtherDirectionsAndClosedDeviceSendNothing) {
    Rig rig;
    rig.sim->ClearRequestLog();
    LogCapture log;
    for (int32_t d : {4, 7, -1}) {
        // An unknown direction answers Success although nothing is sent, so a caller cannot tell
        // from the result that no pulse was made.
        EXPECT_EQ(ORQPulseGuideOn(Rig::kId, d), Success);
        EXPECT_EQ(ORQPulseGuideOff(Rig::kId, d), Success);
    }
    // The direction is logged even when it is not sent to the camera.
    EXPECT_TRUE(log.Contains("[CCameraBase::PulseGuideOn]: PulseGuide Direction On:7"));
    EXPECT_TRUE(log.Contains("[CCameraBase::PulseGuideOff]: PulseGuide Direction Off:7"));
    rig.cam->CloseDevice();
    // A valid direction this time, so the closed device is what keeps the request from being sent;
    // the answer is still Success.
    EXPECT_EQ(ORQPulseGuideOn(Rig::kId, GuideYPlus), Success);
    EXPECT_TRUE(rig.sim->RequestLog().empty());
    EXPECT_TRUE(rig.sim->GuideLog().empty());
}

}  // namespace
