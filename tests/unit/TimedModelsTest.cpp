// The 23 timed camera classes: model constants, construction, factory rows and the simulator's
// geometry of each.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sim/SimBus.h"
#include "tests/support/FakeUsb.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/TimedTestSupport.h"

namespace orq::timed::test {
namespace {

// One row describes one class, and the rows below fill it by position. A field added or moved here
// must be added or moved in each of them, or later numbers slide silently into a neighbouring
// field of the same type.
struct Expected {
    const char *cls, *model, *shortName;
    // Hands back a raw owning pointer; the test wraps it in a unique_ptr at once, so a failed
    // check later in the loop body leaks nothing.
    CCameraBase *(*make)();
    int width, height;
    double pixel;
    // Holds 2 or 4 and stands for a whole list: 4 is expanded to bins 1, 2, 3, 4 and any other
    // value to 1, 2.
    int maxBin;
    // The colour flag follows the image path, not the class name: the K42MM and K43MM rows carry
    // true, together with white balance 55 and 75, while the K41MM, K44MM and K45MM rows carry
    // false and zeros.
    bool cooled, colour, guide, highSpeed;
    // Gain and offset serve twice, as the value after construction and as the stored default. The
    // three preset numbers are offsets, paired with the low, unity and high gains; the low gain is
    // 0 in every row and so has no field.
    int gain, offset, offsetMax, presetLow, presetUnity, presetHigh;
    int unity, high;
    float eADU;
    int wbR, wbB;  // 0 on the mono classes
    // Expected both in iPkg and in the per-object iMinPkg, which start out equal. Only a later
    // readout choice moves iMinPkg away from it.
    int pkg;
};

// A constructor has no address, so this wrapper gives every class a plain function of one shared
// type that fits a table column. The object is later deleted through the base pointer, which
// relies on the base class having a virtual destructor.
template <class C>
CCameraBase *Make() {
    return new C();
}

// Written from the model tables, independently of the family's own rows.
const Expected kExpected[] = {
    {"CCameraK39MC", "QVX ORQK39MC", "ORQK39MC", &Make<CCameraK39MC>, 3840, 2160, 2.9, 4, false, true, true, true, 200, 1, 200, 3, 3, 3, 252, 450, 11.3f, 55, 75, 192},
    {"CCameraK39MC_Pro", "QVX ORQK39MC Pro", "ORQK39MC Pro", &Make<CCameraK39MC_Pro>, 3840, 2160, 2.9, 4, true, true, false, true, 200, 3, 200, 3, 3, 3, 252, 450, 11.3f, 55, 75, 192},
    {"CCameraK40MC", "QVX ORQK40MC", "ORQK40MC", &Make<CCameraK40MC>, 1920, 1080, 2.9, 2, false, true, true, true, 0, 15, 300, 2, 5, 15, 252, 450, 8.95f, 55, 75, 230},
    {"CCameraK40MC_Pro", "QVX ORQK40MC Pro", "ORQK40MC Pro", &Make<CCameraK40MC_Pro>, 1920, 1080, 2.9, 2, true, true, false, true, 0, 15, 300, 2, 5, 15, 252, 450, 8.95f, 55, 75, 230},
    {"CCameraK41MC_DDR", "QVX ORQK41MC", "ORQK41MC-DDR", &Make<CCameraK41MC_DDR>, 2704, 1536, 2.9, 2, false, true, true, true, 0, 15, 300, 2, 5, 15, 252, 450, 8.95f, 55, 75, 192},
    {"CCameraK41MC_Pro", "QVX ORQK41MC-Pro", "ORQK41MC-Pro", &Make<CCameraK41MC_Pro>, 2704, 1536, 2.9, 2, true, true, true, true, 0, 15, 300, 2, 5, 15, 252, 450, 8.95f, 55, 75, 192},
    {"CCameraK41MM_DDR", "QVX ORQK41MM", "ORQK41MM-DDR", &Make<CCameraK41MM_DDR>, 2704, 1536, 2.9, 2, false, false, true, true, 0, 15, 300, 2, 5, 15, 252, 450, 8.95f, 0, 0, 192},
    {"CCameraK41MM_Pro", "QVX ORQK41MM-Pro", "ORQK41MM-Pro", &Make<CCameraK41MM_Pro>, 2704, 1536, 2.9, 2, true, false, true, true, 0, 15, 300, 2, 5, 15, 252, 450, 8.95f, 0, 0, 192},
    {"CCameraK42MC_DDR", "QVX ORQK42MC", "ORQK42MC-DDR", &Make<CCameraK42MC_DDR>, 2608, 1984, 2.0, 4, false, true, true, true, 0, 15, 300, 2, 5, 15, 170, 380, 1.5f, 55, 75, 143},
    {"CCameraK42MC_Pro", "QVX ORQK42MC Pro", "ORQK42MC Pro", &Make<CCameraK42MC_Pro>, 2608, 1984, 2.0, 4, true, true, true, true, 0, 15, 300, 2, 5, 15, 170, 380, 8.95f, 55, 75, 143},
    {"CCameraK42MM_DDR", "QVX ORQK42MM", "ORQK42MM-DDR", &Make<CCameraK42MM_DDR>, 2608, 1984, 2.0, 4, false, true, true, true, 0, 15, 300, 2, 5, 15, 170, 380, 1.5f, 55, 75, 143},
    {"CCameraK42MM_Pro", "QVX ORQK42MM Pro", "ORQK42MM Pro", &Make<CCameraK42MM_Pro>, 2608, 1984, 2.0, 4, true, true, true, true, 0, 15, 300, 2, 5, 15, 170, 380, 8.95f, 55, 75, 143},
    {"CCameraK43MC_DDR", "QVX ORQK43MC", "ORQK43MC-DDR", &Make<CCameraK43MC_DDR>, 3552, 3552, 2.0, 4, false, true, true, false, 200, 1, 200, 3, 3, 3, 180, 450, 11.3f, 55, 75, 176},
    {"CCameraK43MC_Pro", "QVX ORQK43MC Pro", "ORQK43MC Pro", &Make<CCameraK43MC_Pro>, 3552, 3552, 2.0, 4, true, true, false, false, 200, 3, 200, 3, 3, 3, 180, 450, 11.3f, 55, 75, 176},
    {"CCameraK43MM_DDR", "QVX ORQK43MM", "ORQK43MM-DDR", &Make<CCameraK43MM_DDR>, 3552, 3552, 2.0, 4, false, true, true, false, 200, 1, 200, 3, 3, 3, 180, 450, 11.3f, 55, 75, 176},
    {"CCameraK43MM_Pro", "QVX ORQK43MM Pro", "ORQK43MM Pro", &Make<CCameraK43MM_Pro>, 3552, 3552, 2.0, 4, true, true, false, false, 200, 3, 200, 3, 3, 3, 180, 450, 11.3f, 55, 75, 176},
    {"CCameraK44MC", "QVX ORQK44MC", "ORQK44MC", &Make<CCameraK44MC>, 3840, 2160, 2.0, 4, false, true, true, true, 200, 3, 350, 3, 3, 15, 182, 380, 2.68f, 62, 99, 172},
    {"CCameraK44MC_Pro", "QVX ORQK44MC Pro", "ORQK44MC Pro", &Make<CCameraK44MC_Pro>, 3840, 2160, 2.0, 4, true, true, false, true, 200, 3, 350, 3, 3, 15, 182, 380, 2.68f, 62, 99, 172},
    {"CCameraK44MM", "QVX ORQK44MM", "ORQK44MM", &Make<CCameraK44MM>, 3840, 2160, 2.0, 4, false, false, true, true, 200, 3, 350, 3, 3, 15, 182, 380, 2.68f, 0, 0, 172},
    {"CCameraK45MC_DDR", "QVX ORQK45MC", "ORQK45MC-DDR", &Make<CCameraK45MC_DDR>, 3864, 2192, 1.45, 4, false, true, true, true, 0, 15, 300, 2, 5, 15, 35, 300, 1.5f, 55, 75, 234},
    {"CCameraK45MC_Pro", "QVX ORQK45MC-Pro", "ORQK45MC-Pro", &Make<CCameraK45MC_Pro>, 3864, 2192, 1.45, 4, true, true, true, true, 0, 15, 300, 2, 5, 15, 190, 450, 8.95f, 55, 75, 234},
    {"CCameraK45MM_DDR", "QVX ORQK45MM", "ORQK45MM-DDR", &Make<CCameraK45MM_DDR>, 3864, 2192, 1.45, 4, false, false, true, true, 0, 15, 300, 2, 5, 15, 190, 450, 8.95f, 0, 0, 234},
    {"CCameraK45MM_Pro", "QVX ORQK45MM-Pro", "ORQK45MM-Pro", &Make<CCameraK45MM_Pro>, 3864, 2192, 1.45, 4, true, false, true, true, 0, 15, 300, 2, 5, 15, 35, 300, 1.5f, 0, 0, 234},
};

// Collects the supported bins up to the first zero entry. The limit of 16 ends the loop even when
// no zero follows, so a list of 1, 2, 0 gives two bins and a list with sixteen nonzero entries
// gives sixteen.
std::vector<int> Bins(const CCameraBase &cam) {
    std::vector<int> bins;
    for (int i = 0; i < 16 && cam.byBins[i] > 0; ++i) bins.push_back(cam.byBins[i]);
    return bins;
}

TEST(TimedModels, EveryClassCarriesItsModelConstants) {
    // The loop walks only the table above, so a class added to the models without a row here would
    // go unchecked. Comparing the sizes first turns that omission into a failure.
    ASSERT_EQ(Models().size(), std::size(kExpected));
    for (const Expected &x : kExpected) {
        SCOPED_TRACE(x.cls);
        std::unique_ptr<CCameraBase> cam(x.make());
        TimedState *state = StateOf(cam.get());
        // Stops the test here because the lines below dereference the state; a plain EXPECT would
        // go on and crash.
        ASSERT_NE(state, nullptr);
        EXPECT_STREQ(state->model.className, x.cls);
        // Cooling is a matter of type, not just of a flag: the cast must succeed for the cooled
        // rows and give null for the others. The cooler capability flag is checked separately
        // further down, so the two cannot drift apart.
        EXPECT_EQ(dynamic_cast<CCameraCool *>(cam.get()) != nullptr, x.cooled);

        EXPECT_STREQ(cam->szModelName, x.model);
        EXPECT_STREQ(cam->szShortName, x.shortName);
        EXPECT_EQ(cam->iPID, ProductIdOfClass(x.cls));
        // The comparison above would also hold if the lookup and the camera both gave 0, so a real
        // product id is demanded on its own.
        EXPECT_NE(cam->iPID, 0);
        EXPECT_EQ(cam->iVID, kVendorID);
        EXPECT_EQ(cam->iMaxWidth, x.width);
        EXPECT_EQ(cam->iMaxHeight, x.height);
        // A new camera starts with the full sensor as its current region, so the current size must
        // equal the maximum before any SetResolution call.
        EXPECT_EQ(cam->iWidth, x.width);
        EXPECT_EQ(cam->iHeight, x.height);
        EXPECT_DOUBLE_EQ(cam->dPixelSize, x.pixel);
        EXPECT_EQ(cam->iADCBits, 12);
        // Checked for every row, mono ones included: the pattern field is RGGB whether or not the
        // class has a colour path, so it cannot be used to tell the two apart.
        EXPECT_EQ(cam->iBayerPattern, RGGB);
        EXPECT_TRUE(cam->bUSB3Camera);
        const std::vector<int> bins = x.maxBin == 4 ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{1, 2};
        EXPECT_EQ(Bins(*cam), bins);

        // Capability flags.
        for (int f : {kCapGain, kCapExposure, kCapOffset, kCapBandwidth, kCapRAW8, kCapRAW16, kCapAutoBandwidth,
                      kCapTemperature, kCapHardwareBin, kCapDDR})
            EXPECT_TRUE(cam->CapFlag(f)) << "flag " << f;
        for (int f : {kCapGamma, kCapOverclock, kCapPatternAdjust, kCapAntiDewHeater, kCapUnused36})
            EXPECT_FALSE(cam->CapFlag(f)) << "flag " << f;
        // These five flags move together with the colour path. A mono class that offered RGB24 or
        // a white-balance control would fail here, as would a colour class that lacked one of
        // them.
        for (int f : {kCapWBRed, kCapWBBlue, kCapRGB24, kCapY8, kCapColor})
            EXPECT_EQ(cam->CapFlag(f), x.colour) << "flag " << f;
        EXPECT_EQ(cam->CapFlag(kCapHighSpeed), x.highSpeed);
        EXPECT_EQ(cam->CapFlag(kCapGuidePort), x.guide);
        EXPECT_EQ(cam->CapFlag(kCapCooler), x.cooled);

        // Gain, offset and presets.
        orq::test::ExpectGainPresets(*cam, {.gain = x.gain, .gainMin = 0, .gainMax = 600, .offset = x.offset,
                                            .offsetMax = x.offsetMax, .lowGain = 0, .unityGain = x.unity,
                                            .highGain = x.high, .offsetLow = x.presetLow, .offsetUnity = x.presetUnity,
                                            .offsetHigh = x.presetHigh, .autoGainMax = 300});
        EXPECT_EQ(cam->iGainDefault, x.gain);
        EXPECT_EQ(cam->iOffsetDefault, x.offset);
        EXPECT_EQ(cam->iOffsetMin, 0);
        EXPECT_FLOAT_EQ(cam->fElecPerADU, x.eADU);

        // White balance only on the colour path.
        EXPECT_EQ(cam->iWB_R, x.wbR);
        EXPECT_EQ(cam->iWB_B, x.wbB);
        EXPECT_EQ(cam->iWBRDefault, x.wbR);
        EXPECT_EQ(cam->iWBBDefault, x.wbB);
        // Without the colour path the range collapses to 0..0, matching the zero value and
        // default; with it the range is 1..99, which holds both defaults used in the table, for
        // instance 62 and 99 on the K44MC, the latter right on the upper limit.
        EXPECT_EQ(cam->iWBMin, x.colour ? 1 : 0);
        EXPECT_EQ(cam->iWBMax, x.colour ? 99 : 0);

        // Exposure, gamma, bandwidth and the rest of the defaults.
        EXPECT_EQ(cam->lExpTime, 10000u);
        EXPECT_EQ(cam->iExpDefault, 10000);
        EXPECT_EQ(cam->iExpMin, 32);
        // Two thousand million still fits a signed 32-bit int, whose limit is 2147483647. A larger
        // maximum would need a wider type in every place that stores it.
        EXPECT_EQ(cam->iExpMax, 2000000000);
        EXPECT_EQ(cam->lMaxExp, 2000000000);
        EXPECT_EQ(cam->iGamma, 50);
        EXPECT_EQ(cam->iGammaDefault, 50);
        EXPECT_EQ(cam->iGammaMin, 1);
        EXPECT_EQ(cam->iGammaMax, 100);
        EXPECT_EQ(cam->iBandwidthMin, 40);
        EXPECT_EQ(cam->iBandwidthMax, 100);
        EXPECT_EQ(cam->iBandwidthCtrlMin, 40);
        EXPECT_EQ(cam->iBandwidthCtrlMax, 100);
        // Only the constructor's value. With automatic bandwidth on, InitCamera replaces it by 100
        // on a USB 3 host and by 80 otherwise, which AutomaticBandwidthStartsAtTheHostsFullRate
        // checks.
        EXPECT_EQ(cam->iBandwidthPerc, 80);
        EXPECT_EQ(cam->iBandwidthPercUSB3, 100);
        EXPECT_TRUE(cam->bAutoBandwidth);
        EXPECT_EQ(cam->iCMOSClk, 20000);
        EXPECT_EQ(cam->iPkg, x.pkg);
        EXPECT_TRUE(cam->bDDR);
        EXPECT_EQ(cam->iTempSource, 0);
        EXPECT_EQ(cam->iHeaterType, 1);
        EXPECT_EQ(cam->iAutoExpMaxMs, 30000);
        EXPECT_FALSE(cam->bLongExpMode);
        EXPECT_FALSE(cam->IsOpen());

        // Per-object line values start at the normal readout.
        EXPECT_EQ(state->iMinPkg, x.pkg);
        // 60 is the figure of the normal and the high-speed readout; the hardware-bin readouts
        // bring it down to 30 when InitSensorMode runs.
        EXPECT_EQ(state->iBlankLines, 60);
        // The table has no column for this value, so the width serves as the key: 3864 occurs only
        // on the four K45 classes, which skip one line, and all the others start with two.
        EXPECT_EQ(state->iSkipLines, x.width == 3864 ? 1 : 2);
        EXPECT_EQ(state->iUSBThroughput, 400000);
    }
}

// Follows each row from its product id through the product table to the class actually built. A
// row pairing a valid id with the wrong constructor would still build a camera, but the class-name
// and id checks would catch it.
TEST(TimedModels, FactoryRowsBuildTheirOwnClassForEachProductId) {
    std::set<uint16_t> pids;
    ASSERT_EQ(FactoryRows().size(), 23u);
    for (const api::FactoryRow &row : FactoryRows()) {
        const ProductEntry *entry = FindProduct(row.pid);
        ASSERT_NE(entry, nullptr) << row.pid;
        SCOPED_TRACE(entry->className);
        // insert reports false in second when the id is already in the set. Together with the row
        // count of 23 this proves 23 different product ids.
        EXPECT_TRUE(pids.insert(row.pid).second);
        std::unique_ptr<CCameraBase> cam(row.make());
        ASSERT_NE(cam, nullptr);
        EXPECT_STREQ(StateOf(cam.get())->model.className, entry->className);
        EXPECT_EQ(cam->iPID, row.pid);
        // The model name the product table lists is the full name without the maker's word.
        EXPECT_EQ(std::string(cam->szModelName), std::string(kMakerWord) + " " + entry->model);
    }
}

// The constructor's log tag holds the class name on both sides of the double colon. The capture
// has to exist before the cameras do, since the line is written during construction; each camera
// is destroyed again at the end of its own braces.
TEST(TimedModels, ConstructorLogsUnderTheClassNameTwice) {
    orq::test::LogCapture log;
    { CCameraK45MM_Pro cam; }
    { CCameraK39MC cam; }
    EXPECT_TRUE(log.Contains("[CCameraK45MM_Pro::CCameraK45MM_Pro]: CCAMERA::CCAMERA()"));
    EXPECT_TRUE(log.Contains("[CCameraK39MC::CCameraK39MC]: CCAMERA::CCAMERA()"));
}

// Guards against line values that are shared between objects of a class. Camera a is switched
// twice and b is left alone, so values kept in a static or in the common family row would show up
// as a change in b.
TEST(TimedModels, TwoCamerasOfOneClassKeepTheirOwnLineValues) {
    CCameraK42MC_DDR a, b;
    Steps(&a).InitSensorMode(false, 1, true, 0);  // high speed
    EXPECT_EQ(StateOf(&a)->iMinPkg, 119);
    EXPECT_EQ(StateOf(&b)->iMinPkg, 143);
    // The flag is set on the camera as well as passed to the call below, so the camera's own state
    // agrees with the readout requested. That readout skips 4 lines on this family instead of 2.
    a.bHardwareBin = true;
    Steps(&a).InitSensorMode(true, 2, false, 0);
    EXPECT_EQ(StateOf(&a)->iSkipLines, 4);
    EXPECT_EQ(StateOf(&b)->iSkipLines, 2);
}

// The sensors bin 2 x 2 themselves; bin 3 arrives unbinned whatever the hardware-bin flag says,
// and the dark-frame, hot-pixel and automatic-exposure mappings follow what arrives.
TEST(TimedModels, HardwareBinIsActiveOnlyAtBin2And4) {
    // One class lists bins 1 to 4 and the other only 1 and 2. Since iBin is written directly here,
    // past the checks of SetResolution, the rule is shown to depend on the flag and the bin alone
    // and not on the list.
    for (const char *name : {"CCameraK43MC_Pro", "CCameraK41MM_DDR"}) {
        SCOPED_TRACE(name);
        auto cam = MakeCamera(name);
        ASSERT_NE(cam, nullptr);
        for (bool flag : {false, true})
            for (int bin = 1; bin <= 4; ++bin) {
                cam->bHardwareBin = flag;
                cam->iBin = bin;
                EXPECT_EQ(cam->IsHardwareBinActive(), flag && (bin == 2 || bin == 4)) << flag << " bin " << bin;
            }
    }
}

// The expected gains fit 200 x log10(factor) with the fraction cut off: 11.3 gives about 210.6 and
// must become 210, and 2.68 gives about 85.6 and must become 85, so rounding to nearest would
// fail. Factors of 1 and below, including zero and negative ones without a logarithm, give gain 0.
TEST(TimedModels, GainFactorToGainTruncatesInSinglePrecision) {
    const struct {
        float eADU;
        int gain;
    } cases[] = {{1.5f, 35}, {8.95f, 190}, {11.3f, 210}, {2.68f, 85}, {1.0f, 0}, {0.5f, 0}, {0.0f, 0}, {-3.0f, 0}};
    for (const auto &c : cases) EXPECT_EQ(GainFactorToGain(c.eADU), c.gain) << c.eADU;
}

TEST(TimedModels, SimulatorGivesEveryProductItsSensor) {
    for (const Expected &x : kExpected) {
        SCOPED_TRACE(x.cls);
        auto traits = SimModelTraits(ProductIdOfClass(x.cls));
        // The traits come back as an optional, so an empty one has to end the test before the
        // arrows below read through it.
        ASSERT_TRUE(traits.has_value());
        EXPECT_EQ(traits->sensor.width, x.width);
        EXPECT_EQ(traits->sensor.height, x.height);
        EXPECT_EQ(traits->sensor.colour, x.colour);
        EXPECT_EQ(traits->sensor.bayer, RGGB);
        EXPECT_EQ(traits->interfaceClass, -1);
    }
    // Products outside this family must yield an empty result and not some default sensor,
    // otherwise a caller could not tell that the geometry is not known here.
    EXPECT_FALSE(SimModelTraits(ProductIdOfClass("CCameraK38MC")).has_value());
    EXPECT_FALSE(SimModelTraits(0x1234).has_value());
}

TEST(TimedModels, NamedSimulatedCamerasComeUpWithTheirGeometry) {
    // Comes before the lookups so that the simulator's own ModelTraitsFor answers with the timed
    // geometry, not merely the family function tested above.
    InstallSimGeometry();
    std::vector<std::string> unknown;
    // Only the comma separates names, so the space inside the second one must survive. Ids come
    // back in the order of the list, and names that match nothing land in the vector, which has to
    // stay empty.
    const auto pids = sim::ParseCameraList("ORQK40MC,ORQK43MM Pro", &unknown);
    EXPECT_TRUE(unknown.empty());
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(pids[0], ProductIdOfClass("CCameraK40MC"));
    EXPECT_EQ(pids[1], ProductIdOfClass("CCameraK43MM_Pro"));
    const auto k40 = sim::ModelTraitsFor(pids[0]).sensor;
    EXPECT_EQ(k40.width, 1920);
    EXPECT_EQ(k40.height, 1080);
    EXPECT_TRUE(k40.colour);
    const auto k43 = sim::ModelTraitsFor(pids[1]).sensor;
    EXPECT_EQ(k43.width, 3552);
    EXPECT_EQ(k43.height, 3552);
    EXPECT_TRUE(k43.colour);  // the ORQK43 mono builds carry the colour path
}

TEST(TimedModels, FactoryBuildsEachClassByItsProductId) {
    for (const TimedModel &m : Models()) {
        SCOPED_TRACE(m.className);
        // Despite the malloc in its name, the result is handed to a unique_ptr and therefore
        // released with delete, so the factory must create it with new.
        std::unique_ptr<CCameraBase> cam(api::mallocCameraForPid(ProductIdOfClass(m.className)));
        ASSERT_NE(cam, nullptr);
        EXPECT_STREQ(StateOf(cam.get())->model.className, m.className);
    }
}

// Every class through its life on a simulated camera of its own product: open, start-up, the full
// frame the export sets next, a region, a snap exposure and the frame out of the ring.
TEST(TimedModels, EveryClassTakesASnapOnTheSimulatedCamera) {
    // Declared outside the loop so that one instance covers all the cameras and outlives each rig.
    orq::test::TempUserFolders home;
    for (const TimedModel &m : Models()) {
        SCOPED_TRACE(m.className);
        // The last argument keeps the rig from opening the camera, because this test makes the
        // OpenCamera call itself and checks its result.
        TimedRig rig(m.className, true, false);
        ASSERT_TRUE(rig.cam->OpenCamera(1));
        EXPECT_TRUE(rig.cam->bUSB3Host);
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(m.family->iMaxWidth, m.family->iMaxHeight, 1, 0));
        // A region each class accepts: 640 is a multiple of 8, 480 is even, and both fit the
        // smallest sensor in the table, 1920 x 1080.
        constexpr int kW = 640, kH = 480;
        ASSERT_TRUE(rig.cam->SetResolution(kW, kH, 1, 0));
        rig.cam->bRawOutput = true;  // RAW8, not luminance
        // Both numbers already lie on the alignment grid of each class, so they must arrive
        // unchanged. On the K45 classes the row register holds twice the line, yet the simulator's
        // origin still has to read 32.
        ASSERT_TRUE(rig.cam->SetStartPos(64, 32));
        EXPECT_EQ(rig.sim->CurrentFormat().width, uint32_t{kW});
        EXPECT_EQ(rig.sim->CurrentFormat().height, uint32_t{kH});
        EXPECT_EQ(rig.sim->CurrentFormat().originX, 64);
        EXPECT_EQ(rig.sim->CurrentFormat().originY, 32);

        ASSERT_TRUE(rig.cam->StartCapture(true));
        // Waits only for the exposure to leave the working state, which a failure does as well;
        // the status check after it tells success from failure.
        ASSERT_TRUE(TimedRig::WaitFor([&] { return rig.cam->iExpStatus != EXP_WORKING; }));
        ASSERT_EQ(rig.cam->iExpStatus, EXP_SUCCESS);
        std::vector<uint8_t> frame(kW * kH);
        ASSERT_TRUE(rig.cam->GetImage(frame.data(), static_cast<int>(frame.size()), 1000));
        // The test pattern steps by 5 per column and 3 per row (mod 256), whatever the frame; the
        // marker words at both ends were patched from other rows.
        for (int r : {1, kH / 2, kH - 3})  // clear of the patched marker words
            for (int c : {1, kW / 2, kW - 2}) {
                // Neighbours are compared with each other rather than with fixed values, so the
                // check needs no knowledge of the pattern's starting value. The largest column
                // tested is 638 and the largest row 477, which keeps c + 1 and r + 1 inside the
                // frame.
                const uint8_t v = frame[static_cast<size_t>(r * kW + c)];
                // v + 5 is computed as an int, so the cast brings back the wrap of the pattern:
                // after 253 comes 258, which is 2 in a byte.
                EXPECT_EQ(frame[static_cast<size_t>(r * kW + c + 1)], static_cast<uint8_t>(v + 5)) << r << "," << c;
                EXPECT_EQ(frame[static_cast<size_t>((r + 1) * kW + c)], static_cast<uint8_t>(v + 3)) << r << "," << c;
            }
    }
}

}  // namespace
}  // namespace orq::timed::test
