// ORQK15 as the simulated camera sees it. No FPGA: everything lives in the sensor's 8-bit
// registers, multi-byte values high byte first. The window starts at 0x3200 (x) and 0x3202 (y),
// 4 pixels into the array, and ends at 0x3204 / 0x3206 seven pixels past the output size; the
// output size is 0x3208 (width) and 0x320A (height); a line lasts 0x320C x 0.05 us and a frame
// 0x320E lines; the exposure is 0x3E00..0x3E02 / 16 + 4 lines. Frames leave while 0x0100 bit 0 is
// set, one per frame period also in long-exposure mode (the sensor stretches its frame), marked
// 0xAA11 at the first word and 0x11AA at the last. 16-bit samples go packed as 12 bits.
#include <cstdio>
#include <memory>
#include <optional>

#include "sdk/core/ProductIds.h"
#include "sdk/models/ownframe/K15Camera.h"
#include "sdk/models/ownframe/OwnFx3Frames.h"
#include "sim/SimFamilies.h"
#include "sim/SimPersonality.h"

namespace orq::ownframe {

namespace {

using sim::RegisterSpace;

constexpr sim::RegField Pair(uint16_t reg) { return {RegisterSpace::Sensor8, reg, 2, true}; }

sim::DesignRows K15Rows() {
    sim::DesignRows d;
    d.name = "ORQK15";
    d.window.width = Pair(k15::kRegOutWidth);
    d.window.height = Pair(k15::kRegOutHeight);
    d.window.sixteenBit = {};
    d.window.declaredLength = {};
    d.window.startX = Pair(k15::kRegStartX);
    d.window.startY = Pair(k15::kRegStartY);
    d.window.startXOffset = k15::kWindowMargin;
    d.window.startYOffset = k15::kWindowMargin;
    d.timing.frameLines = Pair(k15::kRegFrameLength);
    d.timing.lineLength = Pair(k15::kRegLineLength);
    d.timing.lineClockKHz = 20000.0;  // one line-register unit: two units of 1/40 us
    d.timing.shutter = {RegisterSpace::Sensor8, k15::kRegExposure, 3, true};
    d.timing.law = sim::ShutterLaw::Lines;
    d.timing.shutterScale = 1.0 / 16.0;
    d.timing.tailLines = 4;
    d.marks = sim::kHeadTailMarks;
    d.gate[0] = {{RegisterSpace::Sensor8, k15::kRegStream, 1}, 0x01, 0x01};
    d.gateCount = 1;
    d.check.declaredLength = false;
    d.encoding16 = sim::SampleEncoding::Packed12;
    d.hasFpga = false;
    d.writeBracket = false;
    return d;
}

class K15Personality final : public sim::TablePersonality {
public:
    K15Personality() : TablePersonality(K15Rows()) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        f.bytesPerPixel = regs.controller.sixteenBit ? 2 : 1;
        f.encoding = sim::SampleEncoding::Packed12;
        const uint64_t bytes = uint64_t{f.width} * f.height * f.bytesPerPixel;
        f.bytes = bytes >= 8 ? bytes : 0;
        return f;
    }

    std::string Disagreement(const sim::RegisterFile &regs, sim::OutputMode) const override {
        const sim::FrameFormat f = Format(regs);
        char text[160];
        if (f.width == 0 || f.height == 0 || f.originX < 0 || f.originY < 0 ||
            f.originX + static_cast<int64_t>(f.width) > k15::kWidth ||
            f.originY + static_cast<int64_t>(f.height) > k15::kHeight) {
            std::snprintf(text, sizeof text, "window: %ux%u at (%d, %d) outside the sensor", f.width, f.height,
                          f.originX, f.originY);
            return text;
        }
        // The window's end lies seven pixels past the output size from its start.
        const int64_t spanX = static_cast<int64_t>(Pair(k15::kRegEndX).Read(regs)) - static_cast<int64_t>(Pair(k15::kRegStartX).Read(regs));
        const int64_t spanY = static_cast<int64_t>(Pair(k15::kRegEndY).Read(regs)) - static_cast<int64_t>(Pair(k15::kRegStartY).Read(regs));
        if (spanX != int64_t{f.width} + 7 || spanY != int64_t{f.height} + 7) {
            std::snprintf(text, sizeof text, "window end: spans %lld x %lld for an output of %u x %u",
                          static_cast<long long>(spanX), static_cast<long long>(spanY), f.width, f.height);
            return text;
        }
        const uint64_t lines = Pair(k15::kRegFrameLength).Read(regs);
        if (lines < uint64_t{f.height} + k15::kFrameExtraRows) {
            std::snprintf(text, sizeof text, "frame length: %llu lines for %u rows", static_cast<unsigned long long>(lines),
                          f.height);
            return text;
        }
        return {};
    }
};

std::optional<sim::SimModel> K15SimModel(uint16_t productId) {
    if (productId != ProductIdOfClass(K15Camera::kClassName)) return std::nullopt;
    static const auto personality = std::make_shared<const K15Personality>();
    sim::ModelTraits t;
    t.sensor.width = k15::kWidth;
    t.sensor.height = k15::kHeight;
    t.sensor.colour = false;
    t.sensor.bayer = 0;
    t.interfaceClass = kMonoMiniInterfaceClass;
    t.capability = 0;
    t.usb3Camera = false;
    t.frameMemory = false;
    t.sensorClockMHz[0] = 40.0;
    return sim::SimModel{t, personality};
}

[[maybe_unused]] const bool g_installed = (sim::RegisterSimFamily("ownframe-k15", &K15SimModel), true);

}  // namespace

}  // namespace orq::ownframe
