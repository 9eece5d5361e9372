// The real provider over libusb, against cameras on an emulated usbfs bus (UsbfsBed): what a
// person who plugs a camera into a Linux machine gets, through the C interface.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/usb/LibusbProvider.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/api/RealBus.h"
#include "sim/SimBus.h"
#include "sim/SimFamilies.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"
#include "tests/support/LogCapture.h"
#include "tests/usbfs/UsbfsBed.h"

namespace orq::test::realbus {

namespace {

// The test pattern without the frame counter: every frame of a run shows the same pixels, so a
// frame through the real bus can be compared with one through the simulator directly.
class StillPattern final : public sim::PixelGenerator {
public:
    void FillRow(const sim::FrameInfo &frame, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        sim::FrameInfo still = frame;
        still.counter = 0;
        pattern_->FillRow(still, row, col, count, dst);
    }

private:
    std::shared_ptr<const sim::PixelGenerator> pattern_ = sim::MakePatternGenerator();
};

std::shared_ptr<sim::SimCamera> MakeCamera(uint16_t pid, const std::function<void(sim::SimCameraConfig &)> &edit = {}) {
    sim::SimCameraConfig config = sim::ConfigFor(pid);
    config.pixels = std::make_shared<StillPattern>();
    if (edit) edit(config);
    return sim::SimCamera::Create(std::move(config));
}

// The real provider, registered while it lives. As the library makes it, its cameras get none of
// the register values this build filled in; tests that run every design through it let them
// through, as the simulator does (the bed's cameras are simulated ones).
enum class FilledInValues { Refused, Taken };

usb::LibusbProvider::Options BusOptions(FilledInValues values) {
    usb::LibusbProvider::Options o = api::RealBusOptions();
    o.simulatedCameras = values == FilledInValues::Taken;
    return o;
}

struct RealBus {
    explicit RealBus(FilledInValues values = FilledInValues::Refused) : provider(BusOptions(values)) {
        usb::RegisterProvider(&provider);
    }
    ~RealBus() { usb::UnregisterProvider(&provider); }
    usb::LibusbProvider provider;
};

struct Found {
    int32_t id = -1;
    std::string name;
};

std::vector<Found> Enumerate() {
    std::vector<Found> out;
    const int32_t n = ORQGetNumOfConnectedCameras();
    for (int32_t i = 0; i < n; ++i) {
        ORQCameraInfo info{};
        if (ORQGetCameraProperty(&info, i) == Success) out.push_back({info.CameraID, info.Name});
    }
    return out;
}

// What one camera gives: a snap and two video frames of a small region.
struct Images {
    std::vector<uint8_t> snap;
    std::vector<std::vector<uint8_t>> video;
};

constexpr int kWidth = 320, kHeight = 240;
constexpr int32_t kExposureUs = 2000;

::testing::AssertionResult Capture(int32_t id, Images &out) {
    if (ORQOpenCamera(id) != Success) return ::testing::AssertionFailure() << "open";
    if (ORQInitCamera(id) != Success) return ::testing::AssertionFailure() << "init";
    if (ORQSetROIFormat(id, kWidth, kHeight, 1, RAW8) != Success) return ::testing::AssertionFailure() << "ROI";
    ORQSetControlValue(id, Exposure, kExposureUs, 0);
    std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight);
    bool snapped = false;
    for (int attempt = 0; attempt < 3 && !snapped; ++attempt) {
        if (ORQStartExposure(id, 0) != Success) return ::testing::AssertionFailure() << "start exposure";
        int32_t status = EXP_WORKING;
        WaitUntil([&] { return ORQGetExpStatus(id, &status) == Success && status != EXP_WORKING; }, 20000, 2);
        snapped = status == EXP_SUCCESS && ORQGetDataAfterExp(id, image.data(), static_cast<int32_t>(image.size())) == Success;
    }
    if (!snapped) return ::testing::AssertionFailure() << "no snap";
    out.snap = image;
    if (ORQStartVideoCapture(id) != Success) return ::testing::AssertionFailure() << "start video";
    for (int frame = 0; frame < 2; ++frame) {
        bool got = false;
        for (int tries = 0; tries < 20 && !got; ++tries)
            got = ORQGetVideoData(id, image.data(), static_cast<int32_t>(image.size()), 1000) == Success;
        if (!got) break;
        out.video.push_back(image);
    }
    ORQStopVideoCapture(id);
    if (out.video.size() != 2) return ::testing::AssertionFailure() << "video frames: " << out.video.size();
    return ::testing::AssertionSuccess();
}

int32_t IdOfName(const std::vector<Found> &found, const std::string &name) {
    for (const Found &f : found)
        if (f.name == name) return f.id;
    return -1;
}

std::string ReportedName(uint16_t pid) { return std::string(kMakerWord) + " " + FindProduct(pid)->model; }

class RealBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UsbfsBed::Available()) GTEST_SKIP() << "not under umockdev-wrapper";
    }
    TempUserFolders folders_;
};

}  // namespace

// One camera of each capture design, on the real bus: found once under its name, opened,
// initialised, and its snap and video frames are those the simulator gives directly.
struct DesignCase {
    const char *design;
    const char *className;
    bool usb3 = true;
};

class RealBusDesignTest : public RealBusTest, public ::testing::WithParamInterface<DesignCase> {};

TEST_P(RealBusDesignTest, EnumeratesOpensAndGivesTheSimulatorsFrames) {
    const DesignCase &c = GetParam();
    const uint16_t pid = ProductIdOfClass(c.className);
    ASSERT_NE(pid, 0) << c.className;
    const auto usb2 = [&](sim::SimCameraConfig &cfg) {
        if (!c.usb3) cfg.usb3Host = false;
    };

    Images direct;
    {
        sim::SimBus bus;
        auto cam = bus.Attach(std::shared_ptr<sim::SimCamera>(MakeCamera(pid, usb2)),
                              usb::InterfaceClassAt(sim::ModelTraitsFor(pid).interfaceClass < 0
                                                        ? usb::kInterfaceClassCount - 1
                                                        : sim::ModelTraitsFor(pid).interfaceClass));
        cam->SetFramePeriodUs(5000);
        const int32_t id = IdOfName(Enumerate(), ReportedName(pid));
        ASSERT_GE(id, 0);
        ASSERT_TRUE(Capture(id, direct));
        ORQCloseCamera(id);
    }

    UsbfsBed bed;
    RealBus real(FilledInValues::Taken);
    auto cam = MakeCamera(pid, usb2);
    cam->SetFramePeriodUs(5000);
    EmulatedDevice *dev = bed.PlugIn(cam, {.ports = {3}, .usb3 = c.usb3});
    ASSERT_NE(dev, nullptr);
    const std::vector<Found> found = Enumerate();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, ReportedName(pid));
    Images viaUsb;
    ASSERT_TRUE(Capture(found[0].id, viaUsb));
    EXPECT_TRUE(real.provider.EventThreadRunning());
    ORQCloseCamera(found[0].id);
    EXPECT_FALSE(real.provider.EventThreadRunning());  // joined with the last device
    EXPECT_EQ(viaUsb.snap, direct.snap);
    for (const auto &frame : viaUsb.video) EXPECT_EQ(frame, direct.video[0]);
    EXPECT_GT(bed.BulkUrbs(dev), 0u);
    EXPECT_EQ(bed.UnknownIoctls(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryDesign, RealBusDesignTest,
                         ::testing::Values(DesignCase{"timed", "CCameraK40MC"}, DesignCase{"colour12", "CCameraK34MC"},
                                           DesignCase{"sync", "CCameraK51MM_Pro"}, DesignCase{"trigger", "CCameraK22MM"},
                                           DesignCase{"reload", "CCameraK19MC"}, DesignCase{"cooled", "CCameraK06MC_Pro"},
                                           DesignCase{"direct", "CCameraK10MC"},
                                           DesignCase{"usb2own", "CCameraK07MC", false},
                                           DesignCase{"fx3own", "CCameraK07MC_S"}),
                         [](const auto &info) { return std::string(info.param.design); });

namespace {

// The device of one emulated camera reached straight through the provider, with the device
// object of the class its driver opens it on.
struct Direct {
    Direct() : dev(usb::DefaultInterfaceClass()) {}
    usb::UsbDevice dev;
};

// A camera that answers bulk reads with a counting byte stream in place of frames.
uint8_t StreamByte(uint64_t at) { return static_cast<uint8_t>((at * 7 + (at >> 16)) & 0xFF); }
UsbfsBed::ByteSource CountingStream() {
    return [](uint64_t offset, uint32_t bytes, uint8_t *dst) {
        for (uint32_t i = 0; i < bytes; ++i) dst[i] = StreamByte(offset + i);
    };
}

constexpr uint16_t kTimedPid = 0xF280;  // CCameraK40MC

// Takes the file-permission override of root away from this thread while it lives, so that a
// device node without access rights refuses to open as it would for a user.
class AsUser {
public:
    AsUser() {
        if (::geteuid() != 0) return;
        hdr_.version = _LINUX_CAPABILITY_VERSION_3;
        hdr_.pid = 0;
        if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
        __user_cap_data_struct dropped[2];
        std::memcpy(dropped, saved_, sizeof dropped);
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        active_ = ::syscall(SYS_capset, &hdr_, dropped) == 0;
    }
    ~AsUser() {
        if (active_) ::syscall(SYS_capset, &hdr_, saved_);
    }

private:
    __user_cap_header_struct hdr_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

}  // namespace

TEST_F(RealBusTest, TwoCamerasAtOnceEachWithItsIdentityAndFrames) {
    UsbfsBed bed;
    RealBus real(FilledInValues::Taken);
    auto timed = MakeCamera(kTimedPid);
    auto colour = MakeCamera(ProductIdOfClass("CCameraK34MC"));
    timed->SetFramePeriodUs(5000);
    colour->SetFramePeriodUs(5000);
    EmulatedDevice *a = bed.PlugIn(timed, {.ports = {1}});
    EmulatedDevice *b = bed.PlugIn(colour, {.ports = {4, 2}});  // behind a hub
    ASSERT_TRUE(a && b);

    // The identity of each: the node, and the bus and port chain its ID stays with.
    {
        Direct d;
        ASSERT_EQ(d.dev.DeviceCount(), 2);
        ASSERT_TRUE(d.dev.Open(0));
        EXPECT_EQ(d.dev.Identity().devicePath, bed.DevicePath(a));
        EXPECT_EQ(d.dev.Identity().locationInfo, "usb:1-1");
        EXPECT_TRUE(d.dev.Identity().realBus);
        ASSERT_TRUE(d.dev.Open(1));
        EXPECT_EQ(d.dev.Identity().devicePath, bed.DevicePath(b));
        EXPECT_EQ(d.dev.Identity().locationInfo, "usb:1-4.2");
        EXPECT_EQ(d.dev.ProductID(), ProductIdOfClass("CCameraK34MC"));
    }

    const std::vector<Found> found = Enumerate();
    ASSERT_EQ(found.size(), 2u);
    const int32_t idA = IdOfName(found, ReportedName(kTimedPid));
    const int32_t idB = IdOfName(found, ReportedName(ProductIdOfClass("CCameraK34MC")));
    ASSERT_TRUE(idA >= 0 && idB >= 0 && idA != idB);
    Images imagesA, imagesB;
    ASSERT_TRUE(Capture(idA, imagesA));
    ASSERT_EQ(ORQStartVideoCapture(idA), Success);  // A streams while B is opened and snaps
    ASSERT_TRUE(Capture(idB, imagesB));
    std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight);
    EXPECT_TRUE(WaitUntil([&] { return ORQGetVideoData(idA, image.data(), static_cast<int32_t>(image.size()), 500) == Success; }));
    EXPECT_EQ(image, imagesA.video[0]);
    EXPECT_NE(imagesA.snap, imagesB.snap);
    ORQStopVideoCapture(idA);
    ORQCloseCamera(idA);
    EXPECT_TRUE(real.provider.EventThreadRunning());  // B is still open
    ORQCloseCamera(idB);
    EXPECT_FALSE(real.provider.EventThreadRunning());
}

TEST_F(RealBusTest, CountsAreTakenAfreshAtEveryCall) {
    UsbfsBed bed;
    RealBus real;
    Direct d;
    EXPECT_EQ(d.dev.DeviceCount(), 0);
    EmulatedDevice *a = bed.PlugIn(MakeCamera(kTimedPid), {.ports = {2}});
    EXPECT_TRUE(WaitUntil([&] { return d.dev.DeviceCount() == 1; }));
    // Another vendor's device and a product outside the table are no cameras.
    bed.PlugIn(MakeCamera(kTimedPid), {.ports = {3}, .vendorId = 0x1234});
    bed.PlugIn(MakeCamera(kTimedPid), {.ports = {5}, .productId = 0xF00F});
    bed.PlugIn(MakeCamera(kTimedPid), {.ports = {6}});
    EXPECT_TRUE(WaitUntil([&] { return d.dev.DeviceCount() == 2; }));
    bed.Unplug(a);
    EXPECT_TRUE(WaitUntil([&] { return d.dev.DeviceCount() == 1; }));
    EXPECT_EQ(Enumerate().size(), 1u);
}

TEST_F(RealBusTest, UnpluggedDuringVideoReadsEndAndTheCameraCloses) {
    UsbfsBed bed;
    RealBus real(FilledInValues::Taken);
    auto cam = MakeCamera(kTimedPid);
    cam->SetFramePeriodUs(5000);
    EmulatedDevice *dev = bed.PlugIn(cam, {.ports = {2}});
    const std::vector<Found> found = Enumerate();
    ASSERT_EQ(found.size(), 1u);
    const int32_t id = found[0].id;
    ASSERT_EQ(ORQOpenCamera(id), Success);
    ASSERT_EQ(ORQInitCamera(id), Success);
    ASSERT_EQ(ORQSetROIFormat(id, kWidth, kHeight, 1, RAW8), Success);
    ASSERT_EQ(ORQSetControlValue(id, Exposure, kExposureUs, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(id), Success);
    std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight);
    ASSERT_TRUE(WaitUntil([&] { return ORQGetVideoData(id, image.data(), static_cast<int32_t>(image.size()), 500) == Success; }));

    bed.Unplug(dev);
    // Frames stop; the enumeration's re-check finds the camera silent and closes it.
    EXPECT_TRUE(WaitUntil([&] { return ORQGetVideoData(id, image.data(), static_cast<int32_t>(image.size()), 100) != Success; }));
    EXPECT_EQ(Enumerate().size(), 0u);
    // The device is gone from the enumeration, so its ID is unbound.
    EXPECT_EQ(ORQGetVideoData(id, image.data(), static_cast<int32_t>(image.size()), 100), BadCameraID);
    EXPECT_FALSE(real.provider.EventThreadRunning());
}

// A device this process holds open is passed by when another object scans the bus (a second
// camera looking for its own opens device after device), not opened and claimed a second time.
TEST_F(RealBusTest, ADeviceOpenHereIsPassedByNotOpenedAgain) {
    UsbfsBed bed;
    RealBus real;
    bed.PlugIn(MakeCamera(kTimedPid), {.ports = {2}});
    Direct a, b;
    ASSERT_TRUE(WaitUntil([&] { return a.dev.DeviceCount() == 1; }));
    ASSERT_TRUE(a.dev.Open(0));
    EXPECT_FALSE(b.dev.Open(0));
    a.dev.Close();
    EXPECT_TRUE(b.dev.Open(0));
}

// A camera that leaves the bus on a re-enumeration (as after a firmware load) and comes back on
// the same port chain with another address and product ID is found again there, not on another
// port where a camera of that product ID appeared meanwhile.
TEST_F(RealBusTest, ReEnumerateFindsTheCameraAgainOnItsPortChain) {
    UsbfsBed bed;
    RealBus real;
    const uint16_t otherPid = ProductIdOfClass("CCameraK41MC_DDR");
    ASSERT_NE(otherPid, 0);
    ASSERT_NE(otherPid, kTimedPid);
    EmulatedDevice *first = bed.PlugIn(MakeCamera(kTimedPid), {.ports = {4, 2}});
    Direct d;
    ASSERT_TRUE(WaitUntil([&] { return d.dev.DeviceCount() == 1; }));
    ASSERT_TRUE(d.dev.Open(0));
    const usb::DeviceIdentity before = d.dev.Identity();
    EXPECT_NE(before.locationInfo.find("usb:1-4.2"), std::string::npos) << before.locationInfo;

    bed.Unplug(first);
    EmulatedDevice *decoy = bed.PlugIn(MakeCamera(otherPid), {.ports = {1}});
    EmulatedDevice *back = bed.PlugIn(MakeCamera(otherPid), {.ports = {4, 2}});
    bed.SetBulkSource(back, CountingStream());
    ASSERT_TRUE(d.dev.ReEnumerate());

    const usb::DeviceIdentity &after = d.dev.Identity();
    EXPECT_EQ(after.productId, otherPid);
    EXPECT_EQ(d.dev.ProductID(), otherPid);
    EXPECT_EQ(after.locationInfo, before.locationInfo);
    EXPECT_EQ(after.devicePath, bed.DevicePath(back));
    EXPECT_NE(after.devicePath, before.devicePath);
    // Reads now go to the camera that came back.
    std::vector<uint8_t> buffer(4096);
    usb::BulkRead *r = d.dev.BulkIn()->BeginRead(buffer.data(), 4096);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(d.dev.BulkIn()->WaitRead(r, Deadline(10000)));
    int32_t bytes = 0;
    EXPECT_TRUE(d.dev.BulkIn()->FinishRead(r, bytes));
    EXPECT_EQ(bytes, 4096);
    EXPECT_GT(bed.BulkUrbs(back), 0u);
    EXPECT_EQ(bed.BulkUrbs(decoy), 0u);
    d.dev.Close();
    EXPECT_EQ(bed.UnknownIoctls(), std::vector<std::string>{});
}

TEST_F(RealBusTest, AFailingControlTransferAnswersFalseAndIsLoggedOnce) {
    UsbfsBed bed;
    RealBus real;
    auto cam = MakeCamera(kTimedPid);
    bed.PlugIn(cam, {.ports = {2}});
    LogCapture log;
    Direct d;
    ASSERT_TRUE(d.dev.Open(0));
    uint8_t reply[2] = {};
    int32_t length = 2;
    cam->FailControlRequests(2, 0xAD);
    for (int i = 0; i < 2; ++i) {
        length = 2;
        EXPECT_FALSE(d.dev.Control()->VendorRequest(usb::Direction::In, 0xAD, 0, 0, reply, length, 500));
    }
    length = 2;
    EXPECT_TRUE(d.dev.Control()->VendorRequest(usb::Direction::In, 0xAD, 0, 0, reply, length, 500));
    EXPECT_EQ(length, 2);
    EXPECT_EQ(reply[0], 'V');
    size_t lines = 0;
    for (const std::string &l : log.Lines()) lines += l.find("control transfer 0xAD in failed") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

TEST_F(RealBusTest, ADeviceWithoutPermissionIsLoggedOnceWithTheUdevHint) {
    UsbfsBed bed;
    RealBus real;
    EmulatedDevice *dev = bed.PlugIn(MakeCamera(kTimedPid), {.ports = {2}});
    bed.DenyAccess(dev);
    LogCapture log(false);
    AsUser user;
    const auto hints = [&] {
        size_t lines = 0;
        for (const std::string &l : log.Lines())
            lines += l.find("no permission to open " + bed.DevicePath(dev)) != std::string::npos &&
                     l.find("udev rule") != std::string::npos;
        return lines;
    };
    EXPECT_EQ(Enumerate().size(), 0u);  // the log is off: the hint is not given yet
    EXPECT_EQ(hints(), 0u);
    LogSetEnabled(true);
    EXPECT_EQ(Enumerate().size(), 0u);
    EXPECT_EQ(Enumerate().size(), 0u);
    EXPECT_EQ(hints(), 1u);
}

// Bulk reads straight through the provider, from a device that streams counted bytes.
class RealBusReadTest : public RealBusTest {
protected:
    void SetUp() override {
        RealBusTest::SetUp();
        if (IsSkipped()) return;
        bed_ = std::make_unique<UsbfsBed>();
        real_ = std::make_unique<RealBus>();
        dev_ = bed_->PlugIn(MakeCamera(kTimedPid), {.ports = {2}});
        ASSERT_TRUE(dev_);
        ASSERT_TRUE(d_.dev.Open(0));
        ep_ = d_.dev.BulkIn();
    }
    void TearDown() override {
        d_.dev.Close();
        real_.reset();
        bed_.reset();
    }
    // One read begun, waited for and finished: its success, LastError and bytes.
    struct Outcome {
        bool ok = false;
        uint32_t error = 0;
        int32_t bytes = -1;
    };
    Outcome Read(uint8_t *buffer, int32_t length) {
        Outcome o;
        usb::BulkRead *r = ep_->BeginRead(buffer, length);
        if (!r) return {false, ep_->LastError(), 0};
        EXPECT_TRUE(ep_->WaitRead(r, Deadline(20000)));
        o.ok = ep_->FinishRead(r, o.bytes);
        o.error = ep_->LastError();
        return o;
    }
    // A read that is still pending after a short wait, cancelled and collected: aborted, empty.
    void ExpectPendingThenCancelled(uint8_t *buffer, int32_t length) {
        usb::BulkRead *r = ep_->BeginRead(buffer, length);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(ep_->WaitRead(r, 20));
        EXPECT_EQ(ep_->LastError(), usb::kErrorIoPending);
        EXPECT_TRUE(ep_->CancelRead(r));
        int32_t bytes = -1;
        EXPECT_FALSE(ep_->FinishRead(r, bytes));
        EXPECT_EQ(ep_->LastError(), usb::kErrorOperationAborted);
        EXPECT_EQ(bytes, 0);
    }
    static ::testing::AssertionResult Streamed(const std::vector<uint8_t> &buffer, size_t count, uint64_t from) {
        for (size_t i = 0; i < count; i += 997)
            if (buffer[i] != StreamByte(from + i)) return ::testing::AssertionFailure() << "byte " << i;
        if (count && buffer[count - 1] != StreamByte(from + count - 1)) return ::testing::AssertionFailure() << "last byte";
        return ::testing::AssertionSuccess();
    }
    std::unique_ptr<UsbfsBed> bed_;
    std::unique_ptr<RealBus> real_;
    EmulatedDevice *dev_ = nullptr;
    Direct d_;
    usb::BulkInEndpoint *ep_ = nullptr;
};

TEST_F(RealBusReadTest, AReadAboveTheUsbfsLimitIsSplitAndKeptWithinIt) {
    bed_->SetBulkSource(dev_, CountingStream());
    const int32_t length = 40 << 20;
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    usb::BulkRead *r = ep_->BeginRead(buffer.data(), length);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(ep_->WaitRead(r, Deadline(20000)));
    int32_t bytes = 0;
    ASSERT_TRUE(ep_->FinishRead(r, bytes));
    EXPECT_EQ(bytes, length);
    EXPECT_EQ(bed_->RefusedForMemory(), 0u);
    EXPECT_LE(bed_->PeakQueued(), usb::LibusbProvider::kDefaultQueueBudget);
    EXPECT_EQ(bed_->BulkUrbs(dev_), static_cast<uint64_t>(length / usb::LibusbProvider::kDefaultXferSize));
    for (size_t i = 0; i < buffer.size(); i += 4093) ASSERT_EQ(buffer[i], StreamByte(i)) << i;
}

// A read that fits one transfer is one, whatever the transfer size: the kernel ends it at the
// device's short packet, so nothing of the next transfer can land in it.
TEST_F(RealBusReadTest, AReadThatFitsOneTransferIsOneWhateverTheTransferSize) {
    bed_->SetBulkSource(dev_, CountingStream());
    ep_->SetXferSize(64 << 10);
    bed_->HoldBulk(dev_, true);
    std::vector<uint8_t> buffer(1 << 20);
    usb::BulkRead *r = ep_->BeginRead(buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bed_->BulkUrbLengths(dev_), std::vector<uint32_t>{1u << 20});
    EXPECT_FALSE(ep_->WaitRead(r, 0));
    bed_->HoldBulk(dev_, false);
    ASSERT_TRUE(ep_->WaitRead(r, Deadline(20000)));
    int32_t bytes = 0;
    ASSERT_TRUE(ep_->FinishRead(r, bytes));
    EXPECT_EQ(bytes, 1 << 20);
    EXPECT_EQ(ep_->XferSize(), 64u << 10);
    EXPECT_TRUE(Streamed(buffer, buffer.size(), 0));
}

// A longer read is split at the transfer size, in whole packets of the endpoint (a part ending
// inside a packet would take the device's full packet as an overflow).
TEST_F(RealBusReadTest, ALongerReadIsSplitIntoWholePackets) {
    bed_->SetBulkSource(dev_, CountingStream());
    ep_->SetXferSize(100000);
    std::vector<uint8_t> buffer(3 << 20);
    const Outcome o = Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, 3 << 20);
    const std::vector<uint32_t> lengths = bed_->BulkUrbLengths(dev_);
    ASSERT_GT(lengths.size(), 1u);
    uint64_t total = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        total += lengths[i];
        if (i + 1 < lengths.size()) {
            EXPECT_EQ(lengths[i], 97u * 1024) << i;  // SuperSpeed: 1024-byte packets
        }
    }
    EXPECT_EQ(total, buffer.size());
    EXPECT_TRUE(Streamed(buffer, buffer.size(), 0));
}

// The device ends a transfer early (a short or a zero-length packet): the read reports what it
// got, and the next read goes on exactly where the device went on, also when the read was split
// and its later parts had already received the head of the next transfer.
struct ShortCase {
    const char *name;
    int32_t readBytes;
    uint32_t firstTransfer;  // bytes of the device's first transfer
};

class RealBusShortReadTest : public RealBusReadTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(RealBusShortReadTest, TheReadEndsThereAndTheNextOneGoesOnWhereTheDeviceDid) {
    const ShortCase &c = GetParam();
    bed_->SetBulkSource(dev_, CountingStream());
    ep_->SetXferSize(64 << 10);
    std::vector<uint8_t> first(static_cast<size_t>(c.readBytes)), second(first.size());
    bed_->HoldBulk(dev_, true);  // every part in flight has the device's bytes at once
    usb::BulkRead *r = ep_->BeginRead(first.data(), c.readBytes);
    ASSERT_NE(r, nullptr);
    bed_->ShortTransfers(dev_, {c.firstTransfer});
    bed_->HoldBulk(dev_, false);
    ASSERT_TRUE(ep_->WaitRead(r, Deadline(20000)));
    int32_t bytes = -1;
    EXPECT_TRUE(ep_->FinishRead(r, bytes));
    EXPECT_EQ(bytes, static_cast<int32_t>(c.firstTransfer));
    EXPECT_TRUE(Streamed(first, c.firstTransfer, 0));

    const Outcome o = Read(second.data(), c.readBytes);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, c.readBytes);
    EXPECT_TRUE(Streamed(second, second.size(), c.firstTransfer));
}

INSTANTIATE_TEST_SUITE_P(
    FirstTransfer, RealBusShortReadTest,
    ::testing::Values(ShortCase{"ShortInOneTransfer", 1 << 20, 1000}, ShortCase{"EmptyInOneTransfer", 1 << 20, 0},
                      ShortCase{"ShortInASplitRead", 8 << 20, 1000}, ShortCase{"EmptyInASplitRead", 8 << 20, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Other programs hold the machine's usbfs memory for a moment: refused submits wait for the
// transfers in flight and are made again, and the read completes whole.
TEST_F(RealBusReadTest, SubmitsRefusedForMemoryWaitForTheTransfersInFlight) {
    bed_->SetBulkSource(dev_, CountingStream());
    std::vector<uint8_t> buffer(8 << 20);
    bed_->RefuseSubmits(3, 2);
    const Outcome o = Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, 8 << 20);
    EXPECT_EQ(bed_->RefusedForMemory(), 2u);
    EXPECT_TRUE(Streamed(buffer, buffer.size(), 0));
}

TEST_F(RealBusReadTest, AKernelShortOfMemoryFailsTheReadCleanlyWithTheHint) {
    bed_->SetBulkSource(dev_, CountingStream());
    bed_->SetUsbfsMemory(512 << 10);  // not one transfer fits: nothing at all can be submitted
    LogCapture log;
    std::vector<uint8_t> buffer(8 << 20);
    usb::BulkRead *r = ep_->BeginRead(buffer.data(), static_cast<int32_t>(buffer.size()));
    int32_t bytes = 0;
    if (r) {
        ASSERT_TRUE(ep_->WaitRead(r, Deadline(20000)));
        EXPECT_FALSE(ep_->FinishRead(r, bytes));
    }
    EXPECT_EQ(ep_->LastError(), usb::kErrorNotEnoughMemory);
    EXPECT_GT(bed_->RefusedForMemory(), 0u);
    EXPECT_TRUE(log.Contains("/sys/module/usbcore/parameters/usbfs_memory_mb"));
    // Within the limit the endpoint reads again.
    bed_->SetUsbfsMemory(16 << 20);
    r = ep_->BeginRead(buffer.data(), 1 << 20);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(ep_->WaitRead(r, Deadline(20000)));
    EXPECT_TRUE(ep_->FinishRead(r, bytes));
}

TEST_F(RealBusReadTest, PendingCancelledAbortedAndGoneReadsAnswerTheirCodes) {
    // The camera streams nothing: reads stay pending.
    std::vector<uint8_t> buffer(4096);
    ExpectPendingThenCancelled(buffer.data(), 4096);
    int32_t bytes = -1;

    usb::BulkRead *a = ep_->BeginRead(buffer.data(), 1024);
    usb::BulkRead *b = ep_->BeginRead(buffer.data() + 1024, 1024);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(ep_->Abort());
    EXPECT_TRUE(ep_->WaitRead(a, 0));
    EXPECT_EQ(ep_->LastError(), usb::kErrorOperationAborted);
    EXPECT_FALSE(ep_->CancelRead(b));  // already done
    EXPECT_EQ(ep_->LastError(), usb::kErrorNotFound);
    EXPECT_FALSE(ep_->FinishRead(a, bytes));
    EXPECT_FALSE(ep_->FinishRead(b, bytes));

    EXPECT_TRUE(ep_->Reset());
    EXPECT_EQ(bed_->ClearHalts(dev_), 1u);
    EXPECT_TRUE(d_.dev.Reset());
    EXPECT_EQ(bed_->PortResets(dev_), 1u);
    // After the reset libusb claims the interface again as the kernel lets it (disconnect-and-claim).
    EXPECT_EQ(bed_->UnknownIoctls(), std::vector<std::string>{});

    usb::BulkRead *g = ep_->BeginRead(buffer.data(), 4096);
    ASSERT_NE(g, nullptr);
    bed_->Unplug(dev_);
    ASSERT_TRUE(ep_->WaitRead(g, Deadline(10000)));
    EXPECT_EQ(ep_->LastError(), usb::kErrorDeviceGone);
    EXPECT_FALSE(ep_->FinishRead(g, bytes));
    EXPECT_EQ(ep_->BeginRead(buffer.data(), 4096), nullptr);
    EXPECT_EQ(ep_->LastError(), usb::kErrorDeviceGone);
    int32_t length = 2;
    uint8_t reply[2];
    EXPECT_FALSE(d_.dev.Control()->VendorRequest(usb::Direction::In, 0xAD, 0, 0, reply, length, 500));
}

// A stalled endpoint is cleared by the provider before the read reports, so the next read works
// without the engine's port reset; the status is logged by name.
TEST_F(RealBusReadTest, AStalledEndpointIsClearedBeforeTheReadReports) {
    bed_->SetBulkSource(dev_, CountingStream());
    LogCapture log;
    bed_->HaltBulk(dev_);
    std::vector<uint8_t> buffer(4096);
    usb::BulkRead *r = ep_->BeginRead(buffer.data(), 4096);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(ep_->WaitRead(r, Deadline(10000)));
    EXPECT_EQ(ep_->LastError(), usb::kErrorGenFailure);
    EXPECT_EQ(bed_->ClearHalts(dev_), 1u);
    int32_t bytes = -1;
    EXPECT_FALSE(ep_->FinishRead(r, bytes));
    EXPECT_TRUE(log.Contains("LIBUSB_TRANSFER_STALL"));
    const Outcome o = Read(buffer.data(), 4096);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, 4096);
    EXPECT_EQ(bed_->PortResets(dev_), 0u);
}

// The host sees the device vanish in the middle of a transfer (a protocol error) a moment before
// the hub reports it gone: the read reports the device gone, not a bus failure.
TEST_F(RealBusReadTest, AReadEndedByTheDeviceLeavingReportsItGone) {
    bed_->SetBulkSource(dev_, CountingStream());
    bed_->HoldBulk(dev_, true);
    std::vector<uint8_t> buffer(4096);
    usb::BulkRead *r = ep_->BeginRead(buffer.data(), 4096);
    ASSERT_NE(r, nullptr);
    bed_->Unplug(dev_, true);
    ASSERT_TRUE(ep_->WaitRead(r, Deadline(10000)));
    EXPECT_EQ(ep_->LastError(), usb::kErrorDeviceGone);
    int32_t bytes = -1;
    EXPECT_FALSE(ep_->FinishRead(r, bytes));
    EXPECT_EQ(ep_->LastError(), usb::kErrorDeviceGone);
}

// A port reset ends the reads in flight, but they stay the caller's until it finishes them.
TEST_F(RealBusReadTest, APortResetEndsReadsButLeavesThemToTheCaller) {
    std::vector<uint8_t> buffer(4096);
    usb::BulkRead *r = ep_->BeginRead(buffer.data(), 4096);  // the camera streams nothing
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(d_.dev.Reset());
    ASSERT_TRUE(ep_->WaitRead(r, 0));
    EXPECT_EQ(ep_->LastError(), usb::kErrorOperationAborted);
    int32_t bytes = -1;
    EXPECT_FALSE(ep_->FinishRead(r, bytes));
    EXPECT_EQ(ep_->LastError(), usb::kErrorOperationAborted);
    EXPECT_EQ(bytes, 0);
}

// A slow device: a read whose wait timed out is cancelled and collected; nothing arrives in its
// buffer afterwards, and the device's bytes go to the read queued next.
TEST_F(RealBusReadTest, ATimedOutReadIsCancelledAndTheNextReadGetsTheDevicesBytes) {
    bed_->SetBulkSource(dev_, CountingStream());
    bed_->SetBulkDelay(dev_, 2000);
    std::vector<uint8_t> buffer(4096, 0xEE);
    ExpectPendingThenCancelled(buffer.data(), 4096);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0xEE));
    bed_->SetBulkDelay(dev_, 20);
    const Outcome o = Read(buffer.data(), 4096);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, 4096);
    EXPECT_TRUE(Streamed(buffer, buffer.size(), 0));
}

// A control request the device never answers ends at its time-out, and the next one is answered.
TEST_F(RealBusReadTest, AControlRequestNeverAnsweredEndsAtItsTimeOut) {
    bed_->SilenceControl(dev_, true);
    uint8_t reply[2] = {};
    int32_t length = 2;
    EXPECT_FALSE(d_.dev.Control()->VendorRequest(usb::Direction::In, 0xAD, 0, 0, reply, length, 100));
    bed_->SilenceControl(dev_, false);
    length = 2;
    EXPECT_TRUE(d_.dev.Control()->VendorRequest(usb::Direction::In, 0xAD, 0, 0, reply, length, 500));
    EXPECT_EQ(length, 2);
}

namespace {

// A provider of its own, as another program on the machine has.
usb::LibusbProvider::Options OwnOptions(uint32_t collectLimitMs = usb::LibusbProvider::kDefaultCollectLimitMs) {
    usb::LibusbProvider::Options o = api::RealBusOptions();
    o.collectLimitMs = collectLimitMs;
    return o;
}

}  // namespace

// The device's claims go to one open file at a time: a second program finds the camera busy
// until the first closes it, and a kernel driver bound to the interface steps aside for the camera
// and comes back after it.
TEST_F(RealBusTest, AClaimedDeviceIsBusyForOthersAndAKernelDriverStepsAside) {
    UsbfsBed bed;
    EmulatedDevice *dev = bed.PlugIn(MakeCamera(kTimedPid), {.ports = {2}});
    bed.BindKernelDriver(dev);
    usb::LibusbProvider first(OwnOptions()), second(OwnOptions());
    auto a = first.OpenDevice(usb::DefaultInterfaceClass(), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(bed.KernelDriverBound(dev));
    EXPECT_EQ(second.OpenDevice(usb::DefaultInterfaceClass(), 0), nullptr);
    a.reset();
    EXPECT_TRUE(bed.KernelDriverBound(dev));
    EXPECT_NE(second.OpenDevice(usb::DefaultInterfaceClass(), 0), nullptr);
    EXPECT_EQ(bed.UnknownIoctls(), std::vector<std::string>{});
}

// The bulk-in endpoint lives in an alternate setting of its own: it is selected at open and again
// after a port reset.
TEST_F(RealBusTest, TheBulkInEndpointsAlternateSettingIsSelected) {
    UsbfsBed bed;
    EmulatedDevice *dev = bed.PlugIn(MakeCamera(kTimedPid), {.ports = {2}, .bulkInAltSetting = 1});
    bed.SetBulkSource(dev, CountingStream());
    usb::LibusbProvider provider(OwnOptions());
    auto conn = provider.OpenDevice(usb::DefaultInterfaceClass(), 0);
    ASSERT_NE(conn, nullptr);
    std::vector<uint8_t> buffer(4096);
    for (int round = 0; round < 2; ++round) {
        usb::BulkRead *r = conn->BulkIn().BeginRead(buffer.data(), 4096);
        ASSERT_NE(r, nullptr) << round;
        ASSERT_TRUE(conn->BulkIn().WaitRead(r, Deadline(10000)));
        int32_t bytes = 0;
        EXPECT_TRUE(conn->BulkIn().FinishRead(r, bytes));
        EXPECT_EQ(bytes, 4096);
        if (round == 0) {
            EXPECT_TRUE(conn->Reset());
        }
    }
}

// A read the kernel never gives back (a host controller that cannot take a transfer back) is
// left to it when the device closes: the close ends, and no callback reaches the closed endpoint.
TEST_F(RealBusTest, AReadTheKernelKeepsIsLeftToItWhenTheDeviceCloses) {
    UsbfsBed bed;
    EmulatedDevice *dev = bed.PlugIn(MakeCamera(kTimedPid), {.ports = {2}});
    bed.SetBulkSource(dev, CountingStream());
    bed.HoldBulk(dev, true);
    bed.IgnoreDiscards(dev, true);
    LogCapture log;
    usb::LibusbProvider provider(OwnOptions(200));
    auto conn = provider.OpenDevice(usb::DefaultInterfaceClass(), 0);
    ASSERT_NE(conn, nullptr);
    std::vector<uint8_t> buffer(4096);
    ASSERT_NE(conn->BulkIn().BeginRead(buffer.data(), 4096), nullptr);
    conn.reset();
    EXPECT_TRUE(log.Contains("left to it"));
    EXPECT_FALSE(provider.EventThreadRunning());
}

// A firmware-era camera that reports an old firmware: on the real bus nothing of this build's
// firmware reaches it (no RAM load 0xA0, no EEPROM page write 0xA9 out), and it opens with the
// firmware it has.
class RealBusFirmwareTest : public RealBusTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(RealBusFirmwareTest, AnOldFirmwareIsKeptAndTheCameraOpens) {
    const uint16_t pid = ProductIdOfClass(GetParam());
    UsbfsBed bed;
    RealBus real;
    auto cam = MakeCamera(pid, [](sim::SimCameraConfig &c) {
        c.usb3Host = false;
        c.firmwareLetter = 'V';
        c.firmwareVersion = 0;  // older than every class needs
    });
    bed.PlugIn(cam, {.ports = {2}, .usb3 = false});
    LogCapture log;
    const std::vector<Found> found = Enumerate();
    ASSERT_EQ(found.size(), 1u);
    cam->ClearRequestLog();
    ASSERT_EQ(ORQOpenCamera(found[0].id), Success);
    for (const sim::ControlRecord &r : cam->RequestLog()) {
        EXPECT_NE(r.request, 0xA0) << "RAM load";
        EXPECT_FALSE(r.request == 0xA9 && r.direction == usb::Direction::Out && !r.data.empty()) << "EEPROM write";
    }
    EXPECT_EQ(cam->Stats().reEnumerations, 0u);
    EXPECT_TRUE(log.Contains("this build carries no firmware image"));
    EXPECT_EQ(ORQCloseCamera(found[0].id), Success);
}

INSTANTIATE_TEST_SUITE_P(FirmwareEra, RealBusFirmwareTest,
                         ::testing::Values("CCameraK03MC", "CCameraK07MC", "CCameraK07MM", "CCameraK09MM"));

// A model whose driver would send register values this build filled in is refused at
// ORQInitCamera on the real bus: nothing of the initialisation reaches the camera, the heater is
// not switched on, and one log line names what is missing. A model without any initialises.
struct FilledInCase {
    const char *className;
    const char *missing;  // empty: the model initialises
    bool usb3 = true;
};

class RealBusFilledInTest : public RealBusTest, public ::testing::WithParamInterface<FilledInCase> {};

TEST_P(RealBusFilledInTest, AModelWithValuesOfOursIsRefusedAtInitAndSendsNone) {
    const FilledInCase &c = GetParam();
    const uint16_t pid = ProductIdOfClass(c.className);
    ASSERT_NE(pid, 0) << c.className;
    UsbfsBed bed;
    RealBus real;
    auto cam = MakeCamera(pid, [&](sim::SimCameraConfig &cfg) {
        if (!c.usb3) cfg.usb3Host = false;
    });
    bed.PlugIn(cam, {.ports = {2}, .usb3 = c.usb3});
    const std::vector<Found> found = Enumerate();
    ASSERT_EQ(found.size(), 1u);
    const int32_t id = found[0].id;
    ASSERT_EQ(ORQOpenCamera(id), Success);
    LogCapture log;
    cam->ClearRequestLog();
    const size_t writesBefore = cam->WriteTrace().size();

    if (c.missing[0] == '\0') {
        EXPECT_EQ(ORQInitCamera(id), Success);
        EXPECT_GT(cam->WriteTrace().size(), writesBefore);
        EXPECT_FALSE(log.Contains("on a real bus: this build has no real"));
    } else {
        EXPECT_EQ(ORQInitCamera(id), OperationFailed);
        EXPECT_EQ(ORQInitCamera(id), OperationFailed);  // each try is refused alike
        // The anti-dew heater stays off, where the model has one.
        ORQSetControlValue(id, AntiDewHeater, 1, 0);
        EXPECT_EQ(cam->WriteTrace().size(), writesBefore);
        for (const sim::ControlRecord &r : cam->RequestLog())
            EXPECT_EQ(r.direction, usb::Direction::In) << "request 0x" << std::hex << int{r.request} << " sent";
        const std::string line = ReportedName(pid) + " on a real bus: this build has no real " + c.missing +
                                 " for it, so it is not initialised";
        size_t lines = 0;
        for (const std::string &l : log.Lines()) lines += l.find(line) != std::string::npos;
        EXPECT_EQ(lines, 2u) << line;  // one per refused call
        EXPECT_EQ(cam->FpgaRegister(42), 0);
    }
    EXPECT_EQ(ORQCloseCamera(id), Success);
}

INSTANTIATE_TEST_SUITE_P(
    Models, RealBusFilledInTest,
    ::testing::Values(FilledInCase{"CCameraK40MC", "sensor start-up table"},
                      FilledInCase{"CCameraK27MM_Pro", "anti-dew heater enable value"},
                      FilledInCase{"CCameraK51MM_Pro", "sensor start-up table, sensor mode tables, anti-dew heater enable value"},
                      FilledInCase{"CCameraK18MC",
                                   "sensor start-up table, readout timing tables, register of one long-exposure high byte"},
                      FilledInCase{"CCameraK07MC", "sensor sequencer words", false},
                      FilledInCase{"CCameraK07MC_S", "sensor sequencer words, fixed start-up rows"},
                      FilledInCase{"CCameraK35MC", "sensor start-up table"},
                      FilledInCase{"CCameraK06MC_Pro", ""}, FilledInCase{"CCameraK52MM", ""},
                      FilledInCase{"CCameraK26MC", ""}, FilledInCase{"CCameraK26MC_Pro", ""},
                      FilledInCase{"CCameraK10MC", ""}),
    [](const auto &info) { return std::string(info.param.className); });

}  // namespace orq::test::realbus
