// Personalities: what differs between camera designs inside the simulated camera. A design
// decodes the frame geometry and timing from its registers and frames its data on the wire in
// its own way; everything else (register file, stream, faults) is shared. A later design adds a
// personality and registers a lookup for its product IDs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace orq::sim {

// The registers as the camera's hardware sees them (FPGA values after the bracket latched them).
struct RegisterFile {
    std::array<uint8_t, 256> fpga{};
    std::array<uint16_t, 65536> sensor{};

    // Little-endian value of `count` (1..8) consecutive FPGA registers from `first`.
    uint64_t FpgaValue(uint8_t first, int count) const;
    bool FpgaBit(uint8_t reg, int bit) const { return (fpga[reg] >> bit) & 1u; }
    // Sensor registers written one byte per address: low byte at `low`, bits 8..15 at low + 1.
    uint32_t SensorPair(uint16_t low) const;
};

// A frame as the design programs it.
struct FrameFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerPixel = 1;
    int32_t originX = 0;
    int32_t originY = 0;
    uint64_t bytes = 0;           // bytes on the wire; 0 = no frame can be produced
    uint64_t declaredBytes = 0;   // the frame length the FPGA was told separately; 0 = not told
};

// One 16-bit word the camera stamps into each frame.
enum class MarkRole : uint8_t { Head, Tail, Counter, CounterCopy };
struct FrameMark {
    uint64_t byteOffset = 0;  // little-endian word at this byte offset
    uint16_t value = 0;
    MarkRole role = MarkRole::Head;
};
inline constexpr int kMaxFrameMarks = 8;

// How frames leave the camera.
enum class OutputMode : uint8_t {
    FreeRun,       // one frame per frame period
    LongExposure,  // one frame when the driver ends the exposure
    Triggered,     // one frame per trigger
};

// Where a design keeps its stream and exposure controls (register, bit). Data, not code.
struct ControlMap {
    uint8_t dataStopReg = 0, dataStopBit = 4;      // set: sensor data stopped
    uint8_t longExpReg = 0, longExpBit = 7;        // set: frames held until the exposure ends
    uint8_t triggerModeReg = 40, triggerModeBit = 2;  // set: a trigger mode is selected
    uint8_t exposureReg = 11, exposureBit = 0;     // soft trigger / long exposure running
    uint8_t resendReg = 24, resendBit = 0;         // write with the bit set: send the held frame
    uint8_t ddrRestartValue = 0x80;                // written to resendReg: restart the DDR memory
    uint8_t ddrOffReg = 10, ddrOffBit = 6;         // set: frame memory not used
    uint8_t statusReg = 35, ddrReadyBit = 0, frameHeldBit = 2;
    uint8_t measuredExposureReg = 208;             // 40-bit counter, lowest byte first
    uint8_t capabilityReg = 28;
};

class Personality {
public:
    virtual ~Personality() = default;
    virtual const char *Name() const = 0;
    virtual const ControlMap &Controls() const = 0;
    virtual FrameFormat Format(const RegisterFile &regs) const = 0;
    // The programmed frame period in microseconds; 0 when the timing is not programmed.
    virtual double FramePeriodUs(const RegisterFile &regs) const = 0;
    // The programmed exposure of a free-running frame in microseconds; 0 when unknown.
    virtual double ExposureUs(const RegisterFile &regs) const = 0;
    virtual OutputMode Mode(const RegisterFile &regs) const;
    // The words stamped into a frame of `bytes` bytes with this counter; answers how many.
    virtual int Marks(uint64_t bytes, uint32_t counter,
                      std::array<FrameMark, kMaxFrameMarks> &out) const = 0;
};

// The FX3 design: 16-bit words, head 0x5A7E at word 0, tail 0x3CF0 at the last word, the frame
// counter in word 1 and the second-last word; geometry from FPGA registers 4-5 (width), 8-9
// (height), 10 bit 4 (16-bit), 64-67 (frame length in 4-byte words); start from sensor registers
// 0x303C/0x303D (X) and 0x3044/0x3045 (Y); timing from VMAX (16-18) and the line length in
// periods of the 20 MHz sensor clock (19-20); shutter start SSH1 from sensor 0x3050-0x3052.
class Fx3Personality : public Personality {
public:
    const char *Name() const override { return "FX3"; }
    const ControlMap &Controls() const override;
    FrameFormat Format(const RegisterFile &regs) const override;
    double FramePeriodUs(const RegisterFile &regs) const override;
    double ExposureUs(const RegisterFile &regs) const override;
    int Marks(uint64_t bytes, uint32_t counter,
              std::array<FrameMark, kMaxFrameMarks> &out) const override;
};

// Chooses the personality of a product ID: lookups added later are asked first; the FX3 design
// answers when none does.
using PersonalityLookup = std::function<std::shared_ptr<const Personality>(uint16_t productId)>;
void AddPersonalityLookup(PersonalityLookup lookup);
std::shared_ptr<const Personality> PersonalityFor(uint16_t productId);

}  // namespace orq::sim
