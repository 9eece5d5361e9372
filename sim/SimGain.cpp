#include "sim/SimGain.h"

#include <cstdlib>
#include <cstring>

#include "sdk/api/ProductIds.h"

namespace orq::sim {

namespace {

// The sensors of the timed long-exposure families: a gain code of 0.3 dB steps, and from the
// switch threshold on the high conversion gain, which the code counts from an offset.
struct FamilyGain {
    int family;
    GainMap map;
};
// Their FPGAs balance colour through registers 12 to 15.
constexpr FamilyGain kFamilyGains[] = {
    {39, {0x306C, 0x3030, 3, 150, 12}}, {40, {0x3070, 0x3030, 3, 150, 12}}, {41, {0x3070, 0x3030, 3, 150, 12}},
    {42, {0x3070, 0x3030, 3, 80, 12}},  {43, {0x306C, 0x3030, 3, 78, 12}},  {44, {0x3070, 0x3030, 3, 80, 12}},
    {45, {0x3090, 0, 3, 0, 12}},
};

// The family number of a product ("ORQK43MM Pro" -> 43), or 0.
int FamilyOf(uint16_t productId) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->model || std::strncmp(e->model, "ORQK", 4) != 0) return 0;
    return std::atoi(e->model + 4);
}

}  // namespace

GainMap GainMapFor(uint16_t productId) {
    const int family = FamilyOf(productId);
    for (const FamilyGain &f : kFamilyGains)
        if (f.family == family) return f.map;
    return GainMap{};
}

double DecodeGainDb(const RegisterFile &regs, const GainMap &map) {
    if (map.codeReg == 0) return 0.0;
    int32_t tenths = static_cast<int32_t>(regs.SensorPair(map.codeReg)) * map.codeStep;
    if (map.switchReg != 0 && (regs.sensor[map.switchReg] & 0xFF) == 1) tenths += map.switchedTenths;
    return tenths / 10.0;
}

void DecodeColourGains(const RegisterFile &regs, const GainMap &map, double out[3]) {
    out[0] = out[1] = out[2] = 1.0;
    if (map.colourGainReg == 0) return;
    const auto factor = [&](int i) {
        const uint8_t v = regs.fpga[static_cast<size_t>(map.colourGainReg + i)];
        return v == 0 ? 1.0 : v / 128.0;
    };
    out[0] = factor(0);
    out[1] = (factor(1) + factor(2)) / 2.0;
    out[2] = factor(3);
}

}  // namespace orq::sim
