// Control requests of the simulated camera: registers, identity, environment, flash, the USB 2
// loader memories, the request log and failing or slow requests.
#include <gtest/gtest.h>

#include "SimTestSupport.h"

namespace orq::sim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Writing 1 to register 1 opens a bracket and 0 closes it. Inside, values are stored and readable
// but not latched, so the hardware does not run on a half-written number. The width is low byte
// first: 0x80 in register 4 and 0x07 in register 5 make 0x780 = 1920.
TEST(SimRegisters, MultiByteValuesTakeEffectWhenTheBracketCloses) {
    Rig rig;
    rig.WriteFpga(1, 1);
    rig.WriteFpga(4, 0x80);
    rig.WriteFpga(5, 0x07);
    EXPECT_EQ(rig.ReadFpga(4), 0x80) << "reads answer what was written";
    EXPECT_EQ(rig.cam->LatchedFpgaRegister(4), 0) << "the hardware still uses the old width";
    EXPECT_EQ(rig.cam->CurrentFormat().width, 0u);
    rig.WriteFpga(1, 0);
    EXPECT_EQ(rig.cam->LatchedFpgaRegister(5), 0x07);
    EXPECT_EQ(rig.cam->CurrentFormat().width, 0x780u);

    rig.WriteFpga(8, 0x10);  // outside a bracket a write takes effect at once
    EXPECT_EQ(rig.cam->LatchedFpgaRegister(8), 0x10);
}

TEST(SimRegisters, SensorRegistersOf8And16Bits) {
    Rig rig;
    ASSERT_TRUE(rig.Out(0xA6, 0x3050, 0xBEEF));
    EXPECT_EQ(rig.In(0xA7, 0x3050, 0, 2), (Bytes{0xBE, 0xEF})) << "first byte is the high byte";
    // An 8-bit read of a register written with 16 bits gives the low byte of 0xBEEF.
    EXPECT_EQ(rig.In(0xB7, 0x3050, 0, 1), (Bytes{0xEF}));
    ASSERT_TRUE(rig.Out(0xB6, 0x3001, 0x1234));
    EXPECT_EQ(rig.cam->SensorRegister(0x3001), 0x34) << "an 8-bit write keeps the low byte";

    // The trace holds writes alone: the two reads above leave no entry, so the 8-bit write is
    // entry 1.
    auto trace = rig.cam->WriteTrace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].space, RegisterSpace::Sensor16);
    EXPECT_EQ(trace[0].value, 0xBEEF);
    EXPECT_EQ(trace[1].space, RegisterSpace::Sensor8);
    EXPECT_EQ(trace[1].reg, 0x3001);
    rig.cam->ClearWriteTrace();
    EXPECT_TRUE(rig.cam->WriteTrace().empty());
}

// The five version bytes appear in order in registers 29 to 33, so the first, 0x21, is at 29 and
// the last, 0x67, at 33.
TEST(SimRegisters, DeviceRegistersFromTheConfiguration) {
    SimCameraConfig config;
    config.capability = 200;
    config.fpgaVersion = {0x21, 0x03, 0x00, 0x45, 0x67};
    config.fanLedHub = false;
    Rig rig(config);
    EXPECT_EQ(rig.ReadFpga(28), 200);
    EXPECT_EQ(rig.ReadFpga(29), 0x21);
    EXPECT_EQ(rig.ReadFpga(33), 0x67);
    EXPECT_EQ(rig.ReadFpga(254), 0) << "no fan, LED or hub registers";
    EXPECT_EQ(rig.ReadFpga(35) & 1, 1) << "DDR ready";
    EXPECT_FALSE(rig.In(0xBC, 256, 0, 1)) << "there is no register 256";
}

TEST(SimRegisters, FanLedAndHubRegisters) {
    Rig rig;
    EXPECT_EQ(rig.ReadFpga(254), 1);
    rig.WriteFpga(250, 200);
    rig.WriteFpga(251, 17);
    EXPECT_EQ(rig.ReadFpga(250), 200);
    EXPECT_EQ(rig.ReadFpga(251), 17);
    EXPECT_EQ(rig.ReadFpga(252) & 4, 0);
    // The reset leaves bit 2 of register 252 set until the host clears it.
    rig.WriteFpga(253, 2);  // reset the hub
    EXPECT_EQ(rig.ReadFpga(252) & 4, 4);
    // Read, mask and write back, so that the other bits of the register keep their values.
    rig.WriteFpga(252, rig.ReadFpga(252) & ~4);
    EXPECT_EQ(rig.ReadFpga(252) & 4, 0);
}

// The lowest byte sits at register 208 and the fifth and highest at 212. For 0x0123456789 that
// gives 0x89 at 208, 0x23 at 211 and 0x01 at 212.
TEST(SimRegisters, MeasuredExposureCounterIs40BitLittleEndian) {
    Rig rig;
    rig.cam->SetMeasuredExposureCounter(0x01'2345'6789ull);
    EXPECT_EQ(rig.ReadFpga(208), 0x89);
    EXPECT_EQ(rig.ReadFpga(211), 0x23);
    EXPECT_EQ(rig.ReadFpga(212), 0x01);
}

TEST(SimIdentity, FirmwareUsbHostAndSerial) {
    Rig rig;
    EXPECT_EQ(rig.In(0xAD, 0, 0, 2), (Bytes{'V', 0x32}));
    rig.cam->SetFirmwareReply('X', 5);
    EXPECT_EQ(rig.In(0xAD, 0, 0, 2), (Bytes{'X', 5}));
    EXPECT_EQ(rig.In(0xB4, 0, 0, 1), (Bytes{1}));
    rig.cam->SetUsb3Host(false);
    EXPECT_EQ(rig.In(0xB4, 0, 0, 1), (Bytes{0}));

    auto serial = rig.In(0xC8, 0, 0, 8);
    ASSERT_TRUE(serial);
    // The parentheses matter: Bytes(8, 0) is eight zero bytes, while braces would make a vector of
    // the two values 8 and 0.
    EXPECT_NE(*serial, Bytes(8, 0)) << "a made-up serial number is never all zero";
    rig.cam->SetSerialNumber({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(rig.In(0xC8, 0, 0, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(rig.In(0xC8, 0, 0, 4)) << "a data stage too short for the answer stalls";
}

struct TemperatureCase {
    TemperatureFormat format;
    uint8_t request;
    double celsius;
    Bytes expected;
    // Last and with a default, so rows that do not depend on the converter width can leave it out.
    ThermistorFormat thermistor = ThermistorFormat::Adc12;
};

class SimTemperature : public ::testing::TestWithParam<TemperatureCase> {};

TEST_P(SimTemperature, ReadingsEncodeTheTemperature) {
    const TemperatureCase &c = GetParam();
    SimCameraConfig config;
    config.temperatureFormat = c.format;
    config.thermistorFormat = c.thermistor;
    Rig rig(config);
    rig.cam->SetTemperature(c.celsius);
    EXPECT_EQ(rig.In(c.request, 0, 0, 2), c.expected);
}

// Replies are low byte first. Digital12 counts 1/256 degree: 25 is 0x1900, -1 is 0xFF00 in two's
// complement and 0.5 is 0x0080. Tmp451 sends the fraction in sixteenths and then the whole
// degrees, so 30.5 is 8 and 30. Request 0xC7 shifts the thermistor's ADC value left by 4 bits:
// 2048 becomes 0x8000 and 128 becomes 0x0800.
INSTANTIATE_TEST_SUITE_P(
    Encodings, SimTemperature,
    ::testing::Values(TemperatureCase{TemperatureFormat::Digital12, 0xB3, 25.0, {0x00, 0x19}},
                      TemperatureCase{TemperatureFormat::Digital12, 0xB3, -1.0, {0x00, 0xFF}},
                      TemperatureCase{TemperatureFormat::Digital12, 0xB3, 0.5, {0x80, 0x00}},
                      TemperatureCase{TemperatureFormat::Tmp451, 0xB3, 30.5, {8, 30}},
                      // 10 kOhm at 25 degC on a 10 kOhm divider: half scale of the 12-bit ADC
                      TemperatureCase{TemperatureFormat::Digital12, 0xC7, 25.0, {0x00, 0x80}},
                      // the same on an 8-bit ADC: 128, in the low 8 bits of the 12-bit field
                      TemperatureCase{TemperatureFormat::Digital12, 0xC7, 25.0, {0x00, 0x08}, ThermistorFormat::Adc8}));

TEST(SimCooler, LevelAndRegisterDriveTheTemperature) {
    SimCameraConfig config;
    config.ambientC = 20.0;
    config.coolingDeltaC = 30.0;
    config.thermalTimeConstantMs = 0;  // follow the cooler at once
    Rig rig(config);
    // With no thermal lag the temperature is ambient less power times the cooling delta: 20 - 1.0
    // * 30 = -10.
    ASSERT_TRUE(rig.Out(0xB2, 40));  // full drive
    EXPECT_EQ(rig.cam->Cooler().daLevel, 40);
    EXPECT_DOUBLE_EQ(rig.cam->Cooler().power, 1.0);
    EXPECT_NEAR(rig.cam->Temperature(), -10.0, 1e-9);

    // The later write wins: the off value here ends the full drive that level 40 set, and the
    // temperature returns to ambient.
    rig.WriteFpga(38, 14);  // cooler type 1: register 38, 14 = off
    EXPECT_EQ(rig.cam->Cooler().register38, 14);
    EXPECT_NEAR(rig.cam->Temperature(), 20.0, 1e-9);

    rig.WriteFpga(38, 199);
    // Bit 7 of register 25 overrides the drive without erasing it, so clearing the bit restores
    // full power with no new write to register 38.
    rig.SetFpgaBit(25, 7, true);  // cooler and fan off
    EXPECT_DOUBLE_EQ(rig.cam->Cooler().power, 0.0);
    rig.SetFpgaBit(25, 7, false);
    EXPECT_DOUBLE_EQ(rig.cam->Cooler().power, 1.0);
}

TEST(SimGuide, PulsesAreRecordedWithTheirTimes) {
    Rig rig;
    ASSERT_TRUE(rig.Out(0xB0, 2));
    ASSERT_TRUE(rig.Out(0xB1, 2));
    auto log = rig.cam->GuideLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].on);
    EXPECT_FALSE(log[1].on);
    EXPECT_EQ(log[1].direction, 2);
    // Equal times are allowed, since both requests may fall on the same clock reading.
    EXPECT_LE(log[0].time, log[1].time);
}

// Three transfers must give exactly three entries: setting up the rig leaves none, and a stalled
// request is logged too, with ok false. A register write carries the register in value and the
// data in index; a read also records its reply.
TEST(SimRequests, LogRecordsEveryTransfer) {
    Rig rig;
    rig.WriteFpga(12, 0x80);
    rig.In(0xAD, 0, 0, 2);
    EXPECT_FALSE(rig.Out(0x42)) << "an unknown request stalls";
    auto log = rig.cam->RequestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].direction, usb::Direction::Out);
    EXPECT_EQ(log[0].request, 0xBD);
    EXPECT_EQ(log[0].value, 12);
    EXPECT_EQ(log[0].index, 0x80);
    EXPECT_TRUE(log[0].ok);
    EXPECT_EQ(log[1].data, (Bytes{'V', 0x32}));
    EXPECT_FALSE(log[2].ok);
    rig.cam->ClearRequestLog();
    EXPECT_TRUE(rig.cam->RequestLog().empty());
}

TEST(SimRequests, FailingAndSlowRequests) {
    Rig rig;
    // The count is spent by matching requests alone, so the 0xAF in between does not use one up
    // and both 0xBC reads still fail before the third succeeds.
    rig.cam->FailControlRequests(2, 0xBC);
    EXPECT_TRUE(rig.Out(0xAF)) << "only the named request fails";
    EXPECT_FALSE(rig.In(0xBC, 28, 0, 1));
    EXPECT_FALSE(rig.In(0xBC, 28, 0, 1));
    EXPECT_TRUE(rig.In(0xBC, 28, 0, 1));

    // The 5 ms delay lies between the two time-outs below, 1 ms and 50 ms. A null buffer is fine
    // here because the length is 0.
    rig.cam->SetControlDelayMs(5);
    int32_t len = 0;
    EXPECT_FALSE(rig.conn->Control().VendorRequest(usb::Direction::Out, 0xAF, 0, 0, nullptr, len, 1))
        << "a device slower than the time-out fails the request";
    EXPECT_TRUE(rig.conn->Control().VendorRequest(usb::Direction::Out, 0xAF, 0, 0, nullptr, len, 50));
}

// Three refusals: a null buffer with a length above 0, which also sets the length to 0, a data
// stage one byte over the 4096 that a page transfer uses, and a negative length.
TEST(SimRequests, BadDataStagesAreRefused) {
    Rig rig;
    int32_t len = 4;
    EXPECT_FALSE(rig.conn->Control().VendorRequest(usb::Direction::In, 0xAD, 0, 0, nullptr, len, 10));
    EXPECT_EQ(len, 0);
    uint8_t big[4097] = {};
    len = sizeof big;
    EXPECT_FALSE(rig.conn->Control().VendorRequest(usb::Direction::Out, 0xA9, 0, 0, big, len, 10));
    len = -1;
    EXPECT_FALSE(rig.conn->Control().VendorRequest(usb::Direction::Out, 0xAF, 0, 0, big, len, 10));
}

TEST(SimLoader, RamLoadAndEepromPages) {
    Rig rig;
    // Writing 1 to address 0xE600 holds the controller while its RAM is loaded, and writing 0
    // there releases it.
    ASSERT_TRUE(rig.Out(0xA0, 0xE600, 0, {1}));
    EXPECT_TRUE(rig.cam->ControllerHeld());
    ASSERT_TRUE(rig.Out(0xA0, 0x0100, 0, {0xDE, 0xAD}));
    EXPECT_EQ(rig.cam->Ram(0x100, 2), (Bytes{0xDE, 0xAD}));
    ASSERT_TRUE(rig.Out(0xA0, 0xE600, 0, {0}));
    EXPECT_FALSE(rig.cam->ControllerHeld());
    // The first byte would still fit at 0xFFFF but the second would land at 0x10000, so the whole
    // request is refused.
    EXPECT_FALSE(rig.Out(0xA0, 0xFFFF, 0, {1, 2})) << "past the end of the RAM";

    Bytes page(4096);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(rig.Out(0xA9, 4096, 0, page));
    EXPECT_EQ(rig.In(0xA9, 4096, 0, 4096), page);
    EXPECT_EQ(rig.cam->Eeprom(4096, 4096), page);
    // Request 0xA9 also starts the stream, so a write that carries a page must not be taken for
    // that.
    EXPECT_FALSE(rig.cam->Streaming()) << "a page write is not a stream start";
    // 0xF000 + 4096 = 0x10000 ends exactly at the end of the EEPROM; starting one byte later
    // overruns it.
    EXPECT_TRUE(rig.Out(0xA9, 0xF000, 0, Bytes(4096, 0))) << "the last page";
    EXPECT_FALSE(rig.In(0xA9, 0xF001, 0, 4096)) << "a page past the end of the EEPROM";
}

// Flash access belongs between request 0xBE with value 0, sent in SetUp, and with value 1, sent in
// TearDown, so the tests run with the bracket already open. The helpers pass the page or sector in
// the index field; a page is 256 bytes, so its address is page * 256.
class SimFlash : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.Out(0xBE, 0)); }
    void TearDown() override { EXPECT_TRUE(rig.Out(0xBE, 1)); }
    std::optional<Bytes> ReadPage(uint16_t page, int32_t length = 256) { return rig.In(0xC3, 0, page, length); }
    bool Program(uint16_t page, const Bytes &data) { return rig.Out(0xC2, 0, page, data); }
    // Returns the number of status reads up to and including the first that answers 0, or -1 if a
    // read fails or 100 of them all report busy.
    int PollsUntilErased(uint16_t sector) {
        for (int polls = 1; polls <= 100; ++polls) {
            auto status = rig.In(0xC4, 0, sector, 1);
            if (!status) return -1;
            if ((*status)[0] == 0) return polls;
        }
        return -1;
    }
    Rig rig;
};

TEST_F(SimFlash, ProgramReadAndEraseASector) {
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(Program(0x700, data));
    EXPECT_EQ(ReadPage(0x700), data);

    // Programming only clears bits: without an erase the page becomes the AND of both.
    ASSERT_TRUE(Program(0x700, Bytes(256, 0xF0)));
    // Byte 0x3F held 0x3F, and 0x3F & 0xF0 = 0x30.
    EXPECT_EQ((*ReadPage(0x700))[0x3F], 0x30);

    rig.cam->SetFlashErasePolls(3);
    // Page 0x700 starts at 0x700 * 256 = 0x70000, which lies in sector 7 with sectors of 64 KiB.
    // The erase goes on after the request returns, so a caller has to poll before programming
    // again.
    ASSERT_TRUE(rig.Out(0xC4, 1, 7));
    EXPECT_FALSE(Program(0x700, data)) << "the flash is busy while it erases";
    EXPECT_EQ(PollsUntilErased(7), 4) << "three busy answers, then done";
    EXPECT_EQ(ReadPage(0x700), Bytes(256, 0xFF));
    EXPECT_EQ(rig.cam->Stats().flashAccessOutsideBracket, 0u);
}

TEST_F(SimFlash, HotPixelRecordReadsIn2048BytePages) {
    Bytes record(2048 + 512);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 13 + 1);
    // Address 0x40000 is page 0x400. The first read covers 2048 / 256 = 8 pages, so the remaining
    // 512 bytes start at page 0x408.
    ASSERT_TRUE(rig.cam->SetFlash(0x40000, record));
    auto first = ReadPage(0x400, 2048);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::equal(first->begin(), first->end(), record.begin()));
    auto rest = ReadPage(0x408, 512);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(std::equal(rest->begin(), rest->end(), record.begin() + 2048));
}

TEST_F(SimFlash, OutOfRangeAndOddRequestsFail) {
    // 2 MiB hold 8192 pages, so the last one is 0x1FFF.
    EXPECT_FALSE(ReadPage(0xFFFF)) << "past the end of a 2 MiB flash";
    EXPECT_FALSE(ReadPage(0, 4097));
    // Programming takes at most one page of 256 bytes, whereas a read may span several.
    EXPECT_FALSE(Program(0, Bytes(257, 0)));
    EXPECT_FALSE(rig.Out(0xC4, 1, 200)) << "no such sector";
    EXPECT_FALSE(rig.Out(0xC4, 2, 7)) << "the erase request takes value 1";
}

TEST_F(SimFlash, AccessOutsideTheBracketIsCounted) {
    // Closes the bracket that SetUp opened; the read after it is counted in the statistics.
    ASSERT_TRUE(rig.Out(0xBE, 1));
    ReadPage(0x700);
    EXPECT_EQ(rig.cam->Stats().flashAccessOutsideBracket, 1u);
    // Opened again so that TearDown finds the bracket as the other tests leave it.
    ASSERT_TRUE(rig.Out(0xBE, 0));
}

}  // namespace
}  // namespace orq::sim::test
