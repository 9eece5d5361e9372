// The sensor map of the ORQK29 design, shared by the ORQK29, ORQK30, ORQK31, ORQK46 and ORQK47
// families: register hold 0x3034, standby 0x3000, window 0x3120-0x3127, shutter start SSH1 at
// 0x3240-0x3242, gain at 0x3514 with its range switch 0x3510, black level 0x35C0. What differs
// between the families is data (K29Params).
#include <algorithm>

#include "platform/Platform.h"
#include "sdk/models/reload/ReloadMaps.h"

namespace orq::reload {

namespace {

constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10;
constexpr uint16_t kHold = 0x3034, kStandby = 0x3000, kReadoutMode = 0x3200;
constexpr uint8_t kReqDDRInit = 0xAF;
constexpr int32_t kVmaxMax = 0xFFFFF;
// Taken off the exposure before it is divided by the line time, so the line count in
// ProgramExposure leaves this fixed part out.
constexpr float kShutterOffsetUs = 4.997f;

bool Is16(int imgType) { return imgType == 3 || imgType == kImg16Bit; }

// The pointer is followed without a check, so a family that uses this map must have k29 set.
const K29Params &P(const ReloadState &st) { return *st.family.k29; }

}  // namespace

// A failed memory test returns before the output hold, readout bits and gains are written. The
// model's bDDR decides whether the test runs, while the camera's own bDDR decides bit 6 below.
bool K29Map::Startup(CCameraBase &cam, ReloadState &st) const {
    WriteSensorTable(cam, st.model.sensorInit);
    cam.ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    platform::SleepMs(20);
    if (st.model.bDDR && !cam.FPGADDRTest()) return false;
    cam.SetFPGARegBit(kFpgaCtrl, 5, true);
    cam.SetFPGARegBit(kFpgaCtrl, 4, true);  // holds the frame output until a capture starts
    cam.SetFPGARegBit(kFpgaMode, 6, !cam.bDDR);
    cam.SetFPGARegBit(kFpgaMode, 0, true);
    cam.SetFPGARegBit(kFpgaMode, 4, false);
    cam.SetFPGAGain(128, 128, 128, 128);
    cam.SendCMD(kReqDDRInit);
    return true;
}

// The depth comes before the readout, so b16Bit and iUsbRate are settled when ConfigureReadout
// starts on the bandwidth. The last write leaves the sensor in standby.
void K29Map::Configure(CCameraBase &cam, ReloadState &st) const {
    ConfigureControls(cam, st);
    SetOutputDepth(cam, st, cam.b16Bit);
    ConfigureReadout(cam, st, [&] { InitSensorMode(cam, st, cam.bHighSpeed, cam.iImgType); });
    cam.WriteSensorReg(kStandby, 1);
}

// The type is an argument because SetResolution calls this before the new type is stored. High
// speed with a 16-bit type, or in a family whose minPkgHighSpeed is 0, falls back to the model's
// shortest line.
void K29Map::InitSensorMode(CCameraBase &cam, ReloadState &st, bool highSpeed, int imgType) const {
    const K29Params &p = P(st);
    const bool fast = highSpeed && !Is16(imgType) && p.minPkgHighSpeed > 0;
    st.iMinPkg = fast ? p.minPkgHighSpeed : st.model.iMinPkg;
    if (p.readoutReg3200) cam.WriteSensorReg(kReadoutMode, fast ? 0x20 : 0x22);
}

bool K29Map::SetResolution(CCameraBase &cam, ReloadState &st, int width, int height, int bin, int imgType) const {
    const K29Params &p = P(st);
    if (!RegionAcceptable(cam, width, height, bin, imgType, false)) return false;
    if (p.heightMultipleOf8 && height % 8 != 0) {
        cam.LogPrintID(LogLabel(st.model.className, "SetResolution"),
                       "Failed to set height: %d, the height must be multiple of 8\n", height);
        return false;
    }
    // The sensor crops on an 8-column, 2-line grid: a binned size off it is narrowed onto the
    // grid (ORQGetROIFormat reports the narrowed size). One that would narrow to nothing is
    // refused.
    if (p.gridRegion) {
        // Both sizes are rounded down: 1001 x 701 becomes 1000 x 700, and a width of 7 becomes 0
        // and is refused.
        width &= ~7;
        height &= ~1;
        if (width <= 0 || height <= 0) return false;
    }
    cam.iHeight = height;
    cam.iWidth = width;
    // This must run before StoreCentredRegion, which overwrites iImgType and would hide the
    // change.
    if (imgType != cam.iImgType) InitSensorMode(cam, st, cam.bHighSpeed, imgType);
    StoreCentredRegion(*this, cam, st, width, height, bin, imgType);
    cam.iStartX = cam.iStartX & ~7;
    cam.iStartY = cam.iStartY & ~7;
    cam.SetStartPos(cam.iStartX, cam.iStartY);
    return FinishRegion(cam, st);
}

void K29Map::CamSetResolution(CCameraBase &cam, ReloadState &st) const {
    const K29Params &p = P(st);
    cam.LogPrintID(LogLabel(st.model.className, "Cam_SetResolution"), "SetResolution!\n");
    const int64_t w = int64_t{cam.iBin} * cam.iWidth, h = int64_t{cam.iBin} * cam.iHeight;
    int64_t winH = h + p.winHeightAdd;
    // Rounds up, so 1084 lines become 1088. Only the sensor window grows; the FPGA height below
    // stays at bin x height.
    if (p.winHeightTo8) winH = (winH + 7) / 8 * 8;
    cam.WriteSensorReg(kHold, 1);
    WriteSensorPair(cam, 0x3124, static_cast<uint32_t>(w));
    WriteSensorPair(cam, 0x3126, static_cast<uint32_t>(winH));
    cam.WriteSensorReg(kHold, 0);
    cam.SetFPGAXOffset(0);
    cam.SetFPGAYOffset(static_cast<uint32_t>(p.fpgaYOffset));
    cam.SetFPGAHeight(static_cast<uint32_t>(h));
    cam.SetFPGAWidth(static_cast<uint32_t>(w));
}

void K29Map::SetOutputDepth(CCameraBase &cam, ReloadState &st, bool sixteen) const {
    SetOutputDepthHighSpeed(cam, st, sixteen);
}

bool K29Map::SetHighSpeedMode(CCameraBase &cam, ReloadState &st, bool on) const {
    if (!P(st).highSpeedSlot) return false;
    cam.bHighSpeed = on;
    if (cam.b16Bit) return true;  // takes effect with the next 8-bit output
    // The start is kept because SetResolution centres the window again. InitSensorMode is called
    // directly, since SetResolution skips it when the type is unchanged.
    const int32_t x = cam.iStartX, y = cam.iStartY;
    const bool restart = StopForChange(cam);
    InitSensorMode(cam, st, on, cam.iImgType);
    cam.SetResolution(cam.iWidth, cam.iHeight, cam.iBin, cam.iImgType);
    cam.SetStartPos(x, y);
    if (restart) cam.ResumeVideo();
    return true;
}

// Negative starts become 0 and the rest round down: with a vertical grid of 4, (103, 103) gives
// (96, 100). startYGrid is a divisor and must not be 0.
CCameraBase::StartPoint K29Map::AlignStart(const CCameraBase &cam, const ReloadState &st, int x, int y) const {
    return PlacedStart(cam, std::max(x, 0) & ~7, std::max(y, 0) / P(st).startYGrid * P(st).startYGrid);
}

bool K29Map::SetStartPos(CCameraBase &cam, ReloadState &st, int x, int y) const {
    PlaceStart(cam, AlignStart(cam, st, x, y));
    cam.WriteSensorReg(kHold, 1);
    // Written from the stored start, not from x and y, so the sensor gets what PlaceStart settled
    // on.
    WriteSensorPair(cam, 0x3120, static_cast<uint32_t>(cam.iStartX.load()));
    WriteSensorPair(cam, 0x3122, static_cast<uint32_t>(cam.iStartY.load()));
    cam.WriteSensorReg(kHold, 0);
    return true;
}

bool K29Map::SetGain(CCameraBase &cam, ReloadState &st, int gain, bool autoGain) const {
    const K29Params &p = P(st);
    const int32_t g = std::clamp(gain, 0, st.family.iGainMax);
    cam.bAutoGain = autoGain;
    cam.iGain = g;
    bool ok = true;
    if (p.gainFpgaReg80) ok = cam.WriteFPGAValue(80, 1, 1);
    // A gain equal to the threshold stays in the low range. With a threshold of 100, gain 150 sets
    // the switch and writes 50 to 0x3514.
    const bool high = p.gainThreshold >= 0 && g > p.gainThreshold;
    cam.WriteSensorReg(kHold, 1);
    cam.WriteSensorReg(0x3510, high ? 1 : 0);
    WriteSensorPair(cam, 0x3514, static_cast<uint32_t>(high ? g - p.gainThreshold : g));
    cam.WriteSensorReg(kHold, 0);
    return ok;
}

bool K29Map::SetBrightness(CCameraBase &cam, ReloadState &, int offset) const {
    return SetOffsetPair(cam, offset, 0x35C0, 10);
}

// Within the frame time VMAX is fixed and SSH1 moves; beyond it SSH1 is fixed and VMAX grows. With
// L = 10, an exposure of 1010 us gives n = 100, so a VMAX of 1200 gives SSH1 = 1100 and iExpLines
// = 99.
bool K29Map::ProgramExposure(CCameraBase &cam, ReloadState &st, float L, int32_t F) const {
    const K29Params &p = P(st);
    const int64_t h = WindowHeight(cam, st);
    const uint64_t e = SensorExposureUs(cam, st, F);
    const int64_t n = TruncSat((static_cast<float>(e) - kShutterOffsetUs) / L);
    int64_t vmax, ssh1;
    if (static_cast<int64_t>(e) > F) {
        ssh1 = p.longSsh1;
        vmax = n + p.longVmaxAdd;
    } else {
        vmax = p.vmaxHeightFactor * h + p.vmaxAdd + (cam.bSnap ? p.snapExtraLines : 0);
        // With n = 0 the shutter start would fall on VMAX itself, so it is put one line earlier.
        ssh1 = n == 0 ? vmax - 1 : vmax - n;
    }
    // The limit comes before iExpLines is worked out, so a capped long exposure is recorded with
    // the lines it really gets.
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax);
    cam.iExpLines = static_cast<int32_t>(vmax - ssh1 - 1);
    const LogLabel label(st.model.className, "SetExp");
    cam.LogPrintID(label, "VMAX:0x%x SSH1:0X%x pkg:%d \n", static_cast<unsigned>(vmax), static_cast<unsigned>(ssh1),
                   static_cast<int>(cam.iPkg.load()));
    cam.LogPrintID(label, "1h:%2.2fus 1f:%d mode:%d timeus:%d\n", static_cast<double>(L), F, cam.bLongExpMode ? 1 : 0,
                   static_cast<int>(cam.lExpTime.load()));
    // The hold spans the FPGA's VMAX and all three shutter bytes, so the sensor does not take up a
    // half-written SSH1.
    cam.WriteSensorReg(kHold, 1);
    cam.SetFPGAVMAX(static_cast<uint32_t>(vmax));
    // A negative SSH1 would turn into a huge unsigned value, so it stops at 0.
    const uint32_t v = static_cast<uint32_t>(std::max<int64_t>(ssh1, 0));
    cam.WriteSensorReg(0x3240, static_cast<uint8_t>(v & 0xFF));
    cam.WriteSensorReg(0x3241, static_cast<uint8_t>((v >> 8) & 0xFF));
    cam.WriteSensorReg(0x3242, static_cast<uint8_t>((v >> 16) & 0xFF));
    return cam.WriteSensorReg(kHold, 0);
}

}  // namespace orq::reload
