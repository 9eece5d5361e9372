// What the simulated camera needs to know of the first USB 2 cameras: no FPGA, a sensor window
// and mirrored column start in 16-bit registers 1-5, exposure rows in register 11, the sample
// depth and sensor clock kept by the controller (0xAB / 0xAC, 0xA3 / 0xA4), frames that start
// with the 32-bit head and carry 16-bit samples low byte first (ORQK04MM's high byte first, its
// 10-bit value at the top), and long exposures that the controller's mode requests open and
// close while the exposure register is parked at 0x6000.
#include "sdk/models/ownframe/FirstUsb2Sim.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "sdk/models/ownframe/FirstUsb2Camera.h"
#include "sdk/models/ownframe/Usb2Opening.h"
#include "sim/SimPersonality.h"

namespace orq::ownframe {

namespace {

constexpr uint8_t kReqClock24 = 0xA3, kReqClock48 = 0xA4;

// The cameras send 16-bit samples little-endian; the mono ORQK04 camera sends its left-aligned
// 10-bit value high byte first, and its driver swaps the bytes back.
sim::SampleEncoding EncodingOf(const FirstUsb2Model &m) {
    return m.bLeftAligned10 ? sim::SampleEncoding::Big16 : sim::SampleEncoding::Little16;
}

class FirstUsb2Personality final : public sim::TablePersonality {
public:
    explicit FirstUsb2Personality(const FirstUsb2Model &m) : TablePersonality(RowsOf(m)), model_(m) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f;
        f.width = regs.sensor[kRegColumns];
        f.height = regs.sensor[kRegRows];
        f.bytesPerPixel = regs.controller.sixteenBit ? 2 : 1;
        f.encoding = EncodingOf(model_);
        // The column start counts from the far side of the sensor.
        f.originX = model_.iMaxWidth - (static_cast<int32_t>(regs.sensor[kRegColumnStart]) - 1) - static_cast<int32_t>(f.width);
        f.originY = static_cast<int32_t>(regs.sensor[kRegRowStart]) - 4;
        const uint64_t bytes = uint64_t{f.width} * f.height * f.bytesPerPixel;
        f.bytes = bytes >= 8 ? bytes : 0;
        return f;
    }
    // The sensor lengthens its frame for an exposure longer than the read-out: one frame comes
    // per exposure, as the capture thread's exposure-long chunk waits expect.
    double FramePeriodUs(const sim::RegisterFile &regs) const override {
        const double rows = regs.sensor[kRegRows] + kFrameBlankRows;
        return std::max((rows * LineLength(regs) + 4.0) / ClockMHz(regs), ExposureUs(regs));
    }
    double ExposureUs(const sim::RegisterFile &regs) const override {
        return regs.sensor[kRegExposure] * LineLength(regs) / ClockMHz(regs);
    }
    sim::OutputMode Mode(const sim::RegisterFile &regs) const override {
        return regs.sensor[kRegExposure] == kLongExposureRows ? sim::OutputMode::LongExposure : sim::OutputMode::FreeRun;
    }
    bool ModeRequestsExpose() const override { return true; }
    std::string Disagreement(const sim::RegisterFile &regs, sim::OutputMode) const override {
        const sim::FrameFormat f = Format(regs);
        char text[160];
        if (f.originX < 0 || f.originY < 0 || f.originX + static_cast<int64_t>(f.width) > model_.iMaxWidth ||
            f.originY + static_cast<int64_t>(f.height) > model_.iMaxHeight) {
            std::snprintf(text, sizeof text, "window: %ux%u at (%d, %d) outside the %dx%d sensor", f.width, f.height,
                          f.originX, f.originY, model_.iMaxWidth, model_.iMaxHeight);
            return text;
        }
        const uint32_t blanking = regs.sensor[kRegBlanking];
        if (blanking < static_cast<uint32_t>(model_.iMinBlanking)) {
            std::snprintf(text, sizeof text, "blanking: %u below the sensor's %d", blanking, model_.iMinBlanking);
            return text;
        }
        return {};
    }

private:
    static sim::DesignRows RowsOf(const FirstUsb2Model &m) {
        sim::DesignRows d;
        d.name = m.className;
        d.marks = sim::kUsb2HeadMarks;
        d.encoding16 = EncodingOf(m);
        d.hasFpga = false;
        d.writeBracket = false;
        return d;
    }
    double ClockMHz(const sim::RegisterFile &regs) const {
        if (regs.controller.clockRequest == kReqClock24) return 24.0;
        if (regs.controller.clockRequest == kReqClock48) return 48.0;
        return model_.iSensorClock;
    }
    static double LineLength(const sim::RegisterFile &regs) {
        return static_cast<double>(regs.sensor[kRegColumns]) + regs.sensor[kRegBlanking];
    }

    const FirstUsb2Model &model_;
};

const FirstUsb2Model *ModelOfPid(uint16_t productId) {
    for (const FirstUsb2Model &m : FirstUsb2Models()) {
        const Usb2Opening *o = Usb2OpeningOf(m.className);
        if (!o) continue;
        for (int i = 0; i < o->pidCount; ++i)
            if (o->pids[static_cast<size_t>(i)] == productId) return &m;
    }
    return nullptr;
}

std::shared_ptr<const sim::Personality> PersonalityOf(const FirstUsb2Model &m) {
    static std::mutex lock;
    static std::map<const FirstUsb2Model *, std::shared_ptr<const sim::Personality>> made;
    std::lock_guard<std::mutex> lk(lock);
    auto &p = made[&m];
    if (!p) p = std::make_shared<const FirstUsb2Personality>(m);
    return p;
}

[[maybe_unused]] const bool g_installed = (InstallFirstUsb2Sim(), true);

}  // namespace

std::optional<sim::SimModel> FirstUsb2SimModel(uint16_t productId) {
    const FirstUsb2Model *m = ModelOfPid(productId);
    if (!m) return std::nullopt;
    sim::ModelTraits t;
    t.sensor.width = m->iMaxWidth;
    t.sensor.height = m->iMaxHeight;
    t.sensor.colour = m->bColour;
    t.sensor.bayer = BGGR;
    t.interfaceClass = Usb2OpeningOf(m->className)->interfaceClass;
    t.capability = 0;
    t.usb3Camera = false;
    t.sensorClockMHz[0] = m->iSensorClock;
    t.frameMemory = false;
    return sim::SimModel{t, PersonalityOf(*m)};
}

void InstallFirstUsb2Sim() { sim::RegisterSimFamily("ownframe-first", &FirstUsb2SimModel); }

}  // namespace orq::ownframe
