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

// A read that got no frame: cut short by the camera's close, or its own time-out.
ORQErrorCode NoFrame(int32_t id) { return Closing[id].load() ? CameraClosed : Timeout; }

ORQErrorCode Answer(CCameraBase::FrameRead read, int32_t id) {
    switch (read) {
        case CCameraBase::FrameRead::Delivered: return Success;
        case CCameraBase::FrameRead::BufferTooSmall: return BufferTooSmall;
        case CCameraBase::FrameRead::NoFrame: break;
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
// with Timeout (also one without a time-out), and while no video runs a read waits for nothing:
// it hands out a video frame still in the ring, else answers Timeout at once. So a live view
// whose read comes just after the stop ends at once rather than after its whole wait.
ORQErrorCode ReadVideoFrame(CCameraBase &camera, int32_t id, unsigned char *buffer, int32_t bufferSize,
                            int32_t waitMs, int64_t *delivered) {
    const RingReader reader = camera.ReaderOf(FrameKind::Video);
    return Answer(camera.ReadFrame(reader, buffer, bufferSize, waitMs, delivered), id);
}

ORQErrorCode ReadSnapFrame(CCameraBase &camera, int32_t id, unsigned char *buffer, int32_t bufferSize,
                           int64_t *delivered) {
    if (!buffer || bufferSize < camera.Published().format.OutputBytes()) return BufferTooSmall;
    if (camera.iExpStatus != EXP_SUCCESS) return Timeout;
    const CCameraBase::FrameRead read =
        camera.ReadFrame(camera.ReaderOf(FrameKind::Snap), buffer, bufferSize, kSnapFrameWaitMs, delivered);
    camera.iExpStatus = EXP_IDLE;
    return Answer(read, id);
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
