// A small recording fake of the USB device interface for unit tests: fake devices whose control
// endpoint records every transfer and answers from scripted registers, flash, EEPROM and
// replies, attached per interface class with a chosen identity. Also test helpers that keep the
// user folders in a temporary place and capture log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/usb/UsbDevice.h"
#include "tests/support/LogCapture.h"

namespace orq::test {

// Two models of the product table, and the index of the default interface class.
inline constexpr uint16_t kPid = 0xF010;
inline constexpr uint16_t kOtherPid = 0xF020;
inline constexpr int kDefaultClass = usb::kInterfaceClassCount - 1;

struct Transfer {
    usb::Direction dir;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    int32_t length;             // data-stage length asked for
    std::vector<uint8_t> data;  // bytes sent (out) or answered (in)
};

// Device side of one fake camera. Thread-safe.
class FakeDevice {
public:
    explicit FakeDevice(usb::DeviceIdentity identity);

    const usb::DeviceIdentity &Identity() const { return identity_; }

    void SetFPGAReg(uint8_t reg, uint8_t value);
    uint8_t FPGAReg(uint8_t reg);
    void SetSensorReg(uint16_t reg, uint16_t value);
    uint16_t SensorReg(uint16_t reg);
    // The fixed answer of an in-request without device state (0xAD firmware, 0xB4 USB 3 host,
    // 0xC8 serial number, ...). Defaults: 'V' 0x20, USB 3 host, serial 01..08.
    void SetReply(uint8_t request, std::vector<uint8_t> reply);
    // Transfers with this request code fail (no effect, nothing answered).
    void FailRequest(uint8_t request, bool fail = true);
    // The next `times` transfers with this request code fail.
    void FailRequestTimes(uint8_t request, int times);
    // Erase status polls that answer busy after an erase starts; -1: busy for ever.
    void SetEraseBusyPolls(int polls);
    std::vector<uint8_t> Flash(size_t address, size_t length);
    void SetFlash(size_t address, const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> Eeprom(size_t length);

    std::vector<Transfer> Transfers();
    void ClearTransfers();
    // Requests of the transfers recorded so far with this code.
    std::vector<Transfer> TransfersOf(uint8_t request);

    std::atomic<int> bulkAborts{0}, bulkResets{0}, deviceResets{0};
    std::atomic<int> openConnections{0};  // host connections to this device not yet closed
    std::atomic<uint32_t> xferSize{0};

    bool VendorRequest(usb::Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                       int32_t &length);

private:
    void EnsureMemories();

    const usb::DeviceIdentity identity_;
    std::mutex m_;
    uint8_t fpga_[256] = {};
    std::map<uint16_t, uint16_t> sensor_;
    std::map<uint8_t, std::vector<uint8_t>> replies_;
    std::set<uint8_t> failing_;
    std::map<uint8_t, int> failTimes_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> eeprom_;
    int eraseBusyPolls_ = 2;
    int eraseLeft_ = 0;
    std::vector<Transfer> log_;
};

// A provider of fake devices; registered while it lives. Thread-safe.
class FakeProvider : public usb::Provider {
public:
    FakeProvider();
    ~FakeProvider() override;
    FakeProvider(const FakeProvider &) = delete;
    FakeProvider &operator=(const FakeProvider &) = delete;

    // Attaches a device to interface class classIndex (0..9; 9 is the default class).
    std::shared_ptr<FakeDevice> Attach(int classIndex, usb::DeviceIdentity identity);
    void Detach(const std::shared_ptr<FakeDevice> &device);
    void DetachAll();

    int DeviceCount(const usb::InterfaceClass &cls) override;
    std::unique_ptr<usb::DeviceConnection> OpenDevice(const usb::InterfaceClass &cls, int n) override;
    // While set, every open fails.
    void FailOpens(bool fail) { failOpens_ = fail; }

private:
    std::mutex m_;
    std::vector<std::pair<usb::InterfaceClass, std::shared_ptr<FakeDevice>>> devices_;
    std::atomic<bool> failOpens_{false};
};

// A camera identity: the maker's vendor ID, the product ID and the given location and path.
usb::DeviceIdentity CameraIdentity(uint16_t pid, const std::string &locationInfo,
                                   const std::string &devicePath = "");

// Points APPDATA, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_DOCUMENTS_DIR and HOME at a fresh
// temporary folder while it lives, and unsets ORQ_SIMULATED_CAMERAS.
class TempUserFolders {
public:
    TempUserFolders();
    ~TempUserFolders();
    const std::string &Path() const { return root_; }

private:
    std::string root_;
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

}  // namespace orq::test
