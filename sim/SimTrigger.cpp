/*
 * Records what triggers made the simulated camera do and rebuilds guide pulses from a log of on
 * and off requests. OnTrigger reads the output settings from the register file at the moment of
 * the trigger, so later register writes do not change a pulse already recorded. The SimCamera
 * functions take the camera's lock and hand out copies of the logs. OnTrigger and Clear take no
 * lock, so their caller has to hold it.
 */
#include "sim/SimTrigger.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "sim/SimCameraState.h"

namespace orq::sim {

namespace {

constexpr uint8_t kTrigOutReg = 41;
struct OutputPin {
    int enableBit;
    int invertBit;
    uint8_t delayReg;
    uint8_t durationReg;
};
// Each row holds the enable bit, the invert bit, the first delay register and the first duration
// register. Both times span four registers, so pin 1 has its delay in 56-59 and its duration in
// 60-63.
constexpr OutputPin kOutputPins[2] = {{0, 4, 48, 52}, {1, 5, 56, 60}};

}  // namespace

void TriggerRecorder::OnTrigger(TriggerSource source, bool accepted, std::chrono::steady_clock::time_point now,
                                const RegisterFile &regs) {
    AppendBounded(inputs, TriggerEvent{now, source, accepted});
    if (!accepted) return;
    for (int pin = 0; pin < 2; ++pin) {
        const OutputPin &p = kOutputPins[pin];
        if (!regs.FpgaBit(kTrigOutReg, p.enableBit)) continue;
        TrigOutPulse pulse;
        pulse.pin = pin;
        pulse.delayUs = static_cast<uint32_t>(regs.FpgaValue(p.delayReg, 4));
        pulse.durationUs = static_cast<uint32_t>(regs.FpgaValue(p.durationReg, 4));
        pulse.activeHigh = !regs.FpgaBit(kTrigOutReg, p.invertBit);
        pulse.start = now + std::chrono::microseconds(pulse.delayUs);
        AppendBounded(outputs, pulse);
    }
}

void TriggerRecorder::Clear() {
    inputs.clear();
    outputs.clear();
}

std::vector<GuidePulse> GuidePulses(const std::vector<GuideEvent> &log) {
    std::vector<GuidePulse> pulses;
    std::map<uint16_t, size_t> open;  // direction -> its pulse still on
    for (const GuideEvent &e : log) {
        auto it = open.find(e.direction);
        if (e.on) {
            if (it != open.end()) continue;  // a second on while on: the port is already driven
            pulses.push_back(GuidePulse{e.direction, e.time, {}, false});
            // An index, not a pointer, because a later push_back can move the pulses.
            open[e.direction] = pulses.size() - 1;
        } else if (it != open.end()) {
            GuidePulse &p = pulses[it->second];
            p.length = e.time - p.start;
            p.ended = true;
            open.erase(it);
        }
    }
    // On at 0 ms with the last event, of another direction, at 30 ms gives a length of 30 ms, and
    // ended stays false.
    if (!log.empty())
        for (auto &[direction, index] : open) pulses[index].length = log.back().time - pulses[index].start;
    return pulses;
}

// ---- Test interface of the camera ------------------------------------------------------------------

std::vector<TriggerEvent> SimCamera::TriggerLog() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return {s_->trigger.inputs.begin(), s_->trigger.inputs.end()};
}

std::vector<TrigOutPulse> SimCamera::TriggerOutputLog() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return {s_->trigger.outputs.begin(), s_->trigger.outputs.end()};
}

double SimCamera::EdgeTriggerExposureUs() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->personality->TriggeredExposureUs(s_->regs);
}

void SimCamera::ClearTriggerLogs() {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->trigger.Clear();
}

}  // namespace orq::sim
