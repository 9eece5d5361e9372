// What the simulated camera needs to know of the colour 12-bit cameras: each product's sensor
// size, and per family how the sensor places its window (column start 48 and row start 176 are
// its first pixel; rows are counted twice), where it keeps shutter and gain, which window
// registers must cover the FPGA's frame, and that it streams only out of standby. Where the
// camera bins 2 x 2 (sensor register 0x3018 = 1), the sensor reads from its first pixel and the
// FPGA crops the binned stream at its X and Y offsets.
#include "sdk/models/colour12/Colour12SimGeometry.h"

#include "sdk/models/colour12/Colour12Camera.h"
#include "sdk/models/common/DesignSim.h"
#include "sim/SimPersonality.h"

namespace orq::colour12 {

namespace {

using sim::RegisterSpace;

constexpr uint16_t kRegMode = 0x3018;
constexpr uint8_t kModeBinned = 1;  // 0x3018 = 1: the sensor bins 2 x 2
constexpr uint8_t kFpgaXOffset = 2, kFpgaYOffset = 6;
constexpr int32_t kFpgaXSkip = 8;  // the FPGA drops the first 8 columns of every line
constexpr double kGainStepTenths = 3.0;  // one code step is 0.3 dB
constexpr uint8_t kFpgaColourGains = 12;  // red, green, green, blue
constexpr double kSensorClockMHz = 20.0;

// ORQK26: window start and size through the camera base's registers, shutter SHS1 at 0x3020 (the
// exposure VMAX - SHS1 - 2 lines, SHS1 0 included), gain code at 0x3014 in 0.1 dB with 6 dB more
// while 0x3009 bit 4 (high conversion) is set.
void CoreRows(sim::DesignRows &d) {
    d.window = {};
    d.window.startX = {RegisterSpace::Sensor8, 0x303C, 2};
    d.window.startY = {RegisterSpace::Sensor8, 0x3038, 2};
    d.timing.shutter = {RegisterSpace::Sensor8, 0x3020, 3};
    // A frame stretched for a long exposure starts the shutter at its first line (SHS1 0).
    d.timing.zeroShutterIsWholeFrame = false;
    d.gain.code = {RegisterSpace::Sensor8, 0x3014, 2};
    d.gain.stepTenths = 1.0;
    d.gain.switchOn = {{RegisterSpace::Sensor8, 0x3009, 1}, 0x10, 0x10};
    d.gain.switchedTenths = 60.0;
    d.check.sensorWidth = {RegisterSpace::Sensor8, 0x303E, 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, 0x303A, 2};
}

// Map B (ORQK35 counting half lines and pixels, ORQK36 full ones, binning 2 x 2 while 0x30D5 is
// 2), and ORQK34's map A with fixed window offsets. Both switch to high conversion gain (8 dB)
// through one register.
void MapBRows(const Colour12Family &f, sim::DesignRows &d) {
    const int32_t unit = f.lineFactor;
    d.window = {};
    d.window.startX = {RegisterSpace::Sensor8, f.regs.startX, 2};
    d.window.startY = {RegisterSpace::Sensor8, f.regs.startY, 2};
    d.window.startXDivisor = unit;
    d.window.startYDivisor = unit;
    if (f.bCameraBins) d.window.bins[0] = {{{RegisterSpace::Sensor8, 0x30D5, 1}, 0xFF, 2}, 2};
    d.check.sensorWidth = {RegisterSpace::Sensor8, f.regs.width, 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, f.regs.height, 2};
    d.check.widthScale = static_cast<uint32_t>(unit);
    d.check.heightScale = static_cast<uint32_t>(unit);
}

void MapA34Rows(const Colour12Family &f, sim::DesignRows &d) {
    d.window = {};
    d.window.startX = {RegisterSpace::Sensor8, f.regs.startX, 2};
    d.window.startXOffset = 36;
    d.window.startY = {RegisterSpace::Sensor8, f.regs.startY, 2};
    d.window.startYOffset = 60;
    d.check.sensorWidth = {RegisterSpace::Sensor8, f.regs.width, 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, f.regs.height, 2};
}

sim::DesignRows RowsOf(const Colour12Family &f) {
    sim::DesignRows d;
    d.name = f.name;
    d.window.startX = {RegisterSpace::Sensor8, f.regs.startX, 2};
    d.window.startXOffset = f.start.firstColumn;
    d.window.startY = {RegisterSpace::Sensor8, f.regs.startY, 2};
    d.window.startYDivisor = 2;
    d.window.startYOffset = f.start.firstRow / 2;
    if (f.bCameraBins) d.window.bins[0] = {{{RegisterSpace::Sensor8, kRegMode, 1}, 0xFF, kModeBinned}, 2};
    d.timing.lineClockKHz = kSensorClockMHz * 1000.0;
    d.timing.shutter = {RegisterSpace::Sensor8, f.regs.ssh1, 3};
    d.timing.tailLines = f.iExpLinesTail;
    d.gain.law = sim::GainLaw::Steps;
    d.gain.code = {RegisterSpace::Sensor8, f.regs.gain, 2};
    d.gain.stepTenths = kGainStepTenths;
    d.gain.colourGainReg = kFpgaColourGains;
    StandbyRows(d);
    d.check.modes[0] = kFx3LongExposureMode;
    d.check.sensorWidth = {RegisterSpace::Sensor8, f.regs.width, 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, f.regs.height, 2};
    d.check.heightScale = static_cast<uint32_t>(f.winHeightScale);
    if (f.regs.gainSwitch) {
        d.gain.switchOn = {{RegisterSpace::Sensor8, f.regs.gainSwitch, 1}, 0xFF, 1};
        d.gain.switchedTenths = 80.0;
    }
    switch (f.layout) {
        case Layout::Core: CoreRows(d); break;
        case Layout::MapA34: MapA34Rows(f, d); break;
        case Layout::MapB: MapBRows(f, d); break;
        case Layout::MapA: break;
    }
    return d;
}

// The rows, and the FPGA's crop of a stream the sensor bins.
class Colour12Personality final : public sim::TablePersonality {
public:
    explicit Colour12Personality(const Colour12Family &f)
        : TablePersonality(RowsOf(f)), binningFamily_(f.bCameraBins && f.layout == Layout::MapA) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat fmt = TablePersonality::Format(regs);
        if (binningFamily_ && fmt.binStep > 1) {
            fmt.originX = static_cast<int32_t>(regs.FpgaValue(kFpgaXOffset, 2)) - kFpgaXSkip;
            fmt.originY = static_cast<int32_t>(regs.FpgaValue(kFpgaYOffset, 2)) - kHwBinYSkip;
        }
        return fmt;
    }

private:
    // Under binning the FPGA's Y offset is the start row plus the lines it drops.
    static constexpr int32_t kHwBinYSkip = 12;
    bool binningFamily_;
};

// One personality per family.
std::shared_ptr<const sim::Personality> PersonalityOf(const Colour12Model &m) {
    return SharedPersonality<Colour12Personality>(*m.family);
}

sim::ModelTraits TraitsOf(const Colour12Model &m) {
    return {.sensor = {.width = m.family->iMaxWidth, .height = m.family->iMaxHeight, .colour = true, .bayer = RGGB},
            .sensorClockMHz = {kSensorClockMHz},
            .frameMemory = m.bDDR};
}

}  // namespace

ORQ_DESIGN_SIM_ENTRIES("colour12")

}  // namespace orq::colour12
