// The work of the exported frame reads, shared by the plain reads and their GPS forms. Both run
// under the camera ID's DataLock and answer Success exactly when a frame was delivered.
#pragma once

#include <cstdint>

#include "ORQCamera.h"

class CCameraBase;

namespace orq::api {

// A snap frame is waited for this long: the capture thread has already reported it in the ring.
inline constexpr int32_t kSnapFrameWaitMs = 10000;

// BufferTooSmall for a null buffer or one shorter than the image of the settings the camera
// has published; else a frame within waitMs (-1: no limit, 0: only one that is ready) gives
// Success, none Timeout; CameraClosed when the ID's close cut the wait short. *delivered (if
// given) gets the bytes of the image delivered.
ORQErrorCode ReadVideoFrame(CCameraBase &camera, int32_t id, unsigned char *buffer, int32_t bufferSize,
                            int32_t waitMs, int64_t *delivered = nullptr);

// BufferTooSmall as above; Timeout unless the exposure status is EXP_SUCCESS. With success the
// frame is fetched and the status set to EXP_IDLE whether or not the fetch worked; Success when
// it did, else Timeout (CameraClosed when the ID's close cut it short).
ORQErrorCode ReadSnapFrame(CCameraBase &camera, int32_t id, unsigned char *buffer, int32_t bufferSize,
                           int64_t *delivered = nullptr);

}  // namespace orq::api
