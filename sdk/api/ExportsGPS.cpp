// Exports of GPS time stamps: the frame reads with the GPS record of their frame hold DataLock.
#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"

using orq::api::CameraCall;
using orq::api::ExportLock;
using orq::api::WorkNotBuilt;

extern "C" {

ORQ_API ORQErrorCode ORQGetVideoDataGPS(int32_t id, unsigned char * /*buffer*/, int32_t /*bufferSize*/,
                                        int32_t /*waitMs*/, ORQGPSData * /*gps*/) {
    return CameraCall<ExportLock::Data>(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetDataAfterExpGPS(int32_t id, unsigned char * /*buffer*/, int32_t /*bufferSize*/,
                                           ORQGPSData * /*gps*/) {
    return CameraCall<ExportLock::Data>(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGPSGetData(int32_t id, ORQGPSData * /*startLine*/, ORQGPSData * /*endLine*/) {
    return CameraCall(id, WorkNotBuilt);
}

}  // extern "C"
