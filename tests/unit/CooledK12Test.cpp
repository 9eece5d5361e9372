// The ORQK12 cameras: the six classes through the exported functions on simulated cameras
// (properties, controls, presets, regions, frames against the pattern at every bin, long
// exposures and trigger capture), and the worked register values of their operations on a driver
// object opened directly.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/api/ProductIds.h"
#include "sdk/models/cooled/K12Camera.h"
#include "sdk/models/cooled/K12SimGeometry.h"
#include "sim/SimBus.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"
#include "tests/unit/ApiPatternRig.h"
#include "tests/unit/CooledDriverRig.h"

namespace orq::cooled::test {
namespace {

using orq::test::ApiRig;
using orq::test::Deadline;
using orq::test::LogCapture;
using orq::test::Shot;
using orq::test::WaitUntil;

bool IsCooled(const std::string &cls) { return cls.find('_') != std::string::npos; }
bool IsColour(const std::string &cls) { return cls.find("MC") != std::string::npos; }

// A driver object of one class opened directly on a simulated camera.
class K12Rig : public CooledDriverRig {
public:
    explicit K12Rig(const std::string &className, bool usb3 = true)
        : CooledDriverRig(className, &InstallK12SimGeometry, usb3), state(K12StateOf(cam.get())) {}
    // InitCamera and the full frame at bin 1, as the exported initialisation does.
    bool Init() { return cam->InitCamera() && cam->SetResolution(kK12Width, kK12Height, 1, 0); }

    K12State *state;
};

// ---- The six classes through the exported functions --------------------------------------------

class K12Classes : public ::testing::TestWithParam<const char *> {};

TEST_P(K12Classes, PropertiesControlsPresetsAndModes) {
    const std::string cls = GetParam();
    ApiRig rig(cls.c_str(), &InstallK12SimGeometry);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &info = rig.Info();
    const bool colour = IsColour(cls);
    EXPECT_EQ(std::string(info.Name), std::string("QVX ") + FindProduct(ProductIdOfClass(cls))->model);
    EXPECT_EQ(info.MaxWidth, 3096);
    EXPECT_EQ(info.MaxHeight, 2080);
    EXPECT_DOUBLE_EQ(info.PixelSizeUm, 2.4);
    EXPECT_NEAR(info.ElectronsPerADU, 0.916 * std::pow(10.0, -210 / 200.0), 1e-4);  // at the gain of 210
    EXPECT_EQ(info.ADCBits, 14);
    EXPECT_EQ(info.IsColor, colour ? 1 : 0);
    EXPECT_EQ(info.BayerPattern, RGGB);
    EXPECT_EQ(info.HasCooler, IsCooled(cls) ? 1 : 0);
    EXPECT_EQ(info.HasGuidePort, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.SupportedBins[i], i + 1);

    EXPECT_EQ(rig.Control(Gain), 210);
    EXPECT_EQ(rig.Control(Exposure), 10000);
    EXPECT_EQ(rig.Control(Offset), 10);
    EXPECT_EQ(rig.Control(BandWidth), 60);  // automatic on a USB 3 host
    if (colour) {
        EXPECT_EQ(rig.Control(WB_R), 70);
        EXPECT_EQ(rig.Control(WB_B), 90);
    }
    int32_t low = -1, unity = -1, high = -1, highOffset = -1;
    ASSERT_EQ(ORQGetLMHGainOffset(rig.id, &low, &unity, &high, &highOffset), Success);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(unity, 0);  // 0.916 e/ADU: below one
    EXPECT_EQ(high, 270);
    EXPECT_EQ(highOffset, 340);
    int32_t oLow = -1, oUnity = -1, gHigh = -1, oHigh = -1;
    ASSERT_EQ(ORQGetGainOffset(rig.id, &oLow, &oUnity, &gHigh, &oHigh), Success);
    EXPECT_EQ(oLow, 25);
    EXPECT_EQ(oUnity, 25);

    int32_t modes[16];
    std::fill(std::begin(modes), std::end(modes), -2);
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    for (int m = 0; m <= 3; ++m) EXPECT_EQ(modes[m], m);
    EXPECT_EQ(modes[4], -1);
}

TEST_P(K12Classes, FramesFollowThePatternAtEveryBin) {
    const std::string cls = GetParam();
    ApiRig rig(cls.c_str(), &InstallK12SimGeometry);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000, 0), Success);
    for (bool hardwareBin : {false, true})
        for (int bin = 1; bin <= 4; ++bin) {
            const int type = bin == 4 ? RAW16 : RAW8;
            const Shot s{.width = 96, .height = 64, .bin = bin, .type = type, .hardwareBin = hardwareBin, .flip = 0,
                         .cameraBins = true, .hardwareBin3 = false, .wholeHeadRow = true};
            SCOPED_TRACE("bin " + std::to_string(bin) + (hardwareBin ? " hardware" : ""));
            ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, hardwareBin ? 1 : 0, 0), Success);
            ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
            ASSERT_EQ(ORQSetStartPos(rig.id, 40, 30), Success);
            ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
            EXPECT_TRUE(orq::test::FreshFramesFollowThePattern(rig, s, 1, static_cast<int32_t>(Deadline(3000))));
            ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
            const sim::FrameFormat fmt = rig.sim->CurrentFormat();
            EXPECT_EQ(fmt.originX, 40 * bin);
            EXPECT_EQ(fmt.originY, 30 * bin);
        }
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, K12Classes,
                         ::testing::Values("CCameraK12MC", "CCameraK12MC_C", "CCameraK12MC_Pro", "CCameraK12MM",
                                           "CCameraK12MM_C", "CCameraK12MM_Pro"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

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
    EXPECT_EQ(rig.SensorBytes(0x319E), 1600u);
    EXPECT_EQ(rig.SensorBytes(0x31A2), 1040u);
    EXPECT_EQ(rig.Fpga(4, 2), 800u);
    EXPECT_EQ(rig.Fpga(8, 2), 520u);
    EXPECT_EQ(rig.Fpga(6, 2), 11u);
    EXPECT_EQ(rig.Sensor(0x300E), 0x23u);
    EXPECT_EQ(rig.Sensor(0x300D), 0x09u);
    EXPECT_EQ(rig.state->iMinPkg, 73);
    EXPECT_EQ(cam.iCMOSClk, 6750);
    EXPECT_EQ(rig.Sensor(0x3101), 0x32u);
    EXPECT_TRUE(cam.IsHardwareBinActive());
    // The start set before the switch stays.
    EXPECT_EQ(cam.iStartX, 100);
    EXPECT_EQ(cam.iStartY, 50);
    EXPECT_EQ(rig.SensorBytes(0x319C), 100u);
    // A new region is centred; starts round down to 4 columns and 2 rows.
    ASSERT_TRUE(cam.SetResolution(400, 260, 4, 0));
    EXPECT_EQ(cam.iStartX, (3096 - 1600) / 2);
    ASSERT_TRUE(cam.SetStartPos(5, 3));
    EXPECT_EQ(cam.iStartX, 4);
    EXPECT_EQ(cam.iStartY, 2);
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
    cam.SetExp(3000000000ull, false);
    EXPECT_EQ(cam.lExpTime, 2000000000u);
    // 100 s runs far past the 20-bit frame length: capped, shutter at line 0.
    ASSERT_TRUE(cam.SetExp(100000000, false));
    EXPECT_EQ(rig.Fpga(16, 3), 0xFFFFFu);
    EXPECT_EQ(rig.SensorBytes(0x3034, 3), 0u);
    EXPECT_TRUE(cam.bLongExpMode);
    // Without frame memory on a USB 3 host the long-exposure mode takes bit 7 alone.
    EXPECT_TRUE(rig.FpgaBit(0, 7));
    EXPECT_FALSE(rig.FpgaBit(0, 6));
    EXPECT_TRUE(rig.FpgaBit(40, 1));
    ASSERT_TRUE(cam.SetExp(999999, false));
    EXPECT_FALSE(cam.bLongExpMode);
    EXPECT_FALSE(rig.FpgaBit(0, 7) || rig.FpgaBit(40, 1));

    // A short exposure: VMAX rows + 29, SSH1 from the line time.
    ASSERT_TRUE(cam.SetExp(10000, false));
    const float lineUs = static_cast<float>(cam.iPkg.load()) * 1000.0f / 27000.0f;
    EXPECT_EQ(cam.iCMOSClk, 27000);
    EXPECT_EQ(rig.Fpga(16, 3), 2080u + 29u);
    const uint32_t t = static_cast<uint32_t>((10000.0f - 0.36f) / lineUs);
    EXPECT_EQ(rig.SensorBytes(0x3034, 3), 2109u - t);
    EXPECT_EQ(cam.iExpLines, static_cast<int32_t>(t) - 1);

    struct GainCase {
        int gain;
        uint32_t step, rest;
    };
    for (const GainCase &g : {GainCase{30, 0, 30}, GainCase{31, 0x1E, 1}, GainCase{510, 0x1E, 480}, GainCase{600, 0x1E, 480}}) {
        ASSERT_TRUE(cam.SetGain(g.gain, false));
        EXPECT_EQ(rig.Sensor(0x301B), g.step) << g.gain;
        EXPECT_EQ(rig.SensorBytes(0x301F), g.rest) << g.gain;
    }
    EXPECT_EQ(cam.iGain, 510);
    ASSERT_TRUE(cam.SetBrightness(300));
    EXPECT_EQ(rig.SensorBytes(0x3015), 300u);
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

// ---- Trigger capture --------------------------------------------------------------------------------

class K12Trigger : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000, 0), Success);
        ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    }
    ORQErrorCode Read(uint32_t waitMs) {
        return ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), static_cast<int32_t>(waitMs));
    }
    void StartVideo() {
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(WaitUntil([&] { return rig.sim->Streaming() && !(rig.sim->LatchedFpgaRegister(0) & 0x10); }, 5000, 1));
    }
    ApiRig rig{"CCameraK12MC_Pro", &InstallK12SimGeometry};
    std::vector<uint8_t> image = std::vector<uint8_t>(320 * 240);
};

TEST_F(K12Trigger, OneFramePerTriggerAndNoExposureChange) {
    StartVideo();
    EXPECT_EQ(Read(300), Timeout);
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
    EXPECT_EQ(Read(Deadline(3000)), Success);
    EXPECT_EQ(Read(200), Timeout);
    EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, 8000, 0), OperationFailed);
    EXPECT_EQ(rig.Control(Exposure), 5000);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST_F(K12Trigger, ShortFrameIsReloadedOnce) {
    StartVideo();
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 1, 100);
    rig.sim->FireTrigger();
    EXPECT_EQ(Read(Deadline(3000)), Success);
    EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
    EXPECT_EQ(rig.Dropped(), 0);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

}  // namespace
}  // namespace orq::cooled::test
