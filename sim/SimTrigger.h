// Trigger inputs and outputs of the simulated camera, and what its guide port did.
//
// A trigger arrives on the camera's input (SimCamera::FireTrigger) or as the driver's soft trigger
// (FPGA register 11 bit 0 rising while a trigger mode is selected). A trigger that finds the camera
// streaming in a trigger mode is accepted and starts one exposure; the frame leaves once that
// exposure and the sensor's readout are over. For each accepted trigger the camera drives every
// enabled output pin (register 41 bit 0 / 1) for its programmed duration, after its programmed
// delay (registers 48-55 for pin 0, 56-63 for pin 1, taken as microseconds), active-low when the
// pin's inversion bit (register 41 bit 4 / 5) is set.
//
// How long a triggered exposure lasts:
//   - edge modes (group A, register 40 bit 4 clear): the programmed length. With register 40 bit 1
//     set (the FPGA times the exposure) and an exposure length written to registers 44-47 (µs),
//     that length; otherwise the exposure the sensor is programmed with.
//   - level modes (group B, register 40 bit 4 set): as long as the trigger is held; the soft
//     trigger from the rise of register 11 bit 0 to its fall, the input for the pulse's length.
// A stream stop ends every exposure under way and drops the frames not yet sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/SimPersonality.h"

namespace orq::sim {

struct GuideEvent;

// FPGA capability bytes (register 28) for the kinds of simulated camera. All are at least 3, so
// the FPGA version is read in its long layout.
inline constexpr uint8_t kCapabilityNoTrigger = 3;
inline constexpr uint8_t kCapabilityTriggerA = 170;   // 160..191: trigger modes 1 to 3
inline constexpr uint8_t kCapabilityTriggerAB = 200;  // 192 and above: trigger modes 1 to 6
inline constexpr uint8_t kCapabilityVariant5 = 5;     // hardware variant 5, no trigger input
inline constexpr uint8_t kCapabilityVariant6 = 6;     // hardware variant 6, no trigger input

enum class TriggerSource : uint8_t { External, Soft };

struct TriggerEvent {
    std::chrono::steady_clock::time_point time;
    TriggerSource source = TriggerSource::External;
    bool accepted = false;  // the camera streamed in a trigger mode: a frame follows
};

// A triggered exposure under way or over: its frame leaves from `due` on.
struct TriggeredFrame {
    std::chrono::steady_clock::time_point due;
    double exposureUs = 0.0;
};

// The level-mode soft trigger being held: its exposure runs until register 11 bit 0 falls.
struct HeldTrigger {
    bool held = false;
    std::chrono::steady_clock::time_point since;
};

// One pulse on a trigger output pin.
struct TrigOutPulse {
    std::chrono::steady_clock::time_point start;  // the trigger's time plus the delay
    int pin = 0;
    uint32_t delayUs = 0;
    uint32_t durationUs = 0;
    bool activeHigh = true;
};

// The camera's trigger logic: what it saw and drove. Guarded by the camera's lock.
struct TriggerRecorder {
    std::deque<TriggerEvent> inputs;
    std::deque<TrigOutPulse> outputs;

    void OnTrigger(TriggerSource source, bool accepted, std::chrono::steady_clock::time_point now,
                   const RegisterFile &regs);
    void Clear();
};

// A guide pulse as the port drove it: from an on request to the next off request of its direction.
struct GuidePulse {
    uint16_t direction = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration length{};
    bool ended = false;  // false: no off request yet (length runs to the last event seen)
};
// Pairs the on and off requests of a guide log per direction, in order of start.
std::vector<GuidePulse> GuidePulses(const std::vector<GuideEvent> &log);

}  // namespace orq::sim
