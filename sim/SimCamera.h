// The simulated camera: a device-side model of one camera that speaks the camera protocol. It
// holds the FPGA register file, the sensor registers, the SPI flash, the controller's RAM and
// EEPROM, the thermal state, and a frame engine that streams frames into the reads queued on its
// bulk-in pipe. Tests reach it directly; the library reaches it through the connections it hands
// out (orq::usb::DeviceConnection), exactly as it would reach a real device.
//
// Every member may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/UsbDevice.h"
#include "sim/SimGps.h"
#include "sim/SimPersonality.h"
#include "sim/SimPixels.h"
#include "sim/SimTrigger.h"

namespace orq::sim {

// How the camera encodes request 0xB3.
enum class TemperatureFormat : uint8_t {
    Digital12,  // 12-bit reading in 1/16 degC: byte 1 = bits 11..4, byte 0 bits 7..4 = bits 3..0
    Tmp451,     // byte 1 = whole degrees, byte 0 = sixteenths
};

// How the camera encodes request 0xC7 (its thermistor's divider, read by an ADC).
enum class ThermistorFormat : uint8_t {
    Adc12,  // 12-bit reading: byte 1 = bits 11..4, byte 0 bits 7..4 = bits 3..0
    Adc8,   // an 8-bit ADC's reading in the low 8 bits of that field, the bits above clear
};

// A pixel of the full sensor.
struct SensorPixel {
    int32_t x = 0, y = 0;
};

// The hot-pixel record a camera keeps in its flash at kHotPixelRecordAddress, listing `pixels` of
// a sensor of this geometry: the magic "ORQD", the record's length with the header (big-endian),
// then byte pairs (a, b) that set bitmap byte base + 16 * (a % 16) + a / 16 to b, the pair (0, 0)
// moving the base on by 256 bytes; the bitmap holds one bit per sensor pixel, row by row, least
// significant bit first. Pixels outside the sensor are left out.
inline constexpr uint32_t kHotPixelRecordAddress = 0x40000;
std::vector<uint8_t> HotPixelRecord(const SensorGeometry &sensor, const std::vector<SensorPixel> &pixels);

struct SimCameraConfig {
    uint16_t vendorId = 0x4F52;
    uint16_t productId = 0;
    SensorGeometry sensor;
    std::array<uint8_t, 8> serial{};   // all zero: one is made up from the product ID
    uint8_t firmwareLetter = 'V';      // reply to 0xAD: letter, version
    uint8_t firmwareVersion = 0x32;
    bool usb3Host = true;
    uint8_t capability = 3;            // FPGA register 28
    std::array<uint8_t, 5> fpgaVersion{0x12, 0x01, 0x00, 0x12, 0x34};  // registers 29-33
    bool fanLedHub = true;             // register 254 reads 1
    TemperatureFormat temperatureFormat = TemperatureFormat::Digital12;
    ThermistorFormat thermistorFormat = ThermistorFormat::Adc12;
    double ambientC = 20.0;
    double coolingDeltaC = 35.0;       // how far full cooler power pulls below ambient
    uint32_t thermalTimeConstantMs = 8000;  // 0: the temperature follows the cooler at once
    double thermalTimeScale = 1.0;          // the cooler's model time runs this much faster
    std::function<double()> thermalClockMs; // the cooler's model time in ms; empty: scaled real time
    uint32_t exposureTicksPerMs = 1000;     // rate of the measured exposure counter
    uint32_t flashBytes = 2u << 20;
    bool frameMemory = true;           // the camera can hold a frame in its DDR memory
    // The hot pixels the camera's flash lists in its hot-pixel record (HotPixelRecord); none: the
    // flash holds no record.
    std::vector<SensorPixel> hotPixels;
    // Strict: no frame leaves while what the driver programmed disagrees with itself (every
    // disagreement is counted and logged once either way).
    bool strict = true;
    std::shared_ptr<const Personality> personality;  // null: the product ID's personality
    std::shared_ptr<const PixelGenerator> pixels;    // null: the test pattern
    // Identity on the bus; empty texts are filled in when the camera is attached.
    std::string devicePath;
    std::string locationPaths;
    std::string locationInfo;
    std::string friendlyName;
};

// One control transfer as the device saw it.
struct ControlRecord {
    std::chrono::steady_clock::time_point time;
    usb::Direction direction = usb::Direction::Out;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    std::vector<uint8_t> data;  // bytes sent (out) or answered (in)
    bool ok = false;
    uint32_t readsQueued = 0;   // bulk-in reads in flight when the request arrived
};

struct RegisterWrite {
    std::chrono::steady_clock::time_point time;
    RegisterSpace space = RegisterSpace::Fpga;
    uint16_t reg = 0;
    uint16_t value = 0;
};

// A frame the camera made: its counter, where its first pixel lies on the sensor, and its size
// on the wire and how the sensor binned it, all as it was made.
struct MadeFrame {
    uint32_t counter = 0;
    int32_t originX = 0, originY = 0;
    uint32_t width = 0, height = 0;
    uint32_t binStep = 1;
    bool binSums = false;
    uint32_t bytesPerPixel = 1;  // 1, or 2 (16-bit samples)
    double exposureUs = 0.0;     // as FrameInfo::exposureUs
    bool heldByHost = false;     // as FrameInfo::heldByHost: its exposure was the host's hold
    double hostDelayUs = 0.0;    // as FrameInfo::hostDelayUs
    double gainDb = 0.0;         // as FrameInfo::gainDb
};

struct GuideEvent {
    std::chrono::steady_clock::time_point time;
    uint16_t direction = 0;
    bool on = false;
};

// When a frame left the camera, by the camera's own clock: when it came due (the end of its
// free-run period, of its long exposure, of a triggered frame's readout; a frame sent again from
// the frame memory, when it was asked for), when the camera's frame thread began it (a video frame
// read into the memory behind an unread one, when it was read in), and when its last byte reached
// a read. A frame begun well after it came due shows a frame thread that the host ran late (a busy
// machine), not a camera that sent it late.
struct FrameTiming {
    uint32_t counter = 0;
    std::chrono::steady_clock::time_point due, begun, sent;
};

struct CoolerState {
    int32_t daLevel = -1;      // last level of request 0xB2; -1 before any
    int32_t register38 = -1;   // last write of FPGA register 38; -1 before any
    double power = 0.0;        // 0..1 as the cooler drives now
};

struct SimStats {
    uint64_t framesSent = 0;      // frames whose last byte reached a read
    uint64_t framesSkipped = 0;   // frames that came due while an earlier one was still unread and
                                  // the frame memory (when in use) held one more already
    uint64_t framesResent = 0;    // frames sent again from the frame memory
    uint64_t framesDiscarded = 0; // frames cut off by abort, pipe reset, stream stop or unplug, and
                                  // video frames the frame memory gave up unsent (at those, at a
                                  // change of mode and at a memory restart)
    uint64_t faultedFramesDiscarded = 0;  // of those, frames that carried an injected fault
    uint64_t emptyReads = 0;
    uint64_t frameSizeMismatches = 0;   // frames whose size disagreed with the declared length
    uint64_t deviceResets = 0;
    uint64_t pipeResets = 0;           // resets of the bulk-in pipe asked for by the host
    uint64_t ddrRestarts = 0;
    uint64_t flashAccessOutsideBracket = 0;
    uint64_t controlRequests = 0;
    uint64_t disagreements = 0;        // frames that came due while the programming disagreed
    uint64_t requestsWithoutFpga = 0;  // FPGA requests to a design that has no FPGA (stalled)
    uint64_t reEnumerations = 0;       // port cycles asked for by the host
    uint64_t syncPulses = 0;           // exposure-synchronisation pulses counted (designs with a sync bit)
    uint64_t streamStops = 0;          // times a running stream was stopped
};

enum class FrameFault : uint8_t {
    WrongHead,     // the head marker is wrong
    WrongTail,     // the tail marker is wrong
    WrongCounter,  // the counter copy differs from the counter
    Short,         // the frame ends early (after shortBytes, default half the frame)
    Empty,         // the frame's reads complete with no bytes: those queued when it comes due, or the
                   // next ones queued, until they add up to the frame's size
};

class SimCamera : public std::enable_shared_from_this<SimCamera> {
public:
    static std::shared_ptr<SimCamera> Create(SimCameraConfig config = {});
    ~SimCamera();
    SimCamera(const SimCamera &) = delete;
    SimCamera &operator=(const SimCamera &) = delete;

    // --- bus side
    usb::DeviceIdentity Identity() const;
    void SetIdentity(const usb::DeviceIdentity &identity);
    // A connection as a provider hands it out; null while unplugged or when an open fault fires.
    std::unique_ptr<usb::DeviceConnection> Connect();
    // The device leaves the bus: pending reads complete with kErrorDeviceGone, connections die.
    void Unplug();
    // The device comes back, powered up afresh (registers and streaming reset; flash, EEPROM,
    // identity and faults kept). Old connections stay dead.
    void Replug();
    bool Present() const;

    // --- registers
    uint8_t FpgaRegister(uint8_t reg) const;        // as the last write (or the device) left it
    uint8_t LatchedFpgaRegister(uint8_t reg) const; // as the hardware uses it
    void SetFpgaRegister(uint8_t reg, uint8_t value);  // both, without side effects
    uint16_t SensorRegister(uint16_t reg) const;
    void SetSensorRegister(uint16_t reg, uint16_t value);

    // --- memories
    std::vector<uint8_t> Flash(uint32_t address, uint32_t length) const;
    bool SetFlash(uint32_t address, std::span<const uint8_t> bytes);
    void EraseFlash();                               // every byte 0xFF
    void SetFlashErasePolls(uint32_t polls);         // busy polls of a sector erase (default 2)
    std::vector<uint8_t> Eeprom(uint32_t address, uint32_t length) const;
    std::vector<uint8_t> Ram(uint32_t address, uint32_t length) const;
    bool ControllerHeld() const;                     // 0xE600 = 1 was the last CPU control write

    // --- identity and environment
    void SetSerialNumber(const std::array<uint8_t, 8> &serial);
    void SetFirmwareReply(uint8_t letter, uint8_t version);
    void SetUsb3Host(bool usb3);
    void SetTemperature(double celsius);             // now, and as the ambient
    double Temperature() const;
    CoolerState Cooler() const;
    void SetMeasuredExposureCounter(uint64_t ticks);

    // --- frames
    bool Streaming() const;
    // The sensor streams by its own registers (a sensor without a stream register always does).
    bool SensorStreaming() const;
    // The stream runs with the output open and a bulk read waits for frame data: a trigger now
    // brings a frame to the host. (A capture loop resets the pipe after opening the output, which
    // discards a frame already started.)
    bool ReadyForFrame() const;
    uint32_t FrameCounter() const;                  // counter of the last frame produced
    // The frames made last (up to 4096, oldest first), each as it was made; frames sent again
    // from the frame memory are not made anew.
    std::vector<MadeFrame> FramesMade() const;
    FrameFormat CurrentFormat() const;
    // The exposure of a free-run frame as the camera's registers now program it, in µs.
    double ProgrammedExposureUs() const;
    // The frame period the camera's registers now program, in µs (0: not programmed).
    double ProgrammedFramePeriodUs() const;
    // The analogue gain the camera's registers now program, in dB.
    double ProgrammedGainDb() const;
    // Whether the camera keeps an account of its gain (Personality::KeepsGain).
    bool KeepsGain() const;
    // The exposure of a long-exposure frame whose gate the host holds for heldUs, as the camera's
    // registers now program it: a camera that times the exposure itself may end it first.
    double LongExposureUs(double heldUs) const;
    // The output mode the camera's registers select now.
    OutputMode Mode() const;
    // A host's hold of an exposure is open now (its gate, or the controller's mode requests).
    bool ExposureHeld() const;
    // A fixed frame period (tests use a few ms); 0 = the period the driver programmed.
    void SetFramePeriodUs(uint32_t periodUs);
    // A pulse on the trigger input: an edge mode's exposure starts with it, a level mode's lasts
    // holdUs (SimTrigger.h).
    void FireTrigger(uint32_t holdUs = 0);
    void SetPixelGenerator(std::shared_ptr<const PixelGenerator> generator);  // null: pattern
    // Frames that come due from now on carry the frame stamp (FrameStamp) when they are large
    // enough for it; off by default.
    void SetFrameStamp(bool on);
    bool StampsFrames() const;
    // Exposure and gain the scene uses instead of what the driver programmed; < 0 = programmed.
    void SetExposureOverrideUs(double us);
    void SetGainOverrideDb(double db);
    // Strict mode (see SimCameraConfig::strict).
    void SetStrict(bool strict);
    // Each kind of disagreement between what the driver programmed, once, as first seen.
    std::vector<std::string> Disagreements() const;
    // A video frame waits in the frame memory behind the frame on its way: it came due while that
    // one was unread, and took its window, exposure, gain and counter then.
    bool MemoryHoldsFrame() const;
    // Waits until `count` frames have been sent in total; false on time-out.
    bool WaitForFramesSent(uint64_t count, uint32_t timeoutMs) const;

    // --- trigger inputs and outputs (SimTrigger.h)
    std::vector<TriggerEvent> TriggerLog() const;
    std::vector<TrigOutPulse> TriggerOutputLog() const;
    void ClearTriggerLogs();
    // The exposure an edge-mode trigger would start now, in µs (SimTrigger.h).
    double EdgeTriggerExposureUs() const;

    // --- GPS receiver (SimGps.h); version 0 wraps the pixel generator set before this call
    void SetGps(GpsConfig config);
    GpsConfig Gps() const;

    // --- faults
    // The next `frames` frames the camera makes carry the fault; one cut off on its way (a pipe
    // reset, a stream stop) uses its fault up all the same (SimStats::faultedFramesDiscarded).
    void InjectFrameFault(FrameFault fault, int frames = 1, uint64_t shortBytes = 0);
    void SetStalled(bool stalled);                   // no frames while stalled
    // While held, a frame the camera has begun (FrameCounter counts it) keeps its bytes, and the
    // window it began with; of the frames that come due meanwhile, a free-run camera with its
    // frame memory in use reads the first into the memory (MemoryHoldsFrame), and skips the rest.
    // Released, it is sent, then the memory's frame.
    void HoldFrameBytes(bool hold);
    bool HoldsFrame() const;                         // held, with a frame begun
    void StallFor(uint32_t ms);
    // Slow transfers: past the next `skip` reads a frame fills, each of the next `reads` lands
    // only ms after the host's last look at it has run out (a wait of 0 ms, which a host that
    // waits in short slices makes before it gives the read up): just too late for the host's wait.
    void LandReadsLate(uint32_t ms, int reads = 1, int skip = 0);
    void FailControlRequests(int count, int request = -1);  // -1: any request
    void SetControlDelayMs(uint32_t ms);             // beyond the caller's time-out: it fails
    // Once: the request that makes FPGA register `reg` take effect (its write, or the bracket's
    // close) is answered ms late, so the host's next request comes that much later.
    void AnswerLateAfterLatch(uint8_t reg, uint32_t ms);
    // Once: the next bulk read the host begins is queued at once, but the call that began it
    // returns ms late, so the host's next step comes that much later (a thread the host ran late
    // right after it queued its reads).
    void ReturnLateFromNextRead(uint32_t ms);
    void FailOpens(int count);
    void SetDdrNeverReady(bool never);
    // Exposure synchronisation (designs with a sync bit): the pulses the camera needs after a
    // stream start before it reports itself synchronised (default 1; 0: at once; 6 or more:
    // never, since a driver gives up after five).
    void SetSyncPulsesNeeded(int pulses);
    // The byte request 0xFD answers (default 0).
    void SetGpifStatus(uint8_t status);
    // Sensor start-up (designs with a start-up bit): the next count start-up sequences end
    // without the bit.
    void FailStartups(int count);

    // --- what the device saw
    std::vector<ControlRecord> RequestLog() const;
    void ClearRequestLog();
    std::vector<RegisterWrite> WriteTrace() const;
    void ClearWriteTrace();
    std::vector<GuideEvent> GuideLog() const;
    void ClearGuideLog();
    // The length asked for by each bulk read the host began, oldest first.
    std::vector<int32_t> ReadLengths() const;
    void ClearReadLengths();
    // The frames sent, oldest first (FrameTiming).
    std::vector<FrameTiming> FrameTimings() const;
    // Of the last exposure whose gate a host held (FPGA exposure bit or the controller's mode
    // requests): how long the host kept the thread that held it waiting to run, runnable but not
    // running, while it was open (a busy machine); 0 when another thread closed it or the host
    // keeps no such account. A gate held longer than the exposure by no more than this was held
    // as long by the host's pace, not by the driver.
    std::chrono::microseconds GateHostDelay() const;
    SimStats Stats() const;

    struct State;  // internal

private:
    explicit SimCamera(SimCameraConfig config);
    std::unique_ptr<State> s_;
};

}  // namespace orq::sim
