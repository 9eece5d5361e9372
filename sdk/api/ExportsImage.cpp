// Exports that read frames, switch dark subtraction and read and write the user ID in flash.
// The frame reads hold DataLock instead of ApiLock, so a stop or a control call can run while
// another thread waits for a frame.
#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"

using orq::api::CameraCall;
using orq::api::ExportLock;
using orq::api::WorkNotBuilt;

extern "C" {

ORQ_API ORQErrorCode ORQGetVideoData(int32_t id, unsigned char * /*buffer*/, int32_t /*bufferSize*/,
                                     int32_t /*waitMs*/) {
    return CameraCall<ExportLock::Data>(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetDataAfterExp(int32_t id, unsigned char * /*buffer*/, int32_t /*bufferSize*/) {
    return CameraCall<ExportLock::Data>(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQEnableDarkSubtract(int32_t id, const char * /*bmpPath*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQDisableDarkSubtract(int32_t id) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQGetID(int32_t id, ORQUserID * /*userId*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQSetID(int32_t id, ORQUserID /*userId*/) { return CameraCall(id, WorkNotBuilt); }

}  // extern "C"
