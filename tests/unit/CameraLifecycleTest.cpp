// The camera object's lifecycle: construction, opening, buffers, capture start and stop, closing,
// re-connection and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "support/FakeUsb.h"
#include "support/LogCapture.h"
#include "support/TestCamera.h"
#include "support/TestTime.h"

namespace {

using namespace orq::test;

// These tests run a TestCamera against a fake USB device and judge it by three things: the
// camera's own fields, the requests the device recorded, and the log lines captured around the
// call. The opening tests plug devices into the bus themselves, while the later ones take a ready
// pair of device and camera from CameraRig. The order of calls matters throughout: StartCapture
// fails before an open, and tests that count requests or log lines start counting just before the
// call they examine. Capture runs on threads of its own, so results that depend on a thread are
// polled or read after a stop.
constexpr uint8_t kReqFirmware = 0xAD;
constexpr uint8_t kReqUsb3Host = 0xB4;
constexpr uint8_t kReqFPGAWrite = 0xBD;
constexpr uint8_t kReqModeOn = 0xAE;

// Waits (bounded) until the camera's capture threads have ended.
bool WaitIdle(CCameraBase &camera) {
    // False means the camera was still capturing when the wait ran out. It suits snaps, which end
    // by themselves; the tests end a running video with a stop or a close.
    return orq::test::WaitUntil([&] { return !camera.IsCapturing(); }, 2000);
}

// No device is plugged in and nothing is opened, so these values come from construction alone.
TEST(CameraConstruction, StartValues) {
    TestCamera camera;
    EXPECT_EQ(camera.iBin, 1);
    EXPECT_EQ(camera.iAutoExpMaxMs, 30000);
    EXPECT_EQ(camera.iAutoGainMax, 50);
    EXPECT_EQ(camera.iTargetBrightness, 100);
    for (int32_t preset : {camera.iLowGain, camera.iUnityGain, camera.iHighGain, camera.iOffsetLowGain,
                           camera.iOffsetUnityGain, camera.iOffsetHighGain})
        EXPECT_EQ(preset, -1);
    for (const TrigOutConf &pin : camera.trigOut) {
        EXPECT_TRUE(pin.bActiveHigh);
        EXPECT_EQ(pin.iDelay, 0);
        EXPECT_EQ(pin.iDuration, 0);
    }
    // An open on a USB 3 host leaves this same value; on a USB 2 host it becomes 0x61.
    EXPECT_EQ(camera.byFPGACtrlBase, 0x21);
    EXPECT_EQ(camera.iLastSetExp, -1);
    EXPECT_FALSE(camera.bLastSetExpAuto);
    EXPECT_EQ(camera.iThermMinTemp, -50);
    EXPECT_EQ(camera.iThermMaxTemp, 113);
    // 127 is the largest int8_t, and the whole map must hold it, not just its first entry.
    EXPECT_TRUE(std::all_of(std::begin(camera.pHwBinOffsetMap), std::end(camera.pHwBinOffsetMap),
                            [](int8_t b) { return b == 127; }));
    ASSERT_NE(camera.szDevPath, nullptr);
    EXPECT_EQ(camera.iExpStatus, EXP_IDLE);
    EXPECT_EQ(camera.iCameraMode, ModeNormal);
    // The loop counts through the enumerators, so it needs them to be consecutive from
    // kCapTriggerCamera to kCapFPGAVariant6. A flag placed after the last one is not checked here.
    for (int flag = kCapTriggerCamera; flag <= kCapFPGAVariant6; ++flag) EXPECT_FALSE(camera.CapFlag(flag)) << flag;
    EXPECT_FALSE(camera.pGamma16);
    EXPECT_FALSE(camera.pCirBuf);
    EXPECT_FALSE(camera.IsOpen());
    EXPECT_FALSE(camera.IsCapturing());
}

// ---- Opening --------------------------------------------------------------------------------

class OpenCameraTest : public ::testing::Test {
protected:
    // The device goes on the default interface class. The returned pointer lets a test script
    // replies before the open and read the recorded requests afterwards.
    std::shared_ptr<FakeDevice> Plug(uint16_t pid, const std::string &location) {
        return bus.Attach(kDefaultClass, CameraIdentity(pid, location));
    }
    // A fresh fixture is built for each test, so settings saved by one test's camera are not there
    // for the next.
    TempUserFolders folders;
    FakeProvider bus;
};

TEST_F(OpenCameraTest, InstanceCountsOnlyDevicesOfTheModel) {
    auto first = Plug(kTestCameraPid, "usb-1");
    auto other = Plug(kOtherPid, "usb-2");
    auto second = Plug(kTestCameraPid, "usb-3");
    TestCamera camera;
    LogCapture log;
    // Three devices are plugged, but the middle one is another product. Instance 2 must therefore
    // be the third device on the bus, "usb-3", and the other two must see no request at all, not
    // even a probing one.
    ASSERT_TRUE(camera.OpenCamera(2));
    EXPECT_EQ(camera.iInstance, 2);
    EXPECT_TRUE(log.Contains("[CCameraBase::OpenCamera]: open camera success"));
    EXPECT_EQ(second->TransfersOf(kReqFirmware).size(), 1u);
    EXPECT_TRUE(first->Transfers().empty());
    EXPECT_TRUE(other->Transfers().empty());

    // Already open: true without a request.
    second->ClearTransfers();
    // Asking for instance 1 does not switch an open camera: the call succeeds, the old connection
    // stays and iInstance remains 2.
    EXPECT_TRUE(camera.OpenCamera(1));
    EXPECT_TRUE(second->Transfers().empty());
    EXPECT_EQ(camera.iInstance, 2);

    TestCamera third;
    // The bus holds three devices but just two of this model, so instance 3 does not exist.
    EXPECT_FALSE(third.OpenCamera(3));
    EXPECT_TRUE(log.Contains("[CCameraBase::OpenCamera]: open camera fail"));
    EXPECT_FALSE(third.IsOpen());
}

TEST_F(OpenCameraTest, CameraWithoutFirmwareAnswerIsClosedAgain) {
    auto device = Plug(kTestCameraPid, "usb-1");
    // The device is found and opened, and only the firmware read fails. The open must then undo
    // the connection it has already made, which the last check counts on the device's side.
    device->FailRequest(kReqFirmware);
    TestCamera camera;
    LogCapture log;
    EXPECT_FALSE(camera.OpenCamera(1));
    EXPECT_FALSE(camera.IsOpen());
    EXPECT_TRUE(log.Contains("Failed to get firmware version, close camera"));
    EXPECT_TRUE(device->TransfersOf(kReqUsb3Host).empty());  // nothing after the failed read
    EXPECT_EQ(device->openConnections, 0) << "the device is closed again";
}

TEST_F(OpenCameraTest, RefusedWithoutIdsDeviceOrDeviceObject) {
    Plug(kTestCameraPid, "usb-1");
    LogCapture log;
    {
        TestCamera camera;
        // The device is on the bus, so the refusal comes from the missing ID and not from a search
        // without a result.
        camera.iPID = 0;
        EXPECT_FALSE(camera.OpenCamera(1));
        EXPECT_TRUE(log.Contains("PID or PID is not assigned"));
    }
    {
        TestCamera camera;
        camera.DestroyDevice();  // as when the driver could not allocate it
        EXPECT_FALSE(camera.OpenCamera(1));
        EXPECT_FALSE(camera.IsOpen());
        EXPECT_TRUE(log.Contains("no camera found"));
    }
    bus.DetachAll();
    // The block above has already logged "no camera found". Without this clear the last check
    // would pass on that older line.
    log.Clear();
    TestCamera camera;
    EXPECT_FALSE(camera.OpenCamera(1));
    EXPECT_TRUE(log.Contains("no camera found"));
}

// A driver whose device object looks on an interface class without devices falls back to the
// default class; one whose class has the device opens it there.
TEST_F(OpenCameraTest, OwnInterfaceClassFallsBackToTheDefaultClass) {
    constexpr int kOwnClass = 3;
    {
        auto device = Plug(kTestCameraPid, "usb-1");
        TestCamera camera;
        // This has to come before the open, which starts its search on the class the device object
        // was created with.
        ASSERT_TRUE(camera.CreateDevice(orq::usb::InterfaceClassAt(kOwnClass)));
        EXPECT_TRUE(camera.OpenCamera(1));
        EXPECT_TRUE(camera.DeviceClass() == orq::usb::DefaultInterfaceClass());
        EXPECT_EQ(device->TransfersOf(kReqFirmware).size(), 1u);
        camera.CloseCamera();
        // The default class must be empty for the second half. Then a successful open there can
        // only have found the device on class 3 and not through the fallback.
        bus.DetachAll();
    }
    auto own = bus.Attach(kOwnClass, CameraIdentity(kTestCameraPid, "usb-2"));
    TestCamera camera;
    ASSERT_TRUE(camera.CreateDevice(orq::usb::InterfaceClassAt(kOwnClass)));
    EXPECT_TRUE(camera.OpenCamera(1));
    EXPECT_TRUE(camera.DeviceClass() == orq::usb::InterfaceClassAt(kOwnClass));
    EXPECT_EQ(own->TransfersOf(kReqFirmware).size(), 1u);
}

TEST_F(OpenCameraTest, HostTypeSetsBandwidthAndControlBase) {
    struct Case {
        uint8_t usb3Answer;
        bool usb3;
        int32_t bandwidth;
        int32_t ctrlBase;
    };
    // The device's answer to the host request decides both values. With 1, the open replaces the
    // 40 set below by the 100 kept for USB 3 hosts; with 0, the 40 stays and the control base
    // becomes 0x61, which is 0x21 with bit 6 added.
    for (const Case &c : {Case{1, true, 100, 0x21}, Case{0, false, 40, 0x61}}) {
        // With the earlier device gone, instance 1 is always the one plugged in this pass.
        bus.DetachAll();
        auto device = Plug(kTestCameraPid, "usb-1");
        device->SetReply(kReqUsb3Host, {c.usb3Answer});
        TestCamera camera;  // keeps 100 for USB 3 hosts
        camera.iBandwidthPerc = 40;
        ASSERT_TRUE(camera.OpenCamera(1));
        EXPECT_EQ(camera.bUSB3Host, c.usb3);
        EXPECT_EQ(camera.iBandwidthPerc, c.bandwidth);
        EXPECT_EQ(camera.byFPGACtrlBase, c.ctrlBase);
    }
}

TEST_F(OpenCameraTest, CapabilityByteSetsTriggerAndVariantFlags) {
    struct Case {
        uint8_t byte;
        bool trigger, groupA, groupB, variant5, variant6;
    };
    // From 160 a byte means a trigger camera with group A, and the larger values 192 and 200 add
    // group B. The pair 159 and 160 pins the lower limit, while 170 and 192 lie on either side of
    // the second step. The values 5 and 6 each select one variant and bring no trigger flag.
    const Case cases[] = {
        {100, false, false, false, false, false}, {159, false, false, false, false, false},
        {160, true, true, false, false, false},   {170, true, true, false, false, false},
        {192, true, true, true, false, false},    {200, true, true, true, false, false},
        {5, false, false, false, true, false},    {6, false, false, false, false, true},
    };
    for (const Case &c : cases) {
        bus.DetachAll();
        // The open reads the capability byte from FPGA register 28, so it must be in place before
        // OpenCamera.
        Plug(kTestCameraPid, "usb-1")->SetFPGAReg(28, c.byte);
        TestCamera camera;
        ASSERT_TRUE(camera.OpenCamera(1));
        // Streamed as an int because a uint8_t would be printed as a character.
        EXPECT_EQ(camera.CapFlag(kCapTriggerCamera), c.trigger) << int{c.byte};
        EXPECT_EQ(camera.CapFlag(kCapTriggerA), c.groupA) << int{c.byte};
        EXPECT_EQ(camera.CapFlag(kCapTriggerB), c.groupB) << int{c.byte};
        EXPECT_EQ(camera.CapFlag(kCapFPGAVariant5), c.variant5) << int{c.byte};
        EXPECT_EQ(camera.CapFlag(kCapFPGAVariant6), c.variant6) << int{c.byte};
        EXPECT_EQ(camera.iCoolerType, c.variant6 ? 1 : 0) << int{c.byte};
    }
}

// A model answers to every product ID the product table gives its class: three for ORQK10, two for
// the ORQK37 Pro class.
TEST_F(OpenCameraTest, FurtherProductIdsOfMultiIdModels) {
    const uint16_t k10 = orq::ProductIdOfClass("CCameraK10MC");
    const uint16_t k37 = orq::ProductIdOfClass("CCameraK37MM_Pro");
    ASSERT_NE(k10, 0);
    ASSERT_NE(k37, 0);
    // The IDs of a class are consecutive, so k10 + 2 is the third of ORQK10 and k37 + 1 the second
    // of the ORQK37 Pro class. The cameras are still built with the first ID and have to find
    // these.
    Plug(static_cast<uint16_t>(k10 + 2), "usb-1");
    Plug(static_cast<uint16_t>(k37 + 1), "usb-2");
    TestCamera k10Camera(TestCamera::Options{.pid = k10});
    EXPECT_TRUE(k10Camera.OpenCamera(1));
    TestCamera k37Camera(TestCamera::Options{.pid = k37});
    EXPECT_TRUE(k37Camera.OpenCamera(1));
    // After the open the camera reports the ID of the device it found, not the one it was built
    // with.
    EXPECT_EQ(k37Camera.ProductID(), k37 + 1);
}

// ---- Buffers, capture, closing ----------------------------------------------------------------

TEST(CameraBuffers, SecondInitialisationKeepsTheFirstSet) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.camera->InitCamera());
    TestCamera &c = *rig.camera;
    ASSERT_TRUE(c.pCirBuf && c.pXferBuf1 && c.pXferBuf2 && c.pImgBuf && c.pGamma16 && c.pHPCMap && c.pHPCROIMap);
    // A slot holds one full frame of the 64 x 48 sensor at two bytes a pixel, 6144 bytes.
    EXPECT_EQ(c.pCirBuf->SlotBytes(), 64u * 48u * 2u);
    EXPECT_TRUE(c.pCirBuf->InsertThreadCtrl().IsRunning());
    // Addresses kept for comparison only; the camera goes on owning the buffers.
    const void *ring = c.pCirBuf.get(), *xfer = c.pXferBuf1.get(), *img = c.pImgBuf.get();

    // Again while video runs: nothing the capture thread uses may be freed.
    ASSERT_TRUE(c.StartCapture(false));
    // A repeated initialisation still answers true. Replacing the ring or the transfer buffers
    // here would pull memory from under the running capture thread.
    ASSERT_TRUE(c.InitCamera());
    EXPECT_EQ(c.pCirBuf.get(), ring);
    EXPECT_EQ(c.pXferBuf1.get(), xfer);
    EXPECT_EQ(c.pImgBuf.get(), img);
    EXPECT_TRUE(c.IsCapturing());
    EXPECT_TRUE(c.pCirBuf->InsertThreadCtrl().IsRunning());
    EXPECT_TRUE(c.StopCapture());
}

TEST(CameraCapture, StartAndStop) {
    CameraRig rig;
    TestCamera &c = *rig.camera;
    EXPECT_FALSE(c.StartCapture(false));  // not open
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(c.InitCamera());

    ASSERT_TRUE(c.StartCapture(false));
    EXPECT_TRUE(c.WorkingThr.IsRunningOrBusy());
    EXPECT_EQ(c.iExpStatus, EXP_WORKING);
    EXPECT_FALSE(c.bSnap);
    EXPECT_TRUE(c.StartCapture(true));  // accepted without effect
    // The second start asked for a snap, yet the running video must not turn into one.
    EXPECT_FALSE(c.bSnap);
    EXPECT_TRUE(c.StopCapture());
    EXPECT_FALSE(c.IsCapturing());
    EXPECT_TRUE(c.StopCapture());  // nothing running

    // A trigger mode runs the trigger capture thread instead.
    c.iCameraMode = TrigA3;
    // The mode was changed while nothing was capturing, and it is the start that picks the thread
    // by it.
    ASSERT_TRUE(c.StartCapture(false));
    EXPECT_TRUE(c.TriggerThr.IsRunningOrBusy());
    EXPECT_FALSE(c.WorkingThr.IsRunningOrBusy());
    // The thread reaches its counter some time after StartCapture returns, so this polls for up to
    // 2000 sleeps of 1 ms. The check that follows also demands that the thread started once and
    // not twice.
    for (int i = 0; i < 2000 && c.triggerStarts == 0; ++i) orq::platform::SleepMs(1);
    EXPECT_EQ(c.triggerStarts, 1);
    EXPECT_TRUE(c.StopCapture());
    EXPECT_FALSE(c.TriggerThr.IsRunningOrBusy());
}

TEST(CameraCapture, ThreadThatCannotStartFailsTheExposure) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.camera->InitCamera());
    // A thread without a function cannot start, which brings about the failure without touching
    // the device.
    rig.camera->WorkingThr.SetFunc(nullptr);
    EXPECT_FALSE(rig.camera->StartCapture(true));
    // The status has to leave EXP_WORKING, or a caller polling it would wait for an image that no
    // thread will deliver.
    EXPECT_EQ(rig.camera->iExpStatus, EXP_FAILED);
    EXPECT_FALSE(rig.camera->IsCapturing());
}

TEST(CameraCapture, StopWithTheDeviceGoneFails) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.camera->InitCamera());
    ASSERT_TRUE(rig.camera->StartCapture(false));
    rig.camera->CloseDevice();  // the device went away under the running capture
    // The stop answers the lost device, and its thread stops all the same: nothing captures
    // after a stop.
    EXPECT_FALSE(rig.camera->StopCapture());
    EXPECT_FALSE(rig.camera->IsCapturing());
    rig.camera->CloseCamera();  // closed already: does nothing
    EXPECT_FALSE(rig.camera->IsCapturing());
}

TEST(CameraCapture, SnapFlagOnTheModelsThatTakeIt) {
    const uint16_t k27 = orq::ProductIdOfClass("CCameraK27MM_Pro"), k32 = orq::ProductIdOfClass("CCameraK32MM_Pro");
    ASSERT_NE(k27, 0);
    ASSERT_NE(k32, 0);
    for (const auto &[pid, expectWrites] :
         {std::pair{k27, true}, std::pair{k32, true}, std::pair{kTestCameraPid, false}}) {
        CameraRig rig(TestCamera::Options{.pid = pid});
        ASSERT_TRUE(rig.Open());
        // Bit 0 is already set, as the USB 3 flag sets it. The snap flag is bit 1, so a model that
        // takes it ends at 0x01 | 0x02 = 0x03, with bit 0 kept.
        rig.device->SetFPGAReg(69, 0x01);
        // Drops the requests of the open, so that the writes counted below belong to the snap
        // alone.
        rig.device->ClearTransfers();
        ASSERT_TRUE(rig.camera->StartCapture(true));
        ASSERT_TRUE(WaitIdle(*rig.camera));
        auto writes = rig.device->TransfersOf(kReqFPGAWrite);
        // For the plain test camera this is strict: a snap may cause no FPGA write whatever, to
        // register 69 or to another.
        EXPECT_EQ(!writes.empty(), expectWrites) << pid;
        if (expectWrites) {
            EXPECT_EQ(rig.device->FPGAReg(69), 0x03);
        }
    }
}

// Settings are written once when video stops (here through the close) and once when a camera
// closes after a snap; a closed camera writes nothing.
TEST(CameraClose, SavesSettingsOnce) {
    for (bool snap : {false, true}) {
        CameraRig rig;
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(rig.camera->InitCamera());
        LogCapture log;
        ASSERT_TRUE(rig.camera->StartCapture(snap));
        // A snap has to be over before the close, so that the close finds an idle camera with
        // unsaved settings. The next test covers the snap that is still running. Video is left
        // running, and the stop inside the close saves it.
        if (snap) {
            ASSERT_TRUE(WaitIdle(*rig.camera));
        }
        rig.camera->CloseCamera();
        EXPECT_EQ(log.CountContaining("[CCameraBase::SaveSetting]: save REG"), 1u) << snap;
        EXPECT_TRUE(log.Contains("[CCameraBase::CloseCamera]: camera closed"));
        EXPECT_FALSE(rig.camera->IsOpen());
        EXPECT_FALSE(rig.camera->IsCapturing());

        // The second close must be silent, so the lines of the first are removed before counting.
        log.Clear();
        rig.camera->CloseCamera();
        EXPECT_EQ(log.CountContaining("save REG"), 0u);
        EXPECT_EQ(log.CountContaining("camera closed"), 0u);
    }
}

TEST(CameraClose, SnapStillRunningIsSavedBeforeTheStop) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.camera->InitCamera());
    // Set before the start, as it keeps the snap from finishing by itself while the close begins.
    rig.camera->holdSnap = true;
    ASSERT_TRUE(rig.camera->StartCapture(true));
    LogCapture log;
    rig.camera->CloseCamera();
    EXPECT_EQ(log.CountContaining("save REG"), 1u);
    EXPECT_FALSE(rig.camera->IsCapturing());
    // Saved while the snap still ran, before the capture was stopped.
    const auto lines = log.Lines();
    // Gives the first log line containing the text, or the end of the list when there is none.
    auto first = [&](const char *text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    ASSERT_NE(first("stop capture"), lines.end());
    // Positions in the list follow the order of logging. A missing "save REG" gives the end, which
    // is not before the stop line, so this fails then too.
    EXPECT_LT(first("save REG"), first("stop capture"));
}

TEST(CameraReconnect, OpensTheSameInstanceAgain) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    // Leaves the reconnect's own firmware read as the one request to be counted.
    rig.device->ClearTransfers();
    LogCapture log;
    EXPECT_TRUE(rig.camera->ReConnectCamera());
    EXPECT_TRUE(rig.camera->IsOpen());
    EXPECT_EQ(rig.camera->iInstance, 1);
    EXPECT_EQ(rig.device->TransfersOf(kReqFirmware).size(), 1u);
    EXPECT_TRUE(log.Contains("[CCameraBase::ReConnectCamera]: reconnect camera"));
    EXPECT_TRUE(log.Contains("[CCameraBase::ReConnectCamera]: camera closed"));

    rig.camera->DestroyDevice();
    EXPECT_FALSE(rig.camera->ReConnectCamera());  // no device object to replace
}

// A camera that does not answer at once is tried once more, a second later.
TEST(CameraReconnect, SecondAttemptASecondLater) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    rig.device->ClearTransfers();
    // One failure is used up by the first attempt, and the second attempt succeeds. Both reads are
    // recorded, hence two transfers below and at least 1000 ms on the clock.
    rig.device->FailRequestTimes(kReqFirmware, 1);
    const uint32_t start = orq::platform::GetTickCount32();
    EXPECT_TRUE(rig.camera->ReConnectCamera());
    // Unsigned subtraction gives the right distance even when the 32-bit tick count wraps between
    // the two readings.
    EXPECT_GE(orq::platform::GetTickCount32() - start, 1000u);
    EXPECT_TRUE(rig.camera->IsOpen());
    EXPECT_EQ(rig.device->TransfersOf(kReqFirmware).size(), 2u);

    // Two failures use up both attempts, so the reconnect gives up and leaves the camera closed.
    rig.device->FailRequestTimes(kReqFirmware, 2);
    EXPECT_FALSE(rig.camera->ReConnectCamera());
    EXPECT_FALSE(rig.camera->IsOpen());
}

TEST(CameraFPGAFlags, RegisterSixtyNine) {
    struct Case {
        const char *name;
        uint8_t before;
        void (CCameraBase::*set)(bool);
        bool on;
        uint8_t after;
    };
    // The USB 3 flag is bit 0 and the snap flag bit 1. Switching one on keeps the other, 0x01
    // becoming 0x03. Switching one off keeps nothing but the other: 0xFF becomes 0x02 without USB
    // 3 and 0x01 without snap.
    const Case cases[] = {
        {"usb3 on", 0x00, &CCameraBase::SetFPGAUsb3Flag, true, 0x01},
        {"usb3 off clears bits 2..7", 0xFF, &CCameraBase::SetFPGAUsb3Flag, false, 0x02},
        {"snap on", 0x01, &CCameraBase::SetFPGASnapFlag, true, 0x03},
        {"snap off clears bits 2..7", 0xFF, &CCameraBase::SetFPGASnapFlag, false, 0x01},
    };
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    for (const Case &c : cases) {
        rig.device->SetFPGAReg(69, c.before);
        (rig.camera.get()->*c.set)(c.on);
        EXPECT_EQ(rig.device->FPGAReg(69), c.after) << c.name;
    }
}

TEST(CameraModeRequests, ModeFlagFollowsAcceptedRequests) {
    CameraRig rig;
    EXPECT_FALSE(rig.camera->SendCMDAE());  // closed: no request, flag unchanged
    EXPECT_FALSE(rig.camera->bModeAE);
    ASSERT_TRUE(rig.Open());
    EXPECT_TRUE(rig.camera->SendCMDAE());
    EXPECT_TRUE(rig.camera->bModeAE);
    EXPECT_TRUE(rig.camera->SendCMDAF());
    EXPECT_FALSE(rig.camera->bModeAE);
    // The flag is false at this point, so a refused request that set it anyway would show.
    rig.device->FailRequest(kReqModeOn);
    EXPECT_FALSE(rig.camera->SendCMDAE());
    EXPECT_FALSE(rig.camera->bModeAE);
}

TEST(CameraDestruction, StopsTheRingThreadAfterItsOwnLine) {
    CameraRig rig;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.camera->InitCamera());
    // Capturing starts before the reset, because the lines examined are written by the
    // destructors.
    LogCapture log;
    rig.camera.reset();
    const std::vector<std::string> lines = log.Lines();
    auto find = [&](const std::string &text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    auto own = find("[CCameraBase::~CCameraBase]: ~CCameraBase");
    auto wait = find("[CirBuf::StopInstBufThr]: >> wait InsertBufThr exit");
    auto done = find("[CirBuf::StopInstBufThr]: << wait InsertBufThr exit");
    auto fx3 = find("~CCameraFX3");
    // These checks must precede the comparisons. A line that was never logged is found at the end
    // of the list, and a missing "~CCameraFX3" would then pass as coming last.
    ASSERT_NE(own, lines.end());
    ASSERT_NE(wait, lines.end());
    ASSERT_NE(done, lines.end());
    ASSERT_NE(fx3, lines.end());
    EXPECT_LT(own, wait);
    EXPECT_LT(wait, done);
    // The ring's insert thread has ended before the CCameraFX3 part of the object is torn down.
    EXPECT_LT(done, fx3);
}

}  // namespace
