// The control table, the camera's control list, control values, gamma tables and the property
// record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "support/FakeUsb.h"
#include "support/LogCapture.h"
#include "support/TestCamera.h"

namespace {

using namespace orq::test;

// Made to fail in the GPS line test; register reads use another request and go on working.
constexpr uint8_t kReqFPGAWrite = 0xBD;

// The test driver with a temperature of our choosing and a gain setter that can refuse.
class ControlCamera : public TestCamera {
public:
    // Both variants get gamma; the mono one also gets its own limits. Those numbers are repeated
    // in kColor and kMono, so the two places have to change together.
    explicit ControlCamera(bool color = true) : TestCamera(Options{.color = color}) {
        bCapFlags[kCapGamma] = 1;
        if (!color) {
            // A model with other ranges: gain 0..570, exposures up to 30 s, automatic bandwidth.
            iGainMax = 570;
            iGainDefault = 200;
            iExpMax = 30000000;
            bCapFlags[kCapAutoBandwidth] = 1;
        }
    }
    float GetTemperature() override { return temperature; }
    // A refusal does not reach the base, so the stored gain stays as it was.
    bool SetGain(int gain, bool autoGain) override { return !refuseGain && TestCamera::SetGain(gain, autoGain); }
    bool SetExp(uint64_t us, bool autoExp) override {
        if (!refuseExp) return TestCamera::SetExp(us, autoExp);
        // The base counts the calls it gets; a refused one does not reach it and is counted here,
        // so setExpCount covers both kinds of attempt.
        ++setExpCount;
        return false;
    }

    float temperature = 0.0f;
    bool refuseGain = false;
    bool refuseExp = false;
};

// Builds the list, checks that the returned count and the stored one agree, and copies just the
// entries that this build filled.
std::vector<int32_t> ControlList(CCameraBase &c) {
    const int n = c.BuildControlList();
    EXPECT_EQ(n, c.iControlCount);
    return {c.iControlList, c.iControlList + n};
}

// ---- Capabilities ---------------------------------------------------------------------------

// What a row depends on in the two test models.
struct Model {
    bool color;
    // Two values derive from others: the automatic gain default is half the maximum (570 gives
    // 285), and the longest automatic exposure is the maximum in ms, held to 60000 (30000000 us
    // give 30000; 2000000000 us would give 2000000).
    int32_t gainMax, gainDefault, expMax, autoGainDefault, autoExpMaxMs, bandwidthAuto;
};
constexpr Model kColor{true, 600, 0, 2000000000, 300, 60000, 0};
constexpr Model kMono{false, 570, 200, 30000000, 285, 30000, 1};

struct CapsRow {
    int type;
    const char *name;
    const char *description;
    // Functions instead of numbers, because some limits depend on the model being tested.
    std::function<int32_t(const Model &)> max, min, def;
    std::function<int32_t(const Model &)> canAuto;
    int32_t writable;
};

// Wraps a fixed number for the rows that do not depend on the model. The value is captured by
// copy, since the function outlives this call.
std::function<int32_t(const Model &)> N(int32_t v) {
    return [v](const Model &) { return v; };
}

// One expected row per control type. The texts and numbers are what applications see, so a change
// here is a change of the interface. Rows are looked up by their type, not by position.
std::vector<CapsRow> ExpectedRows() {
    auto gainMax = [](const Model &m) { return m.gainMax; };
    auto lastLine = N(47);  // the test models are 48 lines high
    return {
        {Gain, "Gain", "Gain", gainMax, N(0), [](const Model &m) { return m.gainDefault; }, N(1), 1},
        {Exposure, "Exposure", "Exposure Time(us)", [](const Model &m) { return m.expMax; }, N(32), N(10000), N(1), 1},
        {Gamma, "Gamma", "Gamma", N(100), N(1), N(50), N(0), 1},
        {WB_R, "WB_R", "White balance: Red component", N(99), N(1), N(55), N(1), 1},
        {WB_B, "WB_B", "White balance: Blue component", N(99), N(1), N(75), N(1), 1},
        {Offset, "Offset", "offset", N(300), N(0), N(0), N(0), 1},
        {BandWidth, "BandWidth", "The total data transfer rate percentage", N(100), N(40), N(50),
         [](const Model &m) { return m.bandwidthAuto; }, 1},
        {OverCLK, "OverCLK", "Over clocking percentage", N(30), N(0), N(0), N(0), 1},
        {Temperature, "Temperature", "Sensor temperature(degrees Celsius)", N(1000), N(-500), N(20), N(0), 0},
        {Flip, "Flip", "Flip: 0->None 1->Horiz 2->Vert 3->Both", N(3), N(0), N(0), N(0), 1},
        {AutoExpMaxGain, "AutoExpMaxGain", "Auto exposure maximum gain value", gainMax, N(0),
         [](const Model &m) { return m.autoGainDefault; }, N(0), 1},
        {AutoExpMaxExpMS, "AutoExpMaxExpMS", "Auto exposure maximum exposure value(unit ms)",
         [](const Model &m) { return m.autoExpMaxMs; }, N(1), N(100), N(0), 1},
        {AutoExpTargetBrightness, "AutoExpTargetBrightness", "Auto exposure target brightness value", N(160), N(50),
         N(100), N(0), 1},
        {HardwareBin, "HardwareBin", "Is hardware bin2:0->No 1->Yes", N(1), N(0), N(0), N(0), 1},
        {HighSpeedMode, "HighSpeedMode", "Is high speed mode:0->No 1->Yes", N(1), N(0), N(0), N(0), 1},
        {CoolPowerPerc, "CoolPowerPerc", "Cooler power percent", N(100), N(0), N(0), N(0), 0},
        {TargetTemp, "TargetTemp", "Target temperature(cool camera only)", N(30), N(-40), N(0), N(0), 1},
        {CoolerOn, "CoolerOn", "turn on/off cooler(cool camera only)", N(1), N(0), N(0), N(0), 1},
        {MonoBin, "MonoBin", "bin R G G B to one pixel for color camera, color will loss", N(1), N(0), N(0), N(0), 1},
        {FanOn, "FanOn", "turn on/off fan(cool camera only)", N(1), N(0), N(0), N(0), 1},
        {PatternAdjust, "PatternAdjust", "make brightness accordant", N(0), N(0), N(0), N(0), 1},
        {AntiDewHeater, "AntiDewHeater", "turn on/off anti dew heater(cool camera only)", N(1), N(0), N(0), N(0), 1},
        {FanSpeedAdjust, "FanSpeedAdjust", "adjust fan speed(cool camera only)", N(255), N(0), N(255), N(0), 1},
        {PowerLedBright, "PowerLedBright", "adjust power led brightness", N(255), N(0), N(255), N(0), 1},
        {UsbHubReset, "UsbHubReset", "reset the power of usb hub", N(1), N(0), N(255), N(0), 1},
        {GPSSupport, "GPSSupport", "the camera has a GPS or not", N(1), N(0), N(0), N(0), 0},
        {GPSStartLine, "GPSStartLine", "set start line number of getting GPS time(GPS camera only)", lastLine, N(0),
         N(0), N(0), 1},
        {GPSEndLine, "GPSEndLine", "set end line number of getting GPS time(GPS camera only)", lastLine, N(0), N(0),
         N(0), 1},
        {RollingInterval, "RollingInterval",
         "get the rolling interval of every line(rolling shutter GPS camera only)", N(10000), N(0), N(0), N(0), 0},
    };
}

TEST(ControlCaps, EveryRowForAColourAndAMonoModel) {
    const std::vector<CapsRow> rows = ExpectedRows();
    // Keeps a row from being lost unnoticed; the types 29 and -1 below lie just outside the table.
    ASSERT_EQ(rows.size(), 29u);
    for (const Model &m : {kColor, kMono}) {
        ControlCamera camera(m.color);
        for (const CapsRow &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (m.color ? " colour" : " mono"));
            ORQControlCaps caps;
            // A fill pattern makes every byte that the call leaves alone recognisable afterwards.
            std::memset(&caps, 0xA5, sizeof caps);
            ASSERT_TRUE(camera.FillControlCaps(&caps, row.type));
            EXPECT_STREQ(caps.Name, row.name);
            EXPECT_STREQ(caps.Description, row.description);
            EXPECT_EQ(caps.Max, row.max(m));
            EXPECT_EQ(caps.Min, row.min(m));
            EXPECT_EQ(caps.Default, row.def(m));
            EXPECT_EQ(caps.CanAuto, row.canAuto(m));
            EXPECT_EQ(caps.Writable, row.writable);
            // Only the texts up to their zero, and neither the type nor the reserved bytes.
            EXPECT_EQ(static_cast<unsigned char>(caps.Name[strlen(row.name) + 1]), 0xA5);
            // The control type is left for the caller to set.
            EXPECT_EQ(caps.ControlType, static_cast<int32_t>(0xA5A5A5A5));
            EXPECT_EQ(caps.Reserved[0], 0xA5);
        }
        ORQControlCaps caps{};
        EXPECT_FALSE(camera.FillControlCaps(&caps, 29));
        EXPECT_FALSE(camera.FillControlCaps(&caps, -1));
        // A refused type leaves the zeroed record without a name.
        EXPECT_STREQ(caps.Name, "");
    }
}

// ---- The control list -------------------------------------------------------------------------

TEST(ControlList, FollowsTheCapabilityFlags) {
    // Without colour the entries 3, 4 and 18 are missing. The order is part of the expectation and
    // is not numeric: 8 comes after 12.
    ControlCamera mono(false), colour(true);
    EXPECT_EQ(ControlList(mono), (std::vector<int32_t>{0, 1, 2, 5, 6, 9, 10, 11, 12, 8}));
    EXPECT_EQ(ControlList(colour), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 18, 8}));

    // Six flags add eight entries, because the cooler flag brings three of them: 15, 16 and 17.
    for (int flag : {kCapOverclock, kCapHardwareBin, kCapHighSpeed, kCapPatternAdjust, kCapCooler, kCapAntiDewHeater})
        colour.bCapFlags[flag] = 1;
    EXPECT_EQ(ControlList(colour),
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 9, 7, 10, 11, 12, 13, 14, 18, 20, 8, 15, 16, 17, 21}));
    // Rebuilt from nothing on every call.
    colour.bCapFlags[kCapCooler] = 0;
    // The 21 entries lose the three cooler ones; a list that was only added to would keep them.
    EXPECT_EQ(ControlList(colour).size(), 18u);
}

TEST(ControlList, GpsControlsWhenTheFPGAHasAReceiver) {
    CameraRig rig;
    // Bit 0 of register 70 reports the receiver, as the value 0x02 further down shows by leaving
    // the GPS controls out.
    rig.device->SetFPGAReg(70, 0x01);
    ASSERT_TRUE(rig.Open());
    std::vector<int32_t> list = ControlList(*rig.camera);
    // Makes sure that end() - 4 stays inside the list.
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(list.end() - 4, list.end()), (std::vector<int32_t>{25, 26, 27, 28}));
    // Changed after opening, and the next list follows it, so the register's current content
    // decides and not what was found on opening.
    rig.device->SetFPGAReg(70, 0x02);  // a version, but no receiver
    EXPECT_EQ(ControlList(*rig.camera).back(), Temperature);
}

// The ORQK38 Pro models learn high-speed readout from the FPGA variant, for the object's life.
TEST(ControlList, HighSpeedOfTheK38ProModels) {
    const uint16_t k38 = orq::ProductIdOfClass("CCameraK38MM_Pro");
    // Stops here if the class name has no product ID, since the loop would otherwise test a
    // meaningless model.
    ASSERT_NE(k38, 0);
    // The second model has the same variant flag but must not get the control, so the flag alone
    // is not enough.
    for (const auto &[pid, listed] : {std::pair{k38, true}, std::pair{kTestCameraPid, false}}) {
        TestCamera camera(TestCamera::Options{.pid = pid});
        camera.bCapFlags[kCapFPGAVariant6] = 1;
        std::vector<int32_t> list = ControlList(camera);
        EXPECT_EQ(std::find(list.begin(), list.end(), HighSpeedMode) != list.end(), listed) << pid;
        // Building the list has switched the high-speed capability on; clearing the variant flag
        // afterwards does not take it back.
        camera.bCapFlags[kCapFPGAVariant6] = 0;
        EXPECT_EQ(camera.CapFlag(kCapHighSpeed), listed) << pid;
    }
}

// ---- Values -----------------------------------------------------------------------------------

struct ValueCase {
    const char *name;
    int type;
    int32_t value;
    bool autoOn;
    // What SetControlValue returns; the value is read back whether or not the set succeeded.
    int result;
    int32_t readBack;  // through GetControlValue; unchecked when the get fails
    int32_t readAuto;
};

TEST(ControlValues, SetThenGet) {
    // Three outcomes are covered. Values out of range are accepted and clamped (gain 700 becomes
    // 600, flip 7 becomes 3), a setter that refuses gives OperationFailed, and a type that cannot
    // be set gives BadControlType. The temperature is the exception: setting it succeeds but
    // changes nothing.
    const ValueCase cases[] = {
        {"gain", Gain, 250, false, Success, 250, 0},
        {"gain clamped high, auto", Gain, 700, true, Success, 600, 1},
        {"gain clamped low", Gain, -5, false, Success, 0, 0},
        {"exposure", Exposure, 20000, true, Success, 20000, 1},
        {"exposure clamped to the minimum", Exposure, 1, false, Success, 32, 0},
        {"white balance red keeps blue", WB_R, 60, true, Success, 60, 1},
        {"white balance blue", WB_B, 150, false, Success, 99, 0},
        {"flip 2", Flip, 2, false, Success, 2, 0},
        {"flip 7 stores both", Flip, 7, false, Success, 3, 0},
        {"flip below 0", Flip, -1, false, Success, 0, 0},
        {"auto exposure gain limit", AutoExpMaxGain, 1000, false, Success, 600, 0},
        {"auto exposure time limit", AutoExpMaxExpMS, 0, false, Success, 1, 0},
        {"auto exposure target", AutoExpTargetBrightness, 120, false, Success, 120, 0},
        {"mono bin", MonoBin, 5, false, Success, 1, 0},
        {"temperature is read-only but accepted", Temperature, 50, false, Success, 0, 0},
        {"offset: the base cannot set it", Offset, 10, false, OperationFailed, 0, 0},
        {"bandwidth: the base cannot set it", BandWidth, 80, true, OperationFailed, 0, 0},
        {"overclock: the base cannot set it", OverCLK, 10, false, OperationFailed, 0, 0},
        {"hardware bin: the base cannot set it", HardwareBin, 1, false, OperationFailed, 0, 0},
        {"high speed: the base cannot set it", HighSpeedMode, 1, false, OperationFailed, 0, 0},
        {"gamma before the tables exist", Gamma, 60, false, OperationFailed, 50, 0},
        {"cooler on, without a cooler", CoolerOn, 1, false, BadControlType, 0, 0},
        {"fan on is never taken", FanOn, 1, false, BadControlType, 0, 0},
        {"GPS support is read-only", GPSSupport, 1, false, BadControlType, 0, 0},
        {"rolling interval is read-only", RollingInterval, 5, false, BadControlType, 0, 0},
        {"unknown type", 29, 1, false, BadControlType, 0, 0},
        {"negative type", -1, 1, false, BadControlType, 0, 0},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new camera for each case, so no value or remembered exposure carries over.
        ControlCamera camera;
        // Two different start values, to see whether setting one white balance component disturbs
        // the other.
        camera.iWB_R = 11;
        camera.iWB_B = 22;
        EXPECT_EQ(camera.SetControlValue(c.type, c.value, c.autoOn), c.result);
        // Values that no case expects, so an output that was not written shows up.
        int32_t value = -12345, autoOut = -1;
        if (camera.GetControlValue(c.type, &value, &autoOut) == Success) {
            EXPECT_EQ(value, c.readBack);
            // Reports the automatic state of the set before, where the control has one: the gain
            // set with auto on reads back 1.
            EXPECT_EQ(autoOut, c.readAuto);
        } else {
            EXPECT_EQ(autoOut, 0);  // always cleared first
        }
        if (c.type == WB_R) {
            EXPECT_EQ(camera.iWB_B, 22);
        }
        if (c.type == WB_B) {
            EXPECT_EQ(camera.iWB_R, 11);
        }
    }
}

TEST(ControlValues, RefusedSetsAndGetsChangeNothing) {
    ControlCamera camera;
    LogCapture log;
    EXPECT_EQ(camera.SetControlValue(CoolerOn, 1, false), BadControlType);
    EXPECT_TRUE(log.Contains("[CCameraBase::SetControlValue]: Setting 17 is not supported"));
    // Types this camera cannot read, because it lacks the hardware or the type is unknown. The
    // value must stay untouched, while the automatic flag is cleared even on refusal.
    for (int type : std::vector<int>{CoolPowerPerc, TargetTemp, CoolerOn, FanOn, AntiDewHeater, 29, -1}) {
        int32_t value = -7, autoOut = -7;
        EXPECT_EQ(camera.GetControlValue(type, &value, &autoOut), BadControlType) << type;
        EXPECT_EQ(value, -7) << type;
        EXPECT_EQ(autoOut, 0) << type;
    }
    camera.refuseGain = true;
    // A refusal by the driver is told apart from an unsupported type by its result code.
    EXPECT_EQ(camera.SetControlValue(Gain, 10, false), OperationFailed);
}

// The same exposure request twice reaches the driver once; a request equal to the last one is
// skipped even after another path changed the exposure.
TEST(ControlValues, RepeatedExposureRequestIsSkipped) {
    ControlCamera camera;
    LogCapture log;
    EXPECT_EQ(camera.SetControlValue(Exposure, 20000, false), Success);
    EXPECT_EQ(camera.SetControlValue(Exposure, 20000, false), Success);
    // The second call returned Success without reaching the driver.
    EXPECT_EQ(camera.setExpCount, 1);
    // A skipped request leaves no log line either, so the count of lines matches the calls that
    // reached the driver.
    EXPECT_EQ(log.CountContaining("[CCameraBase::SetControlValue]: SetExp-> 20000, auto: 0"), 1u);
    EXPECT_EQ(camera.iLastSetExp, 20000);

    // Calling the driver directly does not update the remembered request, which stays at 20000.
    camera.SetExp(5000, false);  // automatic exposure, say
    EXPECT_EQ(camera.SetControlValue(Exposure, 20000, false), Success);
    // The request equals the remembered one and is skipped, so the 5000 set in between stays,
    // although the call reports Success.
    EXPECT_EQ(camera.lExpTime, 5000u);
    // The automatic flag belongs to the comparison: the same time with another flag is sent.
    EXPECT_EQ(camera.SetControlValue(Exposure, 20000, true), Success);  // auto differs
    EXPECT_EQ(camera.lExpTime, 20000u);
}

// An exposure the driver refused is not remembered: the same request again reaches the driver
// and, once accepted, is applied rather than answered unapplied.
TEST(ControlValues, RefusedExposureIsSentAgain) {
    ControlCamera camera;
    camera.refuseExp = true;
    EXPECT_EQ(camera.SetControlValue(Exposure, 30000, false), OperationFailed);
    // The exposure the camera started with is still in force after the refusal.
    EXPECT_EQ(camera.lExpTime, 10000u);
    camera.refuseExp = false;
    EXPECT_EQ(camera.SetControlValue(Exposure, 30000, false), Success);
    // One refused and one accepted call. Had the refused value been remembered, the second would
    // have been skipped and the count would still be 1.
    EXPECT_EQ(camera.setExpCount, 2);
    EXPECT_EQ(camera.lExpTime, 30000u);
    EXPECT_EQ(camera.SetControlValue(Exposure, 30000, false), Success);
    // Once accepted, the request is remembered and a repeat is skipped again.
    EXPECT_EQ(camera.setExpCount, 2);
}

TEST(ControlValues, TemperatureInTenthsTruncated) {
    ControlCamera camera;
    // Truncation goes towards zero: -5.57 gives -55.7 and then -55, where rounding down would give
    // -56.
    for (const auto &[celsius, tenths] : {std::pair{23.56f, 235}, std::pair{-5.57f, -55}, std::pair{0.0f, 0}}) {
        camera.temperature = celsius;
        int32_t value = 0, autoOut = 1;
        EXPECT_EQ(camera.GetControlValue(Temperature, &value, &autoOut), Success);
        EXPECT_EQ(value, tenths) << celsius;
        EXPECT_EQ(autoOut, 0);
    }
}

TEST(ControlValues, RollingIntervalWithoutGpsIsNoGps) {
    ControlCamera camera;
    int32_t value = 9, autoOut = 9;
    EXPECT_EQ(camera.GetControlValue(RollingInterval, &value, &autoOut), NoGPS);
    // Unlike a refused type, which leaves the value alone, this control sets it to 0 along with
    // the error.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(autoOut, 0);
}

TEST(ControlValues, HubResetWhateverTheValue) {
    // Counts the calls and returns a chosen answer; 1 stands for success and 0 for failure.
    struct HubCamera : ControlCamera {
        int UsbHubReset() override {
            ++resets;
            return answer;
        }
        int resets = 0, answer = 1;
    } camera;
    // The value takes no part: 0 and a negative number trigger the reset just as 1 does, once per
    // call.
    for (int32_t value : {0, 1, 255, -3}) {
        SCOPED_TRACE(value);
        const int before = camera.resets;
        EXPECT_EQ(camera.SetControlValue(UsbHubReset, value, false), Success);
        EXPECT_EQ(camera.resets, before + 1);
    }
    camera.answer = 0;
    // The driver's own answer decides the result.
    EXPECT_EQ(camera.SetControlValue(UsbHubReset, 0, false), OperationFailed);
}

// The pattern adjustment reaches the driver within the model's range and reads back what it kept.
TEST(ControlValues, PatternAdjustWithinTheModelRange) {
    struct PatternCamera : ControlCamera {
        // Keeps what it is given, so the values read back show the clamping done before the driver
        // is called.
        void SetPatternAdjust(int value) override {
            iPattern = value;
            ++calls;
        }
        int calls = 0;
    } camera;
    camera.bCapFlags[kCapPatternAdjust] = 1;
    // The range becomes 0 to 3, so 9 is cut to 3 and -4 is raised to 0.
    camera.iPatternMax = 3;
    const struct {
        int32_t value, kept;
    } cases[] = {{2, 2}, {9, 3}, {-4, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(camera.SetControlValue(PatternAdjust, c.value, false), Success) << c.value;
        int32_t value = -1, autoOut = -1;
        ASSERT_EQ(camera.GetControlValue(PatternAdjust, &value, &autoOut), Success);
        EXPECT_EQ(value, c.kept) << c.value;
    }
    // One call per set, clamped values included.
    EXPECT_EQ(camera.calls, 3);
}

TEST(ControlValues, GpsLinesGoToTheirRegisters) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    // Register 1 opens and closes a multi-byte write. With a start value other than 0, the later
    // check proves that the write really closed it.
    rig.device->SetFPGAReg(1, 0x55);
    EXPECT_EQ(rig.camera->SetControlValue(GPSStartLine, 300, false), Success);  // clamped to 47
    // The last of 48 lines is 47; the low byte goes to register 71 and the high byte to 72.
    EXPECT_EQ(rig.device->FPGAReg(71), 47);
    EXPECT_EQ(rig.device->FPGAReg(72), 0);
    EXPECT_EQ(rig.device->FPGAReg(1), 0);
    rig.device->SetFPGAReg(73, 0x34);
    rig.device->SetFPGAReg(74, 0x01);
    int32_t line = 0, autoOut = 0;
    EXPECT_EQ(rig.camera->GetControlValue(GPSEndLine, &line, &autoOut), Success);
    // Low byte first: 0x34 and 0x01 give 0x134, or 308. Reading reports what the registers hold
    // and does not clamp to 47.
    EXPECT_EQ(line, 0x134);

    rig.device->FailRequest(kReqFPGAWrite);
    EXPECT_EQ(rig.camera->SetControlValue(GPSEndLine, 5, false), FPGARegisterError);
    // The failure would otherwise stay on and mix with the closed-camera check that follows.
    rig.device->FailRequest(kReqFPGAWrite, false);
    rig.camera->CloseCamera();
    // On a closed camera the register cannot be read, which gives the same error as a failed
    // write.
    EXPECT_EQ(rig.camera->GetControlValue(GPSStartLine, &line, &autoOut), FPGARegisterError);

    rig.camera->iMaxHeight = 0;  // no line is inside a sensor without lines
    // The camera is still closed, yet the answer is about the line: the range is checked before
    // any register is touched.
    EXPECT_EQ(rig.camera->SetControlValue(GPSStartLine, 0, false), BadGPSLine);
}

// ---- Gamma ------------------------------------------------------------------------------------

TEST(Gamma, Tables) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    // Needed before any gamma can be set, since the tables do not exist until then.
    ASSERT_TRUE(rig.camera->InitCamera());
    TestCamera &c = *rig.camera;

    ASSERT_TRUE(c.SetGamma(50));
    // ASSERT stops at the first wrong entry; EXPECT could report 65536 failures. The middle
    // setting of 50 must map each value to itself.
    for (int i = 0; i < 65536; ++i) ASSERT_EQ(c.pGamma16[i], i);
    for (int j = 0; j < 256; ++j) ASSERT_EQ(c.byGamma8[j], j);

    struct Point {
        int index, value;
    };
    struct Case {
        int gamma;
        std::vector<Point> g8, g16;
    };
    // The points for 100 fit a square root curve, cut to whole numbers: 255 * sqrt(64 / 255) =
    // 127.7 gives 127. Those for 1 fit an exponent of 1.98: 255 * (128 / 255)^1.98 = 65.1 gives
    // 65, where a plain square would give 64. Both ends stay fixed at 0 and full scale.
    const Case cases[] = {
        {100, {{0, 0}, {1, 15}, {64, 127}, {128, 180}, {200, 225}, {254, 254}, {255, 255}},
         {{0, 0}, {1, 255}, {256, 4095}, {32768, 46340}, {65534, 65534}, {65535, 65535}}},
        {1, {{0, 0}, {1, 0}, {64, 16}, {128, 65}, {200, 157}, {254, 253}, {255, 255}},
         {{0, 0}, {1, 0}, {256, 1}, {32768, 16612}, {65534, 65533}, {65535, 65535}}},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(c.SetGamma(k.gamma));
        EXPECT_EQ(c.GetGamma(), k.gamma);
        for (const Point &p : k.g8) EXPECT_EQ(c.byGamma8[p.index], p.value) << k.gamma << " at " << p.index;
        for (const Point &p : k.g16) EXPECT_EQ(c.pGamma16[p.index], p.value) << k.gamma << " at " << p.index;
    }
    // A setting out of range is clamped to 1 or 100 and still counts as a success.
    EXPECT_TRUE(c.SetGamma(0));
    EXPECT_EQ(c.iGamma, 1);
    EXPECT_TRUE(c.SetGamma(150));
    EXPECT_EQ(c.iGamma, 100);
    EXPECT_EQ(c.SetControlValue(Gamma, 70, false), Success);
    EXPECT_EQ(c.GetGamma(), 70);
}

TEST(Gamma, RefusedBeforeTheTablesExist) {
    TestCamera camera;
    EXPECT_FALSE(camera.SetGamma(80));
    // A refused call must not change the setting, or GetGamma would report a curve that was never
    // built.
    EXPECT_EQ(camera.iGamma, 50);
}

// ---- The property record ------------------------------------------------------------------------

// The trigger flag reports trigger modes only where the driver can capture in them.
TEST(CameraProperty, TriggerFlagFollowsTheDriversTriggerCapture) {
    struct TriggerCamera : TestCamera {
        bool HasTriggerCapture() const override { return true; }
    };
    TriggerCamera withCapture;
    TestCamera without;
    // The cast gives both list entries the same pointer type. Both cameras get the same trigger
    // flags, so the override is their only difference.
    for (TestCamera *camera : {static_cast<TestCamera *>(&withCapture), &without}) {
        camera->bCapFlags[kCapTriggerCamera] = 1;
        camera->bCapFlags[kCapTriggerA] = 1;
    }
    ORQCameraInfo info{};
    withCapture.FillCameraProperty(&info);
    EXPECT_EQ(info.HasTrigger, 1);
    // The same record is used again, so the 1 from the first camera must actively be overwritten
    // with 0.
    without.FillCameraProperty(&info);
    EXPECT_EQ(info.HasTrigger, 0);
}

TEST(CameraProperty, ColourAndMonoRecords) {
    for (bool color : {true, false}) {
        SCOPED_TRACE(color ? "colour" : "mono");
        TestCamera camera(TestCamera::Options{.color = color});
        camera.bCapFlags[kCapRGB24] = 1;  // a mono model lists no colour types even so
        camera.bCapFlags[kCapY8] = 1;
        camera.bCapFlags[kCapGuidePort] = 1;
        camera.bCapFlags[kCapTriggerCamera] = 1;
        camera.bUSB3Host = true;
        camera.iBayerPattern = GRBG;
        ORQCameraInfo info;
        // Filled with a pattern, to tell fields that were set to 0 from fields that were never
        // written.
        std::memset(&info, 0x5A, sizeof info);
        camera.FillCameraProperty(&info);
        EXPECT_STREQ(info.Name, "QVX Test Camera");
        EXPECT_EQ(info.CameraID, 0x5A5A5A5A);  // the export's to write
        EXPECT_EQ(info.MaxWidth, 64);
        EXPECT_EQ(info.MaxHeight, 48);
        EXPECT_EQ(info.IsColor, color ? 1 : 0);
        // The pattern is reported for the mono model as well; applications have to look at IsColor
        // first.
        EXPECT_EQ(info.BayerPattern, GRBG);
        EXPECT_EQ(info.SupportedBins[0], 1);
        EXPECT_EQ(info.SupportedBins[1], 2);
        // Unused places are cleared to 0, which marks the end of the bin list.
        for (int i = 2; i < 16; ++i) EXPECT_EQ(info.SupportedBins[i], 0) << i;
        // The image type list ends with -1, and the count taken includes that end mark: four types
        // for colour, two for mono.
        const std::vector<int32_t> types(info.SupportedImageTypes, info.SupportedImageTypes + (color ? 5 : 3));
        const std::vector<int32_t> expected =
            color ? std::vector<int32_t>{RAW8, RGB24, Y8, RAW16, -1} : std::vector<int32_t>{RAW8, RAW16, -1};
        EXPECT_EQ(types, expected);
        EXPECT_DOUBLE_EQ(info.PixelSizeUm, 2.9);
        EXPECT_EQ(info.HasShutter, 0);
        EXPECT_EQ(info.HasGuidePort, 1);
        EXPECT_EQ(info.HasCooler, 0);
        EXPECT_EQ(info.OnUSB3Host, 1);
        EXPECT_EQ(info.IsUSB3Camera, 1);
        EXPECT_EQ(info.ADCBits, 12);
        EXPECT_EQ(info.HasTrigger, 0) << "the test driver has no trigger capture";
        // The reserved bytes at the end of the record are left as the caller had them.
        EXPECT_EQ(info.Reserved[15], 0x5A);
    }
}

TEST(CameraProperty, ElectronsPerADUAtTheCurrentGain) {
    struct Case {
        const char *model;
        // Electrons per ADU at gain 0; the rows with gain 0 must return it unchanged.
        float e0;
        int32_t gain;
        float expected;
    };
    // Two models with different gain curves. The first goes by ranges: its divisor is 6 at gain
    // 40, 70 - 48 = 22 at gain 70, and 48 at gain 90. The second counts gain in tenths of a
    // decibel: 200 is 20 dB, a factor of 10, so 3.6 becomes 0.36.
    const Case cases[] = {
        {"QVX ORQK07MC", 12.0f, 0, 12.0f},
        {"QVX ORQK07MC", 12.0f, 40, 2.0f},         // e0 / 6
        {"QVX ORQK07MC", 12.0f, 70, 12.0f / 22},   // e0 / (g - 48)
        {"QVX ORQK07MC", 12.0f, 90, 0.25f},        // e0 / 48
        {"QVX ORQK39MC Pro", 3.6f, 200, 0.36f},    // 20 dB
        {"QVX ORQK39MC Pro", 3.6f, 0, 3.6f},
    };
    for (const Case &c : cases) {
        TestCamera camera;
        // The model name is what selects the curve here; the camera is otherwise the same test
        // model in all rows.
        camera.szModelName = c.model;
        camera.fElecPerADU = c.e0;
        camera.iGain = c.gain;
        ORQCameraInfo info{};
        camera.FillCameraProperty(&info);
        // A small tolerance, since the inputs are float and 12 / 22 has no exact value.
        EXPECT_NEAR(info.ElectronsPerADU, c.expected, 1e-6) << c.model << " gain " << c.gain;
    }
}

}  // namespace
