#include "sdk/core/DriverKit.h"

#include "sdk/usb/CCameraFX3.h"

namespace orq {

void WriteSensorTable(CCameraFX3 &cam, std::span<const RegInitEntry> table) {
    PlayRegTable(table, [&cam](uint16_t reg, uint16_t value) {
        cam.WriteSensorReg(reg, static_cast<uint8_t>(value & 0xFF));
    });
}

void WriteSensorTable16(CCameraFX3 &cam, std::span<const RegInitEntry> table) {
    PlayRegTable(table, [&cam](uint16_t reg, uint16_t value) { cam.WriteSensorReg16(reg, value); });
}

int GainFactorToGain(float elecPerADU) {
    if (!(elecPerADU > 1.0f)) return 0;
    return TruncSat<int>(200.0f * std::log10(elecPerADU));
}

void NoTriggerCapture(std::atomic<bool> *, void *) {}

}  // namespace orq
