/*
 * Turns register, version, streaming, flash and firmware calls into vendor requests on the control
 * endpoint of one USB camera. CreateDevice must come first, then OpenInstance, or OpenDeviceIndex
 * followed by SetOpen; until the open flag is set, requests fail without touching the bus. Data
 * requests pass through ControlOut or ControlIn, which copy through a private buffer, and end in
 * Transfer, the one place that talks to the control endpoint. The device object, the open flag and
 * the FPGA register shadows are shared state guarded by the recursive device lock, so a method may
 * hold it and still call others that take it.
 */
#include "sdk/usb/CCameraFX3.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sdk/core/Log.h"
#include "sdk/usb/LoaderFirmware.h"

using orq::LogPrint;
using orq::platform::LockGuard;
using orq::usb::Direction;

namespace {

// Vendor requests of the camera's controller.
enum Request : uint8_t {
    kReqRamWrite = 0xA0,         // USB 2 controllers: write RAM; 0xE600 holds / runs the CPU
    kReqSensorWrite16 = 0xA6,
    kReqSensorRead16 = 0xA7,
    kReqStartStream = 0xA9,      // also the loader firmware's EEPROM page write / read
    kReqStopStream = 0xAA,
    kReqFirmwareVer = 0xAD,
    kReqModeOn = 0xAE,
    kReqModeOff = 0xAF,
    kReqCoolerLevel = 0xB2,
    kReqTemperature = 0xB3,
    kReqUsb3Host = 0xB4,
    kReqXferLength = 0xB5,
    kReqSensorWrite = 0xB6,
    kReqSensorRead = 0xB7,
    kReqFPGARead = 0xBC,
    kReqFPGAWrite = 0xBD,
    kReqFlashAccess = 0xBE,
    kReqFlashProgram = 0xC2,
    kReqFlashRead = 0xC3,
    kReqSectorErase = 0xC4,
    kReqThermistor = 0xC7,
    kReqSerialNumber = 0xC8,
    kReqGPIFStatus = 0xFD,       // one byte: the state of the controller's streaming interface
};

constexpr uint16_t kCpuControlAddress = 0xE600;
constexpr uint8_t kBracketReg = 1;
constexpr uint32_t kXferBlock = 0xC000;
constexpr size_t kEepromPage = 4096;
constexpr size_t kEepromSize = 64 * 1024;
constexpr int kEepromTries = 3;
constexpr size_t kBootHeader = 8;
// Read as an ordinary record header this would announce 0x8001 bytes for address 0xE600, so the
// image walk has to compare against it before it parses a length.
constexpr uint8_t kBootEndRecord[4] = {0x80, 0x01, 0xE6, 0x00};
constexpr int kDDRTries = 5;
constexpr uint32_t kDDRRetryMs = 20;
// The position in this table is the index into byRegShadow, so both must keep the same length and
// order.
constexpr uint16_t kShadowedRegs[8] = {0, 10, 11, 25, 24, 40, 41, 39};

// A transfer buffer: on the stack for the small register requests, else on the heap.
class BounceBuffer {
public:
    // A length of 64 or less uses the array inside the object; 65 and more allocates. The
    // allocation does not throw, so callers must test data() for null before using it.
    explicit BounceBuffer(int32_t length) {
        if (length <= static_cast<int32_t>(sizeof small_)) {
            data_ = small_;
        } else {
            big_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
            data_ = big_.get();
        }
    }
    uint8_t *data() { return data_; }

private:
    uint8_t small_[64] = {};
    std::unique_ptr<uint8_t[]> big_;
    // May point into small_ of this same object, so a buffer must stay where it was built and not
    // be moved.
    uint8_t *data_ = nullptr;
};

}  // namespace

CCameraFX3::CCameraFX3() : guidInterface(orq::usb::DefaultInterfaceClass()) {
    LogPrint(-1, "CCameraFX3::CCameraFX3", "ORQCamera SDK Ver: %s, build: %s\n", "1, 34, 0, 0", "12271005");
}

CCameraFX3::~CCameraFX3() {
    LogPrint(-1, "CCameraFX3::~CCameraFX3", "~CCameraFX3\n");
    // The derived part is already destroyed here, so the BeforeDeviceAccess that DeviceLock calls
    // is this class's empty one and not a camera object's override.
    DestroyDevice();
}

// ---- Device object and open state ---------------------------------------------------------

void CCameraFX3::SetInterfaceClass(const orq::usb::InterfaceClass &cls) {
    LockGuard lk(DeviceLock());
    // Takes effect at the next CreateDevice() without an argument; an existing device object keeps
    // the class it was built with.
    guidInterface = cls;
}

bool CCameraFX3::CreateDevice() { return CreateDevice(guidInterface); }

bool CCameraFX3::CreateDevice(const orq::usb::InterfaceClass &cls) {
    // Built before the lock is taken, so other threads' requests are not held up by it; only the
    // swap below needs the lock.
    std::unique_ptr<orq::usb::UsbDevice> fresh(new (std::nothrow) orq::usb::UsbDevice(cls));
    LockGuard lk(DeviceLock());
    bOpen.store(0, std::memory_order_release);
    // The previous device object is destroyed by this assignment, which makes endpoint pointers
    // obtained from it earlier invalid. After a failed allocation this stores null.
    pUsbDevice = std::move(fresh);
    return pUsbDevice != nullptr;
}

void CCameraFX3::DestroyDevice() {
    LockGuard lk(DeviceLock());
    bOpen.store(0, std::memory_order_release);
    pUsbDevice.reset();
}

bool CCameraFX3::HasDevice() {
    LockGuard lk(DeviceLock());
    return pUsbDevice != nullptr;
}

orq::usb::InterfaceClass CCameraFX3::DeviceClass() {
    LockGuard lk(DeviceLock());
    return pUsbDevice ? pUsbDevice->Class() : guidInterface;
}

int CCameraFX3::DeviceCount() {
    LockGuard lk(DeviceLock());
    return pUsbDevice ? pUsbDevice->DeviceCount() : 0;
}

bool CCameraFX3::OpenDeviceIndex(int n) {
    LockGuard lk(DeviceLock());
    // Leaves bOpen alone, so requests stay refused until SetOpen(true); the identity getters and
    // the bus checks already work, since they ask the device object itself.
    return pUsbDevice && pUsbDevice->Open(n);
}

uint16_t CCameraFX3::VendorID() {
    LockGuard lk(DeviceLock());
    return pUsbDevice ? pUsbDevice->VendorID() : 0;
}

uint16_t CCameraFX3::ProductID() {
    LockGuard lk(DeviceLock());
    return pUsbDevice ? pUsbDevice->ProductID() : 0;
}

// Devices can only be identified once opened, so each one is opened in turn on the same device
// object, and the match is simply left open. With instance 2 and the devices other, match, match,
// the search stops at index 2.
bool CCameraFX3::OpenInstance(uint16_t vid, std::span<const uint16_t> pids, int instance) {
    LockGuard lk(DeviceLock());
    if (!pUsbDevice || instance < 1) return false;
    int matches = 0;
    const int count = pUsbDevice->DeviceCount();
    for (int i = 0; i < count; ++i) {
        if (!pUsbDevice->Open(i)) continue;
        const uint16_t pid = pUsbDevice->ProductID();
        // The order of the conditions matters: the counter is advanced only after vendor and
        // product ID have both matched, so foreign devices do not use up an instance number.
        if (pUsbDevice->VendorID() == vid && std::find(pids.begin(), pids.end(), pid) != pids.end() &&
            ++matches == instance) {
            bOpen.store(1, std::memory_order_release);
            return true;
        }
    }
    pUsbDevice->Close();
    return false;
}

void CCameraFX3::SetOpen(bool open) {
    LockGuard lk(DeviceLock());
    bOpen.store(open ? 1 : 0, std::memory_order_release);
}

void CCameraFX3::CloseDevice() {
    LockGuard lk(DeviceLock());
    if (pUsbDevice) pUsbDevice->Close();
    bOpen.store(0, std::memory_order_release);
}

orq::usb::BulkInEndpoint *CCameraFX3::BulkIn() {
    LockGuard lk(DeviceLock());
    // The open flag counts as well as the device object: a device opened by index alone gives no
    // endpoint until SetOpen(true).
    return IsOpen() && pUsbDevice ? pUsbDevice->BulkIn() : nullptr;
}

uint8_t CCameraFX3::FPGAVersionDigit(int i) const {
    return i >= 0 && i < 4 ? byFPGAVerDigits[i].load() : 0;
}

// ---- Transfers ----------------------------------------------------------------------------

bool CCameraFX3::Transfer(Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                          int32_t length, int32_t *received) {
    // The length field of a USB control request is 16 bits wide, hence the limit of 0xFFFF. A
    // length of 0 is valid and needs no buffer.
    if (length < 0 || length > 0xFFFF || (length > 0 && !data)) return false;
    LockGuard lk(DeviceLock());
    // Tested after taking the lock, so a close on another thread cannot slip in between this check
    // and the transfer.
    if (!IsOpen() || !pUsbDevice) return false;
    orq::usb::ControlEndpoint *ep = pUsbDevice->Control();
    if (!ep) return false;
    // The endpoint gets a variable of its own because it reports the transferred count through it;
    // the clamp below keeps that count within the caller's buffer whatever comes back.
    int32_t len = length;
    bool ok = ep->VendorRequest(dir, request, value, index, length > 0 ? data : nullptr, len, kControlTimeoutMs);
    if (received) *received = std::clamp(len, 0, length);
    return ok;
}

bool CCameraFX3::ControlOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                            int32_t length) {
    // A request without data carries its whole argument in value and index, as the register writes
    // do; a data pointer given with length 0 is ignored.
    if (length <= 0) return Transfer(Direction::Out, request, value, index, nullptr, 0, nullptr);
    if (!data || length > 0xFFFF) return false;
    BounceBuffer buf(length);  // the endpoint takes a writable buffer; the caller's stays untouched
    if (!buf.data()) return false;
    std::memcpy(buf.data(), data, static_cast<size_t>(length));
    return Transfer(Direction::Out, request, value, index, buf.data(), length, nullptr);
}

bool CCameraFX3::ControlIn(uint8_t request, uint16_t value, uint16_t index, uint8_t *data, int32_t length) {
    if (!data || length <= 0 || length > 0xFFFF) return false;
    BounceBuffer buf(length);  // a failed read must leave the caller's buffer as it was
    if (!buf.data()) return false;
    std::memset(buf.data(), 0, static_cast<size_t>(length));
    int32_t received = 0;
    if (!Transfer(Direction::In, request, value, index, buf.data(), length, &received)) return false;
    // Only the bytes that arrived are copied. After a short reply the rest of the caller's buffer
    // keeps its old contents, which callers use by presetting a default.
    std::memcpy(data, buf.data(), static_cast<size_t>(received));
    return true;
}

bool CCameraFX3::SendCMD(uint8_t request) { return ControlOut(request, 0, 0, nullptr, 0); }
bool CCameraFX3::SendCMDValue(uint8_t request, uint16_t value) { return ControlOut(request, value, 0, nullptr, 0); }
bool CCameraFX3::StartStream() { return SendCMD(kReqStartStream); }
bool CCameraFX3::StopStream() { return SendCMD(kReqStopStream); }
bool CCameraFX3::SendCMDAE() { return SendCMD(kReqModeOn); }
bool CCameraFX3::SendCMDAF() { return SendCMD(kReqModeOff); }

// ---- Sensor registers ---------------------------------------------------------------------

bool CCameraFX3::WriteSensorReg(uint16_t reg, uint8_t value) {
    return ControlOut(kReqSensorWrite, reg, value, nullptr, 0);
}

bool CCameraFX3::ReadSensorReg(uint16_t reg, uint8_t &value) {
    return ControlIn(kReqSensorRead, reg, 0, &value, 1);
}

bool CCameraFX3::WriteSensorReg16(uint16_t reg, uint16_t value) {
    return ControlOut(kReqSensorWrite16, reg, value, nullptr, 0);
}

bool CCameraFX3::ReadSensorReg16(uint16_t reg, uint16_t &value) {
    // Preset with the caller's value in wire order, so a short reply changes only the byte it
    // carries: with 0x1234 and a single reply byte 0xAB the result is 0xAB34.
    uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    if (!ControlIn(kReqSensorRead16, reg, 0, b, 2)) return false;
    value = static_cast<uint16_t>(b[0] << 8 | b[1]);  // the sensor sends the high byte first
    return true;
}

bool CCameraFX3::WriteSensorRegBits(uint16_t reg, int lowBit, int highBit, uint16_t value) {
    if (lowBit < 0 || highBit > 15 || lowBit > highBit) return false;
    // Bits 4 to 7 give 0xFF & ~0x0F = 0xF0; writing 5 there turns 0x1234 into 0x1254. The
    // arithmetic is 32 bits wide so that highBit 15 works: 2u << 15 is 0x10000, and one less is
    // 0xFFFF.
    const uint32_t mask = ((2u << highBit) - 1u) & ~((1u << lowBit) - 1u);
    LockGuard lk(DeviceLock());
    uint16_t current = 0;
    if (!ReadSensorReg16(reg, current)) current = 0;
    // The mask is applied after the shift, so bits of value too large for the field are dropped
    // and do not spill into its neighbours.
    const uint32_t next = (current & ~mask) | (mask & (static_cast<uint32_t>(value) << lowBit));
    return WriteSensorReg16(reg, static_cast<uint16_t>(next));
}

// ---- FPGA registers -----------------------------------------------------------------------

bool CCameraFX3::WriteFPGAReg(uint16_t reg, uint8_t value) {
    return ControlOut(kReqFPGAWrite, reg, value, nullptr, 0);
}

bool CCameraFX3::ReadFPGAReg(uint16_t reg, uint8_t &value) {
    return ControlIn(kReqFPGARead, reg, 0, &value, 1);
}

// Returns a pointer into byRegShadow, so the caller must hold the device lock for as long as it
// uses it.
uint8_t *CCameraFX3::ShadowOf(uint16_t reg) {
    for (size_t i = 0; i < std::size(kShadowedRegs); ++i)
        if (kShadowedRegs[i] == reg) return &byRegShadow[i];
    return nullptr;
}

uint8_t CCameraFX3::FPGARegShadow(uint16_t reg) {
    LockGuard lk(DeviceLock());
    const uint8_t *shadow = ShadowOf(reg);
    return shadow ? *shadow : 0;
}

bool CCameraFX3::ModifyFPGAReg(uint16_t reg, uint8_t clearMask, uint8_t setMask, bool readFirst, uint8_t *previous) {
    // Held across read and write: another thread's change of a different bit in between would
    // otherwise be written back over.
    LockGuard lk(DeviceLock());
    uint8_t scratch = 0;
    uint8_t *value = ShadowOf(reg);
    // A register without a shadow works on a local that starts at 0, so with readFirst false its
    // bits outside setMask are written as 0.
    if (!value) value = &scratch;
    if (readFirst) ReadFPGAReg(reg, *value);
    // Taken after the read and before the change, under the same lock, so the caller sees exactly
    // the value its change was applied to.
    if (previous) *previous = *value;
    *value = static_cast<uint8_t>((*value & ~clearMask) | setMask);
    // Clearing comes before setting, so a bit in both masks ends up set. With 0x13 in the
    // register, clearMask 0x11 and setMask 0x10 the value written is 0x12.
    return WriteFPGAReg(reg, *value);
}

bool CCameraFX3::WriteFPGAValue(uint16_t firstReg, uint32_t value, int bytes) {
    bytes = std::clamp(bytes, 1, 4);
    WriteFPGAReg(kBracketReg, 1);
    bool ok = false;
    // For value 0x012345 and 3 bytes from register 16, register 16 gets 0x45, 17 gets 0x23 and 18
    // gets 0x01. Higher bytes of value are ignored, so callers that need saturation clamp
    // beforehand.
    for (int i = 0; i < bytes; ++i)
        ok = WriteFPGAReg(static_cast<uint16_t>(firstReg + i), static_cast<uint8_t>(value >> (8 * i)));
    WriteFPGAReg(kBracketReg, 0);
    return ok;
}

// At 40 percent this gives 25600 / 40 - 256 = 384 idle clocks, or 0x0180: 0x80 goes to register 36
// and 0x01 to 37. At 100 percent the formula gives 0, which is raised to 1.
bool CCameraFX3::SetFPGABandwidth(float percent) {
    // The FPGA idles this many clocks per 256 sent; single precision, truncated.
    const float idle = 25600.0f / percent - 256.0f;
    uint32_t count;
    // Written as a negated comparison because NaN compares false with everything; it also catches
    // values too large for the conversion to an integer below.
    if (!(idle < 65535.0f))
        count = 0xFFFE;  // also a percentage of 0 or NaN: the slowest setting
    else if (idle < 1.0f)
        count = 1;
    else
        count = static_cast<uint32_t>(idle);
    return WriteFPGAValue(36, count, 2);
}

// These two-byte setters do not clamp: only the low 16 bits reach the FPGA, so 0x10005 would be
// written as 5. Callers must pass values that fit.
bool CCameraFX3::SetFPGAXOffset(uint32_t value) { return WriteFPGAValue(2, value, 2); }
bool CCameraFX3::SetFPGAWidth(uint32_t value) { return WriteFPGAValue(4, value, 2); }
bool CCameraFX3::SetFPGAYOffset(uint32_t value) { return WriteFPGAValue(6, value, 2); }
bool CCameraFX3::SetFPGAHeight(uint32_t value) { return WriteFPGAValue(8, value, 2); }

bool CCameraFX3::SetFPGAGain(uint8_t r, uint8_t g1, uint8_t g2, uint8_t b) {
    // Packed so that the lowest-first write puts r in register 12, g1 in 13, g2 in 14 and b in 15.
    return WriteFPGAValue(12, uint32_t{r} | uint32_t{g1} << 8 | uint32_t{g2} << 16 | uint32_t{b} << 24, 4);
}

// Saturates at 24 bits; without the limit 0x1000000 would lose its top byte and be written as 0.
bool CCameraFX3::SetFPGAVMAX(uint32_t value) { return WriteFPGAValue(16, std::min(value, 0xFFFFFFu), 3); }
bool CCameraFX3::SetFPGAPkg(uint32_t value) { return WriteFPGAValue(19, value, 2); }

bool CCameraFX3::SetFPGAExpLength(uint32_t value) {
    return WriteFPGAValue(44, std::clamp(value, 32u, 2000000000u), 4);
}

namespace {
constexpr uint32_t kTrigOutMax = 2000000000u;
}

bool CCameraFX3::SetFPGATrigOutDelay0(uint32_t value) { return WriteFPGAValue(48, std::min(value, kTrigOutMax), 4); }
bool CCameraFX3::SetFPGATrigOutDuration0(uint32_t value) { return WriteFPGAValue(52, std::min(value, kTrigOutMax), 4); }
bool CCameraFX3::SetFPGATrigOutDelay1(uint32_t value) { return WriteFPGAValue(56, std::min(value, kTrigOutMax), 4); }
bool CCameraFX3::SetFPGATrigOutDuration1(uint32_t value) { return WriteFPGAValue(60, std::min(value, kTrigOutMax), 4); }

bool CCameraFX3::SetFPGAFrameSize(uint32_t words) { return WriteFPGAValue(64, std::min(words, 0xFFFFFFFEu), 4); }

bool CCameraFX3::SetFPGADataMode(int mode, uint16_t flag16) {
    // Mode 1 sets bit 0 and the flag sets bit 4; both are in the clear mask, so any other mode or
    // a zero flag clears its bit. Only the low byte of flag16 counts: 0x0100 is taken as clear.
    const uint8_t set = static_cast<uint8_t>((mode == 1 ? 0x01 : 0) | ((flag16 & 0xFF) ? 0x10 : 0));
    return ModifyFPGAReg(10, 0x11, set);
}

bool CCameraFX3::SetSoftTrigger(int on, bool *rose) {
    const bool set = (on & 0xFF) != 0;
    uint8_t before = 0;
    const bool ok = ModifyFPGAReg(11, 0x01, set ? 0x01 : 0, true, &before);
    // A rise is reported only if the write succeeded, so setting a flag that was already set, or
    // failing to set it, gives false.
    if (rose) *rose = ok && set && !(before & 0x01);
    return ok;
}

void CCameraFX3::WakeBulkWaits() {
    // Held across the wake so that the endpoint cannot be closed or destroyed between fetching it
    // and using it.
    LockGuard lk(DeviceLock());
    if (orq::usb::BulkInEndpoint *ep = BulkIn()) ep->Wake();
}

// ---- Versions and identity ----------------------------------------------------------------

bool CCameraFX3::SetFlashAccess(int on) {
    return ControlOut(kReqFlashAccess, static_cast<uint16_t>(on & 0xFF), 0, nullptr, 0);
}

bool CCameraFX3::ReadFirmwareVer(uint8_t &version, bool keepOnFailure) {
    uint8_t reply[2] = {};
    const bool ok = ControlIn(kReqFirmwareVer, 0, 0, reply, 2);
    // A reply of 'V', 3 becomes 0x30, while 'V', 0x12 stays 0x12. A failed read leaves the reply
    // zeroed and so yields 0x10, which is stored unless keepOnFailure is set.
    if (reply[0] == 'V')
        version = reply[1] < 16 ? static_cast<uint8_t>(reply[1] << 4) : reply[1];
    else
        version = 0x10;
    if (ok || !keepOnFailure) byFirmwareVer.store(version);
    LogPrint(-1, "CCameraFX3::GetFirmwareVer", "Ver return %d: 0x%02X\n", ok ? 1 : 0, version);
    return ok;
}

bool CCameraFX3::GetFirmwareVer(uint8_t &version) { return ReadFirmwareVer(version, false); }

bool CCameraFX3::ReadGPIFStatus(uint8_t &status) {
    status = 0;
    return ControlIn(kReqGPIFStatus, 0, 0, &status, 1);
}

bool CCameraFX3::ProbeFirmwareVer() {
    uint8_t version = 0;
    return ReadFirmwareVer(version, true);
}

bool CCameraFX3::ReadFPGAVer(uint16_t &version, uint8_t digits[4]) {
    uint8_t format = 0;
    ReadFPGAReg(28, format);
    // Layout from format 3 on: a 16-bit version in 29-30 and the digits in 32-33; before it an
    // 8-bit version in 29 and the digits in 30-31.
    const bool wide = format >= 3;
    // Zero stands for a register that could not be read, since a failed read leaves its variable
    // untouched.
    uint8_t lo = 0, hi = 0, d0 = 0, d1 = 0;
    ReadFPGAReg(29, lo);
    if (wide) ReadFPGAReg(30, hi);
    ReadFPGAReg(wide ? 32 : 30, d0);
    const bool ok = ReadFPGAReg(wide ? 33 : 31, d1);
    version = static_cast<uint16_t>(wide ? hi << 8 | lo : lo);
    if (digits) {
        // One digit per nibble: registers holding 0x12 and 0x34 give 1, 2, 3, 4.
        digits[0] = static_cast<uint8_t>(d0 >> 4);
        digits[1] = static_cast<uint8_t>(d0 & 0x0F);
        digits[2] = static_cast<uint8_t>(d1 >> 4);
        digits[3] = static_cast<uint8_t>(d1 & 0x0F);
    }
    return ok;
}

bool CCameraFX3::StoreFPGAVer() {
    uint16_t version = 0;
    uint8_t digits[4] = {};
    const bool ok = ReadFPGAVer(version, digits);
    usFPGAVer.store(version);
    for (int i = 0; i < 4; ++i) byFPGAVerDigits[i].store(digits[i]);
    return ok;
}

bool CCameraFX3::GetFPGAVer() {
    const bool ok = StoreFPGAVer();
    if (ok)
        LogPrint(-1, "CCameraFX3::GetFPGAVer", "Get fpga ver: %x.%x.%x.%x\n", byFPGAVerDigits[0].load(),
                 byFPGAVerDigits[1].load(), byFPGAVerDigits[2].load(), byFPGAVerDigits[3].load());
    else
        LogPrint(-1, "CCameraFX3::GetFPGAVer", "Failed to get fpga ver.\n");
    return ok;
}

bool CCameraFX3::IsUSB3Host() {
    uint8_t flag = 0;
    return ControlIn(kReqUsb3Host, 0, 0, &flag, 1) && flag == 1;
}

bool CCameraFX3::ReadTemperatureSensor(uint8_t reply[2]) {
    return reply && ControlIn(kReqTemperature, 0, 0, reply, 2);
}

bool CCameraFX3::ReadThermistorADC(uint8_t reply[2]) {
    return reply && ControlIn(kReqThermistor, 0, 0, reply, 2);
}

bool CCameraFX3::SetCoolerLevel(uint16_t level) { return ControlOut(kReqCoolerLevel, level, 0, nullptr, 0); }

bool CCameraFX3::GetSerialNumberFromDevice(uint8_t *sn) {
    if (!sn) return false;
    uint8_t reply[8] = {};
    if (!ControlIn(kReqSerialNumber, 0, 0, reply, 8)) return false;
    if (std::all_of(std::begin(reply), std::end(reply), [](uint8_t b) { return b == 0; })) return false;
    std::memcpy(sn, reply, sizeof reply);
    return true;
}

// ---- Endpoint and device ------------------------------------------------------------------

bool CCameraFX3::ResetEndPoint(int) {
    LockGuard lk(DeviceLock());
    orq::usb::BulkInEndpoint *ep = BulkIn();
    if (!ep) return false;
    ep->Abort();
    return ep->Reset();
}

bool CCameraFX3::SetXferSize(uint32_t bytes) {
    LockGuard lk(DeviceLock());
    orq::usb::BulkInEndpoint *ep = BulkIn();
    if (!ep) return false;
    ep->SetXferSize(bytes);
    return true;
}

bool CCameraFX3::ResetDevice() {
    LockGuard lk(DeviceLock());
    if (!IsOpen() || !pUsbDevice) return false;
    pUsbDevice->Reset();
    LogPrint(-1, "CCameraFX3::ResetDevice", "ResetDevice\n");
    return true;
}

bool CCameraFX3::ReEnumerateDevice() {
    LockGuard lk(DeviceLock());
    if (!pUsbDevice) return false;
    LogPrint(-1, "CCameraFX3::ReEnumerateDevice", "ReEnumerate\n");
    return pUsbDevice->ReEnumerate();
}

bool CCameraFX3::SetXferLength(uint32_t bytes) {
    // Adding the remainder test to the quotient avoids the overflow that rounding up by addition
    // could cause near the 32-bit limit. 100000 bytes are two full blocks of 49152 and a rest, so
    // 3 blocks: value 0, index 3.
    const uint32_t blocks = bytes / kXferBlock + (bytes % kXferBlock ? 1 : 0);
    return ControlOut(kReqXferLength, static_cast<uint16_t>(blocks >> 16), static_cast<uint16_t>(blocks & 0xFFFF),
                      nullptr, 0);
}

// ---- USB 2 generation: RAM and EEPROM load ------------------------------------------------

bool CCameraFX3::HoldController(bool hold) {
    // Writing 1 to the control address stops the CPU and 0 lets it run, so code in RAM is replaced
    // only between a hold and a release.
    const uint8_t cpu = hold ? 1 : 0;
    return ControlOut(kReqRamWrite, kCpuControlAddress, 0, &cpu, 1);
}

bool CCameraFX3::OnRealBus() {
    LockGuard lk(DeviceLock());
    // Asks the device object and not the open flag, so the answer is already right for a device
    // opened by index.
    return pUsbDevice && pUsbDevice->IsOpen() && pUsbDevice->Identity().realBus;
}

bool CCameraFX3::TakesFilledInData() {
    LockGuard lk(DeviceLock());
    if (!pUsbDevice || !pUsbDevice->IsOpen()) return true;  // nothing reaches a device then
    const auto &id = pUsbDevice->Identity();
    return !id.realBus || id.simulatedCamera;
}

bool CCameraFX3::LoadFirmwareToRAM(const uint8_t *image, size_t length) {
    if (!image || !IsOpen()) return false;
    if (OnRealBus()) {
        LogPrint(-1, "CCameraFX3::LoadFirmwareToRAM", "no firmware of this build is loaded into a real camera\n");
        return false;
    }
    HoldController(true);
    size_t pos = kBootHeader;
    // The first test keeps the unsigned subtraction from wrapping: an image of 5 bytes leaves pos
    // at 8, beyond its end, and the loop is not entered.
    while (pos <= length && length - pos >= 4) {
        const uint8_t *rec = image + pos;
        if (std::memcmp(rec, kBootEndRecord, sizeof kBootEndRecord) == 0) break;
        const size_t bytes = size_t{rec[0]} << 8 | rec[1];
        const uint16_t address = static_cast<uint16_t>(rec[2] << 8 | rec[3]);
        // From here pos is at the record's data. A header 00 03 01 00 sends the next 3 bytes to
        // address 0x0100, and the following header starts right after them.
        pos += 4;
        if (bytes > length - pos) break;  // a record cut short: the image ends here
        ControlOut(kReqRamWrite, address, 0, image + pos, static_cast<int32_t>(bytes));
        pos += bytes;
    }
    HoldController(false);
    return true;
}

bool CCameraFX3::WriteEEPROM(const uint8_t *image, size_t length) {
    if (!IsOpen() || !image || length > kEepromSize) return false;
    if (OnRealBus()) {
        LogPrint(-1, "CCameraFX3::WriteEEPROM", "no firmware of this build is written into a real camera\n");
        return false;
    }

    // The loader has to be running before the page loop, because it is the loader that answers
    // request 0xA9 with EEPROM access; the camera's own firmware starts streaming on it.
    HoldController(true);
    ControlOut(kReqRamWrite, 0x0000, 0, orq::kLoaderFirmwareCode, sizeof orq::kLoaderFirmwareCode);
    ControlOut(kReqRamWrite, 0x0800, 0, orq::kLoaderFirmwareData, sizeof orq::kLoaderFirmwareData);
    HoldController(false);

    std::unique_ptr<uint8_t[]> verify(new (std::nothrow) uint8_t[kEepromSize]);
    bool matched = false;
    // Without a verify buffer no page is written at all, and the result is false.
    for (int attempt = 0; verify && attempt < kEepromTries && !matched; ++attempt) {
        for (size_t at = 0; at < length; at += kEepromPage) {
            // The last page may be shorter: 10000 bytes go out as 4096, 4096 and 1808. The 64 KiB
            // limit keeps each start offset within the 16-bit request value.
            const auto n = static_cast<int32_t>(std::min(kEepromPage, length - at));
            ControlOut(kReqStartStream, static_cast<uint16_t>(at), 0, image + at, n);
        }
        // Cleared for each attempt, so data read back in an earlier try cannot stand in for a page
        // whose read fails now.
        std::memset(verify.get(), 0, kEepromSize);
        for (size_t at = 0; at < length; at += kEepromPage) {
            const auto n = static_cast<int32_t>(std::min(kEepromPage, length - at));
            ControlIn(kReqStartStream, static_cast<uint16_t>(at), 0, verify.get() + at, n);
        }
        matched = std::memcmp(verify.get(), image, length) == 0;
    }
    verify.reset();
    // Done whether or not the verification matched: it replaces the loader in RAM, which would
    // otherwise go on running and answering the stream request.
    LoadFirmwareToRAM(image, length);
    return matched;
}

// ---- SPI flash and DDR --------------------------------------------------------------------

int CCameraFX3::EraseSPISector(uint32_t limitMs) {
    // The same request serves two purposes: value 1 starts the erase, value 0 below asks whether
    // it is still busy.
    if (!ControlOut(kReqSectorErase, 1, kUserPageSector, nullptr, 0)) return 1;
    const uint32_t start = orq::platform::GetTickCount32();
    for (;;) {
        // Preset to busy, so a successful but empty reply means another poll and not a finished
        // erase.
        uint8_t busy = 1;
        if (!ControlIn(kReqSectorErase, 0, kUserPageSector, &busy, 1)) return 1;
        if (busy == 0) return 0;
        // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 it
        // is 32 ms. The test follows the poll, so even a limit of 0 asks once.
        if (orq::platform::GetTickCount32() - start >= limitMs) return 1;
        orq::platform::SleepMs(1);
    }
}

bool CCameraFX3::ReadSPIFlash(uint8_t *buffer, int32_t length, uint32_t address) {
    if (address >> 8 > 0xFFFF) return false;  // beyond what the page index can address
    // The flash is addressed in pages of 256 bytes: 0x70000 becomes page 0x700. The low 8 address
    // bits are dropped, so a read starts at the page boundary.
    return ControlIn(kReqFlashRead, 0, static_cast<uint16_t>(address >> 8), buffer, length);
}

bool CCameraFX3::WriteSPIFlashPage(const uint8_t *data, int32_t length, uint32_t address) {
    if (!data || length <= 0 || length > 256 || address >> 8 > 0xFFFF) return false;
    return ControlOut(kReqFlashProgram, 0, static_cast<uint16_t>(address >> 8), data, length);
}

bool CCameraFX3::FPGADDRTest(const char *label) {
    for (int attempt = 0; attempt < kDDRTries; ++attempt) {
        // Reset on every pass, so a failed read counts as not ready.
        uint8_t status = 0;
        ReadFPGAReg(35, status);
        if (status & 0x01) return true;  // DDR memory ready
        WriteFPGAReg(24, 0x80);          // restart the DDR memory
        orq::platform::SleepMs(kDDRRetryMs);
    }
    LogPrint(-1, label, "DDR ERROR!\n");
    return false;
}
