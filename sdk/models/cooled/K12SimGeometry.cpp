// What the simulated camera needs to know of the ORQK12 cameras, and how it reads what the driver
// programmed:
//   - size and depth from the FPGA (width 4-5, height 8-9, register 10 bit 4);
//   - the sensor bins 2 x 2 while its addition mode 0x300E holds 0x23;
//   - the origin from the sensor window start (x 0x319C-0x319D, y 0x31A0-0x31A1, full-resolution
//     pixels); the window size (0x319E-0x319F, 0x31A2-0x31A3) must be the FPGA frame times the
//     sensor's bin, the FPGA X offset 0 and its Y offset 11 binned or 15 otherwise, the second
//     addition register 0x3010 must follow 0x300E, the readout register 0x300D must agree with
//     the FPGA's data mode (register 10 bit 0 clear exactly in the high-speed readout 0x00) and
//     the clock register 0x3101 must be 0x32 binned and 0x30 otherwise;
//   - frame period VMAX (FPGA 16-18) x line length (19-20) at the sensor clock (20 MHz on the Pro
//     builds; 27 MHz, or 6.75 MHz with 0x3101 = 0x32, on the others); exposure (VMAX - SSH1 - 1)
//     lines with SSH1 in 0x3034-0x3036;
//   - output only after the sensor's restart through 0x3000 (it powers up at 1);
//   - gain in tenths of a dB: 0x301B plus 0x301F-0x3020; colour gains in FPGA 12-15;
//   - trigger modes 1 to 3 offered by the capability byte.
#include "sdk/models/cooled/K12SimGeometry.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/api/ProductIds.h"
#include "sdk/models/cooled/K12Camera.h"
#include "sim/SimPersonality.h"

namespace orq::cooled {

namespace {

using sim::RegisterFile;
using sim::RegisterSpace;

constexpr uint16_t kRegStandby = 0x3000, kRegReadout = 0x300D, kRegAddMode = 0x300E, kRegAddMode2 = 0x3010;
constexpr uint16_t kRegClock = 0x3101, kRegWidth = 0x319E, kRegHeight = 0x31A2;
constexpr uint8_t kTriggerGroupA = 160;

const K12Model *ModelOfPid(uint16_t productId) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->className) return nullptr;
    for (const K12Model &m : K12Models())
        if (std::string_view(m.className) == e->className) return &m;
    return nullptr;
}

bool SensorBins(const RegisterFile &regs) { return (regs.sensor[kRegAddMode] & 0xFF) == 0x23; }

sim::DesignRows RowsOf(const K12Model &m) {
    sim::DesignRows d;
    d.name = m.className;
    d.window.declaredLength = {};  // these FPGAs are not told the frame length
    d.window.startX = {RegisterSpace::Sensor8, 0x319C, 2};
    d.window.startY = {RegisterSpace::Sensor8, 0x31A0, 2};
    d.window.bins[0] = {{{RegisterSpace::Sensor8, kRegAddMode, 1}, 0xFF, 0x23}, 2};
    d.timing.frameLines = {RegisterSpace::Fpga, 16, 3};
    d.timing.lineLength = {RegisterSpace::Fpga, 19, 2};
    d.timing.lineClockKHz = m.bPro ? kK12ProClockKHz : kK12ClockKHz;
    d.timing.shutter = {RegisterSpace::Sensor8, 0x3034, 3};
    d.timing.law = sim::ShutterLaw::FromFrameEnd;
    d.timing.tailLines = 1;
    d.gain.law = sim::GainLaw::Steps;
    d.gain.code = {RegisterSpace::Sensor8, 0x301F, 2};
    d.gain.stepTenths = 1.0;
    d.gain.second = {RegisterSpace::Sensor8, 0x301B, 1};
    d.gain.secondStepTenths = 1.0;
    if (m.bColour) d.gain.colourGainReg = 12;
    d.sensorPowerUp[0] = {kRegStandby, 1, true};
    d.gate[0] = {{RegisterSpace::Sensor8, kRegStandby, 1}, 0xFF, 0};
    d.gateCount = 1;
    d.check.modes[0] = {sim::OutputMode::LongExposure,
                        {{RegisterSpace::Fpga, 40, 1}, 0x02, 0x02},
                        "long exposure without the FPGA's exposure timing"};
    return d;
}

class K12Personality final : public sim::TablePersonality {
public:
    explicit K12Personality(const K12Model &m) : TablePersonality(RowsOf(m)), m_(m) {}

    double FramePeriodUs(const RegisterFile &regs) const override {
        return TablePersonality::FramePeriodUs(regs) * ClockScale(regs);
    }
    double ExposureUs(const RegisterFile &regs) const override {
        return TablePersonality::ExposureUs(regs) * ClockScale(regs);
    }

    std::string Disagreement(const RegisterFile &regs, sim::OutputMode mode) const override {
        std::string why = TablePersonality::Disagreement(regs, mode);
        if (!why.empty()) return why;
        const sim::FrameFormat f = Format(regs);
        const bool bins = SensorBins(regs);
        const uint64_t step = bins ? 2 : 1;
        const uint64_t width = regs.SensorPair(kRegWidth), height = regs.SensorPair(kRegHeight);
        if (width != f.width * step || height != f.height * step)
            return "sensor window against FPGA frame: " + std::to_string(width) + "x" + std::to_string(height) +
                   " != " + std::to_string(f.width * step) + "x" + std::to_string(f.height * step);
        if (f.originX < 0 || f.originY < 0 || f.originX + width > static_cast<uint64_t>(kK12Width) ||
            f.originY + height > static_cast<uint64_t>(kK12Height))
            return "window off the sensor";
        const uint64_t xOffset = regs.FpgaValue(2, 2), yOffset = regs.FpgaValue(6, 2);
        if (xOffset != 0 || yOffset != (bins ? 11u : 15u))
            return "FPGA offsets against sensor mode: " + std::to_string(xOffset) + "," + std::to_string(yOffset);
        if ((regs.sensor[kRegAddMode2] & 0xFF) != (bins ? 0x01 : 0x00)) return "addition registers disagree";
        const uint8_t readout = static_cast<uint8_t>(regs.sensor[kRegReadout]);
        if (readout != (bins ? 0x09 : f.bytesPerPixel == 1 && readout == 0x00 ? 0x00 : 0x02))
            return "readout register against sensor mode: " + std::to_string(readout);
        if (((regs.fpga[10] & 0x01) != 0) == (readout == 0x00)) return "data mode against readout";
        if ((regs.sensor[kRegClock] & 0xFF) != (bins ? 0x32 : 0x30)) return "sensor clock against sensor mode";
        return {};
    }

private:
    // The rows count lines at the class's normal clock; the binned readout of the builds without
    // frame memory runs at a quarter of it.
    double ClockScale(const RegisterFile &regs) const {
        return !m_.bPro && (regs.sensor[kRegClock] & 0xFF) == 0x32
                   ? static_cast<double>(kK12ClockKHz) / kK12BinnedClockKHz
                   : 1.0;
    }
    const K12Model &m_;
};

std::shared_ptr<const sim::Personality> PersonalityOf(const K12Model &m) {
    static std::mutex mu;
    static std::map<const K12Model *, std::shared_ptr<const sim::Personality>> made;
    std::lock_guard<std::mutex> lk(mu);
    auto &p = made[&m];
    if (!p) p = std::make_shared<const K12Personality>(m);
    return p;
}

std::optional<sim::SimModel> SimModelOf(uint16_t productId) {
    const K12Model *m = ModelOfPid(productId);
    if (!m) return std::nullopt;
    return sim::SimModel{*K12SimModelTraits(productId), PersonalityOf(*m)};
}

[[maybe_unused]] const bool g_installed = (InstallK12SimGeometry(), true);

}  // namespace

std::optional<sim::ModelTraits> K12SimModelTraits(uint16_t productId) {
    const K12Model *m = ModelOfPid(productId);
    if (!m) return std::nullopt;
    sim::ModelTraits t;
    t.sensor.width = kK12Width;
    t.sensor.height = kK12Height;
    t.sensor.colour = m->bColour;
    t.sensor.bayer = RGGB;
    t.capability = kTriggerGroupA;
    t.sensorClockMHz[0] = (m->bPro ? kK12ProClockKHz : kK12ClockKHz) / 1000.0;
    t.sensorClockMHz[1] = m->bPro ? 0.0 : kK12BinnedClockKHz / 1000.0;
    t.frameMemory = m->bPro;
    return t;
}

void InstallK12SimGeometry() { sim::RegisterSimFamily("cooled-k12", &SimModelOf); }

}  // namespace orq::cooled
