// Designs given as rows: the sensor's output gate, consistency checks, frame marks, sample
// encodings, sensor binning, designs without an FPGA or without the write bracket, gain laws, the
// exposure a shutter start gives.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sim/SimFamilies.h"
#include "tests/unit/SimTestSupport.h"

namespace orq::sim::test {
namespace {

using Bytes = std::vector<uint8_t>;

Rig RigWith(const DesignRows &rows) {
    SimCameraConfig config;
    config.personality = std::make_shared<TablePersonality>(rows);
    return Rig(config);
}

// Streams in trigger mode and fires once: exactly one frame, whose counter is then known.
void StreamOneFrame(Rig &rig) {
    rig.SetFpgaBit(40, 2, true);
    rig.Stream(true);
    rig.cam->FireTrigger();
}

TEST(SimDesign, SensorGateHoldsFramesUntilTheStartSequenceIsPlayed) {
    DesignRows rows;
    rows.sensorPowerUp[0] = {0x3000, 1, true};  // powers up in standby
    rows.gate[0] = {{RegisterSpace::Sensor8, 0x3000, 1}, 0x01, 0};     // standby clear
    rows.gate[1] = {{RegisterSpace::Sensor16, 0x0100, 1}, 0xFFFF, 1};  // streaming register at 1
    rows.gateCount = 2;
    Rig rig = RigWith(rows);
    rig.Program(16, 4, false);
    rig.Stream(true);
    Bytes buf(64);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "still in standby";
    rig.Out(0xB6, 0x3000, 0);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "not streaming yet";
    rig.Out(0xA6, 0x0100, 1);
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    rig.Out(0xB6, 0x3000, 1);
    for (int i = 0; i < 2 && rig.Read(buf.data(), 64, kNoFrameWait).completed;) ++i;  // one may be on its way
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "back in standby";
}

TEST(SimDesign, SensorWindowSmallerThanTheFpgaFrameSendsNothingAndIsCounted) {
    DesignRows rows;
    rows.check.sensorWidth = {RegisterSpace::Sensor8, 0x3028, 2};
    rows.check.sensorHeight = {RegisterSpace::Sensor8, 0x302C, 2};
    rows.check.heightScale = 2;  // two sensor lines per frame row
    Rig rig = RigWith(rows);
    rig.Program(16, 4, false);
    rig.SensorPair(0x3028, 16);
    rig.SensorPair(0x302C, 4);  // half the lines it needs
    rig.Stream(true);
    Bytes buf(64);
    EXPECT_TRUE(WaitUntil([&] { return rig.cam->Stats().disagreements > 0; }));
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed);
    ASSERT_EQ(rig.cam->Disagreements().size(), 1u);
    EXPECT_NE(rig.cam->Disagreements()[0].find("height"), std::string::npos);
    rig.SensorPair(0x302C, 8);
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64) << "agreeing again";
    EXPECT_EQ(rig.cam->Disagreements().size(), 1u);
}

TEST(SimDesign, StreamingValuesAreCheckedPerMode) {
    DesignRows rows;
    rows.check.modes[0] = {OutputMode::Triggered, {{RegisterSpace::Fpga, 41, 1}, 0x80, 0x80},
                           "trigger input not enabled"};
    Rig rig = RigWith(rows);
    rig.Program(16, 4, false);
    rig.SetFpgaBit(40, 2, true);
    rig.Stream(true);
    Bytes buf(64);
    rig.cam->FireTrigger();
    EXPECT_TRUE(WaitUntil([&] { return rig.cam->Stats().disagreements > 0; }));
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed);
    ASSERT_EQ(rig.cam->Disagreements(), std::vector<std::string>{"trigger input not enabled"});
    rig.SetFpgaBit(41, 7, true);
    rig.cam->FireTrigger();
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64);
}

struct MarkCase {
    const char *name;
    MarkRows marks;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // (byte offset from the start, or from the end if >= 1000)
};
void PrintTo(const MarkCase &c, std::ostream *os) { *os << c.name; }

class SimDesignMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(SimDesignMarks, StampedWhereTheDesignPutsThem) {
    DesignRows rows;
    rows.marks = GetParam().marks;
    Rig rig = RigWith(rows);
    rig.Program(16, 4, false);
    rig.Stream(true);
    Bytes buf(64);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    for (const auto &[at, value] : GetParam().bytes) {
        const size_t i = at >= 1000 ? buf.size() - (at - 1000) : at;
        EXPECT_EQ(buf[i], value) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimDesignMarks,
    ::testing::Values(MarkCase{"Fx3", kFx3Marks, {{0, 0x7E}, {1, 0x5A}, {1002, 0xF0}, {1001, 0x3C}}},
                      MarkCase{"HeadTail", kHeadTailMarks, {{0, 0x11}, {1, 0xAA}, {1002, 0xAA}, {1001, 0x11}}},
                      MarkCase{"Usb2Head", kUsb2HeadMarks, {{0, 0x11}, {1, 0xAA}, {2, 0x00}, {3, 0xBB}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SimDesign, UsbTwoHeadLeavesTheLastWordsToThePixels) {
    DesignRows rows;
    rows.marks = kUsb2HeadMarks;
    Rig rig = RigWith(rows);
    rig.Program(16, 4, false);
    StreamOneFrame(rig);
    Bytes buf(64);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    const uint32_t counter = rig.cam->FrameCounter();
    EXPECT_EQ(buf[63], PatternValue8(3, 15, counter));
    EXPECT_EQ(buf[4], PatternValue8(0, 4, counter));
}

struct EncodingCase {
    const char *name;
    SampleEncoding encoding;
};
void PrintTo(const EncodingCase &c, std::ostream *os) { *os << c.name; }

class SimDesignEncodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(SimDesignEncodings, SixteenBitSamplesAsTheDesignSendsThem) {
    DesignRows rows;
    rows.marks = {};  // no marks: every sample can be checked
    rows.encoding16 = GetParam().encoding;
    Rig rig = RigWith(rows);
    rig.Program(8, 2, true, 4, 2);
    StreamOneFrame(rig);
    Bytes buf(32);
    // Two reads that split a sample: the encoding holds across the split too.
    usb::BulkRead *a = rig.Bulk().BeginRead(buf.data(), 7);
    usb::BulkRead *b = rig.Bulk().BeginRead(buf.data() + 7, 25);
    ASSERT_TRUE(rig.Bulk().WaitRead(b, kTimeout));
    int32_t na = 0, nb = 0;
    ASSERT_TRUE(rig.Bulk().FinishRead(a, na));
    ASSERT_TRUE(rig.Bulk().FinishRead(b, nb));
    ASSERT_EQ(na + nb, 32);
    const uint32_t counter = rig.cam->FrameCounter();
    for (uint32_t i = 0; i < 16; ++i) {
        const uint16_t v = PatternValue16(2 + i / 8, 4 + i % 8, counter);
        uint8_t want[2] = {};
        switch (GetParam().encoding) {
        case SampleEncoding::Little16:
            want[0] = static_cast<uint8_t>(v), want[1] = static_cast<uint8_t>(v >> 8);
            break;
        case SampleEncoding::Big16:
            want[0] = static_cast<uint8_t>(v >> 8), want[1] = static_cast<uint8_t>(v);
            break;
        case SampleEncoding::Packed12:
            want[0] = static_cast<uint8_t>(v >> 8), want[1] = static_cast<uint8_t>((v >> 4) & 0x0F);
            break;
        }
        // Packed 12-bit samples carry junk in the second byte's high nibble.
        const uint8_t mask = GetParam().encoding == SampleEncoding::Packed12 ? 0x0F : 0xFF;
        EXPECT_EQ(buf[2 * i], want[0]) << "sample " << i;
        EXPECT_EQ(buf[2 * i + 1] & mask, want[1]) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimDesignEncodings,
                         ::testing::Values(EncodingCase{"Little16", SampleEncoding::Little16},
                                           EncodingCase{"Big16", SampleEncoding::Big16},
                                           EncodingCase{"Packed12", SampleEncoding::Packed12}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SimDesign, BinnedFramesShowEveryBinStepthSensorPixel) {
    DesignRows rows;
    rows.marks = {};
    rows.window.bins[0] = {{{RegisterSpace::Sensor8, 0x3007, 1}, 0x30, 0x10}, 2};
    rows.window.bins[1] = {{{RegisterSpace::Sensor8, 0x3007, 1}, 0x30, 0x20}, 4};
    Rig rig = RigWith(rows);
    rig.Program(8, 4, false, 6, 10);
    rig.Out(0xB6, 0x3007, 0x20);  // 4 x 4 binning
    StreamOneFrame(rig);
    Bytes buf(32);
    ASSERT_EQ(rig.Read(buf.data(), 32).bytes, 32);
    const uint32_t counter = rig.cam->FrameCounter();
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 8; ++c)
            ASSERT_EQ(buf[r * 8 + c], PatternValue8(10 + 4 * r, 6 + 4 * c, counter)) << r << "," << c;
}

TEST(SimDesign, WithoutAnFpgaTheSensorHoldsTheWindowAndFpgaRequestsStall) {
    DesignRows rows;
    rows.hasFpga = false;
    rows.marks = kHeadTailMarks;
    rows.window.width = {RegisterSpace::Sensor8, 0x034C, 2, true};  // high byte first
    rows.window.height = {RegisterSpace::Sensor8, 0x034E, 2, true};
    rows.window.sixteenBit = {};
    rows.window.declaredLength = {};
    rows.window.startX = {RegisterSpace::Sensor8, 0x0344, 2, true};
    rows.window.startY = {RegisterSpace::Sensor8, 0x0346, 2, true};
    rows.gate[0] = {{RegisterSpace::Sensor8, 0x0100, 1}, 0xFF, 1};
    rows.gateCount = 1;
    Rig rig = RigWith(rows);
    EXPECT_FALSE(rig.WriteFpga(4, 16));
    EXPECT_FALSE(rig.In(0xBC, 28, 0, 1).has_value());
    EXPECT_EQ(rig.cam->Stats().requestsWithoutFpga, 2u);
    for (auto [reg, v] : std::vector<std::pair<uint16_t, uint16_t>>{
             {0x034C, 0}, {0x034D, 16}, {0x034E, 0}, {0x034F, 4}, {0x0346, 0}, {0x0347, 3}, {0x0100, 1}})
        ASSERT_TRUE(rig.Out(0xB6, reg, v));
    rig.cam->SetFpgaRegister(40, 0x04);  // the test's own hand on the mode: one frame per trigger
    rig.Stream(true);
    rig.cam->FireTrigger();
    Bytes buf(64);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(Word(buf, 0), 0xAA11);
    EXPECT_EQ(Word(buf, 31), 0x11AA);
    EXPECT_EQ(buf[2], PatternValue8(3, 2, rig.cam->FrameCounter()));
}

TEST(SimDesign, RegisterOneIsEitherTheBracketOrAPlainRegister) {
    for (const bool bracket : {true, false}) {
        DesignRows rows;
        rows.writeBracket = bracket;
        Rig rig = RigWith(rows);
        rig.WriteFpga(1, 1);
        rig.WriteFpga(4, 0x22);
        EXPECT_EQ(rig.cam->LatchedFpgaRegister(4), bracket ? 0 : 0x22) << bracket;
        EXPECT_EQ(rig.cam->LatchedFpgaRegister(1), 1) << bracket;
        rig.WriteFpga(1, 0);
        EXPECT_EQ(rig.cam->LatchedFpgaRegister(4), 0x22) << bracket;
    }
}

struct GainLawCase {
    const char *name;
    GainRows rows;
    std::vector<std::pair<uint16_t, uint16_t>> sensor;  // 8-bit sensor registers
    double wantDb;
};
void PrintTo(const GainLawCase &c, std::ostream *os) { *os << c.name; }

GainRows Steps(double tenths) {
    GainRows g;
    g.law = GainLaw::Steps;
    g.code = {RegisterSpace::Sensor8, 0x3E08, 2};
    g.stepTenths = tenths;
    return g;
}
GainRows LogCode() {
    GainRows g;
    g.law = GainLaw::LogCode;
    g.code = {RegisterSpace::Sensor8, 0x3E08, 2, true};
    return g;
}
GainRows TenthsPair() {
    GainRows g = Steps(1);
    g.code = {RegisterSpace::Sensor8, 0x3E08, 1};
    g.second = {RegisterSpace::Sensor8, 0x3E09, 1};
    return g;
}
GainRows Switched() {
    GainRows g = Steps(3);
    g.switchOn = {{RegisterSpace::Sensor8, 0x3030, 1}, 0x01, 0x01};
    g.switchedTenths = 150;
    return g;
}
GainRows Digital() {
    GainRows g = Steps(1);
    g.digital = {RegisterSpace::Sensor8, 0x3E06, 1};
    return g;
}

class SimDesignGain : public ::testing::TestWithParam<GainLawCase> {};

TEST_P(SimDesignGain, LawGivesTheGainInDb) {
    DesignRows rows;
    rows.gain = GetParam().rows;
    TablePersonality p(rows);
    RegisterFile regs;
    for (auto [reg, v] : GetParam().sensor) regs.sensor[reg] = v;
    EXPECT_NEAR(p.GainDb(regs), GetParam().wantDb, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimDesignGain,
    ::testing::Values(GainLawCase{"StepsOfTenths", Steps(1), {{0x3E08, 0x2C}, {0x3E09, 0x01}}, 30.0},
                      GainLawCase{"LogCodeZero", LogCode(), {}, 0.0},
                      // dB = -20 log10(1 - code / 4095), code 0x0800 high byte first
                      GainLawCase{"LogCodeHalf", LogCode(), {{0x3E08, 0x08}, {0x3E09, 0x00}},
                                  -20.0 * std::log10(1.0 - 2048.0 / 4095.0)},
                      GainLawCase{"LogCodeFullScaleStaysFinite", LogCode(), {{0x3E08, 0xFF}, {0x3E09, 0xFF}},
                                  -20.0 * std::log10(1.0 / 4095.0)},
                      GainLawCase{"TenthsPair", TenthsPair(), {{0x3E08, 120}, {0x3E09, 35}}, 15.5},
                      GainLawCase{"SwitchOff", Switched(), {{0x3E08, 10}}, 3.0},
                      GainLawCase{"SwitchAddsItsStep", Switched(), {{0x3E08, 10}, {0x3030, 1}}, 18.0},
                      GainLawCase{"DigitalDoublings", Digital(), {{0x3E08, 60}, {0x3E06, 2}}, 6.0 + 12.0412},
                      GainLawCase{"None", GainRows{}, {{0x3E08, 60}}, 0.0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The exposure a shutter start gives ----------------------------------------------------------

// Frame length VMAX in FPGA registers 16 to 18, the line in FPGA registers 19 and 20 (periods of
// the 20 MHz clock), the shutter start three bytes from `shutterReg`, low first.
std::unique_ptr<RegisterFile> ShutterRegisters(uint32_t vmax, uint32_t lineLength, uint16_t shutterReg, uint32_t shutter) {
    auto regs = std::make_unique<RegisterFile>();
    for (int i = 0; i < 3; ++i) {
        regs->fpga[static_cast<size_t>(16 + i)] = static_cast<uint8_t>(vmax >> (8 * i));
        regs->sensor[static_cast<size_t>(shutterReg + i)] = static_cast<uint8_t>(shutter >> (8 * i));
    }
    regs->fpga[19] = static_cast<uint8_t>(lineLength);
    regs->fpga[20] = static_cast<uint8_t>(lineLength >> 8);
    return regs;
}

struct ShutterCase {
    const char *name;
    uint32_t vmax, shutter;
    double lines;  // the exposure in lines
};
void PrintTo(const ShutterCase &c, std::ostream *os) { *os << c.name; }

// The ORQK26 sensor exposes VMAX - SHS1 - 2 lines for every shutter start, 0 included: its frame
// stretched for an exposure longer than the read-out (VMAX = n + 1, SHS1 = 0) exposes n - 1 lines,
// as the driver's exposure lines count them, not the whole frame. A line of 274 clocks is 13.7 us.
class SimOrqk26Shutter : public ::testing::TestWithParam<ShutterCase> {};
TEST_P(SimOrqk26Shutter, ExposesTheFrameLessTheShutterStartAndTwoLines) {
    const auto p = PersonalityFor(ProductIdOfClass("CCameraK26MC"));
    ASSERT_TRUE(p);
    const ShutterCase &c = GetParam();
    const auto regs = ShutterRegisters(c.vmax, 274, 0x3020, c.shutter);
    EXPECT_NEAR(p->FramePeriodUs(*regs), c.vmax * 13.7, 1e-6);
    EXPECT_NEAR(p->ExposureUs(*regs), c.lines * 13.7, 1e-6);
}
INSTANTIATE_TEST_SUITE_P(
    Table, SimOrqk26Shutter,
    // 10 ms on the whole sensor: n 729 in a frame of 1096 + 18 lines; 30 ms stretches it to n + 1
    // = 2190 lines; 10 ms on a 640 x 480 region to 730.
    ::testing::Values(ShutterCase{"ShutterWithinTheFrame", 1114, 384, 728},
                      ShutterCase{"ShutterOneLineIn", 1114, 1, 1111},
                      ShutterCase{"StretchedFrameShutterAtZero", 2190, 0, 2188},
                      ShutterCase{"SmallStretchedFrame", 730, 0, 728}),
    [](const auto &info) { return std::string(info.param.name); });

// The direct ORQK14 and ORQK16 sensors expose VMAX - SHS1 - 2 lines and ORQK10's VMAX - SHS1 - 1,
// a shutter start of 0 included: a frame stretched for an exposure longer than the read-out
// (VMAX = n + 1, SHS1 = 0) exposes n - 1 and n lines, as the drivers' exposure lines count them.
struct DirectShutterCase {
    const char *className;
    uint32_t vmax, shutter;
    double lines;
};
void PrintTo(const DirectShutterCase &c, std::ostream *os) { *os << c.className << " " << c.vmax << "/" << c.shutter; }

class SimDirectShutter : public ::testing::TestWithParam<DirectShutterCase> {};
TEST_P(SimDirectShutter, ExposesTheFrameLessTheShutterStartAndTheTail) {
    const DirectShutterCase &c = GetParam();
    const auto p = PersonalityFor(ProductIdOfClass(c.className));
    ASSERT_TRUE(p);
    auto regs = ShutterRegisters(c.vmax, 1000, 0x3020, c.shutter);
    for (int i = 0; i < 3; ++i) regs->sensor[static_cast<size_t>(0x3018 + i)] = static_cast<uint8_t>(c.vmax >> (8 * i));
    regs->sensor[0x301B] = 0xE8;  // a line of 1000 clocks where the sensor keeps it
    regs->sensor[0x301C] = 0x03;
    const double frameUs = p->FramePeriodUs(*regs);
    ASSERT_GT(frameUs, 0.0);
    EXPECT_NEAR(p->ExposureUs(*regs) / (frameUs / c.vmax), c.lines, 1e-6);
}
INSTANTIATE_TEST_SUITE_P(Table, SimDirectShutter,
                         ::testing::Values(DirectShutterCase{"CCameraK14MC", 1300, 300, 998},
                                           DirectShutterCase{"CCameraK14MC", 2190, 0, 2188},
                                           DirectShutterCase{"CCameraK16MC", 2190, 0, 2188},
                                           DirectShutterCase{"CCameraK10MC", 1300, 300, 999},
                                           DirectShutterCase{"CCameraK10MC", 2190, 0, 2189}));

// A design whose shutter register reads 0 before anything is written exposes the whole frame.
TEST(SimDesign, ZeroShutterIsTheWholeFrameUnlessTheDesignStartsThere) {
    DesignRows rows;
    rows.timing.tailLines = 6;
    TablePersonality wholeFrame(rows);
    const auto regs = ShutterRegisters(1000, 200, 0x3050, 0);
    EXPECT_NEAR(wholeFrame.ExposureUs(*regs), 1000 * 10.0, 1e-6);
    rows.timing.zeroShutterIsWholeFrame = false;
    TablePersonality fromZero(rows);
    EXPECT_NEAR(fromZero.ExposureUs(*regs), 994 * 10.0, 1e-6);
    regs->sensor[0x3050] = 10;
    EXPECT_NEAR(wholeFrame.ExposureUs(*regs), 984 * 10.0, 1e-6);
    EXPECT_NEAR(fromZero.ExposureUs(*regs), 984 * 10.0, 1e-6);
}

}  // namespace
}  // namespace orq::sim::test
