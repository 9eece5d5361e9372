// Temperature sources, the thermistor table, fan, power LED, USB hub and the measured exposure.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sdk/core/Thermistor.h"
#include "support/FakeUsb.h"
#include "support/TestCamera.h"

namespace {

using namespace orq::test;
using RegWrites = std::vector<std::pair<uint16_t, uint16_t>>;

// A model whose sensor reports its own temperature (source 4).
class SensorTempCamera : public TestCamera {
public:
    // The value differs from the 25.0 and 85.852 that the replies in SourceDispatch decode to, so
    // a result of 42.5 can only have come from this override.
    float GetSensorTempInside() override { return 42.5f; }
};

// Each test gets an open camera on a fake device and an empty transfer record. Tests set registers
// or replies on dev, call cam, then check both the returned value and the requests that reached
// the device.
class Temperature : public ::testing::Test {
protected:
    void SetUp() override {
        // The accepted range starts as the table's own, -50 to 113, so a looked-up temperature is
        // rejected only where a test narrows the range.
        orq::ThermistorTableRange(cam.iThermMinTemp, cam.iThermMaxTemp);
        const uint16_t pids[] = {kTestCameraPid};
        ASSERT_TRUE(cam.OpenInstance(orq::kVendorID, pids, 1));
        // Drops whatever opening the camera recorded, so tests that compare or count transfers see
        // only their own.
        dev->ClearTransfers();
    }
    // Register writes in the order they were made, as pairs of register and value: request 0xBD
    // carries the register in its value field and the byte in its index field. Comparing the whole
    // list therefore checks order and count as well as content.
    RegWrites FpgaWrites() {
        RegWrites out;
        for (const Transfer &t : dev->TransfersOf(0xBD)) out.emplace_back(t.value, t.index);
        return out;
    }
    // Two bytes of a 12-bit reading as the camera sends them: bits 3..0 in the high nibble of
    // byte 0, bits 11..4 in byte 1.
    static std::vector<uint8_t> Reading12(uint32_t v) {
        // For example 3047 is 0xBE7 and becomes {0x70, 0xBE}; 0x180 becomes {0x00, 0x18}.
        return {static_cast<uint8_t>((v & 0xF) << 4), static_cast<uint8_t>(v >> 4)};
    }

    TempUserFolders folders;
    // Members are destroyed in reverse order, so cam goes while the device and the bus still
    // exist. The test's own pointer to the device keeps its transfer record readable after
    // CloseDevice.
    FakeProvider bus;
    std::shared_ptr<FakeDevice> dev = bus.Attach(kDefaultClass, CameraIdentity(kTestCameraPid, "Port_#0001.Hub_#0003"));
    SensorTempCamera cam;
};

// ---- Digital and TMP451 sensors -------------------------------------------------------------

struct DigitalCase {
    uint8_t b0, b1;
    float expected;  // with 12.5 degC measured before
};

class DigitalSource : public Temperature, public ::testing::WithParamInterface<DigitalCase> {};

// Byte 1 holds the signed whole degrees and the high nibble of byte 0 the sixteenths. {0xF0, 0x7F}
// is 0x7FF, 2047 / 16 = 127.9375; {0x00, 0xFF} is 0xFF0, which is -16 as a 12-bit number, so -1.0.
// The low nibble of byte 0 is dropped: {0x0F, 0x01} is 1.0.
TEST_P(DigitalSource, DecodesTwelveBitTwosComplement) {
    const DigitalCase &c = GetParam();
    // A known earlier value, so the zero reading can be seen to keep it instead of giving 0.0.
    cam.fTemperature = 12.5f;
    dev->SetReply(0xB3, {c.b0, c.b1});
    EXPECT_FLOAT_EQ(cam.GetDigitalTemp(), c.expected);
    EXPECT_FLOAT_EQ(cam.fTemperature, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DigitalSource,
                         ::testing::Values(DigitalCase{0x00, 0x19, 25.0f}, DigitalCase{0x00, 0xFF, -1.0f},
                                           DigitalCase{0x00, 0x00, 12.5f},  // a zero reading is ignored
                                           DigitalCase{0xF0, 0x7F, 127.9375f}, DigitalCase{0x00, 0x80, -128.0f},
                                           DigitalCase{0x80, 0x01, 1.5f}, DigitalCase{0x0F, 0x01, 1.0f}));

TEST_F(Temperature, DigitalSourceKeepsTheLastValueWhenNoTransferHappens) {
    cam.fTemperature = -7.25f;
    dev->FailRequest(0xB3);
    EXPECT_FLOAT_EQ(cam.GetDigitalTemp(), -7.25f);
    // The failure is lifted before closing, so the second half depends on the closed camera alone:
    // the last value comes back and no request is made.
    dev->FailRequest(0xB3, false);
    cam.CloseDevice();
    dev->ClearTransfers();
    EXPECT_FLOAT_EQ(cam.GetDigitalTemp(), -7.25f);
    EXPECT_TRUE(dev->Transfers().empty());
}

TEST_F(Temperature, TMP451WholeDegreesAndSixteenths) {
    LogCapture log;
    // Here byte 0 counts the sixteenths in its low bits: 30 + 8 / 16 = 30.5. The digital source's
    // decoding would drop that 8 and give 30.0.
    dev->SetReply(0xB3, {8, 30});
    EXPECT_FLOAT_EQ(cam.GetTMP451Temp(), 30.5f);
    EXPECT_FLOAT_EQ(cam.fTemperature, 30.5f);
    EXPECT_TRUE(log.Contains("Temp:30.50."));
    dev->FailRequest(0xB3);
    EXPECT_FLOAT_EQ(cam.GetTMP451Temp(), 30.5f);
}

// ---- Thermistor -----------------------------------------------------------------------------

TEST(ThermistorTable, RangeIsMinus50To113) {
    int32_t lo = 0, hi = 0;
    orq::ThermistorTableRange(lo, hi);
    EXPECT_EQ(lo, -50);
    EXPECT_EQ(hi, 113);
}

TEST(ThermistorTable, ListedRowsLookUpToTheirTemperature) {
    const std::pair<int, double> rows[] = {{-50, 505.7038}, {-40, 304.7},  {-20, 97.6037}, {0, 32.7421},
                                           {10, 19.9364},   {20, 12.5005}, {25, 10.0},     {30, 8.0512},
                                           {40, 5.315},     {60, 2.4755},  {80, 1.2471},   {100, 0.6727},
                                           {113, 0.4654}};
    for (const auto &[celsius, kOhm] : rows) {
        // Starts far outside the table, so a lookup that succeeds without writing its result fails
        // the comparison.
        double t = 1000.0;
        ASSERT_TRUE(orq::ThermistorLookup(static_cast<float>(kOhm), t)) << celsius;
        EXPECT_NEAR(t, celsius, 1e-4) << celsius;
    }
}

TEST(ThermistorTable, FallsStrictlyAndInterpolatesBetweenRows) {
    // Walking the resistance down the whole table, the temperature only rises.
    double last = -1000.0;
    // The walk starts just below the coldest row (505.7038 kOhm) and stops above the hottest
    // (0.4654), so every lookup on the way must succeed.
    for (float r = 505.0f; r > 0.47f; r *= 0.97f) {
        double t = 0.0;
        ASSERT_TRUE(orq::ThermistorLookup(r, t)) << r;
        EXPECT_GT(t, last) << r;
        last = t;
    }
    double t = 0.0;
    // 11 kOhm lies between the listed 12.5005 (20 degC) and 10.0 (25 degC).
    ASSERT_TRUE(orq::ThermistorLookup(11.0f, t));
    EXPECT_GT(t, 22.0);
    EXPECT_LT(t, 23.0);
}

TEST(ThermistorTable, ResistancesBeyondEitherEndAreNotFound) {
    // A failed lookup must leave its output as it was; 506.0 and 0.46 lie just past the two ends
    // of the table.
    double t = 77.0;
    EXPECT_FALSE(orq::ThermistorLookup(506.0f, t));
    EXPECT_FALSE(orq::ThermistorLookup(0.46f, t));
    EXPECT_FALSE(orq::ThermistorLookup(0.0f, t));
    EXPECT_EQ(t, 77.0);
}

struct ThermistorCase {
    const char *name;
    bool eightBit;
    uint32_t reading;  // the 12-bit value in the reply
    float expected;    // with 33.0 degC as the last good value
};

class ThermistorSource : public Temperature, public ::testing::WithParamInterface<ThermistorCase> {};

// The resistance is 10 kOhm * reading / (full - reading), with full 4096 for the 12-bit source and
// 256 for the 8-bit one: 2048 gives 10 kOhm, which is 25 degC. A reading of 4095 gives 40950 kOhm,
// far beyond the table, so the last good value is returned and stays stored.
TEST_P(ThermistorSource, ConvertsTheDividerReading) {
    const ThermistorCase &c = GetParam();
    cam.fThermistorTemp = 33.0f;
    dev->SetReply(0xC7, Reading12(c.reading));
    const float t = c.eightBit ? cam.GetThermistorTemp8() : cam.GetThermistorTemp12();
    EXPECT_NEAR(t, c.expected, 1e-3);
    EXPECT_NEAR(cam.fThermistorTemp, c.expected, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThermistorSource,
    ::testing::Values(ThermistorCase{"Twelve2048Is25", false, 2048, 25.0f},
                      ThermistorCase{"TwelveZeroKeepsLast", false, 0, 33.0f},
                      ThermistorCase{"TwelveFullScaleKeepsLast", false, 4095, 33.0f},
                      // 10 * 3047 / 1049 = 29.047 kOhm: between the rows of 2 (29.5751) and 3 degC (28.1219)
                      ThermistorCase{"Twelve3047", false, 3047, 2.3636f},
                      // the 8-bit source keeps the low byte of the reading: 0x180 -> 0x80, 10 kOhm
                      ThermistorCase{"EightUsesLowByte", true, 0x180, 25.0f},
                      ThermistorCase{"EightZeroKeepsLast", true, 0x100, 33.0f}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Temperature, ThermistorOutsideTheTemperatureRangeKeepsTheLastGoodValue) {
    cam.fThermistorTemp = 21.0f;
    cam.iThermMaxTemp = 20;  // a narrower range than the table
    // 10 kOhm is in the table, but its 25 degC is above the limit of 20, so the stored 21.0 is
    // returned although it is above the limit too. 19.9364 kOhm gives 10 degC and is accepted.
    EXPECT_FLOAT_EQ(cam.ThermistorTemperature(10.0f), 21.0f);
    EXPECT_FLOAT_EQ(cam.ThermistorTemperature(19.9364f), 10.0f);
}

// ---- GetTemperature by source ---------------------------------------------------------------

struct SourceCase {
    int source;
    uint8_t request;  // the request made, 0 for none
    float expected;
};

class SourceDispatch : public Temperature, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourceDispatch, ReadsTheModelsSourceAndStoresIt) {
    const SourceCase &c = GetParam();
    cam.iTempSource = c.source;
    dev->SetReply(0xB3, {0x00, 0x19});            // 25.0 digital, 25.0 TMP451
    // One reading tells the two thermistor sources apart: the low byte 0x80 gives 10 kOhm and 25
    // degC, while all 12 bits give 10 * 384 / 3712 = 1.0345 kOhm and 85.852 degC.
    dev->SetReply(0xC7, Reading12(0x180));         // 8-bit: 10 kOhm, 12-bit: 1.0345 kOhm
    EXPECT_NEAR(cam.GetTemperature(), c.expected, 0.05);
    EXPECT_NEAR(cam.fTemperature, c.expected, 0.05);
    const auto ts = dev->Transfers();
    if (c.request) {
        // Exactly one transfer: the chosen source is read once and no other source is tried.
        ASSERT_EQ(ts.size(), 1u);
        EXPECT_EQ(ts[0].request, c.request);
    } else {
        EXPECT_TRUE(ts.empty());
    }
}

// Numbers outside 0 to 4, here 9 and -1, are read through request 0xB3 like source 0.
INSTANTIATE_TEST_SUITE_P(Cases, SourceDispatch,
                         ::testing::Values(SourceCase{0, 0xB3, 25.0f}, SourceCase{1, 0xC7, 25.0f},
                                           SourceCase{2, 0xC7, 85.852f}, SourceCase{3, 0xB3, 25.0f},
                                           SourceCase{4, 0, 42.5f}, SourceCase{9, 0xB3, 25.0f},
                                           SourceCase{-1, 0xB3, 25.0f}));

// ---- Fan, power LED and USB hub -------------------------------------------------------------

TEST_F(Temperature, FanAndLedOnABoardWithTheirRegisters) {
    // Register 254 at 1 marks the board as having these controls.
    dev->SetFPGAReg(254, 1);
    dev->SetFPGAReg(25, 0xC1);
    EXPECT_TRUE(cam.IsFanLedCtrlSupported());
    dev->ClearTransfers();
    EXPECT_TRUE(cam.SetFanSpeed(200));
    // Setting the speed first clears bit 7 of register 25 and keeps its other bits (0xC1 becomes
    // 0x41), then writes the speed to register 250.
    EXPECT_EQ(FpgaWrites(), (RegWrites{{25, 0x41}, {250, 200}}));
    EXPECT_EQ(cam.GetFanSpeed(), 200);
    dev->ClearTransfers();
    EXPECT_TRUE(cam.SetPowerLedBrightness(30));
    EXPECT_EQ(FpgaWrites(), (RegWrites{{251, 30}}));
    EXPECT_EQ(cam.GetPowerLedBrightness(), 30);
}

TEST_F(Temperature, FanAndLedRefusedWithoutTheirRegisters) {
    LogCapture log;
    dev->SetFPGAReg(254, 0);
    // Nonzero contents show that the getters' 0 is the refusal and not a value read from the
    // register.
    dev->SetFPGAReg(250, 99);
    dev->SetFPGAReg(251, 99);
    EXPECT_FALSE(cam.IsFanLedCtrlSupported());
    EXPECT_FALSE(cam.SetFanSpeed(200));
    EXPECT_EQ(cam.GetFanSpeed(), 0);
    EXPECT_FALSE(cam.SetPowerLedBrightness(30));
    EXPECT_EQ(cam.GetPowerLedBrightness(), 0);
    EXPECT_TRUE(FpgaWrites().empty());
    for (const char *label : {"CCameraBase::SetFanSpeed", "CCameraBase::GetFanSpeed",
                              "CCameraBase::SetPowerLedBrightness", "CCameraBase::GetPowerLedBrightness"})
        EXPECT_TRUE(log.Contains(std::string(label) + "]: not support")) << label;
}

TEST_F(Temperature, FanAndLedRefusedOnAClosedCamera) {
    // The board does have the registers, so the refusals below come from the closed camera alone.
    dev->SetFPGAReg(254, 1);
    cam.CloseDevice();
    EXPECT_FALSE(cam.IsFanLedCtrlSupported());
    EXPECT_FALSE(cam.SetFanSpeed(10));
    // The record is not cleared after CloseDevice, so closing must not send anything either.
    EXPECT_TRUE(dev->Transfers().empty());
}

TEST_F(Temperature, HubResetCommandsAndClearsTheStatusBit) {
    dev->SetFPGAReg(252, 0x07);
    EXPECT_EQ(cam.GetUsbHubReset(), 1);
    dev->ClearTransfers();
    EXPECT_EQ(cam.UsbHubReset(), 1);
    // The command 2 goes to register 253 first; then register 252 is written back with only bit 2
    // cleared, 0x07 becoming 0x03. GetUsbHubReset reports that bit, hence 1 before and 0 after.
    EXPECT_EQ(FpgaWrites(), (RegWrites{{253, 2}, {252, 0x03}}));
    EXPECT_EQ(cam.GetUsbHubReset(), 0);
}

TEST_F(Temperature, HubResetWithAFailingReadWritesTwo) {
    // With a successful read, 0xFF would be written back as 0xFB. The 2 below thus shows that a
    // failed read falls back to a fixed value, and the reset still reports 1.
    dev->SetFPGAReg(252, 0xFF);
    dev->FailRequest(0xBC);
    EXPECT_EQ(cam.UsbHubReset(), 1);
    EXPECT_EQ(FpgaWrites(), (RegWrites{{253, 2}, {252, 2}}));
    EXPECT_EQ(cam.GetUsbHubReset(), 0);
}

TEST_F(Temperature, HubOnAClosedCamera) {
    cam.CloseDevice();
    EXPECT_EQ(cam.UsbHubReset(), 0);
    EXPECT_EQ(cam.GetUsbHubReset(), 0);
    EXPECT_TRUE(dev->Transfers().empty());
}

// ---- Measured exposure ----------------------------------------------------------------------

TEST_F(Temperature, RealExposureOfShortExposuresComesFromTheSetting) {
    // The setting is in microseconds and the result in milliseconds: 500000 gives 500 without
    // asking the device. A negative clock is refused with -1 even here, where the clock is not
    // needed for the result.
    cam.lExpTime = 500000;
    EXPECT_EQ(cam.GetRealExpTime(1000), 500);
    EXPECT_TRUE(dev->Transfers().empty());
    EXPECT_EQ(cam.GetRealExpTime(-1), -1);
}

TEST_F(Temperature, RealExposureOfLongExposuresComesFromTheCounter) {
    LogCapture log;
    cam.lExpTime = 2000000;
    // The count is 78187493530, so a clock of 1000 ticks per millisecond gives 78187493 ms. It
    // needs all five registers: the low four bytes alone would give 878082.
    const uint64_t ticks = 0x12'3456'789Aull;  // 40 bits, register 208 the lowest byte
    for (int i = 0; i < 5; ++i) dev->SetFPGAReg(static_cast<uint8_t>(208 + i), static_cast<uint8_t>(ticks >> (8 * i)));
    EXPECT_EQ(cam.GetRealExpTime(1000), static_cast<int>(ticks / 1000));
    EXPECT_TRUE(log.Contains("REAL EXP_TIME: " + std::to_string(ticks / 1000) + " ms"));
    EXPECT_EQ(cam.GetRealExpTime(0), -1);  // no clock, no division
}

}  // namespace
