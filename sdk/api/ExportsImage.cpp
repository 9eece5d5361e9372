// Exports that read frames, switch dark subtraction and read and write the user ID in flash.
// The frame reads hold DataLock instead of ApiLock, so a stop or a control call can run while
// another thread waits for a frame.
#include <algorithm>
#include <atomic>
#include <optional>

#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"
#include "sdk/api/FrameRead.h"
#include "sdk/core/CCameraBase.h"

using orq::api::CameraCall;
using orq::api::ExportLock;

namespace orq::api {

namespace {

// A read that got no frame: cut short by the camera's close, or its own time-out.
ORQErrorCode NoFrame(int32_t id) { return Closing[id].load() ? CameraClosed : Timeout; }

ORQErrorCode Answer(CCameraBase::FrameRead read, int32_t id) {
    switch (read) {
        case CCameraBase::FrameRead::Delivered: return Success;
        case CCameraBase::FrameRead::BufferTooSmall: return BufferTooSmall;
        case CCameraBase::FrameRead::NoFrame:
        case CCameraBase::FrameRead::GaveWay: break;
    }
    return NoFrame(id);
}

}  // namespace

// The image size is that of the settings the camera has published, which a readout change made
// meanwhile replaces (a region, type or bin change restarts running video): the read then drops
// what it had, checks the buffer against the new size and waits, for what is left of its wait, for
// a frame of the new settings (CCameraBase::ReadFrame).
//
// A video read takes frames of video only, never a snap's. A video stop ends a read that waits
// with Timeout (also one without a time-out); a read begun while no video runs waits, within its
// wait, for video to start, so a live view polling between captures makes one call per wait. It
// holds DataLock through that wait only while no other call waits for it: a snap read, a read on
// another thread or a close gets in within a few milliseconds.
ORQErrorCode ReadVideoFrame(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs,
                            const std::function<void(CCameraBase &, int64_t)> &onDelivered) {
    const uint32_t start = platform::GetTickCount32();
    const auto spent = [start] { return static_cast<int64_t>(platform::GetTickCount32() - start); };
    // Taken once, when the read begins: a stop while the read gave way still ends it.
    std::optional<RingReader> reader;
    const CCameraBase *first = nullptr;
    for (;;) {
        const int32_t left = waitMs < 0 ? waitMs : static_cast<int32_t>(std::max<int64_t>(waitMs - spent(), 0));
        bool gaveWay = false;
        const ORQErrorCode rc = CameraCall<ExportLock::Data>(id, [&](CCameraBase &camera) -> ORQErrorCode {
            if (!reader) {
                reader = camera.ReaderOf(FrameKind::Video);
                first = &camera;
            } else if (first != &camera) {
                return CameraClosed;  // closed (and opened again) while the read gave way
            }
            int64_t delivered = 0;
            std::atomic<int32_t> &waiting = Locks(id).DataCallsWaiting;
            const CCameraBase::FrameRead read = camera.ReadFrame(*reader, buffer, bufferSize, left, &delivered,
                                                                 [&waiting] { return waiting.load() > 0; });
            gaveWay = read == CCameraBase::FrameRead::GaveWay;
            if (read == CCameraBase::FrameRead::Delivered && onDelivered) onDelivered(camera, delivered);
            return Answer(read, id);
        });
        if (!gaveWay) return rc;
        // The calls that waited take DataLock now; this read queues up behind them.
        while (Locks(id).DataCallsWaiting.load() > 0 && (waitMs < 0 || spent() < waitMs)) platform::SleepMs(1);
        if (waitMs >= 0 && spent() >= waitMs) return Timeout;
    }
}

ORQErrorCode ReadSnapFrame(CCameraBase &camera, int32_t id, unsigned char *buffer, int32_t bufferSize,
                           int64_t *delivered) {
    if (!buffer || bufferSize < camera.Published().format.OutputBytes()) return BufferTooSmall;
    if (camera.iExpStatus != EXP_SUCCESS) return Timeout;
    const CCameraBase::FrameRead read =
        camera.ReadFrame(camera.ReaderOf(FrameKind::Snap), buffer, bufferSize, kSnapFrameWaitMs, delivered);
    // The snap is read (or lost); a capture that started meanwhile keeps its status.
    int32_t success = EXP_SUCCESS;
    camera.iExpStatus.compare_exchange_strong(success, EXP_IDLE);
    return Answer(read, id);
}

}  // namespace orq::api

extern "C" {

ORQ_API ORQErrorCode ORQGetVideoData(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs) {
    return orq::api::NoThrowCall([&] { return orq::api::ReadVideoFrame(id, buffer, bufferSize, waitMs); });
}

ORQ_API ORQErrorCode ORQGetDataAfterExp(int32_t id, unsigned char *buffer, int32_t bufferSize) {
    return CameraCall<ExportLock::Data>(
        id, [&](CCameraBase &camera) { return orq::api::ReadSnapFrame(camera, id, buffer, bufferSize); });
}

ORQ_API ORQErrorCode ORQEnableDarkSubtract(int32_t id, const char *bmpPath) {
    return CameraCall(id, [&](CCameraBase &camera) {
        switch (camera.LoadBMPFromFile(bmpPath)) {
            case CCameraBase::kBmpLoaded: return Success;
            case CCameraBase::kBmpOpenFailed: return FileOpenFailed;
            case CCameraBase::kBmpFormatFault:
            case CCameraBase::kBmpWrongSize: return BadFileFormat;
            default: return OperationFailed;
        }
    });
}

ORQ_API ORQErrorCode ORQDisableDarkSubtract(int32_t id) {
    return CameraCall(id, [](CCameraBase &camera) {
        camera.SetDarkSubtract(false);
        return Success;
    });
}

ORQ_API ORQErrorCode ORQGetID(int32_t id, ORQUserID *userId) {
    return CameraCall(id, [&](CCameraBase &camera) {
        return userId && camera.ReadCameraID(userId->ID) ? Success : OperationFailed;
    });
}

ORQ_API ORQErrorCode ORQSetID(int32_t id, ORQUserID userId) {
    return CameraCall(id, [&](CCameraBase &camera) {
        return camera.WriteCameraID(userId.ID) ? Success : OperationFailed;
    });
}

}  // extern "C"
