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

// The answer of a read that a stop, an init or a close ended.
ORQErrorCode Ended(ReadGate::Standing standing) {
    return standing == ReadGate::Standing::Closed ? CameraClosed : Timeout;
}

}  // namespace

// The image size is that of the settings the camera has published, which a readout change made
// meanwhile replaces (a region, type or bin change restarts running video): the read then drops
// what it had, checks the buffer against the new size and waits, for what is left of its wait, for
// a frame of the new settings (CCameraBase::ReadFrame).
//
// A video read takes frames of video only, never a snap's. A video stop, an init or a close ends
// a read begun before it with Timeout (CameraClosed for the close), also one without a time-out
// and one still queued for DataLock; a read begun while no video runs waits, within its wait, for
// video to start, so a live view polling between captures makes one call per wait. It holds
// DataLock through that wait only while no other call waits for it: a snap read, a read on
// another thread or a close gets in within a few milliseconds.
ORQErrorCode ReadVideoFrame(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs,
                            const std::function<void(CCameraBase &, int64_t)> &onDelivered) {
    if (ORQErrorCode rc = CheckCameraID(id); rc != Success) return rc;
    const uint32_t start = platform::GetTickCount32();
    const auto spent = [start] { return static_cast<int64_t>(platform::GetTickCount32() - start); };
    const auto left = [&] {
        return waitMs < 0 ? waitMs : static_cast<int32_t>(std::max<int64_t>(waitMs - spent(), 0));
    };
    CameraLocks &locks = Locks(id);
    // The read's ticket, taken before it queues for DataLock (after an init or a close under way).
    const std::optional<ReadGate::Ticket> ticket = locks.Reads.Enter(waitMs);
    if (!ticket) return NoFrame(id);
    const auto standing = [&] { return locks.Reads.VideoRead(*ticket); };
    // The ring's reader, taken when the read first holds DataLock.
    std::optional<RingReader> reader;
    for (;;) {
        bool gaveWay = false;
        const ORQErrorCode rc = CameraCall<ExportLock::Data>(id, [&](CCameraBase &camera) -> ORQErrorCode {
            if (const ReadGate::Standing s = standing(); s != ReadGate::Standing::Open) return Ended(s);
            if (!reader) reader = camera.ReaderOf(FrameKind::Video);
            int64_t delivered = 0;
            // Also the way out of the ring's wait for a stop that came before the reader was taken.
            const auto giveWay = [&] {
                return locks.DataCallsWaiting.load() > 0 || standing() != ReadGate::Standing::Open;
            };
            const CCameraBase::FrameRead read = camera.ReadFrame(*reader, buffer, bufferSize, left(), &delivered, giveWay);
            gaveWay = read == CCameraBase::FrameRead::GaveWay;
            if (read == CCameraBase::FrameRead::Delivered && onDelivered) onDelivered(camera, delivered);
            return Answer(read, id);
        });
        if (!gaveWay) return rc;
        // The calls that waited take DataLock now; this read queues up behind them.
        while (locks.DataCallsWaiting.load() > 0 && standing() == ReadGate::Standing::Open &&
               (waitMs < 0 || spent() < waitMs))
            platform::SleepMs(1);
        if (const ReadGate::Standing s = standing(); s != ReadGate::Standing::Open) return Ended(s);
        if (waitMs >= 0 && spent() >= waitMs) return Timeout;
    }
}

// A snap read begun while an init or a close is under way waits for it as a video read does, for
// at most its frame's wait.
ORQErrorCode ReadSnapFrame(int32_t id, unsigned char *buffer, int32_t bufferSize,
                           const std::function<void(CCameraBase &, int64_t)> &onDelivered) {
    if (ORQErrorCode rc = CheckCameraID(id); rc != Success) return rc;
    ReadGate &gate = Locks(id).Reads;
    const std::optional<ReadGate::Ticket> ticket = gate.Enter(kSnapFrameWaitMs);
    if (!ticket) return NoFrame(id);
    return CameraCall<ExportLock::Data>(id, [&](CCameraBase &camera) -> ORQErrorCode {
        if (const ReadGate::Standing s = gate.Read(*ticket); s != ReadGate::Standing::Open) return Ended(s);
        if (!buffer || bufferSize < camera.Published().format.OutputBytes()) return BufferTooSmall;
        if (camera.iExpStatus != EXP_SUCCESS) return Timeout;
        int64_t delivered = 0;
        const CCameraBase::FrameRead read = camera.ReadFrame(camera.ReaderOf(FrameKind::Snap), buffer, bufferSize,
                                                             kSnapFrameWaitMs, &delivered);
        // The snap is read (or lost); a capture that started meanwhile keeps its status.
        int32_t success = EXP_SUCCESS;
        camera.iExpStatus.compare_exchange_strong(success, EXP_IDLE);
        if (read == CCameraBase::FrameRead::Delivered && onDelivered) onDelivered(camera, delivered);
        return Answer(read, id);
    });
}

}  // namespace orq::api

extern "C" {

ORQ_API ORQErrorCode ORQGetVideoData(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs) {
    return orq::api::NoThrowCall([&] { return orq::api::ReadVideoFrame(id, buffer, bufferSize, waitMs); });
}

ORQ_API ORQErrorCode ORQGetDataAfterExp(int32_t id, unsigned char *buffer, int32_t bufferSize) {
    return orq::api::NoThrowCall([&] { return orq::api::ReadSnapFrame(id, buffer, bufferSize); });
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
