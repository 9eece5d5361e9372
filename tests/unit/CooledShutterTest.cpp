// The ORQK12 and ORQK13 cameras through the exported functions on simulated cameras: every class's
// properties, controls, presets and modes, frames against the pattern at every bin, and trigger
// capture. The worked register values of each family are in CooledK12Test.cpp and
// CooledK13Test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/cooled/ShutterSimGeometry.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiPatternRig.h"

namespace orq::cooled::test {
namespace {

using orq::test::ApiRig;
using orq::test::Deadline;
using orq::test::Shot;
using orq::test::WaitUntil;

// What one family shows through the exported functions.
struct Family {
    void (*install)();
    int32_t maxWidth, maxHeight, adcBits;
    double elecPerADU;  // e/ADU at gain 0
    int32_t gain, offset, bandwidthUsb3, wbR, wbB;
    int32_t unityGain, highGain, highOffset, lowOffset, unityOffset;
    // Frames at every bin: the bin read in 16 bits, whether the camera bins 3 x 3 itself, and
    // whether the whole first row carries the head words.
    int sixteenBitBin;
    bool hardwareBin3, wholeHeadRow;
    bool captureLogId;  // the capture thread's lines carry the camera's identity (never the driver's)
};

constexpr Family kK12{.install = &InstallK12SimGeometry, .maxWidth = 3096, .maxHeight = 2080, .adcBits = 14,
                      .elecPerADU = 0.916, .gain = 210, .offset = 10, .bandwidthUsb3 = 60, .wbR = 70, .wbB = 90,
                      .unityGain = 0,  // 0.916 e/ADU: below one
                      .highGain = 270, .highOffset = 340, .lowOffset = 25, .unityOffset = 25,
                      .sixteenBitBin = 4, .hardwareBin3 = false, .wholeHeadRow = true, .captureLogId = false};
constexpr Family kK13{.install = &InstallK13SimGeometry, .maxWidth = 5496, .maxHeight = 3672, .adcBits = 12,
                      .elecPerADU = 3.62, .gain = 200, .offset = 8, .bandwidthUsb3 = 100, .wbR = 52, .wbB = 95,
                      .unityGain = 111, .highGain = 270, .highOffset = 10, .lowOffset = 2, .unityOffset = 5,
                      .sixteenBitBin = 3, .hardwareBin3 = true, .wholeHeadRow = false, .captureLogId = true};

struct ClassCase {
    const char *className;
    const Family *family;
    bool cooled, guidePort;
};
void PrintTo(const ClassCase &c, std::ostream *os) { *os << c.className; }

const ClassCase kClasses[] = {
    {"CCameraK12MC", &kK12, false, true},     {"CCameraK12MC_C", &kK12, true, true},
    {"CCameraK12MC_Pro", &kK12, true, true},  {"CCameraK12MM", &kK12, false, true},
    {"CCameraK12MM_C", &kK12, true, true},    {"CCameraK12MM_Pro", &kK12, true, true},
    {"CCameraK13MM", &kK13, false, true},     {"CCameraK13MC", &kK13, false, true},
    {"CCameraK13MM_Pro", &kK13, true, false}, {"CCameraK13MC_Pro", &kK13, true, false},
    {"CCameraK13GT", &kK13, true, false},
};

class ShutterClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ShutterClasses, PropertiesControlsPresetsAndModes) {
    const ClassCase &c = GetParam();
    const Family &f = *c.family;
    const std::string cls = c.className;
    ApiRig rig(c.className, f.install);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &info = rig.Info();
    const bool colour = cls.find("MC") != std::string::npos;
    EXPECT_EQ(std::string(info.Name), std::string("QVX ") + FindProduct(ProductIdOfClass(cls))->model);
    EXPECT_EQ(info.MaxWidth, f.maxWidth);
    EXPECT_EQ(info.MaxHeight, f.maxHeight);
    EXPECT_DOUBLE_EQ(info.PixelSizeUm, 2.4);
    // At the default gain.
    EXPECT_NEAR(info.ElectronsPerADU, f.elecPerADU * std::pow(10.0, -f.gain / 200.0), 1e-4);
    EXPECT_EQ(info.ADCBits, f.adcBits);
    EXPECT_EQ(info.IsColor, colour ? 1 : 0);
    EXPECT_EQ(info.BayerPattern, RGGB);
    EXPECT_EQ(info.HasCooler, c.cooled ? 1 : 0);
    EXPECT_EQ(info.HasGuidePort, c.guidePort ? 1 : 0);
    EXPECT_EQ(info.IsUSB3Camera, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.SupportedBins[i], i + 1);
    EXPECT_EQ(info.SupportedBins[4], 0);

    EXPECT_EQ(rig.Control(Gain), f.gain);
    EXPECT_EQ(rig.Control(Exposure), 10000);
    EXPECT_EQ(rig.Control(Offset), f.offset);
    EXPECT_EQ(rig.Control(BandWidth), f.bandwidthUsb3);  // automatic on a USB 3 host
    if (colour) {
        EXPECT_EQ(rig.Control(WB_R), f.wbR);
        EXPECT_EQ(rig.Control(WB_B), f.wbB);
    }
    int32_t count = 0;
    ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
    bool gamma = false, hardwareBin = false, highSpeed = false;
    for (int32_t i = 0; i < count; ++i) {
        ORQControlCaps caps{};
        ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
        gamma |= caps.ControlType == Gamma;
        hardwareBin |= caps.ControlType == HardwareBin;
        highSpeed |= caps.ControlType == HighSpeedMode;
    }
    EXPECT_FALSE(gamma);
    EXPECT_TRUE(hardwareBin);
    EXPECT_TRUE(highSpeed);

    ASSERT_NO_FATAL_FAILURE(orq::test::ExpectReportedPresets(
        rig.id, {.lowGain = 0, .unityGain = f.unityGain, .highGain = f.highGain, .lowOffset = f.lowOffset,
                 .unityOffset = f.unityOffset, .highOffset = f.highOffset}));

    int32_t modes[16];
    std::fill(std::begin(modes), std::end(modes), -2);
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    for (int m = 0; m <= 3; ++m) EXPECT_EQ(modes[m], m);
    EXPECT_EQ(modes[4], -1);
}

// Every bin with and without hardware bin, 8 and 16 bits, against the simulator's pattern; the
// simulated camera sends nothing when the programmed window disagrees with itself.
TEST_P(ShutterClasses, FramesFollowThePatternAtEveryBin) {
    const ClassCase &c = GetParam();
    const Family &f = *c.family;
    ApiRig rig(c.className, f.install);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000, 0), Success);
    for (bool hardwareBin : {false, true})
        for (int bin = 1; bin <= 4; ++bin) {
            const int type = bin == f.sixteenBitBin ? RAW16 : RAW8;
            const Shot s{.width = 96, .height = 64, .bin = bin, .type = type, .hardwareBin = hardwareBin, .flip = 0,
                         .cameraBins = true, .hardwareBin3 = f.hardwareBin3, .wholeHeadRow = f.wholeHeadRow};
            SCOPED_TRACE("bin " + std::to_string(bin) + (hardwareBin ? " hardware" : ""));
            ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, hardwareBin ? 1 : 0, 0), Success);
            ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
            ASSERT_EQ(ORQSetStartPos(rig.id, 40, 30), Success);
            ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
            EXPECT_TRUE(orq::test::FreshFramesFollowThePattern(rig, s, 1, static_cast<int32_t>(Deadline(3000))));
            ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
            const sim::FrameFormat fmt = rig.sim->CurrentFormat();
            EXPECT_EQ(fmt.originX, 40 * bin);
            EXPECT_EQ(fmt.originY, 30 * bin);
        }
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// The exposure the simulated camera makes from the registers, with and without the sensor
// binning (ORQK12 without frame memory reads binned at a quarter of its clock), whether the shutter
// moves within the frame or the frame is stretched to the exposure.
TEST_P(ShutterClasses, ExposureIsTheOneReportedWithAndWithoutHardwareBin) {
    const ClassCase &c = GetParam();
    ApiRig rig(c.className, c.family->install);
    ASSERT_TRUE(rig.opened);
    for (bool hardwareBin : {false, true})
        for (int bin : {1, 2}) {
            SCOPED_TRACE("bin " + std::to_string(bin) + (hardwareBin ? " hardware" : ""));
            ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, hardwareBin ? 1 : 0, 0), Success);
            ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, bin, RAW8), Success);
            for (int32_t us : {10000, 100000, 900000}) {
                ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
                EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), us, std::max(us * 0.01, 250.0)) << us << " us";
            }
        }
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// The driver's own lines carry no camera identity; the ORQK13 capture thread's lines carry the
// product ID, the ORQK12 ones none.
TEST_P(ShutterClasses, OnlyTheOrqK13CaptureThreadLogsWithTheCameraIdentity) {
    const ClassCase &c = GetParam();
    ApiRig rig(c.className, c.family->install);
    ASSERT_TRUE(rig.opened);
    orq::test::LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    char id[16];
    std::snprintf(id, sizeof id, "%X::", static_cast<unsigned>(ProductIdOfClass(c.className)));
    const std::string working = std::string("[") + (c.family->captureLogId ? id : "") + "WorkingFunc]: working thread begin!";
    EXPECT_TRUE(WaitUntil([&] { return log.Contains(working); }, Deadline(3000), 2));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_TRUE(log.Contains(std::string("[") + c.className + "::SetExp]: "));
    EXPECT_EQ(log.CountContaining(std::string(id) + c.className + "::"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ShutterClasses, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<ClassCase> &i) { return std::string(i.param.className); });

// A chunk whose data lands just after its wait ran out, with the read still pending, is waited for
// 10 ms more: the frame is kept whole, not cut short and lost.
TEST(ShutterPendingRead, AChunkLandingJustAfterItsWaitIsKept) {
    for (const ClassCase &c : {kClasses[3], kClasses[6]}) {
        SCOPED_TRACE(c.className);
        ApiRig rig(c.className, c.family->install);
        ASSERT_TRUE(rig.opened);
        // Two chunks; the second lands 3 ms after its wait ran out. An exposure longer than the
        // frame gives the first chunk a wait of a second, which a busy host does not outlast.
        ASSERT_EQ(ORQSetROIFormat(rig.id, 1024, 768, 1, RAW16), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
        // A host so busy that even the first chunk's second went by tells nothing of the late
        // chunk: that snap is taken again (the first chunk on time, the fault shows every time).
        for (int attempt = 1;; ++attempt) {
            orq::test::LogCapture log;
            rig.sim->LandReadsLate(3, 1, 1);
            ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
            EXPECT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
            if (log.Contains("wait for xfer error:997 0") && attempt < 3) continue;
            EXPECT_TRUE(log.Contains("wait for xfer error:997 1")) << "the read was not late";
            EXPECT_FALSE(log.Contains("get len:0x")) << "the late chunk was given up";
            if (HasFailure())
                for (const std::string &l : log.Lines()) std::cerr << l;
            break;
        }
    }
}

// ---- Trigger capture: one class with frame memory of each family ----------------------------------

struct TriggerCase {
    const char *className;
    void (*install)();
};
void PrintTo(const TriggerCase &c, std::ostream *os) { *os << c.className; }

class ShutterTrigger : public orq::test::TriggerCaptureTest<ApiRig, ::testing::TestWithParam<TriggerCase>> {
protected:
    ShutterTrigger() : TriggerCaptureTest(GetParam().className, GetParam().install) {}
};

TEST_P(ShutterTrigger, OneFramePerTriggerAndNoExposureChange) {
    StartVideo();
    EXPECT_EQ(Read(300), Timeout);
    ASSERT_NO_FATAL_FAILURE(SoftTrigger());
    EXPECT_EQ(Read(Deadline(3000)), Success);
    EXPECT_EQ(Read(200), Timeout);
    EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, 8000, 0), OperationFailed);
    EXPECT_EQ(rig.Control(Exposure), 5000);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST_P(ShutterTrigger, ShortFrameIsReloadedOnce) {
    StartVideo();
    ExpectShortFrameReloaded();
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

TEST_P(ShutterTrigger, SnapEndsWithTheFirstFrame) {
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitStreaming());
    rig.sim->FireTrigger();
    EXPECT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
}

INSTANTIATE_TEST_SUITE_P(Table, ShutterTrigger,
                         ::testing::Values(TriggerCase{"CCameraK12MC_Pro", &InstallK12SimGeometry},
                                           TriggerCase{"CCameraK13GT", &InstallK13SimGeometry}),
                         [](const ::testing::TestParamInfo<TriggerCase> &i) { return std::string(i.param.className); });

}  // namespace
}  // namespace orq::cooled::test
