/*
 * Drives CCameraFX3 against a fake USB camera that records control transfers, and compares the
 * recorded direction, request, value, index and data with what is expected. The FX3Test fixture
 * opens one camera and empties the record, so a test body starts from a known state. Parameterised
 * suites put a table of calls or replies through one shared body, while the closed-device and
 * opening tests build their own bus. The fake keeps registers, flash and EEPROM contents, prepared
 * replies and forced failures between calls. A forced failure lasts until it is switched off, and
 * tests with several phases clear the record in between.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sdk/usb/CCameraFX3.h"
#include "support/FakeUsb.h"

namespace {

using namespace orq::test;
using orq::usb::Direction;

// What a test expects of one transfer.
struct Req {
    Direction dir;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> data = {};
    // The defaulted comparison covers all five members, so two request lists are equal only when
    // count, order and data bytes agree.
    bool operator==(const Req &) const = default;
};

// Lets gtest print a mismatch readably; it has to be in Req's namespace to be found. Numbers are
// in hex: FpgaWrite(35, 7) prints as "out 0xbd v=0x23 i=0x7 []".
std::ostream &operator<<(std::ostream &os, const Req &r) {
    os << (r.dir == Direction::Out ? "out " : "in ") << std::hex << "0x" << int(r.request) << " v=0x" << r.value
       << " i=0x" << r.index << " [";
    // Without the cast to int a uint8_t would be printed as a character.
    for (uint8_t b : r.data) os << int(b) << ' ';
    // Hex mode sticks to the stream, so decimal is restored for whatever is printed next.
    return os << "]" << std::dec;
}

// Reduces recorded transfers to the compared fields, in recorded order. With withData false the
// data stays empty, so a read can be matched by its request alone without spelling out the reply.
std::vector<Req> Reqs(const std::vector<Transfer> &ts, bool withData = true) {
    std::vector<Req> out;
    for (const Transfer &t : ts)
        out.push_back({t.dir, t.request, t.value, t.index, withData ? t.data : std::vector<uint8_t>{}});
    return out;
}

// A register write carries the register number in value and the new byte in index, with no data
// stage.
Req FpgaWrite(uint16_t reg, uint8_t value) { return {Direction::Out, 0xBD, reg, value}; }
// A register read leaves index 0, and the answer is compared as its one data byte.
Req FpgaRead(uint16_t reg, uint8_t answer) { return {Direction::In, 0xBC, reg, 0, {answer}}; }

// The writes of a multi-byte value: the bracket around the bytes, lowest first.
std::vector<Req> Bracket(uint16_t first, std::vector<uint8_t> bytes) {
    // Register 1 goes to 1 before the bytes and back to 0 after them. Bracket(4, {0x80, 0x07})
    // therefore means the writes 1=1, 4=0x80, 5=0x07, 1=0, which is how a width of 1920 (0x780) is
    // sent.
    std::vector<Req> out{FpgaWrite(1, 1)};
    for (size_t i = 0; i < bytes.size(); ++i) out.push_back(FpgaWrite(static_cast<uint16_t>(first + i), bytes[i]));
    out.push_back(FpgaWrite(1, 0));
    return out;
}

// A request layer opened on one fake camera of the default class.
class FX3Test : public ::testing::Test {
protected:
    // The device object has to exist before an instance can be opened. A failed ASSERT here makes
    // gtest skip the test body, so no test runs on a camera that did not open.
    void SetUp() override {
        ASSERT_TRUE(fx3.CreateDevice());
        const uint16_t pids[] = {kPid};
        ASSERT_TRUE(fx3.OpenInstance(orq::kVendorID, pids, 1));
        // Expected lists then hold only what the test itself sends.
        dev->ClearTransfers();
    }

    // Declaration order matters: dev is made from bus, and fx3 comes last so that it is destroyed
    // first, while the fake device, the bus and the folders still exist.
    TempUserFolders folders;
    FakeProvider bus;
    std::shared_ptr<FakeDevice> dev = bus.Attach(kDefaultClass, CameraIdentity(kPid, "Port_#0001.Hub_#0002"));
    CCameraFX3 fx3;
};

// ---- Requests without data and register writes ----------------------------------------------

struct WriteCase {
    // Becomes part of the gtest name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    std::function<bool(CCameraFX3 &)> call;
    // The complete record in order, including reads made on the way to a write.
    std::vector<Req> expected;
};

class WriteRequests : public FX3Test, public ::testing::WithParamInterface<WriteCase> {};

// Comparing the whole record means that an extra, missing or reordered transfer fails the case
// just as a wrong byte does.
TEST_P(WriteRequests, SendExactlyTheseTransfers) {
    const WriteCase &c = GetParam();
    EXPECT_TRUE(c.call(fx3));
    EXPECT_EQ(Reqs(dev->Transfers()), c.expected);
}

// Transfer length counts blocks of 0xC000 bytes, rounded up, high word in value: 0xC000 * 0x10000
// + 5 bytes make 0x10001 blocks, sent as 1 and 1. The bandwidth points fit (100 / p - 1) * 256
// held within 1 to 0xFFFE: 40 gives 1.5 * 256 = 0x180, 200 gives 1, and 0 gives 0xFFFE. Exposure
// length is held within 32 and 2000000000 (0x77359400); the trigger delay of 1 shows no such lower
// limit there. Flags count by their low byte, so 0x100 is off and 0x101 is on.
INSTANTIATE_TEST_SUITE_P(
    FX3, WriteRequests,
    ::testing::Values(
        WriteCase{"SendCMD", [](CCameraFX3 &f) { return f.SendCMD(0xA3); }, {{Direction::Out, 0xA3, 0, 0}}},
        WriteCase{"StartStream", [](CCameraFX3 &f) { return f.StartStream(); }, {{Direction::Out, 0xA9, 0, 0}}},
        WriteCase{"StopStream", [](CCameraFX3 &f) { return f.StopStream(); }, {{Direction::Out, 0xAA, 0, 0}}},
        WriteCase{"SendCMDAE", [](CCameraFX3 &f) { return f.SendCMDAE(); }, {{Direction::Out, 0xAE, 0, 0}}},
        WriteCase{"SendCMDAF", [](CCameraFX3 &f) { return f.SendCMDAF(); }, {{Direction::Out, 0xAF, 0, 0}}},
        WriteCase{"WriteSensorReg", [](CCameraFX3 &f) { return f.WriteSensorReg(0x3001, 1); },
                  {{Direction::Out, 0xB6, 0x3001, 1}}},
        WriteCase{"WriteSensorReg16", [](CCameraFX3 &f) { return f.WriteSensorReg16(0x3012, 0xBEEF); },
                  {{Direction::Out, 0xA6, 0x3012, 0xBEEF}}},
        WriteCase{"WriteFPGAReg", [](CCameraFX3 &f) { return f.WriteFPGAReg(35, 7); }, {FpgaWrite(35, 7)}},
        WriteCase{"SetFlashAccessLowByte", [](CCameraFX3 &f) { return f.SetFlashAccess(0x101); },
                  {{Direction::Out, 0xBE, 1, 0}}},
        WriteCase{"XferLengthOneBlock", [](CCameraFX3 &f) { return f.SetXferLength(0xC000); },
                  {{Direction::Out, 0xB5, 0, 1}}},
        WriteCase{"XferLengthRoundsUp", [](CCameraFX3 &f) { return f.SetXferLength(0xC001); },
                  {{Direction::Out, 0xB5, 0, 2}}},
        WriteCase{"XferLengthHighWord", [](CCameraFX3 &f) { return f.SetXferLength(0xC000u * 0x10000u + 5); },
                  {{Direction::Out, 0xB5, 1, 1}}},
        WriteCase{"Bandwidth100", [](CCameraFX3 &f) { return f.SetFPGABandwidth(100.0f); }, Bracket(36, {1, 0})},
        WriteCase{"BandwidthQuarter", [](CCameraFX3 &f) { return f.SetFPGABandwidth(0.25f); },
                  Bracket(36, {0xFE, 0xFF})},
        WriteCase{"Bandwidth200", [](CCameraFX3 &f) { return f.SetFPGABandwidth(200.0f); }, Bracket(36, {1, 0})},
        WriteCase{"Bandwidth50", [](CCameraFX3 &f) { return f.SetFPGABandwidth(50.0f); }, Bracket(36, {0, 1})},
        WriteCase{"Bandwidth40", [](CCameraFX3 &f) { return f.SetFPGABandwidth(40.0f); },
                  Bracket(36, {0x80, 0x01})},
        WriteCase{"BandwidthZero", [](CCameraFX3 &f) { return f.SetFPGABandwidth(0.0f); },
                  Bracket(36, {0xFE, 0xFF})},
        WriteCase{"XOffset", [](CCameraFX3 &f) { return f.SetFPGAXOffset(0x1234); }, Bracket(2, {0x34, 0x12})},
        WriteCase{"Width", [](CCameraFX3 &f) { return f.SetFPGAWidth(1920); }, Bracket(4, {0x80, 0x07})},
        WriteCase{"YOffset", [](CCameraFX3 &f) { return f.SetFPGAYOffset(2); }, Bracket(6, {2, 0})},
        WriteCase{"Height", [](CCameraFX3 &f) { return f.SetFPGAHeight(1080); }, Bracket(8, {0x38, 0x04})},
        WriteCase{"Gain", [](CCameraFX3 &f) { return f.SetFPGAGain(1, 2, 3, 4); }, Bracket(12, {1, 2, 3, 4})},
        WriteCase{"VMAXClamped", [](CCameraFX3 &f) { return f.SetFPGAVMAX(0x1234567); },
                  Bracket(16, {0xFF, 0xFF, 0xFF})},
        WriteCase{"Pkg", [](CCameraFX3 &f) { return f.SetFPGAPkg(0x0102); }, Bracket(19, {2, 1})},
        WriteCase{"ExpLengthLow", [](CCameraFX3 &f) { return f.SetFPGAExpLength(5); }, Bracket(44, {32, 0, 0, 0})},
        WriteCase{"ExpLengthHigh", [](CCameraFX3 &f) { return f.SetFPGAExpLength(0xFFFFFFFF); },
                  Bracket(44, {0x00, 0x94, 0x35, 0x77})},
        WriteCase{"TrigOutDelay0Negative",
                  [](CCameraFX3 &f) { return f.SetFPGATrigOutDelay0(static_cast<uint32_t>(-1)); },
                  Bracket(48, {0x00, 0x94, 0x35, 0x77})},
        WriteCase{"TrigOutDuration0", [](CCameraFX3 &f) { return f.SetFPGATrigOutDuration0(1000); },
                  Bracket(52, {0xE8, 0x03, 0, 0})},
        WriteCase{"TrigOutDelay1", [](CCameraFX3 &f) { return f.SetFPGATrigOutDelay1(1); }, Bracket(56, {1, 0, 0, 0})},
        WriteCase{"TrigOutDuration1", [](CCameraFX3 &f) { return f.SetFPGATrigOutDuration1(2000000001); },
                  Bracket(60, {0x00, 0x94, 0x35, 0x77})},
        WriteCase{"FrameSizeClamped", [](CCameraFX3 &f) { return f.SetFPGAFrameSize(0xFFFFFFFF); },
                  Bracket(64, {0xFE, 0xFF, 0xFF, 0xFF})},
        WriteCase{"DataModeNormal16Bit", [](CCameraFX3 &f) { return f.SetFPGADataMode(1, 0x100 | 1); },
                  {FpgaRead(10, 0), FpgaWrite(10, 0x11)}},
        WriteCase{"DataModeFlagLowByteOnly", [](CCameraFX3 &f) { return f.SetFPGADataMode(2, 0x100); },
                  {FpgaRead(10, 0), FpgaWrite(10, 0x00)}},
        WriteCase{"SoftTriggerLowByte", [](CCameraFX3 &f) { return f.SetSoftTrigger(0x101); },
                  {FpgaRead(11, 0), FpgaWrite(11, 0x01)}},
        WriteCase{"LoadFirmwareStopsAtEndRecord",
                  [](CCameraFX3 &f) {
                      // After the 8-byte header a record is a two-byte length, a two-byte address
                      // and the data, high bytes first: 0, 3, 0x01, 0x00 means 3 bytes at 0x0100.
                      // A length with its top bit set ends the image. The data goes out between a
                      // write of 1 and a write of 0 to 0xE600.
                      const uint8_t image[] = {0xC2, 0, 0, 0, 0, 0, 0, 0,          // header
                                               0, 3, 0x01, 0x00, 0xA, 0xB, 0xC,    // 3 bytes at 0x0100
                                               0, 1, 0x02, 0x00, 0xD,              // 1 byte at 0x0200
                                               0x80, 0x01, 0xE6, 0x00,             // end record
                                               0, 1, 0x03, 0x00, 0xE};             // not sent
                      // The full size is passed, so the end record alone keeps the last record
                      // from being sent.
                      return f.LoadFirmwareToRAM(image, sizeof image);
                  },
                  {{Direction::Out, 0xA0, 0xE600, 0, {1}},
                   {Direction::Out, 0xA0, 0x0100, 0, {0xA, 0xB, 0xC}},
                   {Direction::Out, 0xA0, 0x0200, 0, {0xD}},
                   {Direction::Out, 0xA0, 0xE600, 0, {0}}}},
        WriteCase{"LoadFirmwareWithoutEndRecordStopsAtLength",
                  [](CCameraFX3 &f) {
                      // The second record claims 9 bytes from offset 18, but the given length ends
                      // at 19. It is dropped whole instead of being sent in part, and the call
                      // still succeeds and writes the closing 0 to 0xE600.
                      const uint8_t image[] = {0xC2, 0, 0, 0, 0, 0, 0, 0,  //
                                               0, 2, 0x01, 0x00, 0xA, 0xB,  //
                                               0, 9, 0x02, 0x00, 0xC,       // cut short: never read past
                                               0xEE, 0xEE};                 // beyond the given length
                      // Gives 21 - 2 = 19 bytes, leaving the two 0xEE bytes outside the image.
                      return f.LoadFirmwareToRAM(image, sizeof image - 2);
                  },
                  {{Direction::Out, 0xA0, 0xE600, 0, {1}},
                   {Direction::Out, 0xA0, 0x0100, 0, {0xA, 0xB}},
                   {Direction::Out, 0xA0, 0xE600, 0, {0}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Reads ----------------------------------------------------------------------------------

struct FirmwareCase {
    // A letter and a number. It is set up for the failing case too, where it must have no
    // influence.
    std::vector<uint8_t> reply;
    bool fails;
    // Expected both in the caller's variable and in the stored version. A number below 0x10 moves
    // up four bits (5 becomes 0x50), 0x10 and 0x20 stay as they are, and a wrong letter or a
    // failed read gives 0x10.
    uint8_t version;
};

class FirmwareVersion : public FX3Test, public ::testing::WithParamInterface<FirmwareCase> {};

// The return value follows the transfer, not the content: a reply starting with 'v' still returns
// true, though the version falls back to 0x10.
TEST_P(FirmwareVersion, DecodesTheReply) {
    const FirmwareCase &c = GetParam();
    dev->SetReply(0xAD, c.reply);
    dev->FailRequest(0xAD, c.fails);
    LogCapture log;
    // A start value that no case expects, so a call that leaves the variable unwritten is caught,
    // on failure as well.
    uint8_t version = 0xEE;
    EXPECT_EQ(fx3.GetFirmwareVer(version), !c.fails);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(fx3.FirmwareVersion(), c.version);
    char line[64];
    // For the reply {'V', 5} the line is "Ver return 1: 0x50"; a failed read logs 0 with the
    // fallback version.
    std::snprintf(line, sizeof line, "Ver return %d: 0x%02X", c.fails ? 0 : 1, c.version);
    EXPECT_TRUE(log.Contains(line));
    // The data is left out because the reply is checked through the decoded version; what counts
    // here is that exactly one read went out.
    EXPECT_EQ(Reqs(dev->Transfers(), false), (std::vector<Req>{{Direction::In, 0xAD, 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(FX3, FirmwareVersion,
                         ::testing::Values(FirmwareCase{{'V', 5}, false, 0x50}, FirmwareCase{{'V', 0x20}, false, 0x20},
                                           FirmwareCase{{'v', 0x20}, false, 0x10},
                                           FirmwareCase{{'V', 0x0F}, false, 0xF0}, FirmwareCase{{'V', 0x10}, false, 0x10},
                                           FirmwareCase{{'V', 5}, true, 0x10}),
                         [](const auto &info) {
                             const FirmwareCase &c = info.param;
                             // Builds names such as "Reply86_5" and "Failed86_5" ('V' is 86). The
                             // prefix is needed because {'V', 5} appears twice and gtest wants
                             // unique names.
                             return std::string(c.fails ? "Failed" : "Reply") + std::to_string(c.reply[0]) + "_" +
                                    std::to_string(c.reply[1]);
                         });

// The still-answering probe keeps the stored version through a failed read; a plain read stores
// its fallback.
TEST_F(FX3Test, FirmwareProbeKeepsTheVersionOnAFailedRead) {
    dev->SetReply(0xAD, {'V', 0x20});
    EXPECT_TRUE(fx3.ProbeFirmwareVer());
    EXPECT_EQ(fx3.FirmwareVersion(), 0x20);
    // The failure stays on for the probe and the plain read that follow, so the two differ only in
    // what they do with the stored version.
    dev->FailRequest(0xAD, true);
    EXPECT_FALSE(fx3.ProbeFirmwareVer());
    EXPECT_EQ(fx3.FirmwareVersion(), 0x20);
    uint8_t version = 0;
    EXPECT_FALSE(fx3.GetFirmwareVer(version));
    EXPECT_EQ(fx3.FirmwareVersion(), 0x10);
}

// Register 28 holds the format, which decides the registers read next. Format 2 takes its version
// from register 29 alone (0x34); format 3 puts register 30 above it (0x1234).
struct FpgaVersionCase {
    uint8_t format;
    std::vector<uint16_t> readRegs;
    uint16_t version;
};

class FpgaVersion : public FX3Test, public ::testing::WithParamInterface<FpgaVersionCase> {};

TEST_P(FpgaVersion, ReadsTheLayoutOfItsFormat) {
    const FpgaVersionCase &c = GetParam();
    // Registers 29 to 33 get different contents, so a byte taken from the wrong register changes
    // the version or a digit.
    dev->SetFPGAReg(28, c.format);
    dev->SetFPGAReg(29, 0x34);
    dev->SetFPGAReg(30, 0x12);
    dev->SetFPGAReg(31, 0x9A);
    dev->SetFPGAReg(32, 0x56);
    dev->SetFPGAReg(33, 0x78);
    LogCapture log;
    ASSERT_TRUE(fx3.GetFPGAVer());
    std::vector<uint16_t> regs;
    // The value field is the register number, so this list checks which registers are read and in
    // what order.
    for (const Transfer &t : dev->Transfers()) regs.push_back(t.value);
    EXPECT_EQ(regs, c.readRegs);
    EXPECT_EQ(fx3.FPGAVersion(), c.version);
    // The last two registers read hold four digits, one per half byte. Format 2 ends with
    // registers 30 and 31, 0x12 and 0x9A, so the digits are 1.2.9.a; format 3 ends with 32 and 33
    // and gives 5.6.7.8.
    const uint8_t d0 = dev->FPGAReg(static_cast<uint8_t>(c.readRegs[c.readRegs.size() - 2]));
    const uint8_t d1 = dev->FPGAReg(static_cast<uint8_t>(c.readRegs.back()));
    // Digit 0 is the upper half of the first byte and digit 3 the lower half of the second.
    EXPECT_EQ(fx3.FPGAVersionDigit(0), d0 >> 4);
    EXPECT_EQ(fx3.FPGAVersionDigit(3), d1 & 0xF);
    char line[64];
    std::snprintf(line, sizeof line, "Get fpga ver: %x.%x.%x.%x", d0 >> 4, d0 & 0xF, d1 >> 4, d1 & 0xF);
    EXPECT_TRUE(log.Contains(line));
}

INSTANTIATE_TEST_SUITE_P(FX3, FpgaVersion,
                         ::testing::Values(FpgaVersionCase{2, {28, 29, 30, 31}, 0x34},
                                           FpgaVersionCase{3, {28, 29, 30, 32, 33}, 0x1234}),
                         [](const auto &info) { return "Format" + std::to_string(info.param.format); });

TEST_F(FX3Test, FailedFpgaVersionIsLogged) {
    // Makes register reads fail, so the version read cannot get its format.
    dev->FailRequest(0xBC);
    LogCapture log;
    EXPECT_FALSE(fx3.GetFPGAVer());
    EXPECT_TRUE(log.Contains("Failed to get fpga ver."));
}

TEST_F(FX3Test, SensorReadsAndBitFields) {
    dev->SetSensorReg(0x3012, 0xA5C3);
    uint8_t b = 0;
    uint16_t w = 0;
    EXPECT_TRUE(fx3.ReadSensorReg(0x3012, b));
    // The 8-bit read returns the low byte of the 16-bit content.
    EXPECT_EQ(b, 0xC3);
    EXPECT_TRUE(fx3.ReadSensorReg16(0x3012, w));
    EXPECT_EQ(w, 0xA5C3);  // high byte comes first on the wire

    dev->SetSensorReg(0x10, 0xFFFF);
    // Bits 4 to 7 take the low four bits of 0x13, which is 3: 0xFFFF becomes 0xFF3F and the
    // neighbouring bits stay.
    EXPECT_TRUE(fx3.WriteSensorRegBits(0x10, 4, 7, 0x13));  // only the field's bits of the value count
    EXPECT_EQ(dev->SensorReg(0x10), 0xFF3F);
    // A field of the full 16 bits replaces the whole register, so the mask must also be right at
    // its widest.
    EXPECT_TRUE(fx3.WriteSensorRegBits(0x10, 0, 15, 0x1234));
    EXPECT_EQ(dev->SensorReg(0x10), 0x1234);

    dev->ClearTransfers();
    // Refused are a last bit above 15, a first bit above the last, and a negative bit. The empty
    // record below shows that the range is checked before the register is read.
    EXPECT_FALSE(fx3.WriteSensorRegBits(0x10, 8, 16, 1));
    EXPECT_FALSE(fx3.WriteSensorRegBits(0x10, 5, 4, 1));
    EXPECT_FALSE(fx3.WriteSensorRegBits(0x10, -1, 3, 1));
    EXPECT_TRUE(dev->Transfers().empty());
}

TEST_F(FX3Test, FailedReadLeavesTheDestination) {
    dev->FailRequest(0xBC);
    dev->FailRequest(0xC3);
    // A recognisable start value; callers rely on their variable being unchanged when a read
    // fails.
    uint8_t value = 0x5A;
    EXPECT_FALSE(fx3.ReadFPGAReg(3, value));
    EXPECT_EQ(value, 0x5A);
    std::vector<uint8_t> page(256, 0x77);
    EXPECT_FALSE(fx3.ReadSPIFlash(page.data(), 256, 0x40000));
    EXPECT_EQ(page, std::vector<uint8_t>(256, 0x77));
}

TEST_F(FX3Test, HostFlagSerialAndFlash) {
    // Only the answer 1 means a USB 3 host; 2 counts as no, so the flag is not simply "not zero".
    for (auto [reply, usb3] : std::initializer_list<std::pair<int, bool>>{{1, true}, {0, false}, {2, false}}) {
        dev->SetReply(0xB4, {static_cast<uint8_t>(reply)});
        EXPECT_EQ(fx3.IsUSB3Host(), usb3) << reply;
    }

    uint8_t sn[8] = {};
    dev->SetReply(0xC8, {9, 8, 7, 6, 5, 4, 3, 2});
    EXPECT_TRUE(fx3.GetSerialNumberFromDevice(sn));
    EXPECT_EQ(std::vector<uint8_t>(sn, sn + 8), (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3, 2}));
    dev->SetReply(0xC8, std::vector<uint8_t>(8, 0));
    EXPECT_FALSE(fx3.GetSerialNumberFromDevice(sn));  // all zero: no serial number
    // The refused reply was not copied, so the buffer still holds the serial number read before.
    EXPECT_EQ(sn[0], 9);

    dev->SetFlash(0x40000, {'O', 'R', 'Q', 'D'});
    dev->ClearTransfers();
    uint8_t head[4] = {};
    EXPECT_TRUE(fx3.ReadSPIFlash(head, 4, 0x40000));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(head), 4), "ORQD");
    // The flash address travels in index in units of 256 bytes: 0x40000 / 0x100 = 0x400.
    EXPECT_EQ(Reqs(dev->Transfers(), false), (std::vector<Req>{{Direction::In, 0xC3, 0, 0x400}}));
}

// ---- Closed device --------------------------------------------------------------------------

TEST(FX3Closed, NoRequestReachesTheDevice) {
    TempUserFolders folders;
    FakeProvider bus;
    auto dev = bus.Attach(kDefaultClass, CameraIdentity(kPid, "usb1"));
    const uint8_t image[64] = {};
    // Calls that must report failure on a camera that is not open. Results of other kinds are
    // turned into a bool: EraseSPISector returns 0 for success and BulkIn returns a pointer. The
    // name appears in the failure message, as one loop runs the whole table.
    const std::vector<std::pair<const char *, std::function<bool(CCameraFX3 &)>>> calls = {
        {"SendCMD", [](CCameraFX3 &f) { return f.SendCMD(0xA3); }},
        {"StartStream", [](CCameraFX3 &f) { return f.StartStream(); }},
        {"WriteSensorReg", [](CCameraFX3 &f) { return f.WriteSensorReg(1, 1); }},
        {"ReadSensorReg", [](CCameraFX3 &f) { uint8_t v = 0; return f.ReadSensorReg(1, v); }},
        {"WriteSensorRegBits", [](CCameraFX3 &f) { return f.WriteSensorRegBits(1, 0, 3, 1); }},
        {"ReadFPGAReg", [](CCameraFX3 &f) { uint8_t v = 0; return f.ReadFPGAReg(1, v); }},
        {"ModifyFPGAReg", [](CCameraFX3 &f) { return f.ModifyFPGAReg(0, 0x10, 0x10); }},
        {"SetFPGAWidth", [](CCameraFX3 &f) { return f.SetFPGAWidth(64); }},
        {"SetFPGADataMode", [](CCameraFX3 &f) { return f.SetFPGADataMode(1, 1); }},
        {"GetFirmwareVer", [](CCameraFX3 &f) { uint8_t v = 0; return f.GetFirmwareVer(v); }},
        {"GetFPGAVer", [](CCameraFX3 &f) { return f.GetFPGAVer(); }},
        {"IsUSB3Host", [](CCameraFX3 &f) { return f.IsUSB3Host(); }},
        {"Serial", [](CCameraFX3 &f) { uint8_t sn[8] = {}; return f.GetSerialNumberFromDevice(sn); }},
        {"ResetEndPoint", [](CCameraFX3 &f) { return f.ResetEndPoint(); }},
        {"SetXferSize", [](CCameraFX3 &f) { return f.SetXferSize(1 << 20); }},
        {"ResetDevice", [](CCameraFX3 &f) { return f.ResetDevice(); }},
        {"SetXferLength", [](CCameraFX3 &f) { return f.SetXferLength(100); }},
        {"LoadFirmwareToRAM", [&](CCameraFX3 &f) { return f.LoadFirmwareToRAM(image, sizeof image); }},
        {"WriteEEPROM", [&](CCameraFX3 &f) { return f.WriteEEPROM(image, sizeof image); }},
        {"EraseSPISector", [](CCameraFX3 &f) { return f.EraseSPISector() == 0; }},
        {"ReadSPIFlash", [](CCameraFX3 &f) { uint8_t b[4]; return f.ReadSPIFlash(b, 4, 0); }},
        {"BulkIn", [](CCameraFX3 &f) { return f.BulkIn() != nullptr; }},
    };
    // Three ways of not being open: no device object, an object opened by index without opening
    // the camera, and a camera closed again. A check for a missing object alone would miss the
    // last two.
    CCameraFX3 withoutObject;
    CCameraFX3 unopened;
    ASSERT_TRUE(unopened.CreateDevice());
    ASSERT_TRUE(unopened.OpenDeviceIndex(0));  // the device object is open, the camera is not
    CCameraFX3 closed;
    ASSERT_TRUE(closed.CreateDevice());
    const uint16_t pids[] = {kPid};
    ASSERT_TRUE(closed.OpenInstance(orq::kVendorID, pids, 1));
    closed.CloseDevice();
    for (CCameraFX3 *fx3 : {&withoutObject, &unopened, &closed}) {
        for (const auto &[name, call] : calls) EXPECT_FALSE(call(*fx3)) << name;
        EXPECT_FALSE(fx3->IsOpen());
    }
    // The record is not cleared in this test, so it also shows that opening and closing sent no
    // control transfer.
    EXPECT_TRUE(dev->Transfers().empty());
    // Aborts and resets are counted apart from the control transfers, so an empty record alone
    // would not rule them out.
    EXPECT_EQ(dev->bulkAborts + dev->bulkResets + dev->deviceResets, 0);
}

// ---- Opening --------------------------------------------------------------------------------

TEST(FX3Open, InstanceCountsOnlyMatchingDevices) {
    TempUserFolders folders;
    FakeProvider bus;
    bus.Attach(kDefaultClass, CameraIdentity(kPid, "usb-a"));
    bus.Attach(kDefaultClass, CameraIdentity(kOtherPid, "usb-b"));
    auto foreign = CameraIdentity(kPid, "usb-c");
    // Same product ID but another vendor: it must not use up an instance number.
    foreign.vendorId = 0x1234;
    bus.Attach(kDefaultClass, foreign);
    bus.Attach(kDefaultClass, CameraIdentity(kPid, "usb-d"));
    bus.Attach(0, CameraIdentity(kPid, "usb-e"));  // another interface class

    const uint16_t pids[] = {kPid};
    CCameraFX3 fx3;
    ASSERT_TRUE(fx3.CreateDevice());
    // The count covers the devices of the default interface class whatever their IDs; the fifth is
    // attached under class 0.
    EXPECT_EQ(fx3.DeviceCount(), 4);
    // Instances count from 1 over matching devices, so the second one is "usb-d", the fourth
    // device attached.
    ASSERT_TRUE(fx3.OpenInstance(orq::kVendorID, pids, 2));
    EXPECT_TRUE(fx3.IsOpen());
    EXPECT_NE(fx3.BulkIn(), nullptr);
    EXPECT_EQ(fx3.ProductID(), kPid);
    fx3.CloseDevice();
    // A third match exists only under the other interface class, so this open must fail. The
    // object then reports itself closed with vendor ID 0, not the IDs of the earlier camera.
    EXPECT_FALSE(fx3.OpenInstance(orq::kVendorID, pids, 3));
    EXPECT_FALSE(fx3.IsOpen());
    EXPECT_EQ(fx3.VendorID(), 0);

    // The same object can be recreated for another class, where "usb-e" is now the first match.
    ASSERT_TRUE(fx3.CreateDevice(orq::usb::InterfaceClassAt(0)));
    EXPECT_TRUE(fx3.DeviceClass() == orq::usb::InterfaceClassAt(0));
    EXPECT_TRUE(fx3.OpenInstance(orq::kVendorID, pids, 1));
}

TEST(FX3Open, ConstructionAndDestructionAreLogged) {
    TempUserFolders folders;
    LogCapture log;
    { CCameraFX3 fx3; }
    // The version and build text is written out in full, so it has to change together with the
    // SDK's own. The inner scope above has already destroyed the camera, which the second check
    // needs.
    EXPECT_TRUE(log.Contains("[CCameraFX3::CCameraFX3]: ORQCamera SDK Ver: 1, 34, 0, 0, build: 12271005"));
    EXPECT_TRUE(log.Contains("[CCameraFX3::~CCameraFX3]: ~CCameraFX3"));
}

// ---- Endpoint and device resets -------------------------------------------------------------

TEST_F(FX3Test, EndpointAndDeviceResets) {
    LogCapture log;
    // One endpoint reset must show up as one abort and one reset of the bulk endpoint.
    EXPECT_TRUE(fx3.ResetEndPoint());
    EXPECT_EQ(dev->bulkAborts, 1);
    EXPECT_EQ(dev->bulkResets, 1);
    EXPECT_TRUE(fx3.SetXferSize(1 << 20));
    EXPECT_EQ(dev->xferSize, 1u << 20);
    EXPECT_TRUE(fx3.ResetDevice());
    EXPECT_EQ(dev->deviceResets, 1);
    EXPECT_TRUE(log.Contains("[CCameraFX3::ResetDevice]: ResetDevice"));
    // Resets and the transfer size go through the endpoint or device, not through vendor requests.
    EXPECT_TRUE(dev->Transfers().empty());
}

// ---- Flash erase and DDR test ---------------------------------------------------------------

TEST_F(FX3Test, EraseSectorPollsUntilDone) {
    dev->SetEraseBusyPolls(2);
    EXPECT_EQ(fx3.EraseSPISector(), 0);
    // The erase goes out once with value 1 and sector 7 in index; the same request is then read
    // until it answers 0. Two busy polls therefore give the answers 1, 1, 0.
    EXPECT_EQ(Reqs(dev->Transfers()), (std::vector<Req>{{Direction::Out, 0xC4, 1, 7},
                                                        {Direction::In, 0xC4, 0, 7, {1}},
                                                        {Direction::In, 0xC4, 0, 7, {1}},
                                                        {Direction::In, 0xC4, 0, 7, {0}}}));
}

TEST_F(FX3Test, EraseSectorIsBounded) {
    // The fake stays busy, so the limit passed to the erase is what ends the polling.
    dev->SetEraseBusyPolls(-1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fx3.EraseSPISector(30), 1);
    // Far looser than the limit itself, so a slow machine does not fail the test while an endless
    // wait still does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // At least the erase command and one poll.
    EXPECT_GE(dev->TransfersOf(0xC4).size(), 2u);

    // A failed request gives the same result 1 as running out of time.
    dev->FailRequest(0xC4);
    EXPECT_EQ(fx3.EraseSPISector(), 1);
}

TEST_F(FX3Test, DDRTestRestartsMemoryFiveTimes) {
    // With this content the test never passes, so five reads and five writes of 0x80 to register
    // 24 are expected before it gives up. The two kinds are filtered apart, so their interleaving
    // is not checked.
    dev->SetFPGAReg(35, 0x04);
    LogCapture log;
    EXPECT_FALSE(fx3.FPGADDRTest());
    EXPECT_EQ(dev->TransfersOf(0xBC).size(), 5u);
    EXPECT_EQ(Reqs(dev->TransfersOf(0xBD)), std::vector<Req>(5, FpgaWrite(24, 0x80)));
    EXPECT_TRUE(log.Contains("[CCameraFX3::FPGADDRTest]: DDR ERROR!"));

    dev->ClearTransfers();
    // A good answer on the first read ends the test without a restart.
    dev->SetFPGAReg(35, 0x01);
    EXPECT_TRUE(fx3.FPGADDRTest());
    EXPECT_EQ(Reqs(dev->Transfers()), (std::vector<Req>{FpgaRead(35, 1)}));
}

// ---- EEPROM ---------------------------------------------------------------------------------

class EepromWrite : public FX3Test, public ::testing::WithParamInterface<std::pair<size_t, std::vector<int>>> {};

TEST_P(EepromWrite, WritesPagesVerifiesThenLoadsRAM) {
    const auto &[length, pages] = GetParam();
    std::vector<uint8_t> image(length);
    for (size_t i = 0; i < length; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    // The pattern would give a length of 0x3B42, or 15170 bytes, more than the two smaller images
    // hold, and the walk would stop at the first record.
    image[8] = image[9] = 0;  // a first record of no bytes, so the RAM load walks on
    EXPECT_TRUE(fx3.WriteEEPROM(image.data(), image.size()));

    std::vector<int> written, read;
    // Pages go out and come back under the same request number, so the direction tells writing
    // from verifying.
    for (const Transfer &t : dev->TransfersOf(0xA9)) (t.dir == Direction::Out ? written : read).push_back(t.length);
    EXPECT_EQ(written, pages);
    EXPECT_EQ(read, pages);
    EXPECT_EQ(dev->Eeprom(length), image);

    const auto ram = dev->TransfersOf(0xA0);
    // Guards the fixed indexes below; a shorter record would be read out of bounds.
    ASSERT_GE(ram.size(), 6u);
    EXPECT_EQ(Reqs({ram[0]}), (std::vector<Req>{{Direction::Out, 0xA0, 0xE600, 0, {1}}}));
    EXPECT_EQ(ram[1].value, 0x0000);
    // A first load of 2048 + 1427 bytes comes before the image's own. Its second part starts at
    // 0x0800 = 2048, right where the first one ended.
    EXPECT_EQ(ram[1].length, 2048);
    EXPECT_EQ(ram[2].value, 0x0800);
    EXPECT_EQ(ram[2].length, 1427);
    EXPECT_EQ(Reqs({ram[3]}), (std::vector<Req>{{Direction::Out, 0xA0, 0xE600, 0, {0}}}));
    EXPECT_EQ(Reqs({ram[4]}), (std::vector<Req>{{Direction::Out, 0xA0, 0xE600, 0, {1}}}));  // RAM load follows
    EXPECT_EQ(Reqs({ram.back()}), (std::vector<Req>{{Direction::Out, 0xA0, 0xE600, 0, {0}}}));
}

// 4346 bytes leave a short last page of 250, 8192 must not produce an empty third page, and 65536
// is the largest size accepted, with 16 full pages.
INSTANTIATE_TEST_SUITE_P(FX3, EepromWrite,
                         ::testing::Values(std::pair<size_t, std::vector<int>>{4346, {4096, 250}},
                                           std::pair<size_t, std::vector<int>>{8192, {4096, 4096}},
                                           std::pair<size_t, std::vector<int>>{65536, std::vector<int>(16, 4096)}),
                         [](const auto &info) { return "Bytes" + std::to_string(info.param.first); });

TEST_F(FX3Test, EepromVerifyFailsAfterThreeTries) {
    // 300 bytes fit in one page, so a try is one write and one read.
    std::vector<uint8_t> image(300, 0x42);
    dev->FailRequest(0xA9);
    EXPECT_FALSE(fx3.WriteEEPROM(image.data(), image.size()));
    EXPECT_EQ(dev->TransfersOf(0xA9).size(), 6u);  // three tries of one page out and back
    // The closing write of 0 to 0xE600 goes out even when verification has failed.
    EXPECT_EQ(Reqs({dev->TransfersOf(0xA0).back()}), (std::vector<Req>{{Direction::Out, 0xA0, 0xE600, 0, {0}}}));

    dev->ClearTransfers();
    // One byte over the limit is refused before anything is sent.
    std::vector<uint8_t> tooBig(65537);
    EXPECT_FALSE(fx3.WriteEEPROM(tooBig.data(), tooBig.size()));
    EXPECT_TRUE(dev->Transfers().empty());
}

// ---- Shadowed registers ---------------------------------------------------------------------

TEST_F(FX3Test, ShadowedReadModifyWrite) {
    dev->SetFPGAReg(0, 0x21);
    // Bit 4 is added to what was read: 0x21 | 0x10 = 0x31, stored in the device and in the shadow.
    EXPECT_TRUE(fx3.SetFPGARegBit(0, 4, true));
    EXPECT_EQ(dev->FPGAReg(0), 0x31);
    EXPECT_EQ(fx3.FPGARegShadow(0), 0x31);

    // A failed read keeps the last known value.
    dev->SetFPGAReg(0, 0x00);
    // Only reads fail now; the write that follows still reaches the register.
    dev->FailRequest(0xBC);
    // The change is based on the shadow 0x31, not on the device's 0x00: 0x31 with 0xC0 set is
    // 0xF1. The call succeeds in spite of the failed read.
    EXPECT_TRUE(fx3.ModifyFPGAReg(0, 0xC0, 0xC0));
    EXPECT_EQ(dev->FPGAReg(0), 0xF1);
    dev->FailRequest(0xBC, false);

    // Written from the shadow without a read.
    dev->ClearTransfers();
    // The last argument turns the read off, so one write goes out: 0xF1 without 0x10 is 0xE1.
    EXPECT_TRUE(fx3.ModifyFPGAReg(0, 0x10, 0, false));
    EXPECT_EQ(Reqs(dev->Transfers()), (std::vector<Req>{FpgaWrite(0, 0xE1)}));

    // Every shadowed register keeps its own shadow; others have none.
    for (uint16_t reg : {10, 11, 24, 25, 39, 40, 41}) {
        // The register's own number serves as its content, so shadows that were mixed up would
        // differ: register 10 must end as 0x8A.
        dev->SetFPGAReg(static_cast<uint8_t>(reg), static_cast<uint8_t>(reg));
        EXPECT_TRUE(fx3.SetFPGARegBit(reg, 7, true));
    }
    // Checked after all registers were written, so a later one overwriting an earlier shadow is
    // noticed.
    for (uint16_t reg : {10, 11, 24, 25, 39, 40, 41}) EXPECT_EQ(fx3.FPGARegShadow(reg), reg | 0x80) << reg;
    EXPECT_EQ(fx3.FPGARegShadow(0), 0xE1);
    dev->SetFPGAReg(69, 0x01);
    EXPECT_TRUE(fx3.SetFPGARegBit(69, 1, true));
    EXPECT_EQ(dev->FPGAReg(69), 0x03);
    // Register 69 is changed correctly by reading it first, but its shadow reads as 0.
    EXPECT_EQ(fx3.FPGARegShadow(69), 0);
}

TEST_F(FX3Test, ConcurrentBitChangesLoseNothing) {
    // Each thread toggles its own bits of register 0; a read-modify-write interleaved with the
    // other thread's would write a stale copy of the other bits back.
    constexpr int kIterations = 2000;
    auto toggler = [this](int bit) {
        for (int i = 0; i < kIterations; ++i) fx3.SetFPGARegBit(0, bit, i % 2 == 0);
        // The loop ends on an odd i and so with the bit cleared; this last call gives the bit a
        // known final state of 1.
        fx3.SetFPGARegBit(0, bit, true);
    };
    // Several rounds give a harmful interleaving more chances to occur.
    for (int round = 0; round < 10; ++round) {
        // Starting from 0 keeps the result of the round before from hiding a lost bit.
        dev->SetFPGAReg(0, 0);
        // The third thread works on register 10 at the same time, through the data mode; its last
        // call has mode 1 and flag 1, which leaves 0x11 there.
        std::thread a(toggler, 0), b(toggler, 4), c([&] {
            for (int i = 0; i < kIterations; ++i) fx3.SetFPGADataMode(i % 2, 1);
        });
        a.join();
        b.join();
        c.join();
        // Bit 0 from one thread and bit 4 from the other: 0x01 | 0x10.
        EXPECT_EQ(dev->FPGAReg(0), 0x11);
        EXPECT_EQ(dev->FPGAReg(10), 0x11);
        // A round records about 12,000 transfers, which would otherwise pile up.
        dev->ClearTransfers();
    }
}

}  // namespace
