// The simulated ORQK11 cameras. The sensor keeps its window start in 0x301-0x304, its size in
// 0x305-0x308, the shutter line SHS1 in 0x29A-0x29B, the gain in 0.1 dB in 0x404-0x405, and
// streams while its standby 0x200 is clear. Two firmware generations drive the same board:
//  - new firmware switches the FPGA into its own timing (register 0 bit 5): frame length and line
//    length in FPGA registers 16-18 and 19-20, counted in periods of the class's clock (37.125 or
//    20 MHz), 16-bit samples in register 10 bit 4, long exposures held by register 0 bit 7;
//  - old firmware leaves the timing to the sensor: frame length 0x217-0x218, line length
//    0x21A-0x21B, its clock from 0x292 (0x20: 74.25 MHz, 5: 13.92 MHz); FPGA register 1 is a mode
//    register (bit 4: 16-bit samples), not a write bracket; long frames simply run long; the
//    sensor also stops while 0x212 is set.
#include <memory>

#include "sdk/models/common/DesignSim.h"
#include "sdk/models/direct/DirectK11.h"
#include "sdk/models/direct/DirectSimGeometry.h"
#include "sim/SimPersonality.h"

namespace orq::direct {

namespace {

using sim::RegisterSpace;

constexpr uint8_t kFpgaNewTiming = 0x20;  // register 0 bit 5
constexpr uint16_t kRegStandby = 0x200, kRegStop = 0x212, kRegClock = 0x292;
constexpr double kOldClockKHz = 74250.0, kLongClockKHz = 13920.0;

sim::DesignRows RowsOf(double newClockKHz) {
    sim::DesignRows d;
    d.name = "ORQK11";
    d.window.declaredLength = {};
    d.window.startX = {RegisterSpace::Sensor8, 0x301, 2};
    d.window.startY = {RegisterSpace::Sensor8, 0x303, 2};
    d.timing.lineClockKHz = newClockKHz;
    d.timing.shutter = {RegisterSpace::Sensor8, 0x29A, 2};
    d.timing.tailLines = 0;
    d.gain.law = sim::GainLaw::Steps;
    d.gain.code = {RegisterSpace::Sensor8, 0x404, 2};
    d.gain.stepTenths = 1.0;
    d.gain.colourGainReg = 12;
    d.sensorPowerUp[0] = {kRegStandby, 1, true};
    d.check.sensorWidth = {RegisterSpace::Sensor8, 0x305, 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, 0x307, 2};
    d.writeBracket = false;
    return d;
}

class K11Personality final : public sim::TablePersonality {
public:
    K11Personality(double newClockKHz, bool depthInReg10) : TablePersonality(RowsOf(newClockKHz)), depthInReg10_(depthInReg10) {}

    static bool NewTiming(const sim::RegisterFile &regs) { return (regs.fpga[0] & kFpgaNewTiming) != 0; }

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        const uint8_t depth = NewTiming(regs) || depthInReg10_ ? regs.fpga[10] : regs.fpga[1];
        f.bytesPerPixel = (depth & 0x10) ? 2 : 1;
        f.bytes = uint64_t{f.width} * f.height * f.bytesPerPixel;
        if (f.bytes < 8) f.bytes = 0;
        return f;
    }
    double FramePeriodUs(const sim::RegisterFile &regs) const override {
        return static_cast<double>(FrameLines(regs)) * LineUs(regs);
    }
    double ExposureUs(const sim::RegisterFile &regs) const override {
        const double vmax = static_cast<double>(FrameLines(regs));
        const double shs1 = static_cast<double>(Rows().timing.shutter.Read(regs));
        if (shs1 == 0.0 || vmax <= shs1) return FramePeriodUs(regs);
        return (vmax - shs1) * LineUs(regs);
    }
    bool SensorStreaming(const sim::RegisterFile &regs) const override {
        if (regs.sensor[kRegStandby] & 1) return false;
        return NewTiming(regs) || (regs.sensor[kRegStop] & 1) == 0;
    }

private:
    bool depthInReg10_;  // the Mini's FPGA takes its depth in register 10 on old firmware too

    uint64_t FrameLines(const sim::RegisterFile &regs) const {
        return NewTiming(regs) ? regs.FpgaValue(16, 3) : regs.SensorPair(0x217);
    }
    double LineUs(const sim::RegisterFile &regs) const {
        if (NewTiming(regs)) return static_cast<double>(regs.FpgaValue(19, 2)) * 1000.0 / Rows().timing.lineClockKHz;
        const double clock = (regs.sensor[kRegClock] & 0xFF) == 5 ? kLongClockKHz : kOldClockKHz;
        return static_cast<double>(regs.SensorPair(0x21A)) * 1000.0 / clock;
    }
};

// One personality per class.
std::shared_ptr<const sim::Personality> PersonalityOf(const K11Model &model) {
    return SharedPersonality(model, [](const K11Model &m) {
        return std::make_shared<const K11Personality>(static_cast<double>(m.newClockKHz), m.variant == K11Variant::Mini);
    });
}

sim::ModelTraits TraitsOf(const K11Model &m) {
    return {.sensor = {.width = 1936, .height = 1216, .colour = m.colour, .bayer = m.bayer},
            .usb3Camera = m.usb3,
            .sensorClockMHz = {m.newClockKHz / 1000.0},
            .frameMemory = m.ddr};
}

[[maybe_unused]] const bool g_installed = (InstallSimK11(), true);

}  // namespace

void InstallSimK11() { RegisterDesignSim("direct-k11", &K11Models, &TraitsOf, &PersonalityOf); }

}  // namespace orq::direct
