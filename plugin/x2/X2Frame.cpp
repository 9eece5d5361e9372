#include "plugin/x2/X2Frame.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ORQCamera.h"

namespace orq::x2 {

int SaneBin(int bin) { return bin < 1 ? 1 : bin; }

int ClampToInt(int64_t value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

FrameSize FullFrameForBin(int maxWidth, int maxHeight, int bin, bool hardwareBin) {
    bin = SaneBin(bin);
    const int64_t w = maxWidth / bin;
    const int64_t h = maxHeight / bin;
    FrameSize full;
    if (hardwareBin) {
        full.width = static_cast<int>(w - w % 8);
        full.height = static_cast<int>(h - h % 2);
        if (full.width < 0) full.width = 0;
        if (full.height < 0) full.height = 0;
        return full;
    }
    // x x bin repeats its remainder within eight steps, so the searches stay short.
    for (int64_t x = w; x >= 1 && x > w - 8; --x)
        if ((x * bin) % 8 == 0) {
            full.width = static_cast<int>(x);
            break;
        }
    for (int64_t y = h; y >= 1 && y > h - 2; --y)
        if ((y * bin) % 2 == 0) {
            full.height = static_cast<int>(y);
            break;
        }
    return full;
}

namespace {

// How one axis is aligned: the camera moves the start down to a multiple of startAlign, so a
// misaligned start needs slack; the full-resolution size must be a multiple of sizeAlign.
struct AxisRule {
    int startAlign;
    int sizeAlign;
    int slackSmall;     // added to the 128 minimum
    int slackHardware;  // added after rounding up with hardware binning
    int slackSoftware;  // added before the search without it
};

constexpr AxisRule kWidthRule{4, 8, 4, 8, 4};
constexpr AxisRule kHeightRule{2, 2, 2, 2, 2};

int AlignAxis(const AxisRule &rule, int64_t size, int start, int bin, bool hardwareBin, int full) {
    bin = SaneBin(bin);
    const bool misaligned = start % rule.startAlign != 0;
    if (size < 128) return 128 + (misaligned ? rule.slackSmall : 0);
    if (hardwareBin) {
        const int64_t up = (size + rule.sizeAlign - 1) / rule.sizeAlign * rule.sizeAlign;
        return ClampToInt(up + (misaligned ? rule.slackHardware : 0));
    }
    const int64_t from = size + (misaligned ? rule.slackSoftware : 0);
    // v x bin repeats its remainder within sizeAlign steps, so the search stays short.
    for (int64_t v = from; v < full && v < from + rule.sizeAlign; ++v)
        if ((v * bin) % rule.sizeAlign == 0) return ClampToInt(v);
    return ClampToInt(from);
}

}  // namespace

int AlignSubframeWidth(int64_t width, int left, int bin, bool hardwareBin, int fullWidth) {
    return AlignAxis(kWidthRule, width, left, bin, hardwareBin, fullWidth);
}

int AlignSubframeHeight(int64_t height, int top, int bin, bool hardwareBin, int fullHeight) {
    return AlignAxis(kHeightRule, height, top, bin, hardwareBin, fullHeight);
}

int64_t FrameBytes(int width, int height, int imageType) {
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (width <= 0 || height <= 0) return 0;
    switch (imageType) {
    case RAW8:
    case Y8:
        return pixels;
    case RAW16:
        return pixels * 2;
    default:
        return 0;
    }
}

CopyCheck PlanCopy(const CopyRequest &r, CopyPlan &plan) {
    if (r.hostWidth <= 0 || r.hostHeight <= 0) return CopyCheck::Nothing;
    const int64_t ox = static_cast<int64_t>(r.left) - r.startX;
    const int64_t oy = static_cast<int64_t>(r.top) - r.startY;
    const int64_t right = std::min<int64_t>(static_cast<int64_t>(r.startX) + r.frameWidth,
                                            static_cast<int64_t>(r.left) + r.hostWidth);
    const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(r.startY) + r.frameHeight,
                                             static_cast<int64_t>(r.top) + r.hostHeight);
    const int64_t cw = right - std::max(r.startX, r.left);
    const int64_t ch = bottom - std::max(r.startY, r.top);
    if (cw <= 0 || ch <= 0 || r.frameWidth <= 0 || r.frameHeight <= 0) return CopyCheck::Nothing;

    plan.ox = static_cast<int>(ox > 0 ? ox : 0);
    plan.oy = static_cast<int>(oy > 0 ? oy : 0);
    plan.cw = static_cast<int>(cw);
    plan.ch = static_cast<int>(ch);
    const bool raw16 = r.imageType == RAW16;
    if (raw16) plan.mode = CopyMode::Words;
    else if (r.hostRowBytes / r.hostWidth == 2) plan.mode = CopyMode::Widen;
    else plan.mode = CopyMode::Bytes;

    const int64_t hostBytesPerPixel = plan.mode == CopyMode::Bytes ? 1 : 2;
    if (r.hostRowBytes <= 0 || static_cast<int64_t>(r.hostRowBytes) < cw * hostBytesPerPixel)
        return CopyCheck::BadHostRows;
    const int64_t frameBytesPerPixel = raw16 ? 2 : 1;
    if (static_cast<int64_t>(r.frameWidth) * r.frameHeight * frameBytesPerPixel > r.frameBytes)
        return CopyCheck::FrameTooSmall;
    return CopyCheck::Copy;
}

void CopyRows(const CopyPlan &plan, const unsigned char *frame, int frameWidth, unsigned char *host,
              int hostRowBytes) {
    for (int i = 0; i < plan.ch; ++i) {
        const int64_t sample = (static_cast<int64_t>(plan.oy) + i) * frameWidth + plan.ox;
        unsigned char *row = host + static_cast<int64_t>(i) * hostRowBytes;
        switch (plan.mode) {
        case CopyMode::Bytes:
            std::memcpy(row, frame + sample, static_cast<size_t>(plan.cw));
            break;
        case CopyMode::Words:
            std::memcpy(row, frame + sample * 2, static_cast<size_t>(plan.cw) * 2);
            break;
        case CopyMode::Widen:
            // The host's 16-bit pixels take the 8-bit values unshifted (0 to 255).
            for (int j = 0; j < plan.cw; ++j) {
                const uint16_t v = frame[sample + j];
                std::memcpy(row + static_cast<int64_t>(j) * 2, &v, 2);
            }
            break;
        }
    }
}

int TruncateToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

int32_t ExposureMicroseconds(double seconds) {
    const int us = TruncateToInt(seconds * 1000.0 * 1000.0);
    return us < 0 ? 0 : us;
}

int VideoWaitMs(int exposureMs) {
    const int64_t wait = exposureMs < 1000 ? static_cast<int64_t>(exposureMs) * 2 + 500
                                           : static_cast<int64_t>(exposureMs) + 2000;
    return ClampToInt(wait);
}

int SaneRelayTime(int hundredths) {
    if (hundredths < 0) return 0;
    return hundredths > kMaxRelayHundredths ? kMaxRelayHundredths : hundredths;
}

RelayPlan PlanRelayPulse(int xPlus, int xMinus, int yPlus, int yMinus) {
    const int dx = xPlus - xMinus;
    const int dy = yPlus - yMinus;
    const auto tx = static_cast<uint32_t>(xPlus + xMinus) * 10u;
    const auto ty = static_cast<uint32_t>(yPlus + yMinus) * 10u;
    const RelayPhase allOff{0, 4, {GuideXPlus, GuideXMinus, GuideYMinus, GuideYPlus}};
    const RelayPhase xOff{0, 2, {GuideXPlus, GuideXMinus, 0, 0}};
    const RelayPhase yOff{0, 2, {GuideYMinus, GuideYPlus, 0, 0}};
    RelayPlan plan;
    auto add = [&plan](RelayPhase phase, uint32_t waitMs) {
        phase.waitMs = waitMs;
        plan.phase[static_cast<size_t>(plan.phases++)] = phase;
    };
    if (dx == 0) {
        add(allOff, ty);
    } else if (dy == 0 || std::abs(dy) == std::abs(dx)) {
        add(allOff, tx);
    } else if (std::abs(dy) < std::abs(dx)) {
        add(yOff, ty);
        add(xOff, tx);
    } else {
        add(xOff, tx);
        add(yOff, ty);
    }
    return plan;
}

}  // namespace orq::x2
