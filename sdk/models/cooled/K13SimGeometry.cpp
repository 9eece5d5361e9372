// What the simulated camera needs to know of the ORQK13 cameras, and how it reads what the driver
// programmed:
//   - size and depth from the FPGA (width 4-5, height 8-9, register 10 bit 4);
//   - the sensor bins 2 x 2 while its mode register 0x0003 holds 0x22 and 3 x 3 while it holds
//     0x33 (bin 4 arrives 2 x 2-binned);
//   - the origin from the FPGA X offset (registers 2-3) less 120, or, binned, (offset - 60) x 2 and
//     (offset - 40) x 3; the start row from sensor 0x006F-0x0070;
//   - the FPGA's Y offset (6-7) must be 28 unbinned and 8 binned, its register 0 bits 1-2 must name
//     the sensor's mode, the row offset 0x0071-0x0072 must centre the rows read, the window must
//     lie on the sensor and the data mode (register 10 bit 0) must be clear exactly in the 8-bit
//     high-speed readout;
//   - frame period VMAX (FPGA 16-18) x line length (19-20) at 20 MHz, exposure (VMAX - SHR - 2)
//     lines with SHR in 0x000B-0x000C;
//   - output only while the sensor runs (0x0000 bit 0 clear, 0x0001 = 0x11); a long exposure
//     (FPGA 0 bits 6 and 7, FPGA 40 bit 1) sends its frame only when FPGA 25 bit 0 and the sensor
//     state 0x10 were seen while FPGA 11 bit 0 was held;
//   - gain: -200 log10(1 - code / 2048) tenths of a dB from 0x0009-0x000A, plus 60 per digital
//     step in 0x0011; colour gains in FPGA 12-15 (128 unity);
//   - trigger modes 1 to 3 offered by the capability byte.
#include "sdk/models/cooled/K13SimGeometry.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/api/ProductIds.h"
#include "sdk/models/cooled/K13Camera.h"
#include "sim/SimPersonality.h"

namespace orq::cooled {

namespace {

using sim::FieldIs;
using sim::RegisterFile;
using sim::RegisterSpace;

constexpr uint16_t kRegState = 0x0000, kRegRun = 0x0001, kRegMode = 0x0003, kRegHighSpeed = 0x0005;
constexpr uint16_t kRegShr = 0x000B, kRegStartRow = 0x006F, kRegRowOffset = 0x0071;
constexpr uint8_t kTriggerGroupA = 160;

const K13Model *ModelOfPid(uint16_t productId) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->className) return nullptr;
    for (const K13Model &m : K13Models())
        if (std::string_view(m.className) == e->className) return &m;
    return nullptr;
}

// The sensor's bin from its mode register: 1, 2 or 3.
uint32_t SensorBin(const RegisterFile &regs) {
    switch (regs.sensor[kRegMode] & 0xFF) {
    case 0x22: return 2;
    case 0x33: return 3;
    default: return 1;
    }
}

sim::DesignRows RowsOf(const K13Model &m) {
    sim::DesignRows d;
    d.name = m.className;
    d.window.declaredLength = {};  // these FPGAs are not told the frame length
    d.timing.frameLines = {RegisterSpace::Fpga, 16, 3};
    d.timing.lineLength = {RegisterSpace::Fpga, 19, 2};
    d.timing.lineClockKHz = kK13ClockKHz;
    d.timing.shutter = {RegisterSpace::Sensor8, kRegShr, 2};
    d.timing.law = sim::ShutterLaw::FromFrameEnd;
    d.timing.tailLines = 2;
    d.gain.law = sim::GainLaw::LogCode;
    d.gain.code = {RegisterSpace::Sensor8, 0x0009, 2};
    d.gain.fullScale = 2048.0;
    d.gain.digital = {RegisterSpace::Sensor8, 0x0011, 1};
    d.gain.digitalStepTenths = 60.0;
    if (m.bColour) d.gain.colourGainReg = 12;
    // The sensor powers up stopped.
    d.sensorPowerUp[0] = {kRegState, 1, true};
    d.gate[0] = {{RegisterSpace::Sensor8, kRegState, 1}, 0x01, 0};
    d.gate[1] = {{RegisterSpace::Sensor8, kRegRun, 1}, 0xFF, 0x11};
    d.gateCount = 2;
    d.handshake[0] = {{RegisterSpace::Fpga, 25, 1}, 0x01, 0x01};
    d.handshake[1] = {{RegisterSpace::Sensor8, kRegState, 1}, 0xFF, 0x10};
    d.handshakeCount = 2;
    d.check.modes[0] = {sim::OutputMode::LongExposure,
                        {{RegisterSpace::Fpga, 0, 1}, 0xC0, 0xC0},
                        "long exposure selected by one of its two control bits"};
    d.check.modes[1] = {sim::OutputMode::LongExposure,
                        {{RegisterSpace::Fpga, 40, 1}, 0x02, 0x02},
                        "long exposure without the FPGA's exposure timing"};
    return d;
}

class K13Personality final : public sim::TablePersonality {
public:
    explicit K13Personality(const K13Model &m) : TablePersonality(RowsOf(m)) {}

    sim::FrameFormat Format(const RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        const uint32_t bin = SensorBin(regs);
        const int64_t xOffset = static_cast<int64_t>(regs.FpgaValue(2, 2));
        const int64_t x = bin == 2 ? (xOffset - 60) * 2 : bin == 3 ? (xOffset - 40) * 3 : xOffset - 120;
        f.originX = static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
        f.originY = static_cast<int32_t>(regs.SensorPair(kRegStartRow));
        f.binStep = bin;
        return f;
    }

    std::string Disagreement(const RegisterFile &regs, sim::OutputMode mode) const override {
        std::string why = TablePersonality::Disagreement(regs, mode);
        if (!why.empty()) return why;
        const sim::FrameFormat f = Format(regs);
        const uint32_t bin = f.binStep;
        const uint64_t yOffset = regs.FpgaValue(6, 2), wantY = bin == 1 ? 28 : 8;
        if (yOffset != wantY) return "FPGA Y offset against sensor mode: " + std::to_string(yOffset) + " != " + std::to_string(wantY);
        const uint8_t modeBits = regs.fpga[0] & 0x06, wantBits = bin == 2 ? 0x04 : bin == 3 ? 0x06 : 0x00;
        if (modeBits != wantBits)
            return "FPGA readout bits against sensor mode: " + std::to_string(modeBits) + " != " + std::to_string(wantBits);
        const int64_t rows = int64_t{f.height} * bin, cols = int64_t{f.width} * bin;
        const int64_t wantOffset = std::clamp<int64_t>((kK13Height - rows) / 2, 0, 1836);
        const int64_t offset = regs.SensorPair(kRegRowOffset);
        if (offset != wantOffset)
            return "row offset against rows read: " + std::to_string(offset) + " != " + std::to_string(wantOffset);
        if (f.originX < 0 || f.originY < 0 || f.originX + cols > kK13Width || f.originY + rows > kK13Height)
            return "window off the sensor: " + std::to_string(f.originX) + "," + std::to_string(f.originY) + " " +
                   std::to_string(cols) + "x" + std::to_string(rows);
        const bool highSpeed = bin == 1 && (regs.sensor[kRegHighSpeed] & 0xFF) == 0x01 && f.bytesPerPixel == 1;
        const bool dataMode = (regs.fpga[10] & 0x01) != 0;
        if (dataMode == highSpeed) return std::string("data mode against readout: ") + (dataMode ? "set" : "clear");
        return {};
    }

};

std::shared_ptr<const sim::Personality> PersonalityOf(const K13Model &m) {
    static std::mutex mu;
    static std::map<const K13Model *, std::shared_ptr<const sim::Personality>> made;
    std::lock_guard<std::mutex> lk(mu);
    auto &p = made[&m];
    if (!p) p = std::make_shared<const K13Personality>(m);
    return p;
}

std::optional<sim::SimModel> SimModelOf(uint16_t productId) {
    const K13Model *m = ModelOfPid(productId);
    if (!m) return std::nullopt;
    return sim::SimModel{*K13SimModelTraits(productId), PersonalityOf(*m)};
}

[[maybe_unused]] const bool g_installed = (InstallK13SimGeometry(), true);

}  // namespace

std::optional<sim::ModelTraits> K13SimModelTraits(uint16_t productId) {
    const K13Model *m = ModelOfPid(productId);
    if (!m) return std::nullopt;
    sim::ModelTraits t;
    t.sensor.width = kK13Width;
    t.sensor.height = kK13Height;
    t.sensor.colour = m->bColour;
    t.sensor.bayer = RGGB;
    t.capability = kTriggerGroupA;
    t.sensorClockMHz[0] = kK13ClockKHz / 1000.0;
    t.frameMemory = m->bCooled;
    return t;
}

void InstallK13SimGeometry() { sim::RegisterSimFamily("cooled-k13", &SimModelOf); }

}  // namespace orq::cooled
