// Register step sequences as data (RunSequence) and the context the capture hooks see: its log
// lines, its status reads, its sequences and the moment the exposure gate opened.
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>

#include "platform/Platform.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"

namespace orq::capture {

namespace {

using platform::GetTickCount32;
using platform::SleepMs;

void VLog(const CCameraBase &cam, const char *label, bool withId, const char *format, va_list args) {
    if (!format) return;
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    LogPrint(withId ? cam.LogID() : -1, label, "%s", line);
}

}  // namespace

// ---- Steps ------------------------------------------------------------------------------------

bool StepApplies(const CCameraBase &cam, When when) {
    switch (when) {
    case When::Always:
        return true;
    case When::WithDDR:
        return cam.bDDR;
    case When::WithoutDDR:
        return !cam.bDDR;
    case When::WithDDROrUsb3:
        return cam.bDDR || cam.bUSB3Host;
    }
    return false;
}

void RunSequence(CCameraBase &cam, Sequence steps, const char *label, bool withId) {
    for (const Step &s : steps) {
        if (!StepApplies(cam, s.when)) continue;
        const uint8_t bit = static_cast<uint8_t>(s.value & 7);
        switch (s.op) {
        case Step::Request:
            cam.SendCMD(static_cast<uint8_t>(s.arg));
            break;
        case Step::SetBit:
            cam.SetFPGARegBit(s.arg, bit, true);
            break;
        case Step::ClearBit:
            cam.SetFPGARegBit(s.arg, bit, false);
            break;
        case Step::Sensor:
            cam.WriteSensorReg(s.arg, static_cast<uint8_t>(s.value));
            break;
        case Step::Sleep:
            SleepMs(s.arg);
            break;
        case Step::Fpga:
            cam.WriteFPGAReg(s.arg, static_cast<uint8_t>(s.value));
            break;
        case Step::Sensor16:
            cam.WriteSensorReg16(s.arg, s.value);
            break;
        case Step::SensorSetBit:
        case Step::SensorClearBit: {
            // One read-modify-write under the device lock, so no other thread's change of the
            // register is lost between the read and the write. A failed read counts as 0 and the
            // bit is written all the same, as the sensor-standby step does: a standby release
            // must not be skipped because of one failed read.
            std::lock_guard<platform::RecursiveLock> lk(cam.DeviceLock());
            uint8_t v = 0;
            if (!cam.ReadSensorReg(s.arg, v)) v = 0;
            const uint8_t mask = static_cast<uint8_t>(1u << bit);
            cam.WriteSensorReg(s.arg, static_cast<uint8_t>(s.op == Step::SensorSetBit ? v | mask : v & ~mask));
            break;
        }
        case Step::Log:
            if (s.text) LogPrint(withId ? cam.LogID() : -1, label, "%s", s.text);
            break;
        }
    }
}

// ---- The context ------------------------------------------------------------------------------

void CaptureContext::Log(const char *format, ...) const {
    va_list args;
    va_start(args, format);
    VLog(cam, design.label, design.logWithId, format, args);
    va_end(args);
}

void CaptureContext::LogText(const char *text, std::initializer_list<int64_t> values) const {
    if (!text) return;
    char line[256];
    if (FormatValues(line, sizeof line, text, values))
        Log("%s", line);
    else
        Log("log text does not fit its %zu values: %s", values.size(), text);
}

uint8_t CaptureContext::ReadStatus() {
    uint8_t v = 0;
    status = cam.ReadFPGAReg(kStatusReg, v) ? v : 0;
    return status;
}

void CaptureContext::Run(Sequence steps) const {
    for (size_t i = 0; i < steps.size(); ++i) {
        if (!MovesGate(steps[i], true) || !StepApplies(cam, steps[i].when)) continue;
        RunSequence(cam, steps.first(i + 1), design.label, design.logWithId);
        NoteGateOpened();
        RunSequence(cam, steps.subspan(i + 1), design.label, design.logWithId);
        return;
    }
    RunSequence(cam, steps, design.label, design.logWithId);
}

void CaptureContext::NoteGateOpened() const {
    gateOpened = true;
    gateOpenedAt = GetTickCount32();
    gateOpenedTime = std::chrono::steady_clock::now();
}

void CaptureContext::SnapSucceeded() const {
    LogText(design.snapSuccessLine);
    cam.iSnapStatus = EXP_SUCCESS;
}

}  // namespace orq::capture
