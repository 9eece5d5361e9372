// The direct-capture cameras of families ORQK14, ORQK16 and ORQK10 as objects on simulated
// cameras: the timing figures at 10 ms (VMAX, SHS1, line time) and the frame rates the camera then
// runs at, clocks, long-exposure mode, gain, white balance, bandwidth and the shared hardware-bin
// setter, each against the registers the simulated camera holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/direct/DirectCamera.h"
#include "sdk/models/direct/DirectK10.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/DirectTestSupport.h"

namespace orq::direct::test {
namespace {

using orq::test::LogCapture;

// ---- The figures at 10 ms, full frame, 8 bits, on a USB 3 host --------------------------------------

struct TimingCase {
    const char *className;
    uint16_t vmaxLow;   // first VMAX register
    bool vmaxInSensor;
    int32_t clock, pkg, frameUs;
    uint32_t vmax, shs1, shs1At1ms;
    const char *line;   // the SetExp log line at 10 ms
    double periodUs;    // the simulated camera's frame period at 1 ms
};
void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.className; }

class DirectTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(DirectTiming, TenMillisecondsFullFrameGivesTheWorkedFigures) {
    const TimingCase &c = GetParam();
    LogCapture log;
    DirectRig rig(c.className);
    ASSERT_TRUE(rig.inited);
    ASSERT_TRUE(rig.cam->SetExp(10000, false));
    EXPECT_EQ(rig.cam->iCMOSClk, c.clock);
    EXPECT_EQ(rig.cam->iPkg, c.pkg);
    EXPECT_EQ(rig.cam->iFrameTime, c.frameUs);
    const uint32_t vmax = c.vmaxInSensor ? rig.Sensor(c.vmaxLow, 3) : rig.Fpga(static_cast<uint8_t>(c.vmaxLow), 3);
    EXPECT_EQ(vmax, c.vmax);
    EXPECT_EQ(rig.Sensor(0x3020, 3), c.shs1);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;

    // At 1 ms the frame keeps its length; the shutter moves and the camera runs at the frame rate
    // the frame length and line length give.
    ASSERT_TRUE(rig.cam->SetExp(1000, false));
    EXPECT_EQ(rig.Sensor(0x3020, 3), c.shs1At1ms);
    EXPECT_NEAR(rig.SimFramePeriodUs(), c.periodUs, 0.5);
    EXPECT_GE(rig.cam->iExpLines, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, DirectTiming,
    ::testing::Values(
        // 9280 kHz, line 172 (138 at 80 %): t = 18.53 us, frame (1224 + 20) t.
        TimingCase{"CCameraK14MC", 16, false, 9280, 172, 23056, 1245, 705, 1191,
                   "VMAX:0x4dd SSH1:0X2c1 18.53us 1f:23056 mode:0 timeus:10000", 1245 * 172000.0 / 9280},
        TimingCase{"CCameraK14MC_C", 16, false, 9280, 172, 23056, 1245, 705, 1191,
                   "VMAX:0x4dd SSH1:0X2c1 18.53us 1f:23056 mode:0 timeus:10000", 1245 * 172000.0 / 9280},
        // 18562 kHz at 100 %: the clock's shortest line 292, frame (976 + 17) t.
        TimingCase{"CCameraK16MC", 16, false, 18562, 292, 15620, 994, 358, 930,
                   "VMAX:0x3e2 SSH1:0X166 15.73us 1f:15620 mode:0 timeus:10000", 994 * 292000.0 / 18562},
        TimingCase{"CCameraK16MC_C", 16, false, 18562, 292, 15620, 994, 358, 930,
                   "VMAX:0x3e2 SSH1:0X166 15.73us 1f:15620 mode:0 timeus:10000", 994 * 292000.0 / 18562},
        // 74250 kHz: HMAX 2200 (the clock's shortest), 1100 clock pairs a line.
        TimingCase{"CCameraK10MC", 0x3018, true, 74250, 2200, 18433, 1245, 571, 1178,
                   "VMAX:0x4dd SSH1:0X23b 1h:2200p 14.81us 1f:18433 mode:0 timeus:10000", 1245 * 1100000.0 / 74250}),
    [](const auto &info) { return std::string(info.param.className); });

TEST(DirectK10Timing, CaptureLoopWorksOutTheFramePeriodFromTheLineLength) {
    DirectRig rig("CCameraK10MC");
    ASSERT_TRUE(rig.inited);
    // (1224 + 21) lines of 2200 periods of 148.5 MHz.
    EXPECT_EQ(CCameraK10MC::FramePeriodUs(*rig.cam), 18444);
}

// ---- Clocks and modes ----------------------------------------------------------------------------

TEST(DirectK10Clock, SlowestClockFromHalfASecondAndBack) {
    LogCapture log;
    DirectRig rig("CCameraK10MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    // From exactly 500 ms on the slowest clock, below it the clock of the readout; each switch
    // logged once.
    struct Step {
        uint64_t us;
        int32_t clock;
        int slowLines, recoverLines;
    };
    for (const Step &s : {Step{499999, 74250, 0, 0}, Step{500000, 37125, 1, 0}, Step{600000, 37125, 1, 0},
                          Step{499999, 74250, 1, 1}, Step{10000, 74250, 1, 1}}) {
        SCOPED_TRACE(s.us);
        ASSERT_TRUE(cam.SetExp(s.us, false));
        EXPECT_EQ(cam.iCMOSClk, s.clock);
        EXPECT_EQ(rig.sim->SensorRegister(0x3009), s.clock == 37125 ? 2 : 1);
        EXPECT_EQ(log.CountContaining("exp > 500ms Set slowest speed\n"), static_cast<size_t>(s.slowLines));
        EXPECT_EQ(log.CountContaining("exp < 500ms recover speed\n"), static_cast<size_t>(s.recoverLines));
        if (s.clock == 37125) {
            EXPECT_EQ(cam.iPkg, 4400);  // recomputed: the slowest clock's shortest line
            EXPECT_EQ(rig.Sensor(0x301B, 2), 4400u);
        }
    }
    // High speed with 8-bit output runs the fastest clock.
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_EQ(cam.iCMOSClk, 148500);
    EXPECT_EQ(rig.sim->SensorRegister(0x3044), 0x60);
    EXPECT_EQ(rig.sim->FpgaRegister(1), 0);
}

TEST(DirectK10Exposure, ClampsAndShortExposures) {
    DirectRig rig("CCameraK10MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    cam.SetExp(0, false);
    EXPECT_EQ(cam.lExpTime, 32u);
    cam.SetExp(5000000, false);
    EXPECT_EQ(cam.lExpTime, 4000000u);
    EXPECT_FALSE(cam.bLongExpMode);  // this camera never times exposures itself
    // One line or less: SHS1 = VMAX - 1, no line exposed.
    cam.SetExp(10, false);
    EXPECT_EQ(rig.Sensor(0x3020, 3), rig.Sensor(0x3018, 3) - 1);
    EXPECT_EQ(cam.iExpLines, 0);
}

struct LongModeCase {
    const char *className;
    bool phaseBit;  // FPGA 25 bit 0 follows the mode
};
class DirectLongMode : public ::testing::TestWithParam<LongModeCase> {};

TEST_P(DirectLongMode, EnteredAtOneSecondAndLeftBelow) {
    DirectRig rig(GetParam().className);
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    cam.SetExp(999999, false);
    EXPECT_FALSE(cam.bLongExpMode);
    cam.SetExp(1000000, false);
    EXPECT_TRUE(cam.bLongExpMode);
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0xE1);
    EXPECT_EQ(rig.sim->FpgaRegister(25) & 1, GetParam().phaseBit ? 1 : 0);
    const int32_t clock = cam.iCMOSClk;
    cam.SetExp(500000, false);
    EXPECT_FALSE(cam.bLongExpMode);
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0x21);
    EXPECT_EQ(rig.sim->FpgaRegister(25) & 1, 0);
    EXPECT_EQ(cam.iCMOSClk, clock);
}

INSTANTIATE_TEST_SUITE_P(Families, DirectLongMode,
                         ::testing::Values(LongModeCase{"CCameraK14MC", false}, LongModeCase{"CCameraK16MC_C", true}),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Gain and white balance -----------------------------------------------------------------------

TEST(DirectGain, EachFamilysLaw) {
    DirectRig k14("CCameraK14MC");
    ASSERT_TRUE(k14.inited);
    for (auto [gain, code, stored] : {std::tuple{480, 160, 480}, {2, 0, 2}, {500, 160, 480}}) {
        k14.cam->SetGain(gain, false);
        EXPECT_EQ(k14.sim->SensorRegister(0x3014), code) << gain;
        EXPECT_EQ(k14.cam->iGain, stored) << gain;
    }

    // ORQK16: high conversion gain above 60, kept by every later clock change.
    DirectRig k16("CCameraK16MC");
    ASSERT_TRUE(k16.inited);
    k16.cam->SetGain(61, false);
    EXPECT_EQ(k16.sim->SensorRegister(0x3009) & 0x10, 0x10);
    EXPECT_EQ(k16.Sensor(0x3014, 2), 1u);
    k16.cam->SetHighSpeedMode(true);
    EXPECT_EQ(k16.cam->iCMOSClk, 37124);
    EXPECT_EQ(k16.sim->SensorRegister(0x3009), 0x10);
    k16.cam->SetGain(60, false);
    EXPECT_EQ(k16.sim->SensorRegister(0x3009) & 0x10, 0);

    DirectRig k10("CCameraK10MC");
    ASSERT_TRUE(k10.inited);
    k10.cam->SetGain(500, false);
    EXPECT_EQ(k10.Sensor(0x3014, 2), 480u);
}

struct WBCase {
    const char *className;
    uint8_t redReg, blueReg;
    bool bracket;
};
class DirectWhiteBalance : public ::testing::TestWithParam<WBCase> {};

TEST_P(DirectWhiteBalance, ClampsAndWritesTheColourGains) {
    const WBCase &c = GetParam();
    DirectRig rig(c.className);
    ASSERT_TRUE(rig.inited);
    EXPECT_TRUE(rig.cam->SetWhiteBalance(0, 150, false));
    EXPECT_EQ(rig.cam->iWB_R, 1);
    EXPECT_EQ(rig.cam->iWB_B, 99);
    EXPECT_EQ(rig.sim->FpgaRegister(c.redReg), 1 * 256 / 100);
    EXPECT_EQ(rig.sim->FpgaRegister(c.blueReg), 99 * 256 / 100);
    rig.sim->ClearWriteTrace();
    rig.cam->SetWhiteBalance(50, 60, false);
    const auto writes = rig.WritesIn(sim::RegisterSpace::Fpga);
    std::vector<std::pair<uint16_t, uint16_t>> want{{c.redReg, 128}, {c.blueReg, 153}};
    if (c.bracket) want = {{1, 1}, {c.redReg, 128}, {c.blueReg, 153}, {1, 0}};
    EXPECT_EQ(writes, want);
}

INSTANTIATE_TEST_SUITE_P(Families, DirectWhiteBalance,
                         ::testing::Values(WBCase{"CCameraK14MC_C", 12, 15, true}, WBCase{"CCameraK16MC", 12, 15, true},
                                           WBCase{"CCameraK10MC", 14, 13, false}),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Bandwidth -------------------------------------------------------------------------------------

// Full frame, 8 bits: ORQK14 and ORQK16 scale the clock's shortest line by 100 / percentage;
// ORQK10 works the percentage into the frame rate, so only the part above its shortest line grows.
TEST(DirectBandwidth, LineLengthFollowsThePercentageAndAutoTakesItsDefault) {
    struct Case {
        const char *className;
        int32_t pkgAt100, pkgAt50, autoPercent;
    };
    for (const Case &c : {Case{"CCameraK14MC", 138, 276, 80}, Case{"CCameraK16MC", 292, 584, 100},
                          Case{"CCameraK10MC", 2200, 2208, 80}}) {
        DirectRig rig(c.className);
        ASSERT_TRUE(rig.inited) << c.className;
        auto &cam = *rig.cam;
        ASSERT_TRUE(cam.SetFPSPerc(100, false)) << c.className;
        EXPECT_EQ(cam.iPkg, c.pkgAt100) << c.className;
        ASSERT_TRUE(cam.SetFPSPerc(50, false)) << c.className;
        EXPECT_EQ(cam.iPkg, c.pkgAt50) << c.className;
        cam.SetFPSPerc(30, false);
        EXPECT_EQ(cam.iBandwidthPerc, 40) << c.className;
        // Switching automatic bandwidth on takes the family's automatic percentage.
        cam.SetFPSPerc(45, true);
        EXPECT_EQ(cam.iBandwidthPerc, c.autoPercent) << c.className;
        EXPECT_TRUE(cam.bAutoBandwidth) << c.className;
    }
}

TEST(DirectClock, ClosedDeviceKeepsTheClock) {
    DirectRig rig("CCameraK14MC", false);
    auto *cam = dynamic_cast<DirectCamera<CCameraBase> *>(rig.cam.get());
    ASSERT_NE(cam, nullptr);
    cam->CloseCamera();
    cam->bHighSpeed = true;
    cam->SetCMOSClk();
    EXPECT_EQ(cam->iCMOSClk, 4640);
    EXPECT_EQ(cam->iMinPkg, 1100);
}

// ---- Start-up ---------------------------------------------------------------------------------------

TEST(DirectStartUp, SensorTablesAndFpgaStartInOrder) {
    struct Case {
        const char *className;
        size_t tableWrites;  // start-up table entries other than the pause
        uint16_t lastReg;
    };
    for (const Case &c : {Case{"CCameraK14MC", 98, 0x32EC}, Case{"CCameraK16MC_C", 38, 0x329C}}) {
        DirectRig rig(c.className, false);
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.cam->InitCamera());
        const auto sensor = rig.WritesIn(sim::RegisterSpace::Sensor8);
        ASSERT_GE(sensor.size(), c.tableWrites);
        EXPECT_EQ(sensor.front(), (std::pair<uint16_t, uint16_t>{0x3003, 1})) << c.className;
        EXPECT_EQ(sensor[c.tableWrites - 1].first, c.lastReg) << c.className;
        for (size_t i = 6; i < c.tableWrites; ++i) EXPECT_LT(sensor[i - 1].first, sensor[i].first) << c.className << i;
        // The FPGA comes up stopped (0x30), with unity colour gains inside the bracket.
        const auto fpga = rig.WritesIn(sim::RegisterSpace::Fpga);
        const std::vector<std::pair<uint16_t, uint16_t>> start{{0, 0}, {0, 0x30}, {10, 1}, {1, 1}, {12, 128},
                                                               {13, 128}, {14, 128}, {15, 128}, {1, 0}};
        ASSERT_GE(fpga.size(), start.size());
        EXPECT_TRUE(std::equal(start.begin(), start.end(), fpga.begin())) << c.className;
        EXPECT_EQ(rig.sim->LatchedFpgaRegister(13), 128);
    }
}

// ---- The shared hardware-bin setter ------------------------------------------------------------------

TEST(DirectHardwareBin, WidthRuleAtBinTwoAndBinnedWindowAfterwards) {
    DirectRig rig("CCameraK16MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    ASSERT_TRUE(cam.SetResolution(652, 488, 2, kImg8Bit));
    EXPECT_FALSE(cam.SetHardwareBin(true));  // 652 is no multiple of 8
    EXPECT_FALSE(cam.bHardwareBin);
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, kImg8Bit));
    EXPECT_TRUE(cam.SetHardwareBin(true));  // bin 1: the flag only
    EXPECT_EQ(cam.iCMOSClk, 18562);
    ASSERT_TRUE(cam.SetResolution(640, 480, 2, kImg8Bit));
    EXPECT_EQ(rig.sim->SensorRegister(0x3006), 0x22);
    EXPECT_EQ(rig.Fpga(2, 1), 2u);
    EXPECT_EQ(rig.Fpga(6, 1), 5u);
    EXPECT_EQ(rig.Fpga(4, 2), 640u);   // the FPGA gets the binned frame
    EXPECT_EQ(rig.Sensor(0x303E, 2), 1280u);
    EXPECT_EQ(cam.iCMOSClk, 9281);
    EXPECT_TRUE(cam.IsHardwareBinActive());
}

TEST(DirectHardwareBin, OffsetRowOfBinTwoOnOrqk14Only) {
    DirectRig k14("CCameraK14MC", false);
    EXPECT_EQ(k14.cam->pHwBinOffsetMap[32], -4);
    EXPECT_EQ(k14.cam->pHwBinOffsetMap[34], -4);
    EXPECT_EQ(k14.cam->pHwBinOffsetMap[33], 0);
    EXPECT_EQ(k14.cam->pHwBinOffsetMap[36], 127);
    DirectRig k16("CCameraK16MC", false);
    EXPECT_EQ(k16.cam->pHwBinOffsetMap[32], 127);
}

}  // namespace
}  // namespace orq::direct::test
