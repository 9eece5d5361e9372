// What the simulated camera needs to know of the frame-reload cameras: each product's sensor size,
// colour and frame memory, and per family where the sensor and FPGA keep the window's start, the
// shutter, the gain and the standby state the sensor streams out of.
#include "sdk/models/reload/ReloadSimGeometry.h"

#include "sdk/models/common/DesignSim.h"
#include "sdk/models/reload/ReloadCamera.h"
#include "sdk/models/reload/ReloadMaps.h"
#include "sim/SimPersonality.h"

namespace orq::reload {

namespace {

using sim::FieldIs;
using sim::RegField;
using sim::RegisterSpace;

constexpr uint8_t kFpgaColourGains = 12;                        // red, green, green, blue
constexpr double kSensorClockMHz = 20.0;
constexpr RegField kFpgaXOffset{RegisterSpace::Fpga, 2, 2};

sim::DesignRows CommonRows(const ReloadFamily &f) {
    sim::DesignRows d = UndeclaredLengthRows(f.name, kSensorClockMHz * 1000.0);
    d.check.declaredLength = false;
    d.gain.colourGainReg = kFpgaColourGains;
    d.check.modes[0] = kFx3LongExposureMode;
    return d;
}

// ORQK19: start X in the FPGA's offset (52 columns of margin), start Y in 0x020E (51 lines of
// margin, always odd); the sensor streams while 0x0200 holds its running (4) or long (6) state.
sim::DesignRows K19Rows(const ReloadFamily &f) {
    sim::DesignRows d = CommonRows(f);
    d.window.startX = kFpgaXOffset;
    d.window.startXOffset = 52;
    d.window.startY = {RegisterSpace::Sensor8, 0x020E, 2};
    d.window.startYOffset = 51;
    d.timing.shutter = {RegisterSpace::Sensor8, 0x0207, 2};
    d.timing.tailLines = 4;
    d.gain.law = sim::GainLaw::LogCode;
    d.gain.code = {RegisterSpace::Sensor8, 0x0275, 2};
    d.sensorPowerUp[0] = {0x0200, 3, true};
    d.gate[0] = {{RegisterSpace::Sensor8, 0x0200, 1}, 0x04, 0x04};
    d.gateCount = 1;
    d.check.sensorHeight = {RegisterSpace::Sensor8, 0x0210, 2};
    return d;
}

// ORQK20: sensor register 0 bit 0 is standby; 0x0000 bits 3 to 5 select the 2 x 2 binned readout.
constexpr uint8_t kK20BinMode = 0x38;
sim::DesignRows K20Rows(const ReloadFamily &f) {
    sim::DesignRows d = CommonRows(f);
    d.window.startX = kFpgaXOffset;
    d.window.startXOffset = 52;
    d.window.startY = {RegisterSpace::Sensor8, 0x000A, 2};
    d.window.startYOffset = 26;
    d.window.bins[0] = {{{RegisterSpace::Sensor8, 0x0000, 1}, kK20BinMode, kK20BinMode}, 2};
    d.timing.shutter = {RegisterSpace::Sensor8, 0x0007, 2};
    LogGainRows(d, 0x001D, 0x0056, 4095.0, 60.0 / 16.0);  // 0x10 per 6 dB step
    StandbyRows(d, 0x0000);
    d.check.sensorHeight = {RegisterSpace::Sensor8, 0x000C, 2};
    return d;
}

// The ORQK20 places a binned window in binned columns and its own line margin, and counts its
// shutter in pairs of lines.
class K20Personality final : public sim::TablePersonality {
public:
    explicit K20Personality(const sim::DesignRows &rows) : TablePersonality(rows) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        if (f.binStep == 2) {
            f.originX = (static_cast<int32_t>(kFpgaXOffset.Read(regs)) - 26) * 2;
            f.originY = static_cast<int32_t>(regs.SensorPair(0x000A)) - 24;
        }
        return f;
    }
    double ExposureUs(const sim::RegisterFile &regs) const override {
        const double period = FramePeriodUs(regs);
        double vmax = static_cast<double>(Rows().timing.frameLines.Read(regs));
        if (!(vmax > 0.0)) return 0.0;
        if (Format(regs).binStep == 2) vmax /= 2.0;
        const double ssh1 = static_cast<double>(regs.SensorPair(0x0007));
        const double lines = vmax - 2.0 * ssh1 - 1.0;
        return lines > 0.0 ? period * lines / vmax : period;
    }
};

// ORQK21: the sensor crops (0x3310 start, 0x3314 size), standby at 0x3000 bit 0.
sim::DesignRows K21Rows(const ReloadFamily &f) {
    sim::DesignRows d = CommonRows(f);
    CroppingSensorRows(d, 0x3310, 0x308D, 0x3204);
    return d;
}

// The ORQK29 design: the sensor crops (0x3120 start, 0x3124 size), standby at 0x3000 bit 0, the
// gain code at 0x3514 with the range switch 0x3510 adding the family's threshold.
sim::DesignRows K29Rows(const ReloadFamily &f) {
    sim::DesignRows d = CommonRows(f);
    CroppingSensorRows(d, 0x3120, 0x3240, 0x3514);
    if (f.k29 && f.k29->gainThreshold >= 0) {
        d.gain.switchOn = {{RegisterSpace::Sensor8, 0x3510, 1}, 0xFF, 1};
        d.gain.switchedTenths = f.k29->gainThreshold;
    }
    return d;
}

// The ORQK23 / ORQK37 sensor: standby at 0x3000, the crop start at 0x3036 (48 columns of margin in
// the binned readout, 96 at full resolution) and 0x30E0 (in steps of 4 lines of the readout), the
// gain code at 0x300A over 2048 with digital 6 dB steps at 0x3012 and the conversion-gain switch
// 0x3092, worth 12 dB in the binned readout only. 0x30E2 holds 11 while the mono sensor reads at
// full resolution, 0 while it bins 2 x 2; the colour sensor only bins.
constexpr sim::FieldIs kK37Binned{{RegisterSpace::Sensor8, 0x30E2, 1}, 0xFF, 0};

sim::DesignRows K23Rows(const ReloadFamily &f) {
    sim::DesignRows d = CommonRows(f);
    d.window.startX = {RegisterSpace::Sensor8, 0x3036, 2};
    d.window.startY = {RegisterSpace::Sensor8, 0x30E0, 2};
    d.timing.shutter = {RegisterSpace::Sensor8, 0x302C, 2};
    d.timing.tailLines = 1;
    LogGainRows(d, 0x300A, 0x3012);
    d.gain.switchOn = {{RegisterSpace::Sensor8, 0x3092, 1}, 0xFF, 1};
    d.gain.switchedTenths = 120.0;
    StandbyRows(d, 0x3000, 0xFF);
    return d;
}

class K23Personality final : public sim::TablePersonality {
public:
    K23Personality(const sim::DesignRows &rows, bool mono) : TablePersonality(rows), mono_(mono) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        const bool binned = Binned(regs);
        const auto start = static_cast<int32_t>(regs.SensorPair(0x3036));
        const auto pos = static_cast<int32_t>(regs.SensorPair(0x30E0));
        if (!mono_) {
            f.originX = start - 48;
            f.originY = pos * 4;
        } else if (binned) {
            f.binStep = 2;
            f.originX = (start - 48) * 2;
            f.originY = pos * 8;
        } else {
            f.originX = start - 96;
            f.originY = pos * 4;
        }
        return f;
    }
    double GainDb(const sim::RegisterFile &regs) const override {
        double db = TablePersonality::GainDb(regs);
        if (!Binned(regs) && Rows().gain.switchOn.Holds(regs)) db -= Rows().gain.switchedTenths / 10.0;
        return db;
    }

private:
    bool Binned(const sim::RegisterFile &regs) const { return !mono_ || kK37Binned.Holds(regs); }
    bool mono_;
};

std::shared_ptr<const sim::Personality> MakePersonality(const ReloadFamily &f) {
    switch (f.design) {
    case Design::K19:
        return std::make_shared<const sim::TablePersonality>(K19Rows(f));
    case Design::K20:
        return std::make_shared<const K20Personality>(K20Rows(f));
    case Design::K21:
        return std::make_shared<const sim::TablePersonality>(K21Rows(f));
    case Design::K23:
        return std::make_shared<const K23Personality>(K23Rows(f), false);
    case Design::K37:
        return std::make_shared<const K23Personality>(K23Rows(f), true);
    case Design::K29:
    case Design::K30:
    case Design::K31:
    case Design::K46:
    case Design::K47:
        return std::make_shared<const sim::TablePersonality>(K29Rows(f));
    default:
        return nullptr;
    }
}

// One personality per family.
std::shared_ptr<const sim::Personality> PersonalityOf(const ReloadModel &m) {
    return SharedPersonality(*m.family, &MakePersonality);
}

sim::ModelTraits TraitsOf(const ReloadModel &m) {
    return {.sensor = {.width = m.iMaxWidth, .height = m.iMaxHeight, .colour = m.bColour, .bayer = m.iBayer},
            .capability = m.simCapability,
            .sensorClockMHz = {kSensorClockMHz},
            // The boards whose driver reads the thermistor read it with an 8-bit ADC.
            .thermistorFormat = m.family->bThermistorTempSource ? sim::ThermistorFormat::Adc8 : sim::ThermistorFormat::Adc12,
            .frameMemory = m.bDDR};
}

}  // namespace

ORQ_DESIGN_SIM_ENTRIES("reload")

}  // namespace orq::reload
