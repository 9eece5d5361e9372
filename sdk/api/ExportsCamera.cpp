// Exports that open, initialise and close a camera, set and read its region and start position,
// start and stop capture, and read its status, identity and gain presets, and switch the log.
#include "sdk/api/ExportsCamera.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/api/Enumeration.h"
#include "sdk/api/ExportShape.h"
#include "sdk/api/Factory.h"
#include "sdk/api/ImageTypeMap.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/Log.h"
#include "sdk/core/TriggerModes.h"

using orq::LogPrint;
using orq::api::CameraCall;
using orq::api::CameraObjects;
using orq::api::ExportLock;

namespace orq::api {

namespace {

std::recursive_mutex g_openClose[kMaxCameras];

// A test of whether the camera still answers: a missed read must not change its stored version.
bool ReadFirmwareVersion(int32_t id) {
    CCameraBase *camera = CameraObjects[id].load();
    return camera && camera->ProbeFirmwareVer();
}

void DevicePath(int32_t id, char (&out)[kPathChars]) {
    out[0] = '\0';
    if (CCameraBase *camera = CameraObjects[id].load(); camera && camera->szDevPath)
        std::snprintf(out, kPathChars, "%s", camera->szDevPath);
}

struct HookInstaller {
    HookInstaller() { InstallOpenCameraHooks(); }
} g_hookInstaller;

}  // namespace

void InstallOpenCameraHooks() { SetOpenCameraHooks({ReadFirmwareVersion, DevicePath, ORQCloseCamera}); }

std::recursive_mutex &OpenCloseLock(int32_t id) { return g_openClose[id]; }

ORQErrorCode StartCaptureCall(int32_t id, bool snap, ORQErrorCode (*refusal)(CCameraBase &)) {
    // The end of a capture that is ending is waited for holding none of the ID's locks, so that
    // every other call on the camera (a status read, a stop) goes on meanwhile; it is announced
    // on the ID's read gate, which lives as long as the process. A bad ID has no gate.
    if (const ORQErrorCode rc = CheckCameraID(id); rc != Success) return rc;
    const uint32_t began = platform::GetTickCount32();
    for (;;) {
        ReadGate &gate = Locks(id).Reads;
        const uint64_t seen = gate.Changes();
        bool ending = false;
        const ORQErrorCode rc = CameraCall(id, [&](CCameraBase &camera) -> ORQErrorCode {
            if (const ORQErrorCode refused = refusal(camera); refused != Success) return refused;
            const CCameraBase::StartAnswer answer = camera.TryStartCapture(snap);
            ending = answer == CCameraBase::StartAnswer::Ending;
            if (ending && platform::GetTickCount32() - began >= static_cast<uint32_t>(CCameraBase::kStartWaitMs)) {
                camera.LogEndingStart();
                ending = false;
            }
            return answer == CCameraBase::StartAnswer::Started ? Success : OperationFailed;
        });
        if (!ending) return rc;
        const int64_t left = CCameraBase::kStartWaitMs - int64_t{platform::GetTickCount32() - began};
        gate.Await(seen, static_cast<int32_t>(std::max<int64_t>(left, 1)));
    }
}

}  // namespace orq::api

namespace {

template <class T>
void Put(T *out, T value) {
    if (out) *out = value;
}

}  // namespace

extern "C" {

// No per-ID lock: a camera that is being opened has no object that another call could reach.
ORQ_API ORQErrorCode ORQOpenCamera(int32_t id) {
    static constexpr char kLabel[] = "ORQOpenCamera";
    LogPrint(-1, kLabel, "camera ID:%d >>\n", id);
    if (ORQErrorCode rc = orq::api::CheckCameraID(id); rc != Success) return rc;
    return orq::api::NoThrowCall([id]() -> ORQErrorCode {
        std::lock_guard<std::recursive_mutex> making(orq::api::OpenCloseLock(id));
        if (CameraObjects[id].load()) {
            LogPrint(-1, kLabel, "camera of ID%d is already opened\n", id);
            return Success;
        }
        char path[orq::api::kPathChars];
        orq::api::GetIDPath(id, path);
        orq::api::EnumeratedDevice device;
        if (path[0] == '\0' || !orq::api::FindEnumeratedDevice(path, device)) return BadCameraID;

        std::unique_ptr<CCameraBase> camera(orq::api::mallocCameraForPid(device.pid));
        if (!camera) return OperationFailed;
        // Its frames, stops and changes are announced to the reads of its ID.
        camera->SetReadGate(orq::api::Locks(id).Reads);
        std::snprintf(camera->szDevPath, orq::api::kPathChars, "%s", device.path);
        // The object becomes visible to other calls only once its device is open.
        if (!camera->OpenCamera(device.instance)) {
            camera.reset();
            LogPrint(-1, kLabel, "pCamera iCameraID=%d deleted\n", id);
            return OpenFailed;
        }
        camera->PublishFormat(false);
        LogPrint(-1, kLabel, "iPtIndex%d: %s\n", id, device.path);
        LogPrint(-1, kLabel, "pCamera iCameraID=%d is opened\n", id);
        CameraObjects[id].store(camera.release());
        return Success;
    });
}

ORQ_API ORQErrorCode ORQInitCamera(int32_t id) {
    LogPrint(-1, "ORQInitCamera", "camera ID:%d >>\n", id);
    if (ORQErrorCode rc = orq::api::CheckCameraID(id); rc != Success) return rc;
    return orq::api::NoThrowCall([id] {
        // Every read begun before the init ends (Timeout), the one waiting for a frame at once rather
        // than holding the initialisation up for as long as it waits; a read begun from here on, also
        // while the init still waits behind another call, waits for it to end and reads what it set
        // up. The init counts from here, as a close does. An ID with no camera has nothing to
        // initialise: no read on it waits for the call, which answers CameraClosed under ApiLock.
        std::optional<orq::api::ReadGate::Reset> resetting;
        if (CameraObjects[id].load()) resetting.emplace(orq::api::Locks(id).Reads, false);
        return CameraCall(id, [id](CCameraBase &camera) -> ORQErrorCode {
            // Values this build filled in stand in for the camera maker's only on simulated cameras:
            // a class that would send some is not initialised on a real bus, so none is written.
            if (!camera.TakesFilledInData()) {
                const std::string missing = orq::DescribeFilledIn(camera.filledIn);
                if (!missing.empty()) {
                    LogPrint(-1, "ORQInitCamera", "%s on a real bus: this build has no real %s for it, so it is not initialised\n",
                             camera.szModelName, missing.c_str());
                    return OperationFailed;
                }
            }
            // Initialising replaces or rewrites what a frame read works with (the ring, the work
            // buffer, the gamma tables), so it holds DataLock too, taken after ApiLock as the close
            // takes it. No read waits holding it: the reads it ended have let it go.
            orq::platform::LockGuard reads(orq::api::Locks(id).DataLock);
            // The sensor is programmed anew under no capture thread: a running capture stops for the
            // initialisation, as for any change that needs it, and video runs again afterwards (a snap
            // it stops ends as failed).
            const bool restartVideo = camera.StopCaptureForChange();
            // No region counts as set on the sensor programmed anew until the one set below.
            camera.ForgetRegion();
            if (!camera.InitCamera()) return OperationFailed;
            orq::ProgramCameraMode(camera);
            ORQSetROIFormat(id, camera.iMaxWidth, camera.iMaxHeight, 1, RAW8);
            if (restartVideo) camera.ResumeVideo();
            ORQSerialNumber sn{};
            ORQGetSerialNumber(id, &sn);
            char hex[2 * sizeof sn.SN + 1] = {};
            for (size_t i = 0; i < sizeof sn.SN; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sn.SN[i]);
            LogPrint(-1, "ORQInitCamera", "SN:%s\n", hex);
            return Success;
        });
    });
}

// Takes no lock when the ID has no object; else ApiLock, DataLock and StopLock in that order, which
// waits for every frame read, stop and other call on the ID to end. Every frame read begun before
// it answers CameraClosed at once (a read that is taking its frame under DataLock ends first);
// one begun while the close is under way waits for it to end, and finds the camera closed.
ORQ_API ORQErrorCode ORQCloseCamera(int32_t id) {
    static constexpr char kLabel[] = "ORQCloseCamera";
    LogPrint(-1, kLabel, "camera ID:%d >>\n", id);
    if (ORQErrorCode rc = orq::api::CheckCameraID(id); rc != Success) return rc;
    if (!CameraObjects[id].load()) return Success;
    return orq::api::NoThrowCall([id]() -> ORQErrorCode {
        std::lock_guard<std::recursive_mutex> making(orq::api::OpenCloseLock(id));
        orq::api::CameraLocks &locks = orq::api::Locks(id);
        orq::api::ReadGate::Reset closing(locks.Reads, true);
        std::unique_lock api(locks.ApiLock);
        std::unique_lock data(locks.DataLock);
        std::unique_lock stop(locks.StopLock);
        // Taken out under the locks: a close that ran while this one waited has taken the object
        // already, so none is destroyed twice.
        if (std::unique_ptr<CCameraBase> camera{CameraObjects[id].exchange(nullptr)}) {
            camera->CloseCamera();
            // A capture that outlived its device (CloseCamera cannot stop it then) ends here, while
            // the whole object still exists for its thread.
            camera->WorkingThr.Stop();
            camera->TriggerThr.Stop();
            camera.reset();
            LogPrint(-1, kLabel, "pCamera iCameraID=%d deleted\n", id);
        }
        LogPrint(-1, kLabel, "->\n");
        api.unlock();
        data.unlock();
        stop.unlock();
        LogPrint(-1, kLabel, "<-\n");
        return Success;
    });
}

ORQ_API ORQErrorCode ORQSetROIFormat(int32_t id, int32_t width, int32_t height, int32_t bin, int32_t imageType) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        LogPrint(-1, "ORQSetROIFormat", "set camera ID %d: width:%d, height:%d, bin:%d, ImgType:%d\n", id, width,
                 height, bin, imageType);
        orq::api::InternalImageType type;
        if (!orq::api::ToInternalImageType(imageType, type)) return BadImageType;
        // The raw flag only steers the conversion of the frames read (RAW8 and Y8 are one readout);
        // it is taken even when the size is refused, and applies from the next frame handed out.
        camera.bRawOutput = type.rawOutput;
        // The image size must fit the 32-bit buffer lengths of the frame reads.
        if (orq::api::ImageByteSize(type, width, height) > INT32_MAX) return BadSize;
        // Capture programs send their settings again and again: the region that is set, asked for
        // again, leaves a running capture, its ring and a finished snap's frame as they are. The
        // frame reads check and write the size the camera reports (published when the call ends),
        // which a driver may have brought onto its grid from the size asked for.
        const CCameraBase::RegionRequest asked{width, height, bin, type.imgType};
        if (camera.RegionIsSet(asked)) return Success;
        // RAW8, Y8 and RGB24 at the region that is set are one readout: the new type is published
        // when the call ends and converts the frames read from then on, the snap's left too.
        if (camera.SetConversionOnly(asked)) return Success;
        const auto apply = [&] {
            if (!camera.SetResolution(width, height, bin, type.imgType)) return false;
            camera.NoteRegionSet(asked);
            return true;
        };
        return camera.ChangeReadout(apply) ? Success : BadSize;
    });
}

ORQ_API ORQErrorCode ORQGetROIFormat(int32_t id, int32_t *width, int32_t *height, int32_t *bin,
                                     int32_t *imageType) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        Put(width, camera.iWidth.load());
        Put(height, camera.iHeight.load());
        Put(bin, camera.iBin.load());
        Put(imageType, orq::api::ToPublicImageType(camera.iImgType, camera.bRawOutput));
        return Success;
    });
}

// Start positions are given in binned pixels; the drivers take full-resolution ones.
ORQ_API ORQErrorCode ORQSetStartPos(int32_t id, int32_t startX, int32_t startY) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        LogPrint(-1, "ORQSetStartPos", "set camera ID %d: StartPos: (%d,%d)\n", id, startX, startY);
        const int64_t bin = camera.iBin;
        const int64_t x = startX * bin, y = startY * bin;
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return BadStartPos;
        const int32_t fx = static_cast<int32_t>(x), fy = static_cast<int32_t>(y);
        return camera.RequestStart(fx, fy) ? Success : BadStartPos;
    });
}

ORQ_API ORQErrorCode ORQGetStartPos(int32_t id, int32_t *startX, int32_t *startY) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        const int32_t bin = camera.iBin > 0 ? camera.iBin.load() : 1;
        // A move asked for during a capture is reported at once, where the driver will put it.
        const CCameraBase::StartPoint at = camera.StartReported();
        Put(startX, at.x / bin);
        Put(startY, at.y / bin);
        return Success;
    });
}

ORQ_API ORQErrorCode ORQGetDroppedFrames(int32_t id, int32_t *dropped) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        Put(dropped, camera.iDroppedCarried + camera.iDroppedFrames);
        return Success;
    });
}

ORQ_API ORQErrorCode ORQStartVideoCapture(int32_t id) {
    return orq::api::StartCaptureCall(id, false, [](CCameraBase &camera) {
        // A snap that still exposes refuses; one that has its frame is ending, and waited for.
        return camera.Capture().Runs(orq::CaptureState::Kind::Snap) ? ExposureInProgress : Success;
    });
}

ORQ_API ORQErrorCode ORQStopVideoCapture(int32_t id) {
    return CameraCall<ExportLock::Stop>(id, [](CCameraBase &camera) -> ORQErrorCode {
        // A live view waiting for the next frame, or queued for one, gets none now: it answers
        // Timeout rather than wait on (for ever, without a time-out) or take the frame of a
        // later snap.
        camera.EndVideoReads();
        return camera.StopCapture() ? Success : CameraClosed;
    });
}

ORQ_API ORQErrorCode ORQStartExposure(int32_t id, int32_t /*unused*/) {
    return orq::api::StartCaptureCall(id, true, [](CCameraBase &camera) {
        return camera.Capture().Runs(orq::CaptureState::Kind::Video) ? VideoModeActive : Success;
    });
}

ORQ_API ORQErrorCode ORQStopExposure(int32_t id) {
    return CameraCall<ExportLock::Stop>(id, [](CCameraBase &camera) -> ORQErrorCode {
        // It stops video too, and then ends the video reads as a video stop does.
        if (camera.IsCapturing() && camera.Capture().Of() == orq::CaptureState::Kind::Video) camera.EndVideoReads();
        camera.StopCapture();
        return Success;
    });
}

ORQ_API ORQErrorCode ORQGetExpStatus(int32_t id, int32_t *status) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        const bool snapRunning = camera.Capture().SnapUnderWay();
        Put(status, snapRunning ? static_cast<int32_t>(EXP_WORKING) : camera.iExpStatus.load());
        return Success;
    });
}

ORQ_API ORQErrorCode ORQGetSerialNumber(int32_t id, ORQSerialNumber *serial) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        return serial && camera.GetSerialNumberFromDevice(serial->SN) ? Success : OperationFailed;
    });
}

ORQ_API ORQErrorCode ORQGetGainOffset(int32_t id, int32_t *offsetHighestDR, int32_t *offsetUnityGain,
                                      int32_t *gainLowestRN, int32_t *offsetLowestRN) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        Put(offsetHighestDR, camera.iOffsetLowGain);
        Put(offsetUnityGain, camera.iOffsetUnityGain);
        Put(gainLowestRN, camera.iHighGain);
        Put(offsetLowestRN, camera.iOffsetHighGain);
        return Success;
    });
}

ORQ_API ORQErrorCode ORQGetLMHGainOffset(int32_t id, int32_t *lowGain, int32_t *medGain, int32_t *highGain,
                                         int32_t *highOffset) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        Put(lowGain, camera.iLowGain);
        Put(medGain, camera.iUnityGain);
        Put(highGain, camera.iHighGain);
        Put(highOffset, camera.iOffsetHighGain);
        return Success;
    });
}

// The log switch is process-wide: any camera's call sets it for all.
ORQ_API ORQErrorCode ORQEnableDebugLog(int32_t id, int32_t enable) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        const bool on = enable == 1;
        camera.bDebugLog = on;
        orq::LogSetEnabled(on);
        return Success;
    });
}

ORQ_API ORQErrorCode ORQGetDebugLogIsEnabled(int32_t id, int32_t *enabled) {
    return CameraCall(id, [=](CCameraBase &camera) -> ORQErrorCode {
        Put(enabled, camera.bDebugLog ? 1 : 0);
        return Success;
    });
}

}  // extern "C"
