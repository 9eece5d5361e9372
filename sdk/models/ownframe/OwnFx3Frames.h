// What the own-framing cameras on the FX3-era controllers share in their frame loops (the ORQK07
// FX3 re-editions and ORQK15): their frame marks, the design fields they set alike, the stream
// steps of the device reset and the 500 ms slices in which the capture thread sleeps out a long
// exposure.
#pragma once

#include <cstdint>

#include "sdk/core/CaptureEngine.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe {

// 16-bit words; head 0xAA11 in word 0, tail 0x11AA in the last word, in place of pixel data, and
// no frame counter. The ring checks the two marks. The designs differ only in what becomes of the
// marker words once the ring has the frame: the ORQK07 re-editions clear them in the capture
// buffer (their frame reader replaces them), ORQK15 leaves them (GetImage takes the samples a row
// away instead).
inline constexpr uint16_t kFrameHead = 0xAA11, kFrameTail = 0x11AA;
inline constexpr capture::FrameMarks OwnFx3Marks(bool clearMarks) {
    return {.head = kFrameHead, .tail = kFrameTail, .counterWords = false, .clearMarks = clearMarks};
}
inline constexpr capture::FrameMarks kHeadTailFrameMarks = OwnFx3Marks(true);  // ORQK07 re-editions
inline constexpr capture::FrameMarks kOwnFx3Marks = OwnFx3Marks(false);        // ORQK15

// The design fields both set alike: their stream stops at the thread's start and end, their
// marks, no buffer-status line, no device reset after a lost long snap, and a stop during a long
// exposure fails a snap without reading its frame.
inline capture::CaptureDesign OwnFx3Design(capture::Sequence stopAtStart, capture::Sequence stopAtEnd,
                                           capture::FrameMarks marks) {
    capture::CaptureDesign d;
    d.logWithId = false;
    d.stopAtStart = stopAtStart;
    d.stopAtEnd = stopAtEnd;
    d.marks = marks;
    d.resetOnLostLongSnap = false;
    d.bufferStatusLine = false;
    d.stopSkipsLongRead = true;
    return d;
}
// The device reset after empty reads stops and starts the controller's stream only (no sensor
// register).
inline constexpr capture::Step kStopAtReset[] = {{capture::Step::Request, kReqStreamOff}};
inline constexpr capture::Step kStartAtReset[] = {{capture::Step::Request, kReqStreamOn}};

// "head:0x%x tail:0x%x" with the first and last word of the frame in buf.
inline void LogHeadTail(const capture::CaptureContext &ctx, const uint8_t *buf) {
    const uint32_t last = ctx.frameBytes / 2 - 1;
    ctx.Log("head:0x%x tail:0x%x\n", static_cast<unsigned>(buf[0] | buf[1] << 8),
            static_cast<unsigned>(buf[2 * last] | buf[2 * last + 1] << 8));
}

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
