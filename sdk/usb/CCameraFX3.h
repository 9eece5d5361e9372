// The USB request layer: the only way from the library to a camera. It owns the device object of
// one camera, the device lock and the open flag, and wraps the vendor requests the camera's
// controller answers on its control endpoint (sensor and FPGA registers, versions, streaming,
// SPI flash, the USB 2 controllers' RAM and EEPROM load, endpoint and device resets).
//
// Threading: every transfer takes the device lock (recursive) for its own duration, as do the
// bulk-in endpoint's abort, reset and transfer size. A bit change of a shadowed FPGA register is
// one read-modify-write under the lock, so two threads changing different bits of one register
// never lose each other's bits. Multi-byte values are not atomic against other threads' writes:
// the register-1 bracket is not held under the lock. Bulk reads run outside the lock.
// Nothing here throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/Platform.h"
#include "platform/usb/UsbDevice.h"

class CCameraFX3 {
public:
    // Control transfers give up after this long.
    static constexpr uint32_t kControlTimeoutMs = 500;
    // A sector erase takes well under a second; the status poll gives up after this long.
    static constexpr uint32_t kEraseSectorLimitMs = 5000;
    // The sector that holds the user page.
    static constexpr uint16_t kUserPageSector = 7;

    CCameraFX3();
    virtual ~CCameraFX3();
    CCameraFX3(const CCameraFX3 &) = delete;
    CCameraFX3 &operator=(const CCameraFX3 &) = delete;

    // ---- Device object and open state -------------------------------------------------------
    // The interface class device objects are created for (the default class unless a driver
    // that opens its device on another class sets its own).
    const orq::usb::InterfaceClass &InterfaceClass() const { return guidInterface; }
    void SetInterfaceClass(const orq::usb::InterfaceClass &cls);

    // Replaces the device object by a new, unopened one for the layer's interface class (or for
    // cls); the open flag is cleared. False when the object cannot be allocated: every request
    // then fails as on a closed device.
    bool CreateDevice();
    bool CreateDevice(const orq::usb::InterfaceClass &cls);
    // Closes and destroys the device object; the open flag is cleared.
    void DestroyDevice();
    bool HasDevice();
    // The class of the device object (the layer's class when there is none).
    orq::usb::InterfaceClass DeviceClass();

    // Devices of the device object's class (0..255); 0 without a device object.
    int DeviceCount();
    // Opens device n of the class on the device object; does not set the open flag.
    bool OpenDeviceIndex(int n);
    // Vendor and product ID of the device opened on the device object; 0 when none is open.
    uint16_t VendorID();
    uint16_t ProductID();
    // Opens the instance-th device (counting from 1, in device order) whose vendor ID is vid and
    // whose product ID is one of pids, and sets the open flag. False when there is no such device
    // (the device object is then left closed).
    bool OpenInstance(uint16_t vid, std::span<const uint16_t> pids, int instance);

    // The open flag: set once a camera has been opened on the device object; every request is
    // refused while it is clear.
    bool IsOpen() const { return bOpen.load(std::memory_order_acquire) != 0; }
    void SetOpen(bool open);
    // Under the device lock: closes the device object (kept for a later open) and clears the
    // open flag.
    void CloseDevice();

    // The device lock. Take it around several requests that must not be interleaved. Every use
    // of it, by this layer and by the drivers, goes through here: BeforeDeviceAccess runs first,
    // on the thread about to take it, before any request.
    orq::platform::RecursiveLock &DeviceLock() {
        BeforeDeviceAccess();
        return csDevice;
    }
    // The bulk-in endpoint of the open device, for the capture thread (which alone reads from
    // it, without the lock); null while no device is open. Valid until the device object is
    // closed, replaced or destroyed.
    orq::usb::BulkInEndpoint *BulkIn();
    // Wakes the waits for bulk reads that may be woken (BulkInEndpoint::Wake).
    void WakeBulkWaits();

    // ---- Versions and log identifier ---------------------------------------------------------
    uint8_t FirmwareVersion() const { return byFirmwareVer.load(); }
    uint16_t FPGAVersion() const { return usFPGAVer.load(); }
    uint8_t FPGAVersionDigit(int i) const;  // i = 0..3, high nibble of the first register first
    int32_t LogID() const { return iLogID.load(); }
    void SetLogID(int32_t id) { iLogID.store(id); }

    // ---- Vendor requests (false without any transfer while the device is not open; a failed
    // read leaves the destination as it was) ---------------------------------------------------
    bool SendCMD(uint8_t request);
    // A request without data whose wValue carries an argument (the guide port's 0xB0 / 0xB1
    // take the direction there).
    bool SendCMDValue(uint8_t request, uint16_t value);
    bool StartStream();   // 0xA9
    bool StopStream();    // 0xAA
    bool SendCMDAE();     // 0xAE, controller mode on; the camera object then sets bModeAE
    bool SendCMDAF();     // 0xAF, controller mode off; the camera object then clears bModeAE

    bool WriteSensorReg(uint16_t reg, uint8_t value);
    bool ReadSensorReg(uint16_t reg, uint8_t &value);
    bool WriteSensorReg16(uint16_t reg, uint16_t value);
    bool ReadSensorReg16(uint16_t reg, uint16_t &value);
    // Writes value into bits lowBit..highBit (both included) of a 16-bit sensor register, one
    // read-modify-write under the lock; false for a bit range outside 0..15.
    bool WriteSensorRegBits(uint16_t reg, int lowBit, int highBit, uint16_t value);

    bool WriteFPGAReg(uint16_t reg, uint8_t value);
    bool ReadFPGAReg(uint16_t reg, uint8_t &value);
    // One read-modify-write of an FPGA register under the device lock: read it (into its shadow
    // for registers 0, 10, 11, 24, 25, 39, 40 and 41; the read's result is not looked at, so a
    // failed read keeps the last known value), clear clearMask, set setMask, write it back.
    // With readFirst false the shadow is changed and written without reading the register.
    // Answers the write's result.
    bool ModifyFPGAReg(uint16_t reg, uint8_t clearMask, uint8_t setMask, bool readFirst = true,
                       uint8_t *previous = nullptr);
    bool SetFPGARegBit(uint16_t reg, int bit, bool on) {
        uint8_t m = static_cast<uint8_t>(1u << (bit & 7));
        return ModifyFPGAReg(reg, m, on ? m : 0);
    }
    // Last known value of a shadowed register (0 for a register without a shadow).
    uint8_t FPGARegShadow(uint16_t reg);

    bool SetFlashAccess(int on);
    // 'V' and the version; versions below 16 are shifted up a nibble; no 'V': 0x10. Also kept
    // as FirmwareVersion(). Logs "Ver return %d: 0x%02X".
    bool GetFirmwareVer(uint8_t &version);
    // Whether the camera still answers a firmware-version read. An answer is decoded and kept as
    // GetFirmwareVer does; a failed read leaves the stored version alone, so a camera that misses
    // one probe is not taken for one of the oldest firmware afterwards.
    bool ProbeFirmwareVer();
    // One byte of the controller's streaming-interface state (request 0xFD); 0 when the read
    // fails or the device is closed.
    bool ReadGPIFStatus(uint8_t &status);
    bool ReadFPGAVer(uint16_t &version, uint8_t digits[4]);
    bool StoreFPGAVer();  // ReadFPGAVer into FPGAVersion() and its digits
    bool GetFPGAVer();    // StoreFPGAVer, with a log line
    bool IsUSB3Host();
    // The temperature sensor's two raw bytes (0xB3) and the thermistor ADC's (0xC7).
    bool ReadTemperatureSensor(uint8_t reply[2]);
    bool ReadThermistorADC(uint8_t reply[2]);
    // The cooler's DA level on cameras that take it by request (0xB2).
    bool SetCoolerLevel(uint16_t level);
    // The camera's 8-byte serial number into sn; false when the transfer fails or all bytes are
    // zero (sn is then left as it was).
    bool GetSerialNumberFromDevice(uint8_t *sn);

    bool ResetEndPoint(int unused = 0);  // abort, then reset, the bulk-in endpoint
    bool SetXferSize(uint32_t bytes);
    bool ResetDevice();
    // Port cycle: the device leaves the bus and comes back (as after a firmware download). The
    // device object stays; its connection is dead afterwards, so callers replace it. Works on a
    // device object whose device is open even when the open flag is clear.
    bool ReEnumerateDevice();
    // Frame transfer length of the USB 2 models, in 0xC000-byte blocks rounded up.
    bool SetXferLength(uint32_t bytes);

    // Whether the open device sits on a real bus (not the simulator). This build carries no real
    // controller firmware: LoadFirmwareToRAM and WriteEEPROM refuse such a device.
    bool OnRealBus();
    // Whether the open device may get the register values this build filled in: a simulated
    // camera (of the simulator, or behind a test bed's real bus); never a real camera.
    bool TakesFilledInData();

    // USB 2 generation controllers: loads a boot image (8-byte header, then records of a 16-bit
    // big-endian length, a 16-bit big-endian RAM address and the data) into RAM and runs it.
    // The walk ends at the end record or at the image's end, never reading past it.
    bool LoadFirmwareToRAM(const uint8_t *image, size_t length);
    // Writes a boot image (at most 64 KiB) into the controller's EEPROM through the loader
    // firmware, in 4096-byte pages, verifying by read-back (three tries), then loads it into RAM.
    bool WriteEEPROM(const uint8_t *image, size_t length);

    // Erases the user-page sector: 0 erased, 1 failed (also when still busy after limitMs).
    int EraseSPISector(uint32_t limitMs = kEraseSectorLimitMs);
    bool ReadSPIFlash(uint8_t *buffer, int32_t length, uint32_t address);
    // Programs one flash page (at most 256 bytes) at a page-aligned byte address; the page must
    // have been erased (programming only clears bits).
    bool WriteSPIFlashPage(const uint8_t *data, int32_t length, uint32_t address);
    // Waits for the DDR memory to report ready (FPGA 35 bit 0), restarting it (24 = 0x80) after
    // each failed read, five reads at most; "DDR ERROR!" under label when it never gets ready.
    bool FPGADDRTest(const char *label = "CCameraFX3::FPGADDRTest");

    // ---- FPGA register-file setters (multi-byte values little-endian inside the bracket) ----
    bool SetFPGABandwidth(float percent);
    bool SetFPGAXOffset(uint32_t value);
    bool SetFPGAWidth(uint32_t value);
    bool SetFPGAYOffset(uint32_t value);
    bool SetFPGAHeight(uint32_t value);
    bool SetFPGAGain(uint8_t r, uint8_t g1, uint8_t g2, uint8_t b);
    bool SetFPGAVMAX(uint32_t value);
    bool SetFPGAPkg(uint32_t value);
    bool SetFPGAExpLength(uint32_t value);
    bool SetFPGATrigOutDelay0(uint32_t value);
    bool SetFPGATrigOutDuration0(uint32_t value);
    bool SetFPGATrigOutDelay1(uint32_t value);
    bool SetFPGATrigOutDuration1(uint32_t value);
    bool SetFPGAFrameSize(uint32_t words);
    bool SetFPGADataMode(int mode, uint16_t flag16);
    // Register 11 bit 0; *rose (when given) tells whether the flag went from clear to set.
    bool SetSoftTrigger(int on, bool *rose = nullptr);
    // Writes the low `bytes` bytes of value, lowest first, into firstReg and the registers after
    // it, between register 1 set to 1 and back to 0. Answers the last value byte's write.
    bool WriteFPGAValue(uint16_t firstReg, uint32_t value, int bytes);

protected:
    // Runs before the device lock is taken (so before every request), on the thread that takes
    // it, while it does not hold the lock yet. The camera object starts a pending readout change
    // here (CCameraBase::ChangeReadout).
    virtual void BeforeDeviceAccess() {}

private:
    bool ControlOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data, int32_t length);
    bool ControlIn(uint8_t request, uint16_t value, uint16_t index, uint8_t *data, int32_t length);
    bool Transfer(orq::usb::Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                  int32_t length, int32_t *received);
    bool HoldController(bool hold);
    uint8_t *ShadowOf(uint16_t reg);
    bool ReadFirmwareVer(uint8_t &version, bool keepOnFailure);

    // Last known contents of FPGA registers 0, 10, 11, 25, 24, 40, 41 and 39, in this order;
    // changed only under the device lock.
    uint8_t byRegShadow[8] = {};
    std::atomic<uint8_t> bOpen{0};
    orq::usb::InterfaceClass guidInterface;
    std::unique_ptr<orq::usb::UsbDevice> pUsbDevice;  // replaced and used under csDevice
    orq::platform::RecursiveLock csDevice;
    std::atomic<uint8_t> byFirmwareVer{0};
    std::atomic<uint16_t> usFPGAVer{0};
    std::atomic<uint8_t> byFPGAVerDigits[4] = {};
    std::atomic<int32_t> iLogID{-1};
};
