// The settings dialog and its widget events, with a host that reports index changes of the camera
// list and a user scripted per test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/x2/X2Config.h"
#include "support/X2FakeFixture.h"

using namespace orq::x2;
using x2fake::FakeCamera;
using x2fake::FakeExchange;

namespace {

class X2DialogTest : public x2fake::X2CameraFixture {
protected:
    // Two cameras; the host forwards every camera-list index change to uiEvent.
    void TwoCameras() {
        sdk.AddCamera("QVX A", 0);
        sdk.AddCamera("QVX B", 1);
        Make();
        Ui().onIndexSet = [this](const std::string &widget) {
            if (widget == "comboBox") cam->uiEvent(&Ui(), "on_comboBox_currentIndexChanged");
        };
    }
    FakeExchange &Ui() { return facade->dialog->ui; }
    FakeExchange::Widget &W(const char *name) { return Ui().widgets[name]; }
    void Pick(const char *widget, int index, const char *event) {
        Ui().widgets[widget].index = index;
        cam->uiEvent(&Ui(), event);
    }
};

TEST_F(X2DialogTest, NoDialogWithoutCamerasOrDialogObject) {
    Make();
    EXPECT_EQ(cam->runSettingsDialog(), x2::kErrNotLinked);
    EXPECT_EQ(facade->creates, 0);

    sdk.AddCamera("QVX A", 0);
    facade->nullAnswers = 2;
    EXPECT_EQ(cam->runSettingsDialog(), x2::kErrNoDialog);
    EXPECT_EQ(facade->creates, 2) << "asked once more";
    facade->nullAnswers = 1;
    EXPECT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_EQ(facade->events, static_cast<x2::X2GUIEventInterface *>(cam.get()));

    facade->dialog->loadResult = 77;
    EXPECT_EQ(cam->runSettingsDialog(), 77);
    EXPECT_EQ(facade->destroyed, facade->dialog.get());
    facade->dialog->loadResult = 0;
    facade->dialog->hasExchange = false;
    const int destroys = facade->destroys;
    EXPECT_EQ(cam->runSettingsDialog(), x2::kErrNoDialog);
    EXPECT_EQ(facade->destroys, destroys + 1);
    EXPECT_EQ(facade->dialog->loadedFile, "ORQ.ui");
    EXPECT_EQ(facade->dialog->loadedKind, 3);
}

TEST_F(X2DialogTest, CameraListMarksOpenCamerasAndSelectsTheFirstClosedOne) {
    TwoCameras();
    Cam(0).open = true;  // opened by another program
    facade->dialog->accept = false;
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_EQ(W("comboBox").items, (std::vector<std::string>{"QVX A (ID 0 opened)", "QVX B (ID 1)"}));
    EXPECT_EQ(W("comboBox").index, 1);
    EXPECT_TRUE(W("comboBox").enabled);
    EXPECT_EQ(W("label_3").text, "via USB3");
    EXPECT_TRUE(Cam(0).open) << "a camera opened elsewhere stays open";
    EXPECT_FALSE(Cam(1).open) << "the camera the dialog opened is closed again";
    EXPECT_EQ(Probe().dialogOpenedId(), -1);
}

TEST_F(X2DialogTest, FirstUseShowsDefaultsAndOkSavesThem) {
    TwoCameras();
    Cam(1).info.IsUSB3Camera = 1;
    Cam(1).info.OnUSB3Host = 0;  // a USB 3 camera on a USB 2 port
    facade->dialog->onRun = [this](FakeExchange &ui) {
        EXPECT_TRUE(Cam(0).open) << "the selected camera is opened by the dialog";
        Pick("comboBox", 1, "on_comboBox_currentIndexChanged");
        EXPECT_FALSE(Cam(0).open) << "picking another closes it again";
        EXPECT_EQ(ui.widgets["comboBox_3"].items,
                  (std::vector<std::string>{"Gain", "Offset", "BandWidth", "AntiDewHeater"}));
        EXPECT_EQ(ui.widgets["comboBox_2"].items, (std::vector<std::string>{"RAW8", "RAW16"}));
        EXPECT_EQ(ui.widgets["comboBox_2"].index, 1) << "first use picks RAW16";
        Pick("comboBox_3", 2, "on_comboBox_3_currentIndexChanged");
        EXPECT_EQ(ui.widgets["spinBox"].properties["value"], 80.0) << "default bandwidth";
        EXPECT_EQ(ui.widgets["spinBox"].properties["minimum"], 40.0);
        EXPECT_EQ(ui.widgets["label_2"].text, "BandWidth description ,Scale: [40, 100]");
        ui.widgets["spinBox"].text = "90";
        Pick("comboBox_3", 3, "on_comboBox_3_currentIndexChanged");
        EXPECT_EQ(ui.widgets["spinBox"].properties["value"], 1.0) << "anti-dew heater on at first use";
        ui.widgets["spinBox"].text = "0";
        Pick("comboBox_2", 0, "on_comboBox_2_currentIndexChanged");
    };
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_STREQ(Probe().rememberedName(), "QVX B");
    EXPECT_EQ(Probe().rememberedId(), 1);
    EXPECT_EQ(Probe().imageType(), RAW8);
    EXPECT_FALSE(Cam(1).open);

    // The choices are in the file: the dialog shows them the next time.
    Cam(1).open = true;
    ASSERT_TRUE(cam->LoadCameraSettings(Cam(1).info));
    ASSERT_EQ(Probe().controlCount(), 4);
    EXPECT_EQ(Probe().appliedControls()[2].value, 90);
    EXPECT_EQ(Probe().appliedControls()[3].value, 0);
}

TEST_F(X2DialogTest, CancelKeepsTheRememberedCamera) {
    TwoCameras();
    std::strcpy(Probe().rememberedName(), "QVX A");
    facade->dialog->accept = false;
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_STREQ(Probe().rememberedName(), "QVX A");
    EXPECT_EQ(Probe().record().CameraID, 0) << "the record keeps the camera picked last";
    EXPECT_FALSE(Cam(0).open);
}

// Settings saved for a model: its image type and a gain.
void SaveModel(X2CameraProbe probe, const char *name, int imageType, int gain) {
    probe.imageType() = imageType;
    probe.appliedControls()[0] = {x2fake::FakeSdk::Caps(Gain, "Gain", 0, 600), gain};
    probe.controlCount() = 1;
    probe.cam.SaveCameraSettings(name);
}

// A host that reports no index change never has a camera picked: OK then has no camera key to
// save under, and the saved cameras stay as they were.
TEST_F(X2DialogTest, OkWithoutAPickedCameraKeepsEverySavedCamera) {
    sdk.AddCamera("QVX A", 0);
    sdk.AddCamera("QVX B", 1);
    Make();
    SaveModel(Probe(), "QVX A", RAW16, 11);
    SaveModel(Probe(), "QVX B", RAW8, 22);
    Make();
    testing::internal::CaptureStdout();
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("content error"), std::string::npos) << out;
    EXPECT_STREQ(Probe().rememberedName(), "");

    ConfigKey key;
    ASSERT_TRUE(ConfigOpenKey(kConfigFileName, "camera_settings", key));
    int count = 0;
    EXPECT_FALSE(ConfigGetValue(key, "ImageType", nullptr, nullptr, nullptr, 0, &count));
    ConfigCloseKey(key);
    struct Case {
        int id, type, gain;
    } cases[] = {{0, RAW16, 11}, {1, RAW8, 22}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        Cam(c.id).open = true;
        Probe().imageType() = -1;
        ASSERT_TRUE(cam->LoadCameraSettings(Cam(c.id).info));
        EXPECT_EQ(Probe().imageType(), c.type);
        ASSERT_EQ(Probe().controlCount(), 1);
        EXPECT_EQ(Probe().appliedControls()[0].value, c.gain);
        Cam(c.id).open = false;
    }
}

// Two cameras of one model: the chooser names the second, and OK while it is connected keeps it
// remembered for the next connect.
TEST_F(X2DialogTest, OkWhileLinkedRemembersTheConnectedCamera) {
    sdk.AddCamera("QVX A", 0);
    sdk.AddCamera("QVX A", 1);
    Make();
    Ui().onIndexSet = [this](const std::string &widget) {
        if (widget == "comboBox") cam->uiEvent(&Ui(), "on_comboBox_currentIndexChanged");
    };
    const int second = 1;
    cam->SaveAppSetting("camera_chooser", "imager_cam", "QVX A", &second);
    ASSERT_EQ(Connect(), 0);
    ASSERT_EQ(Probe().record().CameraID, 1);
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_EQ(Probe().rememberedId(), 1);
    ASSERT_EQ(cam->DisconnectCamera(0), 0);
    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Probe().record().CameraID, 1);
}

// A host that reports no index change leaves the dialog's control table empty: OK while linked
// then applies and saves no control value, and the saved ones stay.
TEST_F(X2DialogTest, OkWhileLinkedWithoutReportsKeepsTheSavedControls) {
    sdk.AddCamera("QVX A", 0);
    Make();
    SaveModel(Probe(), "QVX A", RAW8, 123);
    Make();
    ASSERT_EQ(Connect(), 0);
    ASSERT_EQ(Cam(0).values[Gain], 123);
    sdk.calls.clear();
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_TRUE(sdk.CallsOf("SetControlValue").empty());
    EXPECT_EQ(Cam(0).values[Gain], 123);
    ASSERT_TRUE(cam->LoadCameraSettings(Cam(0).info));
    ASSERT_EQ(Probe().controlCount(), 1);
    EXPECT_EQ(Probe().appliedControls()[0].value, 123);
}

// The image type and the applied controls change only on OK: picking a camera with other saved
// settings shows them, and Cancel (or a dialog that fails to run) leaves what is in use.
TEST_F(X2DialogTest, CancelLeavesTheImageTypeAndAppliedControls) {
    struct Case {
        const char *name;
        bool accept;
        int runResult;
    } cases[] = {{"cancel", false, 0}, {"failed run", true, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sdk.cameras.clear();
        TwoCameras();
        Cam(0).open = true;  // in use elsewhere: B is picked when the list is filled
        SaveModel(Probe(), "QVX B", RAW16, 77);
        // In use: Y8, a gain of 5 and an offset of 6.
        Probe().imageType() = Y8;
        Probe().appliedControls()[0] = {x2fake::FakeSdk::Caps(Gain, "Gain", 0, 600), 5};
        Probe().appliedControls()[1] = {x2fake::FakeSdk::Caps(Offset, "Offset", 0, 200), 6};
        Probe().controlCount() = 2;
        facade->dialog->accept = c.accept;
        facade->dialog->runResult = c.runResult;
        ASSERT_EQ(cam->runSettingsDialog(), c.runResult);

        ASSERT_EQ(Probe().record().CameraID, 1);
        const FakeExchange::Widget &types = W("comboBox_2");
        ASSERT_GE(types.index, 0);
        EXPECT_EQ(types.items[static_cast<size_t>(types.index)], "RAW16") << "B's saved type is shown";
        ASSERT_EQ(Probe().dialogControlCount(), 1);
        EXPECT_EQ(Probe().dialogControls()[0].value, 77) << "B's saved gain is shown";

        EXPECT_EQ(Probe().imageType(), Y8);
        ASSERT_EQ(Probe().controlCount(), 2);
        EXPECT_EQ(Probe().appliedControls()[0].value, 5);
        EXPECT_EQ(Probe().appliedControls()[1].caps.ControlType, Offset);
        EXPECT_EQ(Probe().appliedControls()[1].value, 6);
    }
}

// The spin box shows the entry's value as it was before the typed text is kept: showing the same
// control again shows the old value, and the typed one is in the table.
TEST_F(X2DialogTest, ShowingAControlTakesItsValueBeforeKeepingTheTypedText) {
    TwoCameras();
    Cam(0).values[Gain] = 3;
    Pick("comboBox", 0, "on_comboBox_currentIndexChanged");
    struct Step {
        int index;
        const char *typed;  // spin-box text before the control is shown
        double shown;
        int gain;           // the Gain entry afterwards
    } steps[] = {
        {0, "", 3.0, 3},     // nothing shown before: no text kept
        {0, "77", 3.0, 77},  // the same control again
        {1, "8", 10.0, 8},   // Offset shown; the 8 typed goes to Gain
        {0, "9", 8.0, 8},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.index << " after " << s.typed);
        W("spinBox").text = s.typed;
        Pick("comboBox_3", s.index, "on_comboBox_3_currentIndexChanged");
        EXPECT_EQ(W("spinBox").properties["value"], s.shown);
        EXPECT_EQ(Probe().dialogControls()[0].value, s.gain);
    }
    EXPECT_EQ(Probe().dialogControls()[1].value, 9);
}

TEST_F(X2DialogTest, OkWithoutShownControlAndEmptyTypeListStoresNoValue) {
    TwoCameras();
    Probe().imageType() = Y8;
    facade->dialog->onRun = [this](FakeExchange &ui) {
        ui.widgets["spinBox"].text = "12345";
        ui.widgets["comboBox_2"].index = -1;  // an empty list
    };
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_EQ(Probe().imageType(), Y8);
    for (int i = 0; i < Probe().controlCount(); ++i) EXPECT_NE(Probe().appliedControls()[i].value, 12345);
}

TEST_F(X2DialogTest, OkWhileLinkedAppliesTheControls) {
    FakeCamera &fc = Connected();
    facade->dialog->onRun = [this](FakeExchange &) {
        Probe().dialogControls()[0].value = 321;  // as the spin box would leave it
        Pick("comboBox_2", 0, "on_comboBox_2_currentIndexChanged");
    };
    Ui().onIndexSet = [this](const std::string &widget) {
        if (widget == "comboBox") cam->uiEvent(&Ui(), "on_comboBox_currentIndexChanged");
    };
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_FALSE(W("comboBox").enabled);
    EXPECT_EQ(W("comboBox").items, (std::vector<std::string>{"QVX ORQK51MC Pro (ID 0)"}));
    EXPECT_EQ(fc.values[Gain], 321);
    EXPECT_EQ(sdk.CallsOf("SetROIFormat").back(), "SetROIFormat(0,1936,1096,1,0)") << "RAW16 to RAW8";
    EXPECT_TRUE(fc.open);

    fc.open = false;  // controls can no longer be counted
    EXPECT_EQ(cam->runSettingsDialog(), x2::kErrNotLinked);
}

TEST_F(X2DialogTest, FailedRunClosesOnlyWhatTheDialogOpened) {
    TwoCameras();
    Cam(0).open = Cam(1).open = true;  // both in use elsewhere: item 0 is shown
    facade->dialog->runResult = 5;
    EXPECT_EQ(cam->runSettingsDialog(), 5);
    EXPECT_TRUE(Cam(0).open);
    EXPECT_TRUE(Cam(1).open);

    Cam(1).open = false;
    EXPECT_EQ(cam->runSettingsDialog(), 5);
    EXPECT_FALSE(Cam(1).open) << "the camera the dialog opened is closed";
}

TEST_F(X2DialogTest, ImageTypeListAndWarning) {
    struct Case {
        const char *name;
        int usb3;
        std::vector<int32_t> types;
        std::vector<std::string> items;
        std::vector<int> list;
        int pick;
        const char *label;
    } cases[] = {
        {"QVX ORQK07MC", 0, {RAW8, RGB24, Y8, RAW16, -1}, {"RAW8", "Y8", "RAW16"}, {0, 3, 2}, 2, "show"},
        {"QVX ORQK07MC", 1, {RAW8, RAW16, -1}, {"RAW8", "RAW16"}, {0, 2}, 1, "hide"},
        {"QVX ORQK51MC", 0, {RAW8, RAW16, -1}, {"RAW8", "RAW16"}, {0, 2}, 1, "hide"},
        {"QVX ORQK07MC", 0, {RAW8, RAW16, -1}, {"RAW8", "RAW16"}, {0, 2}, 0, "hide"},
        {"QVX ORQK07MC", 0, {RAW8, RAW16, -1}, {"RAW8", "RAW16"}, {0, 2}, 9, "hide"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " usb3 " << c.usb3 << " pick " << c.pick);
        sdk.cameras.clear();
        FakeCamera &fc = sdk.AddCamera(c.name, 0);
        fc.info.IsUSB3Camera = c.usb3;
        for (size_t i = 0; i < 8; ++i) fc.info.SupportedImageTypes[i] = i < c.types.size() ? c.types[i] : -1;
        Make();
        Probe().record() = fc.info;
        cam->FillImageTypeCombo(&Ui(), Y8);
        EXPECT_EQ(W("comboBox_2").items, c.items);
        EXPECT_EQ(std::vector<int>(Probe().imageTypeList(), Probe().imageTypeList() + c.list.size()), c.list);
        EXPECT_EQ(W("comboBox_2").index, c.types.size() == 5 ? 1 : 0);
        Pick("comboBox_2", c.pick, "on_comboBox_2_currentIndexChanged");
        EXPECT_EQ(W("label_4").methods.back(), c.label);
    }
}

TEST_F(X2DialogTest, EventsAreMatchedWhole) {
    TwoCameras();
    Probe().record() = Cam(0).info;
    for (const std::string &event :
         {std::string("on_comboBox_2_currentIndexChanged_"), std::string("on_comboBox_2"),
          std::string(1000, 'x'), std::string("on_comboBox_3_currentIndexChanged") + std::string(300, ' ')}) {
        cam->uiEvent(&Ui(), event.c_str());
    }
    EXPECT_TRUE(W("label_4").methods.empty());
    EXPECT_TRUE(sdk.CallsOf("OpenCamera").empty());
    cam->uiEvent(nullptr, "on_comboBox_currentIndexChanged");
    Pick("comboBox_3", 70, "on_comboBox_3_currentIndexChanged");
    Pick("comboBox_3", -1, "on_comboBox_3_currentIndexChanged");
    EXPECT_EQ(Probe().dialogControlIndex(), -1);
}

TEST_F(X2DialogTest, PickedCameraThatDoesNotOpenKeepsTheWidgets) {
    TwoCameras();
    Cam(1).openFails = true;
    Pick("comboBox", 1, "on_comboBox_currentIndexChanged");
    EXPECT_TRUE(W("comboBox_2").items.empty());
    Pick("comboBox", 0, "on_comboBox_currentIndexChanged");
    EXPECT_EQ(W("comboBox_2").items.size(), 2u);
    EXPECT_TRUE(Cam(0).open);
}

TEST_F(X2DialogTest, ControlTableHoldsAtMostItsCapacity) {
    FakeCamera &fc = sdk.AddCamera("QVX Many", 0);
    fc.controls.assign(100, x2fake::FakeSdk::Caps(Gain, "Gain", 0, 10));
    fc.open = true;
    Make();
    Probe().record() = fc.info;
    cam->FillControlTable();
    EXPECT_EQ(Probe().dialogControlCount(), kMaxControls);
    cam->SetTableControlValue(MonoBin, 5);  // not in the table: no effect
    cam->SetTableControlValue(Gain, 5);
    EXPECT_EQ(Probe().dialogControls()[0].value, 5);
    EXPECT_EQ(Probe().dialogControls()[1].value, 0);
}

}  // namespace
