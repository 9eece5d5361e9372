// The simulated bus: devices per interface class, identities, the provider registry, model
// traits, camera names and the cameras named in the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "SimTestSupport.h"
#include "platform/Platform.h"
#include "sdk/core/Log.h"

namespace orq::sim::test {
namespace {

// Covers the path from naming a camera to talking to it. Cameras go onto a SimBus under an
// interface class and are read back through device counts, OpenDevice and vendor requests, while
// the name and list tests check the parsing that picks products from text. Tests that pass false
// to SimBus query their own bus directly; usb::UsbDevice instead finds its cameras through a bus
// that is registered. Model families and environment cameras are process-wide state, so one test
// removes its family again and the other runs in a child process.
const usb::InterfaceClass &kDefault = usb::DefaultInterfaceClass();

TEST(SimBus, DevicesPerClassWithTheirIdentity) {
    SimBus bus(false);
    auto a = bus.Attach(0xF2B3);
    // The lambda is called on the spot to build the configuration inside the argument. Class 2
    // keeps this camera out of the default class, so the two counts below can be told apart.
    auto b = bus.Attach(SimCamera::Create([] {
                            SimCameraConfig c;
                            c.productId = 0xF270;
                            c.locationInfo = "Port_#0003.Hub_#0001";
                            return c;
                        }()),
                        usb::InterfaceClassAt(2));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(bus.Attach(0x1234), nullptr) << "a product ID outside the table";
    EXPECT_EQ(bus.DeviceCount(kDefault), 1);
    EXPECT_EQ(bus.DeviceCount(usb::InterfaceClassAt(2)), 1);
    EXPECT_EQ(bus.DeviceCount(usb::InterfaceClassAt(3)), 0);

    auto conn = bus.OpenDevice(kDefault, 0);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->Identity().vendorId, kVendorID);
    EXPECT_EQ(conn->Identity().productId, 0xF2B3);
    EXPECT_NE(conn->Identity().locationInfo.find("usb"), std::string::npos);
    // OpenDevice indices run within one class: the second camera sits in class 2, so index 1 of
    // the default class is empty although the bus holds two cameras.
    EXPECT_EQ(bus.OpenDevice(kDefault, 1), nullptr);
    EXPECT_EQ(bus.OpenDevice(usb::InterfaceClassAt(2), 0)->Identity().locationInfo, "Port_#0003.Hub_#0001")
        << "a location a test sets is kept";
    // Camera() counts across classes, so both cameras are reachable here and index 2 is the first
    // one past the end. Their device paths must differ for a caller to tell them apart.
    EXPECT_NE(bus.Camera(0)->Identity().devicePath, bus.Camera(1)->Identity().devicePath);
    EXPECT_EQ(bus.Camera(2), nullptr);
}

TEST(SimBus, UnpluggedDetachedAndUnopenableDevices) {
    SimBus bus(false);
    auto a = bus.Attach(0xF2B3);
    auto b = bus.Attach(0xF2B2);
    // An unplugged camera stays attached but leaves the enumeration, so the second camera moves
    // from index 1 to index 0.
    a->Unplug();
    EXPECT_EQ(bus.DeviceCount(kDefault), 1);
    EXPECT_EQ(bus.OpenDevice(kDefault, 0)->Identity().productId, 0xF2B2) << "indices skip absent devices";
    // Plugged in again first, so that Present() turning false below is the work of Detach and not
    // a leftover of Unplug.
    a->Replug();
    EXPECT_TRUE(bus.Detach(a));
    EXPECT_FALSE(bus.Detach(a));
    EXPECT_FALSE(a->Present());
    EXPECT_EQ(bus.DeviceCount(kDefault), 1);
    // The failure count is used up by one open: the first attempt gives null and the next one
    // succeeds.
    b->FailOpens(1);
    EXPECT_EQ(bus.OpenDevice(kDefault, 0), nullptr);
    EXPECT_NE(bus.OpenDevice(kDefault, 0), nullptr);
}

TEST(SimBus, RegisteredBusServesTheUsbDeviceObject) {
    // Built without the false argument, the bus is registered, which is how the UsbDevice below
    // finds its cameras without being handed the bus.
    SimBus bus;
    bus.Attach(0xF2B3);
    bus.Attach(0xF270);
    usb::UsbDevice device(kDefault);
    EXPECT_EQ(device.DeviceCount(), 2);
    ASSERT_TRUE(device.Open(1));
    EXPECT_EQ(device.ProductID(), 0xF270);
    int32_t len = 2;
    uint8_t reply[2] = {};
    EXPECT_TRUE(device.Control()->VendorRequest(usb::Direction::In, 0xAD, 0, 0, reply, len, kTimeout));
    EXPECT_EQ(reply[0], 'V');
}

TEST(SimBus, ModelTraitsShapeTheAttachedCamera) {
    ModelTraits traits;
    traits.sensor = SensorGeometry{1280, 960, true, 1};
    traits.interfaceClass = 0;
    traits.capability = 200;
    traits.firmwareVersion = 0x41;
    traits.usb3Camera = false;
    traits.frameMemory = false;
    // A product ID without a model of its own keeps the test family from colliding with a real
    // product; 0 stands for no ID found.
    const uint16_t free = UnclaimedProductId();
    ASSERT_NE(free, 0);
    // The family answers for this one ID and declines others with nullopt, so 0xF2B3 attached
    // below still gets its own model and lands in the default class.
    RegisterSimFamily("test-bus", [traits, free](uint16_t pid) -> std::optional<SimModel> {
        if (pid != free) return std::nullopt;
        return SimModel{traits, nullptr};
    });
    SimBus bus(false);
    auto cam = bus.Attach(free);
    bus.Attach(0xF2B3);
    // Removed as soon as the cameras are attached, so later tests do not see the family. The
    // camera keeps the traits it was built with, as the checks below show, while a fresh lookup
    // falls back to the default.
    UnregisterSimFamily("test-bus");
    EXPECT_EQ(bus.DeviceCount(usb::InterfaceClassAt(0)), 1);
    EXPECT_EQ(bus.DeviceCount(kDefault), 1);
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->FpgaRegister(28), 200);
    auto conn = cam->Connect();
    uint8_t reply[2] = {};
    int32_t len = 2;
    ASSERT_TRUE(conn->Control().VendorRequest(usb::Direction::In, 0xAD, 0, 0, reply, len, kTimeout));
    EXPECT_EQ(reply[1], 0x41);
    // The length goes in as a variable that the request can change, so it is set again before each
    // transfer.
    len = 1;
    ASSERT_TRUE(conn->Control().VendorRequest(usb::Direction::In, 0xB4, 0, 0, reply, len, kTimeout));
    EXPECT_EQ(reply[0], 0) << "a USB 2 camera";
    EXPECT_EQ(cam->FpgaRegister(35) & 0x04, 0) << "no frame memory, no held frame";
    EXPECT_EQ(ModelTraitsFor(free).sensor.width, 1920) << "the default once the family is gone";
}

struct NameCase {
    const char *name;
    uint16_t pid;  // 0: unknown
};

class SimCameraNames : public ::testing::TestWithParam<NameCase> {};

// A null entry is turned into 0, the value the unknown cases carry, so one comparison covers hits
// and misses.
TEST_P(SimCameraNames, ResolveToTheirProduct) {
    const ProductEntry *e = ResolveCameraName(GetParam().name);
    EXPECT_EQ(e ? e->pid : 0, GetParam().pid);
}

// Class names and model names both resolve, the latter with or without the prefix, whatever the
// case and the extra spaces. The prefix alone, an empty name and a prefix not followed by a space
// do not.
INSTANTIATE_TEST_SUITE_P(Names, SimCameraNames,
                         ::testing::Values(NameCase{"CCameraK43MM_Pro", 0xF2B3}, NameCase{"ORQK43MM Pro", 0xF2B3},
                                           NameCase{"QVX ORQK43MM Pro", 0xF2B3},
                                           NameCase{"  qvx  orqk43mm pro ", 0xF2B3},
                                           NameCase{"ORQK33MM", 0xF212},  // shared by two classes
                                           NameCase{"ORQK10MC", 0xF0A0}, NameCase{"CCameraK41MC_DDR", 0xF290},
                                           NameCase{"ORQK28MC", 0xF1C0}, NameCase{"ORQK99MC", 0},
                                           NameCase{"QVX", 0}, NameCase{"", 0}, NameCase{"QVXORQK43MM Pro", 0}));

TEST(SimCameraList, UnknownEntriesAreSetAside) {
    std::vector<std::string> unknown;
    // Entries are split at commas and trimmed, and the products keep their order. The empty entry
    // between two commas is dropped without being reported as unknown.
    auto pids = ParseCameraList(" CCameraK43MM_Pro, bogus ,ORQK39MC,, QVX ORQK40MC ", &unknown);
    EXPECT_EQ(pids, (std::vector<uint16_t>{0xF2B3, 0xF270, 0xF280}));
    EXPECT_EQ(unknown, (std::vector<std::string>{"bogus"}));
    EXPECT_TRUE(ParseCameraList("", nullptr).empty());
}

TEST(SimCameraList, ProductIdsAndOptions) {
    std::vector<std::string> unknown;
    std::vector<BadOption> bad;
    // Options follow the product, each led by an @, with spaces around them ignored. The second
    // entry gives product 0xF270, USB 2, firmware 7 and capability 0xC8 = 200. In the third, 300
    // and 0x1F4 = 500 exceed 255.
    const auto entries = ParseCameraEntries(
        "0xF252, 0xf270@usb2@fw=7@cap=0xC8, CCameraK43MM_Pro @ cap=300 @colour@fw=@fw=0x1F4@ usb2 , 0xFFFF, 0x12G4@usb2",
        &unknown, &bad);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].productId, 0xF252);
    EXPECT_FALSE(entries[0].usb2);
    EXPECT_FALSE(entries[0].firmwareVersion.has_value());
    EXPECT_EQ(entries[1].productId, 0xF270);
    EXPECT_TRUE(entries[1].usb2);
    EXPECT_EQ(entries[1].firmwareVersion, 7);
    EXPECT_EQ(entries[1].capability, 200);
    EXPECT_EQ(entries[2].productId, 0xF2B3);
    EXPECT_TRUE(entries[2].usb2) << "good options of an entry stay beside bad ones";
    EXPECT_FALSE(entries[2].capability.has_value()) << "above a byte";
    EXPECT_FALSE(entries[2].firmwareVersion.has_value()) << "above a byte";
    // An unknown product is reported as the whole entry, options included, and its options are not
    // listed as bad.
    EXPECT_EQ(unknown, (std::vector<std::string>{"0xFFFF", "0x12G4@usb2"}));
    // A bad option is paired with the product as it was written, in the order of the list.
    EXPECT_EQ(bad, (std::vector<BadOption>{{"cap=300", "CCameraK43MM_Pro"},
                                           {"colour", "CCameraK43MM_Pro"},
                                           {"fw=", "CCameraK43MM_Pro"},
                                           {"fw=0x1F4", "CCameraK43MM_Pro"}}));

    // The usb2 option arrives in the configuration as a host that is not USB 3.
    const SimCameraConfig config = ConfigForEntry(entries[1]);
    EXPECT_FALSE(config.usb3Host);
    EXPECT_EQ(config.firmwareVersion, 7);
    EXPECT_EQ(config.capability, 200);
}

// The environment bus is registered for the rest of the process, so this runs in a child.
TEST(SimEnvironmentCameras, AttachedOnceAndUnknownNamesLoggedOnce) {
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // bare fork, which matters because the statement starts a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto home = std::filesystem::temp_directory_path() / ("orq-sim-env-" + std::to_string(::getpid()));
            std::filesystem::create_directories(home);
            for (const char *var : {"HOME", "APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"})
                ::setenv(var, home.c_str(), 1);
            ::setenv("ORQ_SIMULATED_CAMERAS",
                     "CCameraK43MM_Pro, nosuch, 0xF270@usb2@fw=7@cap=200@nosuch, nosuch, CCameraK43MM_Pro@nosuch", 1);
            std::atomic<int> reports{0};
            platform::SetDebugOutputSink([&](const char *line) {
                // Counts lines, not occurrences. Two threads call EnsureEnvironmentCameras at once
                // and either may log, hence the atomic; a second pass over the list would push the
                // count above three.
                if (std::string(line).find("nosuch") != std::string::npos) ++reports;
            });
            LogSetEnabled(true);
            std::thread other(EnsureEnvironmentCameras);
            EnsureEnvironmentCameras();
            other.join();
            EnsureEnvironmentCameras();
            LogSetEnabled(false);
            platform::SetDebugOutputSink(nullptr);
            usb::UsbDevice device(usb::DefaultInterfaceClass());
            // "nosuch" three times: the entry once, and the option of each of two cameras.
            bool ok = device.DeviceCount() == 3 && device.Open(0) && device.ProductID() == 0xF2B3 &&
                      device.Open(1) && device.ProductID() == 0xF270 && reports.load() == 3;
            uint8_t reply[2] = {};
            int32_t len = 1;
            ok = ok && device.Control()->VendorRequest(usb::Direction::In, 0xB4, 0, 0, reply, len, kTimeout) &&
                 reply[0] == 0;
            len = 2;
            ok = ok && device.Control()->VendorRequest(usb::Direction::In, 0xAD, 0, 0, reply, len, kTimeout) &&
                 reply[1] == 7;
            len = 1;
            ok = ok && device.Control()->VendorRequest(usb::Direction::In, 0xBC, 28, 0, reply, len, kTimeout) &&
                 reply[0] == 200;
            device.Close();
            std::filesystem::remove_all(home);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orq::sim::test
