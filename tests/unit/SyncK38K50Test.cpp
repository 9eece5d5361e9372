// The ORQK38 and ORQK50 classes: model constants, properties and controls through the exported
// functions, the register values of their operations (exposure, gain, offset, window, start,
// readout modes and the board variants), frames against the pattern, long exposures and faults.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "support/LogCapture.h"
#include "tests/unit/SyncTestSupport.h"

namespace orq::sync::test {
namespace {

using orq::test::Deadline;
using orq::test::HeldFor;
using orq::test::WaitUntil;

// ---- Model constants ---------------------------------------------------------------------------------

// Written from the model tables, independently of the family rows.
struct FamilyConstants {
    int maxW, maxH;
    double pixel;
    int gainMax, offsetMax, lowGain, unityGain, highGain, offLow, offUnity, offHigh, autoGainMax;
    float ePerAdu;
    // The member line is the normal readout's line length as iPkg holds it. It counts 20 to the
    // microsecond: 330 is a line of 16.5 us and 465 one of 23.25 us, the figures the exposure
    // tests work with.
    int heater, coolerType, line;
    bool highSpeed, antiDew;
    int8_t bin3[4];  // hardware-bin offset map bytes 48..51
};
// Both rows are filled by position, so a member added to FamilyConstants has to be added at the
// same place in each of them. Neighbouring int members would otherwise swap values without a
// compile error.
constexpr FamilyConstants kK38{3008, 3008, 3.76, 600, 100, 0, 100, 460, 10, 20, 70, 300, 3.18f, 1, 0, 330,
                               false, false, {1, -2, -2, -5}};
constexpr FamilyConstants kK50{6072, 4042, 5.94, 620, 120, 0, 158, 300, 5, 5, 30, 310, 6.2f, 2, 1, 465,
                               true, true, {127, 127, 127, 127}};

// One row for each camera class. The family pointer refers to one of the two constants above, so
// the classes of a family are held to the same numbers and differ only in name, cooling, colour
// and guide port.
struct ClassCase {
    const char *cls, *model, *shortName;
    bool cooled, colour, guidePort;
    const FamilyConstants *family;
};
// The constants test loops over this table and the exported-function tests take it as their
// parameters, so a new row is covered by both. The class name has to start with the seven letters
// of CCamera, because the test names are cut after them.
const ClassCase kClasses[] = {
    {"CCameraK38MC", "QVX ORQK38MC", "ORQK38MC", false, true, true, &kK38},
    {"CCameraK38MC_Pro", "QVX ORQK38MC Pro", "ORQK38MC Pro", true, true, false, &kK38},
    {"CCameraK38MM", "QVX ORQK38MM", "ORQK38MM", false, false, true, &kK38},
    {"CCameraK38MM_Pro", "QVX ORQK38MM Pro", "ORQK38MM Pro", true, false, false, &kK38},
    {"CCameraK50MC_Pro", "QVX ORQK50MC Pro", "ORQK50MC Pro", true, true, false, &kK50},
};

TEST(SyncK38K50, ClassesCarryTheirModelConstants) {
    // Declared ahead of the loop so that the folders exist before the first camera is made and
    // outlive the last one.
    TempUserFolders folders;
    for (const ClassCase &c : kClasses) {
        SCOPED_TRACE(c.cls);
        const FamilyConstants &f = *c.family;
        std::unique_ptr<CCameraBase> cam = MakeCamera(c.cls);
        ASSERT_NE(cam, nullptr);
        // Cooling is part of the class hierarchy here: a cooled model derives from CCameraCool,
        // and the cast gives null for the others. The capability flag is checked separately
        // further down and has to agree with it.
        EXPECT_EQ(dynamic_cast<CCameraCool *>(cam.get()) != nullptr, c.cooled);
        EXPECT_STREQ(cam->szModelName, c.model);
        EXPECT_STREQ(cam->szShortName, c.shortName);
        EXPECT_EQ(cam->iPID, ProductIdOfClass(c.cls));
        EXPECT_EQ(cam->iMaxWidth, f.maxW);
        EXPECT_EQ(cam->iMaxHeight, f.maxH);
        EXPECT_DOUBLE_EQ(cam->dPixelSize, f.pixel);
        EXPECT_EQ(cam->iADCBits, 14);
        orq::test::ExpectGainPresets(*cam, {.gain = 200, .gainMin = 0, .gainMax = f.gainMax, .offset = 1,
                                            .offsetMax = f.offsetMax, .lowGain = f.lowGain, .unityGain = f.unityGain,
                                            .highGain = f.highGain, .offsetLow = f.offLow, .offsetUnity = f.offUnity,
                                            .offsetHigh = f.offHigh, .autoGainMax = f.autoGainMax});
        // The unity gain is also derived from the electrons per ADU, so this ties two columns of
        // the table together: changing ePerAdu alone, without unityGain, fails either here or in
        // the presets above.
        EXPECT_EQ(cam->iUnityGain, GainFactorToGain(f.ePerAdu));
        EXPECT_FLOAT_EQ(cam->fElecPerADU, f.ePerAdu);
        EXPECT_EQ(cam->iHeaterType, f.heater);
        EXPECT_EQ(cam->iCoolerType, f.coolerType);
        // These are the values straight after construction, with no board variant read yet. The
        // register tests show iPkg moving to 244 once an ORQK38 is initialised on variant 6.
        EXPECT_EQ(cam->iPkg, f.line);
        EXPECT_EQ(cam->iBandwidthPerc, 80);
        EXPECT_TRUE(cam->bDDR);
        EXPECT_TRUE(cam->CapFlag(kCapDDR));
        EXPECT_EQ(cam->CapFlag(kCapCooler), c.cooled);
        EXPECT_EQ(cam->CapFlag(kCapGuidePort), c.guidePort);
        EXPECT_EQ(cam->CapFlag(kCapHighSpeed), f.highSpeed);
        EXPECT_EQ(cam->CapFlag(kCapAntiDewHeater), f.antiDew);
        EXPECT_FALSE(cam->CapFlag(kCapGamma));
        // The five colour flags stand or fall together: a mono class has none of them, a colour
        // class has them all.
        for (int flag : {kCapWBRed, kCapWBBlue, kCapRGB24, kCapY8, kCapColor})
            EXPECT_EQ(cam->CapFlag(flag), c.colour) << "flag " << flag;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(cam->pHwBinOffsetMap[48 + i], f.bin3[i]) << i;
        EXPECT_EQ(cam->pHwBinOffsetMap[32], 127);
    }
}

// ---- Through the exported functions ------------------------------------------------------------------

void PrintTo(const ClassCase &c, std::ostream *os) { *os << c.cls; }

// Runs its test once per row of kClasses, each time on a freshly opened camera, so that a control
// changed for one class cannot leak into the next.
class SyncK38K50Classes : public ::testing::TestWithParam<ClassCase> {};

TEST_P(SyncK38K50Classes, PropertiesControlsAndPresets) {
    const ClassCase &c = GetParam();
    const FamilyConstants &f = *c.family;
    ApiRig rig(c.cls);
    ASSERT_TRUE(rig.opened);
    EXPECT_EQ(rig.info.MaxWidth, f.maxW);
    EXPECT_EQ(rig.info.MaxHeight, f.maxH);
    EXPECT_EQ(rig.info.ADCBits, 14);
    EXPECT_EQ(rig.info.IsColor != 0, c.colour);
    EXPECT_EQ(rig.info.HasCooler != 0, c.cooled);
    EXPECT_EQ(rig.info.HasGuidePort != 0, c.guidePort);
    EXPECT_EQ(rig.info.HasTrigger, 0);
    EXPECT_EQ(rig.Offers(HighSpeedMode), f.highSpeed);
    EXPECT_EQ(rig.Offers(AntiDewHeater), f.antiDew);
    EXPECT_FALSE(rig.Offers(Gamma));

    // A fatal failure inside a helper only leaves that helper. The wrapper passes it on, so the
    // gain check below does not run after the presets have already failed.
    ASSERT_NO_FATAL_FAILURE(orq::test::ExpectReportedPresets(
        rig.id, {.lowGain = f.lowGain, .unityGain = f.unityGain, .highGain = f.highGain, .lowOffset = f.offLow,
                 .unityOffset = f.offUnity, .highOffset = f.offHigh}));
    // A value far above the range is accepted and clamped, not refused: 5000 reads back as 600 on
    // the ORQK38 classes and as 620 on the ORQK50.
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 5000, 0), Success);
    EXPECT_EQ(rig.Control(Gain), f.gainMax);
}

// Adding 7 to the class name skips CCamera, so CCameraK38MC_Pro is listed as K38MC_Pro. GoogleTest
// needs parameter names that are unique and made of letters, digits and underscores, which these
// are.
INSTANTIATE_TEST_SUITE_P(All, SyncK38K50Classes, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<ClassCase> &i) { return std::string(i.param.cls + 7); });

// FPGA variant 6 (capability flag 43) gives the two ORQK38 Pro models their high-speed readout.
TEST(SyncK38K50Api, HighSpeedOfferedOnVariantSixProBoardsOnly) {
    struct Case {
        const char *cls;
        int capability;
        bool offered;
    };
    // The last two rows each break one half of the condition: the right variant on a model that is
    // not a Pro, then a Pro on the wrong variant. Both must leave the control out.
    for (const Case &c : {Case{"CCameraK38MM_Pro", 6, true}, Case{"CCameraK38MC_Pro", 6, true},
                          Case{"CCameraK38MM", 6, false}, Case{"CCameraK38MC_Pro", 5, false}}) {
        SCOPED_TRACE(std::string(c.cls) + " cap " + std::to_string(c.capability));
        ApiRig rig(c.cls, c.capability);
        ASSERT_TRUE(rig.opened);
        EXPECT_EQ(rig.Offers(HighSpeedMode), c.offered);
    }
}

// A region whose frame would have fewer lines than the ORQK50 sensor's window is refused.
TEST(SyncK38K50Api, K50RefusesRegionsTooShortForTheSensor) {
    ApiRig rig("CCameraK50MC_Pro");
    ASSERT_TRUE(rig.opened);
    EXPECT_EQ(ORQSetROIFormat(rig.id, 64, 2, 1, RAW8), BadSize);
    EXPECT_EQ(ORQSetROIFormat(rig.id, 64, 4, 1, RAW8), Success);
    // The flag has to be set before the next two formats, because the shortest region allowed
    // depends on it. At bin 1 four lines are enough; with hardware bin 2 four binned lines are
    // refused and six accepted.
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    EXPECT_EQ(ORQSetROIFormat(rig.id, 64, 4, 2, RAW8), BadSize);
    EXPECT_EQ(ORQSetROIFormat(rig.id, 64, 6, 2, RAW8), Success);
}

// ---- Register values: ORQK38 ------------------------------------------------------------------------

class RegisterTest : public ::testing::Test {
protected:
    // Builds a fresh camera, initialises it and, when a size is given, sets that region at bin 1
    // and 8 bits. A test may call it again to change the board variant. It returns void because
    // the ASSERT macros need that.
    void Init(const char *cls, int capability = -1, int fullW = 0, int fullH = 0) {
        // Destroys the old rig before the new one is built; assigning alone would have both alive
        // at once. References taken to the old camera are dead from here on.
        rig.reset();
        rig = std::make_unique<SyncRig>(cls, capability);
        ASSERT_TRUE(rig->cam->InitCamera());
        if (fullW) {
            ASSERT_TRUE(rig->cam->SetResolution(fullW, fullH, 1, 0));
        }
    }
    // Members are destroyed in reverse order, so with the folders declared first the camera is
    // gone before they are.
    TempUserFolders folders;
    std::unique_ptr<SyncRig> rig;
};

class K38Registers : public RegisterTest {
protected:
    // Starts from the whole sensor, 3008 x 3008, so the line counts in the tests can be worked out
    // from one known frame height.
    void Init(const char *cls = "CCameraK38MM_Pro", int capability = -1) { RegisterTest::Init(cls, capability, 3008, 3008); }
};

// Normal readout without variant 6, full frame, 8 bits: line 330 (16.5 us), VMAX 3008 + 40.
TEST_F(K38Registers, ExposureAtFullFrame) {
    Init();
    CCameraBase &cam = *rig->cam;
    EXPECT_EQ(rig->Fpga(19, 2), 330u);
    ASSERT_TRUE(cam.SetExp(10000, false));
    EXPECT_EQ(rig->Fpga(16, 3), 3048u);
    // The value comes from the frame's 3048 lines: 10000 / 16.5 gives 606 whole lines of exposure,
    // and 3048 - 606 - 4 = 2438, which is sent halved.
    EXPECT_EQ(rig->SensorPair(0x016), 1219u);  // SSH1 2438 in pairs of lines
    EXPECT_EQ(cam.iExpLines, 606);
    EXPECT_NEAR(cam.fMaxFPS, 19.88f, 0.01f);
    // 3048 lines of 16.5 us make 50292 us, and the frame rate above is one second divided by it.
    EXPECT_EQ(cam.iFrameTime, 50292);
    // As long as the frame: SSH1 at 4, sent as 2; the longest exposure of the frame.
    ASSERT_TRUE(cam.SetExp(50292, false));
    // 50292 us is all 3048 lines, so the subtraction would give -4. The start is held at 4
    // instead, and the exposure that remains is 3048 - 4 - 4 = 3040 lines.
    EXPECT_EQ(rig->SensorPair(0x016), 2u);
    EXPECT_EQ(cam.iExpLines, 3040);
    // Long exposure: frames 10 ms longer than their read-out.
    rig->sim->ClearWriteTrace();
    ASSERT_TRUE(cam.SetExp(1000000, false));
    EXPECT_TRUE(cam.bLongExpMode);
    EXPECT_TRUE(rig->FpgaBit(0, 6));
    EXPECT_TRUE(rig->FpgaBit(0, 7));
    // The frame time plus 10000 us is 60292 us, or 3654 whole lines of 16.5 us, and 4 more lines
    // make 3658. The start stays at its lowest value, 2 in pairs.
    EXPECT_EQ(rig->Fpga(16, 3), 3658u);
    EXPECT_EQ(rig->SensorPair(0x016), 2u);
    rig->sim->ClearWriteTrace();
    ASSERT_TRUE(cam.SetExp(1000000, false));  // already in the mode: register 0 untouched
    for (const auto &w : rig->sim->WriteTrace()) EXPECT_FALSE(w.space == sim::RegisterSpace::Fpga && w.reg == 0);
    // One microsecond under the boundary: the long mode begins at exactly 1000000 us, and dropping
    // below it has to clear both bits again.
    ASSERT_TRUE(cam.SetExp(999999, false));
    EXPECT_FALSE(cam.bLongExpMode);
    EXPECT_FALSE(rig->FpgaBit(0, 6));
    EXPECT_FALSE(rig->FpgaBit(0, 7));
    // Times under the shortest exposure are raised to it, so 20 us is stored as 32 us.
    cam.SetExp(20, false);
    EXPECT_EQ(cam.lExpTime, 32u);
    // Variant 6 runs the shorter normal line.
    Init("CCameraK38MC", 6);
    // Read through rig, since the second Init replaced the camera that cam referred to. This model
    // gets the shorter line on variant 6 although the HighSpeedMode control is offered on the Pro
    // models only.
    EXPECT_EQ(rig->Fpga(19, 2), 244u);
    EXPECT_EQ(rig->cam->iPkg, 244);
    Init("CCameraK38MC", 5);  // variant 5 is not this family's
    EXPECT_EQ(rig->Fpga(19, 2), 330u);
}

TEST_F(K38Registers, GainAndOffsetRows) {
    Init();
    CCameraBase &cam = *rig->cam;
    struct Case {
        int gain, stored, code, digital, r2D, r4D, r1C3, r1C5;
    };
    // The codes fit 4095 - 4095 x 10^(-g/200), cut to an integer. Gain 99 gives 2785. From 100 on,
    // g counts from 0 again, so 460 uses 360 and gives 4030. Above 460 each digital step of 0x10
    // takes 60 off g: 461 uses 301 and gives 3966, and 600 uses 500 - 180 = 320 and gives 3992.
    // Gains outside 0 to 600 are clamped first.
    const Case cases[] = {
        {100, 100, 0, 0x00, 0x01, 0x08, 0x12, 0x12},   {99, 99, 2785, 0x00, 0x04, 0x0A, 0x12, 0x12},
        {460, 460, 4030, 0x00, 0x05, 0x0C, 0x21, 0x2B}, {461, 461, 3966, 0x10, 0x05, 0x0C, 0x21, 0x2B},
        {520, 520, 4030, 0x10, 0x05, 0x0C, 0x21, 0x2B}, {600, 600, 3992, 0x30, 0x05, 0x0C, 0x21, 0x2B},
        {700, 600, 3992, 0x30, 0x05, 0x0C, 0x21, 0x2B}, {-5, 0, 0, 0x00, 0x00, 0x08, 0x12, 0x12},
        {200, 200, 2800, 0x00, 0x05, 0x0A, 0x12, 0x12}, {279, 279, 3573, 0x00, 0x05, 0x0A, 0x12, 0x12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        // Cleared for each gain, so that the order check at the end of the loop sees the writes of
        // this one call and nothing earlier.
        rig->sim->ClearWriteTrace();
        ASSERT_TRUE(cam.SetGain(c.gain, false));
        EXPECT_EQ(cam.iGain, c.stored);
        EXPECT_EQ(rig->SensorPair(0x030), static_cast<uint32_t>(c.code));
        EXPECT_EQ(rig->Sensor(0x03E), static_cast<uint32_t>(c.digital));
        EXPECT_EQ(rig->Sensor(0x02D), static_cast<uint32_t>(c.r2D));
        EXPECT_EQ(rig->Sensor(0x04D), static_cast<uint32_t>(c.r4D));
        EXPECT_EQ(rig->Sensor(0x1C3), static_cast<uint32_t>(c.r1C3));
        EXPECT_EQ(rig->Sensor(0x1C4), static_cast<uint32_t>(c.r1C3));
        EXPECT_EQ(rig->Sensor(0x1C5), static_cast<uint32_t>(c.r1C5));
        EXPECT_EQ(rig->Sensor(0x1C6), static_cast<uint32_t>(c.r1C5));
        // The whole list is compared, so a missing, repeated, additional or reordered sensor write
        // fails even when the final register values are right.
        std::vector<uint16_t> order;
        for (const Write &w : rig->SensorWrites()) order.push_back(w.first);
        EXPECT_EQ(order, (std::vector<uint16_t>{0x030, 0x031, 0x03E, 0x02D, 0x04D, 0x1C3, 0x1C4, 0x1C5, 0x1C6}));
    }
    // The gains cover both ends of the range and both sides of the switch at 100, where the code
    // falls back to 0.
    ExpectSimReadsGain(*rig, {0, 60, 99, 100, 250, 460, 600}, {0x030, 0x031, 0x02D, 0x03E});
    ASSERT_TRUE(cam.SetBrightness(100));
    // Offset 100 is sent as 1000, ten times the value, low byte 0xE8 first and 0x03 after it. Both
    // register pairs take the same number.
    for (uint16_t r : {0x040, 0x042}) {
        EXPECT_EQ(rig->Sensor(r), 0xE8u);
        EXPECT_EQ(rig->Sensor(static_cast<uint16_t>(r + 1)), 0x03u);
    }
}

TEST_F(K38Registers, RegionsAndStartPositions) {
    Init();
    CCameraBase &cam = *rig->cam;
    EXPECT_FALSE(cam.SetResolution(1004, 1000, 1, 0));  // width not a multiple of 8
    // 1504 binned pixels at bin 2 cover all 3008 columns and rows, so there is no room for a start
    // other than 0, 0.
    ASSERT_TRUE(cam.SetResolution(1504, 1504, 2, 0));
    EXPECT_EQ(cam.iStartX, 0);
    EXPECT_EQ(cam.iStartY, 0);
    ASSERT_TRUE(cam.SetHardwareBin(false));

    // Normal readout: the sensor places its start X in 16-column steps, and that is the start kept.
    ASSERT_TRUE(cam.SetResolution(1504, 1504, 1, 0));
    // Column 7 falls to 0 on the 16-column grid, while row 7 only has to be even and becomes 6.
    ASSERT_TRUE(cam.SetStartPos(7, 7));
    EXPECT_EQ(cam.iStartX, 0);
    EXPECT_EQ(cam.iStartY, 6);
    ASSERT_TRUE(cam.SetStartPos(100, 8));
    EXPECT_EQ(cam.iStartX, 96);
    // The start X goes out in units of 16 columns, 96 / 16 = 6. In this readout the FPGA crops
    // nothing, hence the 0 in its register 2 below.
    EXPECT_EQ(rig->SensorPair(0x0A6), 6u);
    EXPECT_EQ(rig->SensorPair(0x006), 8u + 15u);
    EXPECT_EQ(rig->Fpga(2, 2), 0u);
    EXPECT_EQ(rig->Fpga(6, 2), 33u);
    ASSERT_TRUE(cam.SetStartPos(3000, 3000));  // pulled back to the sensor's edge
    EXPECT_EQ(cam.iStartX, 1504);
    EXPECT_EQ(cam.iStartY, 1504);
    ASSERT_TRUE(cam.SetResolution(1000, 1000, 1, 0));
    ASSERT_TRUE(cam.SetStartPos(3000, 3000));  // the edge, then the sensor's step
    // The clamp comes first and the grid second: 3008 - 1000 = 2008 is the last start that fits,
    // and the 16-column step below it is 2000. Row 2008 is already even and stays.
    EXPECT_EQ(cam.iStartX, 2000);
    EXPECT_EQ(cam.iStartY, 2008);
    // A full frame leaves no room to move, so any start asked for is pulled back to 0, 0.
    ASSERT_TRUE(cam.SetResolution(3008, 3008, 1, 0));
    ASSERT_TRUE(cam.SetStartPos(100, 100));
    EXPECT_EQ(cam.iStartX, 0);
    EXPECT_EQ(cam.iStartY, 0);

    // Hardware bin: the FPGA crops in binned columns, rows start 11 lines in.
    struct Case {
        int w, h, bin;
        uint32_t mode, line, startLine, crop;
        int startX, startY;  // the start row on a multiple of the bin
        uint32_t windowLines;
    };
    // The window is the unbinned height plus 2 lines for bin 2, as in 700 + 2, and plus 5 for bin
    // 3. Bin 4 shares mode, line and crop with bin 2: 100 / 2 = 50 columns and 300 x 2 + 2 = 602
    // lines. Row 51 becomes 48 at bin 3 although 51 is a multiple of 3, so the row kept is even as
    // well.
    const Case cases[] = {
        {1000, 700, 2, 0x84, 220, 19, 50, 100, 50, 702},
        {800, 600, 3, 0x88, 190, 21, 33, 99, 48, 605},
        {400, 300, 4, 0x84, 220, 19, 50, 100, 48, 602},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bin);
        // Turning the flag off, setting the region and turning it on again makes each row pass
        // through the switch into hardware binning. The start is set last, because its grid and
        // the crop depend on the bin in force.
        ASSERT_TRUE(cam.SetHardwareBin(false));
        ASSERT_TRUE(cam.SetResolution(c.w, c.h, c.bin, 0));
        ASSERT_TRUE(cam.SetHardwareBin(true));
        ASSERT_TRUE(cam.SetStartPos(100, 51));
        EXPECT_EQ(rig->Sensor(0x001), c.mode);
        EXPECT_EQ(rig->Fpga(19, 2), c.line);
        EXPECT_EQ(rig->Fpga(6, 2), c.startLine);
        EXPECT_EQ(cam.iStartX, c.startX);
        EXPECT_EQ(cam.iStartY, c.startY);
        EXPECT_EQ(rig->Fpga(2, 2), c.crop);
        // The row offset belongs to the readout: 11 lines here, against 15 in the normal readout
        // above.
        EXPECT_EQ(rig->SensorPair(0x006), static_cast<uint32_t>(c.startY) + 11u);
        EXPECT_EQ(rig->SensorPair(0x008), c.windowLines);
        EXPECT_FALSE(rig->FpgaBit(10, 0));
        EXPECT_TRUE(cam.IsHardwareBinActive());
    }
    // Hardware bin 3: starts in steps of 4 columns, the FPGA crops start X / 3 binned columns, and
    // the start kept is where the frame really begins (the crop times 3), as the start reported
    // in binned pixels shows.
    const struct {
        int x;
        int32_t startX;
        uint32_t crop;
    } bin3Starts[] = {{8, 6, 2}, {12, 12, 4}, {22, 18, 6}, {100, 99, 33}};
    ASSERT_TRUE(cam.SetResolution(800, 600, 3, 0));
    // For 22 the 4-column grid gives 20, the crop is 20 / 3 = 6 binned columns, and 6 x 3 = 18 is
    // the start kept. 12 lies on both grids and comes back unchanged.
    for (const auto &b : bin3Starts) {
        SCOPED_TRACE(b.x);
        ASSERT_TRUE(cam.SetStartPos(b.x, 8));
        EXPECT_EQ(cam.iStartX, b.startX);
        EXPECT_EQ(rig->Fpga(2, 2), b.crop);
        EXPECT_EQ(cam.iStartX / cam.iBin, static_cast<int32_t>(b.crop));
        EXPECT_EQ(cam.iStartY / cam.iBin, 2);
    }
    // Hardware bin 2 sends SSH1 in lines, not pairs.
    ASSERT_TRUE(cam.SetResolution(1000, 700, 2, 0));
    ASSERT_TRUE(cam.SetExp(5000, false));
    // The line is 220, or 11 us, and the frame has 700 + 22 lines. 5000 us are 454 lines, so the
    // value is 722 - 454 - 4 = 264, with no halving.
    EXPECT_EQ(rig->SensorPair(0x016), static_cast<uint32_t>(700 + 22 - static_cast<int64_t>(5000 / 11.0f) - 4));
    // With the flag set, an odd height at bin 3 is refused.
    EXPECT_FALSE(cam.SetResolution(1000, 999, 3, 0));
}

TEST_F(K38Registers, HighSpeedOnlyOnVariantSix) {
    // Without variant 6 the flag is only stored: nothing is written, and the next readout change
    // still loads the normal readout, with the FPGA told the same.
    Init();
    CCameraBase &cam = *rig->cam;
    // Removes the writes made by Init, so an empty trace afterwards means that setting the flag
    // itself wrote nothing.
    rig->sim->ClearWriteTrace();
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_TRUE(cam.bHighSpeed);
    EXPECT_TRUE(rig->sim->WriteTrace().empty());
    ASSERT_TRUE(cam.SetResolution(640, 480, 2, 0));
    EXPECT_EQ(rig->Sensor(0x001), 0x40u);
    EXPECT_TRUE(rig->FpgaBit(10, 0));
    EXPECT_EQ(rig->Fpga(19, 2), 330u);

    // Variant 6: the high-speed table and line at once; not while the output is 16-bit.
    Init("CCameraK38MM_Pro", 6);
    // A new reference, because Init destroyed the camera behind cam.
    CCameraBase &fast = *rig->cam;
    EXPECT_EQ(rig->Sensor(0x133), 0x8Cu);  // the start-up table's variant
    EXPECT_EQ(rig->Sensor(0x368), 0xE0u);
    ASSERT_TRUE(fast.SetHighSpeedMode(true));
    EXPECT_EQ(rig->Sensor(0x001), 0x80u);
    EXPECT_EQ(rig->Fpga(19, 2), 162u);
    EXPECT_EQ(rig->Fpga(6, 2), 27u);
    EXPECT_FALSE(rig->FpgaBit(10, 0));
    ASSERT_TRUE(fast.SetHighSpeedMode(false));
    EXPECT_EQ(rig->Sensor(0x001), 0x40u);
    EXPECT_EQ(rig->Fpga(19, 2), 244u);
    // 16-bit output keeps the normal table on this family even with variant 6 and the flag set.
    // The ORQK50 differs: StartsBinsAndReadouts expects its high-speed table at 16 bits.
    ASSERT_TRUE(fast.SetResolution(640, 480, 1, kImg16Bit));
    ASSERT_TRUE(fast.SetHighSpeedMode(true));
    EXPECT_EQ(rig->Sensor(0x001), 0x40u);
}

TEST_F(K38Registers, InitPlaysTheTablesAndLeavesTheSensorStopped) {
    Init();
    // The start-up values without variant 6. HighSpeedOnlyOnVariantSix expects 0x8C and 0xE0 in
    // the same two registers, so the pair shows which form of the table was played.
    EXPECT_EQ(rig->Sensor(0x133), 0x8Du);
    EXPECT_EQ(rig->Sensor(0x368), 0xE1u);
    EXPECT_EQ(rig->Sensor(0x001), 0x40u);
    EXPECT_EQ(rig->Sensor(0x120), 0xBCu);  // from the preamble
    EXPECT_TRUE(rig->FpgaBit(0, 4));
    EXPECT_EQ(rig->Sensor(0x000), 1u);
    EXPECT_TRUE(rig->FpgaBit(10, 0));
}

// ---- Register values: ORQK50 ------------------------------------------------------------------------

class K50Registers : public RegisterTest {
protected:
    // Starts from the full 6072 x 4042 frame. The class is fixed, as the table has one model of
    // this family, and only the board variant can be chosen.
    void Init(int capability = -1) { RegisterTest::Init("CCameraK50MC_Pro", capability, 6072, 4042); }
};

// Normal readout without variant 5, full frame, 8 bits: line 465 (23.25 us), VMAX 4042 + 74.
TEST_F(K50Registers, ExposureAndWindowAtFullFrame) {
    Init();
    CCameraBase &cam = *rig->cam;
    EXPECT_EQ(rig->Fpga(19, 2), 465u);
    ASSERT_TRUE(cam.SetExp(10000, false));
    EXPECT_EQ(rig->Fpga(16, 3), 4116u);
    // 10000 / 23.25 gives 430 whole lines, and (4116 - 430 - 6) / 2 = 1840. The margin is 6 lines
    // here, where the ORQK38 keeps 4.
    EXPECT_EQ(rig->SensorPair(0x005), 1840u);
    EXPECT_EQ(cam.iExpLines, 430);
    EXPECT_NEAR(cam.fMaxFPS, 10.45f, 0.01f);
    // At bin 1 the sensor takes half the frame's lines, 4042 / 2 = 2021, while the FPGA is given
    // the full count.
    EXPECT_EQ(rig->SensorPair(0x024), 2021u);
    EXPECT_EQ(rig->Fpga(8, 2), 4042u);
    ASSERT_TRUE(cam.SetExp(1000000, false));
    // The frame time is 4116 x 23.25 = 95697 us. With 10000 us added that is 4546 whole lines, and
    // 6 more make 4552. The sensor's value below is the smallest one, 6 lines sent as 3 pairs.
    EXPECT_EQ(rig->Fpga(16, 3), static_cast<uint32_t>(static_cast<int64_t>((cam.iFrameTime + 10000) / 23.25f) + 6));
    EXPECT_EQ(rig->SensorPair(0x005), 3u);

    // Hardware bin 2: the sensor's window in pairs of lines plus 7, the frame's lines to the FPGA.
    ASSERT_TRUE(cam.SetResolution(3032, 2020, 2, 0));
    ASSERT_TRUE(cam.SetHardwareBin(true));
    EXPECT_EQ(rig->SensorPair(0x024), 1017u);
    EXPECT_EQ(rig->Fpga(8, 2), 2020u);
    EXPECT_EQ(rig->Sensor(0x001), 0x39u);
    EXPECT_EQ(rig->Fpga(19, 2), 240u);
    EXPECT_EQ(rig->Fpga(6, 2), 43u);
    ASSERT_TRUE(cam.SetExp(10000, false));
    // The binned line is 240, or 12 us, so 10000 us are 833 lines. (2094 - 833 - 6) / 2 is 627.5
    // and is cut to 627.
    EXPECT_EQ(rig->SensorPair(0x005), static_cast<uint32_t>((2020 + 74 - static_cast<int64_t>(10000 / 12.0f) - 6) / 2));

    // Variant 5: shorter lines in every readout.
    Init(5);
    EXPECT_EQ(rig->Fpga(19, 2), 275u);
    ASSERT_TRUE(rig->cam->SetHighSpeedMode(true));
    EXPECT_EQ(rig->Fpga(19, 2), 207u);
    Init(6);  // variant 6 is not this family's
    EXPECT_EQ(rig->Fpga(19, 2), 465u);
}

TEST_F(K50Registers, GainAndOffsetRows) {
    Init();
    CCameraBase &cam = *rig->cam;
    struct Case {
        int gain, stored, conversion, code, digital;
    };
    // The codes fit the same curve as on the ORQK38, 4095 - 4095 x 10^(-g/200), with other switch
    // points. At 140 the conversion register turns to 1 and g restarts at 0, so 440 uses 300 and
    // gives 3965. Above 440 each digital step takes off 60: 441 uses 241 and gives 3839, and 620
    // uses 480 - 180 = 300.
    const Case cases[] = {
        {139, 139, 0, 3268, 0x00}, {140, 140, 1, 0, 0x00},    {440, 440, 1, 3965, 0x00},
        {441, 441, 1, 3839, 0x10}, {620, 620, 1, 3965, 0x30}, {700, 620, 1, 3965, 0x30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        ASSERT_TRUE(cam.SetGain(c.gain, false));
        EXPECT_EQ(cam.iGain, c.stored);
        EXPECT_EQ(rig->Sensor(0x5E1), static_cast<uint32_t>(c.conversion));
        EXPECT_EQ(rig->SensorPair(0x03D), static_cast<uint32_t>(c.code));
        // The same code goes to two register pairs; a gain change that reached only one of them
        // would fail here.
        EXPECT_EQ(rig->SensorPair(0x03F), static_cast<uint32_t>(c.code));
        EXPECT_EQ(rig->Sensor(0x055), static_cast<uint32_t>(c.digital));
    }
    ExpectSimReadsGain(*rig, {0, 139, 140, 300, 440, 500, 620}, {0x03D, 0x03E, 0x5E1, 0x055});
    ASSERT_TRUE(cam.SetBrightness(120));
    // Offset 120 is sent as 960, eight times the value, which is 0x03C0 with the low byte first.
    // The ORQK38 multiplies by ten.
    EXPECT_EQ(rig->Sensor(0x05C), 0xC0u);
    EXPECT_EQ(rig->Sensor(0x05D), 0x03u);
}

TEST_F(K50Registers, StartsBinsAndReadouts) {
    Init();
    CCameraBase &cam = *rig->cam;
    ASSERT_TRUE(cam.SetResolution(1024, 1024, 1, 0));
    ASSERT_TRUE(cam.SetStartPos(100, 51));
    EXPECT_EQ(cam.iStartX, 100);
    EXPECT_EQ(cam.iStartY, 50);
    // Unlike the ORQK38, the column start is placed by the FPGA in this readout, as start X plus
    // 4, so column 100 is kept as asked. The hardware-binned crop below is 100 / 2 + 4 = 54.
    EXPECT_EQ(rig->Fpga(2, 2), 104u);
    EXPECT_EQ(rig->SensorPair(0x022), 50u + 59u);
    ASSERT_TRUE(cam.SetResolution(1024, 1024, 2, 0));
    ASSERT_TRUE(cam.SetHardwareBin(true));
    ASSERT_TRUE(cam.SetStartPos(100, 51));
    EXPECT_EQ(rig->Fpga(2, 2), 54u);
    // The camera's binned frame is a mosaic: its start stays on an even binned row.
    EXPECT_EQ(rig->SensorPair(0x022), 48u + 61u);
    EXPECT_TRUE(cam.IsHardwareBinActive());

    // Bin 3 is the software's: the normal readout, a full-resolution frame.
    ASSERT_TRUE(cam.SetResolution(1000, 800, 3, 0));
    EXPECT_EQ(rig->Sensor(0x001), 0x29u);
    EXPECT_FALSE(cam.IsHardwareBinActive());
    // The region is given in binned pixels, so 1000 x 800 at bin 3 is read as 3000 x 2400, one
    // byte for each pixel.
    EXPECT_EQ(cam.GetFrameBytes(), 3000 * 2400);
    EXPECT_EQ(rig->Fpga(4, 2), 3000u);
    EXPECT_TRUE(rig->FpgaBit(10, 0));
    ASSERT_TRUE(cam.SetHardwareBin(false));
    ASSERT_TRUE(cam.SetHardwareBin(true));  // at bin 3 only stored
    EXPECT_EQ(rig->Sensor(0x001), 0x29u);

    // High speed at 16 bits loads at once.
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, kImg16Bit));
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_EQ(rig->Sensor(0x001), 0x2Au);
    EXPECT_EQ(rig->Fpga(19, 2), 360u);
    EXPECT_FALSE(rig->FpgaBit(10, 0));
    EXPECT_TRUE(rig->FpgaBit(10, 4));

    // Hardware bin refused while the region is too short for the binned window.
    ASSERT_TRUE(cam.SetHardwareBin(false));
    ASSERT_TRUE(cam.SetResolution(16, 4, 2, 0));
    // A refused change must leave the flag as it was. Were it stored anyway, the next readout
    // change would load the binned mode for a region that cannot fill its window.
    EXPECT_FALSE(cam.SetHardwareBin(true));
    EXPECT_FALSE(cam.bHardwareBin);
}

TEST_F(K50Registers, InitEndsWithTheStreamStopped) {
    Init();
    EXPECT_EQ(rig->Sensor(0x0CA), 0u);
    EXPECT_EQ(rig->Sensor(0x0C5), 3u);
    EXPECT_EQ(rig->Sensor(0x0C6), 1u);
    EXPECT_EQ(rig->Sensor(0x000), 5u);
    EXPECT_TRUE(rig->FpgaBit(0, 4));
    EXPECT_EQ(rig->Sensor(0x0DB), 0xBCu);  // from the common table
}

// ---- Frames against the pattern ---------------------------------------------------------------------

struct FrameCase {
    const char *name, *cls;
    orq::test::Shot shot;
    int startX, startY;  // output pixels, as ORQSetStartPos takes them
};
// GoogleTest finds this by the argument's type and prints the case name when a test fails; without
// it the struct would be dumped as raw bytes.
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

// The ORQK50 bins 2 x 2 only: bin 3 under the hardware-bin flag is the software's.
orq::test::Shot K50Shot(int width, int height, int bin, int type, bool hardwareBin) {
    return orq::test::Shot{width, height, bin, type, hardwareBin, FlipNone, true, false};
}

class SyncK38K50Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SyncK38K50Frames, FollowThePattern) {
    const FrameCase &c = GetParam();
    ApiRig rig(c.cls);
    ASSERT_TRUE(rig.opened);
    // The start is given in output pixels and may be one the sensor cannot place. In the unplaced
    // case, 1004, 77 at bin 1 falls to column 992 on the 16-column grid and to the even row 76.
    ExpectSnapFollowsPattern(rig, c.shot, c.startX, c.startY);
}

INSTANTIATE_TEST_SUITE_P(
    All, SyncK38K50Frames,
    ::testing::Values(
        FrameCase{"K38MonoBin1Raw8", "CCameraK38MM", SyncShot(320, 240, 1, RAW8, false), 64, 30},
        // A start the sensor cannot place: the one it places is reported and the frame has it.
        FrameCase{"K38MonoBin1Unplaced", "CCameraK38MM_Pro", SyncShot(320, 240, 1, RAW16, false), 1004, 77},
        FrameCase{"K38MonoBin2Soft", "CCameraK38MM_Pro", SyncShot(320, 240, 2, RAW8, false), 32, 16},
        FrameCase{"K38MonoBin2Hardware", "CCameraK38MM", SyncShot(320, 240, 2, RAW16, true), 48, 20},
        FrameCase{"K38MonoBin3Soft", "CCameraK38MM", SyncShot(240, 160, 3, RAW8, false), 16, 12},
        FrameCase{"K38MonoBin3Hardware", "CCameraK38MM_Pro", SyncShot(240, 160, 3, RAW8, true), 32, 12},
        // Column 9 asked: 8 on the start grid, so the FPGA crops two binned columns.
        FrameCase{"K38MonoBin3HardwareOffGrid", "CCameraK38MM", SyncShot(240, 160, 3, RAW8, true), 3, 4},
        FrameCase{"K38MonoBin4Soft", "CCameraK38MM", SyncShot(160, 120, 4, RAW8, false), 8, 6},
        FrameCase{"K38MonoBin4Hardware", "CCameraK38MM_Pro", SyncShot(160, 120, 4, RAW16, true), 25, 10},
        FrameCase{"K38ColourBin1Raw8", "CCameraK38MC", SyncShot(320, 240, 1, RAW8, false), 128, 64},
        FrameCase{"K38ColourBin2HardwareRaw16", "CCameraK38MC_Pro", SyncShot(320, 240, 2, RAW16, true), 48, 24},
        FrameCase{"K38ColourBin3HardwareRaw8", "CCameraK38MC", SyncShot(240, 160, 3, RAW8, true), 32, 10},
        FrameCase{"K38ColourBin4HardwareRaw8", "CCameraK38MC_Pro", SyncShot(160, 120, 4, RAW8, true), 40, 20},
        FrameCase{"K38ColourBin2SoftRgb24", "CCameraK38MC", SyncShot(320, 240, 2, RGB24, false), 0, 0},
        FrameCase{"K50Bin1Raw8", "CCameraK50MC_Pro", K50Shot(320, 240, 1, RAW8, false), 128, 64},
        FrameCase{"K50Bin1Raw16", "CCameraK50MC_Pro", K50Shot(320, 240, 1, RAW16, false), 1000, 900},
        FrameCase{"K50Bin2Soft", "CCameraK50MC_Pro", K50Shot(320, 240, 2, RAW16, false), 32, 16},
        FrameCase{"K50Bin2Hardware", "CCameraK50MC_Pro", K50Shot(320, 240, 2, RAW8, true), 48, 24},
        FrameCase{"K50Bin3FlagIsSoftware", "CCameraK50MC_Pro", K50Shot(240, 160, 3, RAW8, true), 32, 10},
        FrameCase{"K50Bin4Soft", "CCameraK50MC_Pro", K50Shot(160, 120, 4, RAW8, false), 8, 6},
        FrameCase{"K50Bin4Hardware", "CCameraK50MC_Pro", K50Shot(160, 120, 4, RAW16, true), 40, 20},
        FrameCase{"K50Bin1Y8", "CCameraK50MC_Pro", K50Shot(320, 240, 1, Y8, false), 256, 128}),
    [](const ::testing::TestParamInfo<FrameCase> &i) { return std::string(i.param.name); });

// ---- Long exposures ----------------------------------------------------------------------------------

// Milliseconds from the first write of FPGA register 11 (the exposure's start) to each write
// that matches.
template <class Match>
std::vector<uint32_t> MsAfterExposureStart(const sim::SimCamera &cam, Match match) {
    // The trace is copied once, so the loop works on one fixed set of writes. If register 11 is
    // never written the result is empty, which is why callers check the size before using front().
    const auto trace = cam.WriteTrace();
    std::chrono::steady_clock::time_point start{};
    bool started = false;
    std::vector<uint32_t> v;
    for (const auto &w : trace) {
        // Only the first write of register 11 sets the start; later ones, such as the write that
        // clears the exposure bit, are measured against it. Matching writes before it are left
        // out, and the starting write itself can match, at 0 ms.
        if (!started && w.space == sim::RegisterSpace::Fpga && w.reg == 11) {
            start = w.time;
            started = true;
        }
        if (started && match(w))
            v.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(w.time - start).count()));
    }
    return v;
}

int StatusReads(const sim::SimCamera &cam) {
    int n = 0;
    // Each comparison adds 1 or 0. Both the request and its value have to match, so that other
    // uses of the same request are not counted.
    for (const auto &r : cam.RequestLog()) n += r.request == 0xBC && r.value == 35;
    return n;
}

// 1500 ms: the status is read afresh before the pulses; the marks come 200, 400 and 600 ms in and
// the exposure bit is cleared 1500 ms after it was set, the two closing pauses counted in.
TEST(SyncK38Long, SnapOf1500MsIsSynchronisedAndTimed) {
    // Constructed before the rig, so it records from the opening of the camera and is still there
    // when the rig is torn down.
    orq::test::LogCapture log;
    ApiRig rig("CCameraK38MM_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1500000));
    // Opening the camera and setting the region also produce writes and requests. Clearing both
    // records here leaves only those of the exposure to be counted and timed.
    rig.sim->ClearWriteTrace();
    rig.sim->ClearRequestLog();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(10000), EXP_SUCCESS);
    std::vector<uint8_t> image(320 * 240);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);

    const uint32_t pulses = rig.sim->Stats().syncPulses;
    EXPECT_LE(pulses, 5u);
    // One status read comes before the first pulse and one follows each pulse, so two pulses mean
    // three reads.
    EXPECT_EQ(StatusReads(*rig.sim), static_cast<int>(pulses) + 1);
    EXPECT_EQ(log.Count("[WorkingFunc]: wait:1000\n"), 1u);
    const auto hold = MsAfterExposureStart(*rig.sim, [](const sim::RegisterWrite &w) {
        return w.space == sim::RegisterSpace::Sensor8 && w.reg == 0x19E && w.value == 5;
    });
    ASSERT_GE(hold.size(), 1u);
    // The mark is due at 200 ms, and 10 ms are allowed for timing. There is no upper limit,
    // because a busy host can only make it later; the 400 ms mark below is treated the same way.
    EXPECT_GE(hold.front(), 190u);
    const auto longPhase = MsAfterExposureStart(*rig.sim, [](const sim::RegisterWrite &w) {
        return w.space == sim::RegisterSpace::Fpga && w.reg == 25 && (w.value & 1);
    });
    ASSERT_EQ(longPhase.size(), 1u);
    EXPECT_GE(longPhase.front(), 390u);
    // The first write of register 11 sets the bit and so does not match. The first match is the
    // write that ends the exposure, and its time is the length of the exposure.
    const auto expBit = MsAfterExposureStart(*rig.sim, [](const sim::RegisterWrite &w) {
        return w.space == sim::RegisterSpace::Fpga && w.reg == 11 && (w.value & 1) == 0;
    });
    ASSERT_GE(expBit.size(), 1u);
    EXPECT_TRUE(HeldFor(expBit.front(), 1500, orq::test::GateHostDelayMs(*rig.sim)));
}

// At the thread's start the ORQK38 gives the sensor 100 ms between the stream stop and start.
TEST(SyncK38Capture, StreamStartWaitsAtTheThreadStart) {
    ApiRig rig("CCameraK38MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1000));
    rig.sim->ClearRequestLog();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
    std::chrono::steady_clock::time_point stop{}, start{};
    // The two flags pick the first stop request and then the first start after it. A start logged
    // before any stop is passed over, since its distance would say nothing about the pause.
    bool stopped = false, started = false;
    for (const auto &r : rig.sim->RequestLog()) {
        if (!stopped && r.request == 0xAA) {
            stop = r.time;
            stopped = true;
        } else if (stopped && !started && r.request == 0xA9) {
            start = r.time;
            started = true;
        }
    }
    ASSERT_TRUE(started);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(start - stop).count(), 100);
}

TEST(SyncK38Long, SyncThatNeverComesFailsAfterFivePulses) {
    for (const char *cls : {"CCameraK38MC", "CCameraK50MC_Pro"}) {
        SCOPED_TRACE(cls);
        orq::test::LogCapture log;
        ApiRig rig(cls);
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
        // One pulse more than the five the sequence will try, so the camera never reports itself
        // synchronised and the exposure has to give up without a frame.
        rig.sim->SetSyncPulsesNeeded(6);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        EXPECT_EQ(rig.WaitSnap(8000), EXP_FAILED);
        EXPECT_EQ(rig.sim->Stats().syncPulses, 5u);
        EXPECT_EQ(rig.sim->Stats().framesSent, 0u);
        // Both families fail the same way but log it differently: the ORQK38 adds the buffer
        // status to its message, the ORQK50 writes the plain line. The count of 0 makes sure the
        // ORQK38 does not log that line as well.
        const bool k38 = std::string(cls).find("K38") != std::string::npos;
        EXPECT_EQ(log.Contains("Long exposure EC sync failed. Buffer status: 0x"), k38);
        EXPECT_EQ(log.Count("[WorkingFunc]: Long exposure EC sync failed.\n"), k38 ? 0u : 1u);
    }
}

// The ORQK50 sequence takes the sensor out of streaming for the exposure and back after it.
TEST(SyncK50Long, SnapOf1000MsRestoresTheSensor) {
    ApiRig rig("CCameraK50MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1000000));
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(8000), EXP_SUCCESS);
    const auto lowPower = MsAfterExposureStart(*rig.sim, [](const sim::RegisterWrite &w) {
        return w.space == sim::RegisterSpace::Sensor8 && w.reg == 0x5D6;
    });
    ASSERT_EQ(lowPower.size(), 1u);  // the close's 0x5D6 := 4 (the open's comes before register 11)
    EXPECT_EQ(rig.sim->SensorRegister(0x5D6) & 0xFF, 0x04u);
    EXPECT_EQ(rig.sim->SensorRegister(0x4D2) & 0xFF, 0xFFu);
    // The sensor must stay in its exposure state for most of the 1000 ms. A close that ran right
    // after the open would leave the same register values and be caught only by this time.
    EXPECT_GE(lowPower.front(), 800u);
}

// A long frame that arrives short is sent again from the camera's memory; after three reloads
// the ORQK38 reads the GPIF status, the ORQK50 does not.
struct ReloadCase {
    const char *name, *cls;
    // How many deliveries in a row arrive short, resent ones included. With 1, the first reload is
    // good and the snap succeeds. With 4, the original and all three reloads are short, so the
    // snap fails with resent at 3.
    int shortFrames;
    int status;
    uint32_t resent;
    int gpifReads;
};
void PrintTo(const ReloadCase &c, std::ostream *os) { *os << c.name; }

// One snap per row. The exposure is 1000000 us, the shortest that counts as long, because the
// resend from the camera's memory is tested for long frames.
class SyncK38K50Reloads : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(SyncK38K50Reloads, ShortLongFramesAreSentAgain) {
    const ReloadCase &c = GetParam();
    ApiRig rig(c.cls);
    ASSERT_TRUE(rig.opened);
    EXPECT_EQ(rig.FaultedSnap(1000000, {{sim::FrameFault::Short, c.shortFrames}}, 12000), c.status);
    EXPECT_EQ(rig.sim->Stats().framesResent, c.resent);
    int gpif = 0;
    // Counts the GPIF status reads. The ORQK38 makes one, and only once its reloads are used up:
    // the row that recovers after one reload expects 0.
    for (const auto &r : rig.sim->RequestLog()) gpif += r.request == 0xFD;
    EXPECT_EQ(gpif, c.gpifReads);
}

INSTANTIATE_TEST_SUITE_P(All, SyncK38K50Reloads,
                         ::testing::Values(ReloadCase{"K38OneShortFrame", "CCameraK38MM", 1, EXP_SUCCESS, 1, 0},
                                           ReloadCase{"K38ReloadsExhausted", "CCameraK38MC_Pro", 4, EXP_FAILED, 3, 1},
                                           ReloadCase{"K50ReloadsExhausted", "CCameraK50MC_Pro", 4, EXP_FAILED, 3, 0}),
                         [](const ::testing::TestParamInfo<ReloadCase> &i) { return std::string(i.param.name); });

// ---- Faults in video ------------------------------------------------------------------------------------

class SyncK38K50Faults : public ::testing::TestWithParam<std::tuple<const char *, FaultCase>> {};

// Each fault in kFaults runs against one class of each family, on a newly opened camera. The
// exposure is 10 ms, well under the long mode, and the steps and checks are in the fault's own run
// function.
TEST_P(SyncK38K50Faults, RecoverCleanly) {
    ApiRig rig(std::get<0>(GetParam()));
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 10000));
    std::get<1>(GetParam()).run(rig);
}

INSTANTIATE_TEST_SUITE_P(All, SyncK38K50Faults,
                         ::testing::Combine(::testing::Values("CCameraK38MC", "CCameraK50MC_Pro"),
                                            ::testing::ValuesIn(kFaults)),
                         [](const auto &i) {
                             // Joins the class name without CCamera to the fault's name. Both
                             // parts are needed, since Combine pairs each fault with both classes
                             // and the names must differ.
                             return std::string(std::get<0>(i.param) + 7) + std::get<1>(i.param).name;
                         });

}  // namespace
}  // namespace orq::sync::test
