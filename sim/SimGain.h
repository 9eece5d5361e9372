// Analogue gain as the simulated sensors take it, so a scene brightens with the gain a driver
// programs. The table of sensors grows as families are added; a product without an entry runs
// at 0 dB.
#pragma once

#include <cstdint>

#include "sim/SimPersonality.h"

namespace orq::sim {

// Where a sensor keeps its gain: a code in a register pair (low byte at codeReg, high byte at
// codeReg + 1) counting codeStep tenths of a dB, and, where the sensor has one, a conversion-gain
// switch register that adds switchedTenths while it holds 1.
struct GainMap {
    uint16_t codeReg = 0;    // 0: gain not decoded
    uint16_t switchReg = 0;  // 0: no switch
    int32_t codeStep = 1;
    int32_t switchedTenths = 0;
};

// The gain registers of a product's sensor.
GainMap GainMapFor(uint16_t productId);

// Gain in dB as the sensor registers hold it.
double DecodeGainDb(const RegisterFile &regs, const GainMap &map);

}  // namespace orq::sim
