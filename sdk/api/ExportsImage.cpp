// Exports that read frames, switch dark subtraction and read and write the user ID in flash.
// The frame reads hold DataLock instead of ApiLock, so a stop or a control call can run while
// another thread waits for a frame.
#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"
#include "sdk/api/FrameRead.h"
#include "sdk/core/CCameraBase.h"

using orq::api::CameraCall;
using orq::api::ExportLock;

namespace orq::api {

namespace {

// The image size is read once: a region change under ApiLock may change it meanwhile, and the
// frame read must stay within the size the caller's buffer was checked for. A null buffer holds
// no bytes at all. Answers the checked size, or -1 when the buffer is too small.
int32_t CheckedImageBytes(int32_t id, const unsigned char *buffer, int32_t bufferSize) {
    const int32_t bytes = ImageBytes[id].load();
    return buffer && bufferSize >= bytes ? bytes : -1;
}

// A read that got no frame: cut short by the camera's close, or its own time-out.
ORQErrorCode NoFrame(int32_t id) { return Closing[id].load() ? CameraClosed : Timeout; }

}  // namespace

// A readout change while the read waits (a region, type or bin change restarts running video)
// makes whatever the read got suspect: a frame of the new settings taken as one of the old ones,
// or an old frame with part of the new settings. The read notices the change count move, and
// reads again, checked against the new size, for what is left of its wait; its writes stay
// within the size it checked the buffer for meanwhile.
//
// A video read takes frames of video only, never a snap's. A video stop ends a read that waits
// with Timeout (also one without a time-out), and while no video runs a read waits for nothing:
// it hands out a video frame still in the ring, else answers Timeout at once. So a live view
// whose read comes just after the stop ends at once rather than after its whole wait.
ORQErrorCode ReadVideoFrame(CCameraBase &camera, int32_t id, unsigned char *buffer, int32_t bufferSize,
                            int32_t waitMs) {
    const uint32_t start = platform::GetTickCount32();
    const RingReader reader = camera.ReaderOf(FrameKind::Video);
    for (int32_t left = waitMs;;) {
        const uint32_t epoch = camera.ReadoutEpoch();
        const int32_t bytes = CheckedImageBytes(id, buffer, bufferSize);
        if (bytes < 0) return BufferTooSmall;
        const bool got = camera.GetImageFor(reader, buffer, bytes, left);
        const uint32_t after = camera.ReadoutEpoch();
        if (after == epoch && epoch % 2 == 0) return got ? Success : NoFrame(id);
        if (Closing[id].load()) return CameraClosed;
        if (waitMs >= 0) {
            const int64_t spent = platform::GetTickCount32() - start;
            if (spent >= waitMs) return Timeout;
            left = static_cast<int32_t>(waitMs - spent);
        }
        // A change still being applied: the ring has nothing of the new settings yet.
        if (after % 2 != 0) platform::SleepMs(1);
    }
}

ORQErrorCode ReadSnapFrame(CCameraBase &camera, int32_t id, unsigned char *buffer, int32_t bufferSize) {
    const int32_t bytes = CheckedImageBytes(id, buffer, bufferSize);
    if (bytes < 0) return BufferTooSmall;
    if (camera.iExpStatus != EXP_SUCCESS) return Timeout;
    const bool delivered = camera.GetImageFor(camera.ReaderOf(FrameKind::Snap), buffer, bytes, kSnapFrameWaitMs);
    camera.iExpStatus = EXP_IDLE;
    return delivered ? Success : NoFrame(id);
}

}  // namespace orq::api

extern "C" {

ORQ_API ORQErrorCode ORQGetVideoData(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs) {
    return CameraCall<ExportLock::Data>(id, [&](CCameraBase &camera) {
        return orq::api::ReadVideoFrame(camera, id, buffer, bufferSize, waitMs);
    });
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
