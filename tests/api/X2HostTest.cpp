// The library loaded as a host loads its camera plug-in: entry points found by name, the object
// made with the host's services and driven through its interfaces. No camera is connected.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/x2/X2DriverInterfaces.h"
#include "support/X2FakeHost.h"

namespace {

// Loads the library once for the suite and gives a test its plug-in object through Create,
// together with raw pointers to the host services it was made with. The object owns those services
// and deletes them when it is deleted, so mutex, ticks and facade can be used only while camera is
// alive. TearDown deletes an object that a test has left.
class X2HostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        library = dlopen(ORQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        name = reinterpret_cast<x2::PlugInNameFunction>(dlsym(library, "sbPlugInName2"));
        factory = reinterpret_cast<x2::PlugInFactoryFunction>(dlsym(library, "sbPlugInFactory2"));
    }

    // A failed load or a missing entry point leaves these pointers null, and the check stops the
    // test before it calls through one.
    void SetUp() override {
        ASSERT_NE(name, nullptr);
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override { Delete(); }

    // Makes the object with every service, or with none.
    x2::CameraDriverInterface *Create(bool withServices = true) {
        const int instance = 4;
        if (withServices) {
            mutex = new x2fake::CountingMutex(&deleted);
            ticks = new x2fake::ManualTicks(&deleted);
            facade = new x2fake::FakeFacade(&deleted);
        }
        // Starts non-null, so a null result can only come from the factory having written it.
        void *object = reinterpret_cast<void *>(1);
        // The names s3, s5, s6 and s7 give the position of the argument, so the deletion log tells
        // which service went. Facade, mutex and ticks fill positions 4, 8 and 9.
        const int rc =
            withServices
                ? factory("ORQ", instance, new x2fake::FakeService(&deleted, "s3"), facade,
                          new x2fake::FakeService(&deleted, "s5"), new x2fake::FakeService(&deleted, "s6"),
                          new x2fake::FakeService(&deleted, "s7"), mutex, ticks, &object)
                : factory("ORQ", instance, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &object);
        EXPECT_EQ(rc, 0);
        camera = static_cast<x2::CameraDriverInterface *>(object);
        return camera;
    }
    // Can run twice, as TearDown calls it again after a test that has already deleted its object:
    // deleting null does nothing. The service pointers are cleared because their objects went with
    // the camera.
    void Delete() {
        delete camera;
        camera = nullptr;
        mutex = nullptr;
        ticks = nullptr;
        facade = nullptr;
    }
    template <class I>
    I *Query(const char *id) {
        void *out = nullptr;
        EXPECT_EQ(camera->queryInterface(id, &out), 0);
        return static_cast<I *>(out);
    }
    // Finds a lock left held on some path through the object. It reads the mutex, so it has to run
    // before the object is deleted and only after a Create with services.
    void ExpectBalanced() {
        ASSERT_NE(mutex, nullptr);
        EXPECT_EQ(mutex->locks, mutex->unlocks);
        EXPECT_EQ(mutex->depth, 0);
    }

    // Filled once by SetUpTestSuite and shared by the tests; the library is not closed between
    // them.
    static inline void *library = nullptr;
    static inline x2::PlugInNameFunction name = nullptr;
    static inline x2::PlugInFactoryFunction factory = nullptr;

    x2fake::TempHome home;
    // Outlives the services that write to it: TearDown deletes the object before the fixture's
    // members are destroyed.
    x2fake::DeletionLog deleted;
    x2fake::CountingMutex *mutex = nullptr;
    x2fake::ManualTicks *ticks = nullptr;
    x2fake::FakeFacade *facade = nullptr;
    x2::CameraDriverInterface *camera = nullptr;
};

TEST_F(X2HostTest, NameEntryPointWritesThePlugInName) {
    x2fake::FakeText text;
    EXPECT_EQ(name(&text), 0);
    EXPECT_EQ(text.value, "X2Camera Plug In Example");
}

TEST_F(X2HostTest, FactoryMakesAnObjectThatDeletesEveryService) {
    ASSERT_NE(Create(), nullptr);
    EXPECT_EQ(camera->cameraIndexNumber(), 10000);
    EXPECT_FALSE(camera->isLinked());
    EXPECT_EQ(mutex->locks, 2) << "construction and the index number; the linked flag takes none";
    ExpectBalanced();
    camera->setCameraIndexNumber(7);
    EXPECT_EQ(camera->cameraIndexNumber(), 7);
    camera->setLinked(true);
    EXPECT_TRUE(camera->isLinked());
    camera->setLinked(false);
    // Deleted here and not left to TearDown, so that the log can be checked while the test still
    // runs.
    Delete();
    EXPECT_EQ(deleted, (x2fake::DeletionLog{"s3", "facade", "s5", "s6", "s7", "mutex", "ticks"}));
}

TEST_F(X2HostTest, ConstantsAndTexts) {
    Create();
    EXPECT_EQ(camera->deviceKind(), 3);
    EXPECT_EQ(camera->hostConstant7(), 6);
    EXPECT_EQ(camera->hostConstant8(), 1);
    EXPECT_EQ(camera->hostConstant36(), 6);
    EXPECT_EQ(camera->notImplemented10(), x2::kErrNotImplemented);
    EXPECT_EQ(camera->linkCheck(), x2::kErrNotLinked);
    EXPECT_EQ(camera->noEffect21(), 0);
    EXPECT_EQ(camera->noEffect33(), 0);

    x2fake::FakeText t1, t2, t3, t4, t5, t6;
    camera->hardwareNameShort(t1);
    camera->hardwareNameLong(t2);
    camera->hardwareDescription(t3);
    camera->hardwareFirmwareText(t4);
    camera->hardwareModelText(t5);
    camera->driverDetails(t6);
    // t5 is left out because the model text names the SDK version and not the driver.
    for (auto *t : {&t1, &t2, &t3, &t4, &t6}) EXPECT_EQ(t->value, "QVX X2Camera Driver 19.3.6");
    EXPECT_EQ(t5.value, "ORQ SDK V1, 34, 0, 0");
    EXPECT_DOUBLE_EQ(camera->driverVersion(), 3.34);
    ExpectBalanced();
}

TEST_F(X2HostTest, QueryAnswersItsSevenInterfacesOnly) {
    Create();
    auto *dialog = Query<x2::ModalSettingsDialogInterface>(x2::kModalSettingsDialogInterfaceName);
    auto *events = Query<x2::X2GUIEventInterface>(x2::kX2GUIEventInterfaceName);
    auto *subframe = Query<x2::SubframeInterface>(x2::kSubframeInterfaceName);
    auto *shutter = Query<x2::NoShutterInterface>(x2::kNoShutterInterfaceName);
    auto *pixel = Query<x2::PixelSizeInterface>(x2::kPixelSizeInterfaceName);
    auto *fits = Query<x2::AddFITSKeyInterface>(x2::kAddFITSKeyInterfaceName);
    auto *option = Query<x2::CameraDependentSettingInterface>(x2::kCameraDependentSettingInterfaceName);
    // Stops the test here if one is missing, as the calls below go through these pointers.
    ASSERT_TRUE(dialog && events && subframe && shutter && pixel && fits && option);

    // Each answer is a working interface of this object.
    EXPECT_EQ(dialog->prepareSettingsDialog(), 0);
    EXPECT_EQ(subframe->setSubframeOrigin(0, 0, 100, 100), 0);
    bool hasShutter = true;
    EXPECT_EQ(shutter->shutterPresent(hasShutter), 0);
    EXPECT_FALSE(hasShutter);
    // Both start at 1, so a sum of zero shows that the call wrote them.
    double x = 1, y = 1;
    EXPECT_EQ(pixel->pixelSizeUm(x, y), 0);
    EXPECT_EQ(x + y, 0.0);
    int count = -1;
    EXPECT_EQ(fits->integerKeyCount(count), x2::kErrNotLinked);
    EXPECT_EQ(fits->doubleKeyCount(count), x2::kErrNotLinked);
    x2fake::FakeText text;
    EXPECT_EQ(option->optionName(text), 0);
    EXPECT_EQ(text.value, "QVX: Exposure Mode");
    EXPECT_EQ(option->optionValueCount(count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(option->optionValueText(0, text), 0);
    EXPECT_EQ(text.value, "Long Exposure Mode");
    // With two values the indexes are 0 and 1, which makes 2 the first one past the end.
    EXPECT_EQ(option->optionValueText(2, text), x2::kErrIndexOutOfRange);
    x2fake::FakeExchange ui;
    events->uiEvent(&ui, "on_comboBox_2_currentIndexChanged");
    // Null for both arguments has to be tolerated. The call returns nothing to compare, so getting
    // past it is the test.
    events->uiEvent(nullptr, nullptr);

    // Hides the fixture's entry point of the same name for the rest of this test.
    const std::string name = x2::kSubframeInterfaceName;
    // The match has to be exact: a name one character short, one character long, empty or of
    // another interface is not answered.
    for (const std::string &id : {name.substr(0, name.size() - 1), name + "x", std::string(),
                                  std::string("orq.x2.CameraDriver/1")}) {
        // A marker that no answer would produce: finding it unchanged shows that an unknown name
        // leaves the output untouched.
        void *out = reinterpret_cast<void *>(0x1234);
        EXPECT_EQ(camera->queryInterface(id.c_str(), &out), 0);
        EXPECT_EQ(out, reinterpret_cast<void *>(0x1234)) << id;
    }
    // Checked before the delete below, which takes the mutex with it.
    ExpectBalanced();

    // Deleting through a secondary interface deletes the whole object.
    delete option;
    // The object is already gone, so TearDown must not delete it a second time.
    camera = nullptr;
    EXPECT_EQ(deleted.size(), 7u);
}

TEST_F(X2HostTest, WithoutCamerasConnectAndDialogFailCleanly) {
    Create();
    EXPECT_EQ(camera->ConnectCamera(0, 0, nullptr), x2::kErrNoDevice);
    EXPECT_FALSE(camera->isLinked());
    EXPECT_EQ(camera->DisconnectCamera(0), 0);
    auto *dialog = Query<x2::ModalSettingsDialogInterface>(x2::kModalSettingsDialogInterfaceName);
    EXPECT_EQ(dialog->runSettingsDialog(), x2::kErrNotLinked);
    // The dialog was refused before the host was asked to create anything.
    EXPECT_EQ(facade->creates, 0);

    // Unlinked: neutral answers, and 215 where the link is needed.
    int count = 0, bx = 0, by = 0;
    camera->binModeCount(count);
    camera->binOfMode(0, bx, by);
    // Stands for one mode of 1 by 1: 1 + 1 + 1 = 3.
    EXPECT_EQ(count + bx + by, 3);
    bool complete = false;
    EXPECT_EQ(camera->BeginExposure(1.0, 1, 0, 0), x2::kErrNotLinked);
    EXPECT_EQ(camera->CCIsExposureComplete(complete), x2::kErrNotLinked);
    EXPECT_EQ(camera->FinishExposure(false), x2::kErrNotLinked);
    EXPECT_EQ(camera->CopyImageToHost(10, 10, 10, nullptr), x2::kErrNotLinked);
    double value = 0;
    EXPECT_EQ(camera->coolerQuery(value), x2::kErrNotImplemented);

    // Relays still run without a camera and wait on the host's counter.
    ticks->step = 5;
    EXPECT_EQ(camera->CCActivateRelays(2, 0, 0, 0, true, false, false), 0);
    // Only a lower bound, because the counter can move past the end of the wait between two reads.
    EXPECT_GE(ticks->last, 20u);
    ExpectBalanced();
}

TEST_F(X2HostTest, ObjectWithoutServicesStillWorks) {
    ASSERT_NE(Create(false), nullptr);
    EXPECT_EQ(camera->cameraIndexNumber(), 0) << "without a mutex the number stays as it was";
    // The two relay calls differ only in the fifth argument. With true the call has to wait, as in
    // the test above, and fails for want of a counter; with false it succeeds without one.
    EXPECT_EQ(camera->CCActivateRelays(1, 0, 0, 0, true, false, false), x2::kErrCommandFailed);
    EXPECT_EQ(camera->CCActivateRelays(1, 0, 0, 0, false, false, false), 0);
    // ExpectBalanced cannot follow here, since mutex stays null after Create(false).
    EXPECT_EQ(camera->ConnectCamera(0, 0, nullptr), x2::kErrNoDevice);
}

}  // namespace
