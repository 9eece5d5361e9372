/*
 * Sends register tables to a sensor through the camera, copies bytes within a frame and derives
 * the unity gain, with no shared state.
 */
#include "sdk/core/DriverKit.h"

#include <cstring>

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

bool PatchBytes(uint8_t *frame, int64_t bytes, int64_t to, int64_t from, int64_t n) {
    // Subtracting n from bytes, already known to be no smaller, avoids the overflow that to + n
    // could hit.
    if (!frame || n <= 0 || to < 0 || from < 0 || bytes < n || to > bytes - n || from > bytes - n) return false;
    if (to < from + n && from < to + n) return false;
    std::memcpy(frame + to, frame + from, static_cast<size_t>(n));
    return true;
}

int GainFactorToGain(float elecPerADU) {
    // NaN fails every comparison, so the negated form catches it too.
    if (!(elecPerADU > 1.0f)) return 0;
    // A factor of 2.0 gives about 60.2, returned as 60.
    return TruncSat<int>(200.0f * std::log10(elecPerADU));
}

void NoTriggerCapture(std::atomic<bool> *, void *) {}

}  // namespace orq
