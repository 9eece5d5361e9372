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
    // First of four FPGA registers with the red, green, green and blue gains the FPGA applies
    // to the data (128 = 1.0; 0, as at power-up, also counts as 1.0); 0: no such gains.
    uint8_t colourGainReg = 0;
};

// The gain registers of a product's sensor.
GainMap GainMapFor(uint16_t productId);

// Gain in dB as the sensor registers hold it.
double DecodeGainDb(const RegisterFile &regs, const GainMap &map);
// The red, green and blue factors of the FPGA's colour gains; 1.0 each without such gains.
void DecodeColourGains(const RegisterFile &regs, const GainMap &map, double out[3]);

}  // namespace orq::sim
