#include "sdk/core/CCameraCool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// FPGA register 25: bit 7 switches cooler and fan off together, bit 6 the anti-dew heater on.
// Controllers before firmware 0x30 do not pass the bit on.
constexpr uint16_t kPowerReg = 25;
constexpr int kCoolerFanOffBit = 7, kHeaterBit = 6;
constexpr uint8_t kPowerSwitchFirmware = 0x30;
constexpr uint16_t kCoolerDAReg = 38;  // cooler type 1
constexpr uint16_t kHeaterEnableReg = 42;

// Lowest cooling current the table allows, and the fastest a sensor can really change.
constexpr float kRateLimitDefault = 2.0f;   // degC per second
constexpr float kRateLimitSlow = 0.11f;     // the small cooler of this model cannot do more
constexpr const char *kSlowCoolerModel = "ORQK05";
constexpr float kNoError = -200.0f;         // fLastErr before the first step
constexpr float kFastCoolingRate = -0.2f;   // degC/s already falling: let it settle
constexpr float kErrorDeadBand = 0.4f;      // degC
constexpr int kMaxPowerRounds = 100;

constexpr float kTargetMin = -40.0f, kTargetMax = 30.0f;

// The cooler-table row whose distance is smallest; a tie keeps the earlier row.
template <class Distance>
int NearestRow(Distance distance) {
    int best = 0;
    auto bestDist = distance(kCoolerTable[0]);
    for (int i = 1; i < kCoolerTableRows; ++i) {
        const auto dist = distance(kCoolerTable[i]);
        if (dist < bestDist) {
            best = i;
            bestDist = dist;
        }
    }
    return best;
}

}  // namespace

// ---- Set-point ramp ----------------------------------------------------------------------

void CoolingOfTiming::Init(float temperature, int32_t target, uint64_t now, int32_t logId) {
    bActive = 1;
    iTarget = target;
    iStartTemp = static_cast<int32_t>(temperature);
    ullStartTick = ullLastTick = now;
    fLastTarget = static_cast<float>(iStartTemp);
    iRampDegrees = 35;
    iRampSeconds = 550;
    iStepSeconds = 15;
    orq::LogPrint(logId, "CoolingOfTiming::Init", "Start Temp: %d, Target Temp: %d\n", iStartTemp, iTarget);
}

float CoolingOfTiming::GetTarget(float t, uint64_t now) {
    if (!bActive) return static_cast<float>(iTarget);
    // Calls that follow each other closely get the same set point.
    if (now - ullLastTick < static_cast<uint64_t>(iStepSeconds)) return fLastTarget;
    // A warm sensor may be pulled down faster: heat flows off it more easily.
    const float f = std::max(1.0f, t / 6.0f);
    const uint64_t k = (now - ullStartTick) / (static_cast<uint64_t>(iStepSeconds) * 1000) + 1;
    const float perStep = static_cast<float>(iRampDegrees) * static_cast<float>(iStepSeconds) /
                          static_cast<float>(iRampSeconds);
    float r = static_cast<float>(iStartTemp) - perStep * static_cast<float>(k) * f;
    // Above freezing the set point stays a few degrees below the sensor, so the cooler keeps
    // pulling even when the ramp is ahead of the sensor.
    if (t > 0.0f && t - r < 3.0f) r = t - 3.0f;
    if (r > t) r = t - 2.0f;
    if (r < static_cast<float>(iTarget)) r = static_cast<float>(iTarget);
    fLastTarget = r;
    ullLastTick = now;
    return r;
}

// ---- Construction ------------------------------------------------------------------------

CCameraCool::CCameraCool() {
    bCapFlags[kCapCooler] = 1;
    InitCooling(40);
    if (!AutoTempCtrl.IsRunning()) AutoTempCtrl.SetFunc(&CCameraCool::AutoTempFunc);
}

CCameraCool::~CCameraCool() {
    LogPrintID("CCameraCool::~CCameraCool", "~CCameraCool\n");
    StopAutoTempThr();
}

// ---- Regulation clock --------------------------------------------------------------------

void CCameraCool::SetRegulationClock(TickSource ticks, SleepFn sleep) {
    if (!ticks || !sleep) {
        tickSource_ = nullptr;
        sleepFn_ = nullptr;
        return;
    }
    tickSource_ = std::move(ticks);
    sleepFn_ = std::move(sleep);
}

void CCameraCool::SetRegulationTimeScale(float timeScale) {
    if (!(timeScale > 0.0f) || timeScale == 1.0f) {
        SetRegulationClock(nullptr, nullptr);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const double scale = timeScale;
    SetRegulationClock(
        [start, scale] {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            return static_cast<uint64_t>(ms * scale) + 1;  // never 0: 0 means "no reading yet"
        },
        [scale](uint32_t ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms / scale)); });
}

uint64_t CCameraCool::RegulationTick() {
    if (tickSource_) return tickSource_();
    orq::platform::LockGuard lk(csTick_);
    const uint32_t now = orq::platform::GetTickCount32();
    if (tickStarted_ && now < tickLast_) tickHigh_ += uint64_t{1} << 32;
    tickStarted_ = true;
    tickLast_ = now;
    return tickHigh_ | now;
}

void CCameraCool::RegulationSleep(uint32_t ms) {
    if (sleepFn_)
        sleepFn_(ms);
    else
        orq::platform::SleepMs(ms);
}

// ---- Cooler drive ------------------------------------------------------------------------

void CCameraCool::InitCooling(int daLevel) {
    orq::platform::LockGuard lk(csCool);
    const int best = NearestRow([daLevel](const CoolerTableRow &r) { return std::abs(daLevel - r.iDA); });
    DA_Min = static_cast<float>(kCoolerTable[best].iDA);
    I_Max = static_cast<float>(kCoolerTable[best].dAmps);
    LogPrintID("CCameraCool::InitCooling", "DA_Min:%.2f, I_Max:%.2f\n", static_cast<double>(DA_Min.load()),
               static_cast<double>(I_Max.load()));
}

int CCameraCool::PowerToDA(float amps) {
    int da = -1;
    for (int i = 1; i < kCoolerTableRows && da < 0; ++i) {
        const CoolerTableRow &lo = kCoolerTable[i - 1], &hi = kCoolerTable[i];
        // Compared in single precision, so a current on a row lies inside both its intervals.
        const double mid = (hi.dAmps + lo.dAmps) / 2, half = (hi.dAmps - lo.dAmps) / 2;
        if (static_cast<float>(std::fabs(half)) < static_cast<float>(std::fabs(amps - mid))) continue;
        da = static_cast<int>((amps - lo.dAmps) * (hi.iDA - lo.iDA) / (hi.dAmps - lo.dAmps) + lo.iDA);
    }
    if (da < 0)  // outside the table: the row of the nearest current
        da = kCoolerTable[NearestRow([amps](const CoolerTableRow &r) { return std::fabs(amps - r.dAmps); })].iDA;
    da = std::max(da, static_cast<int>(DA_Min.load()));
    da = std::min(da, static_cast<int>(DA_Max.load()));
    return da;
}

void CCameraCool::SetCoolerDA(int da) {
    orq::platform::LockGuard lk(csCool);
    // Cooler type 1 takes a rising drive value in its FPGA register.
    if (iCoolerType == 1) da = (272 - da) * 220 / 256;
    if (da == iLastDA) return;
    iDA = da;
    iLastDA = da;
    if (iCoolerType == 1)
        WriteFPGAReg(kCoolerDAReg, static_cast<uint8_t>(da > 255 ? 255 : da <= 0 ? 15 : da));
    else
        SetCoolerLevel(static_cast<uint16_t>(std::clamp(da, 0, 0xFFFF)));
}

void CCameraCool::SetCoolerPower(float percent) {
    orq::platform::LockGuard lk(csCool);
    if (std::isnan(percent)) percent = 0.0f;
    if (CapFlag(kCapCooler) && FirmwareVersion() >= kPowerSwitchFirmware)
        SetFPGARegBit(kPowerReg, kCoolerFanOffBit, percent <= 0.0f);
    const float iMax = I_Max;
    percent = std::max(percent, I_Min * 100.0f / iMax);
    percent = std::min(percent, 100.0f);
    SetCoolerDA(PowerToDA(iMax * percent / 100.0f));
    fCoolerPower = percent;
}

// ---- Regulation --------------------------------------------------------------------------

void CCameraCool::PID_init(bool on, float target) {
    orq::platform::LockGuard lk(csCool);
    bCoolerOn = on;
    target = std::clamp(target, kTargetMin, kTargetMax);
    iTargetTemp = static_cast<int32_t>(target);
    fLastErr = kNoError;
    fKp = 0.2f;
    fKd = 0.6f;
    fKi = 0.0f;
    fErr = fOut = fIntegral = 0.0f;
    LogPrintID("CCameraCool::PID_init", "p%.2f d%.2f\n", static_cast<double>(fKp), static_cast<double>(fKd));
    if (on) Ramp.Init(MeasureTemperature(), iTargetTemp, RegulationTick(), LogID());
}

void CCameraCool::PIDStep(const std::atomic<bool> *running, float t) {
    orq::platform::LockGuard lk(csCool);
    const float limit = std::strstr(szModelName, kSlowCoolerModel) ? kRateLimitSlow : kRateLimitDefault;

    // A reading that moved faster than the sensor can is a glitch: skip this step.
    float rate = 0.0f;
    const uint32_t now = static_cast<uint32_t>(RegulationTick());
    if (dwLastTempTick != 0 && fLastTemp != 0.0f) {
        const uint32_t dt = std::max<uint32_t>(now - dwLastTempTick, 1);
        rate = (t - fLastTemp) * 1000.0f / static_cast<float>(dt);
        if (std::fabs(rate) >= limit) return;
    }
    fLastTemp = t;
    dwLastTempTick = now;

    if (!bCoolerOn) return;
    fErr = Ramp.GetTarget(t, RegulationTick()) - t;
    // Warmer than the set point but already falling fast: let the last change work.
    if (fErr < 0.0f && rate < kFastCoolingRate) return;

    fIntegral += fErr;
    const float d = fLastErr == kNoError ? 0.0f : (fErr - fLastErr) * fKd;
    fOut = fIntegral * fKi + fErr * fKp + d;
    fLastErr = fErr;

    float p = fCoolerPower;
    if (fOut != 0.0f && std::fabs(fErr) > kErrorDeadBand) {
        // Small changes of power may map to the same DA level: move on until the level changes.
        const int startDA = iDA;
        for (int round = 0; round < kMaxPowerRounds; ++round) {
            if ((p >= 100.0f && fOut <= 0.0f) || (p <= 0.0f && fOut >= 0.0f)) break;
            p -= fOut;
            SetCoolerPower(p);
            if ((running && !running->load()) || iDA != startDA) break;
        }
    } else {
        SetCoolerPower(p - fOut);
    }
}

float CCameraCool::MeasureTemperature() { return CCameraBase::GetTemperature(); }

void CCameraCool::AutoTempFunc(std::atomic<bool> *running, void *arg) {
    auto *cam = static_cast<CCameraCool *>(arg);
    cam->LogPrintID("AutoTempFunc", "Thread AutoTemp start!\n");
    // Sleeps in short steps so a stop is noticed within one of them.
    const auto pause = [&](int steps) {
        for (int i = 0; i < steps; ++i) {
            cam->RegulationSleep(kSleepStepMs);
            if (!running->load()) return false;
        }
        return true;
    };
    // One step uses the reading taken 1.59 s before it; two readings per step keep the cached
    // temperature fresh for callers.
    bool go = pause(kStartDelayMs / kSleepStepMs);
    while (go) {
        cam->PIDStep(running, cam->fTemperature);
        for (int m = 0; m < 2 && go; ++m) {
            go = pause(kPreMeasureSteps);
            if (!go) break;
            cam->MeasureTemperature();
            go = pause(kPostMeasureSteps);
        }
        go = go && running->load();
    }
    cam->SetCoolerPower(0.0f);
    cam->LogPrintID("AutoTempFunc", "Thread AutoTemp Exit! Cooler is turned off\n");
}

bool CCameraCool::StartAutoTempThr() { return AutoTempCtrl.Start(static_cast<CCameraCool *>(this)); }

void CCameraCool::StartCooler() {
    StartAutoTempThr();
    SetCoolerPower(0.0f);
    PID_init(false, static_cast<float>(iTargetTemp.load()));
}

void CCameraCool::StopAutoTempThr() {
    LogPrintID("CCameraCool::StopAutoTempThr", "AutoTempThr wait >\n");
    AutoTempCtrl.Stop();
    LogPrintID("CCameraCool::StopAutoTempThr", "AutoTempThr wait <\n");
}

// ---- Fan and heater ----------------------------------------------------------------------

bool CCameraCool::SetFanOn(bool on) {
    if (!CapFlag(kCapCooler) || FirmwareVersion() < kPowerSwitchFirmware) return false;
    return SetFPGARegBit(kPowerReg, kCoolerFanOffBit, !on);
}

bool CCameraCool::GetFanOn() {
    uint8_t v = 0;
    if (!ReadFPGAReg(kPowerReg, v)) v = 0;
    return ((v >> kCoolerFanOffBit) & 1) == 0;
}

bool CCameraCool::SetAntiDewHeater(bool on) {
    if (iHeaterType > 1) {
        // The enable byte is our own: a real camera never gets it (nor the switch without it).
        if (!TakesFilledInData()) {
            LogPrintID("CCameraCool::SetAntiDewHeater", "this build has no real heater enable value for this camera\n");
            return false;
        }
        WriteFPGAReg(kHeaterEnableReg, on ? kHeaterEnableValue : 0);
    }
    return SetFPGARegBit(kPowerReg, kHeaterBit, on);
}

int CCameraCool::GetLensHeat() {
    uint8_t v = 0;
    if (!ReadFPGAReg(kPowerReg, v)) v = 0;
    const int h = (v >> kHeaterBit) & 1;
    if (iHeaterType <= 1) return h;
    uint8_t en = 0;
    if (!ReadFPGAReg(kHeaterEnableReg, en)) en = 0;
    const int e = (en != 0 && en == kHeaterEnableValue) ? 1 : 0;
    if (h != e) LogPrintID("CCameraCool::GetLensHeat", "Heater Power Control Conflict with Warm UP.\n");
    return h;
}

// ---- Replaced virtual operations ---------------------------------------------------------

void CCameraCool::CloseCamera() {
    StopAutoTempThr();
    CCameraBase::CloseCamera();
}

float CCameraCool::GetTemperature() {
    // The regulation thread measures on its own; callers get its last reading without a transfer.
    if (AutoTempCtrl.IsRunningOrBusy()) return fTemperature;
    return CCameraBase::GetTemperature();
}

int CCameraCool::SetControlValue(int type, int32_t value, bool autoOn) {
    value = ClampToControlRange(type, value);
    switch (type) {
    case TargetTemp:
        PID_init(bCoolerOn, static_cast<float>(value));
        return Success;
    case CoolerOn:
        PID_init(value > 0, static_cast<float>(iTargetTemp.load()));
        if (value <= 0) SetCoolerPower(0.0f);
        return Success;
    case FanOn:
        SetFanOn(value > 0);
        return Success;
    case AntiDewHeater:
        SetAntiDewHeater(value > 0);
        return Success;
    default:
        return CCameraBase::SetControlValue(type, value, autoOn);
    }
}

int CCameraCool::GetControlValue(int type, int32_t *value, int32_t *autoOut) {
    int32_t v;
    switch (type) {
    case CoolPowerPerc: v = static_cast<int32_t>(fCoolerPower.load()); break;
    case TargetTemp: v = iTargetTemp; break;
    case CoolerOn: v = bCoolerOn ? 1 : 0; break;
    case FanOn: v = GetFanOn() ? 1 : 0; break;
    case AntiDewHeater: v = GetLensHeat(); break;
    default: return CCameraBase::GetControlValue(type, value, autoOut);
    }
    if (autoOut) *autoOut = 0;
    if (value) *value = v;
    return Success;
}
