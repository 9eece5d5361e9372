// The USB device interface: our own small layer between the library and whatever provides the
// cameras (the simulated camera here). One device object per interface class; each open device
// has a control endpoint and a bulk-in endpoint.
//
// Threading: every call may be made from any thread. The library serialises control transfers
// with its own device lock; the bulk-in endpoint's begin/wait/finish run without it, while
// Abort, Reset and SetXferSize are called under it. Nothing here throws.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orq::usb {

// A 128-bit device-interface class identifier.
struct InterfaceClass {
    std::array<uint8_t, 16> bytes{};
    friend bool operator==(const InterfaceClass &, const InterfaceClass &) = default;
};

// The ten interface classes enumeration tries, in order; the tenth is the default class of the
// request layer, the first nine those on which the own-framing models open their devices.
inline constexpr int kInterfaceClassCount = 10;
const InterfaceClass &InterfaceClassAt(int index);  // 0-based; index 9 is the default class
const InterfaceClass &DefaultInterfaceClass();

enum class Direction : uint8_t { Out, In };

// Error codes of the bulk-in endpoint's LastError().
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorIoPending = 997;      // the read is still pending
inline constexpr uint32_t kErrorOperationAborted = 995;  // the read was cancelled or aborted
inline constexpr uint32_t kErrorDeviceGone = 1167;    // the device is no longer attached
inline constexpr uint32_t kErrorNotFound = 1168;      // cancel of a read that is not in flight

class ControlEndpoint {
public:
    virtual ~ControlEndpoint() = default;
    // One vendor control transfer to the device. `length` is the data-stage length in and the
    // number of bytes transferred out. Answers true on success; blocks at most timeoutMs.
    virtual bool VendorRequest(Direction dir, uint8_t request, uint16_t value, uint16_t index,
                               uint8_t *data, int32_t &length, uint32_t timeoutMs) = 0;
};

// A bulk-in read in flight. Its state moves queued -> (cancelling) -> done exactly once; done
// carries a status and the bytes received. Owned by the endpoint until FinishRead.
struct BulkRead;

class BulkInEndpoint {
public:
    virtual ~BulkInEndpoint() = default;
    // Ends every queued read: each completes with what it holds (status aborted).
    virtual bool Abort() = 0;
    virtual bool Reset() = 0;
    virtual void SetXferSize(uint32_t bytes) = 0;
    virtual uint32_t XferSize() const = 0;

    // Queues a read of `length` bytes into buffer; the buffer region must stay valid until the
    // read is finished. Null when nothing could be queued (LastError says why).
    virtual BulkRead *BeginRead(uint8_t *buffer, int32_t length) = 0;
    // Waits at most timeoutMs for the read to complete. True once it has completed; false on a
    // time-out (the read stays in flight: cancel it and finish it before reusing its buffer).
    virtual bool WaitRead(BulkRead *read, uint32_t timeoutMs) = 0;
    // WaitRead that also ends, as on a time-out, once Wakes() differs from wakesSeen (read it
    // before deciding to wait: a wake that comes in between is not lost). A provider that wakes
    // nothing waits as WaitRead does.
    virtual bool WaitReadOrWake(BulkRead *read, uint32_t timeoutMs, uint64_t wakesSeen) {
        (void)wakesSeen;
        return WaitRead(read, timeoutMs);
    }
    // Counts a wake and ends the waits of WaitReadOrWake under way; the reads stay in flight.
    virtual void Wake() {}
    virtual uint64_t Wakes() const { return 0; }
    // Asks to cancel a read in flight; it then completes through the same path as any other.
    // False (LastError kErrorNotFound) when the read is not in flight any more.
    virtual bool CancelRead(BulkRead *read) = 0;
    // Collects a read: waits for its completion if it is being cancelled, answers its success and
    // the bytes received, and releases it. Nothing is written into the buffer afterwards.
    virtual bool FinishRead(BulkRead *read, int32_t &bytes) = 0;
    // The error of the last failed call or read (kErrorIoPending while a waited read is pending).
    virtual uint32_t LastError() const = 0;
};

// Identity of one device as the kernel driver reports it.
struct DeviceIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string devicePath;      // the device interface path
    std::string locationPaths;   // the location paths
    std::string locationInfo;    // the location information ("Port_#0001.Hub_#0002" or "usb...")
    std::string friendlyName;
    // A device of a real bus (not the simulator): nothing that is not the camera's own may be
    // written into its controller's memories.
    bool realBus = false;
    // A simulated camera behind a real bus (a test bed that emulates the kernel's USB layer): it
    // takes the register values this build filled in, as the simulator's own cameras do. Its
    // controller's memories stay guarded as on any real bus.
    bool simulatedCamera = false;
};

// One device connection of a provider: what a device object holds while a device is open.
class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;
    virtual const DeviceIdentity &Identity() const = 0;
    virtual ControlEndpoint &Control() = 0;
    virtual BulkInEndpoint &BulkIn() = 0;
    virtual bool Reset() = 0;        // port reset of the device
    virtual bool ReEnumerate() = 0;  // the device leaves the bus and comes back
};

// A source of devices (the simulator, or a real bus).
class Provider {
public:
    virtual ~Provider() = default;
    // Number of devices currently attached for an interface class (0..255).
    virtual int DeviceCount(const InterfaceClass &cls) = 0;
    // Opens device n of the class; null when it cannot be opened.
    virtual std::unique_ptr<DeviceConnection> OpenDevice(const InterfaceClass &cls, int n) = 0;
};

// The providers devices come from. Registered providers are asked in registration order; the
// device indices of one class run across them. Providers must outlive their registration.
void RegisterProvider(Provider *provider);
void UnregisterProvider(Provider *provider);

// The device object of one interface class (in place of the vendor library's device object).
class UsbDevice {
public:
    explicit UsbDevice(const InterfaceClass &cls);
    ~UsbDevice();
    UsbDevice(const UsbDevice &) = delete;
    UsbDevice &operator=(const UsbDevice &) = delete;

    const InterfaceClass &Class() const { return cls_; }
    // Number of attached devices of the class (0..255).
    int DeviceCount();
    // Opens device n (closing any open one); false when it cannot be opened.
    bool Open(int n);
    void Close();
    bool IsOpen() const { return conn_ != nullptr; }

    // Valid while open; zero / empty otherwise.
    uint16_t VendorID() const;
    uint16_t ProductID() const;
    const DeviceIdentity &Identity() const;

    // Null while not open.
    ControlEndpoint *Control();
    BulkInEndpoint *BulkIn();

    bool Reset();
    bool ReEnumerate();

private:
    InterfaceClass cls_;
    std::unique_ptr<DeviceConnection> conn_;
};

}  // namespace orq::usb
