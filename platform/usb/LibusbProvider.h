// The real bus: a provider of the USB device interface over libusb-1.0 (the kernel's usbfs), for
// cameras plugged into this machine.
//
// Enumeration lists the attached devices afresh at every call. A device counts once, under the
// interface class its driver opens it on, when it carries the vendor ID and a product ID of the
// map handed over at construction; the order is that of bus and port chain.
//
// Identity: the device path is /dev/bus/usb/BBB/DDD, the location information "usb:<bus>-<port
// chain>" ("usb:1-4.2"), which stays the same while a camera stays in its socket.
//
// Bulk-in reads are asynchronous transfers straight into the caller's buffer. A read is one
// transfer where it fits the largest single transfer, so the kernel ends it at the device's short
// packet and nothing of the device's next transfer lands in it. A longer read is split into
// consecutive transfers of the transfer size (whole packets); when one of them ends short, what
// the later ones had already received is handed to the next read. The usbfs memory is shared by
// every program of the machine (16 MiB by default): the provider keeps a few MiB queued, and a
// transfer the kernel refuses for memory waits for those in flight to return instead of failing
// its read. A stalled endpoint is cleared before its read reports. One event thread runs while
// any device of the provider is open.
//
// Threading: as the interface says. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/usb/UsbDevice.h"

namespace orq::usb {

// Error code of a read the kernel had no memory for (usbfs_memory_mb too small).
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
// Error code of a read that failed on the bus (stall, babble, transfer error).
inline constexpr uint32_t kErrorGenFailure = 31;

class LibusbProvider : public Provider {
public:
    // Where the provider's log lines go: a label ("LibusbProvider::OpenDevice") and a line; the
    // answer is whether the line was written (a line of a kind logged once is tried again until
    // it was).
    using LogFunction = bool (*)(const char *label, const char *line);

    struct Options {
        uint16_t vendorId = 0;
        // Product ID -> 0-based interface class its driver opens it on (kInterfaceClassCount - 1
        // is the default class). Products missing here are not cameras.
        std::vector<std::pair<uint16_t, int>> productClasses;
        LogFunction log = nullptr;
        // The devices are simulated cameras of a test bed (DeviceIdentity::simulatedCamera); never
        // set for the library's own bus.
        bool simulatedCameras = false;
        // Bytes of bulk-in transfers the provider keeps queued at once, all devices together.
        uint64_t queueBudgetBytes = kDefaultQueueBudget;
        // How long a read being collected waits for the kernel to give its transfers back before
        // it is left to the kernel (a device that never returns a cancelled transfer).
        uint32_t collectLimitMs = kDefaultCollectLimitMs;
    };

    // The kernel's default usbfs memory, shared by every program and device of the machine.
    static constexpr uint64_t kUsbfsDefaultBytes = 16ull << 20;
    // What this provider keeps queued: a few MiB, as streaming programs do, so that other usbfs
    // users (another camera program, a second device) still find room.
    static constexpr uint64_t kDefaultQueueBudget = 4ull << 20;
    // The transfer size before SetXferSize, and the largest single transfer (the kernel copies a
    // transfer through one buffer; half the budget keeps two in flight).
    static constexpr uint32_t kDefaultXferSize = 1u << 20;
    static constexpr uint32_t kMaxXferSize = 4u << 20;
    static constexpr uint32_t kDefaultCollectLimitMs = 30000;

    explicit LibusbProvider(Options options);
    ~LibusbProvider() override;
    LibusbProvider(const LibusbProvider &) = delete;
    LibusbProvider &operator=(const LibusbProvider &) = delete;

    int DeviceCount(const InterfaceClass &cls) override;
    std::unique_ptr<DeviceConnection> OpenDevice(const InterfaceClass &cls, int n) override;

    // Whether the event thread runs (some device of the provider is open).
    bool EventThreadRunning() const;

    struct Core;  // internal

private:
    std::shared_ptr<Core> core_;
};

}  // namespace orq::usb
