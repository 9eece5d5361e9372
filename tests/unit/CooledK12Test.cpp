// The ORQK12 cameras: the worked register values of their operations on a driver object opened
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
#include "sdk/models/cooled/K12Camera.h"
#include "sdk/models/cooled/ShutterSimGeometry.h"
#include "sim/SimBus.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"
#include "tests/unit/ApiPatternRig.h"
#include "tests/unit/CooledShutterRig.h"

namespace orq::cooled::test {
namespace {

// ---- Regions and readout modes on a driver object ------------------------------------------------

TEST(K12Registers, RegionsAndHardwareBin) {
    K12Rig rig("CCameraK12MM");
    ASSERT_TRUE(rig.Init());
    CCameraBase &cam = *rig.cam;
    struct Case {
        bool hardwareBin;
        int width, height, bin;
        bool accepted;
    };
    for (const Case &c : {Case{false, 600, 400, 3, true}, Case{false, 600, 400, 5, false},
                          Case{true, 1000, 500, 2, true}, Case{true, 1004, 500, 2, false},
                          Case{false, 1004, 500, 2, true}, Case{false, 1001, 500, 1, false},
                          Case{false, 3104, 2080, 1, false}}) {
        cam.bHardwareBin = c.hardwareBin;
        EXPECT_EQ(cam.SetResolution(c.width, c.height, c.bin, 0), c.accepted)
            << c.width << "x" << c.height << " bin " << c.bin;
    }

    // Hardware bin 4 of 400 x 260: a 1600 x 1040 window, the FPGA taking 800 x 520 after 11 lines.
    cam.bHardwareBin = false;
    ASSERT_TRUE(cam.SetResolution(400, 260, 4, 0));
    ASSERT_TRUE(cam.SetStartPos(100, 50));
    ASSERT_TRUE(cam.SetHardwareBin(true));
    EXPECT_EQ(rig.SensorPair(0x319E), 1600u);
    EXPECT_EQ(rig.SensorPair(0x31A2), 1040u);
    EXPECT_EQ(rig.Fpga(4, 2), 800u);
    EXPECT_EQ(rig.Fpga(8, 2), 520u);
    EXPECT_EQ(rig.Fpga(6, 2), 11u);
    EXPECT_EQ(rig.Sensor(0x300E), 0x23u);
    EXPECT_EQ(rig.Sensor(0x300D), 0x09u);
    EXPECT_EQ(rig.state->iMinPkg, 73);
    EXPECT_EQ(cam.iCMOSClk, 6750);
    EXPECT_EQ(rig.Sensor(0x3101), 0x32u);
    EXPECT_TRUE(cam.IsHardwareBinActive());
    // The start set before the switch stays (rows on a multiple of the bin).
    EXPECT_EQ(cam.iStartX, 100);
    EXPECT_EQ(cam.iStartY, 48);
    EXPECT_EQ(rig.SensorPair(0x319C), 100u);
    // A new region is centred; starts round down to 4 columns and 2 rows, and to a multiple of the bin.
    ASSERT_TRUE(cam.SetResolution(400, 260, 4, 0));
    EXPECT_EQ(cam.iStartX, (3096 - 1600) / 2);
    ASSERT_TRUE(cam.SetStartPos(5, 3));
    EXPECT_EQ(cam.iStartX, 4);
    EXPECT_EQ(cam.iStartY, 0);
    ASSERT_TRUE(cam.SetStartPos(3000, 3000));
    EXPECT_EQ(cam.iStartX, 3096 - 1600);
    EXPECT_EQ(cam.iStartY, 2080 - 1040);

    // Bin 3 is never binned by the camera: the flag is only stored.
    ASSERT_TRUE(cam.SetResolution(400, 260, 3, 0));
    ASSERT_TRUE(cam.SetHardwareBin(false));
    ASSERT_TRUE(cam.SetHardwareBin(true));
    EXPECT_FALSE(cam.IsHardwareBinActive());
    EXPECT_EQ(rig.Sensor(0x300E), 0x00u);
}

// A start of a binned colour frame moves down onto the mosaic's grid of 2 x bin (and the sensor's
// 4 columns), whether the software or the camera bins; a mono frame onto a multiple of the bin and
// the sensor's steps (at bin 3, 12 columns and 6 rows).
TEST(K12Registers, BinnedStartOnTheMosaicOfColourFrames) {
    struct Case {
        const char *cls;
        int bin;
        bool hardwareBin;
        int startX, startY;
    };
    for (const Case &c : {Case{"CCameraK12MC", 2, false, 24, 16}, Case{"CCameraK12MC", 3, false, 24, 18},
                          Case{"CCameraK12MC", 2, true, 24, 16}, Case{"CCameraK12MM", 2, false, 24, 18},
                          Case{"CCameraK12MM", 3, false, 24, 18}}) {
        SCOPED_TRACE(std::string(c.cls) + " bin " + std::to_string(c.bin) + (c.hardwareBin ? " hardware" : ""));
        K12Rig rig(c.cls);
        ASSERT_TRUE(rig.Init());
        rig.cam->bHardwareBin = c.hardwareBin;
        ASSERT_TRUE(rig.cam->SetResolution(400, 260, c.bin, 0));
        ASSERT_TRUE(rig.cam->SetStartPos(c.bin == 2 ? 26 : 28, c.bin == 2 ? 18 : 20));
        EXPECT_EQ(rig.cam->iStartX.load(), c.startX);
        EXPECT_EQ(rig.cam->iStartY.load(), c.startY);
        EXPECT_EQ(rig.SensorPair(0x319C), static_cast<uint32_t>(c.startX));
    }
}

TEST(K12Registers, HighSpeedWaitsForAnEightBitReadout) {
    K12Rig rig("CCameraK12MC_Pro");
    ASSERT_TRUE(rig.Init());
    CCameraBase &cam = *rig.cam;
    EXPECT_EQ(cam.iCMOSClk, 20000);
    ASSERT_TRUE(cam.SetResolution(1000, 600, 1, kImg16Bit));
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_EQ(rig.Sensor(0x300D), 0x02u);
    EXPECT_EQ(rig.state->iMinPkg, 312);
    ASSERT_TRUE(cam.SetResolution(1000, 600, 1, kImg8Bit));
    EXPECT_EQ(rig.Sensor(0x300D), 0x00u);
    EXPECT_EQ(rig.Sensor(0x3059), 0x00u);
    EXPECT_EQ(rig.state->iMinPkg, 156);
    EXPECT_FALSE(rig.FpgaBit(10, 0));
    EXPECT_EQ(cam.iPkg, 156);  // frame memory: the line stays the mode's shortest
}

TEST(K12Registers, ExposureGainAndOffset) {
    K12Rig rig("CCameraK12MC");
    ASSERT_TRUE(rig.Init());
    CCameraBase &cam = *rig.cam;
    cam.SetExp(0, false);
    EXPECT_EQ(cam.lExpTime, 32u);
    const int32_t linePkg = cam.iPkg;
    cam.SetExp(3000000000ull, false);
    EXPECT_EQ(cam.lExpTime, 2000000000u);
    // 100 s runs far past the 20-bit frame length at the bandwidth's line: the frame runs on a
    // longer line that its counter holds it on, shutter at line 0.
    ASSERT_TRUE(cam.SetExp(100000000, false));
    EXPECT_LE(rig.Fpga(16, 3), 0xFFFFFu);
    EXPECT_GT(cam.iPkg, linePkg);
    EXPECT_NEAR((rig.Fpga(16, 3) - 1) * (cam.iPkg * 1000.0 / cam.iCMOSClk), 100000000.0, 40000.0);
    EXPECT_EQ(rig.Sensor(0x3034, 3), 0u);
    EXPECT_TRUE(cam.bLongExpMode);
    // Without frame memory on a USB 3 host the long-exposure mode takes bit 7 alone.
    EXPECT_TRUE(rig.FpgaBit(0, 7));
    EXPECT_FALSE(rig.FpgaBit(0, 6));
    EXPECT_TRUE(rig.FpgaBit(40, 1));
    ASSERT_TRUE(cam.SetExp(999999, false));
    EXPECT_FALSE(cam.bLongExpMode);
    EXPECT_FALSE(rig.FpgaBit(0, 7) || rig.FpgaBit(40, 1));
    EXPECT_EQ(cam.iPkg, linePkg);

    // A short exposure: VMAX rows + 29, SSH1 from the line time.
    ASSERT_TRUE(cam.SetExp(10000, false));
    const float lineUs = static_cast<float>(cam.iPkg.load()) * 1000.0f / 27000.0f;
    EXPECT_EQ(cam.iCMOSClk, 27000);
    EXPECT_EQ(rig.Fpga(16, 3), 2080u + 29u);
    const uint32_t t = static_cast<uint32_t>((10000.0f - 0.36f) / lineUs);
    EXPECT_EQ(rig.Sensor(0x3034, 3), 2109u - t);
    EXPECT_EQ(cam.iExpLines, static_cast<int32_t>(t) - 1);

    struct GainCase {
        int gain;
        uint32_t step, rest;
    };
    for (const GainCase &g : {GainCase{30, 0, 30}, GainCase{31, 0x1E, 1}, GainCase{510, 0x1E, 480}, GainCase{600, 0x1E, 480}}) {
        ASSERT_TRUE(cam.SetGain(g.gain, false));
        EXPECT_EQ(rig.Sensor(0x301B), g.step) << g.gain;
        EXPECT_EQ(rig.SensorPair(0x301F), g.rest) << g.gain;
    }
    EXPECT_EQ(cam.iGain, 510);
    ASSERT_TRUE(cam.SetBrightness(300));
    EXPECT_EQ(rig.SensorPair(0x3015), 300u);
}

TEST(K12Registers, TriggerModeTimingAndUnofferedModes) {
    K12Rig rig("CCameraK12MM_Pro");
    ASSERT_TRUE(rig.Init());
    CCameraBase &cam = *rig.cam;
    ASSERT_TRUE(cam.SetResolution(800, 600, 1, 0));
    cam.iCameraMode = TrigA1;
    const int64_t frame = cam.iFrameTime;
    ASSERT_TRUE(cam.SetExp(static_cast<uint64_t>(frame) * 3, false));
    EXPECT_EQ(cam.lExpTime, static_cast<uint64_t>(frame) * 3);
    EXPECT_TRUE(rig.FpgaBit(40, 1));
    EXPECT_TRUE(rig.FpgaBit(0, 7));
    EXPECT_EQ(rig.Fpga(16, 3), 600u + 29u);
    LogCapture log;
    cam.iCameraMode = TrigB2;
    ASSERT_TRUE(cam.SetExp(5000, false));
    EXPECT_TRUE(log.Contains("Do not have this mode!"));
    EXPECT_EQ(rig.Fpga(16, 3), 600u + 29u);
    cam.iCameraMode = ModeNormal;
}

TEST(K12Registers, BandwidthSettings) {
    struct Case {
        const char *cls;
        bool usb3;
        const char *fpgaLine;  // null: no frame memory
    };
    for (const Case &c : {Case{"CCameraK12MC_Pro", false, "fPercent:10.75"}, Case{"CCameraK12MC_Pro", true, "fPercent:96.25"},
                          Case{"CCameraK12MM_C", false, nullptr}}) {
        SCOPED_TRACE(std::string(c.cls) + (c.usb3 ? " usb3" : " usb2"));
        K12Rig rig(c.cls, c.usb3);
        ASSERT_TRUE(rig.Init());
        CCameraBase &cam = *rig.cam;
        ASSERT_TRUE(cam.SetFPSPerc(10, false));
        EXPECT_EQ(cam.iBandwidthPerc, 40);
        ASSERT_TRUE(cam.SetFPSPerc(55, true));
        EXPECT_EQ(cam.iBandwidthPerc, c.usb3 ? 60 : 80);
        ASSERT_TRUE(cam.SetFPSPerc(55, true));
        EXPECT_EQ(cam.iBandwidthPerc, 55);
        LogCapture log;
        ASSERT_TRUE(cam.SetFPSPerc(100, false));
        if (c.fpgaLine) {
            EXPECT_TRUE(log.Contains(c.fpgaLine));
            EXPECT_EQ(cam.iPkg, rig.state->iMinPkg.load());
        } else {
            EXPECT_GE(cam.iPkg, rig.state->iMinPkg.load());
            EXPECT_GT(cam.iFrameTime, 0);
        }
        // Long exposures keep the reported rates.
        const float fps = cam.fMaxFPS;
        ASSERT_TRUE(cam.SetExp(600000, false));
        ASSERT_TRUE(cam.SetFPSPerc(50, false));
        EXPECT_EQ(cam.fMaxFPS, fps);
    }
}

// ---- Long exposures ---------------------------------------------------------------------------------

class K12LongSnap : public ::testing::TestWithParam<LongCase> {};

TEST_P(K12LongSnap, ExposureBitAndLatePhase) {
    const LongCase &c = GetParam();
    K12Rig rig(c.className, c.usb3);
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.Snap(uint64_t{c.exposureMs} * 1000), EXP_SUCCESS);
    EXPECT_TRUE(rig.FpgaWriteSet(11, 0x01));
    EXPECT_EQ(rig.FpgaWriteSet(11, 0x10), c.lateBit);
    EXPECT_FALSE(rig.FpgaBit(11, 0) || rig.FpgaBit(11, 4));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, K12LongSnap,
                         ::testing::Values(LongCase{"CCameraK12MM_Pro", false, 1001, true},
                                           LongCase{"CCameraK12MM_C", true, 1001, true},
                                           LongCase{"CCameraK12MM_C", false, 1001, false},
                                           LongCase{"CCameraK12MM_Pro", true, 1000, false}));

}  // namespace
}  // namespace orq::cooled::test
