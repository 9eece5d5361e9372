// Exports that open, initialise and close a camera, set and read its region and start position,
// start and stop capture, and read its status, identity and gain presets, and switch the log.
#include <mutex>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/api/ExportShape.h"
#include "sdk/core/Log.h"

using orq::LogPrint;
using orq::api::CameraCall;
using orq::api::ExportLock;
using orq::api::WorkNotBuilt;

extern "C" {

// No lock: opening runs outside the ID's locks, as enumeration does.
ORQ_API ORQErrorCode ORQOpenCamera(int32_t id) {
    LogPrint(-1, "ORQOpenCamera", "camera ID:%d >>\n", id);
    if (ORQErrorCode rc = orq::api::CheckCameraID(id); rc != Success) return rc;
    if (orq::api::CameraObjects[id].load()) {
        LogPrint(-1, "ORQOpenCamera", "camera of ID%d is already opened\n", id);
        return Success;
    }
    // Without enumerated devices the ID's path is among none of them.
    return BadCameraID;
}

ORQ_API ORQErrorCode ORQInitCamera(int32_t id) {
    LogPrint(-1, "ORQInitCamera", "camera ID:%d >>\n", id);
    return CameraCall(id, WorkNotBuilt);
}

// Takes no lock when the ID has no object; else ApiLock, DataLock and StopLock in that order, which
// waits for every frame read, stop and other call on the ID to end.
ORQ_API ORQErrorCode ORQCloseCamera(int32_t id) {
    LogPrint(-1, "ORQCloseCamera", "camera ID:%d >>\n", id);
    if (ORQErrorCode rc = orq::api::CheckCameraID(id); rc != Success) return rc;
    if (!orq::api::CameraObjects[id].load()) return Success;
    return orq::api::NoThrowCall([id]() -> ORQErrorCode {
        orq::api::CameraLocks &locks = orq::api::Locks(id);
        std::unique_lock api(locks.ApiLock);
        std::unique_lock data(locks.DataLock);
        std::unique_lock stop(locks.StopLock);
        if (orq::api::CameraObjects[id].load()) {
            // Read again under the locks: a close that ran while this one waited has taken the
            // object already, so none is destroyed twice. CloseCamera and the destruction of the
            // object come with the camera class, which no ID has an object of before.
        }
        LogPrint(-1, "ORQCloseCamera", "->\n");
        api.unlock();
        data.unlock();
        stop.unlock();
        LogPrint(-1, "ORQCloseCamera", "<-\n");
        return Success;
    });
}

ORQ_API ORQErrorCode ORQSetROIFormat(int32_t id, int32_t /*width*/, int32_t /*height*/, int32_t /*bin*/,
                                     int32_t /*imageType*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetROIFormat(int32_t id, int32_t * /*width*/, int32_t * /*height*/, int32_t * /*bin*/,
                                     int32_t * /*imageType*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQSetStartPos(int32_t id, int32_t /*startX*/, int32_t /*startY*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetStartPos(int32_t id, int32_t * /*startX*/, int32_t * /*startY*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetDroppedFrames(int32_t id, int32_t * /*dropped*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQStartVideoCapture(int32_t id) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQStopVideoCapture(int32_t id) { return CameraCall<ExportLock::Stop>(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQStartExposure(int32_t id, int32_t /*unused*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQStopExposure(int32_t id) { return CameraCall<ExportLock::Stop>(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQGetExpStatus(int32_t id, int32_t * /*status*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQGetSerialNumber(int32_t id, ORQSerialNumber * /*serial*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetGainOffset(int32_t id, int32_t * /*offsetHighestDR*/, int32_t * /*offsetUnityGain*/,
                                      int32_t * /*gainLowestRN*/, int32_t * /*offsetLowestRN*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetLMHGainOffset(int32_t id, int32_t * /*lowGain*/, int32_t * /*medGain*/,
                                         int32_t * /*highGain*/, int32_t * /*highOffset*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQEnableDebugLog(int32_t id, int32_t /*enable*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQGetDebugLogIsEnabled(int32_t id, int32_t * /*enabled*/) {
    return CameraCall(id, WorkNotBuilt);
}

}  // extern "C"
