// What the simulated camera needs to know of the timed cameras: each product's sensor size,
// colour and Bayer pattern, and per family how the sensor places its window (the start X pair;
// start Y counted in half lines on ORQK45), where it keeps its gain code and conversion-gain
// switch, which window registers must cover the FPGA's frame, and that the sensor streams only
// out of standby.
#include "sdk/models/timed/TimedSimGeometry.h"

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

sim::DesignRows RowsOf(const TimedFamily &f) {
    sim::DesignRows d;
    d.name = f.name;
    d.window.startX = {RegisterSpace::Sensor8, f.startXReg, 2};
    d.window.startY = {RegisterSpace::Sensor8, kRegStartY, 2};
    d.window.startYDivisor = f.startYScale;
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

// One personality per family.
std::shared_ptr<const sim::Personality> PersonalityOf(const TimedModel &m) {
    return SharedPersonality(*m.family, [](const TimedFamily &f) {
        return std::make_shared<const sim::TablePersonality>(RowsOf(f));
    });
}

sim::ModelTraits TraitsOf(const TimedModel &m) {
    return {.sensor = {.width = m.family->iMaxWidth, .height = m.family->iMaxHeight, .colour = m.bColour, .bayer = RGGB},
            .sensorClockMHz = {kSensorClockMHz}};
}

}  // namespace

ORQ_DESIGN_SIM_ENTRIES("timed")

}  // namespace orq::timed
