// Construction, opening, buffers, capture start and stop, re-connection, closing, destruction.
#include <cstring>

#include "sdk/core/CCameraBase.h"

CCameraBase::CCameraBase() {
    orq::SysInfo();
    szDevPath = new char[512]();
    std::memset(pHwBinOffsetMap, 127, sizeof pHwBinOffsetMap);
}

CCameraBase::~CCameraBase() { delete[] szDevPath; }

bool CCameraBase::OpenCamera(int) { return false; }
void CCameraBase::CloseCamera() {}
void CCameraBase::AllocImageBuffers() {}
bool CCameraBase::StartCapture(bool) { return false; }
bool CCameraBase::StopCapture() { return true; }
bool CCameraBase::ReConnectCamera() { return false; }
void CCameraBase::SetFPGAUsb3Flag(bool) {}
void CCameraBase::SetFPGASnapFlag(bool) {}
void CCameraBase::SetFlipFlags(bool row, bool column) {
    bFlipRow = row;
    bFlipColumn = column;
}
bool CCameraBase::IsCapturing() { return WorkingThr.IsRunningOrBusy() || TriggerThr.IsRunningOrBusy(); }
bool CCameraBase::SendCMDAE() { return false; }
bool CCameraBase::SendCMDAF() { return false; }

// Base bodies of the operations most models keep.
bool CCameraBase::SetBrightness(int) { return false; }
bool CCameraBase::SetHighSpeedMode(bool) { return false; }
bool CCameraBase::SetHardwareBin(bool) { return false; }
bool CCameraBase::SetDDRMode(bool) { return false; }
bool CCameraBase::SetFPSPerc(int, bool) { return false; }
bool CCameraBase::SetOverclock(int) { return false; }
void CCameraBase::SetPatternAdjust(int) {}
float CCameraBase::GetSensorTempInside() { return 0.0f; }
bool CCameraBase::IsHardwareBinActive() { return bHardwareBin && iBin > 1; }
bool CCameraBase::GetRollingInterval(int *) { return false; }
bool CCameraBase::GetSHR0Time(float *) { return false; }
