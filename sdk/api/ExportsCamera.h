// What the camera exports offer to the rest of the library.
#pragma once

#include <cstdint>
#include <mutex>

#include "ORQCamera.h"

class CCameraBase;

namespace orq::api {

// Hands enumeration the operations it needs on open cameras: a firmware-version read through the
// camera's USB layer, the device path the camera was opened for, and ORQCloseCamera. Done once
// while the library loads; tests that replace the hooks call it again to restore them.
void InstallOpenCameraHooks();

// Serialises the making and destroying of the camera object of one ID: ORQOpenCamera holds it
// throughout, ORQCloseCamera and ORQGetCameraProperty before they take any of the ID's three
// locks. So no ID ever gets two objects, and none is destroyed twice. id must have passed
// CheckCameraID.
std::recursive_mutex &OpenCloseLock(int32_t id);

// ORQStartExposure's and ORQStartVideoCapture's shape: under the ID's ApiLock, the refusal
// (Success: none), then the start. A start that meets the last capture ending waits for its end
// outside the lock, up to CCameraBase::kStartWaitMs in all, and then starts, or answers
// OperationFailed.
ORQErrorCode StartCaptureCall(int32_t id, bool snap, ORQErrorCode (*refusal)(CCameraBase &));

}  // namespace orq::api
