// Placeholder capture thread body until the timed capture engine lands: ends at once, failing a
// snap, so a capture started before then never hangs.
#include "sdk/models/timed/TimedCamera.h"

namespace orq::timed {

void TimedWorkingFunc(std::atomic<bool> *, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    cam->iDroppedFrames = 0;
    cam->iSnapStatus = EXP_FAILED;
    cam->iExpStatus = EXP_FAILED;
}

}  // namespace orq::timed
