// What the simulated camera needs to know of the trigger-design cameras: the 1936 x 1096 sensor,
// its window (start X at 0x3040, start Y at 0x303C, size at 0x3042 and 0x303E), the readout clock
// the driver picked in 0x3009 (and 0x3006 for the binned readout), the shutter line SSH1 in
// 0x3020-0x3022 counted back from the frame's end, the one-byte gain code with its conversion-gain
// bit, the standby gate, and an FPGA that offers all six trigger modes. With FPGA 40 bit 1 set the
// camera times a long exposure itself (the FPGA's exposure length, else the stretched sensor frame).
#include "sdk/models/trigger/TriggerSimGeometry.h"

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "sdk/core/ProductIds.h"
#include "sdk/models/common/DesignSim.h"
#include "sdk/models/trigger/TriggerCamera.h"
#include "sim/SimPersonality.h"
#include "sim/SimTrigger.h"

namespace orq::trigger {

namespace {

using sim::RegisterSpace;

constexpr uint16_t kRegClock = 0x3009, kRegBin = 0x3006, kRegGain = 0x3014;
constexpr uint16_t kRegSsh1 = 0x3020, kRegStartY = 0x303C, kRegHeight = 0x303E, kRegStartX = 0x3040,
                   kRegWidth = 0x3042;
constexpr uint8_t kBinned = 0x22, kHighConversionBit = 0x10;
constexpr uint8_t kFpgaColourGains = 12;                       // red, green, green, blue
constexpr double kGainStepTenths = 3.0;                        // one code step is 0.3 dB

const TriggerModel *ModelOfPid(uint16_t productId) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->className) return nullptr;
    for (const TriggerModel &m : Models())
        if (std::string_view(m.className) == e->className) return &m;
    return nullptr;
}

// The sensor counts its lines in periods of the clock the driver selected: on the boards without
// frame memory bits 0-1 of 0x3009 pick 37.124, 18.562 or 9.281 MHz (the binned readout runs
// 9.281 MHz on selection 0); the DDR boards run 20 MHz whatever the selection.
class TriggerPersonality final : public sim::TablePersonality {
public:
    TriggerPersonality(const sim::DesignRows &rows, bool ddr) : TablePersonality(rows), ddr_(ddr) {}

    double FramePeriodUs(const sim::RegisterFile &regs) const override {
        return static_cast<double>(Rows().timing.frameLines.Read(regs)) * LineUs(regs);
    }
    // (VMAX - SSH1 - 1) lines.
    double ExposureUs(const sim::RegisterFile &regs) const override {
        const sim::TimingRows &t = Rows().timing;
        const double vmax = static_cast<double>(t.frameLines.Read(regs));
        const double ssh1 = static_cast<double>(t.shutter.Read(regs));
        if (vmax <= ssh1 + t.tailLines) return FramePeriodUs(regs);
        return (vmax - ssh1 - t.tailLines) * LineUs(regs);
    }
    double LongExposureUs(const sim::RegisterFile &regs, double heldUs) const override {
        return SelfTimedLongExposureUs(*this, regs, heldUs);
    }
    // Without frame memory the frame leaves as the sensor reads it out, a row each line.
    double ReadoutLineUs(const sim::RegisterFile &regs) const override { return ddr_ ? 0.0 : LineUs(regs); }

private:
    double ClockKHz(const sim::RegisterFile &regs) const {
        if (ddr_) return kClkDDR;
        switch (regs.sensor[kRegClock] & 0x03) {
        case 0:
            return (regs.sensor[kRegBin] & 0xFF) == kBinned ? kClk9281 : kClk37124;
        case 1:
            return kClk18562;
        default:
            return kClk9281;
        }
    }
    double LineUs(const sim::RegisterFile &regs) const {
        return static_cast<double>(Rows().timing.lineLength.Read(regs)) * 1000.0 / ClockKHz(regs);
    }

    bool ddr_;
};

sim::DesignRows RowsOf(const TriggerFamily &f) {
    sim::DesignRows d = UndeclaredLengthRows(f.name);
    d.window.startX = {RegisterSpace::Sensor8, kRegStartX, 2};
    d.window.startY = {RegisterSpace::Sensor8, kRegStartY, 2};
    d.window.bins[0] = {{{RegisterSpace::Sensor8, kRegBin, 1}, 0xFF, kBinned}, 2};
    d.timing.shutter = {RegisterSpace::Sensor8, kRegSsh1, 3};
    d.timing.tailLines = 1;
    d.gain.law = sim::GainLaw::Steps;
    d.gain.code = {RegisterSpace::Sensor8, kRegGain, 1};
    d.gain.stepTenths = kGainStepTenths;
    d.gain.switchOn = {{RegisterSpace::Sensor8, kRegClock, 1}, kHighConversionBit, kHighConversionBit};
    d.gain.switchedTenths = f.iGainSwitch;
    d.gain.colourGainReg = kFpgaColourGains;
    StandbyRows(d);
    d.check.modes[0] = kFx3LongExposureMode;
    d.check.sensorWidth = {RegisterSpace::Sensor8, kRegWidth, 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, kRegHeight, 2};
    return d;
}

// One personality per family and board kind, made the first time it is asked for.
std::shared_ptr<const sim::Personality> PersonalityOf(const TriggerFamily &f, bool ddr) {
    static std::mutex m;
    static std::map<std::pair<const TriggerFamily *, bool>, std::shared_ptr<const sim::Personality>> made;
    std::lock_guard<std::mutex> lk(m);
    auto &p = made[{&f, ddr}];
    if (!p) p = std::make_shared<const TriggerPersonality>(RowsOf(f), ddr);
    return p;
}

std::optional<sim::SimModel> SimModelOf(uint16_t productId) {
    const TriggerModel *m = ModelOfPid(productId);
    if (!m) return std::nullopt;
    return sim::SimModel{*SimModelTraits(productId), PersonalityOf(*m->family, m->bDDR)};
}

// Registered when the library is loaded, so the cameras named in the environment come up with
// their own geometry.
[[maybe_unused]] const bool g_installed = (InstallSimGeometry(), true);

}  // namespace

std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId) {
    const TriggerModel *m = ModelOfPid(productId);
    if (!m) return std::nullopt;
    sim::ModelTraits t;
    t.sensor.width = 1936;
    t.sensor.height = 1096;
    t.sensor.colour = m->bColour;
    t.sensor.bayer = RGGB;
    t.capability = sim::kCapabilityTriggerAB;
    t.frameMemory = m->bDDR;
    t.sensorClockMHz[0] = m->bDDR ? kClkDDR / 1000.0 : kClk37124 / 1000.0;
    return t;
}

void InstallSimGeometry() { sim::RegisterSimFamily("trigger", &SimModelOf); }

}  // namespace orq::trigger
