// The sensor map shared by the ORQK23 colour cameras (its 2 x 2 binned readout only) and the ORQK37
// mono cameras (binned at bins 2 and 4 with hardware binning, full resolution otherwise): start-up,
// readout modes, crop, exposure, gain, offset and bandwidth.
//
// In the binned readout a sensor line takes half the line length iPkg (20 MHz clocks) and VMAX
// counts pairs of lines; at full resolution a line takes the whole line length. The sensor's own
// line length is the line length in its 72 MHz clock (x 3.6). Timing arithmetic runs in single
// precision, truncated toward zero where it goes into an integer.
#include <algorithm>
#include <cmath>

#include "platform/Platform.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/reload/ReloadMaps.h"

namespace orq::reload {

namespace {

constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10;
constexpr uint16_t kHold = 0x302B, kStandby = 0x3000;
using namespace design;
constexpr uint64_t kLongExpUs = 1000000, kLongExpUsb2Us = 2000000;
constexpr int32_t kUsb3Rate = 396000;
constexpr int32_t kBinnedHeight = 2822, kFullHeight = 5644;
constexpr int32_t kPkgHighSpeedBinned = 729, kPkgHighSpeedFull = 600, kPkgNormalFull = 752;
constexpr float kShutterOffsetUs = 13.73f;
constexpr float kSensorClockRatio = 3.6f;  // 72 MHz sensor clock against the 20 MHz count
constexpr uint32_t kVmaxMax = 0xFFFFF;

bool Is16(int imgType) { return imgType == 3 || imgType == kImg16Bit; }

void Hold(CCameraBase &cam, bool on) { cam.WriteSensorReg(kHold, on ? 1 : 0); }

// The sensor's line length for a line length in 20 MHz clocks, as its 16-bit register takes it.
uint32_t SensorLine(int64_t pkg, int32_t add) {
    const int64_t s = add + TruncSat(static_cast<float>(pkg) * kSensorClockRatio);
    return s >= 0xFFFF || s < 0 ? 0xFFFE : static_cast<uint32_t>(s);
}

int32_t HostRateOf(const CCameraBase &cam) { return cam.bUSB3Host ? kUsb3Rate : kUsb2Rate; }

// The lines of the sensor's readout that its blanking value in long-exposure mode (VBLK = VMAX less
// these) leaves out: pairs of lines in the binned readout.
int64_t BlankingBase(bool binned) { return binned ? 1466 : 5706; }

}  // namespace

// ==== Readout mode and window ======================================================================

bool K23Map::Binned(const CCameraBase &cam) const {
    return !mono_ || (cam.bHardwareBin && (cam.iBin == 2 || cam.iBin == 4));
}

int64_t K23Map::WinW(const CCameraBase &cam) const {
    if (mono_ && Binned(cam)) return int64_t{cam.iWidth} * (cam.iBin == 4 ? 2 : 1);
    return int64_t{cam.iBin} * cam.iWidth;
}

int64_t K23Map::WinH(const CCameraBase &cam) const {
    if (mono_ && Binned(cam)) return int64_t{cam.iHeight} * (cam.iBin == 4 ? 2 : 1);
    return int64_t{cam.iBin} * cam.iHeight;
}

float K23Map::LineTimeUs(const CCameraBase &cam) const {
    const float lt = static_cast<float>(cam.iPkg.load()) * 1000.0f / static_cast<float>(cam.iCMOSClk.load());
    return Binned(cam) ? lt * 0.5f : lt;
}

void K23Map::InitSensorMode(CCameraBase &cam, ReloadState &st, bool hardwareBin, int bin, bool highSpeed,
                            int imgType) const {
    // The mode tables write the line registers: no line of an exposure stays in use.
    st.stretchedLine.Forget();
    Hold(cam, true);
    const bool fast8 = highSpeed && !Is16(imgType);
    if (!mono_) {
        st.iMinPkg = fast8 ? kPkgHighSpeedBinned : st.model.iBinnedPkg;
        WriteSensorTable(cam, K23ModeTable(fast8));
        Hold(cam, false);
        return;
    }
    if (hardwareBin && (bin == 2 || bin == 4)) {
        WriteSensorTable(cam, K37BinnedBaseTable(Plain(st)));
        st.iMinPkg = fast8 ? kPkgHighSpeedBinned : st.model.iBinnedPkg;
        WriteSensorTable(cam, K37BinnedModeTable(fast8));
    } else {
        WriteSensorTable(cam, K37FullBaseTable(Plain(st)));
        st.iMinPkg = highSpeed ? kPkgHighSpeedFull : kPkgNormalFull;
        WriteSensorTable(cam, K37FullModeTable(highSpeed));
    }
    Hold(cam, false);
    cam.WriteSensorReg(kStandby, 1);
}

// ==== Start-up =====================================================================================

bool K23Map::Startup(CCameraBase &cam, ReloadState &st) const {
    cam.WriteSensorReg(0x3033, 0x10);
    cam.WriteSensorReg(0x303C, Plain(st) ? 3 : 2);
    if (mono_) {
        cam.SetHardwareBin(true);
        WriteSensorTable(cam, K37FullBaseTable(Plain(st)));
    } else {
        WriteSensorTable(cam, st.model.sensorInit);
    }
    // Bit 0 cleared on the last known register value: a fresh read is not trusted before the FPGA
    // has been set up.
    cam.ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    platform::SleepMs(20);
    if (!FpgaStartup(cam, st)) return false;
    cam.SetFPGAGain(128, 128, 128, 128);
    return true;
}

void K23Map::Configure(CCameraBase &cam, ReloadState &st) const {
    ConfigureControls(cam, st);
    SetOutputDepth(cam, st, cam.b16Bit);
    SetCMOSClk(cam, st);
    if (cam.bAutoBandwidth) cam.iBandwidthPerc = 80;
    if (mono_) {
        // The full-resolution readout (bin 1), whatever the hardware-bin flag says.
        Hold(cam, true);
        WriteSensorTable(cam, K37FullBaseTable(Plain(st)));
        st.iMinPkg = cam.bHighSpeed ? kPkgHighSpeedFull : kPkgNormalFull;
        WriteSensorTable(cam, K37FullModeTable(cam.bHighSpeed));
        Hold(cam, false);
        cam.WriteSensorReg(kStandby, 1);
    } else {
        InitSensorMode(cam, st, false, cam.iBin, cam.bHighSpeed, cam.iImgType);
    }
    ApplyBandwidthGainExposure(cam);
    cam.WriteSensorReg(kStandby, 1);
}

// ==== Region =======================================================================================

bool K23Map::SetResolution(CCameraBase &cam, ReloadState &st, int width, int height, int bin, int imgType) const {
    if (!RegionAcceptable(cam, width, height, bin, imgType, false)) return false;
    cam.iHeight = height;
    cam.iWidth = width;
    if (mono_) {
        if (bin != cam.iBin || imgType != cam.iImgType) {
            // Even bins run the sensor's own 2 x 2 readout, odd ones full resolution.
            cam.bHardwareBin = bin % 2 == 0;
            InitSensorMode(cam, st, cam.bHardwareBin, bin, cam.bHighSpeed, imgType);
        }
    } else if (imgType != cam.iImgType) {
        InitSensorMode(cam, st, false, bin, cam.bHighSpeed, imgType);
    }
    cam.iImgType = imgType;
    cam.iBin = bin;
    CentreWindow(cam, width, height, bin);
    cam.SetStartPos(cam.iStartX, cam.iStartY);
    SetOutputDepth(cam, st, Is16(imgType));
    CamSetResolution(cam, st);
    cam.SetFPSPerc(cam.iBandwidthPerc, cam.bAutoBandwidth);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
    if (mono_) cam.SetGain(cam.iGain, cam.bAutoGain);  // the gain map follows the readout
    return true;
}

void K23Map::CamSetResolution(CCameraBase &cam, ReloadState &st) const {
    const LogLabel label(st.model.className, "Cam_SetResolution");
    const int64_t w = WinW(cam), h = WinH(cam);
    const bool binned = Binned(cam);
    cam.LogPrintID(label, "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n", cam.iStartX.load(),
                   cam.iStartY.load(), static_cast<int>(h), static_cast<int>(w));
    cam.LogPrintID(label, "Crop Write_Vsize:%d, Y_Out_Size:%d.\n", static_cast<int>(h + 62), static_cast<int>(h + 46));
    Hold(cam, true);
    if (!binned) {
        cam.WriteSensorReg(0x3035, 1);
        cam.WriteSensorReg(0x30DD, 1);
        cam.WriteSensorReg(0x30E2, 11);
        WriteSensorPair(cam, 0x30DE, static_cast<uint32_t>((kFullHeight - h) / 4));
    }
    WriteSensorPair(cam, 0x3130, static_cast<uint32_t>(h + 62));
    WriteSensorPair(cam, 0x3132, static_cast<uint32_t>(h + 46));
    Hold(cam, false);
    if (binned) {
        cam.SetFPGAXOffset(48);
        cam.SetFPGAYOffset(2);
    }
    cam.SetFPGAHeight(static_cast<uint32_t>(h));
    cam.SetFPGAWidth(static_cast<uint32_t>(w));
}

void K23Map::SetOutputDepth(CCameraBase &cam, ReloadState &st, bool sixteen) const {
    cam.b16Bit = sixteen;
    uint8_t bits;
    if (Binned(cam))
        bits = cam.bHighSpeed && !sixteen ? 0 : static_cast<uint8_t>(0x01 | (sixteen ? 0x10 : 0));
    else
        bits = !cam.bHighSpeed && !sixteen ? 0x01 : static_cast<uint8_t>(sixteen ? 0x10 : 0);
    cam.ModifyFPGAReg(kFpgaMode, 0x11, bits);
    st.iUsbRate = HostRateOf(cam);
}

CCameraBase::StartPoint K23Map::AlignStart(const CCameraBase &cam, const ReloadState &, int x, int y) const {
    x = std::max(x, 0);
    y = std::max(y, 0);
    x -= x % 12;
    y -= y % 4;
    // The crop starts on a 12-column grid of the readout and moves in steps of 4 of its lines; a
    // binned readout's grid is twice as coarse in sensor pixels.
    const int grid = mono_ && Binned(cam) ? 2 : 1;
    return PlacedStart(cam, x, y, 12 * grid, 4 * grid);
}

bool K23Map::SetStartPos(CCameraBase &cam, ReloadState &st, int x, int y) const {
    const bool binned = Binned(cam);
    PlaceStart(cam, AlignStart(cam, st, x, y));
    const int64_t w = WinW(cam), h = WinH(cam);
    const int64_t sx = mono_ && binned ? cam.iStartX / 2 : cam.iStartX.load();
    const int64_t start = 12 * (sx / 12) + (binned ? 48 : 96);
    const int64_t end = std::max(start + w, start + 36);
    const int64_t pos = mono_ && binned ? cam.iStartY / 2 / 4 : cam.iStartY / 4;
    const int64_t cut = binned ? (h < 1411 ? 352 : (kBinnedHeight - h) / 4) : 0;

    const LogLabel label(st.model.className, "SetStartPos");
    if (!mono_) {
        const int64_t hmaxMin = cam.bHighSpeed ? std::max<int64_t>(706, (end - start) / 4 + 62) : 1730;
        cam.LogPrintID(label, "Crop V-Win Cut:%d, Pos:%d, VMAXmin:%d.\n", static_cast<int>(cut), static_cast<int>(pos),
                       static_cast<int>(1444 - cut));
        cam.LogPrintID(label, "Crop H-Trimming Start:%d, End:%d, HMAXmin:%d.\n", static_cast<int>(start),
                       static_cast<int>(end), static_cast<int>(hmaxMin));
    } else {
        int64_t minLine;
        if (binned)
            minLine = cam.bHighSpeed ? std::max<int64_t>(706, (end - start) / 4 + 62) : 1730;
        else if (cam.bHighSpeed)
            minLine = std::max<int64_t>(842, 5 * (end - start) / 24 + 83);
        else
            minLine = std::max<int64_t>(1108, (end - start) / 4 + 86);
        cam.LogPrintID(label, "Crop V-Win Cut:%d, Pos:%d.\n", static_cast<int>(cut), static_cast<int>(pos));
        cam.LogPrintID(label, "Crop H-Trimming Start:%d, End:%d, HMAXmin:%d.\n", static_cast<int>(start),
                       static_cast<int>(end), TruncSat<int>(static_cast<float>(minLine) / kSensorClockRatio));
        if (!binned) {
            cam.SetFPGAXOffset(48);
            cam.SetFPGAYOffset(4);
        }
    }
    Hold(cam, true);
    cam.WriteSensorReg(0x3035, 1);
    cam.WriteSensorReg(0x30DD, 1);
    if (mono_) cam.WriteSensorReg(0x30E2, binned ? 0 : 11);
    WriteSensorPair(cam, 0x3036, static_cast<uint32_t>(start));
    WriteSensorPair(cam, 0x3038, static_cast<uint32_t>(end));
    WriteSensorPair(cam, 0x30E0, static_cast<uint32_t>(pos));
    if (binned) WriteSensorPair(cam, 0x30DE, static_cast<uint32_t>(cut));
    Hold(cam, false);
    CalcFrameTime(cam, st);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
    return true;
}

bool K23Map::SetHardwareBin(CCameraBase &cam, ReloadState &st, bool on) const {
    if (!mono_) return true;  // the colour camera bins in software only
    if (!on) return true;     // an odd bin switches it off (SetResolution)
    if (cam.iBin != 2 && cam.iBin != 4) {
        cam.bHardwareBin = true;
        return true;
    }
    const int64_t w = int64_t{cam.iBin} * cam.iWidth, h = int64_t{cam.iBin} * cam.iHeight;
    if (h % 2 != 0 || w % 8 != 0) return false;
    cam.bHardwareBin = true;
    const bool restart = StopForChange(cam);
    InitSensorMode(cam, st, true, cam.iBin, cam.bHighSpeed, cam.iImgType);
    cam.ReprogramRegion(cam.iStartX, cam.iStartY, restart);
    return true;
}

bool K23Map::SetHighSpeedMode(CCameraBase &cam, ReloadState &st, bool on) const {
    cam.bHighSpeed = on;
    // The flag takes effect with the next readout change: 16-bit output has no fast readout, and
    // the binned readout is re-programmed with the next region.
    if (cam.b16Bit || (mono_ && Binned(cam))) return true;
    const int32_t x = cam.iStartX, y = cam.iStartY;
    const bool restart = StopForChange(cam);
    InitSensorMode(cam, st, cam.bHardwareBin, cam.iBin, on, cam.iImgType);
    cam.ReprogramRegion(x, y, restart);
    return true;
}

// ==== Gain and offset ==============================================================================

bool K23Map::SetGain(CCameraBase &cam, ReloadState &st, int gain, bool autoGain) const {
    const int32_t g = std::clamp(gain, 0, 570);
    cam.bAutoGain = autoGain;
    cam.iGain = g;
    // The analogue part stays within 27 dB; beyond it each 6 dB is a digital step. The binned
    // readout switches to its high conversion gain (12 dB) from the unity gain on; the
    // full-resolution readout always runs it.
    int32_t hcg = 1, a, d = 0;
    if (Binned(cam)) {
        if (g < 120) {
            hcg = 0;
            a = g;
        } else if (g <= 390) {
            a = g - 120;
        } else {
            d = (g - 390 + 59) / 60;
            a = g - 60 * (d + 2);
        }
    } else if (g <= 270) {
        a = g;
    } else {
        d = (g - 270 + 59) / 60;
        a = g - 60 * d;
    }
    const auto code = static_cast<uint32_t>(2048.0 - 2048.0 * std::pow(10.0, -static_cast<double>(a) / 200.0));
    Hold(cam, true);
    cam.WriteSensorReg(0x3092, static_cast<uint8_t>(hcg));
    WriteSensorPair(cam, 0x300A, code);
    cam.WriteSensorReg(0x3012, static_cast<uint8_t>(d));
    Hold(cam, false);
    cam.LogPrintID(LogLabel(st.model.className, "SetGain"), "Gain digital:%d Analog:%d \n", d, static_cast<int>(code));
    return true;
}

bool K23Map::SetBrightness(CCameraBase &cam, ReloadState &, int offset) const {
    cam.iOffset = offset;
    Hold(cam, true);
    const bool ok = cam.WriteSensorReg(0x3042, static_cast<uint8_t>(offset & 0xFF));
    Hold(cam, false);
    return ok;
}

// ==== Timing =======================================================================================

void K23Map::CalcFrameTime(CCameraBase &cam, const ReloadState &) const {
    const int64_t w = WinW(cam), h = WinH(cam);
    const int64_t extra = Binned(cam) ? 18 : 172;
    cam.iFrameTime = TruncSat<int32_t>(LineTimeUs(cam) * static_cast<float>(h + extra) + kShutterOffsetUs);
    if (cam.bDDR) {
        const float rate = static_cast<float>(int64_t{cam.iBandwidthPerc} * HostRateOf(cam) * 10) / 1000.0f / 1000.0f;
        cam.iTransferTime = TruncSat<int32_t>(static_cast<float>((cam.b16Bit ? 2 : 1) * w * h) / rate);
    } else {
        cam.iTransferTime = 0;
    }
}

void K23Map::CalcMaxFPS(CCameraBase &cam, const ReloadState &st) const {
    if (cam.lExpTime >= kMaxFpsBelowUs) return;
    const int64_t w = WinW(cam), h = WinH(cam);
    const bool binned = Binned(cam);
    const int32_t bpp = cam.b16Bit ? 2 : 1;
    const uint32_t m = SensorLine(cam.iPkg.load(), 0);
    const int64_t lines = binned ? (h + 66) / 2 : h + 220;
    const float rate = 72000000.0f / (static_cast<float>(m) * static_cast<float>(lines));
    const float data = static_cast<float>(bpp * w * h) * rate / 1000000.0f;
    if (cam.bDDR) {
        const float usb = static_cast<float>(int64_t{cam.iBandwidthPerc} * HostRateOf(cam) * 10) / 1000000.0f;
        const float link = usb * 1000000.0f / static_cast<float>(bpp) / static_cast<float>(h) / static_cast<float>(w);
        cam.fMaxFPS = std::min(rate, link);
        cam.fDataRate = std::min(data, usb);
    } else {
        const int32_t frameUs = cam.iFrameTime;
        if (!mono_ || binned)
            cam.fMaxFPS = rate;
        else if (frameUs > 0)
            cam.fMaxFPS = static_cast<float>(1000000.0 / static_cast<double>(frameUs));
        cam.fDataRate = data;
    }
    cam.LogPrintID(LogLabel(st.model.className, "CalcMaxFPS"), "calc fps-clk:%d data:%2.1f fps:%2.1f pkg:%d \n",
                   cam.iCMOSClk.load(), static_cast<double>(cam.fDataRate.load()), static_cast<double>(cam.fMaxFPS.load()),
                   static_cast<int>(cam.iPkg.load()));
}

bool K23Map::SetFPSPerc(CCameraBase &cam, ReloadState &st, int percent, bool autoBandwidth) const {
    const int32_t clk = cam.iCMOSClk;
    if (clk < kSensorClockKHz) return false;
    const int64_t w = WinW(cam), h = WinH(cam);
    const bool binned = Binned(cam);
    const int32_t bpp = cam.b16Bit ? 2 : 1;
    const int32_t p = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    cam.iBandwidthPerc = autoBandwidth && !cam.bAutoBandwidth ? 80 : p;
    cam.bAutoBandwidth = autoBandwidth;
    const int64_t extra = binned ? 18 : 172;
    const int32_t minLine = mono_ && binned ? st.model.iBinnedPkg : st.iMinPkg.load();
    int32_t q = cam.iBandwidthPerc;

    int64_t pkg;
    float fPercent = 100.0f;
    if (cam.bDDR) {
        // The frame memory absorbs the sensor's bursts: the line stays at its shortest and the
        // FPGA paces the link.
        pkg = minLine;
        fPercent = static_cast<float>(int64_t{cam.iBandwidthPerc} * HostRateOf(cam)) / 400000.0f;
    } else {
        if (mono_) {
            // The link cannot take the fastest readout of a frame larger than the binned one.
            const int64_t sensorPixels = int64_t{cam.iBin} * cam.iBin * cam.iWidth * cam.iHeight;
            const bool evenBin = cam.iBin == 2 || cam.iBin == 4;
            if (cam.bUSB3Host) {
                const int32_t cap = evenBin ? 79 : 93;
                if (sensorPixels >= 11694369 && p > cap) q = cap;
            } else if (evenBin && p > 55) {
                q = 55;
            }
        }
        // Without frame memory the line is stretched until the sensor's output fits the link.
        const float fps = static_cast<float>(int64_t{st.iUsbRate} * 100) * 10.0f / static_cast<float>(bpp) /
                          static_cast<float>(h) / static_cast<float>(w);
        float n = 1000000.0f / fps / static_cast<float>(h + extra);
        if (!mono_) n = n * 2.0f;
        const int64_t lines = TruncSat(n * static_cast<float>(clk) / 1000.0f);
        pkg = std::min<int64_t>(std::max<int64_t>(lines, minLine) * 100 / std::max(q, 1), 0xFFFF);
    }
    const uint32_t s = SensorLine(pkg, Plain(st) ? 494 : 0);
    // A longer line that an edge-triggered exposure's frame runs on stays until this call's SetExp
    // below programs frame and line together, so the exposure under way keeps its line.
    if (st.stretchedLine.SetBandwidthLine(pkg, cam.iPkg.load())) WriteLine(cam, st, pkg);
    if (st.model.bDDR) cam.SetFPGABandwidth(fPercent);

    const int64_t frameLines = binned ? (h + extra + 48) / 2 : h + extra + 48;
    const float fps = 72000000.0f / (static_cast<float>(s) * static_cast<float>(frameLines));
    const float size = fps * static_cast<float>(w * h * bpp) / 1000000.0f;
    const LogLabel label(st.model.className, "SetFPSPerc");
    cam.LogPrintID(label, "Sensor clk:%d fps:%2.2f size:%2.2f value:%d pkg:%d, SensorPkg:%d \n", clk,
                   static_cast<double>(fps), static_cast<double>(size), mono_ ? q : p, static_cast<int>(pkg),
                   static_cast<int>(s));
    if (cam.bDDR) LogFpgaOutput(cam, label, fPercent, bpp, w, h, kRateLogOutputPerDimension);
    CalcFrameTime(cam, st);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
    CalcMaxFPS(cam, st);
    return true;
}

// A stretched frame runs on the FPGA's line (up to 0xFFFF) and frame counter (VMAX, 20 bits); the
// shortest line that holds it keeps the sensor's 16-bit line register in step with the FPGA's up
// to about 950 s, and beyond that the register saturates, as it does for a long bandwidth line.
void K23Map::WriteLine(CCameraBase &cam, const ReloadState &st, int64_t pkg) const {
    cam.iPkg = static_cast<uint16_t>(pkg);
    const uint32_t s = SensorLine(pkg, Plain(st) ? 494 : 0);
    Hold(cam, true);
    WriteSensorPair(cam, 0x3084, s);
    WriteSensorPair(cam, 0x3086, s);
    Hold(cam, false);
    cam.SetFPGAPkg(static_cast<uint32_t>(pkg));
}

void K23Map::ApplyLine(CCameraBase &cam, ReloadState &st, int64_t pkg) const {
    WriteLine(cam, st, pkg);
    CalcFrameTime(cam, st);
}

bool K23Map::SetExp(CCameraBase &cam, ReloadState &st, uint64_t us, bool autoExp) const {
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(cam.DeviceLock());
    cam.bAutoExp = autoExp;
    cam.lExpTime = std::clamp(us, kExpMinUs, kExpMaxUs);
    // The uncooled mono camera on a USB 2 host leaves frames to the sensor up to 2 s: its link
    // cannot keep up with the capture thread's timing of shorter ones. Kept per camera.
    if (Plain(st) && !cam.bUSB3Host) st.iLongExpThresholdUs = kLongExpUsb2Us;
    const uint64_t threshold = Plain(st) ? st.iLongExpThresholdUs.load() : kLongExpUs;
    const LogLabel label(st.model.className, "SetExp");
    if (cam.lExpTime >= threshold && !cam.bLongExpMode) {
        cam.bLongExpMode = true;  // the capture thread sets FPGA register 0 bits 6 and 7
        cam.LogPrintID(label, "Enter long exp mode\n");
    } else if (cam.lExpTime < threshold && cam.bLongExpMode) {
        cam.SetFPGARegBit(kFpgaCtrl, 6, !cam.bUSB3Host);
        cam.SetFPGARegBit(kFpgaCtrl, 7, false);
        cam.LogPrintID(label, "Exit long exp mode\n");
        cam.bLongExpMode = false;
    }
    modeLock.unlock();
    UseLineFor(cam, st, cam.lExpTime);
    const float L = LineTimeUs(cam);
    const int32_t F = cam.iFrameTime;
    CalcMaxFPS(cam, st);
    return ProgramExposure(cam, st, L, F);
}

bool K23Map::ProgramExposure(CCameraBase &cam, ReloadState &st, float L, int32_t F) const {
    const bool binned = Binned(cam);
    const int64_t h = WinH(cam);
    uint64_t e = cam.lExpTime;
    // With frame memory the capture thread times a long exposure; the sensor runs normal frames.
    // An edge-triggered exposure is the frame itself: nothing else times it.
    if (st.model.bDDR && cam.bLongExpMode && !EdgeTriggered(cam))
        e = static_cast<uint64_t>(std::max<int64_t>(F, 0)) + (binned ? 0 : 10000);
    const float lines = (static_cast<float>(e) - kShutterOffsetUs) / L;
    int64_t vmax, ssh1;
    if (static_cast<int64_t>(e) > F) {
        // The colour camera's frame keeps 15 pairs of lines beyond the shutter, the mono camera's
        // binned frame 5; the shutter starts after them, so that the exposure is the lines asked
        // (a shutter at 5 in the colour frame exposed 10 pairs more: 10.44 ms for 10 ms).
        if (binned) {
            vmax = (mono_ ? 5 : 15) + TruncSat(lines * 0.5f);
            ssh1 = mono_ ? 5 : 15;
        } else {
            vmax = 15 + TruncSat(lines);
            ssh1 = 15;
        }
    } else {
        vmax = binned ? (h + 66) / 2 : h + 196;
        ssh1 = vmax - TruncSat(binned ? lines * 0.5f : lines);
    }
    if (ssh1 < 0 || ssh1 >= vmax) ssh1 = vmax - 1;
    vmax = std::min<int64_t>(vmax, kVmaxMax);
    ssh1 = std::min<int64_t>(ssh1, 0xFFFF);
    cam.iExpLines = static_cast<int32_t>(vmax - ssh1 - 1);
    // The sensor's blanking follows the frame in long-exposure mode only (255 otherwise), and
    // saturates where the frame is longer than its 16 bits hold or shorter than the readout. We take
    // it that the FPGA's frame (VMAX on the FPGA's line) paces the sensor's, whatever its blanking
    // and line registers hold: long-exposure mode runs normal frames with the blanking saturated,
    // and the line register saturates on the longest bandwidth lines.
    int64_t vblk = cam.bLongExpMode ? vmax - BlankingBase(binned) : 255;
    if (vblk < 0 || vblk >= 0xFFFF) vblk = 0xFFFE;

    const LogLabel label(st.model.className, "SetExp");
    cam.LogPrintID(label, "VMAX:0x%x SSH1:0X%x VBLK:0X%x pkg:%d \n", static_cast<unsigned>(vmax),
                   static_cast<unsigned>(ssh1), static_cast<unsigned>(vblk), static_cast<int>(cam.iPkg.load()));
    cam.LogPrintID(label, "1h:%2.2fus 1f:%d mode:%d timeus:%d\n", static_cast<double>(L), F, cam.bLongExpMode ? 1 : 0,
                   static_cast<int>(cam.lExpTime.load()));
    cam.SetFPGAVMAX(static_cast<uint32_t>(vmax));
    Hold(cam, true);
    WriteSensorPair(cam, 0x302C, static_cast<uint32_t>(ssh1));
    for (uint16_t reg : {0x332C, 0x334A, 0x35B6}) WriteSensorPair(cam, reg, static_cast<uint32_t>(vblk));
    WriteSensorPair(cam, 0x35B8, static_cast<uint32_t>(vblk - 5));
    WriteSensorPair(cam, 0x36BC, static_cast<uint32_t>(vblk));
    return cam.WriteSensorReg(kHold, 0);
}

}  // namespace orq::reload
