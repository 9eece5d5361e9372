// The capture designs of the exposure-sync families (SyncCapture.cpp): one row per family.
#pragma once

#include <span>

#include "sdk/core/CaptureEngine.h"

namespace orq::sync {

// When the thread reads FPGA register 35 into its status byte outside the synchronisation.
enum class StatusRead : uint8_t { Never, EveryFrame, FailedFrames };

struct CaptureRow {
    const char *family;  // "ORQK51"
    const capture::CaptureDesign *design;
    StatusRead status;
    bool gpifOnExhausted;   // the GPIF status is read when the reloads of a frame are used up
    bool versionLines;      // firmware and FPGA versions read after failed frames and a failed sync
    bool fpgaCroppedFrame;  // frame size by the FPGA-cropped rule (hardware bin 2 and 4 only)
    const capture::TriggerDesign *trigger;  // null: no trigger input
    uint32_t startPauseMs = 0;  // pause before the stream start at the thread's start (not in a reset)
};

std::span<const CaptureRow> CaptureRows();
// The row of a family by its name; null when there is none.
const CaptureRow *CaptureRowOf(const char *family);

}  // namespace orq::sync
