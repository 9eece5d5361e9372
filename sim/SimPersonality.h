// Personalities: what differs between camera designs inside the simulated camera. A design
// decodes the frame geometry, timing and gain from its registers, gates the sensor's output,
// checks that what the driver programmed agrees with itself and frames its data on the wire in its
// own way; everything else (register file, stream, faults) is shared.
//
// Most designs are rows of data (DesignRows) read by one TablePersonality; a design whose rule the
// rows cannot say overrides the hook it needs. Families hand their personalities to the simulator
// through RegisterSimFamily (SimFamilies.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace orq::sim {

// Where a register lives: the FPGA's 8-bit file, a sensor register of 8 bits (one byte per
// address) or of 16 bits.
enum class RegisterSpace : uint8_t { Fpga, Sensor8, Sensor16 };

// What the USB controller itself keeps from its no-data requests (the designs without an FPGA
// read their sample depth and sensor clock from here).
struct ControllerState {
    bool sixteenBit = false;   // 0xAC: 16-bit samples; 0xAB: 8-bit
    uint8_t clockRequest = 0;  // the last of 0xA3 (slow clock) and 0xA4 (normal clock); 0: none
    bool modeOn = false;       // 0xAE sets, 0xAF clears
    uint32_t transferBlocks = 0;  // 0xB5: the frame transfer length in blocks of 49152 bytes
};

// The registers as the camera's hardware sees them (FPGA values after the bracket latched them).
struct RegisterFile {
    std::array<uint8_t, 256> fpga{};
    std::array<uint16_t, 65536> sensor{};
    ControllerState controller{};

    // Little-endian value of `count` (1..8) consecutive FPGA registers from `first`.
    uint64_t FpgaValue(uint8_t first, int count) const;
    bool FpgaBit(uint8_t reg, int bit) const { return (fpga[reg] >> bit) & 1u; }
    // Sensor registers written one byte per address: low byte at `low`, bits 8..15 at low + 1.
    uint32_t SensorPair(uint16_t low) const;
};

// A value spread over `count` consecutive registers of one space: bytes for FPGA and 8-bit sensor
// registers, 16-bit words for 16-bit sensor registers. The first register holds the lowest part
// unless `bigEndian`. A field of count 0 is one the design does not have.
struct RegField {
    RegisterSpace space = RegisterSpace::Fpga;
    uint16_t reg = 0;
    uint8_t count = 0;
    bool bigEndian = false;

    bool Present() const { return count != 0; }
    uint64_t Read(const RegisterFile &regs) const;  // 0 for an absent field
};

// A condition on a field: it holds while (value & mask) == value.
struct FieldIs {
    RegField field;
    uint32_t mask = 0xFFFFFFFF;
    uint32_t value = 0;
    bool Holds(const RegisterFile &regs) const { return (field.Read(regs) & mask) == value; }
};

// How frames leave the camera.
enum class OutputMode : uint8_t {
    FreeRun,       // one frame per frame period
    LongExposure,  // one frame when the driver ends the exposure
    Triggered,     // one frame per trigger
};

// How a 16-bit sample goes on the wire. The pixel generators write host-order (little-endian)
// samples with the value in the top bits; the camera re-encodes them.
enum class SampleEncoding : uint8_t {
    Little16,  // low byte first
    Big16,     // high byte first
    Packed12,  // first byte bits 11..4 of the 12-bit sample, second byte bits 3..0 in its low nibble
};

// A frame as the design programs it.
struct FrameFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerPixel = 1;
    int32_t originX = 0;
    int32_t originY = 0;
    uint32_t binStep = 1;         // sensor pixels per delivered pixel (the sensor bins)
    bool binSums = false;         // a binned sample sums its binStep x binStep cell (else one of it)
    SampleEncoding encoding = SampleEncoding::Little16;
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

// Frame marks as data: each row a 16-bit word at a word position (negative positions count from
// the end: -1 is the last word); counters carry the low 16 bits of the frame counter.
struct MarkRow {
    int32_t word = 0;
    uint16_t value = 0;
    MarkRole role = MarkRole::Head;
};
struct MarkRows {
    std::array<MarkRow, kMaxFrameMarks> rows{};
    int count = 0;
};
// The FX3 frame: head 0x5A7E at word 0, the counter in word 1 and the second-last word, tail
// 0x3CF0 in the last word.
inline constexpr MarkRows kFx3Marks{{{{0, 0x5A7E, MarkRole::Head},
                                      {1, 0, MarkRole::Counter},
                                      {-2, 0, MarkRole::CounterCopy},
                                      {-1, 0x3CF0, MarkRole::Tail}}},
                                    4};
// Head and tail without counters: 0xAA11 at word 0, 0x11AA in the last word.
inline constexpr MarkRows kHeadTailMarks{{{{0, 0xAA11, MarkRole::Head}, {-1, 0x11AA, MarkRole::Tail}}}, 2};
// The USB 2 generation: a 32-bit head, bytes 11 AA 00 BB, and nothing else.
inline constexpr MarkRows kUsb2HeadMarks{{{{0, 0xAA11, MarkRole::Head}, {1, 0xBB00, MarkRole::Head}}}, 2};

// Where a design keeps its stream and exposure controls (register, bit). Data, not code.
inline constexpr uint8_t kNoSyncBit = 0xFF;
struct ControlMap {
    uint8_t dataStopReg = 0, dataStopBit = 4;      // set: sensor data stopped
    uint8_t longExpReg = 0, longExpBit = 7;        // set: frames held until the exposure ends
    uint8_t triggerModeReg = 40, triggerModeBit = 2;  // set: a trigger mode is selected
    uint8_t exposureReg = 11, exposureBit = 0;     // soft trigger / long exposure running
    uint8_t levelTriggerReg = 40, levelTriggerBit = 4;  // set: the trigger's level times the exposure
    uint8_t fpgaTimedReg = 40, fpgaTimedBit = 1;   // set: the FPGA times a triggered exposure ...
    uint8_t exposureLengthReg = 44;                // ... for this many µs (4 bytes; 0: not written)
    // The exposure length the drivers write holds the exposure and this many lines more (the
    // exposure plus ten line times): the FPGA exposes the sensor that much less than it counts.
    uint8_t exposureLengthLeadLines = 10;
    uint8_t resendReg = 24, resendBit = 0;         // write with the bit set: send the held frame
    uint8_t ddrRestartValue = 0x80;                // written to resendReg: restart the DDR memory
    uint8_t ddrOffReg = 10, ddrOffBit = 6;         // set: frame memory not used
    uint8_t statusReg = 35, ddrReadyBit = 0, frameHeldBit = 2;
    uint8_t measuredExposureReg = 208;             // 40-bit counter, lowest byte first
    uint8_t capabilityReg = 28;
    // Exposure synchronisation: the status register's bit that the camera sets once enough pulses
    // of the data-stop bit have come after a stream start (kNoSyncBit: the design has none).
    uint8_t syncBit = kNoSyncBit;
    // Sensor start-up: the status register's bit that the camera sets once startupReg was written
    // startupDoneValue (the end of its start-up sequence); writing 0 there starts the sequence
    // again and clears the bit (kNoSyncBit: the design has none).
    uint8_t startupReg = 0, startupDoneValue = 0, startupBit = kNoSyncBit;
};

// The frame's size, depth, place on the sensor and binning.
struct WindowRows {
    RegField width{RegisterSpace::Fpga, 4, 2};
    RegField height{RegisterSpace::Fpga, 8, 2};
    FieldIs sixteenBit{{RegisterSpace::Fpga, 10, 1}, 0x10, 0x10};  // 16-bit samples while it holds
    RegField declaredLength{RegisterSpace::Fpga, 64, 4};           // absent: the FPGA is not told
    uint32_t declaredUnit = 4;                                     // bytes per count
    RegField startX{RegisterSpace::Sensor8, 0x303C, 2};
    RegField startY{RegisterSpace::Sensor8, 0x3044, 2};
    int32_t startXDivisor = 1, startYDivisor = 1;  // the sensor counts its start in these units
    int32_t startXOffset = 0, startYOffset = 0;    // taken off after dividing
    // Sensor binning: the first row whose condition holds gives the bin step (1 when none).
    struct BinRow {
        FieldIs when;
        uint8_t step = 0;  // 0: unused row
    };
    std::array<BinRow, 3> bins{};
};

// How the frame period and exposure follow from the registers.
enum class ShutterLaw : uint8_t {
    FromFrameEnd,  // exposure = (frame lines - shutter - tail lines) lines (a shutter start)
    Lines,         // exposure = (shutter × shutterScale + tail lines) lines
};
struct TimingRows {
    RegField frameLines{RegisterSpace::Fpga, 16, 3};  // VMAX
    RegField lineLength{RegisterSpace::Fpga, 19, 2};  // line length in periods of the clock
    double lineClockKHz = 20000.0;                    // the clock the line length counts
    RegField shutter{RegisterSpace::Sensor8, 0x3050, 3};
    ShutterLaw law = ShutterLaw::FromFrameEnd;
    int32_t tailLines = 6;
    double shutterScale = 1.0;
    // FromFrameEnd: a shutter of 0 (a register never written) exposes the whole frame; false: 0
    // is a shutter start like any other, the frame's first line (a sensor whose stretched frame
    // starts its shutter there).
    bool zeroShutterIsWholeFrame = true;
};

// How the sensor's gain follows from its registers, in tenths of a dB so stepped laws stay exact:
//   Steps:   gain = code × stepTenths
//   LogCode: gain = -200 log10(1 - code / fullScale)
// plus, each where the design has it: a second code × secondStepTenths (a pair of tenths-of-dB
// codes), switchedTenths while the switch condition holds, digital code × digitalStepTenths.
enum class GainLaw : uint8_t { None, Steps, LogCode };
struct GainRows {
    GainLaw law = GainLaw::None;
    RegField code;
    double stepTenths = 1.0;
    double fullScale = 4095.0;
    RegField second;
    double secondStepTenths = 1.0;
    FieldIs switchOn{};  // only with a present field
    double switchedTenths = 0.0;
    RegField digital;
    double digitalStepTenths = 60.206;  // one doubling
    // First of four FPGA registers with the red, green, green and blue gains the FPGA applies to
    // the data (unity = 1.0; 0, as at power-up, also counts as 1.0); 0: no such gains.
    uint8_t colourGainReg = 0;
    double colourUnity = 128.0;
};

// What must agree before a frame leaves: the sensor window covers the FPGA's frame (sensor pixels
// per FPGA pixel given by the scales), the declared length matches the frame, and per mode the
// streaming registers hold their values.
struct ConsistencyRows {
    RegField sensorWidth;   // absent: not checked
    RegField sensorHeight;
    uint32_t widthScale = 1, heightScale = 1;
    bool declaredLength = true;
    struct ModeRow {
        OutputMode mode = OutputMode::FreeRun;
        FieldIs must;
        const char *what = nullptr;  // null: unused row
    };
    std::array<ModeRow, 4> modes{};
};

inline constexpr int kMaxGateRows = 4;
inline constexpr int kMaxPowerUpRows = 8;

struct SensorValue {
    uint16_t reg = 0;
    uint16_t value = 0;
    bool used = false;
};

// Everything a design is, as data. Defaults are the FX3 design of the timed cameras.
struct DesignRows {
    const char *name = "FX3";
    ControlMap controls{};
    WindowRows window{};
    TimingRows timing{};
    GainRows gain{};
    MarkRows marks = kFx3Marks;
    // The sensor streams only while every used row holds (standby clear, streaming register at
    // its value, start sequence played); no rows: it always streams.
    std::array<FieldIs, kMaxGateRows> gate{};
    int gateCount = 0;
    // Sensor registers as the sensor powers up (a sensor that starts in standby).
    std::array<SensorValue, kMaxPowerUpRows> sensorPowerUp{};
    ConsistencyRows check{};
    SampleEncoding encoding16 = SampleEncoding::Little16;
    // A long exposure whose frame the camera sends only when each of these held at some time
    // while the exposure bit was held (the driver's handshake with the sensor).
    std::array<FieldIs, kMaxGateRows> handshake{};
    int handshakeCount = 0;
    // The register a sensor read (0xB7) addresses: the request's value field under this mask
    // (a controller that takes a flag in the top bit).
    uint16_t sensorReadMask = 0xFFFF;
    bool hasFpga = true;       // false: requests 0xBC and 0xBD stall
    bool writeBracket = true;  // FPGA register 1 brackets multi-byte writes; false: a plain register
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
    // A triggered exposure of an edge mode (SimTrigger.h): the FPGA's exposure length when it times
    // the exposure and was told one, else the sensor's exposure.
    virtual double TriggeredExposureUs(const RegisterFile &regs) const;
    // The exposure of a long-exposure frame whose exposure the host held for heldUs: by default
    // the time held; a camera whose FPGA or sensor times the long exposure itself answers that (so
    // for an infinite hold: what it times, or infinity where it times nothing). Such a camera's
    // frame comes when its own time has passed since the gate opened, the gate still held or not.
    virtual double LongExposureUs(const RegisterFile &, double heldUs) const { return heldUs; }
    // From the end of a triggered exposure until its frame leaves: the rest of the sensor's frame.
    virtual double TriggerReadoutUs(const RegisterFile &regs) const;
    // What the FPGA's exposure length counts beyond the exposure it times (ControlMap::
    // exposureLengthLeadLines of the line in force); 0 where the design has no line to count in.
    virtual double ExposureLengthLeadUs(const RegisterFile &) const { return 0.0; }
    // The line a long exposure's frame is read out of the sensor on, in microseconds: its rows
    // leave one a line, so the frame takes rows x line. 0 (the default): the frame leaves whole
    // when its exposure ends (a frame memory sends it at the link's pace).
    virtual double ReadoutLineUs(const RegisterFile &) const { return 0.0; }
    // The words stamped into a frame of `bytes` bytes with this counter; answers how many.
    virtual int Marks(uint64_t bytes, uint32_t counter, std::array<FrameMark, kMaxFrameMarks> &out) const = 0;

    // --- hooks with the defaults of a design that has nothing to say
    // The sensor's own output gate: frames only while it streams as the design requires.
    virtual bool SensorStreaming(const RegisterFile &) const { return true; }
    virtual double GainDb(const RegisterFile &) const { return 0.0; }
    // Whether GainDb follows the gain registers (false: the camera keeps no account of its gain).
    virtual bool KeepsGain() const { return false; }
    virtual void ColourGains(const RegisterFile &, double out[3]) const { out[0] = out[1] = out[2] = 1.0; }
    // The first way in which what the driver programmed disagrees with itself, as "<kind>: <values>"
    // (a kind is logged once); empty: it agrees.
    virtual std::string Disagreement(const RegisterFile &, OutputMode) const { return {}; }
    virtual bool HasFpga() const { return true; }
    virtual bool WriteBracket() const { return true; }
    // The long-exposure handshake: the rows the design needs (bit i: row i) and those that hold
    // now. A frame follows an exposure only when every needed row held while it ran.
    virtual uint32_t HandshakeNeeded() const { return 0; }
    virtual uint32_t HandshakeHolding(const RegisterFile &) const { return 0; }
    // The sensor register an 8-bit sensor read with this value field reads.
    virtual uint16_t SensorReadRegister(uint16_t value) const { return value; }
    // Sets the registers the design powers up with (after all were cleared).
    virtual void PowerUp(RegisterFile &) const {}
    // Whether the controller's mode requests time a long exposure: 0xAE starts it and 0xAF ends
    // it, after which the held frame leaves (in OutputMode::LongExposure). Default: no.
    virtual bool ModeRequestsExpose() const { return false; }
    // Time from the end of a long exposure until its frame leaves: a sensor that reads out the
    // rows it was parked at first. Default: 0 (at once).
    virtual double ReleaseDelayUs(const RegisterFile &) const { return 0.0; }
    // Whether a long exposure the mode requests time integrates from the sensor's last reset of its
    // rows (its output starting, a write ResetsRows names, the previous long frame leaving), but
    // for no longer than RowsResetLeadUs before the mode-on request (the parked sensor keeps
    // resetting its rows until the hold), up to the end of the release delay, when its frame
    // leaves, rather than between the two requests alone. Default: no.
    virtual bool ExposesFromRowsReset() const { return false; }
    virtual double RowsResetLeadUs() const { return 0.0; }
    // Whether this sensor write resets the rows when it changes the register, for
    // ExposesFromRowsReset. Default: none does.
    virtual bool ResetsRows(const RegisterFile &, uint16_t /*reg*/, uint16_t /*value*/) const { return false; }
    // A 16-bit sensor register was just written (value stored): a sensor that acts on a write,
    // such as a command register, answers here. Default: nothing.
    virtual void OnSensorWrite16(RegisterFile &, uint16_t /*reg*/, uint16_t /*value*/) const {}
};

// A design given by its rows.
class TablePersonality : public Personality {
public:
    explicit TablePersonality(const DesignRows &rows) : rows_(rows) {}
    const DesignRows &Rows() const { return rows_; }

    const char *Name() const override { return rows_.name; }
    const ControlMap &Controls() const override { return rows_.controls; }
    FrameFormat Format(const RegisterFile &regs) const override;
    double FramePeriodUs(const RegisterFile &regs) const override;
    double ExposureUs(const RegisterFile &regs) const override;
    int Marks(uint64_t bytes, uint32_t counter, std::array<FrameMark, kMaxFrameMarks> &out) const override;
    double ExposureLengthLeadUs(const RegisterFile &regs) const override {
        return Controls().exposureLengthLeadLines * LineTimeUs(regs);
    }
    bool SensorStreaming(const RegisterFile &regs) const override;
    double GainDb(const RegisterFile &regs) const override;
    bool KeepsGain() const override { return rows_.gain.law != GainLaw::None; }
    void ColourGains(const RegisterFile &regs, double out[3]) const override;
    std::string Disagreement(const RegisterFile &regs, OutputMode mode) const override;
    bool HasFpga() const override { return rows_.hasFpga; }
    bool WriteBracket() const override { return rows_.writeBracket; }
    uint32_t HandshakeNeeded() const override;
    uint32_t HandshakeHolding(const RegisterFile &regs) const override;
    uint16_t SensorReadRegister(uint16_t value) const override { return value & rows_.sensorReadMask; }
    void PowerUp(RegisterFile &regs) const override;

protected:
    // The line length of the timing rows in microseconds (0 when the rows give no clock).
    double LineTimeUs(const RegisterFile &regs) const;

private:
    DesignRows rows_;
};

// The FX3 design: 16-bit words, head 0x5A7E at word 0, tail 0x3CF0 at the last word, the frame
// counter in word 1 and the second-last word; geometry from FPGA registers 4-5 (width), 8-9
// (height), 10 bit 4 (16-bit), 64-67 (frame length in 4-byte words); start from sensor registers
// 0x303C/0x303D (X) and 0x3044/0x3045 (Y); timing from VMAX (16-18) and the line length in
// periods of the 20 MHz sensor clock (19-20); shutter start SSH1 from sensor 0x3050-0x3052.
class Fx3Personality : public TablePersonality {
public:
    Fx3Personality() : TablePersonality(DesignRows{}) {}
};

// The personality of a product that no family claims.
std::shared_ptr<const Personality> DefaultPersonality();

}  // namespace orq::sim
