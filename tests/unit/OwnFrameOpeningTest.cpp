// The opening of the USB 2 cameras on simulated cameras: instances counted over the accepted
// product IDs, the fall-back to the default interface class, the model-name variants, and the
// firmware download of the classes whose controller needs a newer firmware (loader, EEPROM pages,
// the image's five records in RAM, the port cycle, the pause before the version is read again).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "support/TestTime.h"

#include "platform/usb/UsbDevice.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/ownframe/FirstUsb2Camera.h"
#include "sdk/models/ownframe/FirstUsb2Sim.h"
#include "sdk/models/ownframe/Usb2Opening.h"
#include "sdk/usb/CCameraFX3.h"
#include "sim/SimBus.h"
#include "sim/SimFamilies.h"
#include "tests/support/FakeUsb.h"
#include "tests/support/LogCapture.h"

namespace orq::ownframe::test {
namespace {

// The firmware-era rows' products, placed on their class's interface class for these tests (the
// families' own simulator rows place them the same way).
std::optional<sim::SimModel> OpeningModels(uint16_t pid) {
    for (const Usb2Opening &row : Usb2Openings()) {
        if (row.firmwareThreshold == 0 || row.pids[0] != pid) continue;
        sim::ModelTraits t;
        t.interfaceClass = row.interfaceClass;
        t.usb3Camera = false;
        return sim::SimModel{t, nullptr};
    }
    return std::nullopt;
}

class OpeningFamily {
public:
    OpeningFamily() { sim::RegisterSimFamily("zz-test-usb2-opening", &OpeningModels); }
    ~OpeningFamily() { sim::UnregisterSimFamily("zz-test-usb2-opening"); }
};

const Usb2Opening &Row(const char *cls) {
    const Usb2Opening *r = Usb2OpeningOf(cls);
    EXPECT_NE(r, nullptr) << cls;
    static const Usb2Opening kNone{};
    return r ? *r : kNone;
}

sim::SimCameraConfig ConfigWithVersion(uint16_t pid, uint8_t letter, uint8_t version) {
    sim::SimCameraConfig c = sim::ConfigFor(pid);
    c.firmwareLetter = letter;
    c.firmwareVersion = version;
    return c;
}

TEST(OwnFrameOpening, ImagesHaveTheBootFormatAndTheirSizes) {
    struct Size {
        const char *cls;
        size_t bytes;
    };
    for (const Size &s : {Size{"CCameraK03MC", 4346}, Size{"CCameraK07MC", 4265}, Size{"CCameraK07MM", 4238},
                          Size{"CCameraK09MM", 4299}}) {
        SCOPED_TRACE(s.cls);
        const std::span<const uint8_t> img = BootImage(s.cls);
        ASSERT_EQ(img.size(), s.bytes);
        EXPECT_EQ(img[0], 0xC2);
        EXPECT_EQ(img[1] | img[2] << 8, kVendorID);
        EXPECT_EQ(img[3] | img[4] << 8, Row(s.cls).pids[0]);
        // Five load records, then the end record that starts the controller.
        size_t at = kImageHeader;
        int records = 0;
        while (at + kRecordHead <= img.size() && img[at] != 0x80) {
            at += kRecordHead + (size_t{img[at]} << 8 | img[at + 1]);
            ++records;
        }
        EXPECT_EQ(records, 5);
        ASSERT_EQ(at + kEndRecordBytes, img.size());
        EXPECT_EQ(std::vector<uint8_t>(img.begin() + static_cast<long>(at), img.end()),
                  (std::vector<uint8_t>{0x80, 0x01, 0xE6, 0x00, 0x00}));
    }
    EXPECT_TRUE(BootImage("CCameraK01MC").empty());
}

TEST(OwnFrameOpening, InstancesFallbackAndNameVariants) {
    orq::test::TempUserFolders folders;
    InstallFirstUsb2Sim();
    sim::SimBus bus;
    auto first = bus.Attach(uint16_t{0xF010});
    auto second = bus.Attach(uint16_t{0xF010});
    {
        CCameraK01MC cam;
        EXPECT_TRUE(cam.OpenCamera(2));
        first->ClearRequestLog();
        second->ClearRequestLog();
        EXPECT_TRUE(cam.OpenCamera(2));  // open already: nothing sent
        EXPECT_TRUE(first->RequestLog().empty());
        EXPECT_TRUE(second->RequestLog().empty());
        uint8_t version = 0;
        EXPECT_TRUE(cam.GetFirmwareVer(version));
        EXPECT_EQ(second->RequestLog().size(), 1u);  // the second camera answers
        cam.CloseCamera();
    }
    {
        orq::test::LogCapture log;
        CCameraK01MC cam;
        EXPECT_FALSE(cam.OpenCamera(3));
        EXPECT_FALSE(cam.IsOpen());
        EXPECT_TRUE(log.Contains("[CCameraK01MC::OpenCamera]: open camera fail"));
    }
    // An OEM edition of ORQK04MC shows its own name; the settings key stays the model's.
    auto oem = bus.Attach(sim::ConfigFor(0xF043));  // not in the product list
    {
        CCameraK04MC cam;
        EXPECT_TRUE(cam.OpenCamera(1));
        EXPECT_STREQ(cam.szModelName, "QVX ORQK04MC-B");
        EXPECT_STREQ(cam.szShortName, "ORQK04MC");
        cam.CloseCamera();
    }
}

TEST(OwnFrameOpening, FallsBackToTheDefaultInterfaceClass) {
    orq::test::TempUserFolders folders;
    InstallFirstUsb2Sim();
    sim::SimBus bus;
    // Newer controller firmware enumerates on the default class.
    auto sim = bus.Attach(sim::SimCamera::Create(sim::ConfigFor(0xF010)), usb::DefaultInterfaceClass());
    CCameraK01MC cam;
    EXPECT_TRUE(cam.OpenCamera(1));
    EXPECT_TRUE(cam.DeviceClass() == usb::DefaultInterfaceClass());
    cam.CloseCamera();
}

TEST(OwnFrameOpening, NoCameraFound) {
    orq::test::TempUserFolders folders;
    sim::SimBus bus;
    orq::test::LogCapture log;
    CCameraK04MM cam;
    EXPECT_FALSE(cam.OpenCamera(1));
    EXPECT_TRUE(log.Contains("[CCameraK04MM::OpenCamera]: no camera found"));
}

// A request layer on the class of a row, opened by the row's rule.
struct Layer {
    explicit Layer(const Usb2Opening &row) { CreateUsb2Device(fx3, row); }
    CCameraFX3 fx3;
};

TEST(OwnFrameOpening, FirmwareDownloadBelowTheThreshold) {
    OpeningFamily family;
    sim::SimBus bus;
    const Usb2Opening &row = Row("CCameraK07MC");
    auto cam = bus.Attach(ConfigWithVersion(row.pids[0], 'V', 2));  // version 2 reads as 0x20
    orq::test::LogCapture log;
    Layer layer(row);
    const char *name = nullptr;
    ASSERT_TRUE(OpenUsb2Camera(layer.fx3, row, 1, name));
    EXPECT_EQ(name, nullptr);
    EXPECT_TRUE(log.Contains("FW update success"));
    EXPECT_EQ(cam->Stats().reEnumerations, 1u);
    EXPECT_EQ(layer.fx3.FirmwareVersion(), 0x30);  // the new image's version
    EXPECT_TRUE(layer.fx3.IsOpen());
    const std::span<const uint8_t> img = BootImage(row.className);
    EXPECT_EQ(cam->Eeprom(0, static_cast<uint32_t>(img.size())), std::vector<uint8_t>(img.begin(), img.end()));

    // The requests: loader into RAM, the pages written and read back, the image's records into
    // RAM between holding and running the controller, then (after the port cycle) the version.
    const std::vector<sim::ControlRecord> log2 = cam->RequestLog();
    std::vector<uint16_t> ramAddresses;
    int pagesOut = 0, pagesIn = 0;
    std::chrono::steady_clock::time_point lastLoad{}, versionAfter{};
    for (const auto &r : log2) {
        if (r.request == 0xA9 && !r.data.empty()) (r.direction == usb::Direction::Out ? pagesOut : pagesIn)++;
        if (r.request == 0xA0) {
            ramAddresses.push_back(r.value);
            lastLoad = r.time;
        }
        if (r.request == 0xAD && lastLoad != std::chrono::steady_clock::time_point{}) versionAfter = r.time;
    }
    EXPECT_EQ(pagesOut, 2);  // 4265 bytes in 4096-byte pages
    EXPECT_EQ(pagesIn, 2);
    // 0xE600 = 1, loader code and data, 0xE600 = 0; then 0xE600 = 1, five records, 0xE600 = 0.
    ASSERT_EQ(ramAddresses.size(), 4u + 7u);
    EXPECT_EQ(ramAddresses[0], 0xE600);
    EXPECT_EQ(ramAddresses[3], 0xE600);
    EXPECT_EQ(ramAddresses[4], 0xE600);
    EXPECT_EQ(ramAddresses[10], 0xE600);
    EXPECT_EQ(ramAddresses[5], 0x0000);
    // The version is read again only after the controller had a second to come back.
    ASSERT_NE(versionAfter, std::chrono::steady_clock::time_point{});
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(versionAfter - lastLoad).count(), 1000);
}

TEST(OwnFrameOpening, NoDownloadWhenCurrentOrUnanswered) {
    OpeningFamily family;
    struct Case {
        const char *cls;
        uint8_t letter, version;
        int failVersionReads;
        bool download;
    };
    const Case cases[] = {
        {"CCameraK07MC", 'V', 3, 0, false},   // 0x30: current
        {"CCameraK07MM", 'V', 0, 0, true},    // version 0
        {"CCameraK07MC", 'X', 3, 0, true},    // no 'V': 0x10
        {"CCameraK09MM", 'V', 1, 0, false},   // 0x10 is enough for ORQK09
        {"CCameraK09MM", 'V', 0, 1, false},   // no answer counts as 0x10
        {"CCameraK03MC", 'V', 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " version " + std::to_string(c.version));
        sim::SimBus bus;
        const Usb2Opening &row = Row(c.cls);
        auto cam = bus.Attach(ConfigWithVersion(row.pids[0], c.letter, c.version));
        if (c.failVersionReads) cam->FailControlRequests(c.failVersionReads, 0xAD);
        Layer layer(row);
        const char *name = nullptr;
        ASSERT_TRUE(OpenUsb2Camera(layer.fx3, row, 1, name));
        EXPECT_EQ(cam->Stats().reEnumerations, c.download ? 1u : 0u);
        EXPECT_EQ(cam->Eeprom(0, 1)[0] == 0xC2, c.download);
    }
}

TEST(OwnFrameOpening, ReopenAfterDownloadFindsTheSameCamera) {
    OpeningFamily family;
    sim::SimBus bus;
    const Usb2Opening &row = Row("CCameraK07MM");
    auto current = bus.Attach(ConfigWithVersion(row.pids[0], 'V', 3));
    auto old = bus.Attach(ConfigWithVersion(row.pids[0], 'V', 1));
    Layer layer(row);
    const char *name = nullptr;
    ASSERT_TRUE(OpenUsb2Camera(layer.fx3, row, 2, name));
    EXPECT_EQ(old->Stats().reEnumerations, 1u);
    EXPECT_EQ(current->Stats().reEnumerations, 0u);
    // The layer talks to the updated camera, not to the first of the class.
    old->ClearRequestLog();
    uint8_t version = 0;
    EXPECT_TRUE(layer.fx3.GetFirmwareVer(version));
    EXPECT_EQ(version, 0x30);
    EXPECT_EQ(old->RequestLog().size(), 1u);
}

TEST(OwnFrameOpening, ReopenFailingTwiceLeavesTheCameraClosed) {
    OpeningFamily family;
    sim::SimBus bus;
    const Usb2Opening &row = Row("CCameraK09MM");
    auto cam = bus.Attach(ConfigWithVersion(row.pids[0], 'V', 0));
    Layer layer(row);
    orq::test::LogCapture log;
    // Once the port cycle has happened, the camera refuses the next two opens.
    std::thread refuser([&] {
        if (orq::test::WaitUntil([&] { return cam->Stats().reEnumerations > 0; }, 20000, 1)) cam->FailOpens(2);
    });
    const uint32_t start = platform::GetTickCount32();
    const char *name = nullptr;
    EXPECT_FALSE(OpenUsb2Camera(layer.fx3, row, 1, name));
    refuser.join();
    EXPECT_GE(platform::GetTickCount32() - start, 2000u);
    EXPECT_FALSE(layer.fx3.IsOpen());
    EXPECT_TRUE(log.Contains("[CCameraK09MM::OpenCamera]: Open camera failed try again"));
    EXPECT_TRUE(log.Contains("[CCameraK09MM::OpenCamera]: Open camera failed\n") ||
                log.Contains("[CCameraK09MM::OpenCamera]: Open camera failed") );
}

}  // namespace
}  // namespace orq::ownframe::test
