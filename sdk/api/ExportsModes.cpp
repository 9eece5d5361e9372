// Exports of camera modes, triggers and guide pulses.
#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"

using orq::api::CameraCall;
using orq::api::WorkNotBuilt;

extern "C" {

ORQ_API ORQErrorCode ORQGetCameraSupportMode(int32_t id, int32_t * /*modes*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetCameraMode(int32_t id, int32_t * /*mode*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQSetCameraMode(int32_t id, int32_t /*mode*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQSendSoftTrigger(int32_t id, int32_t /*start*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQSetTriggerOutputIOConf(int32_t id, int32_t /*pin*/, int32_t /*pinHigh*/, int32_t /*delay*/,
                                               int32_t /*duration*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetTriggerOutputIOConf(int32_t id, int32_t /*pin*/, int32_t * /*pinHigh*/,
                                               int32_t * /*delay*/, int32_t * /*duration*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQPulseGuideOn(int32_t id, int32_t /*direction*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQPulseGuideOff(int32_t id, int32_t /*direction*/) { return CameraCall(id, WorkNotBuilt); }

}  // extern "C"
