// Colour 12-bit cameras on a simulated camera: start-up, readout modes, window and start, frame
// timing and exposure registers, gain and offset, and the settings that reconfigure the readout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/unit/Colour12TestSupport.h"

namespace orq::colour12::test {
namespace {

const char *const kClasses[] = {"CCameraK24MC", "CCameraK24MC_Pro", "CCameraK25MC", "CCameraK25MC_Pro"};

// ---- Start-up ----------------------------------------------------------------------------------

struct StartUp {
    const char *cls;
    size_t entries;
    Writes rows;  // rows the table must hold
};

const StartUp kStartUps[] = {
    {"CCameraK24MC", 96, {{0x3058, 0x84}, {0x3059, 0x03}, {0x30E8, 0x14}}},
    {"CCameraK25MC_Pro", 102, {{0x3058, 0xAD}, {0x3059, 0x04}, {0x30E8, 0x14}, {0x3A01, 0x03}}},
};

TEST(Colour12StartUp, TablesLeaveStandbyAtTheirEndBetweenTwoPauses) {
    for (const StartUp &s : kStartUps) {
        SCOPED_TRACE(s.cls);
        Colour12Rig rig(s.cls, true, false);
        const auto t = rig.state->family.sensorInit;
        ASSERT_EQ(t.size(), s.entries);
        EXPECT_EQ(Write(t[0].reg, t[0].value), Write(0x3000, 1));
        const size_t n = t.size();
        EXPECT_EQ(Write(t[n - 3].reg, t[n - 3].value), Write(kSleepReg, 20));
        EXPECT_EQ(Write(t[n - 2].reg, t[n - 2].value), Write(0x3000, 0));
        EXPECT_EQ(Write(t[n - 1].reg, t[n - 1].value), Write(kSleepReg, 20));
        for (const Write &row : s.rows) {
            bool found = false;
            for (const RegInitEntry &e : t) found = found || (e.reg == row.first && e.value == row.second);
            EXPECT_TRUE(found) << std::hex << row.first;
        }
        for (size_t i = 1; i + 3 < n; ++i) EXPECT_TRUE(t[i].reg != kSleepReg && t[i].reg != 0x3000 && t[i].reg != 0x3001) << i;
    }
}

TEST(Colour12StartUp, InitCameraPlaysTheTableThenTheModeWritesAndLeavesTheStreamStopped) {
    for (const char *cls : kClasses) {
        SCOPED_TRACE(cls);
        Colour12Rig rig(cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        const Writes w = rig.SensorWrites();
        const size_t n = rig.state->family.sensorInit.size() - 2;  // sleeps are not writes
        ASSERT_GT(w.size(), n + 8);
        EXPECT_EQ(w[0], Write(0x3001, 1));
        EXPECT_EQ(w[1], Write(0x3000, 1));
        const Writes after{{0x3002, 1}, {0x3018, 4}, {0x3050, 1}, {0x341C, 0x47}, {0x341D, 0}, {0x319D, 1}, {0x3001, 0}};
        for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(w[1 + n + i], after[i]) << i;
        EXPECT_EQ(w.back(), Write(0x3000, 1));
        EXPECT_TRUE(rig.FpgaBit(0, 4));
        EXPECT_TRUE(rig.FpgaBit(0, 5));
        EXPECT_FALSE(rig.FpgaBit(0, 0));
        // The frame memory is in use on the Pro only.
        EXPECT_EQ(rig.FpgaBit(10, 6), !rig.state->model.bPro);
        EXPECT_TRUE(rig.FpgaBit(10, 0));
        // Unity colour gains first; the white balance then sets its own.
        bool unityGains = false;
        for (const auto &r : rig.sim->WriteTrace())
            unityGains = unityGains || (r.space == sim::RegisterSpace::Fpga && r.reg == 15 && r.value == 0x80);
        EXPECT_TRUE(unityGains);
    }
}

TEST(Colour12StartUp, ConstructorLogsUnderItsClassName) {
    for (const char *cls : kClasses) {
        orq::test::LogCapture log;
        Colour12Rig rig(cls, true, false);
        EXPECT_TRUE(log.Contains(std::string("[") + cls + "::" + cls + "]: CCAMERA::CCAMERA()\n")) << cls;
    }
}

TEST(Colour12StartUp, ClosedDeviceRefusesInit) {
    Colour12Rig rig("CCameraK24MC_Pro", true, false);
    EXPECT_FALSE(rig.cam->InitCamera());
}

TEST(Colour12StartUp, ProFailsInitWhenItsFrameMemoryNeverGetsReady) {
    Colour12Rig rig("CCameraK25MC_Pro");
    rig.sim->SetDdrNeverReady(true);
    EXPECT_FALSE(rig.cam->InitCamera());
    Colour12Rig plain("CCameraK25MC");
    plain.sim->SetDdrNeverReady(true);
    EXPECT_TRUE(plain.cam->InitCamera());  // no frame memory to test
}

// ---- Readout modes -----------------------------------------------------------------------------

struct ModeCase {
    const char *cls;
    bool hardwareBin, highSpeed;
    int bin;
    Writes writes;  // sensor writes inside the hold, in order
    bool fpgaBit0;
    int32_t minPkg, yOffset, extraLines;
};

const ModeCase kModes[] = {
    {"CCameraK24MC", true, false, 2, {{0x3018, 1}, {0x3199, 0x30}, {0x31DD, 4}, {0x3300, 1}}, true, 213, 12, 42},
    {"CCameraK24MC", true, false, 4, {{0x3018, 1}, {0x3199, 0x30}, {0x31DD, 4}, {0x3300, 1}}, true, 213, 12, 42},
    // Bin 3 is binned in software: the camera reads the normal way.
    {"CCameraK24MC", true, false, 3, {{0x3018, 4}, {0x3199, 0}, {0x31DD, 3}, {0x3300, 0}}, true, 213, 0, 56},
    {"CCameraK24MC", false, true, 1, {{0x3018, 4}}, false, 213, 0, 56},
    {"CCameraK24MC_Pro", false, false, 1, {{0x3018, 4}, {0x3199, 0}, {0x31DD, 3}, {0x3300, 0}}, true, 213, 0, 56},
    {"CCameraK25MC", true, false, 2, {{0x3018, 4}, {0x3050, 0}, {0x341C, 0xFF}, {0x341D, 1}, {0x319D, 1}}, true, 282, 12, 42},
    {"CCameraK25MC", false, true, 1, {{0x3018, 4}, {0x3050, 0}, {0x341C, 0xFF}, {0x341D, 1}, {0x319D, 0}}, false, 282, 4, 2072},
    {"CCameraK25MC_Pro", false, false, 2, {{0x3018, 4}, {0x3050, 1}, {0x341C, 0x47}, {0x341D, 0}, {0x319D, 1}}, true, 155, 4, 2072},
};

TEST(Colour12Readout, ModesWriteTheirRegistersAndSetTheirLineValues) {
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(std::string(c.cls) + " bin " + std::to_string(c.bin));
        Colour12Rig rig(c.cls);
        rig.cam->bHighSpeed = c.highSpeed;
        orq::test::LogCapture log;
        rig.ClearTrace();
        ASSERT_TRUE(rig.Do([&](auto &cam) { return cam.InitSensorMode(c.hardwareBin, c.bin, 2); }));
        Writes expected{{0x3001, 1}};
        expected.insert(expected.end(), c.writes.begin(), c.writes.end());
        expected.emplace_back(0x3001, 0);
        EXPECT_EQ(rig.SensorWrites(), expected);
        EXPECT_EQ(rig.FpgaBit(10, 0), c.fpgaBit0);
        EXPECT_FALSE(rig.FpgaBit(10, 4));  // RAW8
        EXPECT_EQ(rig.state->iMinPkg.load(), c.minPkg);
        EXPECT_EQ(rig.state->iYOffset.load(), c.yOffset);
        EXPECT_EQ(rig.state->iExtraLines.load(), c.extraLines);
        EXPECT_TRUE(log.Contains("HardwareBin:" + std::to_string(c.hardwareBin) + " Bin:" + std::to_string(c.bin) +
                                 " b16Bit:0\n"));
    }
}

// ---- Window and start ---------------------------------------------------------------------------

TEST(Colour12Window, FullFrameRegisters) {
    struct Case {
        const char *cls;
        uint32_t width, height, frameEnd;
    };
    for (const Case &c : {Case{"CCameraK24MC", 3864, 2160, 4640}, Case{"CCameraK25MC_Pro", 2640, 3928, 4172}}) {
        SCOPED_TRACE(c.cls);
        Colour12Rig rig(c.cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(rig.cam->iMaxWidth, rig.cam->iMaxHeight, 1, 0));
        EXPECT_EQ(rig.cam->iStartX.load(), 0);
        EXPECT_EQ(rig.cam->iStartY.load(), 0);
        EXPECT_EQ(rig.SensorPair(0x302C), 48u);
        EXPECT_EQ(rig.SensorPair(0x3074), 176u);
        EXPECT_EQ(rig.SensorPair(0x308E), 177u);
        EXPECT_EQ(rig.SensorPair(0x302E), c.width);
        EXPECT_EQ(rig.SensorPair(0x3076), c.height);
        EXPECT_EQ(rig.SensorPair(0x3090), c.height);
        EXPECT_EQ(rig.SensorPair(0x3308), c.height);
        EXPECT_EQ(rig.SensorPair(0x30D8), c.frameEnd);
        EXPECT_EQ(rig.Sensor(0x30CE), 0u);
        EXPECT_EQ(rig.Sensor(0x30C6), 0u);
        EXPECT_EQ(rig.Fpga(2, 2), 8u);
        EXPECT_EQ(rig.Fpga(4, 2), static_cast<uint32_t>(rig.cam->iMaxWidth));
        EXPECT_EQ(rig.Fpga(8, 2), static_cast<uint32_t>(rig.cam->iMaxHeight));
    }
}

// The centred 1920 x 1080 region: the start writes its own frame end, the window then its own.
TEST(Colour12Window, CentredRegionWritesBothFrameEnds) {
    Colour12Rig rig("CCameraK24MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    rig.ClearTrace();
    ASSERT_TRUE(rig.cam->SetResolution(1920, 1080, 1, 0));
    EXPECT_EQ(rig.cam->iStartX.load(), 960);
    EXPECT_EQ(rig.cam->iStartY.load(), 540);
    EXPECT_EQ(rig.SensorPair(0x302C), 1008u);
    EXPECT_EQ(rig.SensorPair(0x3074), 1256u);
    EXPECT_EQ(rig.Sensor(0x30CE), 100u);
    EXPECT_EQ(rig.Sensor(0x30C6), 18u);
    const std::vector<uint32_t> ends = rig.PairWrites(0x30D8);
    ASSERT_GE(ends.size(), 2u);
    EXPECT_EQ(ends[0], 3624u);
    EXPECT_EQ(ends[1], 2908u);
    // A later start writes its own value again.
    ASSERT_TRUE(rig.cam->SetStartPos(960, 540));
    EXPECT_EQ(rig.SensorPair(0x30D8), 3624u);
}

// Requested start, the sensor's column and row start, and the start it really reads from, which
// ORQGetStartPos reports and the dark and hot-pixel maps follow.
struct StartCase {
    const char *cls;
    int x, y;
    uint32_t column, row;
    int usedX, usedY;
};

const StartCase kStarts[] = {
    {"CCameraK24MC", 0, 0, 48, 176, 0, 0},
    {"CCameraK24MC", 1, 1, 48, 176, 0, 0},
    {"CCameraK24MC", 47, 175, 48, 176, 0, 0},
    {"CCameraK24MC", 48, 176, 96, 528, 48, 176},
    {"CCameraK24MC", 59, 177, 96, 528, 48, 176},
    {"CCameraK24MC", 60, 178, 108, 532, 60, 178},
    {"CCameraK25MC", 1, 1, 48, 176, 0, 0},
    {"CCameraK25MC", 59, 175, 48, 176, 0, 0},
    {"CCameraK25MC", 60, 176, 60, 528, 12, 176},
    {"CCameraK25MC", 100, 177, 96, 528, 48, 176},  // an odd row would start on the mosaic's second row
};

TEST(Colour12Window, StartsFollowTheSensorGridAndReportWhatIsRead) {
    for (const StartCase &c : kStarts) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.x) + "," + std::to_string(c.y));
        Colour12Rig rig(c.cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, 0));
        ASSERT_TRUE(rig.cam->SetStartPos(c.x, c.y));
        EXPECT_EQ(rig.SensorPair(0x302C), c.column);
        EXPECT_EQ(rig.SensorPair(0x3074), c.row);
        EXPECT_EQ(rig.cam->iStartX.load(), c.usedX);
        EXPECT_EQ(rig.cam->iStartY.load(), c.usedY);
        // The simulated sensor reads from there too.
        EXPECT_EQ(rig.sim->CurrentFormat().originX, c.usedX);
        EXPECT_EQ(rig.sim->CurrentFormat().originY, c.usedY);
        // Re-applying the readout keeps the window where it was asked for.
        ASSERT_TRUE(rig.cam->SetHighSpeedMode(true));
        EXPECT_EQ(rig.SensorPair(0x302C), c.column);
        EXPECT_EQ(rig.cam->iStartX.load(), c.usedX);
    }
}

// The dark frame is mapped from the start the sensor really reads from, not the one asked for:
// asked for column 100, ORQK25's 12-column grid reads from column 48 of the image.
TEST(Colour12Window, DarkFrameFollowsTheStartTheSensorUses) {
    Colour12Rig rig("CCameraK25MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, 0));
    CCameraBase &cam = *rig.cam;
    const int64_t w = cam.iMaxWidth, h = cam.iMaxHeight;
    cam.pDarkFull.reset(new uint8_t[static_cast<size_t>(w * h)]);
    cam.pDarkROI.reset(new uint8_t[static_cast<size_t>(w * h)]());
    for (int64_t i = 0; i < w * h; ++i) cam.pDarkFull[static_cast<size_t>(i)] = static_cast<uint8_t>((i % w) * 7 + (i / w) * 13);
    cam.bCutDark = true;
    ASSERT_TRUE(cam.SetStartPos(100, 302));
    ASSERT_EQ(cam.iStartX.load(), 48);
    ASSERT_EQ(cam.iStartY.load(), 302);
    EXPECT_EQ(rig.sim->CurrentFormat().originX, 48);
    EXPECT_EQ(cam.pDarkROI[0], cam.pDarkFull[static_cast<size_t>(302 * w + 48)]);
    EXPECT_EQ(cam.pDarkROI[641], cam.pDarkFull[static_cast<size_t>(303 * w + 49)]);
    cam.bCutDark = false;
}

// Under hardware binning ORQK24's sensor reads from its first pixel and the FPGA crops.
TEST(Colour12Window, HardwareBinCropsInTheFpga) {
    Colour12Rig rig("CCameraK24MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetHardwareBin(true));
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 2, 0));
    ASSERT_TRUE(rig.cam->SetStartPos(100, 60));
    EXPECT_EQ(rig.SensorPair(0x302C), 48u);
    EXPECT_EQ(rig.SensorPair(0x3074), 176u);
    EXPECT_EQ(rig.Fpga(2, 2), 108u);
    EXPECT_EQ(rig.Fpga(6, 2), 72u);
    EXPECT_EQ(rig.Fpga(4, 2), 640u);  // the camera delivers the binned region
    EXPECT_EQ(rig.SensorPair(0x3076), 480u);
    EXPECT_EQ(rig.SensorPair(0x30D8), 176u + 960u + 208u);  // window from the top under binning
    EXPECT_EQ(rig.cam->iStartX.load(), 100);
    EXPECT_EQ(rig.cam->iStartY.load(), 60);
    EXPECT_EQ(rig.sim->CurrentFormat().binStep, 2u);
    EXPECT_EQ(rig.sim->CurrentFormat().originX, 100);
    EXPECT_EQ(rig.sim->CurrentFormat().originY, 60);
}

struct RegionCase {
    const char *cls;
    int width, height, bin, type;
    bool hardwareBin;
    bool ok;
};

const RegionCase kRegions[] = {
    {"CCameraK24MC", 3840, 2160, 1, 0, false, true},
    {"CCameraK24MC", 1280, 720, 3, 0, false, true},
    {"CCameraK24MC", 960, 540, 4, 2, false, true},
    {"CCameraK24MC", 1916, 1080, 1, 0, false, false},  // width not a multiple of 8
    {"CCameraK24MC", 1920, 1081, 1, 0, false, false},  // odd height
    {"CCameraK24MC", 640, 480, 5, 0, false, false},    // no bin 5
    {"CCameraK24MC", 3848, 2160, 1, 0, false, false},  // wider than the sensor
    {"CCameraK24MC", 640, 480, 1, 5, false, false},    // no image type 5
    {"CCameraK24MC", 0, 480, 1, 0, false, false},
    {"CCameraK24MC", 644, 480, 2, 0, true, false},     // hardware bin: width a multiple of 8
    {"CCameraK24MC", 640, 481, 4, 0, true, false},     // hardware bin: even height
    {"CCameraK24MC", 644, 480, 2, 0, false, true},     // 1288 sensor columns without it
    {"CCameraK25MC", 2616, 1960, 1, 0, false, true},
    {"CCameraK25MC", 1308, 980, 2, 1, true, true},
    {"CCameraK25MC", 644, 481, 2, 0, true, true},      // no hardware-bin checks: the camera never bins
    {"CCameraK25MC", 640, 480, 3, 0, false, false},
    {"CCameraK25MC", 640, 480, 4, 0, false, false},
    {"CCameraK25MC", 2624, 1960, 1, 0, false, false},
};

TEST(Colour12Window, RegionsAcceptedAndRefused) {
    for (const RegionCase &c : kRegions) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " bin " +
                     std::to_string(c.bin));
        Colour12Rig rig(c.cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        rig.cam->bHardwareBin = c.hardwareBin;
        rig.ClearTrace();
        EXPECT_EQ(rig.cam->SetResolution(c.width, c.height, c.bin, c.type), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(rig.SensorWrites().empty());  // a refused region changes nothing
            EXPECT_EQ(rig.cam->iWidth.load(), rig.cam->iMaxWidth);
        } else {
            EXPECT_EQ(rig.cam->iWidth.load(), c.width);
            EXPECT_EQ(rig.cam->iBin.load(), c.bin);
        }
    }
}

// ---- Frame timing and exposure ------------------------------------------------------------------

struct TimingCase {
    const char *cls;
    bool usb3;
    int width, height, type;
    uint64_t exposure;
    uint32_t pkg, hmax, frameTime, vmax, ssh1;
};

// Worked values: line time = pkg / 20 MHz; frame time = line time x (H + extra lines); short
// exposures keep VMAX at H + extra lines and move SSH1, longer ones stretch VMAX.
const TimingCase kTimings[] = {
    {"CCameraK24MC", true, 3840, 2160, 0, 10000, 213, 0x18B, 23600, 2216, 1273},
    {"CCameraK24MC", true, 3840, 2160, 0, 20000, 213, 0x18B, 23600, 2216, 334},
    {"CCameraK24MC", true, 3840, 2160, 0, 32, 213, 0x18B, 23600, 2216, 2209},
    {"CCameraK24MC", true, 3840, 2160, 0, 23600, 213, 0x18B, 23600, 2216, 5},
    {"CCameraK24MC", true, 3840, 2160, 0, 100000, 213, 0x18B, 23600, 9394, 5},
    {"CCameraK24MC", true, 3840, 2160, 4, 10000, 392, 0x2D7, 43433, 2216, 1701},
    {"CCameraK24MC", false, 3840, 2160, 0, 100000, 2161, 0xFAB, 239438, 2216, 1286},
    {"CCameraK24MC", true, 3840, 2160, 0, 2000000000, 213, 0x18B, 23600, 0xFFFFFF, 5},
    {"CCameraK24MC", true, 640, 480, 0, 10000, 213, 0x18B, 5708, 943, 5},
    {"CCameraK25MC", true, 2616, 1960, 0, 10000, 155, 0x11F, 31248, 4032, 2733},
    {"CCameraK25MC", true, 2616, 1960, 4, 100000, 155, 0x11F, 31248, 12912, 9},
};

TEST(Colour12Timing, WorkedLineFrameAndShutterValues) {
    for (const TimingCase &c : kTimings) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.width) + " type " + std::to_string(c.type) + " exp " +
                     std::to_string(c.exposure) + (c.usb3 ? " usb3" : " usb2"));
        Colour12Rig rig(c.cls, c.usb3);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(c.width, c.height, 1, c.type));
        ASSERT_TRUE(rig.cam->SetExp(c.exposure, false));
        EXPECT_EQ(rig.cam->iPkg.load(), c.pkg);
        EXPECT_EQ(rig.SensorPair(0x3034), c.hmax);
        EXPECT_EQ(rig.Fpga(19, 2), c.pkg);
        EXPECT_EQ(rig.cam->iFrameTime.load(), static_cast<int32_t>(c.frameTime));
        EXPECT_EQ(rig.cam->iTransferTime.load(), 0);
        EXPECT_EQ(rig.Fpga(16, 3), c.vmax);
        EXPECT_EQ(rig.Sensor3(0x3058), c.ssh1);
        const bool k25 = rig.state->family.bSensorVmax;
        if (k25) {
            EXPECT_EQ(rig.Sensor3(0x3030), c.vmax);
        }
        EXPECT_EQ(rig.cam->iExpLines.load(), static_cast<int32_t>(c.vmax - c.ssh1 - (k25 ? 6 : 5)));
    }
}

TEST(Colour12Timing, ProKeepsTheShortestLineAndPacesTheFpga) {
    Colour12Rig rig("CCameraK24MC_Pro");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetResolution(3840, 2160, 1, kImg16Bit));
    EXPECT_EQ(rig.cam->iPkg.load(), 213);
    // 16-bit full frame over 381 MB/s at 100 %.
    EXPECT_EQ(rig.cam->iTransferTime.load(), 43540);
    EXPECT_EQ(rig.cam->iFrameTime.load(), 23600);
}

TEST(Colour12Timing, LongExposureModeEntersAndLeaves) {
    for (const char *cls : kClasses) {
        SCOPED_TRACE(cls);
        Colour12Rig rig(cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        const bool bitsInSetExp = rig.state->family.bLongBitsInSetExp;
        orq::test::LogCapture log;
        ASSERT_TRUE(rig.cam->SetExp(999999, false));
        EXPECT_FALSE(rig.cam->bLongExpMode.load());
        EXPECT_FALSE(log.Contains("Enter long exp mode"));
        rig.ClearTrace();
        ASSERT_TRUE(rig.cam->SetExp(1000000, false));
        EXPECT_TRUE(rig.cam->bLongExpMode.load());
        EXPECT_TRUE(log.Contains(std::string(cls) + "::SetExp]: Enter long exp mode\n"));
        // ORQK25 sets the long-exposure bits itself, bit 6 first; on ORQK24 the capture thread does.
        EXPECT_EQ(rig.FpgaBit(0, 6), bitsInSetExp);
        EXPECT_EQ(rig.FpgaBit(0, 7), bitsInSetExp);
        if (bitsInSetExp) {
            EXPECT_EQ(rig.LongExpBitSteps(0x00), (std::vector<uint16_t>{0x40, 0xC0}));
        }
        rig.ClearTrace();
        rig.sim->SetFpgaRegister(0, static_cast<uint8_t>(rig.sim->FpgaRegister(0) | 0xC0));
        ASSERT_TRUE(rig.cam->SetExp(999999, false));
        EXPECT_TRUE(log.Contains("Exit long exp mode\n"));
        EXPECT_FALSE(rig.cam->bLongExpMode.load());
        EXPECT_EQ(rig.LongExpBitSteps(0xC0), (std::vector<uint16_t>{0x40, 0x00}));  // bit 7, then bit 6
    }
}

// On the Pro the sensor's frame in long-exposure mode is the frame time plus 10 ms; the plain
// camera stretches it to the exposure (capped).
TEST(Colour12Timing, LongExposureFrameLength) {
    Colour12Rig pro("CCameraK24MC_Pro"), plain("CCameraK24MC");
    for (Colour12Rig *rig : {&pro, &plain}) {
        ASSERT_TRUE(rig->cam->InitCamera());
        ASSERT_TRUE(rig->cam->SetResolution(3840, 2160, 1, 0));
        ASSERT_TRUE(rig->cam->SetExp(1500000, false));
        EXPECT_EQ(rig->cam->lExpTime.load(), 1500000u);
    }
    // (23600 + 10000 - 2.303) / 10.65 = 3154 lines, + 5.
    EXPECT_EQ(pro.Fpga(16, 3), 3159u);
    EXPECT_EQ(pro.Sensor3(0x3058), 5u);
    // (1500000 - 2.303) / 10.65 = 140844 lines, + 5 (0x22631), SSH1 5: the camera exposes the
    // frame less SSH1 and its 5 lines, 140839 lines.
    EXPECT_EQ(plain.Fpga(16, 3), 0x22631u);
    EXPECT_EQ(plain.Sensor3(0x3058), 5u);
    EXPECT_EQ(plain.cam->iExpLines.load(), 140844 - 5);
}

TEST(Colour12Timing, BandwidthLimitsAndTheAutomaticStart) {
    Colour12Rig rig("CCameraK24MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 100);  // automatic on a USB 3 host
    ASSERT_TRUE(rig.cam->SetFPSPerc(30, false));
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 40);
    ASSERT_TRUE(rig.cam->SetFPSPerc(60, true));  // switched on: the host's full rate
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 100);
    ASSERT_TRUE(rig.cam->SetFPSPerc(60, true));  // already on: the value asked for
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 60);

    Colour12Rig usb2("CCameraK25MC", false);
    ASSERT_TRUE(usb2.cam->InitCamera());
    EXPECT_EQ(usb2.cam->iBandwidthPerc.load(), 80);
    ASSERT_TRUE(usb2.cam->SetFPSPerc(50, false));
    ASSERT_TRUE(usb2.cam->SetFPSPerc(50, true));
    EXPECT_EQ(usb2.cam->iBandwidthPerc.load(), 80);

    rig.cam->iCMOSClk = 10000;
    EXPECT_FALSE(rig.cam->SetFPSPerc(50, false));
}

// ---- Gain and offset ----------------------------------------------------------------------------

TEST(Colour12Controls, GainAndOffsetAreClampedIntoTheirRegisters) {
    Colour12Rig rig("CCameraK25MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetGain(700, false));
    EXPECT_EQ(rig.cam->iGain.load(), 600);
    EXPECT_EQ(rig.SensorPair(0x30E8), 200u);
    ASSERT_TRUE(rig.cam->SetGain(301, true));
    EXPECT_EQ(rig.SensorPair(0x30E8), 100u);
    EXPECT_TRUE(rig.cam->bAutoGain.load());
    ASSERT_TRUE(rig.cam->SetBrightness(-5));
    EXPECT_EQ(rig.cam->iOffset.load(), 0);
    EXPECT_EQ(rig.SensorPair(0x3302), 0u);
    ASSERT_TRUE(rig.cam->SetBrightness(250));
    EXPECT_EQ(rig.SensorPair(0x3302), 200u);
}

// ---- Settings that reconfigure the readout -------------------------------------------------------

TEST(Colour12Settings, HighSpeedWith16BitOutput) {
    Colour12Rig k24("CCameraK24MC"), k25("CCameraK25MC");
    for (Colour12Rig *rig : {&k24, &k25}) {
        ASSERT_TRUE(rig->cam->InitCamera());
        ASSERT_TRUE(rig->cam->SetResolution(640, 480, 1, kImg16Bit));
        rig->ClearTrace();
        ASSERT_TRUE(rig->cam->SetHighSpeedMode(true));
        EXPECT_TRUE(rig->cam->bHighSpeed.load());
    }
    // ORQK24 only keeps the flag while 16-bit output is on; ORQK25 reconfigures.
    EXPECT_TRUE(k24.SensorWrites().empty());
    EXPECT_FALSE(k25.SensorWrites().empty());
    EXPECT_EQ(k25.state->iMinPkg.load(), 282);
}

TEST(Colour12Settings, HardwareBinOnOrqk24) {
    Colour12Rig rig("CCameraK24MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    // Bin 1 and 3: only the flag.
    for (int bin : {1, 3}) {
        ASSERT_TRUE(rig.cam->SetResolution(640, 480, bin, 0));
        rig.ClearTrace();
        ASSERT_TRUE(rig.cam->SetHardwareBin(true));
        EXPECT_TRUE(rig.SensorWrites().empty());
        EXPECT_FALSE(rig.cam->IsHardwareBinActive());
        ASSERT_TRUE(rig.cam->SetHardwareBin(false));
    }
    // Bin 2 with an odd region height: refused, flag unchanged.
    ASSERT_TRUE(rig.cam->SetResolution(640, 482, 2, 0));
    rig.cam->iHeight = 481;
    EXPECT_FALSE(rig.cam->SetHardwareBin(true));
    EXPECT_FALSE(rig.cam->bHardwareBin.load());
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 2, 0));
    ASSERT_TRUE(rig.cam->SetHardwareBin(true));
    EXPECT_TRUE(rig.cam->IsHardwareBinActive());
    EXPECT_EQ(rig.Sensor(0x3018), 1u);
    EXPECT_EQ(rig.cam->GetFrameBytes(), 640 * 480);
}

// ORQK25 offers the control, but the camera never bins: frames, dark frame, hot pixels and the
// automatic exposure all see the full frame; only the readout mode and SSH1 margin follow it.
TEST(Colour12Settings, HardwareBinOnOrqk25OnlyPicksTheReadout) {
    Colour12Rig rig("CCameraK25MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 2, 0));
    rig.ClearTrace();
    ASSERT_TRUE(rig.cam->SetHardwareBin(true));
    EXPECT_TRUE(rig.SensorWrites().empty());
    EXPECT_FALSE(rig.cam->IsHardwareBinActive());
    // The next readout change takes it up: frame H + 42 lines, SSH1 margin 17, Y offset 12.
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, 0));
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 2, 0));
    EXPECT_EQ(rig.state->iExtraLines.load(), 42);
    EXPECT_EQ(rig.Fpga(6, 2), 12u);
    ASSERT_TRUE(rig.cam->SetExp(10000, false));
    EXPECT_EQ(rig.Fpga(16, 3), 960u + 42u);
    EXPECT_EQ(rig.Sensor3(0x3058), 960u + 42u - 709u - 17u);  // 10 ms: 709 lines of 14.1 us
    // 32 us, two lines: the 11 lines the margin of 17 adds are plainly too long; the shutter
    // opens as late as the margin lets it, 11 lines before the end.
    ASSERT_TRUE(rig.cam->SetExp(32, false));
    EXPECT_EQ(rig.Sensor3(0x3058), 960u + 42u - 17u);
    EXPECT_EQ(rig.Fpga(4, 2), 1280u);  // the whole binned-from region
    EXPECT_FALSE(rig.cam->IsHardwareBinActive());
}

TEST(Colour12Settings, InitialRegionIsTheFamilysOwnSensor) {
    Colour12Rig k25("CCameraK25MC_Pro", true, false);
    EXPECT_EQ(k25.cam->iWidth.load(), 2616);
    EXPECT_EQ(k25.cam->iHeight.load(), 1960);
    Colour12Rig k24("CCameraK24MC", true, false);
    EXPECT_EQ(k24.cam->iWidth.load(), 3840);
    EXPECT_EQ(k24.cam->iHeight.load(), 2160);
}

TEST(Colour12Settings, DdrModeOnThePlainClassIsOnlyAFlag) {
    Colour12Rig rig("CCameraK24MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    rig.ClearTrace();
    ASSERT_TRUE(rig.cam->SetDDRMode(true));
    EXPECT_TRUE(rig.cam->bDDR);
    EXPECT_TRUE(rig.SensorWrites().empty());
    Colour12Rig pro("CCameraK24MC_Pro");
    ASSERT_TRUE(pro.cam->InitCamera());
    ASSERT_TRUE(pro.cam->SetDDRMode(false));
    EXPECT_TRUE(pro.FpgaBit(10, 6));
    EXPECT_EQ(pro.cam->iTransferTime.load(), 0);
}

}  // namespace
}  // namespace orq::colour12::test
