// Window, start and readout steps of the colour 12-bit families whose sensors are addressed
// differently from the map-A sensors: ORQK26 (window and gain through the camera base's bodies,
// frame length in the FPGA only), ORQK34 (map A with fixed window offsets) and the map-B sensors
// of ORQK35 and ORQK36 (window registers in sensor units, ORQK35 counting half lines; ORQK36
// bins 2 x 2 in the camera).
#include "sdk/models/colour12/Colour12FamilyOps.h"

#include <algorithm>
#include <climits>

#include "sdk/core/ModelSetup.h"

namespace orq::colour12 {

namespace {

constexpr uint16_t kRegHold = 0x3001, kRegMode = 0x3018;
using namespace design;
constexpr int64_t kVmaxMax = 0xFFFFFF;
constexpr int64_t kSsh1Max = 0x1FFFF, kSsh1Clamped = 0x1FFFE;

// FPGA register 0 bits 6 and 7 select long-exposure mode; ORQK26 also marks it in register 25.
constexpr uint16_t kFpgaCtrl = 0, kFpgaLongMark = 25;

// ---- ORQK26 -------------------------------------------------------------------------------------
// 0x3009 bits 0 and 1 select the readout; bit 4 is the conversion gain and is kept.
constexpr uint16_t kK26ReadoutReg = 0x3009;
constexpr uint16_t kK26ShutterReg = 0x3020;  // SHS1, 24 bits
// The sensor reads this many lines beyond the region; VMAX starts one line past the exposure.
constexpr int32_t kK26ShutterMin = 2, kK26ExpLinesTail = 2;
// The FPGA's crop of the sensor's output.
constexpr uint32_t kK26FpgaXOffset = 4, kK26FpgaYOffset = 9;
constexpr uint16_t kK26Width = 0x303E, kK26Height = 0x303A;

// ---- ORQK34 -------------------------------------------------------------------------------------
constexpr int32_t kK34ColumnGrid = 12, kK34RowGrid = 4;
constexpr int32_t kK34ColumnAdd = 36, kK34RowAdd = 60, kK34HeightAdd = 22;

// ---- Map B --------------------------------------------------------------------------------------
constexpr uint16_t kMapBReadout = 0x301C;  // written 4 before window changes
constexpr uint16_t kMapBStartX = 0x303C, kMapBWidth = 0x303E, kMapBStartY = 0x3044, kMapBHeight = 0x3046;
// Window height beyond the rows: ORQK35 (half lines), ORQK36, ORQK36 binning.
constexpr int64_t kK35HeightAdd = 48, kK36HeightAdd = 22, kK36HwBinHeightAdd = 24;
constexpr int32_t kK35ColumnGrid = 6;
// Under hardware binning the camera's binned window needs columns in sixes of pairs.
constexpr int64_t kHwBinColumnGrid = 12;

constexpr int64_t RoundDown(int64_t v, int64_t to) { return v / to * to; }
bool Is16(int imageType) { return imageType == 3 || imageType == kImg16Bit; }

}  // namespace

// ==== ORQK26 =====================================================================================

template <class Base>
bool FamilyOps<Base>::CoreSensorMode(Camera &c, int imageType) {
    uint8_t v = 0;
    if (!c.ReadSensorReg(kK26ReadoutReg, v)) v = 0;
    const bool highSpeed = c.bHighSpeed && !Is16(imageType);
    const ReadoutMode &mode = c.family.readout[highSpeed ? kReadoutHighSpeed : kReadoutNormal];
    c.iMinPkg = mode.iMinPkg;
    c.iYOffset = mode.iYOffset;
    c.iExtraLines = mode.iExtraLines;
    WriteSensorTable(c, mode.before);
    c.WriteSensorReg(kK26ReadoutReg, highSpeed ? static_cast<uint8_t>(v & ~0x03) : static_cast<uint8_t>(v | 0x01));
    WriteSensorTable(c, mode.after);
    return true;
}

template <class Base>
bool FamilyOps<Base>::CoreSetExp(Camera &c, uint64_t us, bool autoExp) {
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(c.DeviceLock());
    const uint64_t e = c.StoreExposure(us, autoExp);
    const LogLabel label(c.model.className, "SetExp");
    if (e >= kLongExpUs && !c.bLongExpMode) {
        c.SetFPGARegBit(kFpgaCtrl, 6, true);
        c.SetFPGARegBit(kFpgaCtrl, 7, true);
        c.bLongExpMode = true;
        c.SetFPGARegBit(kFpgaLongMark, 0, true);
        c.LogPrintID(label, "-----Enter long exp mode\n");
    } else if (e < kLongExpUs && c.bLongExpMode) {
        c.SetFPGARegBit(kFpgaLongMark, 0, false);
        c.LogPrintID(label, "-----Exit long exp mode\n");
        c.SetFPGARegBit(kFpgaCtrl, 7, false);
        c.SetFPGARegBit(kFpgaCtrl, 6, false);
        c.bLongExpMode = false;
    }
    modeLock.unlock();
    const float lt = c.LineTimeUs();
    const int32_t frameTime = c.iFrameTime;
    c.CalcMaxFPS();
    const int64_t n = std::clamp<int64_t>(TruncSat(static_cast<float>(e) / lt), INT32_MIN, 0xFFFFFFFF);
    int64_t vmax, shs;
    if (static_cast<int64_t>(e) > frameTime) {
        vmax = n + 1;
        shs = 0;
    } else {
        vmax = c.FrameLines();
        shs = std::clamp<int64_t>(vmax - 1 - n, kK26ShutterMin, std::max<int64_t>(vmax - kK26ShutterMin, kK26ShutterMin));
    }
    vmax = std::min(vmax, kVmaxMax);
    if (shs > kSsh1Max) shs = kSsh1Clamped;
    c.iExpLines = static_cast<int32_t>(vmax - shs - kK26ExpLinesTail);
    LogVmax(c, label, vmax, shs, lt, frameTime, c.bLongExpMode, e);
    // The sensor's own frame length stays as the start-up table set it: the FPGA paces frames.
    c.WriteSensorReg(kRegHold, 1);
    c.SetFPGAVMAX(static_cast<uint32_t>(vmax));
    c.Write3(kK26ShutterReg, static_cast<uint32_t>(shs));
    return c.WriteSensorReg(kRegHold, 0);
}

// ==== Regions ====================================================================================

template <class Base>
bool FamilyOps<Base>::HwBinWindowFits(const Camera &, int64_t width, int64_t height, int bin) {
    const int64_t f = bin == 4 ? 2 : 1;
    return (width * f) % kHwBinColumnGrid == 0 && (height * f) % 2 == 0;
}

template <class Base>
bool FamilyOps<Base>::SetResolution(Camera &c, int width, int height, int bin, int imgType) {
    const Colour12Family &f = c.family;
    const LogLabel label(c.model.className, "SetResolution");
    const bool hwBinMode = f.bCameraBins && c.bHardwareBin && (bin == 2 || bin == 4);
    if (!c.RegionFits(width, height, bin, imgType, hwBinMode)) return false;
    if (hwBinMode && !HwBinWindowFits(c, width, height, bin)) {
        const int f2 = bin == 4 ? 2 : 1;
        c.LogPrintID(label,
                     "Failed to set width: %d, height: %d. When hardware bin set, the width must be multiple of 24, "
                     "height must be multiple of 4\n",
                     width * f2, height * f2);
        return false;
    }
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    c.iWidth = width;
    c.iHeight = height;
    int32_t x = c.iStartX, y = c.iStartY;
    if (f.layout == Layout::Core) {
        if (imgType != c.iImgType) CoreSensorMode(c, imgType);
        c.iImgType = imgType;
        c.iBin = bin;
        x = static_cast<int32_t>((c.iMaxWidth - sw) / 2);
        y = static_cast<int32_t>((c.iMaxHeight - sh) / 2);
    } else {
        if (imgType != c.iImgType || bin != c.iBin) c.InitSensorMode(c.bHardwareBin, bin, imgType);
        if (f.layout == Layout::MapA34)
            c.LogPrintID(label, "SetResolution: sPx:%d, sPy:%d, w:%d, h:%d, bin:%d\n", x, y, width, height, bin);
        c.iImgType = imgType;
        c.iBin = bin;
        if (f.layout == Layout::MapB)
            c.LogPrintID(label, "SetResolution: sPx:%d, sPy:%d, w:%d, h:%d, bin:%d \n", x, y, width, height, bin);
        // ORQK34 always centres; map B only when the region no longer fits from its start.
        if (f.layout == Layout::MapA34 || int64_t{width} + x > c.iMaxWidth || int64_t{height} + y > c.iMaxHeight) {
            x = static_cast<int32_t>((c.iMaxWidth - sw) / 2);
            y = static_cast<int32_t>((c.iMaxHeight - sh) / 2);
        }
    }
    c.SetStartPos(x, y);
    c.SetOutputDepth(Is16(imgType));
    c.Cam_SetResolution();
    c.SetCMOSClk();
    c.SetFPSPerc(c.iBandwidthPerc, c.bAutoBandwidth);
    c.SetExp(c.lExpTime, c.bAutoExp);
    return true;
}

template <class Base>
bool FamilyOps<Base>::Cam_SetResolution(Camera &c) {
    const Colour12Family &f = c.family;
    const int64_t cols = c.CameraWidth(), rows = c.CameraHeight();
    switch (f.layout) {
        case Layout::Core: {
            c.LogPrintID(LogLabel(c.model.className, "Cam_SetResolution"), "SetResolution!\n");
            c.SetFPGAXOffset(kK26FpgaXOffset);
            c.SetFPGAYOffset(kK26FpgaYOffset);
            const int32_t bin = c.iBin;
            c.WritePair(kK26Width, static_cast<uint32_t>(int64_t{bin} * c.iWidth));
            c.WritePair(kK26Height, static_cast<uint32_t>(int64_t{bin} * c.iHeight));
            break;
        }
        case Layout::MapA34:
            c.WriteSensorReg(kRegHold, 1);
            c.WritePair(f.regs.width, static_cast<uint32_t>(cols));
            c.WritePair(f.regs.height, static_cast<uint32_t>(rows + kK34HeightAdd));
            c.WriteSensorReg(kRegHold, 0);
            break;
        case Layout::MapB: {
            int64_t w, h;
            if (!f.bCameraBins) {
                w = 2 * cols;
                h = 2 * rows + kK35HeightAdd;
            } else if (c.HardwareBinInEffect()) {
                w = 2 * cols;
                h = 2 * rows + kK36HwBinHeightAdd;
            } else {
                w = cols;
                h = rows + kK36HeightAdd;
            }
            c.WriteSensorReg(kRegHold, 1);
            c.WritePair(kMapBWidth, static_cast<uint32_t>(w));
            c.WritePair(kMapBHeight, static_cast<uint32_t>(h));
            c.WriteSensorReg(kRegHold, 0);
            break;
        }
        case Layout::MapA: break;
    }
    c.SetFPGAHeight(static_cast<uint32_t>(rows));
    c.SetFPGAWidth(static_cast<uint32_t>(cols));
    return true;
}

template <class Base>
CCameraBase::StartPoint FamilyOps<Base>::AlignStart(const Camera &c, int x, int y) {
    const Colour12Family &f = c.family;
    if (f.layout == Layout::Core) return c.WindowStart(x, y);
    const int64_t spanX = int64_t{c.iBin} * c.iWidth, spanY = int64_t{c.iBin} * c.iHeight;
    int64_t sx = std::max(x, 0), sy = std::max(y, 0);
    if (f.layout == Layout::MapA34) {
        // Kept on the sensor first, then put on the window's grid.
        if (sx + spanX > c.iMaxWidth) sx = c.iMaxWidth - spanX;
        if (sy + spanY > c.iMaxHeight) sy = c.iMaxHeight - spanY;
        sx = RoundDown(sx, kK34ColumnGrid);
        sy = RoundDown(sy, kK34RowGrid);
    } else {
        const bool hwBin = c.HardwareBinInEffect();
        const int64_t stepX = f.bCameraBins ? 2 : kK35ColumnGrid, stepY = hwBin ? 4 : 2;
        sx = RoundDown(sx, stepX);
        sy = RoundDown(sy, stepY);
        // A start the window would leave the sensor from is moved back, then down onto the grid.
        if (sy + spanY > c.iMaxHeight) sy = c.iMaxHeight - spanY;
        if (sx + spanX > c.iMaxWidth) sx = c.iMaxWidth - spanX;
        sx = Camera::StartOnGrid(sx, stepX, true, c.iBin);
        sy = Camera::StartOnGrid(sy, stepY, true, c.iBin);
    }
    return {static_cast<int32_t>(sx), static_cast<int32_t>(sy)};
}

template <class Base>
bool FamilyOps<Base>::SetStartPos(Camera &c, int x, int y) {
    const Colour12Family &f = c.family;
    if (f.layout == Layout::Core) {
        c.SetStartPosWindow(x, y);
        c.iAskedX = c.iStartX.load();
        c.iAskedY = c.iStartY.load();
        return true;
    }
    const CCameraBase::StartPoint at = AlignStart(c, x, y);
    const int64_t sx = at.x, sy = at.y;
    c.iStartX = at.x;
    c.iStartY = at.y;
    c.iAskedX = static_cast<int32_t>(sx);
    c.iAskedY = static_cast<int32_t>(sy);
    if (c.bCutDark) c.AdjustDarkBuff();
    if (c.bHPC) c.AdjustHPCTable();
    c.SetFPGAXOffset(0);
    c.SetFPGAYOffset(static_cast<uint32_t>(c.iYOffset.load()));
    c.WriteSensorReg(kRegHold, 1);
    if (f.layout == Layout::MapA34) {
        c.WriteSensorReg(kRegMode, 4);
        c.WritePair(f.regs.startX, static_cast<uint32_t>(sx + kK34ColumnAdd));
        c.WritePair(f.regs.startY, static_cast<uint32_t>(sy + kK34RowAdd));
    } else {
        c.WriteSensorReg(kMapBReadout, 4);
        c.WritePair(kMapBStartX, static_cast<uint32_t>(sx * f.lineFactor));
        c.WritePair(kMapBStartY, static_cast<uint32_t>(sy * f.lineFactor));
    }
    c.WriteSensorReg(kRegHold, 0);
    return true;
}

template struct FamilyOps<CCameraBase>;
template struct FamilyOps<CCameraCool>;

}  // namespace orq::colour12
