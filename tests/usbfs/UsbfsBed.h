// An emulated Linux USB bus for tests of the real provider: a umockdev test bed holds the device
// records (sysfs attributes and descriptors, a device node under /dev/bus/usb) and answers the
// usbfs ioctls that libusb sends to the node. Each URB goes to a simulated camera's device side,
// exactly as the kernel hands it to the camera's controller; a device may instead answer bulk-in
// URBs from a byte source of the test.
//
// The program must run under umockdev-wrapper (its preload library redirects /sys and /dev into
// the bed); Available() says whether it does. The ioctls are answered on umockdev's own thread.
//
// As the kernel does: an interface is claimed by one open file at a time, and a URB is reaped,
// discarded or dropped (when its file closes) only through the file that submitted it. Knobs give
// the faults of real devices and of a busy machine: a halted endpoint, short and zero-length
// transfers, a slow device, control requests never answered, usbfs memory refused.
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
        int bulkInAltSetting = 0;  // the alternate setting of interface 0 that has the bulk-in endpoint
    };
    // Plugs a simulated camera in; the device gets the next free address on bus 1.
    EmulatedDevice *PlugIn(std::shared_ptr<sim::SimCamera> camera, const Plug &where);
    // The device leaves the bus: URBs in flight end (-ESHUTDOWN; with protocolError -EPROTO, as
    // when the host sees the device vanish mid-transfer), every ioctl answers ENODEV, the record
    // goes.
    void Unplug(EmulatedDevice *device, bool protocolError = false);

    // The device node refuses to open for lack of permission.
    void DenyAccess(EmulatedDevice *device);
    // Bulk-in URBs are answered from source(offset, bytes, dst) (the offset counts every byte the
    // device sent so far) in place of the camera.
    using ByteSource = std::function<void(uint64_t offset, uint32_t bytes, uint8_t *dst)>;
    void SetBulkSource(EmulatedDevice *device, ByteSource source);

    // While held, bulk-in URBs of a byte source stay in the kernel; released, they end in order.
    void HoldBulk(EmulatedDevice *device, bool hold);
    // The next bulk-in URBs of a byte source end after these many bytes each, in order (a short
    // packet; 0: a zero-length packet).
    void ShortTransfers(EmulatedDevice *device, std::vector<uint32_t> bytes);
    // Each bulk-in URB of a byte source ends this long after it was submitted (a slow device).
    void SetBulkDelay(EmulatedDevice *device, uint32_t ms);
    // Discards of a byte source's URBs are accepted but the URBs stay (a host controller that
    // cannot take them back).
    void IgnoreDiscards(EmulatedDevice *device, bool ignore);
    // The bulk-in endpoint halts: every bulk-in URB, in flight or new, ends with -EPIPE until a
    // clear-halt or a port reset.
    void HaltBulk(EmulatedDevice *device);
    // While set, control URBs stay in the kernel unanswered until they are discarded.
    void SilenceControl(EmulatedDevice *device, bool silent);
    // A kernel driver is bound to interface 0: a plain claim answers EBUSY.
    void BindKernelDriver(EmulatedDevice *device);
    bool KernelDriverBound(const EmulatedDevice *device) const;

    // The emulated kernel's usbfs memory: SUBMITURB answers ENOMEM when the URBs queued on all
    // devices would hold more (default 16 MiB).
    void SetUsbfsMemory(uint64_t bytes);
    // The nth bulk-in submit from now (1: the next) and the count - 1 after it answer ENOMEM, as
    // when other programs hold the memory for a moment.
    void RefuseSubmits(uint64_t nth, uint64_t count);
    // The largest total of URB buffers queued at once so far, and the URBs refused for memory.
    uint64_t PeakQueued() const;
    uint64_t RefusedForMemory() const;

    // What a device saw.
    std::string DevicePath(const EmulatedDevice *device) const;   // /dev/bus/usb/BBB/DDD
    uint64_t BulkUrbs(const EmulatedDevice *device) const;        // bulk-in URBs submitted
    std::vector<uint32_t> BulkUrbLengths(const EmulatedDevice *device) const;
    uint64_t PortResets(const EmulatedDevice *device) const;
    uint64_t ClearHalts(const EmulatedDevice *device) const;
    std::vector<std::string> UnknownIoctls() const;               // any ioctl not answered

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orq::test
