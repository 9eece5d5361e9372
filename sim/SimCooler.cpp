/*
 * Computes the temperature on demand: nothing runs in the background. Calls that read the
 * temperature or change the drive first run Advance, which carries the temperature from the last
 * call's time to now under the drive that held meanwhile. Only then do writes take effect, and
 * UpdateDrive turns them into a power that Equilibrium makes into the next target. Changing the
 * drive before Advance would apply the new setting to time already past.
 */
#include "sim/SimCooler.h"

#include <algorithm>
#include <cmath>

namespace orq::sim {

namespace {

constexpr uint8_t kPowerReg = 25, kCoolerFanOffBit = 7, kHeaterBit = 6;
constexpr uint8_t kCoolerReg = 38;
constexpr uint8_t kHeaterStageReg = 42;

// A DA level falls as the current rises (255 off, 40 full); register 38 holds a rising value
// (14 off, 199 full).
constexpr double kDaOff = 255.0, kDaFull = 40.0;
constexpr double kRegOff = 14.0, kRegFull = 199.0;

// A 10 kOhm NTC on a 10 kOhm divider, read by a 12-bit or an 8-bit ADC.
constexpr double kNtcBeta = 3950.0, kNtcR25 = 10.0, kKelvin = 273.15;

}  // namespace

SimCooler::SimCooler(SimCoolerParams params)
    : params_(std::move(params)), realStart_(std::chrono::steady_clock::now()), temperatureC_(params_.ambientC) {
    // Written as a negation so that NaN falls back to 1 as well as zero and negatives.
    if (!(params_.timeScale > 0.0)) params_.timeScale = 1.0;
    lastMs_ = NowMs();
}

double SimCooler::NowMs() const {
    if (params_.clockMs) return params_.clockMs();
    const double real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realStart_).count();
    return real * params_.timeScale;
}

void SimCooler::PowerUp() {
    Advance();
    state_ = CoolerState{};
    byRegister_ = false;
    powerReg_ = 0;
    heaterReg_ = 0;
}

bool SimCooler::IsCoolerRegister(uint8_t reg) {
    return reg == kPowerReg || reg == kCoolerReg || reg == kHeaterStageReg;
}

void SimCooler::SetLevel(uint16_t level) {
    Advance();
    state_.daLevel = level;
    byRegister_ = false;
    UpdateDrive();
}

void SimCooler::WriteRegister(uint8_t reg, uint8_t value) {
    Advance();
    if (reg == kCoolerReg) {
        state_.register38 = value;
        byRegister_ = true;
    } else if (reg == kPowerReg) {
        powerReg_ = value;
    } else if (reg == kHeaterStageReg) {
        heaterReg_ = value;
    }
    UpdateDrive();
}

bool SimCooler::HeaterOn() const { return (powerReg_ >> kHeaterBit) & 1u; }

// The off bit beats both sources but leaves their values alone, so clearing it restores the drive.
// Otherwise the source written last counts: DA level 212 gives 43/215 = 0.2, as register value 51
// gives 37/185.
void SimCooler::UpdateDrive() {
    double p = 0.0;
    if ((powerReg_ >> kCoolerFanOffBit) & 1u)
        p = 0.0;
    else if (byRegister_)
        p = (state_.register38 - kRegOff) / (kRegFull - kRegOff);
    else if (state_.daLevel >= 0)
        p = (kDaOff - state_.daLevel) / (kDaOff - kDaFull);
    state_.power = std::clamp(p, 0.0, 1.0);
}

double SimCooler::Equilibrium() const {
    return params_.ambientC - params_.coolingDeltaC * state_.power + (HeaterOn() ? params_.heaterDeltaC : 0.0);
}

void SimCooler::Advance() {
    const double now = NowMs();
    // If the clock steps back, no time passes and lastMs_ stays, so the same stretch is not
    // counted twice.
    const double ms = std::max(0.0, now - lastMs_);
    lastMs_ = std::max(lastMs_, now);
    // The exponential is exact for a constant target, so how often this is called does not change
    // the curve. From 20 towards -15 with a constant of 8000 ms, 8 s leave 35 * 0.368 above the
    // target, about -2.1.
    const double target = Equilibrium();
    if (params_.timeConstantMs == 0)
        temperatureC_ = target;
    else
        temperatureC_ = target + (temperatureC_ - target) * std::exp(-ms / params_.timeConstantMs);
}

double SimCooler::Temperature() {
    Advance();
    return temperatureC_;
}

void SimCooler::SetTemperature(double celsius) {
    Advance();
    temperatureC_ = celsius;
    // Equilibrium solved for the ambient: holding 10 degrees at full power with a 35 degree pull
    // and no heater needs an ambient of 45.
    params_.ambientC = celsius + params_.coolingDeltaC * state_.power - (HeaterOn() ? params_.heaterDeltaC : 0.0);
}

void SimCooler::EncodeSensor(TemperatureFormat format, uint8_t out[2]) {
    const double c = Temperature();
    if (format == TemperatureFormat::Tmp451) {
        // This format has no sign, so temperatures below zero read as 0.
        const double t = std::clamp(c, 0.0, 255.9375);
        const int whole = static_cast<int>(t);
        out[1] = static_cast<uint8_t>(whole);
        out[0] = static_cast<uint8_t>(std::lround((t - whole) * 16.0) & 0x0F);
        return;
    }
    // 12-bit two's complement in sixteenths of a degree.
    const long v = std::lround(std::clamp(c, -127.0, 127.0) * 16.0);
    // For example -10.5 becomes -168, then 0xF58, sent as 0x80 and 0xF5.
    const uint32_t raw = static_cast<uint32_t>(v < 0 ? 0x1000 + v : v) & 0xFFF;
    out[0] = static_cast<uint8_t>((raw & 0xF) << 4);
    out[1] = static_cast<uint8_t>(raw >> 4);
}

void SimCooler::EncodeThermistor(ThermistorFormat format, uint8_t out[2]) {
    const double c = Temperature();
    const double r = kNtcR25 * std::exp(kNtcBeta * (1.0 / (c + kKelvin) - 1.0 / (25.0 + kKelvin)));
    const long full = format == ThermistorFormat::Adc8 ? 256 : 4096;
    // Resistance, and so the reading, rises as it gets colder; at 25 degrees r equals the divider
    // and the 12-bit reading is 2048. The clamp keeps out both end codes.
    const long a = std::clamp(std::lround(static_cast<double>(full) * r / (kNtcR25 + r)), 1L, full - 1);
    out[0] = static_cast<uint8_t>((a & 0xF) << 4);
    out[1] = static_cast<uint8_t>(a >> 4);
}

}  // namespace orq::sim
