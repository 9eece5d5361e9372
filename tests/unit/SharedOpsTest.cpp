// The slot bodies that several driver families share, judged by the register writes they make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "support/FakeUsb.h"
#include "support/TestCamera.h"

namespace {

using namespace orq::test;
using orq::usb::Direction;
using RegWrites = std::vector<std::pair<uint16_t, uint16_t>>;

// The test camera, open on a fake device; records which slots the shared operations call.
class RecordingCamera : public TestCamera {
public:
    // Notes the call, then runs the base version, so the camera still takes the region. The
    // re-apply tests also use it for their own setup and must clear the list afterwards.
    bool SetResolution(int width, int height, int bin, int imgType) override {
        calls.push_back("SetResolution " + std::to_string(width) + "x" + std::to_string(height) + " bin" +
                        std::to_string(bin) + " type" + std::to_string(imgType));
        return TestCamera::SetResolution(width, height, bin, imgType);
    }
    bool SetStartPos(int x, int y) override {
        calls.push_back("SetStartPos " + std::to_string(x) + "," + std::to_string(y));
        return TestCamera::SetStartPos(x, y);
    }
    // Unlike the two overrides above, this one does not go on to the base class: a re-applied
    // offset leaves an entry in the list and reports success, and iOffset is not touched here.
    bool SetBrightness(int offset) override {
        calls.push_back("SetBrightness " + std::to_string(offset));
        return true;
    }
    // Entries stand in call order with their arguments in the text, so one vector comparison
    // checks both the sequence and the values.
    std::vector<std::string> calls;
};

// GoogleTest builds a new fixture for each test and each parameter, so register contents, fields
// and recorded calls do not carry over from one case to the next.
class SharedOps : public ::testing::Test {
protected:
    void SetUp() override {
        const uint16_t pids[] = {kTestCameraPid};
        ASSERT_TRUE(cam.OpenInstance(orq::kVendorID, pids, 1));
        // Opening the camera may talk to the device. Clearing here leaves only the transfers of
        // the operation under test, which the exact comparisons and the checks for no transfers at
        // all depend on.
        dev->ClearTransfers();
    }
    // Sensor-register writes (8-bit request) in order.
    RegWrites SensorWrites() {
        RegWrites out;
        // The transfer's value is the register address and its index the data:
        // SetBrightnessOneReg(80) appears as {0x45, 80}.
        for (const Transfer &t : dev->TransfersOf(0xB6)) out.emplace_back(t.value, t.index);
        return out;
    }
    // Pairs address and data the same way for request 0xBD, so FPGA writes are compared apart from
    // sensor writes.
    RegWrites FpgaWrites() {
        RegWrites out;
        for (const Transfer &t : dev->TransfersOf(0xBD)) out.emplace_back(t.value, t.index);
        return out;
    }

    // The order of these members matters. The bus must exist before the device is attached to it,
    // and since destruction runs in reverse, the camera goes first while its device, bus and
    // folders are still there.
    TempUserFolders folders;
    FakeProvider bus;
    std::shared_ptr<FakeDevice> dev = bus.Attach(kDefaultClass, CameraIdentity(kTestCameraPid, "Port_#0001.Hub_#0001"));
    RecordingCamera cam;
};

// ---- Sensor-register setters ----------------------------------------------------------------

struct SensorCase {
    // Becomes the suffix of the test's name, so it must be unique in the list and made of letters,
    // digits and underscores.
    const char *name;
    std::function<void(RecordingCamera &, FakeDevice &)> arrange;  // registers and fields before
    std::function<bool(RecordingCamera &)> call;
    // What the setter must return, checked apart from the writes because some setters report
    // success whatever the device answered.
    bool result;
    // The complete list in order: an extra, missing or swapped write fails the case, including the
    // 1 and 0 written to one register around many of the updates.
    RegWrites writes;
    // May be null, as in the standby cases, where only the register write is of interest.
    std::function<void(RecordingCamera &)> check;  // fields after
};

class SensorSetters : public SharedOps, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SensorSetters, WriteTheseRegistersInOrder) {
    const SensorCase &c = GetParam();
    // Presets have to be in place before the call, since several setters read a register and
    // change only some of its bits. They add no sensor writes of their own to the expected list.
    if (c.arrange) c.arrange(cam, *dev);
    EXPECT_EQ(c.call(cam), c.result);
    EXPECT_EQ(SensorWrites(), c.writes);
    if (c.check) c.check(cam);
}

const auto kNothing = [](RecordingCamera &, FakeDevice &) {};
// Captures by value because the returned lambda runs when the case is executed, long after this
// call has returned and its parameters are gone.
auto Gain(int gain, bool autoGain) {
    return [=](RecordingCamera &c) {
        EXPECT_EQ(c.iGain, gain);
        EXPECT_EQ(c.bAutoGain, autoGain);
    };
}
auto Offset(int offset) {
    return [=](RecordingCamera &c) { EXPECT_EQ(c.iOffset, offset); };
}
// Expects the start the camera stored after rounding and limiting, which can differ from the one
// asked for: 1003, 7 is kept as 1000, 6.
auto Start(int x, int y) {
    return [=](RecordingCamera &c) {
        EXPECT_EQ(c.iStartX, x);
        EXPECT_EQ(c.iStartY, y);
    };
}
// Sets the fields directly instead of calling SetResolution, so the window cases start from a
// known region with no register writes before the setter's own.
auto Region(int w, int h, int bin, int maxW, int maxH) {
    return [=](RecordingCamera &c, FakeDevice &) {
        c.iWidth = w;
        c.iHeight = h;
        c.iBin = bin;
        c.iMaxWidth = maxW;
        c.iMaxHeight = maxH;
    };
}
// Gives the register its old contents, so a case can show which bits survive: 0x04 with bit 0 set
// must become 0x05, not 0x01.
auto SensorReg(uint16_t reg, uint8_t value) {
    return [=](RecordingCamera &, FakeDevice &d) { d.SetSensorReg(reg, value); };
}

// Two-byte values are split into low and high byte: gain 480 is 0x1E0, written as 0xE0 and 0x01.
// SetGainHCG600 writes gains up to 60 as they are; above that it sets bit 4 of 0x3009 and writes
// the gain less 60, so 61 gives 1 and 600 gives 540, or 0x21C. Window starts are limited to the
// room left on the sensor: 1936 - 1920 = 16 across and 1096 - 480 = 616, or 0x268, down.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorSetters,
    ::testing::Values(
        SensorCase{"Gain480ClampsTo480", kNothing, [](auto &c) { return c.SetGain480(600, false); }, true,
                   {{0x3008, 1}, {0x3204, 0xE0}, {0x3205, 0x01}, {0x3008, 0}}, Gain(480, false)},
        SensorCase{"Gain480BelowZero", kNothing, [](auto &c) { return c.SetGain480(-3, true); }, true,
                   {{0x3008, 1}, {0x3204, 0}, {0x3205, 0}, {0x3008, 0}}, Gain(0, true)},
        SensorCase{"HCG600AboveSwitchSetsBit4", SensorReg(0x3009, 0x23),
                   [](auto &c) { return c.SetGainHCG600(61, false); }, true,
                   {{0x3001, 1}, {0x3009, 0x33}, {0x3014, 1}, {0x3015, 0}, {0x3001, 0}}, Gain(61, false)},
        SensorCase{"HCG600AtSwitchClearsHighNibble", SensorReg(0x3009, 0x33),
                   [](auto &c) { return c.SetGainHCG600(60, false); }, true,
                   {{0x3001, 1}, {0x3009, 0x03}, {0x3014, 60}, {0x3015, 0}, {0x3001, 0}}, Gain(60, false)},
        SensorCase{"HCG600ClampsTo600", SensorReg(0x3009, 0x00),
                   [](auto &c) { return c.SetGainHCG600(900, true); }, true,
                   {{0x3001, 1}, {0x3009, 0x10}, {0x3014, 0x1C}, {0x3015, 0x02}, {0x3001, 0}}, Gain(600, true)},
        SensorCase{"HCG600FailedReadCountsAsZero",
                   [](RecordingCamera &, FakeDevice &d) {
                       // A value that would show in the result: had it been read, setting bit 4
                       // would give 0xB5, while the expected 0x10 is bit 4 on top of zero.
                       d.SetSensorReg(0x3009, 0xA5);
                       // Makes the register read fail while writes still go through, so the setter
                       // carries on and its whole write sequence can be checked.
                       d.FailRequest(0xB7);
                   },
                   [](auto &c) { return c.SetGainHCG600(100, false); }, true,
                   {{0x3001, 1}, {0x3009, 0x10}, {0x3014, 40}, {0x3015, 0}, {0x3001, 0}}, Gain(100, false)},
        SensorCase{"PairHighByteFirstUnclamped", kNothing, [](auto &c) { return c.SetBrightnessPair(0x1234); },
                   true, {{0x300B, 0x12}, {0x300A, 0x34}}, Offset(0x1234)},
        SensorCase{"OneRegister", kNothing, [](auto &c) { return c.SetBrightnessOneReg(80); }, true,
                   {{0x45, 80}}, Offset(80)},
        SensorCase{"Offset200BelowZero", kNothing, [](auto &c) { return c.SetBrightness200(-5); }, true,
                   {{0x3001, 1}, {0x30DC, 0}, {0x30DD, 0}, {0x3001, 0}}, Offset(0)},
        SensorCase{"Offset200ClampsTo200", kNothing, [](auto &c) { return c.SetBrightness200(450); }, true,
                   {{0x3001, 1}, {0x30DC, 200}, {0x30DD, 0}, {0x3001, 0}}, Offset(200)},
        SensorCase{"WindowRoundsDown", Region(640, 480, 1, 1936, 1096),
                   [](auto &c) { return c.SetStartPosWindow(1003, 7); }, true,
                   {{0x3001, 1}, {0x303C, 0xE8}, {0x303D, 0x03}, {0x3038, 6}, {0x3039, 0}, {0x3001, 0}},
                   Start(1000, 6)},
        SensorCase{"WindowKeptOnSensor", Region(1920, 480, 1, 1936, 1096),
                   [](auto &c) { return c.SetStartPosWindow(1003, 700); }, true,
                   {{0x3001, 1}, {0x303C, 16}, {0x303D, 0}, {0x3038, 0x68}, {0x3039, 0x02}, {0x3001, 0}},
                   Start(16, 616)},
        SensorCase{"WindowBinnedNegative", Region(320, 240, 2, 1936, 1096),
                   [](auto &c) { return c.SetStartPosWindow(-8, -1); }, true,
                   {{0x3001, 1}, {0x303C, 0}, {0x303D, 0}, {0x3038, 0}, {0x3039, 0}, {0x3001, 0}}, Start(0, 0)},
        SensorCase{"StandbyOnSetsBit0", SensorReg(0, 0x04), [](auto &c) { return c.SetSensorStandby(true); }, true,
                   {{0, 0x05}}, nullptr},
        SensorCase{"StandbyOffClearsBit0", SensorReg(0, 0xFF), [](auto &c) { return c.SetSensorStandby(false); },
                   true, {{0, 0xFE}}, nullptr},
        SensorCase{"Reg0Bit2KeepsOtherBits", SensorReg(0, 0x01), [](auto &c) { return c.SetSensorReg0Bit2(); },
                   true, {{0, 0x05}}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The offset setters keep the new value even when the write fails and return that failure, so the
// field can differ from what the sensor holds.
TEST_F(SharedOps, ClosedDeviceStillStoresTheValueAndReportsTheFailure) {
    cam.CloseDevice();
    EXPECT_FALSE(cam.SetBrightness200(120));
    EXPECT_EQ(cam.iOffset, 120);
    EXPECT_FALSE(cam.SetBrightnessOneReg(9));
    EXPECT_EQ(cam.iOffset, 9);
    EXPECT_TRUE(cam.SetGain480(50, false));  // write results are not looked at
    EXPECT_EQ(cam.iGain, 50);
    EXPECT_TRUE(dev->Transfers().empty());
}

// The auto flag is an optional output: a null pointer is accepted and the gain is still returned.
TEST_F(SharedOps, GetGainReportsGainAndAutoFlag) {
    cam.SetGain480(123, true);
    bool autoGain = false;
    EXPECT_EQ(cam.GetGain(&autoGain), 123);
    EXPECT_TRUE(autoGain);
    EXPECT_EQ(cam.GetGain(nullptr), 123);
}

// ---- White balance in the FPGA --------------------------------------------------------------

struct WBCase {
    // Requested balance, then the values kept after limiting to 1..99, then the channel gains. The
    // gains follow value * 256 / 100 rounded down: 75 gives 192, 33 gives 84 and 99 gives 253. A
    // value of 100 would give 256, which no longer fits in a byte.
    int red, blue;
    int storedRed, storedBlue;
    uint8_t gainRed, gainBlue;
};

class WhiteBalanceFPGA : public SharedOps, public ::testing::WithParamInterface<WBCase> {};

TEST_P(WhiteBalanceFPGA, ClampsStoresAndWritesChannelGains) {
    const WBCase &c = GetParam();
    EXPECT_TRUE(cam.SetWhiteBalanceFPGA(c.red, c.blue, true));
    EXPECT_EQ(cam.iWB_R, c.storedRed);
    EXPECT_EQ(cam.iWB_B, c.storedBlue);
    EXPECT_TRUE(cam.bAutoWB);
    // Registers 13 and 14 stay at 128, the gain a balance of 50 gives, so only 12 and 15 vary with
    // red and blue. Register 1 is set before the group and cleared after it.
    const RegWrites expected{{1, 1}, {12, c.gainRed}, {13, 128}, {14, 128}, {15, c.gainBlue}, {1, 0}};
    EXPECT_EQ(FpgaWrites(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WhiteBalanceFPGA,
                         ::testing::Values(WBCase{50, 50, 50, 50, 128, 128}, WBCase{0, 150, 1, 99, 2, 253},
                                           WBCase{75, 33, 75, 33, 192, 84}));

// ---- Flags, re-application and frame sizes --------------------------------------------------

TEST_F(SharedOps, FlagSettersOnlyStoreTheFlag) {
    EXPECT_TRUE(cam.SetHighSpeedModeFlag(true));
    EXPECT_TRUE(cam.bHighSpeed);
    EXPECT_TRUE(cam.SetDDRModeFlag(true));
    EXPECT_TRUE(cam.bDDR);
    EXPECT_TRUE(cam.SetDDRModeFlag(false));
    EXPECT_FALSE(cam.bDDR);
    EXPECT_TRUE(cam.AlwaysTrue(true));
    EXPECT_TRUE(cam.AlwaysTrue(false));
    // AlwaysTrue has just been called with true, so this shows that it accepts the value without
    // storing it as the hardware-bin flag.
    EXPECT_FALSE(cam.bHardwareBin);
    EXPECT_TRUE(dev->Transfers().empty());
    EXPECT_TRUE(cam.calls.empty());
}

// The region goes first, then the offset, then the start, with the values the camera held before
// the call. The start is set by hand after SetResolution so that it is known to be 8, 4.
TEST_F(SharedOps, HighSpeedReapplyReprogramsRegionAtTheKeptStart) {
    cam.SetResolution(32, 24, 2, 0);
    cam.iStartX = 8;
    cam.iStartY = 4;
    cam.iOffset = 17;
    cam.calls.clear();
    EXPECT_TRUE(cam.SetHighSpeedModeReapply(true));
    EXPECT_TRUE(cam.bHighSpeed);
    const std::vector<std::string> expected{"SetResolution 32x24 bin2 type0", "SetBrightness 17", "SetStartPos 8,4"};
    EXPECT_EQ(cam.calls, expected);
}

// Two states are tried separately: 16-bit readout, then hardware binning at bin 3 with 16-bit off
// again. In both the flag is stored but nothing is reprogrammed, and the single check at the end
// covers both calls.
TEST_F(SharedOps, HighSpeedReapplyLeavesOneSpeedReadoutsAlone) {
    cam.b16Bit = true;
    EXPECT_TRUE(cam.SetHighSpeedModeReapply(true));
    EXPECT_TRUE(cam.bHighSpeed);
    cam.b16Bit = false;
    cam.bHardwareBin = true;
    cam.iBin = 3;
    EXPECT_TRUE(cam.SetHighSpeedModeReapply(false));
    EXPECT_FALSE(cam.bHighSpeed);
    EXPECT_TRUE(cam.calls.empty());
}

// Bit 6 of FPGA register 10 is set while DDR is off, so 0x11 becomes 0x51 and returns to 0x11, the
// other bits being kept. Each switch sets the region and then the start again, without the offset,
// hence the same two calls twice.
TEST_F(SharedOps, DDRRestartSwitchesTheBypassBitAndReprograms) {
    dev->SetFPGAReg(10, 0x11);
    cam.SetResolution(16, 12, 1, 4);
    cam.iStartX = 4;
    cam.iStartY = 2;
    cam.calls.clear();
    EXPECT_TRUE(cam.SetDDRModeRestart(false));
    EXPECT_FALSE(cam.bDDR);
    EXPECT_EQ(dev->FPGAReg(10), 0x51);
    EXPECT_TRUE(cam.SetDDRModeRestart(true));
    EXPECT_TRUE(cam.bDDR);
    EXPECT_EQ(dev->FPGAReg(10), 0x11);
    const std::vector<std::string> once{"SetResolution 16x12 bin1 type4", "SetStartPos 4,2"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(cam.calls, twice);
}

// The region is in output pixels, so a frame the software bins is larger by bin * bin, and 16-bit
// samples double it.
struct FrameCase {
    bool hardwareBin;
    int bin;
    bool wide;
    int calc, get;  // CalcFrameBytes, GetFrameBytes of a 100 x 80 region
};

class FrameBytes : public SharedOps, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameBytes, FollowBinHardwareBinAndDepth) {
    const FrameCase &c = GetParam();
    cam.iWidth = 100;
    cam.iHeight = 80;
    cam.iBin = c.bin;
    cam.bHardwareBin = c.hardwareBin;
    cam.b16Bit = c.wide;
    EXPECT_EQ(cam.CalcFrameBytes(), c.calc);
    EXPECT_EQ(cam.GetFrameBytes(), c.get);
}

// 100 x 80 is 8000 bytes. Software bin 2 at 16 bits gives 8000 * 4 * 2 = 64000. With hardware
// binning, bin 2 stays at 8000, and bin 4 leaves a factor of 2 x 2 to the software, again 64000 at
// 16 bits. At hardware bin 3 the two functions differ: 8000 against 8000 * 9 = 72000.
INSTANTIATE_TEST_SUITE_P(Cases, FrameBytes,
                         ::testing::Values(FrameCase{false, 1, false, 8000, 8000},
                                           FrameCase{false, 2, true, 64000, 64000},
                                           FrameCase{true, 1, false, 8000, 8000},
                                           FrameCase{true, 2, false, 8000, 8000},
                                           FrameCase{true, 3, false, 8000, 72000},
                                           FrameCase{true, 4, true, 64000, 64000},
                                           FrameCase{false, 4, false, 128000, 128000}));

}  // namespace

// ---- Binned colour starts, from outside --------------------------------------------------------

#include "sdk/models/timed/TimedSimGeometry.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

// A colour frame the software bins starts on the mosaic's grid (2 x bin sensor pixels), so the
// start reported in binned pixels is the frame's origin on the sensor; a mono frame keeps its
// steps and is at its start too. One class of each design that shares the start-position code.
TEST(BinnedStartIsTheOrigin, EveryStartDesignAtBin2And3) {
    const char *classes[] = {"CCameraK05MC",     "CCameraK48MC",     "CCameraK10MC",     "CCameraK11MC",
                             "CCameraK14MC",     "CCameraK17MC",     "CCameraK18MC",     "CCameraK19MC",
                             "CCameraK20MC",     "CCameraK21MC",     "CCameraK30MC",     "CCameraK22MC",
                             "CCameraK24MC",     "CCameraK25MC",     "CCameraK26MC",     "CCameraK38MC",
                             "CCameraK50MC_Pro", "CCameraK51MC_Pro", "CCameraK53MC_Pro", "CCameraK11MM",
                             "CCameraK22MM"};
    for (const char *cls : classes)
        for (const int bin : {2, 3}) {
            // Names the class and bin in a failure message, since the whole table runs inside one
            // test.
            SCOPED_TRACE(std::string(cls) + " bin " + std::to_string(bin));
            ApiCameraRig rig(cls, &timed::InstallSimGeometry);
            ASSERT_TRUE(rig.opened);
            if (ORQSetROIFormat(rig.id, 320, 240, bin, RAW8) != Success) continue;  // no such bin
            // Both coordinates are odd on purpose: a colour camera cannot keep them, so the start
            // is read back instead of being assumed.
            ASSERT_EQ(ORQSetStartPos(rig.id, 13, 9), Success);
            int32_t x = -1, y = -1;
            ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
            // An even binned start is a multiple of 2 x bin on the sensor: 12 at bin 3 is column
            // 36, a multiple of 6, so the colour pattern keeps its phase.
            if (rig.colour) {
                EXPECT_EQ(x % 2, 0);
                EXPECT_EQ(y % 2, 0);
            }
            // The simulated camera gives its origin in sensor pixels, so the reported start is
            // multiplied by the bin before comparing. This holds for mono classes too, whatever
            // start they settled on.
            const sim::FrameFormat fmt = rig.sim->CurrentFormat();
            EXPECT_EQ(fmt.originX, x * bin);
            EXPECT_EQ(fmt.originY, y * bin);
        }
}

}  // namespace
}  // namespace orq::test
