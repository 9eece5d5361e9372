// The EEPROM loader that runs in the RAM of a USB 2 generation controller while its boot EEPROM
// is written: it answers the page write and read-back request (0xA9) with EEPROM access.
#pragma once

#include <cstdint>

namespace orq {

// Loaded at RAM address 0x0000 (code) and 0x0800 (descriptors and tables).
extern const uint8_t kLoaderFirmwareCode[2048];
extern const uint8_t kLoaderFirmwareData[1427];

}  // namespace orq
