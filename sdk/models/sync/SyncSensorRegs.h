// Sensor register helpers the exposure-sync families share (defined in SyncModels.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "sdk/core/CCameraBase.h"

namespace orq::sync {

// Writes a value low byte first into two consecutive 8-bit sensor registers; answers the second
// write.
bool WritePair(CCameraBase &cam, uint16_t low, int64_t value);

// Whether the camera bins in hardware now (flag set, bin 2, 3 or 4).
bool HwBinActive(const CCameraBase &cam);

// The analogue gain of the 4095-code sensors: the code that takes x tenths of a dB off full scale.
int32_t Code4095(int32_t x);

// The conversion registers of one gain band: 0x02D, 0x04D, then 0x3A2 to 0x3A6.
struct GainBand {
    int32_t from;  // the band holds from this gain up to the next band's start
    uint8_t r2D, r4D, r3A[5];
};

// The gain of the 0x02E sensors (ORQK27, ORQK32, ORQK53), already clamped: from 100 the high
// conversion gain, above 460 digital 6 dB steps (0x03E, in sixteenths); the bands, highest first,
// set the conversion registers.
void WriteBandedGain(CCameraBase &cam, int32_t g, std::span<const GainBand> bands);

// The offset of the 0x040 sensors (ORQK27, ORQK32, ORQK53): tenths, or hundredths in sixteenths
// while the sensor bins.
bool Offset040(CCameraBase &cam, int32_t offset, bool hwBin);

}  // namespace orq::sync
