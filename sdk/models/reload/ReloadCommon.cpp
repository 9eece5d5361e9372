// What every frame-reload family does alike: construction, the start-up frame around the
// family's own steps, frame time, bandwidth, maximum frame rate and the exposure's long-exposure
// switch, with the family's constants.
//
// Timing arithmetic runs in single precision, one operation at a time in the written order, with
// integer operands converted where they enter and every conversion back to an integer truncating
// toward zero.
#include <algorithm>

#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/core/StretchedLine.h"
#include "sdk/models/reload/ReloadCamera.h"

namespace orq::reload {

namespace {

using namespace design;
constexpr uint16_t kFpgaCtrl = 0;
// SetExp below changes these two bits, and so does the capture policy's AfterLongRead. Both do it
// holding the device lock, together with bLongExpMode, so keep the lock around any new writer.
constexpr int kLongExpBit6 = 6, kLongExpBit7 = 7;
constexpr int64_t kMaxPkg = 0xFFFF;  // the FPGA's line length register

}  // namespace

// A cross-cast from the camera to its family state. It gives null for a camera of another kind,
// and both capture thread functions then return at once.
ReloadState *StateOf(CCameraBase *camera) { return dynamic_cast<ReloadState *>(camera); }

// ==== Shared steps ================================================================================

bool HardwareBin2(const CCameraBase &cam, const ReloadState &st) {
    // Hardware bin modes other than 2 don't count here. CalcMaxFPS doubles its line count and
    // SetFPSPerc halves its rate on this answer.
    return st.family.bHardwareBin && cam.bHardwareBin && cam.iBin == 2;
}

// Width in pixels as they leave the sensor. With software binning the sensor delivers the unbinned
// window: iWidth 1000 at bin 2 gives 2000, while hardware binning leaves it at 1000. The
// arithmetic is 64-bit so that later products of width, height and bytes don't overflow.
int64_t WindowWidth(const CCameraBase &cam, const ReloadState &) {
    return cam.bHardwareBin ? int64_t{cam.iWidth} : int64_t{cam.iBin} * cam.iWidth;
}

int64_t WindowHeight(const CCameraBase &cam, const ReloadState &) {
    return cam.bHardwareBin ? int64_t{cam.iHeight} : int64_t{cam.iBin} * cam.iHeight;
}

// The rate is in units of 1000 bytes per second: the formulas below multiply it by a percentage
// and by 10 to get bytes per second.
int32_t HostRate(const CCameraBase &cam, const ReloadState &st) {
    return cam.bUSB3Host ? st.family.iUsb3Rate : kUsb2Rate;
}

// Used when automatic bandwidth is switched on: 100 percent needs both the family's flag and a USB
// 3 host, anything else starts at 80.
int32_t AutoBandwidthStart(const CCameraBase &cam, const ReloadState &st) {
    return st.family.bAutoFullOnUsb3 && cam.bUSB3Host ? 100 : 80;
}

bool StopForChange(CCameraBase &cam) { return cam.StopCaptureForChange(); }

// F is a frame time in microseconds. An F of 50000 gives a sensor exposure of 60000 whatever the
// length of the long exposure. The sum is held at zero or above before the cast, as a negative
// value would become a huge unsigned one.
uint64_t MemoryTimedExposureUs(const CCameraBase &cam, const ReloadState &st, int32_t F) {
    // With frame memory the capture thread times a long exposure; the sensor's frames only need
    // to be a little longer than their readout. Without it, and for a triggered exposure of an
    // edge mode, the frame is the exposure itself.
    if (st.model.bDDR && cam.bLongExpMode && !EdgeTriggered(cam))
        return static_cast<uint64_t>(std::max<int64_t>(int64_t{F} + 10000, 0));
    return cam.lExpTime;
}

// The mode is loaded once so both comparisons see the same value even if another thread changes
// it. The range test relies on the TrigA modes being numbered consecutively.
bool EdgeTriggered(const CCameraBase &cam) {
    const int mode = cam.iCameraMode.load();
    return mode >= TrigA1 && mode <= TrigA3;
}

// maxPkg keeps a stretched line within 16 bits, which ApplyLine needs because it narrows the
// length to uint16_t.
FrameRegisterLimits SensorMap::StretchLimits(const CCameraBase &cam, const ReloadState &st) const {
    return {.clockKHz = cam.iCMOSClk, .maxLines = kFrameCounterTop, .extraLines = StretchExtraLines(st),
            .maxPkg = kMaxPkg};
}

// Chooses the line length for an exposure of us microseconds and hands a new one to the family's
// ApplyLine through the callback. That can change iPkg and iFrameTime, so callers must read both
// afterwards.
void UseLineFor(CCameraBase &cam, ReloadState &st, uint64_t us) {
    const SensorMap &map = *st.family.map;
    st.stretchedLine.UseFor(us, EdgeTriggered(cam), cam.iPkg.load(), map.StretchLimits(cam, st), [&](int64_t pkg) {
        cam.LogPrintID(LogLabel(st.model.className, "SetExp"), "line for the exposure: pkg:%d\n", static_cast<int>(pkg));
        map.ApplyLine(cam, st, pkg);
    });
}

// Low byte first, high byte in the next register: 0x1234 puts 0x34 at low and 0x12 at low + 1.
// Bits above the sixteenth are dropped.
bool WriteSensorPair(CCameraBase &cam, uint16_t low, uint32_t value) {
    cam.WriteSensorReg(low, static_cast<uint8_t>(value & 0xFF));
    return cam.WriteSensorReg(static_cast<uint16_t>(low + 1), static_cast<uint8_t>((value >> 8) & 0xFF));
}

// iOffset keeps the caller's unscaled value and only the registers get the scaled one: offset 10
// with scale 4 stores 10 and writes 40.
bool SetOffsetPair(CCameraBase &cam, int offset, uint16_t low, uint32_t scale) {
    cam.iOffset = offset;
    return WriteSensorPair(cam, low, static_cast<uint32_t>(offset) * scale);
}

// A negative image type is turned down before RegionFits sees it. The stricter hardware-bin
// argument is set only when the family asks for the rule, the bin is 2 and hardware binning is on.
bool RegionAcceptable(const CCameraBase &cam, int width, int height, int bin, int imgType, bool hwBinRule) {
    return imgType >= 0 && cam.RegionFits(width, height, bin, imgType, hwBinRule && bin == 2 && cam.bHardwareBin);
}

// Width and height are binned sizes, the start is in unbinned pixels: a 4000-pixel sensor with
// width 1000 at bin 2 starts at (4000 - 2000) / 2 = 1000. No grid is applied here.
void CentreWindow(CCameraBase &cam, int width, int height, int bin) {
    cam.iStartX = static_cast<int32_t>((cam.iMaxWidth - int64_t{bin} * width) / 2);
    cam.iStartY = static_cast<int32_t>((cam.iMaxHeight - int64_t{bin} * height) / 2);
}

// Pulls a window that would overrun the sensor back to its edge, lifts negative starts to 0 and
// rounds down to the grid, so rounding can't push the far edge out again. With a sensor width of
// 4000, width 1000 at bin 2 and grid 12, x = 2500 becomes 2000 and then 1992, before the mosaic
// adjustment. A grid of 0 or less counts as 1, which avoids dividing by zero.
CCameraBase::StartPoint PlacedStart(const CCameraBase &cam, int x, int y, int gridX, int gridY) {
    const int64_t sw = int64_t{cam.iWidth} * cam.iBin, sh = int64_t{cam.iHeight} * cam.iBin;
    const int64_t sy = y + sh > cam.iMaxHeight ? cam.iMaxHeight - sh : y;
    const int64_t sx = x + sw > cam.iMaxWidth ? cam.iMaxWidth - sw : x;
    const int64_t stepY = std::max(gridY, 1), stepX = std::max(gridX, 1);
    return {static_cast<int32_t>(cam.StartOnOwnMosaic(std::max<int64_t>(sx, 0) / stepX * stepX, stepX)),
            static_cast<int32_t>(cam.StartOnOwnMosaic(std::max<int64_t>(sy, 0) / stepY * stepY, stepY))};
}

void PlaceStart(CCameraBase &cam, int x, int y, int gridX, int gridY) { PlaceStart(cam, PlacedStart(cam, x, y, gridX, gridY)); }

// Both coordinates are stored before the dark and HPC data are adjusted, so the adjustments run
// against the new window.
void PlaceStart(CCameraBase &cam, CCameraBase::StartPoint at) {
    cam.iStartY = at.y;
    cam.iStartX = at.x;
    if (cam.bCutDark) cam.AdjustDarkBuff();
    if (cam.bHPC) cam.AdjustHPCTable();
}

// The order matters: the bandwidth step refuses to run until the clock is set, it derives the line
// length from the new window, and the exposure is then programmed on that line. ExposureAsked is
// passed on instead of lExpTime.
bool FinishRegion(CCameraBase &cam, ReloadState &st) {
    st.family.map->CamSetResolution(cam, st);
    SetCMOSClk(cam, st);
    cam.SetFPSPerc(cam.iBandwidthPerc, cam.bAutoBandwidth);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
    return true;
}

// Does nothing on a closed camera; the constructor stores the same clock directly, so timing
// formulas have a divisor before the camera is opened.
void SetCMOSClk(CCameraBase &cam, const ReloadState &st) {
    if (!cam.IsOpen()) return;
    cam.LogPrintID(LogLabel(st.model.className, "SetCMOSClk"), "set clk %d M!\n", kSensorClockKHz);
    cam.iCMOSClk = kSensorClockKHz;
}

// Must run again after a change of iPkg, clock, window, bit depth or bandwidth, since SetExp and
// CalcMaxFPS read the stored results.
void CalcFrameTime(CCameraBase &cam, const ReloadState &st) {
    const int64_t w = WindowWidth(cam, st), h = WindowHeight(cam, st);
    // Line time in microseconds, from clocks per line and a clock in kHz: 1000 clocks at 20000 kHz
    // take 50, so 1100 lines including the blank ones take 55000.
    const float lt = static_cast<float>(cam.iPkg.load()) * 1000.0f / static_cast<float>(cam.iCMOSClk.load());
    cam.iFrameTime = TruncSat<int32_t>(lt * static_cast<float>(h + st.family.iBlankLines));
    if (cam.bDDR) {
        // Bytes per microsecond: 80 percent of a host rate of 400000 gives 320, so a 16-bit frame
        // of 4000 by 4000 (32000000 bytes) takes 100000 microseconds.
        const float rate = static_cast<float>(int64_t{cam.iBandwidthPerc} * HostRate(cam, st) * 10) / 1000.0f / 1000.0f;
        const int64_t bytes = (cam.b16Bit ? 2 : 1) * w * h;
        cam.iTransferTime = TruncSat<int32_t>(static_cast<float>(bytes) / rate);
    } else {
        cam.iTransferTime = 0;
    }
}

void CalcMaxFPS(CCameraBase &cam, const ReloadState &st) {
    // For longer exposures the last computed rate and data rate stay as they are.
    if (cam.lExpTime >= kMaxFpsBelowUs) return;
    const int64_t w = WindowWidth(cam, st), h = WindowHeight(cam, st);
    const int32_t bytesPerPixel = cam.b16Bit ? 2 : 1;
    const int32_t clk = cam.iCMOSClk;
    if (cam.bDDR) {
        const float usb = static_cast<float>(int64_t{cam.iBandwidthPerc} * HostRate(cam, st) * 10) / 1000000.0f;
        // Hardware bin 2 counts each line twice, so the sensor's rate comes out at half of what
        // the window height alone would give.
        const int64_t lines = (h + st.family.iBlankLines) * (HardwareBin2(cam, st) ? 2 : 1);
        const double denom = static_cast<double>(int64_t{cam.iPkg.load()} * lines);
        const float sensor = denom > 0 ? static_cast<float>(static_cast<double>(clk) * 1000.0 / denom) : 0.0f;
        const float link = usb * 1000000.0f / static_cast<float>(bytesPerPixel) / static_cast<float>(h) / static_cast<float>(w);
        // With frame memory the slower of sensor and link sets the rate. At 320 MB/s a 16-bit
        // frame of 4000 by 4000 limits the link to 10 frames per second, even if the sensor could
        // do 20.
        cam.fMaxFPS = std::min(sensor, link);
        cam.fDataRate = std::min(usb, static_cast<float>(bytesPerPixel * w * h) * sensor / 1000000.0f);
    } else {
        // Without frame memory the rate comes from the stored frame time, so CalcFrameTime has to
        // run first. A zero or negative time leaves the old figures and avoids the division.
        const int32_t frameUs = cam.iFrameTime;
        if (frameUs <= 0) return;
        const float fps = 1000000.0f / static_cast<float>(frameUs);
        cam.fMaxFPS = fps;
        cam.fDataRate = static_cast<float>(bytesPerPixel * w * h) * fps / 1000000.0f;
    }
    cam.LogPrintID(LogLabel(st.model.className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", clk,
                   static_cast<double>(cam.fDataRate.load()), static_cast<double>(cam.fMaxFPS.load()),
                   static_cast<int>(cam.iPkg.load()));
}

// Turns a bandwidth percentage into a line length and an FPGA pacing value, then reprograms the
// exposure, because its length in lines depends on both. Returns false with nothing changed while
// the clock is below the sensor clock.
bool SetFPSPerc(CCameraBase &cam, ReloadState &st, int percent, bool autoBandwidth) {
    const int32_t clk = cam.iCMOSClk;
    if (clk < kSensorClockKHz) return false;
    const int64_t w = WindowWidth(cam, st), h = WindowHeight(cam, st);
    const int32_t bytesPerPixel = cam.b16Bit ? 2 : 1;
    const int64_t lines = h + st.family.iBlankLines;
    const LogLabel label(st.model.className, "SetFPSPerc");

    // The clamped request is used except on the change from manual to automatic, where the
    // starting value replaces it. While automatic stays on, later calls do set the percentage.
    const int32_t p = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    // Switching automatic bandwidth on starts from the host's full rate.
    if (autoBandwidth && !cam.bAutoBandwidth)
        cam.iBandwidthPerc = AutoBandwidthStart(cam, st);
    else
        cam.iBandwidthPerc = p;
    // Stored only after the test above, which needs the previous setting to recognise the switch.
    cam.bAutoBandwidth = autoBandwidth;
    const int32_t perc = cam.iBandwidthPerc;

    int64_t pkg;
    float fPercent;
    if (cam.bDDR) {
        // The frame memory absorbs the sensor's bursts: the line stays at its shortest and the
        // FPGA paces the link.
        pkg = st.iMinPkg;
        // The pacing value is a share of a fixed 400000 full scale, not of the current host's
        // rate: 80 percent on a host rate of 200000 gives 40.
        fPercent = static_cast<float>(int64_t{perc} * HostRate(cam, st)) / 400000.0f;
    } else {
        // Without frame memory the line is stretched until the sensor's output fits the link.
        const float fps = static_cast<float>(int64_t{st.iUsbRate} * 100) * 10.0f / static_cast<float>(bytesPerPixel) /
                          static_cast<float>(h) / static_cast<float>(w);
        // Clocks per line that make a frame last as long as its transfer. At 20 frames per second
        // a frame has 50000 microseconds; over 1250 lines that is 40 each, or 800 clocks at 20000
        // kHz.
        const int64_t n = TruncSat(1000000.0f / fps / static_cast<float>(lines) * static_cast<float>(clk) / 1000.0f);
        if (st.family.bLogPkg) cam.LogPrintID(label, "pkg:%d \n", static_cast<int>(n));
        const int64_t c = std::max<int64_t>(n, st.iMinPkg);
        // The percentage lengthens the line, even one already at its minimum: 800 clocks at 80
        // percent become 1000. The first test keeps the multiplication by 100 from overflowing,
        // and the cap fits the 16-bit register.
        pkg = std::min<int64_t>(c > INT64_MAX / 100 ? INT64_MAX : c * 100 / std::max(perc, 1), 0xFFFF);
        fPercent = 100.0f;
    }
    // A longer line that an edge-triggered exposure's frame runs on stays until this call's SetExp
    // below programs frame and line together, so the exposure under way keeps its line.
    if (st.stretchedLine.SetBandwidthLine(pkg, cam.iPkg.load())) {
        // iPkg and the FPGA register change together, as every line-time formula here takes iPkg
        // for the line in use.
        cam.iPkg = static_cast<uint16_t>(pkg);
        cam.SetFPGAPkg(static_cast<uint32_t>(pkg));
    }
    if (st.model.bDDR) cam.SetFPGABandwidth(fPercent);

    float fps = static_cast<float>(clk) * 1000.0f / static_cast<float>(lines * pkg);
    if (HardwareBin2(cam, st)) fps = fps / 2.0f;
    LogSensorRate(cam, label, clk, fps, bytesPerPixel, w, h, p, pkg, fPercent, kRateLogOutputPerDimension);
    // Must precede SetExp, which hands the stored frame time to ProgramExposure.
    CalcFrameTime(cam, st);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
    CalcMaxFPS(cam, st);
    return true;
}

// Clamps and stores the exposure, switches long-exposure mode if the threshold is crossed, picks
// the line and lets the family's map program the sensor.
bool SetExp(CCameraBase &cam, ReloadState &st, uint64_t us, bool autoExp) {
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(cam.DeviceLock());
    cam.bAutoExp = autoExp;
    const uint64_t e = std::clamp(us, kExpMinUs, kExpMaxUs);
    cam.lExpTime = e;
    const LogLabel label(st.model.className, "SetExp");
    const ReloadFamily &f = st.family;
    // The registers are touched only on a crossing; a change from one long exposure to another
    // leaves the mode alone. Families without bSetExpSetsLongBits only raise the flag here, but
    // leaving the mode clears both bits for every family.
    if (e >= kLongExpUs && !cam.bLongExpMode) {
        if (f.bSetExpSetsLongBits) {
            cam.SetFPGARegBit(kFpgaCtrl, kLongExpBit6, true);
            cam.SetFPGARegBit(kFpgaCtrl, kLongExpBit7, true);
        }
        cam.bLongExpMode = true;
        cam.LogPrintID(label, "%s", f.enterLongLine);
    } else if (e < kLongExpUs && cam.bLongExpMode) {
        if (!f.bExitLineAfterBits) cam.LogPrintID(label, "%s", f.exitLongLine);
        cam.SetFPGARegBit(kFpgaCtrl, kLongExpBit7, false);
        cam.SetFPGARegBit(kFpgaCtrl, kLongExpBit6, false);
        cam.bLongExpMode = false;
        if (f.bExitLineAfterBits) cam.LogPrintID(label, "%s", f.exitLongLine);
    }
    modeLock.unlock();
    UseLineFor(cam, st, e);
    // Read after UseLineFor, which may have changed the line and with it the frame time; earlier
    // values would program the exposure for the wrong line.
    const float lt = static_cast<float>(cam.iPkg.load()) * 1000.0f / static_cast<float>(cam.iCMOSClk.load());
    const int32_t frameTime = cam.iFrameTime;
    CalcMaxFPS(cam, st);
    return st.family.map->ProgramExposure(cam, st, lt, frameTime);
}

// ==== Default steps of a sensor map ===============================================================

bool SensorMap::SetHardwareBin(CCameraBase &, ReloadState &, bool) const { return false; }

bool SensorMap::SetHighSpeedMode(CCameraBase &cam, ReloadState &, bool on) const { return cam.SetHighSpeedModeFlag(on); }

uint64_t SensorMap::SensorExposureUs(CCameraBase &cam, ReloadState &, int32_t) const { return cam.lExpTime; }

// iPkg is set first because CalcFrameTime reads it. The caller must keep pkg within 16 bits.
void SensorMap::ApplyLine(CCameraBase &cam, ReloadState &st, int64_t pkg) const {
    cam.iPkg = static_cast<uint16_t>(pkg);
    cam.SetFPGAPkg(static_cast<uint32_t>(pkg));
    CalcFrameTime(cam, st);
}

bool SensorMap::SetFPSPerc(CCameraBase &cam, ReloadState &st, int percent, bool autoBandwidth) const {
    // The namespace qualifier is needed: a bare SetFPSPerc would find this member, which takes the
    // same arguments, and recurse without end. SetExp below needs it for the same reason.
    return reload::SetFPSPerc(cam, st, percent, autoBandwidth);
}

bool SensorMap::SetExp(CCameraBase &cam, ReloadState &st, uint64_t us, bool autoExp) const {
    return reload::SetExp(cam, st, us, autoExp);
}

// ==== Construction and start-up ===================================================================

template <class Base>
ReloadCamera<Base>::ReloadCamera(const ReloadModel &row) : Base(), ReloadState(row) {
    this->CreateDevice();
    this->LogPrintID(LogLabel(model.className, model.className), "CCAMERA::CCAMERA()\n");
    this->bCapFlags[kCapDDR] = model.bDDR ? 1 : 0;
    InitModelInfo();
    this->iOffset = family.iOffsetDefault;
    // The clock, bandwidth and line get usable values here because the line-time formulas divide
    // by the clock.
    this->iCMOSClk = kSensorClockKHz;
    this->iBandwidthPerc = 80;
    this->bAutoBandwidth = true;
    this->iBandwidthPercUSB3 = family.iUSB3BandwidthPerc;
    this->iPkg = static_cast<uint16_t>(model.iMinPkg);
    this->bDDR = model.bDDR;
    if (family.bDigitalTempSource) this->iTempSource = 0;
    // If a family sets both flags, this later assignment decides and the source is 1.
    if (family.bThermistorTempSource) this->iTempSource = 1;
    this->LoadSetting();
    // The device is not open yet: this clamps and stores the loaded balance only.
    if (model.bColour) this->SetWhiteBalanceFPGA(this->iWB_R, this->iWB_B, this->bAutoWB);
    // The trigger loop belongs to the class: a camera lists its trigger input from the open on.
    if (model.bTriggerCapture)
        capture::InstallTriggerCapture(*this, &ReloadTriggerFunc);
    else
        this->TriggerThr.SetFunc(&NoTriggerCapture);
    // The map has a stride of 16 entries per bin, of which the first four are filled: bin 2, entry
    // 3 lands at index 35. Families without a table leave it untouched.
    if (family.hwBinShift)
        for (int bin = 0; bin < 5; ++bin)
            for (int i = 0; i < 4; ++i) this->pHwBinOffsetMap[bin * 16 + i] = (*family.hwBinShift)[bin][i];
}

template <class Base>
void ReloadCamera<Base>::InitModelInfo() {
    const ReloadFamily &f = family;
    uint64_t caps = kCommonCaps;
    if (f.bHardwareBin) caps |= CapMask({kCapHardwareBin});
    if (f.bHighSpeed) caps |= CapMask({kCapHighSpeed});
    if (model.bGuidePort) caps |= CapMask({kCapGuidePort});
    // A negative class value means the class has none of its own and the family's applies; 0 is a
    // real setting and is kept.
    const auto own = [](int32_t classValue, int32_t familyValue) { return classValue >= 0 ? classValue : familyValue; };
    // Resolved before the setup call because the unity gain is derived from it when the family
    // fixes none, so a model's own value shifts that gain too.
    const float elecPerADU = model.fElecPerADU > 0.0f ? model.fElecPerADU : f.fElecPerADU;
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.bColour,
        .iMaxWidth = model.iMaxWidth, .iMaxHeight = model.iMaxHeight, .dPixelSize = f.dPixelSize,
        .iADCBits = f.iADCBits, .iBayerPattern = model.iBayer,
        .bUSB3 = true,
        .bins = BinsAfterFirst(f.bins),
        .caps = caps,
        .iGainMax = f.iGainMax, .iGainDefault = f.iGainDefault,
        .iOffsetMax = f.iOffsetMax, .iOffsetDefault = f.iOffsetDefault,
        .iWBR = model.iWBR, .iWBB = model.iWBB,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = elecPerADU,
        .iOffsetLowGain = own(model.iOffsetLowGain, f.iOffsetLowGain),
        .iUnityGain = f.iUnityGainFixed >= 0 ? f.iUnityGainFixed : GainFactorToGain(elecPerADU),
        .iOffsetUnityGain = own(model.iOffsetUnityGain, f.iOffsetUnityGain),
        .iHighGain = own(model.iHighGain, f.iHighGain), .iOffsetHighGain = own(model.iOffsetHighGain, f.iOffsetHighGain),
        .iAutoGainMax = f.iAutoGainMax,
        .iHeaterType = 1,
        .filledIn = model.filledIn,
    });
}

// Succeeds only on an open device. If the family's Startup fails, neither the cooler start nor
// Configure runs. The object is passed twice to the map, once as the camera and once as its
// ReloadState.
template <class Base>
bool ReloadCamera<Base>::InitCamera() {
    if (!this->IsOpen()) return false;
    this->WorkingThr.SetFunc(&ReloadWorkingFunc);
    this->AllocImageBuffers();
    this->SetHPCStates();
    this->StoreFPGAVer();
    // The start-up programs the line afresh: no exposure's longer line is in use.
    stretchedLine.Forget();
    if (!family.map->Startup(*this, *this)) return false;
    StartCoolerIfCooled(*this);
    family.map->Configure(*this, *this);
    return true;
}

// The member templates are defined in this source file, so another base class needs its own
// instantiation here to link.
template class ReloadCamera<CCameraBase>;
template class ReloadCamera<CCameraCool>;

}  // namespace orq::reload
