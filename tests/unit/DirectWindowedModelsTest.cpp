// The ORQK17 and ORQK18 cameras as objects on simulated cameras: the worked timing figures,
// long-exposure mode and the ORQK18 long-exposure block, the ORQK17 gain split and its
// high-speed pairs, regions, bandwidth, white balance and the ORQK18 sensor temperature, each
// against the registers the simulated camera holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "sdk/models/direct/DirectK17.h"
#include "sdk/models/direct/DirectK18.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/DirectTestSupport.h"

namespace orq::direct::test {
namespace {

using orq::test::LogCapture;
constexpr auto kSensor = sim::RegisterSpace::Sensor8;

bool Wrote(const DirectRig &rig, uint16_t reg) {
    const auto w = rig.WritesIn(kSensor);
    return std::any_of(w.begin(), w.end(), [&](const auto &p) { return p.first == reg; });
}

// ---- ORQK17 ------------------------------------------------------------------------------------

TEST(DirectK17Timing, TenMillisecondsFullFrame) {
    LogCapture log;
    DirectRig rig("CCameraK17MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    // 4072 x 3040 at 8 bits on USB 3: line 211 clocks of 20 MHz (automatic bandwidth at 100 %).
    ASSERT_TRUE(cam.SetExp(10000, false));
    EXPECT_EQ(cam.iPkg, 211);
    EXPECT_EQ(cam.iFrameTime, 32515);
    EXPECT_EQ(rig.Fpga(16, 3), 3083u);
    EXPECT_EQ(rig.Sensor(11, 2), 2137u);
    EXPECT_EQ(cam.iExpLines, 3083 - 2137 - 2);
    EXPECT_TRUE(log.Contains("VMAX:0xc0b SHR:0X859 SVR:0X0 SPL:0X0"));
    EXPECT_TRUE(log.Contains("1h:10.55us 1f:32515 mode:0 time:10000(us) "));
    EXPECT_NEAR(rig.SimFramePeriodUs(), 3083 * 211 * 1000.0 / 20000, 0.5);
    // Shorter than the shutter's own delay: the latest line; longer than the frame: VMAX grows.
    cam.SetExp(32, false);
    EXPECT_EQ(rig.Sensor(11, 2), 3083u - 4);
    cam.SetExp(40000, false);
    EXPECT_EQ(rig.Sensor(11, 2), 8u);
    EXPECT_EQ(rig.Fpga(16, 3), static_cast<uint32_t>(40000 / 10.55f) + 8);
}

// On a USB 2 host the full frame's line is long (2318 clocks, 115.9 us at automatic 80 %), and an
// init programs 30 ms for it whatever region came before: the shutter line SHR = 3083 - 258 and
// the exposure lines VMAX - SHR - 2 = 256, 29 670 us, which the simulated camera makes. That is
// 2.6 lines (1.1 %) short of 30 ms: the two lines the count leaves out and the truncated rest.
TEST(DirectK17Timing, InitProgramsThirtyMillisecondsForTheUsb2FullFrameLine) {
    DirectRig rig("CCameraK17MC", true, false);
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    ASSERT_TRUE(cam.SetResolution(320, 240, 1, kImg8Bit));
    ASSERT_TRUE(cam.SetExp(30000, false));
    const uint32_t smallRegionShr = rig.Sensor(11, 2);
    ASSERT_TRUE(cam.InitCamera());
    ASSERT_TRUE(cam.SetResolution(cam.iMaxWidth, cam.iMaxHeight, 1, kImg8Bit));
    EXPECT_EQ(cam.lExpTime, 30000u);
    EXPECT_EQ(cam.iPkg, 2318);
    EXPECT_EQ(rig.Fpga(19, 2), 2318u);
    EXPECT_EQ(rig.Fpga(16, 3), 3083u);
    EXPECT_EQ(rig.Sensor(11, 2), 3083u - 258);
    EXPECT_NE(rig.Sensor(11, 2), smallRegionShr);
    EXPECT_EQ(cam.iExpLines, 256);
    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), 256 * 2318 * 1000.0 / 20000, 0.5);
}

TEST(DirectK17Timing, OutputSizeAndFrameLengthHoldBeforeTheFirstRegion) {
    DirectRig rig("CCameraK17MC", false);
    auto *cam = dynamic_cast<CCameraK17MC *>(rig.cam.get());
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->iOutWidth, 4072);
    EXPECT_EQ(cam->iOutHeight, 3040);
    cam->SetExp(10000, false);
    EXPECT_EQ(cam->iFrameTime, 3082 * 9);  // 180 clocks of 20 MHz a line
    EXPECT_TRUE(cam->SetFPSPerc(100, false));
    EXPECT_GT(cam->iPkg, 0);
}

TEST(DirectK17Gain, AnalogueCodeDigitalStepsAndPairs) {
    struct Case {
        int gain;
        uint32_t code, steps;
    };
    DirectRig rig("CCameraK17MC");
    ASSERT_TRUE(rig.inited);
    for (const Case &c : {Case{270, 1956, 0}, {271, 1867, 1}, {450, 1956, 3}, {0, 0, 0}, {200, 1843, 0}, {500, 1956, 3}}) {
        rig.cam->SetGain(c.gain, false);
        EXPECT_EQ(rig.Sensor(9, 2), c.code) << c.gain;
        EXPECT_EQ(rig.Sensor(0x11, 1), c.steps) << c.gain;
        EXPECT_EQ(rig.Sensor(0x352, 2), 60u) << c.gain;
        EXPECT_EQ(rig.Sensor(0x356, 2), 59u) << c.gain;
        EXPECT_EQ(rig.cam->iGain, std::min(c.gain, 450));
    }
    // 8-bit output in high-speed mode: the code picks the pair; 16-bit output keeps (60, 59).
    ASSERT_TRUE(rig.cam->SetHighSpeedMode(true));
    rig.cam->SetGain(200, false);
    EXPECT_EQ(rig.Sensor(0x352, 1), 43u);
    EXPECT_EQ(rig.Sensor(0x356, 1), 42u);
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, kImg16Bit));
    rig.cam->SetGain(200, false);
    EXPECT_EQ(rig.Sensor(0x352, 1), 60u);
    for (auto [code, a] : {std::pair{326, 30}, {327, 30}, {328, 32}, {1025, 32}, {1026, 37}, {1687, 39}, {1867, 43},
                           {1868, 47}})
        EXPECT_EQ(CCameraK17MC::GainPair(code, true).first, a) << code;
}

TEST(DirectK17Modes, LongExposureBitsAndFastReadout) {
    DirectRig rig("CCameraK17MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    cam.SetExp(999999, false);
    EXPECT_FALSE(cam.bLongExpMode);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0xC0, 0);
    cam.SetExp(1000000, false);
    EXPECT_TRUE(cam.bLongExpMode);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0xC0, 0xC0);
    cam.SetExp(10000, false);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0xC0, 0);
    // High speed at 8 bits: the fast readout table and shortest line 150.
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_EQ(rig.sim->SensorRegister(5), 1);
    EXPECT_EQ(rig.sim->FpgaRegister(10), 0);
    EXPECT_EQ(dynamic_cast<CCameraK17MC &>(cam).iMinPkg, 150);
    ASSERT_TRUE(cam.SetHighSpeedMode(false));
    EXPECT_EQ(rig.sim->SensorRegister(5), 7);
    EXPECT_EQ(rig.sim->FpgaRegister(10), 1);
}

TEST(DirectK17Regions, CentredCropOffsetsAndRefusals) {
    DirectRig rig("CCameraK17MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    EXPECT_EQ(cam.iStartX, 0);
    EXPECT_EQ(cam.iStartY, 0);
    ASSERT_TRUE(cam.SetResolution(1000, 1000, 2, kImg8Bit));
    EXPECT_EQ(cam.iStartX, 1036);
    EXPECT_EQ(cam.iStartY, 520);
    EXPECT_EQ(rig.Fpga(2, 2), 1036u + 96);
    EXPECT_EQ(rig.Fpga(6, 2), 520u + 22);
    EXPECT_EQ(rig.Fpga(4, 2), 2000u);
    EXPECT_EQ(rig.Fpga(8, 2), 2000u);
    EXPECT_EQ(CCameraK17MC::FrameBytes(cam), 2000u * 2000u);
    EXPECT_FALSE(cam.SetResolution(502, 500, 2, kImg8Bit));  // 1004 columns: no multiple of 8
    EXPECT_EQ(cam.iWidth, 1000);
    // Start positions round down to 4 columns and 2 lines and stay on the sensor.
    cam.SetStartPos(1039, 3001);
    EXPECT_EQ(cam.iStartX, 1036);
    EXPECT_EQ(cam.iStartY, 1040);
}

// ---- ORQK18 ------------------------------------------------------------------------------------

TEST(DirectK18Timing, WorkedFiguresAndTheTenMillisecondLine) {
    LogCapture log;
    DirectRig rig("CCameraK18MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    // 2064 x 1544 at 8 bits on USB 3 and 80 %: line 281 clocks of 37.125 MHz.
    ASSERT_TRUE(cam.SetExp(10000, false));
    EXPECT_EQ(cam.iPkg, 281);
    EXPECT_EQ(rig.Fpga(16, 3), 1582u);
    EXPECT_EQ(rig.Sensor(0x308D, 3), 263u);
    EXPECT_TRUE(log.Contains("VMAX:0x62e SSH1:0X107 7.57us 1f:11987 mode:0 timeus:10000"));
    EXPECT_NEAR(rig.SimFramePeriodUs(), 1582 * 281 * 1000.0 / 37125, 0.5);

    // Line length 1440: H = 38.788 us, 1582 lines a frame of 61376 us.
    cam.iPkg = 1440;
    cam.SetExp(10000, false);
    EXPECT_EQ(cam.iFrameTime, 61376);
    EXPECT_EQ(rig.Sensor(0x308D, 3), 1325u);
    EXPECT_EQ(cam.iExpLines, 1582 - 1325 - 1);
    cam.SetExp(61376, false);
    EXPECT_EQ(rig.Sensor(0x308D, 3), 1u);
    EXPECT_EQ(rig.Fpga(16, 3), 1582u);
    cam.SetExp(61377, false);
    EXPECT_EQ(rig.Sensor(0x308D, 3), 10u);
    EXPECT_GT(rig.Fpga(16, 3), 1582u);
}

TEST(DirectK18Timing, LongExposureBlockOnlyPastFrameTimeAndATenthOfASecond) {
    DirectRig rig("CCameraK18MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    cam.iPkg = 1440;
    cam.SetExp(10000, false);
    const uint64_t frame = static_cast<uint64_t>(cam.iFrameTime.load());
    rig.sim->ClearWriteTrace();
    cam.SetExp(frame + 100000, false);
    EXPECT_EQ(rig.sim->SensorRegister(0x3024), 0);
    EXPECT_FALSE(Wrote(rig, 0x309C));
    EXPECT_FALSE(Wrote(rig, 0x40B8));
    cam.SetExp(frame + 100001, false);
    const uint32_t vmax = rig.Fpga(16, 3);
    EXPECT_EQ(rig.sim->SensorRegister(0x3024), 1);
    EXPECT_EQ(rig.sim->SensorRegister(0x309C), 0x2C);
    EXPECT_EQ(rig.sim->SensorRegister(0x40B3), 0xFF);
    EXPECT_EQ(rig.Sensor(0x40B5, 2), 1544u + 79);
    EXPECT_EQ(rig.Sensor(0x40BA, 2), 1544u + 79);
    EXPECT_EQ(rig.Sensor(0x40B8, 2), std::min(vmax - 40, 0xFFFu));
    EXPECT_EQ(rig.sim->SensorRegister(0x40BC), (std::min(vmax - 40, 0xFFFu)) & 0xFF);
    // Long exposures cap the block at 0xFFF lines.
    cam.SetExp(5000000, false);
    EXPECT_EQ(rig.Sensor(0x40B8, 2), 0xFFFu);
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0xE1);
    cam.SetExp(999999, false);
    EXPECT_FALSE(cam.bLongExpMode);
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0x21);
}

TEST(DirectK18Readout, TimingTableFollowsSpeedAndDepth) {
    DirectRig rig("CCameraK18MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    const auto readout = [&] { return std::tuple{rig.sim->SensorRegister(0x300C), rig.sim->SensorRegister(0x3016), rig.sim->FpgaRegister(10)}; };
    EXPECT_EQ(readout(), (std::tuple<uint16_t, uint16_t, uint8_t>{1, 1, 1}));
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_EQ(readout(), (std::tuple<uint16_t, uint16_t, uint8_t>{2, 2, 0}));
    EXPECT_EQ(dynamic_cast<CCameraK18MC &>(cam).iMinPkg, 155);
    // 16-bit output reads out at normal speed, high speed or not.
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, kImg16Bit));
    EXPECT_EQ(readout(), (std::tuple<uint16_t, uint16_t, uint8_t>{1, 1, 0x11}));
    EXPECT_EQ(dynamic_cast<CCameraK18MC &>(cam).iMinPkg, 225);
    // The window: centred, the sensor's own registers.
    EXPECT_EQ(rig.Sensor(0x3310, 2), (2064u - 640) / 2);
    EXPECT_EQ(rig.Sensor(0x3312, 2), (1544u - 480) / 2);
    EXPECT_EQ(rig.Sensor(0x3314, 2), 640u);
    EXPECT_EQ(rig.Sensor(0x3316, 2), 480u);
}

TEST(DirectK18Sensor, TemperatureGainAndOffset) {
    DirectRig rig("CCameraK18MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    EXPECT_EQ(cam.GetSensorTempInside(), 0.0f);  // a raw 0 is no reading
    rig.sim->SetSensorRegister(0x301E, 0x10);
    rig.sim->SetSensorRegister(0x301F, 0xFE);    // only bits 1..0 count
    EXPECT_NEAR(cam.GetSensorTempInside(), 246.312 - 0.304 * 528, 1e-3);
    cam.SetGain(500, false);
    EXPECT_EQ(rig.Sensor(0x3204, 2), 480u);
    EXPECT_TRUE(cam.SetBrightness(0x123));
    EXPECT_EQ(rig.Sensor(0x3254, 2), 0x123u);
    EXPECT_EQ(rig.sim->SensorRegister(0x3008), 0);  // hold released
}

// ---- Shared --------------------------------------------------------------------------------------

TEST(DirectWindowedBandwidth, AutomaticTakesTheClassDefault) {
    for (auto [name, autoPercent] : {std::pair{"CCameraK17MC", 100}, {"CCameraK18MC", 80}}) {
        DirectRig rig(name);
        ASSERT_TRUE(rig.inited) << name;
        auto &cam = *rig.cam;
        cam.SetFPSPerc(30, false);
        EXPECT_EQ(cam.iBandwidthPerc, 40) << name;
        EXPECT_FALSE(cam.bAutoBandwidth);
        cam.SetFPSPerc(60, true);
        EXPECT_EQ(cam.iBandwidthPerc, autoPercent) << name;
        cam.SetFPSPerc(60, true);  // already automatic: the value given
        EXPECT_EQ(cam.iBandwidthPerc, 60) << name;
    }
}

TEST(DirectWindowedWhiteBalance, ClampedIntoTheBracket) {
    for (const char *name : {"CCameraK17MC", "CCameraK18MC"}) {
        DirectRig rig(name);
        ASSERT_TRUE(rig.inited) << name;
        EXPECT_TRUE(rig.cam->SetWhiteBalance(0, 150, false));
        EXPECT_EQ(rig.cam->iWB_R, 1);
        EXPECT_EQ(rig.cam->iWB_B, 99);
        EXPECT_EQ(rig.sim->LatchedFpgaRegister(12), 2);
        EXPECT_EQ(rig.sim->LatchedFpgaRegister(15), 253);
        EXPECT_EQ(rig.sim->LatchedFpgaRegister(13), 0x80);
    }
}

}  // namespace
}  // namespace orq::direct::test
