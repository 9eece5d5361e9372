// An emulated Linux USB bus for tests of the real provider: a umockdev test bed holds the device
// records (sysfs attributes and descriptors, a device node under /dev/bus/usb) and answers the
// usbfs ioctls that libusb sends to the node. Each URB goes to a simulated camera's device side,
// exactly as the kernel hands it to the camera's controller; a device may instead answer bulk-in
// URBs from a byte source of the test.
//
// The program must run under umockdev-wrapper (its preload library redirects /sys and /dev into
// the bed); Available() says whether it does. The ioctls are answered on umockdev's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimCamera.h"

namespace orq::test {

struct EmulatedDevice;

class UsbfsBed {
public:
    // Whether this process runs under umockdev's preload library.
    static bool Available();

    UsbfsBed();
    ~UsbfsBed();
    UsbfsBed(const UsbfsBed &) = delete;
    UsbfsBed &operator=(const UsbfsBed &) = delete;

    struct Plug {
        std::vector<uint8_t> ports;  // port chain on root hub 1 (hubs on the way are added)
        bool usb3 = true;            // SuperSpeed, else high speed
        uint16_t vendorId = 0;       // 0: the camera's own identity
        uint16_t productId = 0;
    };
    // Plugs a simulated camera in; the device gets the next free address on bus 1.
    EmulatedDevice *PlugIn(std::shared_ptr<sim::SimCamera> camera, const Plug &where);
    // The device leaves the bus: URBs in flight end, every ioctl answers ENODEV, the record goes.
    void Unplug(EmulatedDevice *device);

    // The device node refuses to open for lack of permission.
    void DenyAccess(EmulatedDevice *device);
    // Bulk-in URBs are answered from source(offset, bytes, dst) (the offset counts every byte the
    // device sent so far) in place of the camera.
    using ByteSource = std::function<void(uint64_t offset, uint32_t bytes, uint8_t *dst)>;
    void SetBulkSource(EmulatedDevice *device, ByteSource source);

    // While held, bulk-in URBs of a byte source stay in the kernel; released, they end in order.
    void HoldBulk(EmulatedDevice *device, bool hold);

    // The emulated kernel's usbfs memory: SUBMITURB answers ENOMEM when the URBs queued on all
    // devices would hold more (default 16 MiB).
    void SetUsbfsMemory(uint64_t bytes);
    // The largest total of URB buffers queued at once so far, and the URBs refused for memory.
    uint64_t PeakQueued() const;
    uint64_t RefusedForMemory() const;

    // What a device saw.
    std::string DevicePath(const EmulatedDevice *device) const;   // /dev/bus/usb/BBB/DDD
    uint64_t BulkUrbs(const EmulatedDevice *device) const;        // bulk-in URBs submitted
    uint64_t PortResets(const EmulatedDevice *device) const;
    uint64_t ClearHalts(const EmulatedDevice *device) const;
    std::vector<std::string> UnknownIoctls() const;               // any ioctl not answered

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orq::test
