// Process-wide per-camera-ID tables: the camera object, the bound device path, the output image
// size, and the three locks of each ID.
#pragma once

#include <atomic>
#include <cstdint>

#include "ORQCamera.h"
#include "platform/Platform.h"

class CCameraBase;

namespace orq::api {

inline constexpr int32_t kMaxCameras = 256;
inline constexpr int32_t kPathChars = 512;

struct CameraLocks {
    platform::RecursiveLock ApiLock;
    platform::RecursiveLock DataLock;
    platform::RecursiveLock StopLock;
    // Calls waiting to take DataLock through CameraCall: a video read waiting for a frame gives
    // way to them, so an idle live view never holds another thread's read up.
    std::atomic<int32_t> DataCallsWaiting{0};
};

// The camera object of each ID (null while the ID has no open camera).
extern std::atomic<CCameraBase *> CameraObjects[kMaxCameras];
// Set while ORQCloseCamera of the ID waits for the calls under way: a frame read that the close
// cut short answers CameraClosed.
extern std::atomic<bool> Closing[kMaxCameras];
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
