// The frames of the own-framing FX3 designs (the ORQK07 re-editions and ORQK15): 16-bit words, the
// head 0xAA11 in the first word and the tail 0x11AA in the last, in place of pixel data, and no
// frame counter. The ring checks the two marks; the marker words stay in the frame for the frame
// reader to replace.
#pragma once

#include <cstdint>

#include "sdk/core/CaptureEngine.h"

namespace orq::ownframe {

inline constexpr uint16_t kFrameHead = 0xAA11, kFrameTail = 0x11AA;
inline constexpr capture::FrameMarks kHeadTailFrameMarks{
    .head = kFrameHead, .tail = kFrameTail, .counterWords = false, .clearMarks = true};

// "head:0x%x tail:0x%x" with the first and last word of the frame in buf.
inline void LogHeadTail(const capture::CaptureContext &ctx, const uint8_t *buf) {
    const uint32_t last = ctx.frameBytes / 2 - 1;
    ctx.Log("head:0x%x tail:0x%x\n", static_cast<unsigned>(buf[0] | buf[1] << 8),
            static_cast<unsigned>(buf[2 * last] | buf[2 * last + 1] << 8));
}

}  // namespace orq::ownframe
