// Exports that read frames, switch dark subtraction and read and write the user ID in flash.
// The frame reads take DataLock instead of ApiLock, and only to take a frame, so a stop, a control
// call or another read runs while a thread waits for a frame.
#include <algorithm>
#include <optional>

#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"
#include "sdk/api/FrameRead.h"
#include "sdk/core/CCameraBase.h"

using orq::api::CameraCall;
using orq::api::ExportLock;

namespace orq::api {

namespace {

// The answer of a read that a stop, an init or a close ended.
ORQErrorCode Ended(ReadGate::Standing standing) {
    return standing == ReadGate::Standing::Closed ? CameraClosed : Timeout;
}

// A read of one frame of its kind. It takes its ticket when it enters (waiting there for an init
// or a close under way), then looks under DataLock for a frame in the ring and, while there is
// none (or, for a family that checks a frame by the next one, no next one yet), waits on the ID's
// gate holding no lock, for a change (a frame in, a capture start, a stop, a readout change, an
// init or close) or its time: a read never holds another call up while it waits. Its ticket
// decides when it has ended, and so whether there is anything to wait for.
ORQErrorCode ReadOneFrame(int32_t id, FrameKind kind, unsigned char *buffer, int32_t bufferSize, int32_t waitMs,
                          const std::function<void(CCameraBase &, int64_t)> &onDelivered) {
    if (ORQErrorCode rc = CheckCameraID(id); rc != Success) return rc;
    const uint32_t start = platform::GetTickCount32();
    const auto left = [&] {
        const int64_t spent = platform::GetTickCount32() - start;
        return waitMs < 0 ? waitMs : static_cast<int32_t>(std::max<int64_t>(waitMs - spent, 0));
    };
    ReadGate &gate = Locks(id).Reads;
    const std::optional<ReadGate::Ticket> ticket = gate.Enter(waitMs, kind);
    const struct Leaving {
        ReadGate &gate;
        ~Leaving() { gate.Leave(); }
    } leaving{gate};
    if (!ticket) return CameraObjects[id].load() ? Timeout : CameraClosed;
    const auto standing = [&] { return gate.Of(*ticket, kind); };
    const bool snap = kind == FrameKind::Snap;
    CCameraBase::NextFrameWait next;  // a family's wait for the frame after the one to take
    // The start moves asked for when the read first looks: a video frame of a start they left is
    // no frame for it (CCameraBase::ReadFrame).
    std::optional<uint64_t> startAsk;
    for (;;) {
        // Read before the look: whatever comes after it ends the wait below at once.
        const uint64_t seen = gate.Changes();
        if (const ReadGate::Standing s = standing(); s != ReadGate::Standing::Open) return Ended(s);
        bool waits = false;
        const ORQErrorCode rc = CameraCall<ExportLock::Data>(id, [&](CCameraBase &camera) -> ORQErrorCode {
            if (const ReadGate::Standing s = standing(); s != ReadGate::Standing::Open) return Ended(s);
            if (snap) {
                if (!buffer || bufferSize < camera.Published().format.OutputBytes()) return BufferTooSmall;
                if (camera.iExpStatus != EXP_SUCCESS) return Timeout;
            }
            int64_t delivered = 0;
            if (!startAsk) startAsk = camera.StartAskNeeded();
            const CCameraBase::FrameRead read = camera.ReadFrame(camera.ReaderOf(kind, ticket), buffer, bufferSize,
                                                                 left(), &delivered, &next, *startAsk);
            if (read == CCameraBase::FrameRead::NotReady && (left() != 0 || next.waiting)) {
                waits = true;
                return Timeout;
            }
            // The snap is read (or lost); a capture that started meanwhile keeps its status.
            int32_t success = EXP_SUCCESS;
            if (snap) camera.iExpStatus.compare_exchange_strong(success, EXP_IDLE);
            if (read == CCameraBase::FrameRead::Delivered && onDelivered) onDelivered(camera, delivered);
            switch (read) {
                case CCameraBase::FrameRead::Delivered: return Success;
                case CCameraBase::FrameRead::BufferTooSmall: return BufferTooSmall;
                default: return Timeout;
            }
        });
        if (!waits) return rc;
        // The wait for the next frame may reach past the caller's: the family's own bound.
        gate.Await(seen, next.waiting ? next.LeftMs() : left());
    }
}

}  // namespace

// The image size is that of the settings the camera has published, which a readout change made
// meanwhile replaces (a region, type or bin change restarts running video): the read then drops
// what it had, checks the buffer against the new size and waits, for what is left of its wait, for
// a frame of the new settings (CCameraBase::ReadFrame).
//
// A video read takes frames of video only, never a snap's; a read begun while no video runs waits,
// within its wait, for video to start, so a live view polling between captures makes one call per
// wait.
ORQErrorCode ReadVideoFrame(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs,
                            const std::function<void(CCameraBase &, int64_t)> &onDelivered) {
    return ReadOneFrame(id, FrameKind::Video, buffer, bufferSize, waitMs, onDelivered);
}

// The capture thread reports the snap's success once its frame is in the ring, so the read mostly
// takes it at once; it waits at most kSnapFrameWaitMs, also for an init or a close under way.
ORQErrorCode ReadSnapFrame(int32_t id, unsigned char *buffer, int32_t bufferSize,
                           const std::function<void(CCameraBase &, int64_t)> &onDelivered) {
    return ReadOneFrame(id, FrameKind::Snap, buffer, bufferSize, kSnapFrameWaitMs, onDelivered);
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
