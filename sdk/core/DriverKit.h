// Small pieces every driver family uses: sensor register tables and their player, the float to
// integer conversion of the timing formulas, the unity gain from e/ADU, the "Class::Operation"
// log label and the capture body of a driver without trigger input.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <type_traits>

#include "platform/Platform.h"

class CCameraFX3;

namespace orq {

// ---- Register tables -----------------------------------------------------------------------------
// One entry of a sensor register table, played in order. An entry whose register is kSleepReg
// pauses for value milliseconds; any other entry is a register write.
struct RegInitEntry {
    uint16_t reg;
    uint16_t value;
};
inline constexpr uint16_t kSleepReg = 0xFFFF;

// Whether a table's kSleepReg entries pause (start-up tables) or are written like any other
// entry (mode tables some families write straight through).
enum class SleepRule : uint8_t { Pause, WriteThrough };

// Plays table in order: write(reg, value) for each entry, a pause of value ms for a sleep entry
// under SleepRule::Pause. The results of the writes are not looked at.
template <class Write>
void PlayRegTable(std::span<const RegInitEntry> table, Write &&write, SleepRule rule = SleepRule::Pause) {
    for (const RegInitEntry &e : table) {
        if (e.reg == kSleepReg && rule == SleepRule::Pause)
            platform::SleepMs(e.value);
        else
            write(e.reg, e.value);
    }
}

// The two common players: the low byte of each value with WriteSensorReg (8-bit registers), or
// the whole value with WriteSensorReg16 (16-bit registers). Sleep entries pause.
void WriteSensorTable(CCameraFX3 &cam, std::span<const RegInitEntry> table);
void WriteSensorTable16(CCameraFX3 &cam, std::span<const RegInitEntry> table);

// ---- Float to integer ------------------------------------------------------------------------------
// Truncates toward zero like a plain conversion, but saturates at the limits of Int instead of
// faulting: an infinite value (a clock of 0 makes a line time infinite) gives the limit of its
// sign, NaN gives 0.
template <class Int = int64_t, class Real>
constexpr Int TruncSat(Real v) {
    static_assert(std::numeric_limits<Int>::is_integer && std::is_floating_point_v<Real>);
    using L = std::numeric_limits<Int>;
    if (v != v) return 0;  // NaN
    // The limits as Real: max() + 1 is a power of two and exact; min() is 0 or minus one.
    const Real hi = static_cast<Real>(L::max() / 2 + 1) * static_cast<Real>(2);
    const Real lo = static_cast<Real>(L::min());
    if (v >= hi) return L::max();
    if (v <= lo) return L::min();
    return static_cast<Int>(v);
}

// ---- Frame patches -----------------------------------------------------------------------------
// Copies n bytes of a frame of `bytes` bytes from offset `from` to offset `to`, the way marker and
// counter words are replaced by nearby samples. Skipped (false) when either range does not lie
// wholly inside the frame or the two overlap: a small frame keeps its words rather than having
// memory outside it read or written.
bool PatchBytes(uint8_t *frame, int64_t bytes, int64_t to, int64_t from, int64_t n);

// ---- Gain ------------------------------------------------------------------------------------------
// The unity gain in 0.1 dB from the electrons per ADU at gain 0: 200 log10(e/ADU) in single
// precision, truncated toward zero; 0 for 1 and below (and for NaN).
int GainFactorToGain(float elecPerADU);

// ---- Log label ---------------------------------------------------------------------------------------
// "Class::Operation" for the log: drivers of one family share their code but still name their own
// class in the log ("CCameraK24MC::SetExp").
class LogLabel {
public:
    LogLabel(const char *cls, const char *op) { std::snprintf(text_, sizeof text_, "%s::%s", cls, op); }
    operator const char *() const { return text_; }
    const char *c_str() const { return text_; }

private:
    char text_[96];
};

// ---- Threads ------------------------------------------------------------------------------------------
// The trigger-capture body of a camera without trigger input: returns at once. Installed so the
// trigger thread never runs the body of another camera mode.
void NoTriggerCapture(std::atomic<bool> *running, void *camera);

}  // namespace orq
