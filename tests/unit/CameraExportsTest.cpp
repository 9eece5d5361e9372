// The exported camera, property and control functions on test cameras that the factory builds for
// fake devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/api/Enumeration.h"
#include "sdk/api/ExportsCamera.h"
#include "platform/SettingsStore.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/Log.h"
#include "support/FakeUsb.h"
#include "support/LogCapture.h"
#include "support/TestCamera.h"
#include "support/TestTime.h"

namespace {

using namespace orq::test;
using orq::api::CameraObjects;

// Opening a camera sends this request once. Failing it makes the open fail, and counting it per
// device shows which device an open reached.
constexpr uint8_t kReqFirmware = 0xAD;
// The device answers this with its eight serial number bytes, so a test changes the serial number
// by replacing the reply.
constexpr uint8_t kReqSerial = 0xC8;
// A listed product ID that no driver class claims and no test gives a constructor.
constexpr uint16_t kPidWithoutClass = 0xF1C1;

// Test cameras that count how many of them exist at once.
std::atomic<int> g_live{0};
// Highest value g_live has reached since SetUp. A short-lived second object would be gone again
// before a test could read g_live, but it still shows here.
std::atomic<int> g_maxLive{0};

class CountedCamera : public TestCamera {
public:
    // Raises g_maxLive without a lock. A failed exchange reloads seen, so the loop ends once this
    // thread's value is stored or another thread has stored one at least as high. With now 2 and
    // seen 1, a rival storing 3 makes the exchange fail, seen becomes 3 and nothing is
    // overwritten.
    CountedCamera() {
        const int now = ++g_live;
        int seen = g_maxLive.load();
        while (now > seen && !g_maxLive.compare_exchange_weak(seen, now)) {
        }
    }
    // The base destructor is virtual, so deleting the object through a CCameraBase pointer counts
    // down as well.
    ~CountedCamera() override { --g_live; }
};

// The camera must be open: EXPECT_NE records a null pointer but does not stop the dereference that
// follows. The cast is unchecked and holds because the factory overrides in these tests build
// classes derived from TestCamera. The reference ends with ORQCloseCamera, which deletes the
// object.
TestCamera &Camera(int32_t id) {
    CCameraBase *camera = CameraObjects[id].load();
    EXPECT_NE(camera, nullptr);
    return *static_cast<TestCamera *>(camera);
}

// Capturing ends on its own some time after the start call has returned, so this polls up to the
// given limit instead of checking once.
bool WaitIdle(CCameraBase &camera) {
    return orq::test::WaitUntil([&] { return !camera.IsCapturing(); }, 2000);
}

// Starts each test with one plugged, enumerated and bound test camera that is still closed. The
// members are built before SetUp runs, so the factory override is already in place when the device
// is enumerated.
class CameraExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Enumeration closes vanished cameras through these hooks, so they are installed before
        // the first enumeration.
        orq::api::InstallOpenCameraHooks();
        // The counters are globals shared by all tests in the process, so each test starts them
        // from zero.
        g_live = 0;
        g_maxLive = 0;
        device = Plug(kTestCameraPid, "usb-exports-1");
        // Enumerating binds the device to a camera ID, so it has to come before the lookup below.
        // A count of exactly 1 also ensures that index 0 is the device plugged here.
        ASSERT_EQ(ORQGetNumOfConnectedCameras(), 1);
        id = orq::api::FindDevPathIndex(0);
        ASSERT_GE(id, 0);
    }
    void TearDown() override {
        // Goes over the whole ID range because tests open devices under IDs other than id. Closing
        // an ID that is already closed succeeds, so no check for an open camera is needed.
        for (int32_t i = 0; i < orq::api::kMaxCameras; ++i)
            if (orq::api::IsBound(i)) ORQCloseCamera(i);
        // The devices must be gone before the next enumeration, or it would keep their IDs bound
        // for the following test.
        bus.DetachAll();
        ORQGetNumOfConnectedCameras();  // unbinds every ID again
        // Any counted camera that a test or an export failed to delete shows up here.
        EXPECT_EQ(g_live, 0);
    }

    // Only attaches the device. It has no camera ID until ORQGetNumOfConnectedCameras has run
    // again.
    std::shared_ptr<FakeDevice> Plug(uint16_t pid, const std::string &location) {
        return bus.Attach(kDefaultClass, CameraIdentity(pid, location));
    }
    // A failed ASSERT leaves only this helper, not the test that called it. A caller that goes on
    // to use the camera object has to check HasFatalFailure first.
    void OpenAndInit() {
        ASSERT_EQ(ORQOpenCamera(id), Success);
        ASSERT_EQ(ORQInitCamera(id), Success);
    }

    TempUserFolders folders;
    FakeProvider bus;
    // Makes the factory build counted cameras for the test product ID as long as the fixture
    // lives. A test can put a further override for the same ID on top within its own scope.
    orq::api::ScopedFactoryOverride factory{kTestCameraPid, orq::api::Construct<CountedCamera>};
    std::shared_ptr<FakeDevice> device;
    int32_t id = -1;
};

TEST_F(CameraExportsTest, OpenInitClose) {
    // Capturing has to begin before the open, since the open's own log lines are checked.
    LogCapture log;
    ASSERT_EQ(ORQOpenCamera(id), Success);
    EXPECT_TRUE(log.Contains("[ORQOpenCamera]: camera ID:" + std::to_string(id) + " >>"));
    EXPECT_TRUE(log.Contains("[ORQOpenCamera]: iPtIndex" + std::to_string(id) + ": usb-exports-1"));
    EXPECT_TRUE(log.Contains("[ORQOpenCamera]: pCamera iCameraID=" + std::to_string(id) + " is opened"));
    TestCamera &camera = Camera(id);
    EXPECT_STREQ(camera.szDevPath, "usb-exports-1");
    // Instances count from 1, so the only device of its product ID is number 1.
    EXPECT_EQ(camera.iInstance, 1);
    EXPECT_TRUE(camera.IsOpen());

    ASSERT_EQ(ORQInitCamera(id), Success);
    EXPECT_EQ(camera.initCount, 1);
    // RAW8 takes one byte a pixel, so the full 64 by 48 frame is 3072 bytes.
    EXPECT_EQ(camera.Published().format.OutputBytes(), 64 * 48);
    int32_t w = 0, h = 0, bin = 0, type = -1;
    EXPECT_EQ(ORQGetROIFormat(id, &w, &h, &bin, &type), Success);
    EXPECT_EQ(std::vector<int32_t>({w, h, bin, type}), std::vector<int32_t>({64, 48, 1, RAW8}));
    // The eight serial bytes 1 to 8 are logged as two hex digits each, without separators.
    EXPECT_TRUE(log.Contains("[ORQInitCamera]: SN:0102030405060708"));

    log.Clear();
    EXPECT_EQ(ORQCloseCamera(id), Success);
    EXPECT_EQ(CameraObjects[id].load(), nullptr);
    EXPECT_EQ(g_live, 0);
    const std::vector<std::string> lines = log.Lines();
    // Finds the first captured line containing the text, or end() if there is none. Comparing two
    // of these iterators compares the order in which the lines were logged.
    auto at = [&](const std::string &text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    auto deleted = at("[ORQCloseCamera]: pCamera iCameraID=" + std::to_string(id) + " deleted");
    auto in = at("[ORQCloseCamera]: ->"), out = at("[ORQCloseCamera]: <-");
    ASSERT_NE(deleted, lines.end());
    // The log order is fixed: the deletion is reported first, then the arrow pair that marks entry
    // and exit.
    EXPECT_LT(deleted, in);
    EXPECT_LT(in, out);
    EXPECT_TRUE(orq::api::IsBound(id));  // stays bound to its device

    // Closed: the common functions answer CameraClosed, closing again succeeds.
    EXPECT_EQ(ORQGetROIFormat(id, &w, &h, &bin, &type), CameraClosed);
    EXPECT_EQ(ORQCloseCamera(id), Success);
    EXPECT_EQ(ORQCloseCamera(id), Success);
}

// Each case runs on a camera that is open and initialised.
struct EdgeCase {
    const char *name;
    // Receives the fixture's ID, the open camera object and the fake device behind it. The camera
    // reference is valid only during the call, because the loop closes the camera afterwards.
    std::function<void(int32_t id, TestCamera &camera, FakeDevice &device)> run;
};

// The loop opens a new camera for each case and closes it afterwards, so a case may leave odd
// fields or a closed device behind without affecting the next one.
TEST_F(CameraExportsTest, EdgeCases) {
    const std::vector<EdgeCase> cases = {
        {"already open",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             LogCapture log;
             EXPECT_EQ(ORQOpenCamera(id), Success);
             EXPECT_TRUE(log.Contains("camera of ID" + std::to_string(id) + " is already opened"));
             // The same pointer and a live count of 1 show that the second open built no object
             // and left the first in place.
             EXPECT_EQ(CameraObjects[id].load(), &camera);
             EXPECT_EQ(g_live, 1);
         }},
        {"image type 4 changes nothing",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             LogCapture log;
             // The type is refused before anything is stored: even the raw flag stays set, unlike
             // in the refused size case below. The request is logged although it fails.
             EXPECT_EQ(ORQSetROIFormat(id, 32, 24, 1, 4), BadImageType);
             EXPECT_TRUE(log.Contains("set camera ID " + std::to_string(id) + ": width:32, height:24, bin:1, ImgType:4"));
             EXPECT_EQ(camera.iWidth, 64);
             EXPECT_TRUE(camera.bRawOutput);
             EXPECT_EQ(camera.Published().format.OutputBytes(), 64 * 48);
         }},
        {"RGB24 sizes three bytes a pixel",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             EXPECT_EQ(ORQSetROIFormat(id, 32, 24, 2, RGB24), Success);
             // 32 * 24 * 3 = 2304 bytes. The size is that of the binned output, so bin 2 does not
             // divide it further.
             EXPECT_EQ(camera.Published().format.OutputBytes(), 32 * 24 * 3);
             EXPECT_EQ(camera.iImgType, 1);
             EXPECT_FALSE(camera.bRawOutput);
             int32_t w, h, bin, type;
             EXPECT_EQ(ORQGetROIFormat(id, &w, &h, &bin, &type), Success);
             EXPECT_EQ(std::vector<int32_t>({w, h, bin, type}), std::vector<int32_t>({32, 24, 2, RGB24}));
             std::vector<unsigned char> frame(32 * 24 * 3);
             // One byte short, 2303 instead of 2304, is enough to be refused. No capture is
             // running here, so the answer also shows that the buffer size is checked before the
             // capture state.
             EXPECT_EQ(ORQGetDataAfterExp(id, frame.data(), static_cast<int32_t>(frame.size()) - 1), BufferTooSmall);
             EXPECT_EQ(ORQGetVideoData(id, frame.data(), static_cast<int32_t>(frame.size()) - 1, 0), BufferTooSmall);
         }},
        {"refused size keeps the region, not the raw flag",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             // The sensor is 64 pixels wide, so 1000 is refused. By then Y8 has already cleared
             // the raw flag, while the region and the published format still describe the old 64
             // by 48 frame.
             EXPECT_EQ(ORQSetROIFormat(id, 1000, 24, 1, Y8), BadSize);
             EXPECT_FALSE(camera.bRawOutput);
             EXPECT_EQ(camera.iWidth, 64);
             EXPECT_EQ(camera.Published().format.OutputBytes(), 64 * 48);
             // Width times height times two bytes is far beyond 32 bits. A product that wrapped
             // round could look small enough to pass, so the extreme values must be refused like
             // any other oversized region.
             EXPECT_EQ(ORQSetROIFormat(id, INT32_MAX, INT32_MAX, 1, RAW16), BadSize);
         }},
        {"exposure while video runs",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             ASSERT_EQ(ORQStartVideoCapture(id), Success);
             // The refusal must leave the running video alone, which is why bSnap is checked to be
             // still false afterwards.
             EXPECT_EQ(ORQStartExposure(id, 0), VideoModeActive);
             EXPECT_EQ(ORQStartVideoCapture(id), Success);  // already running
             EXPECT_FALSE(camera.bSnap);
             EXPECT_EQ(ORQStopVideoCapture(id), Success);
             EXPECT_FALSE(camera.IsCapturing());
         }},
        {"exposure and video while a snap works",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             // Keeps the snap working until it is stopped. Without this it could end before the
             // status is read, and the calls below would meet an idle camera.
             camera.holdSnap = true;
             ASSERT_EQ(ORQStartExposure(id, 0), Success);
             int32_t status = -1;
             EXPECT_EQ(ORQGetExpStatus(id, &status), Success);
             EXPECT_EQ(status, EXP_WORKING);
             // Starting again during a snap counts as success, whereas starting video during a
             // snap is an error.
             EXPECT_EQ(ORQStartExposure(id, 0), Success);  // nothing restarted
             EXPECT_EQ(ORQStartVideoCapture(id), ExposureInProgress);
             EXPECT_TRUE(camera.bSnap);
             EXPECT_EQ(ORQStopExposure(id), Success);
             EXPECT_FALSE(camera.IsCapturing());
         }},
        {"a snap that ended reports its status",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             ASSERT_EQ(ORQStartExposure(id, 0), Success);
             // Without the wait the status could still be EXP_WORKING, depending on timing.
             ASSERT_TRUE(WaitIdle(camera));
             int32_t status = -1;
             EXPECT_EQ(ORQGetExpStatus(id, &status), Success);
             EXPECT_EQ(status, EXP_SUCCESS);
         }},
        {"stops with nothing running",
         [](int32_t id, TestCamera &, FakeDevice &) {
             EXPECT_EQ(ORQStopVideoCapture(id), Success);
             EXPECT_EQ(ORQStopExposure(id), Success);
         }},
        {"video stop on a vanished device",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             ASSERT_EQ(ORQStartVideoCapture(id), Success);
             // Closes the device underneath the exports while the object stays in CameraObjects.
             // The exports therefore still find a camera and have to notice by themselves that its
             // device is closed.
             camera.CloseDevice();
             EXPECT_EQ(ORQStopVideoCapture(id), CameraClosed);
             EXPECT_EQ(ORQStopExposure(id), Success);
         }},
        {"video start on a closed device",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             camera.CloseDevice();
             // The object still exists, so the failed start is reported as OperationFailed and not
             // as CameraClosed.
             EXPECT_EQ(ORQStartVideoCapture(id), OperationFailed);
         }},
        {"debug log 2 switches it off, 1 on",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             LogCapture log(true);
             int32_t enabled = -1;
             // The value is not treated as a plain boolean: 2 is nonzero and still switches the
             // log off.
             EXPECT_EQ(ORQEnableDebugLog(id, 2), Success);
             EXPECT_FALSE(orq::LogIsEnabled());
             EXPECT_EQ(ORQGetDebugLogIsEnabled(id, &enabled), Success);
             EXPECT_EQ(enabled, 0);
             EXPECT_EQ(ORQEnableDebugLog(id, 1), Success);
             EXPECT_TRUE(orq::LogIsEnabled());
             EXPECT_TRUE(camera.bDebugLog);
             EXPECT_EQ(ORQGetDebugLogIsEnabled(id, &enabled), Success);
             EXPECT_EQ(enabled, 1);
         }},
        {"start position at bin 3",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             // At bin 3 this region covers 63 by 48 sensor pixels, which fits the 64 by 48 sensor.
             ASSERT_EQ(ORQSetROIFormat(id, 21, 16, 3, RAW8), Success);
             // Callers give the position in binned pixels and the camera stores sensor pixels: 2 *
             // 3 = 6 and 1 * 3 = 3.
             EXPECT_EQ(ORQSetStartPos(id, 2, 1), Success);
             EXPECT_EQ(camera.iStartX, 6);
             EXPECT_EQ(camera.iStartY, 3);
             // These values are not multiples of the bin, so reading them back shows the rounding:
             // 10 / 3 gives 3 and 4 / 3 gives 1, both rounded down.
             camera.iStartX = 10;
             camera.iStartY = 4;
             int32_t x = -1, y = -1;
             EXPECT_EQ(ORQGetStartPos(id, &x, &y), Success);
             EXPECT_EQ(x, 3);
             EXPECT_EQ(y, 1);
             // Multiplied by bin 3 this no longer fits 32 bits. It must be refused, with the
             // stored start left at 10.
             EXPECT_EQ(ORQSetStartPos(id, INT32_MAX, 0), BadStartPos);  // beyond any sensor
             EXPECT_EQ(camera.iStartX, 10);
         }},
        {"serial number",
         [](int32_t id, TestCamera &, FakeDevice &) {
             ORQSerialNumber sn{};
             EXPECT_EQ(ORQGetSerialNumber(id, &sn), Success);
             EXPECT_EQ(std::vector<uint8_t>(sn.SN, sn.SN + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
         }},
        {"zero serial number",
         [](int32_t id, TestCamera &, FakeDevice &device) {
             // An all-zero reply counts as having no serial number, although the request itself
             // succeeds.
             device.SetReply(kReqSerial, std::vector<uint8_t>(8, 0));
             ORQSerialNumber sn;
             // The fill pattern shows that a refused call leaves the caller's buffer alone.
             std::memset(sn.SN, 0x77, sizeof sn.SN);
             EXPECT_EQ(ORQGetSerialNumber(id, &sn), OperationFailed);
             EXPECT_EQ(sn.SN[0], 0x77);
         }},
        {"gain presets and dropped frames",
         [](int32_t id, TestCamera &camera, FakeDevice &) {
             // Six different numbers, so that a swapped or repeated output cannot go unnoticed.
             camera.iLowGain = 1;
             camera.iUnityGain = 2;
             camera.iHighGain = 3;
             camera.iOffsetLowGain = 4;
             camera.iOffsetUnityGain = 5;
             camera.iOffsetHighGain = 6;
             camera.iDroppedFrames = 9;
             int32_t a, b, c, d;
             EXPECT_EQ(ORQGetGainOffset(id, &a, &b, &c, &d), Success);
             // The third output is the high gain itself, 3, and sits between the offsets 4, 5 and
             // 6.
             EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({4, 5, 3, 6}));
             EXPECT_EQ(ORQGetLMHGainOffset(id, &a, &b, &c, &d), Success);
             // Here the first three outputs are the gains, and only the last one, 6, is an offset.
             EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({1, 2, 3, 6}));
             EXPECT_EQ(ORQGetDroppedFrames(id, &a), Success);
             EXPECT_EQ(a, 9);
         }},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        OpenAndInit();
        // OpenAndInit may have stopped at a failed ASSERT, and Camera(id) below would then
        // dereference a null pointer.
        if (HasFatalFailure()) return;
        c.run(id, Camera(id), *device);
        EXPECT_EQ(ORQCloseCamera(id), Success);
        // Undoes the zero serial number case, so that later cases open a device with its normal
        // serial number.
        device->SetReply(kReqSerial, {1, 2, 3, 4, 5, 6, 7, 8});
    }
}

TEST_F(CameraExportsTest, OpenFailures) {
    LogCapture log;
    // The object is built before the device is asked for its firmware, so this failure also covers
    // the cleanup: the object is deleted and the table entry stays null.
    device->FailRequest(kReqFirmware);
    EXPECT_EQ(ORQOpenCamera(id), OpenFailed);
    EXPECT_EQ(CameraObjects[id].load(), nullptr);
    EXPECT_TRUE(log.Contains("[ORQOpenCamera]: pCamera iCameraID=" + std::to_string(id) + " deleted"));
    EXPECT_EQ(g_live, 0);
    EXPECT_EQ(ORQInitCamera(id), CameraClosed);

    // A listed product without a driver class is counted and bound, but cannot be opened.
    bus.DetachAll();
    Plug(kPidWithoutClass, "usb-no-class");
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 1);
    // The new device need not get the old one's camera ID, so the ID is looked up again.
    const int32_t other = orq::api::FindDevPathIndex(0);
    ASSERT_GE(other, 0);
    log.Clear();
    // No object could be built at all, which is reported as OperationFailed. OpenFailed above
    // means that an object existed but its device did not open.
    EXPECT_EQ(ORQOpenCamera(other), OperationFailed);
    EXPECT_TRUE(log.Contains("[mallocCamera]: memory fail"));
    EXPECT_EQ(CameraObjects[other].load(), nullptr);
}

// The instance passed to OpenCamera is the device's rank among devices of its product ID.
TEST_F(CameraExportsTest, OpensTheRightDeviceAmongSeveral) {
    // Removes the fixture's device, which has the same product ID and would otherwise take the
    // first rank.
    bus.DetachAll();
    auto first = Plug(kTestCameraPid, "usb-a");
    Plug(kPidWithoutClass, "usb-b");
    auto second = Plug(kTestCameraPid, "usb-c");
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 3);
    const int32_t third = orq::api::FindDevPathIndex(2);
    ASSERT_GE(third, 0);
    ASSERT_EQ(ORQOpenCamera(third), Success);
    // The device is third in the enumeration but second of its product ID, because usb-b in
    // between does not count. Passing on the enumeration index would give the wrong instance.
    EXPECT_EQ(Camera(third).iInstance, 2);
    EXPECT_STREQ(Camera(third).szDevPath, "usb-c");
    // One request to the second device and none to the first show that the open did not try the
    // devices in turn.
    EXPECT_EQ(second->TransfersOf(kReqFirmware).size(), 1u);
    EXPECT_TRUE(first->TransfersOf(kReqFirmware).empty());
}

// A class that serves several product IDs counts its devices over all of them, in enumeration and
// when it opens: two cameras of one class with different IDs each open the device enumerated for
// their camera ID, whichever ID it carries and in whichever order they are plugged.
class AliasCamera : public CountedCamera {
public:
    // Every object starts with the class's one product ID, whichever device it is built for. Only
    // opening can tell it which ID its device really carries.
    AliasCamera() { iPID = orq::ProductIdOfClass("CCameraK37MM_Pro"); }
};

TEST_F(CameraExportsTest, AliasProductIdsOpenTheirOwnDevice) {
    const uint16_t ids[] = {0xF251, 0xF252};
    for (uint16_t pid : ids) {
        // The test depends on the product table giving both IDs to this class, so that is checked
        // before anything is plugged.
        const orq::ProductEntry *e = orq::FindProduct(pid);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->className, "CCameraK37MM_Pro");
    }
    orq::api::ScopedFactoryOverride first{ids[0], orq::api::Construct<AliasCamera>};
    orq::api::ScopedFactoryOverride second{ids[1], orq::api::Construct<AliasCamera>};
    for (const bool aliasFirst : {true, false}) {
        SCOPED_TRACE(aliasFirst);
        bus.DetachAll();
        for (int i = 0; i < 2; ++i) {
            // With aliasFirst the order is reversed: i = 0 plugs 0xF252 and i = 1 plugs 0xF251.
            const uint16_t pid = ids[aliasFirst ? 1 - i : i];
            // The location carries the product ID in decimal, 0xF251 as 62033, so that the path
            // opened below can be matched to the enumerated ID.
            Plug(pid, "usb-alias-" + std::to_string(pid));
        }
        ASSERT_EQ(ORQGetNumOfConnectedCameras(), 2);
        // The first camera stays open while the second one opens, so the second must not end up on
        // the first one's device.
        for (int32_t index = 0; index < 2; ++index) {
            const int32_t cam = orq::api::FindDevPathIndex(index);
            ASSERT_GE(cam, 0);
            ASSERT_EQ(ORQOpenCamera(cam), Success);
            EXPECT_EQ(Camera(cam).ProductID(), orq::api::EnumPIDs(index));
            EXPECT_STREQ(Camera(cam).szDevPath, ("usb-alias-" + std::to_string(orq::api::EnumPIDs(index))).c_str());
        }
        for (int32_t index = 0; index < 2; ++index) ORQCloseCamera(orq::api::FindDevPathIndex(index));
    }
}

// Values of a damaged settings file are brought into their controls' ranges when the camera loads
// them: what a caller reads back is within the range the camera reports.
class LoadingCamera : public CountedCamera {
public:
    // Loads the settings while the object is being built, so a test has to write them before it
    // opens the camera.
    LoadingCamera() { LoadSetting(); }
};

TEST_F(CameraExportsTest, DamagedSettingsComeBackInRange) {
    {
        // The key lives in its own block and is closed before the camera is built and reads the
        // values.
        orq::platform::SettingsKey key;
        ASSERT_TRUE(key.Create("SOFTWARE\\Test Camera"));
        // Taken as signed 32-bit numbers, the values cover both directions: 0xFFFFFFFF is -1,
        // 0x80000000 is the lowest and 0x7FFFFFFF the highest possible number.
        key.SetDWord("AutoGainMax", 0xFFFFFFFF);
        key.SetDWord("AutoExpMaxMs", 0xFFFFFFFF);
        key.SetDWord("DestBrightness", 0x80000000);
        key.SetDWord("Gain", 0x7FFFFFFF);
        ASSERT_TRUE(key.Close());
    }
    // Hides the fixture's override for the same product ID until the end of this test.
    orq::api::ScopedFactoryOverride loading{kTestCameraPid, orq::api::Construct<LoadingCamera>};
    OpenAndInit();
    int32_t controls = 0;
    // This call has to come first: ORQGetControlCaps refuses every index until the controls have
    // been counted.
    ASSERT_EQ(ORQGetNumOfControls(id, &controls), Success);
    int checked = 0;
    for (int32_t i = 0; i < controls; ++i) {
        ORQControlCaps caps{};
        ASSERT_EQ(ORQGetControlCaps(id, i, &caps), Success);
        if (caps.ControlType != AutoExpMaxGain && caps.ControlType != AutoExpMaxExpMS &&
            caps.ControlType != AutoExpTargetBrightness && caps.ControlType != Gain)
            continue;
        int32_t value = 0, autoOn = 0;
        ASSERT_EQ(ORQGetControlValue(id, caps.ControlType, &value, &autoOn), Success);
        EXPECT_GE(value, caps.Min) << caps.Name;
        EXPECT_LE(value, caps.Max) << caps.Name;
        ++checked;
    }
    // Without this count the test would also pass if the camera listed none of the four controls.
    EXPECT_EQ(checked, 4);
}

// Enumeration closes an open camera whose device is gone, through the hooks it is given.
TEST_F(CameraExportsTest, EnumerationClosesAVanishedCamera) {
    OpenAndInit();
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 1);  // still there: stays open
    EXPECT_NE(CameraObjects[id].load(), nullptr);
    bus.DetachAll();
    EXPECT_EQ(ORQGetNumOfConnectedCameras(), 0);
    EXPECT_EQ(CameraObjects[id].load(), nullptr);
    EXPECT_EQ(g_live, 0);
}

TEST_F(CameraExportsTest, PropertyOpensAndClosesAClosedCameraOnly) {
    ORQCameraInfo info{};
    // EnumCount() is one past the last valid index.
    EXPECT_EQ(ORQGetCameraProperty(&info, orq::api::EnumCount()), BadIndex);
    EXPECT_EQ(ORQGetCameraProperty(&info, -1), BadIndex);

    LogCapture log;
    EXPECT_EQ(ORQGetCameraProperty(&info, 0), Success);
    EXPECT_EQ(info.CameraID, id);
    EXPECT_STREQ(info.Name, "QVX Test Camera");
    EXPECT_EQ(info.MaxWidth, 64);
    EXPECT_EQ(CameraObjects[id].load(), nullptr);  // closed again
    // Together with the null entry above, this shows that one temporary object was built for the
    // query and deleted again.
    EXPECT_EQ(g_maxLive, 1);
    EXPECT_TRUE(log.Contains("[ORQGetCameraProperty]: ORQGetCameraProperty idx0 >>"));
    EXPECT_TRUE(log.Contains("[ORQGetCameraProperty]: ORQGetCameraProperty idx0 <<"));

    OpenAndInit();
    CCameraBase *open = CameraObjects[id].load();
    Camera(id).iGain = 7;
    // Clears the results of the first query, so that the values compared below must come from this
    // call.
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(ORQGetCameraProperty(&info, 0), Success);
    EXPECT_EQ(CameraObjects[id].load(), open);  // open, untouched
    // Still 1, so reading the property of an open camera does not initialise it again.
    EXPECT_EQ(Camera(id).initCount, 1);
    EXPECT_EQ(info.CameraID, id);
    ORQCameraInfo byId{};
    EXPECT_EQ(ORQGetCameraPropertyByID(id, &byId), Success);
    EXPECT_EQ(std::memcmp(&info, &byId, sizeof info), 0);
    EXPECT_EQ(ORQCloseCamera(id), Success);

    // A camera that cannot be opened answers the open's result, with its ID written.
    device->FailRequest(kReqFirmware);
    std::memset(&info, 0, sizeof info);
    // Starts from an invalid ID to show that the call writes the real one even though it fails.
    info.CameraID = -1;
    EXPECT_EQ(ORQGetCameraProperty(&info, 0), OpenFailed);
    EXPECT_EQ(info.CameraID, id);
}

TEST_F(CameraExportsTest, ControlExports) {
    OpenAndInit();
    ORQControlCaps caps;
    // With every byte at 0x33 a 32-bit field reads 0x33333333, which exposes any write by a
    // refused call.
    std::memset(&caps, 0x33, sizeof caps);
    EXPECT_EQ(ORQGetControlCaps(id, 0, &caps), BadControlType);  // no list before the count
    int32_t count = 0;
    ASSERT_EQ(ORQGetNumOfControls(id, &count), Success);
    EXPECT_EQ(count, Camera(id).iControlCount);
    ASSERT_GT(count, 0);
    EXPECT_EQ(ORQGetControlCaps(id, count, &caps), BadControlType);
    EXPECT_EQ(ORQGetControlCaps(id, -1, &caps), BadControlType);
    EXPECT_EQ(caps.Max, 0x33333333);  // untouched
    // The second argument is a position in the camera's control list, not a control type. The type
    // comes back in ControlType.
    EXPECT_EQ(ORQGetControlCaps(id, 1, &caps), Success);
    EXPECT_EQ(caps.ControlType, Exposure);
    EXPECT_STREQ(caps.Name, "Exposure");

    LogCapture log;
    EXPECT_EQ(ORQSetControlValue(id, Gain, 120, 1), Success);
    EXPECT_TRUE(log.Contains("[ORQSetControlValue]: set camera ID " + std::to_string(id) +
                             ": control 0, val 120, auto 1"));
    int32_t value = 0, isAuto = 0;
    EXPECT_EQ(ORQGetControlValue(id, Gain, &value, &isAuto), Success);
    EXPECT_EQ(value, 120);
    EXPECT_EQ(isAuto, 1);
    EXPECT_EQ(ORQSetControlValue(id, Gain, 130, 2), Success);  // auto only for exactly 1
    EXPECT_EQ(ORQGetControlValue(id, Gain, &value, &isAuto), Success);
    EXPECT_EQ(isAuto, 0);
    // A valid control type is still refused if this camera does not offer it.
    EXPECT_EQ(ORQSetControlValue(id, CoolerOn, 1, 0), BadControlType);
}

// Rows that a family file registers, for product IDs outside the product table.
constexpr uint32_t kRowPid = 0xFFF0;
// A default TestCamera has the color capability and this one does not, so kCapColor tells which
// row or override built an object.
CCameraBase *MakeMono() { return new TestCamera(TestCamera::Options{.color = false}); }
// Both rows carry the same product ID on purpose, to show which of them the factory uses.
const orq::api::FactoryRow kRows[] = {{kRowPid, orq::api::Construct<TestCamera>}, {kRowPid, MakeMono}};
// Registers during static initialisation, before any test runs. It must stay below kRows, since
// objects in one source file are initialised in the order of their definition.
const orq::api::FactoryRegistration kRegistration(kRows);

// Families register their rows from their own files, at any time: the rows are copied, a later
// row joins the table, and a product ID that already has a row keeps it. A class's rows cover every
// product ID the product table gives it.
TEST_F(CameraExportsTest, RowsRegisteredLaterJoinTheTable) {
    constexpr uint32_t kLaterPid = 0xFFF1;
    {
        // Both the vector and the registration object are gone when the block ends, so the lookups
        // below can only succeed from the factory's own copy of the rows.
        const std::vector<orq::api::FactoryRow> rows{{kLaterPid, MakeMono}, {kRowPid, MakeMono}};
        const orq::api::FactoryRegistration later(rows);
    }
    // The factory returns a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<CCameraBase> made(orq::api::mallocCameraForPid(kLaterPid));
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->CapFlag(kCapColor));
    made.reset(orq::api::mallocCameraForPid(kRowPid));
    ASSERT_NE(made, nullptr);
    // Still the color camera: the mono row registered above for this ID did not replace the
    // earlier one.
    EXPECT_TRUE(made->CapFlag(kCapColor));
    made.reset();

    const auto pidsOf = [](std::string_view cls) {
        std::vector<uint32_t> pids;
        // Only the product IDs matter here. MakeMono merely fills the constructor argument and is
        // not called.
        for (const orq::api::FactoryRow &r : orq::api::RowsForClass(cls, MakeMono)) pids.push_back(r.pid);
        return pids;
    };
    EXPECT_EQ(pidsOf("CCameraK37MM_Pro"), (std::vector<uint32_t>{0xF251, 0xF252}));
    EXPECT_EQ(pidsOf("CCameraK10MC").size(), 3u);
    EXPECT_EQ(pidsOf("CCameraK39MC"), (std::vector<uint32_t>{orq::ProductIdOfClass("CCameraK39MC")}));
    // An unknown class gives an empty list, not an error.
    EXPECT_TRUE(pidsOf("CCameraNoSuchClass").empty());
}

TEST_F(CameraExportsTest, FactoryRowsAndOverrides) {
    std::unique_ptr<CCameraBase> made(orq::api::mallocCameraForPid(kRowPid));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->CapFlag(kCapColor));  // the first row of a product ID counts
    EXPECT_FALSE(made->IsOpen());
    {
        // An override comes before the registered rows and ends with its scope, after which the
        // color row applies again.
        orq::api::ScopedFactoryOverride mono(kRowPid, MakeMono);
        made.reset(orq::api::mallocCameraForPid(kRowPid));
        ASSERT_NE(made, nullptr);
        EXPECT_FALSE(made->CapFlag(kCapColor));
    }
    made.reset(orq::api::mallocCameraForPid(kRowPid));
    EXPECT_TRUE(made->CapFlag(kCapColor));
    made.reset();

    // By enumeration index: the fixture's device is the test camera.
    made.reset(orq::api::mallocCamera(0));
    // Only counted cameras change g_live, so 1 proves that the fixture's override built this
    // object.
    EXPECT_EQ(g_live, 1);
    made.reset();
    LogCapture log;
    EXPECT_EQ(orq::api::mallocCamera(5), nullptr);  // no such device: no product ID, no row
    EXPECT_TRUE(log.Contains("[mallocCamera]: memory fail"));
}

// Opening, closing and reading the property of one ID from several threads at once never makes
// two objects for it nor destroys one twice.
TEST_F(CameraExportsTest, ConcurrentOpenAndCloseOfOneId) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    // Holds the threads back until all have been created, so that their calls really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                // Shifting by the thread number makes neighbouring threads do different things in
                // the same round: in round 0, threads 0 to 3 open, close, query and read. Over 40
                // rounds each thread makes every call 10 times.
                switch ((t + r) % 4) {
                    case 0: EXPECT_EQ(ORQOpenCamera(id), Success); break;
                    case 1: EXPECT_EQ(ORQCloseCamera(id), Success); break;
                    case 2: {
                        ORQCameraInfo info{};
                        const ORQErrorCode rc = ORQGetCameraProperty(&info, 0);
                        // Must succeed whether the camera is open or closed at that moment,
                        // because the query opens a closed camera itself.
                        EXPECT_EQ(rc, Success);
                        break;
                    }
                    default: {
                        int32_t w, h, bin, type;
                        const ORQErrorCode rc = ORQGetROIFormat(id, &w, &h, &bin, &type);
                        // Both answers are correct, since another thread may have opened or closed
                        // the camera just before.
                        EXPECT_TRUE(rc == Success || rc == CameraClosed) << rc;
                        break;
                    }
                }
            }
        });
    }
    go = true;
    for (std::thread &t : threads) t.join();
    EXPECT_LE(g_maxLive, 1);
    // Whether the camera ends up open depends on which thread came last. Closing succeeds either
    // way and makes the final count predictable.
    EXPECT_EQ(ORQCloseCamera(id), Success);
    EXPECT_EQ(g_live, 0);
}

}  // namespace
