// The sensor register maps of the ORQK19 (0x02xx), ORQK20 (0x00xx) and ORQK21 (0x3xxx) cameras:
// start-up, readout window, start, exposure, gain and offset, each written once for the classes of
// its family.
#include <algorithm>
#include <cmath>

#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/models/reload/ReloadMaps.h"
#include "sdk/models/reload/ReloadSequences.h"

namespace orq::reload {

namespace {

constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10;
constexpr uint8_t kReqDDRInit = 0xAF;
constexpr int32_t kVmaxMax24 = 0xFFFFFF;

// 4095 - 4095 x 10^(-gain / 200), the sensors' 12-bit analogue gain code, in double precision.
uint32_t LogGainCode(int32_t gain) {
    // Gain counts tenths of a decibel: 0 gives code 0, 200 gives 3685 and 300 gives 3965. The cast
    // drops the fraction, and the code approaches 4095 without reaching it.
    return static_cast<uint32_t>(4095.0 - 4095.0 * std::pow(10.0, -static_cast<double>(gain) / 200.0));
}

bool Is16(int imgType) { return imgType == 3 || imgType == kImg16Bit; }

}  // namespace

// Callers clear bit 0 of the control register or start the FPGA before this. On a failed test none
// of the bits below are written, and the Startup methods pass the false on.
bool FpgaStartup(CCameraBase &cam, const ReloadState &st) {
    if (st.model.bDDR && !cam.FPGADDRTest()) return false;
    cam.SetFPGARegBit(kFpgaCtrl, 5, true);
    cam.SetFPGARegBit(kFpgaCtrl, 4, true);
    // Bit 6 has the opposite sense to the flag: it is set when the camera does not use its frame
    // memory.
    cam.SetFPGARegBit(kFpgaMode, 6, !cam.bDDR);
    cam.SetFPGARegBit(kFpgaMode, 0, true);
    cam.SetFPGARegBit(kFpgaMode, 4, false);
    return true;
}

void ConfigureControls(CCameraBase &cam, ReloadState &) {
    cam.SetGamma(cam.iGamma);
    cam.SetWhiteBalance(cam.iWB_R, cam.iWB_B, cam.bAutoWB);
    cam.SetBrightness(cam.iOffset);
}

// Exposure goes last because ProgramExposure turns it into a count of lines, and the bandwidth
// setting governs the line time it divides by.
void ApplyBandwidthGainExposure(CCameraBase &cam) {
    cam.SetFPSPerc(cam.iBandwidthPerc, cam.bAutoBandwidth);
    cam.SetGain(cam.iGain, cam.bAutoGain);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
}

void ConfigureReadout(CCameraBase &cam, ReloadState &st, const std::function<void()> &selectReadout) {
    // A bandwidth set by hand is kept; only the automatic setting is put back to its starting
    // value.
    if (cam.bAutoBandwidth) cam.iBandwidthPerc = AutoBandwidthStart(cam, st);
    SetCMOSClk(cam, st);
    // Runs once, before this function returns, so the callers' lambdas may capture by reference.
    // It has to set iMinPkg ahead of the bandwidth step that follows.
    selectReadout();
    ApplyBandwidthGainExposure(cam);
}

void StoreCentredRegion(const SensorMap &map, CCameraBase &cam, ReloadState &st, int width, int height, int bin,
                        int imgType) {
    // The old type and bin are lost here, so a map that reacts to a change must compare them
    // before calling. They are stored before the depth step, which works out the host rate from
    // the camera's state.
    cam.iImgType = imgType;
    cam.iBin = bin;
    map.SetOutputDepth(cam, st, Is16(imgType));
    CentreWindow(cam, width, height, bin);
}

// ==== ORQK19 ========================================================================================

namespace {
constexpr int32_t kK19MinPkg = 288;
constexpr uint16_t kK19Mode = 0x0200;  // 3 standby, 4 running, 6 long exposure
}  // namespace

// The sensor is set up before the FPGA, and the 20 ms wait separates the first FPGA writes from
// the memory test. A failed test leaves register 39 and the channel gains unwritten.
bool K19Map::Startup(CCameraBase &cam, ReloadState &st) const {
    WriteSensorTable(cam, st.model.sensorInit);
    cam.WriteSensorReg(0x025A, 7);
    cam.WriteSensorReg(0x0202, 0x81);
    // Bit 0 cleared on the last known register value: a fresh read is not trusted before the FPGA
    // has been set up.
    cam.ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    cam.WriteFPGAReg(26, 1);
    platform::SleepMs(20);
    if (!FpgaStartup(cam, st)) return false;
    cam.ModifyFPGAReg(39, 0x03, 0);
    cam.SetFPGAGain(128, 128, 128, 128);
    return true;
}

void K19Map::Configure(CCameraBase &cam, ReloadState &st) const {
    ConfigureControls(cam, st);
    // This sensor has one shortest line for every depth and bin, so there is no mode table to
    // choose. Bits 1 and 2 of the control register are cleared with it.
    ConfigureReadout(cam, st, [&] {
        st.iMinPkg = kK19MinPkg;
        cam.ModifyFPGAReg(kFpgaCtrl, 0x06, 0);
    });
    cam.WriteSensorReg(kK19Mode, 3);
}

bool K19Map::SetResolution(CCameraBase &cam, ReloadState &st, int width, int height, int bin, int imgType) const {
    if (!RegionAcceptable(cam, width, height, bin, imgType, false)) return false;
    cam.iHeight = height;
    cam.iWidth = width;
    // Compared while the camera still holds the old type and bin; StoreCentredRegion replaces
    // both.
    if (imgType != cam.iImgType || (cam.bHardwareBin && bin != cam.iBin)) {
        cam.iBin = bin;
        st.iMinPkg = kK19MinPkg;
        cam.ModifyFPGAReg(kFpgaCtrl, 0x06, 0);
    }
    StoreCentredRegion(*this, cam, st, width, height, bin, imgType);
    cam.SetStartPos(cam.iStartX, cam.iStartY);
    return FinishRegion(cam, st);
}

// The sensor is given only the height. The columns are cut by the FPGA, through the width here and
// the X offset in SetStartPos.
void K19Map::CamSetResolution(CCameraBase &cam, ReloadState &st) const {
    cam.LogPrintID(LogLabel(st.model.className, "Cam_SetResolution"), "SetResolution!\n");
    const int64_t h = int64_t{cam.iBin} * cam.iHeight;
    WriteSensorPair(cam, 0x0210, static_cast<uint32_t>(h));
    cam.SetFPGAHeight(static_cast<uint32_t>(h));
    cam.SetFPGAWidth(static_cast<uint32_t>(int64_t{cam.iBin} * cam.iWidth));
}

void K19Map::SetOutputDepth(CCameraBase &cam, ReloadState &st, bool sixteen) const {
    cam.b16Bit = sixteen;
    // The mask clears bits 0 and 4 before the new value goes in: 0x01 for 8-bit output and 0x11
    // for 16-bit.
    cam.ModifyFPGAReg(kFpgaMode, 0x11, static_cast<uint8_t>(0x01 | (sixteen ? 0x10 : 0)));
    st.iUsbRate = HostRate(cam, st);
}

// Rounds down to 4 columns and 2 lines after raising negatives to 0, so (103, 57) gives (100, 56).
// SetStartPos applies the same grid and the two must agree.
CCameraBase::StartPoint K19Map::AlignStart(const CCameraBase &cam, const ReloadState &, int x, int y) const {
    return PlacedStart(cam, std::max(x, 0) & ~3, std::max(y, 0) & ~1);
}

bool K19Map::SetStartPos(CCameraBase &cam, ReloadState &st, int x, int y) const {
    x = std::max(x, 0) & ~3;
    y = std::max(y, 0) & ~1;
    PlaceStart(cam, x, y);
    cam.LogPrintID(LogLabel(st.model.className, "SetStartPos"), "startX:%d, Y:%d, settingStartX:%d, Y%d.\n", x, y,
                   cam.iStartX.load(), cam.iStartY.load());
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
    cam.SetFPGAXOffset(static_cast<uint32_t>(cam.iStartX + 52) & 0xFFFF);
    cam.SetFPGAYOffset(24);
    // The frame output is held off while the sensor's vertical start moves under a running capture.
    const bool capturing = cam.IsCapturing();
    if (capturing) cam.SetFPGARegBit(kFpgaCtrl, 4, true);
    int32_t v = cam.iStartY + 51;
    // An even start plus 51 is already odd, as 56 gives 107. The step matters only if the stored
    // start is odd: 57 gives 108, which becomes 109.
    if (v % 2 == 0) ++v;  // the sensor starts on odd lines
    WriteSensorPair(cam, 0x020E, static_cast<uint32_t>(v));
    // Released only if it was set above for a running capture; an idle camera keeps its output
    // held.
    if (capturing) cam.SetFPGARegBit(kFpgaCtrl, 4, false);
    return true;
}

// The same code goes to both register pairs. The top gain of 240 gives code 3836.
bool K19Map::SetGain(CCameraBase &cam, ReloadState &, int gain, bool autoGain) const {
    const int32_t g = std::clamp(gain, 0, 240);
    cam.bAutoGain = autoGain;
    cam.iGain = g;
    const uint32_t code = LogGainCode(g);
    WriteSensorPair(cam, 0x0275, code);
    WriteSensorPair(cam, 0x0277, code);
    return true;
}

bool K19Map::SetBrightness(CCameraBase &cam, ReloadState &, int offset) const {
    return SetOffsetPair(cam, offset, 0x024A, 10);
}

// Exposures within the frame move SSH1 under a fixed VMAX; longer ones fix SSH1 at 8 and stretch
// VMAX. With L = 10, an exposure of 1000 us gives n = 98, so a VMAX of 1200 gives SSH1 = 1098 and
// iExpLines = 98.
bool K19Map::ProgramExposure(CCameraBase &cam, ReloadState &st, float L, int32_t F) const {
    const int64_t h = int64_t{cam.iBin} * cam.iHeight;
    const uint64_t e = cam.lExpTime;
    const int64_t n = TruncSat((static_cast<float>(e) - 15.4f) / L);
    int64_t vmax, ssh1;
    if (static_cast<int64_t>(e) > F) {
        vmax = n + 8;
        ssh1 = 8;
    } else {
        vmax = h + st.family.iBlankLines;
        // SSH1 keeps 4 lines clear of both ends of the frame. An exposure too short for a full
        // line ends at VMAX - 4, which makes iExpLines 0; the lower limit is applied last and
        // wins.
        ssh1 = std::max<int64_t>(std::min<int64_t>(vmax - n - 4, vmax - 4), 4);
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax24);
    cam.iExpLines = static_cast<int32_t>(vmax - ssh1 - 4);
    const LogLabel label(st.model.className, "SetExp");
    LogVmax(cam, label, vmax, ssh1, L, F, cam.bLongExpMode, e);
    cam.SetFPGAVMAX(static_cast<uint32_t>(vmax));
    cam.LogPrintID(label, "SSH1:0X%x \n", static_cast<unsigned>(ssh1));
    // VMAX goes to the FPGA and only SSH1 to the sensor. The result is that of this last write
    // alone.
    return WriteSensorPair(cam, 0x0207, static_cast<uint32_t>(ssh1));
}

// ==== ORQK20 ========================================================================================

namespace {
constexpr int32_t kK20Pkg8 = 255, kK20Pkg16 = 350, kK20PkgBin2 = 130;
}  // namespace

bool K20Map::Startup(CCameraBase &cam, ReloadState &st) const {
    platform::SleepMs(5);
    cam.WriteFPGAReg(212, 202);
    // The order matters: 0x00D8 and 0x0954 are raised and then cleared again, with a wait on
    // either side, before the start-up table is played.
    for (const RegInitEntry e : {RegInitEntry{0x00D8, 0x30}, {0x0954, 1}, {0x00D8, 0}, {0x0954, 0}, {0x00D4, 0xFA}})
        cam.WriteSensorReg(e.reg, static_cast<uint8_t>(e.value));
    platform::SleepMs(5);
    WriteSensorTable(cam, st.model.sensorInit);
    cam.WriteSensorReg(0x0002, 4);
    cam.WriteSensorReg(0x00D3, 0);
    platform::SleepMs(10);
    StartFpga(cam);
    if (!FpgaStartup(cam, st)) return false;
    cam.SetFPGAGain(128, 128, 128, 128);
    return true;
}

void K20Map::Configure(CCameraBase &cam, ReloadState &st) const {
    ConfigureControls(cam, st);
    ConfigureReadout(cam, st, [&] { InitSensorMode(cam, st, cam.bHardwareBin, cam.iBin); });
}

// Hardware binning counts only at bin 2; every other bin uses the normal table. The bin is an
// argument because SetResolution calls this before storing the new one.
void K20Map::InitSensorMode(CCameraBase &cam, ReloadState &st, bool hardwareBin, int bin) const {
    if (hardwareBin && bin == 2) {
        WriteSensorTable(cam, K20Bin2ModeTable());
        st.iMinPkg = kK20PkgBin2;
    } else {
        WriteSensorTable(cam, K20NormalModeTable());
        st.iMinPkg = cam.b16Bit ? kK20Pkg16 : kK20Pkg8;
    }
}

bool K20Map::SetResolution(CCameraBase &cam, ReloadState &st, int width, int height, int bin, int imgType) const {
    if (!RegionAcceptable(cam, width, height, bin, imgType, true)) return false;
    const LogLabel label(st.model.className, "SetResolution");
    cam.LogPrintID(label, "SetResolution: sPx:%d, sPy:%d, w:%d, h:%d, bin:%d \n", cam.iStartX.load(), cam.iStartY.load(),
                   cam.iWidth.load(), cam.iHeight.load(), cam.iBin.load());
    cam.iHeight = height;
    cam.iWidth = width;
    // The mode table is played again only when the bin changes. A change of depth alone is handled
    // by SetOutputDepth below, which sets iMinPkg itself.
    if (bin != cam.iBin) InitSensorMode(cam, st, cam.bHardwareBin, bin);
    cam.iImgType = imgType;
    cam.iBin = bin;
    cam.LogPrintID(label, "SetResolution: sPx:%d, sPy:%d, w:%d, h:%d, bin:%d \n", cam.iStartX.load(), cam.iStartY.load(),
                   width, height, bin);
    CentreWindow(cam, width, height, bin);
    cam.LogPrintID(label, "SetResolution: sPx:%d, sPy:%d. \n", cam.iStartX.load(), cam.iStartY.load());
    // The type and bin must be stored by now, because SetStartPos and SetOutputDepth both ask
    // HardwareBin2 which readout is in use.
    cam.SetStartPos(cam.iStartX, cam.iStartY);
    SetOutputDepth(cam, st, Is16(imgType));
    return FinishRegion(cam, st);
}

void K20Map::CamSetResolution(CCameraBase &cam, ReloadState &st) const {
    const LogLabel label(st.model.className, "Cam_SetResolution");
    const int64_t w = WindowWidth(cam, st), h = WindowHeight(cam, st);
    cam.LogPrintID(label, "SetResolution!\n");
    cam.LogPrintID(label, "SetResolution, height:%d  width:%d !\n", static_cast<int>(h), static_cast<int>(w));
    WriteSensorPair(cam, 0x000C, static_cast<uint32_t>(h));
    cam.SetFPGAHeight(static_cast<uint32_t>(h));
    cam.SetFPGAWidth(static_cast<uint32_t>(w));
}

void K20Map::SetOutputDepth(CCameraBase &cam, ReloadState &st, bool sixteen) const {
    cam.b16Bit = sixteen;
    const bool bin2 = HardwareBin2(cam, st);
    // Bit 0 is set only for the unbinned readout and bit 4 only for 16-bit output, so binned 8-bit
    // writes 0 and unbinned 16-bit writes 0x11.
    cam.ModifyFPGAReg(kFpgaMode, 0x11, static_cast<uint8_t>((bin2 ? 0 : 0x01) | (sixteen ? 0x10 : 0)));
    // Depth is looked at first, so 16-bit output takes 350 even when binned. In SetResolution this
    // runs after InitSensorMode, so this value is the one that stands.
    st.iMinPkg = sixteen ? kK20Pkg16 : bin2 ? kK20PkgBin2 : kK20Pkg8;
    st.iUsbRate = HostRate(cam, st);
}

bool K20Map::SetHardwareBin(CCameraBase &cam, ReloadState &st, bool on) const {
    if (cam.iBin != 2) {
        cam.bHardwareBin = on;  // takes effect when the bin becomes 2
        return true;
    }
    // Checked before the flag is stored, so a refusal leaves the setting and the running capture
    // as they were.
    if (!cam.HardwareBinRegionFits(on, 2)) return false;
    cam.bHardwareBin = on;
    // The start is read before anything is reprogrammed and handed to ReprogramRegion, along with
    // whether a capture was stopped and has to resume.
    const int32_t x = cam.iStartX, y = cam.iStartY;
    const bool restart = StopForChange(cam);
    InitSensorMode(cam, st, on, cam.iBin);
    cam.ReprogramRegion(x, y, restart);
    return true;
}

CCameraBase::StartPoint K20Map::AlignStart(const CCameraBase &cam, const ReloadState &, int x, int y) const {
    return PlacedStart(cam, std::max(x, 0) & ~3, std::max(y, 0) & ~3);
}

bool K20Map::SetStartPos(CCameraBase &cam, ReloadState &st, int x, int y) const {
    x = std::max(x, 0) & ~3;
    y = std::max(y, 0) & ~3;
    PlaceStart(cam, x, y);
    cam.LogPrintID(LogLabel(st.model.className, "SetStartPos"), "SetStartPos X:%d Y:%d\n", cam.iStartX.load(),
                   cam.iStartY.load());
    const bool bin2 = HardwareBin2(cam, st);
    if (bin2) {
        // The binned readout sends half the columns, so the start and the fixed 52 are both
        // halved: a start of 200 gives 126 here and 252 in the full readout. The vertical start
        // written below is not halved.
        cam.SetFPGAXOffset(static_cast<uint32_t>(cam.iStartX / 2 + 26));
        cam.SetFPGAYOffset(54);
    } else {
        cam.SetFPGAXOffset(static_cast<uint32_t>(cam.iStartX + 52) & 0xFFFF);
        cam.SetFPGAYOffset(63);
    }
    WriteSensorPair(cam, 0x000A, static_cast<uint32_t>(cam.iStartY + (bin2 ? 24 : 26)));
    return true;
}

bool K20Map::SetGain(CCameraBase &cam, ReloadState &, int gain, bool autoGain) const {
    const int32_t g = std::clamp(gain, 0, 480);
    cam.bAutoGain = autoGain;
    cam.iGain = g;
    // Up to 300 the gain is analogue; above, digital doublings of 60 take the rest.
    const int32_t n = g <= 300 ? 0 : (g - 300 + 59) / 60;
    const uint32_t code = LogGainCode(g - 60 * n);
    WriteSensorPair(cam, 0x001D, code);
    WriteSensorPair(cam, 0x001F, code);
    cam.WriteSensorReg(0x003F, 0);
    cam.WriteSensorReg(0x0056, static_cast<uint8_t>(n * 16));
    return true;
}

bool K20Map::SetBrightness(CCameraBase &cam, ReloadState &, int offset) const {
    return SetOffsetPair(cam, offset, 0x005C, 10);
}

// VMAX counts the sensor's own lines, but SSH1 counts pairs of them. Beyond the frame time SSH1
// stays at 2 and VMAX grows with n.
bool K20Map::ProgramExposure(CCameraBase &cam, ReloadState &st, float L, int32_t F) const {
    const int64_t h = WindowHeight(cam, st);
    // The binned readout takes two lines of the FPGA's for each of its own, and its frame and
    // shutter count its own: the exposure is timed on that line and frame, and the FPGA is given
    // the frame in its lines below.
    const bool bin2 = HardwareBin2(cam, st);
    const float line = bin2 ? 2.0f * L : L;
    const int32_t frame = bin2 ? 2 * F : F;
    // Given the doubled frame when binned, so the exposure is compared with the same frame time
    // that was used to time it.
    const uint64_t e = SensorExposureUs(cam, st, frame);
    const int64_t n = TruncSat(static_cast<float>(e) / line);
    int64_t vmax, ssh1;
    if (static_cast<int64_t>(e) > frame) {
        vmax = n + 2;
        ssh1 = 2;
    } else {
        vmax = h + st.family.iBlankLines;
        const int64_t v = vmax - n - 1;
        // Plain integer division would round a negative v toward zero. Here 1099 gives 549 and -3
        // gives -2.
        ssh1 = v >= 0 ? v / 2 : -((-v + 1) / 2);  // floor
        // Keeps SSH1 at least 2 and at most two pairs short of the frame's end: for a VMAX of 1200
        // the range is 2 to 598.
        ssh1 = std::max<int64_t>(std::min<int64_t>(ssh1, vmax / 2 - 2), 2);
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax24);
    cam.iExpLines = static_cast<int32_t>(vmax - ssh1 - 2);
    // Doubled only after iExpLines is taken, which stays in the sensor's lines. A binned frame of
    // 1200 lines reaches the FPGA as 2400.
    if (bin2) vmax *= 2;
    LogVmax(cam, LogLabel(st.model.className, "SetExp"), vmax, ssh1, L, F, cam.bLongExpMode, cam.lExpTime);
    cam.SetFPGAVMAX(static_cast<uint32_t>(vmax));
    return WriteSensorPair(cam, 0x0007, static_cast<uint32_t>(ssh1));
}

bool SetLongExpSensorMode(CCameraBase &cam, bool on) {
    const auto steps = LongExpSensorModeSteps(on);
    capture::RunSequence(cam, steps);
    return true;
}

// ==== ORQK21 ========================================================================================

namespace {
constexpr uint16_t kK21Hold = 0x3008;
constexpr int32_t kK21PkgHighSpeed = 80;
// This sensor's frame length is held to 20 bits, against 24 for the two maps above.
constexpr int32_t kVmaxMax20 = 0xFFFFF;
}  // namespace

bool K21Map::Startup(CCameraBase &cam, ReloadState &st) const {
    WriteSensorTable(cam, st.model.sensorInit);
    cam.ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    platform::SleepMs(20);
    if (!FpgaStartup(cam, st)) return false;
    cam.SetFPGAGain(128, 128, 128, 128);
    cam.SendCMD(kReqDDRInit);
    return true;
}

// The depth is set first, so b16Bit and the host rate are current when the readout and bandwidth
// follow. The sensor is left in standby at the end.
void K21Map::Configure(CCameraBase &cam, ReloadState &st) const {
    ConfigureControls(cam, st);
    SetOutputDepth(cam, st, cam.b16Bit);
    ConfigureReadout(cam, st, [&] { InitSensorMode(cam, st, cam.bHighSpeed, cam.iImgType); });
    cam.WriteSensorReg(0x3000, 1);
}

// A 16-bit type overrides the high-speed setting and takes the normal table. Each branch sets the
// table and the shortest line together, and the two must stay matched.
void K21Map::InitSensorMode(CCameraBase &cam, ReloadState &st, bool highSpeed, int imgType) const {
    if (highSpeed && !Is16(imgType)) {
        WriteSensorTable(cam, K21HighSpeedModeTable());
        st.iMinPkg = kK21PkgHighSpeed;
    } else {
        WriteSensorTable(cam, K21NormalModeTable());
        st.iMinPkg = st.model.iMinPkg;
    }
}

bool K21Map::SetResolution(CCameraBase &cam, ReloadState &st, int width, int height, int bin, int imgType) const {
    if (!RegionAcceptable(cam, width, height, bin, imgType, false)) return false;
    cam.iHeight = height;
    cam.iWidth = width;
    // Uses the new type while iImgType still holds the old one, so a move between 8 and 16 bits at
    // high speed changes the table.
    if (imgType != cam.iImgType) InitSensorMode(cam, st, cam.bHighSpeed, imgType);
    StoreCentredRegion(*this, cam, st, width, height, bin, imgType);
    cam.SetStartPos(cam.iStartX, cam.iStartY);
    SetOutputDepth(cam, st, Is16(imgType));
    return FinishRegion(cam, st);
}

void K21Map::CamSetResolution(CCameraBase &cam, ReloadState &st) const {
    cam.LogPrintID(LogLabel(st.model.className, "Cam_SetResolution"), "SetResolution!\n");
    const int64_t w = int64_t{cam.iBin} * cam.iWidth, h = int64_t{cam.iBin} * cam.iHeight;
    // Width and height are written under the hold so that they change together. The sensor crops
    // both ways, which is why the FPGA's X offset is 0.
    cam.WriteSensorReg(kK21Hold, 1);
    WriteSensorPair(cam, 0x3314, static_cast<uint32_t>(w));
    WriteSensorPair(cam, 0x3316, static_cast<uint32_t>(h));
    cam.WriteSensorReg(kK21Hold, 0);
    cam.SetFPGAXOffset(0);
    cam.SetFPGAYOffset(11);
    cam.SetFPGAHeight(static_cast<uint32_t>(h));
    cam.SetFPGAWidth(static_cast<uint32_t>(w));
}

void SetOutputDepthHighSpeed(CCameraBase &cam, ReloadState &st, bool sixteen) {
    cam.b16Bit = sixteen;
    // High speed counts only for 8-bit output. The register ends with both bits clear there, 0x01
    // for normal 8-bit and 0x11 for 16-bit, so bHighSpeed must be up to date before this is
    // called.
    if (cam.bHighSpeed && !sixteen)
        cam.ModifyFPGAReg(kFpgaMode, 0x11, 0);
    else
        cam.ModifyFPGAReg(kFpgaMode, 0x11, static_cast<uint8_t>(0x01 | (sixteen ? 0x10 : 0)));
    cam.SetBrightness(cam.iOffset);
    st.iUsbRate = HostRate(cam, st);
}

void K21Map::SetOutputDepth(CCameraBase &cam, ReloadState &st, bool sixteen) const {
    SetOutputDepthHighSpeed(cam, st, sixteen);
}

bool K21Map::SetHighSpeedMode(CCameraBase &cam, ReloadState &st, bool on) const {
    cam.bHighSpeed = on;
    // In 16-bit output InitSensorMode would choose the normal table whatever the flag says, so a
    // running capture is not stopped for it.
    if (cam.b16Bit) return true;  // takes effect with the next 8-bit output
    const int32_t x = cam.iStartX, y = cam.iStartY;
    const bool restart = StopForChange(cam);
    InitSensorMode(cam, st, on, cam.iImgType);
    cam.ReprogramRegion(x, y, restart);
    return true;
}

CCameraBase::StartPoint K21Map::AlignStart(const CCameraBase &cam, const ReloadState &, int x, int y) const {
    return PlacedStart(cam, std::max(x, 0) & ~3, std::max(y, 0) & ~3);
}

// The grid is the same 4 by 4 as in AlignStart. The registers get the start as stored by
// PlaceStart, under the hold so that X and Y move together.
bool K21Map::SetStartPos(CCameraBase &cam, ReloadState &, int x, int y) const {
    x = std::max(x, 0) & ~3;
    y = std::max(y, 0) & ~3;
    PlaceStart(cam, x, y);
    cam.WriteSensorReg(kK21Hold, 1);
    WriteSensorPair(cam, 0x3310, static_cast<uint32_t>(cam.iStartX.load()));
    WriteSensorPair(cam, 0x3312, static_cast<uint32_t>(cam.iStartY.load()));
    cam.WriteSensorReg(kK21Hold, 0);
    return true;
}

bool K21Map::SetGain(CCameraBase &cam, ReloadState &, int gain, bool autoGain) const {
    return cam.SetGain480(gain, autoGain);
}

bool K21Map::SetBrightness(CCameraBase &cam, ReloadState &, int offset) const {
    return SetOffsetPair(cam, offset, 0x3254, 1);
}

// With L = 10, an exposure of 1000 us gives n = 98, so a VMAX of 1200 gives SSH1 = 1102 and
// iExpLines = 97. Beyond the frame time SSH1 stays at 16 and VMAX becomes n + 16.
bool K21Map::ProgramExposure(CCameraBase &cam, ReloadState &st, float L, int32_t F) const {
    const int64_t h = WindowHeight(cam, st);
    const uint64_t e = cam.lExpTime;
    const int64_t n = TruncSat((static_cast<float>(e) - 13.73f) / L);
    int64_t vmax, ssh1;
    if (static_cast<int64_t>(e) > F) {
        vmax = n + 16;
        ssh1 = 16;
    } else {
        vmax = h + st.family.iBlankLines;
        ssh1 = vmax - n;
        // Happens when n is 0: the shutter start is moved one line before the frame's end, and
        // iExpLines becomes 0.
        if (ssh1 == vmax) ssh1 = vmax - 1;
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax20);
    cam.iExpLines = static_cast<int32_t>(vmax - ssh1 - 1);
    cam.LogPrintID(LogLabel(st.model.className, "SetExp"), "VMAX:0x%x SSH1:0X%x 1HPeriod:%2.2fus mode:%d timeus:%d\n",
                   static_cast<unsigned>(vmax), static_cast<unsigned>(ssh1), static_cast<double>(L),
                   cam.bLongExpMode ? 1 : 0, static_cast<int>(e));
    cam.WriteSensorReg(kK21Hold, 1);
    cam.SetFPGAVMAX(static_cast<uint32_t>(vmax));
    // Exposures up to 100 ms past the frame time only stretch VMAX. The sum is taken in 64 bits so
    // that a long frame time cannot overflow it.
    if (static_cast<int64_t>(e) > int64_t{F} + 100000) {
        // Exposures well beyond a frame run in the sensor's extended-exposure mode.
        const uint32_t v = static_cast<uint32_t>(std::min<int64_t>(int64_t{cam.iBin} * cam.iHeight + 83, 0xFFF));
        WriteSensorPair(cam, 0x40CC, v);
        WriteSensorPair(cam, 0x40D0, v);
        WriteSensorPair(cam, 0x40CE, 1);
        WriteSensorPair(cam, 0x40D2, 1);
        cam.WriteSensorReg(0x309C, 0x2C);
        cam.WriteSensorReg(0x40C9, 0xFF);
        cam.WriteSensorReg(0x3024, 1);
    } else {
        // Written for every shorter exposure, or the extended mode would stay on after a long one.
        cam.WriteSensorReg(0x3024, 0);
    }
    // SSH1 goes out low byte first: 1102 is 0x44E and is written as 0x4E, 0x04, 0x00. The sensor
    // takes it up with the other registers when the hold is released.
    cam.WriteSensorReg(0x308D, static_cast<uint8_t>(ssh1 & 0xFF));
    cam.WriteSensorReg(0x308E, static_cast<uint8_t>((ssh1 >> 8) & 0xFF));
    cam.WriteSensorReg(0x308F, static_cast<uint8_t>((ssh1 >> 16) & 0xFF));
    return cam.WriteSensorReg(kK21Hold, 0);
}

}  // namespace orq::reload
