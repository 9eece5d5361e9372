// The simulated ORQK17, ORQK18 and ORQK02 cameras. Each places its window in its own way:
//  - ORQK17: the FPGA crops the sensor's frame; its X and Y offsets (registers 2-3 and 6-7) run
//    96 columns and 22 lines ahead of the image. The sensor (20 MHz) takes its shutter line SHR
//    in 8-bit registers 11-12, its analogue gain code (out of 2048) in 9-10 and its 6 dB digital
//    steps in 0x11; register 0 is its standby (nothing leaves while it is not 0).
//  - ORQK18: the sensor (37.125 MHz) holds the window start in 0x3310-0x3313 and its size in
//    0x3314-0x3317, SHS1 in 0x308D-0x308F, the gain in 0.1 dB in 0x3204-0x3205, standby in 0x3000.
//  - ORQK02: a sensor of 16-bit registers counted in microseconds: frame period register 200
//    (plus 50 us), exposure 201, window columns in units of 8 in 256 (start in the low byte),
//    first row in 257; its output runs while bit 0 of register 192 is set.
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "sdk/core/ProductIds.h"
#include "sdk/models/common/DesignSim.h"
#include "sdk/models/direct/DirectSimGeometry.h"
#include "sim/SimPersonality.h"

namespace orq::direct {

namespace {

using sim::RegisterSpace;

enum class Design : uint8_t { K17, K18, K02 };

struct SimRow {
    const char *className;
    Design design;
    int32_t width, height;
    bool colour;
    double clockMHz;
};

constexpr SimRow kRows[] = {
    {"CCameraK17MC", Design::K17, 4072, 3040, true, 20.0},
    {"CCameraK18MC", Design::K18, 2064, 1544, true, 37.125},
    {"CCameraK02MC", Design::K02, 640, 480, true, 72.0},
    {"CCameraK02MM", Design::K02, 640, 480, false, 72.0},
};

constexpr uint16_t kK02FramePeriod = 200, kK02Exposure = 201, kK02Columns = 256, kK02FirstRow = 257;
constexpr double kK02PeriodExtraUs = 50.0;

const SimRow *RowOfPid(uint16_t productId) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->className) return nullptr;
    for (const SimRow &r : kRows)
        if (std::string_view(r.className) == e->className) return &r;
    return nullptr;
}

sim::DesignRows RowsOf(Design design) {
    sim::DesignRows d;
    d.window.declaredLength = {};
    d.gain.colourGainReg = 12;
    switch (design) {
    case Design::K17:
        d.name = "ORQK17";
        d.window.startX = {RegisterSpace::Fpga, 2, 2};
        d.window.startXOffset = 96;
        d.window.startY = {RegisterSpace::Fpga, 6, 2};
        d.window.startYOffset = 22;
        d.timing.lineClockKHz = 20000.0;
        d.timing.shutter = {RegisterSpace::Sensor8, 11, 2};
        d.timing.tailLines = 2;
        LogGainRows(d, 9, 0x11);
        StandbyRows(d, 0, 0xFF);
        break;
    case Design::K18:
        d.name = "ORQK18";
        d.timing.lineClockKHz = 37125.0;
        CroppingSensorRows(d, 0x3310, 0x308D, 0x3204);
        break;
    case Design::K02:
        d.name = "ORQK02";
        d.window.startX = {RegisterSpace::Sensor16, kK02Columns, 1};
        d.window.startY = {RegisterSpace::Sensor16, kK02FirstRow, 1};
        d.gate[0] = {{RegisterSpace::Sensor16, 192, 1}, 0x01, 1};
        d.gateCount = 1;
        break;
    }
    return d;
}

class K02Personality final : public sim::TablePersonality {
public:
    K02Personality() : TablePersonality(RowsOf(Design::K02)) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        f.originX = (regs.sensor[kK02Columns] & 0xFF) * 8;
        return f;
    }
    // The sensor runs frames of the programmed period, stretched by a longer exposure.
    double FramePeriodUs(const sim::RegisterFile &regs) const override {
        const double period = regs.sensor[kK02FramePeriod] + kK02PeriodExtraUs;
        return std::max(period, ExposureUs(regs));
    }
    double ExposureUs(const sim::RegisterFile &regs) const override { return regs.sensor[kK02Exposure]; }
};

std::shared_ptr<const sim::Personality> PersonalityOf(Design design) {
    static std::mutex m;
    static std::map<Design, std::shared_ptr<const sim::Personality>> made;
    std::lock_guard<std::mutex> lk(m);
    auto &p = made[design];
    if (!p) {
        if (design == Design::K02)
            p = std::make_shared<const K02Personality>();
        else
            p = std::make_shared<const sim::TablePersonality>(RowsOf(design));
    }
    return p;
}

std::optional<sim::SimModel> SimModelOf(uint16_t productId) {
    const SimRow *r = RowOfPid(productId);
    if (!r) return std::nullopt;
    const sim::ModelTraits t{.sensor = {.width = r->width, .height = r->height, .colour = r->colour, .bayer = 0},
                             .sensorClockMHz = {r->clockMHz},
                             .frameMemory = false};
    return sim::SimModel{t, PersonalityOf(r->design)};
}

[[maybe_unused]] const bool g_installed = (InstallSimWindowed(), true);

}  // namespace

void InstallSimWindowed() { sim::RegisterSimFamily("direct-windowed", &SimModelOf); }

}  // namespace orq::direct
