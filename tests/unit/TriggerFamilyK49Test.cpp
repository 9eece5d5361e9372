// The ORQK49 classes (reported as ORQK15): properties and presets through the exported functions,
// the window and its registers, the gain register pairs, exposure with its two line lengths,
// bandwidth, frames at bins 1 and 2, the frame rate at full frame and the capture thread's logs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/PatternImage.h"
#include "tests/unit/TriggerFamilyTestSupport.h"

namespace orq::trigger::test {
namespace {

using orq::test::LogCapture;

uint32_t HighLow(const Rig &rig, uint16_t high) {
    return (rig.sim->SensorRegister(high) & 0xFFu) << 8 | (rig.sim->SensorRegister(static_cast<uint16_t>(high + 1)) & 0xFFu);
}
uint32_t Ssh1(const Rig &rig) { return (rig.sim->SensorRegister(0x3E00) & 0xFFu) << 16 | HighLow(rig, 0x3E01); }

TEST(TriggerFamilyK49, ReportsItsModelThroughTheExports) {
    for (const auto &[cls, name, colour] : {std::tuple{"CCameraK49MC", "QVX ORQK15MC", true},
                                            std::tuple{"CCameraK49MM", "QVX ORQK15MM", false}}) {
        SCOPED_TRACE(cls);
        ApiRig rig(cls);
        ASSERT_TRUE(rig.opened);
        EXPECT_STREQ(rig.info.Name, name);
        EXPECT_EQ(rig.info.MaxWidth, 1920);
        EXPECT_EQ(rig.info.MaxHeight, 1080);
        EXPECT_EQ(rig.info.IsColor, colour ? 1 : 0);
        EXPECT_EQ(rig.info.BayerPattern, BGGR);
        EXPECT_EQ(rig.info.SupportedBins[1], 2);
        EXPECT_EQ(rig.info.SupportedBins[2], 0);
        EXPECT_DOUBLE_EQ(rig.info.PixelSizeUm, 4.0);
        EXPECT_EQ(rig.info.HasTrigger, 0);
        int32_t modes[8] = {};
        ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
        EXPECT_EQ(modes[0], ModeNormal);
        EXPECT_EQ(modes[1], -1);
        ORQControlCaps caps{};
        int32_t count = 0;
        ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
        bool pattern = false;
        for (int32_t i = 0; i < count; ++i) {
            ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
            if (caps.ControlType == Exposure) {
                EXPECT_EQ(caps.Max, 10000000);
            }
            if (caps.ControlType == Gain) {
                EXPECT_EQ(caps.Max, 600);
            }
            if (caps.ControlType == Offset) {
                EXPECT_EQ(caps.Max, 100);
            }
            if (caps.ControlType == PatternAdjust) pattern = true;
        }
        EXPECT_EQ(pattern, !colour);
        int32_t a = -1, b = -1, c = -1, d = -1;
        ASSERT_EQ(ORQGetGainOffset(rig.id, &a, &b, &c, &d), Success);
        EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({10, 21, 300, 50}));
        ASSERT_EQ(ORQGetLMHGainOffset(rig.id, &a, &b, &c, &d), Success);
        EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({0, 139, 300, 50}));
        EXPECT_EQ(rig.Control(Gain), 100);
        EXPECT_EQ(rig.Control(Offset), 10);
        if (colour) {
            EXPECT_EQ(rig.Control(WB_R), 69);
            EXPECT_EQ(rig.Control(WB_B), 58);
        }
        // The offset is kept but the camera does not take it.
        EXPECT_EQ(ORQSetControlValue(rig.id, Offset, 50, 0), OperationFailed);
        EXPECT_EQ(rig.Control(Offset), 50);
    }
    std::unique_ptr<CCameraBase> mm(api::mallocCameraForPid(ProductIdOfClass("CCameraK49MM")));
    EXPECT_STREQ(mm->szShortName, "ORQK49MM");
    // A hardware bin of this sensor sums its pixels, so a dark frame maps by sums.
    EXPECT_TRUE(mm->bHwBinSum);
    std::unique_ptr<CCameraBase> mc(api::mallocCameraForPid(ProductIdOfClass("CCameraK49MC")));
    EXPECT_TRUE(mc->bHwBinSum);
    EXPECT_EQ(mm->iAutoExpMaxMs, 10000);
}

TEST(TriggerFamilyK49, WindowRegistersAndRefusedRegions) {
    Rig rig("CCameraK49MM");
    CCameraBase &cam = *rig.cam;
    EXPECT_FALSE(cam.SetResolution(1920, 1080, 2, 0));
    EXPECT_FALSE(cam.SetResolution(1000, 501, 1, 0));
    EXPECT_FALSE(cam.SetResolution(1004, 500, 1, 0));
    ASSERT_TRUE(cam.SetResolution(960, 540, 2, 0));
    EXPECT_EQ(cam.iStartX, 0);
    EXPECT_EQ(cam.iStartY, 0);
    ASSERT_TRUE(cam.SetResolution(648, 480, 1, 0));
    EXPECT_EQ(HighLow(rig, 0x3208), 656u);  // the sensor's output in steps of 16
    EXPECT_EQ(HighLow(rig, 0x320A), 480u);
    EXPECT_EQ(rig.Fpga(4, 2), 648u);
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, 0));
    ASSERT_TRUE(cam.SetStartPos(101, 51));
    EXPECT_EQ(cam.iStartX, 100);
    EXPECT_EQ(cam.iStartY, 50);
    EXPECT_EQ(HighLow(rig, 0x3210), 1180u);
    EXPECT_EQ(HighLow(rig, 0x3212), 52u);
    EXPECT_EQ(rig.Fpga(2, 2), 0u);
    EXPECT_EQ(rig.Fpga(6, 2), 0u);
    // No hardware bin: a saved flag changes neither the frame nor the dark and hot-pixel mapping.
    cam.bHardwareBin = true;
    ASSERT_TRUE(cam.SetResolution(320, 240, 2, 0));
    EXPECT_FALSE(cam.IsHardwareBinActive());
    EXPECT_EQ(UnbinnedFrameBytes(cam), 640u * 480u);
    EXPECT_EQ(cam.GetSensorTempInside(), 0.0f);
}

// Binned by 2 (the only bin taken), a colour start moves down onto the mosaic's grid of 4 sensor
// pixels; a mono start keeps its even step. The start column register counts from the far edge.
TEST(TriggerFamilyK49, Bin2StartOnTheMosaicOfColourFrames) {
    for (const char *cls : {"CCameraK49MC", "CCameraK49MM"}) {
        SCOPED_TRACE(cls);
        Rig rig(cls);
        CCameraBase &cam = *rig.cam;
        const bool colour = std::string(cls) == "CCameraK49MC";
        ASSERT_TRUE(cam.SetResolution(320, 240, 2, 0));
        ASSERT_TRUE(cam.SetStartPos(26, 18));
        EXPECT_EQ(cam.iStartX.load(), colour ? 24 : 26);
        EXPECT_EQ(cam.iStartY.load(), colour ? 16 : 18);
        EXPECT_EQ(HighLow(rig, 0x3210), static_cast<uint32_t>(cam.iMaxWidth - 640 - cam.iStartX));
        EXPECT_EQ(HighLow(rig, 0x3212), static_cast<uint32_t>(cam.iStartY + 2));
    }
}

TEST(TriggerFamilyK49, GainRegisterTable) {
    struct Case {
        int gain, stored;
        uint8_t analogCoarse, analogFine, digitalCoarse, digitalFine;
    };
    const Case cases[] = {{0, 0, 0x03, 0x20, 0x00, 0x80},     {100, 100, 0x07, 0x32, 0x00, 0x80},
                          {349, 349, 0x3F, 0x3F, 0x00, 0x80}, {400, 400, 0x3F, 0x3F, 0x00, 0xE0},
                          {700, 600, 0x3F, 0x3F, 0x0F, 0x8C}, {-3, 0, 0x03, 0x20, 0x00, 0x80}};
    Rig rig("CCameraK49MC");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        EXPECT_TRUE(rig.cam->SetGain(c.gain, false));
        EXPECT_EQ(rig.cam->iGain, c.stored);
        EXPECT_EQ(rig.sim->SensorRegister(0x3E08), c.analogCoarse);
        EXPECT_EQ(rig.sim->SensorRegister(0x3E09), c.analogFine);
        EXPECT_EQ(rig.sim->SensorRegister(0x3E06), c.digitalCoarse);
        EXPECT_EQ(rig.sim->SensorRegister(0x3E07), c.digitalFine);
    }
}

TEST(TriggerFamilyK49, ExposureLineLengthsAndLimits) {
    Rig rig("CCameraK49MM");
    CCameraBase &cam = *rig.cam;
    ASSERT_TRUE(cam.SetResolution(1920, 1080, 1, 0));
    struct Case {
        uint64_t us, stored;
        uint32_t hts, pkg, vmax, ssh1;
        int frameTime;
    };
    const Case cases[] = {
        {1000, 1000, 1232, 2464, 1120, 32, 30279},
        {999999, 999999, 1232, 2464, 36525, 36521, 30279},
        {1000000, 1000000, 6912, 13824, 6510, 6506, 169881},
        {20000000, 10000000, 6912, 13824, 65104, 65100, 169881},
        {0, 32, 1232, 2464, 1120, 1, 30279},  // one line, never below the first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.us);
        ASSERT_TRUE(cam.SetExp(c.us, false));
        EXPECT_EQ(cam.lExpTime, c.stored);
        EXPECT_EQ(HighLow(rig, 0x320C), c.hts);
        EXPECT_EQ(cam.iPkg, c.pkg);
        EXPECT_EQ(cam.iFrameTime, c.frameTime);
        EXPECT_EQ(HighLow(rig, 0x320E), c.vmax);
        EXPECT_EQ(Ssh1(rig), c.ssh1);
        EXPECT_EQ(cam.iExpLines, static_cast<int>(c.ssh1 + 4));
        EXPECT_FALSE(cam.bLongExpMode);
    }
    // A lower window keeps the exposure's own line count inside its longer frame.
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, 0));
    ASSERT_TRUE(cam.SetExp(20000, false));  // longer than the window's frame, shorter than 1120 lines
    EXPECT_EQ(HighLow(rig, 0x320E), 1120u);
    EXPECT_EQ(Ssh1(rig), 730u - 4);

    EXPECT_TRUE(cam.SetFPSPerc(30, false));
    EXPECT_EQ(cam.iBandwidthPerc, 40);
    EXPECT_TRUE(cam.SetFPSPerc(150, false));
    EXPECT_EQ(cam.iBandwidthPerc, 100);
    EXPECT_TRUE(cam.SetFPSPerc(50, true));
    EXPECT_EQ(cam.iBandwidthPerc, 100);
    EXPECT_TRUE(cam.bAutoBandwidth);
}

// Frames at bins 1 and 2 in the types each class offers, against the pattern (no hardware bin:
// the camera sends the unbinned window).
TEST(TriggerFamilyK49, FramesAtBothBins) {
    for (const char *cls : {"CCameraK49MC", "CCameraK49MM"}) {
        ApiRig rig(cls);
        ASSERT_TRUE(rig.opened);
        SCOPED_TRACE(cls);
        ASSERT_NO_FATAL_FAILURE(ExpectSnapsAtBothBinsInEveryType(rig));
        EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    }
}

// The full frame comes at the period the sensor is programmed for (1120 lines of HTS 1232), never
// faster; the thread logs every pass and switches the sensor's streaming register.
TEST(TriggerFamilyK49, FullFrameRateAndThreadLines) {
    ApiRig rig("CCameraK49MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    const double periodUs = 1120 * 1232 / 45.0;
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(WaitFor([&] { return rig.sim->Stats().framesSent > 2; }));
    EXPECT_EQ(rig.sim->SensorRegister(0x0100), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t n0 = rig.sim->Stats().framesSent + rig.sim->Stats().framesSkipped;
    platform::SleepMs(1000);
    const uint64_t n1 = rig.sim->Stats().framesSent + rig.sim->Stats().framesSkipped;
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(static_cast<double>(n1 - n0), us / periodUs + 2);
    EXPECT_GT(n1, n0);  // a loaded machine may delay the frame thread, never speed it up

    // A stall: the first chunk waits 2t + 50 ms (t = frame time + 22102 us), the rest 1 ms. The
    // camera stays stalled until a pass has logged that, however late a busy host lets the
    // capture thread see its waits run out.
    rig.sim->SetStalled(true);
    EXPECT_TRUE(WaitFor([&] { return log.Contains("frametime:52381us waittime:1ms"); }, 10000));
    rig.sim->SetStalled(false);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_TRUE(log.Contains("working thread 1!"));
    EXPECT_TRUE(log.Contains("CCameraK49MM::StartSensorStreaming"));
    EXPECT_TRUE(log.Contains("FPGA Run!"));
    EXPECT_TRUE(log.Contains("FPGA Stop!"));
    EXPECT_TRUE(log.Contains("wait for xfer error:"));
    EXPECT_EQ(rig.sim->SensorRegister(0x0100), 0);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0x10, 0x10);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

TEST(TriggerFamilyK49, InitCameraOnAClosedDeviceDoesNothing) {
    Rig rig("CCameraK49MC", true, false);
    rig.cam->CloseCamera();
    EXPECT_FALSE(rig.cam->InitCamera());
}

}  // namespace
}  // namespace orq::trigger::test
