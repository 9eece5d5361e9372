// What the simulated camera needs to know of the ORQK49 and ORQK52 cameras.
//
// ORQK49: the 1920 x 1080 sensor places its output window itself (start column counted from the
// far edge in 0x3210/0x3211, start row plus 2 in 0x3212/0x3213, 16-bit values high byte first),
// runs lines of HTS / 45 us (HTS in 0x320C/0x320D) and frames of VMAX lines (0x320E/0x320F),
// exposes SSH1 + 4 lines (0x3E00-0x3E02), streams while 0x0100 is 1, and must put out at least the
// FPGA's frame (0x3208-0x320B); gain is an analogue and a digital coarse/fine pair; BGGR.
// ORQK52: the FPGA crops the 7912 x 5436 sensor (its offsets less 4 columns and 8 rows), lines are
// 18 us, the exposure in lines is in FPGA registers 21-23, and the camera reports its finished
// start-up (register 34 written 23) in status bit 4.
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>

#include "sdk/core/ProductIds.h"
#include "sdk/models/common/DesignSim.h"
#include "sdk/models/trigger/K49Camera.h"
#include "sim/SimFamilies.h"
#include "sim/SimPersonality.h"
#include "sim/SimTrigger.h"

namespace orq::trigger {

namespace {

using sim::RegisterSpace;

constexpr uint8_t kFpgaColourGains = 12;

// ---- ORQK49 ---------------------------------------------------------------------------------------

constexpr int32_t kK49Width = 1920;
constexpr sim::RegField kK49StartCol{RegisterSpace::Sensor8, 0x3210, 2, true};
constexpr sim::RegField kK49StartRow{RegisterSpace::Sensor8, 0x3212, 2, true};

// The lower bound of each coarse code's gain band.
double AnalogBand(uint16_t code) {
    switch (code) {
    case 0x07: return 2.0;
    case 0x23: return 3.5;
    case 0x27: return 7.0;
    case 0x2F: return 14.0;
    case 0x3F: return 28.0;
    default: return 1.0;
    }
}
double DigitalBand(uint16_t code) {
    switch (code) {
    case 0x01: return 2.0;
    case 0x03: return 4.0;
    case 0x07: return 8.0;
    case 0x0F: return 16.0;
    default: return 1.0;
    }
}

class K49Personality final : public sim::TablePersonality {
public:
    using TablePersonality::TablePersonality;

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        f.originX = kK49Width - static_cast<int32_t>(f.width) - static_cast<int32_t>(kK49StartCol.Read(regs));
        f.originY = static_cast<int32_t>(kK49StartRow.Read(regs)) - 2;
        return f;
    }
    // Analogue: band x fine / 32; digital: band x (1 + (fine - 0x80) / 4 / 32).
    double GainDb(const sim::RegisterFile &regs) const override {
        const double analog = AnalogBand(regs.sensor[0x3E08] & 0xFF) * (regs.sensor[0x3E09] & 0xFF) / 32.0;
        const double digital =
            DigitalBand(regs.sensor[0x3E06] & 0xFF) * (1.0 + (static_cast<int>(regs.sensor[0x3E07] & 0xFF) - 0x80) / 128.0);
        const double factor = analog * digital;
        return factor > 0.0 ? 20.0 * std::log10(factor) : 0.0;
    }
};

sim::DesignRows K49Rows() {
    sim::DesignRows d;
    d.name = "ORQK49";
    d.window.declaredLength = {};
    d.timing.frameLines = {RegisterSpace::Sensor8, 0x320E, 2, true};
    d.timing.lineLength = {RegisterSpace::Sensor8, 0x320C, 2, true};
    d.timing.lineClockKHz = 45000.0;  // a line of HTS counts lasts HTS / 45 us
    d.timing.shutter = {RegisterSpace::Sensor8, 0x3E00, 3, true};
    d.timing.law = sim::ShutterLaw::Lines;
    d.timing.tailLines = 4;
    d.gain.colourGainReg = kFpgaColourGains;
    d.gate[0] = {{RegisterSpace::Sensor8, 0x0100, 1}, 0xFF, 1};
    d.gateCount = 1;
    d.check.sensorWidth = {RegisterSpace::Sensor8, 0x3208, 2, true};
    d.check.sensorHeight = {RegisterSpace::Sensor8, 0x320A, 2, true};
    return d;
}

// ---- ORQK52 ---------------------------------------------------------------------------------------

constexpr double kK52LineUs = 18.0;

class K52Personality final : public sim::TablePersonality {
public:
    using TablePersonality::TablePersonality;

    double FramePeriodUs(const sim::RegisterFile &regs) const override {
        return static_cast<double>(Rows().timing.frameLines.Read(regs)) * kK52LineUs;
    }
    double ExposureUs(const sim::RegisterFile &regs) const override {
        const double lines = static_cast<double>(Rows().timing.shutter.Read(regs));
        return lines > 0.0 ? lines * kK52LineUs : FramePeriodUs(regs);
    }
    // The gain field (0x3E bits 0-5) counts from 4, one step a tenth of a dB.
    double GainDb(const sim::RegisterFile &regs) const override {
        const int code = static_cast<int>(regs.sensor[0x3E] & 0x3F) - 4;
        return code > 0 ? code / 10.0 : 0.0;
    }
};

sim::DesignRows K52Rows() {
    sim::DesignRows d;
    d.name = "ORQK52";
    d.controls.startupReg = 34;
    d.controls.startupDoneValue = 23;
    d.controls.startupBit = 4;
    d.window.declaredLength = {};
    d.window.startX = {RegisterSpace::Fpga, 2, 2};
    d.window.startXOffset = 4;
    d.window.startY = {RegisterSpace::Fpga, 6, 2};
    d.window.startYOffset = 8;
    d.timing.shutter = {RegisterSpace::Fpga, 21, 3};
    d.gain.colourGainReg = kFpgaColourGains;
    d.check.modes[0] = kFx3LongExposureMode;
    return d;
}

enum class Design { None, K49, K52 };

Design DesignOf(uint16_t productId, bool *colour) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->className) return Design::None;
    const std::string_view cls = e->className;
    *colour = cls == "CCameraK49MC";
    if (cls == "CCameraK49MC" || cls == "CCameraK49MM") return Design::K49;
    if (cls == "CCameraK52MM") return Design::K52;
    return Design::None;
}

std::optional<sim::SimModel> SimModelOf(uint16_t productId) {
    bool colour = false;
    const Design design = DesignOf(productId, &colour);
    if (design == Design::None) return std::nullopt;
    static const auto k49 = std::make_shared<const K49Personality>(K49Rows());
    static const auto k52 = std::make_shared<const K52Personality>(K52Rows());
    sim::ModelTraits t;
    t.sensor.colour = colour;
    if (design == Design::K49) {
        t.sensor.width = kK49Width;
        t.sensor.height = 1080;
        t.sensor.bayer = BGGR;
        t.capability = sim::kCapabilityNoTrigger;
        return sim::SimModel{t, k49};
    }
    t.sensor.width = 7912;
    t.sensor.height = 5436;
    t.sensor.bayer = RGGB;
    t.capability = sim::kCapabilityTriggerAB;
    t.temperatureFormat = sim::TemperatureFormat::Tmp451;
    return sim::SimModel{t, k52};
}

[[maybe_unused]] const bool g_installed = (sim::RegisterSimFamily("trigger-k49-k52", &SimModelOf), true);

}  // namespace

}  // namespace orq::trigger
