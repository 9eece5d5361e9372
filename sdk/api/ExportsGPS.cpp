// Exports of GPS time stamps: the frame reads with the GPS record of their frame hold DataLock.
// A GPS record is decoded only after a frame was delivered; its failures are logged, never
// reported in place of the frame read's own result. Null GPS out-arguments are not written.
#include <algorithm>
#include <cstdint>

#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"
#include "sdk/core/CCameraBase.h"

using orq::api::CameraCall;
using orq::api::ExportLock;

namespace {

// How long a snap read waits for its frame once the exposure has succeeded.
constexpr int32_t kSnapFrameWaitMs = 10000;

// The frame reads of ORQGetVideoData and ORQGetDataAfterExp, as the GPS forms need them.
ORQErrorCode ReadVideoFrame(int32_t id, CCameraBase &camera, unsigned char *buffer, int32_t bufferSize,
                            int32_t waitMs) {
    const int32_t bytes = orq::api::ImageBytes[id].load();
    if (!buffer || bufferSize < bytes) return BufferTooSmall;
    return camera.GetImage(buffer, bytes, waitMs) ? Success : Timeout;
}

ORQErrorCode ReadSnapFrame(int32_t id, CCameraBase &camera, unsigned char *buffer, int32_t bufferSize) {
    const int32_t bytes = orq::api::ImageBytes[id].load();
    if (!buffer || bufferSize < bytes) return BufferTooSmall;
    if (camera.iExpStatus.load() != EXP_SUCCESS) return Timeout;
    const bool delivered = camera.GetImage(buffer, bytes, kSnapFrameWaitMs);
    camera.iExpStatus = EXP_IDLE;
    return delivered ? Success : Timeout;
}

// Decodes the record of the frame just delivered into buffer; the record never extends past the
// caller's buffer nor past the image.
void AttachGPS(int32_t id, CCameraBase &camera, const unsigned char *buffer, int32_t bufferSize, ORQGPSData *gps) {
    if (!gps) return;
    const int64_t bytes = std::min<int64_t>(bufferSize, orq::api::ImageBytes[id].load());
    camera.ParseGPSData(buffer, bytes, gps);
}

}  // namespace

extern "C" {

ORQ_API ORQErrorCode ORQGetVideoDataGPS(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs,
                                        ORQGPSData *gps) {
    return CameraCall<ExportLock::Data>(id, [&](CCameraBase &camera) {
        const ORQErrorCode rc = ReadVideoFrame(id, camera, buffer, bufferSize, waitMs);
        if (rc == Success) AttachGPS(id, camera, buffer, bufferSize, gps);
        return rc;
    });
}

ORQ_API ORQErrorCode ORQGetDataAfterExpGPS(int32_t id, unsigned char *buffer, int32_t bufferSize, ORQGPSData *gps) {
    return CameraCall<ExportLock::Data>(id, [&](CCameraBase &camera) {
        const ORQErrorCode rc = ReadSnapFrame(id, camera, buffer, bufferSize);
        if (rc == Success) AttachGPS(id, camera, buffer, bufferSize, gps);
        return rc;
    });
}

ORQ_API ORQErrorCode ORQGPSGetData(int32_t id, ORQGPSData *startLine, ORQGPSData *endLine) {
    return CameraCall(id, [&](CCameraBase &camera) {
        return static_cast<ORQErrorCode>(camera.GPSGetData(startLine, endLine));
    });
}

}  // extern "C"
