// Timed cameras on a simulated camera: frame timing, bandwidth, exposure, output depth, high
// speed, hardware binning, gain and offset. The worked numbers are the camera's own golden values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FakeUsb.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/TimedTestSupport.h"

namespace orq::timed::test {
namespace {

// A CCameraK40MC at full frame, bin 1, 8-bit, on a USB 3 host at 80 %: the worked example.
class TimedK40Worked : public ::testing::Test {
protected:
    // Each test starts from the same programmed region. The bandwidth check pins the 80 % that the
    // expected numbers rest on, and clearing the trace leaves only the writes of the test's own
    // calls.
    void SetUp() override {
        ASSERT_TRUE(rig.cam->SetResolution(1920, 1080, 1, 0));
        ASSERT_EQ(rig.cam->iBandwidthPerc, 80);
        rig.ClearTrace();
    }
    uint32_t Vmax() const { return rig.Fpga(16, 3); }
    // Keeps only the writes to FPGA register 0, in the order they were sent, so a test can check
    // the sequence of the long-exposure bits apart from the timing writes around them.
    Writes RegisterZeroWrites() const {
        Writes w;
        for (const Write &f : rig.FpgaWrites())
            if (f.first == 0) w.push_back(f);
        return w;
    }
    TimedRig rig{"CCameraK40MC"};
};

// A line of 230 ticks at clock 20000 lasts 230 / 20 = 11.5 us, and 1140 lines give the frame time
// of 13110 us. The link at 80 % carries 320 bytes per us, so 1920 * 1080 bytes take 6480 us.
TEST_F(TimedK40Worked, LineLengthBandwidthAndFrameTime) {
    EXPECT_EQ(rig.cam->iPkg, 230);
    EXPECT_EQ(rig.sim->SensorRegister(0x302C), 0xAA);  // HMAX 426
    EXPECT_EQ(rig.sim->SensorRegister(0x302D), 0x01);
    EXPECT_EQ(rig.Fpga(19, 2), 230u);
    EXPECT_EQ(rig.Fpga(36, 2), 64u);
    EXPECT_EQ(rig.cam->iFrameTime, 13110);
    EXPECT_EQ(rig.cam->iTransferTime, 6480);

    orq::test::LogCapture log;
    ASSERT_TRUE(rig.cam->SetFPSPerc(80, true));
    EXPECT_TRUE(log.Contains("[CCameraK40MC::SetFPSPerc]: Sensor HMAX:0X1aa "));
    EXPECT_TRUE(log.Contains("Sensor clk:20000 fps:76.28 size:158.17 value:80 pkg:230 "));
    EXPECT_TRUE(log.Contains("FPGA output size:320.00, fps:154.32 , fPercent:80.00 "));

    // At 16 bits the transfer doubles to 12960 us. That is still below the sensor's 13110 us, so
    // the frame time must not move.
    ASSERT_TRUE(rig.cam->SetResolution(1920, 1080, 1, 4));
    EXPECT_EQ(rig.cam->iTransferTime, 12960);
    EXPECT_EQ(rig.cam->iFrameTime, 13110);
}

// The rate is the lower of sensor and link: 1000000 / 13110 = 76.28 frames per second, and 1920 *
// 1080 bytes at that rate are 158.17 MB/s.
TEST_F(TimedK40Worked, MaximumFrameRateIsTheSensorsBelowOneTenthOfASecond) {
    Steps steps = rig.steps();
    steps.CalcMaxFPS();
    EXPECT_NEAR(rig.cam->fMaxFPS, 76.28f, 0.005f);   // the 320 MB/s link would carry 154.32
    EXPECT_NEAR(rig.cam->fDataRate, 158.17f, 0.005f);

    orq::test::LogCapture log;
    // Zero serves as a marker: from an exposure of 100000 us the calculation must leave the field
    // and the log untouched, while one microsecond less computes the rate again.
    rig.cam->fMaxFPS = 0.0f;
    rig.cam->lExpTime = 100000;
    steps.CalcMaxFPS();
    EXPECT_EQ(rig.cam->fMaxFPS, 0.0f);
    EXPECT_FALSE(log.Contains("calc fps"));
    rig.cam->lExpTime = 99999;
    steps.CalcMaxFPS();
    EXPECT_NEAR(rig.cam->fMaxFPS, 76.28f, 0.005f);
    EXPECT_TRUE(log.Contains("[CCameraK40MC::CalcMaxFPS]: calc fps: clk:20000 data:158.2 fps:76.3 pkg:230 "));
}

// One exposure request with what must follow from it. In each row expLines equals vmax - ssh1 - 6,
// for example 1140 - 263 - 6 = 871, so a changed row has to keep the three values in step.
struct ExpCase {
    uint64_t request, stored;
    uint32_t vmax, ssh1;
    int32_t expLines;
    bool longMode;
};

// With a line of 11.5 us, an exposure above the frame time gives VMAX = whole lines + 8: 13111 /
// 11.5 is 1140, hence 1148, with the shutter at 8. From one second on, VMAX no longer follows the
// request but stays at 13110 + 10000 = 23110 us, which is 2009 lines and so 2017. Requests are
// held between 32 us and 2000000000 us.
TEST(TimedExposure, VmaxAndShutterOfTheWorkedCamera) {
    const ExpCase cases[] = {
        {10000, 10000, 1140, 263, 871, false},
        {13110, 13110, 1140, 8, 1126, false},       // equal to the frame time
        {13111, 13111, 1148, 8, 1134, false},       // stretched by one line
        {999999, 999999, 86964, 8, 86950, false},   // stretched, still timed by the sensor
        {1000000, 1000000, 2017, 8, 2003, true},    // frame time + 10000 us
        {5000000, 5000000, 2017, 8, 2003, true},
        {10, 32, 1140, 1130, 4, false},
        {3000000000ull, 2000000000, 2017, 8, 2003, true},
    };
    for (const ExpCase &c : cases) {
        SCOPED_TRACE(c.request);
        // A new camera for each case, so that no row inherits the long exposure mode or the VMAX
        // of the row before it.
        TimedRig rig("CCameraK40MC");
        ASSERT_TRUE(rig.cam->SetResolution(1920, 1080, 1, 0));
        EXPECT_TRUE(rig.cam->SetExp(c.request, true));
        EXPECT_EQ(rig.cam->lExpTime, c.stored);
        EXPECT_TRUE(rig.cam->bAutoExp);
        EXPECT_EQ(rig.Fpga(16, 3), c.vmax);
        EXPECT_EQ(rig.Ssh1(), c.ssh1);
        EXPECT_EQ(rig.cam->iExpLines, c.expLines);
        EXPECT_EQ(rig.cam->bLongExpMode, c.longMode);
        // Long exposure mode shows in bits 6 and 7 of FPGA register 0, and both must agree with
        // the stored flag.
        EXPECT_EQ(rig.FpgaBit(0, 6), c.longMode);
        EXPECT_EQ(rig.FpgaBit(0, 7), c.longMode);
        // Register 0x3001 brackets the sensor writes with 1 and 0. If it were left at 1 after the
        // call, the hold would still be in force.
        EXPECT_EQ(rig.sim->SensorRegister(0x3001), 0);
    }
}

TEST_F(TimedK40Worked, LongExposureModeIsEnteredAndLeftOnce) {
    // Bits 4 and 5 are preset so that the expected values also prove a read-modify-write: 0x30
    // becomes 0x70 and then 0xF0, and leaving goes back through 0x70 to 0x30 with the preset bits
    // intact.
    rig.sim->SetFpgaRegister(0, 0x30);
    orq::test::LogCapture log;
    ASSERT_TRUE(rig.cam->SetExp(2000000, false));
    EXPECT_EQ(RegisterZeroWrites(), (Writes{{0, 0x70}, {0, 0xF0}}));  // bit 6, then bit 7
    EXPECT_EQ(log.Count("[CCameraK40MC::SetExp]: Enter long exp mode\n"), 1u);

    // A second long exposure must not touch register 0 or log the entry again, since the mode is
    // already on. The same holds further down for a second short exposure after the exit.
    rig.ClearTrace();
    ASSERT_TRUE(rig.cam->SetExp(3000000, false));
    EXPECT_TRUE(RegisterZeroWrites().empty());
    EXPECT_EQ(log.CountContaining("Enter long exp mode"), 1u);

    ASSERT_TRUE(rig.cam->SetExp(500000, false));
    EXPECT_EQ(RegisterZeroWrites(), (Writes{{0, 0x70}, {0, 0x30}}));  // bit 7, then bit 6
    EXPECT_EQ(log.CountContaining("Exit long exp mode"), 1u);
    rig.ClearTrace();
    ASSERT_TRUE(rig.cam->SetExp(400000, false));
    EXPECT_TRUE(RegisterZeroWrites().empty());
    EXPECT_EQ(log.CountContaining("Exit long exp mode"), 1u);
    EXPECT_TRUE(log.Contains("VMAX:0x"));
}

// The shutter value spans three registers, low byte first: 263 is 0x107, so 7, 1 and 0 are
// written. The hold keeps the sensor from using a half-written value. VMAX 1140 is 0x474 and goes
// out the same way, as 0x74 to register 16 and 4 to register 17.
TEST_F(TimedK40Worked, ShutterIsWrittenInsideTheHoldAfterVmax) {
    ASSERT_TRUE(rig.cam->SetExp(10000, false));
    EXPECT_EQ(rig.SensorWrites(), (Writes{{0x3001, 1}, {0x3050, 263 & 0xFF}, {0x3051, 1}, {0x3052, 0}, {0x3001, 0}}));
    const Writes fpga = rig.FpgaWrites();
    ASSERT_EQ(fpga.size(), 5u);
    EXPECT_EQ(fpga[1], Write(16, 1140 & 0xFF));
    EXPECT_EQ(fpga[2], Write(17, 1140 >> 8));
}

// The call reports the failed writes through its result, yet the requested time stays stored in
// lExpTime.
TEST_F(TimedK40Worked, ExposureWriteFailureIsReported) {
    rig.sim->FailControlRequests(1000, 0xB6);
    EXPECT_FALSE(rig.cam->SetExp(20000, false));
    EXPECT_EQ(rig.cam->lExpTime, 20000u);
}

// ---- Bandwidth ---------------------------------------------------------------------------------

struct BandwidthCase {
    bool usb3, autoBefore;
    int percent;
    bool autoAfter;
    int stored;
    uint32_t idle;
};

// Percentages are limited to 40 to 100. Turning automatic on replaces the request by 100 on USB 3
// or 80 on USB 2; if it was already on, the request of 50 stands. The idle values fit 256 *
// (400000 / rate - 1), truncated and at least 1, where rate is the percentage of 400000 or 43272:
// 96 % on USB 3 gives 10.67 and so 10, and 80 % on USB 2 gives 2702.
TEST(TimedBandwidth, PercentageIsLimitedAndAutomaticStartsAtTheHostsRate) {
    const BandwidthCase cases[] = {
        {true, false, 30, false, 40, 384},   {true, false, 150, false, 100, 1},  {true, false, 96, false, 96, 10},
        {true, false, 50, true, 100, 1},     {false, false, 50, true, 80, 2702}, {false, false, 80, false, 80, 2702},
        {false, false, 100, false, 100, 2110}, {true, true, 50, true, 50, 256},
    };
    for (const BandwidthCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.percent) + (c.usb3 ? " usb3" : " usb2") + (c.autoBefore ? " auto" : ""));
        TimedRig rig("CCameraK42MC_DDR", c.usb3);
        ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 1, 0));
        rig.cam->bAutoBandwidth = c.autoBefore;
        EXPECT_TRUE(rig.cam->SetFPSPerc(c.percent, c.autoAfter));
        EXPECT_EQ(rig.cam->iBandwidthPerc, c.stored);
        EXPECT_EQ(rig.cam->bAutoBandwidth, c.autoAfter);
        EXPECT_EQ(rig.Fpga(36, 2), c.idle);
        EXPECT_EQ(rig.cam->iPkg, 143);  // frame memory: the readout's shortest line
    }
}

// Only the first call, which switches automatic on, replaces the request by 100. The second finds
// it on already and stores 96 as given.
TEST(TimedBandwidth, AutomaticBandwidthKeepsLaterRequests) {
    TimedRig rig("CCameraK42MC_DDR");
    rig.cam->bAutoBandwidth = false;
    ASSERT_TRUE(rig.cam->SetFPSPerc(50, true));
    EXPECT_EQ(rig.cam->iBandwidthPerc, 100);
    ASSERT_TRUE(rig.cam->SetFPSPerc(96, true));
    EXPECT_EQ(rig.cam->iBandwidthPerc, 96);
}

// The clock is set one below the 20000 the sensor needs. The refusal has to come before anything
// is stored, written or logged, so the percentage of 70 and the cleared automatic flag must both
// survive.
TEST(TimedBandwidth, ClockBelowTheSensorClockRefusesWithoutAnyChange) {
    TimedRig rig("CCameraK41MM_DDR");
    rig.cam->iCMOSClk = 19999;
    rig.cam->iBandwidthPerc = 70;
    rig.cam->bAutoBandwidth = false;
    orq::test::LogCapture log;
    EXPECT_FALSE(rig.cam->SetFPSPerc(60, true));
    EXPECT_EQ(rig.cam->iBandwidthPerc, 70);
    EXPECT_FALSE(rig.cam->bAutoBandwidth);
    EXPECT_TRUE(rig.sim->WriteTrace().empty());
    EXPECT_TRUE(log.Lines().empty());
    // The clock comes back with the next region.
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 1, 0));
    EXPECT_EQ(rig.cam->iCMOSClk, 20000);
}

// The line time is iPkg over iCMOSClk, so a zero in either one reaches a division. The clock is
// zeroed first and run through frame time, a short and a long exposure and the frame rate; then
// the clock is restored and the line length zeroed instead.
TEST(TimedBandwidth, ClockOfZeroFaultsNothing) {
    TimedRig rig("CCameraK45MC_DDR");
    rig.cam->iCMOSClk = 0;
    Steps steps = rig.steps();
    steps.CalcFrameTime();
    EXPECT_TRUE(rig.cam->SetExp(10000, false));
    EXPECT_TRUE(rig.cam->SetExp(5000000, false));
    steps.CalcMaxFPS();
    rig.cam->iPkg = 0;
    rig.cam->iCMOSClk = 20000;
    EXPECT_TRUE(rig.cam->SetExp(10000, false));
    EXPECT_LE(rig.Fpga(16, 3), 0xFFFFFFu);
}

// reg is the address of the low byte of HMAX, which is not the same in all families: 0x3028 for
// CCameraK45MC_DDR, 0x302C for the other two rows.
struct HmaxCase {
    const char *cls;
    bool hwBin;
    int bin;
    bool highSpeed;
    uint16_t reg;
    int pkg;
    uint32_t hmax;
};

TEST(TimedBandwidth, HmaxIsTruncated) {
    const HmaxCase cases[] = {
        {"CCameraK42MC_DDR", false, 1, true, 0x302C, 119, 220},  // 220.89
        {"CCameraK40MC", true, 2, false, 0x302C, 163, 302},
        {"CCameraK45MC_DDR", false, 1, false, 0x3028, 234, 434},
    };
    for (const HmaxCase &c : cases) {
        SCOPED_TRACE(c.cls);
        TimedRig rig(c.cls);
        // The region and flags are set directly and the readout mode is chosen by InitSensorMode,
        // so SetFPSPerc is the step that turns the mode's line length into register values here.
        rig.cam->bHardwareBin = c.hwBin;
        rig.cam->iWidth = 800;
        rig.cam->iHeight = 500;
        rig.steps().InitSensorMode(c.hwBin, c.bin, c.highSpeed, 0);
        ASSERT_TRUE(rig.cam->SetFPSPerc(80, true));
        EXPECT_EQ(rig.cam->iPkg, c.pkg);
        EXPECT_EQ(rig.Fpga(19, 2), static_cast<uint32_t>(c.pkg));
        EXPECT_EQ(rig.SensorPair(c.reg), c.hmax);
    }
}

// A zero in pkg or frameTime means the row does not check that value. logged is a part of the log
// line and carries the percentage that was really applied, which can be lower than percent.
struct NoMemoryCase {
    const char *cls;
    bool usb3, hwBin;
    int width, height, bin, imgType, percent;
    int pkg;
    int frameTime;
    const char *logged;
};

// Without frame memory the sensor must not outrun the link, so the line grows. On USB 2 at 80 %,
// 2073600 bytes at 34.6176 per us take 59900 us; over 1140 lines that is 1050 ticks a line, and
// 1140 * 1050 / 20 = 59850 us. Software bin 2 reads the full sensor and needs the same 414 as bin
// 1, while hardware bin 2 sends a quarter of the data and needs 103.
TEST(TimedBandwidth, WithoutFrameMemoryTheLineIsStretchedToTheLink) {
    const NoMemoryCase cases[] = {
        {"CCameraK40MC", true, false, 1920, 1080, 1, 0, 100, 230, 13110, "value:100 pkg:230"},  // sensor limit
        {"CCameraK40MC", false, false, 1920, 1080, 1, 0, 80, 1050, 59850, "value:80 pkg:1050"},
        // Large 16-bit frames on a USB 3 host run at 90 % on the families with that limit.
        {"CCameraK39MC", true, false, 3840, 2160, 1, 4, 100, 414, 0, "value:90 pkg:414"},
        {"CCameraK39MC", true, false, 1920, 1080, 2, 4, 95, 414, 0, "value:90 pkg:414"},
        {"CCameraK44MC", true, false, 3840, 2160, 1, 4, 100, 373, 0, "value:100 pkg:373"},
        {"CCameraK39MC", true, true, 1920, 1080, 2, 4, 100, 103, 0, "value:90 pkg:103"},
        {"CCameraK39MC", false, false, 3840, 2160, 1, 4, 100, 0, 0, "value:100 pkg:"},
    };
    for (const NoMemoryCase &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + c.logged);
        TimedRig rig(c.cls, c.usb3);
        // These settings must be in place before SetResolution, because that call derives the line
        // length from them.
        rig.cam->bDDR = false;
        rig.cam->bAutoBandwidth = false;
        rig.cam->iBandwidthPerc = c.percent;
        rig.cam->bHardwareBin = c.hwBin;
        orq::test::LogCapture log;
        ASSERT_TRUE(rig.cam->SetResolution(c.width, c.height, c.bin, c.imgType));
        if (c.pkg) {
            EXPECT_EQ(rig.cam->iPkg, c.pkg);
        }
        if (c.frameTime) {
            EXPECT_EQ(rig.cam->iFrameTime, c.frameTime);
        }
        // There is no separate transfer out of frame memory in this mode, so the transfer time is
        // zero and the FPGA output figures are not logged.
        EXPECT_EQ(rig.cam->iTransferTime, 0);
        EXPECT_EQ(rig.Fpga(36, 2), 1u);  // the FPGA passes everything on
        EXPECT_TRUE(log.Contains(c.logged));
        EXPECT_FALSE(log.Contains("FPGA output size"));
    }
}

// ---- Hardware binning timing -------------------------------------------------------------------

struct HwBinTiming {
    const char *cls;
    int frameTime;
    uint32_t stretchedVmax, stretchedSsh1, shortVmax, shortSsh1;
};

// The frame time counts 570 lines where VMAX counts 1140. For CCameraK40MC a line is 163 ticks or
// 8.15 us: 570 * 8.15 = 4645 us. An exposure of 50000 us is 6134 such lines, and adding the
// shutter value 548 gives VMAX 6682. In every row the stretched VMAX is the whole exposure lines
// plus the stretched shutter value.
TEST(TimedHardwareBin, FrameTimeCountsOnceWhileVmaxCountsTwice) {
    // Region 960 x 540 at hardware bin 2, 8-bit, frame memory on.
    const HwBinTiming cases[] = {
        {"CCameraK39MC", 2365, 13156, 1108, 1240, 1208},  // + 100 lines on short frames
        {"CCameraK40MC", 4645, 6682, 548, 1140, 1120},
        {"CCameraK41MC_DDR", 2622, 11977, 1108, 1140, 1111},
        {"CCameraK43MM_Pro", 2365, 13856, 1808, 1240, 1208},
        {"CCameraK44MC", 3420, 9445, 1112, 1140, 1116},
        {"CCameraK45MC_Pro", 2337, 13303, 1108, 1140, 1108},
    };
    for (const HwBinTiming &c : cases) {
        SCOPED_TRACE(c.cls);
        TimedRig rig(c.cls);
        rig.cam->bHardwareBin = true;
        ASSERT_TRUE(rig.cam->SetResolution(960, 540, 2, 0));
        EXPECT_EQ(rig.cam->iFrameTime, c.frameTime);
        ASSERT_TRUE(rig.cam->SetExp(50000, false));
        EXPECT_EQ(rig.Fpga(16, 3), c.stretchedVmax);
        EXPECT_EQ(rig.Ssh1(), c.stretchedSsh1);
        ASSERT_TRUE(rig.cam->SetExp(100, false));
        EXPECT_EQ(rig.Fpga(16, 3), c.shortVmax);
        EXPECT_EQ(rig.Ssh1(), c.shortSsh1);
    }
}

// ---- Output depth, high speed, hardware bin switches --------------------------------------------

struct DepthCase {
    bool highSpeed, hwBin;
    int bin;
    bool on;
    bool bit0, bit4;
};

// Bit 4 follows the 16-bit flag alone. Bit 0 is cleared by hardware binning at 2 or 4 whatever the
// depth, and otherwise by high speed at 8 bits. Hardware bin 3 therefore behaves as if the flag
// were off: it sets bit 0 at 16 bits.
TEST(TimedDepth, DataModeFollowsTheReadoutFlags) {
    const DepthCase cases[] = {
        {true, false, 1, false, false, false}, {false, false, 1, false, true, false}, {true, false, 1, true, true, true},
        {false, true, 2, false, false, false}, {false, true, 4, true, false, true},   {false, true, 3, true, true, true},
        {true, true, 3, false, false, false},
    };
    for (bool usb3 : {true, false}) {
        for (const DepthCase &c : cases) {
            SCOPED_TRACE(std::to_string(c.bin) + (c.highSpeed ? " hs" : "") + (c.hwBin ? " hw" : "") + (c.on ? " 16" : " 8"));
            TimedRig rig("CCameraK44MC", usb3);
            // Bit 6 is preset because the call must change only its own bits in register 10; the
            // check below expects it to survive.
            rig.sim->SetFpgaRegister(10, 0x40);
            rig.cam->bHighSpeed = c.highSpeed;
            rig.cam->bHardwareBin = c.hwBin;
            rig.cam->iBin = c.bin;
            // A value that is neither result, so the check below proves that SetOutputDepth itself
            // sets the throughput for the host's USB speed.
            rig.state->iUSBThroughput = 1;
            rig.steps().SetOutputDepth(c.on);
            EXPECT_EQ(rig.cam->b16Bit, c.on);
            EXPECT_EQ(rig.FpgaBit(10, 0), c.bit0);
            EXPECT_EQ(rig.FpgaBit(10, 4), c.bit4);
            EXPECT_TRUE(rig.FpgaBit(10, 6));
            EXPECT_EQ(rig.state->iUSBThroughput, usb3 ? 400000 : 43272);
        }
    }
}

// result is the return value and flagAfter the stored flag. A refused switch must leave the flag
// off as well, while a switch without effect for now returns true and keeps it on.
struct QuietSwitch {
    const char *cls;
    int width, height, bin, imgType;
    bool hardwareBin;  // the switch: hardware bin, else high speed
    bool result, flagAfter;
};

// Switches that only store their flag, or refuse, and send nothing to the camera.
TEST(TimedSwitches, SwitchesThatLeaveTheCameraAlone) {
    const QuietSwitch cases[] = {
        {"CCameraK41MC_DDR", 1000, 600, 1, 4, false, true, true},  // high speed never at 16 bits
        {"CCameraK43MC_Pro", 1000, 600, 1, 0, false, true, true},  // no high-speed switch of its own
        {"CCameraK42MM_DDR", 400, 300, 1, 0, true, true, true},    // hardware bin only at 2 and 4
        {"CCameraK42MM_DDR", 400, 300, 3, 0, true, true, true},
        {"CCameraK42MM_DDR", 100, 300, 2, 0, true, false, false},  // output width not a multiple of 8
        {"CCameraK42MM_DDR", 1000, 601, 2, 0, true, false, false}, // odd output height
    };
    for (const QuietSwitch &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " bin " + std::to_string(c.bin) + (c.hardwareBin ? " hw" : " hs"));
        TimedRig rig(c.cls);
        ASSERT_TRUE(rig.cam->SetResolution(c.width, c.height, c.bin, c.imgType));
        // SetResolution talks to the camera, so the log is emptied here; what remains afterwards
        // comes from the switch alone.
        rig.sim->ClearRequestLog();
        EXPECT_EQ(c.hardwareBin ? rig.cam->SetHardwareBin(true) : rig.cam->SetHighSpeedMode(true), c.result);
        EXPECT_EQ(c.hardwareBin ? rig.cam->bHardwareBin.load() : rig.cam->bHighSpeed.load(), c.flagAfter);
        EXPECT_TRUE(rig.sim->RequestLog().empty());
    }
}

// The switch applies the region again, which shortens the line from 192 to 123 ticks and clears
// bit 0 of register 10 at 8 bits. The start position must come through this unchanged, both in the
// fields and in sensor register 0x303C.
TEST(TimedSwitches, HighSpeedReappliesTheReadoutAndKeepsTheStart) {
    TimedRig rig("CCameraK41MC_DDR");
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 1, 0));
    ASSERT_TRUE(rig.cam->SetStartPos(200, 100));
    orq::test::LogCapture log;
    EXPECT_TRUE(rig.cam->SetHighSpeedMode(true));
    EXPECT_TRUE(log.Contains("HardwareBin:0 Bin:1 b16Bit:0"));
    EXPECT_EQ(rig.cam->iPkg, 123);
    EXPECT_FALSE(rig.FpgaBit(10, 0));
    EXPECT_EQ(rig.cam->iStartX, 200);
    EXPECT_EQ(rig.cam->iStartY, 100);
    EXPECT_EQ(rig.SensorPair(0x303C), 200u);
    EXPECT_TRUE(rig.cam->SetHighSpeedMode(false));
    EXPECT_EQ(rig.cam->iPkg, 192);
    EXPECT_TRUE(rig.FpgaBit(10, 0));
}

// On this class the switch itself sends nothing. The change from bin 1 to bin 2 sets up the
// readout anew, and only then does the stored flag show, in the minimum line length and in bit 0.
TEST(TimedSwitches, StoredHighSpeedFlagTakesEffectAtTheNextReadoutChange) {
    TimedRig rig("CCameraK43MC_Pro");
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 1, 0));
    ASSERT_TRUE(rig.cam->SetHighSpeedMode(true));
    ASSERT_TRUE(rig.cam->SetResolution(500, 300, 2, 0));
    EXPECT_EQ(rig.state->iMinPkg, 176);
    EXPECT_FALSE(rig.FpgaBit(10, 0));
    EXPECT_EQ(rig.sim->SensorRegister(0x3022), 0);
}

// At bin 2 the 1000 columns are 2000 on the sensor. Hardware binning raises the skipped lines from
// 2 to 4, and FPGA register 6 must carry the same 4. Register 0x3046 goes from 1202, which is 600
// * 2 + 2, to 2416. Switching back has to restore the plain values.
TEST(TimedSwitches, HardwareBinReappliesTheBinnedReadout) {
    TimedRig rig("CCameraK42MM_DDR");
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 2, 0));
    ASSERT_TRUE(rig.cam->SetStartPos(100, 200));
    EXPECT_TRUE(rig.cam->SetHardwareBin(true));
    EXPECT_EQ(rig.state->iSkipLines, 4);
    EXPECT_EQ(rig.cam->iPkg, 119);
    EXPECT_EQ(rig.SensorPair(0x303E), 2000u);
    EXPECT_EQ(rig.SensorPair(0x3046), 2416u);
    EXPECT_EQ(rig.Fpga(6, 2), 4u);
    EXPECT_FALSE(rig.FpgaBit(10, 0));
    EXPECT_EQ(rig.cam->iStartX, 100);
    EXPECT_EQ(rig.cam->iStartY, 200);
    EXPECT_TRUE(rig.cam->SetHardwareBin(false));
    EXPECT_EQ(rig.state->iSkipLines, 2);
    EXPECT_EQ(rig.SensorPair(0x3046), 1202u);
    EXPECT_TRUE(rig.FpgaBit(10, 0));
}

// A CCameraK40MC started up on the simulated camera at bin 2, with a settings folder of its own
// (stopping video saves the settings).
class TimedCaptureSwitch : public ::testing::Test {
protected:
    // The rig is built closed, so the camera is opened and initialised here through its own calls
    // before a region is set.
    void SetUp() override {
        ASSERT_TRUE(rig.cam->OpenCamera(1));
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(640, 480, 2, 0));
    }
    uint64_t FramesSent() const { return rig.sim->Stats().framesSent; }

    // Must stay declared before the rig: members are destroyed in reverse order, so the folders
    // still exist if closing the camera stops video and saves the settings.
    orq::test::TempUserFolders home;
    TimedRig rig{"CCameraK40MC", true, false};
};

// Waiting for a frame first makes sure the stream is really running when the switch arrives.
// Exactly one stop and one start may be logged, and the capture must come back as video, not as a
// snap.
TEST_F(TimedCaptureSwitch, HardwareBinChangeDuringVideoStopsReappliesAndRestarts) {
    ASSERT_TRUE(rig.cam->SetHardwareBin(true));
    ASSERT_TRUE(rig.cam->StartCapture(false));
    ASSERT_TRUE(TimedRig::WaitFor([&] { return FramesSent() >= 1; }));
    orq::test::LogCapture log;
    EXPECT_TRUE(rig.cam->SetHardwareBin(false));
    EXPECT_EQ(log.CountContaining("stop capture"), 1u);
    EXPECT_EQ(log.CountContaining("start capture create thread"), 1u);
    EXPECT_TRUE(rig.cam->IsCapturing());
    EXPECT_FALSE(rig.cam->bSnap);
    EXPECT_EQ(rig.state->iMinPkg, 230);
    EXPECT_TRUE(rig.FpgaBit(10, 0));
    EXPECT_EQ(rig.Fpga(4, 2), 1280u);  // full-resolution columns again
    // Counted after the switch has returned, so a higher number can only come from frames sent
    // after the restart.
    const uint64_t sent = FramesSent();
    EXPECT_TRUE(TimedRig::WaitFor([&] { return FramesSent() > sent; }));
}

// At bin 1 the hardware bin flag changes nothing in the readout, so it is stored without
// interrupting the stream.
TEST_F(TimedCaptureSwitch, HardwareBinFlagOutsideItsBinsLeavesVideoRunning) {
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, 0));
    ASSERT_TRUE(rig.cam->StartCapture(false));
    orq::test::LogCapture log;
    EXPECT_TRUE(rig.cam->SetHardwareBin(true));
    EXPECT_FALSE(log.Contains("stop capture"));
    EXPECT_TRUE(rig.cam->IsCapturing());
}

// A snap that a readout change stops ends as failed; it does not come back as video.
TEST_F(TimedCaptureSwitch, HighSpeedDuringASnapEndsItAsFailed) {
    ASSERT_TRUE(rig.cam->SetExp(3000000, false));  // a long exposure, still under way
    ASSERT_TRUE(rig.cam->StartCapture(true));
    EXPECT_TRUE(rig.cam->SetHighSpeedMode(true));
    EXPECT_FALSE(rig.cam->IsCapturing());
    // bSnap stays set, which shows that the capture was not started again as video. The new
    // readout is applied all the same, with the high-speed line of 163 ticks.
    EXPECT_TRUE(rig.cam->bSnap);
    EXPECT_EQ(rig.cam->iExpStatus, EXP_FAILED);
    EXPECT_EQ(rig.state->iMinPkg, 163);
    EXPECT_FALSE(rig.FpgaBit(10, 0));
}

// Both switches reapply the readout at bin 2, but the restart is only for a video that was
// running, so the camera stays idle.
TEST_F(TimedCaptureSwitch, SwitchesWithoutACaptureStartNone) {
    EXPECT_TRUE(rig.cam->SetHighSpeedMode(true));
    EXPECT_TRUE(rig.cam->SetHardwareBin(true));
    EXPECT_FALSE(rig.cam->IsCapturing());
    EXPECT_EQ(rig.cam->iExpStatus, EXP_IDLE);
}

// ---- Gain and offset ---------------------------------------------------------------------------

struct GainCase {
    const char *cls;
    int gain;
    int stored;
    Writes writes;
};

// Gain is limited to 0 to 600 and the code is a third of it, truncated: 251 gives 83. From a
// threshold of the family on, 0x3030 is set to 1 and the code starts again lower: for
// CCameraK39MC_Pro 252 gives (252 - 150) / 3 = 34, for CCameraK42MC_DDR 170 gives (170 - 80) / 3 =
// 30. The CCameraK45 classes write no 0x3030 and run straight through to 600 / 3 = 200.
TEST(TimedGain, CodeAndConversionGainSwitch) {
    const GainCase cases[] = {
        {"CCameraK39MC", 251, 251, {{0x3001, 1}, {0x3030, 0}, {0x306C, 83}, {0x306D, 0}, {0x3001, 0}}},
        {"CCameraK39MC_Pro", 252, 252, {{0x3001, 1}, {0x3030, 1}, {0x306C, 34}, {0x306D, 0}, {0x3001, 0}}},
        {"CCameraK39MC", 600, 600, {{0x3001, 1}, {0x3030, 1}, {0x306C, 150}, {0x306D, 0}, {0x3001, 0}}},
        {"CCameraK40MC", 252, 252, {{0x3001, 1}, {0x3030, 1}, {0x3070, 34}, {0x3071, 0}, {0x3001, 0}}},
        {"CCameraK41MM_Pro", 251, 251, {{0x3001, 1}, {0x3030, 0}, {0x3070, 83}, {0x3071, 0}, {0x3001, 0}}},
        {"CCameraK42MC_DDR", 169, 169, {{0x3001, 1}, {0x3030, 0}, {0x3070, 56}, {0x3071, 0}, {0x3001, 0}}},
        {"CCameraK42MC_DDR", 170, 170, {{0x3001, 1}, {0x3030, 1}, {0x3070, 30}, {0x3071, 0}, {0x3001, 0}}},
        {"CCameraK42MM_Pro", 600, 600, {{0x3001, 1}, {0x3030, 1}, {0x3070, 173}, {0x3071, 0}, {0x3001, 0}}},
        {"CCameraK43MC_DDR", 179, 179, {{0x3001, 1}, {0x3030, 0}, {0x306C, 59}, {0x306D, 0}, {0x3001, 0}}},
        {"CCameraK43MM_Pro", 180, 180, {{0x3001, 1}, {0x3030, 1}, {0x306C, 34}, {0x306D, 0}, {0x3001, 0}}},
        {"CCameraK44MM", 181, 181, {{0x3001, 1}, {0x3030, 0}, {0x3070, 60}, {0x3071, 0}, {0x3001, 0}}},
        {"CCameraK44MC", 182, 182, {{0x3001, 1}, {0x3030, 1}, {0x3070, 34}, {0x3071, 0}, {0x3001, 0}}},
        {"CCameraK45MC_Pro", 600, 600, {{0x3001, 1}, {0x3090, 200}, {0x3091, 0}, {0x3001, 0}}},
        {"CCameraK45MM_DDR", 1, 1, {{0x3001, 1}, {0x3090, 0}, {0x3091, 0}, {0x3001, 0}}},
        {"CCameraK39MC", -5, 0, {{0x3001, 1}, {0x3030, 0}, {0x306C, 0}, {0x306D, 0}, {0x3001, 0}}},
        {"CCameraK44MC", 700, 600, {{0x3001, 1}, {0x3030, 1}, {0x3070, 173}, {0x3071, 0}, {0x3001, 0}}},
    };
    for (const GainCase &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.gain));
        TimedRig rig(c.cls);
        EXPECT_TRUE(rig.cam->SetGain(c.gain, true));
        EXPECT_EQ(rig.cam->iGain, c.stored);
        EXPECT_TRUE(rig.cam->bAutoGain);
        EXPECT_EQ(rig.SensorWrites(), c.writes);
        bool autoOut = false;
        EXPECT_EQ(rig.cam->GetGain(&autoOut), c.stored);
        EXPECT_TRUE(autoOut);
    }
}

// The false result reports that the camera was not reached, but the new value is kept in the field
// in both setters.
TEST(TimedGain, ValueIsStoredEvenWhenTheCameraIsClosed) {
    TimedRig rig("CCameraK45MM_Pro", true, false);
    EXPECT_FALSE(rig.cam->SetGain(300, false));
    EXPECT_EQ(rig.cam->iGain, 300);
    EXPECT_FALSE(rig.cam->SetBrightness(20));
    EXPECT_EQ(rig.cam->iOffset, 20);
}

struct OffsetCase {
    const char *cls;
    int offset, stored;
    Writes writes;
};

// The upper limit depends on the family: 350 for CCameraK44, 300 for CCameraK40 and 200 for
// CCameraK39, with 0 as the lower limit. The value goes out low byte first inside the hold, so 350
// = 0x15E is written as 0x5E and 0x01. CCameraK45 uses the pair at 0x30E2 instead of 0x30DC.
TEST(TimedOffset, OffsetIsClampedToTheFamilysRange) {
    const OffsetCase cases[] = {
        {"CCameraK44MC", 350, 350, {{0x3001, 1}, {0x30DC, 0x5E}, {0x30DD, 0x01}, {0x3001, 0}}},
        {"CCameraK44MM", 400, 350, {{0x3001, 1}, {0x30DC, 0x5E}, {0x30DD, 0x01}, {0x3001, 0}}},
        {"CCameraK45MC_DDR", 300, 300, {{0x3001, 1}, {0x30E2, 0x2C}, {0x30E3, 0x01}, {0x3001, 0}}},
        {"CCameraK40MC_Pro", 301, 300, {{0x3001, 1}, {0x30DC, 0x2C}, {0x30DD, 0x01}, {0x3001, 0}}},
        {"CCameraK42MM_DDR", 15, 15, {{0x3001, 1}, {0x30DC, 15}, {0x30DD, 0}, {0x3001, 0}}},
        {"CCameraK39MC", 250, 200, {{0x3001, 1}, {0x30DC, 200}, {0x30DD, 0}, {0x3001, 0}}},
        {"CCameraK43MM_DDR", -5, 0, {{0x3001, 1}, {0x30DC, 0}, {0x30DD, 0}, {0x3001, 0}}},
    };
    for (const OffsetCase &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.offset));
        TimedRig rig(c.cls);
        EXPECT_TRUE(rig.cam->SetBrightness(c.offset));
        EXPECT_EQ(rig.cam->iOffset, c.stored);
        EXPECT_EQ(rig.SensorWrites(), c.writes);
    }
}

// The balance values are limited to 1 to 99 and scaled by 256 / 100, truncated: 1 gives 2 and 99
// gives 253, in the lowest and highest byte, with 128 in the two between. A class without the
// colour path still returns true but stores and writes nothing.
TEST(TimedWhiteBalance, ColourClassesSetFpgaGainsMonoClassesNothing) {
    TimedRig colour("CCameraK43MM_DDR");  // a mono build with the colour path
    EXPECT_TRUE(colour.cam->SetWhiteBalance(0, 150, true));
    EXPECT_EQ(colour.cam->iWB_R, 1);
    EXPECT_EQ(colour.cam->iWB_B, 99);
    EXPECT_EQ(colour.Fpga(12, 4), 2u | 128u << 8 | 128u << 16 | 253u << 24);

    TimedRig mono("CCameraK45MM_DDR");
    EXPECT_TRUE(mono.cam->SetWhiteBalance(70, 70, true));
    EXPECT_EQ(mono.cam->iWB_R, 0);
    EXPECT_TRUE(mono.sim->WriteTrace().empty());
}

}  // namespace
}  // namespace orq::timed::test
