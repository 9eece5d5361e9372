// Construction, opening, buffers, capture start and stop, re-connection, closing, destruction.
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/Thermistor.h"

namespace {

constexpr uint8_t kFPGACtrlBaseUSB3 = 0x21;
constexpr uint8_t kFPGACtrlBaseUSB2 = 0x61;

// FPGA register 69: bit 0 the camera is on a USB 3 host, bit 1 single-frame capture.
constexpr uint16_t kRegHostFlags = 69;
constexpr uint8_t kUsb3Bit = 0x01;
constexpr uint8_t kSnapBit = 0x02;

constexpr uint32_t kReconnectSettleMs = 50;
constexpr uint32_t kReconnectRetryMs = 1000;

// The models whose FPGA must be told whether a capture is a single frame.
bool NeedsSnapFlag(int32_t pid) {
    return pid != 0 && (pid == orq::ProductIdOfClass("CCameraK27MM_Pro") || pid == orq::ProductIdOfClass("CCameraK32MM_Pro"));
}

}  // namespace

CCameraBase::CCameraBase() {
    // The fields' initialisers give the start values; the embedded locks, thread controls and
    // image tables exist by now.
    orq::SysInfo();
    szDevPath = new char[512]();
    orq::ThermistorTableRange(iThermMinTemp, iThermMaxTemp);
    std::memset(pHwBinOffsetMap, 127, sizeof pHwBinOffsetMap);
    // Each capture thread ends its capture as its last act on the camera.
    WorkingThr.SetEndHook(&CCameraBase::CaptureThreadEnded);
    TriggerThr.SetEndHook(&CCameraBase::CaptureThreadEnded);
}

CCameraBase::~CCameraBase() {
    LogPrintID("CCameraBase::~CCameraBase", "~CCameraBase\n");
    // Last resort for an object destroyed with its capture still running (the exported close stops
    // it before): the thread must not outlive the buffers freed below, and the driver it would
    // move the start through is gone.
    {
        orq::platform::LockGuard guard(csStartMove);
        pendingStart.reset();
    }
    WorkingThr.Stop();
    TriggerThr.Stop();
    SetGainExpThr.Stop();

    pGamma16.reset();
    pHPCMap.reset();
    pHPCROIMap.reset();
    if (pCirBuf) {
        // The insert thread waits for requests without a time-out: it is woken before it is
        // stopped, and the ring is freed only after it has ended.
        pCirBuf->StopInstBufThr();
        pCirBuf.reset();
    }
    pXferBuf1.reset();
    pXferBuf2.reset();
    pImgBuf.reset();
    delete[] szDevPath;
    szDevPath = nullptr;
}

bool CCameraBase::OpenCamera(int instance) {
    static constexpr char kLabel[] = "CCameraBase::OpenCamera";
    if (IsOpen()) return true;
    iInstance = instance;
    if (iVID == 0 || iPID == 0) {
        LogPrintID(kLabel, "PID or PID is not assigned\n");
        return false;
    }

    if (DeviceCount() == 0) {
        // Drivers that open their device on an interface class of their own fall back to the
        // default class, on which the newer firmware enumerates.
        const orq::usb::InterfaceClass &defaultClass = orq::usb::DefaultInterfaceClass();
        if (DeviceClass() == defaultClass || !CreateDevice(defaultClass) || DeviceCount() == 0) {
            LogPrintID(kLabel, "no camera found\n");
            return false;
        }
    }

    // A class that serves several product IDs opens a device of any of them; enumeration counts
    // instances the same way, so the instance-th device is the one enumerated for this camera.
    const std::vector<uint16_t> pids = orq::ProductIdsServedWith(static_cast<uint16_t>(iPID));
    if (!OpenInstance(static_cast<uint16_t>(iVID), pids, instance)) {
        LogPrintID(kLabel, "open camera fail\n");
        return false;
    }
    LogPrintID(kLabel, "open camera success\n");

    uint8_t firmware = 0;
    if (!GetFirmwareVer(firmware)) {
        CloseCamera();
        SetOpen(false);
        LogPrintID(kLabel, "Failed to get firmware version, close camera\n");
        return false;
    }

    bUSB3Host = IsUSB3Host();
    if (bUSB3Host) {
        LogPrintID(kLabel, "***********USB3.0 Host*********** \n");
        iBandwidthPerc = iBandwidthPercUSB3;
        byFPGACtrlBase = kFPGACtrlBaseUSB3;
    } else {
        LogPrintID(kLabel, "***********USB2.0 Host***********\n");
        byFPGACtrlBase = kFPGACtrlBaseUSB2;
    }

    ReadFPGACapability();
    if (CapFlag(kCapFPGAVariant6)) iCoolerType = 1;
    return true;
}

void CCameraBase::AllocImageBuffers() {
    const uint64_t pixels = static_cast<uint64_t>(iMaxWidth > 0 ? iMaxWidth : 0) * static_cast<uint64_t>(iMaxHeight > 0 ? iMaxHeight : 0);
    const uint64_t frameBytes = pixels * 2;
    imageProc.SetBayerPattern(iBayerPattern);

    // A second initialisation keeps the first set: the buffers are sized for the full sensor, which
    // does not change, and the ring's insert thread and a running capture may be using them.
    if (pCirBuf && pCirBuf->SlotBytes() == frameBytes && pXferBuf1 && pXferBuf2 && pImgBuf && pGamma16 &&
        pHPCMap && pHPCROIMap)
        return;
    if (frameBytes > UINT32_MAX) return;  // no sensor is that large; the ring counts in 32 bits

    // Sizes differ, or a part is missing: nothing may use the old set while it is replaced.
    WorkingThr.Stop();
    TriggerThr.Stop();
    if (pCirBuf) pCirBuf->StopInstBufThr();

    pGamma16.reset(new uint16_t[65536]());
    AllocHPCMaps();
    pCirBuf.reset(new orq::CirBuf(static_cast<uint32_t>(frameBytes), 2));
    pCirBuf->SetReadGate(*readGate);
    // Each frame goes into the ring with the maps of the start it was captured at, or not at all.
    pCirBuf->SetFrameTagger([this](orq::FrameMaps &maps) { return TagFrame(maps); });
    pCirBuf->StartInsertThread();
    pXferBuf1.reset(new uint8_t[frameBytes]);
    pXferBuf2.reset(new uint8_t[frameBytes]);
    pImgBuf.reset(new uint8_t[frameBytes]);
}

CCameraBase::StartAnswer CCameraBase::TryStartCapture(bool snap) {
    orq::platform::LockGuard guard(csCapture);
    if (!IsOpen()) return StartAnswer::Failed;
    if (captureState.Runs()) return StartAnswer::Started;  // the capture asked for is under way
    if (captureState.Idle()) return BeginCapture(snap) ? StartAnswer::Started : StartAnswer::Failed;
    // The thread ending the last capture starts none of its own (a start from its held move).
    return tLoopEnded == this ? StartAnswer::Failed : StartAnswer::Ending;
}

bool CCameraBase::StartCapture(bool snap) {
    // A capture that is ending (a snap that has its frame, whose thread is still finishing) is
    // waited for about as long as a stop waits for a capture thread, outside csCapture, so that a
    // stop is not held up behind the wait.
    const uint32_t began = orq::platform::GetTickCount32();
    for (;;) {
        const StartAnswer answer = TryStartCapture(snap);
        if (answer != StartAnswer::Ending) return answer == StartAnswer::Started;
        const uint32_t waited = orq::platform::GetTickCount32() - began;
        if (waited >= static_cast<uint32_t>(kStartWaitMs) ||
            !captureState.AwaitIdle(kStartWaitMs - static_cast<int32_t>(waited))) {
            LogEndingStart();
            return false;
        }
    }
}

void CCameraBase::LogEndingStart() {
    LogPrintID("CCameraBase::StartCapture", "the last capture has not ended, capture not started\n");
}

bool CCameraBase::BeginCapture(bool snap) {
    const auto kind = snap ? orq::CaptureState::Kind::Snap : orq::CaptureState::Kind::Video;
    {
        // From here on a start move waits for the capture: a snap is made at the start it was
        // started at, whenever its thread gets to run. The kind is the capture's from the start.
        orq::platform::LockGuard moves(csStartMove);
        if (!captureState.Begin(kind)) {
            LogPrintID("CCameraBase::StartCapture", "a capture is under way, capture not started\n");
            return false;
        }
        bSnap = snap;
    }
    if (NeedsSnapFlag(iPID)) SetFPGASnapFlag(snap);
    iExpStatus = EXP_WORKING;
    iSnapStatus = EXP_WORKING;
    // A snap left unread has no frame to read any more.
    Reads().EndReads(orq::FrameKind::Snap);
    iDroppedCarried = 0;
    // A frame left from before (an unread snap, video of other settings) is not this capture's:
    // the caller's first read after the start must not find it.
    if (pCirBuf) pCirBuf->ResetCirBuff();
    // The frames of this capture carry the format it was set up with.
    PublishFormat(true);
    if (pCirBuf) pCirBuf->BeginCapture(snap ? orq::FrameKind::Snap : orq::FrameKind::Video, Published().count);
    LogPrintID("CCameraBase::StartCapture", "start capture create thread\n");
    // Thread bodies receive the object as a CCameraBase pointer.
    void *arg = static_cast<CCameraBase *>(this);
    const bool started = iCameraMode == ModeNormal ? WorkingThr.Start(arg) : TriggerThr.Start(arg);
    if (!started) {
        iExpStatus = EXP_FAILED;
        // No thread will end this capture: the held moves go now, on the stopped camera.
        EndCapture();
    }
    return started;
}

void CCameraBase::EndCapture() {
    {
        orq::platform::LockGuard guard(csStartMove);
        const CCameraBase *const outer = std::exchange(tLoopEnded, this);
        if (const auto start = std::exchange(pendingStart, std::nullopt))
            MoveStartNow(start->x, start->y, pendingAsk);
        mapsBeforeMove.reset();
        tLoopEnded = outer;
        captureState.Ended();
    }
    // A start waiting outside the camera's locks for this end (the exports') looks again.
    Reads().Notify();
}

void CCameraBase::CaptureThreadEnded(void *camera) { static_cast<CCameraBase *>(camera)->EndCapture(); }

void CCameraBase::WakeCaptureLoop() { WakeBulkWaits(); }

namespace {
// Stops the capture threads, however long they take: nothing they use goes before they end.
void StopCaptureThreads(CCameraBase &cam) {
    static constexpr char kLabel[] = "CCameraBase::StopCapture";
    cam.LogPrintID(kLabel, "stop capture\n");
    cam.LogPrintID(kLabel, ">> wait Working thread exit\n");
    // A loop waiting for a frame hears of the stop at once.
    const auto wake = [&cam] { cam.WakeCaptureLoop(); };
    cam.WorkingThr.Stop(wake);
    cam.TriggerThr.Stop(wake);
    cam.LogPrintID(kLabel, "<< wait Working thread exit\n");
}
}  // namespace

bool CCameraBase::StopCapture() {
    orq::platform::LockGuard guard(csCapture);
    iCallerStops.fetch_add(1);
    // A snap read that has not taken its frame gets none now.
    Reads().EndReads(orq::FrameKind::Snap);
    iDroppedCarried = 0;
    if (!IsCapturing()) return true;
    // A device that is gone gets no settings saved, but its thread stops all the same.
    const bool open = IsOpen();
    if (open && !bSnap) SaveSetting();
    StopCaptureThreads(*this);
    return open;
}

bool CCameraBase::StopCaptureForChange() {
    // A driver stopping the capture for a change begins that change first: its own stop then
    // finds nothing running, and the change resumes video once it is applied.
    ReadoutChange::BeginPending(*this);
    orq::platform::LockGuard guard(csCapture);
    if (!IsCapturing()) return false;
    const bool video = !bSnap;
    if (video)
        PauseVideoForChange();
    else
        StopCaptureThreads(*this);
    // No frame taken before the change may be handed out after it.
    if (pCirBuf) pCirBuf->ResetCirBuff();
    if (video) return true;
    // The snap is over: whatever it got belongs to the settings before the change.
    iSnapStatus = EXP_FAILED;
    iExpStatus = EXP_FAILED;
    return false;
}

void CCameraBase::PauseVideoForChange() {
    // The capture thread counts the frames it dropped from its own start.
    const int32_t dropped = iDroppedCarried + iDroppedFrames;
    StopCaptureThreads(*this);
    iDroppedCarried = dropped;
    iStopsAtChange = iCallerStops.load();
}

bool CCameraBase::ResumeVideo() {
    orq::platform::LockGuard guard(csCapture);
    if (iCallerStops.load() != iStopsAtChange.load()) {
        LogPrintID("CCameraBase::ResumeVideo", "capture was stopped during the change, not restarted\n");
        iDroppedCarried = 0;
        return true;
    }
    const int32_t dropped = iDroppedCarried;
    const bool started = StartCapture(false);
    iDroppedCarried = dropped;
    return started;
}

bool CCameraBase::BeginReadoutChange() {
    orq::platform::LockGuard guard(csCapture);
    const bool video = IsCapturing() && !bSnap;
    // The ring is emptied once the change is applied (EndReadoutChange) and by the restart.
    if (video) PauseVideoForChange();
    // A snap under way exposes for the settings before the change and ends as failed; it is
    // stopped before the driver sends anything, so the driver programs the change on a stopped
    // camera (in a trigger mode, one that takes the exposure counted on a new line).
    if (bSnap && captureState.Runs()) StopCaptureForChange();
    iReadoutEpoch.fetch_add(1);
    // A snap read that has not taken its frame gets none now: the change ends the snap or its frame.
    Reads().EndReads(orq::FrameKind::Snap);
    return video;
}

void CCameraBase::EndReadoutChange(bool restartVideo) {
    // Whether the driver applied the change or failed half way, what the camera reads out now is
    // not what it read before. A snap still running exposes for the old settings and ends as
    // failed. A frame left in the ring goes, and a finished snap has no frame to read any more.
    if (IsCapturing()) {
        StopCaptureForChange();
    } else if (pCirBuf) {
        pCirBuf->ResetCirBuff();
        if (bSnap && iExpStatus == EXP_SUCCESS) iExpStatus = EXP_IDLE;
    }
    // Reads take the settings the change left whole, and no frame of before it as one of them.
    PublishFormat(true);
    iReadoutEpoch.fetch_add(1);
    // Also a snap read begun during the change finds no frame any more.
    Reads().EndReads(orq::FrameKind::Snap);
    if (restartVideo) ResumeVideo();
}

namespace {
// The readout change the calling thread has open (ChangeReadout); the innermost one.
thread_local CCameraBase::ReadoutChange *tOpenChange = nullptr;
}  // namespace

CCameraBase::ReadoutChange::ReadoutChange(CCameraBase &camera) : camera_(camera), outer_(tOpenChange) {
    tOpenChange = this;
    // A start move still waiting for the capture loop is made before the driver decides the
    // change by the start: the loop makes it as it stops.
    if (camera_.StartMovePending()) BeginPending(camera_);
}

CCameraBase::ReadoutChange::~ReadoutChange() {
    // An apply() that threw still leaves video running as it found it.
    End();
    tOpenChange = outer_;
}

void CCameraBase::ReadoutChange::BeginPending(CCameraBase &camera) {
    for (ReadoutChange *c = tOpenChange; c; c = c->outer_) {
        if (&c->camera_ != &camera) continue;
        if (c->begun_ || c->ended_) return;
        c->begun_ = true;  // before the stop, which comes back here
        c->video_ = camera.BeginReadoutChange();
        return;
    }
}

void CCameraBase::ReadoutChange::End() {
    if (ended_) return;
    ended_ = true;
    if (begun_) camera_.EndReadoutChange(video_);
}

void CCameraBase::BeforeDeviceAccess() { ReadoutChange::BeginPending(*this); }

bool CCameraBase::RegionIsSet(const RegionRequest &r) const {
    const RegionRequest now = CurrentRegion();
    return now == regionSet && (r == now || r == regionAsked);
}

void CCameraBase::NoteRegionSet(const RegionRequest &asked) {
    regionAsked = asked;
    regionSet = CurrentRegion();
}

bool CCameraBase::SetConversionOnly(const RegionRequest &r) {
    const auto eightBit = [](int32_t type) { return type == kImg8Bit || type == kImgRGB24; };
    const int32_t now = iImgType;
    if (r.imgType == now || !eightBit(r.imgType) || !eightBit(now)) return false;
    RegionRequest sameType = r;
    sameType.imgType = now;
    if (!RegionIsSet(sameType)) return false;
    iImgType = r.imgType;
    NoteRegionSet(r);
    return true;
}

void CCameraBase::CloseCamera() {
    if (!IsOpen()) return;
    // Video saves when it stops; a snap has no stop of its own.
    if (bSnap) SaveSetting();
    StopCapture();
    CloseDevice();
    LogPrintID("CCameraBase::CloseCamera", "camera closed\n");
}

void CCameraBase::SetReadGate(orq::ReadGate &gate) {
    readGate = &gate;
    if (pCirBuf) pCirBuf->SetReadGate(gate);
}

bool CCameraBase::ReConnectCamera() {
    static constexpr char kLabel[] = "CCameraBase::ReConnectCamera";
    LogPrintID(kLabel, "reconnect camera\n");
    if (!HasDevice()) return false;
    CloseDevice();
    DestroyDevice();
    LogPrintID(kLabel, "camera closed\n");
    orq::platform::SleepMs(kReconnectSettleMs);

    if (CreateDevice(orq::usb::DefaultInterfaceClass())) OpenDeviceIndex(0);
    if (OpenCamera(iInstance)) return true;
    orq::platform::SleepMs(kReconnectRetryMs);
    return OpenCamera(iInstance);
}

// Clearing one of the two flags also clears bits 2 to 7, as the FPGA expects.
void CCameraBase::SetFPGAUsb3Flag(bool on) {
    if (on)
        ModifyFPGAReg(kRegHostFlags, 0, kUsb3Bit);
    else
        ModifyFPGAReg(kRegHostFlags, static_cast<uint8_t>(~kSnapBit), 0);
}

void CCameraBase::SetFPGASnapFlag(bool on) {
    if (on)
        ModifyFPGAReg(kRegHostFlags, 0, kSnapBit);
    else
        ModifyFPGAReg(kRegHostFlags, static_cast<uint8_t>(~kUsb3Bit), 0);
}

void CCameraBase::SetFlipFlags(bool row, bool column) {
    bFlipRow = row;
    bFlipColumn = column;
}

void CCameraBase::JoinEndedCapture() {
    WorkingThr.JoinEnded();
    TriggerThr.JoinEnded();
}

bool CCameraBase::IsCapturing() { return tLoopEnded != this && !captureState.Idle(); }

bool CCameraBase::SendCMDAE() {
    const bool ok = CCameraFX3::SendCMDAE();
    if (ok) bModeAE = true;
    return ok;
}

bool CCameraBase::SendCMDAF() {
    const bool ok = CCameraFX3::SendCMDAF();
    if (ok) bModeAE = false;
    return ok;
}

// Base bodies of the operations most models keep.
bool CCameraBase::SetBrightness(int) { return false; }
bool CCameraBase::SetHighSpeedMode(bool) { return false; }
bool CCameraBase::SetHardwareBin(bool) { return false; }
bool CCameraBase::SetDDRMode(bool) { return false; }
bool CCameraBase::SetFPSPerc(int, bool) { return false; }
bool CCameraBase::SetOverclock(int) { return false; }
void CCameraBase::SetPatternAdjust(int) {}
float CCameraBase::GetSensorTempInside() { return 0.0f; }
bool CCameraBase::IsHardwareBinActive() { return BinsInCamera(ReadoutBinRule(), iBin, bHardwareBin); }
bool CCameraBase::GetRollingInterval(int *) { return false; }
bool CCameraBase::GetSHR0Time(float *) { return false; }
