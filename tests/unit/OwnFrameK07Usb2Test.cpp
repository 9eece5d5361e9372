// The ORQK07 USB 2 cameras (ORQK07MC, ORQK07MM) through the exported functions on simulated
// cameras: properties and controls, the shared sensor steps (gain stages, white balance, unity
// gain, temperature), regions and their window writes, clocks, bandwidth and exposure rows, frames
// with their packed 16-bit samples, the video loop under wrong heads and the long-exposure snap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sim/SimPixels.h"
#include "tests/support/LogCapture.h"
#include "sdk/models/ownframe/K07CaptureSteps.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test {
namespace {

// ---- The shared sensor steps, without a camera ----------------------------------------------------

TEST(OwnFrameK07Sensor, GainSettingsByStage) {
    // The table covers each gain stage and both clamps. Clock 24 adds bit 0x4000 to the stage
    // word, so 0x1310 becomes 0x5310 at gain 20, while clocks 25 and 41 leave it off.
    struct Case {
        int gain, clock;
        // Colour and mono share the stage but not the fine value: they agree at gain 64 (64 and
        // 64) and part above it, 96 against 128 at gain 80.
        uint16_t stage, colour, mono;
    };
    // The colour value is 32 plus twice the steps into the stage. Stages start at gains 0, 16 and
    // 48, so 15 gives 32 + 30 = 62, 16 falls back to 32, and 50 gives 32 + 4 = 36. Gain 150 gives
    // the result of 100 and -5 that of 0.
    const Case cases[] = {
        {0, 25, 0x1300, 32, 32},    {15, 25, 0x1300, 62, 62},   {16, 25, 0x1310, 32, 32},
        {20, 24, 0x5310, 40, 40},   {20, 41, 0x1310, 40, 40},   {50, 25, 0x1330, 36, 36},
        {64, 25, 0x1330, 64, 64},   {80, 25, 0x1330, 96, 128},  {100, 25, 0x1330, 136, 248},
        {100, 24, 0x5330, 136, 248}, {150, 25, 0x1330, 136, 248}, {-5, 25, 0x1300, 32, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        const k07::GainSetting s = k07::GainSettingOf(c.gain, c.clock);
        EXPECT_EQ(s.stage, c.stage);
        EXPECT_EQ(s.colour, c.colour);
        EXPECT_EQ(s.mono, c.mono);
    }
}

// The expected gains invert the stage table for a wanted amplification. A 3.52 factor uses the
// double stage from gain 16: 3.52 / 2 = 1.76, and 0.76 x 16 = 12 steps, hence 28. A factor of 16
// uses the eightfold stage from 48 and needs 16 steps, hence 64.
TEST(OwnFrameK07Sensor, UnityGainAndTemperature) {
    struct Case {
        float factor;
        const char *name;
        int gain;
    };
    // Factors below 1 (0.9) and beyond the colour range (64, where the stage and fine value reach
    // 8 x 136 / 32 = 34) both yield 0. The last row shows that the name selects the rule: for the
    // K01 name 3.52 gives 109, which is 200 x log10(3.52) truncated.
    const Case cases[] = {{3.52f, "QVX ORQK07MC", 28}, {3.712f, "QVX ORQK07MM", 29}, {2.0f, "QVX ORQK07MC", 16},
                          {16.0f, "QVX ORQK07MC", 64}, {0.9f, "QVX ORQK07MC", 0},  {64.0f, "QVX ORQK07MC", 0},
                          {3.52f, "QVX ORQK01MC", 109}};
    for (const Case &c : cases) EXPECT_EQ(k07::GainFactorToGain(c.factor, c.name), c.gain) << c.factor << " " << c.name;
    // The two points fix a slope of 0.75 degC per count: 100 counts above 400 add 75 degrees.
    EXPECT_FLOAT_EQ(k07::TemperatureOf(400), 20.0f);
    EXPECT_FLOAT_EQ(k07::TemperatureOf(500), 95.0f);
}

// ---- Through the exported functions ---------------------------------------------------------------

struct ClassCase {
    const char *cls;
    const char *name;
    bool colour;
    // Types and controls are compared as whole vectors, so their order matters as much as their
    // presence.
    std::vector<int32_t> types;
    std::vector<int32_t> controls;
};

// Only the colour class offers RGB24, Y8, the two white-balance controls and MonoBin. A control
// added to either class must be entered here at the position where the camera lists it.
const ClassCase kClasses[] = {
    {"CCameraK07MC", "QVX ORQK07MC", true, {RAW8, RGB24, Y8, RAW16},
     {Gain, Exposure, WB_R, WB_B, Offset, BandWidth, Flip, AutoExpMaxGain, AutoExpMaxExpMS, AutoExpTargetBrightness,
      HighSpeedMode, MonoBin, Temperature}},
    {"CCameraK07MM", "QVX ORQK07MM", false, {RAW8, RAW16},
     {Gain, Exposure, Offset, BandWidth, Flip, AutoExpMaxGain, AutoExpMaxExpMS, AutoExpTargetBrightness, HighSpeedMode,
      Temperature}},
};

TEST(OwnFrameK07Usb2, PropertiesControlsAndTemperature) {
    for (const ClassCase &c : kClasses) {
        SCOPED_TRACE(c.cls);
        OwnFrameRig rig(c.cls);
        ASSERT_TRUE(rig.opened);
        ORQCameraInfo info{};
        ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
        EXPECT_STREQ(info.Name, c.name);
        EXPECT_EQ(info.MaxWidth, 1280);
        EXPECT_EQ(info.MaxHeight, 960);
        EXPECT_EQ(info.IsColor, c.colour ? 1 : 0);
        EXPECT_EQ(info.BayerPattern, c.colour ? GRBG : RGGB);
        EXPECT_EQ(info.SupportedBins[0], 1);
        EXPECT_EQ(info.SupportedBins[1], 2);
        EXPECT_EQ(info.SupportedBins[2], 0);
        std::vector<int32_t> types;
        // A negative entry ends the type list; the bound of 8 keeps the loop within it should no
        // terminator be found.
        for (int i = 0; i < 8 && info.SupportedImageTypes[i] >= 0; ++i) types.push_back(info.SupportedImageTypes[i]);
        EXPECT_EQ(types, c.types);
        EXPECT_DOUBLE_EQ(info.PixelSizeUm, 3.75);
        EXPECT_EQ(info.IsUSB3Camera, 0);
        EXPECT_EQ(info.HasGuidePort, 1);
        EXPECT_EQ(info.ADCBits, 12);
        // e/ADU at gain 50 (the default, nine times the gain of 0) and at gain 0.
        EXPECT_NEAR(info.ElectronsPerADU, 3.712f / 9, 1e-4);
        // The sensitivity follows the gain in force, so the property is read again after the
        // change: 3.712 at gain 0 against 3.712 / 9 = 0.412 at gain 50, where the stage gives 8
        // and the fine value 36 / 32.
        ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 0, 0), Success);
        ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
        EXPECT_NEAR(info.ElectronsPerADU, 3.712f, 1e-4);

        std::vector<int32_t> controls;
        for (const ORQControlCaps &caps : orq::test::ControlCapsOf(rig.id)) {
            controls.push_back(caps.ControlType);
            if (caps.ControlType == BandWidth) {
                EXPECT_EQ(caps.Min, 40);
                EXPECT_EQ(caps.Max, 100);
            }
            if (caps.ControlType == Exposure) {
                EXPECT_EQ(caps.Min, 64);
                EXPECT_EQ(caps.Max, 2000000000);
                EXPECT_EQ(caps.Default, 33000);
            }
        }
        EXPECT_EQ(controls, c.controls);

        // 400 reads 20.0 degC; 500 (95 degC) is taken too on these classes; 0 keeps the last.
        for (const auto &[reading, tenths] : {std::pair{400, 200}, std::pair{500, 950}, std::pair{0, 950}}) {
            // The order of the readings matters: the reading of 0 can only be told apart as "keep
            // the last" because 500 has just left 950 behind. The control reports tenths of a
            // degree.
            rig.sim->SetSensorRegister(k07::kRegTemperature, static_cast<uint16_t>(reading));
            EXPECT_EQ(rig.Control(Temperature), tenths) << reading;
        }
    }
}

// The expected values depend on each other: the line length comes from the bandwidth, the exposure
// rows from the clock and line length, and the frame rate from all of these with the frame's line
// count.
TEST(OwnFrameK07Usb2, InitialisationProgramsClockLineLengthAndWindow) {
    OwnFrameRig rig("CCameraK07MC");
    ASSERT_TRUE(rig.opened);
    K07Usb2Camera *cam = rig.As<K07Usb2Camera>();
    ASSERT_NE(cam, nullptr);
    // The defaults: full frame, 8-bit, no high speed, 33 ms, bandwidth 80 % on auto.
    EXPECT_EQ(cam->iCMOSClk, 25);
    // The shortest line at this clock is 1390; at 80 % bandwidth it grows to 1390 / 0.8 = 1737.5,
    // cut to 1737.
    EXPECT_EQ(cam->iPkg, 1737);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegLineLength), 1737);
    // Rows are (clock x microseconds - 26) / line length: (25 x 33000 - 26) / 1737 = 474.9, cut to
    // 474.
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegExposure), 474);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegRowStart), 2);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegColumnStart), 0);
    // Row addresses start 2 above the region's own rows and the end is inclusive: 2 + 960 - 1 =
    // 961. Columns have no such shift, so they end at 1279.
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegRowEnd), 961);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegColumnEnd), 1279);
    // The frame is 26 lines longer than the region: 960 + 26.
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegFrameLines), 986);
    // The 50 MHz divider row without high speed.
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegDivP1), 1);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegDivP2), 8);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegDivN), 6);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegMult), 25);
    // 1737 clocks x 986 lines / 25 MHz is about 68507 us a frame, or 14.6 frames a second.
    EXPECT_NEAR(1e6 / k07::FrameTimeUs(*cam), 14.6, 0.05);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);

    // High speed at 100 %: clock 50, line length 1483; off again at 100 %: the 1390 minimum.
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    EXPECT_EQ(cam->iCMOSClk, 50);
    // The high-speed line has more clocks than the 1390 minimum but takes less time: 1483 / 50 =
    // 29.7 us against 1390 / 25 = 55.6 us.
    EXPECT_EQ(cam->iPkg, 1483);
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 0, 0), Success);
    EXPECT_EQ(cam->iCMOSClk, 25);
    EXPECT_EQ(cam->iPkg, 1390);
}

// The traces are cleared before each set and the whole write list compared, so a missing, extra or
// reordered register write fails, not just a wrong value.
TEST(OwnFrameK07Usb2, GainWhiteBalanceAndOffsetWrites) {
    struct Case {
        int gain;
        Writes writes;
    };
    struct ClassGains {
        const char *cls;
        // The cases of a class run one after another on the same rig, so each starts from the gain
        // the one before left.
        std::vector<Case> cases;
    };
    // Colour: stage, both greens, red and blue from the default balance 52 / 95.
    const ClassGains classes[] = {
        {"CCameraK07MC",
         {{50, {{0x30B0, 0x1330}, {0x3056, 36}, {0x305C, 36}, {0x305A, 34}, {0x3058, 62}}},
          {100, {{0x30B0, 0x1330}, {0x3056, 136}, {0x305C, 136}, {0x305A, 128}, {0x3058, 234}}}}},
        {"CCameraK07MM", {{100, {{0x30B0, 0x1330}, {0x305E, 248}}}, {15, {{0x30B0, 0x1300}, {0x305E, 62}}}}},
    };
    for (const ClassGains &k : classes) {
        OwnFrameRig rig(k.cls);
        ASSERT_TRUE(rig.opened);
        for (const Case &c : k.cases) {
            SCOPED_TRACE(std::string(k.cls) + " gain " + std::to_string(c.gain));
            rig.ClearTraces();
            ASSERT_EQ(ORQSetControlValue(rig.id, Gain, c.gain, 0), Success);
            EXPECT_EQ(rig.SensorWrites(), c.writes);
        }
    }
    OwnFrameRig rig("CCameraK07MC");
    ASSERT_TRUE(rig.opened);
    // The colour gain is pinned to 50, and its writes cleared, because red and blue scale with it:
    // the expected 62 for blue holds only at this gain.
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 50, 0), Success);
    rig.ClearTraces();
    // Clamped to 1..100; only red and blue are written.
    ASSERT_EQ(ORQSetControlValue(rig.id, WB_R, 0, 0), Success);
    EXPECT_EQ(rig.Control(WB_R), 1);
    // The expected figures fit fine value x balance / 55, truncated: red 36 x 52 / 55 = 34 and
    // blue 36 x 95 / 55 = 62 by default. With red clamped to 1, 36 / 55 truncates to 0. Blue is
    // written again although it did not change.
    EXPECT_EQ(rig.SensorWrites(), (Writes{{0x305A, 0}, {0x3058, 62}}));
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Offset, 7, 0), Success);
    // The offset reaches the register in steps of 16: 7 x 16 = 112.
    EXPECT_EQ(rig.SensorWrites(), (Writes{{0x301E, 112}}));
}

TEST(OwnFrameK07Usb2, RegionsAndTheirWindowWrites) {
    OwnFrameRig rig("CCameraK07MM");
    ASSERT_TRUE(rig.opened);
    // A pixel count that is not a multiple of 1024, bin 3 and a window over the sensor are refused.
    EXPECT_NE(ORQSetROIFormat(rig.id, 648, 480, 1, RAW8), Success);
    // The refusals have separate reasons. 648 x 480 is 303.75 x 1024 pixels; 320 x 240 passes that
    // test, so only bin 3 is at fault; and 1280 x 960 at bin 2 would need 2560 x 1920 sensor
    // pixels.
    EXPECT_NE(ORQSetROIFormat(rig.id, 320, 240, 3, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(rig.id, 1280, 960, 2, RAW8), Success);
    rig.ClearTraces();
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    const Writes w = rig.SensorWrites();
    // Setting a format centres the region: columns start at (1280 - 320) / 2 = 480 and rows at
    // (960 - 240) / 2 = 360, written as 362. The inclusive ends are 362 + 239 = 601 and 480 + 319
    // = 799, and the frame has 240 + 26 = 266 lines.
    EXPECT_EQ(LastWrite(w, 0x3002), 362);
    EXPECT_EQ(LastWrite(w, 0x3004), 480);
    EXPECT_EQ(LastWrite(w, 0x3006), 601);
    EXPECT_EQ(LastWrite(w, 0x3008), 799);
    EXPECT_EQ(LastWrite(w, 0x300A), 266);
    // 320 columns: the fastest clock, halved without high speed.
    EXPECT_EQ(rig.base->iCMOSClk, 40);

    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    EXPECT_EQ(rig.base->iCMOSClk, 40);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW16), Success);
    // Two bytes a sample halve the clock at the same width, 40 to 20. The return to RAW8 below
    // restores 8-bit output before the start positions are tested.
    EXPECT_EQ(rig.base->iCMOSClk, 20);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, -3, 7), Success);
    EXPECT_EQ(rig.base->iStartX, 0);
    // Negative starts become 0 and an odd row is rounded down to an even one, 7 to 6.
    EXPECT_EQ(rig.base->iStartY, 6);
    ASSERT_EQ(ORQSetStartPos(rig.id, 1000, 700), Success);
    // A start that would push the region off the sensor is pulled back to the last one that fits:
    // 1280 - 640 = 640 and 960 - 480 = 480.
    EXPECT_EQ(rig.base->iStartX, 640);
    EXPECT_EQ(rig.base->iStartY, 480);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// The steps form one sequence on one camera: the slow clock above 100 ms, the return below it, the
// lower limit, then entry into long-exposure mode. Later steps rely on the state earlier ones
// leave, so they cannot be reordered freely.
TEST(OwnFrameK07Usb2, ExposureClocksAndLongExposureMode) {
    OwnFrameRig rig("CCameraK07MC");
    ASSERT_TRUE(rig.opened);
    K07Usb2Camera *cam = rig.As<K07Usb2Camera>();
    ASSERT_NE(cam, nullptr);
    orq::test::LogCapture log;
    // 150 ms: the slow 24 MHz clock and its rows.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 150000, 0), Success);
    EXPECT_TRUE(log.Contains("exp > 100ms Set slowest speed"));
    EXPECT_EQ(cam->iCMOSClk, 24);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegExposure), (24 * 150000 - 26) / cam->iPkg);
    // The slow clock also shows in the stage register as bit 0x4000, and must be gone again once
    // the clock is back to 25.
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegStage) & 0x4000, 0x4000);
    // High speed and bandwidth are refused at this exposure.
    EXPECT_FALSE(cam->SetHighSpeedMode(true));
    EXPECT_FALSE(cam->SetFPSPerc(90, false));
    // Back below 100 ms: the width's clock again.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    EXPECT_TRUE(log.Contains("exp < 100ms recover speed"));
    EXPECT_EQ(cam->iCMOSClk, 25);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegStage) & 0xF000, 0x1000);
    // Limits: 50 us stores 64; 4 s with rows to spare stays normal; 4000001 us goes long.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 50, 0), Success);
    EXPECT_EQ(cam->lExpTime, 64u);
    // At this line length 4 s takes (24 x 4000000 - 26) / 12287 = 7813 rows, so the row limit
    // cannot trigger the mode and the 4000000 us limit is tested alone. At 1390 clocks the same
    // time would need 69064 rows, more than 0xFFFF.
    cam->iPkg = 0x2FFF;  // rows at 24 MHz well inside 0xFFFF up to 4 s
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 4000000, 0), Success);
    EXPECT_FALSE(cam->bLongExpMode);
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 4000001, 0), Success);
    EXPECT_TRUE(cam->bLongExpMode);
    // On entry the exposure register gets the fixed parked row count, not the rows of the
    // requested time. It only happens to equal the line length forced above.
    EXPECT_EQ(LastWrite(rig.SensorWrites(), 0x3012), 0x2FFF);
    EXPECT_TRUE(log.Contains("-----Enter long exp mode"));
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 3000000, 0), Success);
    // While the mode is on, a shorter exposure is stored without touching the sensor, even one
    // that no longer needs the mode; the capture thread does the leaving.
    EXPECT_TRUE(rig.SensorWrites().empty());
}

// The method calls bypass the exported functions, so the clock table and the bandwidth rule are
// seen without a region or exposure change choosing the clock.
TEST(OwnFrameK07Usb2, ClockTableAndBandwidthRule) {
    OwnFrameRig rig("CCameraK07MC");
    ASSERT_TRUE(rig.opened);
    K07Usb2Camera *cam = rig.As<K07Usb2Camera>();
    ASSERT_NE(cam, nullptr);
    ORQSetControlValue(rig.id, Exposure, 2000, 0);  // short clock-change settling
    orq::test::LogCapture log;
    rig.ClearTraces();
    ASSERT_TRUE(cam->SetCMOSClk(62));
    const Writes w = rig.SensorWrites();
    EXPECT_EQ(LastWrite(w, 0x302C), 1);
    EXPECT_EQ(LastWrite(w, 0x302A), 8);
    EXPECT_EQ(LastWrite(w, 0x302E), 12);
    EXPECT_EQ(LastWrite(w, 0x3030), 63);
    // Without high speed the clock kept is half the one asked for, in whole numbers: 62 gives 31.
    EXPECT_EQ(cam->iCMOSClk, 31);
    rig.ClearTraces();
    ASSERT_TRUE(cam->SetCMOSClk(45));
    EXPECT_TRUE(log.Contains("set clk 45 error!"));
    // 45 has no divider row, so nothing is written and LastWrite reports -1; the halved value 45 /
    // 2 = 22 is still stored.
    EXPECT_EQ(LastWrite(rig.SensorWrites(), 0x302C), -1);
    EXPECT_EQ(cam->iCMOSClk, 22);
    // 30 % on manual is 40 %; 90 % on auto while auto was off is 80 %.
    cam->SetFPSPerc(100, false);
    // The preceding manual call switches auto off, which the later auto call needs: turning auto
    // on from manual resets the bandwidth to 80 and ignores the 90 passed.
    ASSERT_TRUE(cam->SetFPSPerc(30, false));
    EXPECT_EQ(cam->iBandwidthPerc, 40);
    ASSERT_TRUE(cam->SetFPSPerc(90, true));
    EXPECT_EQ(cam->iBandwidthPerc, 80);
}

TEST(OwnFrameK07Usb2, VideoFramesCarryThePatternAndTwelveBitSamples) {
    for (int type : {RAW8, RAW16}) {
        SCOPED_TRACE(type);
        OwnFrameRig rig("CCameraK07MM");
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, type), Success);
        ORQSetControlValue(rig.id, Exposure, 5000, 0);
        const bool is16 = type == RAW16;
        std::vector<uint8_t> img(128 * 64 * (is16 ? 2 : 1));
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        // Both reads fill the same buffer, so the pattern below is checked on the second frame.
        ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
        const sim::FrameFormat f = rig.sim->CurrentFormat();
        EXPECT_EQ(f.width, 128u);
        // The pattern depends on sensor position, so the centred origin must be right too: (1280 -
        // 128) / 2 = 576 and (960 - 64) / 2 = 448.
        EXPECT_EQ(f.originX, 576);
        EXPECT_EQ(f.originY, 448);
        EXPECT_TRUE(MatchesPackedPattern(img, f, is16, 1));
        if (is16) {
            bool lowNibbleZero = true;
            // A 12-bit sample sits in the upper bits of its 16-bit word, low byte first, so the
            // low four bits of each even byte must be zero.
            for (size_t i = 0; i < img.size(); i += 2) lowNibbleZero = lowNibbleZero && (img[i] & 0x0F) == 0;
            EXPECT_TRUE(lowNibbleZero);
        }
        ORQStopVideoCapture(rig.id);
        EXPECT_EQ(rig.Dropped(), 0);
        EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    }
}

// The discard is shown by counting: one frame is handed out, yet the camera must have sent at
// least two since the start. The second run shows that it happens at each start, not just after
// opening.
TEST(OwnFrameK07Usb2, FirstFrameOfEachVideoRunIsDiscarded) {
    OwnFrameRig rig("CCameraK07MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
    // 150 ms: frames are handed out without waiting for the next head.
    ORQSetControlValue(rig.id, Exposure, 150000, 0);
    std::vector<uint8_t> img(128 * 64);
    for (int run = 0; run < 2; ++run) {
        // Read before the start, so that the discarded frame is counted as well.
        const uint64_t before = rig.sim->Stats().framesSent;
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
        EXPECT_GE(rig.sim->Stats().framesSent - before, 2u) << "run " << run;
        ORQStopVideoCapture(rig.id);
    }
}

TEST(OwnFrameK07Usb2, ShortExposureVideoSurvivesWrongHeads) {
    OwnFrameRig rig("CCameraK07MC");
    ASSERT_TRUE(rig.opened);
    // Passed in empty: StartVideo sizes it for the region it sets.
    std::vector<uint8_t> img;
    orq::test::LogCapture log;
    ASSERT_TRUE(rig.StartVideo(128, 64, 20000, img));
    ExpectVideoSurvivesWrongHeads(rig, img, log);
    ORQStopVideoCapture(rig.id);
}

TEST(OwnFrameK07Usb2, RepeatedShortFramesLowerTheLineLengthOnce) {
    OwnFrameRig rig("CCameraK07MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
    ORQSetControlValue(rig.id, Exposure, 20000, 0);
    ORQSetControlValue(rig.id, BandWidth, 60, 0);  // manual: no bandwidth bursts
    std::vector<uint8_t> img(128 * 64);
    orq::test::LogCapture log;
    // Queued before the start, so the stream's first eight frames carry 100 bytes (the 0x64 in the
    // log) instead of 8192. The read below succeeds only once they have been passed over.
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 8, 100);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(10000)), Success);
    EXPECT_TRUE(log.Contains("get len:0x64 drop:1 reset!"));
    // Eight short frames in a row must still yield a single lowering.
    EXPECT_EQ(log.CountContaining("try lowing pkg!!"), 1u);
    EXPECT_TRUE(rig.LineLengthLowered());
    ORQStopVideoCapture(rig.id);
}

// Automatic bandwidth switched on during video starts the bursts afresh: the failure count is
// cleared at the first drop after it, so the first burst needs three more failures and then
// lowers the bandwidth by 4 points.
TEST(OwnFrameK07Usb2, AutomaticBandwidthSwitchedOnDuringVideoRearmsTheBursts) {
    OwnFrameRig rig("CCameraK07MM");
    ASSERT_TRUE(rig.opened);
    std::vector<uint8_t> img;
    ORQSetControlValue(rig.id, BandWidth, 80, 0);  // manual while video starts
    ASSERT_TRUE(rig.StartVideo(128, 64, 20000, img));
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 1), Success);
    // The baseline is taken after auto is on, since switching it on may itself set the bandwidth.
    const int32_t before = rig.Control(BandWidth);
    orq::test::LogCapture log;
    // Thirty faults are more than the four drops the check needs, so the stream does not recover
    // before the first burst.
    rig.sim->InjectFrameFault(sim::FrameFault::WrongHead, 30);
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The result is ignored, as reads may time out while frames are being dropped; the
            // short 20 ms timeout keeps the bandwidth check frequent.
            ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), 20);
            return rig.Control(BandWidth) <= before - 4;
        },
        Deadline(10000)));
    std::vector<std::string> drops;
    for (const std::string &line : log.Lines())
        if (const size_t at = line.find("drop frames:"); at != std::string::npos)
            drops.push_back(line.substr(at, line.find_first_of("\r\n", at) - at));
    ASSERT_GE(drops.size(), 4u);
    // The first 1 is the drop at which the count is cleared; 1, 2, 3 are the failures counted
    // afresh.
    EXPECT_EQ(drops[0], "drop frames:1");
    EXPECT_EQ(drops[1], "drop frames:1");
    EXPECT_EQ(drops[2], "drop frames:2");
    EXPECT_EQ(drops[3], "drop frames:3");
    ORQStopVideoCapture(rig.id);
}

// The snap is checked three ways: the total time, the length of the mode window between the two
// commands, and the wait logged for the read-out. The last two must add up with the 200 ms lead to
// the requested 5000 ms.
TEST(OwnFrameK07Usb2, FiveSecondSnapWithItsHandshake) {
    OwnFrameRig rig("CCameraK07MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
    K07Usb2Camera *cam = rig.As<K07Usb2Camera>();
    ASSERT_NE(cam, nullptr);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000000, 0), Success);
    ASSERT_TRUE(cam->bLongExpMode);
    orq::test::LogCapture log;
    rig.ClearTraces();
    const uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(15000)), EXP_SUCCESS);
    const uint32_t took = platform::GetTickCount32() - start;
    // The lower bound shows that the exposure was really held and not cut short; the unsigned
    // difference stays right if the tick counter wraps.
    EXPECT_GE(took, 4600u);
    EXPECT_LE(took, Deadline(8000));  // not a second exposure; a loaded machine stretches sleeps
    std::vector<uint8_t> img(128 * 64);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
    const auto [on, off] = rig.ModeWindow();
    // A default time point would mean that the command ending the window was not seen, and the
    // durations below would mean nothing.
    ASSERT_NE(off, std::chrono::steady_clock::time_point{});
    // 200 ms, 0xAE, the hold, 0xAF, the parked rows' read-out w with its margin: 5000 ms in all
    // (at a 1650-clock line 7 x 500 + 256 held, w = 1044). The upper bound leaves room for a
    // loaded machine.
    const int32_t w = static_cast<int32_t>((int64_t{cam->iPkg} * 0x2FFF + 26) / 24 / 1000 + 200);
    // At a 1650-clock line, w is (1650 x 12287 + 26) / 24 / 1000 + 200 = 1044 ms, leaving 5000 -
    // 200 - 1044 = 3756 ms to hold.
    const uint64_t held = k07::LongHold(5000000, cam->iPkg, 24, {.parkedRows = 0x2FFF}).HeldMs();
    EXPECT_EQ(held + 200 + static_cast<uint64_t>(w), 5000u);
    EXPECT_GE(MsBetween(on, off), held - 1);  // whole ms apart
    EXPECT_LE(MsBetween(on, off), held + Deadline(100));
    EXPECT_TRUE(log.Contains("Begin long exp 5000"));
    EXPECT_TRUE(log.Contains("wait:" + std::to_string(w)));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 5000"));
    // The mode persists after the frame because 5 s needs (24 x 5000000 - 26) / 1650 = 72727 rows
    // at that line length.
    EXPECT_TRUE(log.Contains("snap: EXP_SUCCESS"));
    // 5 s at 24 MHz is past 0xFFFF rows: the camera stays in long-exposure mode.
    EXPECT_TRUE(cam->bLongExpMode);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST(OwnFrameK07Usb2, LeavingLongExposureModeAfterAFrame) {
    OwnFrameRig rig("CCameraK07MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
    K07Usb2Camera *cam = rig.As<K07Usb2Camera>();
    ASSERT_NE(cam, nullptr);
    // 4.5 s is above the 4 s limit, so the mode is entered whatever the line length.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 4500000, 0), Success);
    ASSERT_TRUE(cam->bLongExpMode);
    // Shorter while in the mode: only stored; the capture thread exposes the new time and leaves.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 300000, 0), Success);
    orq::test::LogCapture log;
    rig.ClearTraces();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
    // The mode ends during the snap and not at the control call before it, so this holds only once
    // WaitSnap has returned.
    EXPECT_FALSE(cam->bLongExpMode);
    EXPECT_TRUE(log.Contains("-----Exit long exp mode"));
    EXPECT_TRUE(log.Contains("exp > 100ms Set slowest speed"));
    // The parked rows must be replaced by those of the new time. 300 ms is still above 100 ms, so
    // they are counted at 24 MHz: a 1650-clock line gives 7199974 / 1650 = 4363.
    EXPECT_EQ(LastWrite(rig.SensorWrites(), 0x3012), static_cast<int>((24 * 300000 - 26) / cam->iPkg));
}

}  // namespace
}  // namespace orq::ownframe::test
