// What the simulated camera needs to know of the ORQK48 cameras: each class's sensor, clock and
// frame memory, and how the camera reads what the driver programmed:
//   - size and depth from the FPGA (width 4-5, height 8-9, register 10 bit 4);
//   - the readout mode from sensor register 0x0050 (0x805A: 2 x 2 binned, 0x806C: 3 x 3 binned,
//     each binned sample the sum of its cell, else full resolution; 0x0004 = 0x1166 is the 10-bit readout), which FPGA registers 6 and
//     10 bit 0 must agree with;
//   - the origin from the FPGA X offset (registers 2-3, less 60, in binned columns) and the
//     sensor's first row (0x1DC, less 32);
//   - the row registers must all describe the FPGA's frame: 0x1DD - 0x1DC - 4 sensor rows (the
//     binned lines times the bin step), 0x118 = 0x11E = rows + 47, 0x11C = rows + 48,
//     0x109 = rows + 199;
//   - frame period VMAX x line length at the class's clock, exposure (VMAX - SHS - 2) lines with
//     SHS in 0x57;
//   - output only while sensor 0x0000 = 0x0173; a long exposure (FPGA 0 bit 7) sends its frame
//     only when the sensor's readout was held (0x11 = 0x3C40) and then restarted for the long
//     frame (0x5F = 0x000D, 0x61 = 0, 0x11 = 0x3C43, 0x0000 = 0x0173) while FPGA 11 was held;
//   - gain: 0x52 and 0x54 above 256, 0.9375 tenths of a dB per count each; red and blue from
//     FPGA registers 13 and 14 (128 is 1.0).
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "sdk/models/common/DesignSim.h"
#include "sdk/models/cooled/K48Camera.h"
#include "sdk/models/cooled/K48SimGeometry.h"
#include "sim/SimFamilies.h"
#include "sim/SimPersonality.h"

namespace orq::cooled {

namespace {

using sim::RegisterFile;
using sim::RegisterSpace;

constexpr uint16_t kRegRun = 0x0000, kRegModeA = 0x0004, kRegMode = 0x0050, kRegReadout = 0x0011;
constexpr uint16_t kRegShutter = 0x57, kRegGain = 0x52, kRegGainHigh = 0x54;
constexpr uint16_t kRegFirstRow = 0x1DC, kRegLastRow = 0x1DD;
constexpr uint16_t kRunning = 0x0173, kBin2Mode = 0x805A, kBin3Mode = 0x806C, k10BitMode = 0x1166;
constexpr int32_t kXOffset = 60, kFirstRowOffset = 32;
constexpr double kGainStepTenths = 0.9375;

uint32_t BinStep(const RegisterFile &regs) {
    switch (regs.sensor[kRegMode]) {
    case kBin2Mode: return 2;
    case kBin3Mode: return 3;
    default: return 1;
    }
}

sim::DesignRows RowsOf(const K48Model &m) {
    sim::DesignRows d = UndeclaredLengthRows(m.className, m.iClockKHz);
    d.timing.shutter = {RegisterSpace::Sensor16, kRegShutter, 1};
    d.timing.tailLines = 2;
    d.gate[0] = {{RegisterSpace::Sensor16, kRegRun, 1}, 0xFFFF, kRunning};
    d.gateCount = 1;
    return d;
}

std::string Mismatch(const char *what, uint64_t have, uint64_t want) {
    return std::string(what) + ": " + std::to_string(have) + " != " + std::to_string(want);
}

class K48Personality final : public sim::TablePersonality {
public:
    explicit K48Personality(const K48Model &m) : TablePersonality(RowsOf(m)) {}

    sim::FrameFormat Format(const RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        const uint32_t step = BinStep(regs);
        const int64_t x = (static_cast<int64_t>(regs.FpgaValue(2, 2)) - kXOffset) * step;
        const int64_t y = int64_t{regs.sensor[kRegFirstRow]} - kFirstRowOffset;
        f.originX = static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
        f.originY = static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
        f.binStep = step;
        // The sensor adds the pixels of a bin cell up.
        f.binSums = step > 1;
        return f;
    }

    std::string Disagreement(const RegisterFile &regs, sim::OutputMode mode) const override {
        std::string why = TablePersonality::Disagreement(regs, mode);
        if (!why.empty()) return why;
        const uint32_t step = BinStep(regs);
        const uint64_t height = regs.FpgaValue(8, 2);
        const int64_t rows = int64_t{regs.sensor[kRegLastRow]} - regs.sensor[kRegFirstRow] - 4;
        if (rows != static_cast<int64_t>(height * step))
            return Mismatch("sensor rows against FPGA height", static_cast<uint64_t>(std::max<int64_t>(rows, 0)),
                            height * step);
        const auto r = static_cast<uint64_t>(rows);
        if (regs.sensor[0x118] != r + 47 || regs.sensor[0x11E] != r + 47)
            return Mismatch("row registers 0x118/0x11E against the window", regs.sensor[0x118], r + 47);
        if (regs.sensor[0x11C] != r + 48) return Mismatch("row register 0x11C against the window", regs.sensor[0x11C], r + 48);
        if (regs.sensor[0x109] != r + 199)
            return Mismatch("row register 0x109 against the window", regs.sensor[0x109], r + 199);
        const uint8_t yOffset = regs.fpga[6];
        if (step == 1 ? yOffset != 13 : (yOffset < 5 || yOffset > 8))
            return Mismatch("FPGA Y offset against the readout mode", yOffset, step == 1 ? 13 : 8);
        const bool twelveBit = step == 1 && regs.sensor[kRegModeA] != k10BitMode;
        if (regs.FpgaBit(10, 0) != twelveBit) return Mismatch("FPGA 12-bit flag against the readout mode", regs.FpgaBit(10, 0), twelveBit);
        if (step == 1 && !twelveBit && regs.FpgaBit(10, 4)) return "10-bit readout with 16-bit output";
        return {};
    }

    uint32_t HandshakeNeeded() const override { return 0x3; }

    uint32_t HandshakeHolding(const RegisterFile &regs) const override {
        const auto &s = regs.sensor;
        uint32_t held = 0;
        if (s[kRegReadout] == 0x3C40) held |= 0x1;  // readout held for the exposure
        if (s[kRegReadout] == 0x3C43 && s[kRegRun] == kRunning && s[0x5F] == 0x000D && s[0x61] == 0x0000)
            held |= 0x2;  // restarted for the long frame
        return held;
    }

    double GainDb(const RegisterFile &regs) const override {
        const auto above = [&](uint16_t reg) { return std::max(0, static_cast<int>(regs.sensor[reg]) - 256); };
        return (above(kRegGain) + above(kRegGainHigh)) * kGainStepTenths / 10.0;
    }

    void ColourGains(const RegisterFile &regs, double out[3]) const override {
        const auto factor = [&](uint8_t reg) { return regs.fpga[reg] == 0 ? 1.0 : regs.fpga[reg] / 128.0; };
        out[0] = factor(13);
        out[1] = 1.0;
        out[2] = factor(14);
    }
};

// One personality per class.
std::shared_ptr<const sim::Personality> PersonalityOf(const K48Model &m) { return SharedPersonality<K48Personality>(m); }

sim::ModelTraits TraitsOf(const K48Model &m) {
    return {.sensor = {.width = 4656, .height = 3520, .colour = m.bColour, .bayer = GRBG},
            .sensorClockMHz = {m.iClockKHz / 1000.0},
            .frameMemory = m.bDDR};
}

}  // namespace

void InstallK48SimGeometry() { RegisterDesignSim("cooled48", &K48Models, &TraitsOf, &PersonalityOf); }

namespace {
[[maybe_unused]] const bool g_installed = (InstallK48SimGeometry(), true);
}  // namespace

}  // namespace orq::cooled
