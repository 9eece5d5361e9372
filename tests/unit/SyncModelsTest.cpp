// The exposure-sync camera classes: model constants, construction and factory rows, and the
// register values of their operations (readout modes, window and start, exposure, gain, offset,
// bandwidth) on a simulated camera.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/unit/SyncTestSupport.h"

namespace orq::sync::test {
namespace {

struct ClassRow {
    const char *cls, *model, *shortName;
    bool colour;
    int line;  // line length after construction
};

// Written from the model tables, independently of the family's own rows.
const ClassRow kK51Classes[] = {
    {"CCameraK51MC_Pro", "QVX ORQK51MC Pro", "ORQK51MC Pro", true, 1350},
    {"CCameraK51MM_Pro", "QVX ORQK51MM Pro", "ORQK51MM Pro", false, 1350},
    {"CCameraK51MC_Duo", "QVX ORQK51MC Duo", "ORQK51MC Duo", true, 779},
    {"CCameraK51MM_Duo", "QVX ORQK51MM Duo", "ORQK51MM Duo", false, 779},
};

std::vector<int> Bins(const CCameraBase &cam) {
    std::vector<int> bins;
    for (int i = 0; i < 16 && cam.byBins[i] > 0; ++i) bins.push_back(cam.byBins[i]);
    return bins;
}

TEST(SyncModels, EveryK51ClassCarriesItsModelConstants) {
    TempUserFolders folders;
    for (const ClassRow &x : kK51Classes) {
        SCOPED_TRACE(x.cls);
        std::unique_ptr<CCameraBase> cam = MakeCamera(x.cls);
        ASSERT_NE(cam, nullptr);
        const SyncState *state = StateOf(cam.get());
        ASSERT_NE(state, nullptr);
        EXPECT_STREQ(state->model.className, x.cls);
        EXPECT_NE(dynamic_cast<CCameraCool *>(cam.get()), nullptr);
        EXPECT_STREQ(cam->szModelName, x.model);
        EXPECT_STREQ(cam->szShortName, x.shortName);
        EXPECT_EQ(cam->iPID, ProductIdOfClass(x.cls));
        EXPECT_EQ(cam->iMaxWidth, 6248);
        EXPECT_EQ(cam->iMaxHeight, 4176);
        EXPECT_DOUBLE_EQ(cam->dPixelSize, 3.76);
        EXPECT_EQ(cam->iADCBits, 16);
        EXPECT_EQ(Bins(*cam), (std::vector<int>{1, 2, 3, 4}));
        orq::test::ExpectGainPresets(*cam, {.gain = 200, .gainMin = -25, .gainMax = 700, .offset = 1, .offsetMax = 240,
                                            .lowGain = -25, .unityGain = 100, .highGain = 300, .offsetLow = 10,
                                            .offsetUnity = 10, .offsetHigh = 50, .autoGainMax = 337});
        EXPECT_FLOAT_EQ(cam->fElecPerADU, 0.768f);
        EXPECT_EQ(cam->iHeaterType, 2);
        EXPECT_EQ(cam->iCoolerType, 1);
        EXPECT_EQ(cam->iCMOSClk, 20000);
        EXPECT_EQ(cam->iBandwidthPerc, 80);
        EXPECT_TRUE(cam->bAutoBandwidth);
        EXPECT_TRUE(cam->bDDR);
        EXPECT_EQ(cam->iPkg, x.line);
        for (int f : {kCapGain, kCapExposure, kCapOffset, kCapBandwidth, kCapRAW8, kCapRAW16, kCapAutoBandwidth,
                      kCapTemperature, kCapHardwareBin, kCapHighSpeed, kCapAntiDewHeater, kCapDDR})
            EXPECT_TRUE(cam->CapFlag(f)) << "flag " << f;
        for (int f : {kCapWBRed, kCapWBBlue, kCapRGB24, kCapY8, kCapColor}) EXPECT_EQ(cam->CapFlag(f), x.colour) << "flag " << f;
        EXPECT_FALSE(cam->CapFlag(kCapGuidePort));
        if (x.colour) {
            EXPECT_EQ(cam->iWB_R, 52);
            EXPECT_EQ(cam->iWB_B, 95);
        }
        // Hardware-bin offsets: bin 2 (-8, 0) twice, bin 3 (0, -2) and (-3, -5); the rest none.
        const int8_t bin2[] = {-8, 0, -8, 0}, bin3[] = {0, -2, -3, -5};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(cam->pHwBinOffsetMap[32 + i], bin2[i]);
            EXPECT_EQ(cam->pHwBinOffsetMap[48 + i], bin3[i]);
        }
        EXPECT_EQ(cam->pHwBinOffsetMap[36], 127);
        EXPECT_EQ(cam->pHwBinOffsetMap[64], 127);
    }
}

// ---- Register values on an opened camera ---------------------------------------------------------

class K51Registers : public ::testing::Test {
protected:
    void Init(const char *cls = "CCameraK51MM_Pro", int capability = -1, bool usb3 = true) {
        rig.reset();
        rig = std::make_unique<SyncRig>(cls, capability, usb3);
        ASSERT_TRUE(rig->cam->InitCamera());
        ASSERT_TRUE(rig->cam->SetResolution(6248, 4176, 1, 0));
        rig->sim->ClearWriteTrace();
    }
    // The last value written to a sensor register since the trace was cleared; -1 when none.
    int LastWrite(uint16_t reg) const {
        int v = -1;
        for (const Write &w : rig->SensorWrites())
            if (w.first == reg) v = w.second;
        return v;
    }
    TempUserFolders folders;
    std::unique_ptr<SyncRig> rig;
};

// Pro board, full frame, normal readout: line 1350 at 20 MHz is 67.5 us, VMAX 4176 + 48; 10 ms
// is 148 lines, so SSH1 = 4224 - 148 - 1 = 4075, sent halved.
TEST_F(K51Registers, ExposureOnTheProAtFullFrame) {
    Init();
    ASSERT_TRUE(rig->cam->SetExp(10000, false));
    EXPECT_EQ(rig->Fpga(16, 3), 4224u);
    EXPECT_EQ(rig->Fpga(19, 2), 1350u);
    EXPECT_EQ(rig->Sensor(0x18), 0xF5u);
    EXPECT_EQ(rig->Sensor(0x19), 0x07u);
    EXPECT_EQ(rig->cam->iExpLines, 4224 - 4075 - 1);

    // An exposure exactly as long as the frame: SSH1 at its floor of 1.
    const int32_t frame = rig->cam->iFrameTime;
    EXPECT_EQ(frame, 285120);
    ASSERT_TRUE(rig->cam->SetExp(static_cast<uint64_t>(frame), false));
    EXPECT_EQ(rig->SensorPair(0x18), 1u);
    // Longer than the frame: the frame stretches, VMAX = exposure / T + 1.
    ASSERT_TRUE(rig->cam->SetExp(500000, false));
    EXPECT_EQ(rig->Fpga(16, 3), 7407u + 1u);
    EXPECT_EQ(rig->SensorPair(0x18), 1u);
}

TEST_F(K51Registers, LongExposureModeFollowsTheThreshold) {
    Init();
    ASSERT_TRUE(rig->cam->SetExp(1000000, false));
    EXPECT_TRUE(rig->cam->bLongExpMode);
    EXPECT_TRUE(rig->FpgaBit(0, 6));
    EXPECT_TRUE(rig->FpgaBit(0, 7));
    // The sensor runs free: frames 5 ms longer than their read-out, whatever the exposure.
    const int64_t frame = rig->cam->iFrameTime;
    EXPECT_EQ(rig->Fpga(16, 3), static_cast<uint32_t>(static_cast<int64_t>((frame + 5000) / 67.5f) + 1));
    EXPECT_EQ(rig->SensorPair(0x18), 1u);
    rig->sim->ClearWriteTrace();
    ASSERT_TRUE(rig->cam->SetExp(2000000, false));
    EXPECT_EQ(rig->Fpga(16, 3), static_cast<uint32_t>(static_cast<int64_t>((frame + 5000) / 67.5f) + 1));
    ASSERT_TRUE(rig->cam->SetExp(999999, false));
    EXPECT_FALSE(rig->cam->bLongExpMode);
    EXPECT_FALSE(rig->FpgaBit(0, 6));
    EXPECT_FALSE(rig->FpgaBit(0, 7));
    // Clamped to 32 us .. 2000 s.
    rig->cam->SetExp(10, false);
    EXPECT_EQ(rig->cam->lExpTime, 32u);
    rig->cam->SetExp(5000000000ull, false);
    EXPECT_EQ(rig->cam->lExpTime, 2000000000u);
}

// The line length of each board and readout, with FPGA register 28 reading 5 (variant flag 42) or not.
TEST_F(K51Registers, LineLengthPerBoardAndVariant) {
    struct Case {
        const char *cls;
        uint8_t capability;
        bool highSpeed;
        int hwBin;  // bin with hardware binning; 0: none
        uint32_t line;
    };
    const Case cases[] = {
        {"CCameraK51MM_Pro", 3, false, 0, 1350}, {"CCameraK51MM_Pro", 5, false, 0, 693},
        {"CCameraK51MC_Duo", 5, false, 0, 779},  {"CCameraK51MC_Duo", 3, true, 0, 304},
        {"CCameraK51MM_Pro", 5, true, 0, 188},   {"CCameraK51MM_Pro", 3, false, 2, 490},
        {"CCameraK51MM_Pro", 5, false, 3, 130},  {"CCameraK51MM_Duo", 3, false, 4, 281},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " cap " + std::to_string(c.capability) + " hw " + std::to_string(c.hwBin));
        Init(c.cls, c.capability);
        if (c.highSpeed) {
            ASSERT_TRUE(rig->cam->SetHighSpeedMode(true));
        }
        if (c.hwBin) {
            ASSERT_TRUE(rig->cam->SetResolution(640, 480, c.hwBin, 0));
            ASSERT_TRUE(rig->cam->SetHardwareBin(true));
        }
        EXPECT_EQ(rig->Fpga(19, 2), c.line);
        EXPECT_EQ(rig->cam->iPkg, c.line);
        rig.reset();
    }
}

TEST_F(K51Registers, ReadoutModesAndTheirRegisters) {
    Init();
    // Normal: mode code 0, 0x0002 = 0x80, FPGA register 10 bit 0 set.
    EXPECT_EQ(rig->Sensor(0x0001), 0u);
    EXPECT_EQ(rig->Sensor(0x0002), 0x80u);
    EXPECT_EQ(rig->Sensor(0x002A), 0x0Au);
    EXPECT_TRUE(rig->FpgaBit(10, 0));
    ASSERT_TRUE(rig->cam->SetHighSpeedMode(true));
    EXPECT_EQ(rig->Sensor(0x0002), 0x54u);
    EXPECT_FALSE(rig->FpgaBit(10, 0));
    // Hardware bin wins over high speed.
    ASSERT_TRUE(rig->cam->SetResolution(1560, 1040, 2, 4));
    ASSERT_TRUE(rig->cam->SetHardwareBin(true));
    EXPECT_EQ(rig->Sensor(0x0001), 5u);
    EXPECT_EQ(rig->Sensor(0x002A), 0x04u);
    EXPECT_TRUE(rig->FpgaBit(10, 4));  // 16-bit
    EXPECT_EQ(rig->Sensor(0x1D8), 0u);
    EXPECT_EQ(rig->SensorPair(0x0A), 1040u + 2u);
    ASSERT_TRUE(rig->cam->SetResolution(1040, 688, 3, 0));
    EXPECT_EQ(rig->Sensor(0x0001), 7u);
    EXPECT_FALSE(rig->FpgaBit(10, 4));
    EXPECT_EQ(rig->Fpga(6, 2), 23u);  // the bin-3 Y offset
    EXPECT_TRUE(rig->cam->IsHardwareBinActive());
}

TEST_F(K51Registers, GainRows) {
    Init();
    struct Case {
        int gain, stored, code, conversion, digital, lowRange;
    };
    const Case cases[] = {
        {460, 460, 4030, 1, 0x00, 0},  {461, 461, 3966, 1, 0x10, 0}, {700, 700, 4030, 1, 0x40, 0},
        {-1, -1, 988, 0, 0x00, 0x11},  {-30, -25, 0, 0, 0x00, 0x11}, {800, 700, 4030, 1, 0x40, 0},
        {99, 99, 2785, 0, 0x00, 0},    {100, 100, 0, 1, 0x00, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        ASSERT_TRUE(rig->cam->SetGain(c.gain, false));
        EXPECT_EQ(rig->cam->iGain, c.stored);
        EXPECT_EQ(rig->SensorPair(0x30), static_cast<uint32_t>(c.code));
        EXPECT_EQ(rig->SensorPair(0x32), static_cast<uint32_t>(c.code));
        EXPECT_EQ(rig->Sensor(0x2F), static_cast<uint32_t>(c.conversion));
        EXPECT_EQ(rig->Sensor(0x40), static_cast<uint32_t>(c.digital));
        EXPECT_EQ(rig->Sensor(0x67F), static_cast<uint32_t>(c.lowRange));
    }
    // The simulated sensor reads the same gain back from these registers (within one code step).
    auto regs = std::make_unique<sim::RegisterFile>();
    for (int g : {-25, -1, 0, 99, 250, 460, 580, 700}) {
        SCOPED_TRACE(g);
        ASSERT_TRUE(rig->cam->SetGain(g, false));
        for (uint16_t r : {0x30, 0x31, 0x32, 0x33, 0x2F, 0x40, 0x67F}) regs->sensor[r] = rig->sim->SensorRegister(r);
        EXPECT_NEAR(sim::PersonalityFor(rig->pid)->GainDb(*regs), g / 10.0, 0.15);
    }
}

TEST_F(K51Registers, OffsetRows) {
    Init();
    ASSERT_TRUE(rig->cam->SetBrightness(240));
    EXPECT_EQ(rig->SensorPair(0x42), 2400u);
    EXPECT_EQ(rig->SensorPair(0x44), 2400u);
    EXPECT_EQ(rig->Sensor(0x42), 0x60u);
    EXPECT_EQ(rig->Sensor(0x43), 0x09u);
    ASSERT_TRUE(rig->cam->SetResolution(640, 480, 2, 0));
    ASSERT_TRUE(rig->cam->SetHardwareBin(true));
    ASSERT_TRUE(rig->cam->SetBrightness(240));
    EXPECT_EQ(rig->SensorPair(0x42), 1500u);
    EXPECT_EQ(rig->Sensor(0x42), 0xDCu);
    EXPECT_EQ(rig->Sensor(0x43), 0x05u);
}

TEST_F(K51Registers, BandwidthRange) {
    Init();
    ASSERT_TRUE(rig->cam->SetFPSPerc(30, false));
    EXPECT_EQ(rig->cam->iBandwidthPerc, 40);
    ASSERT_TRUE(rig->cam->SetFPSPerc(150, false));
    EXPECT_EQ(rig->cam->iBandwidthPerc, 100);
    // Switching automatic bandwidth on starts from the host's full rate, whatever was asked.
    ASSERT_TRUE(rig->cam->SetFPSPerc(50, true));
    EXPECT_EQ(rig->cam->iBandwidthPerc, 100);
    // A clock below 20 MHz (a saved one, before initialisation) is refused.
    rig->cam->iCMOSClk = 0;
    EXPECT_FALSE(rig->cam->SetFPSPerc(60, false));
    EXPECT_EQ(rig->cam->iBandwidthPerc, 100);
    // Its infinite (or, with no line length, undefined) line time still gives bounded values.
    rig->cam->iPkg = 0;
    EXPECT_TRUE(rig->cam->SetExp(10000, false));
    EXPECT_LE(rig->Fpga(16, 3), 0xFFFFFFu);
    rig->cam->iCMOSClk = 20000;

    // On a USB 2 host the switch to automatic bandwidth starts from 80.
    Init("CCameraK51MM_Pro", -1, false);
    ASSERT_TRUE(rig->cam->SetFPSPerc(60, false));
    ASSERT_TRUE(rig->cam->SetFPSPerc(50, true));
    EXPECT_EQ(rig->cam->iBandwidthPerc, 80);
}

TEST_F(K51Registers, RegionsAndStartPositions) {
    Init();
    CCameraBase &cam = *rig->cam;
    struct Case {
        int w, h, bin, type;
        bool hw, ok;
    };
    const Case cases[] = {
        {3124, 2088, 2, 0, false, true}, {3124, 2088, 3, 0, false, false}, {3124, 2088, 2, 0, true, false},
        {0, 480, 1, 0, false, false},    {640, 480, 5, 0, false, false},   {640, 480, 1, 5, false, false},
        {642, 480, 1, 0, false, false},  {640, 481, 1, 0, false, false},   {2147483647, 2, 2, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " bin " + std::to_string(c.bin));
        ASSERT_TRUE(cam.SetResolution(640, 480, 1, 0));
        if (c.hw) {
            ASSERT_TRUE(cam.SetResolution(640, 480, c.bin, 0));
            ASSERT_TRUE(cam.SetHardwareBin(true));
        }
        EXPECT_EQ(cam.SetResolution(c.w, c.h, c.bin, c.type), c.ok);
        ASSERT_TRUE(cam.SetHardwareBin(false));
    }

    // Always centred, then placed as the sensor can.
    ASSERT_TRUE(cam.SetResolution(1920, 1080, 1, 0));
    EXPECT_EQ(cam.iStartX, (6248 - 1920) / 2 / 16 * 16);
    EXPECT_EQ(cam.iStartY, (4176 - 1080) / 2);
    ASSERT_TRUE(cam.SetStartPos(-5, 7));
    EXPECT_EQ(cam.iStartX, 0);
    EXPECT_EQ(cam.iStartY, 6);
    EXPECT_EQ(rig->SensorPair(0x08), 6u + 25u);
    EXPECT_EQ(rig->Sensor(0xA7), 1u);
    EXPECT_EQ(rig->Fpga(2, 2), 24u);
    ASSERT_TRUE(cam.SetStartPos(6000, 4000));  // pulled back to the edge, onto the sensor's 16 columns
    EXPECT_EQ(cam.iStartX, (6248 - 1920) / 16 * 16);
    EXPECT_EQ(cam.iStartY, 4176 - 1080);
    ASSERT_TRUE(cam.SetStartPos(1000, 100));
    EXPECT_EQ(rig->SensorPair(0xA8), 992u / 16);

    ASSERT_TRUE(cam.SetResolution(640, 480, 3, 0));
    ASSERT_TRUE(cam.SetHardwareBin(true));
    ASSERT_TRUE(cam.SetStartPos(100, 11));
    EXPECT_EQ(cam.iStartY, 6);
    EXPECT_EQ(rig->SensorPair(0x08), 6u + 27u);
    EXPECT_EQ(rig->Sensor(0xA7), 0u);
    // The FPGA crops in binned columns: a start it can place exactly.
    EXPECT_EQ(cam.iStartX, 96);
    EXPECT_EQ(rig->Fpga(2, 2), 96u / 3 + 11u);
    // A start on the 16-column grid whose frame begins a column before it keeps that origin.
    ASSERT_TRUE(cam.SetStartPos(70, 11));
    EXPECT_EQ(cam.iStartX, 63);
    EXPECT_EQ(rig->Fpga(2, 2), 63u / 3 + 11u);
    // At hardware bin 4 the sensor's columns are two pixels wide.
    ASSERT_TRUE(cam.SetResolution(640, 480, 4, 0));
    ASSERT_TRUE(cam.SetStartPos(800, 40));
    EXPECT_EQ(rig->Fpga(2, 2), 800u / 2 + 18u);
    // Hardware bin asked for at bin 1 only stores the flag; bin 2 then applies it.
    ASSERT_TRUE(cam.SetHardwareBin(false));
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, 0));
    ASSERT_TRUE(cam.SetHardwareBin(true));
    EXPECT_EQ(rig->Sensor(0x0001), 0u);
    ASSERT_TRUE(cam.SetResolution(640, 480, 2, 0));
    EXPECT_EQ(rig->Sensor(0x0001), 5u);
}

TEST_F(K51Registers, InitLeavesTheSensorStoppedAndTheTemperatureCached) {
    Init();
    EXPECT_TRUE(rig->FpgaBit(0, 4));
    EXPECT_EQ(rig->Sensor(0x1EE), 5u);
    EXPECT_EQ(rig->Sensor(0x0000) & 1u, 1u);
    EXPECT_EQ(rig->cam->LogID(), static_cast<int32_t>(rig->pid));
}

// The sensor temperature is the one last measured: no request goes to the camera.
TEST(SyncModels, SensorTemperatureIsTheCachedOne) {
    TempUserFolders folders;
    SyncRig rig("CCameraK51MC_Duo");
    rig.cam->fTemperature = -12.5f;
    rig.sim->ClearRequestLog();
    EXPECT_FLOAT_EQ(rig.cam->GetSensorTempInside(), -12.5f);
    EXPECT_TRUE(rig.sim->RequestLog().empty());
}

}  // namespace
}  // namespace orq::sync::test
