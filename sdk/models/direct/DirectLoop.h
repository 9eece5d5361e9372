// The frame loop of the direct-capture cameras on the shared capture engine: the sensor's stream
// stopped and resumed around the controller's stream requests, frames read in 1 MiB chunks into
// two alternating buffers (long exposures too), exposures of 1 s and more timed through FPGA
// register 11. What differs by family is a row of data (DirectLoop).
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/CaptureEngine.h"

class CCameraBase;

namespace orq::direct {

// Time-out of the chunks after the first one outside long-exposure mode.
enum class ChunkRule : uint8_t {
    FrameShare,  // the chunk's share of the frame time plus 100 ms; 0 for the next chunk only after a failed wait
    Capped,      // at most 100 ms; 0 for every further chunk once a wait failed
};

// One family's difference from the others.
struct DirectLoop {
    // Register steps around the stream requests: standby before 0xAA, resume after 0xA9. The
    // long forms are used while the camera is in long-exposure mode (empty: the same as the
    // short ones).
    capture::Sequence standby{}, standbyLong{};
    capture::Sequence resume{}, resumeLong{};
    // Stream steps that depend on the camera's state (a register copy the class keeps): when set,
    // they run in place of the sequences above.
    void (*standbyFn)(CCameraBase &cam) = nullptr;
    void (*resumeFn)(CCameraBase &cam) = nullptr;
    ChunkRule rule = ChunkRule::FrameShare;
    // Extra steps of a long exposure: before FPGA register 11 is set, before it is cleared, and
    // when the wait was cut short (before the clearing steps).
    capture::Sequence longOpen{}, longClose{}, longInterrupted{};
    // Later chunks of a long-exposure frame: 0 for the chunk's share of the frame time plus
    // 100 ms, else this many ms; after a failed wait the next chunk waits longFailedWaitMs
    // (-1: as if the wait had not failed).
    uint32_t longLaterChunkMs = 0;
    int32_t longFailedWaitMs = 1;
    // A short frame that brought some bytes is also logged in the frame-time form without units.
    bool secondLengthLine = false;
    // The frame period of each attempt in µs, computed from the camera; null: its frame time.
    int32_t (*framePeriodUs)(const CCameraBase &cam) = nullptr;
    // Bytes of one frame; null: DirectFrameBytes.
    uint32_t (*frameBytes)(const CCameraBase &cam) = nullptr;
};

// Bytes of one frame: (1 + 16-bit) x width x height, times bin x bin unless the camera bins.
uint32_t DirectFrameBytes(const CCameraBase &cam);

// The second line of a short frame that brought some bytes: its length, the failed-frame count,
// the frame period and the last chunk wait, without units.
void LogShortFrameUnitless(const capture::CaptureContext &ctx);

// The capture thread's body for one run with the family's loop row.
void RunDirectLoop(CCameraBase &cam, std::atomic<bool> *running, const DirectLoop &loop);

}  // namespace orq::direct
