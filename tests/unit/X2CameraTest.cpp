// X2Camera driven as the host drives it, against a scripted SDK: connect, region, exposure and
// readout, cooler, relays, FITS keys, the exposure-mode option and the locking rule.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "plugin/x2/X2Camera.h"
#include "plugin/x2/X2Config.h"
#include "plugin/x2/X2Frame.h"
#include "support/X2FakeHost.h"
#include "support/X2FakeFixture.h"
#include "support/X2FakeSdk.h"

using namespace orq::x2;
using x2fake::FakeCamera;

namespace {

using X2CameraTest = x2fake::X2CameraFixture;

// --- Connect and disconnect ---------------------------------------------------------------------

TEST_F(X2CameraTest, ConnectWithoutCamerasFindsNoDevice) {
    Make();
    EXPECT_EQ(Connect(), x2::kErrNoDevice);
    EXPECT_FALSE(cam->isLinked());
    EXPECT_TRUE(sdk.CallsOf("OpenCamera").empty());
}

TEST_F(X2CameraTest, ConnectPicksTheRememberedCamera) {
    struct Case {
        const char *name;
        int id;
        int chosen;
    } cases[] = {
        {"QVX B", 1, 1},   // name and ID match
        {"QVX B", 9, 1},   // ID matches neither: the later camera of that name
        {"qvx b", 0, 2},   // letter case differs: no match, the last camera
        {"", 0, 0},        // nothing remembered: index 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.settingsFile());  // no chooser from an earlier connect
        sdk.cameras.clear();
        sdk.AddCamera("QVX B", 0);
        sdk.AddCamera("QVX B", 1);
        sdk.AddCamera("QVX A", 2);
        Make();
        std::strcpy(Probe().rememberedName(), c.name);
        Probe().rememberedId() = c.id;
        ASSERT_EQ(Connect(), 0);
        EXPECT_EQ(Probe().record().CameraID, c.chosen);
        EXPECT_TRUE(Cam(c.chosen).open);
    }
}

TEST_F(X2CameraTest, ConnectReadsTheChooserOfItsChipAndRecordsTheChoice) {
    sdk.AddCamera("QVX B", 0);
    sdk.AddCamera("QVX B", 1);
    Make();
    const int one = 1, zero = 0;
    cam->SaveAppSetting("camera_chooser", "guider_cam", "QVX B", &one);
    cam->SaveAppSetting("camera_chooser", "imager_cam", "QVX B", &zero);
    ASSERT_EQ(Connect(1), 0);
    EXPECT_EQ(Probe().record().CameraID, 1);
    EXPECT_STREQ(Probe().rememberedName(), "QVX B");

    Make();
    ASSERT_EQ(Connect(0), 0);
    EXPECT_EQ(Probe().record().CameraID, 0);

    ConfigKey key;
    ASSERT_TRUE(ConfigOpenKey(kConfigFileName, "app_setting\\camera_chooser", key));
    int attr = -1, type = 0, count = 0;
    char name[64] = {};
    ASSERT_TRUE(ConfigGetValue(key, "imager_cam", &attr, &type, name, 63, &count));
    EXPECT_EQ(attr, 0);
    EXPECT_EQ(type, kValueTypeText);
    EXPECT_STREQ(name, "QVX B");
    ConfigCloseKey(key);
}

TEST_F(X2CameraTest, FirstUseSetsDefaultsAndTheFullFrame) {
    struct Case {
        const char *name;
        bool raw16;
        int usb3Host;
        int type, bandwidth;
    } cases[] = {
        {"RAW16 camera on a USB 3 port", true, 1, RAW16, 40},
        {"RAW8-only camera on a USB 2 port", false, 0, RAW8, 80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sdk.cameras.clear();
        sdk.calls.clear();
        FakeCamera &fc = sdk.AddCamera(c.name, 0, 1937, 1095);
        fc.info.OnUSB3Host = c.usb3Host;
        if (!c.raw16) fc.info.SupportedImageTypes[1] = -1;
        Make();
        ASSERT_EQ(Connect(), 0);
        EXPECT_TRUE(cam->isLinked());
        EXPECT_EQ(Probe().imageType(), c.type);
        const std::vector<std::string> expected = {
            "SetControlValue(0,9,0,0)",  "SetControlValue(0,2,50,0)", "SetControlValue(0,14,0,0)",
            "SetControlValue(0,13,0,0)", "SetControlValue(0,3,50,0)", "SetControlValue(0,4,50,0)",
            "SetControlValue(0,7,0,0)",  "SetControlValue(0,20,0,0)",
            "SetControlValue(0,6," + std::to_string(c.bandwidth) + ",0)", "SetControlValue(0,21,1,0)"};
        EXPECT_EQ(sdk.CallsOf("SetControlValue"), expected);
        EXPECT_EQ(sdk.CallsOf("SetROIFormat"),
                  std::vector<std::string>{"SetROIFormat(0,1936,1094,1," + std::to_string(c.type) + ")"});
    }
}

TEST_F(X2CameraTest, SavedSettingsAreAppliedAtConnect) {
    FakeCamera &fc = sdk.AddCamera("QVX ORQK51MC Pro", 0);
    fc.open = true;  // so that the saved controls can be listed
    Make();
    Probe().record() = fc.info;
    Probe().imageType() = Y8;
    ASSERT_EQ(cam->DefaultBandwidth(fc.info), 40);
    // Gain 123 and Offset 7 saved for this model.
    ControlEntry *applied = Probe().appliedControls();
    applied[0] = {x2fake::FakeSdk::Caps(Gain, "Gain", 0, 600), 123};
    applied[1] = {x2fake::FakeSdk::Caps(Offset, "Offset", 0, 200), 7};
    Probe().controlCount() = 2;
    cam->SaveCameraSettings("QVX ORQK51MC Pro");
    fc.open = false;

    Make();
    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Probe().imageType(), Y8);
    EXPECT_EQ(Probe().controlCount(), 2);
    const std::vector<std::string> calls = sdk.CallsOf("SetControlValue");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "SetControlValue(0,0,123,0)");
    EXPECT_EQ(calls.back(), "SetControlValue(0,5,7,0)");
    EXPECT_EQ(sdk.CallsOf("SetROIFormat").back(), "SetROIFormat(0,1936,1096,1,3)");
}

TEST_F(X2CameraTest, DamagedSavedValuesCountAsMissing) {
    sdk.AddCamera("QVX K", 0).open = true;
    Make();
    {
        ConfigKey key;
        ASSERT_TRUE(ConfigCreateKey(kConfigFileName, "camera_settings\\QVX_K", key));
        ConfigSetValue(key, "ImageType", nullptr, kValueTypeInt32, "\x09\0\0\0", 4);  // no image type
        ConfigSetValue(key, "Gain", nullptr, kValueTypeInt32, "\x05", 1);             // too short
        ConfigSetValue(key, "Offset", nullptr, kValueTypeInt32, "\x06\0\0\0\0", 5);   // first 4 bytes count
        ConfigCloseKey(key);
    }
    Probe().imageType() = RAW8;
    ASSERT_TRUE(cam->LoadCameraSettings(Cam(0).info));
    EXPECT_EQ(Probe().imageType(), RAW8);
    ASSERT_EQ(Probe().controlCount(), 1);
    EXPECT_EQ(Probe().appliedControls()[0].caps.ControlType, Offset);
    EXPECT_EQ(Probe().appliedControls()[0].value, 6);
}

// A connect keeps the host's subframe, also on the same camera again and on a smaller camera,
// where one reaching past its frame is refused before the exposure (the host reads its whole
// rectangle). A subframe that was the whole frame of the camera before becomes the whole frame of
// the one connected.
TEST_F(X2CameraTest, ConnectKeepsTheHostsSubframe) {
    sdk.AddCamera("QVX A", 0, 1936, 1096);
    sdk.AddCamera("QVX S", 1, 1000, 600);
    struct Case {
        const char *name;
        std::vector<int> subframe;  // set while connected to A
        const char *next;           // the camera connected next
        std::vector<int> kept;
        int result = 0;  // of the next BeginExposure
    } cases[] = {
        {"same camera", {800, 500, 400, 300}, "QVX A", {800, 500, 400, 300}},
        {"inside the smaller frame", {500, 200, 400, 300}, "QVX S", {500, 200, 400, 300}},
        {"partly outside the smaller frame", {800, 500, 400, 300}, "QVX S", {800, 500, 400, 300},
         x2::kErrCommandFailed},
        {"whole frame before", {0, 0, 1936, 1096}, "QVX S", {0, 0, 0, 0}},
        {"outside the smaller frame", {1200, 700, 100, 100}, "QVX S", {1200, 700, 100, 100}, x2::kErrCommandFailed},
        {"no subframe set", {0, 0, 0, 0}, "QVX A", {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        std::strcpy(Probe().rememberedName(), "QVX A");
        ASSERT_EQ(Connect(), 0);
        if (c.subframe[2] > 0) cam->setSubframeOrigin(c.subframe[0], c.subframe[1], c.subframe[2], c.subframe[3]);
        ASSERT_EQ(cam->DisconnectCamera(0), 0);
        std::strcpy(Probe().rememberedName(), c.next);
        ASSERT_EQ(Connect(), 0);
        EXPECT_EQ(Probe().subframe(), c.kept);
        sdk.calls.clear();
        ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(sdk.CallsOf("StartExposure").empty());
            ASSERT_EQ(cam->DisconnectCamera(0), 0);
            continue;
        }
        const FakeCamera &fc = Cam(Probe().record().CameraID);
        const Rect want = c.kept[2] > 0 ? Rect{c.kept[0], c.kept[1], c.kept[2], c.kept[3]}
                                        : Rect{0, 0, fc.info.MaxWidth, fc.info.MaxHeight};
        EXPECT_TRUE(Covers({fc.startX, fc.startY, fc.roiWidth, fc.roiHeight}, want));
        ASSERT_EQ(cam->DisconnectCamera(0), 0);
    }
}

TEST_F(X2CameraTest, ConnectToACameraThatDoesNotOpen) {
    sdk.AddCamera("QVX A", 0).openFails = true;
    Make();
    EXPECT_EQ(Connect(), x2::kErrCommandFailed);
    EXPECT_FALSE(cam->isLinked());
    EXPECT_TRUE(sdk.CallsOf("InitCamera").empty());
}

TEST_F(X2CameraTest, DisconnectClosesOnlyWhileLinked) {
    Connected();
    EXPECT_EQ(cam->DisconnectCamera(0), 0);
    EXPECT_FALSE(cam->isLinked());
    EXPECT_EQ(Probe().record().CameraID, -1);
    EXPECT_EQ(sdk.CallsOf("CloseCamera"), std::vector<std::string>{"CloseCamera(0)"});
    EXPECT_EQ(cam->DisconnectCamera(0), 0);
    EXPECT_EQ(sdk.CallsOf("CloseCamera").size(), 1u);
}

// --- Unlinked answers, bins and subframe --------------------------------------------------------

TEST_F(X2CameraTest, UnlinkedOperationsAnswerNeutrallyOrNotLinked) {
    Make();
    bool complete = false;
    const bool no = false, yes = true;
    double d1 = 1, d2 = 1;
    char text[8];
    EXPECT_EQ(cam->linkCheck(), x2::kErrNotLinked);
    EXPECT_EQ(cam->BeginExposure(1.0, 1, 0, 0), x2::kErrNotLinked);
    EXPECT_EQ(cam->CCIsExposureComplete(complete), x2::kErrNotLinked);
    EXPECT_EQ(cam->FinishExposure(no), x2::kErrNotLinked);
    EXPECT_EQ(cam->CopyImageToHost(1, 1, 1, nullptr), x2::kErrNotLinked);
    EXPECT_EQ(cam->setCooler(yes, 0.0), x2::kErrNotLinked);
    EXPECT_EQ(cam->temperatureState(d1, d2, text, 8, complete, d1), x2::kErrNotLinked);
    int count = 0, bx = 0, by = 0;
    cam->binModeCount(count);
    EXPECT_EQ(count, 1);
    cam->binOfMode(0, bx, by);
    EXPECT_EQ(bx * 10 + by, 11);
    cam->pixelSizeUm(d1, d2);
    EXPECT_EQ(d1 + d2, 0.0);
    bool shutter = true;
    cam->shutterPresent(shutter);
    EXPECT_FALSE(shutter);
}

TEST_F(X2CameraTest, BinModesStayInsideTheSupportedList) {
    Connected();
    int count = 0;
    cam->binModeCount(count);
    EXPECT_EQ(count, 2);
    struct Case {
        int mode, bin;
    } cases[] = {{0, 1}, {1, 2}, {2, 1}, {-1, 1}, {INT_MAX, 1}};
    for (const Case &c : cases) {
        int bx = 0, by = 0;
        cam->binOfMode(c.mode, bx, by);
        EXPECT_EQ(bx, c.bin) << c.mode;
        EXPECT_EQ(by, c.bin) << c.mode;
    }
    int w = 0, h = 0;
    for (int bad : {0, -2}) {
        cam->frameSizeForBin(0, 0, bad, bad, 0, w, h);
        EXPECT_EQ(w, 1936);
        EXPECT_EQ(h, 1096);
        EXPECT_EQ(Probe().bin(), 1);
    }
    cam->frameSizeForBin(0, 0, 2, 4, 0, w, h);
    EXPECT_EQ(w, 968);
    EXPECT_EQ(h, 274);
    EXPECT_EQ(Probe().bin(), 2);
}

// The region starts a row above the host's rectangle, whose first row would hold the marker words
// the library repairs from the next row.
TEST_F(X2CameraTest, SubframeBecomesARegionTheCameraTakes) {
    FakeCamera &fc = Connected();
    cam->setSubframeOrigin(10, 3, 200, 100);
    ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
    EXPECT_EQ(sdk.CallsOf("SetROIFormat"), std::vector<std::string>{"SetROIFormat(0,208,130,1,2)"});
    EXPECT_EQ(sdk.CallsOf("SetStartPos"), std::vector<std::string>{"SetStartPos(0,10,2)"});

    // The same request again changes nothing on the camera.
    sdk.calls.clear();
    cam->setSubframeCorners(10, 3, 209, 102);
    ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
    EXPECT_TRUE(sdk.CallsOf("SetROIFormat").empty());

    // A new bin first sets the full frame of that bin; hardware binning changes the alignment.
    sdk.calls.clear();
    fc.values[HardwareBin] = 1;
    int w = 0, h = 0;
    cam->frameSizeForBin(0, 0, 2, 2, 0, w, h);
    cam->setSubframeOrigin(10, 0, 5000, 5000);
    EXPECT_EQ(cam->BeginExposure(0.01, 1, 0, 0), x2::kErrCommandFailed) << "past the sensor's edge";
    EXPECT_TRUE(sdk.CallsOf("SetROIFormat").empty()) << "a refused rectangle leaves the camera's region as it was";
    EXPECT_TRUE(sdk.CallsOf("StartExposure").empty());
    sdk.calls.clear();
    cam->setSubframeOrigin(10, 0, 200, 100);
    ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
    const std::vector<std::string> regions = sdk.CallsOf("SetROIFormat");
    ASSERT_FALSE(regions.empty());
    EXPECT_EQ(regions.front(), "SetROIFormat(0,968,548,2,2)");
}

// A camera that moves the start further than the slack allows gets a wider and taller region, so
// that the host's last columns and rows are read too; asked again, the region stays.
TEST_F(X2CameraTest, RegionGrowsWhenTheCameraMovesTheStartFurther) {
    FakeCamera &fc = Connected();
    fc.startGridX = 16;
    fc.startGridY = 4;
    cam->setSubframeOrigin(10, 7, 200, 150);
    ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
    EXPECT_EQ(sdk.CallsOf("SetROIFormat"),
              (std::vector<std::string>{"SetROIFormat(0,208,152,1,2)", "SetROIFormat(0,216,154,1,2)"}));
    EXPECT_EQ(sdk.CallsOf("SetStartPos"), (std::vector<std::string>{"SetStartPos(0,10,6)", "SetStartPos(0,10,6)"}));
    EXPECT_GE(fc.startX + fc.roiWidth, 10 + 200);
    EXPECT_GE(fc.startY + fc.roiHeight, 7 + 150);

    sdk.calls.clear();
    ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
    EXPECT_TRUE(sdk.CallsOf("SetROIFormat").empty());
}

// A camera that refuses a region or a start. The refused region is never asked for grown by the
// slack once more: the region the camera kept (here the full frame, which the camera keeps at the
// start 0, 0) holds the host's subframe (10, 3, 200 x 200, set once before the first exposure).
// With the start refused, the region grows by what the host would miss (to 216 x 204 at 0, 0).
// The camera's answer stands while nothing changes: later exposures send it nothing, also once it
// would take what it refused; the next subframe is asked for from its own size.
TEST_F(X2CameraTest, RefusedRegionOrStartStandsUntilTheSubframeChanges) {
    struct Exposure {
        bool refuseRoi, refuseStart;
        std::vector<std::string> regions, starts;
        std::vector<int> subframe = {};  // set before the exposure; empty: the host sets nothing
    };
    // Each start a row above the host's rectangle.
    const std::vector<std::string> region{"SetROIFormat(0,208,202,1,2)"}, start{"SetStartPos(0,10,2)"}, none;
    const std::vector<std::string> grown{"SetROIFormat(0,208,202,1,2)", "SetROIFormat(0,216,204,1,2)"},
        startTwice{"SetStartPos(0,10,2)", "SetStartPos(0,10,2)"}, moved{"SetStartPos(0,10,4)"};
    const std::vector<int> same{10, 3, 200, 200}, lower{10, 5, 200, 200};
    struct Case {
        const char *name;
        std::vector<Exposure> exposures;
        std::vector<int32_t> last;  // the camera's region and start at the end
    } cases[] = {
        {"the region refused",
         {{true, false, region, start}, {true, false, none, none}, {false, false, none, none, same},
          {false, false, region, moved, lower}, {false, false, none, none}},
         {208, 202, 10, 4}},
        {"the start refused",
         {{false, true, grown, startTwice}, {false, true, none, none}, {false, false, none, none, same},
          {false, false, region, moved, lower}, {false, false, none, none}},
         {208, 202, 10, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sdk.cameras.clear();
        FakeCamera &fc = Connected();
        cam->setSubframeOrigin(10, 3, 200, 200);
        int n = 0;
        for (const Exposure &e : c.exposures) {
            SCOPED_TRACE("exposure " + std::to_string(++n));
            fc.refuseRoi = e.refuseRoi;
            fc.refuseStart = e.refuseStart;
            if (!e.subframe.empty()) cam->setSubframeOrigin(e.subframe[0], e.subframe[1], e.subframe[2], e.subframe[3]);
            sdk.calls.clear();
            ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
            EXPECT_EQ(sdk.CallsOf("SetROIFormat"), e.regions);
            EXPECT_EQ(sdk.CallsOf("SetStartPos"), e.starts);
        }
        EXPECT_EQ(std::vector<int32_t>({fc.roiWidth, fc.roiHeight, fc.startX, fc.startY}), c.last);
    }
}

// A camera whose grid is coarser than the plug-in's alignment moves the start further, shrinks
// the region or refuses it: the region grows by what the camera applied until it holds the host's
// rectangle, and stays so at the next exposure. Where no region can hold it, the exposure is
// refused and nothing starts.
TEST_F(X2CameraTest, RegionCoversTheSubframeOnACoarserGrid) {
    struct Case {
        const char *name;
        int startGridX, startGridY, sizeGridX, sizeGridY;
        bool offGridRefused;
    } cases[] = {
        {"start on 16 x 4", 16, 4, 1, 1, false},
        {"size shrunk to 16 x 4", 1, 1, 16, 4, false},
        {"start and size on 16 x 8", 16, 8, 16, 8, false},
        {"size off a 64 x 16 grid refused", 2, 2, 64, 16, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sdk.cameras.clear();
        FakeCamera &fc = Connected();
        fc.startGridX = c.startGridX;
        fc.startGridY = c.startGridY;
        fc.sizeGridX = c.sizeGridX;
        fc.sizeGridY = c.sizeGridY;
        fc.offGridRefused = c.offGridRefused;
        for (const Rect &sub : {Rect{810, 185, 159, 188}, Rect{1800, 1000, 136, 96}, Rect{3, 1, 1933, 1095}}) {
            SCOPED_TRACE(::testing::Message() << sub.width << "x" << sub.height << " at " << sub.left << ","
                                              << sub.top);
            cam->setSubframeOrigin(static_cast<int>(sub.left), static_cast<int>(sub.top),
                                   static_cast<int>(sub.width), static_cast<int>(sub.height));
            ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
            const Rect region{fc.startX, fc.startY, fc.roiWidth, fc.roiHeight};
            EXPECT_TRUE(Covers(region, sub))
                << fc.roiWidth << "x" << fc.roiHeight << " at " << fc.startX << "," << fc.startY;
            ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
            EXPECT_EQ((Rect{fc.startX, fc.startY, fc.roiWidth, fc.roiHeight}), region) << "the region found stays";
        }
    }

    // No region the camera takes holds these: the exposure is refused.
    sdk.cameras.clear();
    FakeCamera &fc = Connected();
    const struct {
        Rect sub;
        int sizeGridX;
    } impossible[] = {{{10, 10, 200, 200}, 4096}, {{1900, 0, 200, 200}, 1}, {{-4, 0, 200, 200}, 1}};
    for (const auto &[sub, grid] : impossible) {
        SCOPED_TRACE(::testing::Message() << sub.left << "," << sub.top);
        fc.sizeGridX = grid;
        cam->setSubframeOrigin(static_cast<int>(sub.left), static_cast<int>(sub.top), static_cast<int>(sub.width),
                               static_cast<int>(sub.height));
        sdk.calls.clear();
        EXPECT_EQ(cam->BeginExposure(0.01, 1, 0, 0), x2::kErrCommandFailed);
        EXPECT_TRUE(sdk.CallsOf("StartExposure").empty());
    }
}

// Each exposure makes the camera's region follow what changed since the last one, and only that.
// A width of 1944 shows the hardware-bin state: at bin 2 the full width is 972 without it (972 x 2
// is a multiple of 8) and 968 with it (972 itself must be a multiple of 8).
TEST_F(X2CameraTest, RegionFollowsEachChangeOfSubframeBinAndHardwareBin) {
    FakeCamera &fc = sdk.AddCamera("QVX W", 0, 1944, 1096);
    Make();
    ASSERT_EQ(Connect(), 0);
    struct Sub {
        int left, top, width, height;
    };
    struct Step {
        const char *name;
        int bin;           // 0: unchanged
        int hardwareBin;   // -1: unchanged
        bool subframe;     // the host sets `sub` before the exposure
        Sub sub;
        std::vector<std::string> regions;
        int result = 0;
    } steps[] = {
        {"first subframe", 0, -1, true, {12, 3, 200, 200}, {"SetROIFormat(0,200,202,1,2)"}},
        {"only the left edge moves", 0, -1, true, {10, 3, 200, 200}, {"SetROIFormat(0,208,202,1,2)"}},
        {"only the top edge moves", 0, -1, true, {10, 5, 208, 202}, {"SetROIFormat(0,208,204,1,2)"}},
        {"nothing changes", 0, -1, false, {}, {}},
        // The bin's full frame, which is the region too.
        {"bin 2, full frame", 2, -1, true, {0, 0, 972, 548}, {"SetROIFormat(0,972,548,2,2)"}},
        // 972 columns are more than the full frame with hardware binning: not read whole, and
        // refused with the camera's region as it was.
        {"only the hardware bin changes", 0, 1, false, {}, {}, x2::kErrCommandFailed},
        {"nothing changes again", 0, -1, false, {}, {}, x2::kErrCommandFailed},
        {"the subframe of the new full frame", 0, -1, true, {0, 0, 968, 548}, {"SetROIFormat(0,968,548,2,2)"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        sdk.calls.clear();
        if (s.bin) {
            int w = 0, h = 0;
            cam->frameSizeForBin(0, 0, s.bin, s.bin, 0, w, h);
        }
        if (s.hardwareBin >= 0) fc.values[HardwareBin] = s.hardwareBin;
        if (s.subframe) cam->setSubframeOrigin(s.sub.left, s.sub.top, s.sub.width, s.sub.height);
        ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), s.result);
        EXPECT_EQ(sdk.CallsOf("SetROIFormat"), s.regions);
    }
}

// --- Exposure ----------------------------------------------------------------------------------

TEST_F(X2CameraTest, BeginExposureSetsTheExposureOnlyWhenItDiffers) {
    FakeCamera &fc = Connected();
    struct Case {
        double seconds;
        int32_t before;
        const char *set;  // expected Exposure write, or null
    } cases[] = {
        {0.5, 500000, nullptr},
        {0.0005, 500, "SetControlValue(0,1,500,0)"},  // 500 us reads back as 0 ms: set every time
        {2.0, 500000, "SetControlValue(0,1,2000000,0)"},
        {5000.0, 500000, "SetControlValue(0,1,2147483647,0)"},
        {-1.0, 500000, "SetControlValue(0,1,0,0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        sdk.calls.clear();
        fc.values[Exposure] = c.before;
        ASSERT_EQ(cam->BeginExposure(c.seconds, 1, 0, 0), 0);
        const std::vector<std::string> sets = sdk.CallsOf("SetControlValue");
        if (c.set) EXPECT_EQ(sets, std::vector<std::string>{c.set});
        else EXPECT_TRUE(sets.empty());
        EXPECT_EQ(sdk.CallsOf("StartExposure").size(), 1u);
    }
    for (int kind : {0, 6, -1}) {
        sdk.calls.clear();
        EXPECT_EQ(cam->BeginExposure(1.0, kind, 0, 0), x2::kErrCommandFailed);
        EXPECT_TRUE(sdk.CallsOf("StartExposure").empty());
    }
}

TEST_F(X2CameraTest, FailedSnapIsRestartedThreeTimes) {
    FakeCamera &fc = Connected();
    ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
    fc.statusScript = {EXP_WORKING, EXP_FAILED, EXP_FAILED, EXP_FAILED, EXP_FAILED};
    std::vector<bool> completes;
    for (int i = 0; i < 5; ++i) {
        bool complete = true;
        ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
        completes.push_back(complete);
    }
    EXPECT_EQ(completes, (std::vector<bool>{false, false, false, false, true}));
    EXPECT_EQ(sdk.CallsOf("StartExposure").size(), 4u);
    bool abort = false;
    cam->FinishExposure(abort);
    EXPECT_EQ(cam->CopyImageToHost(1, 1, 1, nullptr), x2::kErrNoImage);
}

// After an abort the exposure is over for the host, whatever status the stop left: a failed one
// is not started again, and a frame that the stop let finish (or that was read already) does not
// reach the host. The next exposure starts afresh.
TEST_F(X2CameraTest, AbortedExposureIsNeitherRestartedNorHandedOver) {
    FakeCamera &fc = Connected();
    fc.frame.assign(1 << 22, 7);
    for (const bool readFirst : {false, true}) {
        for (const int32_t after : {EXP_FAILED, EXP_SUCCESS, EXP_IDLE, EXP_WORKING}) {
            SCOPED_TRACE(::testing::Message() << "status " << after << (readFirst ? ", frame read first" : ""));
            ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
            if (readFirst) {
                fc.status = EXP_SUCCESS;
                ASSERT_EQ(cam->FinishExposure(false), 0);
            }
            sdk.calls.clear();
            fc.status = after;
            ASSERT_EQ(cam->FinishExposure(true), 0);
            EXPECT_EQ(sdk.CallsOf("StopExposure").size(), 1u);
            for (int poll = 0; poll < 4; ++poll) {
                bool complete = false;
                ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
                EXPECT_TRUE(complete);
            }
            ASSERT_EQ(cam->FinishExposure(false), 0);
            EXPECT_TRUE(sdk.CallsOf("StartExposure").empty());
            EXPECT_TRUE(sdk.CallsOf("GetDataAfterExp").empty());
            std::vector<unsigned char> host(16, 0xEE);
            EXPECT_EQ(cam->CopyImageToHost(4, 2, 8, host.data()), x2::kErrNoImage);
            EXPECT_EQ(host, std::vector<unsigned char>(16, 0xEE));
        }
    }
    // The next exposure is watched and read as usual.
    ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
    fc.statusScript = {EXP_FAILED};
    fc.status = EXP_SUCCESS;
    bool complete = true;
    ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
    EXPECT_FALSE(complete) << "restarted";
    ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
    EXPECT_TRUE(complete);
    ASSERT_EQ(cam->FinishExposure(false), 0);
    EXPECT_TRUE(Probe().imageReady());
}

TEST_F(X2CameraTest, ExposureStatusDecidesCompletion) {
    FakeCamera &fc = Connected();
    struct Case {
        const char *name;
        int32_t status;
        bool complete;
        size_t restarts;
    } cases[] = {
        {"working", EXP_WORKING, false, 0},
        {"idle: a refused start ends the wait at once", EXP_IDLE, true, 0},
        {"success", EXP_SUCCESS, true, 0},
        {"failed", EXP_FAILED, false, 1},
        {"unknown", 99, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
        sdk.calls.clear();
        fc.status = c.status;
        bool complete = !c.complete;
        ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(sdk.CallsOf("StartExposure").size(), c.restarts);
    }
}

// The watchdog measures from the first start: a restart after a failed snap does not extend it.
TEST_F(X2CameraTest, WatchdogCountsFromTheFirstStartAcrossRestarts) {
    FakeCamera &fc = Connected();
    fc.values[Exposure] = 1000000;
    ASSERT_EQ(cam->BeginExposure(1.0, 1, 0, 0), 0);
    fc.statusScript = {EXP_FAILED};
    fc.status = EXP_WORKING;
    bool complete = true;
    ticks->now = 9000;
    ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
    EXPECT_FALSE(complete) << "restarted";
    ticks->now = 10001;
    ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(sdk.CallsOf("StopExposure").size(), 1u);
}

TEST_F(X2CameraTest, WatchdogStopsAnOverdueExposure) {
    FakeCamera &fc = Connected();
    fc.values[Exposure] = 5000000;
    ticks->now = 0xFFFFF000u;  // the counter wraps during the exposure
    ASSERT_EQ(cam->BeginExposure(5.0, 1, 0, 0), 0);
    fc.status = EXP_WORKING;
    bool complete = true;
    ticks->now = 0xFFFFF000u + 14000;  // past 10 s but below three exposure times
    cam->CCIsExposureComplete(complete);
    EXPECT_FALSE(complete);
    ticks->now = 0xFFFFF000u + 15001;
    cam->CCIsExposureComplete(complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(sdk.CallsOf("StopExposure").size(), 1u);
}

// A connected camera with a 128 x 2 RAW8 region at (4, 6) whose snap frame is ready.
class X2ReadoutTest : public X2CameraTest {
protected:
    void SetUp() override {
        FakeCamera &fc = Connected();
        fc.roiWidth = 128;
        fc.roiHeight = 2;
        fc.roiType = RAW8;
        fc.startX = 4;
        fc.startY = 6;
        fc.frame.resize(256);
        for (size_t i = 0; i < fc.frame.size(); ++i) fc.frame[i] = static_cast<unsigned char>(i);
        fc.status = EXP_SUCCESS;
        Probe().imageType() = RAW8;
        cam->setSubframeOrigin(4, 6, 128, 2);
    }
    int Finish() {
        const bool abort = false;
        return cam->FinishExposure(abort);
    }
};

TEST_F(X2ReadoutTest, FrameIsHandedOverOnce) {
    ASSERT_EQ(Finish(), 0);
    std::vector<uint16_t> host(256, 0xEEEE);
    ASSERT_EQ(cam->CopyImageToHost(128, 2, 256, reinterpret_cast<unsigned char *>(host.data())), 0);
    EXPECT_EQ(host[0], 0);
    EXPECT_EQ(host[200], 200) << "8-bit samples widen unshifted";
    EXPECT_EQ(cam->CopyImageToHost(128, 2, 256, reinterpret_cast<unsigned char *>(host.data())), x2::kErrNoImage);
}

// The host's row length over its width gives its bytes per pixel: 8-bit samples widen only for
// exactly two; any other ratio takes them as bytes at the start of each host row.
TEST_F(X2ReadoutTest, EightBitSamplesWidenOnlyForTwoBytesAPixel) {
    const std::vector<uint8_t> &frame = Cam(0).frame;
    for (int ratio : {1, 2, 3, 4}) {
        SCOPED_TRACE(ratio);
        Cam(0).status = EXP_SUCCESS;
        ASSERT_EQ(Finish(), 0);
        const int rowBytes = 128 * ratio;
        std::vector<unsigned char> host(static_cast<size_t>(rowBytes) * 2, 0xEE);
        ASSERT_EQ(cam->CopyImageToHost(128, 2, rowBytes, host.data()), 0);
        for (size_t row = 0; row < 2; ++row) {
            const unsigned char *out = host.data() + row * static_cast<size_t>(rowBytes);
            const uint8_t *in = frame.data() + row * 128;
            if (ratio == 2) {
                std::vector<uint16_t> words(128);
                std::memcpy(words.data(), out, 256);
                EXPECT_EQ(words, std::vector<uint16_t>(in, in + 128));
            } else {
                EXPECT_EQ(std::vector<uint8_t>(out, out + 128), std::vector<uint8_t>(in, in + 128));
                if (ratio > 1) {
                    EXPECT_EQ(out[128], 0xEE) << "nothing past the row's samples";
                }
            }
        }
    }
}

// What the copy refuses answers 209 (no image), a result the host expects of this call.
TEST_F(X2ReadoutTest, HostInputIsCheckedBeforeTheCopy) {
    struct Case {
        const char *name;
        int width, height, rowBytes;
        bool nullBuffer;
        int result;
    } cases[] = {
        {"width 0", 0, 2, 256, false, 0},
        {"negative height", 128, -2, 256, false, 0},
        {"row length 0", 128, 2, 0, false, x2::kErrNoImage},
        {"row too short", 128, 2, 100, false, x2::kErrNoImage},
        {"no buffer", 128, 2, 128, true, x2::kErrNoImage},
        {"wider than the frame", 129, 2, 129, false, x2::kErrNoImage},
        {"taller than the frame", 128, 3, 128, false, x2::kErrNoImage},
        {"good", 128, 2, 128, false, 0},
    };
    std::vector<unsigned char> host(512);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cam(0).status = EXP_SUCCESS;
        ASSERT_EQ(Finish(), 0);
        EXPECT_EQ(cam->CopyImageToHost(c.width, c.height, c.rowBytes, c.nullBuffer ? nullptr : host.data()),
                  c.result);
    }
}

// A frame that holds only part of the host's rectangle is not handed over, and the host's buffer
// stays as it was.
TEST_F(X2ReadoutTest, FrameHoldingPartOfTheRectangleIsNotHandedOver) {
    for (const Rect &sub : {Rect{5, 6, 128, 2}, Rect{4, 7, 128, 2}, Rect{0, 0, 128, 2}, Rect{500, 6, 128, 2}}) {
        SCOPED_TRACE(::testing::Message() << sub.left << "," << sub.top);
        Cam(0).status = EXP_SUCCESS;
        ASSERT_EQ(Finish(), 0);
        cam->setSubframeOrigin(static_cast<int>(sub.left), static_cast<int>(sub.top), 128, 2);
        std::vector<unsigned char> host(256, 0xEE);
        EXPECT_EQ(cam->CopyImageToHost(128, 2, 128, host.data()), x2::kErrNoImage);
        EXPECT_EQ(host, std::vector<unsigned char>(256, 0xEE));
    }
}

TEST_F(X2ReadoutTest, RegionChangedSinceReadoutDropsTheFrame) {
    ASSERT_EQ(Finish(), 0);
    Cam(0).roiWidth = 256;  // e.g. the settings dialog changed the region
    std::vector<unsigned char> host(1024);
    EXPECT_EQ(cam->CopyImageToHost(256, 2, 256, host.data()), x2::kErrNoImage);
}

TEST_F(X2ReadoutTest, FailedReadLeavesNoFrame) {
    Cam(0).frameFails = true;
    ASSERT_EQ(Finish(), 0);
    std::vector<unsigned char> host(256);
    EXPECT_EQ(cam->CopyImageToHost(128, 2, 128, host.data()), x2::kErrNoImage);
}

// --- Cooler, relays, FITS keys, exposure mode ----------------------------------------------------

TEST_F(X2CameraTest, TemperatureStateReadsZeroWhereReadsFail) {
    FakeCamera &fc = Connected();
    fc.values[Temperature] = 235;
    double t = 0, power = 0, setPoint = 0;
    bool on = true;
    char text[32];
    ASSERT_EQ(cam->temperatureState(t, power, text, sizeof text, on, setPoint), 0);
    EXPECT_DOUBLE_EQ(t, 23.5);
    EXPECT_EQ(power, -100.0);
    EXPECT_EQ(setPoint, -100.0);
    EXPECT_FALSE(on);
    EXPECT_STREQ(text, "cooler power percent");

    Probe().record().HasCooler = 1;
    fc.values.erase(Temperature);
    fc.values[CoolerOn] = 1;
    ASSERT_EQ(cam->temperatureState(t, power, text, sizeof text, on, setPoint), 0);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(power, 0.0);
    EXPECT_EQ(setPoint, 0.0);
    EXPECT_TRUE(on);

    for (int length : {0, 1, 6, 21}) {
        char small[24];
        std::memset(small, 'X', sizeof small);
        cam->temperatureState(t, power, small, length, on, setPoint);
        if (length == 0) {
            EXPECT_EQ(small[0], 'X');
            continue;
        }
        EXPECT_EQ(std::strlen(small), static_cast<size_t>(length - 1)) << length;
        EXPECT_EQ(small[length], 'X') << "nothing written past the length";
    }
    double value = 0;
    EXPECT_EQ(cam->coolerQuery(value), 0);
    Probe().record().HasCooler = 0;
    EXPECT_EQ(cam->coolerQuery(value), x2::kErrNotImplemented);
    EXPECT_EQ(value, 100.0);
}

TEST_F(X2CameraTest, SynchronousPulseFollowsTheTickCounter) {
    Connected();
    ticks->step = 10;
    ASSERT_EQ(cam->CCActivateRelays(50, 0, 0, 20, true, false, false), 0);
    EXPECT_EQ(sdk.CallsOf("PulseGuideOn"), (std::vector<std::string>{"PulseGuideOn(1)@0", "PulseGuideOn(2)@0"}));
    EXPECT_EQ(sdk.CallsOf("PulseGuideOff"),
              (std::vector<std::string>{"PulseGuideOff(0)@0", "PulseGuideOff(3)@0", "PulseGuideOff(1)@200",
                                        "PulseGuideOff(0)@200", "PulseGuideOff(2)@500", "PulseGuideOff(3)@500"}));
}

TEST_F(X2CameraTest, RelayTimesOutsideTheRangeAreMadeSane) {
    Connected();
    ticks->step = 1000;
    ASSERT_EQ(cam->CCActivateRelays(INT_MAX, -5, 0, 0, true, false, false), 0);
    EXPECT_EQ(sdk.CallsOf("PulseGuideOn"), std::vector<std::string>{"PulseGuideOn(2)@0"});
    EXPECT_EQ(sdk.CallsOf("PulseGuideOff").back(),
              "PulseGuideOff(0)@" + std::to_string(kMaxRelayHundredths * 10));

    sdk.calls.clear();
    ASSERT_EQ(cam->CCActivateRelays(1, 1, 1, 1, false, true, false), 0);
    EXPECT_EQ(sdk.CallsOf("PulseGuideOff").size(), 4u) << "abort switches everything off";
    EXPECT_TRUE(sdk.CallsOf("PulseGuideOn").empty());
}

TEST_F(X2CameraTest, SynchronousPulseWithoutTickCounterFails) {
    sdk.AddCamera("QVX A", 0);
    Make(false);
    ASSERT_EQ(Connect(), 0);
    sdk.calls.clear();
    EXPECT_EQ(cam->CCActivateRelays(10, 0, 0, 0, true, false, false), x2::kErrCommandFailed);
    EXPECT_EQ(sdk.CallsOf("PulseGuideOn").size(), 1u) << "the relays were switched first";
    EXPECT_EQ(cam->CCActivateRelays(10, 0, 0, 0, false, false, false), 0);
}

TEST_F(X2CameraTest, FitsKeys) {
    FakeCamera &fc = Connected();
    x2fake::FakeText key, comment, value;
    int count = 0, iv = -1;
    cam->integerKeyCount(count);
    EXPECT_EQ(count, 3);
    fc.values[BandWidth] = 77;
    cam->integerKey(2, key, comment, iv);
    EXPECT_EQ(key.value, "Bandwidth setting");
    EXPECT_EQ(iv, 77);
    iv = -1;
    fc.values.erase(Offset);
    cam->integerKey(0, key, comment, iv);
    EXPECT_EQ(key.value, "Offset");
    EXPECT_EQ(iv, -1) << "a failed read leaves the value alone";
    key.sets = 0;
    cam->integerKey(3, key, comment, iv);
    EXPECT_EQ(key.sets, 0);

    double dv = 0;
    fc.info.ElectronsPerADU = 1.5f;
    cam->doubleKey(0, key, comment, dv);
    EXPECT_EQ(key.value, "GAINADU");
    EXPECT_EQ(dv, 1.5);

    struct Case {
        int color, monoBin, bin, count;
    } cases[] = {{0, 0, 1, 0}, {1, 0, 2, 3}, {1, 1, 2, 0}, {1, 1, 1, 3}};
    for (const Case &c : cases) {
        Probe().record().IsColor = c.color;
        fc.values[MonoBin] = c.monoBin;
        fc.roiBin = c.bin;
        cam->textKeyCount(count);
        EXPECT_EQ(count, c.count) << c.color << c.monoBin << c.bin;
    }
    Probe().record().BayerPattern = GRBG;
    cam->textKey(1, key, comment, value);
    EXPECT_EQ(key.value, "BAYERPAT");
    EXPECT_EQ(comment.value, "sensor BAYER matrix pattern");
    EXPECT_EQ(value.value, "GRBG");
    value.sets = 0;
    Probe().record().BayerPattern = 9;
    cam->textKey(0, key, comment, value);
    EXPECT_EQ(value.sets, 0);
}

TEST_F(X2CameraTest, HighSpeedModeRunsVideo) {
    FakeCamera &fc = Connected();
    x2fake::FakeText text;
    EXPECT_EQ(cam->optionValueText(1, text), 0);
    EXPECT_EQ(text.value, "High Speed Mode");
    EXPECT_EQ(cam->optionValueText(2, text), x2::kErrIndexOutOfRange);
    EXPECT_EQ(cam->optionValueText(-1, text), x2::kErrIndexOutOfRange);

    // A 128 x 128 region at 40 % of a USB 3 link reads out within 2 ms: the exposure's least wait
    // holds it, but for the video start (two more read-outs and a second) and for the frame of a
    // longer exposure still under way when the exposure is lowered.
    cam->setSubframeOrigin(0, 0, 128, 128);
    struct Case {
        double seconds;
        int wait;
    } cases[] = {{0.4, 400 + 4 * 2 + 500 + 1000}, {1.0, 3000}, {2.5, 4500}, {0.05, 2500 + 2 * 2 + 500}};
    for (const Case &c : cases) {
        cam->exposeWithOption(c.seconds, 1, 0, 0, 1);
        EXPECT_EQ(Probe().videoWait(), c.wait) << c.seconds;
    }
    EXPECT_EQ(sdk.CallsOf("StopExposure").size(), 1u) << "only on entering the mode";
    EXPECT_EQ(sdk.CallsOf("StartVideoCapture").size(), 4u);

    bool complete = false;
    cam->CCIsExposureComplete(complete);
    EXPECT_TRUE(complete);
    fc.status = EXP_SUCCESS;  // as a snap before the mode change left it
    cam->FinishExposure(false);
    EXPECT_TRUE(sdk.CallsOf("GetDataAfterExp").empty()) << "the copy takes the video frame";
    fc.roiWidth = 4;
    fc.roiHeight = 2;
    fc.roiType = RAW8;
    fc.frame = {1, 2, 3, 4, 5, 6, 7, 8};
    cam->setSubframeOrigin(0, 0, 4, 2);
    fc.startX = fc.startY = 0;
    std::vector<unsigned char> host(8);
    ASSERT_EQ(cam->CopyImageToHost(4, 2, 4, host.data()), 0);
    EXPECT_EQ(host, fc.frame);
    EXPECT_EQ(sdk.CallsOf("GetVideoData").back(), "GetVideoData(0,8,3004)");

    const int depth = mutex->maxDepth;
    cam->exposeWithOption(1.0, 1, 0, 0, 0);
    EXPECT_FALSE(Probe().highSpeed());
    EXPECT_EQ(sdk.CallsOf("StopVideoCapture").size() >= 1, true);
    EXPECT_EQ(mutex->maxDepth, std::max(depth, 2)) << "BeginExposure locks the mutex a second time";
    EXPECT_EQ(mutex->depth, 0);
    EXPECT_EQ(mutex->locks, mutex->unlocks);
}


// The normal exposure option fails only where the host's subframe was refused; its other answers
// stay with the host's own exposure call (a frame kind it does not expose answers there). A
// refusal of one exposure is not carried into the next.
TEST_F(X2CameraTest, NormalExposureOptionFailsOnlyForARefusedSubframe) {
    Connected();
    struct Case {
        const char *name;
        Rect subframe;
        int frameKind, result;
        size_t starts;
    } cases[] = {
        {"a subframe no region holds", {5000, 3000, 100, 100}, 1, x2::kErrCommandFailed, 0},
        {"a frame kind not exposed", {10, 10, 100, 100}, 0, 0, 0},
        {"an exposure that starts", {10, 10, 100, 100}, 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cam->setSubframeOrigin(static_cast<int>(c.subframe.left), static_cast<int>(c.subframe.top),
                               static_cast<int>(c.subframe.width), static_cast<int>(c.subframe.height));
        sdk.calls.clear();
        EXPECT_EQ(cam->exposeWithOption(0.01, c.frameKind, 0, 0, 0), c.result);
        EXPECT_EQ(sdk.CallsOf("StartExposure").size(), c.starts);
    }
}

}  // namespace
