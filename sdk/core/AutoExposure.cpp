// Automatic exposure, gain and white balance: closed loops over the raw video frames that nudge
// the camera's settings through the driver's own setters, and the thread that runs them on short
// frames.
//
// The measures read a fixed set of samples of a frame: a jittered 64 x 48 grid for the brightness
// and 256 blocks of 400 samples for the white balance. The capture thread takes those samples from
// every complete frame it receives (KeepAutoSamples), so the thread's steps never wait on the
// application's reads, never copy a frame and cost the same on every model.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <string_view>

#include "platform/Platform.h"
#include "sdk/core/AutoSamples.h"
#include "sdk/core/CCameraBase.h"

namespace {

using orq::AutoFrameShape;
using orq::AutoSamples;

constexpr char kAutoExpLabel[] = "CCameraBase::AutoExpGain";
constexpr char kAutoWBLabel[] = "CCameraBase::AutoWB_RAW";
constexpr char kThreadLabel[] = "SetGainExpFunc";

// The brightness grid: 64 columns and 48 rows over the middle three fifths of the frame.
constexpr int kGridColumns = AutoSamples::kGridColumns;
constexpr int kGridRows = AutoSamples::kGridRows;
constexpr float kColumnStep = 0.015625f;  // 1/64 of the width

// Frames of at most this exposure get the gain-first rules; longer ones change exposure alone.
constexpr uint64_t kGainFirstLimitUs = 100000;

// The white-balance grid, and how many thread passes pass between white-balance steps.
constexpr int kWBBlocks = AutoSamples::kWBBlocks;
constexpr int kWBPassEvery = 4;

constexpr uint32_t kThreadSettleMs = 200;
constexpr int kThreadSlices = 10;
constexpr uint32_t kThreadSliceMs = 10;

// Models whose 16-bit samples carry the 8-bit brightness in their low byte.
constexpr std::string_view kLowByteModels[] = {
    "QVX ORQK07MC", "QVX ORQK07MM", "QVX ORQK07MC-S", "QVX ORQK07MM-S", "QVX ORQK09MM", "QVX ORQK07MC-SC",
    "QVX ORQK07MM-SC",
};

bool SamplesInLowByte(const char *model) {
    if (!model) return false;
    const std::string_view name(model);
    return std::find(std::begin(kLowByteModels), std::end(kLowByteModels), name) != std::end(kLowByteModels);
}

float ColumnStep(int64_t w) { return static_cast<float>(w) * kColumnStep; }
float RowStep(int64_t h) { return static_cast<float>(h) / static_cast<float>(kGridRows); }

}  // namespace

// ---- The samples --------------------------------------------------------------------------------

void orq::AutoSamples::Take(const uint8_t *frame, uint64_t bytes, const AutoFrameShape &frameShape, bool grid,
                            bool whiteBalance, const ImageProc &imageProc) {
    shape = frameShape;
    hasGrid = hasWB = false;
    const int64_t w = shape.width, h = shape.height;
    if (!frame || w <= 0 || h <= 0) return;
    const int64_t bytesPerSample = shape.is16 ? 2 : 1;

    if (grid) {
        // Each grid point with the next column and row too: the measure moves each by a random bit.
        const float sx = ColumnStep(w), sy = RowStep(h);
        const uint64_t high = shape.is16 && !shape.lowByte ? 1 : 0;
        for (int i = 0; i < kGridColumns; ++i)
            for (int dx = 0; dx < 2; ++dx) {
                const int64_t x = dx + static_cast<int64_t>(static_cast<float>(i) * sx);
                for (int j = 0; j < kGridRows; ++j)
                    for (int dy = 0; dy < 2; ++dy) {
                        const int64_t y = dy + static_cast<int64_t>(static_cast<float>(j) * sy);
                        const uint64_t at = static_cast<uint64_t>(y * w + x) * bytesPerSample + high;
                        brightness[((i * 2 + dx) * kGridRows + j) * 2 + dy] = at < bytes ? frame[at] : kOutside;
                    }
            }
        hasGrid = true;
    }

    if (whiteBalance) {
        const int64_t bw = w / kWBBlocks, bh = h / kWBBlocks;
        // The block statistics sample a 10 x 10 grid of 2 x 2 cells, whose last cells reach past a
        // small block; the bottom-right block reaches furthest. A frame that does not hold that
        // sample is too small to measure.
        const int64_t lastX =
            (kWBBlocks - 1) * w / kWBBlocks + static_cast<int64_t>(9.0f * (static_cast<float>(bw) / 10.0f)) + 1;
        const int64_t lastY =
            (kWBBlocks - 1) * h / kWBBlocks + static_cast<int64_t>(9.0f * (static_cast<float>(bh) / 10.0f)) + 1;
        const uint64_t lastByte = static_cast<uint64_t>(lastY * w + lastX) * bytesPerSample + (bytesPerSample - 1);
        if (bw > 0 && bh > 0 && lastByte < bytes) {
            for (int k = 0; k < kWBBlocks; ++k)
                for (int j = 0; j < kWBBlocks; ++j) {
                    const size_t at = static_cast<size_t>(k * kWBBlocks + j) * kWBSamples;
                    imageProc.GatherWBBlock(frame, static_cast<int>(j * w / kWBBlocks),
                                            static_cast<int>(k * h / kWBBlocks), static_cast<int>(bw),
                                            static_cast<int>(bh), static_cast<int>(w), shape.is16, &wbValue[at],
                                            &wbColour[at]);
                }
            hasWB = true;
        }
    }
}

orq::AutoFrameShape CCameraBase::AutoShape() {
    AutoFrameShape s;
    const int32_t bin = iBin;
    s.bin = bin;
    s.hardwareBinned = IsHardwareBinActive();
    // Only a camera that bins at all at bin 4 sends the 2 x 2 binned frame there; one that bins
    // only at other bins sends bin 4 at full resolution.
    s.hardwareBin4 = s.hardwareBinned && bin == 4;
    s.is16 = b16Bit;
    s.lowByte = SamplesInLowByte(szModelName);
    // The raw frame as the camera delivers it; at bin 4 the camera bins 2 x 2 and the rest is
    // binned in software.
    const int64_t factor = s.hardwareBinned ? 1 : bin;
    s.width = factor * iWidth;
    s.height = factor * iHeight;
    if (s.hardwareBin4) {
        s.width *= 2;
        s.height *= 2;
    }
    return s;
}

void CCameraBase::KeepAutoSamples(const uint8_t *frame, uint32_t bytes) {
    const bool grid = bAutoExp || bAutoGain;
    const bool wb = bAutoWB && CapFlag(kCapColor);
    if (!frame || (!grid && !wb)) return;
    if (!pAutoScratch) {
        pAutoScratch.reset(new (std::nothrow) orq::AutoSamples);
        if (!pAutoScratch) return;
    }
    pAutoScratch->Take(frame, bytes, AutoShape(), grid, wb, imageProc);
    orq::platform::LockGuard lk(csAutoFrame);
    pAutoScratch->serial = ++iAutoSerial;
    std::swap(pAutoScratch, pAutoLatest);
}

bool CCameraBase::TakeAutoSamples(std::unique_ptr<orq::AutoSamples> &mine) {
    orq::platform::LockGuard lk(csAutoFrame);
    if (pAutoLatest && pAutoLatest->serial != 0 && (!mine || pAutoLatest->serial > mine->serial))
        std::swap(mine, pAutoLatest);
    return mine && mine->serial != 0;
}

void CCameraBase::ClearAutoSamples() {
    orq::platform::LockGuard lk(csAutoFrame);
    if (pAutoLatest) pAutoLatest->serial = 0;
}

// ---- The steps ----------------------------------------------------------------------------------

void CCameraBase::AutoExpGain(const uint8_t *frame, uint64_t frameBytes) {
    if (!frame) return;
    std::unique_ptr<orq::AutoSamples> samples(new (std::nothrow) orq::AutoSamples);
    if (!samples) return;
    samples->Take(frame, frameBytes, AutoShape(), true, false, imageProc);
    AutoExpGain(*samples);
}

void CCameraBase::AutoWB_RAW(const uint8_t *frame, uint64_t frameBytes) {
    if (!frame) return;
    std::unique_ptr<orq::AutoSamples> samples(new (std::nothrow) orq::AutoSamples);
    if (!samples) return;
    samples->Take(frame, frameBytes, AutoShape(), false, true, imageProc);
    AutoWB_RAW(*samples);
}

void CCameraBase::AutoExpGain(const orq::AutoSamples &samples) {
    if (!samples.hasGrid) return;
    const AutoFrameShape &shape = samples.shape;
    const int64_t w = shape.width, h = shape.height;
    if (w <= 0 || h <= 0) return;

    // The brightness measure: a jittered grid of samples inside the middle of the frame.
    std::minstd_rand rng(static_cast<uint32_t>(std::time(nullptr)));
    auto bit = [&rng] { return static_cast<int>(rng() & 1u); };
    const float sx = ColumnStep(w), sy = RowStep(h);
    const int64_t xLo = w / 5, xHi = 4 * w / 5, yLo = h / 5, yHi = 4 * h / 5;
    uint64_t sum = 0, count = 0;
    for (int i = 0; i < kGridColumns; ++i) {
        const int dx = bit();
        const int64_t x = dx + static_cast<int64_t>(static_cast<float>(i) * sx);
        if (x < xLo || x > xHi) continue;
        for (int j = 0; j < kGridRows; ++j) {
            const int dy = bit();
            const int64_t y = dy + static_cast<int64_t>(static_cast<float>(j) * sy);
            if (y < yLo || y > yHi) continue;
            const uint16_t v = samples.Brightness(i, dx, j, dy);
            if (v == orq::AutoSamples::kOutside) continue;
            sum += v;
            ++count;
        }
    }
    // Only a region narrower or lower than five pixels leaves the window empty: nothing to judge.
    if (count == 0) return;
    int64_t mean = static_cast<int64_t>(sum / count) + 1;
    // Software-binned 8-bit frames are summed, so the sensor's own level is a bin-square part.
    if (!shape.hardwareBinned && !shape.is16) mean *= int64_t{shape.bin} * shape.bin;
    if (shape.hardwareBin4) mean *= 4;
    const int m = static_cast<int>(std::min<int64_t>(mean, 255));

    const int target = iTargetBrightness;
    const int t15 = target * 15 / 100, t30 = target * 30 / 100, t45 = target * 45 / 100;
    const uint64_t exp = lExpTime;
    const int32_t lines = iExpLines;
    const int s1 = (iGainMax - iGainMin) / 100;
    const int s2 = 2 * (iGainMax - iGainMin) / 100;
    const int gainMax = iAutoGainMax;
    const uint64_t expMax = static_cast<uint64_t>(std::max(iAutoExpMaxMs.load(), 0)) * 1000;
    const bool autoExp = bAutoExp, autoGain = bAutoGain;

    auto gainUp = [&](int s) { SetGain(std::min(gainMax, iGain + s), bAutoGain); };
    auto gainDown = [&] { SetGain(std::max(iGain - s1, 1), bAutoGain); };
    auto expUp = [&] {
        const uint64_t e = exp + exp * static_cast<uint64_t>(target - m) / 200;
        SetExp(std::min(e, expMax), bAutoExp);
    };
    auto expDown = [&] { SetExp(exp - exp * static_cast<uint64_t>(m - target) / 400, bAutoExp); };
    // Exposures of one or two lines are left alone unless the frame is far off the target.
    const bool darkHold = (lines < 3 && m > target - t30) || (lines < 2 && m > target - t45);
    const bool brightHold = (lines < 3 && m < target + t30) || (lines < 2 && m < target + t45);

    if (m < target - t15) {
        if (autoExp && autoGain) {
            gainUp(s1);
            if (exp > kGainFirstLimitUs) {
                if (iGain == gainMax)
                    expUp();
                else
                    gainUp(s2);
            } else {
                if (!darkHold) expUp();
                gainUp(s1);
            }
        } else if (autoExp) {
            if (!darkHold) expUp();
        } else {
            gainUp(s2);
        }
    } else if (m > target + t15) {
        if (autoExp && exp > kGainFirstLimitUs) {
            expDown();
        } else if (autoExp && autoGain) {
            if (!brightHold) expDown();
            gainDown();
            if (iExpLines < 3) gainDown();
        } else if (autoExp) {
            if (!brightHold) expDown();
        } else {
            SetGain(iGain - s1, bAutoGain);
        }
    }
    LogPrintID(kAutoExpLabel, "Dest:%d Mean:%d  gain:%d exp:%llu reg:0x%x\n", target, m, iGain.load(),
               static_cast<unsigned long long>(lExpTime.load()), static_cast<unsigned>(iExpLines.load()));
}

void CCameraBase::AutoWB_RAW(const orq::AutoSamples &samples) {
    if (!samples.hasWB) return;
    const bool is16 = samples.shape.is16;
    constexpr int kBlocks = kWBBlocks * kWBBlocks;
    std::array<std::array<int, kBlocks>, 3> dev{}, mean{};
    int64_t detailSum[3] = {};
    for (int b = 0; b < kBlocks; ++b) {
        int d[3] = {}, mn[3] = {};
        const size_t at = static_cast<size_t>(b) * orq::AutoSamples::kWBSamples;
        orq::ImageProc::WBBlockStats(&samples.wbValue[at], &samples.wbColour[at], is16, d, mn);
        for (int c = 0; c < 3; ++c) {
            dev[c][b] = d[c];
            mean[c][b] = mn[c];
            if (d[c] < 0) LogPrintID(kAutoWBLabel, "err0\n");
            detailSum[c] += d[c];
        }
    }
    // Per colour, the block means weighted by their detail: flat blocks say little about colour.
    int level[3];
    for (int c = 0; c < 3; ++c) {
        float weighted;
        if (detailSum[c] == 0) {
            weighted = static_cast<float>(mean[c][0]);
        } else {
            float acc = 0.0f;
            for (int b = 0; b < kBlocks; ++b) acc += static_cast<float>(mean[c][b] * dev[c][b]);
            weighted = acc / static_cast<float>(detailSum[c] + 1);
        }
        if (weighted <= 0.0f) LogPrintID(kAutoWBLabel, "err1\n");
        level[c] = static_cast<int>(weighted);
    }
    const int r = level[orq::ImageProc::kRed], g = level[orq::ImageProc::kGreen], bl = level[orq::ImageProc::kBlue];
    if (r < 10 && g < 10 && bl < 10) return;
    const int64_t dr = std::abs(g - r) * 100, db = std::abs(g - bl) * 100;
    // While exposure or gain still move, small colour differences are left for later.
    if ((bAutoExp || bAutoGain) && dr <= 10 * g && db <= 10 * g) return;
    if (dr <= 4 * g && db <= 4 * g) return;

    const int wbR = iWB_R, wbB = iWB_B;
    int newR = static_cast<int>(int64_t{g} * wbR / (r + 1));
    int newB = static_cast<int>(int64_t{g} * wbB / (bl + 1));
    // Small values move by less than one step through the division alone.
    if (newR <= wbR && g > r && wbR < 5) ++newR;
    if (newB <= wbB && g > bl && wbB < 5) ++newB;
    LogPrintID(kAutoWBLabel, " IR:%d IB:%d\n", newR, newB);
    SetWhiteBalance(newR, newB, bAutoWB);
}

// ---- The thread ---------------------------------------------------------------------------------

void CCameraBase::SetGainExpFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const int64_t frameUs = int64_t{cam->iFrameTime.load()} + cam->iTransferTime.load();
    orq::platform::SleepMs(kThreadSettleMs);
    // The newest samples the capture thread kept; each pass measures whatever is newest.
    std::unique_ptr<orq::AutoSamples> samples;
    int wbPasses = 0;
    while (running->load()) {
        const int64_t limit = cam->iSetGainExpLimit;
        if (limit > 0 && cam->lExpTime.load() < static_cast<uint64_t>(limit) && frameUs < limit) {
            const bool autoExp = cam->bAutoExp || cam->bAutoGain;
            const bool autoWB = cam->CapFlag(kCapColor) && cam->bAutoWB;
            if ((autoExp || autoWB) && cam->TakeAutoSamples(samples)) {
                if (autoExp) cam->AutoExpGain(*samples);
                if (autoWB && ++wbPasses >= kWBPassEvery) {
                    wbPasses = 0;
                    cam->AutoWB_RAW(*samples);
                }
            }
        }
        for (int i = 0; i < kThreadSlices && running->load(); ++i) orq::platform::SleepMs(kThreadSliceMs);
    }
    cam->LogPrintID(kThreadLabel, "Thread SetGainExpFunc Exit!\n");
}

bool CCameraBase::StartSetGainExpThr() {
    if (!SetGainExpThr.IsRunning()) SetGainExpThr.SetFunc(&CCameraBase::SetGainExpFunc);
    return SetGainExpThr.Start(this);
}

void CCameraBase::StopSetGainExpThr() { SetGainExpThr.Stop(); }
