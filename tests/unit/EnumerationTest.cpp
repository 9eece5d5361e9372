/*
 * Runs the camera enumeration against a fake USB bus and checks which devices are counted, in what
 * order, and which camera ID each gets and keeps. Two numberings meet here: the index is a
 * device's place in the latest scan, the ID is the slot it stays bound to while connected. Open
 * cameras are imitated through hooks that answer from g_open, a record shared with the tests under
 * its mutex. The enumeration state outlives a test, so the fixture installs the hooks and unbinds
 * the IDs beforehand, and clears hooks, objects and records afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"
#include "sdk/api/Enumeration.h"
#include "sdk/core/ProductIds.h"
#include "support/FakeUsb.h"

namespace {

using namespace orq::api;
using namespace orq::test;

std::string PathOf(int32_t id) {
    char path[kPathChars];
    GetIDPath(id, path);
    return path;
}

std::string EnumPath(int32_t index) {
    char path[kPathChars];
    EnumPaths(index, path);
    return path;
}

// Open cameras as enumeration sees them through its hooks: which answer a firmware-version
// read, the path each was opened for, and which were closed.
struct OpenCameras {
    std::mutex m;
    // An ID never given to OpenAs reads as false here, since operator[] adds a default entry: such
    // a camera counts as silent.
    std::map<int32_t, bool> answers;
    std::map<int32_t, std::string> paths;
    std::map<int32_t, int> firmwareReads;
    std::map<int32_t, std::vector<uint32_t>> readTicks;
    std::vector<int32_t> closed;
};
OpenCameras g_open;
int g_object;  // stands in for a camera object; never dereferenced

// Counts and timestamps the attempt before answering, so reads that fail are recorded as well.
bool ReadFirmware(int32_t id) {
    std::lock_guard lk(g_open.m);
    ++g_open.firmwareReads[id];
    g_open.readTicks[id].push_back(orq::platform::GetTickCount32());
    return g_open.answers[id];
}

void DevicePath(int32_t id, char (&out)[kPathChars]) {
    std::lock_guard lk(g_open.m);
    std::snprintf(out, kPathChars, "%s", g_open.paths[id].c_str());
}

// Empties the object slot as well as noting the ID, so the next enumeration no longer takes the
// camera for open and does not close it again.
ORQErrorCode Close(int32_t id) {
    std::lock_guard lk(g_open.m);
    g_open.closed.push_back(id);
    CameraObjects[id].store(nullptr);
    return Success;
}

class EnumerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetOpenCameraHooks({ReadFirmware, DevicePath, Close});
        ASSERT_EQ(ORQGetNumOfConnectedCameras(), 0);  // nothing attached: every ID unbound
    }
    void TearDown() override {
        SetOpenCameraHooks({});
        SetBeforeEnumerateHook(nullptr);
        for (auto &object : CameraObjects) object.store(nullptr);
        std::lock_guard lk(g_open.m);
        g_open.answers.clear();
        g_open.paths.clear();
        g_open.firmwareReads.clear();
        g_open.readTicks.clear();
        g_open.closed.clear();
    }

    std::shared_ptr<FakeDevice> Plug(const std::string &location, uint16_t pid = kPid, int cls = kDefaultClass) {
        return bus.Attach(cls, CameraIdentity(pid, location));
    }

    // Gives id a camera object opened for path, answering firmware reads as told.
    void OpenAs(int32_t id, const std::string &path, bool answers = true) {
        // What the hooks will answer is stored before the slot becomes non-null, because a
        // non-null slot is what marks the ID as open.
        std::lock_guard lk(g_open.m);
        g_open.answers[id] = answers;
        g_open.paths[id] = path;
        CameraObjects[id].store(reinterpret_cast<CCameraBase *>(&g_object));
    }

    std::vector<int32_t> Closed() {
        std::lock_guard lk(g_open.m);
        return g_open.closed;
    }

    // Adds up over the enumerations of a test: a camera that answers at once gains one read per
    // enumeration.
    int FirmwareReads(int32_t id) {
        std::lock_guard lk(g_open.m);
        return g_open.firmwareReads[id];
    }

    TempUserFolders folders;
    FakeProvider bus;
};

TEST_F(EnumerationTest, NoneConnected) {
    LogCapture log;
    EXPECT_EQ(ORQGetNumOfConnectedCameras(), 0);
    EXPECT_EQ(EnumCount(), 0);
    for (int32_t id = 0; id < kMaxCameras; ++id) EXPECT_FALSE(IsBound(id)) << id;
    EXPECT_EQ(EnumPIDs(0), 0u);
    EXPECT_EQ(FindDevPathIndex(0), -1);
    EXPECT_TRUE(log.Contains("[ORQGetNumOfConnectedCameras]: ORQGetNumOfConnectedCameras >>"));
    EXPECT_TRUE(log.Contains("[ORQGetNumOfConnectedCameras]: num 0 <<"));
}

// A takes ID 0, B 1 and C 2. With B unplugged, C keeps ID 2 though its index drops to 1, and D,
// plugged in next, fills the gap at 1 rather than taking 3.
TEST_F(EnumerationTest, DevicesKeepTheirIDsAndNewOnesTakeTheLowestFree) {
    Plug("usb-A");
    auto b = Plug("usb-B");
    Plug("usb-C");
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 3);
    EXPECT_EQ(PathOf(0), "usb-A");
    EXPECT_EQ(PathOf(1), "usb-B");
    EXPECT_EQ(PathOf(2), "usb-C");

    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 3);  // unchanged devices: the same IDs
    EXPECT_EQ(PathOf(1), "usb-B");

    bus.Detach(b);
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 2);
    EXPECT_EQ(PathOf(0), "usb-A");
    EXPECT_FALSE(IsBound(1));
    EXPECT_EQ(PathOf(2), "usb-C");
    EXPECT_EQ(FindDevPathIndex(1), 2);  // C is now the second device found

    Plug("usb-D");
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 3);
    EXPECT_EQ(PathOf(1), "usb-D");
    EXPECT_EQ(PathOf(0), "usb-A");
    EXPECT_EQ(PathOf(2), "usb-C");
}

struct IdentityCase {
    const char *name;
    std::string location;
    bool byLocation;
};

class IdentityPath : public EnumerationTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityPath, LocationNamingTheBusElseDevicePath) {
    const IdentityCase &c = GetParam();
    auto dev = Plug(c.location);
    const auto &id = dev->Identity();
    LogCapture log;
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 1);
    const std::string expected = c.byLocation ? id.locationInfo : id.devicePath;
    EXPECT_EQ(EnumPath(0), expected);
    // The device path is logged only when it is the identity; the location lines are logged either
    // way.
    EXPECT_EQ(PathOf(0), expected);
    // Log lines are cut at 255 characters: compare the start of long texts.
    EXPECT_EQ(log.Contains("[ORQGetNumOfConnectedCameras]: DevPath " + id.devicePath.substr(0, 100)), !c.byLocation);
    EXPECT_TRUE(log.Contains("LocationPath " + id.locationPaths.substr(0, 100)));
    EXPECT_TRUE(log.Contains("LocationInfo " + id.locationInfo.substr(0, 100)));
    char line[64];
    std::snprintf(line, sizeof line, "Camera PID:0x%x: ", kPid);
    EXPECT_TRUE(log.Contains(line + expected.substr(0, 100)));
}

// The word is matched in any letter case, but only near the start: in the last row it begins after
// 255 other characters and the device path is used.
INSTANTIATE_TEST_SUITE_P(
    Enumeration, IdentityPath,
    ::testing::Values(IdentityCase{"LowerCase", "Port_#0001.Hub_#0002 usb", true},
                      IdentityCase{"UpperCase", "USB\\VID_4F52&PID_F010\\5&1A2B", true},
                      IdentityCase{"MixedCase", "port 3 on uSb hub", true},
                      IdentityCase{"NoBusWord", "Port_#0001.Hub_#0002", false},
                      IdentityCase{"BusWordBeyondSearchedPart", std::string(255, 'x') + "usb", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EnumerationTest, LongIdentityPathIsCutTo511Characters) {
    Plug("usb" + std::string(600, 'y'));
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 1);
    EXPECT_EQ(EnumPath(0), "usb" + std::string(508, 'y'));
}

TEST_F(EnumerationTest, OnlyTheMakersListedProductsCount) {
    // One condition fails at a time: the first device has a listed product ID under another
    // vendor, the second the maker's vendor ID with an unlisted product.
    auto foreign = CameraIdentity(kPid, "usb-foreign");
    foreign.vendorId = 0x1234;
    bus.Attach(kDefaultClass, foreign);
    Plug("usb-unlisted", 0x1234);
    Plug("usb-ok");
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 1);
    EXPECT_EQ(EnumPath(0), "usb-ok");

    bus.FailOpens(true);  // a device that cannot be opened is skipped
    EXPECT_EQ(ORQGetNumOfConnectedCameras(), 0);
}

TEST_F(EnumerationTest, ClassOrderThenDeviceOrderAndInstances) {
    Plug("usb-default-1", kPid, kDefaultClass);
    Plug("usb-first-class", kPid, 0);
    Plug("usb-other-model", kOtherPid, 3);
    Plug("usb-default-2", kPid, kDefaultClass);
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 4);
    const std::vector<std::string> order{"usb-first-class", "usb-other-model", "usb-default-1", "usb-default-2"};
    // The instance counts devices of the same product ID in scan order: the second device is the
    // first of kOtherPid, so the kPid device after it is number 2, not 3.
    const std::vector<int32_t> instances{1, 1, 2, 3};
    for (int32_t n = 0; n < 4; ++n) {
        EnumeratedDevice dev;
        ASSERT_TRUE(GetEnumeratedDevice(n, dev));
        EXPECT_EQ(dev.path, order[n]);
        EXPECT_EQ(dev.instance, instances[n]) << n;
        EXPECT_EQ(EnumPIDs(n), n == 1 ? kOtherPid : kPid);
        EXPECT_EQ(PathOf(n), order[n]);
    }
    EnumeratedDevice found;
    ASSERT_TRUE(FindEnumeratedDevice("usb-default-2", found));
    EXPECT_EQ(found.index, 3);
    EXPECT_EQ(found.instance, 3);
    EXPECT_FALSE(FindEnumeratedDevice("usb-none", found));
    EXPECT_FALSE(GetEnumeratedDevice(4, found));
}

TEST_F(EnumerationTest, FindDevPathIndexLogsTheMatch) {
    Plug("usb-A");
    Plug("usb-B");
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 2);
    LogCapture log;
    EXPECT_EQ(FindDevPathIndex(1), 1);
    EXPECT_TRUE(log.Contains("[FindDevPathIndex]: index: 1, usb-B, ID: 1, usb-B"));
    // The argument is an index and the result the ID bound to that device. One past the last
    // index, and a negative one, give -1 and log nothing, so the count below stays at 1.
    EXPECT_EQ(FindDevPathIndex(2), -1);
    EXPECT_EQ(FindDevPathIndex(-1), -1);
    EXPECT_EQ(log.CountContaining("[FindDevPathIndex]"), 1u);
}

TEST_F(EnumerationTest, MoreThan256DevicesKeepTheFirst256) {
    for (int cls = 0; cls < orq::usb::kInterfaceClassCount; ++cls)
        for (int i = 0; i < 30; ++i) Plug("usb-" + std::to_string(cls) + "-" + std::to_string(i), kPid, cls);
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), kMaxEnumerated);
    EXPECT_EQ(EnumCount(), kMaxEnumerated);
    // With 30 devices per class, index 255 is 8 * 30 + 15, device 15 of class 8; what is found
    // after it is dropped.
    EXPECT_EQ(EnumPath(255), "usb-8-15");
    EXPECT_EQ(EnumPIDs(256), 0u);
    for (int32_t id = 0; id < kMaxCameras; ++id) EXPECT_TRUE(IsBound(id)) << id;
    EXPECT_EQ(PathOf(255), "usb-8-15");
    EnumeratedDevice last;
    ASSERT_TRUE(GetEnumeratedDevice(255, last));
    // The devices here share one product ID, so the instance is the index plus one.
    EXPECT_EQ(last.instance, 256);
}

TEST_F(EnumerationTest, OpenCamerasAreRecheckedAndClosedWhenGoneOrSilent) {
    Plug("usb-A");
    auto b = Plug("usb-B");
    Plug("usb-C");
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 3);
    OpenAs(0, "usb-A");
    OpenAs(1, "usb-B");
    OpenAs(2, "usb-C", false);

    LogCapture log;
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 3);
    EXPECT_EQ(FirmwareReads(0), 1);
    EXPECT_EQ(FirmwareReads(2), 3);  // three attempts before giving up, 50 ms apart
    {
        std::lock_guard lk(g_open.m);
        const std::vector<uint32_t> &ticks = g_open.readTicks[2];
        ASSERT_EQ(ticks.size(), 3u);
        // The bound is below the 50 ms pause to allow for the tick's granularity; the unsigned
        // difference stays right if the tick count wraps between reads.
        for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 45u) << i;
    }
    EXPECT_EQ(Closed(), std::vector<int32_t>{2});
    EXPECT_EQ(log.CountContaining("[ORQGetNumOfConnectedCameras]: can't get FW version, close"), 1u);
    EXPECT_EQ(log.CountContaining("[ORQGetNumOfConnectedCameras]: ORQGetNumOfConnectedCameras => ORQCloseCamera"), 1u);
    EXPECT_EQ(PathOf(2), "usb-C");  // still connected: the ID stays bound

    bus.Detach(b);
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 2);
    EXPECT_EQ(FirmwareReads(0), 2);
    // B would still answer its hook but its device is gone, so it is closed too; the record keeps
    // the order, C before B.
    EXPECT_EQ(Closed(), (std::vector<int32_t>{2, 1}));
    EXPECT_NE(CameraObjects[0].load(), nullptr);
    EXPECT_FALSE(IsBound(1));

    bus.DetachAll();  // the last open camera is closed before its ID is unbound
    EXPECT_EQ(ORQGetNumOfConnectedCameras(), 0);
    EXPECT_EQ(Closed(), (std::vector<int32_t>{2, 1, 0}));
    EXPECT_FALSE(IsBound(0));
}

// The hook takes no arguments, so it reaches the fixture's bus through this global. Its check of
// the device count keeps a repeated enumeration from attaching a second device.
FakeProvider *g_hookBus = nullptr;
void AttachOnEnumerate() {
    if (g_hookBus && g_hookBus->DeviceCount(orq::usb::DefaultInterfaceClass()) == 0)
        g_hookBus->Attach(kDefaultClass, CameraIdentity(kPid, "usb-from-hook"));
}

TEST_F(EnumerationTest, HookRunsBeforeDevicesAreCounted) {
    g_hookBus = &bus;
    SetBeforeEnumerateHook(AttachOnEnumerate);
    EXPECT_EQ(ORQGetNumOfConnectedCameras(), 1);
    EXPECT_EQ(EnumPath(0), "usb-from-hook");
    // Cleared before the fixture destroys the bus, since the hook itself stays installed until
    // TearDown.
    g_hookBus = nullptr;
}

TEST_F(EnumerationTest, ConcurrentEnumerationsAndReaders) {
    for (int i = 0; i < 6; ++i) Plug("usb-" + std::to_string(i), i % 2 ? kPid : kOtherPid, i % 3);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                if (ORQGetNumOfConnectedCameras() != 6) ++wrong;
        });
    std::thread reader([&] {
        while (!stop) {
            const int32_t count = EnumCount();
            // 0 is what a reader sees before the first scan is published, 6 after it; another
            // number would be a half-built list.
            if (count != 0 && count != 6) ++wrong;
            for (int32_t n = 0; n < count; ++n) {
                EnumeratedDevice dev;
                if (GetEnumeratedDevice(n, dev) && std::strncmp(dev.path, "usb-", 4) != 0) ++wrong;
                FindDevPathIndex(n);
            }
        }
    });
    for (auto &t : threads) t.join();
    // The reader is stopped after the enumerating threads are done, so it can overlap their whole
    // run; without the flag its join would not return.
    stop = true;
    reader.join();
    EXPECT_EQ(wrong, 0);
    for (int32_t id = 0; id < 6; ++id) EXPECT_TRUE(IsBound(id));
    // Four threads enumerating at once must not bind a device twice: six devices take IDs 0 to 5
    // and leave 6 free.
    EXPECT_FALSE(IsBound(6));
}

}  // namespace
