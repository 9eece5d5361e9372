// ORQK26, ORQK34, ORQK35 and ORQK36 on a simulated camera, through the driver objects: start-up,
// readout modes, window registers, the worked timing, gain and offset values, the bandwidth caps,
// the clamp of the map-B sensors and ORQK36's hardware bin.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/unit/Colour12TestSupport.h"

namespace orq::colour12::test {
namespace {

// ---- Start-up ------------------------------------------------------------------------------------

TEST(Colour12FamilyStartUp, TablesHoldTheirFixedRows) {
    struct Row {
        const char *cls;
        size_t entries;
        Writes first, rows, last;
    };
    const Row rows[] = {
        {"CCameraK26MC", 25, {{0x3003, 1}, {kSleepReg, 32}, {0x3003, 0}, {kSleepReg, 32}}, {{0x31ED, 0x38}}, {{0x3000, 0}}},
        {"CCameraK34MC", 105,
         {{0x3000, 1}, {0x3001, 0}, {0x3002, 1}, {0x300C, 0x5B}, {0x300D, 0x40}, {0x3058, 0x83}, {0x3059, 0x04}},
         {{0x30E8, 0x14}}, {{0x3000, 0}}},
        {"CCameraK35MC", 142,
         {{0x3008, 0x7F}, {0x3208, 0}, {0x3009, 0}, {0x300A, 0x5B}, {0x300B, 0x50}, {0x301C, 4}, {0x301D, 5}},
         {{0x3024, 0xCA}, {0x3025, 0x08}, {0x3026, 0}, {0x3028, 0x4C}, {0x3029, 0x04}, {0x321C, 0}, {0x3258, 0}}, {}},
        {"CCameraK36MC", 133, {{0x3008, 0x7F}, {0x3208, 0}, {0x3009, 0}, {0x300A, 0x5B}, {0x300B, 0x50}, {0x301C, 0}},
         {{0x3024, 0xCA}, {0x3028, 0x4C}, {0x321C, 0}, {0x3258, 0}}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cls);
        Colour12Rig rig(r.cls, true, false);
        const auto t = rig.state->family.sensorInit;
        ASSERT_EQ(t.size(), r.entries);
        for (size_t i = 0; i < r.first.size(); ++i) EXPECT_EQ(Write(t[i].reg, t[i].value), r.first[i]) << i;
        for (size_t i = 0; i < r.last.size(); ++i)
            EXPECT_EQ(Write(t[t.size() - r.last.size() + i].reg, t[t.size() - r.last.size() + i].value), r.last[i]);
        for (const Write &row : r.rows) {
            bool found = false;
            for (const RegInitEntry &e : t) found = found || Write(e.reg, e.value) == row;
            EXPECT_TRUE(found) << std::hex << row.first;
        }
    }
    // ORQK36's table is ORQK35's without the binning-path rows 0x3152..0x317B.
    Colour12Rig k35("CCameraK35MC", true, false), k36("CCameraK36MC", true, false);
    size_t only35 = 0;
    for (const RegInitEntry &e : k35.state->family.sensorInit) only35 += e.reg >= 0x3152 && e.reg <= 0x317B;
    EXPECT_EQ(only35, 8u);
    for (const RegInitEntry &e : k36.state->family.sensorInit) EXPECT_FALSE(e.reg >= 0x3152 && e.reg <= 0x317B);
}

TEST(Colour12FamilyStartUp, InitCameraEndsAsEachFamilyLeavesItsSensor) {
    struct Row {
        const char *cls;
        Writes tail;      // the last sensor writes of InitCamera
        bool fpgaStopped;  // FPGA register 0 bit 4 set at the end
    };
    const Row rows[] = {
        {"CCameraK26MC_C", {{0x3020, 0}, {0x3021, 0}, {0x3022, 0}, {0x3001, 0}}, true},
        {"CCameraK34MC", {{0x3000, 1}, {0x3004, 4}}, true},
        {"CCameraK35MC", {{0x3000, 1}}, true},
        {"CCameraK36MC_Pro", {{0x3000, 1}}, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cls);
        Colour12Rig rig(r.cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        const Writes w = rig.SensorWrites();
        ASSERT_GE(w.size(), r.tail.size());
        const Writes tail(w.end() - static_cast<std::ptrdiff_t>(r.tail.size()), w.end());
        if (std::string(r.cls) == "CCameraK26MC_C") {
            EXPECT_EQ(tail.back(), Write(0x3001, 0));  // the shutter write of SetExp closes the hold
        } else {
            EXPECT_EQ(tail, r.tail);
        }
        EXPECT_EQ(rig.FpgaBit(0, 4), r.fpgaStopped);
    }
    // ORQK26 plays its table without the hold and writes 0x3002 and 0x3049 after the DDR request.
    Colour12Rig k26("CCameraK26MC");
    ASSERT_TRUE(k26.cam->InitCamera());
    const Writes w = k26.SensorWrites();
    EXPECT_EQ(w[0], Write(0x3003, 1));
    const auto at = std::find(w.begin(), w.end(), Write(0x3002, 1));
    ASSERT_NE(at, w.end());
    ASSERT_NE(at + 1, w.end());
    EXPECT_EQ(*(at + 1), Write(0x3049, 0));
}

// ---- ORQK26 ------------------------------------------------------------------------------------

TEST(Colour12Orqk26, WorkedExposureAndTheFpgaOnlyFrameLength) {
    Colour12Rig rig("CCameraK26MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetResolution(1936, 1096, 1, 0));
    EXPECT_EQ(rig.cam->iStartX.load(), 0);
    EXPECT_EQ(rig.cam->iStartY.load(), 0);
    rig.ClearTrace();
    ASSERT_TRUE(rig.cam->SetExp(10000, false));
    EXPECT_EQ(rig.cam->iPkg.load(), 274);  // 13.7 us lines
    EXPECT_EQ(rig.Fpga(16, 3), 1114u);
    EXPECT_EQ(rig.Sensor3(0x3020), 384u);
    EXPECT_EQ(rig.cam->iExpLines.load(), 1114 - 384 - 2);
    EXPECT_FALSE(rig.SensorWritten(0x3030));  // the sensor keeps its own frame length
    EXPECT_EQ(rig.SensorPair(0x303E), 1936u);
    EXPECT_EQ(rig.SensorPair(0x303A), 1096u);
    EXPECT_EQ(rig.Fpga(2, 2), 4u);  // the FPGA's crop
    EXPECT_EQ(rig.Fpga(6, 2), 9u);
}

TEST(Colour12Orqk26, LongExposureModeMarksRegister25) {
    Colour12Rig rig("CCameraK26MC_Pro");
    ASSERT_TRUE(rig.cam->InitCamera());
    orq::test::LogCapture log;
    ASSERT_TRUE(rig.cam->SetExp(1000000, false));
    EXPECT_TRUE(log.Contains("CCameraK26MC_Pro::SetExp]: -----Enter long exp mode"));
    EXPECT_TRUE(rig.FpgaBit(25, 0));
    EXPECT_TRUE(rig.FpgaBit(0, 6));
    EXPECT_TRUE(rig.FpgaBit(0, 7));
    rig.ClearTrace();
    ASSERT_TRUE(rig.cam->SetExp(999999, false));
    EXPECT_TRUE(log.Contains("-----Exit long exp mode"));
    // Register 25 bit 0 first, then register 0 bit 7, then bit 6.
    std::vector<std::pair<uint16_t, uint16_t>> order;
    for (const auto &r : rig.sim->WriteTrace())
        if (r.space == sim::RegisterSpace::Fpga && (r.reg == 0 || r.reg == 25)) order.emplace_back(r.reg, r.value);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].first, 25);
    EXPECT_EQ(order[0].second & 1, 0);
    EXPECT_EQ(order[1].first, 0);
    EXPECT_EQ(order[1].second & 0xC0, 0x40);
    EXPECT_EQ(order[2].second & 0xC0, 0);
}

// The readout is changed by a read-modify-write of 0x3009, which keeps the conversion-gain bit.
TEST(Colour12Orqk26, HighSpeedKeepsTheConversionGainBit) {
    Colour12Rig rig("CCameraK26MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetGain(100, false));
    EXPECT_EQ(rig.Sensor(0x3009) & 0x10, 0x10u);
    EXPECT_EQ(rig.SensorPair(0x3014), 40u);
    ASSERT_TRUE(rig.cam->SetHighSpeedMode(true));
    EXPECT_EQ(rig.Sensor(0x3009), 0x10u);
    EXPECT_EQ(rig.Sensor(0x3005), 0u);
    EXPECT_EQ(rig.Sensor(0x3044), 0xF0u);
    EXPECT_EQ(rig.Sensor(0x305C), 0x28u);
    EXPECT_EQ(rig.state->iMinPkg.load(), 148);
    EXPECT_FALSE(rig.FpgaBit(10, 0));
    // 16-bit output: the flag is kept, the readout is the normal one.
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, kImg16Bit));
    EXPECT_EQ(rig.Sensor(0x3009), 0x11u);
    EXPECT_EQ(rig.state->iMinPkg.load(), 274);
    EXPECT_TRUE(rig.cam->bHighSpeed.load());
}

TEST(Colour12Orqk26, BandwidthLimitsAndTheAutomaticStart) {
    for (bool usb3 : {true, false}) {
        Colour12Rig rig("CCameraK26MC", usb3);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, 0));  // the output depth step sets the rate
        ASSERT_TRUE(rig.cam->SetFPSPerc(30, false));
        EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 40);
        ASSERT_TRUE(rig.cam->SetFPSPerc(150, false));
        EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 100);
        ASSERT_TRUE(rig.cam->SetFPSPerc(60, true));
        EXPECT_EQ(rig.cam->iBandwidthPerc.load(), usb3 ? 100 : 80);
        EXPECT_EQ(rig.state->iOutputRate.load(), usb3 ? 371250 : 43272);
    }
}

// ---- ORQK34 ------------------------------------------------------------------------------------

TEST(Colour12Orqk34, GainSwitchesToHighConversionAtUnity) {
    Colour12Rig rig("CCameraK34MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    EXPECT_EQ(rig.cam->iUnityGain, 80);
    const struct {
        int gain;
        uint32_t hcg, code;
        int stored;
    } cases[] = {{79, 0, 26, 79}, {80, 1, 0, 80}, {600, 1, 173, 600}, {-3, 0, 0, 0}, {700, 1, 173, 600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gain);
        ASSERT_TRUE(rig.cam->SetGain(c.gain, false));
        EXPECT_EQ(rig.Sensor(0x3019), c.hcg);
        EXPECT_EQ(rig.SensorPair(0x30E8), c.code);
        EXPECT_EQ(rig.cam->iGain.load(), c.stored);
    }
}

// A start of a binned colour frame moves down onto the mosaic's grid of 2 x bin, whether the
// software or the camera bins (the camera's binned frame is a mosaic too), and onto the sensor's
// steps (4 rows under the camera's binning).
TEST(Colour12Orqk36, BinnedStartOnTheMosaic) {
    struct Case {
        int bin;
        bool hardwareBin;
        int startX, startY;
    };
    for (const Case &c : {Case{2, false, 24, 16}, Case{3, false, 24, 18}, Case{2, true, 24, 16}}) {
        SCOPED_TRACE("bin " + std::to_string(c.bin) + (c.hardwareBin ? " hardware" : ""));
        Colour12Rig rig("CCameraK36MC");
        ASSERT_TRUE(rig.cam->InitCamera());
        rig.cam->bHardwareBin = c.hardwareBin;
        ASSERT_TRUE(rig.cam->SetResolution(384, 260, c.bin, 0));
        ASSERT_TRUE(rig.cam->SetStartPos(c.bin == 2 ? 26 : 28, c.bin == 2 ? 18 : 20));
        EXPECT_EQ(rig.cam->iStartX.load(), c.startX);
        EXPECT_EQ(rig.cam->iStartY.load(), c.startY);
    }
}

TEST(Colour12Orqk34, WindowStartLineAndLongFrame) {
    Colour12Rig rig("CCameraK34MC_Pro");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetResolution(1000, 1000, 1, 0));
    ASSERT_TRUE(rig.cam->SetStartPos(100, 101));
    EXPECT_EQ(rig.cam->iStartX.load(), 96);
    EXPECT_EQ(rig.cam->iStartY.load(), 100);
    EXPECT_EQ(rig.SensorPair(0x302C), 132u);
    EXPECT_EQ(rig.SensorPair(0x3074), 160u);
    EXPECT_EQ(rig.SensorPair(0x302E), 1000u);
    EXPECT_EQ(rig.SensorPair(0x3076), 1022u);
    ASSERT_TRUE(rig.cam->SetStartPos(-5, 2000));
    EXPECT_EQ(rig.cam->iStartX.load(), 0);
    EXPECT_EQ(rig.cam->iStartY.load(), 536);
    // The Pro keeps the shortest line: 404 x 1.85625 = 749.925.
    EXPECT_EQ(rig.cam->iPkg.load(), 404);
    EXPECT_EQ(rig.SensorPair(0x3034), 749u);
    // Long exposure on the Pro: the sensor's frame is the frame time + 10 ms, the exposure stays.
    ASSERT_TRUE(rig.cam->SetExp(3000000, false));
    EXPECT_EQ(rig.cam->lExpTime.load(), 3000000u);
    const float lt = 404 * 1000.0f / 20000.0f;
    const uint32_t vmax = static_cast<uint32_t>(static_cast<float>(rig.cam->iFrameTime.load() + 10000) / lt) + 6;
    EXPECT_EQ(rig.Fpga(16, 3), vmax);
    EXPECT_EQ(rig.Sensor3(0x3030), vmax);
    EXPECT_EQ(rig.Sensor3(0x3058), 6u);
    // The plain camera stretches its frame to the exposure: 1500000 / 20.2 = 74257 lines, + 6
    // (0x12217), SSH1 6, exposing the frame less SSH1 and its 6 lines; capped at 0xFFFFFF lines.
    Colour12Rig plain("CCameraK34MC");
    ASSERT_TRUE(plain.cam->InitCamera());
    ASSERT_TRUE(plain.cam->SetExp(1500000, false));
    EXPECT_EQ(plain.Fpga(16, 3), 0x12217u);
    EXPECT_EQ(plain.Sensor3(0x3030), 0x12217u);
    EXPECT_EQ(plain.Sensor3(0x3058), 6u);
    EXPECT_EQ(plain.cam->iExpLines.load(), 74257 - 6);
    ASSERT_TRUE(plain.cam->SetExp(2000000000, false));
    EXPECT_EQ(plain.Fpga(16, 3), 0xFFFFFFu);
}

// SetExp logs the shutter line it wrote after "VMAX:..." on ORQK24, ORQK25, ORQK35 and ORQK36;
// ORQK34 (and ORQK26's own body) log only the VMAX line.
TEST(Colour12FamilyLog, SetExpShutterLinePerFamily) {
    const struct {
        const char *cls;
        bool shutterLine;
    } cases[] = {{"CCameraK24MC", true},  {"CCameraK25MC_Pro", true}, {"CCameraK26MC", false},
                 {"CCameraK34MC", false}, {"CCameraK34MC_Pro", false}, {"CCameraK35MC", true},
                 {"CCameraK36MC_Pro", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cls);
        Colour12Rig rig(c.cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        orq::test::LogCapture log;
        ASSERT_TRUE(rig.cam->SetExp(20000, false));
        EXPECT_EQ(log.CountContaining("::SetExp]: VMAX:0x"), 1u);
        EXPECT_EQ(log.CountContaining("::SetExp]: SSH1:0X"), c.shutterLine ? 1u : 0u);
    }
}

// ---- ORQK35 ------------------------------------------------------------------------------------

TEST(Colour12Orqk35, WorkedFullFrameValuesAreDoubled) {
    Colour12Rig rig("CCameraK35MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetResolution(1920, 1080, 1, 0));
    ASSERT_TRUE(rig.cam->SetExp(32, false));
    EXPECT_EQ(rig.cam->iPkg.load(), 155);
    EXPECT_EQ(rig.SensorPair(0x3028), 287u);
    EXPECT_EQ(rig.Fpga(16, 3), 2244u);
    EXPECT_EQ(rig.Sensor3(0x3050), 2228u);
    EXPECT_EQ(rig.cam->iExpLines.load(), 10);
    EXPECT_EQ(rig.cam->iFrameTime.load(), static_cast<int32_t>(15.5f * 1122));
    EXPECT_EQ(rig.SensorPair(0x303E), 3840u);
    EXPECT_EQ(rig.SensorPair(0x3046), 2208u);
    // Just above the frame time: SSH1 6 (12 written), VMAX from the exposure.
    const uint64_t e = static_cast<uint64_t>(rig.cam->iFrameTime.load()) + 100;
    ASSERT_TRUE(rig.cam->SetExp(e, false));
    EXPECT_EQ(rig.Sensor3(0x3050), 12u);
    EXPECT_EQ(rig.Fpga(16, 3), 2u * (static_cast<uint32_t>(static_cast<float>(e) / 15.5f) + 6));
    // Exposure and start limits.
    ASSERT_TRUE(rig.cam->SetExp(0, false));
    EXPECT_EQ(rig.cam->lExpTime.load(), 32u);
    ASSERT_TRUE(rig.cam->SetExp(3000000000ull, false));
    EXPECT_EQ(rig.cam->lExpTime.load(), 2000000000u);
    ASSERT_TRUE(rig.cam->SetResolution(320, 240, 1, 0));
    ASSERT_TRUE(rig.cam->SetStartPos(7, 3));
    EXPECT_EQ(rig.SensorPair(0x303C), 12u);
    EXPECT_EQ(rig.SensorPair(0x3044), 4u);
}

TEST(Colour12Orqk35, GainAndBandwidthCaps) {
    Colour12Rig rig("CCameraK35MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    EXPECT_EQ(rig.cam->iUnityGain, 210);
    const struct {
        int gain;
        uint32_t hcg, code;
    } gains[] = {{79, 0, 26}, {80, 1, 0}, {600, 1, 173}, {-5, 0, 0}};
    for (const auto &g : gains) {
        ASSERT_TRUE(rig.cam->SetGain(g.gain, false));
        EXPECT_EQ(rig.Sensor(0x3034), g.hcg) << g.gain;
        EXPECT_EQ(rig.SensorPair(0x3084), g.code) << g.gain;
    }
    ASSERT_TRUE(rig.cam->SetFPSPerc(30, false));
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 40);
    ASSERT_TRUE(rig.cam->SetFPSPerc(130, false));
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 100);
    ASSERT_TRUE(rig.cam->SetHighSpeedMode(true));
    ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, kImg16Bit));
    ASSERT_TRUE(rig.cam->SetFPSPerc(95, false));
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 90);
    // Automatic bandwidth switched on starts from the host's full rate, above the cap; the next
    // value asked is capped again.
    ASSERT_TRUE(rig.cam->SetFPSPerc(50, true));
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 100);
    ASSERT_TRUE(rig.cam->SetFPSPerc(96, true));
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 90);
    ASSERT_TRUE(rig.cam->SetFPSPerc(50, true));
    EXPECT_EQ(rig.cam->iBandwidthPerc.load(), 50);
    EXPECT_EQ(rig.state->iMinPkg.load(), 98);
    EXPECT_EQ(rig.Sensor(0x3032), 0u);
}

// ---- ORQK36 ------------------------------------------------------------------------------------

TEST(Colour12Orqk36, WorkedFullFrameAndLineLengths) {
    Colour12Rig rig("CCameraK36MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetExp(32, false));
    EXPECT_EQ(rig.cam->iPkg.load(), 300);
    EXPECT_EQ(rig.SensorPair(0x3028), 556u);
    EXPECT_EQ(rig.cam->iFrameTime.load(), 15 * 2216);
    EXPECT_EQ(rig.Fpga(16, 3), 2216u);
    EXPECT_EQ(rig.Sensor3(0x3050), 2208u);
    EXPECT_EQ(rig.cam->iExpLines.load(), 2);
    EXPECT_EQ(rig.cam->iUnityGain, 100);
    // 16-bit output raises the shortest line in normal and high-speed readout, not under hardware
    // bin (the Pro keeps the shortest line).
    Colour12Rig pro("CCameraK36MC_Pro");
    ASSERT_TRUE(pro.cam->InitCamera());
    ASSERT_TRUE(pro.cam->SetResolution(3840, 2160, 1, kImg16Bit));
    EXPECT_EQ(pro.SensorPair(0x3028), 824u);
    ASSERT_TRUE(pro.cam->SetHighSpeedMode(true));
    EXPECT_EQ(pro.SensorPair(0x3028), 824u);
    ASSERT_TRUE(pro.cam->SetResolution(1920, 1080, 2, kImg16Bit));
    ASSERT_TRUE(pro.cam->SetHardwareBin(true));
    EXPECT_EQ(pro.SensorPair(0x3028), 415u);
    // Hardware-bin readout sets FPGA register 10 bit 0; the output depth step then follows the
    // high-speed flag again.
    EXPECT_FALSE(pro.FpgaBit(10, 0));
}

TEST(Colour12Orqk36, HardwareBinGeometry) {
    struct Case {
        int width, height, bin;
        uint32_t winWidth, winHeight, fpgaWidth, fpgaHeight;
        int extra;
    };
    const Case cases[] = {
        {1920, 1080, 2, 3840, 2184, 1920, 1080, 58},
        {960, 540, 4, 3840, 2184, 1920, 1080, 58},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bin);
        Colour12Rig rig("CCameraK36MC");
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetHardwareBin(true));  // bin 1: only the flag
        ASSERT_TRUE(rig.cam->SetResolution(c.width, c.height, c.bin, 0));
        EXPECT_TRUE(rig.cam->IsHardwareBinActive());
        EXPECT_EQ(rig.SensorPair(0x303E), c.winWidth);
        EXPECT_EQ(rig.SensorPair(0x3046), c.winHeight);
        EXPECT_EQ(rig.Fpga(4, 2), c.fpgaWidth);
        EXPECT_EQ(rig.Fpga(8, 2), c.fpgaHeight);
        EXPECT_EQ(rig.state->iExtraLines.load(), c.extra);
        EXPECT_EQ(rig.Sensor(0x30D5), 2u);
        ASSERT_TRUE(rig.cam->SetExp(32, false));
        EXPECT_EQ(rig.Fpga(16, 3), 2u * 1080 + 58);
        EXPECT_EQ(rig.cam->GetFrameBytes(), 1920 * 1080);
    }
    // Without the flag bin 2 reads the whole window at normal readout.
    Colour12Rig rig("CCameraK36MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetResolution(960, 540, 2, 0));
    EXPECT_FALSE(rig.cam->IsHardwareBinActive());
    EXPECT_EQ(rig.Fpga(4, 2), 1920u);
    EXPECT_EQ(rig.state->iExtraLines.load(), 56);
    EXPECT_EQ(rig.Sensor(0x30D5), 4u);
}

// Under hardware bin an exposure just below and just above the frame time expose alike: the
// frame never shrinks below the binned frame and VMAX is not doubled.
TEST(Colour12Orqk36, HardwareBinExposureIsContinuousAcrossTheFrameTime) {
    Colour12Rig rig("CCameraK36MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetHardwareBin(true));
    ASSERT_TRUE(rig.cam->SetResolution(1920, 1080, 2, 0));
    const int32_t ft = rig.cam->iFrameTime.load();
    EXPECT_EQ(ft, static_cast<int32_t>(static_cast<float>(rig.cam->iPkg.load()) * 1000.0f / 20000.0f * (2 * 1080 + 58)));
    for (uint64_t e : {static_cast<uint64_t>(ft) - 50, static_cast<uint64_t>(ft) + 50}) {
        ASSERT_TRUE(rig.cam->SetExp(e, false));
        const double lt = rig.cam->iPkg.load() * 1000.0 / 20000.0;
        const double exposed = (rig.Fpga(16, 3) - rig.Sensor3(0x3050) - 6.0) * lt;
        // Both sides lose the shutter's margins (at most 12 lines), never a doubled frame.
        EXPECT_NEAR(exposed, static_cast<double>(e), 13 * lt) << e;
    }
}

// Under hardware bin the sensor reads two rows per delivered row, 2 x 1080 + 58 lines for a
// 1920 x 1080 frame at bin 2: the frame time, and the highest frame rate of both classes, count
// them (the frame memory's link rate is far above it here).
TEST(Colour12Orqk36, HardwareBinFrameRateCountsTheLinesTheSensorReads) {
    for (const char *cls : {"CCameraK36MC", "CCameraK36MC_Pro"}) {
        SCOPED_TRACE(cls);
        Colour12Rig rig(cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetHardwareBin(true));
        ASSERT_TRUE(rig.cam->SetResolution(1920, 1080, 2, 0));
        ASSERT_TRUE(rig.cam->SetExp(10000, false));
        const float lt = static_cast<float>(rig.cam->iPkg.load()) * 1000.0f / 20000.0f;
        const int32_t frameTime = static_cast<int32_t>(lt * (2 * 1080 + 58));
        EXPECT_EQ(rig.cam->iFrameTime.load(), frameTime);
        EXPECT_NEAR(rig.cam->fMaxFPS.load(), 1000000.0 / frameTime, 0.1);
    }
}

TEST(Colour12Orqk36, StartsRegionsAndRefusals) {
    Colour12Rig rig("CCameraK36MC");
    ASSERT_TRUE(rig.cam->InitCamera());
    ASSERT_TRUE(rig.cam->SetResolution(480, 240, 2, 0));
    ASSERT_TRUE(rig.cam->SetHardwareBin(true));
    ASSERT_TRUE(rig.cam->SetStartPos(7, 7));
    EXPECT_EQ(rig.cam->iStartX.load(), 4);
    EXPECT_EQ(rig.cam->iStartY.load(), 4);
    // Width 1000 is a multiple of 8, not of 24: refused under hardware bin, with its message.
    orq::test::LogCapture log;
    EXPECT_FALSE(rig.cam->SetResolution(1000, 500, 2, 0));
    EXPECT_TRUE(log.Contains("Failed to set width: 1000, height: 500. When hardware bin set"));
    EXPECT_TRUE(rig.cam->SetResolution(1000, 500, 3, 0));
    ASSERT_TRUE(rig.cam->SetHardwareBin(false));
    ASSERT_TRUE(rig.cam->SetResolution(1000, 500, 2, 0));
    // Switching the flag on for that region is refused before anything changes.
    rig.ClearTrace();
    EXPECT_FALSE(rig.cam->SetHardwareBin(true));
    EXPECT_FALSE(rig.cam->bHardwareBin.load());
    EXPECT_TRUE(rig.SensorWrites().empty());
    // Offsets 0..400.
    const struct {
        int in, stored;
    } offsets[] = {{500, 400}, {-1, 0}, {300, 300}};
    for (const auto &o : offsets) {
        ASSERT_TRUE(rig.cam->SetBrightness(o.in));
        EXPECT_EQ(rig.cam->iOffset.load(), o.stored);
    }
    EXPECT_EQ(rig.Sensor(0x30DC), 0x2Cu);
    EXPECT_EQ(rig.Sensor(0x30DD), 1u);
}

TEST(Colour12Orqk36, BandwidthCapsWithoutFrameMemory) {
    // Switching automatic bandwidth on (from off) starts from the host's full rate whatever the
    // cap: 100 on a USB3 host, 80 on USB2.
    struct Case {
        bool usb3, sixteen, highSpeed, switchAutoOn;
        int asked, stored;
    };
    const Case cases[] = {{false, false, false, false, 80, 52}, {true, true, false, false, 80, 70},
                          {true, false, true, false, 100, 93},  {true, false, false, false, 100, 100},
                          {false, false, false, true, 50, 80},  {true, true, false, true, 50, 100},
                          {true, false, true, true, 50, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.usb3) + std::to_string(c.sixteen) + std::to_string(c.highSpeed) +
                     std::to_string(c.switchAutoOn));
        Colour12Rig rig("CCameraK36MC", c.usb3);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetFPSPerc(80, false));
        ASSERT_TRUE(rig.cam->SetHighSpeedMode(c.highSpeed));
        ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, c.sixteen ? kImg16Bit : 0));
        ASSERT_TRUE(rig.cam->SetFPSPerc(c.asked, c.switchAutoOn));
        EXPECT_EQ(rig.cam->iBandwidthPerc.load(), c.stored);
    }
    // The Pro paces its output through the frame memory: no cap.
    Colour12Rig pro("CCameraK36MC_Pro", false);
    ASSERT_TRUE(pro.cam->InitCamera());
    ASSERT_TRUE(pro.cam->SetFPSPerc(80, false));
    EXPECT_EQ(pro.cam->iBandwidthPerc.load(), 80);
}

// ---- The clamp of the map-B sensors ------------------------------------------------------------

TEST(Colour12MapB, ClampOpensForVideoAndClosesForSnaps) {
    for (const char *cls : {"CCameraK35MC", "CCameraK36MC_Pro"}) {
        SCOPED_TRACE(cls);
        Colour12Rig rig(cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        const auto clampWrites = [&] {
            Writes w;
            for (const Write &x : rig.SensorWrites())
                if (x.first == 0x3208 || x.first == 0x321C || x.first == 0x3258) w.push_back(x);
            return w;
        };
        orq::test::LogCapture log;
        rig.ClearTrace();
        rig.cam->bSnap = false;
        rig.state->StartSensorStreaming();
        EXPECT_EQ(clampWrites(), (Writes{{0x3208, 0x20}, {0x321C, 1}, {0x3258, 1}}));
        EXPECT_TRUE(log.Contains(std::string(cls) + "::SetSensorClamp]: Open Clamp"));
        EXPECT_FALSE(rig.FpgaBit(0, 4));
        EXPECT_EQ(rig.Sensor(0x3000), 0u);
        rig.ClearTrace();
        rig.state->StartSensorStreaming();
        EXPECT_TRUE(clampWrites().empty());
        rig.cam->bSnap = true;
        rig.state->StartSensorStreaming();
        EXPECT_EQ(clampWrites(), (Writes{{0x3208, 0}, {0x321C, 0}, {0x3258, 0}}));
        EXPECT_TRUE(log.Contains("Close Clamp"));
        rig.cam->bSnap = false;
        // A new start-up closes the clamp after video opened it: the next video start opens it.
        rig.state->StartSensorStreaming();
        ASSERT_TRUE(rig.cam->InitCamera());
        EXPECT_EQ(rig.Sensor(0x3208), 0u);
        rig.ClearTrace();
        rig.state->StartSensorStreaming();
        EXPECT_EQ(clampWrites(), (Writes{{0x3208, 0x20}, {0x321C, 1}, {0x3258, 1}}));
    }
}

// ---- What the simulated camera reads back -----------------------------------------------------

// The personality of each family decodes the gain and exposure its driver programmed.
TEST(Colour12FamilySim, GainAndExposureDecodeAsProgrammed) {
    for (const char *cls : {"CCameraK26MC", "CCameraK34MC_Pro", "CCameraK35MC", "CCameraK36MC"}) {
        SCOPED_TRACE(cls);
        Colour12Rig rig(cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, 0));
        const auto personality = sim::PersonalityFor(rig.pid);
        ASSERT_TRUE(personality);
        auto regs = std::make_unique<sim::RegisterFile>();
        const auto snapshot = [&] {
            for (uint32_t r = 0x3000; r < 0x3100; ++r)
                regs->sensor[r] = rig.sim->SensorRegister(static_cast<uint16_t>(r));
            for (uint32_t r = 0; r < 256; ++r) regs->fpga[r] = rig.sim->LatchedFpgaRegister(static_cast<uint8_t>(r));
        };
        for (int gain : {0, 50, 79, 80, 100, 350, 600}) {
            ASSERT_TRUE(rig.cam->SetGain(gain, false));
            snapshot();
            // The code steps are 0.1 dB (ORQK26) or 0.3 dB.
            EXPECT_NEAR(personality->GainDb(*regs), gain / 10.0, 0.21) << gain;
        }
        for (uint64_t us : {2000u, 20000u}) {
            ASSERT_TRUE(rig.cam->SetExp(us, false));
            snapshot();
            const double lt = rig.cam->iPkg.load() * 1000.0 / 20000.0;
            EXPECT_NEAR(personality->ExposureUs(*regs), static_cast<double>(us), 13 * lt) << us;
        }
    }
}

// The camera bins by the family's rule: ORQK36 at bins 2 and 4 under the flag, ORQK34 and
// ORQK35 never, ORQK26 whenever its flag is set.
TEST(Colour12FamilySim, HardwareBinActivePerFamily) {
    const struct {
        const char *cls;
        int bin;
        bool active;
    } cases[] = {{"CCameraK36MC", 2, true},  {"CCameraK36MC", 3, false}, {"CCameraK36MC", 1, false},
                 {"CCameraK34MC", 2, false}, {"CCameraK35MC", 2, false}, {"CCameraK26MC", 1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " bin " + std::to_string(c.bin));
        Colour12Rig rig(c.cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(480, 240, c.bin, 0));
        rig.cam->bHardwareBin = true;
        EXPECT_EQ(rig.cam->IsHardwareBinActive(), c.active);
    }
}

}  // namespace
}  // namespace orq::colour12::test
