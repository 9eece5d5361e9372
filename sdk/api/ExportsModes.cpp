// Exports of camera modes, triggers and guide pulses. Out-arguments that are null are not written.
#include <algorithm>
#include <type_traits>

#include "ORQCamera.h"
#include "sdk/api/ExportShape.h"
#include "sdk/core/CCameraBase.h"

using orq::api::CameraCall;

namespace {

// GetSupportedModes fills a list of this size, and the entry after its last mode is copied out
// too, so a camera may report at most 7 modes.
constexpr int32_t kModeListEntries = 8;

// T is deduced from the pointer alone; type_identity_t keeps value out of deduction, so an
// argument of another arithmetic type converts instead of failing to compile.
template <class T>
void Put(T *out, std::type_identity_t<T> value) {
    if (out) *out = value;
}

}  // namespace

extern "C" {

ORQ_API ORQErrorCode ORQGetCameraSupportMode(int32_t id, int32_t *modes) {
    return CameraCall(id, [&](CCameraBase &camera) {
        int32_t list[kModeListEntries];
        const int n = camera.GetSupportedModes(list);
        // Copies one entry beyond the n modes: with n = 3, entries 0 to 3 are written, so the
        // caller's array needs room for n + 1.
        if (modes) std::copy(list, list + n + 1, modes);
        return Success;
    });
}

ORQ_API ORQErrorCode ORQGetCameraMode(int32_t id, int32_t *mode) {
    return CameraCall(id, [&](CCameraBase &camera) {
        const int32_t m = camera.iCameraMode.load();
        // A stored value outside TrigA1 to TrigB3 is reported as ModeNormal, so the caller never
        // sees it raw.
        Put(mode, m >= TrigA1 && m <= TrigB3 ? m : static_cast<int32_t>(ModeNormal));
        return Success;
    });
}

ORQ_API ORQErrorCode ORQSetCameraMode(int32_t id, int32_t mode) {
    return CameraCall(id, [&](CCameraBase &camera) { return static_cast<ORQErrorCode>(camera.SetCameraMode(mode)); });
}

ORQ_API ORQErrorCode ORQSendSoftTrigger(int32_t id, int32_t start) {
    return CameraCall(id, [&](CCameraBase &camera) {
        // Only 1 counts as a start; 0, 2 or -1 all pass false.
        return camera.SendSoftTrigger(start == 1) ? Success : OperationFailed;
    });
}

ORQ_API ORQErrorCode ORQSetTriggerOutputIOConf(int32_t id, int32_t pin, int32_t pinHigh, int32_t delay,
                                               int32_t duration) {
    return CameraCall(id, [&](CCameraBase &camera) {
        // Unlike the soft trigger's start, any non-zero pinHigh counts as high here.
        return static_cast<ORQErrorCode>(camera.SetTriggerOutputIOConf(pin, pinHigh != 0, delay, duration));
    });
}

ORQ_API ORQErrorCode ORQGetTriggerOutputIOConf(int32_t id, int32_t pin, int32_t *pinHigh, int32_t *delay,
                                               int32_t *duration) {
    return CameraCall(id, [&](CCameraBase &camera) {
        // pin indexes trigOut below, so this check must come before the access.
        if (pin != TrigOutPin0 && pin != TrigOutPin1) return OperationFailed;
        const TrigOutConf &conf = camera.trigOut[pin];
        Put(pinHigh, conf.bActiveHigh.load() ? 1 : 0);
        Put(delay, conf.iDelay.load());
        Put(duration, conf.iDuration.load());
        return Success;
    });
}

ORQ_API ORQErrorCode ORQPulseGuideOn(int32_t id, int32_t direction) {
    return CameraCall(id, [&](CCameraBase &camera) {
        // Success means that the call reached the camera; nothing about the pulse itself is
        // reported.
        camera.PulseGuideOn(direction);
        return Success;
    });
}

ORQ_API ORQErrorCode ORQPulseGuideOff(int32_t id, int32_t direction) {
    return CameraCall(id, [&](CCameraBase &camera) {
        camera.PulseGuideOff(direction);
        return Success;
    });
}

}  // extern "C"
