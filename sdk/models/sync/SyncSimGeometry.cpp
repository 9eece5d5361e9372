// What the simulated camera needs to know of the exposure-sync cameras: each product's sensor,
// and per family how the sensor reads out (a mode code in sensor register 0x0001 that selects
// its own binning and the FPGA's offsets), where the window starts (the sensor's start X in
// 16-column steps, or the FPGA's crop while the sensor bins), how the shutter start counts, the
// 4095-code gain law with its conversion-gain and digital-step registers, the output gate
// (standby and the hold register), and the FPGA's exposure synchronisation on register 35 bit 4.
#include "sdk/models/sync/SyncSimGeometry.h"

#include <string>
#include <string_view>

#include "sdk/models/common/DesignSim.h"
#include "sdk/models/sync/SyncCamera.h"
#include "sim/SimPersonality.h"

namespace orq::sync {

namespace {

using sim::FieldIs;
using sim::RegField;
using sim::RegisterSpace;

constexpr uint16_t kRegModeCode = 0x0001;
constexpr uint16_t kRegSensorMode = 0x0000;  // bit 0 standby
constexpr uint8_t kFpgaXOffset = 2, kFpgaYOffset = 6;
constexpr uint8_t kFpgaColourGains = 12;
constexpr uint8_t kSyncBit = 4;
constexpr double kSensorClockMHz = 20.0;

// One readout of the sensor as its mode code selects it.
struct SimMode {
    uint8_t code;
    uint8_t binStep;
    int32_t xOffset, yOffset, rowMargin;
    bool shutterInPairs;  // the shutter start register counts two lines
    bool fpgaCrops = false;  // the sensor reads from its first column whatever its start X says
    int32_t altYOffset = -1;  // a second Y offset the FPGA may be given in this mode (-1: none)
};

struct SimDesign {
    const char *name;
    uint16_t holdReg;  // streams while it reads 1
    uint16_t holdPowerUp;  // what it reads at power-up
    uint16_t startXReg, startYReg, cropReg;  // cropReg: 1 = the sensor crops X itself
    int32_t startXUnit;
    uint16_t shutterReg;
    SimMode modes[4];
    int modeCount;
    // Gain: 4095-code pair, conversion-gain switch (on while its bits under switchMask read 1), digital
    // steps, low range (kNoReg: none).
    uint16_t gainReg, switchReg, digitalReg, lowRangeReg;
    uint8_t switchMask;
    double switchTenths, digitalTenthsPerCount, lowRangeTenths;
    // Window registers that must cover the FPGA's frame (kNoReg: none); the height counts
    // heightUnit lines.
    uint16_t heightReg, widthReg;
    int32_t heightUnit = 1;
    int32_t tailLines = 1;  // exposure = VMAX - shutter start - tailLines lines (the family's margin)
    // The FPGA crops further columns past the sensor's start (the sensor's start has a limit).
    bool fpgaCropsToo = false;
};
constexpr uint16_t kNoReg = 0xFFFF;

const SimDesign kK51Sim{
    .name = "ORQK51",
    .holdReg = 0x1EE, .holdPowerUp = 5,
    .startXReg = 0xA8, .startYReg = 0x08, .cropReg = 0xA7, .startXUnit = 16,
    .shutterReg = 0x18,
    .modes = {{0, 1, 24, 45, 25, true}, {5, 2, 18, 25, 25, false}, {7, 3, 11, 23, 27, true}},
    .modeCount = 3,
    .gainReg = 0x30, .switchReg = 0x2F, .digitalReg = 0x40, .lowRangeReg = 0x67F, .switchMask = 0xFF,
    .switchTenths = 100.0, .digitalTenthsPerCount = 60.0 / 16.0, .lowRangeTenths = -25.0,
    .heightReg = 0x0A, .widthReg = 0x1DD,
};

const SimDesign kK53Sim{
    .name = "ORQK53",
    .holdReg = 0x19E, .holdPowerUp = 5,
    .startXReg = 0x0A6, .startYReg = 0x006, .cropReg = 0x0A5, .startXUnit = 16,
    .shutterReg = 0x016,
    .modes = {{0x00, 1, 24, 49, 25, true}, {0x80, 1, 24, 49, 25, true}, {0x85, 2, 16, 29, 25, false},
              {0x89, 3, 16, 27, 27, true}},
    .modeCount = 4,
    .gainReg = 0x02E, .switchReg = 0x02D, .digitalReg = 0x03E, .lowRangeReg = kNoReg, .switchMask = 0x01,
    .switchTenths = 100.0, .digitalTenthsPerCount = 60.0 / 16.0, .lowRangeTenths = 0.0,
    .heightReg = 0x008, .widthReg = 0x18C, .tailLines = 3,
};

// The sensor takes its start X only in the normal and high-speed readouts; while it bins it reads
// every column and the FPGA crops. The shutter start counts pairs of lines except at 2 x 2.
const SimDesign kK38Sim{
    .name = "ORQK38",
    .holdReg = 0x19E, .holdPowerUp = 5,
    .startXReg = 0x0A6, .startYReg = 0x006, .cropReg = 0x0A5, .startXUnit = 16,
    .shutterReg = 0x016,
    .modes = {{0x40, 1, 0, 33, 15, true}, {0x80, 1, 0, 27, 15, true}, {0x84, 2, 0, 19, 11, false, true},
              {0x88, 3, 0, 21, 11, true, true}},
    .modeCount = 4,
    .gainReg = 0x030, .switchReg = 0x02D, .digitalReg = 0x03E, .lowRangeReg = kNoReg, .switchMask = 0x01,
    .switchTenths = 100.0, .digitalTenthsPerCount = 60.0 / 16.0, .lowRangeTenths = 0.0,
    .heightReg = 0x008, .widthReg = 0x18C, .tailLines = 4,
};

// The FPGA crops every column past its X start of 4; the sensor streams while 0xCA reads 1, and
// counts its window height in pairs of lines.
const SimDesign kK50Sim{
    .name = "ORQK50",
    .holdReg = 0x0CA, .holdPowerUp = 0,
    .startXReg = kNoReg, .startYReg = 0x022, .cropReg = kNoReg, .startXUnit = 1,
    .shutterReg = 0x005,
    .modes = {{0x29, 1, 4, 61, 59, true}, {0x2A, 1, 4, 61, 59, true}, {0x39, 2, 4, 43, 61, true}},
    .modeCount = 3,
    .gainReg = 0x03D, .switchReg = 0x5E1, .digitalReg = 0x055, .lowRangeReg = kNoReg, .switchMask = 0xFF,
    .switchTenths = 140.0, .digitalTenthsPerCount = 60.0 / 16.0, .lowRangeTenths = 0.0,
    .heightReg = 0x024, .widthReg = kNoReg, .heightUnit = 2, .tailLines = 6,
};

// ORQK27 and ORQK32: mode codes in register 1, the sensor's start in 16-column steps up to a limit
// past which the FPGA crops the rest, the ORQK53 gain law.
const SimDesign kK27Sim{
    .name = "ORQK27",
    .holdReg = 0x19E, .holdPowerUp = 5,
    .startXReg = 0x0A6, .startYReg = 0x006, .cropReg = 0x0A5, .startXUnit = 16,
    .shutterReg = 0x016,
    .modes = {{0x00, 1, 52, 49, 48, true}, {0x80, 1, 52, 49, 48, true}, {0x84, 2, 24, 29, 48, false},
              {0x85, 3, 24, 27, 48, true}},
    .modeCount = 4,
    .gainReg = 0x02E, .switchReg = 0x02D, .digitalReg = 0x03E, .lowRangeReg = kNoReg, .switchMask = 0x01,
    .switchTenths = 100.0, .digitalTenthsPerCount = 60.0 / 16.0, .lowRangeTenths = 0.0,
    .heightReg = 0x008, .widthReg = 0x18C, .tailLines = 3,
    .fpgaCropsToo = true,
};

const SimDesign kK32Sim{
    .name = "ORQK32",
    .holdReg = 0x19E, .holdPowerUp = 5,
    .startXReg = 0x0A6, .startYReg = 0x006, .cropReg = 0x0A5, .startXUnit = 16,
    .shutterReg = 0x016,
    .modes = {{0x00, 1, 48, 101, 81, true}, {0x80, 1, 48, 101, 81, true}, {0x84, 2, 30, 52, 81, false},
              {0x85, 3, 22, 45, 85, true, false, 43}},
    .modeCount = 4,
    .gainReg = 0x02E, .switchReg = 0x02D, .digitalReg = 0x03E, .lowRangeReg = kNoReg, .switchMask = 0x01,
    .switchTenths = 100.0, .digitalTenthsPerCount = 60.0 / 16.0, .lowRangeTenths = 0.0,
    .heightReg = 0x008, .widthReg = 0x18C, .tailLines = 3,
    .fpgaCropsToo = true,
};

sim::DesignRows RowsOf(const SimDesign &s) {
    sim::DesignRows d;
    d.name = s.name;
    d.controls.syncBit = kSyncBit;
    size_t row = 0;
    for (int i = 0; i < s.modeCount && row < d.window.bins.size(); ++i)
        if (s.modes[i].binStep > 1)
            d.window.bins[row++] = {{{RegisterSpace::Sensor8, kRegModeCode, 1}, 0xFF, s.modes[i].code}, s.modes[i].binStep};
    d.timing.lineClockKHz = kSensorClockMHz * 1000.0;
    d.timing.shutter = {RegisterSpace::Sensor8, s.shutterReg, 2};
    d.timing.tailLines = s.tailLines;
    LogGainRows(d, s.gainReg, s.digitalReg, 4095.0, s.digitalTenthsPerCount);
    d.gain.switchOn = {{RegisterSpace::Sensor8, s.switchReg, 1}, s.switchMask, 1};
    d.gain.switchedTenths = s.switchTenths;
    d.gain.colourGainReg = kFpgaColourGains;
    // The sensor powers up in standby with its output held.
    StandbyRows(d, kRegSensorMode);
    d.sensorPowerUp[1] = {s.holdReg, s.holdPowerUp, true};
    d.gate[1] = {{RegisterSpace::Sensor8, s.holdReg, 1}, 0xFF, 1};
    d.gateCount = 2;
    d.check.modes[0] = kFx3LongExposureMode;
    if (s.heightUnit == 1) d.check.sensorHeight = {RegisterSpace::Sensor8, s.heightReg, 2};
    if (s.widthReg != kNoReg) d.check.sensorWidth = {RegisterSpace::Sensor8, s.widthReg, 2};
    return d;
}

class SyncPersonality final : public sim::TablePersonality {
public:
    explicit SyncPersonality(const SimDesign &s) : TablePersonality(RowsOf(s)), s_(s) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        const SimMode &m = ModeOf(regs);
        const int64_t fpgaX = static_cast<int64_t>(regs.FpgaValue(kFpgaXOffset, 2));
        const bool sensorCrops = SensorCrops(regs, m);
        // The sensor crops at its start in whole units, or reads from column 0 and leaves the
        // crop to the FPGA, which counts it in the sensor's binned columns past its own offset.
        int64_t x = (sensorCrops ? int64_t{regs.SensorPair(s_.startXReg)} * s_.startXUnit : 0) +
                    (fpgaX - m.xOffset) * m.binStep;
        int64_t y = int64_t{regs.SensorPair(s_.startYReg)} - m.rowMargin;
        f.originX = static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
        f.originY = static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
        return f;
    }

    double ExposureUs(const sim::RegisterFile &regs) const override {
        const SimMode &m = ModeOf(regs);
        const double shutter = static_cast<double>(regs.SensorPair(s_.shutterReg)) * (m.shutterInPairs ? 2 : 1);
        const double vmax = static_cast<double>(regs.FpgaValue(16, 3));
        const double lines = vmax - shutter - s_.tailLines;
        if (shutter == 0.0 || lines <= 0.0) return FramePeriodUs(regs);
        const double lineUs = static_cast<double>(regs.FpgaValue(19, 2)) * 1000.0 / (kSensorClockMHz * 1000.0);
        return lines * lineUs;
    }

    double GainDb(const sim::RegisterFile &regs) const override {
        double db = TablePersonality::GainDb(regs);
        if (s_.lowRangeReg != kNoReg && (regs.sensor[s_.lowRangeReg] & 0xFF) == 0x11) db += s_.lowRangeTenths / 10.0;
        return db;
    }

    std::string Disagreement(const sim::RegisterFile &regs, sim::OutputMode mode) const override {
        const SimMode &m = ModeOf(regs);
        const int64_t fpgaY = static_cast<int64_t>(regs.FpgaValue(kFpgaYOffset, 2));
        if (fpgaY != m.yOffset && fpgaY != m.altYOffset)
            return "FPGA Y offset against the readout mode: " + std::to_string(fpgaY) + " != " + std::to_string(m.yOffset);
        const int64_t fpgaX = static_cast<int64_t>(regs.FpgaValue(kFpgaXOffset, 2));
        if (SensorCrops(regs, m) && fpgaX != m.xOffset && !(s_.fpgaCropsToo && fpgaX > m.xOffset))
            return "FPGA X offset while the sensor crops: " + std::to_string(fpgaX) + " != " + std::to_string(m.xOffset);
        if (s_.heightUnit > 1) {
            const uint64_t have = uint64_t{regs.SensorPair(s_.heightReg)} * static_cast<uint64_t>(s_.heightUnit);
            const uint64_t need = regs.FpgaValue(8, 2);
            if (have < need)
                return "sensor window height against FPGA height: " + std::to_string(have) + " < " + std::to_string(need);
        }
        return TablePersonality::Disagreement(regs, mode);
    }

private:
    bool SensorCrops(const sim::RegisterFile &regs, const SimMode &m) const {
        return s_.cropReg != kNoReg && !m.fpgaCrops && (regs.sensor[s_.cropReg] & 1u);
    }
    const SimMode &ModeOf(const sim::RegisterFile &regs) const {
        const uint16_t code = regs.sensor[kRegModeCode] & 0xFF;
        for (int i = 0; i < s_.modeCount; ++i)
            if (s_.modes[i].code == code) return s_.modes[i];
        return s_.modes[0];
    }
    const SimDesign &s_;
};

const SimDesign *SimDesignOf(const SyncFamily &f) {
    for (const SimDesign *s : {&kK27Sim, &kK32Sim, &kK38Sim, &kK50Sim, &kK51Sim, &kK53Sim})
        if (std::string_view(f.name) == s->name) return s;
    return nullptr;
}

sim::ModelTraits TraitsOf(const SyncModel &m) {
    // Cameras with a trigger input report the trigger groups in their capability byte.
    return {.sensor = {.width = m.family->iMaxWidth, .height = m.family->iMaxHeight, .colour = m.bColour, .bayer = RGGB},
            .capability = static_cast<uint8_t>(m.family->bTrigger ? 200 : sim::ModelTraits{}.capability),
            .sensorClockMHz = {kSensorClockMHz}};
}

// One personality per simulated design; a family without one is none of the simulator's.
std::shared_ptr<const sim::Personality> PersonalityOf(const SyncModel &m) {
    const SimDesign *s = SimDesignOf(*m.family);
    return s ? SharedPersonality<SyncPersonality>(*s) : nullptr;
}

}  // namespace

ORQ_DESIGN_SIM_ENTRIES("sync")

}  // namespace orq::sync
