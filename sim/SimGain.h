// Analogue gain as the simulated sensors take it, so a scene brightens with the gain a driver
// programs. A design whose sensor keeps its gain in registers the camera knows gets the FX3
// framing with that gain decoded; the table of such designs grows as families are added.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/SimPersonality.h"

namespace orq::sim {

// Where a sensor keeps its gain: a code in a register pair (low byte at codeReg, high byte at
// codeReg + 1) counting codeStep tenths of a dB, and, where the sensor has one, a conversion-gain
// switch register that adds switchedTenths while it holds 1.
struct GainMap {
    uint16_t codeReg = 0;
    uint16_t switchReg = 0;  // 0: no switch
    int32_t codeStep = 1;
    int32_t switchedTenths = 0;
};

// Gain in dB as the sensor registers hold it.
double DecodeGainDb(const RegisterFile &regs, const GainMap &map);

// The FX3 design with the gain of the product's sensor decoded; null when the product's sensor
// has no entry.
std::shared_ptr<const Personality> GainDecodingPersonalityFor(uint16_t productId);

}  // namespace orq::sim
