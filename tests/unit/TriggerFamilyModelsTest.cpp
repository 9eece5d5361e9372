// The twelve ORQK22 and ORQK33 classes: what each reports through the exported functions
// (properties, controls, gain and offset presets, regions and start positions), their model
// constants and construction, and the start-up sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/DriverKit.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/TriggerFamilyTestSupport.h"

namespace orq::trigger::test {
namespace {

using orq::test::LogCapture;

// Written from the model tables, independently of the family's own rows.
struct Expected {
    // cls selects the class through ProductIdOfClass and names the test instance. name is the
    // reported model name, and key is compared with szShortName. CCameraK33MM and CCameraK33MM_DDR
    // both report "QVX ORQK33MM", so only key tells those two rows apart by name.
    const char *cls, *name, *key;
    // ddr also decides which iCMOSClk and iPkg a newly built camera must hold. usb3Camera is what
    // the model reports about itself, not the host it is plugged into; CCameraK22MM_Mini is the
    // one row with false.
    bool colour, cooled, ddr, usb3Camera;
    // lowOffset belongs to the highest dynamic range preset, highGain and highOffset to the lowest
    // read noise preset. unity is the gain of the medium preset and must agree with
    // GainFactorToGain. The offset at unity gain is 18 for both families, so it has no field.
    int offsetMax, lowOffset, highGain, highOffset, unity;
};
// ConstantsAndConstructionOfEveryRow compares the number of rows with Models(), so a class added
// to the family needs a row here as well.
const Expected kExpected[] = {
    {"CCameraK22MC", "QVX ORQK22MC", "ORQK22MC", true, false, false, true, 240, 10, 300, 75, 110},
    {"CCameraK22MC_C", "QVX ORQK22MC-Cool", "ORQK22MC-C", true, true, false, true, 240, 10, 300, 75, 110},
    {"CCameraK22MC_Pro", "QVX ORQK22MC-Pro", "ORQK22MC-Pro", true, true, true, true, 240, 10, 300, 75, 110},
    {"CCameraK22MM", "QVX ORQK22MM", "ORQK22MM", false, false, false, true, 240, 10, 300, 75, 110},
    {"CCameraK22MM_C", "QVX ORQK22MM-Cool", "ORQK22MM-C", false, true, false, true, 240, 10, 300, 75, 110},
    {"CCameraK22MM_Mini", "QVX ORQK22MM Mini", "ORQK22MM Mini", false, false, false, false, 240, 10, 300, 75, 110},
    {"CCameraK22MM_Pro", "QVX ORQK22MM-Pro", "ORQK22MM-Pro", false, true, true, true, 240, 10, 300, 75, 110},
    {"CCameraK33MC", "QVX ORQK33MC", "ORQK33MC", true, false, false, true, 500, 15, 380, 30, 90},
    {"CCameraK33MC_Pro", "QVX ORQK33MC Pro", "ORQK33MC-Pro", true, true, true, true, 500, 15, 380, 30, 90},
    {"CCameraK33MM", "QVX ORQK33MM", "ORQK33MM", false, false, false, true, 500, 15, 380, 30, 90},
    {"CCameraK33MM_DDR", "QVX ORQK33MM", "ORQK33MM-DDR", false, false, true, true, 500, 15, 380, 30, 90},
    {"CCameraK33MM_Mini", "QVX ORQK33MM Mini", "ORQK33MM Mini", false, false, false, true, 500, 15, 380, 30, 90},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Expected.
// Without it a failing instance would print the struct as raw bytes.
void PrintTo(const Expected &x, std::ostream *os) { *os << x.cls; }

class TriggerFamilyClass : public ::testing::TestWithParam<Expected> {};

// Each row opens a camera of its own, so the region and start position changed further down do not
// carry over to the next instance.
TEST_P(TriggerFamilyClass, ReportsItsModelThroughTheExports) {
    const Expected &x = GetParam();
    ApiRig rig(x.cls);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &info = rig.info;
    EXPECT_STREQ(info.Name, x.name);
    EXPECT_EQ(info.MaxWidth, 1936);
    EXPECT_EQ(info.MaxHeight, 1096);
    EXPECT_EQ(info.IsColor, x.colour ? 1 : 0);
    // Checked on the mono rows too: RGGB is reported whatever IsColor says.
    EXPECT_EQ(info.BayerPattern, RGGB);
    EXPECT_EQ(info.SupportedBins[0], 1);
    EXPECT_EQ(info.SupportedBins[1], 2);
    EXPECT_EQ(info.SupportedBins[2], 0);
    // The comparison allows only a few units in the last place of a double, so a 2.9 that had
    // passed through a float would fail here.
    EXPECT_DOUBLE_EQ(info.PixelSizeUm, 2.9);
    EXPECT_EQ(info.HasGuidePort, 1);
    EXPECT_EQ(info.HasCooler, x.cooled ? 1 : 0);
    EXPECT_EQ(info.IsUSB3Camera, x.usb3Camera ? 1 : 0);
    EXPECT_EQ(info.ADCBits, 12);
    EXPECT_EQ(info.HasTrigger, 1);

    // Controls: gain 0..600, exposure 32 us..2000 s, offset 0..family maximum, bandwidth 40..100,
    // high speed; no gamma, no hardware bin.
    int32_t count = 0;
    ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
    // Sized once and never resized, so the pointers that find returns into it stay valid to the
    // end of the test.
    std::vector<ORQControlCaps> caps(static_cast<size_t>(count));
    // Returns null for a control the camera does not offer, which lets the checks below test
    // absence as well as presence. It searches caps by reference, so it is useful only after the
    // loop below has filled them. Where a field is read, an ASSERT_NE comes first to stop the test
    // before a null is dereferenced.
    const auto find = [&](int type) -> const ORQControlCaps * {
        for (const auto &c : caps)
            if (c.ControlType == type) return &c;
        return nullptr;
    };
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps[static_cast<size_t>(i)]), Success);
    ASSERT_NE(find(Gain), nullptr);
    EXPECT_EQ(find(Gain)->Max, 600);
    EXPECT_EQ(find(Gain)->Default, 200);
    ASSERT_NE(find(Exposure), nullptr);
    EXPECT_EQ(find(Exposure)->Min, 32);
    // 2000 s in microseconds, which still fits the signed 32-bit Max (2147483647).
    EXPECT_EQ(find(Exposure)->Max, 2000000000);
    ASSERT_NE(find(Offset), nullptr);
    EXPECT_EQ(find(Offset)->Max, x.offsetMax);
    ASSERT_NE(find(BandWidth), nullptr);
    EXPECT_EQ(find(BandWidth)->Min, 40);
    EXPECT_EQ(find(BandWidth)->Max, 100);
    EXPECT_NE(find(HighSpeedMode), nullptr);
    EXPECT_EQ(find(Gamma), nullptr);
    EXPECT_EQ(find(HardwareBin), nullptr);
    // White balance must be offered exactly on the colour rows, and the cooler switch exactly on
    // the cooled ones; an extra control fails just as a missing one does.
    EXPECT_EQ(find(WB_R) != nullptr, x.colour);
    EXPECT_EQ(find(CoolerOn) != nullptr, x.cooled);

    // Presets: low gain 0, unity from e/ADU, offsets per family.
    int32_t highestDR = -1, unityOffset = -1, lowestRN = -1, lowestRNOffset = -1;
    ASSERT_EQ(ORQGetGainOffset(rig.id, &highestDR, &unityOffset, &lowestRN, &lowestRNOffset), Success);
    EXPECT_EQ(highestDR, x.lowOffset);
    EXPECT_EQ(unityOffset, 18);
    EXPECT_EQ(lowestRN, x.highGain);
    EXPECT_EQ(lowestRNOffset, x.highOffset);
    int32_t low = -1, med = -1, high = -1, highOffset = -1;
    ASSERT_EQ(ORQGetLMHGainOffset(rig.id, &low, &med, &high, &highOffset), Success);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(med, x.unity);
    EXPECT_EQ(high, x.highGain);
    EXPECT_EQ(highOffset, x.highOffset);

    // Defaults after the start-up.
    EXPECT_EQ(rig.Control(Gain), 200);
    EXPECT_EQ(rig.Control(Exposure), 10000);
    EXPECT_EQ(rig.Control(Offset), 1);
    int32_t isAuto = 0;
    // The constructor leaves 80 % with automatic bandwidth on, as
    // ConstantsAndConstructionOfEveryRow checks; by the time the camera is open the value has
    // become 100.
    EXPECT_EQ(rig.Control(BandWidth, &isAuto), 100);  // automatic, on a USB 3 host
    EXPECT_EQ(isAuto, 1);
    if (x.colour) {
        EXPECT_EQ(rig.Control(WB_R), 52);
        EXPECT_EQ(rig.Control(WB_B), 95);
    }

    // Regions: a centred window, refused sizes, start positions on the sensor's grid.
    int32_t sx = -1, sy = -1;
    // Setting the format also centres the window: (1936 - 640) / 2 = 648 and (1096 - 480) / 2 =
    // 308.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    ASSERT_EQ(ORQGetStartPos(rig.id, &sx, &sy), Success);
    EXPECT_EQ(sx, 648);
    EXPECT_EQ(sy, 308);
    // A start too far right or down is accepted and pulled back to the last one that fits: 1936 -
    // 640 = 1296 and 1096 - 480 = 616.
    EXPECT_EQ(ORQSetStartPos(rig.id, 1399, 1001), Success);
    ASSERT_EQ(ORQGetStartPos(rig.id, &sx, &sy), Success);
    EXPECT_EQ(sx, 1296);
    EXPECT_EQ(sy, 616);
    // Odd values are moved down, not refused and not rounded up: 101 becomes 100 and 51 becomes
    // 50.
    EXPECT_EQ(ORQSetStartPos(rig.id, 101, 51), Success);
    ASSERT_EQ(ORQGetStartPos(rig.id, &sx, &sy), Success);
    EXPECT_EQ(sx, 100);
    EXPECT_EQ(sy, 50);
    // At bin 2 this region would need 1932 x 1096 sensor pixels, which fits, so it is the width's
    // step and not its size that gets it refused. 1944 on the next line is the opposite case, too
    // wide for 1936, and bin 3 is not among the supported bins.
    EXPECT_NE(ORQSetROIFormat(rig.id, 966, 548, 2, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(rig.id, 1944, 1096, 1, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(rig.id, 640, 480, 3, RAW8), Success);
    int32_t w = 0, h = 0, bin = 0, type = -1;
    // The three refused calls must leave the last accepted format in force.
    ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &bin, &type), Success);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(bin, 1);
}

// Class names serve as test suffixes because gtest wants unique names made of letters, digits and
// underscores. The model names contain spaces and hyphens, and one of them occurs twice.
INSTANTIATE_TEST_SUITE_P(Table, TriggerFamilyClass, ::testing::ValuesIn(kExpected),
                         [](const auto &info) { return std::string(info.param.cls); });

TEST(TriggerFamilyModels, ConstantsAndConstructionOfEveryRow) {
    ASSERT_EQ(Models().size(), std::size(kExpected));
    for (const Expected &x : kExpected) {
        SCOPED_TRACE(x.cls);
        LogCapture log;
        // The camera is built but not opened, so the values below are the constructor's own. The
        // log capture has to exist before this line, since the constructor's log line is counted
        // next.
        std::unique_ptr<CCameraBase> cam(api::mallocCameraForPid(ProductIdOfClass(x.cls)));
        ASSERT_NE(cam, nullptr);
        ASSERT_NE(StateOf(cam.get()), nullptr);  // a trigger-design camera
        EXPECT_EQ(log.CountContaining(std::string(x.cls) + "::" + x.cls), 1u);
        EXPECT_STREQ(cam->szModelName, x.name);
        EXPECT_STREQ(cam->szShortName, x.key);
        EXPECT_EQ(cam->bDDR, x.ddr);
        EXPECT_EQ(cam->bCapFlags[kCapDDR], x.ddr ? 1 : 0);
        EXPECT_EQ(cam->bCapFlags[kCapCooler], x.cooled ? 1 : 0);
        EXPECT_EQ(cam->bCapFlags[kCapColor], x.colour ? 1 : 0);
        EXPECT_EQ(cam->bCapFlags[kCapGamma], 0);
        EXPECT_EQ(cam->bCapFlags[kCapHardwareBin], 0);
        EXPECT_EQ(cam->bCapFlags[kCapHighSpeed], 1);
        EXPECT_EQ(cam->iCMOSClk, x.ddr ? 20000 : 9281);
        EXPECT_EQ(cam->iPkg, x.ddr ? 218 : 203);
        EXPECT_EQ(cam->iBandwidthPerc, 80);
        EXPECT_TRUE(cam->bAutoBandwidth);
        EXPECT_EQ(cam->iUnityGain, x.unity);
        EXPECT_EQ(cam->iOffsetUnityGain, 18);
        EXPECT_EQ(cam->iAutoGainMax, 300);
        EXPECT_EQ(cam->iAutoExpMaxMs, 30000);
        EXPECT_EQ(cam->iPID, ProductIdOfClass(x.cls));
        if (x.colour) {
            EXPECT_EQ(cam->iWB_R, 52);
            EXPECT_EQ(cam->iWB_B, 95);
        }
        // The cooler is stated twice, by the capability flag and by the CCameraCool base class;
        // both must match the row.
        const bool dynamicCool = dynamic_cast<CCameraCool *>(cam.get()) != nullptr;
        EXPECT_EQ(dynamicCool, x.cooled);
        // Per camera object: the line and link values start out long and fast.
        EXPECT_EQ(StateOf(cam.get())->iMinPkg, 1100);
        EXPECT_EQ(StateOf(cam.get())->iUSBRate, kUsb3Rate);
    }
}

// The expected values fit 200 * log10(e/ADU) with the fraction dropped: 3.584 gives 110.9 and so
// 110, 2.85 gives 90.97 and so 90. A factor below 1 would come out negative (0.5 gives about -60)
// and is held at 0.
TEST(TriggerFamilyModels, UnityGainFromElectronsPerAdu) {
    EXPECT_EQ(GainFactorToGain(1.0f), 0);
    EXPECT_EQ(GainFactorToGain(0.5f), 0);
    EXPECT_EQ(GainFactorToGain(3.584f), 110);
    EXPECT_EQ(GainFactorToGain(2.85f), 90);
}

TEST(TriggerFamilyModels, InitCameraOnAClosedDeviceDoesNothing) {
    Rig rig("CCameraK22MM", true, false);
    rig.cam->CloseCamera();
    // Counted after the close, so that writes made by closing are not charged to InitCamera.
    const size_t writes = rig.sim->WriteTrace().size();
    EXPECT_FALSE(rig.cam->InitCamera());
    EXPECT_EQ(rig.sim->WriteTrace().size(), writes);  // nothing reached the camera
    // The trigger loop is the model's from construction, so the camera property can report the
    // trigger input before the camera is opened.
    EXPECT_TRUE(rig.cam->HasTriggerCapture());
}

// The start-up table is played in full (47 or 73 entries), then the board's fixed writes.
TEST(TriggerFamilyModels, StartUpPlaysTheFamilyTableThenTheFixedWrites) {
    // entries is the number of sensor writes the table makes, one less than its length because the
    // sleep entry writes nothing. last305F is the one fixed value that differs between the two
    // families.
    for (const auto &[cls, entries, last305F] : {std::tuple{"CCameraK22MM", 46u, 0x00}, std::tuple{"CCameraK33MM", 72u, 0x01}}) {
        SCOPED_TRACE(cls);
        Rig rig(cls, true, false);
        ASSERT_TRUE(rig.cam->InitCamera());
        std::vector<std::pair<uint16_t, uint16_t>> writes;
        for (const auto &r : rig.sim->WriteTrace())
            if (r.space == sim::RegisterSpace::Sensor8) writes.emplace_back(r.reg, r.value);
        // Guards the iterator range taken below, which needs entries + 10 elements, and shows that
        // further sensor writes follow the fixed ones.
        ASSERT_GT(writes.size(), entries + 10);
        EXPECT_EQ(writes[0], (std::pair<uint16_t, uint16_t>{0x3003, 0x01}));
        // Table writes (the sleep entry writes nothing), then 0x305C..0x305F and the fixed values.
        const std::vector<std::pair<uint16_t, uint16_t>> fixed = {
            {0x305C, 0x20}, {0x305D, 0x00}, {0x305E, 0x20}, {0x305F, static_cast<uint16_t>(last305F)},
            {0x3046, 0xF1}, {0x3005, 0x01}, {0x303A, 0x08}, {0x3007, 0x40}, {0x3002, 0x01}, {0x304B, 0x00}};
        const std::vector<std::pair<uint16_t, uint16_t>> got(writes.begin() + entries, writes.begin() + entries + 10);
        EXPECT_EQ(got, fixed);
        // FPGA: register 26 = 4, unity colour gains, frame memory by the board.
        EXPECT_EQ(rig.sim->FpgaRegister(26), 4);
        EXPECT_EQ(rig.sim->FpgaRegister(13), 128);
        EXPECT_TRUE(rig.FpgaBit(10, 6));
        EXPECT_TRUE(rig.FpgaBit(0, 5));
    }
    Rig ddr("CCameraK33MM_DDR");
    // The counterpart of the check in the loop: register 10 bit 6 is set on the boards without DDR
    // memory and clear on this one.
    EXPECT_FALSE(ddr.FpgaBit(10, 6));
}

TEST(TriggerFamilyModels, DdrBoardFailsItsStartUpWhenTheMemoryNeverGetsReady) {
    Rig rig("CCameraK22MM_Pro", true, false);
    // Has to be set before InitCamera, which is why the rig is built without initialising the
    // camera.
    rig.sim->SetDdrNeverReady(true);
    LogCapture log;
    EXPECT_FALSE(rig.cam->InitCamera());
    EXPECT_TRUE(log.Contains("DDR ERROR!"));
}

// SetResolution's refusals leave everything as it was; every success re-centres.
TEST(TriggerFamilyModels, RegionRulesAndTheSensorWindow) {
    Rig rig("CCameraK33MC");
    CCameraBase &cam = *rig.cam;
    struct Case {
        int w, h, bin, type;
        bool ok;
        int startX, startY;
    };
    // Starts are in unbinned sensor pixels: 320 x 240 at bin 2 covers 640 x 480 of the sensor and
    // so gets the same 648, 308 as 640 x 480 at bin 1. The refused rows leave startX and startY
    // unused.
    const Case cases[] = {
        {1936, 1096, 1, 0, true, 0, 0},   {640, 480, 1, 0, true, 648, 308}, {968, 548, 2, 0, true, 0, 0},
        {966, 548, 2, 0, false, 0, 0},    {1936, 1095, 1, 0, false, 0, 0},  {320, 240, 3, 0, false, 0, 0},
        {320, 240, 4, 0, false, 0, 0},    {0, 480, 1, 0, false, 0, 0},      {1944, 1096, 1, 0, false, 0, 0},
        {640, 480, 1, 5, false, 0, 0},    {320, 240, 2, 4, true, 648, 308},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bin " << c.bin << " type " << c.type);
        // Every case starts from 800 x 600 at 16, 16, which is off its centre of 568, 248. A
        // refusal must therefore leave exactly these values, and a success must visibly move the
        // start.
        ASSERT_TRUE(cam.SetResolution(800, 600, 1, 0));
        cam.SetStartPos(16, 16);
        EXPECT_EQ(cam.SetResolution(c.w, c.h, c.bin, c.type), c.ok);
        if (c.ok) {
            EXPECT_EQ(cam.iStartX, c.startX);
            EXPECT_EQ(cam.iStartY, c.startY);
            // The sensor window is the unbinned region; the FPGA gets the unbinned size too
            // while the sensor does not bin.
            EXPECT_EQ(rig.SensorPair(0x3042), static_cast<uint32_t>(c.w * c.bin));
            EXPECT_EQ(rig.SensorPair(0x303E), static_cast<uint32_t>(c.h * c.bin));
            EXPECT_EQ(rig.Fpga(4, 2), static_cast<uint32_t>(c.w * c.bin));
            EXPECT_EQ(rig.Fpga(8, 2), static_cast<uint32_t>(c.h * c.bin));
            // No binning in the sensor even for the bin 2 rows, because bHardwareBin is not set on
            // this camera.
            EXPECT_EQ(rig.sim->SensorRegister(0x3006), 0x00);
            EXPECT_EQ(rig.Fpga(6, 2), 9u);
        } else {
            EXPECT_EQ(cam.iWidth, 800);
            EXPECT_EQ(cam.iHeight, 600);
            EXPECT_EQ(cam.iStartX, 16);
            EXPECT_EQ(cam.iStartY, 16);
        }
    }
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, 0));
    // A negative start is accepted and becomes 0, and 3 moves down to the even row 2. The sensor's
    // start registers must follow the stored values, not the ones asked for.
    EXPECT_TRUE(cam.SetStartPos(-5, 3));
    EXPECT_EQ(cam.iStartX, 0);
    EXPECT_EQ(cam.iStartY, 2);
    EXPECT_EQ(rig.SensorPair(0x3040), 0u);
    EXPECT_EQ(rig.SensorPair(0x303C), 2u);
    EXPECT_TRUE(cam.SetStartPos(1399, 1001));
    EXPECT_EQ(rig.SensorPair(0x3040), 1296u);
    EXPECT_EQ(rig.SensorPair(0x303C), 616u);
}

// The saved hardware-bin flag makes the sensor bin 2 x 2: the FPGA then gets the binned size.
TEST(TriggerFamilyModels, SavedHardwareBinBinsInTheSensor) {
    Rig rig("CCameraK22MM");
    // Set directly, because SetHardwareBin returns true without changing the flag. It must come
    // before SetResolution, the call that programs the binning.
    rig.cam->bHardwareBin = true;
    EXPECT_TRUE(rig.cam->SetHardwareBin(false));  // accepted, no effect
    EXPECT_TRUE(rig.cam->bHardwareBin);
    ASSERT_TRUE(rig.cam->SetResolution(400, 300, 2, 0));
    EXPECT_EQ(rig.sim->SensorRegister(0x3006), 0x22);
    EXPECT_EQ(rig.Fpga(4, 2), 400u);
    EXPECT_EQ(rig.Fpga(8, 2), 300u);
    // The sensor window stays unbinned at 800 x 600 while the FPGA is given the 400 x 300 that
    // leaves the sensor.
    EXPECT_EQ(rig.SensorPair(0x3042), 800u);
    EXPECT_EQ(rig.SensorPair(0x303E), 600u);
    EXPECT_TRUE(rig.cam->IsHardwareBinActive());
    // The binned readout runs at 9281 kHz with readout bits 0, and the normal depth path.
    EXPECT_EQ(rig.cam->iCMOSClk, 9281);
    EXPECT_EQ(rig.state->iMinPkg, 145);
    EXPECT_EQ(rig.sim->SensorRegister(0x3009) & 0x03, 0);
    // The start-up had written 0x01 here, so choosing the binned region must also rewrite this
    // register.
    EXPECT_EQ(rig.sim->SensorRegister(0x3005), 0x00);
    EXPECT_EQ(rig.cam->GetFrameBytes(), 400 * 300);
}

// Gain: code (g - T) / 3 above the switch point T with the high conversion gain on, g / 3 below.
TEST(TriggerFamilyModels, GainCodeAndConversionGainSwitch) {
    struct Case {
        const char *cls;
        int gain, stored;
        bool high;
        int code;
    };
    // The switch point T is 60 for ORQK22 and 80 for ORQK33, and T itself still counts as low: 60
    // / 3 = 20, while 61 gives (61 - 60) / 3 = 0 with the high conversion gain. At the top, (600 -
    // 60) / 3 = 180 and (600 - 80) / 3 = 173. Gains outside 0..600 are clamped before the code is
    // worked out.
    const Case cases[] = {
        {"CCameraK22MM", 60, 60, false, 20},   {"CCameraK22MM", 61, 61, true, 0},  {"CCameraK22MM", 62, 62, true, 0},
        {"CCameraK22MM", 600, 600, true, 180}, {"CCameraK22MM", 1000, 600, true, 180},
        {"CCameraK22MM", -1, 0, false, 0},     {"CCameraK33MM", 80, 80, false, 26}, {"CCameraK33MM", 81, 81, true, 0},
        {"CCameraK33MM", 600, 600, true, 173},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cls << " gain " << c.gain);
        Rig rig(c.cls);
        // Register 0x3009 holds the readout bits in its low nibble and the conversion gain in bit
        // 4, so SetGain must change one without disturbing the other.
        const uint16_t readout = rig.sim->SensorRegister(0x3009) & 0x0F;
        EXPECT_TRUE(rig.cam->SetGain(c.gain, false));
        EXPECT_EQ(rig.cam->iGain, c.stored);
        EXPECT_EQ((rig.sim->SensorRegister(0x3009) & 0x10) != 0, c.high);
        EXPECT_EQ(rig.sim->SensorRegister(0x3009) & 0x0F, readout);  // the clock selection stays
        EXPECT_EQ(rig.sim->SensorRegister(0x3014), c.code);
        const auto w = rig.SensorWrites();
        ASSERT_FALSE(w.empty());
        // Setting 0x3001 to 1 and back to 0 encloses the gain writes; any register write added to
        // SetGain belongs between the two.
        EXPECT_EQ(w.front(), (std::pair<uint16_t, uint16_t>{0x3001, 1}));
        EXPECT_EQ(w.back(), (std::pair<uint16_t, uint16_t>{0x3001, 0}));
    }
}

TEST(TriggerFamilyModels, OffsetGoesToItsRegisterPairAndOrqk33LogsIt) {
    for (const char *cls : {"CCameraK22MC", "CCameraK33MC"}) {
        SCOPED_TRACE(cls);
        Rig rig(cls);
        LogCapture log;
        // Goes through the control, not straight to SetBrightness, so the family's range applies:
        // 300 is above the 240 of ORQK22 but within the 500 of ORQK33.
        ASSERT_EQ(rig.cam->SetControlValue(Offset, 300, false), Success);
        const int stored = std::string(cls) == "CCameraK22MC" ? 240 : 300;  // the control clamps
        EXPECT_EQ(rig.cam->iOffset, stored);
        EXPECT_EQ(rig.SensorPair(0x300A), static_cast<uint32_t>(stored));
        EXPECT_EQ(log.Contains("ORQK33 SetBrightness 300-->300"), std::string(cls) == "CCameraK33MC");
    }
}

TEST(TriggerFamilyModels, WhiteBalanceReachesTheFpgaGains) {
    ApiRig rig("CCameraK22MC_Pro");
    ASSERT_TRUE(rig.opened);
    // 52 and 95 of 100, 128 being unity at 50.
    EXPECT_EQ(rig.sim->FpgaRegister(12), 52 * 256 / 100);
    // Integer division drops the fraction: 95 gives 243, and 52 in register 12 gives 133.
    EXPECT_EQ(rig.sim->FpgaRegister(15), 95 * 256 / 100);
    // A change on the open camera must reach the FPGA at once: 70 * 256 / 100 = 179.
    ASSERT_EQ(ORQSetControlValue(rig.id, WB_R, 70, 0), Success);
    EXPECT_EQ(rig.sim->FpgaRegister(12), 70 * 256 / 100);
}

}  // namespace
}  // namespace orq::trigger::test
