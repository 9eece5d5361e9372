// Exports of camera properties and controls.
#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"

using orq::api::CameraCall;
using orq::api::WorkNotBuilt;

namespace {

// Number of devices found by the last enumeration.
int32_t EnumeratedCount() { return 0; }

}  // namespace

extern "C" {

// Takes an enumeration index, not a camera ID; ApiLock only while the record is filled.
ORQ_API ORQErrorCode ORQGetCameraProperty(ORQCameraInfo * /*info*/, int32_t index) {
    return orq::api::NoThrowCall([index]() -> ORQErrorCode {
        if (index < 0 || index >= EnumeratedCount()) return BadIndex;
        return OperationFailed;
    });
}

ORQ_API ORQErrorCode ORQGetCameraPropertyByID(int32_t id, ORQCameraInfo * /*info*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetNumOfControls(int32_t id, int32_t * /*count*/) { return CameraCall(id, WorkNotBuilt); }

ORQ_API ORQErrorCode ORQGetControlCaps(int32_t id, int32_t /*index*/, ORQControlCaps * /*caps*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQGetControlValue(int32_t id, int32_t /*controlType*/, int32_t * /*value*/,
                                        int32_t * /*isAuto*/) {
    return CameraCall(id, WorkNotBuilt);
}

ORQ_API ORQErrorCode ORQSetControlValue(int32_t id, int32_t /*controlType*/, int32_t /*value*/,
                                        int32_t /*isAuto*/) {
    return CameraCall(id, WorkNotBuilt);
}

}  // extern "C"
