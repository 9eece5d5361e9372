// The simulated camera's cooler and its sensor's temperature: a thermo-electric cooler driven by
// a DA level (request 0xB2) or, on cooler type 1, by FPGA register 38; FPGA register 25 bit 7
// switches cooler and fan off, bit 6 the anti-dew heater on (register 42 its power stage). The
// sensor temperature approaches ambient minus what the cooler pulls (plus the heater's warmth)
// with a first-order time constant, on a time line that tests may run faster than real time.
//
// Not thread-safe: the owning camera calls it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "sim/SimCamera.h"

namespace orq::sim {

struct SimCoolerParams {
    double ambientC = 20.0;
    double coolingDeltaC = 35.0;      // how far full cooler power pulls below ambient
    double heaterDeltaC = 1.5;        // how far the anti-dew heater warms the sensor
    uint32_t timeConstantMs = 8000;   // model time; 0: the temperature follows at once
    double timeScale = 1.0;           // model ms per real ms
    std::function<double()> clockMs;  // model time in ms; empty: real time times timeScale
};

class SimCooler {
public:
    explicit SimCooler(SimCoolerParams params);

    // Power-on: drive and switches cleared; the temperature stays where it is.
    void PowerUp();
    // Request 0xB2.
    void SetLevel(uint16_t level);
    // Whether an FPGA register belongs to the cooler board, and its write as the hardware
    // takes it.
    static bool IsCoolerRegister(uint8_t reg);
    void WriteRegister(uint8_t reg, uint8_t value);

    // The sensor temperature now, in degC.
    double Temperature();
    // Puts the sensor at celsius now and moves the ambient so it stays there at the present drive.
    void SetTemperature(double celsius);
    CoolerState State() const { return state_; }
    bool HeaterOn() const;
    double AmbientC() const { return params_.ambientC; }

    // Replies to request 0xB3 and 0xC7 (thermistor ADC), each in the given format.
    void EncodeSensor(TemperatureFormat format, uint8_t out[2]);
    void EncodeThermistor(ThermistorFormat format, uint8_t out[2]);

private:
    double NowMs() const;
    void Advance();
    void UpdateDrive();
    double Equilibrium() const;

    SimCoolerParams params_;
    std::chrono::steady_clock::time_point realStart_;
    double lastMs_ = 0.0;
    double temperatureC_;
    CoolerState state_;
    bool byRegister_ = false;
    uint8_t powerReg_ = 0;   // register 25
    uint8_t heaterReg_ = 0;  // register 42
};

}  // namespace orq::sim
