// What the simulated camera needs to know of the timed cameras: each product's sensor size,
// colour and Bayer pattern, and per family how the sensor places its window (the start X pair;
// start Y counted in half lines on ORQK45), where it keeps its gain code and conversion-gain
// switch, which window registers must cover the FPGA's frame, and that the sensor streams only
// out of standby. The sensor bins 2 x 2 while the mode register that only its hardware-bin readout
// sets holds that readout's value: each frame pixel is then the first sample of its cell, and the
// window must cover the cells of the FPGA's frame.
#include "sdk/models/timed/TimedSimGeometry.h"

#include <algorithm>
#include <string>

#include "sdk/models/common/DesignSim.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sim/SimPersonality.h"

namespace orq::timed {

namespace {

using sim::RegisterSpace;

constexpr uint16_t kRegStartY = 0x3044, kRegWinHeight = 0x3046, kRegGainSwitch = 0x3030;
constexpr double kGainStepTenths = 3.0;  // one code step is 0.3 dB
constexpr uint8_t kFpgaColourGains = 12;  // red, green, green, blue
constexpr double kSensorClockMHz = 20.0;

constexpr uint8_t kSensorBin = 2;

// Whether a readout writes the register of e with another value.
bool WritesOtherValue(const ReadoutMode &r, const RegInitEntry &e) {
    for (const auto table : {r.before, r.after})
        for (const RegInitEntry &w : table)
            if (w.reg == e.reg && (w.value & 0xFF) != (e.value & 0xFF)) return true;
    return false;
}

// The mode register of the hardware-bin readout that the other two readouts set otherwise: the
// sensor's binning switch (0x301B, on ORQK45 0x3022).
RegInitEntry BinSwitch(const TimedFamily &f) {
    const ReadoutMode &bin = f.readout[kReadoutHardwareBin];
    for (const auto table : {bin.before, bin.after})
        for (const RegInitEntry &e : table)
            if (WritesOtherValue(f.readout[kReadoutHighSpeed], e) && WritesOtherValue(f.readout[kReadoutNormal], e))
                return e;
    return {0, 0};
}

sim::DesignRows RowsOf(const TimedFamily &f) {
    sim::DesignRows d;
    d.name = f.name;
    d.window.startX = {RegisterSpace::Sensor8, f.startXReg, 2};
    d.window.startY = {RegisterSpace::Sensor8, kRegStartY, 2};
    d.window.startYDivisor = f.startYScale;
    if (const RegInitEntry on = BinSwitch(f); on.reg != 0)
        d.window.bins[0] = {{{RegisterSpace::Sensor8, on.reg, 1}, 0xFF, static_cast<uint32_t>(on.value & 0xFF)}, kSensorBin};
    d.timing.lineClockKHz = kSensorClockMHz * 1000.0;
    d.gain.law = sim::GainLaw::Steps;
    d.gain.code = {RegisterSpace::Sensor8, f.gainReg, 2};
    d.gain.stepTenths = kGainStepTenths;
    if (f.bGainSwitch) {
        d.gain.switchOn = {{RegisterSpace::Sensor8, kRegGainSwitch, 1}, 0xFF, 1};
        d.gain.switchedTenths = f.iGainSwitchSub;
    }
    d.gain.colourGainReg = kFpgaColourGains;
    StandbyRows(d);
    d.check.modes[0] = kFx3LongExposureMode;
    d.check.sensorWidth = {RegisterSpace::Sensor8, f.winWidthReg, 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, kRegWinHeight, 2};
    return d;
}

// The rows, and a window that must hold the cells the sensor bins.
class TimedPersonality final : public sim::TablePersonality {
public:
    explicit TimedPersonality(const TimedFamily &f) : TablePersonality(RowsOf(f)) {}

    std::string Disagreement(const sim::RegisterFile &regs, sim::OutputMode mode) const override {
        std::string why = TablePersonality::Disagreement(regs, mode);
        const sim::FrameFormat f = Format(regs);
        if (!why.empty() || f.binStep < 2) return why;
        const sim::ConsistencyRows &c = Rows().check;
        const uint64_t width = c.sensorWidth.Read(regs), needWidth = uint64_t{f.width} * f.binStep;
        if (width < needWidth)
            return "binned window width against FPGA width: " + std::to_string(width) + " < " + std::to_string(needWidth);
        // The window height counts the lines as the start Y does.
        const uint64_t lines = c.sensorHeight.Read(regs) / static_cast<uint64_t>(std::max(Rows().window.startYDivisor, 1));
        const uint64_t needLines = uint64_t{f.height} * f.binStep;
        if (lines < needLines)
            return "binned window height against FPGA height: " + std::to_string(lines) + " < " +
                   std::to_string(needLines) + " lines";
        return {};
    }
};

// One personality per family.
std::shared_ptr<const sim::Personality> PersonalityOf(const TimedModel &m) {
    return SharedPersonality<TimedPersonality>(*m.family);
}

sim::ModelTraits TraitsOf(const TimedModel &m) {
    return {.sensor = {.width = m.family->iMaxWidth, .height = m.family->iMaxHeight, .colour = m.bColour, .bayer = RGGB},
            .sensorClockMHz = {kSensorClockMHz}};
}

}  // namespace

ORQ_DESIGN_SIM_ENTRIES("timed")

}  // namespace orq::timed
