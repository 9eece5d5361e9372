// Temperature sources, fan, power LED, USB hub and the measured exposure time.
#include "sdk/core/CCameraBase.h"

float CCameraBase::GetTemperature() { return fTemperature; }
bool CCameraBase::IsFanLedCtrlSupported() { return false; }
bool CCameraBase::SetFanSpeed(int) { return false; }
int CCameraBase::GetFanSpeed() { return 0; }
bool CCameraBase::SetPowerLedBrightness(int) { return false; }
int CCameraBase::GetPowerLedBrightness() { return 0; }
int CCameraBase::UsbHubReset() { return 0; }
int CCameraBase::GetUsbHubReset() { return 0; }
int CCameraBase::GetRealExpTime(int) { return 0; }
