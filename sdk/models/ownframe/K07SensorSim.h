// The ORQK07 sensor as the simulated camera sees it, on every board of the family: no FPGA; the
// window in 16-bit registers 0x3002..0x3008 (first row two below the frame head), frame lines in
// 0x300A (window + 26), line length 0x300C, exposure rows 0x3012, the clock the board's table
// gives for the dividers 0x302C, 0x302A, 0x302E and the multiplier 0x3030 (else their arithmetic
// on the board's divider input), or 24 MHz in the board's slow mode; frames
// only while 0x301A holds the streaming word. With 0x3012 parked at the board's long-exposure rows
// the controller's mode request 0xAE holds the sensor and 0xAF releases it; the sensor then reads
// the parked rows out, and the board keeps the frame a settling time more before it leaves. Such
// a frame integrates from the rows' reset (the parking write, the sensor's output starting, the
// previous long frame leaving; while parked and not held the sensor keeps resetting them, so at
// most the board's lead before 0xAE) until it leaves. 16-bit samples go packed: bits 11..4, then bits
// 3..0 in the low nibble. What differs between the boards is a row of K07SimBoard.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/SimPersonality.h"

namespace orq::ownframe {

// The family's window registers, which the ORQK03 sensor shares: first and last row and column in
// 0x3002..0x3008 (the window starting `rowOffset` rows below the frame head) and the frame's rows
// in 0x300A. 16-bit samples go packed.
sim::FrameFormat WindowFormat(const sim::RegisterFile &regs, int32_t rowOffset);
// A window outside the sensor, or frame rows that do not belong to it; empty when it agrees.
std::string WindowDisagreement(const sim::RegisterFile &regs, const sim::FrameFormat &f, int32_t width, int32_t height,
                               int32_t extraRows);

// A divider setting the board knows and the clock it runs on it: the dividers 0x302C, 0x302A,
// 0x302E and the multiplier 0x3030.
struct K07SimClock {
    uint16_t p1, p2, n, mult;
    double mhz;
};

struct K07SimBoard {
    const char *name;
    sim::MarkRows marks;
    uint16_t parkedRows;         // 0x3012 in long-exposure mode
    double releaseSettleUs;      // after the parked rows' read-out, before a long frame leaves
    double rowsLeadUs;           // the parked rows integrate at most this long before the hold
    double pllInputMHz;          // the clock the dividers divide
    std::span<const K07SimClock> clocks;  // settings that run their own clock, not the arithmetic's
    uint8_t slowClockRequest;    // the controller's request for the 24 MHz clock; 0: bit 14 of 0x30B0
    uint16_t controlIgnoredBits; // bits of 0x301A the streaming test ignores
    bool transferBlocks;         // the controller sends frames only of the length 0xB5 announced
};

class K07SensorPersonality final : public sim::TablePersonality {
public:
    explicit K07SensorPersonality(const K07SimBoard &board);

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override;
    // An exposure longer than the frame stretches the frame.
    double FramePeriodUs(const sim::RegisterFile &regs) const override;
    double ExposureUs(const sim::RegisterFile &regs) const override;
    sim::OutputMode Mode(const sim::RegisterFile &regs) const override;
    bool ModeRequestsExpose() const override { return true; }
    // The sensor reads out the parked rows after the release, and the board settles.
    double ReleaseDelayUs(const sim::RegisterFile &regs) const override;
    bool ExposesFromRowsReset() const override { return true; }
    double RowsResetLeadUs() const override { return board_.rowsLeadUs; }
    bool ResetsRows(const sim::RegisterFile &, uint16_t reg, uint16_t value) const override;
    bool SensorStreaming(const sim::RegisterFile &regs) const override;
    std::string Disagreement(const sim::RegisterFile &regs, sim::OutputMode) const override;

    double ClockMHz(const sim::RegisterFile &regs) const;

private:
    K07SimBoard board_;
};

}  // namespace orq::ownframe
