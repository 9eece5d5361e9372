// The chunked capture loop that the FX3 camera designs share: one thread per capture that owns the
// bulk-in pipe, reads each frame as 1 MiB chunks into two capture buffers, hands complete frames
// to the ring, times long exposures through FPGA registers, re-reads a long frame from the
// camera's DDR memory, resets the device after empty reads, lowers the bandwidth on early drop
// bursts and sets the snap result.
//
// A design brings a CaptureDesign (its register sequences and constants, as data) and, where its
// behaviour differs, overrides a hook of CapturePolicy. The loop itself is written once, here.
//
// Buffer rules the loop keeps: a read whose wait timed out is cancelled and collected before its
// region is queued again; a capture buffer whose frame the ring is still copying gets no new read
// until that copy is over. The automatic steps get the samples of each whole frame, taken before
// the buffer is queued again.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

class CCameraBase;

namespace orq::capture {

inline constexpr uint32_t kChunkBytes = 1048576;
inline constexpr int kMaxChunks = 256;  // frames of at most 256 MiB
inline constexpr uint16_t kHeadMark = 0x5A7E;
inline constexpr uint16_t kTailMark = 0x3CF0;
// Frames (exposure or frame period) at least this long get their automatic steps from the
// capture thread, on every second frame; shorter ones from SetGainExpFunc.
inline constexpr int32_t kAutoStepLimitUs = 100000;

// One step of a fixed register sequence.
struct Step {
    enum Op : uint8_t {
        Request,   // vendor request `arg` without data
        SetBit,    // FPGA register `arg`, bit `value` set (read-modify-write)
        ClearBit,  // FPGA register `arg`, bit `value` cleared (read-modify-write)
        Sensor,    // sensor register `arg` = `value`
        Sleep,     // `arg` milliseconds
    };
    Op op;
    uint16_t arg;
    uint8_t value = 0;
};
using Sequence = std::span<const Step>;

// Runs the steps in order; request results are not looked at (a closed device answers false).
void RunSequence(CCameraBase &cam, Sequence steps);

// A register change made at the start of a given wait step of a timed long exposure.
struct TimedStep {
    uint32_t at;  // step number, counting from 0
    Step step;
};

// How a design times a long exposure itself.
struct LongExposureDesign {
    Sequence open;                   // before the wait; it starts the exposure
    uint32_t minMs = 1000;           // exposure length the wait assumes at least
    uint32_t preStopMs = 225;        // the wait ends this long before the exposure time is over
    uint32_t stepMs = 10;            // wait step; the running flag and exposure are tested each step
    std::span<const TimedStep> during;  // at most one per step number
    Sequence close;                  // after the wait; it ends the exposure
    Sequence reload;                 // the camera sends the frame held in its DDR memory again
    uint32_t firstWaitMs = 1000;     // first chunk's time-out after an exposure or a reload
};

// What a design is made of, as data.
struct CaptureDesign {
    const char *label = "WorkingFunc";  // log label of every line of the thread
    Sequence stopAtStart;  // stream stop when the thread begins
    Sequence stopAtEnd;    // stream stop when the thread ends, and in the device-reset recovery
    Sequence startStream;
    LongExposureDesign longExposure;
    uint32_t snapDeadlineMs = 1000;  // a snap attempt later than this after the reads were queued fails
    int maxReloads = 3;              // DDR reloads of one long exposure
    int emptyReadsBeforeReset = 4;   // 0: empty reads never reset the device
    bool dropMessages = false;       // log every dropped frame with the running total
    bool whiteBalanceStep = true;    // long video frames also get AutoWB_RAW (colour models only)
};

// The points where a design's behaviour differs. Defaults follow the design's data.
class CapturePolicy {
public:
    explicit CapturePolicy(const CaptureDesign &d) : design(d) {}
    virtual ~CapturePolicy() = default;

    // Bytes of one frame on the pipe for the current region; read once per capture.
    virtual uint32_t FrameBytes(CCameraBase &cam) const = 0;
    // Bytes each capture buffer holds (full sensor frame at two bytes per pixel).
    virtual uint64_t BufferBytes(CCameraBase &cam) const;
    // First chunk's time-out (ms) outside long-exposure mode, from the exposure (us) and the
    // frame period t (us).
    virtual uint32_t FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const;
    // Time-out of the chunk after one whose wait succeeded.
    virtual uint32_t NextChunkWaitMs(int32_t frameUs, int chunks) const;
    // Times one long exposure of expUs: opens it, waits, closes it. The wait ends early when the
    // running flag clears or the camera's exposure changes.
    virtual void RunLongExposure(CCameraBase &cam, const std::atomic<bool> &running, uint64_t expUs) const;

    const CaptureDesign &design;
};

// The wait of a timed long exposure in ms: the exposure (at least minMs) less the pre-stop,
// never below 0.
uint32_t LongExposureWaitMs(uint64_t expUs, uint32_t minMs, uint32_t preStopMs);

// The capture thread's body for one run, until the running flag clears or a snap has ended.
// Uses the camera's bSnap, buffers, ring and bulk-in endpoint; writes iDroppedFrames,
// iSnapStatus and iExpStatus.
void RunCapture(CCameraBase &cam, std::atomic<bool> *running, const CapturePolicy &policy);

}  // namespace orq::capture
