#include "plugin/x2/X2Frame.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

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

FrameSize HostFrameForBins(int maxWidth, int maxHeight, int binX, int binY, bool hardwareBin) {
    // With hardware binning the full frame is never larger than without.
    return {FullFrameForBin(maxWidth, maxHeight, binX, hardwareBin).width,
            FullFrameForBin(maxWidth, maxHeight, binY, true).height};
}

RegionGrid RegionGridForBin(int bin, bool hardwareBin) {
    bin = SaneBin(bin);
    constexpr int kCameraStartGrid = 32;
    RegionGrid grid;
    grid.width = hardwareBin ? 8 : 8 / std::gcd(bin, 8);
    grid.height = hardwareBin ? 2 : 2 / std::gcd(bin, 2);
    const bool powerOfTwo = (bin & (bin - 1)) == 0;
    grid.start = powerOfTwo ? 1 : kCameraStartGrid / std::gcd(bin, kCameraStartGrid);
    return grid;
}

Rect ReadRect(const Rect &host, int64_t fullHeight) {
    Rect read = host;
    if (read.top > 0) {
        --read.top;
        ++read.height;
    }
    if (read.top + read.height < fullHeight) ++read.height;
    return read;
}

bool Covers(const Rect &region, const Rect &inner) {
    return region.left <= inner.left && region.top <= inner.top &&
           region.left + region.width >= inner.left + inner.width &&
           region.top + region.height >= inner.top + inner.height;
}

namespace {

// A camera's grid is at most a few dozen pixels: doubled margins of one step to 128 need at most
// eight rounds per axis, and a refused size meets a grid of 32 within four steps of 8.
constexpr int kCoverRounds = 32;

// How far below the asked start a camera's start is taken as the asked one moved onto its grid.
constexpr int64_t kStartGridReach = 128;

// A margin grows by at least one step, so that each round asks for a new region.
int64_t Grow(int64_t pad, int step) { return pad == 0 ? step : pad * 2; }

int64_t AlignDown(int64_t v, int step) { return v - v % step; }

}  // namespace

CoverSearch::CoverSearch(const Rect &want, int64_t maxWidth, int64_t maxHeight, RegionGrid grid)
    : want_(want), maxWidth_(maxWidth), maxHeight_(maxHeight), grid_(grid) {
    grid_.width = std::max(grid_.width, 1);
    grid_.height = std::max(grid_.height, 1);
    grid_.start = std::max(grid_.start, 1);
}

bool CoverSearch::Serves(const Rect &now) const {
    return Covers(now, want_) && now.left >= 0 && now.top >= 0 && now.left % grid_.start == 0 &&
           now.top % grid_.start == 0 && now.left + now.width <= maxWidth_ && now.top + now.height <= maxHeight_;
}

// One axis of the next ask. The start lies at most at the rectangle's, on the grid, lowered by the
// margin; the size reaches past the rectangle's end by the margin, counted from the start the
// camera is at when that lies a little before the asked one (a camera moves a start down onto its
// grid, and will again). A region at the full frame's end that the camera made smaller is asked
// for again at the size it took, moved back to that end.
void CoverSearch::AskAxis(int64_t want, int64_t size, int64_t now, int64_t nowSize, int64_t padLow, int64_t padHigh,
                          int64_t max, int step, int64_t lastStart, int64_t lastSize, int64_t &askStart,
                          int64_t &askSize) const {
    const int startStep = grid_.start;
    if (lastStart >= 0 && lastStart + lastSize == max && nowSize < lastSize && nowSize >= size &&
        AlignDown(max - nowSize, startStep) == max - nowSize && max - nowSize <= want && now != max - nowSize) {
        askStart = max - nowSize;
        askSize = nowSize;
        return;
    }
    askStart = AlignDown(std::max<int64_t>(0, want - padLow), startStep);
    const bool nearBelow = now >= 0 && now <= askStart && askStart - now <= kStartGridReach && now % startStep == 0;
    const int64_t from = nearBelow ? now : askStart;
    const int64_t need = want + size + padHigh - from;
    askSize = std::min((need + step - 1) / step * step, max - max % step);
    // At the full frame's end the region ends there, from a start on the grid.
    if (askStart > max - askSize) {
        askStart = AlignDown(std::max<int64_t>(0, max - askSize), startStep);
        askSize = max - askStart;
    }
}

bool CoverSearch::Next(const Rect &now, bool refused, Rect &ask) {
    if (++rounds_ > kCoverRounds) return false;
    // The first round asks from the region the camera has, without margins.
    if (rounds_ > 1 && refused) {
        // A refused size says nothing of which axis the camera does not take: the axes are tried
        // one at a time, the other kept at the size the camera has, and the refused one grows
        // step by step until it meets the camera's grid.
        const bool widthChanged = lastAsk_.width != now.width, heightChanged = lastAsk_.height != now.height;
        if (widthChanged && heightChanged) {
            probe_ = Probe::Width;
        } else if (widthChanged) {
            probe_ = Probe::Width;
            padRight_ += grid_.width;
        } else {
            probe_ = Probe::Height;
            padBottom_ += grid_.height;
        }
    } else if (rounds_ > 1 && probe_ != Probe::None) {
        probe_ = probe_ == Probe::Width ? Probe::Height : Probe::None;
    } else if (rounds_ > 1) {
        if (now.left > want_.left || now.left % grid_.start != 0) padLeft_ = Grow(padLeft_, grid_.start);
        if (now.top > want_.top || now.top % grid_.start != 0) padTop_ = Grow(padTop_, grid_.start);
        if (now.left + now.width < want_.left + want_.width) padRight_ = Grow(padRight_, grid_.width);
        if (now.top + now.height < want_.top + want_.height) padBottom_ = Grow(padBottom_, grid_.height);
    }
    const bool touched = !refused && lastAsk_.width >= 0;
    AskAxis(want_.left, want_.width, now.left, now.width, padLeft_, padRight_, maxWidth_, grid_.width,
            touched ? lastAsk_.left : -1, lastAsk_.width, ask.left, ask.width);
    AskAxis(want_.top, want_.height, now.top, now.height, padTop_, padBottom_, maxHeight_, grid_.height,
            touched ? lastAsk_.top : -1, lastAsk_.height, ask.top, ask.height);
    if (probe_ == Probe::Width) {
        ask.top = now.top;
        ask.height = now.height;
    } else if (probe_ == Probe::Height) {
        ask.left = now.left;
        ask.width = now.width;
    }
    if (ask == lastAsk_ || ask.width <= 0 || ask.height <= 0) return false;
    lastAsk_ = ask;
    return true;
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
    // The host gets every pixel of its rectangle or none: a frame that holds only part of it is
    // not handed over.
    if (!Covers({r.startX, r.startY, r.frameWidth, r.frameHeight}, {r.left, r.top, r.hostWidth, r.hostHeight}))
        return CopyCheck::Uncovered;
    const int64_t ox = static_cast<int64_t>(r.left) - r.startX;
    const int64_t oy = static_cast<int64_t>(r.top) - r.startY;
    const int64_t right = std::min<int64_t>(static_cast<int64_t>(r.startX) + r.frameWidth,
                                            static_cast<int64_t>(r.left) + r.hostWidth);
    const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(r.startY) + r.frameHeight,
                                             static_cast<int64_t>(r.top) + r.hostHeight);
    const int64_t cw = right - std::max(r.startX, r.left);
    const int64_t ch = bottom - std::max(r.startY, r.top);
    if (cw <= 0 || ch <= 0 || r.frameWidth <= 0 || r.frameHeight <= 0) return CopyCheck::Uncovered;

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

namespace {

// Link rates in bytes a second at a bandwidth of 100 %, below what any camera delivers on that
// link (the USB 2 cameras that pace their sensor by the bandwidth reach about 22 MB/s at 100 %,
// the slowest on a USB 3 link about 70 MB/s).
constexpr int64_t kUsb2BytesPerSecond = 20'000'000;
constexpr int64_t kUsb3BytesPerSecond = 60'000'000;
// A video start: the stream's start-up and the frames a camera drops before its first whole one
// (up to two read-outs, counted apart).
constexpr int64_t kVideoStartMs = 1000;
// The host machine's and the library's scheduling.
constexpr int64_t kVideoSlackMs = 500;

}  // namespace

int64_t VideoReadoutMs(const VideoFrameTiming &t) {
    // A sensor window is far below 2^20 pixels a side: larger values the camera reported are
    // held there, so the products stay in range.
    constexpr int64_t kMaxSide = int64_t{1} << 20;
    const int64_t bin = SaneBin(t.bin);
    const int64_t w = std::min(std::max<int64_t>(t.width, 0) * bin, kMaxSide);
    const int64_t h = std::min(std::max<int64_t>(t.height, 0) * bin, kMaxSide);
    const int64_t bytes = w * h * 2;
    const int percent = t.bandwidthPercent >= 40 && t.bandwidthPercent <= 100 ? t.bandwidthPercent : 40;
    const int64_t rate = (t.usb3Link ? kUsb3BytesPerSecond : kUsb2BytesPerSecond) * percent / 100;
    return (bytes * 1000 + rate - 1) / rate;
}

int VideoFrameWaitMs(const VideoFrameTiming &t) {
    const int64_t readout = VideoReadoutMs(t);
    const int64_t exposure = std::max<int64_t>({0, t.exposureMs, t.previousExposureMs});
    int64_t wait = exposure + 2 * readout + kVideoSlackMs;
    if (t.videoStart) wait += 2 * readout + kVideoStartMs;
    return std::max(ClampToInt(wait), VideoWaitMs(t.exposureMs));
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
