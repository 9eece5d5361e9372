// What the simulated camera needs to know of the direct-capture cameras: each product's sensor,
// where the sensor keeps its window start (0x303C X, 0x3038 Y), its clock (0x3009, and 2 x 2
// binning in 0x3006), frame length, line length and shutter line, its gain, and that it streams
// only out of standby. ORQK10 keeps its frame timing in the sensor (VMAX 0x3018, HMAX 0x301B,
// counted in periods of the fastest clock divided down) and uses FPGA register 1 as its output
// mode register, not as a write bracket; its FPGA takes red in register 14 and blue in 13.
#include "sdk/models/direct/DirectSimGeometry.h"

#include <memory>
#include <string_view>

#include "sdk/core/ProductIds.h"
#include "sdk/models/common/DesignSim.h"
#include "sim/SimPersonality.h"

namespace orq::direct {

namespace {

using sim::FieldIs;
using sim::RegField;
using sim::RegisterSpace;

constexpr uint16_t kRegMaster = 0x3002, kRegBinning = 0x3006, kRegClock = 0x3009;
constexpr uint8_t kSensorBin2x2 = 0x22;

// One simulated family.
struct SimFamily {
    const char *name;
    const char *classes[2];  // driver classes of the family's products
    int32_t width, height;
    int32_t bayer;
    uint32_t clockKHz[4];    // by 0x3009 bits 1..0
    uint32_t binnedKHz;      // under 2 x 2 binning, whatever 0x3009 holds
    bool sensorTiming;       // VMAX and HMAX in the sensor; HMAX counts fastest-clock periods
    int32_t tailLines;       // exposure = VMAX - SHS1 - tail lines
    double gainStepTenths;
    uint8_t gainBytes;
    bool highConversion;     // 0x3009 bit 4 adds 6 dB
};

constexpr SimFamily kFamilies[] = {
    {.name = "ORQK14", .classes = {"CCameraK14MC", "CCameraK14MC_C"}, .width = 1944, .height = 1224, .bayer = 0,
     .clockKHz = {18560, 9280, 9280, 9280}, .binnedKHz = 4640, .sensorTiming = false, .tailLines = 2,
     .gainStepTenths = 3.0, .gainBytes = 1, .highConversion = false},
    {.name = "ORQK16", .classes = {"CCameraK16MC", "CCameraK16MC_C"}, .width = 1304, .height = 976, .bayer = 0,
     .clockKHz = {37124, 18562, 18562, 18562}, .binnedKHz = 9281, .sensorTiming = false, .tailLines = 2,
     .gainStepTenths = 1.0, .gainBytes = 2, .highConversion = true},
    {.name = "ORQK10", .classes = {"CCameraK10MC", nullptr}, .width = 1944, .height = 1224, .bayer = 3,
     .clockKHz = {148500, 74250, 37125, 37125}, .binnedKHz = 37125, .sensorTiming = true, .tailLines = 1,
     .gainStepTenths = 1.0, .gainBytes = 2, .highConversion = false},
};
constexpr uint32_t kFastestKHz = 148500;

const SimFamily *FamilyOfPid(uint16_t productId) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->className) return nullptr;
    for (const SimFamily &f : kFamilies)
        for (const char *c : f.classes)
            if (c && std::string_view(c) == e->className) return &f;
    return nullptr;
}

class DirectPersonality final : public sim::TablePersonality {
public:
    DirectPersonality(const sim::DesignRows &rows, const SimFamily &f) : TablePersonality(rows), f_(f) {}

    double FramePeriodUs(const sim::RegisterFile &regs) const override {
        return static_cast<double>(Rows().timing.frameLines.Read(regs)) * LineUs(regs);
    }
    double ExposureUs(const sim::RegisterFile &regs) const override {
        const double vmax = static_cast<double>(Rows().timing.frameLines.Read(regs));
        const double shs1 = static_cast<double>(Rows().timing.shutter.Read(regs));
        // A shutter of 0 starts at the frame's first line, as a frame stretched for a longer
        // exposure has it: the exposure is the frame less the tail lines like any other.
        const double lines = vmax - shs1 - f_.tailLines;
        if (lines <= 0.0) return FramePeriodUs(regs);
        return lines * LineUs(regs);
    }
    void ColourGains(const sim::RegisterFile &regs, double out[3]) const override {
        if (!f_.sensorTiming) {
            TablePersonality::ColourGains(regs, out);
            return;
        }
        const auto factor = [&](int reg) { return regs.fpga[static_cast<size_t>(reg)] == 0 ? 1.0 : regs.fpga[static_cast<size_t>(reg)] / 128.0; };
        out[0] = factor(14);
        out[1] = (factor(12) + factor(15)) / 2.0;
        out[2] = factor(13);
    }

private:
    uint32_t ClockKHz(const sim::RegisterFile &regs) const {
        if ((regs.sensor[kRegBinning] & 0xFF) == kSensorBin2x2) return f_.binnedKHz;
        return f_.clockKHz[regs.sensor[kRegClock] & 0x03];
    }
    double LineUs(const sim::RegisterFile &regs) const {
        const uint32_t clock = ClockKHz(regs);
        const uint64_t length = Rows().timing.lineLength.Read(regs);
        if (clock == 0) return 0.0;
        if (!f_.sensorTiming) return static_cast<double>(length) * 1000.0 / clock;
        const uint64_t r = kFastestKHz / clock;
        return static_cast<double>(length / r) * 1000.0 / clock;
    }

    const SimFamily &f_;
};

sim::DesignRows RowsOf(const SimFamily &f) {
    sim::DesignRows d;
    d.name = f.name;
    d.window.startX = {RegisterSpace::Sensor8, 0x303C, 2};
    d.window.startY = {RegisterSpace::Sensor8, 0x3038, 2};
    d.window.bins[0] = {{{RegisterSpace::Sensor8, kRegBinning, 1}, 0xFF, kSensorBin2x2}, 2};
    d.timing.shutter = {RegisterSpace::Sensor8, 0x3020, 3};
    d.timing.tailLines = f.tailLines;
    d.gain.law = sim::GainLaw::Steps;
    d.gain.code = {RegisterSpace::Sensor8, 0x3014, f.gainBytes};
    d.gain.stepTenths = f.gainStepTenths;
    if (f.highConversion) {
        d.gain.switchOn = {{RegisterSpace::Sensor8, kRegClock, 1}, 0x10, 0x10};
        d.gain.switchedTenths = 60.0;
    }
    d.gain.colourGainReg = 12;
    // The sensor powers up in standby and sends nothing until the resume steps clear it.
    StandbyRows(d);
    d.check.sensorWidth = {RegisterSpace::Sensor8, 0x303E, 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, 0x303A, 2};
    if (f.sensorTiming) {
        d.timing.frameLines = {RegisterSpace::Sensor8, 0x3018, 3};
        d.timing.lineLength = {RegisterSpace::Sensor8, 0x301B, 2};
        d.window.sixteenBit = {{RegisterSpace::Fpga, 1, 1}, 0x04, 0x04};
        d.writeBracket = false;
        d.sensorPowerUp[1] = {kRegMaster, 1, true};
        d.gate[1] = {{RegisterSpace::Sensor8, kRegMaster, 1}, 0x01, 0};
        d.gateCount = 2;
    }
    return d;
}

// One personality per family.
std::shared_ptr<const sim::Personality> PersonalityOf(const SimFamily &f) {
    return SharedPersonality(f, [](const SimFamily &k) { return std::make_shared<const DirectPersonality>(RowsOf(k), k); });
}

std::optional<sim::SimModel> SimModelOf(uint16_t productId) {
    const SimFamily *f = FamilyOfPid(productId);
    if (!f) return std::nullopt;
    return sim::SimModel{*SimModelTraits(productId), PersonalityOf(*f)};
}

// Registered when the library is loaded, so the cameras named in the environment come up with
// their own geometry.
[[maybe_unused]] const bool g_installed = (InstallSimGeometry(), true);

}  // namespace

std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId) {
    const SimFamily *f = FamilyOfPid(productId);
    if (!f) return std::nullopt;
    return sim::ModelTraits{.sensor = {.width = f->width, .height = f->height, .colour = true, .bayer = f->bayer},
                            .sensorClockMHz = {f->clockKHz[0] / 1000.0},
                            .frameMemory = false};
}

void InstallSimGeometry() {
    sim::RegisterSimFamily("direct", &SimModelOf);
    InstallSimWindowed();
    InstallSimK11();
}

}  // namespace orq::direct
