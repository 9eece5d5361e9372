/*
 * Stands in for USB cameras on the host side, so tests can drive code written against the usb
 * interfaces without hardware. FakeProvider registers itself with the usb layer and hands out
 * FakeConnection objects, whose control endpoint passes every vendor request on to the FakeDevice
 * behind it. FakeDevice answers from its registers, memories and fixed replies and logs each
 * request, failed ones included. A device is held by shared_ptr from the provider, the connection
 * and both endpoints, so it outlives a detach while anything still uses it. TempUserFolders
 * redirects the environment's folder variables and puts them back when destroyed.
 */
#include "support/FakeUsb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/Log.h"

namespace orq::test {

using usb::Direction;

namespace {

constexpr size_t kFlashSize = 0x100000;
constexpr size_t kEepromSize = 0x10000;

// Forwards to the shared device and drops the timeout, so a request is answered at once or fails
// at once.
class FakeControl : public usb::ControlEndpoint {
public:
    explicit FakeControl(std::shared_ptr<FakeDevice> dev) : dev_(std::move(dev)) {}
    bool VendorRequest(Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                       int32_t &length, uint32_t) override {
        return dev_->VendorRequest(dir, request, value, index, data, length);
    }

private:
    std::shared_ptr<FakeDevice> dev_;
};

// Bulk reads are not used by these tests: nothing is ever queued.
class FakeBulk : public usb::BulkInEndpoint {
public:
    explicit FakeBulk(std::shared_ptr<FakeDevice> dev) : dev_(std::move(dev)) {}
    // The comma expression counts the call and then yields true. The counters are atomics on the
    // device, so they need no lock and can still be read after the connection has gone.
    bool Abort() override { return ++dev_->bulkAborts, true; }
    bool Reset() override { return ++dev_->bulkResets, true; }
    // The size is kept on the device rather than here, so it survives a close and is shared by all
    // connections to the same device.
    void SetXferSize(uint32_t bytes) override { dev_->xferSize = bytes; }
    uint32_t XferSize() const override { return dev_->xferSize; }
    usb::BulkRead *BeginRead(uint8_t *, int32_t) override { return nullptr; }
    bool WaitRead(usb::BulkRead *, uint32_t) override { return false; }
    bool CancelRead(usb::BulkRead *) override { return false; }
    bool FinishRead(usb::BulkRead *, int32_t &bytes) override { return bytes = 0, false; }
    uint32_t LastError() const override { return usb::kErrorNotFound; }

private:
    std::shared_ptr<FakeDevice> dev_;
};

class FakeConnection : public usb::DeviceConnection {
public:
    // Each member takes its own copy of the pointer. The count raised here is lowered in the
    // destructor, so openConnections returns to 0 only when every connection has been destroyed.
    explicit FakeConnection(std::shared_ptr<FakeDevice> dev) : dev_(dev), control_(dev), bulk_(dev) {
        ++dev_->openConnections;
    }
    ~FakeConnection() override { --dev_->openConnections; }
    const usb::DeviceIdentity &Identity() const override { return dev_->Identity(); }
    usb::ControlEndpoint &Control() override { return control_; }
    usb::BulkInEndpoint &BulkIn() override { return bulk_; }
    bool Reset() override { return ++dev_->deviceResets, true; }
    bool ReEnumerate() override { return true; }

private:
    std::shared_ptr<FakeDevice> dev_;
    FakeControl control_;
    FakeBulk bulk_;
};

}  // namespace

// ---- FakeDevice ---------------------------------------------------------------------------

FakeDevice::FakeDevice(usb::DeviceIdentity identity)
    : identity_(std::move(identity)) {
    replies_[0xAD] = {'V', 0x20};
    replies_[0xB4] = {1};
    replies_[0xC8] = {1, 2, 3, 4, 5, 6, 7, 8};
}

// Setters and getters such as this one touch the state directly and add nothing to the transfer
// log, so a test can prepare or inspect a device without disturbing what it later checks.
void FakeDevice::SetFPGAReg(uint8_t reg, uint8_t value) {
    std::lock_guard lk(m_);
    fpga_[reg] = value;
}

uint8_t FakeDevice::FPGAReg(uint8_t reg) {
    std::lock_guard lk(m_);
    return fpga_[reg];
}

void FakeDevice::SetSensorReg(uint16_t reg, uint16_t value) {
    std::lock_guard lk(m_);
    sensor_[reg] = value;
}

uint16_t FakeDevice::SensorReg(uint16_t reg) {
    std::lock_guard lk(m_);
    return sensor_[reg];
}

// Replaces any earlier reply. Only in-requests that reach the default case of VendorRequest look
// here, so a reply set for 0xBC, 0xB7, 0xA7, 0xA9, 0xC3 or 0xC4 is not used.
void FakeDevice::SetReply(uint8_t request, std::vector<uint8_t> reply) {
    std::lock_guard lk(m_);
    replies_[request] = std::move(reply);
}

void FakeDevice::FailRequest(uint8_t request, bool fail) {
    std::lock_guard lk(m_);
    if (fail)
        failing_.insert(request);
    else
        failing_.erase(request);
}

// Takes effect at the next erase: a count already running in eraseLeft_ is left alone.
void FakeDevice::SetEraseBusyPolls(int polls) {
    std::lock_guard lk(m_);
    eraseBusyPolls_ = polls;
}

// Flash and EEPROM are erased (0xFF) and allocated on first use: enumeration tests attach
// hundreds of devices that never touch them.
void FakeDevice::EnsureMemories() {
    if (flash_.empty()) flash_.assign(kFlashSize, 0xFF);
    if (eeprom_.empty()) eeprom_.assign(kEepromSize, 0xFF);
}

std::vector<uint8_t> FakeDevice::Flash(size_t address, size_t length) {
    std::lock_guard lk(m_);
    EnsureMemories();
    // The address is clamped first so that the subtraction below cannot wrap. Address 0xFFFF0 with
    // length 0x100 gives the last 0x10 bytes; an address past the end gives an empty vector.
    address = std::min(address, flash_.size());
    length = std::min(length, flash_.size() - address);
    return {flash_.begin() + static_cast<long>(address), flash_.begin() + static_cast<long>(address + length)};
}

void FakeDevice::SetFlash(size_t address, const std::vector<uint8_t> &bytes) {
    std::lock_guard lk(m_);
    EnsureMemories();
    for (size_t i = 0; i < bytes.size() && address + i < flash_.size(); ++i) flash_[address + i] = bytes[i];
}

std::vector<uint8_t> FakeDevice::Eeprom(size_t length) {
    std::lock_guard lk(m_);
    EnsureMemories();
    return {eeprom_.begin(), eeprom_.begin() + static_cast<long>(std::min(length, eeprom_.size()))};
}

std::vector<Transfer> FakeDevice::Transfers() {
    std::lock_guard lk(m_);
    return log_;
}

void FakeDevice::ClearTransfers() {
    std::lock_guard lk(m_);
    log_.clear();
}

std::vector<Transfer> FakeDevice::TransfersOf(uint8_t request) {
    // Filters a copy taken through Transfers(), which does its own locking. Taking m_ here as well
    // would lock a non-recursive mutex twice.
    std::vector<Transfer> all = Transfers();
    std::erase_if(all, [request](const Transfer &t) { return t.request != request; });
    return all;
}

void FakeDevice::FailRequestTimes(uint8_t request, int times) {
    std::lock_guard lk(m_);
    failTimes_[request] = times;
}

bool FakeDevice::VendorRequest(Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                               int32_t &length) {
    std::lock_guard lk(m_);
    // A null buffer or a length of zero or less counts as no data stage, and the cases below then
    // neither read nor write through data.
    const size_t n = data && length > 0 ? static_cast<size_t>(length) : 0;
    Transfer t{dir, request, value, index, length, {}};
    if (dir == Direction::Out && n) t.data.assign(data, data + n);
    auto times = failTimes_.find(request);
    const bool failOnce = times != failTimes_.end() && times->second > 0;
    // Counted down even when the request is also in failing_, so a lasting failure uses up the
    // limited ones too.
    if (failOnce) --times->second;
    if (failing_.count(request) || failOnce) {
        // A failed transfer is still logged, with the length asked for and, for an out-request,
        // the bytes sent. It returns before the switch, so no register or memory changes.
        log_.push_back(std::move(t));
        length = 0;
        return false;
    }
    if ((request == 0xA9 && n) || request == 0xC2 || request == 0xC3) EnsureMemories();
    std::vector<uint8_t> answer;
    if (dir == Direction::Out) {
        switch (request) {
            case 0xBD: fpga_[value & 0xFF] = static_cast<uint8_t>(index); break;
            // An 8-bit write replaces the whole 16-bit entry, so a high byte left by an earlier
            // 0xA6 is cleared.
            case 0xB6: sensor_[value] = index & 0xFF; break;
            case 0xA6: sensor_[value] = index; break;
            case 0xA9:  // with data: an EEPROM page through the loader; without: start streaming
                for (size_t i = 0; i < n && value + i < eeprom_.size(); ++i) eeprom_[value + i] = data[i];
                break;
            case 0xC2:
                // The index counts 256-byte pages: 0x0FFF starts at 0xFFF00, the last page, and
                // 0x1000 is already past the end, so nothing is stored. Bytes running over the end
                // are dropped.
                for (size_t i = 0; i < n && index * 256u + i < flash_.size(); ++i) flash_[index * 256u + i] = data[i];
                break;
            // Starts the busy countdown only; the flash contents stay as they are.
            case 0xC4: eraseLeft_ = eraseBusyPolls_; break;
            default: break;
        }
    } else {
        switch (request) {
            case 0xBC: answer = {fpga_[value & 0xFF]}; break;
            case 0xB7: answer = {static_cast<uint8_t>(sensor_[value])}; break;
            // High byte first: a register holding 0x1234 answers 0x12, 0x34. One never written
            // reads as 0, since the map lookup creates it.
            case 0xA7: answer = {static_cast<uint8_t>(sensor_[value] >> 8), static_cast<uint8_t>(sensor_[value])}; break;
            case 0xA9:
                answer.assign(eeprom_.begin() + value,
                              eeprom_.begin() + static_cast<long>(std::min(eeprom_.size(), size_t{value} + n)));
                break;
            case 0xC3: {
                size_t at = std::min(flash_.size(), size_t{index} * 256u);
                answer.assign(flash_.begin() + static_cast<long>(at),
                              flash_.begin() + static_cast<long>(std::min(flash_.size(), at + n)));
                break;
            }
            case 0xC4:
                // With the default of 2, the polls after an erase answer 1, 1, 0. A count of -1 is
                // non-zero and is never lowered, so it stays busy.
                answer = {static_cast<uint8_t>(eraseLeft_ != 0 ? 1 : 0)};
                if (eraseLeft_ > 0) --eraseLeft_;
                break;
            default:
                if (auto it = replies_.find(request); it != replies_.end()) answer = it->second;
                break;
        }
        // Cut to what the caller's buffer holds, and length then reports what was copied: an
        // 8-byte reply to a 4-byte request gives 4. A request with no reply set succeeds with
        // length 0.
        answer.resize(std::min(answer.size(), n));
        if (!answer.empty()) std::memcpy(data, answer.data(), answer.size());
        length = static_cast<int32_t>(answer.size());
        t.data = answer;
    }
    log_.push_back(std::move(t));
    return true;
}

// ---- FakeProvider -------------------------------------------------------------------------

FakeProvider::FakeProvider() { usb::RegisterProvider(this); }

FakeProvider::~FakeProvider() { usb::UnregisterProvider(this); }

std::shared_ptr<FakeDevice> FakeProvider::Attach(int classIndex, usb::DeviceIdentity identity) {
    auto dev = std::make_shared<FakeDevice>(std::move(identity));
    std::lock_guard lk(m_);
    devices_.emplace_back(usb::InterfaceClassAt(classIndex), dev);
    return dev;
}

// Removes the device from enumeration only; connections already open keep working on it.
void FakeProvider::Detach(const std::shared_ptr<FakeDevice> &device) {
    std::lock_guard lk(m_);
    std::erase_if(devices_, [&](const auto &d) { return d.second == device; });
}

void FakeProvider::DetachAll() {
    std::lock_guard lk(m_);
    devices_.clear();
}

int FakeProvider::DeviceCount(const usb::InterfaceClass &cls) {
    std::lock_guard lk(m_);
    return static_cast<int>(std::count_if(devices_.begin(), devices_.end(), [&](const auto &d) { return d.first == cls; }));
}

std::unique_ptr<usb::DeviceConnection> FakeProvider::OpenDevice(const usb::InterfaceClass &cls, int n) {
    if (failOpens_) return nullptr;
    std::lock_guard lk(m_);
    // Since n is lowered only when the class matches, it counts devices within that class, in the
    // order they were attached. An n beyond the last match gives null.
    for (const auto &d : devices_)
        if (d.first == cls && n-- == 0) return std::make_unique<FakeConnection>(d.second);
    return nullptr;
}

usb::DeviceIdentity CameraIdentity(uint16_t pid, const std::string &locationInfo, const std::string &devicePath) {
    usb::DeviceIdentity id;
    id.vendorId = kVendorID;
    id.productId = pid;
    id.locationInfo = locationInfo;
    id.locationPaths = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" + locationInfo + ")";
    // The product ID appears in decimal here, so 0xF010 gives pid_61456. Devices of one model get
    // distinct default paths only through different locations.
    id.devicePath = devicePath.empty() ? "\\\\?\\orq#vid_4f52&pid_" + std::to_string(pid) + "#" + locationInfo
                                       : devicePath;
    return id;
}

// ---- TempUserFolders ----------------------------------------------------------------------

namespace {
// Both saving and restoring follow this list, so a variable changed in the constructor must also
// be named here or its change would outlive the object.
const char *const kFolderVars[] = {"APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "HOME",
                                   "ORQ_SIMULATED_CAMERAS"};
}

TempUserFolders::TempUserFolders() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orq-usb-XXXXXX").string();
    // mkdtemp fills in the X's within pattern itself, and root_ stays empty if it fails.
    if (char *made = ::mkdtemp(pattern.data())) root_ = made;
    for (const char *var : kFolderVars) {
        const char *old = std::getenv(var);
        // The flag tells an unset variable from an empty one, so each is restored as it was. This
        // must run before the setenv calls below. Objects that overlap must be destroyed in
        // reverse order, since a later one saves the earlier one's values.
        saved_[var] = {old != nullptr, old ? old : ""};
    }
    ::setenv("APPDATA", (root_ + "/appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (root_ + "/Documents").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("ORQ_SIMULATED_CAMERAS");
    platform::MakeDirectories(root_ + "/appdata");
}

TempUserFolders::~TempUserFolders() {
    for (const auto &[var, value] : saved_) {
        if (value.first)
            ::setenv(var.c_str(), value.second.c_str(), 1);
        else
            ::unsetenv(var.c_str());
    }
    // The log file may stay open for the rest of the process; on Linux it can be removed anyway.
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

// ---- LogCapture ---------------------------------------------------------------------------

}  // namespace orq::test
