// What the simulated camera needs to know of the ORQK05, ORQK06 and ORQK08 cameras: each class's
// sensor, its clock and frame memory, and how the camera reads what the driver programmed:
//   - size and depth from the FPGA (width 4-5, height 8-9, register 10 bit 4);
//   - bin 3 binned by the sensor when its mode registers say so (0x21E = 0x02, or 0x20F = 0x60
//     on the ORQK05 sensor), otherwise the full-resolution region;
//   - the origin from the FPGA X offset (registers 2-3) and the sensor start row (0x208-0x209),
//     less the class's window offsets, counted in thirds of the column at bin 3;
//   - the sensor row count (0x20A-0x20B) must be the FPGA height plus the class's margin;
//   - frame period VMAX x line length at the sensor clock, exposure (VMAX - SSH1) lines with
//     SSH1 in 0x206-0x207;
//   - output only while 0x200 holds the streaming value of the mode; the long exposure sends its
//     frame only when FPGA 25 bit 0 and 0x200 bit 1 were set while FPGA 11 bit 0 was held;
//   - gain: the sensor's 12-bit green code (-200 log10(1 - code / 4095) tenths of a dB) and the
//     FPGA's digital gain in register 12 (4 is unity); red and blue from their own codes.
#include "sdk/models/cooled/CooledSimGeometry.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "sdk/models/common/DesignSim.h"
#include "sdk/models/cooled/CooledCamera.h"
#include "sim/SimPersonality.h"

namespace orq::cooled {

namespace {

using sim::FieldIs;
using sim::RegField;
using sim::RegisterFile;
using sim::RegisterSpace;

constexpr uint16_t kRegStream = 0x200, kRegSsh1 = 0x206, kRegStartRow = 0x208, kRegRowCount = 0x20A;
constexpr uint8_t kFpgaDigitalGain = 12;
constexpr double kDigitalUnity = 4.0;
constexpr double kGainFullScale = 4095.0;

// The sensor's mode registers select its bin-3 readout.
bool SensorBin3(const CooledModel &m, const RegisterFile &regs) {
    if (m.sensor->gainMap == GainMap::Packed) return (regs.sensor[0x20F] & 0xFF) == 0x60;
    return (regs.sensor[0x21E] & 0xFF) == 0x02;
}

bool SensorHighSpeed(const CooledModel &m, const RegisterFile &regs) {
    return m.sensor->bHighSpeed && (regs.sensor[0x21E] & 0xFF) == 0x08;
}

uint16_t GreenReg(const CooledModel &m) { return m.sensor->gainMap == GainMap::Wide ? 0x228 : 0x232; }

// The amplification of a 12-bit code: 1 / (1 - code / 4095).
double CodeFactor(double code) { return 1.0 / std::max(1.0 - std::min(code, kGainFullScale - 1.0) / kGainFullScale, 1e-6); }

sim::DesignRows RowsOf(const CooledModel &m) {
    sim::DesignRows d = UndeclaredLengthRows(m.className, m.iClockKHz);
    d.timing.shutter = {RegisterSpace::Sensor8, kRegSsh1, 2};
    d.timing.tailLines = 0;
    StandbyRows(d, kRegStream);  // the sensor powers up with its output stopped
    d.handshake[0] = {{RegisterSpace::Fpga, 25, 1}, 0x01, 0x01};
    d.handshake[1] = {{RegisterSpace::Sensor8, kRegStream, 1}, 0x02, 0x02};
    d.handshakeCount = 2;
    d.sensorReadMask = 0x7FFF;
    d.check.modes[0] = kFx3LongExposureMode;
    return d;
}

class CooledPersonality final : public sim::TablePersonality {
public:
    explicit CooledPersonality(const CooledModel &m) : TablePersonality(RowsOf(m)), m_(m) {}

    sim::FrameFormat Format(const RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        const bool bin3 = SensorBin3(m_, regs);
        const int64_t xOffset = static_cast<int64_t>(regs.FpgaValue(2, 2));
        const int64_t row = regs.SensorPair(kRegStartRow);
        const int64_t x = bin3 ? (xOffset - m_.sensor->iXOffsetBin3) * 3 : xOffset - m_.sensor->iXOffsetNormal;
        const int64_t y = row - (bin3 ? m_.sensor->iRowBin3 : m_.sensor->iRowNormal);
        f.originX = static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
        f.originY = static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
        f.binStep = bin3 ? 3 : 1;
        return f;
    }

    std::string Disagreement(const RegisterFile &regs, sim::OutputMode mode) const override {
        std::string why = TablePersonality::Disagreement(regs, mode);
        if (!why.empty()) return why;
        const uint32_t height = static_cast<uint32_t>(regs.FpgaValue(8, 2));
        const uint32_t rows = regs.SensorPair(kRegRowCount);
        if (rows != height + static_cast<uint32_t>(m_.sensor->iRowCountMargin))
            return "sensor row count against FPGA height: " + std::to_string(rows) + " != " + std::to_string(height) +
                   " + " + std::to_string(m_.sensor->iRowCountMargin);
        const bool sixteen = (regs.fpga[10] & 0x10) != 0;
        const uint8_t want = SensorBin3(m_, regs)                       ? m_.sensor->byStreamBin3
                             : SensorHighSpeed(m_, regs) && !sixteen ? m_.sensor->byStreamHighSpeed
                                                                      : 4;
        const uint8_t have = static_cast<uint8_t>(regs.sensor[kRegStream]);
        if (have != want)
            return "streaming value against sensor mode: 0x" + std::to_string(have) + " != 0x" + std::to_string(want);
        return {};
    }

    double GainDb(const RegisterFile &regs) const override {
        const double green = CodeFactor(regs.SensorPair(GreenReg(m_)));
        const double digital = regs.fpga[kFpgaDigitalGain] == 0 ? kDigitalUnity : regs.fpga[kFpgaDigitalGain];
        return 20.0 * std::log10(green) + 20.0 * std::log10(digital / kDigitalUnity);
    }

    void ColourGains(const RegisterFile &regs, double out[3]) const override {
        const double green = CodeFactor(regs.SensorPair(GreenReg(m_)));
        double red, blue;
        if (m_.sensor->gainMap == GainMap::Wide) {
            red = CodeFactor(regs.SensorPair(0x222));
            blue = CodeFactor(regs.SensorPair(0x226));
        } else {
            // Red as twelve bits: the upper eight in 0x22D, the lower four in 0x22C's top nibble.
            const uint32_t r = (regs.sensor[0x22D] & 0xFFu) << 4 | (regs.sensor[0x22C] & 0xF0u) >> 4;
            red = CodeFactor(r);
            blue = CodeFactor(regs.SensorPair(0x230));
        }
        out[0] = red / green;
        out[1] = 1.0;
        out[2] = blue / green;
    }

private:
    const CooledModel &m_;
};

// One personality per class.
std::shared_ptr<const sim::Personality> PersonalityOf(const CooledModel &m) {
    return SharedPersonality<CooledPersonality>(m);
}

sim::ModelTraits TraitsOf(const CooledModel &m) {
    return {.sensor = {.width = m.sensor->iMaxWidth, .height = m.sensor->iMaxHeight, .colour = true, .bayer = RGGB},
            .sensorClockMHz = {m.iClockKHz / 1000.0},
            .thermistorFormat = sim::ThermistorFormat::Adc8,  // these boards read the thermistor with 8 bits
            .frameMemory = m.bDDR};
}

}  // namespace

ORQ_DESIGN_SIM_ENTRIES("cooled")

}  // namespace orq::cooled
