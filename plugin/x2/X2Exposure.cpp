// X2Camera: region set-up, snap exposure with its watchdog and retries, readout into the host's
// buffer.
#include <algorithm>
#include <climits>
#include <new>

#include "plugin/x2/X2Camera.h"
#include "plugin/x2/X2Frame.h"
#include "sdk/core/Log.h"

namespace orq::x2 {

namespace {

// The watchdog gives up on an exposure after this long and three exposure times.
constexpr uint32_t kWatchdogMinimumMs = 10000;
constexpr int kSnapRetries = 3;

}  // namespace

X2Camera::HeldRegion X2Camera::HeldNow(int hardwareBin, const Region &r, int32_t x, int32_t y) const {
    return {.subframe = {subframeLeft_, subframeTop_, subframeWidth_, subframeHeight_},
            .bin = bin_,
            .hardwareBin = hardwareBin,
            .imageType = imageType_,
            .region = {x, y, r.width, r.height},
            .regionBin = r.bin,
            .regionType = r.type};
}

int X2Camera::ApplyFrameSettings() {
    const Region current = CurrentRegion();
    int32_t w0 = current.width, h0 = current.height;
    const int32_t bin0 = current.bin, type0 = current.type;
    int32_t hw = 0, isAuto = 0;
    sdk_->GetControlValue(CameraId(), HardwareBin, &hw, &isAuto);
    int32_t currentX = 0, currentY = 0;
    sdk_->GetStartPos(CameraId(), &currentX, &currentY);
    // The same subframe, bin and image type on a camera that still holds the region that served
    // them: nothing is set again, not even a start the camera moved onto its grid or one restated
    // at a bin (each would cost the camera's requests at every exposure).
    if (held_ && heldRegion_ == HeldNow(hw, current, currentX, currentY)) {
        subframeCovered_ = true;
        return hw;
    }

    if (hw != lastHardwareBin_ || bin_ != appliedBin_) {
        const FrameSize full = FullFrameForBin(record_.MaxWidth, record_.MaxHeight, bin_, hw != 0);
        fullWidth_ = full.width;
        fullHeight_ = full.height;
    }
    // A rectangle no region holds (one kept from a larger camera) is refused with the camera's
    // region as it was.
    if (!InsideFullFrame(HostRect())) {
        subframeCovered_ = held_ = false;
        return hw;
    }
    if (bin0 != bin_) {
        if (highSpeed_) StopVideo();
        if (sdk_->SetROIFormat(CameraId(), fullWidth_, fullHeight_, bin_, type0) == Success) {
            appliedWidth_ = fullWidth_;
            appliedHeight_ = fullHeight_;
            appliedBin_ = bin_;
            // The size to compare with below is the full frame's now, not the region's at the old
            // bin: the same numbers at a new bin are a new region.
            const Region now = CurrentRegion();
            w0 = now.width;
            h0 = now.height;
        }
    }
    // Aligned from the size the host asked for: the frame size may already hold an aligned size
    // the camera refused (or a start it refused), and aligning that again would add the slack
    // once more at every exposure.
    if (frameWidth_ != appliedWidth_ || subframeLeft_ != appliedLeft_)
        frameWidth_ = AlignSubframeWidth(subframeWidth_ > 0 ? subframeWidth_ : frameWidth_, subframeLeft_, bin_,
                                         hw != 0, fullWidth_);
    if (frameHeight_ != appliedHeight_ || subframeTop_ != appliedTop_)
        frameHeight_ = AlignSubframeHeight(subframeHeight_ > 0 ? subframeHeight_ : frameHeight_, subframeTop_, bin_,
                                           hw != 0, fullHeight_);
    if (frameWidth_ > fullWidth_) frameWidth_ = fullWidth_;
    if (frameHeight_ > fullHeight_) frameHeight_ = fullHeight_;

    if (type0 != imageType_ || w0 != frameWidth_ || h0 != frameHeight_) {
        if (highSpeed_) StopVideo();
        if (sdk_->SetROIFormat(CameraId(), frameWidth_, frameHeight_, bin_, imageType_) == Success) {
            appliedWidth_ = frameWidth_;
            appliedHeight_ = frameHeight_;
            appliedBin_ = bin_;
        }
    }

    // The region starts a row above the host's rectangle where the frame has one: the library
    // repairs the marker words of a frame's first row from the next row.
    startY_ = ClampToInt(ReadRect(HostRect(), fullHeight_).top);
    int32_t x0 = 0, y0 = 0;
    sdk_->GetStartPos(CameraId(), &x0, &y0);
    if (x0 != startX_ || y0 != startY_) {
        // Recorded only once the camera took the start: a refused one is asked for again.
        if (sdk_->SetStartPos(CameraId(), startX_, startY_) == Success) {
            appliedLeft_ = subframeLeft_;
            appliedTop_ = subframeTop_;
        }
    }
    subframeCovered_ = CoverSubframe(hw != 0);
    lastHardwareBin_ = hw;
    held_ = subframeCovered_;
    if (held_) {
        int32_t x = 0, y = 0;
        sdk_->GetStartPos(CameraId(), &x, &y);
        heldRegion_ = HeldNow(hw, CurrentRegion(), x, y);
    }
    return hw;
}

// The alignment above assumes a camera that moves a start down to a multiple of 4 columns and 2
// rows and takes every size on the plug-in's grid. Cameras with a coarser grid move the start
// further, shrink the region or refuse it, which would leave the host's last rows or columns (or
// all of a moved subframe) unread. The region then grows, by what the camera applied, until it
// holds the host's rectangle; where the search finds no such region (a camera that takes only a
// few sizes), the full frame of the bin serves. Only a rectangle reaching past the full frame, or
// a camera that takes not even that, refuses the exposure.
bool X2Camera::CoverSubframe(bool hardwareBin) {
    const Rect host = HostRect();
    if (host.width <= 0 || host.height <= 0) return true;
    if (!InsideFullFrame(host)) return false;
    const Rect want = ReadRect(host, fullHeight_);
    CoverSearch search(want, fullWidth_, fullHeight_, RegionGridForBin(bin_, hardwareBin));
    bool refused = false, restated = false, grown = false;
    for (;;) {
        const Region r = CurrentRegion();
        int32_t x = 0, y = 0;
        sdk_->GetStartPos(CameraId(), &x, &y);
        const Rect now{x, y, r.width, r.height};
        if (r.bin == bin_ && search.Serves(now)) {
            // A binned start is reported cut to whole binned pixels: a camera that centred a new
            // size or moved the start onto its grid may have its frame start between them, across
            // the binned pixels of the full frame. The start is set once more at what is reported,
            // which lies on the camera's grid and inside the full frame, so the camera keeps it whole.
            if (bin_ > 1 && !restated) {
                restated = true;
                sdk_->SetStartPos(CameraId(), x, y);
                continue;
            }
            if (grown) KeepRegion(r);
            return true;
        }
        Rect ask;
        if (!search.Next(now, refused, ask)) return FallBackToFullFrame(want);
        grown = true;
        restated = false;
        refused = false;
        if (ask.width != r.width || ask.height != r.height || r.bin != bin_) {
            const int w = ClampToInt(ask.width), h = ClampToInt(ask.height);
            refused = !SetImageFormat(w, h, bin_, imageType_);
            if (refused) continue;
        }
        // Also after a new size: a camera may have moved the start to keep the region on the sensor.
        sdk_->SetStartPos(CameraId(), ClampToInt(ask.left), ClampToInt(ask.top));
    }
}

bool X2Camera::FallBackToFullFrame(const Rect &want) {
    LogPrint(-1, "X2Camera::CoverSubframe", "no smaller region holds %lldx%lld at (%lld,%lld), bin %d: full frame\n",
             static_cast<long long>(want.width), static_cast<long long>(want.height),
             static_cast<long long>(want.left), static_cast<long long>(want.top), bin_);
    Region r = CurrentRegion();
    if ((r.width != fullWidth_ || r.height != fullHeight_ || r.bin != bin_ || r.type != imageType_) &&
        !SetImageFormat(fullWidth_, fullHeight_, bin_, imageType_))
        return false;
    int32_t x = 0, y = 0;
    sdk_->GetStartPos(CameraId(), &x, &y);
    if ((x != 0 || y != 0) && sdk_->SetStartPos(CameraId(), 0, 0) != Success) return false;
    r = CurrentRegion();
    sdk_->GetStartPos(CameraId(), &x, &y);
    if (r.bin != bin_ || !Covers({x, y, r.width, r.height}, want)) return false;
    KeepRegion(r);
    return true;
}

void X2Camera::KeepRegion(const Region &r) {
    frameWidth_ = appliedWidth_ = r.width;
    frameHeight_ = appliedHeight_ = r.height;
    appliedBin_ = bin_;
    appliedLeft_ = subframeLeft_;
    appliedTop_ = subframeTop_;
}

// The full frame of the bin bounds every region the plug-in asks for (and the size it tells the
// host): a rectangle reaching past it is not read whole.
bool X2Camera::InsideFullFrame(const Rect &want) const {
    return want.left >= 0 && want.top >= 0 && want.left + want.width <= fullWidth_ &&
           want.top + want.height <= fullHeight_;
}

Rect X2Camera::HostRect() const {
    // Before the host sets a subframe it reads the full frame of its bin.
    return {subframeLeft_, subframeTop_, subframeWidth_ > 0 ? subframeWidth_ : fullWidth_ - int64_t{subframeLeft_},
            subframeHeight_ > 0 ? subframeHeight_ : fullHeight_ - int64_t{subframeTop_}};
}

X2Camera::Region X2Camera::CurrentRegion() {
    Region r;
    sdk_->GetROIFormat(CameraId(), &r.width, &r.height, &r.bin, &r.type);
    return r;
}

int X2Camera::GetImageByteSize() {
    const Region r = CurrentRegion();
    return ClampToInt(FrameBytes(r.width, r.height, r.type));
}

bool X2Camera::SetImageFormat(int width, int height, int bin, int imageType) {
    if (highSpeed_) StopVideo();
    return sdk_->SetROIFormat(CameraId(), width, height, bin, imageType) == Success;
}

void X2Camera::StopVideo() {
    sdk_->StopVideoCapture(CameraId());
    videoRunning_ = false;
}

void X2Camera::DeleteImgBuf() {
    if (!imageBuffer_) return;
    imageBuffer_.reset();
    imageBufferSize_ = 0;
    LogPrint(-1, "X2Camera::DeleteImgBuf", "clr\n");
}

bool X2Camera::EnsureImageBuffer(int64_t bytes) {
    if (bytes < 0 || bytes > INT32_MAX) return false;
    if (imageBuffer_ && imageBufferSize_ >= bytes) return true;
    DeleteImgBuf();
    imageBuffer_.reset(new (std::nothrow) unsigned char[static_cast<size_t>(bytes)]);
    imageBufferSize_ = imageBuffer_ ? bytes : 0;
    return imageBuffer_ != nullptr;
}

bool X2Camera::ReadFrame(bool video) {
    const Region r = CurrentRegion();
    const int64_t bytes = FrameBytes(r.width, r.height, r.type);
    if (!EnsureImageBuffer(bytes)) return false;
    const auto size = static_cast<int32_t>(imageBufferSize_);
    const ORQErrorCode rc = video ? sdk_->GetVideoData(CameraId(), imageBuffer_.get(), size, videoWaitMs_)
                                  : sdk_->GetDataAfterExp(CameraId(), imageBuffer_.get(), size);
    if (rc != Success) return false;
    readoutWidth_ = r.width;
    readoutHeight_ = r.height;
    readoutType_ = r.type;
    readoutBytes_ = bytes;
    return true;
}

void X2Camera::SyncExposure(double seconds) {
    int32_t us = 0, isAuto = 0;
    sdk_->GetControlValue(CameraId(), Exposure, &us, &isAuto);
    exposureTimeMs_ = us / 1000;
    if (static_cast<double>(exposureTimeMs_) != seconds * 1000.0) {
        sdk_->SetControlValue(CameraId(), Exposure, ExposureMicroseconds(seconds), 0);
        sdk_->GetControlValue(CameraId(), Exposure, &us, &isAuto);
        exposureTimeMs_ = us / 1000;
    }
}

int X2Camera::RefuseUncoveredSubframe() {
    const Rect want = HostRect();
    LogPrint(-1, "X2Camera::BeginExposure", "no region of the camera holds %lldx%lld at (%lld,%lld), bin %d\n",
             static_cast<long long>(want.width), static_cast<long long>(want.height),
             static_cast<long long>(want.left), static_cast<long long>(want.top), bin_);
    return ::x2::kErrCommandFailed;
}

int X2Camera::BeginExposure(const double &seconds, int frameKind, int, int) {
    X2MutexGuard guard(ioMutex_);
    subframeRefused_ = false;
    if (!linked_) return ::x2::kErrNotLinked;
    // A frame of an earlier exposure that the host did not copy is not this one's: the next copy
    // hands over the frame of this exposure or an error.
    imageReady_ = false;
    if (frameKind < 1 || frameKind > 5) return ::x2::kErrCommandFailed;
    ApplyFrameSettings();
    if (!subframeCovered_) {
        subframeRefused_ = true;
        return RefuseUncoveredSubframe();
    }
    exposureStartTick_ = tickCounter_ ? tickCounter_->elapsedMs() : 0;
    SyncExposure(seconds);
    aborted_ = false;
    sdk_->StartExposure(CameraId(), 0);
    retryCount_ = 0;
    return 0;
}

int X2Camera::CCIsExposureComplete(bool &complete) {
    X2MutexGuard guard(ioMutex_);
    if (!linked_) return ::x2::kErrNotLinked;
    // An aborted exposure is over for the host whatever the camera's status says: the stop may
    // leave it failed, and a failed one must not be started again.
    if (highSpeed_ || aborted_) {
        complete = true;
        return 0;
    }
    if (tickCounter_ && tickCounter_->elapsedMs() - exposureStartTick_ > kWatchdogMinimumMs &&
        int64_t{tickCounter_->elapsedMs() - exposureStartTick_} > int64_t{exposureTimeMs_} * 3) {
        sdk_->StopExposure(CameraId());
        complete = true;
        return 0;
    }
    int32_t status = EXP_IDLE;
    sdk_->GetExpStatus(CameraId(), &status);
    if (status == EXP_WORKING) {
        complete = false;
    } else if (status == EXP_FAILED) {
        // A restart keeps the start tick: the watchdog measures from the first start.
        ++retryCount_;
        if (retryCount_ <= kSnapRetries) {
            LogPrint(-1, "X2Camera::CCIsExposureComplete", "snap image failed, Retry %d!\n", retryCount_);
            sdk_->StartExposure(CameraId(), 0);
            complete = false;
        } else {
            complete = true;
        }
    } else {
        complete = true;
    }
    return 0;
}

int X2Camera::FinishExposure(const bool &abort) {
    X2MutexGuard guard(ioMutex_);
    if (!linked_) return ::x2::kErrNotLinked;
    if (abort) {
        // Nothing of this exposure goes to the host, not even a frame that was complete before
        // the stop or that the stop let finish.
        aborted_ = true;
        imageReady_ = false;
        sdk_->StopExposure(CameraId());
    }
    if (aborted_ || highSpeed_) return 0;
    int32_t status = EXP_IDLE;
    // BeginExposure cleared the flag: a failed exposure (its restarts used up, or stopped by the
    // watchdog) leaves it clear, and a second finish keeps the frame the first one read.
    if (!imageReady_ && sdk_->GetExpStatus(CameraId(), &status) == Success && status == EXP_SUCCESS)
        imageReady_ = ReadFrame(false);
    return 0;
}

int X2Camera::CopyImageToHost(const int &width, const int &height, const int &rowBytes, unsigned char *buffer) {
    X2MutexGuard guard(ioMutex_);
    if (!linked_) return ::x2::kErrNotLinked;
    if (aborted_) return ::x2::kErrNoImage;
    if (highSpeed_) imageReady_ = ReadFrame(true);
    if (!imageReady_) return ::x2::kErrNoImage;
    imageReady_ = false;

    int32_t type = -1;
    sdk_->GetStartPos(CameraId(), &startX_, &startY_);
    sdk_->GetROIFormat(CameraId(), &frameWidth_, &frameHeight_, &bin_, &type);
    if (frameWidth_ != readoutWidth_ || frameHeight_ != readoutHeight_ || type != readoutType_) {
        LogPrint(-1, "X2Camera::CopyImageToHost", "region changed since readout, frame dropped\n");
        return ::x2::kErrNoImage;
    }

    CopyRequest request;
    request.left = subframeLeft_;
    request.top = subframeTop_;
    request.hostWidth = width;
    request.hostHeight = height;
    request.hostRowBytes = rowBytes;
    request.startX = startX_;
    request.startY = startY_;
    request.frameWidth = frameWidth_;
    request.frameHeight = frameHeight_;
    request.imageType = type;
    request.frameBytes = readoutBytes_ <= imageBufferSize_ ? readoutBytes_ : 0;
    // What is refused here answers "no image" (209), a result the host expects of this call; a
    // rectangle that no region can serve was refused before the exposure.
    CopyPlan plan;
    switch (PlanCopy(request, plan)) {
    case CopyCheck::Copy:
        if (!buffer) return ::x2::kErrNoImage;
        CopyRows(plan, imageBuffer_.get(), frameWidth_, buffer, rowBytes);
        return 0;
    case CopyCheck::Nothing:
        return 0;
    case CopyCheck::Uncovered:
        LogPrint(-1, "X2Camera::CopyImageToHost", "frame %dx%d at (%d,%d) does not hold %dx%d at (%d,%d)\n",
                 frameWidth_, frameHeight_, startX_, startY_, width, height, subframeLeft_, subframeTop_);
        return ::x2::kErrNoImage;
    case CopyCheck::BadHostRows:
        LogPrint(-1, "X2Camera::CopyImageToHost", "host row of %d bytes too short for %d pixels\n", rowBytes, plan.cw);
        return ::x2::kErrNoImage;
    case CopyCheck::FrameTooSmall:
        return ::x2::kErrNoImage;
    }
    return 0;
}

}  // namespace orq::x2
