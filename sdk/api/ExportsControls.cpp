// Exports of camera properties and controls.
#include <mutex>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/api/Enumeration.h"
#include "sdk/api/ExportShape.h"
#include "sdk/api/ExportsCamera.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/Log.h"

using orq::LogPrint;
using orq::api::CameraCall;

extern "C" {

// Takes an enumeration index, not a camera ID. A camera that is closed is opened for the record
// and closed again; one that is open stays open and untouched. ApiLock is held only while the
// record is filled.
ORQ_API ORQErrorCode ORQGetCameraProperty(ORQCameraInfo *info, int32_t index) {
    static constexpr char kLabel[] = "ORQGetCameraProperty";
    return orq::api::NoThrowCall([info, index]() -> ORQErrorCode {
        if (index < 0 || index >= orq::api::EnumCount()) return BadIndex;
        LogPrint(-1, kLabel, "ORQGetCameraProperty idx%d >>\n", index);
        const int32_t id = orq::api::FindDevPathIndex(index);
        if (id < 0) return BadIndex;
        if (info) info->CameraID = id;

        // Held to the end, so an open by another thread is neither taken for this one's nor
        // closed by it.
        std::lock_guard<std::recursive_mutex> making(orq::api::OpenCloseLock(id));
        const bool wasOpen = orq::api::CameraObjects[id].load() != nullptr;
        LogPrint(-1, kLabel, "ORQGetCameraProperty => ORQOpenCamera");
        const ORQErrorCode opened = ORQOpenCamera(id);
        {
            orq::platform::LockGuard api(orq::api::Locks(id).ApiLock);
            CCameraBase *camera = orq::api::CameraObjects[id].load();
            if (!camera) return opened;
            camera->FillCameraProperty(info);
        }
        if (!wasOpen) ORQCloseCamera(id);
        LogPrint(-1, kLabel, "ORQGetCameraProperty idx%d <<\n", index);
        return Success;
    });
}

ORQ_API ORQErrorCode ORQGetCameraPropertyByID(int32_t id, ORQCameraInfo *info) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        camera.FillCameraProperty(info);
        if (info) info->CameraID = id;
        return Success;
    });
}

// The list is rebuilt on every call, so it follows the GPS and fan/LED support of the moment.
ORQ_API ORQErrorCode ORQGetNumOfControls(int32_t id, int32_t *count) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        const int32_t n = camera.BuildControlList();
        if (count) *count = n;
        return Success;
    });
}

// Indexes the list of the camera's last ORQGetNumOfControls (empty before the first).
ORQ_API ORQErrorCode ORQGetControlCaps(int32_t id, int32_t index, ORQControlCaps *caps) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        if (!caps || index < 0 || index >= camera.iControlCount) return BadControlType;
        caps->ControlType = camera.iControlList[index];
        return camera.FillControlCaps(caps, caps->ControlType) ? Success : BadControlType;
    });
}

ORQ_API ORQErrorCode ORQGetControlValue(int32_t id, int32_t controlType, int32_t *value, int32_t *isAuto) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        return static_cast<ORQErrorCode>(camera.GetControlValue(controlType, value, isAuto));
    });
}

ORQ_API ORQErrorCode ORQSetControlValue(int32_t id, int32_t controlType, int32_t value, int32_t isAuto) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        LogPrint(-1, "ORQSetControlValue", "set camera ID %d: control %d, val %ld, auto %d\n", id, controlType,
                 static_cast<long>(value), isAuto);
        return static_cast<ORQErrorCode>(camera.SetControlValue(controlType, value, isAuto == 1));
    });
}

}  // extern "C"
