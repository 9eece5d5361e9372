/*
 * Asks each design group in turn and takes the first answer, both for the line worked out from
 * settings and for the line the simulated camera runs on.
 */
#include "tests/unit/DocumentedLine.h"

#include "sim/SimCamera.h"

namespace orq::test {

std::optional<double> DocumentedLineUs(const LineSettings &s) {
    using namespace documented_line;
    for (auto group : {Colour12Sync, TriggerReload, CooledTimed, DirectOwn})
        if (std::optional<double> line = group(s)) return line;
    return std::nullopt;
}

std::optional<double> LineInForceUs(const std::string &className, const sim::SimCamera &camera) {
    using namespace documented_line;
    // A group that counts its frame differently must answer before the common measure below.
    for (auto group : {Colour12SyncInForce, TriggerReloadInForce, CooledTimedInForce, DirectOwnInForce})
        if (std::optional<double> line = group(className, camera)) return line;
    uint32_t vmax = 0;
    // Low byte first: 0x0B, 0x0C, 0 give 3083 lines.
    for (int i = 0; i < 3; ++i) vmax |= uint32_t{camera.LatchedFpgaRegister(static_cast<uint8_t>(16 + i))} << (8 * i);
    const double period = camera.ProgrammedFramePeriodUs();
    // Also keeps the division below from a zero frame length.
    if (vmax == 0 || period <= 0.0) return std::nullopt;
    return period / vmax;
}

}  // namespace orq::test
