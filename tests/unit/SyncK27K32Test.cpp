// The ORQK27 and ORQK32 classes: model constants, register values of their operations (readouts,
// window placement, exposure, gain, bandwidth floors, start-up), frames against the pattern with the
// ORQK32 row repair, the low-power marks of a long exposure, both external-trigger bodies, and a
// full-sensor 16-bit frame of the ORQK27.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "tests/unit/SyncTestSupport.h"

namespace orq::sync::test {
namespace {

using orq::test::Deadline;
using orq::test::WaitUntil;

constexpr char kK27[] = "CCameraK27MM_Pro";
constexpr char kK32[] = "CCameraK32MM_Pro";

bool IsK27(const std::string &cls) { return cls == kK27; }

TEST(SyncK27K32, ClassesCarryTheirModelConstants) {
    TempUserFolders folders;
    struct Row {
        const char *cls, *model, *shortName;
        int w, h;
    };
    for (const Row &r : {Row{kK27, "QVX ORQK27MM Pro", "ORQK27MM Pro", 14192, 10640},
                         Row{kK32, "QVX ORQK32MM Pro", "ORQK32MM Pro", 11656, 8750}}) {
        SCOPED_TRACE(r.cls);
        std::unique_ptr<CCameraBase> cam = MakeCamera(r.cls);
        ASSERT_NE(cam, nullptr);
        EXPECT_NE(dynamic_cast<CCameraCool *>(cam.get()), nullptr);
        EXPECT_STREQ(cam->szModelName, r.model);
        EXPECT_STREQ(cam->szShortName, r.shortName);
        EXPECT_EQ(cam->iPID, ProductIdOfClass(r.cls));
        EXPECT_EQ(cam->iMaxWidth, r.w);
        EXPECT_EQ(cam->iMaxHeight, r.h);
        EXPECT_EQ(cam->iWidth, r.w);
        EXPECT_EQ(cam->iHeight, r.h);
        EXPECT_DOUBLE_EQ(cam->dPixelSize, 3.76);
        EXPECT_EQ(cam->iADCBits, 16);
        EXPECT_FLOAT_EQ(cam->fElecPerADU, 0.253f);
        orq::test::ExpectGainPresets(*cam, {.gain = 200, .gainMin = 0, .gainMax = 600, .offset = 1, .offsetMax = 200,
                                            .lowGain = 0, .unityGain = 100, .highGain = 300, .offsetLow = 10,
                                            .offsetUnity = 10, .offsetHigh = 20, .autoGainMax = 300});
        EXPECT_EQ(cam->iHeaterType, 2);
        EXPECT_EQ(cam->iPkg, 1715);
        EXPECT_EQ(cam->iBandwidthPerc, 80);
        EXPECT_TRUE(cam->bDDR);
        for (int f : {kCapGain, kCapExposure, kCapOffset, kCapBandwidth, kCapRAW8, kCapRAW16, kCapAutoBandwidth,
                      kCapTemperature, kCapHardwareBin, kCapHighSpeed, kCapAntiDewHeater, kCapDDR})
            EXPECT_TRUE(cam->CapFlag(f)) << "flag " << f;
        for (int f : {kCapWBRed, kCapWBBlue, kCapRGB24, kCapY8, kCapColor}) EXPECT_FALSE(cam->CapFlag(f)) << "flag " << f;
        EXPECT_EQ(cam->pHwBinOffsetMap[32], -8);
        EXPECT_EQ(cam->pHwBinOffsetMap[33], 0);
        EXPECT_EQ(cam->pHwBinOffsetMap[48], 127);
    }
}

// ---- Register values on an opened camera ---------------------------------------------------------

class K27K32Registers : public ::testing::TestWithParam<const char *> {
protected:
    void Init(bool usb3 = true) {
        rig.reset();
        rig = std::make_unique<SyncRig>(GetParam(), -1, usb3);
        ASSERT_TRUE(rig->cam->InitCamera());
        ASSERT_TRUE(rig->cam->SetResolution(rig->cam->iMaxWidth, rig->cam->iMaxHeight, 1, 0));
    }
    bool K27() const { return IsK27(GetParam()); }
    // Whether a sensor register was written since the trace was cleared.
    bool Wrote(uint16_t reg) const {
        for (const Write &w : rig->SensorWrites())
            if (w.first == reg) return true;
        return false;
    }
    TempUserFolders folders;
    std::unique_ptr<SyncRig> rig;
};

// Normal readout, full frame, 8 bits, line 1715 (85.75 us); 10 ms is 116 lines.
TEST_P(K27K32Registers, ExposureAtFullFrame) {
    Init();
    CCameraBase &cam = *rig->cam;
    ASSERT_TRUE(cam.SetExp(10000, false));
    EXPECT_EQ(cam.iPkg, 1715);
    // ORQK27: SSH1 = 10692 - 116 - 3; ORQK32: 8852 - 116 - 4. Both sent halved.
    EXPECT_EQ(rig->Fpga(16, 3), K27() ? 10692u : 8852u);
    EXPECT_EQ(rig->SensorPair(0x016), K27() ? 5286u : 4366u);
    EXPECT_EQ(cam.iExpLines, K27() ? 116 : 117);

    orq::test::LogCapture log;
    rig->ClearTrace();
    ASSERT_TRUE(cam.SetExp(1000000, false));
    const std::string label = std::string("[") + GetParam() + "::SetExp]: ";
    EXPECT_EQ(log.Count(label + "Enter long exp mode\n"), 1u);
    EXPECT_EQ(rig->LongExpBitSteps(0x00), (std::vector<uint16_t>{0x40, 0xC0}));  // bit 6, then bit 7
    const int64_t frame = cam.iFrameTime;
    // ORQK27 adds 500 lines; ORQK32 adds none of its own, so its frame is stretched by its
    // shutter's start (20 lines) and exposes the lines asked.
    const uint32_t add = K27() ? 500 : 20;
    EXPECT_EQ(rig->Fpga(16, 3), static_cast<uint32_t>(static_cast<int64_t>(static_cast<float>(frame + 10000) / 85.75f)) + add);
    // The shutter starts the added lines later (ORQK27: 500 - 3), so the frame exposes its lines.
    EXPECT_EQ(rig->SensorPair(0x016), K27() ? 248u : 10u);
    rig->ClearTrace();
    ASSERT_TRUE(cam.SetExp(500000, false));
    EXPECT_EQ(log.Count(label + "Exit long exp mode\n"), 1u);
    EXPECT_EQ(rig->LongExpBitSteps(0xC0), (std::vector<uint16_t>{0x40, 0x00}));  // bit 7, then bit 6
    // Longer than the frame but short of the long mode: VMAX follows the exposure.
    const uint64_t e = static_cast<uint64_t>(frame) + 50000;
    ASSERT_LT(e, 1000000u);
    ASSERT_TRUE(cam.SetExp(e, false));
    EXPECT_EQ(rig->Fpga(16, 3), static_cast<uint32_t>(static_cast<int64_t>(static_cast<float>(e) / 85.75f)) + add);
}

TEST_P(K27K32Registers, InitLeavesTheSensorInStandbyAndTellsTheHostSpeed) {
    for (bool usb3 : {true, false}) {
        SCOPED_TRACE(usb3 ? "USB 3" : "USB 2");
        Init(usb3);
        EXPECT_TRUE(rig->FpgaBit(0, 4));
        EXPECT_EQ(rig->Sensor(0x19E), K27() ? 5u : 1u);
        EXPECT_EQ(rig->Sensor(0x000) & 1u, 1u);
        EXPECT_EQ(rig->FpgaBit(69, 0), usb3);
        EXPECT_EQ(rig->Sensor(0x0A5), 1u);
        EXPECT_EQ(rig->Sensor(0x001), 0u);
        EXPECT_EQ(rig->cam->LogID(), -1);  // these classes leave the log id unset
        EXPECT_EQ(rig->Sensor(0x005), K27() ? 9u : 1u);  // the start-up table's, not rewritten
        // Right after the start-up table's last entry: the registers it leaves to be set apart.
        const Writes after = {K27() ? Write{0x121, 1} : Write{0x0C4, 0},
                              {0x002, 0x10}, {0x0A5, 1}, {0x187, 5}, {0x046, 0x0F}, {0x04F, 8}};
        const Writes writes = rig->SensorWrites();
        EXPECT_NE(std::search(writes.begin(), writes.end(), after.begin(), after.end()), writes.end());
    }
}

TEST_P(K27K32Registers, ReadoutModes) {
    Init();
    CCameraBase &cam = *rig->cam;
    struct Mode {
        int bin;
        bool hardware, highSpeed;
        int type;
        uint32_t code;
        int line27, line32;
        bool reg10Bit0, reg10Bit4;
    };
    const Mode modes[] = {
        {1, false, false, 0, 0x00, 1715, 1715, true, false},
        {1, false, false, 4, 0x00, 1715, 1715, true, true},
        {1, false, true, 0, 0x80, 720, 760, false, false},
        {2, true, false, 0, 0x84, 1250, 980, false, false},
        {4, true, false, 4, 0x84, 1250, 980, false, true},
        {3, true, true, 0, 0x85, 660, 760, false, false},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE("bin " + std::to_string(m.bin) + " type " + std::to_string(m.type) + (m.highSpeed ? " fast" : ""));
        ASSERT_TRUE(cam.SetHardwareBin(false));
        ASSERT_TRUE(cam.SetHighSpeedMode(m.highSpeed));
        ASSERT_TRUE(cam.SetResolution(960, 480, m.bin, m.type));
        ASSERT_TRUE(cam.SetHardwareBin(m.hardware));
        EXPECT_EQ(rig->Sensor(0x001), m.code);
        EXPECT_EQ(cam.iPkg, K27() ? m.line27 : m.line32);
        EXPECT_EQ(rig->FpgaBit(10, 0), m.reg10Bit0);
        EXPECT_EQ(rig->FpgaBit(10, 4), m.reg10Bit4);
    }

    // 16-bit output reads at the normal pace: high speed changes nothing but the flag.
    ASSERT_TRUE(cam.SetHardwareBin(false));
    ASSERT_TRUE(cam.SetHighSpeedMode(false));
    ASSERT_TRUE(cam.SetResolution(960, 480, 1, 4));
    rig->sim->ClearWriteTrace();
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_TRUE(cam.bHighSpeed);
    EXPECT_FALSE(Wrote(0x067));
    EXPECT_TRUE(rig->FpgaBit(10, 0));
    EXPECT_EQ(cam.iPkg, 1715);
    // Back to 8 bits: the high-speed table, register 10 bits 0 and 4 clear, register 1 at 0x80.
    ASSERT_TRUE(cam.SetResolution(960, 480, 1, 0));
    EXPECT_TRUE(Wrote(0x067));
    EXPECT_EQ(rig->Sensor(0x067), 0u);
    EXPECT_FALSE(rig->FpgaBit(10, 0));
    EXPECT_FALSE(rig->FpgaBit(10, 4));
    EXPECT_EQ(rig->Sensor(0x001), 0x80u);
}

TEST_P(K27K32Registers, WindowPlacement) {
    Init();
    CCameraBase &cam = *rig->cam;
    if (K27()) {
        // Start X 8000 is 500 steps: the sensor starts at 443 and the FPGA crops 912 columns more.
        ASSERT_TRUE(cam.SetResolution(4000, 1000, 1, 0));
        ASSERT_TRUE(cam.SetStartPos(8000, 1001));
        EXPECT_EQ(cam.iStartX, 8000);
        EXPECT_EQ(cam.iStartY, 1000);
        EXPECT_EQ(rig->SensorPair(0x0A6), 443u);
        EXPECT_EQ(rig->SensorPair(0x18C), 5072u);
        EXPECT_EQ(rig->Fpga(2, 2), 52u + 912u);
        EXPECT_EQ(rig->SensorPair(0x006), 1048u);
        EXPECT_EQ(rig->Fpga(6, 2), 49u);
        // Binned: the FPGA crops in binned columns of the whole sensor width.
        for (int bin : {2, 3}) {
            SCOPED_TRACE(bin);
            ASSERT_TRUE(cam.SetHardwareBin(false));
            ASSERT_TRUE(cam.SetResolution(1000, 600, bin, 0));
            ASSERT_TRUE(cam.SetHardwareBin(true));
            ASSERT_TRUE(cam.SetStartPos(1000, 1001));
            EXPECT_EQ(cam.iStartY, bin == 3 ? 996 : 1000);
            EXPECT_EQ(rig->SensorPair(0x18C), bin == 3 ? 4888u : 7256u);
            EXPECT_EQ(rig->Fpga(2, 2), 24u + 992u / bin);  // start X in 16-column steps
            EXPECT_EQ(rig->SensorPair(0x0A6), 0u);
        }
    } else {
        ASSERT_TRUE(cam.SetResolution(2000, 1000, 1, 0));
        ASSERT_TRUE(cam.SetStartPos(0, 0));
        EXPECT_EQ(rig->SensorPair(0x0A6), 0u);
        EXPECT_EQ(rig->SensorPair(0x18C), 11760u);
        EXPECT_EQ(rig->Fpga(2, 2), 48u);
        EXPECT_EQ(rig->SensorPair(0x006), 81u);
        // Past step 364 the FPGA crops the rest.
        ASSERT_TRUE(cam.SetStartPos(8000, 0));
        EXPECT_EQ(rig->SensorPair(0x0A6), 364u);
        EXPECT_EQ(rig->SensorPair(0x18C), (735u - 364u) * 16u);
        EXPECT_EQ(rig->Fpga(2, 2), 48u + (500u - 364u) * 16u);
        // Beyond the right edge: pulled back to the edge and down onto the sensor's 16-column grid,
        // and the registers follow that start.
        ASSERT_TRUE(cam.SetStartPos(20000, 0));
        EXPECT_EQ(cam.iStartX, (11656 - 2000) / 16 * 16);
        EXPECT_EQ(rig->Fpga(2, 2), 48u + ((11656u - 2000u) / 16u - 364u) * 16u);
        // Hardware bin 3 over the full height: start Y 0, FPGA row offset 43.
        ASSERT_TRUE(cam.SetHardwareBin(true));
        ASSERT_TRUE(cam.SetResolution(3880, 2916, 3, 0));
        EXPECT_EQ(cam.iStartY, 0);
        EXPECT_EQ(rig->Fpga(6, 2), 43u);
        EXPECT_EQ(rig->SensorPair(0x006), 85u);
        EXPECT_EQ(rig->SensorPair(0x18C), 4044u);
        // A shorter bin-3 window ends on the last usable line.
        ASSERT_TRUE(cam.SetResolution(1000, 2000, 3, 0));
        ASSERT_TRUE(cam.SetStartPos(0, 8000));
        EXPECT_EQ(cam.iStartY, 2742);
        EXPECT_EQ(rig->Fpga(6, 2), 45u);
        // Bin 2 at the right edge: the FPGA crops up to the binned sensor's last column.
        ASSERT_TRUE(cam.SetResolution(1000, 600, 2, 0));
        ASSERT_TRUE(cam.SetStartPos(10656, 0));
        EXPECT_EQ(cam.iStartX, 11656 - 2000);
        EXPECT_EQ(rig->SensorPair(0x18C), 5988u);
        EXPECT_EQ(rig->Fpga(2, 2), 30u + 9656u / 2u);
    }
}

TEST_P(K27K32Registers, GainTable) {
    Init();
    CCameraBase &cam = *rig->cam;
    struct Case {
        int gain, stored, code, r2D, r4D, r3E, r3A4;
    };
    // code -1: not checked.
    const std::vector<Case> cases =
        K27() ? std::vector<Case>{{600, 600, 3992, 5, 0x0C, 0x30, 0x23}, {700, 600, 3992, 5, 0x0C, 0x30, 0x23},
                                  {60, 60, 2042, 4, 0x0A, 0, 0x11},       {100, 100, 0, 1, 0x08, 0, 0x11},
                                  {-5, 0, 0, 0, 0x08, 0, 0x11}}
              : std::vector<Case>{{100, 100, 0, 1, 0x08, 0, 0x11},  {99, 99, 2785, 0, 0x0A, 0, 0x11},
                                  {60, 60, 2042, 0, 0x08, 0, 0x11}, {61, 61, -1, 0, 0x0A, 0, 0x11},
                                  {160, 160, -1, 1, 0x08, 0, 0x11}, {161, 161, -1, 1, 0x0A, 0, 0x11},
                                  {280, 280, -1, 1, 0x0A, 0, 0x11}, {281, 281, -1, 1, 0x0C, 0, 0x23},
                                  {600, 600, 3992, 1, 0x0C, 0x30, 0x23}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        ASSERT_TRUE(cam.SetGain(c.gain, false));
        EXPECT_EQ(cam.iGain, c.stored);
        if (c.code >= 0) {
            EXPECT_EQ(rig->SensorPair(0x02E), static_cast<uint32_t>(c.code));
            EXPECT_EQ(rig->SensorPair(0x030), static_cast<uint32_t>(c.code));
        }
        EXPECT_EQ(rig->Sensor(0x02D), static_cast<uint32_t>(c.r2D));
        EXPECT_EQ(rig->Sensor(0x04D), static_cast<uint32_t>(c.r4D));
        EXPECT_EQ(rig->Sensor(0x03E), static_cast<uint32_t>(c.r3E));
        EXPECT_EQ(rig->Sensor(0x3A4), static_cast<uint32_t>(c.r3A4));
    }
    // The simulated sensor reads the same gain back (within one code step).
    auto regs = std::make_unique<sim::RegisterFile>();
    for (int g : {0, 60, 99, 100, 250, 461, 600}) {
        SCOPED_TRACE(g);
        ASSERT_TRUE(cam.SetGain(g, false));
        for (uint16_t r : {0x02D, 0x02E, 0x02F, 0x03E}) regs->sensor[r] = rig->sim->SensorRegister(r);
        EXPECT_NEAR(sim::PersonalityFor(rig->pid)->GainDb(*regs), g / 10.0, 0.15);
    }
    // The offset of the 0x040 sensors.
    ASSERT_TRUE(cam.SetBrightness(50));
    EXPECT_EQ(rig->SensorPair(0x040), 500u);
    EXPECT_EQ(rig->SensorPair(0x042), 500u);
}

TEST_P(K27K32Registers, BandwidthFloors) {
    struct Case {
        bool usb3, b16, fast;
        int asked, k27, k32;
    };
    // Grouped by host speed: a camera is opened once for each (a full-sensor open is costly
    // under the sanitizers), and every case sets all that the floor depends on.
    const Case cases[] = {
        {true, true, false, 50, 90, 70},   {true, true, true, 40, 90, 85},    {true, false, true, 40, 40, 80},
        {true, false, false, 40, 40, 40},  {true, true, false, 100, 100, 100}, {false, true, true, 40, 90, 100},
        {false, false, true, 40, 40, 90},  {false, true, false, 40, 90, 40},
    };
    int openedUsb3 = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.usb3 ? "USB 3" : "USB 2") + (c.b16 ? " 16-bit" : " 8-bit") + (c.fast ? " fast" : ""));
        if (openedUsb3 != int(c.usb3)) Init(c.usb3);
        openedUsb3 = c.usb3;
        CCameraBase &cam = *rig->cam;
        ASSERT_TRUE(cam.SetHighSpeedMode(c.fast));
        ASSERT_TRUE(cam.SetResolution(960, 480, 1, c.b16 ? 4 : 0));
        ASSERT_TRUE(cam.SetFPSPerc(c.asked, false));
        EXPECT_EQ(cam.iBandwidthPerc, K27() ? c.k27 : c.k32);
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, K27K32Registers, ::testing::Values(kK27, kK32),
                         [](const auto &info) { return std::string(info.param).substr(7, 3); });

// ---- Frames through the exported functions --------------------------------------------------------

struct FrameCase {
    const char *cls;
    const char *name;
    orq::test::Shot shot;
    int startX, startY;
};

class K27K32Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(K27K32Frames, FollowThePattern) {
    const FrameCase &c = GetParam();
    ApiRig rig(c.cls);
    ASSERT_TRUE(rig.opened);
    ExpectSnapFollowsPattern(rig, c.shot, c.startX, c.startY, 5000,
                             [&] { EXPECT_TRUE(rig.sim->FpgaRegister(69) & 0x02); });  // the snap flag
}

// Start X past each sensor's start limit (ORQK27 7088, ORQK32 5824) puts the FPGA's crop to work.
INSTANTIATE_TEST_SUITE_P(
    Shots, K27K32Frames,
    ::testing::Values(FrameCase{kK27, "K27Bin1Raw16FpgaCrop", SyncShot(320, 240, 1, RAW16, false), 8000, 160},
                      FrameCase{kK27, "K27Bin2Hardware", SyncShot(320, 240, 2, RAW8, true), 96, 40},
                      FrameCase{kK27, "K27Bin3Hardware", SyncShot(240, 160, 3, RAW8, true), 48, 12},
                      FrameCase{kK27, "K27Bin4Hardware", SyncShot(160, 120, 4, RAW8, true), 64, 8},
                      FrameCase{kK27, "K27Bin2Soft", SyncShot(160, 120, 2, RAW8, false), 7200, 20},
                      FrameCase{kK32, "K32Bin1Raw8FpgaCrop", SyncShot(320, 240, 1, RAW8, false), 8000, 100},
                      FrameCase{kK32, "K32Bin2Hardware", SyncShot(320, 240, 2, RAW16, true), 96, 40},
                      FrameCase{kK32, "K32Bin3Hardware", SyncShot(240, 160, 3, RAW8, true), 48, 12},
                      FrameCase{kK32, "K32Bin4Soft", SyncShot(160, 120, 4, RAW8, false), 32, 8}),
    [](const auto &info) { return std::string(info.param.name); });

// The full-height 3 x 3 frame of the ORQK32: every line as the pattern, but line 2914 repeats 2913.
TEST(SyncK32Api, FullHeightBin3RepeatsTheLastUsableLine) {
    ApiRig rig(kK32);
    ASSERT_TRUE(rig.opened);
    const orq::test::Shot s = SyncShot(3880, 2916, 3, RAW8, true);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000, 0), Success);
    // No stamp: its band would cover the last lines and hide the repair.
    rig.sim->SetFrameStamp(false);
    std::vector<uint8_t> image(ImageBytes(s));
    ASSERT_EQ(rig.SnapLargeFrame(image.data(), image.size(), 5000), Success);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    const size_t row = static_cast<size_t>(s.width);
    EXPECT_EQ(std::memcmp(&image[2914 * row], &image[2913 * row], row), 0);
    // The frame by its pattern: at (1, 7) the 8-bit sample is 3 y + 5 x + 7 counter (mod 256), and
    // 183 undoes the 7.
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    const uint32_t y = static_cast<uint32_t>(fmt.originY) + fmt.binStep, x = static_cast<uint32_t>(fmt.originX) + 7 * fmt.binStep;
    const uint32_t latest = rig.sim->FrameCounter();
    const uint32_t counter = latest - ((latest - 183u * (image[row + 7] - 3u * y - 5u * x)) & 0xFFu);
    ImageProc ip;
    std::vector<uint8_t> want = orq::test::ExpectedPatternImage(s, fmt, counter, false, ip, false);
    EXPECT_NE(std::memcmp(&want[2914 * row], &want[2913 * row], row), 0);  // the repair shows
    std::memcpy(&want[2914 * row], &want[2913 * row], row);
    EXPECT_TRUE(want == image) << "frame " << counter;
}

// ---- Long exposures: the low-power marks -----------------------------------------------------------

class K27K32Long : public ::testing::TestWithParam<const char *> {
protected:
    using Clock = std::chrono::steady_clock;
    // Milliseconds from the exposure's start (FPGA register 11 bit 0 set) to each write.
    static uint32_t Ms(Clock::duration d) {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
};

// A 1050 ms exposure: the low-power list 970 ms in (ORQK32: 800), FPGA register 11 bit 4 and
// register 25 bit 0 10 and 20 ms later, then the closing steps with the hold back at 1; the close's
// 30 ms of pauses count into the exposure, so the wait ends 1020 ms in and the list is undone 10 ms
// later. (Nearer 1000 ms, where the marks fall in the close's pauses, the pauses give way: the
// held-wait table of LongExposureClockTest.)
TEST_P(K27K32Long, LowPowerWritesComeAtTheirMarks) {
    const bool k27 = IsK27(GetParam());
    ApiRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1050000));
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(8000), EXP_SUCCESS);

    const auto trace = rig.sim->WriteTrace();
    Clock::time_point start{};
    for (const auto &w : trace)
        if (w.space == sim::RegisterSpace::Fpga && w.reg == 11 && (w.value & 1)) {
            start = w.time;
            break;
        }
    ASSERT_NE(start, Clock::time_point{});
    const auto firstAfter = [&](sim::RegisterSpace space, uint16_t reg, uint16_t mask, uint16_t value) -> int64_t {
        for (const auto &w : trace)
            if (w.time >= start && w.space == space && w.reg == reg && (w.value & mask) == value)
                return Ms(w.time - start);
        return -1;
    };
    const uint32_t at = k27 ? 970 : 800;
    const int64_t lowPower = firstAfter(sim::RegisterSpace::Sensor8, 0x43E, 0xFF, 1);
    const int64_t bit4 = firstAfter(sim::RegisterSpace::Fpga, 11, 0x10, 0x10);
    const int64_t bit25 = firstAfter(sim::RegisterSpace::Fpga, 25, 0x01, 0x01);
    EXPECT_GE(lowPower, at);
    EXPECT_GE(bit4, at + 10);
    EXPECT_GE(bit25, at + 20);
    EXPECT_GE(bit4, lowPower);
    EXPECT_GE(bit25, bit4);
    // The low power's own register: written on the way in by ORQK27 only.
    EXPECT_EQ(firstAfter(sim::RegisterSpace::Sensor8, 0x501, 0xFF, 0) >= 0, k27);
    // The close: the hold back at 1 and the low-power list undone after the exposure.
    const int64_t restored = firstAfter(sim::RegisterSpace::Sensor8, 0x506, 0xFF, 0xFF);
    // (less the tick count's millisecond grain, once at the gate's opening and once in the wait)
    EXPECT_GE(restored, 1030 - 2);
    EXPECT_GE(firstAfter(sim::RegisterSpace::Fpga, 11, 0x01, 0x00), 1050 - 2);
    std::vector<uint8_t> image(320 * 240);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    EXPECT_EQ(rig.sim->Stats().syncPulses, 1u);
}

INSTANTIATE_TEST_SUITE_P(Classes, K27K32Long, ::testing::Values(kK27, kK32),
                         [](const auto &info) { return std::string(info.param).substr(7, 3); });

// ---- External trigger: the two bodies ---------------------------------------------------------------

class K27K32Trigger : public orq::test::TriggerCaptureTest<ApiRig, ::testing::TestWithParam<const char *>> {
protected:
    K27K32Trigger() : TriggerCaptureTest(GetParam()) {}
    std::vector<uint16_t> HoldWrites() const {
        std::vector<uint16_t> v;
        for (const auto &w : rig.sim->WriteTrace())
            if (w.space == sim::RegisterSpace::Sensor8 && w.reg == 0x19E) v.push_back(w.value);
        return v;
    }
};

// ORQK27 holds its output with 5 in its stop steps, ORQK32 with 1; one frame per trigger either way.
TEST_P(K27K32Trigger, OneFramePerTriggerAndTheBodysHoldValue) {
    const uint16_t hold = IsK27(GetParam()) ? 5 : 1;
    rig.sim->ClearWriteTrace();
    StartVideo();
    EXPECT_EQ(Read(300), Timeout);
    EXPECT_EQ(rig.Dropped(), 0);
    ASSERT_NO_FATAL_FAILURE(SoftTrigger());
    EXPECT_EQ(Read(Deadline(3000)), Success);
    rig.sim->FireTrigger();
    EXPECT_EQ(Read(Deadline(3000)), Success);
    EXPECT_EQ(rig.sim->Stats().framesSent, 2u);
    EXPECT_EQ(rig.ExpStatus(), EXP_WORKING);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    // Stop at the start (hold), the output start (1), the stop at the end (hold).
    const std::vector<uint16_t> writes = HoldWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], hold);
    EXPECT_EQ(writes[1], 1u);
    EXPECT_EQ(writes[2], hold);
}

TEST_P(K27K32Trigger, ShortFrameIsReloadedOnceThenDropped) {
    StartVideo();
    ExpectShortFrameReloaded();
    ExpectShortTwiceDropped();
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Classes, K27K32Trigger, ::testing::Values(kK27, kK32),
                         [](const auto &info) { return std::string(info.param).substr(7, 3); });

// ---- The full ORQK27 sensor at 16 bits: 302 MB in 1 MB chunks -------------------------------------

TEST(SyncK27Api, FullSensorSixteenBitSnap) {
    ApiRig rig(kK27);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 14192, 10640, 1, RAW16), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 0), Success);
    // Not zeroed first: the image's pages are paid once, by the copy.
    constexpr size_t kBytes = size_t{14192} * 10640 * 2;
    const auto image = std::make_unique_for_overwrite<uint8_t[]>(kBytes);
    const orq::test::LogCapture log;
    ASSERT_EQ(rig.SnapLargeFrame(image.get(), kBytes, 30000), Success) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    EXPECT_EQ(fmt.bytes, kBytes);
    EXPECT_TRUE(SamplesAreOneFrame(*rig.sim, image.get(), 14192, 10640, {1u, 17u, 5320u, 10622u, 10638u}));
}

}  // namespace
}  // namespace orq::sync::test
