// The line a sensor frame stretched to a long exposure runs on, for the designs whose cameras
// without frame memory time a long exposure by the frame itself (frame length in lines of the line
// length the bandwidth sets), and for those whose edge-triggered exposure is the frame alone: a
// frame counter that holds fewer lines than the exposure needs must not cut the exposure short, so
// the line is lengthened until the frame fits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sdk/core/DriverKit.h"

namespace orq {

// The line, in periods of a clockKHz clock, that a frame stretched to us runs on: pkg while a frame
// of us / L + extraLines lines (L the line time, in single precision as the drivers count it) fits
// a frame counter of maxLines, else the shortest longer line it fits, at most maxPkg.
inline int64_t LineHoldingFrame(uint64_t us, int64_t pkg, int32_t clockKHz, int64_t maxLines, int64_t extraLines,
                                int64_t maxPkg) {
    const float clk = static_cast<float>(clockKHz);
    const auto holds = [&](int64_t p) {
        const float lt = static_cast<float>(p) * 1000.0f / clk;
        return TruncSat(static_cast<float>(us) / lt) + extraLines <= maxLines;
    };
    if (pkg <= 0 || clockKHz <= 0 || maxLines <= extraLines || holds(pkg)) return pkg;
    int64_t p = static_cast<int64_t>(std::ceil(static_cast<double>(us) * static_cast<double>(clockKHz) / 1000.0 /
                                               static_cast<double>(maxLines - extraLines)));
    p = std::max(p, pkg + 1);
    while (p < maxPkg && !holds(p)) ++p;
    return std::min(p, maxPkg);
}

}  // namespace orq
