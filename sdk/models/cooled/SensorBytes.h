// Values wider than one byte in the 8-bit sensor registers of the cooled cameras: consecutive
// addresses, lowest byte first.
#pragma once

#include <cstdint>

#include "sdk/usb/CCameraFX3.h"

namespace orq::cooled {

// Writes the low `bytes` bytes of v to first, first + 1, ...; answers the last write's result.
inline bool WriteSensorBytes(CCameraFX3 &cam, uint16_t first, int64_t v, int bytes = 2) {
    bool ok = true;
    for (int i = 0; i < bytes; ++i)
        ok = cam.WriteSensorReg(static_cast<uint16_t>(first + i), static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
    return ok;
}

}  // namespace orq::cooled
