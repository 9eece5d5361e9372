// The common shape of every exported function that takes a camera ID:
//   1. CheckCameraID; a failure is returned unchanged, before any lock;
//   2. the function's lock (ApiLock, or DataLock for the frame reads, StopLock for the capture
//      stops), held by a scope guard to the end of the call;
//   3. CameraClosed when the ID has no camera object;
//   4. the work, whose answer is the result.
// No exception leaves the frame: one that escapes the work answers OperationFailed.
//
//   ORQ_API ORQErrorCode ORQGetDroppedFrames(int32_t id, int32_t *dropped) {
//       return orq::api::CameraCall(id, [&](CCameraBase &camera) { ...; return Success; });
//   }
#pragma once

#include <cstdint>
#include <mutex>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"

namespace orq::api {

// Which of the ID's three locks a function holds.
enum class ExportLock { Api, Data, Stop };

inline platform::RecursiveLock &LockOf(int32_t id, ExportLock which) {
    CameraLocks &locks = Locks(id);
    switch (which) {
        case ExportLock::Data: return locks.DataLock;
        case ExportLock::Stop: return locks.StopLock;
        case ExportLock::Api: break;
    }
    return locks.ApiLock;
}

// Runs fn and answers its result; an exception from it answers OperationFailed.
template <class Fn>
ORQErrorCode NoThrowCall(Fn &&fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return OperationFailed;
    }
}

// Joins the camera's capture thread when it has ended by itself; never waits for a running one.
void JoinEndedCapture(CCameraBase &camera);

// Publishes what the camera's settings call stored to the frame reads, whole.
void PublishStoredFormat(CCameraBase &camera);

// The common shape around work, a callable taking the camera object (CCameraBase &) and answering
// an ORQErrorCode.
template <ExportLock Lock = ExportLock::Api, class Work>
ORQErrorCode CameraCall(int32_t id, Work &&work) noexcept {
    if (ORQErrorCode rc = CheckCameraID(id); rc != Success) return rc;
    return NoThrowCall([&]() -> ORQErrorCode {
        platform::LockGuard guard(LockOf(id, Lock));
        CCameraBase *camera = CameraObjects[id].load();
        if (!camera) return CameraClosed;
        // Before and after: a capture thread that ended by itself before the call, or during it
        // (a status read that sees the snap over), is joined before the caller goes on.
        JoinEndedCapture(*camera);
        const ORQErrorCode rc = work(*camera);
        JoinEndedCapture(*camera);
        // What the call stored reaches the frame reads whole, now that it has ended.
        if constexpr (Lock == ExportLock::Api) PublishStoredFormat(*camera);
        return rc;
    });
}

// The work of an export whose camera operations are not built yet: reached only with a camera
// object, which no ID has until the camera class exists.
inline ORQErrorCode WorkNotBuilt(CCameraBase &) { return OperationFailed; }

}  // namespace orq::api
