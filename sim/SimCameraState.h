// Inside of the simulated camera, shared by its source files. One lock guards all of it; the
// frame thread writes pixel data into a read's buffer outside the lock while that read is marked
// as being filled, and nothing else touches such a read until the fill ends.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/Platform.h"
#include "sim/SimCamera.h"
#include "sim/SimCooler.h"
#include "sim/SimTrace.h"

namespace orq::sim {

using Clock = std::chrono::steady_clock;

// When a control request arrives: the calling thread's test clock when one is installed there
// (a test of a driver's timing arithmetic, on a camera that is not streaming), else now.
inline Clock::time_point RequestTime() {
    if (const platform::ThreadTestClock *c = platform::ThreadTestClock::Current())
        return Clock::time_point(std::chrono::milliseconds(c->Now()));
    return Clock::now();
}

// Code of a read or call refused for a bad argument.
inline constexpr uint32_t kErrorInvalidParameter = 87;

// A bulk-in read. The handle the endpoint gives out is this record's address; records are pooled
// and reused, so queueing a read allocates nothing once the pool has grown.
struct ReadRecord {
    uint8_t *buffer = nullptr;
    int32_t length = 0;
    int32_t received = 0;
    bool inUse = false;      // handed out and not yet finished
    bool done = false;
    bool filling = false;    // the frame thread is writing into it without the lock
    bool cancelAsked = false;
    uint64_t owner = 0;      // the connection that queued it
    uint32_t cancelStatus = usb::kErrorOperationAborted;
    uint32_t status = usb::kErrorSuccess;
    // A late read (SimCamera::LandReadsLate): its bytes are written as usual, but it completes
    // (held until then) only at lateAt, which the host's first poll of it (a wait of 0 ms) that
    // runs out sets (lateTimed).
    bool late = false;
    bool held = false;
    bool lateTimed = false;
    Clock::time_point lateAt{};
    // Its lateAt is the arrival of its last byte at the read-out's pace (FrameJob::lineUs), in the
    // time of the host's test clock (ThreadTestClock) that closed the exposure's gate.
    bool paceInTestTime = false;
};

// A frame on its way out: what the pixels are made of and how much of it has left.
struct FrameJob {
    bool active = false;
    bool resend = false;
    bool empty = false;  // its reads come back with no bytes (FrameFault::Empty)
    bool faulted = false;  // it carries an injected frame fault
    uint64_t serial = 0;
    Clock::time_point due, begun;  // FrameTiming
    FrameInfo info;
    SampleEncoding encoding = SampleEncoding::Little16;
    uint64_t bytes = 0;  // bytes it puts on the wire (fewer than the frame when cut short)
    uint64_t sent = 0;
    // A long exposure's frame, read out of the sensor a row each lineUs from readoutStart (> 0),
    // leaves at that pace: its bytes are written at once, and a read lands when its last row has
    // been read. readoutStart is in the host's test time when testTime is set.
    double lineUs = 0.0;
    uint64_t rowBytes = 0;
    Clock::time_point readoutStart{};
    bool testTime = false;
    // When the bytes up to `end` have been read out of the sensor.
    Clock::time_point ArrivalOf(uint64_t end) const {
        const uint64_t rows = rowBytes > 0 ? std::min<uint64_t>((end + rowBytes - 1) / rowBytes, info.height) : 0;
        return readoutStart + std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(rows) * lineUs));
    }
    std::array<FrameMark, kMaxFrameMarks> marks{};
    int markCount = 0;
    std::shared_ptr<const PixelGenerator> pixels;
};

// The long-exposure or triggered frame kept in the frame memory for sending again. A video frame
// that passes through the memory takes its place: video frames are sent once, never again.
struct HeldFrame {
    bool valid = false;
    FrameInfo info;
    SampleEncoding encoding = SampleEncoding::Little16;
    uint64_t bytes = 0;
};

struct FaultEntry {
    FrameFault fault;
    int remaining;
    uint64_t shortBytes;
};

struct SimCamera::State {
    explicit State(SimCameraConfig c);

    // --- everything below is guarded by m
    mutable std::mutex m;
    std::condition_variable frameCv;           // wakes the frame thread
    mutable std::condition_variable eventCv;   // read completions, fill ends, frames sent

    SimCameraConfig config;
    std::shared_ptr<const Personality> personality;
    usb::DeviceIdentity identity;
    bool present = true;
    uint64_t generation = 1;  // connections of another generation are dead
    int failOpens = 0;

    // registers: `written` is what reads answer, `regs.fpga` what the hardware uses
    RegisterFile regs;
    std::array<uint8_t, 256> written{};
    std::array<bool, 256> staged{};
    bool bracketOpen = false;

    // memories
    std::vector<uint8_t> flash;
    bool flashBracketOpen = false;
    uint32_t erasePolls = 2;
    uint32_t erasePollsLeft = 0;
    int32_t eraseSector = -1;
    std::vector<uint8_t> ram;
    std::vector<uint8_t> eeprom;
    bool controllerHeld = false;
    bool controllerMode = false;
    uint32_t transferBlocks = 0;

    // environment
    SimCooler cooler;
    uint64_t exposureCounter = 0;

    // frames
    bool streaming = false;
    uint32_t periodOverrideUs = 0;
    Clock::time_point nextDue;
    // The exposure programmed when the free-run frame now under way began its period: the
    // sensor latches it at the frame start, so a later write reaches only the frames after.
    // Below 0 for the first frame after the stream starts (see BeginPeriod), until a clock
    // request changes its exposure: it keeps the one it had on the clock it began on.
    double periodExposureUs = -1.0;
    uint32_t frameCounter = 0;
    uint64_t jobSerial = 0;
    FrameJob job;
    // With the frame memory in use: a free-run frame that came due while `job` was on its way,
    // read into the memory then, and sent as soon as `job` has left whole. One at most.
    FrameJob memory;
    HeldFrame held;
    bool longFramePending = false;
    Clock::time_point longFrameDue;  // a pending long-exposure frame leaves from then on
    // Its read-out begins then, in the time of the host's test clock when longFrameTestTime is set
    // (the gate was closed under one): its frame then leaves at once, its reads land by that clock.
    Clock::time_point longFrameReadout;
    bool longFrameTestTime = false;
    double longExposureUs = 0.0;
    std::chrono::microseconds longExposureHostDelay{0};  // the gate's host delay, for its frame
    bool longExposureHostHeld = false;  // the host's closing of the gate ended it (not the camera's timer)
    bool exposureRunning = false;
    // The running exposure began in long-exposure mode: its frame is the long one, sent when it
    // ends even if the host has left the mode meanwhile.
    bool exposureLong = false;
    uint32_t handshakeSeen = 0;  // handshake rows that held while the exposure bit was held
    // A long exposure the camera times itself (its FPGA's length register or its sensor's
    // stretched frame) ends at selfTimedEnd, the gate still held or not: its frame then comes.
    // selfTimedEnded: it has, and the gate's closing makes no second frame.
    bool selfTimedPending = false;
    bool selfTimedEnded = false;
    Clock::time_point selfTimedEnd;
    double selfTimedUs = 0.0;
    Clock::time_point exposureStart;
    // A long exposure of a sensor that exposes from its rows' reset (Personality::
    // ExposesFromRowsReset): when the rows were last reset, and when the running exposure began.
    Clock::time_point rowsResetAt;
    Clock::time_point exposureFrom;
    // The thread that opened the running exposure's gate, and how long the host had kept it from
    // running by then; at the close, how long the host kept it from running while the gate was
    // open (SimCamera::GateHostDelay).
    std::thread::id gateOpenThread;
    std::chrono::nanoseconds gateOpenRunDelay{0};
    std::chrono::microseconds gateHostDelay{0};
    // Triggered exposures whose frames are still to leave, oldest first, and a level-mode soft
    // trigger being held (SimTrigger.h).
    std::deque<TriggeredFrame> triggered;
    HeldTrigger softLevel;
    bool resendPending = false;
    Clock::time_point resendAskedAt;  // when the host asked for the frame again
    bool ddrNeverReady = false;
    // Exposure synchronisation (designs with a sync bit): armed by the first release of the data
    // stop after a stream start; each later set-and-clear of the data stop is a pulse.
    int syncPulsesNeeded = 1;
    bool syncAwaitRelease = false;
    bool syncArmed = false;
    int syncPulses = 0;
    uint8_t gpifStatus = 0;
    // Sensor start-up (designs with a start-up bit): done after the sequence's last write, unless
    // that many sequences are still to fail.
    bool startupDone = false;
    int startupFailuresLeft = 0;
    static constexpr int kSyncNeverAt = 6;  // a driver sends at most five pulses
    bool Synced() const { return syncArmed && syncPulsesNeeded < kSyncNeverAt && syncPulses >= syncPulsesNeeded; }
    bool stalled = false;
    bool holdBytes = false;  // a frame begun sends nothing (SimCamera::HoldFrameBytes)
    Clock::time_point stallUntil;
    int lateSkip = 0;          // reads still to fill on time before those
    int lateReads = 0;         // reads still to land late
    uint32_t lateReadMs = 0;   // by this much after the host's wait on them ran out
    std::shared_ptr<const PixelGenerator> pixels;
    bool stampFrames = false;  // FrameStamp over each new frame
    double exposureOverrideUs = -1.0;
    double gainOverrideDb = -1.0;
    std::deque<FaultEntry> faults;

    // bulk-in pipe
    std::vector<std::unique_ptr<ReadRecord>> pool;
    std::vector<ReadRecord *> freeRecords;
    std::deque<ReadRecord *> queue;  // reads in flight, oldest first
    int filling = 0;
    uint64_t nextConnection = 1;

    // control faults
    int failRequests = 0;
    int failRequestCode = -1;
    uint32_t controlDelayMs = 0;
    int lateAfterLatchReg = -1;        // FPGA register whose taking effect delays its request's answer
    uint32_t lateAfterLatchMs = 0;
    uint32_t answerLateMs = 0;         // of the request being handled
    uint32_t readReturnLateMs = 0;     // the next bulk read begun returns this late (once)

    // what the device saw
    std::deque<ControlRecord> requestLog;
    std::deque<RegisterWrite> writeTrace;
    std::deque<GuideEvent> guideLog;
    std::deque<int32_t> readLengths;  // the length of each bulk read begun, oldest first
    std::deque<MadeFrame> framesMade;  // the last frames made, oldest first
    std::deque<FrameTiming> frameTimings;  // each frame sent, oldest first
    SimStats stats;
    std::vector<std::string> disagreementTexts;  // each logged once

    // ORQ_SIM_TRACE, when it named a file as the camera was made
    std::shared_ptr<TraceSink> trace;
    std::string traceName;
    Clock::time_point madeAt = Clock::now();
    uint64_t TraceMs(Clock::time_point now) const {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - madeAt).count());
    }

    // trigger logic and GPS receiver (the receiver has its own lock: frames are stamped outside m)
    TriggerRecorder trigger;
    std::shared_ptr<GpsReceiver> gps = std::make_shared<GpsReceiver>();

    // frame thread
    std::thread thread;
    bool threadRunning = false;
    bool stopThread = false;
    uint64_t threadSerial = 0;  // a thread whose serial is no longer this one has been retired

    // --- helpers; all expect m held
    void PowerUp();
    uint8_t ReadFpga(uint8_t reg) const;
    void WriteFpga(uint8_t reg, uint8_t value, Clock::time_point now);
    void Latch(uint8_t reg, uint8_t value, Clock::time_point now);
    bool Handle(usb::Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                int32_t &length, Clock::time_point now);
    void TraceWrite(RegisterSpace space, uint16_t reg, uint16_t value, Clock::time_point now);

    OutputMode Mode() const { return personality->Mode(regs); }
    bool DdrInUse() const;
    double PeriodUs() const;
    bool OutputOpen(Clock::time_point now) const;
    void StreamOn(Clock::time_point now);
    void NoteGateOpened();  // the exposure gate opened (or the controller's mode request did)
    void NoteGateClosed();
    void StreamOff();
    // Drops the frame on its way and the one waiting in the memory, counting each as discarded.
    void DiscardJob();
    void DiscardMemoryFrame();
    // A camera that has left free-run video, or stopped using its frame memory, drops the video
    // frame the memory held (the memory takes the long or triggered frame that follows).
    void FollowMemory();
    // Makes a frame into `out` (left as it was, inactive, when the camera can make none):
    // longFrame: the frame of a long exposure the host timed (kept in the frame memory).
    // triggeredUs >= 0: a triggered frame of that exposure.
    // due: when the frame came due by the camera's clock (FrameTiming).
    void MakeFrame(FrameJob &out, Clock::time_point due, bool resend, bool longFrame = false,
                   double triggeredUs = -1.0);
    void StartJob(Clock::time_point due, bool resend, bool longFrame = false, double triggeredUs = -1.0) {
        MakeFrame(job, due, resend, longFrame, triggeredUs);
    }
    bool LevelTriggered() const;
    // A triggered exposure that ends at exposureEnd: its frame follows after the readout.
    void QueueTriggered(Clock::time_point exposureEnd, double exposureUs);
    // A long exposure ended at now (the request's time): its frame leaves releaseUs later.
    void PendLongFrame(Clock::time_point now, double releaseUs);
    // The gate of a long exposure opened at `opened`: a camera that times the exposure itself
    // ends it on its own timer.
    void ArmSelfTimedEnd(Clock::time_point opened);
    // The exposure running ended at `at` after exposureUs, its frame made where it was a long one
    // and the handshake held (the gate's closing, or the camera's own timer).
    void EndExposure(Clock::time_point at, double exposureUs, std::chrono::microseconds hostDelay, bool hostHeld);
    // An accepted edge: the exposure of an edge mode starts now (level modes wait for the release).
    void TriggerEdge(Clock::time_point now);
    // A free-run period begins now; fromLongExposure: the sensor has just left long-exposure mode.
    void BeginPeriod(Clock::time_point now, bool fromLongExposure = false);
    // After a sensor register write: a sensor whose output was off (wasStreaming clear) and is on
    // again, or that has left its long-exposure mode (modeBefore), starts a free-run frame afresh,
    // with the timing it holds now.
    void FollowSensorGate(bool wasStreaming, OutputMode modeBefore, Clock::time_point now);
    bool Agrees();  // counts and logs a disagreement; false when strict mode holds the frame back
    bool Disagree(const std::string &why);  // counts and logs one; false when strict
    void RunFrameThread(std::unique_lock<std::mutex> &lk, uint64_t serial);
    // Takes the frame thread out of service; the caller joins it without holding m.
    std::thread RetireFrameThread();

    bool Alive(uint64_t gen) const { return present && gen == generation; }
    ReadRecord *Find(const usb::BulkRead *handle) const;
    void Complete(ReadRecord *r, uint32_t status);
    void CompleteAll(uint32_t status, std::unique_lock<std::mutex> &lk);
    void Release(ReadRecord *r);
};

// One control transfer through a connection of the given generation.
bool ControlTransfer(SimCamera::State &s, uint64_t generation, usb::Direction dir, uint8_t request,
                     uint16_t value, uint16_t index, uint8_t *data, int32_t &length, uint32_t timeoutMs);

// Copies of the sequence kept for tests are bounded so a long run cannot eat the memory.
inline constexpr size_t kMaxLogEntries = 1u << 16;
template <typename T>
void AppendBounded(std::deque<T> &log, T entry) {
    if (log.size() >= kMaxLogEntries) log.pop_front();
    log.push_back(std::move(entry));
}

}  // namespace orq::sim
