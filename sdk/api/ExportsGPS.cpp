// Exports of GPS time stamps: the frame reads with the GPS record of their frame hold DataLock.
// A GPS record is decoded only after a frame was delivered; its failures are logged, never
// reported in place of the frame read's own result. Null GPS out-arguments are not written.
#include <algorithm>
#include <cstdint>

#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"
#include "sdk/api/FrameRead.h"
#include "sdk/core/CCameraBase.h"

using orq::api::CameraCall;
using orq::api::ExportLock;

namespace {

// Decodes the record of the frame just delivered (imageBytes long) into buffer; the record never
// extends past the caller's buffer nor past the image.
void AttachGPS(CCameraBase &camera, const unsigned char *buffer, int32_t bufferSize, int64_t imageBytes,
               ORQGPSData *gps) {
    if (!gps) return;
    camera.ParseGPSData(buffer, std::min<int64_t>(bufferSize, imageBytes), gps);
}

}  // namespace

extern "C" {

ORQ_API ORQErrorCode ORQGetVideoDataGPS(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs,
                                        ORQGPSData *gps) {
    return orq::api::NoThrowCall([&] {
        return orq::api::ReadVideoFrame(id, buffer, bufferSize, waitMs, [&](CCameraBase &camera, int64_t delivered) {
            AttachGPS(camera, buffer, bufferSize, delivered, gps);
        });
    });
}

ORQ_API ORQErrorCode ORQGetDataAfterExpGPS(int32_t id, unsigned char *buffer, int32_t bufferSize, ORQGPSData *gps) {
    return orq::api::NoThrowCall([&] {
        return orq::api::ReadSnapFrame(id, buffer, bufferSize, [&](CCameraBase &camera, int64_t delivered) {
            AttachGPS(camera, buffer, bufferSize, delivered, gps);
        });
    });
}

ORQ_API ORQErrorCode ORQGPSGetData(int32_t id, ORQGPSData *startLine, ORQGPSData *endLine) {
    return CameraCall(id, [&](CCameraBase &camera) {
        return static_cast<ORQErrorCode>(camera.GPSGetData(startLine, endLine));
    });
}

}  // extern "C"
