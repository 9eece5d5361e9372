// Camera modes (free-running or one of six trigger modes), the two trigger output pins and the
// guide port.
//
// The FPGA selects a trigger mode through register 40 and holds frames back from the sensor while
// register 0 bit 7 is set; register 0 bit 4 stops the sensor data while the mode is re-programmed
// and stays set until the next capture start clears it. Every bit change below is its own
// read-modify-write of a shadowed register under the device lock.
#include <cstddef>

#include "sdk/core/TriggerModes.h"

#include "sdk/core/CCameraBase.h"

namespace {

constexpr uint16_t kRegControl = 0;
constexpr int kBitDataStopped = 4;
constexpr int kBitFramesHeld = 7;

constexpr uint16_t kRegTriggerMode = 40;
constexpr uint16_t kRegTrigOut = 41;

constexpr uint8_t kReqGuideOn = 0xB0;
constexpr uint8_t kReqGuideOff = 0xB1;

constexpr int kMaxMode = TrigB3;

constexpr uint32_t kTriggerSetUpWaitMs = 5000;

// Register 40 bits 0, 2, 4 and 5 of each trigger mode, written in this order.
struct ModeBits {
    int bit;
    bool on[kMaxMode + 1];  // per mode; mode 0 is handled apart
};
constexpr ModeBits kModeBits[] = {
    //        mode: 0      1      2      3      4      5      6
    {0, {false, false, true, true, false, true, true}},
    {2, {false, true, true, true, true, true, true}},
    {4, {false, false, false, false, true, true, true}},
    {5, {false, false, false, true, false, false, true}},
};

// Per output pin: its enable bit (set while a pulse of non-zero length is wanted), its inversion
// bit (set for an active-low pin) and its delay and duration setters.
struct TrigOutPinRegs {
    int enableBit;
    int invertBit;
    bool (CCameraFX3::*setDelay)(uint32_t);
    bool (CCameraFX3::*setDuration)(uint32_t);
};
constexpr TrigOutPinRegs kTrigOutPins[2] = {
    {0, 4, &CCameraFX3::SetFPGATrigOutDelay0, &CCameraFX3::SetFPGATrigOutDuration0},
    {1, 5, &CCameraFX3::SetFPGATrigOutDelay1, &CCameraFX3::SetFPGATrigOutDuration1},
};

bool IsGuideDirection(int direction) { return direction >= GuideYPlus && direction <= GuideXMinus; }

// The register 0 and 40 bits of a camera mode, each its own read-modify-write.
void WriteCameraModeBits(CCameraBase &cam, int mode) {
    if (mode == ModeNormal) {
        // Free-running frames are held back only while a long exposure runs.
        cam.SetFPGARegBit(kRegControl, kBitFramesHeld, cam.bLongExpMode.load());
        cam.SetFPGARegBit(kRegTriggerMode, 0, false);
        cam.SetFPGARegBit(kRegTriggerMode, 2, false);
    } else {
        // A triggered frame waits in the camera until its trigger comes.
        cam.SetFPGARegBit(kRegControl, kBitFramesHeld, true);
        for (const ModeBits &b : kModeBits) cam.SetFPGARegBit(kRegTriggerMode, b.bit, b.on[mode]);
    }
}

}  // namespace

bool CCameraBase::OffersTriggerGroupA() const {
    return CapFlag(kCapTriggerCamera) && CapFlag(kCapTriggerA) && HasTriggerCapture();
}

bool CCameraBase::OffersTriggerGroupB() const {
    return CapFlag(kCapTriggerCamera) && CapFlag(kCapTriggerB) && HasTriggerCapture();
}

int CCameraBase::GetSupportedModes(int32_t (&modes)[8]) const {
    int n = 0;
    modes[n++] = ModeNormal;
    if (OffersTriggerGroupA())
        for (int m : {TrigA1, TrigA2, TrigA3}) modes[n++] = m;
    if (OffersTriggerGroupB())
        for (int m : {TrigB1, TrigB2, TrigB3}) modes[n++] = m;
    modes[n] = -1;
    return n;
}

int CCameraBase::SetCameraMode(int mode) {
    LogPrintID("CCameraBase::SetCameraMode", "set camera mode %d\n", mode);
    if (IsCapturing()) return CaptureRunning;
    if (static_cast<unsigned>(mode) > static_cast<unsigned>(kMaxMode)) return UnsupportedMode;
    if (mode >= TrigA1 && mode <= TrigA3 && !OffersTriggerGroupA()) return UnsupportedMode;
    if (mode >= TrigB1 && mode <= TrigB3 && !OffersTriggerGroupB()) return UnsupportedMode;
    if (mode != iCameraMode.load()) {
        ApplyCameraMode(mode);
        iCameraMode = mode;
        // The exposure may follow the mode's range: the next request is applied, not skipped as
        // the one last sent.
        iLastSetExp = -1;
    }
    return Success;
}

bool CCameraBase::ApplyCameraMode(int mode) {
    if (static_cast<unsigned>(mode) > static_cast<unsigned>(kMaxMode)) return false;
    // Failed register accesses are not reported: the next capture start programs register 0 again.
    SetFPGARegBit(kRegControl, kBitDataStopped, true);
    if (mode != iCameraMode.load()) WriteCameraModeBits(*this, mode);
    iCameraMode = mode;
    // The exposure is timed differently in the trigger modes: program it again for the new mode,
    // the one asked for, which the new mode may make where the old one made less.
    SetExp(ExposureAsked(), bAutoExp.load());
    return true;
}

bool CCameraBase::SendSoftTrigger(bool start) {
    // In the normal mode register 11 bit 0 is no trigger but the long-exposure gate that the
    // capture holds open: a soft trigger there is refused before it reaches the camera.
    if (iCameraMode.load() == ModeNormal) return false;
    // The set-up takes a stream start and a sensor wake-up: tens of milliseconds. Bounded all the
    // same, so a set-up that hangs on a dead device costs the caller no more than this. The
    // capture's state says whether a trigger capture is setting up or runs.
    using Phase = orq::CaptureState::Phase;
    const auto triggerLoop = [this](Phase phase) {
        return iCameraMode.load() != ModeNormal && captureState.Now() == phase;
    };
    const uint32_t began = orq::platform::GetTickCount32();
    while ((triggerLoop(Phase::Starting) || (triggerLoop(Phase::Running) && !bTriggerArmed.load())) &&
           orq::platform::GetTickCount32() - began < kTriggerSetUpWaitMs)
        orq::platform::SleepMs(1);
    if (start) {
        // A start move asked for before the trigger is in force for it: it wakes the trigger
        // loop, which makes it at once (one asked once a snap's trigger was sent waits for the
        // snap's end).
        const auto movesFirst = [this] {
            return captureState.Of() == orq::CaptureState::Kind::Video ||
                   SoftTriggersSent() == iSoftTriggersAtArm.load();
        };
        while (triggerLoop(Phase::Running) && bTriggerArmed.load() && StartMovePending() && movesFirst() &&
               orq::platform::GetTickCount32() - began < kTriggerSetUpWaitMs)
            orq::platform::SleepMs(1);
    }
    // Sent in order with the moves (csStartMove): a move the loop makes after it knows the exposure
    // may be under way. Counted only when the camera took a trigger: its start flag rose. A start
    // sent while the flag is set, or a send that failed, begins no exposure.
    orq::platform::LockGuard guard(csStartMove);
    bool rose = false;
    const bool ok = SetSoftTrigger(start ? 1 : 0, &rose);
    if (rose) ++iSoftTriggers;
    return ok;
}

namespace orq {

void ProgramCameraMode(CCameraBase &cam) {
    // A camera without trigger modes has no trigger register to have kept.
    if (!cam.OffersTriggerModes()) return;
    const int mode = cam.iCameraMode.load();
    if (static_cast<unsigned>(mode) > static_cast<unsigned>(kMaxMode)) return;
    WriteCameraModeBits(cam, mode);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp.load());
}

}  // namespace orq

int CCameraBase::SetTriggerOutputIOConf(int pin, bool activeHigh, int32_t delay, int32_t duration) {
    if (pin != TrigOutPin0 && pin != TrigOutPin1) return OperationFailed;
    const TrigOutPinRegs &regs = kTrigOutPins[pin];
    SetFPGARegBit(kRegTrigOut, regs.enableBit, duration > 0);
    SetFPGARegBit(kRegTrigOut, regs.invertBit, !activeHigh);
    // The setters clamp to the FPGA's limit; a negative value reaches it as that limit.
    (this->*regs.setDelay)(static_cast<uint32_t>(delay));
    (this->*regs.setDuration)(static_cast<uint32_t>(duration));
    TrigOutConf &conf = trigOut[pin];
    conf.bActiveHigh = activeHigh;
    conf.iDelay = delay;
    conf.iDuration = duration;
    return Success;
}

bool CCameraBase::PulseGuideOn(int direction) {
    LogPrintID("CCameraBase::PulseGuideOn", "PulseGuide Direction On:%d", direction);
    // The pulse lasts until the matching off request: its length is the caller's.
    if (IsGuideDirection(direction)) SendCMDValue(kReqGuideOn, static_cast<uint16_t>(direction));
    return true;
}

bool CCameraBase::PulseGuideOff(int direction) {
    LogPrintID("CCameraBase::PulseGuideOff", "PulseGuide Direction Off:%d", direction);
    if (IsGuideDirection(direction)) SendCMDValue(kReqGuideOff, static_cast<uint16_t>(direction));
    return true;
}
