// The ORQK48 cameras on simulated cameras: through the exported functions (model constants,
// controls and presets, regions and start positions, frames at every bin, hardware bin and type
// against the simulator's pattern, snaps with the long-exposure sequence, video across a region
// change) and on the driver objects (the worked timing, gain and FPGA values, the readout modes,
// the DDR self-test, the simulator's decoding).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/cooled/K48Camera.h"
#include "sdk/models/cooled/K48SimGeometry.h"
#include "sim/SimBus.h"
#include "sim/SimFamilies.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/unit/CooledApiRig.h"
#include "tests/unit/SimRig.h"

namespace orq::test {
namespace {

// One driver class per entry, both the instantiation table and the name of the generated test. The
// two plain classes, "CCameraK48MM" and "CCameraK48MC", are the ones expected to report no cooler.
const char *const kClasses[] = {"CCameraK48MM",     "CCameraK48MC",     "CCameraK48MM_C", "CCameraK48MC_C",
                                "CCameraK48MM_Pro", "CCameraK48MC_Pro", "CCameraK48GT"};

// Searches for "MC" anywhere in the class name. The cooled mono name "CCameraK48MM_C" does not
// match, because an underscore stands between its M and C, and "CCameraK48GT" counts as mono too.
// A new class name has to keep to this pattern, or the colour expectations below turn around.
bool IsColour(const std::string &cls) { return cls.find("MC") != std::string::npos; }

// googletest accepts only letters, digits and underscores in a parameter name, and the names must
// be unique within the suite. The class names meet both rules, so they are used unchanged.
std::string Name(const ::testing::TestParamInfo<const char *> &i) { return i.param; }

// A simulated camera opened through the exported functions.
class K48Rig : public CooledApiRig {
public:
    explicit K48Rig(const char *cls) : CooledApiRig(cls, &cooled::InstallK48SimGeometry) {}
};

// The driver object itself on a simulated camera of its own, for the values the exported
// functions do not show.
class K48Direct : public DriverRig {
public:
    // The base rig is told not to open the camera, so the frame memory fault can be set on the
    // simulator before OpenCamera runs. The write trace is cleared only after a successful open,
    // so what Count reports after Init comes from InitCamera and later calls, not from the
    // opening.
    explicit K48Direct(const char *cls, bool usb3 = true, bool ddrNeverReady = false)
        : DriverRig(cls, {.install = &cooled::InstallK48SimGeometry, .rows = cooled::K48FactoryRows(), .usb3 = usb3,
                          .open = false, .ownFolders = true, .clearTrace = false}) {
        sim->SetDdrNeverReady(ddrNeverReady);
        opened = cam && cam->OpenCamera(1);
        if (opened) sim->ClearWriteTrace();
    }
    // Yields false when the open already failed, without touching the driver, so one ASSERT_TRUE
    // on Init covers both steps.
    bool Init() { return opened && cam->InitCamera(); }
    cooled::K48State &State() { return *cooled::K48StateOf(cam.get()); }
    // Counts the traced writes to one register since the trace was last cleared. The default of -1
    // stands for any value, which works because register values are not negative; a count for
    // value 0 is therefore possible as well.
    int Count(sim::RegisterSpace space, uint16_t reg, int value = -1) const {
        int n = 0;
        for (const auto &w : sim->WriteTrace())
            if (w.space == space && w.reg == reg && (value < 0 || w.value == value)) ++n;
        return n;
    }
};

// ---- Properties, controls and presets ------------------------------------------------------------

class K48Models : public ::testing::TestWithParam<const char *> {};

// Checks what an opened camera reports before a test has changed anything, so the control values
// read here are the defaults applied during opening. The expectations that differ between builds
// hang on two facts taken from the class name: colour or mono, and cooled or plain.
TEST_P(K48Models, PropertiesControlsAndPresets) {
    const std::string cls = GetParam();
    K48Rig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &info = rig.Info();
    const bool colour = IsColour(cls);
    EXPECT_STREQ(info.Name, (std::string("QVX ") + FindProduct(ProductIdOfClass(GetParam()))->model).c_str());
    EXPECT_EQ(info.MaxWidth, 4656);
    EXPECT_EQ(info.MaxHeight, 3520);
    EXPECT_DOUBLE_EQ(info.PixelSizeUm, 3.8);
    EXPECT_FLOAT_EQ(info.ElectronsPerADU, 4.96f);
    EXPECT_EQ(info.IsColor, colour ? 1 : 0);
    EXPECT_EQ(info.BayerPattern, GRBG);
    EXPECT_EQ(info.ADCBits, 12);
    EXPECT_EQ(info.IsUSB3Camera, 1);
    EXPECT_EQ(info.HasCooler, cls != "CCameraK48MM" && cls != "CCameraK48MC" ? 1 : 0);
    // The bin list is 1, 2, 3, 4 and ends with a 0, which the line after the loop checks.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.SupportedBins[i], i + 1);
    EXPECT_EQ(info.SupportedBins[4], 0);
    EXPECT_EQ(info.SupportedImageTypes[2] != -1, colour);  // RGB24 and Y8 only in colour

    EXPECT_EQ(rig.Offers(PatternAdjust), !colour);
    EXPECT_EQ(rig.Offers(WB_R), colour);
    EXPECT_FALSE(rig.Offers(Gamma));
    EXPECT_FALSE(rig.Offers(OverCLK));
    EXPECT_TRUE(rig.Offers(HardwareBin));
    EXPECT_TRUE(rig.Offers(HighSpeedMode));
    EXPECT_EQ(rig.Control(BandWidth), 100);  // automatic bandwidth on a USB 3 host
    EXPECT_EQ(rig.Control(Gain), 0);
    EXPECT_EQ(rig.Control(Exposure), 10000);
    EXPECT_EQ(rig.Control(Offset), 10);
    if (colour) {
        EXPECT_EQ(rig.Control(WB_R), 52);
        EXPECT_EQ(rig.Control(WB_B), 95);
    }

    ASSERT_NO_FATAL_FAILURE(ExpectReportedPresets(
        rig.id, {.lowGain = 0, .unityGain = 139, .highGain = 300, .lowOffset = 10, .unityOffset = 21, .highOffset = 50}));
    // No trigger input: mode 0 only.
    int32_t modes[16];
    // Filled with -2, a value that is neither a mode nor the end mark, so the -1 expected in the
    // second entry must have been written by the call.
    std::fill(std::begin(modes), std::end(modes), -2);
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    EXPECT_EQ(modes[0], ModeNormal);
    EXPECT_EQ(modes[1], -1);
    // Started: 12-bit readout, frame output closed, frame memory in use where there is one.
    EXPECT_EQ(rig.sim->SensorRegister(0x0050), 0x8000);
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0x31);
    // The mask 0x41 picks bit 0, the 12-bit readout, and bit 6, which is set when the frame memory
    // is switched off. The expected 0x01 holds for the classes without frame memory too, since
    // start-up leaves bit 6 clear for them.
    EXPECT_EQ(rig.sim->FpgaRegister(10) & 0x41, 0x01);
}

INSTANTIATE_TEST_SUITE_P(Table, K48Models, ::testing::ValuesIn(kClasses), Name);

// ---- Regions and start positions ----------------------------------------------------------------

TEST(K48Regions, SizesCentringAndStartPositions) {
    K48Rig rig("CCameraK48MM");
    ASSERT_TRUE(rig.opened);
    // Full frame: FPGA size and the sensor's row registers.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 4656, 3520, 1, RAW8), Success);
    // The FPGA takes the size as low and high bytes: 0x1230 is 4656 columns and 0x0DC0 is 3520
    // rows. Register 2 holds the X start plus a fixed 60, so a start at column 0 gives 60.
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(4), 0x30);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(5), 0x12);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(8), 0xC0);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(9), 0x0D);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(2), 60);
    // With R sensor rows and a start at row Y, 0x1DC is Y + 32 and 0x1DD is R + Y + 36, while
    // 0x118 and 0x11E are R + 47, 0x11C is R + 48 and 0x109 is R + 199. For R = 3520 and Y = 0
    // that gives 32, 3556, 3567, 3568 and 3719.
    for (const auto &[reg, value] : std::vector<std::pair<uint16_t, uint16_t>>{
             {0x1DC, 32}, {0x1DD, 3556}, {0x118, 3567}, {0x11E, 3567}, {0x11C, 3568}, {0x109, 3719}})
        EXPECT_EQ(rig.sim->SensorRegister(reg), value) << std::hex << reg;

    struct Case {
        int width, height, bin, type;
        ORQErrorCode want;
    };
    // The refused rows are a width of 1004, which is no multiple of 8, a bin above 4, an image
    // type outside the list, a width past 4656 and a height one row past 3520. The last row is
    // accepted: 1000 x 800 at bin 3 needs 3000 x 2400 sensor pixels, which fit.
    for (const Case &c : {Case{1004, 800, 1, RAW8, BadSize}, Case{1000, 800, 5, RAW8, BadSize},
                          Case{1000, 800, 1, 5, BadImageType}, Case{4660, 800, 1, RAW8, BadSize},
                          Case{1000, 3521, 1, RAW8, BadSize}, Case{1000, 800, 3, RAW8, Success}})
        EXPECT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, static_cast<ORQImageType>(c.type)), c.want)
            << c.width << "x" << c.height << " bin " << c.bin << " type " << c.type;

    // 1000 x 800 at bin 2, 16-bit: centred, the camera sends 2000 x 1600.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1000, 800, 2, RAW16), Success);
    // The start position is reported in binned pixels while the registers work in sensor pixels.
    // The centred X start is (4656 - 2000) / 2 = 1328, reported as 664; the Y start is (3520 -
    // 1600) / 2 = 960, reported as 480. The row registers then hold 960 + 32 = 992 and 960 + 1600
    // + 36 = 2596.
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, 1328 / 2);
    EXPECT_EQ(y, 960 / 2);
    EXPECT_EQ(rig.sim->SensorRegister(0x1DC), 992);
    EXPECT_EQ(rig.sim->SensorRegister(0x1DD), 2596);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(4) | rig.sim->LatchedFpgaRegister(5) << 8, 2000);
    EXPECT_EQ(rig.sim->LatchedFpgaRegister(8) | rig.sim->LatchedFpgaRegister(9) << 8, 1600);
    // Bit 4 of FPGA register 10 selects 16-bit output.
    EXPECT_TRUE(rig.sim->FpgaRegister(10) & 0x10);

    // A width of 2324 fits bin 2 in software but not the sensor's 2 x 2 bin: refused, flag off.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 2324, 800, 2, RAW8), Success);
    // At bin 2 the width takes 2 x 2324 = 4648 sensor columns, a multiple of 8, but 2324 itself is
    // not one. The control must read back 0 after the refusal, so a failed switch leaves no
    // half-applied state behind.
    EXPECT_EQ(ORQSetControlValue(rig.id, HardwareBin, 1, 0), OperationFailed);
    EXPECT_EQ(rig.Control(HardwareBin), 0);
}

// Start positions given to the driver object are sensor pixels at every bin. They are rounded down
// to a step that depends on the bin and clamped to the sensor, and the registers must follow the
// rounded values, not the requested ones.
TEST(K48Regions, StartRoundingAndClamping) {
    K48Direct d("CCameraK48MM_Pro");
    ASSERT_TRUE(d.Init());
    CCameraBase &cam = *d.cam;
    struct Case {
        int width, height, bin;
        bool hardwareBin;
        int x, y;
        int wantX, wantY;
        int fpgaX;  // FPGA X offset
    };
    // At bin 1 the request 7,5 becomes 4,4; at bin 3 it becomes 6,0. The request -8,9999 is
    // clamped to 0 and to 3520 - 1000 = 2520. The FPGA X offset counts the columns the sensor
    // delivers: software bin 3 gives 6 + 60 = 66, bin 4 on the sensor's 2 x 2 mode gives 1000 / 2
    // + 60 = 560, and hardware bin 3 gives 996 / 3 + 60 = 392.
    for (const Case &c : {Case{640, 480, 1, false, 7, 5, 4, 4, 64}, Case{640, 480, 3, false, 7, 5, 6, 0, 66},
                          Case{640, 1000, 1, false, -8, 9999, 0, 2520, 60},
                          Case{640, 480, 4, true, 1000, 8, 1000, 8, 560}, Case{640, 480, 3, true, 996, 8, 996, 6, 392}}) {
        // The flag and the size are set before the start position, because both the rounding and
        // the upper limit of the start depend on them.
        ASSERT_TRUE(cam.SetHardwareBin(c.hardwareBin));
        ASSERT_TRUE(cam.SetResolution(c.width, c.height, c.bin, 0));
        EXPECT_TRUE(cam.SetStartPos(c.x, c.y));
        EXPECT_EQ(cam.iStartX, c.wantX) << c.x << "," << c.y << " bin " << c.bin;
        EXPECT_EQ(cam.iStartY, c.wantY) << c.x << "," << c.y << " bin " << c.bin;
        EXPECT_EQ(d.sim->LatchedFpgaRegister(2) | d.sim->LatchedFpgaRegister(3) << 8, c.fpgaX);
        EXPECT_EQ(d.sim->SensorRegister(0x1DC), c.wantY + 32);
        // The last row register counts sensor rows, so the height is multiplied by the full bin
        // even when the camera does part of the binning.
        EXPECT_EQ(d.sim->SensorRegister(0x1DD), c.bin * c.height + c.wantY + 36);
    }
}

// Both flags are accepted at once but touch the sensor only when the current bin and output depth
// can use them. The log is the witness: a readout mode change writes a "Binning" line, and a
// stored flag writes none.
TEST(K48Regions, FlagsThatWaitForTheirMode) {
    LogCapture log;
    K48Direct d("CCameraK48MC");
    ASSERT_TRUE(d.Init());
    CCameraBase &cam = *d.cam;
    // High speed with 16-bit output only stores the flag; 8-bit output then picks the 10-bit mode.
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, 4));
    // Cleared here because the SetResolution just before may have logged a mode line of its own,
    // which would spoil the check that follows.
    log.Clear();
    ASSERT_TRUE(cam.SetHighSpeedMode(true));
    EXPECT_FALSE(log.Contains("Binning"));
    ASSERT_TRUE(cam.SetResolution(640, 480, 1, 0));
    EXPECT_TRUE(log.Contains("-----Binning 1 10bit-------"));
    // 435 clocks is the shortest line of the 10-bit mode with 8-bit output on a USB 3 host without
    // frame memory; the 12-bit mode needs 680.
    EXPECT_EQ(d.State().iMinPkg, 435);
    // Hardware bin at bin 1 only stores the flag; bin 2 then selects the sensor's 2 x 2 mode.
    log.Clear();
    ASSERT_TRUE(cam.SetHardwareBin(true));
    EXPECT_FALSE(log.Contains("Binning"));
    EXPECT_FALSE(cam.IsHardwareBinActive());
    ASSERT_TRUE(cam.SetResolution(320, 240, 2, 0));
    EXPECT_TRUE(log.Contains("-----Binning 2-------"));
    EXPECT_TRUE(cam.IsHardwareBinActive());
    // Sensor register 0x0050 tells the readout modes apart: 0x805A is the 2 x 2 bin, 0x806C the 3
    // x 3 bin and 0x8000 the full resolution.
    EXPECT_EQ(d.sim->SensorRegister(0x0050), 0x805A);
}

// ---- Frames against the pattern -------------------------------------------------------------------

class K48Frames : public ::testing::TestWithParam<const char *> {};

// Takes one snap for each combination of bin, hardware bin flag and image type, 16 for a mono
// class and 32 for a colour class, and compares the image with the pattern the simulator should
// have produced. One more snap covers the high-speed readout.
TEST_P(K48Frames, EveryBinHardwareBinAndTypeFollowsThePattern) {
    const bool colour = IsColour(GetParam());
    K48Rig rig(GetParam());
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 0), Success);
    std::vector<int> types = {RAW8, RAW16};
    if (colour) types.insert(types.end(), {RGB24, Y8});
    for (int bin = 1; bin <= 4; ++bin)
        for (bool hw : {false, true})
            for (int type : types) {
                Shot s{96, 64, bin, type, hw, 0};
                // Tells the pattern comparison that this sensor has a 3 x 3 bin of its own, so
                // hardware bin 3 is expected from the camera and not from the driver.
                s.hardwareBin3 = true;
                // The flag goes in before the format, so the SetROIFormat that follows picks the
                // readout mode for the pair. With the flag still set from the pass before, the
                // region would be programmed for the wrong mode.
                ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, hw ? 1 : 0, 0), Success);
                ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, static_cast<ORQImageType>(s.type)), Success);
                std::vector<uint8_t> image(ImageBytes(s));
                ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
                ASSERT_EQ(rig.WaitSnap(10000), EXP_SUCCESS) << "bin " << bin << " hw " << hw << " type " << type;
                ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
                // At bin 4 the sensor bins only 2 x 2 and the driver bins the result by 2 again,
                // so the step seen by the simulator is 2 there. At bin 1 the flag has no effect
                // and the step stays 1.
                EXPECT_EQ(rig.sim->CurrentFormat().binStep, hw && bin > 1 ? (bin == 3 ? 3u : 2u) : 1u);
                // The camera sums a hardware-binned cell (the driver sums the dark map for it).
                EXPECT_EQ(rig.sim->CurrentFormat().binSums, hw && bin > 1);
                // The simulator may have started further frames between the snap and this read, so
                // a frame number up to 4 behind the counter is accepted. The comparison with 4
                // keeps the unsigned subtraction from wrapping when only a few frames have been
                // sent.
                const uint32_t counter = rig.sim->FrameCounter();
                EXPECT_TRUE(rig.IsFrameBetween(s, image, counter > 4 ? counter - 4 : 0, counter))
                    << GetParam() << " bin " << bin << " hw " << hw << " type " << type;
            }
    // The 10-bit readout of 8-bit output in high speed.
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 0, 0), Success);
    // High speed takes effect only with 8-bit output at full resolution, hence the hardware bin is
    // switched off first and RAW8 at bin 1 is set afterwards.
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    const Shot s{160, 120, 1, RAW8, false, 0};
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, 1, RAW8), Success);
    std::vector<uint8_t> image(ImageBytes(s));
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(10000), EXP_SUCCESS);
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    // 0x1166 in sensor register 0x0004 marks the 10-bit readout. Checking it makes sure the image
    // below really came from that mode and not from the 12-bit one, whose picture would have the
    // same size.
    EXPECT_EQ(rig.sim->SensorRegister(0x0004), 0x1166);
    const uint32_t counter = rig.sim->FrameCounter();
    EXPECT_TRUE(rig.IsFrameBetween(s, image, counter > 4 ? counter - 4 : 0, counter));
    // The simulator notes each case where sensor and FPGA settings contradict each other. A count
    // of zero covers all formats used above, including those whose image happened to look right.
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u) << ::testing::PrintToString(rig.sim->Disagreements());
}

INSTANTIATE_TEST_SUITE_P(Table, K48Frames, ::testing::ValuesIn(kClasses), Name);

// ---- Video -------------------------------------------------------------------------------------------

TEST(K48Video, RegionChangeDuringVideoKeepsFramesComing) {
    K48Rig rig("CCameraK48MC_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 2000));
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // Sized for the larger of the two regions from the start, so the same buffer serves before and
    // after the change.
    std::vector<uint8_t> image(640 * 480);
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), 320 * 240, 5000), Success);
    // Streaming: the USB 3 base value in FPGA register 0.
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0x21);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    const Shot s{640, 480, 1, RAW8, false, 0};
    // Read after the region change has returned, so a frame of the old region cannot fall inside
    // the accepted range. Of the three frames fetched, the last one is the one compared.
    const uint32_t before = rig.sim->FrameCounter();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), 640 * 480, 5000), Success) << i;
    EXPECT_TRUE(rig.IsFrameBetween(s, image, before, rig.sim->FrameCounter()));
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0x21);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0x31);  // frame output closed
    EXPECT_EQ(rig.sim->SensorRegister(0x0000), 0x0000);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u) << ::testing::PrintToString(rig.sim->Disagreements());
}

// ---- Snaps -------------------------------------------------------------------------------------------

TEST(K48Snap, OneAndAHalfSecondsWithoutTheLongSequence) {
    LogCapture log;
    K48Rig rig("CCameraK48MM_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1500000));  // below the 2 s threshold
    EXPECT_FALSE(log.Contains("-----Enter long exp mode"));
    // Drops the writes made while opening and setting the region, so the trace searched below
    // holds the snap alone.
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(10000), EXP_SUCCESS);
    std::vector<uint8_t> image(320 * 240);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), 320 * 240), Success);
    // rfind with position 0 matches only at the start of the string, a plain prefix test. FPGA
    // register 11 carries the exposure bit of the long sequence, so a normal snap must not write
    // to it.
    for (const std::string &w : rig.Trace()) EXPECT_NE(w.rfind("fpga 11=", 0), 0u) << w;
    EXPECT_FALSE(log.Contains("Begin long exp"));
}

// One camera class with the register writes expected of it, in the decimal form the trace uses.
struct LongCase {
    const char *className;
    std::vector<std::string> sequence;  // from the exposure bit to its fall
};
// googletest finds this overload by argument lookup and uses it to print a parameter; without it
// the struct would appear as raw bytes in the test output.
void PrintTo(const LongCase &c, std::ostream *os) { *os << c.className; }

class K48LongSnap : public ::testing::TestWithParam<LongCase> {};

// Follows a snap above the 2 s threshold, where the host times the exposure by raising and
// dropping bit 0 of FPGA register 11. One class without and one with frame memory are used, as
// their sequences differ at the start and in how the sensor is held.
TEST_P(K48LongSnap, TwoAndAHalfSecondsWithTheLongSequence) {
    LogCapture log;
    K48Rig rig(GetParam().className);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 2500000));
    EXPECT_TRUE(log.Contains("-----Enter long exp mode"));
    // 0xA1 is the USB 3 base value 0x21 with bit 7 added for the long-exposure mode. It is already
    // in place once the exposure time is set, before the snap starts.
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0xA1);
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(15000), EXP_SUCCESS);
    std::vector<uint8_t> image(320 * 240);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), 320 * 240), Success);
    // The registers of the long exposure, from the sensor's pace register on.
    std::vector<std::string> seq;
    bool in = false;
    for (const std::string &w : rig.Trace()) {
        // Recording begins at whichever of the two writes comes first. Without frame memory that
        // is the pace register, sensor 96 = 17; the class with frame memory goes straight to the
        // exposure bit.
        if (w == "sensor 96=17" || w == "fpga 11=1") in = true;
        if (!in) continue;
        // Writes to FPGA register 1 are left out of the comparison; the expected sequences do not
        // list them.
        if (w.rfind("fpga 1=", 0) == 0) continue;
        seq.push_back(w);
        if (w == "fpga 11=0") break;
    }
    EXPECT_EQ(seq, GetParam().sequence);
    // The pauses inside (150 or 10 ms after the opening, the sensor's 200 ms last frame without
    // frame memory, 50 or 10 ms before the closing) count into the exposure.
    const auto gate = FpgaBitChanges(*rig.sim, 11, 0);
    // Exactly one rise and one fall of the exposure bit. A third change would mean that the
    // exposure was interrupted or started twice.
    ASSERT_EQ(gate.size(), 2u);
    // The time between the two edges is the real exposure, so it is measured against 2500 ms. The
    // host delay of the simulator is allowed for, because the host and not the sensor does the
    // timing.
    EXPECT_TRUE(HeldFor(gate[1].ms - gate[0].ms, 2500, orq::test::GateHostDelayMs(*rig.sim)));
    EXPECT_TRUE(log.Contains("Begin long exp 2500"));
    EXPECT_TRUE(log.Contains("wait:2000"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 2500"));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u) << ::testing::PrintToString(rig.sim->Disagreements());
}

// Sensor 0x11 = 0x3C40 (15424) holds the readout; EndLongExpReadout: 0x1C, 0x00, 0x05, 0x11, 0x5F,
// 0x61, 0x1C, 0x06, 0x00; then the offset (0x1CC = 460) again.
INSTANTIATE_TEST_SUITE_P(
    Table, K48LongSnap,
    ::testing::Values(LongCase{"CCameraK48MM_C",
                               {"sensor 96=17", "fpga 11=1", "sensor 17=15424", "sensor 0=0", "sensor 28=0",
                                "sensor 0=83", "sensor 5=4096", "sensor 17=15427", "sensor 95=13", "sensor 97=0",
                                "sensor 28=8", "sensor 6=31744", "sensor 0=371", "fpga 11=0"}},
                      LongCase{"CCameraK48GT",
                               {"fpga 11=1", "sensor 17=15424", "sensor 0=115", "sensor 28=0", "sensor 0=83",
                                "sensor 5=4096", "sensor 17=15427", "sensor 95=13", "sensor 97=0", "sensor 28=8",
                                "sensor 6=31744", "sensor 0=371", "fpga 11=0"}}),
    [](const ::testing::TestParamInfo<LongCase> &i) { return std::string(i.param.className); });

// Uses a 20 s exposure, so the stop arrives long before the natural end. What matters is the order
// in which the sensor and the exposure bit are released.
TEST(K48Snap, StopDuringTheLongWaitRestartsTheSensorAndEnds) {
    LogCapture log;
    K48Rig rig("CCameraK48MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 20000000));
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    // Waits until the log shows the long wait has begun. A stop sent earlier would hit the setup
    // of the snap and test another path.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("wait:"); }, 30000, 5));
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStopExposure(rig.id), Success);
    // The cut exposure's frame is not read: the snap fails.
    EXPECT_EQ(rig.WaitSnap(30000), EXP_FAILED);
    const std::vector<std::string> trace = rig.Trace();
    // Gives the index of the first matching write, or the size of the trace when there is none. An
    // absent exposure bit write would thus count as coming last and satisfy the first comparison,
    // which is why its presence is checked separately below.
    const auto at = [&](const std::string &w) { return std::find(trace.begin(), trace.end(), w) - trace.begin(); };
    // The sensor is restarted for the long frame before the exposure bit falls; then the stream
    // stops.
    EXPECT_LT(at("sensor 95=13"), at("fpga 11=0"));
    EXPECT_LT(at("fpga 11=0"), at("fpga 0=241"));
    EXPECT_LT(at("fpga 11=0"), static_cast<std::ptrdiff_t>(trace.size()));
    EXPECT_TRUE(log.Contains("working thread exit!"));
}

// Moves the start position while frames are flowing. The frame output has to be closed around the
// row register writes, so that no frame is sent with only part of the new position applied.
TEST(K48Video, StartPositionUnderARunningCaptureHoldsTheFrameOutput) {
    K48Direct d("CCameraK48MC", false);  // a USB 2 host: base value 0x61
    ASSERT_TRUE(d.Init());
    CCameraBase &cam = *d.cam;
    for (bool hw : {false, true}) {
        ASSERT_TRUE(cam.SetHardwareBin(hw));
        ASSERT_TRUE(cam.SetResolution(320, 240, 2, 0));
        ASSERT_TRUE(cam.SetExp(5000, false));
        ASSERT_TRUE(cam.StartCapture(false));
        // The start sequence writes the start position itself (a held output, then the base value)
        // and opens the output once more at its end: a frame sent after that is the sign it ended.
        const uint64_t sent = d.sim->Stats().framesSent;
        ASSERT_TRUE(d.sim->WaitForFramesSent(sent + 1, Deadline(30000)));
        // The output must be open at this point; otherwise the closing write expected first would
        // prove nothing.
        ASSERT_NE(d.sim->FpgaRegister(0), 0x31);
        d.sim->ClearWriteTrace();
        EXPECT_TRUE(cam.SetStartPos(100, 200));
        std::vector<std::string> got;
        // Keeps the writes to FPGA register 0 and to the 16-bit sensor registers, in order. The X
        // offset lives in another FPGA register and so does not show up in the list.
        for (const auto &w : d.sim->WriteTrace())
            if ((w.space == sim::RegisterSpace::Fpga && w.reg == 0) || w.space == sim::RegisterSpace::Sensor16)
                got.push_back((w.space == sim::RegisterSpace::Fpga ? "fpga 0=" : "sensor ") +
                              (w.space == sim::RegisterSpace::Fpga ? std::to_string(w.value)
                                                                   : std::to_string(w.reg) + "=" + std::to_string(w.value)));
        // 49 is 0x31, the closed output. Sensor 476 and 477 are 0x1DC and 0x1DD: 200 + 32 = 232
        // and 2 x 240 + 200 + 36 = 716. The last write opens the output again with the USB 2 base
        // 0x61 (97), or 0x63 (99) when the sensor bins 2 x 2.
        const std::vector<std::string> want = {"fpga 0=49", "sensor 476=232", "sensor 477=" + std::to_string(480 + 200 + 36),
                                               hw ? "fpga 0=99" : "fpga 0=97"};
        EXPECT_EQ(got, want) << "hardware bin " << hw;
        cam.StopCapture();
        EXPECT_EQ(d.sim->FpgaRegister(0), 0x31);
    }
}

TEST(K48Snap, ThreeReloadsFromTheFrameMemory) {
    LogCapture log;
    K48Rig rig("CCameraK48MC_Pro");
    ASSERT_TRUE(rig.opened);
    // The exposure's frame and its three copies from the frame memory all arrive short.
    EXPECT_EQ(rig.FaultedSnap(2000000, {{sim::FrameFault::Short, 4}}, 30000), EXP_FAILED);
    ExpectThreeReloadsThenTheCableMessage(log);
    EXPECT_FALSE(log.Contains("Buffer status:"));
}

// The counterpart without frame memory: there is no stored copy to ask for again, so the driver
// recovers by resetting the device and the snap still ends as failed.
TEST(K48Snap, WithoutFrameMemoryAShortLongFrameResetsTheDevice) {
    LogCapture log;
    K48Rig rig("CCameraK48MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 2000000));
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 4);
    rig.sim->ClearRequestLog();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(30000), EXP_FAILED);
    EXPECT_TRUE(log.Contains("after ResetDevice"));
    EXPECT_FALSE(log.Contains("Reload long exp data."));
    EXPECT_GE(rig.sim->Stats().deviceResets, 1u);
    // FPGA register 24 belongs to the frame memory, so a class without one must not write to it on
    // this path.
    for (const std::string &w : rig.Trace()) EXPECT_NE(w.rfind("fpga 24=", 0), 0u) << w;
    for (const sim::ControlRecord &r : rig.sim->RequestLog())
        EXPECT_FALSE(r.direction == usb::Direction::In && r.request == 0xBC && r.value == 35);  // no status read
}

TEST(K48Video, FourEmptyReadsRestartTheStream) {
    LogCapture log;
    K48Rig rig("CCameraK48GT");
    ASSERT_TRUE(rig.opened);
    // The helper starts the video and checks the restart after empty reads. Register 0 back at
    // 0x21 afterwards shows that the restarted stream is in its normal state.
    ASSERT_NO_FATAL_FAILURE(rig.ExpectEmptyReadsReset(log, 30000, 10000));
    EXPECT_EQ(rig.sim->FpgaRegister(0), 0x21);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u) << ::testing::PrintToString(rig.sim->Disagreements());
}

// ---- Worked values ----------------------------------------------------------------------------------

TEST(K48Timing, LineLengthFrameTimeAndShutterWithoutFrameMemory) {
    LogCapture log;
    K48Direct d("CCameraK48MM");
    ASSERT_TRUE(d.Init());
    CCameraBase &cam = *d.cam;
    ASSERT_TRUE(cam.SetResolution(4656, 3520, 1, 0));
    EXPECT_EQ(d.State().iMinPkg, 680);
    struct Case {
        int percent, pkg;
    };
    // The line length is the minimum divided by the percentage: 680 / 0.8 = 850 and 680 / 0.4 =
    // 1700. 30 is raised to the lower limit of 40 and so gives 1700 as well.
    for (const Case &c : {Case{80, 850}, Case{100, 680}, Case{40, 1700}, Case{30, 1700}}) {
        ASSERT_TRUE(cam.SetFPSPerc(c.percent, false));
        EXPECT_EQ(cam.iPkg, c.pkg) << c.percent;
        EXPECT_EQ(cam.iBandwidthPerc, std::max(c.percent, 40));
        EXPECT_EQ(d.sim->LatchedFpgaRegister(19) | d.sim->LatchedFpgaRegister(20) << 8, c.pkg);
    }
    ASSERT_TRUE(cam.SetFPSPerc(80, false));
    // A line of 850 clocks at 37.125 MHz lasts about 22.896 us, and 3719 of them make 85148 us, or
    // 11.744 frames per second. There is no separate transfer time, since the sensor itself runs
    // at the speed of the link.
    EXPECT_EQ(cam.iFrameTime, 85148);
    EXPECT_EQ(cam.iTransferTime, 0);
    EXPECT_NEAR(cam.fMaxFPS, 11.744, 0.001);
    ASSERT_TRUE(cam.SetExp(10000, false));
    // The frame has 3520 + 200 = 3720 lines. 10000 us cover 436 whole lines, so the shutter
    // register is 3720 - 436 = 3284, and the stored line count is two less than that, 434.
    EXPECT_EQ(d.sim->LatchedFpgaRegister(16) | d.sim->LatchedFpgaRegister(17) << 8 | d.sim->LatchedFpgaRegister(18) << 16, 3720);
    EXPECT_EQ(d.sim->SensorRegister(0x57), 3284);
    EXPECT_EQ(cam.iExpLines, 434);
    // 3 s cover 131029 lines, far more than the frame has. The frame grows to 131030 lines, one
    // more than the exposure, and the shutter register becomes 1.
    ASSERT_TRUE(cam.SetExp(3000000, false));  // a long exposure stretches the frame
    EXPECT_EQ(d.sim->LatchedFpgaRegister(16) | d.sim->LatchedFpgaRegister(17) << 8 | d.sim->LatchedFpgaRegister(18) << 16,
              131030);
    EXPECT_EQ(d.sim->SensorRegister(0x57), 1);
    // Clamps.
    cam.SetExp(10, false);
    EXPECT_EQ(cam.lExpTime, 32u);
    cam.SetExp(3000000000ull, false);
    EXPECT_EQ(cam.lExpTime, 2000000000u);
    // Automatic bandwidth switched on takes the host's full rate once.
    ASSERT_TRUE(cam.SetFPSPerc(55, true));
    EXPECT_EQ(cam.iBandwidthPerc, 100);
    ASSERT_TRUE(cam.SetFPSPerc(55, true));
    EXPECT_EQ(cam.iBandwidthPerc, 55);
    // Below the class clock the bandwidth is refused.
    cam.iCMOSClk = 20000;
    EXPECT_FALSE(cam.SetFPSPerc(80, false));
}

// With frame memory the sensor runs at its own speed and the link is slowed separately, through
// FPGA registers 36 and 37. The line length therefore stays at 367 for all percentages; a larger
// pace value means a slower link.
TEST(K48Timing, FrameMemoryPacesTheLink) {
    struct Case {
        bool usb3;
        int percent, pace;
    };
    LogCapture log;
    for (bool usb3 : {true, false}) {
        K48Direct d("CCameraK48MM_Pro", usb3);
        ASSERT_TRUE(d.Init());
        CCameraBase &cam = *d.cam;
        ASSERT_TRUE(cam.SetResolution(4656, 3520, 1, 0));
        for (const Case &c : {Case{true, 100, 5}, Case{true, 40, 398}, Case{true, 80, 71}, Case{false, 80, 2702},
                              Case{false, 100, 2110}, Case{false, 40, 5660}}) {
            // The table holds the rows for both hosts, and each pass picks those that match the
            // camera it has just built.
            if (c.usb3 != usb3) continue;
            ASSERT_TRUE(cam.SetFPSPerc(c.percent, false));
            EXPECT_EQ(d.sim->LatchedFpgaRegister(36) | d.sim->LatchedFpgaRegister(37) << 8, c.pace) << c.percent;
            EXPECT_EQ(cam.iPkg, 367);
            if (c.usb3 && c.percent == 80) {
                // The data rate follows from the frame rate: 4656 x 3520 bytes times about 14.65
                // frames per second is roughly 240 million bytes per second.
                EXPECT_EQ(cam.iFrameTime, 68243);
                EXPECT_EQ(cam.iTransferTime, 52407);
                EXPECT_NEAR(cam.fMaxFPS, 14.649, 0.001);
                EXPECT_NEAR(cam.fDataRate, 240.09, 0.01);
                EXPECT_TRUE(log.Contains("usbBandWidthREG:71 "));
                // In long-exposure mode the sensor keeps one frame: E = the frame time.
                ASSERT_TRUE(cam.SetExp(3000000, false));
                // Unlike on the cameras without frame memory, the frame stays at 3720 lines during
                // a long exposure, and the 3 s are held by the host through the exposure bit. The
                // stored exposure time still shows the full value.
                EXPECT_EQ(d.sim->LatchedFpgaRegister(16) | d.sim->LatchedFpgaRegister(17) << 8, 3720);
                EXPECT_EQ(d.sim->SensorRegister(0x57), 2);
                EXPECT_EQ(cam.lExpTime, 3000000u);
            }
        }
    }
}

// Tests both sides of the threshold, which itself already counts as long. It is 2 s, except for a
// USB 2 host without frame memory, where it is 5 s; with frame memory even the USB 2 host keeps to
// 2 s.
TEST(K48Timing, LongExposureThresholdAndStreamingControl) {
    struct Case {
        const char *cls;
        bool usb3;
        uint64_t threshold;
        uint8_t base;
    };
    for (const Case &c : {Case{"CCameraK48MM", true, 2000000, 0x21}, Case{"CCameraK48MM", false, 5000000, 0x61},
                          Case{"CCameraK48GT", false, 2000000, 0x61}}) {
        K48Direct d(c.cls, c.usb3);
        ASSERT_TRUE(d.Init());
        CCameraBase &cam = *d.cam;
        ASSERT_TRUE(cam.SetResolution(640, 480, 2, 0));
        ASSERT_TRUE(cam.SetExp(c.threshold - 1, false));
        EXPECT_FALSE(cam.bLongExpMode) << c.cls;
        ASSERT_TRUE(cam.SetExp(c.threshold, false));
        EXPECT_TRUE(cam.bLongExpMode) << c.cls;
        // The long mode uses the same value on both hosts: the USB 2 base 0x61 loses bit 6 here.
        // That bit comes back in the value for a started stream, 0xE1.
        EXPECT_EQ(d.sim->FpgaRegister(0), 0xA1);
        EXPECT_EQ(cooled::StreamingControl(cam, true), 0xE1);
        ASSERT_TRUE(cam.SetExp(c.threshold - 1, false));
        EXPECT_EQ(d.sim->FpgaRegister(0), c.base);
        // With the camera binning 2 x 2 bit 1 joins the start values.
        ASSERT_TRUE(cam.SetHardwareBin(true));
        EXPECT_EQ(cooled::StreamingControl(cam, false), c.base | 0x02);
        EXPECT_EQ(cooled::StreamingControl(cam, true), 0xE3);
        ASSERT_TRUE(cam.SetExp(c.threshold, false));
        EXPECT_EQ(d.sim->FpgaRegister(0), 0xA3);
        ASSERT_TRUE(cam.SetExp(10000, false));
        EXPECT_EQ(d.sim->FpgaRegister(0), c.base | 0x02);
        // Hardware bin 2 at 1760 rows... here 480: FPGA 6 follows the frame length.
        EXPECT_EQ(d.sim->LatchedFpgaRegister(6), 8);
        // At bin 1 the flag changes nothing.
        ASSERT_TRUE(cam.SetResolution(640, 480, 1, 0));
        EXPECT_EQ(cooled::StreamingControl(cam, false), c.base);
        cooled::StopSensorStreaming(cam);
        EXPECT_EQ(d.sim->FpgaRegister(0), 0x31);
        EXPECT_EQ(d.sim->SensorRegister(0x5F), 0x0007);
        EXPECT_EQ(d.sim->SensorRegister(0x61), 0x0877);
    }
}

// In the 2 x 2 mode the FPGA Y offset depends on the frame length: 8 for a short frame, 7 for a
// long one. The 1.9 s exposure stays under the 2 s threshold, so it lengthens the frame in the
// normal mode.
TEST(K48Timing, HardwareBinFrameLengthPicksTheYOffset) {
    K48Direct d("CCameraK48MM_C");
    ASSERT_TRUE(d.Init());
    CCameraBase &cam = *d.cam;
    ASSERT_TRUE(cam.SetHardwareBin(true));
    ASSERT_TRUE(cam.SetResolution(1000, 1760, 2, 0));
    ASSERT_TRUE(cam.SetExp(1000, false));  // the shortest frame: VMAX 1960
    EXPECT_EQ(d.sim->LatchedFpgaRegister(6), 8);
    ASSERT_TRUE(cam.SetExp(1900000, false));  // a frame longer than 3568 lines
    EXPECT_EQ(d.sim->LatchedFpgaRegister(6), 7);
}

// Gain is spread over two sensor registers that both rest at 256. White balance and pattern adjust
// share FPGA registers 13 and 14, so each build may use only one of the two.
TEST(K48Gain, RegisterPairsOffsetWhiteBalanceAndPattern) {
    K48Direct d("CCameraK48MC_C");
    ASSERT_TRUE(d.Init());
    CCameraBase &cam = *d.cam;
    struct Case {
        int gain, stored, reg52, reg54;
    };
    // One register count is 0.9375 gain steps, rounded down. Gain 139 gives 256 + 148 = 404 in
    // register 0x52, which is full at gain 300 with 256 + 320 = 576. The rest goes to 0x54: 301
    // gives 257 and 599 gives 574. At 600 the rule would give 576, but the register stops at 575.
    // Requests outside 0 to 600 are clamped, also in the stored gain.
    for (const Case &c : {Case{0, 0, 256, 256}, Case{139, 139, 404, 256}, Case{300, 300, 576, 256}, Case{301, 301, 576, 257},
                          Case{599, 599, 576, 574}, Case{600, 600, 576, 575}, Case{700, 600, 576, 575}, Case{-5, 0, 256, 256}}) {
        EXPECT_TRUE(cam.SetGain(c.gain, false));
        EXPECT_EQ(cam.iGain, c.stored) << c.gain;
        EXPECT_EQ(d.sim->SensorRegister(0x52), c.reg52) << c.gain;
        EXPECT_EQ(d.sim->SensorRegister(0x54), c.reg54) << c.gain;
    }
    EXPECT_TRUE(cam.SetBrightness(10));
    EXPECT_EQ(d.sim->SensorRegister(0x1CC), 10);
    // The balance is written as value x 256 / 100, rounded down: 52 gives 133 and 95 gives 243.
    // Below, 0 and 150 are clamped to 1 and 99, which give 2 and 253.
    EXPECT_TRUE(cam.SetWhiteBalance(52, 95, false));
    EXPECT_EQ(d.sim->LatchedFpgaRegister(13), 133);
    EXPECT_EQ(d.sim->LatchedFpgaRegister(14), 243);
    EXPECT_TRUE(cam.SetWhiteBalance(0, 150, false));
    EXPECT_EQ(cam.iWB_R, 1);
    EXPECT_EQ(cam.iWB_B, 99);
    EXPECT_EQ(d.sim->LatchedFpgaRegister(13), 2);
    EXPECT_EQ(d.sim->LatchedFpgaRegister(14), 253);
    // The colour builds have no pattern adjust: the balance stays.
    cam.SetPatternAdjust(3);
    EXPECT_EQ(d.sim->LatchedFpgaRegister(13), 2);

    K48Direct mono("CCameraK48GT");
    ASSERT_TRUE(mono.Init());
    struct Pattern {
        int value, stored, reg;
    };
    // The pattern value is clamped to -2 through 4 and added to 128, and both registers get the
    // same result: 7 becomes 4 and gives 132, -5 becomes -2 and gives 126.
    for (const Pattern &p : {Pattern{7, 4, 132}, Pattern{-5, -2, 126}, Pattern{1, 1, 129}}) {
        mono.cam->SetPatternAdjust(p.value);
        EXPECT_EQ(mono.cam->iPattern, p.stored);
        EXPECT_EQ(mono.sim->LatchedFpgaRegister(13), p.reg);
        EXPECT_EQ(mono.sim->LatchedFpgaRegister(14), p.reg);
    }
    // The mono builds have no white balance: the pattern gains stay.
    EXPECT_TRUE(mono.cam->SetWhiteBalance(52, 95, false));
    EXPECT_EQ(mono.sim->LatchedFpgaRegister(13), 129);
}

// ---- Start-up and readout modes ----------------------------------------------------------------------

TEST(K48StartUp, TablesHaveTheirStructure) {
    const auto init = cooled::K48StartUpTable();
    ASSERT_EQ(init.size(), 478u);
    EXPECT_EQ(init[0].reg, 0x000A);
    EXPECT_EQ(init[4].reg, 0x0000);
    EXPECT_EQ(init[4].value, 0x0003);
    EXPECT_EQ(init[28].value, 0x0053);
    EXPECT_EQ(init[476].reg, kSleepReg);
    EXPECT_EQ(init[476].value, 10);
    EXPECT_EQ(init[477].reg, 0x0000);
    EXPECT_EQ(init[477].value, 0x0173);
    int pauses = 0;
    for (const RegInitEntry &e : init) {
        if (e.reg == kSleepReg) ++pauses;
        // The offset register is kept out of the start-up table, so it is set only through the
        // offset control.
        EXPECT_NE(e.reg, 0x01CC);
    }
    EXPECT_EQ(pauses, 1);
    // Every mode register leaves start-up at its 12-bit value.
    const auto bit12 = cooled::K48ModeTable(cooled::K48Mode::Bit12);
    for (size_t i = 1; i + 1 < bit12.size(); ++i) {
        const uint16_t reg = bit12[i].reg;
        int found = -1;
        for (const RegInitEntry &e : init)
            if (e.reg == reg) found = e.value;
        EXPECT_EQ(found, bit12[i].value) << std::hex << reg;
    }
    for (cooled::K48Mode m : {cooled::K48Mode::Bit12, cooled::K48Mode::Bit10, cooled::K48Mode::Bin2, cooled::K48Mode::Bin3}) {
        const auto t = cooled::K48ModeTable(m);
        ASSERT_EQ(t.size(), 75u);
        EXPECT_EQ(t.front().value, 0x0073);
        EXPECT_EQ(t[73].reg, 0x00FF);
        EXPECT_EQ(t.back().value, 0x0173);
        // All modes list the same registers in the same order. Switching between any two of them
        // thus overwrites every setting of the mode before, and none is left over.
        for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].reg, bit12[i].reg);
    }
}

// Walks through the choice of readout mode. High speed counts only with 8-bit output and hardware
// bin only above bin 1, so the third row, with both flags on, still lands in the 12-bit mode. Bin
// 4 uses the sensor's 2 x 2 mode.
TEST(K48StartUp, ReadoutModesAndTheirLineLengths) {
    struct Case {
        const char *cls;
        int bin;
        bool hardwareBin, highSpeed;
        int type;
        const char *line;
        int pkg;
        uint16_t mode;  // sensor 0x0050
        uint8_t yOffset;
    };
    LogCapture log;
    std::unique_ptr<K48Direct> d;  // one camera per class, in table order
    for (const Case &c : {Case{"CCameraK48MM", 1, false, false, 0, "-----Binning 1 12bit-------", 680, 0x8000, 13},
                          Case{"CCameraK48MM", 1, false, false, 4, "-----Binning 1 12bit-------", 871, 0x8000, 13},
                          Case{"CCameraK48MM", 1, true, true, 4, "-----Binning 1 12bit-------", 871, 0x8000, 13},
                          Case{"CCameraK48MM", 1, true, true, 0, "-----Binning 1 10bit-------", 435, 0x8000, 13},
                          Case{"CCameraK48MM", 3, true, false, 0, "-----Binning 3-------", 397, 0x806C, 6},
                          Case{"CCameraK48MM_Pro", 1, false, true, 0, "-----Binning 1 10bit-------", 240, 0x8000, 13},
                          Case{"CCameraK48MM_Pro", 1, false, false, 4, "-----Binning 1 12bit-------", 469, 0x8000, 13},
                          Case{"CCameraK48MM_Pro", 2, true, false, 0, "-----Binning 2-------", 214, 0x805A, 8},
                          Case{"CCameraK48MM_Pro", 4, true, false, 0, "-----Binning 2-------", 214, 0x805A, 8}}) {
        const bool plain = std::string(c.cls) == "CCameraK48MM";
        // Rows of the same class share one camera, which saves opening it anew. The old camera is
        // destroyed before the next is built, so two of them do not exist side by side.
        if (!d || ProductIdOfClass(c.cls) != d->cam->iPID) {
            d.reset();
            d = std::make_unique<K48Direct>(c.cls);
            ASSERT_TRUE(d->Init());
        }
        log.Clear();
        CCameraBase &cam = *d->cam;
        // The flags are set directly instead of through the setters, so InitSensorBinning is the
        // only call that can change the mode and write the log lines checked below.
        cam.bHardwareBin = c.hardwareBin;
        cam.bHighSpeed = c.highSpeed;
        cam.b16Bit = c.type == 4;
        // The driver template is built on a different base for the plain and the cooled classes.
        // The static_cast has to name the real type of the object; the wrong branch would be
        // undefined behaviour.
        if (plain)
            static_cast<cooled::K48Camera<CCameraBase> &>(cam).InitSensorBinning(c.bin);
        else
            static_cast<cooled::K48Camera<CCameraCool> &>(cam).InitSensorBinning(c.bin);
        EXPECT_TRUE(log.Contains(c.line)) << c.cls << " bin " << c.bin;
        EXPECT_TRUE(log.Contains(std::string(c.cls) + "::InitSensorBinning"));
        EXPECT_EQ(cam.iBin, c.bin);
        EXPECT_EQ(d->State().iMinPkg, c.pkg) << c.cls << " bin " << c.bin;
        EXPECT_EQ(d->sim->SensorRegister(0x0050), c.mode);
        EXPECT_EQ(d->sim->LatchedFpgaRegister(6), c.yOffset);
        EXPECT_EQ(d->sim->LatchedFpgaRegister(2), 60);
        // The 12-bit rows are recognised by their line lengths. A new table row with another
        // 12-bit length must be added here too, or the check of bit 0 below expects the wrong
        // value.
        const bool twelveBit = c.pkg == 680 || c.pkg == 871 || c.pkg == 469;
        EXPECT_EQ(d->sim->FpgaRegister(10) & 0x11, (twelveBit ? 0x01 : 0) | (c.type == 4 ? 0x10 : 0));
    }
}

// Three cases: a frame memory that does not become ready, a camera that has none, and a working
// one that is switched off and on again.
TEST(K48StartUp, FrameMemoryTest) {
    LogCapture log;
    {
        K48Direct d("CCameraK48MM_Pro", true, true);
        ASSERT_TRUE(d.opened);
        EXPECT_FALSE(d.cam->InitCamera());
        // The test is started five times before the driver gives up, and the error is logged once,
        // not per attempt. InitCamera then reports failure.
        EXPECT_EQ(d.Count(sim::RegisterSpace::Fpga, 24, 0x80), 5);
        EXPECT_EQ(log.CountContaining("DDR ERROR!"), 1u);
        EXPECT_TRUE(log.Contains("CCameraK48MM_Pro::InitCamera"));
        EXPECT_EQ(d.sim->FpgaRegister(0), 0x00);  // start-up stopped before the frame output
    }
    {
        K48Direct d("CCameraK48MC_C", true, true);  // no frame memory: never tested
        ASSERT_TRUE(d.Init());
        EXPECT_EQ(d.Count(sim::RegisterSpace::Fpga, 24), 0);
        EXPECT_GE(d.Count(sim::RegisterSpace::Fpga, 10, 0x01), 1);
        EXPECT_EQ(d.Count(sim::RegisterSpace::Fpga, 10, 0x41), 0);
    }
    {
        K48Direct d("CCameraK48GT");
        ASSERT_TRUE(d.Init());
        EXPECT_EQ(d.cam->iCoolerType, 1);
        // The frame memory switched off: FPGA 10 bit 6, and the region applied again.
        ASSERT_TRUE(d.cam->SetDDRMode(false));
        EXPECT_TRUE(d.sim->FpgaRegister(10) & 0x40);
        EXPECT_FALSE(d.cam->bDDR);
        ASSERT_TRUE(d.cam->SetDDRMode(true));
        EXPECT_FALSE(d.sim->FpgaRegister(10) & 0x40);
    }
}

// ---- The simulator's view ------------------------------------------------------------------------------

TEST(K48Simulator, DecodesAndChecksWhatTheDriverProgrammed) {
    cooled::InstallK48SimGeometry();
    const auto p = sim::PersonalityFor(ProductIdOfClass("CCameraK48MM"));
    ASSERT_TRUE(p);
    sim::RegisterFile regs;
    p->PowerUp(regs);
    EXPECT_FALSE(p->SensorStreaming(regs));
    // 640 x 480 at (100, 50), 12-bit readout.
    regs.fpga[4] = 640 & 0xFF, regs.fpga[5] = 640 >> 8, regs.fpga[8] = 480 & 0xFF, regs.fpga[9] = 480 >> 8;
    // The X offset is 100 + 60 = 160, and 13 is the Y offset of the full-resolution modes. The row
    // registers below follow the start row 50: 50 + 32 = 82 and 480 + 50 + 36 = 566.
    regs.fpga[2] = 160, regs.fpga[6] = 13, regs.fpga[10] = 0x01;
    regs.sensor[0x0000] = 0x0173, regs.sensor[0x0050] = 0x8000;
    regs.sensor[0x1DC] = 82, regs.sensor[0x1DD] = 480 + 50 + 36;
    regs.sensor[0x118] = regs.sensor[0x11E] = 527, regs.sensor[0x11C] = 528, regs.sensor[0x109] = 679;
    EXPECT_TRUE(p->SensorStreaming(regs));
    sim::FrameFormat f = p->Format(regs);
    EXPECT_EQ(f.originX, 100);
    EXPECT_EQ(f.originY, 50);
    EXPECT_EQ(f.binStep, 1u);
    // An empty string means that the sensor and FPGA settings agree; otherwise the text names the
    // setting in conflict, which the later checks search for.
    EXPECT_EQ(p->Disagreement(regs, sim::OutputMode::FreeRun), "");
    // Frame 1000 lines of 680 clocks at 37.125 MHz; exposure VMAX - SHS - 2 lines.
    regs.fpga[16] = 1000 & 0xFF, regs.fpga[17] = 1000 >> 8, regs.fpga[19] = 680 & 0xFF, regs.fpga[20] = 680 >> 8;
    // 1000 - 898 - 2 leaves 100 exposed lines of about 18.3 us each.
    regs.sensor[0x57] = 898;
    const double line = 680 * 1000.0 / 37125.0;
    EXPECT_NEAR(p->FramePeriodUs(regs), 1000 * line, 1e-6);
    EXPECT_NEAR(p->ExposureUs(regs), 100 * line, 1e-6);
    // Gain: 0.9375 tenths of a dB per count above 256 in each register.
    regs.sensor[0x52] = 576, regs.sensor[0x54] = 276;
    EXPECT_NEAR(p->GainDb(regs), 30.0 + 1.875, 1e-9);
    // What must agree.
    regs.sensor[0x109] = 0;
    EXPECT_NE(p->Disagreement(regs, sim::OutputMode::FreeRun).find("0x109"), std::string::npos);
    regs.sensor[0x109] = 679, regs.fpga[6] = 8;
    EXPECT_NE(p->Disagreement(regs, sim::OutputMode::FreeRun).find("Y offset"), std::string::npos);
    regs.fpga[6] = 13, regs.sensor[0x0004] = 0x1166, regs.fpga[10] = 0x00;  // 10-bit readout
    EXPECT_EQ(p->Disagreement(regs, sim::OutputMode::FreeRun), "");
    // Bit 4 asks for 16-bit output while the sensor is still in its 10-bit readout, a pair the
    // simulator has to report.
    regs.fpga[10] = 0x10;
    EXPECT_NE(p->Disagreement(regs, sim::OutputMode::FreeRun).find("10-bit"), std::string::npos);
    // The 2 x 2 mode: the origin in binned columns, twice the rows per line.
    regs.fpga[10] = 0x00, regs.sensor[0x0004] = 0x0164, regs.sensor[0x0050] = 0x805A, regs.fpga[6] = 7;
    // 100 / 2 + 60 = 110. The decoded origin further down is again 100, since it is given in
    // sensor columns. The FPGA height stays 480 while the sensor's row registers are set for 960.
    regs.fpga[2] = 110;
    regs.sensor[0x1DD] = 960 + 50 + 36;
    regs.sensor[0x118] = regs.sensor[0x11E] = 1007, regs.sensor[0x11C] = 1008, regs.sensor[0x109] = 1159;
    EXPECT_EQ(p->Disagreement(regs, sim::OutputMode::FreeRun), "");
    f = p->Format(regs);
    EXPECT_EQ(f.binStep, 2u);
    // The handshake result is a set of bits: 1 while the readout is held, 2 once it has been
    // restarted. The needed value 3 means that both must be seen during a long exposure.
    EXPECT_EQ(f.originX, 100);
    // The long-exposure handshake: readout held, then restarted.
    EXPECT_EQ(p->HandshakeNeeded(), 3u);
    regs.sensor[0x11] = 0x3C40;
    EXPECT_EQ(p->HandshakeHolding(regs), 1u);
    regs.sensor[0x11] = 0x3C43, regs.sensor[0x5F] = 0x000D, regs.sensor[0x61] = 0;
    EXPECT_EQ(p->HandshakeHolding(regs), 2u);
    // With 0x0073 in register 0x0000 the sensor no longer streams, so neither handshake state
    // counts, although the other registers still hold their restart values.
    regs.sensor[0x0000] = 0x0073;
    EXPECT_EQ(p->HandshakeHolding(regs), 0u);
    EXPECT_FALSE(p->SensorStreaming(regs));
}

}  // namespace
}  // namespace orq::test
