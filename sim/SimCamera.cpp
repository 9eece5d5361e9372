// The simulated camera's registers, memories and control requests.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/Platform.h"
#include "sim/SimCameraState.h"
#include "sim/SimFamilies.h"

namespace orq::sim {

namespace {

// How long the host has kept the calling thread waiting to run, runnable but not running, since it
// began (the kernel's account; 0 where it keeps none).
std::chrono::nanoseconds ThreadRunDelay() {
    // The first two fields of this Linux file are the thread's running time and its time waiting
    // on a run queue, both in nanoseconds. Where the file is missing or unreadable the result is
    // zero, so callers see no delay.
    std::FILE *f = std::fopen("/proc/thread-self/schedstat", "r");
    if (!f) return {};
    unsigned long long running = 0, waiting = 0;
    const bool ok = std::fscanf(f, "%llu %llu", &running, &waiting) == 2;
    std::fclose(f);
    return std::chrono::nanoseconds(ok ? static_cast<int64_t>(waiting) : 0);
}

// Vendor requests the controller answers.
enum Request : uint8_t {
    kRamLoad = 0xA0,
    kModelCmdA3 = 0xA3,
    kModelCmdA4 = 0xA4,
    kSensorWrite16 = 0xA6,
    kSensorRead16 = 0xA7,
    // One code with two meanings: without a data stage it starts the stream, with one it moves an
    // EEPROM page. Handle tells them apart by direction and length.
    kStreamOnOrEeprom = 0xA9,
    kStreamOff = 0xAA,
    kModelCmdAB = 0xAB,
    kModelCmdAC = 0xAC,
    kFirmwareVersion = 0xAD,
    kControllerModeOn = 0xAE,
    kControllerModeOff = 0xAF,
    kGuideOn = 0xB0,
    kGuideOff = 0xB1,
    kCoolerLevel = 0xB2,
    kTemperature = 0xB3,
    kUsb3Host = 0xB4,
    kTransferLength = 0xB5,
    kSensorWrite8 = 0xB6,
    kSensorRead8 = 0xB7,
    kFpgaRead = 0xBC,
    kFpgaWrite = 0xBD,
    kFlashAccess = 0xBE,
    kFlashProgram = 0xC2,
    kFlashRead = 0xC3,
    // Sent outwards it begins a sector erase; read inwards it polls whether that erase is still
    // going on.
    kFlashErase = 0xC4,
    kThermistor = 0xC7,
    kSerialNumber = 0xC8,
    kGpifStatus = 0xFD,
};

constexpr int32_t kMaxControlData = 4096;  // the largest data stage of the protocol (an EEPROM page)
constexpr uint32_t kRamBytes = 0x10000;
constexpr uint32_t kEepromBytes = 0x10000;
constexpr uint16_t kCpuControlAddress = 0xE600;  // one byte: 1 holds the controller's processor
constexpr uint8_t kBootImageMark = 0xC2;          // first byte of a boot image in the EEPROM
constexpr uint32_t kFlashPage = 256;
constexpr uint32_t kFlashSector = 0x10000;
constexpr uint32_t kMaxFlashRead = 4096;
constexpr uint32_t kMinFlashBytes = 0x80000, kMaxFlashBytes = 64u << 20;

// LED and hub registers of the FX3 cameras.
constexpr uint8_t kHubStatusReg = 252, kHubStatusBit = 2;
constexpr uint8_t kHubCommandReg = 253, kHubReset = 2;
constexpr uint8_t kFanLedHubReg = 254;

// Counts the cameras that were given no serial number, so that each gets a different one.
std::atomic<uint32_t> g_serialSeed{1};

}  // namespace

namespace {

// Takes the thermal settings out of the configuration; the clock goes along with them, so a test
// can drive the cooler's time by its own clock.
SimCoolerParams CoolerParams(const SimCameraConfig &c) {
    SimCoolerParams p;
    p.ambientC = c.ambientC;
    p.coolingDeltaC = c.coolingDeltaC;
    p.timeConstantMs = c.thermalTimeConstantMs;
    p.timeScale = c.thermalTimeScale;
    p.clockMs = c.thermalClockMs;
    return p;
}

}  // namespace

// Builds the defect record kept in flash: four letters, a big-endian length of the whole record,
// then byte pairs. The sensor is seen as a bitmap with one bit per pixel in row order. Each
// non-zero bitmap byte becomes a pair of its place within a 256-byte block and its value, and a
// pair of zeros moves on to the next block.
std::vector<uint8_t> HotPixelRecord(const SensorGeometry &sensor, const std::vector<SensorPixel> &pixels) {
    constexpr uint32_t kBlock = 256;
    const uint64_t w = static_cast<uint64_t>(std::max(sensor.width, 0)), h = static_cast<uint64_t>(std::max(sensor.height, 0));
    std::vector<uint8_t> bitmap(static_cast<size_t>(w * h / 8), 0);
    for (const SensorPixel &p : pixels) {
        // Pixels off the sensor are dropped, which also keeps negative coordinates out of the
        // unsigned arithmetic below.
        if (p.x < 0 || p.y < 0 || static_cast<uint64_t>(p.x) >= w || static_cast<uint64_t>(p.y) >= h) continue;
        const uint64_t at = static_cast<uint64_t>(p.y) * w + static_cast<uint64_t>(p.x);
        // On a sensor 100 pixels wide, pixel (5, 2) has the index 205, which is bit 5 of byte 25.
        if (at / 8 < bitmap.size()) bitmap[static_cast<size_t>(at / 8)] |= static_cast<uint8_t>(1u << (at % 8));
    }
    std::vector<uint8_t> record = {'O', 'R', 'Q', 'D', 0, 0, 0, 0};
    uint64_t base = 0;  // where the decoder's block base stands
    for (uint64_t n = 0; n < bitmap.size(); ++n) {
        if (!bitmap[static_cast<size_t>(n)]) continue;
        // A marker cannot be mistaken for data, because zero bitmap bytes are skipped and a data
        // pair thus has a non-zero second byte. For n = 600 two markers are written and base
        // stands at 512.
        for (; base + kBlock <= n; base += kBlock) record.insert(record.end(), {0, 0});
        const uint32_t k = static_cast<uint32_t>(n - base);  // 16 * (a % 16) + a / 16
        // The two hex digits of the offset are swapped: k = 18 (0x12) is stored as 33 (0x21).
        record.push_back(static_cast<uint8_t>((k % 16) * 16 + k / 16));
        record.push_back(bitmap[static_cast<size_t>(n)]);
    }
    const uint32_t length = static_cast<uint32_t>(record.size());
    // Filled in last, when the size is known, and it counts the 8 header bytes too: a record with
    // a single pair has the length 10, stored as 0, 0, 0, 10.
    for (int i = 0; i < 4; ++i) record[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
    return record;
}

// The cooler is built from the member config, not from c, which has been moved from; config must
// therefore be declared before cooler in State. Settings that are left out get defaults here: the
// personality registered for the product ID and a pattern generator.
SimCamera::State::State(SimCameraConfig c) : config(std::move(c)), cooler(CoolerParams(config)) {
    personality = config.personality ? config.personality : PersonalityFor(config.productId);
    pixels = config.pixels ? config.pixels : MakePatternGenerator();
    trace = TraceSink::FromEnvironment();
    if (trace) traceName = TraceNameOf(config.productId);
    // Flash starts erased, all bits set, and its size is forced into the range from 512 KiB to 64
    // MiB whatever the configuration asks.
    flash.assign(std::clamp(config.flashBytes, kMinFlashBytes, kMaxFlashBytes), 0xFF);
    if (!config.hotPixels.empty()) {
        const std::vector<uint8_t> record = HotPixelRecord(config.sensor, config.hotPixels);
        // A record that would run past the end of the flash is left out as a whole.
        if (kHotPixelRecordAddress + record.size() <= flash.size())
            std::copy(record.begin(), record.end(), flash.begin() + kHotPixelRecordAddress);
    }
    ram.assign(kRamBytes, 0);
    eeprom.assign(kEepromBytes, 0xFF);
    if (std::all_of(config.serial.begin(), config.serial.end(), [](uint8_t b) { return b == 0; })) {
        uint32_t n = g_serialSeed.fetch_add(1);
        // The product ID and a counter make up the number: the first such camera with product ID
        // 0xF251 gets 'S', 'M', 0xF2, 0x51, 0, 0, 0, 1.
        config.serial = {'S', 'M', static_cast<uint8_t>(config.productId >> 8),
                         static_cast<uint8_t>(config.productId), static_cast<uint8_t>(n >> 24),
                         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    }
    identity.vendorId = config.vendorId;
    identity.productId = config.productId;
    identity.devicePath = config.devicePath;
    identity.locationPaths = config.locationPaths;
    identity.locationInfo = config.locationInfo;
    identity.friendlyName = config.friendlyName;
    // Comes last because it calls the personality and reads the configuration and the EEPROM set
    // up above.
    PowerUp();
}

// Brings the camera to its state just after power is applied. Flash and EEPROM keep their
// contents, as non-volatile memories do, while RAM, registers, stream, exposure and trigger state
// start afresh. The personality sets its register defaults first and the configured values go on
// top of them.
void SimCamera::State::PowerUp() {
    regs.fpga.fill(0);
    regs.sensor.fill(0);
    regs.controller = ControllerState{};
    personality->PowerUp(regs);
    // A controller that boots from its EEPROM reports the version of the image it holds: our
    // images keep it in the low byte of their device ID (header bytes 5 and 6).
    if (eeprom.size() > 8 && eeprom[0] == kBootImageMark && (eeprom[1] | eeprom[2] << 8) == config.vendorId) {
        config.firmwareLetter = 'V';
        config.firmwareVersion = eeprom[5];
    }
    // Written after the personality's defaults, which would otherwise overwrite the configured
    // capability and version bytes.
    regs.fpga[personality->Controls().capabilityReg] = config.capability;
    for (size_t i = 0; i < config.fpgaVersion.size(); ++i) regs.fpga[29 + i] = config.fpgaVersion[i];
    // Copied once the latched registers are complete, so that what the host reads back agrees with
    // what is in force.
    written = regs.fpga;
    staged.fill(false);
    bracketOpen = false;
    flashBracketOpen = false;
    erasePollsLeft = 0;
    eraseSector = -1;
    std::fill(ram.begin(), ram.end(), 0);
    controllerHeld = false;
    controllerMode = false;
    transferBlocks = 0;
    cooler.PowerUp();
    exposureCounter = 0;
    streaming = false;
    frameCounter = 0;
    job = FrameJob{};
    memory = FrameJob{};
    held = HeldFrame{};
    longFramePending = false;
    exposureRunning = false;
    selfTimedPending = false;
    selfTimedEnded = false;
    exposureLong = false;
    triggered.clear();
    softLevel = HeldTrigger{};
    resendPending = false;
    syncAwaitRelease = false;
    syncArmed = false;
    syncPulses = 0;
    startupDone = false;
}

// The frame memory counts as used when the camera has one and the host has not set the bit that
// turns it off.
bool SimCamera::State::DdrInUse() const {
    const ControlMap &c = personality->Controls();
    return config.frameMemory && !regs.FpgaBit(c.ddrOffReg, c.ddrOffBit);
}

// Gives what the host would read. Status, exposure counter, hub and GPS registers are worked out
// on the spot; any other register returns the last value written, even one still staged in an open
// bracket and not yet in force.
uint8_t SimCamera::State::ReadFpga(uint8_t reg) const {
    const ControlMap &c = personality->Controls();
    if (reg == c.statusReg) {
        // The bits the hardware owns are cleared from the written value and then set from the live
        // state, so a host write to this register cannot fake them.
        uint8_t v = written[reg] & static_cast<uint8_t>(~((1u << c.ddrReadyBit) | (1u << c.frameHeldBit)));
        if (!ddrNeverReady) v |= static_cast<uint8_t>(1u << c.ddrReadyBit);
        if (held.valid && DdrInUse()) v |= static_cast<uint8_t>(1u << c.frameHeldBit);
        // A bit number of 8 or more means that this model has no such bit; the same convention
        // holds for startupBit.
        if (c.syncBit < 8) {
            v &= static_cast<uint8_t>(~(1u << c.syncBit));
            if (Synced()) v |= static_cast<uint8_t>(1u << c.syncBit);
        }
        if (c.startupBit < 8) {
            v &= static_cast<uint8_t>(~(1u << c.startupBit));
            if (startupDone) v |= static_cast<uint8_t>(1u << c.startupBit);
        }
        return v;
    }
    // Five registers hold the 40-bit counter, lowest byte first: for 0x0102030405 the first reads
    // 0x05 and the last 0x01.
    if (reg >= c.measuredExposureReg && reg < c.measuredExposureReg + 5)
        return static_cast<uint8_t>(exposureCounter >> (8 * (reg - c.measuredExposureReg)));
    if (reg == kFanLedHubReg) return config.fanLedHub ? 1 : 0;
    if (auto v = gps->ReadRegister(reg, regs)) return *v;
    return written[reg];
}

void SimCamera::State::TraceWrite(RegisterSpace space, uint16_t reg, uint16_t value, Clock::time_point now) {
    AppendBounded(writeTrace, RegisterWrite{now, space, reg, value});
    if (trace) trace->Register(TraceMs(now), traceName, space, reg, value);
}

// Records a host write and decides when it takes effect: at once through Latch, or at the end of
// the bracket if one is open. The value in written changes immediately in both cases.
void SimCamera::State::WriteFpga(uint8_t reg, uint8_t value, Clock::time_point now) {
    TraceWrite(RegisterSpace::Fpga, reg, value, now);
    written[reg] = value;
    if (reg == 1 && personality->WriteBracket()) {
        // The bracket: values written while register 1 is 1 take effect together when it goes
        // back to 0, so the hardware never sees half of a multi-byte value.
        regs.fpga[1] = value;
        bracketOpen = value != 0;
        if (!bracketOpen) {
            // Staged registers latch in ascending number, not in the order they were written, and
            // once each with their last value. The mark is cleared before the latch, so the next
            // bracket starts empty.
            for (int r = 0; r < 256; ++r) {
                if (!staged[static_cast<size_t>(r)]) continue;
                staged[static_cast<size_t>(r)] = false;
                Latch(static_cast<uint8_t>(r), written[static_cast<size_t>(r)], now);
            }
        }
        return;
    }
    if (bracketOpen)
        staged[reg] = true;
    else
        Latch(reg, value, now);
}

// Puts one register value in force and plays out what the hardware does on that change. The mode
// and the stop bit are noted before the store, since most reactions depend on an edge and not on
// the level.
void SimCamera::State::Latch(uint8_t reg, uint8_t value, Clock::time_point now) {
    const ControlMap &c = personality->Controls();
    const OutputMode modeBefore = Mode();
    const bool stoppedBefore = regs.FpgaBit(c.dataStopReg, c.dataStopBit);
    const uint8_t old = regs.fpga[reg];
    regs.fpga[reg] = value;
    const OutputMode mode = Mode();
    // Works once: the late answer armed for this register is handed to ControlTransfer, which
    // picks it up after the request has been handled.
    if (lateAfterLatchReg == reg) {
        lateAfterLatchReg = -1;
        answerLateMs = lateAfterLatchMs;
    }

    if (c.startupBit < 8 && reg == c.startupReg) {
        if (value == c.startupDoneValue) {
            // Injected failures are used up one per attempt. With two of them left, the first two
            // writes of the done value leave the bit clear and the third sets it.
            startupDone = startupFailuresLeft <= 0;
            if (startupFailuresLeft > 0) --startupFailuresLeft;
        } else if (value == 0) {
            startupDone = false;
        }
    }
    if (reg == c.dataStopReg && c.syncBit < 8 && stoppedBefore && !regs.FpgaBit(c.dataStopReg, c.dataStopBit)) {
        // The first release after a stream start arms the synchronisation; every later one ends
        // a pulse.
        if (syncAwaitRelease) {
            syncAwaitRelease = false;
            syncArmed = true;
        } else if (syncArmed) {
            ++syncPulses;
            ++stats.syncPulses;
        }
    }

    if (reg == c.exposureReg) {
        const bool was = (old >> c.exposureBit) & 1u, is = (value >> c.exposureBit) & 1u;
        if (!was && is) {
            exposureRunning = true;
            exposureLong = mode == OutputMode::LongExposure;
            exposureStart = now;
            NoteGateOpened();
            // Seeds the flag with the state at the opening; writes to other registers during the
            // exposure can add to it but do not take it away.
            handshakeSeen = personality->HandshakeHolding(regs);
            if (mode == OutputMode::Triggered) trigger.OnTrigger(TriggerSource::Soft, streaming, now, regs);
            if (mode == OutputMode::Triggered && streaming) {
                // In level mode the opening only starts the measurement, and the frame is queued
                // when the bit falls. In edge mode the opening itself is the trigger.
                if (LevelTriggered())
                    softLevel = HeldTrigger{true, now};
                else
                    TriggerEdge(now);
            }
            if (mode == OutputMode::LongExposure) held.valid = false;  // the memory takes the new frame
            ArmSelfTimedEnd(now);
        }
        if (was && !is && softLevel.held) {
            // The level-mode soft trigger let go: its exposure ends now.
            softLevel.held = false;
            if (mode == OutputMode::Triggered && streaming)
                QueueTriggered(now, std::chrono::duration<double, std::micro>(now - softLevel.since).count());
        }
        if (was && !is && exposureRunning) {
            exposureRunning = false;
            // Must run before EndExposure, which is passed the delay it works out.
            NoteGateClosed();
            const double us = std::chrono::duration<double, std::micro>(now - exposureStart).count();
            // Kept to the 40 bits that the five readable registers can show. At 200 ticks a
            // millisecond, an exposure of 2500 us gives 500.
            exposureCounter = static_cast<uint64_t>(us * config.exposureTicksPerMs / 1000.0) & 0xFFFFFFFFFFull;
            // A camera whose own timer ended the exposure has sent its frame already.
            selfTimedPending = false;
            if (!selfTimedEnded) EndExposure(now, personality->LongExposureUs(regs, us), gateHostDelay, true);
        }
    }
    if (exposureRunning && reg != c.exposureReg) handshakeSeen |= personality->HandshakeHolding(regs);
    if (reg == c.resendReg) {
        // Compared as a whole value before the resend bit is looked at, so a restart value that
        // happens to contain that bit does not ask for a resend.
        if (value == c.ddrRestartValue) {
            held.valid = false;
            DiscardMemoryFrame();
            resendPending = false;
            ++stats.ddrRestarts;
        } else if (((value >> c.resendBit) & 1u) && held.valid && DdrInUse() && streaming) {
            resendPending = true;
            resendAskedAt = now;
        }
    }
    FollowMemory();
    // A free-running stream starts its period afresh when its gate opens.
    const bool runningBefore = !stoppedBefore && modeBefore == OutputMode::FreeRun;
    // Running means that data is not stopped and the mode is free run, so either releasing the
    // stop bit or leaving another mode can begin a period. The second argument marks a direct
    // change from long exposure with data flowing.
    const bool running = !regs.FpgaBit(c.dataStopReg, c.dataStopBit) && mode == OutputMode::FreeRun;
    if (!runningBefore && running) BeginPeriod(now, !stoppedBefore && modeBefore == OutputMode::LongExposure);

    if (SimCooler::IsCoolerRegister(reg)) cooler.WriteRegister(reg, value);
    if (reg == kHubCommandReg && value == kHubReset) {
        // Set in both arrays, because ReadFpga answers from written while the latched view comes
        // from regs.
        written[kHubStatusReg] |= 1u << kHubStatusBit;
        regs.fpga[kHubStatusReg] |= 1u << kHubStatusBit;
    }
    // Wakes whoever waits for frame work, since any latched register may have changed what is due
    // and when.
    frameCv.notify_all();
}

namespace {

// The sum is formed in 64 bits, so an address near the top of the 32-bit range cannot wrap round
// and pass the test.
bool InRange(uint64_t address, uint64_t length, size_t size) { return address + length <= size; }

}  // namespace

// Carries out one vendor request; ControlTransfer calls it with the state's mutex held. False
// means that the request stalls. For a read, length comes in as the room the host offers and goes
// out as the bytes given; a request of the wrong direction or size is refused before it changes
// the camera.
bool SimCamera::State::Handle(usb::Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                              int32_t &length, Clock::time_point now) {
    const bool in = dir == usb::Direction::In;
    const uint64_t len = static_cast<uint64_t>(length);
    // Refuses a read with less room than the reply needs and shortens length when there is more: a
    // 64-byte read of a 2-byte answer returns 2.
    auto answer = [&](std::initializer_list<uint8_t> bytes) {
        if (!in || len < bytes.size()) return false;
        std::copy(bytes.begin(), bytes.end(), data);
        length = static_cast<int32_t>(bytes.size());
        return true;
    };
    auto command = [&] { return !in && len == 0; };

    switch (request) {
    case kRamLoad:
        if (in || len == 0 || !InRange(value, len, ram.size())) return false;
        std::memcpy(ram.data() + value, data, len);
        // The byte is stored in RAM like others, but at this address bit 0 also holds or releases
        // the processor.
        if (value == kCpuControlAddress && len == 1) controllerHeld = data[0] & 1u;
        return true;
    case kModelCmdA3:
    case kModelCmdA4:
        if (!command()) return false;
        {
            // The first frame of a stream takes the writes that follow the stream's start, but
            // it has begun on the clock in force: a clock that changes under it ends that, and
            // the frame keeps the exposure its rows had on the clock it began on (its period is
            // the one it began with too).
            const double before = personality->ExposureUs(regs);
            regs.controller.clockRequest = request;
            // A negative value means that nothing has been noted for this period, so only the
            // first change of clock is kept. If the exposure goes from 10000 to 5000 us, 10000 is
            // noted, and a further change does not replace it.
            if (periodExposureUs < 0.0 && personality->ExposureUs(regs) != before) periodExposureUs = before;
        }
        frameCv.notify_all();
        return true;
    case kModelCmdAB:
    case kModelCmdAC:
        if (!command()) return false;
        regs.controller.sixteenBit = request == kModelCmdAC;
        frameCv.notify_all();
        return true;
    case kSensorWrite16:
        if (!command()) return false;
        {
            // Stream state and mode are taken before the store, because FollowSensorGate needs
            // both sides of the change.
            const bool wasStreaming = personality->SensorStreaming(regs);
            const OutputMode modeBefore = Mode();
            // A write that changes the register to what resets the rows (the same value again
            // changes nothing).
            const bool resetsRows = regs.sensor[value] != index && personality->ResetsRows(regs, value, index);
            regs.sensor[value] = index;
            TraceWrite(RegisterSpace::Sensor16, value, index, now);
            if (exposureRunning) handshakeSeen |= personality->HandshakeHolding(regs);
            personality->OnSensorWrite16(regs, value, index);
            // Rows count as reset either by an explicit reset write or by the write that sets the
            // sensor streaming.
            if (resetsRows || (!wasStreaming && personality->SensorStreaming(regs))) rowsResetAt = now;
            FollowSensorGate(wasStreaming, modeBefore, now);
        }
        frameCv.notify_all();
        return true;
    case kSensorRead16:
        // The high byte goes first: a register holding 0x1234 is answered as 0x12, 0x34.
        return answer({static_cast<uint8_t>(regs.sensor[value] >> 8), static_cast<uint8_t>(regs.sensor[value])});
    case kStreamOnOrEeprom:
        if (command()) {
            StreamOn(now);
            return true;
        }
        // With the loader firmware running: one EEPROM page, written or read back.
        if (len == 0 || !InRange(value, len, eeprom.size())) return false;
        if (in)
            std::memcpy(data, eeprom.data() + value, len);
        else
            std::memcpy(eeprom.data() + value, data, len);
        return true;
    case kStreamOff:
        if (!command()) return false;
        StreamOff();
        return true;
    case kFirmwareVersion:
        return answer({config.firmwareLetter, config.firmwareVersion});
    case kControllerModeOn:
    case kControllerModeOff:
        if (!command()) return false;
        controllerMode = request == kControllerModeOn;
        regs.controller.modeOn = controllerMode;
        // For these personalities the mode requests are the shutter: switching on opens the
        // exposure and switching off ends it.
        if (personality->ModeRequestsExpose()) {
            if (controllerMode) {
                exposureRunning = true;
                exposureLong = Mode() == OutputMode::LongExposure;
                exposureStart = now;
                // A sensor that exposes from its rows' reset has exposed since then, for at most
                // its lead (never from a reset still to come, as one a host's test clock would place).
                exposureFrom = now;
                if (personality->ExposesFromRowsReset() && rowsResetAt != Clock::time_point{} && rowsResetAt < now) {
                    const auto lead = std::chrono::microseconds(static_cast<int64_t>(personality->RowsResetLeadUs()));
                    // The later of the two moments wins. With a lead of 50 ms, rows reset 80 ms
                    // ago count from 50 ms ago, and rows reset 30 ms ago count from 30 ms ago.
                    exposureFrom = std::max(rowsResetAt, now - lead);
                }
                NoteGateOpened();
            } else if (exposureRunning) {
                exposureRunning = false;
                NoteGateClosed();
                const double releaseUs = personality->ReleaseDelayUs(regs);
                // Such a sensor goes on exposing until its rows have been read out.
                const double integratedUs = std::chrono::duration<double, std::micro>(now - exposureFrom).count() +
                                            (personality->ExposesFromRowsReset() ? releaseUs : 0.0);
                longExposureUs = personality->LongExposureUs(regs, integratedUs);
                longExposureHostDelay = gateHostDelay;
                longExposureHostHeld = true;
                const OutputMode mode = Mode();
                // An exposure that began as a long one still delivers its frame if the mode has
                // changed since, unless it changed to triggered. Without a running stream no frame
                // is made.
                if ((mode == OutputMode::LongExposure || (exposureLong && mode != OutputMode::Triggered)) && streaming) {
                    PendLongFrame(now, releaseUs);
                    // The rows are free again only after the readout, so their reset is placed
                    // after the release delay; a negative delay counts as none.
                    rowsResetAt = now + std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, releaseUs)));
                }
            }
            frameCv.notify_all();
        }
        return true;
    case kGuideOn:
    case kGuideOff:
        if (!command()) return false;
        AppendBounded(guideLog, GuideEvent{now, value, request == kGuideOn});
        return true;
    case kCoolerLevel:
        if (!command()) return false;
        cooler.SetLevel(value);
        return true;
    case kTemperature: {
        uint8_t b[2];
        cooler.EncodeSensor(config.temperatureFormat, b);
        return answer({b[0], b[1]});
    }
    case kThermistor: {
        uint8_t b[2];
        cooler.EncodeThermistor(config.thermistorFormat, b);
        return answer({b[0], b[1]});
    }
    case kUsb3Host:
        return answer({static_cast<uint8_t>(config.usb3Host ? 1 : 0)});
    case kTransferLength:
        if (!command()) return false;
        // The count is split over both request fields, high half in value: value 1 with index
        // 0x0200 means 66048 blocks.
        transferBlocks = static_cast<uint32_t>(value) << 16 | index;
        regs.controller.transferBlocks = transferBlocks;
        return true;
    case kSensorWrite8:
        if (!command()) return false;
        {
            const bool wasStreaming = personality->SensorStreaming(regs);
            const OutputMode modeBefore = Mode();
            // Eight-bit sensors take only the low byte of index, and the same byte is traced.
            regs.sensor[value] = index & 0xFF;
            TraceWrite(RegisterSpace::Sensor8, value, index & 0xFF, now);
            if (exposureRunning) handshakeSeen |= personality->HandshakeHolding(regs);
            FollowSensorGate(wasStreaming, modeBefore, now);
        }
        return true;
    case kSensorRead8:
        // The personality translates the register number first, so a sensor may be read at a
        // different address from the one it is written at.
        return answer({static_cast<uint8_t>(regs.sensor[personality->SensorReadRegister(value)])});
    case kFpgaRead:
    case kFpgaWrite:
        if (!personality->HasFpga()) {
            ++stats.requestsWithoutFpga;  // the controller has no FPGA to pass them to: it stalls
            return false;
        }
        if (request == kFpgaWrite) {
            if (!command() || value > 255) return false;
            // Only the low byte of index is the register value.
            WriteFpga(static_cast<uint8_t>(value), static_cast<uint8_t>(index), now);
            return true;
        }
        if (value > 255) return false;
        return answer({ReadFpga(static_cast<uint8_t>(value))});
    case kFlashAccess:
        if (!command() || value > 1) return false;
        flashBracketOpen = value == 0;  // 0 before an access, 1 after it
        return true;
    case kFlashProgram: {
        // An access outside the bracket is counted for the statistics but still carried out.
        if (!flashBracketOpen) ++stats.flashAccessOutsideBracket;
        // The index counts pages of 256 bytes: 0x1000 stands for address 0x100000. The address is
        // formed in 64 bits and then checked against the flash size.
        const uint64_t address = uint64_t{index} * kFlashPage;
        // Programming is refused while an erase is under way, and a single request may not exceed
        // one page.
        if (in || len == 0 || len > kFlashPage || erasePollsLeft > 0 || !InRange(address, len, flash.size()))
            return false;
        // NOR flash: programming only clears bits; an erase sets them again.
        for (uint64_t i = 0; i < len; ++i) flash[address + i] &= data[i];
        return true;
    }
    case kFlashRead: {
        if (!flashBracketOpen) ++stats.flashAccessOutsideBracket;
        const uint64_t address = uint64_t{index} * kFlashPage;
        if (!in || len == 0 || len > kMaxFlashRead || !InRange(address, len, flash.size())) return false;
        std::memcpy(data, flash.data() + address, len);
        return true;
    }
    case kFlashErase:
        if (!flashBracketOpen) ++stats.flashAccessOutsideBracket;
        if (!in) {
            if (!command() || value != 1 || !InRange(uint64_t{index} * kFlashSector, kFlashSector, flash.size()))
                return false;
            // The sector is only noted here; its bytes are filled once the polls have run out. The
            // range check above covers the whole 64 KiB sector.
            eraseSector = index;
            erasePollsLeft = erasePolls;
        } else if (len == 0) {
            return false;
        } else if (erasePollsLeft > 0) {
            --erasePollsLeft;
            data[0] = 1;  // busy
            length = 1;
            // The last busy poll falls through to the erase below. With three polls the host reads
            // 1, 1, 1 and then 0, and the sector is already blank when the third one returns.
            if (erasePollsLeft > 0) return true;
        } else {
            data[0] = 0;
            length = 1;
        }
        // With no polls configured the command itself gets here and erases at once. Resetting
        // eraseSector keeps later polls from wiping data programmed since.
        if (eraseSector >= 0 && erasePollsLeft == 0) {
            auto first = flash.begin() + static_cast<std::ptrdiff_t>(uint64_t(eraseSector) * kFlashSector);
            std::fill(first, first + kFlashSector, 0xFF);
            eraseSector = -1;
        }
        return true;
    case kGpifStatus:
        return answer({gpifStatus});
    case kSerialNumber:
        if (!in || len < 8) return false;
        std::copy(config.serial.begin(), config.serial.end(), data);
        length = 8;
        return true;
    default:
        return false;  // the controller stalls requests it does not know
    }
}

// Runs one control request as the host sees it, with injected failures and delays around Handle.
// The mutex is dropped during both sleeps, so frames go on while a request is slow, and the
// connection is checked again after the first one. When false is returned, length is 0.
bool ControlTransfer(SimCamera::State &s, uint64_t generation, usb::Direction dir, uint8_t request,
                     uint16_t value, uint16_t index, uint8_t *data, int32_t &length, uint32_t timeoutMs) {
    const int32_t requested = length;
    if (length < 0 || length > kMaxControlData || (length > 0 && !data)) {
        length = 0;
        return false;
    }
    bool fail = false;
    uint32_t delayMs = 0;
    {
        std::lock_guard<std::mutex> lk(s.m);
        if (!s.Alive(generation)) {
            length = 0;
            return false;
        }
        // A negative code matches any request. Requests that do not match leave the count as it
        // is.
        if (s.failRequests > 0 && (s.failRequestCode < 0 || s.failRequestCode == request)) {
            --s.failRequests;
            fail = true;
        }
        delayMs = s.controlDelayMs;
    }
    if (delayMs > 0) {
        // A slow device: the host gives up at its time-out.
        platform::SleepMs(std::min(delayMs, timeoutMs));
        // A delay equal to the time-out still succeeds; only a longer one fails, after the host
        // has waited its full time-out.
        if (delayMs > timeoutMs) fail = true;
    }
    uint32_t lateMs = 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lk(s.m);
        if (!s.Alive(generation)) {
            length = 0;
            return false;
        }
        // Read with the mutex held and after the delay, so a register change carries the time at
        // which it is made, not the time at which the host asked.
        const auto now = RequestTime();
        const auto queued = static_cast<uint32_t>(s.queue.size());
        // A failed request does not get to Handle, so it leaves registers and stream untouched but
        // still appears in the log.
        ok = !fail && s.Handle(dir, request, value, index, data, length, now);
        if (!ok) length = 0;
        ControlRecord rec{now, dir, request, value, index, {}, ok, queued};
        // Outgoing data is logged in its full requested length, even when the request failed and
        // length is 0 by now; for a read only the bytes answered are logged.
        const int32_t shown = dir == usb::Direction::Out ? requested : length;
        if (data && shown > 0) rec.data.assign(data, data + shown);
        AppendBounded(s.requestLog, std::move(rec));
        ++s.stats.controlRequests;
        if (s.trace)
            s.trace->Request(s.TraceMs(now), s.traceName, request, dir == usb::Direction::In, value, index, requested);
        // Taken and cleared in one step, so the lateness armed by a latch applies to this answer
        // alone.
        lateMs = std::exchange(s.answerLateMs, 0u);
    }
    // Answered late, the camera's state already changed: within the host's time-out.
    if (lateMs > 0) platform::SleepMs(std::min(lateMs, timeoutMs));
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Test interface

std::shared_ptr<SimCamera> SimCamera::Create(SimCameraConfig config) {
    return std::shared_ptr<SimCamera>(new SimCamera(std::move(config)));
}

SimCamera::SimCamera(SimCameraConfig config) : s_(std::make_unique<State>(std::move(config))) {}

SimCamera::~SimCamera() {
    {
        // The flag is set under the mutex so that a waiting thread cannot miss it. The join
        // follows after the release, because the thread needs the mutex to wake up and see the
        // flag.
        std::lock_guard<std::mutex> lk(s_->m);
        s_->stopThread = true;
        s_->frameCv.notify_all();
    }
    if (s_->thread.joinable()) s_->thread.join();
}

usb::DeviceIdentity SimCamera::Identity() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->identity;
}

void SimCamera::SetIdentity(const usb::DeviceIdentity &identity) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->identity = identity;
}

bool SimCamera::Present() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->present;
}

// Returns what the host would read at this moment, computed status bits included.
uint8_t SimCamera::FpgaRegister(uint8_t reg) const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->ReadFpga(reg);
}

// Returns the value in force, which differs from the host's view while a bracket is open.
uint8_t SimCamera::LatchedFpgaRegister(uint8_t reg) const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->regs.fpga[reg];
}

// Sets the register as if it had been so all along: it does not pass through Latch, so no
// exposure, trigger or resend starts and nothing is traced. Clearing the staged mark keeps an open
// bracket from latching the register again when it closes.
void SimCamera::SetFpgaRegister(uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->written[reg] = value;
    s_->regs.fpga[reg] = value;
    s_->staged[reg] = false;
    s_->frameCv.notify_all();
}

uint16_t SimCamera::SensorRegister(uint16_t reg) const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->regs.sensor[reg];
}

// Stores the value without the reactions of a sensor write request: no trace entry, no row reset
// and no check of the sensor's stream state.
void SimCamera::SetSensorRegister(uint16_t reg, uint16_t value) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->regs.sensor[reg] = value;
}

namespace {

std::vector<uint8_t> Slice(const std::vector<uint8_t> &mem, uint32_t address, uint32_t length) {
    // A range that does not fit gives an empty result, not a shortened one.
    if (!InRange(address, length, mem.size())) return {};
    return {mem.begin() + address, mem.begin() + address + length};
}

}  // namespace

std::vector<uint8_t> SimCamera::Flash(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> lk(s_->m);
    return Slice(s_->flash, address, length);
}

// Writes the bytes as given, so it can set bits that a program request could only clear, and it
// needs no bracket or erase. Nothing is written if the range does not fit.
bool SimCamera::SetFlash(uint32_t address, std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lk(s_->m);
    if (!InRange(address, bytes.size(), s_->flash.size())) return false;
    std::copy(bytes.begin(), bytes.end(), s_->flash.begin() + address);
    return true;
}

void SimCamera::EraseFlash() {
    std::lock_guard<std::mutex> lk(s_->m);
    std::fill(s_->flash.begin(), s_->flash.end(), 0xFF);
}

void SimCamera::SetFlashErasePolls(uint32_t polls) {
    std::lock_guard<std::mutex> lk(s_->m);
    // Takes effect with the next erase command; an erase already begun keeps the count it started
    // with.
    s_->erasePolls = polls;
}

std::vector<uint8_t> SimCamera::Eeprom(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> lk(s_->m);
    return Slice(s_->eeprom, address, length);
}

std::vector<uint8_t> SimCamera::Ram(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> lk(s_->m);
    return Slice(s_->ram, address, length);
}

bool SimCamera::ControllerHeld() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->controllerHeld;
}

void SimCamera::SetSerialNumber(const std::array<uint8_t, 8> &serial) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->config.serial = serial;
}

// Holds until the next power-up, which puts the image's version in its place if the EEPROM
// contains a matching boot image.
void SimCamera::SetFirmwareReply(uint8_t letter, uint8_t version) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->config.firmwareLetter = letter;
    s_->config.firmwareVersion = version;
}

void SimCamera::SetUsb3Host(bool usb3) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->config.usb3Host = usb3;
}

void SimCamera::SetTemperature(double celsius) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->cooler.SetTemperature(celsius);
    // The ambient value is read back from the cooler, so the configuration follows whatever the
    // cooler made of the new temperature.
    s_->config.ambientC = s_->cooler.AmbientC();
}

double SimCamera::Temperature() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->cooler.Temperature();
}

CoolerState SimCamera::Cooler() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->cooler.State();
}

// The value is cut to 40 bits and stays until an exposure through the exposure bit ends or the
// camera is powered up again.
void SimCamera::SetMeasuredExposureCounter(uint64_t ticks) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->exposureCounter = ticks & 0xFFFFFFFFFFull;
}

void SimCamera::FailControlRequests(int count, int request) {
    std::lock_guard<std::mutex> lk(s_->m);
    // A negative count becomes 0, which switches the failures off.
    s_->failRequests = std::max(count, 0);
    s_->failRequestCode = request;
}

void SimCamera::SetControlDelayMs(uint32_t ms) {
    std::lock_guard<std::mutex> lk(s_->m);
    // Stays in force for the requests that follow until it is set to another value.
    s_->controlDelayMs = ms;
}

void SimCamera::AnswerLateAfterLatch(uint8_t reg, uint32_t ms) {
    std::lock_guard<std::mutex> lk(s_->m);
    // Armed for one latch of this register. If the write is staged in a bracket, it is the request
    // closing the bracket that is answered late.
    s_->lateAfterLatchReg = reg;
    s_->lateAfterLatchMs = ms;
}

void SimCamera::ReturnLateFromNextRead(uint32_t ms) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->readReturnLateMs = ms;
}

void SimCamera::FailOpens(int count) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->failOpens = std::max(count, 0);
}

void SimCamera::SetDdrNeverReady(bool never) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->ddrNeverReady = never;
}

void SimCamera::SetSyncPulsesNeeded(int pulses) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->syncPulsesNeeded = std::max(pulses, 0);
}

void SimCamera::FailStartups(int count) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->startupFailuresLeft = std::max(count, 0);
}

void SimCamera::SetGpifStatus(uint8_t status) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->gpifStatus = status;
}

namespace {

template <typename T>
std::vector<T> Snapshot(std::mutex &m, const std::deque<T> &log) {
    // Copied under the mutex, so the caller gets a consistent list that later entries do not
    // change.
    std::lock_guard<std::mutex> lk(m);
    return {log.begin(), log.end()};
}

template <typename T>
void Clear(std::mutex &m, std::deque<T> &log) {
    std::lock_guard<std::mutex> lk(m);
    log.clear();
}

}  // namespace

std::vector<ControlRecord> SimCamera::RequestLog() const { return Snapshot(s_->m, s_->requestLog); }
void SimCamera::ClearRequestLog() { Clear(s_->m, s_->requestLog); }
std::vector<RegisterWrite> SimCamera::WriteTrace() const { return Snapshot(s_->m, s_->writeTrace); }
void SimCamera::ClearWriteTrace() { Clear(s_->m, s_->writeTrace); }
std::vector<GuideEvent> SimCamera::GuideLog() const { return Snapshot(s_->m, s_->guideLog); }
std::vector<int32_t> SimCamera::ReadLengths() const { return Snapshot(s_->m, s_->readLengths); }
std::vector<MadeFrame> SimCamera::FramesMade() const { return Snapshot(s_->m, s_->framesMade); }
std::vector<FrameTiming> SimCamera::FrameTimings() const { return Snapshot(s_->m, s_->frameTimings); }
std::chrono::microseconds SimCamera::GateHostDelay() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->gateHostDelay;
}

// Notes the thread and its waiting time so far; NoteGateClosed takes the difference. The account
// is kept per thread, which is why the thread is remembered.
void SimCamera::State::NoteGateOpened() {
    gateOpenThread = std::this_thread::get_id();
    gateOpenRunDelay = ThreadRunDelay();
}

void SimCamera::State::NoteGateClosed() {
    const bool sameThread = gateOpenThread == std::this_thread::get_id();
    // Waiting times of 3 ms at the opening and 5.5 ms at the closing give a delay of 2500 us. If
    // another thread closes the gate the two figures cannot be compared and the delay counts as 0.
    // The lower bound covers a second reading that failed and came back as 0.
    gateHostDelay = sameThread ? std::max(std::chrono::duration_cast<std::chrono::microseconds>(
                                              ThreadRunDelay() - gateOpenRunDelay),
                                          std::chrono::microseconds{0})
                               : std::chrono::microseconds{0};
}
void SimCamera::ClearReadLengths() { Clear(s_->m, s_->readLengths); }
void SimCamera::ClearGuideLog() { Clear(s_->m, s_->guideLog); }

void SimCamera::SetStrict(bool strict) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->config.strict = strict;
}

std::vector<std::string> SimCamera::Disagreements() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->disagreementTexts;
}

SimStats SimCamera::Stats() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->stats;
}

}  // namespace orq::sim
