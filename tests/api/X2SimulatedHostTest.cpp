// The library loaded as a host loads its camera plug-in, with simulated cameras named in
// ORQ_SIMULATED_CAMERAS: connect, a snap read into the host's buffer, the settings dialog,
// disconnect, and the remembered camera found again by a second object. The list is read at the
// library's first enumeration, so this runs as a program of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "platform/x2/X2DriverInterfaces.h"
#include "support/X2FakeHost.h"
#include "support/TestTime.h"

namespace {

class X2SimulatedHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An unknown entry is skipped.
        setenv("ORQ_SIMULATED_CAMERAS", "ORQK40MC, CCameraK41MM_DDR, NoSuchCamera", 1);
        library = dlopen(ORQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        factory = reinterpret_cast<x2::PlugInFactoryFunction>(dlsym(library, "sbPlugInFactory2"));
        cameraCount = reinterpret_cast<decltype(&ORQGetNumOfConnectedCameras)>(
            dlsym(library, "ORQGetNumOfConnectedCameras"));
        controlCount = reinterpret_cast<decltype(&ORQGetNumOfControls)>(dlsym(library, "ORQGetNumOfControls"));
    }

    void SetUp() override {
        ASSERT_NE(factory, nullptr);
        ASSERT_NE(cameraCount, nullptr);
        ASSERT_NE(controlCount, nullptr);
    }

    struct PlugIn {
        x2fake::CountingMutex *mutex = new x2fake::CountingMutex();
        x2fake::HostClock *clock = new x2fake::HostClock(true);
        x2fake::FakeFacade *facade = new x2fake::FakeFacade();
        std::unique_ptr<x2::CameraDriverInterface> camera;
    };
    PlugIn Create() {
        PlugIn p;
        void *object = nullptr;
        EXPECT_EQ(factory("ORQ", 0, nullptr, p.facade, nullptr, nullptr, nullptr, p.mutex, p.clock, &object), 0);
        p.camera.reset(static_cast<x2::CameraDriverInterface *>(object));
        return p;
    }
    static bool IsOpen(int32_t id) {
        int32_t n = 0;
        return controlCount(id, &n) == Success;
    }

    static inline void *library = nullptr;
    static inline x2::PlugInFactoryFunction factory = nullptr;
    static inline decltype(&ORQGetNumOfConnectedCameras) cameraCount = nullptr;
    static inline decltype(&ORQGetNumOfControls) controlCount = nullptr;
};

TEST_F(X2SimulatedHostTest, DialogConnectSnapAndDisconnect) {
    ASSERT_EQ(cameraCount(), 2);
    PlugIn host = Create();
    x2::CameraDriverInterface &cam = *host.camera;

    // The user picks the second camera in the dialog; the host reports the list's changes.
    x2fake::FakeExchange &ui = host.facade->dialog->ui;
    void *out = nullptr;
    cam.queryInterface(x2::kX2GUIEventInterfaceName, &out);
    auto *events = static_cast<x2::X2GUIEventInterface *>(out);
    ASSERT_NE(events, nullptr);
    ui.onIndexSet = [&](const std::string &widget) {
        if (widget == "comboBox") events->uiEvent(&ui, "on_comboBox_currentIndexChanged");
    };
    host.facade->dialog->onRun = [](x2fake::FakeExchange &u) {
        const int second = 1;
        u.setCurrentIndex("comboBox", &second);
    };
    out = nullptr;
    cam.queryInterface(x2::kModalSettingsDialogInterfaceName, &out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<x2::ModalSettingsDialogInterface *>(out)->runSettingsDialog(), 0);
    EXPECT_EQ(ui.widgets["comboBox"].items, (std::vector<std::string>{"QVX ORQK40MC (ID 0)", "QVX ORQK41MM (ID 1)"}));
    EXPECT_FALSE(IsOpen(1)) << "the dialog closes the camera it opened";

    ASSERT_EQ(cam.ConnectCamera(0, 0, nullptr), 0);
    ASSERT_TRUE(cam.isLinked());
    EXPECT_TRUE(IsOpen(1));
    EXPECT_FALSE(IsOpen(0));

    // A mono camera: no Bayer keys.
    out = nullptr;
    cam.queryInterface(x2::kAddFITSKeyInterfaceName, &out);
    auto *fits = static_cast<x2::AddFITSKeyInterface *>(out);
    ASSERT_NE(fits, nullptr);
    int textKeys = -1;
    EXPECT_EQ(fits->textKeyCount(textKeys), 0);
    EXPECT_EQ(textKeys, 0);

    // A first use reads RAW16; the scene lies above the sensor's black level everywhere.
    int width = 0, height = 0;
    cam.frameSizeForBin(0, 0, 2, 2, 0, width, height);
    EXPECT_EQ(width, 1352);
    EXPECT_EQ(height, 768);
    cam.setSubframeCorners(100, 51, 355, 178);
    ASSERT_EQ(cam.BeginExposure(0.01, 1, 0, 0), 0);
    bool complete = false;
    orq::test::WaitUntil([&] { return cam.CCIsExposureComplete(complete) == 0 && complete; }, 10000, 2);
    ASSERT_TRUE(complete);
    ASSERT_EQ(cam.FinishExposure(false), 0);
    std::vector<uint16_t> image(256 * 129, 0);
    ASSERT_EQ(cam.CopyImageToHost(256, 128, 512, reinterpret_cast<unsigned char *>(image.data())), 0);
    EXPECT_GT(*std::min_element(image.begin(), image.end() - 256), 0);
    EXPECT_TRUE(std::all_of(image.end() - 256, image.end(), [](uint16_t v) { return v == 0; }))
        << "nothing past the host's rows";

    EXPECT_EQ(cam.DisconnectCamera(0), 0);
    EXPECT_FALSE(cam.isLinked());
    EXPECT_FALSE(IsOpen(1));
    EXPECT_EQ(host.mutex->depth, 0);

    // A new object connects the camera remembered in the settings file.
    PlugIn second = Create();
    ASSERT_EQ(second.camera->ConnectCamera(0, 0, nullptr), 0);
    EXPECT_TRUE(IsOpen(1));
    EXPECT_FALSE(IsOpen(0));
    EXPECT_EQ(second.camera->DisconnectCamera(0), 0);
    EXPECT_FALSE(IsOpen(1));
}

}  // namespace
