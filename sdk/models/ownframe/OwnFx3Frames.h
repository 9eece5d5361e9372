// What the own-framing cameras on the FX3-era controllers share in their frame loops (the ORQK07
// FX3 re-editions and ORQK15): their frame marks and the 500 ms slices in which the capture
// thread sleeps out a long exposure.
#pragma once

#include <cstdint>

#include "sdk/core/CaptureEngine.h"

namespace orq::ownframe {

// 16-bit words; head 0xAA11 in word 0, tail 0x11AA in the last word, no frame counter. The ring
// checks the two marks; they stay in the frame (GetImage takes the samples a row away instead).
inline constexpr capture::FrameMarks kOwnFx3Marks{.head = 0xAA11, .tail = 0x11AA, .counterWords = false,
                                                  .clearMarks = false};

// The long-exposure sleep: slices of 500 ms, each after a test of the running flag and of the
// exposure (a change ends the sleep with its line), then the rest of the span. A span of 0 or
// less (the first chunk's wait already covers the exposure) sleeps nothing.
inline constexpr uint32_t kLongSliceMs = 500;
inline capture::LongExposureDesign LongSlices(capture::LongExposureDesign le) {
    le.counted = true;
    le.stepMs = kLongSliceMs;
    le.countRemainder = true;
    le.countAdjust = 0;
    le.stopBreakLine = "wpf long break %d\n";
    le.exposureBreakLine = "wpf long break exp\n";
    le.reload = {};
    le.singleBuffer = false;  // long frames alternate between the two capture buffers too
    return le;
}

// The device-interface class of ORQK15 and of the mono ORQK07 FX3 re-editions (0-based index of
// the classes enumeration searches).
inline constexpr int kMonoMiniInterfaceClass = 7;

}  // namespace orq::ownframe
