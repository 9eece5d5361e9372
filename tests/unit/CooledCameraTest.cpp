// The ORQK05, ORQK06 and ORQK08 cameras through the exported functions on simulated cameras:
// model constants, controls and presets, regions and start positions, frames at every bin,
// hardware bin and type against the simulator's pattern, snaps with the long-exposure handshake,
// the DDR reload and the fault paths, and the worked timing and gain values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ImageProc.h"
#include "sdk/models/cooled/CooledCamera.h"
#include "sdk/models/cooled/CooledSimGeometry.h"
#include "sim/SimBus.h"
#include "platform/SettingsStore.h"
#include "sim/SimPixels.h"
#include "support/LogCapture.h"
#include "support/FakeUsb.h"
#include "support/TestTime.h"
#include "tests/unit/CooledApiRig.h"
#include "tests/unit/SimRig.h"

namespace orq::test {
namespace {

bool Wait(const std::function<bool()> &done, uint32_t ms) { return orq::test::WaitUntil(done, ms, 5); }

// A simulated camera of one class, opened and initialised through the exported functions, with
// user folders (and so saved settings) of its own and the write trace cleared after the set-up.
class CooledRig : public CooledApiRig {
public:
    explicit CooledRig(const char *className, bool usb3 = true)
        : CooledApiRig(className, &cooled::InstallSimGeometry, usb3) {
        if (sim) sim->ClearWriteTrace();
    }
};

const char *const kClasses[] = {"CCameraK08MC_Pro", "CCameraK05MC_Pro", "CCameraK05MC", "CCameraK06MC_Pro"};

// A camera object of one class made from the family's rows on a simulated camera of its own, for
// the tests that look at it before and while it opens; user folders are the test's own.
class UnopenedRig : public DriverRig {
public:
    explicit UnopenedRig(const char *className)
        : DriverRig(className, {.install = &cooled::InstallSimGeometry, .rows = cooled::FactoryRows(), .open = false,
                                .clearTrace = false}) {}
    bool Open() { return cam->OpenInstance(kVendorID, std::span<const uint16_t>(&pid, 1), 1); }
};

// ---- Properties, controls and presets ------------------------------------------------------------

struct ModelCase {
    const char *className;
    const char *name;
    int maxWidth, maxHeight;
    double pixelSize;
    float elecPerADU;
    int unityGain;
    int offsetDefault, offsetMax;
    int offsetLow, offsetUnity, offsetHigh;
    bool highSpeed;
};
void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.className; }

class CooledModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CooledModels, PropertiesControlsAndPresets) {
    const ModelCase &c = GetParam();
    CooledRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    EXPECT_STREQ(rig.Info().Name, c.name);
    EXPECT_EQ(rig.Info().MaxWidth, c.maxWidth);
    EXPECT_EQ(rig.Info().MaxHeight, c.maxHeight);
    EXPECT_DOUBLE_EQ(rig.Info().PixelSizeUm, c.pixelSize);
    EXPECT_FLOAT_EQ(rig.Info().ElectronsPerADU, c.elecPerADU);
    EXPECT_EQ(rig.Info().IsColor, 1);
    EXPECT_EQ(rig.Info().BayerPattern, RGGB);
    EXPECT_EQ(rig.Info().ADCBits, 14);
    EXPECT_EQ(rig.Info().HasCooler, 1);
    EXPECT_EQ(rig.Info().IsUSB3Camera, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.Info().SupportedBins[i], i + 1);
    EXPECT_EQ(rig.Info().SupportedBins[4], 0);

    EXPECT_EQ(rig.Offers(HighSpeedMode), c.highSpeed);
    EXPECT_FALSE(rig.Offers(Gamma));
    EXPECT_TRUE(rig.Offers(HardwareBin));
    int32_t autoOn = 0;
    EXPECT_EQ(rig.Control(BandWidth, &autoOn), 80);
    EXPECT_EQ(autoOn, 1);
    EXPECT_EQ(rig.Control(WB_R), 60);
    EXPECT_EQ(rig.Control(WB_B), 99);
    EXPECT_EQ(rig.Control(Gain), 0);
    EXPECT_EQ(rig.Control(Exposure), 10000);
    EXPECT_EQ(rig.Control(Offset), c.offsetDefault);

    ASSERT_NO_FATAL_FAILURE(ExpectReportedPresets(rig.id, {.lowGain = 0, .unityGain = c.unityGain, .highGain = 240,
                                                           .lowOffset = c.offsetLow, .unityOffset = c.offsetUnity,
                                                           .highOffset = c.offsetHigh}));

    // Out-of-range settings are clamped to the control's range.
    EXPECT_EQ(ORQSetControlValue(rig.id, Offset, 1000, 0), Success);
    EXPECT_EQ(rig.Control(Offset), c.offsetMax);
    EXPECT_EQ(ORQSetControlValue(rig.id, WB_R, 0, 0), Success);
    EXPECT_EQ(rig.Control(WB_R), 1);
    // Only trigger-less capture: mode 0.
    int32_t modes[16];
    std::fill(std::begin(modes), std::end(modes), -2);
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    EXPECT_EQ(modes[0], ModeNormal);
    EXPECT_EQ(modes[1], -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CooledModels,
    ::testing::Values(ModelCase{"CCameraK08MC_Pro", "QVX ORQK08MC Pro", 6032, 4032, 5.97, 4.62f, 132, 10, 100, 10, 21, 50, true},
                      ModelCase{"CCameraK05MC_Pro", "QVX ORQK05MC Pro", 4944, 3284, 4.78, 2.82f, 90, 8, 80, 8, 20, 65, false},
                      ModelCase{"CCameraK05MC", "QVX ORQK05MC-Cool", 4944, 3284, 4.78, 2.82f, 90, 8, 80, 8, 20, 65, false},
                      ModelCase{"CCameraK06MC_Pro", "QVX ORQK06MC Pro", 7376, 4928, 4.88, 3.2f, 101, 10, 100, 10, 30, 50, false}),
    [](const ::testing::TestParamInfo<ModelCase> &i) { return std::string(i.param.className); });


// ---- Regions and start positions ----------------------------------------------------------------

TEST(CooledRegions, SizesBinsAndStartPositions) {
    CooledRig rig("CCameraK08MC_Pro");
    ASSERT_TRUE(rig.opened);
    struct Case {
        int width, height, bin, type;
        bool hardwareBin;
        bool accepted;
    };
    for (const Case &c : {Case{6032, 4032, 1, RAW8, false, true}, Case{6030, 4032, 1, RAW8, false, false},
                          Case{1000, 800, 5, RAW8, false, false}, Case{0, 800, 1, RAW8, false, false},
                          Case{2008, 1344, 3, RAW8, true, true}, Case{2004, 1344, 3, RAW8, true, false},
                          Case{2008, 1343, 3, RAW8, true, false}, Case{1504, 1000, 4, RAW16, false, true}}) {
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, c.hardwareBin ? 1 : 0, 0), Success);
        EXPECT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, static_cast<ORQImageType>(c.type)) == Success,
                  c.accepted)
            << c.width << "x" << c.height << " bin " << c.bin;
    }

    // Hardware bin 3: the centred start x of 4 rounds down to a multiple of 6; the camera sends
    // the binned region.
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 2008, 1344, 3, RAW8), Success);
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(rig.Fpga(4, 2), 2008u);
    EXPECT_EQ(rig.Fpga(8, 2), 1344u);
    EXPECT_EQ(rig.Fpga(2, 2), 2u);                   // start x / 3 + 2
    EXPECT_EQ(rig.SensorPair(0x208), 26u);           // start y + 26
    EXPECT_EQ(rig.SensorPair(0x20A), 1344u + 4);     // row count
    EXPECT_EQ(rig.sim->SensorRegister(0x21E), 0x02);  // the sensor's bin-3 readout
    EXPECT_EQ(rig.Fpga(19, 2), 368u);                 // its shortest line

    // Bin 1: start rounded down to multiples of 4 and 2, moved back inside the sensor.
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 0, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1000, 800, 1, RAW8), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, 7, 3), Success);
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, 4);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(rig.Fpga(2, 2), 4u + 4);
    EXPECT_EQ(rig.SensorPair(0x208), 2u + 24);
    ASSERT_EQ(ORQSetStartPos(rig.id, 6000, 4000), Success);
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, 6032 - 1000);
    EXPECT_EQ(y, 4032 - 800);
    // A new region is centred again; switching hardware bin keeps the start.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 664, 400, 3, RAW8), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, 13, 20), Success);  // bin-3 units: sensor x 39, y 60
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x * 3, 36);  // 39 rounds down to 36
    EXPECT_EQ(y * 3, 60);
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), Success);
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x * 3, 36);
    EXPECT_EQ(y * 3, 60);
    EXPECT_EQ(rig.Fpga(2, 2), 36u / 3 + 2);
}

TEST(CooledRegions, WindowOffsetsPerClass) {
    struct Case {
        const char *className;
        uint32_t xOffset, row, rows;  // at start (8, 10) of a 640 x 480 region, bin 1
    };
    for (const Case &c : {Case{"CCameraK05MC", 8 + 8, 10 + 58, 480 + 4}, Case{"CCameraK06MC_Pro", 8 + 4, 10 + 24, 480 + 2}}) {
        CooledRig rig(c.className);
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
        ASSERT_EQ(ORQSetStartPos(rig.id, 8, 10), Success);
        EXPECT_EQ(rig.Fpga(2, 2), c.xOffset) << c.className;
        EXPECT_EQ(rig.SensorPair(0x208), c.row) << c.className;
        EXPECT_EQ(rig.SensorPair(0x20A), c.rows) << c.className;
    }
}

// ---- Frames against the pattern -------------------------------------------------------------------

class CooledFrames : public ::testing::TestWithParam<const char *> {};

TEST_P(CooledFrames, EveryBinHardwareBinAndTypeFollowsThePattern) {
    CooledRig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000, 0), Success);
    for (int bin = 1; bin <= 4; ++bin)
        for (bool hw : {false, true})
            for (int type : {RAW8, RAW16, RGB24, Y8}) {
                // Small regions: 96 x 64 output pixels at every bin. The camera bins 3 x 3 itself
                // under hardware bin, the software every other bin.
                const Shot s{.width = 96, .height = 64, .bin = bin, .type = type, .hardwareBin = hw, .flip = FlipNone,
                             .softBin = hw && bin == 3 ? 1 : bin};
                ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, hw ? 1 : 0, 0), Success);
                ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, static_cast<ORQImageType>(s.type)), Success);
                int32_t hwActive = -1;
                ORQGetControlValue(rig.id, HardwareBin, &hwActive, nullptr);
                std::vector<uint8_t> image(ImageBytes(s));
                ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
                ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS) << "bin " << bin << " hw " << hw << " type " << type;
                ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
                const sim::FrameFormat fmt = rig.sim->CurrentFormat();
                EXPECT_EQ(fmt.binStep, hw && bin == 3 ? 3u : 1u);
                const uint32_t counter = rig.sim->FrameCounter();
                EXPECT_TRUE(rig.IsFrameBetween(s, image, counter - std::min(counter, 3u), counter))
                    << GetParam() << " bin " << bin << " hw " << hw << " type " << type;
            }
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CooledFrames, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// ---- Capture thread ---------------------------------------------------------------------------------

TEST(CooledCapture, VideoEndsFailedWithNoDrops) {
    CooledRig rig("CCameraK06MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(640, 480, 5000));
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::vector<uint8_t> image(640 * 480);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), 640 * 480, 3000), Success);
    // Streaming with the sensor's value of the normal mode.
    EXPECT_EQ(rig.sim->SensorRegister(0x200), 4);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.sim->SensorRegister(0x200), 1);  // output stopped
}

TEST(CooledCapture, StreamingValueFollowsTheMode) {
    struct Case {
        const char *className;
        int bin;
        bool hardwareBin, highSpeed;
        int type;
        uint8_t value;
    };
    for (const Case &c : {Case{"CCameraK08MC_Pro", 3, true, false, RAW8, 0x24}, Case{"CCameraK08MC_Pro", 1, false, true, RAW8, 0x14},
                          Case{"CCameraK08MC_Pro", 1, false, true, RAW16, 4}, Case{"CCameraK05MC", 3, true, false, RAW8, 0x74},
                          Case{"CCameraK06MC_Pro", 3, true, false, RAW8, 0x54}}) {
        CooledRig rig(c.className);
        ASSERT_TRUE(rig.opened);
        if (c.highSpeed) {
            ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
        }
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, c.hardwareBin ? 1 : 0, 0), Success);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 160, 120, c.bin, static_cast<ORQImageType>(c.type)), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000, 0), Success);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        EXPECT_EQ(rig.WaitSnap(5000), EXP_SUCCESS) << c.className;
        bool seen = false;
        for (const auto &w : rig.sim->WriteTrace())
            if (w.space == sim::RegisterSpace::Sensor8 && w.reg == 0x200 && w.value == c.value) seen = true;
        EXPECT_TRUE(seen) << c.className << " 0x" << std::hex << int{c.value};
        EXPECT_EQ(rig.sim->Stats().disagreements, 0u) << c.className;
    }
}

// The register changes of one long exposure, in the order the camera sees them.
std::vector<std::string> Handshake(const sim::SimCamera &cam) {
    std::vector<std::string> steps;
    for (const auto &w : cam.WriteTrace()) {
        if (w.space == sim::RegisterSpace::Fpga && (w.reg == 11 || w.reg == 25))
            steps.push_back("fpga " + std::to_string(w.reg) + "=" + std::to_string(w.value & 1));
        else if (w.space == sim::RegisterSpace::Sensor8 && w.reg == 0x200)
            steps.push_back("0x200=" + std::to_string(w.value));
    }
    return steps;
}

TEST(CooledCapture, ShortAndLongSnapsWithTheHandshake) {
    LogCapture log;
    CooledRig rig("CCameraK08MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    std::vector<uint8_t> image(640 * 480);

    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), 640 * 480), Success);

    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1500000, 0), Success);
    EXPECT_EQ(log.CountContaining("-----Enter long exp mode"), 1u);
    EXPECT_TRUE(rig.sim->FpgaRegister(0) & 0x80);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(10000), EXP_SUCCESS);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), 640 * 480), Success);
    const std::vector<std::string> want = {"0x200=1",    "0x200=4",    "fpga 11=1", "0x200=6", "fpga 25=1",
                                           "fpga 25=0",  "0x200=4",    "fpga 11=0"};
    std::vector<std::string> got = Handshake(*rig.sim);
    // The stop at the end of the thread follows.
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
    // The 300 ms after the opening and the 110 ms before the closing count into the exposure.
    const auto gate = FpgaBitChanges(*rig.sim, 11, 0);
    ASSERT_EQ(gate.size(), 2u);
    EXPECT_TRUE(HeldFor(gate[1].ms - gate[0].ms, 1500, orq::test::GateHostDelayMs(*rig.sim)));
    EXPECT_TRUE(log.Contains("Begin long exp 1500"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 1500"));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);

    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 999999, 0), Success);
    EXPECT_EQ(log.CountContaining("-----Exit long exp mode"), 1u);
    EXPECT_FALSE(rig.sim->FpgaRegister(0) & 0xC0);
}

TEST(CooledCapture, ThreeReloadsThenTheCableMessage) {
    LogCapture log;
    CooledRig rig("CCameraK05MC_Pro");
    ASSERT_TRUE(rig.opened);
    // Longer than the snap deadline by itself, so the failure ends the snap after one exposure.
    // The exposure's frame and its three copies from the frame memory all arrive short.
    EXPECT_EQ(rig.FaultedSnap(1100000, {{sim::FrameFault::Short, 4}}, 20000), EXP_FAILED);
    ExpectThreeReloadsThenTheCableMessage(log);
    EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
}

TEST(CooledCapture, ReloadedFramesWithWrongMarksCountAsReloads) {
    LogCapture log;
    CooledRig rig("CCameraK08MC_Pro");
    ASSERT_TRUE(rig.opened);
    // A short frame asks for a reload; every copy then carries a wrong head.
    EXPECT_EQ(rig.FaultedSnap(1100000, {{sim::FrameFault::Short, 1}, {sim::FrameFault::WrongHead, 100}}, 20000),
              EXP_FAILED);
    ExpectThreeReloadsThenTheCableMessage(log);
}

TEST(CooledCapture, DropBurstsLowerTheBandwidthOnlyOnTheK08) {
    for (const char *cls : {"CCameraK08MC_Pro", "CCameraK05MC_Pro"}) {
        LogCapture log;
        CooledRig rig(cls);
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, 2000));
        ASSERT_EQ(rig.Control(BandWidth), 80);
        // Plenty of bad frames: a pipe reset may discard a frame that was to carry a fault.
        rig.sim->InjectFrameFault(sim::FrameFault::WrongHead, 40);
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        const bool k08 = std::string(cls) == "CCameraK08MC_Pro";
        if (k08) {
            EXPECT_TRUE(Wait([&] { return rig.Control(BandWidth) <= 76; }, 10000));
            // Logged right after the bandwidth step.
            EXPECT_TRUE(Wait([&] { return log.Contains("BAD delta time:"); }, 5000));
        } else {
            EXPECT_TRUE(Wait([&] { return log.CountContaining("drop frames:") >= 8; }, 10000));
            EXPECT_EQ(rig.Control(BandWidth), 80);
            EXPECT_FALSE(log.Contains("BAD delta time:"));
            EXPECT_FALSE(log.Contains("try lowing pkg!!"));
        }
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
        EXPECT_EQ(rig.Dropped(), 0);
    }
}

TEST(CooledCapture, FourEmptyReadsResetTheDevice) {
    LogCapture log;
    CooledRig rig("CCameraK06MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_NO_FATAL_FAILURE(rig.ExpectEmptyReadsReset(log, 20000, 5000));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// ---- Worked values --------------------------------------------------------------------------------

TEST(CooledTiming, TenMillisecondsFullFrameOnTheK08) {
    LogCapture log;
    CooledRig rig("CCameraK08MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(6032, 4032, 10000));
    // Line time 706 x 1000 / 20000 = 35.3 us: VMAX = 4032 + 24, SSH1 = VMAX - trunc(10000 / 35.3).
    EXPECT_EQ(rig.Fpga(16, 3), 4056u);
    EXPECT_EQ(rig.SensorPair(0x206), 4056u - 283);
    EXPECT_EQ(rig.Fpga(19, 2), 706u);
    EXPECT_TRUE(log.Contains("VMAX:0xfd8 SSH1:0Xebd mode:0 timeus:10000"));
    // An exposure longer than the frame: VMAX = trunc(exposure / line time), SSH1 = 5.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 500000, 0), Success);
    EXPECT_EQ(rig.Fpga(16, 3), 14164u);  // 500000 / 35.3
    EXPECT_EQ(rig.SensorPair(0x206), 5u);
    // Bandwidth 100 % on a USB 3 host: the FPGA value 100 x 340495 / 400000 = 85.12375.
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);
    EXPECT_TRUE(log.Contains("fPercent:85.12 "));
    EXPECT_EQ(rig.Fpga(36, 2), static_cast<uint32_t>(25600.0f / 85.12375f - 256.0f));
    EXPECT_EQ(rig.Fpga(19, 2), 706u);
}

TEST(CooledTiming, ClockAndLineLengthWithoutFrameMemory) {
    LogCapture log;
    CooledRig rig("CCameraK05MC");
    ASSERT_TRUE(rig.opened);
    EXPECT_TRUE(log.Contains("CCameraK05MC::SetCMOSClk]: set clk 20250 M!"));
    // No frame memory: the DDR flag stays off in FPGA register 10 and the line is stretched to
    // fit the link.
    EXPECT_TRUE(rig.sim->FpgaRegister(10) & 0x40);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 4944, 3284, 1, RAW8), Success);
    EXPECT_GT(rig.Fpga(19, 2), 585u);
    // In long-exposure mode this camera programs the whole exposure.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000000, 0), Success);
    const float lt = static_cast<float>(rig.Fpga(19, 2)) * 1000.0f / 20250.0f;
    EXPECT_EQ(rig.Fpga(16, 3), static_cast<uint32_t>(2000000.0f / lt));
}

TEST(CooledGain, DigitalGainAndColourCodes) {
    struct Case {
        const char *className;
        bool hardwareBin3;
        int gain;
        uint32_t digital;
    };
    for (const Case &c : {Case{"CCameraK08MC_Pro", false, 240, 4}, Case{"CCameraK08MC_Pro", false, 600, 252},
                          Case{"CCameraK05MC_Pro", true, 600, 255}, Case{"CCameraK05MC_Pro", false, 600, 252}}) {
        CooledRig rig(c.className);
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, c.hardwareBin3 ? 1 : 0, 0), Success);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 160, 120, 3, RAW8), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Gain, c.gain, 0), Success);
        EXPECT_EQ(rig.Fpga(12, 1), c.digital) << c.className << " gain " << c.gain;
        EXPECT_EQ(rig.Fpga(13, 3), 0x808080u);
    }
    // White balance 50/50: red and blue codes equal the green one; red 99 raises red.
    CooledRig rig("CCameraK06MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 100, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, WB_R, 50, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, WB_B, 50, 0), Success);
    const uint32_t green = rig.SensorPair(0x228);
    EXPECT_EQ(green, static_cast<uint32_t>(4095.0 - 4095.0 * std::pow(10.0, -100.0 / 200.0)));
    EXPECT_EQ(rig.SensorPair(0x224), green);
    EXPECT_EQ(rig.SensorPair(0x222), green);
    EXPECT_EQ(rig.SensorPair(0x226), green);
    ASSERT_EQ(ORQSetControlValue(rig.id, WB_R, 99, 0), Success);
    EXPECT_GT(rig.SensorPair(0x222), green);
    // The offset's high and low byte.
    ASSERT_EQ(ORQSetControlValue(rig.id, Offset, 77, 0), Success);
    EXPECT_EQ(rig.sim->SensorRegister(0x216), 77);
    EXPECT_EQ(rig.sim->SensorRegister(0x217), 0);
}


// ---- Saved settings ---------------------------------------------------------------------------

TEST(CooledSettings, SavedValuesAreBroughtIntoRangeBeforeTheyReachTheSensor) {
    TempUserFolders folders;
    {
        platform::SettingsKey key;
        ASSERT_TRUE(key.Create("SOFTWARE\\ORQK05MC-Pro"));
        key.SetDWord("Brightness", 500);
        key.SetDWord("WB_Red", 0);
        key.SetDWord("WB_Blue", 150);
        key.Close();
    }
    UnopenedRig rig("CCameraK05MC_Pro");
    const std::shared_ptr<sim::SimCamera> &simCam = rig.sim;
    const std::unique_ptr<CCameraBase> &cam = rig.cam;
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->iOffset, 80);
    EXPECT_EQ(cam->iWB_R, 1);
    EXPECT_EQ(cam->iWB_B, 99);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(cam->InitCamera());
    EXPECT_EQ(simCam->SensorRegister(0x220), 0);
    EXPECT_EQ(simCam->SensorRegister(0x21F), 80);
    // A caller's out-of-range offset is kept in range too.
    EXPECT_TRUE(cam->SetBrightness(-3));
    EXPECT_EQ(cam->iOffset, 0);
    EXPECT_EQ(simCam->SensorRegister(0x21F), 0);
    cam->CloseCamera();
}

// ---- The simulated camera's side ------------------------------------------------------------------

TEST(CooledSimulator, DecodesWhatTheDriverProgrammed) {
    cooled::InstallSimGeometry();
    const auto p = sim::PersonalityFor(ProductIdOfClass("CCameraK08MC_Pro"));
    ASSERT_TRUE(p);
    sim::RegisterFile regs;
    p->PowerUp(regs);
    EXPECT_EQ(regs.sensor[0x200], 1);  // output stopped
    EXPECT_FALSE(p->SensorStreaming(regs));
    // 640 x 480 at start (100, 50), normal readout.
    regs.fpga[4] = 640 & 0xFF, regs.fpga[5] = 640 >> 8, regs.fpga[8] = 480 & 0xFF, regs.fpga[9] = 480 >> 8;
    regs.fpga[2] = 104, regs.sensor[0x208] = 74, regs.sensor[0x20A] = 484 & 0xFF, regs.sensor[0x20B] = 484 >> 8;
    regs.sensor[0x21E] = 0x48;
    regs.sensor[0x200] = 4;
    sim::FrameFormat f = p->Format(regs);
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.originX, 100);
    EXPECT_EQ(f.originY, 50);
    EXPECT_EQ(f.binStep, 1u);
    EXPECT_TRUE(p->SensorStreaming(regs));
    EXPECT_EQ(p->Disagreement(regs, sim::OutputMode::FreeRun), "");
    // Frame 1000 lines of 706 clocks at 20 MHz; exposure VMAX - SSH1 lines.
    regs.fpga[16] = 1000 & 0xFF, regs.fpga[17] = 1000 >> 8, regs.fpga[19] = 706 & 0xFF, regs.fpga[20] = 706 >> 8;
    regs.sensor[0x206] = 900 & 0xFF, regs.sensor[0x207] = 900 >> 8;
    EXPECT_NEAR(p->FramePeriodUs(regs), 1000 * 35.3, 1e-6);
    EXPECT_NEAR(p->ExposureUs(regs), 100 * 35.3, 1e-6);
    // Gain: the green code and the FPGA's digital gain.
    const int code = static_cast<int>(4095.0 - 4095.0 * std::pow(10.0, -0.5));
    regs.sensor[0x228] = code & 0xFF, regs.sensor[0x229] = code >> 8, regs.fpga[12] = 8;
    EXPECT_NEAR(p->GainDb(regs), 10.0 + 20.0 * std::log10(2.0), 0.01);
    // Disagreements: the row count, then the streaming value of the bin-3 mode.
    regs.sensor[0x20A] = 0;
    EXPECT_NE(p->Disagreement(regs, sim::OutputMode::FreeRun).find("row count"), std::string::npos);
    regs.sensor[0x20A] = 484 & 0xFF;
    regs.sensor[0x21E] = 0x02;
    EXPECT_NE(p->Disagreement(regs, sim::OutputMode::FreeRun).find("streaming value"), std::string::npos);
    regs.sensor[0x200] = 0x24;
    EXPECT_EQ(p->Disagreement(regs, sim::OutputMode::FreeRun), "");
    f = p->Format(regs);
    EXPECT_EQ(f.binStep, 3u);
    EXPECT_EQ(f.originX, (104 - 2) * 3);
    EXPECT_EQ(f.originY, 74 - 26);
    // The long-exposure handshake: both rows needed; the sensor read ignores the top bit.
    EXPECT_EQ(p->HandshakeNeeded(), 3u);
    EXPECT_EQ(p->HandshakeHolding(regs), 0u);
    regs.fpga[25] = 1, regs.sensor[0x200] = 0x26;
    EXPECT_EQ(p->HandshakeHolding(regs), 3u);
    EXPECT_EQ(p->SensorReadRegister(0x8200), 0x200);
}

TEST(CooledSimulator, ALongExposureWithoutTheHandshakeIsRefused) {
    TempUserFolders folders;
    UnopenedRig rig("CCameraK06MC_Pro");
    const std::shared_ptr<sim::SimCamera> &simCam = rig.sim;
    const std::unique_ptr<CCameraBase> &cam = rig.cam;
    ASSERT_TRUE(cam);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(cam->InitCamera());
    ASSERT_TRUE(cam->SetResolution(320, 240, 1, 0));
    ASSERT_TRUE(cam->SetExp(1000000, false));  // long-exposure mode
    cam->SendCMD(0xA9);
    cam->WriteSensorReg(0x200, 4);
    cam->SetFPGARegBit(0, 4, false);
    ASSERT_TRUE(simCam->Streaming());
    const uint64_t before = simCam->Stats().disagreements;
    // The exposure bit alone: refused.
    cam->SetFPGARegBit(11, 0, true);
    cam->SetFPGARegBit(11, 0, false);
    EXPECT_EQ(simCam->Stats().disagreements, before + 1);
    // With the sensor's exposure bit and the long phase in between: accepted.
    cam->SetFPGARegBit(11, 0, true);
    cam->WriteSensorReg(0x200, 6);
    cam->SetFPGARegBit(25, 0, true);
    cam->SetFPGARegBit(25, 0, false);
    cam->WriteSensorReg(0x200, 4);
    cam->SetFPGARegBit(11, 0, false);
    EXPECT_EQ(simCam->Stats().disagreements, before + 1);
    cam->CloseCamera();
}


// ---- Start-up --------------------------------------------------------------------------------------

TEST(CooledStartUp, FrameMemoryTestOnlyWhereThereIsFrameMemory) {
    LogCapture log;
    for (const char *cls : {"CCameraK05MC_Pro", "CCameraK05MC"}) {
        TempUserFolders folders;
        UnopenedRig rig(cls);
        rig.sim->SetDdrNeverReady(true);
        ASSERT_TRUE(rig.cam);
        ASSERT_TRUE(rig.Open());
        const bool hasMemory = std::string(cls) == "CCameraK05MC_Pro";
        EXPECT_EQ(rig.cam->InitCamera(), !hasMemory) << cls;
        rig.cam->CloseCamera();
    }
    EXPECT_TRUE(log.Contains("DDR ERROR!"));
}

TEST(CooledStartUp, TheK06LeavesItsSensorStopped) {
    CooledRig rig("CCameraK06MC_Pro");
    ASSERT_TRUE(rig.opened);
    EXPECT_EQ(rig.sim->SensorRegister(0x200), 1);
    EXPECT_TRUE(rig.sim->FpgaRegister(0) & 0x10);     // frame output held back
    EXPECT_FALSE(rig.sim->FpgaRegister(10) & 0x40);   // frame memory in use
}

TEST(CooledTiming, UsbTwoHost) {
    LogCapture log;
    CooledRig rig("CCameraK08MC_Pro", false);
    ASSERT_TRUE(rig.opened);
    // 80 % of 43272 thousand bytes a second: the FPGA value 80 x 43272 / 400000.
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 0), Success);
    EXPECT_TRUE(log.Contains("fPercent:8.65 "));
    // Leaving long-exposure mode keeps FPGA 0 bit 6 set on a USB 2 host.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0xC0, 0xC0);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000, 0), Success);
    EXPECT_EQ(rig.sim->FpgaRegister(0) & 0xC0, 0x40);
}

}  // namespace
}  // namespace orq::test
