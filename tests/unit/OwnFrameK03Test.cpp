// The ORQK03 camera (ORQK03MC) through the exported functions on a simulated camera: properties
// and controls, the gain factors and their register codes, the white balance, the start-up with
// its host commands, regions, the slow clock from 600 ms, the bandwidth rule, long-exposure mode,
// the automatic-step thread beside video, and video frames under faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test {
namespace {

constexpr uint8_t kSensorRead16 = 0xA7;
constexpr uint16_t kHostCommand = 0x0040, kParameter = 0xFC00;

TEST(OwnFrameK03, GainFactorsAndTheirCodes) {
    struct Case {
        int gain;
        float factor;
        uint16_t code;
    };
    const Case cases[] = {{0, 1.0f, 0x101F},   {16, 2.0f, 0x103F},  {17, 2.125f, 0x2021}, {50, 9.0f, 0x20A3},
                          {64, 16.0f, 0x20BF}, {80, 32.0f, 0x20FF}, {100, 64.0f, 0x40FF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        EXPECT_FLOAT_EQ(k03::GainFactor(c.gain), c.factor);
        EXPECT_EQ(k03::GainFactorToCode(k03::GainFactor(c.gain)), c.code);
    }
    // Red 41 and blue 94 at gain 50; 128 at the top; 0.82 is raised to 1.
    EXPECT_EQ(k03::GainFactorToCode(41 * 0.02f * 9.0f), 0x207A);
    EXPECT_EQ(k03::GainFactorToCode(94 * 0.02f * 9.0f), 0x20E1);
    EXPECT_EQ(k03::GainFactorToCode(128.0f), 0x80FF);
    EXPECT_EQ(k03::GainFactorToCode(0.82f), 0x101F);
    EXPECT_EQ(k03::GainFactorToCode(500.0f), 0x80FF);
}

// A video exposure the helper thread has sent to the sensor but not yet noted as written: the
// frames that come meanwhile are left out as begun before the write, and count among the three
// the sensor may have begun before it, not beside them; frames before the send do not.
TEST(OwnFrameK03, FramesLeftOutBetweenTheSendAndItsNoteAreOfTheThree) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    auto *cam = dynamic_cast<K03Camera *>(rig.base);
    ASSERT_NE(cam, nullptr);
    const auto leftOutAfterNote = [&](int beforeSend, int betweenSendAndHide, int betweenHideAndNote) {
        const uint32_t set = cam->iExpChangesSet.load() + 1;
        cam->iExpChangesSet = set;  // counted by the exposure control during video
        int hidden = 0;
        for (int i = 0; i < beforeSend; ++i) hidden += cam->ExposureChangeHidesFrame();
        cam->iExpChangeSent = set;
        for (int i = 0; i < betweenSendAndHide; ++i) hidden += cam->ExposureChangeHidesFrame();
        cam->HideFramesBegunBeforeWrite(100000);
        for (int i = 0; i < betweenHideAndNote; ++i) hidden += cam->ExposureChangeHidesFrame();
        cam->NoteExposureWritten(set);
        EXPECT_EQ(hidden, beforeSend + betweenSendAndHide + betweenHideAndNote) << "unwritten frames not left out";
        int after = 0;
        while (after < 10 && cam->ExposureChangeHidesFrame()) ++after;
        return after;
    };
    EXPECT_EQ(leftOutAfterNote(0, 0, 0), 3);
    EXPECT_EQ(leftOutAfterNote(2, 0, 0), 3);  // before the send: of the old exposure's time
    EXPECT_EQ(leftOutAfterNote(0, 1, 0), 2);
    EXPECT_EQ(leftOutAfterNote(0, 1, 1), 1);
    EXPECT_EQ(leftOutAfterNote(1, 2, 2), 0);
}

TEST(OwnFrameK03, PropertiesControlsAndRegions) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
    EXPECT_STREQ(info.Name, "QVX ORQK03MC");
    EXPECT_EQ(info.MaxWidth, 728);
    EXPECT_EQ(info.MaxHeight, 512);
    EXPECT_EQ(info.IsColor, 1);
    EXPECT_EQ(info.BayerPattern, GRBG);
    EXPECT_DOUBLE_EQ(info.PixelSizeUm, 5.6);
    EXPECT_EQ(info.SupportedBins[0], 1);
    EXPECT_EQ(info.SupportedBins[1], 2);
    EXPECT_EQ(info.SupportedBins[2], 0);
    std::vector<int32_t> types;
    for (int i = 0; i < 8 && info.SupportedImageTypes[i] >= 0; ++i) types.push_back(info.SupportedImageTypes[i]);
    EXPECT_EQ(types, (std::vector<int32_t>{RAW8, RGB24, Y8}));
    std::vector<int32_t> controls;
    for (const ORQControlCaps &caps : orq::test::ControlCapsOf(rig.id)) {
        controls.push_back(caps.ControlType);
        struct Range {
            int32_t type;
            int32_t min, max, def;
        };
        const Range ranges[] = {{Gain, 0, 100, 50}, {Exposure, 64, 60000000, 33000}, {WB_R, 1, 100, 41},
                                {WB_B, 1, 100, 94}, {Offset, 0, 20, 0}};
        for (const Range &r : ranges) {
            if (r.type != caps.ControlType) continue;
            SCOPED_TRACE(r.type);
            EXPECT_EQ(caps.Min, r.min);
            EXPECT_EQ(caps.Max, r.max);
            EXPECT_EQ(caps.Default, r.def);
        }
    }
    EXPECT_EQ(controls, (std::vector<int32_t>{Gain, Exposure, WB_R, WB_B, Offset, BandWidth, Flip, AutoExpMaxGain,
                                              AutoExpMaxExpMS, AutoExpTargetBrightness, MonoBin}));
    EXPECT_EQ(rig.Control(Gain), 50);
    EXPECT_EQ(rig.Control(BandWidth), 80);
    ORQControlCaps bandwidth{};
    ASSERT_EQ(ORQGetControlCaps(rig.id, 5, &bandwidth), Success);
    EXPECT_EQ(bandwidth.Min, 50);
    EXPECT_EQ(bandwidth.Max, 100);
    // No temperature reading on this camera.
    EXPECT_EQ(rig.base->GetSensorTempInside(), 0.0f);

    K03Camera *cam = rig.As<K03Camera>();
    ASSERT_NE(cam, nullptr);
    // 360 x 240 is 86400 pixels, not a multiple of 1024; 364 x 256 at bin 2 is the whole sensor.
    EXPECT_NE(ORQSetROIFormat(rig.id, 360, 240, 1, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(rig.id, 256, 128, 3, RAW8), Success);
    rig.ClearTraces();
    ASSERT_EQ(ORQSetROIFormat(rig.id, 364, 256, 2, RAW8), Success);
    EXPECT_EQ(cam->iStartX, 0);
    EXPECT_EQ(cam->iStartY, 0);
    const Writes w = rig.SensorWrites();
    EXPECT_EQ(LastWrite(w, 0x3002), 0);
    EXPECT_EQ(LastWrite(w, 0x3004), 0);
    EXPECT_EQ(LastWrite(w, 0x3006), 511);
    EXPECT_EQ(LastWrite(w, 0x3008), 727);
    EXPECT_EQ(LastWrite(w, 0x300A), 541);
    // RAW16 is not offered, yet type 4 is taken (16-bit samples).
    ASSERT_EQ(ORQSetROIFormat(rig.id, 364, 256, 2, RAW16), Success);
    EXPECT_TRUE(cam->b16Bit);
    EXPECT_EQ(rig.Commands().back(), 0xAC);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    EXPECT_FALSE(cam->b16Bit);
    ASSERT_EQ(ORQSetStartPos(rig.id, -3, 7), Success);
    EXPECT_EQ(cam->iStartX, 0);
    EXPECT_EQ(cam->iStartY, 6);
    EXPECT_EQ(rig.sim->SensorRegister(0x3002), 6);
    EXPECT_EQ(rig.sim->SensorRegister(0x3004), 0);
    EXPECT_EQ(rig.sim->SensorRegister(0x3006), 245);
    EXPECT_EQ(rig.sim->SensorRegister(0x3008), 319);
    // Past the edge the window is pushed back inside.
    ASSERT_EQ(ORQSetStartPos(rig.id, 1000, 1000), Success);
    EXPECT_EQ(rig.sim->SensorRegister(0x3002), 512 - 240);
    EXPECT_EQ(rig.sim->SensorRegister(0x3004), 728 - 320);
    // On the full frame the start is left alone.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 728, 512, 1, RAW8), Success);
    rig.ClearTraces();
    ASSERT_EQ(ORQSetStartPos(rig.id, 10, 10), Success);
    EXPECT_TRUE(rig.SensorWrites().empty());
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST(OwnFrameK03, StartUpTalksToTheSensorThroughHostCommands) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    K03Camera *cam = rig.As<K03Camera>();
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(cam->InitCamera());
    // The host commands of the start-up table, then the state change and its query.
    std::vector<uint16_t> commands;
    int paramAtChange = -1, param = -1;
    for (const Write &w : rig.SensorWrites()) {
        if (w.first == kParameter) param = w.second;
        if (w.first != kHostCommand) continue;
        commands.push_back(w.second);
        if (w.second == 0x8100) paramAtChange = param;
    }
    EXPECT_EQ(commands, (std::vector<uint16_t>{0x8101, 0x8606, 0x8100, 0x8101}));
    EXPECT_EQ(paramAtChange, 0x2800);
    EXPECT_EQ(rig.SensorWrites().front(), (Write{0x001A, 0x0026}));
    EXPECT_EQ(rig.SensorWrites().back(), (Write{0x3040, 0x0041}));
    // The sensor's byte variables go as 8-bit writes.
    std::vector<uint16_t> bytes;
    for (const auto &r : rig.sim->WriteTrace())
        if (r.space == sim::RegisterSpace::Sensor8) bytes.push_back(r.reg);
    EXPECT_EQ(bytes, (std::vector<uint16_t>{0xC86C, 0xC8FF, 0xC864, 0xC83D, 0xC83C, 0x9427, 0x9427, 0x9427, 0xC850}));
    const std::vector<uint8_t> requests = rig.Commands();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], 0xA4);
    EXPECT_EQ(requests[1], 0xAB);
    EXPECT_EQ(cam->ChangeSensorState(), 0);
    EXPECT_EQ(rig.sim->SensorRegister(kParameter) >> 8, 0x31);

    // A command the sensor never takes up leaves the busy bit set: 100 reads, then 6.
    rig.ClearTraces();
    EXPECT_EQ(cam->SendHostCommand(0x8123), 6);
    int reads = 0;
    for (const auto &r : rig.sim->RequestLog()) reads += r.request == kSensorRead16 && r.value == kHostCommand;
    EXPECT_EQ(reads, 100);
    EXPECT_EQ(cam->SendHostCommand(0x8101), 0);
}

TEST(OwnFrameK03, GainAndWhiteBalanceWrites) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 49, 0), Success);
    orq::test::LogCapture log;
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 50, 0), Success);
    EXPECT_EQ(rig.SensorWrites(), (Writes{{0x3056, 0x20A3}, {0x305C, 0x20A3}, {0x305A, 0x207A}, {0x3058, 0x20E1}}));
    EXPECT_TRUE(log.Contains("Gain red:7.38"));
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 150, 0), Success);
    EXPECT_EQ(rig.Control(Gain), 100);
    EXPECT_EQ(LastWrite(rig.SensorWrites(), 0x3056), 0x40FF);
    // The white balance writes red and blue only; blue 100 at gain 100 is the top code.
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, WB_B, 200, 0), Success);
    EXPECT_EQ(rig.Control(WB_B), 100);
    EXPECT_EQ(rig.SensorWrites(), (Writes{{0x305A, k03::GainFactorToCode(41 * 0.02f * 64.0f)}, {0x3058, 0x80FF}}));
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 0, 0), Success);
    EXPECT_EQ(rig.sim->SensorRegister(0x305A), 0x101F);
    // The offset in sixteenths.
    ASSERT_EQ(ORQSetControlValue(rig.id, Offset, 7, 0), Success);
    EXPECT_EQ(rig.sim->SensorRegister(0x301E), 7 * 16);
}

TEST(OwnFrameK03, SlowClockFromSixHundredMillisecondsAndBandwidth) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    K03Camera *cam = rig.As<K03Camera>();
    ASSERT_NE(cam, nullptr);
    // Bandwidth on the full 8-bit frame at 48 MHz: 80 % gives 1164 (register 582), 100 % the
    // shortest line of 938.
    orq::test::LogCapture log;
    ASSERT_TRUE(cam->SetFPSPerc(80, false));
    EXPECT_EQ(cam->iPkg, 1164);
    EXPECT_EQ(rig.sim->SensorRegister(0x300C), 582);
    EXPECT_TRUE(log.Contains("clk:48 fps:76.25"));
    ASSERT_TRUE(cam->SetFPSPerc(100, false));
    EXPECT_EQ(cam->iPkg, 938);
    EXPECT_EQ(rig.sim->SensorRegister(0x300C), 469);
    ASSERT_TRUE(cam->SetFPSPerc(30, false));
    EXPECT_EQ(cam->iBandwidthPerc, 50);
    ASSERT_TRUE(cam->SetFPSPerc(30, true));
    EXPECT_EQ(cam->iBandwidthPerc, 80);
    EXPECT_FALSE(cam->bAutoBandwidth);
    cam->b16Bit = true;
    ASSERT_TRUE(cam->SetFPSPerc(80, false));
    EXPECT_EQ(cam->iPkg, 2329);
    cam->b16Bit = false;
    ASSERT_TRUE(cam->SetFPSPerc(80, false));

    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 700000, 0), Success);
    EXPECT_TRUE(log.Contains("exp > 600ms Set slowest speed"));
    EXPECT_EQ(rig.Commands(), std::vector<uint8_t>{0xA3});
    EXPECT_EQ(cam->iCMOSClk, 24);
    EXPECT_EQ(cam->iPkg, 4095);
    EXPECT_EQ(rig.sim->SensorRegister(0x300C), 4095);
    EXPECT_EQ(rig.sim->SensorRegister(0x3012), 4102);
    EXPECT_EQ(cam->iExpLines, 4102);
    // No bandwidth change above 600 ms, nothing stored.
    EXPECT_FALSE(cam->SetFPSPerc(90, false));
    EXPECT_EQ(cam->iBandwidthPerc, 80);
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100000, 0), Success);
    EXPECT_TRUE(log.Contains("exp < 500ms recover speed"));
    EXPECT_EQ(rig.Commands(), std::vector<uint8_t>{0xA4});
    EXPECT_EQ(cam->iCMOSClk, 48);
    EXPECT_EQ(cam->iPkg, 1164);
    // The register takes half the restored line length.
    EXPECT_EQ(rig.sim->SensorRegister(0x300C), 582);
    EXPECT_EQ(rig.sim->SensorRegister(0x3012), (48 * 100000 - 29) / 1164);
    // A bandwidth change keeps exposures of more than 4095 rows.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 500000, 0), Success);
    ASSERT_TRUE(cam->SetFPSPerc(80, false));
    EXPECT_EQ(rig.sim->SensorRegister(0x3012), (48 * 500000 - 29) / 1164);
    // A region set at the slow clock: back at the fast one the line is the bandwidth's for that
    // region, not the one of the full frame saved on the way in.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 700000, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    EXPECT_EQ(cam->iPkg, 4095);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 0), Success);
    EXPECT_EQ(cam->iCMOSClk, 48);
    EXPECT_EQ(cam->iPkg, 320 + 210);
    EXPECT_EQ(rig.sim->SensorRegister(0x300C), (320 + 210) / 2);
    EXPECT_EQ(rig.sim->SensorRegister(0x3012), (48 * 1000 - 29) / (320 + 210));
}

TEST(OwnFrameK03, LongExposureModeFromTheRowLimitAndLeavingIt) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
    K03Camera *cam = rig.As<K03Camera>();
    ASSERT_NE(cam, nullptr);
    // At the slow clock's 4095-clock line the longest exposure within 0xFFFF rows keeps normal
    // mode; one microsecond more parks the sensor.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 11182081, 0), Success);
    EXPECT_FALSE(cam->bLongExpMode);
    EXPECT_EQ(rig.sim->SensorRegister(0x3012), 0xFFFF);
    orq::test::LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 11182082, 0), Success);
    EXPECT_TRUE(cam->bLongExpMode);
    EXPECT_EQ(rig.sim->SensorRegister(0x3012), 0x2FFF);
    EXPECT_TRUE(log.Contains("-----Enter long exp mode"));
    // Shorter while in the mode: only stored; the capture thread exposes it and leaves the mode.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 300000, 0), Success);
    EXPECT_TRUE(cam->bLongExpMode);
    rig.ClearTraces();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
    std::vector<uint8_t> img(128 * 64);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
    const auto [on, off] = rig.ModeWindow();
    ASSERT_NE(off, std::chrono::steady_clock::time_point{});
    EXPECT_GE(MsBetween(on, off), 290u);
    EXPECT_TRUE(log.Contains("Begin long exp 300"));
    EXPECT_TRUE(log.Contains("wait:" + std::to_string((4095 * 0x2FFF + 29) / 24 / 1000)));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 300"));
    EXPECT_TRUE(log.Contains("-----Exit long exp mode"));
    EXPECT_FALSE(cam->bLongExpMode);
    // Leaving the mode for an exposure below 600 ms takes the fast clock and the region's line
    // back with its rows (not the slow line's rows: 10 ms were exposed 9896 us).
    EXPECT_EQ(cam->iCMOSClk, 48);
    EXPECT_EQ(cam->iPkg, 128 + 210);
    EXPECT_EQ(rig.sim->SensorRegister(0x300C), (128 + 210) / 2);
    EXPECT_EQ(LastWrite(rig.SensorWrites(), 0x3012), (48 * 300000 - 29) / (128 + 210));
    // Released, the frame read; then out of the mode, the fast clock and the stream on again.
    const std::vector<uint8_t> requests = rig.Commands();
    const uint8_t leave[] = {0xAE, 0xAF, 0xAF, 0xA4, 0xA9};
    EXPECT_NE(std::search(requests.begin(), requests.end(), std::begin(leave), std::end(leave)), requests.end());
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    EXPECT_EQ(cam->iCMOSClk, 48);
}

TEST(OwnFrameK03, VideoFramesCarryThePatternAndTwelveBitSamples) {
    // The 16-bit case takes the whole sensor: two chunks of one 8-bit frame each.
    struct Case {
        int type, width, height;
    };
    for (const Case c : {Case{RAW8, 256, 128}, Case{RAW16, 728, 512}}) {
        const int type = c.type;
        SCOPED_TRACE(type);
        OwnFrameRig rig("CCameraK03MC");
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetControlValue(rig.id, MonoBin, 0, 0), Success);
        ASSERT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, 1, type), Success);
        ORQSetControlValue(rig.id, Exposure, 5000, 0);
        // The 16-bit samples go out without the gamma table.
        ORQSetControlValue(rig.id, Gamma, 70, 0);
        const bool is16 = type == RAW16;
        std::vector<uint8_t> img(static_cast<size_t>(c.width) * c.height * (is16 ? 2 : 1));
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
        ORQStopVideoCapture(rig.id);
        const sim::FrameFormat f = rig.sim->CurrentFormat();
        EXPECT_EQ(f.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(f.originX, (728 - c.width) / 2);
        EXPECT_EQ(f.originY, (512 - c.height) / 2);
        if (is16) {
            EXPECT_TRUE(MatchesPackedPattern(img, f, true, 2));
            bool lowNibbleZero = true;
            for (size_t i = 0; i < img.size(); i += 2) lowNibbleZero = lowNibbleZero && (img[i] & 0x0F) == 0;
            EXPECT_TRUE(lowNibbleZero);
        } else {
            const uint8_t head[4] = {0x11, 0xAA, 0x00, 0xBB};
            EXPECT_NE(std::memcmp(img.data(), head, 4), 0);
        }
        EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
        // A snap.
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        EXPECT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
        EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
    }
}

TEST(OwnFrameK03, AutomaticStepThreadWritesChangesDuringVideo) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    std::vector<uint8_t> img;
    orq::test::LogCapture log;
    ASSERT_TRUE(rig.StartVideo(256, 128, 5000, img));
    // While capture runs the setters only store; the camera's own thread writes.
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 64, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 8000, 0), Success);
    EXPECT_TRUE(WaitUntil([&] { return rig.sim->SensorRegister(0x3056) == 0x20BF; }, Deadline(5000)));
    const uint16_t rows = static_cast<uint16_t>((48 * 8000 - 29) / rig.base->iPkg);
    EXPECT_TRUE(WaitUntil([&] { return rig.sim->SensorRegister(0x3012) == rows; }, Deadline(5000)));
    EXPECT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
    // A change waits for no 200-ms pause of the thread: it reaches the sensor within a few
    // 5-ms frames (a restart puts the thread at the start of its first pause).
    ORQStopVideoCapture(rig.id);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 6000, 0), Success);
    const uint16_t changed = static_cast<uint16_t>((48 * 6000 - 29) / rig.base->iPkg);
    int frames = 0;
    while (rig.sim->SensorRegister(0x3012) != changed && frames < 40 &&
           ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)) == Success)
        ++frames;
    EXPECT_LT(frames, 8) << "frames read before the exposure reached the sensor";
    ORQStopVideoCapture(rig.id);
    EXPECT_TRUE(log.Contains("Thread SetGainExpFunc Exit!"));
}

TEST(OwnFrameK03, VideoSurvivesWrongHeadsAndShortFrames) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    std::vector<uint8_t> img;
    orq::test::LogCapture log;
    ASSERT_TRUE(rig.StartVideo(256, 128, 20000, img));
    ExpectVideoSurvivesWrongHeads(rig, img, log);
    // Counted as dropped, the pipe flushed: no drop handling of its own.
    EXPECT_FALSE(log.Contains("drop frames"));

    // Short frames in a row: the line length is lowered once, at the third.
    rig.ClearTraces();
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 8, 100);
    EXPECT_TRUE(WaitUntil([&] { return log.CountContaining("try lowing pkg!!") >= 1; }, Deadline(10000)));
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(10000)), Success);
    EXPECT_TRUE(log.Contains("get len:0x64 drop:1 reset!"));
    EXPECT_EQ(log.CountContaining("try lowing pkg!!"), 1u);
    EXPECT_TRUE(WaitUntil([&] { return rig.LineLengthLowered(); }, Deadline(5000)));
    ORQStopVideoCapture(rig.id);
}

// The frames stay in the ring when video ends.
TEST(OwnFrameK03, RingKeepsItsFramesAfterVideoUntilTheRegionChanges) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    ExpectRingKeepsFramesAfterVideo(rig, 256, 128, 150000);
}

// A chunk still pending after its wait gets the wait once more; when that runs out too, it says so.
TEST(OwnFrameK03, StalledReadIsWaitedForOnceMore) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    std::vector<uint8_t> img;
    orq::test::LogCapture log;
    ASSERT_TRUE(rig.StartVideo(256, 128, 5000, img));
    rig.sim->SetStalled(true);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("wait again failed"); }, Deadline(5000)));
    rig.sim->SetStalled(false);
    EXPECT_TRUE(log.Contains("wait for xfer error:0"));
    // Frames come again after the stall.
    EXPECT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
    ORQStopVideoCapture(rig.id);
}

TEST(OwnFrameK03, EmptyReadsInARowResetTheDevice) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    std::vector<uint8_t> img;
    orq::test::LogCapture log;
    ASSERT_TRUE(rig.StartVideo(256, 128, 2000, img));
    // The 52nd failure in a row resets the device; the line was lowered at the third. Frames
    // come faster than the thread passes after an empty read, so many more are emptied.
    rig.sim->InjectFrameFault(sim::FrameFault::Empty, 600);
    EXPECT_TRUE(WaitUntil(
        [&] {
            ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), 50);
            return log.Contains("DropCount more than 50, reset!");
        },
        Deadline(30000)));
    EXPECT_TRUE(WaitUntil([&] { return rig.sim->Stats().deviceResets >= 1; }, Deadline(5000)));
    EXPECT_GE(log.CountContaining("try lowing pkg!!"), 1u);
    ORQStopVideoCapture(rig.id);
}

TEST(OwnFrameK03, RegionChangeDuringVideoRestartsWithTheNewWindow) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 256, 128, 1, RAW8), Success);
    ORQSetControlValue(rig.id, Exposure, 5000, 0);
    std::vector<uint8_t> img(364 * 256);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), 256 * 128, Deadline(5000)), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 364, 256, 2, RAW8), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
    EXPECT_EQ(rig.sim->CurrentFormat().width, 728u);
    EXPECT_EQ(rig.sim->CurrentFormat().height, 512u);
    ORQStopVideoCapture(rig.id);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

}  // namespace
}  // namespace orq::ownframe::test
