/*
 * Derives what the simulated sensor would do purely from the register values the driver has
 * written. The window registers give the frame format, and line length, rows and ClockMHz give the
 * frame period, exposure and release delay. Disagreement builds on the same format to explain why
 * a frame would not fit the settings, returning an empty text when all is consistent. Board
 * differences come from the stored K07SimBoard, and the methods keep no state between calls.
 */
#include "sdk/models/ownframe/K07SensorSim.h"

#include <algorithm>
#include <cstdio>

#include "sdk/models/ownframe/K07Sensor.h"

namespace orq::ownframe {

namespace {

// The same 358 clocks that the driver's FrameTimeUs subtracts; the two have to agree for its
// timing to match the simulated frames.
constexpr double kFrameBlankClocks = 358.0, kSlowMHz = 24.0;
constexpr uint16_t kSlowStageBit = 0x4000;
constexpr uint64_t kTransferBlockBytes = 49152;

sim::DesignRows RowsOf(const K07SimBoard &b) {
    sim::DesignRows d;
    d.name = b.name;
    d.marks = b.marks;
    d.encoding16 = sim::SampleEncoding::Packed12;
    d.hasFpga = false;
    d.writeBracket = false;
    return d;
}

}  // namespace

// The base is constructed before board_, so its rows are built from the parameter. The board is
// copied, but its name and clock table are only referred to and must outlive this object.
K07SensorPersonality::K07SensorPersonality(const K07SimBoard &board) : TablePersonality(RowsOf(board)), board_(board) {}

// First and last registers are inclusive: columns 0 to 1279 and rows 2 to 961 with an offset of 2
// give 1280 x 960 at (0, 0). An end before its start gives size 0 instead of wrapping, which
// WindowDisagreement then reports.
sim::FrameFormat WindowFormat(const sim::RegisterFile &regs, int32_t rowOffset) {
    sim::FrameFormat f;
    const auto &r = regs.sensor;
    const int32_t x0 = r[k07::kRegColumnStart], x1 = r[k07::kRegColumnEnd];
    const int32_t y0 = r[k07::kRegRowStart], y1 = r[k07::kRegRowEnd];
    f.width = x1 >= x0 ? static_cast<uint32_t>(x1 - x0 + 1) : 0;
    f.height = y1 >= y0 ? static_cast<uint32_t>(y1 - y0 + 1) : 0;
    f.originX = x0;
    f.originY = y0 - rowOffset;
    f.bytesPerPixel = regs.controller.sixteenBit ? 2 : 1;
    f.encoding = sim::SampleEncoding::Packed12;
    const uint64_t bytes = uint64_t{f.width} * f.height * f.bytesPerPixel;
    // Fewer than 8 bytes count as no frame: a 4 x 1 window in 8-bit gives 0.
    f.bytes = bytes >= 8 ? bytes : 0;
    return f;
}

// A window outside the sensor, or frame rows that do not belong to it.
std::string WindowDisagreement(const sim::RegisterFile &regs, const sim::FrameFormat &f, int32_t width, int32_t height,
                               int32_t extraRows) {
    char text[160];
    // The sums are 64-bit, so a start plus a large size cannot overflow and slip past the limits.
    if (f.width == 0 || f.height == 0 || f.originX < 0 || f.originY < 0 ||
        f.originX + static_cast<int64_t>(f.width) > width || f.originY + static_cast<int64_t>(f.height) > height) {
        std::snprintf(text, sizeof text, "window: %ux%u at (%d, %d) outside the sensor", f.width, f.height, f.originX,
                      f.originY);
        return text;
    }
    const uint32_t lines = regs.sensor[k07::kRegFrameLines];
    // A 960-row window needs 986 frame lines here, with the family's 26 extra rows.
    if (lines != f.height + static_cast<uint32_t>(extraRows)) {
        std::snprintf(text, sizeof text, "frame lines: %u for a window of %u rows", lines, f.height);
        return text;
    }
    return {};
}

sim::FrameFormat K07SensorPersonality::Format(const sim::RegisterFile &regs) const {
    return WindowFormat(regs, k07::kRowStartOffset);
}

// With 986 lines of 1388 clocks at 24 MHz the frame takes about 57009 us; an exposure of 2000
// rows, about 115667 us, would set the period instead. Registers too small to cover the blanking
// give 0.
double K07SensorPersonality::FramePeriodUs(const sim::RegisterFile &regs) const {
    const double clocks =
        static_cast<double>(regs.sensor[k07::kRegFrameLines]) * regs.sensor[k07::kRegLineLength] - kFrameBlankClocks;
    return clocks > 0 ? std::max(clocks / ClockMHz(regs), ExposureUs(regs)) : 0.0;
}

double K07SensorPersonality::ExposureUs(const sim::RegisterFile &regs) const {
    return static_cast<double>(regs.sensor[k07::kRegExposure]) * regs.sensor[k07::kRegLineLength] / ClockMHz(regs);
}

sim::OutputMode K07SensorPersonality::Mode(const sim::RegisterFile &regs) const {
    return regs.sensor[k07::kRegExposure] == board_.parkedRows ? sim::OutputMode::LongExposure : sim::OutputMode::FreeRun;
}

// For 0x1FFF parked rows of 1388 clocks at 24 MHz the read-out is about 473713 us; a settling time
// of 200000 us makes it 673713 us.
double K07SensorPersonality::ReleaseDelayUs(const sim::RegisterFile &regs) const {
    return static_cast<double>(board_.parkedRows) * regs.sensor[k07::kRegLineLength] / ClockMHz(regs) +
           board_.releaseSettleUs;
}

// Judged by the value being written, not by a change of the register, so writing the parked rows
// again resets them again.
bool K07SensorPersonality::ResetsRows(const sim::RegisterFile &, uint16_t reg, uint16_t value) const {
    return reg == k07::kRegExposure && value == board_.parkedRows;
}

bool K07SensorPersonality::SensorStreaming(const sim::RegisterFile &regs) const {
    // With bit 1 ignored, 0x10DE still counts as streaming, while the settling word 0x10DA reduces
    // to 0x10D8 and does not.
    return (regs.sensor[k07::kRegControl] & ~board_.controlIgnoredBits) == k07::kStreaming;
}

std::string K07SensorPersonality::Disagreement(const sim::RegisterFile &regs, sim::OutputMode) const {
    const sim::FrameFormat f = Format(regs);
    std::string why = WindowDisagreement(regs, f, k07::kWidth, k07::kHeight, k07::kFrameExtraRows);
    // Rounded up to whole blocks: 1280 x 960 in 8-bit is 1228800 bytes, exactly 25 blocks, and one
    // byte more would need 26.
    const uint64_t blocks = (f.bytes + kTransferBlockBytes - 1) / kTransferBlockBytes;
    // A window fault is reported first, since the frame length follows from the window.
    if (why.empty() && board_.transferBlocks && regs.controller.transferBlocks != blocks) {
        char text[160];
        std::snprintf(text, sizeof text, "transfer length: %u blocks for a frame of %llu bytes",
                      regs.controller.transferBlocks, static_cast<unsigned long long>(f.bytes));
        why = text;
    }
    return why;
}

// Slow mode wins over the dividers, an exact match of all four table values wins over the
// arithmetic, and the arithmetic comes last: 24 MHz input, multiplier 32 and dividers 1, 2 and 8
// give 48 MHz.
double K07SensorPersonality::ClockMHz(const sim::RegisterFile &regs) const {
    const auto &r = regs.sensor;
    // A board with a slow-clock request is judged by the controller's last clock request alone;
    // the stage bit counts only for boards without one.
    if (board_.slowClockRequest ? regs.controller.clockRequest == board_.slowClockRequest
                                : (r[k07::kRegStage] & kSlowStageBit) != 0)
        return kSlowMHz;
    for (const K07SimClock &c : board_.clocks)
        if (c.p1 == r[k07::kRegDivP1] && c.p2 == r[k07::kRegDivP2] && c.n == r[k07::kRegDivN] && c.mult == r[k07::kRegMult])
            return c.mhz;
    const double div = static_cast<double>(r[k07::kRegDivN]) * r[k07::kRegDivP1] * r[k07::kRegDivP2];
    const double mhz = div > 0 ? board_.pllInputMHz * r[k07::kRegMult] / div : 0.0;
    // Dividers or a multiplier still at 0 fall back to 24 MHz, so the timing methods do not divide
    // by zero.
    return mhz > 0 ? mhz : kSlowMHz;
}

}  // namespace orq::ownframe
