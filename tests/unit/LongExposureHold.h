// The camera's own long-exposure hold: a family whose long-exposure steps hold the exposure gate
// for a time of their own count, not the exposure to the microsecond, where that count is within
// 2 % of the exposure. A judge of a held frame takes the hold the steps give as the exposure made.
//  - ORQK29, ORQK30, ORQK31: the gate opens with 150 ms of pauses, waits ms - 400 by the clock in
//    10 ms steps (the clock is read before each step's sleep, so the wait lasts one step more) and
//    closes with 250 ms of pauses: ms + 10 ms (1020 ms held 1030 ms).
//  - ORQK52: 150 ms, (ms + 100) / 200 - 1 steps of 200 ms, 50 ms: ms rounded to 200 ms (2040 ms
//    held 2000 ms); where that rounding is more than 2 % the gate is held for the exposure itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tests/unit/ExposureLineMargin.h"

namespace orq::test {

enum class HoldCount : uint8_t { WaitPlusStep, Rounded200 };
struct LongHold {
    int family;  // the model family, ORQKnn
    HoldCount count;
};
inline constexpr LongHold kLongHolds[] = {
    {29, HoldCount::WaitPlusStep}, {30, HoldCount::WaitPlusStep}, {31, HoldCount::WaitPlusStep},
    {52, HoldCount::Rounded200},
};

// The hold (us) a class of `className` gives a long exposure of setUs, where its own count stands
// (within 2 % of the exposure); nothing where the gate is held for the exposure.
inline std::optional<int64_t> LongExposureHoldUs(std::string_view className, int64_t setUs) {
    const int family = FamilyOf(className);
    const int64_t ms = setUs / 1000;
    for (const LongHold &h : kLongHolds) {
        if (h.family != family) continue;
        int64_t held = 0;
        switch (h.count) {
        case HoldCount::WaitPlusStep:
            if (ms <= 1000) return std::nullopt;  // up to a second: one sleep of ms - 400
            held = (ms + 10) * 1000;
            break;
        case HoldCount::Rounded200:
            held = (ms + 100) / 200 * 200 * 1000;
            break;
        }
        const int64_t off = held > setUs ? held - setUs : setUs - held;
        if (off * 50 > setUs) return std::nullopt;  // more than 2 %: the driver holds the exposure
        return held;
    }
    return std::nullopt;
}

}  // namespace orq::test
