// The line a sensor frame stretched to a long exposure runs on, for the designs whose cameras
// without frame memory time a long exposure by the frame itself (frame length in lines of the line
// length the bandwidth sets), and for those whose edge-triggered exposure is the frame alone: a
// register that times the frame and holds fewer lines than the exposure needs must not cut the
// exposure short, so the line is lengthened until the frame fits every such register.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "sdk/core/DriverKit.h"

namespace orq {

// What the registers that time a frame hold: the frame is us / L + extraLines lines (L the line
// time of a line of pkg periods of a clockKHz clock, in single precision as the drivers count it),
// which every counter of the frame (the FPGA's frame counter, a sensor's frame or blanking
// registers) must hold: at most maxLines, the fewest any of them takes. A line is at most maxPkg
// periods, the longest every register that holds the line length takes.
struct FrameRegisterLimits {
    int32_t clockKHz = 0;
    int64_t maxLines = 0;
    int64_t extraLines = 0;
    int64_t maxPkg = 0xFFFF;  // the FPGA's 16-bit line length register

    // These limits with a further counter of the frame of `lines` lines, and a register of the line
    // that holds `pkg` periods at most.
    constexpr FrameRegisterLimits With(int64_t lines, int64_t pkg) const {
        FrameRegisterLimits l = *this;
        l.maxLines = std::min(l.maxLines, lines);
        l.maxPkg = std::min(l.maxPkg, pkg);
        return l;
    }
};

// Whether a frame stretched to us fits every register of lim on a line of pkg periods.
inline bool LineHolds(uint64_t us, int64_t pkg, const FrameRegisterLimits &lim) {
    const float lt = static_cast<float>(pkg) * 1000.0f / static_cast<float>(lim.clockKHz);
    return TruncSat(static_cast<float>(us) / lt) + lim.extraLines <= lim.maxLines;
}

// The line, in periods of the clock of lim, that a frame stretched to us runs on: pkg while the
// frame fits lim's registers on it, else the shortest longer line it fits, at most lim.maxPkg.
inline int64_t LineHoldingFrame(uint64_t us, int64_t pkg, const FrameRegisterLimits &lim) {
    if (pkg <= 0 || lim.clockKHz <= 0 || lim.maxLines <= lim.extraLines || LineHolds(us, pkg, lim)) return pkg;
    int64_t p = static_cast<int64_t>(std::ceil(static_cast<double>(us) * static_cast<double>(lim.clockKHz) / 1000.0 /
                                               static_cast<double>(lim.maxLines - lim.extraLines)));
    p = std::max(p, pkg + 1);
    while (p < lim.maxPkg && !LineHolds(us, p, lim)) ++p;
    return std::max(pkg, std::min(p, lim.maxPkg));
}

// One camera's line: the one its bandwidth sets, and the longer one an exposure's stretched frame
// may run on instead.
class StretchedLine {
public:
    // The bandwidth sets its line pkg, with inUse the line in use: answers whether pkg goes in use
    // now. A longer line that a long exposure's frame runs on stays until that exposure is set
    // again (UseFor) and frame and line are programmed together, so the exposure under way keeps
    // its line; a camera that never stretches a frame (fixedLine) takes the new line at once.
    bool SetBandwidthLine(int64_t pkg, int64_t inUse, bool fixedLine = false) {
        const int32_t before = bandwidth_.exchange(static_cast<int32_t>(pkg));
        return fixedLine || before == 0 || inUse == before;
    }
    // The sensor's set-up programs the line afresh: no exposure's longer line is in use.
    void Forget() { bandwidth_ = 0; }
    // The bandwidth's line (inUse before the bandwidth has set one).
    int64_t BandwidthLine(int64_t inUse) const {
        const int32_t bw = bandwidth_.load();
        return bw > 0 ? bw : inUse;
    }

    // The line for an exposure of us with inUse in use: the bandwidth's, or where the frame is
    // stretched to us (stretched) the line holding it within lim. apply(pkg) puts the line in use
    // (the family's registers of the line, its frame time) when it is not the one in use already.
    // Answers the line.
    template <class Apply>
    int64_t UseFor(uint64_t us, bool stretched, int64_t inUse, const FrameRegisterLimits &lim, Apply &&apply) const {
        int64_t pkg = BandwidthLine(inUse);
        if (stretched) pkg = LineHoldingFrame(us, pkg, lim);
        if (pkg != inUse) apply(pkg);
        return pkg;
    }

private:
    std::atomic<int32_t> bandwidth_{0};
};

}  // namespace orq
