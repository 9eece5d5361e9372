#include "sdk/models/ownframe/Usb2Opening.h"

#include "platform/Platform.h"
#include "platform/usb/UsbDevice.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/Log.h"
#include "sdk/usb/CCameraFX3.h"

namespace orq::ownframe {

namespace {

// A controller that was port-cycled needs this long before it is back on the bus.
constexpr uint32_t kReEnumerateSettleMs = 1000;
constexpr uint8_t kBootMark = 0xC2, kBootConfig = 0x01;
constexpr uint16_t kCpuControl = 0xE600;

// Our own boot image: the header (vendor, product and device ID, configuration byte), five load
// records of filler code spread over the controller's program RAM, and the end record that writes
// 0 to the CPU control register. The device ID's low byte carries the firmware version the image
// reports once it runs. The record bytes are a fixed pseudo-random sequence of our own.
template <size_t N>
constexpr std::array<uint8_t, N> MakeImage(uint16_t pid, uint8_t version, uint32_t seed) {
    static_assert(N > kImageHeader + kImageRecords * kRecordHead + kEndRecordBytes + kImageRecords);
    std::array<uint8_t, N> img{};
    size_t at = 0;
    const auto put = [&](uint8_t b) { img[at++] = b; };
    put(kBootMark);
    put(static_cast<uint8_t>(kVendorID & 0xFF));
    put(static_cast<uint8_t>(kVendorID >> 8));
    put(static_cast<uint8_t>(pid & 0xFF));
    put(static_cast<uint8_t>(pid >> 8));
    put(version);
    put(0);
    put(kBootConfig);
    const size_t data = N - kImageHeader - kImageRecords * kRecordHead - kEndRecordBytes;
    uint32_t x = seed;
    uint16_t address = 0;
    for (size_t r = 0; r < kImageRecords; ++r) {
        const size_t len = data / kImageRecords + (r < data % kImageRecords ? 1 : 0);
        put(static_cast<uint8_t>(len >> 8));
        put(static_cast<uint8_t>(len & 0xFF));
        put(static_cast<uint8_t>(address >> 8));
        put(static_cast<uint8_t>(address & 0xFF));
        for (size_t i = 0; i < len; ++i) {
            x = x * 1664525u + 1013904223u;
            put(static_cast<uint8_t>(x >> 24));
        }
        address = static_cast<uint16_t>(address + len + 0x100);  // records do not touch
    }
    for (uint8_t b : {uint8_t{0x80}, uint8_t{0x01}, static_cast<uint8_t>(kCpuControl >> 8),
                      static_cast<uint8_t>(kCpuControl & 0xFF), uint8_t{0x00}})
        put(b);
    return img;
}

// Versions the images report: 1 for the families that need 0x10, 3 for those that need 0x30.
// FILLED-IN-DEVICE-DATA: none of these four images is a camera's firmware; they never reach a
// camera on a real bus (OpenUsb2Camera, CCameraFX3::WriteEEPROM and LoadFirmwareToRAM refuse it).
constexpr auto kK03Image = MakeImage<kImageK03MC>(0xF030, 1, 0x03A1u);
constexpr auto kK07MCImage = MakeImage<kImageK07MC>(0xF070, 3, 0x07C1u);
constexpr auto kK07MMImage = MakeImage<kImageK07MM>(0xF073, 3, 0x07D1u);
constexpr auto kK09Image = MakeImage<kImageK09MM>(0xF090, 1, 0x09E1u);

// Interface classes counted from 0 (the first of the ten enumeration tries is 0).
const Usb2Opening kOpenings[] = {
    {.className = "CCameraK01MC", .interfaceClass = 5, .openAtOnce = true,
     .pids = {0xF010}, .pidCount = 1, .names = {}, .firmwareThreshold = 0, .image = {}},
    {.className = "CCameraK04MC", .interfaceClass = 3, .openAtOnce = true,
     .pids = {0xF040, 0xF042, 0xF043}, .pidCount = 3, .names = {nullptr, "QVX ORQK04MC-A", "QVX ORQK04MC-B"},
     .firmwareThreshold = 0, .image = {}},
    {.className = "CCameraK04MM", .interfaceClass = 4, .openAtOnce = true,
     .pids = {0xF041, 0xF044, 0xF045}, .pidCount = 3, .names = {nullptr, "QVX ORQK04MM-A", "QVX ORQK04MM-B"},
     .firmwareThreshold = 0, .image = {}},
    {.className = "CCameraK03MC", .interfaceClass = 6, .openAtOnce = true,
     .pids = {0xF030, 0xF031, 0xF032}, .pidCount = 3, .names = {nullptr, "QVX ORQK03MC-A", "QVX ORQK03MC-B"},
     .firmwareThreshold = 0x10, .image = kK03Image},
    {.className = "CCameraK07MC", .interfaceClass = 1, .openAtOnce = false,
     .pids = {0xF070}, .pidCount = 1, .names = {}, .firmwareThreshold = 0x30, .image = kK07MCImage},
    {.className = "CCameraK07MM", .interfaceClass = 0, .openAtOnce = false,
     .pids = {0xF073}, .pidCount = 1, .names = {}, .firmwareThreshold = 0x30, .image = kK07MMImage},
    {.className = "CCameraK09MM", .interfaceClass = 2, .openAtOnce = false,
     .pids = {0xF090}, .pidCount = 1, .names = {}, .firmwareThreshold = 0x10, .image = kK09Image},
};

const bool kClassesRegistered = [] {
    for (const Usb2Opening &r : kOpenings) api::RegisterInterfaceClass(r.className, r.interfaceClass);
    return true;
}();

// Opens the instance-th accepted device on the layer's device object and sets the open flag.
bool OpenAccepted(CCameraFX3 &layer, const Usb2Opening &row, int instance) {
    return layer.OpenInstance(kVendorID, std::span<const uint16_t>(row.pids.data(), static_cast<size_t>(row.pidCount)),
                              instance);
}

}  // namespace

std::span<const Usb2Opening> Usb2Openings() { return kOpenings; }

const Usb2Opening *Usb2OpeningOf(std::string_view className) {
    for (const Usb2Opening &r : kOpenings)
        if (className == r.className) return &r;
    return nullptr;
}

std::span<const uint8_t> BootImage(std::string_view className) {
    const Usb2Opening *r = Usb2OpeningOf(className);
    return r ? r->image : std::span<const uint8_t>();
}

void CreateUsb2Device(CCameraFX3 &layer, const Usb2Opening &row) {
    if (!layer.CreateDevice(usb::InterfaceClassAt(row.interfaceClass))) return;
    if (row.openAtOnce) layer.OpenDeviceIndex(0);
}

bool OpenUsb2Camera(CCameraFX3 &layer, const Usb2Opening &row, int instance, const char *&modelName) {
    const LogLabel label(row.className, "OpenCamera");
    const int32_t id = layer.LogID();
    if (layer.IsOpen()) return true;

    if (layer.DeviceCount() == 0) {
        // Newer controller firmware enumerates on the default class.
        layer.CreateDevice(usb::DefaultInterfaceClass());
        if (layer.DeviceCount() == 0) {
            LogPrint(id, label, "no camera found\n");
            return false;
        }
    }
    if (!OpenAccepted(layer, row, instance)) {
        LogPrint(id, label, "open camera fail\n");
        layer.SetOpen(false);
        return false;
    }
    const uint16_t pid = layer.ProductID();
    for (int i = 0; i < row.pidCount; ++i)
        if (row.pids[static_cast<size_t>(i)] == pid && row.names[static_cast<size_t>(i)])
            modelName = row.names[static_cast<size_t>(i)];
    LogPrint(id, label, "open camera success\n");
    if (row.firmwareThreshold == 0) return true;

    uint8_t version = 0;
    layer.GetFirmwareVer(version);
    if (version >= row.firmwareThreshold) return true;
    if (layer.OnRealBus()) {
        // The images below are not the cameras' firmware: a real camera keeps the one it has.
        LogPrint(id, label, "this build carries no firmware image for this camera: it goes on with version 0x%02X\n",
                 version);
        return true;
    }

    const bool written = layer.WriteEEPROM(row.image.data(), row.image.size());
    LogPrint(id, label, written ? "FW update success\n" : "FW update failed\n");
    layer.ReEnumerateDevice();
    layer.DestroyDevice();

    // The controller comes back running the new image. The camera is found again by the same
    // rule, never by its place on the bus: another camera of the class may sit before it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            LogPrint(id, label, "Open camera failed try again\n");
            layer.DestroyDevice();
        }
        platform::SleepMs(kReEnumerateSettleMs);
        layer.CreateDevice(usb::InterfaceClassAt(row.interfaceClass));
        if (OpenAccepted(layer, row, instance)) {
            layer.GetFirmwareVer(version);
            return true;
        }
    }
    LogPrint(id, label, "Open camera failed\n");
    layer.SetOpen(false);
    return false;
}

}  // namespace orq::ownframe
