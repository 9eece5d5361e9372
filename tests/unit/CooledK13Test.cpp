// The ORQK13 cameras: the worked register values of their operations on a driver object opened
// directly, regions and long exposures. What every class shows through the exported functions
// (properties, controls, frames at every bin, trigger capture) is in CooledShutterTest.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/cooled/K13Camera.h"
#include "sdk/models/cooled/ShutterSimGeometry.h"
#include "sim/SimBus.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"
#include "tests/unit/ApiPatternRig.h"
#include "tests/unit/CooledShutterRig.h"

namespace orq::cooled::test {
namespace {

TEST(K13Regions, SizesHardwareBinAndStartPositions) {
    ApiRig rig("CCameraK13MM_Pro", &InstallK13SimGeometry);
    ASSERT_TRUE(rig.opened);
    struct Case {
        bool hardwareBin;
        int width, height, bin;
        bool accepted;
    };
    const Case cases[] = {
        {true, 1368, 918, 4, true},   {true, 1374, 918, 4, false},  {false, 1374, 918, 4, true},
        {false, 1372, 1001, 2, true}, {true, 1372, 1001, 2, false}, {false, 5496, 3672, 1, true},
        {false, 5500, 3672, 1, false}, {false, 100, 100, 5, false}, {true, 600, 400, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " bin " + std::to_string(c.bin) +
                     (c.hardwareBin ? " hardware" : ""));
        ASSERT_EQ(ORQSetROIFormat(rig.id, 96, 64, 1, RAW8), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, c.hardwareBin ? 1 : 0, 0), Success);
        EXPECT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, RAW8) == Success, c.accepted);
    }

    // Hardware bin 4 of 1368 x 918: a 2 x 2-binned camera frame of twice the size, centred.
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1368, 918, 4, RAW8), Success);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(4) | rig.sim->LatchedFpgaRegister(5) << 8, 2736);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(8) | rig.sim->LatchedFpgaRegister(9) << 8, 1836);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(2) | rig.sim->LatchedFpgaRegister(3) << 8, 66);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0x06, 0x04);

    // Starts are rounded down to 4 columns and 2 rows and pulled back onto the sensor.
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 0, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1000, 600, 1, RAW8), Success);
    struct Start {
        int x, y, wantX, wantY;
    };
    for (const Start &s : {Start{-5, 7, 0, 6}, Start{5000, 10, 4496, 10}, Start{13, 4000, 12, 3072}}) {
        ASSERT_EQ(ORQSetStartPos(rig.id, s.x, s.y), Success);
        int32_t x = -1, y = -1;
        ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
        EXPECT_EQ(x, s.wantX);
        EXPECT_EQ(y, s.wantY);
    }
}

// ---- Worked register values on a driver object ---------------------------------------------------

TEST(K13Registers, FullFrameAndHardwareBin4) {
    K13Rig rig("CCameraK13GT");
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.state->iMinPkg, 250);
    EXPECT_EQ(rig.state->FrameLines, 3727);
    EXPECT_EQ(rig.state->FPGAStartX, 120);
    EXPECT_EQ(rig.state->FPGAStartY, 28);
    EXPECT_EQ(rig.SensorPair(0x0071), 0u);
    EXPECT_EQ(rig.Fpga(4, 2), 5496u);
    EXPECT_EQ(rig.Fpga(8, 2), 3672u);
    EXPECT_EQ(rig.Sensor(0x0000), 1u);  // stopped until a capture streams

    ASSERT_TRUE(rig.cam->SetHardwareBin(true));
    ASSERT_TRUE(rig.cam->SetResolution(1368, 918, 4, 0));
    EXPECT_EQ(rig.state->iMinPkg, 115);
    EXPECT_EQ(rig.Sensor(0x0003), 0x22u);
    EXPECT_EQ(rig.cam->iStartX, 12);
    EXPECT_EQ(rig.state->ReadoutWidth, 2736);
    EXPECT_EQ(rig.state->ReadoutHeight, 1836);
    EXPECT_EQ(rig.state->FPGAStartX, 66);
    EXPECT_EQ(rig.state->FrameLines, 3708);
    EXPECT_EQ(rig.SensorPair(0x0071), 0u);
    EXPECT_TRUE(rig.cam->IsHardwareBinActive());
    // Hardware bin 3: thirds of the column start, 3h + 72 lines.
    ASSERT_TRUE(rig.cam->SetResolution(600, 400, 3, 0));
    EXPECT_EQ(rig.state->FPGAStartX, (5496 - 1800) / 2 / 3 + 40);
    EXPECT_EQ(rig.state->FrameLines, 3 * 400 + 72);
    EXPECT_EQ(rig.Fpga(0, 1) & 0x06u, 0x06u);
    EXPECT_EQ(rig.state->iMinPkg, 80);
}

TEST(K13Registers, ShutterPositionsAndExposureLimits) {
    K13Rig rig("CCameraK13MM_Pro");
    ASSERT_TRUE(rig.Init());
    // Normal mode, line 250 at 20 MHz: 12.5 us, frame time 3726 lines.
    EXPECT_EQ(rig.cam->iPkg, 250);
    EXPECT_EQ(rig.cam->iFrameTime, 46575);
    ASSERT_TRUE(rig.cam->SetExp(1000, false));
    EXPECT_EQ(rig.Fpga(16, 3), 3727u);
    EXPECT_EQ(rig.SensorPair(0x000B), 3648u);
    EXPECT_EQ(rig.cam->iExpLines, 3727 - 3648 - 2);
    for (uint64_t us : {32u, 50u, 72u}) {
        ASSERT_TRUE(rig.cam->SetExp(us, false));
        EXPECT_EQ(rig.SensorPair(0x000B), 3723u) << us;
    }
    rig.cam->SetExp(10, false);
    EXPECT_EQ(rig.cam->lExpTime, 32u);
    rig.cam->SetExp(3000000000ull, false);
    EXPECT_EQ(rig.cam->lExpTime, 2000000000u);

    // Long exposures: entered at the threshold, the sensor kept at its frame, the FPGA timing it
    // (exposure plus ten lines).
    ASSERT_TRUE(rig.cam->SetExp(1000000, false));
    EXPECT_TRUE(rig.cam->bLongExpMode);
    EXPECT_TRUE(rig.FpgaBit(0, 6) && rig.FpgaBit(0, 7) && rig.FpgaBit(40, 1));
    EXPECT_EQ(rig.Fpga(16, 3), 3727u);
    EXPECT_EQ(rig.Fpga(44, 4), 1000125u);
    ASSERT_TRUE(rig.cam->SetExp(999999, false));
    EXPECT_FALSE(rig.cam->bLongExpMode);
    EXPECT_FALSE(rig.FpgaBit(0, 6) || rig.FpgaBit(0, 7) || rig.FpgaBit(40, 1));
}

// The shutter offset counted off the exposure before it is cut into lines: 135 clocks at bin 3,
// 157 at other bins, when the hardware bins or an 8-bit readout runs at high speed; 209 otherwise.
// Each exposure lies where the offset moves the shutter by one line.
TEST(K13Registers, ShutterOffsetFollowsTheReadout) {
    K13Rig rig("CCameraK13MM_Pro");
    ASSERT_TRUE(rig.Init());
    struct Case {
        bool hardwareBin, highSpeed;
        int width, height, bin, type;
        uint64_t us;
        int pkg;        // the line, the readout's shortest (the frame memory paces the link)
        int64_t lines;  // the exposure in lines: FrameLines - SHR
    };
    // The exposure in clocks of 20 MHz less the offset, in lines:
    const Case cases[] = {
        {true, false, 600, 400, 3, kImg8Bit, 47, 80, 10},       // (940 - 135) / 80; 157 would give 9
        {true, false, 1368, 918, 2, kImg8Bit, 66, 115, 10},     // (1320 - 157) / 115; 209 would give 9
        {false, true, 600, 400, 3, kImg8Bit, 117, 220, 10},     // (2340 - 135) / 220; 157 would give 9
        {false, true, 1000, 600, 1, kImg16Bit, 133, 250, 9},    // (2660 - 209) / 250; 157 would give 10
        {false, false, 1000, 600, 1, kImg8Bit, 133, 250, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.us) + " us at bin " + std::to_string(c.bin) + (c.hardwareBin ? " hardware" : "") +
                     (c.highSpeed ? " high speed" : "") + " type " + std::to_string(c.type));
        ASSERT_TRUE(rig.cam->SetHardwareBin(c.hardwareBin));
        ASSERT_TRUE(rig.cam->SetHighSpeedMode(c.highSpeed));
        ASSERT_TRUE(rig.cam->SetResolution(c.width, c.height, c.bin, c.type));
        ASSERT_TRUE(rig.cam->SetExp(c.us, false));
        EXPECT_EQ(rig.cam->iPkg, c.pkg);
        EXPECT_EQ(rig.state->FrameLines - static_cast<int64_t>(rig.SensorPair(0x000B)), c.lines);
    }
}

TEST(K13Registers, PlainBuildOnUsb2StretchesTheFrameBelowItsThreshold) {
    K13Rig rig("CCameraK13MM", false);
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.state->lLongExpThreshold, 2500000u);
    ASSERT_TRUE(rig.cam->SetExp(2000000, false));
    EXPECT_FALSE(rig.cam->bLongExpMode);
    const float lineUs = static_cast<float>(rig.cam->iPkg.load()) * 1000.0f / 20000.0f;
    EXPECT_EQ(rig.Fpga(16, 3), static_cast<uint32_t>(static_cast<int64_t>(2000000.0f / lineUs) + 8));
    EXPECT_EQ(rig.SensorPair(0x000B), 8u);
    // The FPGA's bandwidth and exposure-length registers belong to the cooled builds.
    EXPECT_EQ(rig.Fpga(44, 4), 0u);
    // At or above its threshold the plain build enters long-exposure mode and still stretches
    // the sensor's frame to the exposure.
    ASSERT_TRUE(rig.cam->SetExp(2500000, false));
    EXPECT_TRUE(rig.cam->bLongExpMode);
    EXPECT_EQ(rig.Fpga(16, 3), static_cast<uint32_t>(static_cast<int64_t>(2500000.0f / lineUs) + 8));
    // A later initialisation on a USB 3 host keeps the raised threshold.
    rig.cam->bUSB3Host = true;
    ASSERT_TRUE(rig.cam->InitCamera());
    EXPECT_EQ(rig.state->lLongExpThreshold, 2500000u);
}

TEST(K13Registers, GainCodesAndDigitalSteps) {
    K13Rig rig("CCameraK13MC");
    ASSERT_TRUE(rig.Init());
    const auto code = [](int a) { return static_cast<uint32_t>(2048.0 - 2048.0 * std::pow(10.0, -a / 200.0)); };
    struct Case {
        int gain, analog, digital;
    };
    for (const Case &c : {Case{0, 0, 0}, Case{270, 270, 0}, Case{271, 211, 1}, Case{330, 270, 1}, Case{450, 270, 3},
                          Case{500, 270, 3}}) {
        ASSERT_TRUE(rig.cam->SetGain(c.gain, false));
        EXPECT_EQ(rig.SensorPair(0x0009), code(c.analog)) << c.gain;
        EXPECT_EQ(rig.Sensor(0x0011), static_cast<uint32_t>(c.digital)) << c.gain;
    }
    EXPECT_EQ(code(270), 1956u);
    EXPECT_EQ(rig.cam->iGain, 450);
}

TEST(K13Registers, BandwidthSettings) {
    K13Rig rig("CCameraK13MC_Pro");
    ASSERT_TRUE(rig.Init());
    struct Case {
        int percent;
        bool autoOn;
        int want;
    };
    // Automatic bandwidth is on after start-up: a first request with it off, then on again.
    for (const Case &c : {Case{30, false, 40}, Case{150, false, 100}, Case{60, true, 100}, Case{60, true, 60}}) {
        ASSERT_TRUE(rig.cam->SetFPSPerc(c.percent, c.autoOn));
        EXPECT_EQ(rig.cam->iBandwidthPerc, c.want) << c.percent;
    }
    // Frame memory: the line stays the mode's shortest and the FPGA paces the link.
    ASSERT_TRUE(rig.cam->SetFPSPerc(100, false));
    EXPECT_EQ(rig.cam->iPkg, 250);
    // A refused clock changes nothing.
    rig.cam->iCMOSClk = 10000;
    EXPECT_FALSE(rig.cam->SetFPSPerc(50, false));
    EXPECT_EQ(rig.cam->iBandwidthPerc, 100);
}

TEST(K13Registers, HighSpeedFollowsTheOutputDepth) {
    K13Rig rig("CCameraK13MM");
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 1, kImg16Bit));
    ASSERT_TRUE(rig.cam->SetHighSpeedMode(true));
    EXPECT_EQ(rig.Sensor(0x0005), 0x03u);  // 16-bit: the normal readout stays
    EXPECT_EQ(rig.state->iMinPkg, 250);
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 1, kImg8Bit));
    EXPECT_EQ(rig.Sensor(0x0005), 0x01u);
    EXPECT_EQ(rig.state->iMinPkg, 220);
    EXPECT_FALSE(rig.FpgaBit(10, 0));
    // Hardware bin at bin 1 only stores the flag; bin 2 then selects the binned readout.
    ASSERT_TRUE(rig.cam->SetHardwareBin(true));
    EXPECT_EQ(rig.Sensor(0x0003), 0x00u);
    ASSERT_TRUE(rig.cam->SetResolution(496, 300, 2, kImg8Bit));
    EXPECT_EQ(rig.Sensor(0x0003), 0x22u);
    EXPECT_TRUE(rig.FpgaBit(10, 0));
}

// With hardware bin 2, a hot pixel in column 3, row 5 of the window lands in column 1, row 1 of
// the binned frame: the shift rows of the constructor.
TEST(K13Registers, HardwareBinShiftRows) {
    K13Rig rig("CCameraK13MM_Pro");
    const int8_t *map = rig.cam->pHwBinOffsetMap;
    const int8_t want[3][4] = {{0, -2, -1, -3}, {0, 8, -3, 5}, {0, -2, -1, -3}};
    for (int b = 2; b <= 4; ++b)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(map[16 * b + i], want[b - 2][i]) << b << "," << i;
    EXPECT_EQ(map[16 * 2 + 4], 127);
    EXPECT_EQ(2 * ((3 + map[16 * 2 + 2]) / 4) + 1, 1);
    EXPECT_EQ(2 * ((5 + map[16 * 2 + 3]) / 4) + 1, 1);
}

// ---- Long exposures ---------------------------------------------------------------------------------

class K13LongSnap : public ::testing::TestWithParam<LongCase> {};

// The exposure gated by FPGA 11 bit 0, the sensor state 0x10 and FPGA 25 bit 0; the late-phase
// bit at the 80th 10 ms step only on a camera with frame memory or on a USB 3 host, never in the
// single sleep of a one-second exposure. The exposures that reach the late phase last 2 s, so
// the 80th step comes in time even when a loaded machine stretches every 10 ms step to 25 ms.
TEST_P(K13LongSnap, HandshakeAndLatePhase) {
    const LongCase &c = GetParam();
    K13Rig rig(c.className, c.usb3);
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.Snap(uint64_t{c.exposureMs} * 1000), EXP_SUCCESS);
    EXPECT_TRUE(rig.cam->bLongExpMode);
    bool exposing = false;
    for (const auto &w : rig.sim->WriteTrace())
        exposing |= w.space == sim::RegisterSpace::Sensor8 && w.reg == 0x0000 && w.value == 0x10;
    EXPECT_TRUE(exposing);
    EXPECT_EQ(rig.FpgaWriteSet(11, 0x10), c.lateBit);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, K13LongSnap,
                         ::testing::Values(LongCase{"CCameraK13MM_Pro", false, 2000, true},
                                           LongCase{"CCameraK13MM", true, 2000, true},
                                           LongCase{"CCameraK13MM_Pro", true, 1000, false},
                                           LongCase{"CCameraK13MM", false, 2500, false}));

// 320 x 240 video of 2 s exposures on an ORQK13 Pro, running its first long exposure.
class K13LongVideo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, 2000000));
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 2000"); }, Deadline(5000), 2));
    }
    LogCapture log;
    ApiRig rig{"CCameraK13MC_Pro", &InstallK13SimGeometry};
};

// Lowering the exposure from 2 s to 0.5 s during long-exposure video cuts the wait short; the
// thread reads that frame, leaves long-exposure mode and goes on with short frames.
TEST_F(K13LongVideo, LoweringTheExposureLeavesLongExposureMode) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 500000, 0), Success);
    // The thread logs the change before it clears the bits: wait for both.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("-----Exit long exp mode"); }, Deadline(5000), 2));
    EXPECT_TRUE(WaitUntil([&] { return !(rig.sim->FpgaRegister(0) & 0xC0); }, Deadline(1000), 1));
    std::vector<uint8_t> image(320 * 240);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), Deadline(5000)), Success);
    EXPECT_EQ(log.CountContaining("Begin long exp"), 1u);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// A long frame lost in the pass that leaves long-exposure mode (the exposure was lowered below
// the threshold during the wait) is not reloaded: the mode flag is already clear when the short
// read is judged.
TEST_F(K13LongVideo, FrameLostWhileLeavingLongExposureModeIsNotReloaded) {
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 1, 1000);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 500000, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Long exp:Get one Frame"); }, Deadline(5000), 2));
    std::vector<uint8_t> image(320 * 240);
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), Deadline(5000)), Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_TRUE(log.Contains("-----Exit long exp mode"));
    EXPECT_FALSE(log.Contains("Buffer status:"));
    EXPECT_FALSE(log.Contains("Reload long exp data."));
}

}  // namespace
}  // namespace orq::cooled::test
