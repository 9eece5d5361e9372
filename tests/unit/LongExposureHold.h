// The camera's own long-exposure hold: a family whose long-exposure steps hold the exposure gate
// for a time of their own count, not the exposure to the microsecond, where that count is within
// 2 % of the exposure. A judge of a held frame takes the hold the steps give as the exposure made.
//  - ORQK29, ORQK30, ORQK31: the gate opens with 150 ms of pauses, waits ms - 400 by the clock in
//    10 ms steps (the clock is read before each step's sleep, so the wait lasts one step more) and
//    closes with 250 ms of pauses: ms + 10 ms (1020 ms held 1030 ms).
//  - ORQK52: 150 ms, (ms + 100) / 200 - 1 steps of 200 ms, 50 ms: ms rounded to 200 ms (2040 ms
//    held 2000 ms); where that rounding is more than 2 % the gate is held for the exposure itself.
//  - ORQK24, ORQK25, ORQK35, ORQK36: up to a second a sleep of ms less 200 ms (ORQK24, ORQK25) or
//    225 ms, beyond it 10 ms steps until ms - 225 has passed, the last one the step that began at
//    or past it; then 200 ms of pauses (1020 ms held 1010 ms; one second on ORQK35 975 ms, 2.5 %
//    short: held for the exposure).
//  - ORQK26, ORQK34: up to a second ms less 200 ms, beyond it 100 ms steps until ms has passed,
//    the last one the step that began at or past it; then 200 ms (15 s held 15.3 s; 1.2 s would
//    be held 1.5 s, 25 % long: held for the exposure).
//  - ORQK14, ORQK16, ORQK17, ORQK18: up to a second a sleep of ms, beyond it ms / 200 steps of
//    200 ms and no pauses: ms rounded down to 200 ms (5.1 s held 5 s; 1.3 s would be held 1.2 s,
//    7.7 % short: held for the exposure).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tests/unit/ExposureLineMargin.h"

namespace orq::test {

enum class HoldCount : uint8_t { WaitPlusStep, Rounded200, TimedSteps, SteppedWait, Steps200 };
struct LongHold {
    int family;  // the model family, ORQKnn
    HoldCount count;
    int64_t shortPreStopMs = 0;  // TimedSteps: the pre-stop of the sleep up to a second
};
inline constexpr LongHold kLongHolds[] = {
    {29, HoldCount::WaitPlusStep},    {30, HoldCount::WaitPlusStep},    {31, HoldCount::WaitPlusStep},
    {52, HoldCount::Rounded200},      {24, HoldCount::TimedSteps, 200}, {25, HoldCount::TimedSteps, 200},
    {35, HoldCount::TimedSteps, 225}, {36, HoldCount::TimedSteps, 225}, {26, HoldCount::SteppedWait},
    {34, HoldCount::SteppedWait},     {14, HoldCount::Steps200},        {16, HoldCount::Steps200},
    {17, HoldCount::Steps200},        {18, HoldCount::Steps200},
};

// Steps of stepMs until targetMs has passed, tested before each step's sleep: the step that began at
// or past the target is the last.
constexpr int64_t StepsPastMs(int64_t targetMs, int64_t stepMs) {
    return ((targetMs > 0 ? targetMs : 0) + stepMs - 1) / stepMs * stepMs + stepMs;
}

// The hold (us) a class of `className` gives a long exposure of setUs, where its own count stands
// (within 2 % of the exposure); nothing where the gate is held for the exposure.
inline std::optional<int64_t> LongExposureHoldUs(std::string_view className, int64_t setUs) {
    const int family = FamilyOf(className);
    const int64_t ms = setUs / 1000;
    for (const LongHold &h : kLongHolds) {
        if (h.family != family) continue;
        int64_t heldMs = 0;
        switch (h.count) {
        case HoldCount::WaitPlusStep:
            if (ms <= 1000) return std::nullopt;  // up to a second: one sleep of ms - 400
            heldMs = ms + 10;
            break;
        case HoldCount::Rounded200:
            heldMs = (ms + 100) / 200 * 200;
            break;
        case HoldCount::TimedSteps:
            heldMs = (ms <= 1000 ? 1000 - h.shortPreStopMs : StepsPastMs(ms - 225, 10)) + 200;
            break;
        case HoldCount::SteppedWait:
            heldMs = (ms <= 1000 ? 1000 - 200 : StepsPastMs(ms, 100)) + 200;
            break;
        case HoldCount::Steps200:
            heldMs = ms <= 1000 ? ms : ms / 200 * 200;
            break;
        }
        const int64_t held = heldMs * 1000;
        const int64_t off = held > setUs ? held - setUs : setUs - held;
        if (off * 50 > setUs) return std::nullopt;  // more than 2 %: the driver holds the exposure
        return held;
    }
    return std::nullopt;
}

}  // namespace orq::test
