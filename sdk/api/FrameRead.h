// The work of the exported frame reads, shared by the plain reads and their GPS forms. Both take
// the camera ID's DataLock only to take a frame, wait on the ID's ReadGate holding no lock, and
// answer Success exactly when a frame was delivered.
#pragma once

#include <cstdint>
#include <functional>

#include "ORQCamera.h"

class CCameraBase;

namespace orq::api {

// A snap frame is waited for at most this long: the capture thread has already reported it in the
// ring, and the wait ends at once when it can come no more.
inline constexpr int32_t kSnapFrameWaitMs = 10000;

// A video read on the camera of id. BufferTooSmall for a null buffer or one shorter than the image
// of the settings the camera has published; else a frame within waitMs (-1: no limit, 0: only one
// that is ready) gives Success, none Timeout; CameraClosed when the ID has no camera or its close
// ended the read. A read begun while no video runs waits for video to start. A video stop, an init
// or a close ends every read begun before it at once, wherever the read is (its ReadGate ticket);
// one begun while an init or a close is under way waits for it to end. onDelivered (if given) runs
// under DataLock with the camera and the image's bytes once a frame was delivered.
ORQErrorCode ReadVideoFrame(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs,
                            const std::function<void(CCameraBase &, int64_t)> &onDelivered = {});

// The snap read of the camera of id. BufferTooSmall as above; Timeout unless the exposure status
// is EXP_SUCCESS. With success the frame is fetched and the status set to EXP_IDLE whether or not
// the fetch worked (unless a capture started meanwhile); Success when it did, else Timeout. A stop,
// a new capture, a readout change or an init ends the read at once (Timeout), a close too
// (CameraClosed), unless it has taken its frame already; the caller's buffer is written only with
// Success. onDelivered as for the video read.
ORQErrorCode ReadSnapFrame(int32_t id, unsigned char *buffer, int32_t bufferSize,
                           const std::function<void(CCameraBase &, int64_t)> &onDelivered = {});

}  // namespace orq::api
