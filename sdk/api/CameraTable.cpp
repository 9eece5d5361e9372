/*
 * Keeps the process-wide state of each camera ID: object pointer, locks, and bound path with its
 * flag. Binding and unbinding change text and flag together under g_pathMutex, while IsBound reads
 * the flag alone. The last two functions let the CameraCall template work with a merely
 * forward-declared camera class.
 */
#include "sdk/api/CameraTable.h"

#include "sdk/api/ExportShape.h"
#include "sdk/core/CCameraBase.h"

#include <cstring>
#include <mutex>

namespace orq::api {

std::atomic<CCameraBase *> CameraObjects[kMaxCameras];

namespace {

CameraLocks g_locks[kMaxCameras];

// IDPaths: the text is guarded by a small lock of its own; the bound flag is read without it.
std::mutex g_pathMutex;
char g_paths[kMaxCameras][kPathChars];
std::atomic<bool> g_bound[kMaxCameras];

// A negative id wraps to a huge unsigned value, so -1 fails just as 256 does.
bool InRange(int32_t id) { return static_cast<uint32_t>(id) < static_cast<uint32_t>(kMaxCameras); }

}  // namespace

CameraLocks &Locks(int32_t id) { return g_locks[id]; }

void GetIDPath(int32_t id, char (&out)[kPathChars]) {
    out[0] = '\0';
    if (!InRange(id)) return;
    std::lock_guard<std::mutex> lk(g_pathMutex);
    std::memcpy(out, g_paths[id], kPathChars);
}

bool IsBound(int32_t id) { return InRange(id) && g_bound[id].load(); }

void BindIDPath(int32_t id, const char *path) {
    if (!InRange(id)) return;
    std::lock_guard<std::mutex> lk(g_pathMutex);
    std::strncpy(g_paths[id], path ? path : "", kPathChars - 1);
    g_paths[id][kPathChars - 1] = '\0';
    // A null or empty path leaves the ID unbound.
    g_bound[id].store(g_paths[id][0] != '\0');
}

void UnbindID(int32_t id) {
    if (!InRange(id)) return;
    std::lock_guard<std::mutex> lk(g_pathMutex);
    g_paths[id][0] = '\0';
    g_bound[id].store(false);
}

ORQErrorCode CheckCameraID(int32_t id) { return IsBound(id) ? Success : BadCameraID; }

void JoinEndedCapture(CCameraBase &camera) { camera.JoinEndedCapture(); }

void PublishStoredFormat(CCameraBase &camera) { camera.PublishFormat(false); }

}  // namespace orq::api
