// The base of every cooled camera model: regulation of the sensor's thermo-electric cooler, its
// fan and its anti-dew heater.
//
// The cooler is driven by a DA level (255 off, lower values drive more current). A PD controller
// chases a set point that a ramp lowers gradually from the temperature at switch-on, so the sensor
// does not crack or frost from a sudden drop. The regulation thread AutoTempFunc measures the
// temperature twice and runs one controller step about every 3.6 s, from InitCamera until
// CloseCamera; while it runs, temperature queries answer the value it measured last.
//
// Threads: the controller and ramp fields are guarded by csCool, which PID_init, PIDStep,
// SetCoolerPower and InitCooling take (PID_init and SetCoolerPower may run on an API caller's
// thread while the regulation thread is inside a step). Each register access takes the device
// lock for its one transfer; csCool is always taken before the device lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "sdk/core/CCameraBase.h"

// A cooler-table row: the DA level that makes the cooler draw a current.
struct CoolerTableRow {
    int32_t iDA;
    double dAmps;
};
// DA level against cooler current, DA falling as the current rises.
inline constexpr CoolerTableRow kCoolerTable[] = {
    {255, 0.00}, {220, 1.31}, {200, 1.94}, {180, 2.53}, {160, 3.15}, {140, 3.70}, {120, 4.20},
    {100, 4.70}, {80, 5.20},  {60, 5.60},  {50, 5.85},  {40, 6.01},  {30, 6.18},  {20, 6.40},
};
inline constexpr int kCoolerTableRows = 14;

// The set-point ramp: from the temperature at switch-on down to the final set point, about
// 0.955 degC per started 15-second step (35 degrees over 550 s), faster while the sensor is warm.
// Fields are guarded by the owning camera's csCool.
struct CoolingOfTiming {
    uint8_t bActive = 0;
    int32_t iStartTemp = 0;     // degC at switch-on, truncated
    int32_t iTarget = 0;        // final set point, degC
    uint64_t ullStartTick = 0;  // ms
    int32_t iRampDegrees = 35;
    int32_t iRampSeconds = 550;
    int32_t iStepSeconds = 15;
    uint64_t ullLastTick = 0;   // ms, when the last set point was given
    float fLastTarget = 0.0f;

    // Starts the ramp at the present temperature toward target; now in ms.
    void Init(float temperature, int32_t target, uint64_t now, int32_t logId);
    // The ramped set point for the present temperature t; now in ms.
    float GetTarget(float t, uint64_t now);
};

class CCameraCool : public CCameraBase {
public:
    // The heater-enable byte written to FPGA register 42 on models whose heater has its own
    // power stage (iHeaterType above 1); the same on every such model.
    // FILLED-IN-DEVICE-DATA: a value of our own; the anti-dew heater of a real camera may want another.
    static constexpr uint8_t kHeaterEnableValue = 0x01;
    static constexpr orq::FilledIn kHeaterEnableFilledIn{"anti-dew heater enable value"};
    // Regulation thread timing on the regulation clock: a start delay, then per step two
    // readings, each after kPreMeasureSteps and before kPostMeasureSteps sleeps of kSleepStepMs.
    static constexpr int kStartDelayMs = 200;
    static constexpr int kPreMeasureSteps = 20;
    static constexpr int kPostMeasureSteps = 159;
    static constexpr int kSleepStepMs = 10;

    CCameraCool();
    ~CCameraCool() override;

    // ---- Replaced virtual operations --------------------------------------------------------
    void CloseCamera() override;
    int SetControlValue(int type, int32_t value, bool autoOn) override;
    int GetControlValue(int type, int32_t *value, int32_t *autoOut) override;
    float GetTemperature() override;

    // ---- Cooler ---------------------------------------------------------------------------
    // DA_Min and I_Max from the table row nearest daLevel (ties keep the higher DA).
    void InitCooling(int daLevel);
    // Cooler current in A -> DA level, clamped to DA_Min..DA_Max.
    int PowerToDA(float amps);
    // Sends a DA level (converted for cooler type 1); a repeat of the last level is not sent.
    void SetCoolerDA(int da);
    // Cooler (and fan) on when percent > 0, and its power in percent of I_Max.
    void SetCoolerPower(float percent);
    // Regulation on or off, set point (-40..30 degC), controller reset; on starts the ramp.
    void PID_init(bool on, float target);
    // One regulation step with the temperature t; running is the regulation thread's flag.
    void PIDStep(const std::atomic<bool> *running, float t);
    // The regulation thread's body; arg is the CCameraCool.
    static void AutoTempFunc(std::atomic<bool> *running, void *arg);
    // Measures the temperature by iTempSource (no caching) into fTemperature.
    float MeasureTemperature();
    void StopAutoTempThr();

    // ---- Fan and anti-dew heater ------------------------------------------------------------
    bool SetFanOn(bool on);
    bool GetFanOn();
    bool SetAntiDewHeater(bool on);
    int GetLensHeat();

    // ---- Regulation clock -----------------------------------------------------------------
    // The regulation runs on its own time line: a 64-bit millisecond count and a sleep on it.
    // The default is the platform's tick count (extended past its 32-bit wrap) and real sleeps.
    using TickSource = std::function<uint64_t()>;
    using SleepFn = std::function<void(uint32_t ms)>;
    // Replaces the regulation clock (both or neither; empty functions restore the default).
    // Set while the regulation thread is stopped.
    void SetRegulationClock(TickSource ticks, SleepFn sleep);
    // A real-time clock running timeScale times faster than the platform's: ticks count
    // timeScale ms per real ms and sleeps last 1/timeScale of their length.
    void SetRegulationTimeScale(float timeScale);
    uint64_t RegulationTick();
    void RegulationSleep(uint32_t ms);

    // Starts the regulation thread on this camera.
    bool StartAutoTempThr();
    // The cooler start-up of a cooled model's InitCamera: the regulation thread, the cooler
    // off, and the regulation off at the stored set point (iTargetTemp).
    void StartCooler();

    // ======================================================================================
    // Fields
    // ======================================================================================
    orq::ThreadCtrl AutoTempCtrl;  // the regulation thread; body AutoTempFunc
    orq::platform::RecursiveLock csCool;  // controller, ramp and DA state

    std::atomic<float> DA_Min{20.0f}, DA_Max{255.0f};
    std::atomic<float> I_Max{6.4f}, I_Min{0.0f};
    std::atomic<int32_t> iDA{-1};
    std::atomic<int32_t> iLastDA{-1};
    std::atomic<uint32_t> dwLastTempTick{0};
    std::atomic<float> fLastTemp{-100.0f};

    // Controller state, guarded by csCool. fLastErr -200 means no previous error.
    float fErr = 0.0f, fLastErr = -200.0f;
    float fKp = 0.0f, fKi = 0.0f, fKd = 0.0f;
    float fIntegral = 0.0f;
    float fOut = 0.0f;
    CoolingOfTiming Ramp;

private:
    // Set only while the regulation thread is stopped.
    TickSource tickSource_;
    SleepFn sleepFn_;
    // Extends the platform's wrapping 32-bit tick count to 64 bits.
    orq::platform::RecursiveLock csTick_;
    uint64_t tickHigh_ = 0;
    uint32_t tickLast_ = 0;
    bool tickStarted_ = false;
};

// The cooler start-up for a design templated on its base (CCameraBase or CCameraCool): InitCamera
// calls it on itself; it does nothing when the camera has no cooler class.
template <class Camera>
void StartCoolerIfCooled(Camera &cam) {
    if constexpr (std::is_base_of_v<CCameraCool, Camera>) cam.StartCooler();
}
