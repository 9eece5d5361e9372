// The ORQK02 cameras on their CCameraPython sensor base: the sensor sequences and readout
// programs as the simulated sensor's 16-bit registers hold them, the window, gain, exposure and
// frame-period registers, the USB 2 host's limits, and the two classes end to end through the
// exported functions (properties, clamps, regions, frames against the pattern).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ApiPatternRig.h"
#include "sdk/models/direct/DirectK02.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/DirectTestSupport.h"

namespace orq::direct::test {
namespace {

using orq::test::LogCapture;
constexpr auto kSensor16 = sim::RegisterSpace::Sensor16;

K02Camera &K02(DirectRig &rig) { return dynamic_cast<K02Camera &>(*rig.cam); }

TEST(DirectK02Exposure, ClampsAndMicrosecondRegister) {
    DirectRig rig("CCameraK02MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    for (auto [asked, kept] : {std::pair<uint64_t, uint64_t>{5, 16}, {100000, 64000}, {12345, 12345}}) {
        EXPECT_TRUE(cam.SetExp(asked, false));
        EXPECT_EQ(cam.lExpTime, kept);
        EXPECT_EQ(rig.Sensor16(201), kept);
    }
    EXPECT_FALSE(cam.bLongExpMode);
    // 12345 us of lines of 3277 ns (656 timing columns).
    EXPECT_EQ(cam.iExpLines, 12345 * 1000 / 3277);
}

TEST(DirectK02Timing, FramePeriodAtFullFrameByHost) {
    struct Case {
        bool usb3;
        int32_t frameUs;
        uint16_t period;  // register 200
        const char *line;
    };
    // 656 timing columns: lines of 3277 ns, 480 of them and 50 us a frame: 1622 us. A USB 2 host
    // takes at most 43000000 / 480 / 656 = 136 frames a second, at 80 %.
    for (const Case &c : {Case{true, 1622, 1572, "clk:72 fps:616.52 size:194.13 1H:0p value:100 pkg:1572"},
                          Case{false, 1622, 9141, "clk:72 fps:136.00 size:42.82 1H:0p value:80 pkg:9141"}}) {
        LogCapture log;
        DirectRig rig("CCameraK02MC", true, c.usb3);
        ASSERT_TRUE(rig.inited);
        ASSERT_TRUE(rig.cam->SetExp(10000, false));
        EXPECT_EQ(rig.cam->iFrameTime, c.frameUs);
        EXPECT_EQ(rig.Sensor16(200), c.period);
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        // The camera runs a frame every period + 50 us, or every exposure when that is longer.
        EXPECT_NEAR(rig.SimFramePeriodUs(), 10000.0, 0.5);
        rig.cam->SetExp(100, false);
        EXPECT_NEAR(rig.SimFramePeriodUs(), c.period + 50.0, 0.5);
    }
}

TEST(DirectK02Region, CentredWindowRegistersAndRefusals) {
    DirectRig rig("CCameraK02MM");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    ASSERT_TRUE(cam.SetResolution(320, 256, 1, kImg8Bit));
    EXPECT_EQ(cam.iStartX, 160);
    EXPECT_EQ(cam.iStartY, 112);
    EXPECT_EQ(rig.Sensor16(256), 61 * 256 + 20);
    EXPECT_EQ(rig.Sensor16(257), 112);
    EXPECT_EQ(rig.Sensor16(258), 367);
    EXPECT_EQ(rig.Fpga(4, 2), 320u);
    EXPECT_EQ(rig.Fpga(8, 2), 256u);
    cam.SetStartPos(23, 7);
    EXPECT_EQ(cam.iStartX, 16);
    EXPECT_EQ(cam.iStartY, 6);
    EXPECT_FALSE(cam.SetResolution(320, 240, 2, kImg8Bit));
    EXPECT_FALSE(cam.SetResolution(636, 480, 1, kImg8Bit));
    EXPECT_FALSE(cam.SetResolution(640, 479, 1, kImg8Bit));
    EXPECT_EQ(cam.iWidth, 320);
    // The hardware-bin flag (bin 1: the flag only) drops the 16 extra timing columns; the window
    // stays.
    EXPECT_EQ(K02(rig).LinePeriodNs(), 336 * 125 / 36 + 1000);
    EXPECT_TRUE(cam.SetHardwareBin(true));
    EXPECT_EQ(K02(rig).LinePeriodNs(), 320 * 125 / 36 + 1000);
    EXPECT_EQ(rig.Sensor16(256), (16 + 320 + 8) / 8 * 256 + 16 / 8);
}

TEST(DirectK02Gain, RangeAndValueByGainAndSpeed) {
    struct Case {
        int gain;
        uint16_t range, rangeFast, value;
    };
    DirectRig rig("CCameraK02MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    for (const Case &c : {Case{15, 0x1E3, 0x1E1, 248}, {16, 0x1E1, 0x1E4, 128}, {100, 0x1E1, 0x1E4, 800},
                          {0, 0x1E3, 0x1E1, 128}, {150, 0x1E1, 0x1E4, 800}}) {
        ASSERT_TRUE(cam.SetHighSpeedMode(false));
        EXPECT_TRUE(cam.SetGain(c.gain, false));
        EXPECT_EQ(rig.Sensor16(204), c.range) << c.gain;
        EXPECT_EQ(rig.Sensor16(205), c.value) << c.gain;
        ASSERT_TRUE(cam.SetHighSpeedMode(true));
        cam.SetGain(c.gain, false);
        EXPECT_EQ(rig.Sensor16(204), c.rangeFast) << c.gain;
    }
    EXPECT_EQ(cam.iGain, 100);
    EXPECT_TRUE(cam.SetBrightness(300));
    EXPECT_EQ(rig.Sensor16(128), 300);
}

// ---- Sensor sequences -------------------------------------------------------------------------------

TEST(DirectPythonSequences, BitFieldsKeepTheOtherBits) {
    DirectRig rig("CCameraK02MC", false);
    ASSERT_TRUE(rig.opened);
    rig.sim->SetSensorRegister(32, 0x8100 | 0x5000);  // bits 12 and 14 set, 13 clear
    K02(rig).SensorStartup1();
    // 32[3] = 0, 32[2] = 1, 32[12..14] = 0 then 2, 32[4..5] = 0: bits 15 and 8 untouched.
    EXPECT_EQ(rig.Sensor16(32), 0x8100 | 0x2000 | 0x0004);
    EXPECT_EQ(rig.Sensor16(17), (1 << 13) | (1 << 8) | 19);
    EXPECT_EQ(rig.Sensor16(27), 61 * 256 + 45);
}

TEST(DirectPythonSequences, ProgramBlocksAndOffsetsByMode) {
    DirectRig rig("CCameraK02MC");
    ASSERT_TRUE(rig.inited);
    auto &cam = K02(rig);
    const auto offsets = [&] {
        return std::vector<int>{rig.Sensor16(216) & 0x7F, rig.Sensor16(219) & 0x7F, rig.Sensor16(220) & 0x7F,
                                (rig.Sensor16(220) >> 8) & 0x7F, rig.Sensor16(221) & 0x7F, rig.Sensor16(222) & 0x7F};
    };
    EXPECT_EQ(offsets(), (std::vector<int>{0, 32, 40, 57, 74, 74}));
    EXPECT_EQ(rig.Sensor16(384), 0xC800);
    EXPECT_EQ(rig.Sensor16(415), 0xC800);
    EXPECT_EQ(rig.Sensor16(425), 0x2076);
    EXPECT_EQ(rig.Sensor16(474), 0x0030);
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_EQ(offsets(), (std::vector<int>{0, 32, 40, 58, 77, 77}));
    EXPECT_EQ(rig.Sensor16(425), 0x207C);
    EXPECT_EQ(rig.Sensor16(478), 0x0030);
    EXPECT_EQ(rig.Sensor16(192) & 0x0F, 0x0D);  // output on, fast mode bits 2 and 3
    EXPECT_EQ(rig.sim->FpgaRegister(0), 1);
    rig.sim->SetSensorRegister(478, 0x1234);
    ASSERT_TRUE(cam.SetHighSpeedMode(false));
    EXPECT_EQ(offsets(), (std::vector<int>{0, 32, 40, 57, 74, 74}));
    EXPECT_EQ(rig.Sensor16(425), 0x2076);
    EXPECT_EQ(rig.Sensor16(478), 0x1234);  // beyond the normal program
    EXPECT_EQ(rig.Sensor16(192) & 0x0F, 0x01);
}

TEST(DirectPythonSequences, UsbTwoHostRefusesHighSpeedAndKeepsTheNormalProgram) {
    DirectRig rig("CCameraK02MM", true, false);
    ASSERT_TRUE(rig.inited);
    auto &cam = *rig.cam;
    EXPECT_FALSE(cam.SetHighSpeedMode(true));
    EXPECT_FALSE(cam.bHighSpeed);
    EXPECT_EQ(rig.Sensor16(425), 0x2076);
    EXPECT_EQ((rig.Sensor16(220) >> 8) & 0x7F, 57);
}

TEST(DirectPythonSequences, StartUpOrderAndShutdownAtClose) {
    DirectRig rig("CCameraK02MC", false);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.cam->InitCamera());
    std::vector<std::pair<uint16_t, uint16_t>> writes = rig.WritesIn(kSensor16);
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[0], (std::pair<uint16_t, uint16_t>{8, 0x0099}));
    EXPECT_EQ(writes[1], (std::pair<uint16_t, uint16_t>{9, 0x0009}));
    EXPECT_EQ(writes[2], (std::pair<uint16_t, uint16_t>{10, 0x0999}));
    EXPECT_EQ(writes[3].first, 2);  // SensorStartup1 begins
    EXPECT_EQ(rig.Sensor16(199), 72);

    rig.sim->ClearWriteTrace();
    rig.cam->CloseCamera();
    writes = rig.WritesIn(kSensor16);
    std::vector<uint16_t> regs;
    for (const auto &w : writes) regs.push_back(w.first);
    const std::vector<uint16_t> shutdown{192, 32, 10, 10, 10, 64, 72, 72, 72, 42, 42, 40, 40, 40, 48, 112};
    EXPECT_EQ(regs, shutdown);
    EXPECT_EQ(writes[4].second & 0x0FFF, 0x0999);  // 10[0..3], [4..7], [8..11] = 9 in turn
    EXPECT_EQ(rig.Sensor16(192) & 1, 0);
    // Closed: every sequence runs without effect.
    rig.sim->ClearWriteTrace();
    K02(rig).SensorShutdown();
    K02(rig).LoadReadoutProgramHS();
    EXPECT_TRUE(rig.sim->WriteTrace().empty());
}

}  // namespace
}  // namespace orq::direct::test

namespace orq::test {
namespace {

using K02ApiRig = orq::test::FamilyApiRig<&direct::InstallSimGeometry>;

TEST(DirectK02Api, PropertiesClampsAndRegions) {
    for (auto [name, colour] : {std::pair{"CCameraK02MC", true}, {"CCameraK02MM", false}}) {
        K02ApiRig rig(name);
        ASSERT_TRUE(rig.opened) << name;
        const ORQCameraInfo &info = rig.Info();
        EXPECT_STREQ(info.Name, colour ? "QVX ORQK02MC" : "QVX ORQK02MM");
        EXPECT_EQ(info.MaxWidth, 640);
        EXPECT_EQ(info.MaxHeight, 480);
        EXPECT_EQ(info.IsColor, colour ? 1 : 0);
        EXPECT_EQ(info.SupportedBins[0], 1);
        EXPECT_EQ(info.SupportedBins[1], 0);
        EXPECT_EQ(info.IsUSB3Camera, 1);
        EXPECT_EQ(info.HasGuidePort, 1);
        int32_t count = 0;
        ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
        bool wb = false;
        for (int32_t i = 0; i < count; ++i) {
            ORQControlCaps caps{};
            ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
            if (caps.ControlType == Gain) {
                EXPECT_EQ(caps.Max, 100);
                EXPECT_EQ(caps.Default, 50);
            }
            if (caps.ControlType == Exposure) {
                EXPECT_EQ(caps.Min, 16);
                EXPECT_EQ(caps.Max, 64000);
            }
            if (caps.ControlType == WB_R) wb = true;
        }
        EXPECT_EQ(wb, colour) << name;
        EXPECT_EQ(rig.Control(BandWidth), 100);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5, 0), Success);
        EXPECT_EQ(rig.Control(Exposure), 16);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100000, 0), Success);
        EXPECT_EQ(rig.Control(Exposure), 64000);
        EXPECT_EQ(rig.sim->SensorRegister(201), 64000);
        ASSERT_EQ(ORQSetControlValue(rig.id, Offset, 300, 0), Success);
        EXPECT_EQ(rig.Control(Offset), 240);
        ASSERT_EQ(ORQSetControlValue(rig.id, Offset, -5, 0), Success);
        EXPECT_EQ(rig.Control(Offset), 0);
        EXPECT_NE(ORQSetROIFormat(rig.id, 320, 240, 2, RAW8), Success);
        EXPECT_NE(ORQSetROIFormat(rig.id, 636, 480, 1, RAW8), Success);
        EXPECT_EQ(ORQSetROIFormat(rig.id, 320, 256, 1, RAW8), Success);
    }
}

TEST(DirectK02Api, CloseStopsTheCaptureBeforeTheSensorShutsDown) {
    K02ApiRig rig("CCameraK02MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 5000));
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(rig.sim->WaitForFramesSent(2, 5000));
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQCloseCamera(rig.id), Success);
    // The frame loop's exit (FPGA data stop) comes before the shutdown's first step after the
    // output switch (register 32).
    const auto trace = rig.sim->WriteTrace();
    const auto at = [&](auto match) { return std::find_if(trace.begin(), trace.end(), match) - trace.begin(); };
    const auto loopExit = at([](const auto &w) { return w.space == sim::RegisterSpace::Fpga && w.reg == 0 && w.value == 0x11; });
    const auto shutdown = at([](const auto &w) { return w.space == sim::RegisterSpace::Sensor16 && w.reg == 32; });
    ASSERT_LT(shutdown, static_cast<std::ptrdiff_t>(trace.size()));
    EXPECT_LT(loopExit, shutdown);
    EXPECT_EQ(rig.sim->SensorRegister(32) & 1, 0);
}

struct K02VideoCase {
    const char *name;
    const char *className;
    Shot shot;
};
void PrintTo(const K02VideoCase &c, std::ostream *os) { *os << c.name; }

class DirectK02Video : public ::testing::TestWithParam<K02VideoCase> {};

TEST_P(DirectK02Video, FramesFollowThePattern) {
    const K02VideoCase &c = GetParam();
    K02ApiRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const Shot &s = c.shot;
    ASSERT_NO_FATAL_FAILURE(ExpectVideoOfShot(rig, s, 5000, 5000, c.name, false));
    // A snap of the window.
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
    std::vector<uint8_t> image(ImageBytes(s));
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    EXPECT_TRUE(IsFrameBetween(rig, s, image, 1, rig.sim->FrameCounter()));
}

INSTANTIATE_TEST_SUITE_P(Table, DirectK02Video,
                         ::testing::Values(K02VideoCase{"MCFullRaw8", "CCameraK02MC", {640, 480, 1, RAW8, false, FlipNone}},
                                           K02VideoCase{"MCWindowRgb24", "CCameraK02MC", {320, 256, 1, RGB24, false, FlipNone}},
                                           K02VideoCase{"MMWindowRaw16", "CCameraK02MM", {320, 240, 1, RAW16, false, FlipNone}},
                                           K02VideoCase{"MMFullY8", "CCameraK02MM", {640, 480, 1, Y8, false, FlipNone}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orq::test
