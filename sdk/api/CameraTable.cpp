#include "sdk/api/CameraTable.h"

#include "sdk/api/ExportShape.h"
#include "sdk/core/CCameraBase.h"

#include <chrono>
#include <cstring>
#include <mutex>

namespace orq::api {

std::atomic<CCameraBase *> CameraObjects[kMaxCameras];
std::atomic<bool> Closing[kMaxCameras];

namespace {

CameraLocks g_locks[kMaxCameras];

// IDPaths: the text is guarded by a small lock of its own; the bound flag is read without it.
std::mutex g_pathMutex;
char g_paths[kMaxCameras][kPathChars];
std::atomic<bool> g_bound[kMaxCameras];

bool InRange(int32_t id) { return static_cast<uint32_t>(id) < static_cast<uint32_t>(kMaxCameras); }

}  // namespace

CameraLocks &Locks(int32_t id) { return g_locks[id]; }

std::optional<ReadGate::Ticket> ReadGate::Enter(int32_t waitMs) {
    std::unique_lock lock(mutex_);
    // Taken before the wait: a stop made while the read waits for an init ends it.
    const Ticket ticket{.videoStops = videoStops_.load(), .inits = inits_.load(), .closes = closes_.load()};
    const auto noReset = [this] { return resets_ == 0; };
    if (noReset()) return ticket;
    ++heldBack_;
    bool ended = true;
    if (waitMs < 0)
        resetEnded_.wait(lock, noReset);
    else
        ended = resetEnded_.wait_for(lock, std::chrono::milliseconds(waitMs), noReset);
    --heldBack_;
    if (!ended) return std::nullopt;
    return ticket;
}

void ReadGate::BeginReset(bool close) {
    std::lock_guard lock(mutex_);
    ++resets_;
    (close ? closes_ : inits_).fetch_add(1);
}

void ReadGate::EndReset() {
    {
        std::lock_guard lock(mutex_);
        --resets_;
    }
    resetEnded_.notify_all();
}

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
