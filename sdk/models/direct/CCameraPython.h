// CCameraPython: the sensor base of the ORQK02 cameras. Its sensor has 16-bit registers with small
// numbers and is programmed almost entirely by bit fields: each step reads the register, replaces
// its bits lo..hi and writes it back (two transfers). The base holds the fixed sequences that
// start the sensor, shut it down and load its readout program (five blocks of program words from
// register 384 with their offsets in registers 216-222), as data; it adds no state.
#pragma once

#include <cstdint>
#include <span>

#include "sdk/core/CCameraBase.h"

namespace orq::direct {

// One step of a sensor sequence: a bit field, a whole register, or a block of program words.
struct PythonStep {
    enum Kind : uint8_t { Bits, Whole, Words };
    Kind kind;
    uint16_t reg;
    uint8_t lo = 0, hi = 0;
    uint16_t value = 0;
    std::span<const uint16_t> words{};
};
using PythonSequence = std::span<const PythonStep>;

// Runs the steps in order; results are not looked at (a closed device reads 0 and writes nothing).
void RunPythonSequence(CCameraBase &cam, PythonSequence steps);

}  // namespace orq::direct

class CCameraPython : public CCameraBase {
public:
    ~CCameraPython() override = default;

    void SensorStartup1();
    void SensorStartup2();
    void SensorStartup3();
    void SensorStartup4();
    // The opposite of SensorStartup4, with the sensor output switched off first.
    void SensorShutdown();
    // Both leave the sensor output off (register 192 bit 0): the caller switches it on.
    void LoadReadoutProgram();
    void LoadReadoutProgramHS();

    // The sequences as data, for the tests.
    static orq::direct::PythonSequence Startup(int n);  // 1..4
    static orq::direct::PythonSequence Shutdown();
};
