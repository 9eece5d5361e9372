// GPS time stamps: presence and the two sensor lines at which the FPGA latches a GPS record.
#include "sdk/core/CCameraBase.h"

namespace {

constexpr uint16_t kRegGPS = 70;        // bit 0: a GPS receiver is fitted
constexpr uint16_t kRegBracket = 1;     // 1 while a line is written, then 0
constexpr uint16_t kRegLine[2] = {71, 73};  // low byte; the high byte follows

}  // namespace

bool CCameraBase::IsGPSSupported() {
    uint8_t v = 0;
    return ReadFPGAReg(kRegGPS, v) && (v & 1) != 0;
}

int CCameraBase::SetGPSLine(int which, int line) {
    if (which < 0 || which > 1 || line < 0 || line > iMaxHeight - 1) return BadGPSLine;
    const uint16_t reg = kRegLine[which];
    WriteFPGAReg(kRegBracket, 1);
    bool ok = WriteFPGAReg(reg, static_cast<uint8_t>(line & 0xFF));
    if (ok) ok = WriteFPGAReg(reg + 1, static_cast<uint8_t>((line >> 8) & 0xFF));
    WriteFPGAReg(kRegBracket, 0);
    return ok ? Success : FPGARegisterError;
}

int CCameraBase::GetGPSLine(int which, int *line) {
    if (which < 0 || which > 1) return BadGPSLine;
    uint8_t lo = 0, hi = 0;
    if (!ReadFPGAReg(kRegLine[which], lo) || !ReadFPGAReg(kRegLine[which] + 1, hi)) return FPGARegisterError;
    if (line) *line = hi * 256 + lo;
    return Success;
}
