// Sensor timing of the ORQK22 and ORQK33 classes: clock, line length, frame and transfer time,
// VMAX and SSH1 of given exposures and bandwidths (the worked numbers as golden values), long
// exposures and the trigger modes' exposure programming, and the limits of each setting.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/LogCapture.h"
#include "tests/unit/TriggerFamilyTestSupport.h"

namespace orq::trigger::test {
namespace {

using orq::test::LogCapture;

// Full frame, 8-bit, high speed, full bandwidth by hand.
void FullFrameHighSpeed(Rig &rig, int percent = 100) {
    ASSERT_TRUE(rig.cam->SetResolution(1936, 1096, 1, 0));
    ASSERT_TRUE(rig.cam->SetHighSpeedMode(true));
    ASSERT_TRUE(rig.cam->SetFPSPerc(percent, false));
}

TEST(TriggerFamilyTiming, WorkedExampleWithoutFrameMemory) {
    Rig rig("CCameraK22MM");
    FullFrameHighSpeed(rig);
    CCameraBase &cam = *rig.cam;
    EXPECT_EQ(cam.iCMOSClk, 37124);
    EXPECT_EQ(rig.sim->SensorRegister(0x3009) & 0x03, 0);
    EXPECT_EQ(rig.state->iMinPkg, 196);
    EXPECT_EQ(cam.iPkg, 196);
    EXPECT_EQ(rig.Fpga(19, 2), 196u);
    EXPECT_FLOAT_EQ(rig.Do([](auto &c) { return c.LineTimeUs(); }), 196 * 1000.0f / 37124);
    EXPECT_EQ(cam.iFrameTime, 5876);
    EXPECT_EQ(cam.iTransferTime, 0);

    struct Case {
        uint32_t us, vmax, ssh1;
        int expLines;
    };
    for (const Case &c : {Case{1000, 1114, 924, 188}, Case{10000, 1895, 1, 1892}}) {
        SCOPED_TRACE(c.us);
        ASSERT_TRUE(cam.SetExp(c.us, false));
        EXPECT_EQ(rig.Vmax(), c.vmax);
        EXPECT_EQ(rig.Ssh1(), c.ssh1);
        EXPECT_EQ(cam.iExpLines, c.expLines);
        EXPECT_FALSE(rig.FpgaBit(40, 1));
    }
    ASSERT_TRUE(cam.SetFPSPerc(40, false));
    EXPECT_EQ(cam.iPkg, 490);
    EXPECT_EQ(cam.iFrameTime, 14690);

    // Long exposure: a stretched frame, register 40 bit 1, FPGA register 0 bits 6 and 7.
    LogCapture log;
    ASSERT_TRUE(cam.SetExp(2000000, false));
    EXPECT_TRUE(cam.bLongExpMode);
    EXPECT_TRUE(log.Contains("-----Enter long exp mode"));
    EXPECT_TRUE(rig.FpgaBit(40, 1));
    EXPECT_TRUE(rig.FpgaBit(0, 6));
    EXPECT_TRUE(rig.FpgaBit(0, 7));
    ASSERT_TRUE(cam.SetFPSPerc(100, false));
    EXPECT_EQ(rig.Vmax(), 378817u);
    EXPECT_EQ(rig.Ssh1(), 1u);
    EXPECT_EQ(cam.lExpTime, 2000000u);
    // 2000 s needs more than 0xFFFFFF lines of 196 clocks: the frame runs on a longer line that
    // holds it, and a shorter exposure goes back to the bandwidth's line.
    ASSERT_TRUE(cam.SetExp(2000000000, false));
    EXPECT_LE(rig.Vmax(), 0xFFFFFFu);
    EXPECT_GT(cam.iPkg, 196);
    EXPECT_EQ(rig.Fpga(19, 2), static_cast<uint32_t>(cam.iPkg));
    EXPECT_NEAR((rig.Vmax() - 2) * (cam.iPkg * 1000.0 / cam.iCMOSClk), 2000000000.0, 40000.0);
    EXPECT_EQ(cam.lExpTime, 2000000000u);
    // A second long exposure writes no mode bits; leaving it clears both and re-applies the clock.
    log.Clear();
    rig.sim->ClearWriteTrace();
    ASSERT_TRUE(cam.SetExp(1000000, false));
    EXPECT_FALSE(log.Contains("long exp mode"));
    EXPECT_EQ(cam.iPkg, 196);
    EXPECT_EQ(rig.Fpga(19, 2), 196u);
    ASSERT_TRUE(cam.SetExp(999999, false));
    EXPECT_TRUE(log.Contains("-----Exit long exp mode"));
    EXPECT_TRUE(log.Contains("set clk 37124 M!"));
    EXPECT_FALSE(cam.bLongExpMode);
    EXPECT_FALSE(rig.FpgaBit(0, 6));
    EXPECT_FALSE(rig.FpgaBit(0, 7));
    EXPECT_FALSE(rig.FpgaBit(40, 1));
}

TEST(TriggerFamilyTiming, WorkedExampleOnAUsb2Host) {
    Rig rig("CCameraK22MM", false);
    FullFrameHighSpeed(rig, 80);
    EXPECT_EQ(rig.state->iUSBRate, kUsb2Rate);
    EXPECT_EQ(rig.cam->iPkg, 2042);
    EXPECT_EQ(rig.cam->iFrameTime, 61220);
}

TEST(TriggerFamilyTiming, WorkedExampleWithFrameMemory) {
    Rig rig("CCameraK22MM_Pro");
    FullFrameHighSpeed(rig);
    CCameraBase &cam = *rig.cam;
    EXPECT_EQ(cam.iCMOSClk, 20000);
    EXPECT_EQ(cam.iPkg, 105);
    EXPECT_FLOAT_EQ(rig.Do([](auto &c) { return c.LineTimeUs(); }), 5.25f);
    EXPECT_EQ(cam.iFrameTime, 5843);
    EXPECT_EQ(cam.iTransferTime, 5882);
    EXPECT_EQ(rig.Fpga(36, 2), 27u);  // 90.18 % of the link
    ASSERT_TRUE(cam.SetExp(2000000, false));
    EXPECT_EQ(rig.Fpga(44, 4), 2000052u);
    // The FPGA times the exposure: the sensor runs normal frames.
    EXPECT_EQ(rig.Vmax(), 1114u);
    EXPECT_EQ(rig.Ssh1(), 1u);
    EXPECT_TRUE(rig.FpgaBit(40, 1));
    ASSERT_TRUE(cam.SetExp(1000, false));
    EXPECT_EQ(rig.Fpga(44, 4), 1052u);
    // ORQK33 on the same board: its own shortest lines.
    Rig k33("CCameraK33MM_DDR");
    FullFrameHighSpeed(k33);
    EXPECT_EQ(k33.cam->iPkg, 132);
    ASSERT_TRUE(k33.cam->SetHighSpeedMode(false));
    EXPECT_EQ(k33.cam->iPkg, 281);
}

TEST(TriggerFamilyTiming, TriggerModesProgramTheExposure) {
    Rig rig("CCameraK22MM");
    FullFrameHighSpeed(rig);
    CCameraBase &cam = *rig.cam;
    ASSERT_TRUE(cam.ApplyCameraMode(TrigA1));
    ASSERT_TRUE(cam.SetExp(2000000, false));
    EXPECT_TRUE(cam.bLongExpMode);
    EXPECT_TRUE(rig.FpgaBit(40, 1));
    EXPECT_TRUE(rig.FpgaBit(0, 7));
    // Without frame memory the sensor's frame is all that times the triggered exposure: stretched
    // to 2 s / L + 1 lines (L 5.28 us), not the 1114 lines of one frame.
    EXPECT_EQ(rig.Vmax(), 378817u);
    EXPECT_EQ(rig.Ssh1(), 1u);
    EXPECT_EQ(cam.lExpTime, 2000000u);
    ASSERT_TRUE(cam.SetExp(1000, false));
    EXPECT_FALSE(rig.FpgaBit(40, 1));
    EXPECT_EQ(rig.Ssh1(), 924u);

    // Modes 4 to 6 are not programmed: the exposure goes to the sensor as asked.
    ASSERT_TRUE(cam.ApplyCameraMode(TrigB2));
    rig.sim->ClearWriteTrace();
    LogCapture log;
    ASSERT_TRUE(cam.SetExp(10000, false));
    EXPECT_TRUE(log.Contains("Do not have this mode!"));
    for (const auto &w : rig.sim->WriteTrace()) {
        if (w.space != sim::RegisterSpace::Fpga) continue;
        EXPECT_NE(w.reg, 0);
        EXPECT_NE(w.reg, 40);
    }
    EXPECT_EQ(rig.Vmax(), 1895u);
}

TEST(TriggerFamilyTiming, ExposureLimitsAndTheMiniBoardsBit6) {
    Rig rig("CCameraK22MM_Mini");
    CCameraBase &cam = *rig.cam;
    ASSERT_TRUE(cam.SetExp(0, false));
    EXPECT_EQ(cam.lExpTime, 32u);
    EXPECT_TRUE(rig.FpgaBit(0, 6));
    ASSERT_TRUE(cam.SetExp(2000000001, false));
    EXPECT_EQ(cam.lExpTime, 2000000000u);
    ASSERT_TRUE(cam.SetExp(5000, false));
    EXPECT_TRUE(rig.FpgaBit(0, 6));  // set again after leaving long-exposure mode
    EXPECT_FALSE(rig.FpgaBit(0, 7));

    Rig other("CCameraK33MM_Mini");
    ASSERT_TRUE(other.cam->SetExp(5000, false));
    EXPECT_FALSE(other.FpgaBit(0, 6));
}

TEST(TriggerFamilyTiming, BandwidthLimitsAndAutomaticSwitchOn) {
    for (bool usb3 : {true, false}) {
        SCOPED_TRACE(usb3);
        Rig rig("CCameraK33MC", usb3);
        CCameraBase &cam = *rig.cam;
        ASSERT_TRUE(cam.SetFPSPerc(39, false));
        EXPECT_EQ(cam.iBandwidthPerc, 40);
        ASSERT_TRUE(cam.SetFPSPerc(101, false));
        EXPECT_EQ(cam.iBandwidthPerc, 100);
        ASSERT_TRUE(cam.SetFPSPerc(60, true));  // switching automatic on starts from the host's rate
        EXPECT_EQ(cam.iBandwidthPerc, usb3 ? 100 : 80);
        ASSERT_TRUE(cam.SetFPSPerc(60, true));
        EXPECT_EQ(cam.iBandwidthPerc, 60);
        // A clock below the board's lowest is refused.
        cam.iCMOSClk = 9000;
        EXPECT_FALSE(cam.SetFPSPerc(80, false));
        EXPECT_EQ(cam.iBandwidthPerc, 60);
    }
}

// The clock a mode needs, with its readout bits and shortest line.
TEST(TriggerFamilyTiming, ClockSelection) {
    struct Case {
        const char *cls;
        bool highSpeed;
        int type;
        int clock, bits, minPkg;
    };
    const Case cases[] = {
        {"CCameraK22MM", true, 0, 37124, 0, 196},  {"CCameraK22MM", true, 4, 18562, 1, 203},
        {"CCameraK22MM", false, 0, 18562, 1, 203}, {"CCameraK33MM", true, 0, 37124, 0, 245},
        {"CCameraK33MM", false, 0, 18562, 1, 261}, {"CCameraK22MC_Pro", true, 0, 20000, 0, 105},
        {"CCameraK22MC_Pro", true, 4, 20000, 1, 218}, {"CCameraK33MC_Pro", false, 0, 20000, 1, 281},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cls << " high speed " << c.highSpeed << " type " << c.type);
        Rig rig(c.cls);
        ASSERT_TRUE(rig.cam->SetHighSpeedMode(c.highSpeed));
        ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, c.type));
        EXPECT_EQ(rig.cam->iCMOSClk, c.clock);
        EXPECT_EQ(rig.sim->SensorRegister(0x3009) & 0x03, c.bits);
        EXPECT_EQ(rig.state->iMinPkg, c.minPkg);
        // 8-bit high speed is the packed path; everything else the normal one.
        const bool packed = c.highSpeed && c.type == 0;
        EXPECT_EQ(rig.sim->SensorRegister(0x3046), packed ? 0xF0 : 0xF1);
        EXPECT_EQ(rig.FpgaBit(10, 0), !packed);
        EXPECT_EQ(rig.FpgaBit(10, 4), c.type == 4);
    }
    // The clock forms of the boards without frame memory.
    Rig rig("CCameraK22MM");
    EXPECT_TRUE(rig.Do([](auto &c) { return c.SetCMOSClk(9281); }));
    EXPECT_EQ(rig.sim->SensorRegister(0x3009) & 0x03, 2);
    EXPECT_EQ(rig.state->iMinPkg, 203);
    EXPECT_TRUE(rig.Do([](auto &c) { return c.SetCMOSClk(12345); }));
    EXPECT_EQ(rig.cam->iCMOSClk, 12345);
    EXPECT_EQ(rig.sim->SensorRegister(0x3009) & 0x03, 2);
    rig.cam->CloseCamera();
    EXPECT_FALSE(rig.Do([](auto &c) { return c.SetCMOSClk(18562); }));
    EXPECT_EQ(rig.cam->iCMOSClk, 12345);
}

TEST(TriggerFamilyTiming, MaxFrameRateOnlyBelowATenthOfASecond) {
    Rig rig("CCameraK22MM");
    FullFrameHighSpeed(rig);
    CCameraBase &cam = *rig.cam;
    ASSERT_TRUE(cam.SetExp(1000, false));
    rig.Do([](auto &c) { c.CalcMaxFPS(); });
    EXPECT_NEAR(cam.fMaxFPS, 1000000.0 / 5876, 0.01);
    const float fps = cam.fMaxFPS;
    ASSERT_TRUE(cam.SetExp(100000, false));
    cam.iFrameTime = 1;
    LogCapture log;
    rig.Do([](auto &c) { c.CalcMaxFPS(); });
    EXPECT_FALSE(log.Contains("calc fps"));
    EXPECT_EQ(cam.fMaxFPS, fps);
}

// In a trigger mode a running capture keeps its exposure; in the free-running mode it follows.
TEST(TriggerFamilyTiming, ExposureRefusedWhileATriggerCaptureRuns) {
    Rig rig("CCameraK33MM");
    CCameraBase &cam = *rig.cam;
    ASSERT_TRUE(cam.SetExp(20000, false));
    ASSERT_TRUE(cam.ApplyCameraMode(TrigA2));
    ASSERT_TRUE(cam.StartCapture(false));
    EXPECT_FALSE(cam.SetExp(30000, false));
    EXPECT_EQ(cam.lExpTime, 20000u);
    ASSERT_TRUE(cam.StopCapture());
    EXPECT_TRUE(cam.SetExp(30000, false));
    ASSERT_TRUE(cam.ApplyCameraMode(ModeNormal));
    ASSERT_TRUE(cam.StartCapture(false));
    EXPECT_TRUE(cam.SetExp(40000, false));
    EXPECT_EQ(cam.lExpTime, 40000u);
    ASSERT_TRUE(cam.StopCapture());
}

}  // namespace
}  // namespace orq::trigger::test
