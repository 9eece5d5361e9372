// The library loaded as a program loads it, on a machine with cameras plugged in and simulated
// ones named in ORQ_SIMULATED_CAMERAS: both are found, and each real camera is listed before the
// simulated cameras of its interface class. So a program that picks a model by name takes a real
// camera of that model before a simulated one, and every real camera comes before a simulated
// "ORQK43MC Pro", whose class is the last (scripts/demo.sh counts on both). The list is read at
// the library's first enumeration, so the library is loaded here, once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimFamilies.h"
#include "tests/support/FakeUsb.h"
#include "tests/usbfs/UsbfsBed.h"

namespace orq::test::realbus {

namespace {

struct Listed {
    std::string name;
    int32_t id = -1;
};

std::vector<Listed> List(void *library) {
    const auto count =
        reinterpret_cast<decltype(&ORQGetNumOfConnectedCameras)>(dlsym(library, "ORQGetNumOfConnectedCameras"));
    const auto property = reinterpret_cast<decltype(&ORQGetCameraProperty)>(dlsym(library, "ORQGetCameraProperty"));
    std::vector<Listed> out;
    if (!count || !property) return out;
    const int32_t n = count();
    for (int32_t i = 0; i < n; ++i) {
        ORQCameraInfo info{};
        if (property(&info, i) == Success) out.push_back({info.Name, info.CameraID});
    }
    return out;
}

std::string Reported(const char *model) { return std::string(kMakerWord) + " " + model; }

}  // namespace

TEST(EnvironmentBesideRealBusTest, RealCamerasAreListedBeforeTheSimulatedOnesOfTheirClass) {
    if (!UsbfsBed::Available()) GTEST_SKIP() << "not under umockdev-wrapper";
    TempUserFolders folders;  // restores ORQ_SIMULATED_CAMERAS when it goes
    UsbfsBed bed;
    // ORQK40MC shares the last class with ORQK43MC Pro; ORQK07MC (USB 2) opens on an earlier one.
    EmulatedDevice *realK40 = bed.PlugIn(sim::SimCamera::Create(sim::ConfigFor(0xF280)), {.ports = {2}});
    EmulatedDevice *realK07 = bed.PlugIn(sim::SimCamera::Create(sim::ConfigFor(0xF070)), {.ports = {3}, .usb3 = false});
    ASSERT_TRUE(realK40 && realK07);
    ::setenv("ORQ_SIMULATED_CAMERAS", "ORQK43MC Pro, ORQK40MC, ORQK07MC", 1);
    void *library = dlopen(ORQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();

    const std::vector<Listed> all = List(library);
    const std::vector<std::string> expected = {Reported("ORQK07MC"), Reported("ORQK07MC"), Reported("ORQK40MC"),
                                               Reported("ORQK43MC Pro"), Reported("ORQK40MC")};
    ASSERT_EQ(all.size(), expected.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].name, expected[i]) << "entry " << i;

    // Which entries were the real ones: with those unplugged, the simulated cameras keep their IDs.
    bed.Unplug(realK40);
    bed.Unplug(realK07);
    const std::vector<Listed> simulated = List(library);
    ASSERT_EQ(simulated.size(), 3u);
    const size_t simulatedEntries[] = {1, 3, 4};
    for (size_t i = 0; i < simulated.size(); ++i) {
        EXPECT_EQ(simulated[i].name, all[simulatedEntries[i]].name) << "entry " << i;
        EXPECT_EQ(simulated[i].id, all[simulatedEntries[i]].id) << "entry " << i;
    }
}

}  // namespace orq::test::realbus
