// Process-wide per-camera-ID tables: the camera object, the bound device path, the output image
// size, and the three locks of each ID.
#pragma once

#include <atomic>
#include <cstdint>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/core/ReadGate.h"

class CCameraBase;

namespace orq::api {

inline constexpr int32_t kMaxCameras = 256;
inline constexpr int32_t kPathChars = 512;

// The frame reads of an ID: their tickets and the signal they wait on (sdk/core/ReadGate.h).
using orq::ReadGate;

struct CameraLocks {
    platform::RecursiveLock ApiLock;
    platform::RecursiveLock DataLock;
    platform::RecursiveLock StopLock;
    // Lives as long as the process: a read waits on it holding no lock, also while a close
    // destroys the ID's camera.
    ReadGate Reads;
};

// The camera object of each ID (null while the ID has no open camera).
extern std::atomic<CCameraBase *> CameraObjects[kMaxCameras];
// The three locks of an ID, created at load; id must have passed CheckCameraID.
CameraLocks &Locks(int32_t id);

// The identity path bound to an ID ("" while unbound). Written only by enumeration's binding.
void GetIDPath(int32_t id, char (&out)[kPathChars]);
bool IsBound(int32_t id);
void BindIDPath(int32_t id, const char *path);
void UnbindID(int32_t id);

// BadCameraID when id, as unsigned, is above 255 or unbound; otherwise Success. Takes no lock.
ORQErrorCode CheckCameraID(int32_t id);

}  // namespace orq::api
