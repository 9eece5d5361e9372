// Temperature sources, fan, power LED, USB hub and the measured exposure time.
#include <cmath>
#include <iterator>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/Thermistor.h"

namespace orq {
namespace {

struct ThermistorRow {
    int32_t celsius;
    double kOhm;
};

// A 10 kOhm (at 25 degC) NTC, one row per degree; resistance strictly falling.
constexpr ThermistorRow kThermistorTable[] = {
    {-50, 505.7038}, {-49, 480.8679}, {-48, 457.2197}, {-47, 434.7045}, {-46, 413.2700}, {-45, 392.8659},
    {-44, 373.4445}, {-43, 354.9599}, {-42, 337.3686}, {-41, 320.6286}, {-40, 304.7000}, {-39, 287.1675},
    {-38, 270.7156}, {-37, 255.2731}, {-36, 240.7737}, {-35, 227.1560}, {-34, 214.3625}, {-33, 202.3399},
    {-32, 191.0385}, {-31, 180.4123}, {-30, 170.4179}, {-29, 161.0154}, {-28, 152.1672}, {-27, 143.8386},
    {-26, 135.9968}, {-25, 128.6116}, {-24, 121.6545}, {-23, 115.0992}, {-22, 108.9207}, {-21, 103.0961},
    {-20, 97.6037}, {-19, 92.0886}, {-18, 86.9200}, {-17, 82.0739}, {-16, 77.5282}, {-15, 73.2627},
    {-14, 69.2582}, {-13, 65.4974}, {-12, 61.9639}, {-11, 58.6426}, {-10, 55.5196}, {-9, 52.5819},
    {-8, 49.8174}, {-7, 47.2149}, {-6, 44.7639}, {-5, 42.4548}, {-4, 40.2785}, {-3, 38.2266},
    {-2, 36.2914}, {-1, 34.4655}, {0, 32.7421}, {1, 31.1133}, {2, 29.5751}, {3, 28.1219},
    {4, 26.7486}, {5, 25.4504}, {6, 24.2226}, {7, 23.0612}, {8, 21.9621}, {9, 20.9216},
    {10, 19.9364}, {11, 19.0028}, {12, 18.1182}, {13, 17.2798}, {14, 16.4849}, {15, 15.7311},
    {16, 15.0159}, {17, 14.3373}, {18, 13.6931}, {19, 13.0815}, {20, 12.5005}, {21, 11.9485},
    {22, 11.4239}, {23, 10.9252}, {24, 10.4510}, {25, 10.0000}, {26, 9.5709}, {27, 9.1626},
    {28, 8.7739}, {29, 8.4037}, {30, 8.0512}, {31, 7.7154}, {32, 7.3954}, {33, 7.0904},
    {34, 6.7997}, {35, 6.5224}, {36, 6.2578}, {37, 6.0054}, {38, 5.7645}, {39, 5.5346},
    {40, 5.3150}, {41, 5.1054}, {42, 4.9052}, {43, 4.7139}, {44, 4.5311}, {45, 4.3563},
    {46, 4.1891}, {47, 4.0292}, {48, 3.8763}, {49, 3.7300}, {50, 3.5899}, {51, 3.4558},
    {52, 3.3274}, {53, 3.2044}, {54, 3.0866}, {55, 2.9737}, {56, 2.8655}, {57, 2.7618},
    {58, 2.6624}, {59, 2.5670}, {60, 2.4755}, {61, 2.3879}, {62, 2.3039}, {63, 2.2233},
    {64, 2.1459}, {65, 2.0715}, {66, 2.0002}, {67, 1.9316}, {68, 1.8657}, {69, 1.8024},
    {70, 1.7415}, {71, 1.6830}, {72, 1.6268}, {73, 1.5727}, {74, 1.5207}, {75, 1.4706},
    {76, 1.4224}, {77, 1.3761}, {78, 1.3314}, {79, 1.2885}, {80, 1.2471}, {81, 1.2074},
    {82, 1.1692}, {83, 1.1323}, {84, 1.0968}, {85, 1.0626}, {86, 1.0296}, {87, 0.9978},
    {88, 0.9671}, {89, 0.9375}, {90, 0.9089}, {91, 0.8814}, {92, 0.8548}, {93, 0.8292},
    {94, 0.8044}, {95, 0.7805}, {96, 0.7574}, {97, 0.7351}, {98, 0.7136}, {99, 0.6928},
    {100, 0.6727}, {101, 0.6534}, {102, 0.6347}, {103, 0.6166}, {104, 0.5991}, {105, 0.5822},
    {106, 0.5659}, {107, 0.5501}, {108, 0.5348}, {109, 0.5200}, {110, 0.5057}, {111, 0.4918},
    {112, 0.4784}, {113, 0.4654},
};
static_assert(std::size(kThermistorTable) == 164);

}  // namespace

void ThermistorTableRange(int32_t &minTemp, int32_t &maxTemp) {
    minTemp = maxTemp = kThermistorTable[0].celsius;
    for (const ThermistorRow &row : kThermistorTable) {
        if (row.celsius < minTemp) minTemp = row.celsius;
        if (row.celsius > maxTemp) maxTemp = row.celsius;
    }
}

bool ThermistorLookup(float kOhm, double &celsius) {
    for (size_t i = 1; i < std::size(kThermistorTable); ++i) {
        const ThermistorRow &lo = kThermistorTable[i - 1], &hi = kThermistorTable[i];
        // The distances are compared in single precision, the precision of the reading, so a
        // resistance on a row lies inside the intervals on both sides of it.
        const double mid = (hi.kOhm + lo.kOhm) / 2, half = (hi.kOhm - lo.kOhm) / 2;
        if (static_cast<float>(std::fabs(half)) < static_cast<float>(std::fabs(kOhm - mid))) continue;
        celsius = lo.celsius + (hi.celsius - lo.celsius) * (kOhm - lo.kOhm) / (hi.kOhm - lo.kOhm);
        return true;
    }
    return false;
}

}  // namespace orq

namespace {

// FPGA registers of the fan, LED and hub board and of the exposure counter.
constexpr uint16_t kFanOffReg = 25, kFanOffBit = 7;
constexpr uint16_t kFanSpeedReg = 250;
constexpr uint16_t kPowerLedReg = 251;
constexpr uint16_t kHubStatusReg = 252, kHubStatusBit = 2;
constexpr uint16_t kHubCommandReg = 253, kHubResetCommand = 2;
constexpr uint16_t kFanLedHubReg = 254;
constexpr uint16_t kExposureCounterReg = 208;  // 40 bits, lowest byte first
constexpr int kExposureCounterBytes = 5;

// A reading of the temperature sensor in sixteenths of a degree.
constexpr float kSixteenth = 0.0625f;

// The fan and LED board answers only where register 254 says it is fitted.
bool BoardFitted(CCameraBase &cam, const char *label) {
    if (cam.IsFanLedCtrlSupported()) return true;
    cam.LogPrintID(label, "not support");
    return false;
}

int ReadBoardReg(CCameraBase &cam, const char *label, uint16_t reg) {
    if (!BoardFitted(cam, label)) return 0;
    uint8_t v = 0;
    return cam.ReadFPGAReg(reg, v) ? v : 0;
}

// The thermistor sits in a divider with a 10 kOhm resistor; adc counts of full scale.
float DividerKOhm(uint32_t adc, uint32_t fullScale) {
    return static_cast<float>(10.0 * adc / static_cast<double>(fullScale - adc));
}

}  // namespace

float CCameraBase::GetTemperature() {
    float t;
    switch (iTempSource) {
    case 1: t = GetThermistorTemp8(); break;
    case 2: t = GetThermistorTemp12(); break;
    case 3: t = GetTMP451Temp(); break;
    case 4: t = GetSensorTempInside(); break;
    default: t = GetDigitalTemp(); break;
    }
    fTemperature = t;
    return t;
}

float CCameraBase::GetDigitalTemp() {
    uint8_t b[2] = {};
    if (!ReadTemperatureSensor(b)) return fTemperature;
    const uint32_t v = uint32_t{b[1]} * 16 + (b[0] >> 4);
    if (v == 0) return fTemperature;  // the sensor answers 0 while it has no conversion ready
    // 12-bit two's complement.
    const float t = v >= 0x800 ? static_cast<float>(0x1000 - v) * -kSixteenth : static_cast<float>(v) * kSixteenth;
    fTemperature = t;
    return t;
}

float CCameraBase::GetTMP451Temp() {
    uint8_t b[2] = {};
    if (ReadTemperatureSensor(b)) {
        // Whole degrees in byte 1, sixteenths in byte 0.
        const float t = static_cast<float>(b[0]) * kSixteenth + static_cast<float>(b[1]);
        fTemperature = t;
        LogPrintID("CCameraBase::GetTMP451Temp", "Temp:%2.2f.\n", static_cast<double>(t));
    }
    return fTemperature;
}

float CCameraBase::ThermistorTemperature(float kOhm) {
    double t = 0.0;
    if (!orq::ThermistorLookup(kOhm, t)) return fThermistorTemp;
    if (t < iThermMinTemp || t > iThermMaxTemp) return fThermistorTemp;
    fThermistorTemp = static_cast<float>(t);
    return fThermistorTemp;
}

float CCameraBase::GetThermistorTemp12() {
    uint8_t b[2] = {};
    ReadThermistorADC(b);
    const uint32_t adc = (b[0] >> 4) + uint32_t{b[1]} * 16;  // 0..4095
    return ThermistorTemperature(DividerKOhm(adc, 4096));
}

float CCameraBase::GetThermistorTemp8() {
    uint8_t b[2] = {};
    ReadThermistorADC(b);
    const uint32_t adc = (uint32_t{b[1]} * 16 + (b[0] >> 4)) & 0xFF;  // the low 8 bits of the reading
    return ThermistorTemperature(DividerKOhm(adc, 256));
}

bool CCameraBase::IsFanLedCtrlSupported() {
    // Asked of every open camera: one without an FPGA refuses the read, and so has no board.
    if (!IsOpen()) return false;
    uint8_t v = 0;
    return ReadFPGAReg(kFanLedHubReg, v) && v == 1;
}

bool CCameraBase::SetFanSpeed(int speed) {
    if (!BoardFitted(*this, "CCameraBase::SetFanSpeed")) return false;
    SetFPGARegBit(kFanOffReg, kFanOffBit, false);  // a speed means the fan runs
    return WriteFPGAReg(kFanSpeedReg, static_cast<uint8_t>(speed));
}

int CCameraBase::GetFanSpeed() { return ReadBoardReg(*this, "CCameraBase::GetFanSpeed", kFanSpeedReg); }

bool CCameraBase::SetPowerLedBrightness(int brightness) {
    if (!BoardFitted(*this, "CCameraBase::SetPowerLedBrightness")) return false;
    return WriteFPGAReg(kPowerLedReg, static_cast<uint8_t>(brightness));
}

int CCameraBase::GetPowerLedBrightness() {
    return ReadBoardReg(*this, "CCameraBase::GetPowerLedBrightness", kPowerLedReg);
}

int CCameraBase::UsbHubReset() {
    WriteFPGAReg(kHubCommandReg, kHubResetCommand);
    // The hub latches its status bit; clear it so GetUsbHubReset reports the next reset.
    orq::platform::LockGuard lk(DeviceLock());
    uint8_t v = 0;
    if (!ReadFPGAReg(kHubStatusReg, v)) v = 2;
    v = static_cast<uint8_t>(v & ~(1u << kHubStatusBit));
    return WriteFPGAReg(kHubStatusReg, v) ? 1 : 0;
}

int CCameraBase::GetUsbHubReset() {
    uint8_t v = 0;
    if (!ReadFPGAReg(kHubStatusReg, v)) return 0;
    return (v >> kHubStatusBit) & 1;
}

int CCameraBase::GetRealExpTime(int clock) {
    if (clock < 0) return -1;
    int64_t ms;
    const uint64_t us = lExpTime;
    if (us < 1000000) {
        ms = static_cast<int64_t>(us / 1000);
    } else {
        // The camera counts the exposure it made in ticks of its clock, clock ticks per ms.
        if (clock == 0) return -1;
        uint64_t ticks = 0;
        for (int i = 0; i < kExposureCounterBytes; ++i) {
            uint8_t b = 0;
            ReadFPGAReg(static_cast<uint16_t>(kExposureCounterReg + i), b);
            ticks |= uint64_t{b} << (8 * i);
        }
        ms = static_cast<int64_t>(ticks / static_cast<uint64_t>(clock));
    }
    LogPrintID("CCameraBase::GetRealExpTime", "REAL EXP_TIME: %lld ms\n", static_cast<long long>(ms));
    return static_cast<int32_t>(ms);
}
