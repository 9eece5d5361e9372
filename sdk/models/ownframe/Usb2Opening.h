// How the USB 2 cameras of the own-framing families find and open their device, and how the
// firmware-era ones bring an outdated controller firmware up to date on the way.
//
// The seven USB 2 classes share one opening, told by a row each: the interface class their
// device object is made for, the product IDs they accept (with a model-name variant per ID), and,
// for the classes whose controller boots from an EEPROM, the firmware version they need and the
// boot image they write when the camera reports an older one.
//
// The opening runs on the caller's thread without any camera lock (nothing else uses the camera
// object yet); the requests take the device lock one transfer at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

class CCameraFX3;

namespace orq::ownframe {

// The head of every frame of the USB 2 generation, as a little-endian 32-bit word.
inline constexpr uint32_t kUsb2FrameHead = 0xBB00AA11;

struct Usb2Opening {
    const char *className;  // "CCameraK01MC"
    int interfaceClass;     // 0-based index of the interface classes enumeration tries
    bool openAtOnce;        // the constructor opens the class's first device at once
    // Accepted product IDs, the class's own first; the model name shown for each (null: the
    // constructor's name).
    std::array<uint16_t, 3> pids;
    int pidCount;
    std::array<const char *, 3> names;
    uint8_t firmwareThreshold;        // 0: no firmware step
    std::span<const uint8_t> image;   // the boot image written below the threshold
};

// The seven rows.
std::span<const Usb2Opening> Usb2Openings();
// The row of a class; null for a class without one.
const Usb2Opening *Usb2OpeningOf(std::string_view className);

// The device object of a row's class, opened on its first device when the row says so (the open
// flag stays clear: OpenUsb2Camera picks the camera).
void CreateUsb2Device(CCameraFX3 &layer, const Usb2Opening &row);

// The opening: the instance-th device with our vendor ID and one of the row's product IDs on the
// device object's class (or, when that class shows no device, on the default class), then the
// firmware check and download. modelName receives the name of the matched product ID, or is left
// alone when the row keeps the constructor's. True when the camera is open (also when it already
// was).
bool OpenUsb2Camera(CCameraFX3 &layer, const Usb2Opening &row, int instance, const char *&modelName);

// The controller's boot images, one per firmware-era family, in the controller's EEPROM boot
// format: the header, five load records and the end record that starts the controller.
inline constexpr size_t kImageK03MC = 4346, kImageK07MC = 4265, kImageK07MM = 4238, kImageK09MM = 4299;
std::span<const uint8_t> BootImage(std::string_view className);
// Offset of the version byte in an image (low byte of its device ID).
inline constexpr size_t kImageVersionByte = 5;
// Bytes of the image header, of a load record's head and of the end record.
inline constexpr size_t kImageHeader = 8, kRecordHead = 4, kEndRecordBytes = 5, kImageRecords = 5;

}  // namespace orq::ownframe
