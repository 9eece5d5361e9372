// The operations the ORQK12 and ORQK13 cameras share, written once and driven by the family table,
// the class row and the sensor's register map (the subclass hooks); and the factory rows of both
// families' classes.
//
// Timing arithmetic runs in single precision where the registers depend on it (line time, frame
// time, line length), with every conversion back to an integer truncating toward zero and
// saturating (TruncSat); the reported frame-rate figures use double where the camera always has.
#include "sdk/models/cooled/ShutterCamera.h"

#include <algorithm>

#include "sdk/core/CaptureEngine.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/StretchedLine.h"
#include "sdk/api/Factory.h"
#include "sdk/models/cooled/K12Camera.h"
#include "sdk/models/cooled/K13Camera.h"

namespace orq::cooled {

namespace {
constexpr float kFpgaFullRate = 400000.0f;
constexpr int64_t kPkgMax = 0xFFFF;
}  // namespace

// ==== Construction ===============================================================================

template <class Base, class State>
ShutterCamera<Base, State>::ShutterCamera(const ShutterModel &row) : Base(), State(row) {
    this->CreateDevice();
    this->DriverLog(LogLabel(row.className, row.className), "CCAMERA::CCAMERA()\n");
    this->bCapFlags[kCapDDR] = row.bFrameMemory ? 1 : 0;
    InitModelInfo();
    this->iCMOSClk = ClassClockKHz();
    this->iPkg = static_cast<uint16_t>(this->iMinPkg.load());
    this->iBandwidthPerc = this->family.iBandwidthUsb2;
    this->bAutoBandwidth = true;
    this->iBandwidthPercUSB3 = this->family.iBandwidthUsb3;
    this->bDDR = row.bFrameMemory;
    if (row.iCoolerType) this->iCoolerType = row.iCoolerType;
    this->LoadSetting();
    // The device is not open yet: this only brings the loaded balance into its range.
    if (row.bColour) this->SetWhiteBalanceFPGA(this->iWB_R, this->iWB_B, this->bAutoWB);
    // The trigger loop belongs to the class: a camera lists its trigger input from the open on.
    capture::InstallTriggerCapture(*this, this->family.triggerFunc);
}

template <class Base, class State>
void ShutterCamera<Base, State>::InitModelInfo() {
    ModelSetup s = this->family.setup;
    s.className = this->model.className;
    s.modelName = this->model.modelName;
    s.shortName = this->model.shortName;
    s.bColour = this->model.bColour;
    s.caps |= this->model.bGuidePort ? CapMask({kCapGuidePort}) : 0;
    s.iUnityGain = GainFactorToGain(s.fElecPerADU);
    ApplyModelSetup(*this, s);
    this->bMonoBin = false;
}

// ==== Start-up ===================================================================================

template <class Base, class State>
bool ShutterCamera<Base, State>::InitCamera() {
    if (this->family.bCaptureLogId) this->SetLogID(static_cast<int32_t>(this->iPID));
    if (!this->IsOpen()) return false;
    this->WorkingThr.SetFunc(this->family.workingFunc);
    this->AllocImageBuffers();
    this->SetHPCStates();
    this->StoreFPGAVer();
    WriteSensorTable(*this, this->family.sensorInit);
    if (!StartSensor()) return false;

    StartCoolerIfCooled(*this);

    this->SetGamma(this->iGamma);
    this->SetWhiteBalance(this->iWB_R, this->iWB_B, this->bAutoWB);
    this->SetBrightness(this->iOffset);
    if (this->bAutoBandwidth) this->iBandwidthPerc = AutoBandwidth();
    LeaveLongExpModeAtStart(*this);
    FinishInit();
    return true;
}

// ==== Region and camera binning ==================================================================

template <class Base, class State>
CCameraBase::StartPoint ShutterCamera<Base, State>::AlignStart(int x, int y) const {
    x = std::max(x, 0) / 4 * 4;
    y = std::max(y, 0) / 2 * 2;
    const int64_t sw = int64_t{this->iWidth} * this->iBin, sh = int64_t{this->iHeight} * this->iBin;
    const auto onMosaic = [this](int64_t v, int64_t step) {
        return static_cast<int32_t>(Base::StartOnGrid(v, step, this->model.bColour, this->iBin));
    };
    return {onMosaic(x + sw > this->iMaxWidth ? this->iMaxWidth - sw : x, 4),
            onMosaic(y + sh > this->iMaxHeight ? this->iMaxHeight - sh : y, 2)};
}

template <class Base, class State>
void ShutterCamera<Base, State>::PlaceStart(int x, int y) {
    const CCameraBase::StartPoint at = AlignStart(x, y);
    this->iStartY = at.y;
    this->iStartX = at.x;
    if (this->bCutDark) this->AdjustDarkBuff();
    if (this->bHPC) this->AdjustHPCTable();
}

template <class Base, class State>
void ShutterCamera<Base, State>::StartCentred(int width, int height, int bin) {
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    this->SetStartPos(static_cast<int>((this->iMaxWidth - sw) / 2), static_cast<int>((this->iMaxHeight - sh) / 2));
}

template <class Base, class State>
bool ShutterCamera<Base, State>::FinishRegion() {
    Cam_SetResolution();
    Retime();
    return true;
}

template <class Base, class State>
void ShutterCamera<Base, State>::Retime() {
    SetCMOSClk();
    SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetExp(this->lExpTime, this->bAutoExp);
}

template <class Base, class State>
void ShutterCamera<Base, State>::Reapply(bool hardwareBin) {
    const bool restartVideo = this->StopCaptureForChange();
    BeforeReapply(hardwareBin);
    const int32_t x = this->iStartX, y = this->iStartY;
    this->SetResolution(this->iWidth, this->iHeight, this->iBin, this->iImgType);
    this->SetStartPos(x, y);
    if (restartVideo) this->ResumeVideo();
}

template <class Base, class State>
bool ShutterCamera<Base, State>::SetHardwareBin(bool on) {
    const int32_t bin = this->iBin;
    if (bin < 0 || bin >= 32 || !((this->family.hwBinMask >> bin) & 1u)) {
        this->bHardwareBin = on;
        return true;
    }
    if (!this->HardwareBinRegionFits(on, bin)) return false;
    this->bHardwareBin = on;
    Reapply(on);
    return true;
}

// ==== Bandwidth and rates ========================================================================

template <class Base, class State>
bool ShutterCamera<Base, State>::SetFPSPerc(int percent, bool autoBandwidth) {
    // Without frame memory the exposure is counted in lines of the line length set here, and a
    // running trigger capture refuses SetExp: a new line length alone would stretch or shorten
    // every triggered exposure. So a bandwidth that changes the line length during a trigger
    // capture is a readout change: the capture stops, line length and exposure are programmed
    // together, and video starts again.
    if (!this->bDDR && this->iCameraMode != ModeNormal && this->IsCapturing() &&
        this->iCMOSClk >= ClassClockKHz() && BandwidthFor(percent, autoBandwidth) != this->iBandwidthPerc)
        return this->ChangeReadout([&] { return ApplyFPSPerc(percent, autoBandwidth); });
    return ApplyFPSPerc(percent, autoBandwidth);
}

template <class Base, class State>
int32_t ShutterCamera<Base, State>::BandwidthFor(int percent, bool autoBandwidth) const {
    if (autoBandwidth && !this->bAutoBandwidth) return AutoBandwidth();
    return std::clamp(percent, this->family.setup.iBandwidthMin, this->family.setup.iBandwidthMax);
}

template <class Base, class State>
bool ShutterCamera<Base, State>::ApplyFPSPerc(int percent, bool autoBandwidth) {
    const int32_t clk = this->iCMOSClk;
    if (clk < ClassClockKHz()) return false;
    const int32_t p = std::clamp(percent, this->family.setup.iBandwidthMin, this->family.setup.iBandwidthMax);
    this->iBandwidthPerc = BandwidthFor(percent, autoBandwidth);
    this->bAutoBandwidth = autoBandwidth;
    const int32_t perc = this->iBandwidthPerc;

    const int64_t lines = ReadoutLines(), columns = ReadoutColumns();
    const int32_t bytesPerPixel = this->b16Bit ? 2 : 1;
    const LogLabel label(this->model.className, "SetFPSPerc");

    int64_t pkg;
    float fPercent;
    if (this->bDDR) {
        // The frame memory absorbs the sensor's bursts: the line stays at its shortest and the
        // FPGA paces the link.
        pkg = this->iMinPkg;
        fPercent = static_cast<float>(perc) * static_cast<float>(HostRate()) / kFpgaFullRate;
    } else {
        // Without frame memory the line is stretched until the sensor's output fits the link.
        const float a = static_cast<float>(int64_t{this->iRate} * 100 * 10) / static_cast<float>(bytesPerPixel) /
                        static_cast<float>(lines) / static_cast<float>(columns);
        const int64_t needed = TruncSat(1000000.0f / a / static_cast<float>(lines + PkgOverheadLines()) *
                                        static_cast<float>(clk) / 1000.0f);
        this->DriverLog(label, "pkg:%d \n", static_cast<int>(std::clamp<int64_t>(needed, INT32_MIN, INT32_MAX)));
        const int64_t base = std::max<int64_t>(needed, this->iMinPkg);
        pkg = std::min<int64_t>(base > INT64_MAX / 100 ? INT64_MAX : base * 100 / perc, kPkgMax);
        fPercent = 100.0f;
    }
    // A longer line that a long exposure's frame runs on stays until that call's SetExp below
    // programs frame and line together, so the exposure under way keeps its line.
    if (this->stretchedLine.SetBandwidthLine(pkg, this->iPkg.load(), this->model.bFrameMemory)) {
        this->iPkg = static_cast<uint16_t>(pkg);
        this->SetFPGAPkg(static_cast<uint32_t>(pkg));
    }
    if (this->model.bFrameMemory) this->SetFPGABandwidth(fPercent);

    const double fps = static_cast<double>(clk) * 1000.0 /
                       static_cast<double>((lines + this->family.iLoggedOverheadLines) * std::max<int64_t>(pkg, 1));
    this->DriverLog(label, "Sensor clk:%d fps:%2.2f size:%2.2f value:%d pkg:%d \n", clk, fps,
                     static_cast<double>(ReadoutBytes()) * fps / 1000.0 / 1000.0, p, static_cast<int>(pkg));
    if (this->bDDR) {
        const double size = static_cast<double>(fPercent) * 400000.0 * 10.0 / 1000.0 / 1000.0;
        this->DriverLog(label, "FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f \n", size,
                         FpgaOutputFps(size * 1000.0 * 1000.0), static_cast<double>(fPercent));
    }
    CalcFrameTime();
    this->SetExp(this->lExpTime, this->bAutoExp);
    CalcMaxFPS();
    return true;
}

template <class Base, class State>
void ShutterCamera<Base, State>::UseLineFor(uint64_t us, bool stretched, int64_t maxLines, int64_t extraLines,
                                            const char *label) {
    const FrameRegisterLimits lim{.clockKHz = this->iCMOSClk, .maxLines = maxLines, .extraLines = extraLines,
                                  .maxPkg = kPkgMax};
    this->stretchedLine.UseFor(us, stretched && !this->model.bFrameMemory, this->iPkg.load(), lim, [&](int64_t pkg) {
        this->DriverLog(label, "line for the exposure: pkg:%d\n", static_cast<int>(pkg));
        this->iPkg = static_cast<uint16_t>(pkg);
        this->SetFPGAPkg(static_cast<uint32_t>(pkg));
        CalcFrameTime();
    });
}

template <class Base, class State>
void ShutterCamera<Base, State>::CalcFrameTime() {
    this->iFrameTime = TruncSat<int32_t>(static_cast<float>(FrameTimeLines()) * LineTimeUs());
    if (this->bDDR) {
        const float rate = static_cast<float>(this->iBandwidthPerc.load()) * static_cast<float>(HostRate()) * 10.0f /
                           1000.0f / 1000.0f;
        this->iTransferTime = TruncSat<int32_t>(static_cast<float>(ReadoutBytes()) / rate);
    } else {
        this->iTransferTime = 0;
    }
}

template <class Base, class State>
void ShutterCamera<Base, State>::CalcMaxFPS() {
    if (this->lExpTime >= this->family.maxFpsBelowUs) return;
    const double bytes = static_cast<double>(ReadoutBytes());
    const int32_t clk = this->iCMOSClk;
    if (this->bDDR) {
        const double link = static_cast<double>(this->iBandwidthPerc.load()) * HostRate() * 10.0 / 1000.0 / 1000.0;
        const double linkFps = bytes > 0 ? link * 1000.0 * 1000.0 / bytes : 0.0;
        double sensorFps = static_cast<double>(clk) * 1000.0 /
                           (static_cast<double>(SensorFrameLines()) * std::max<int>(this->iPkg.load(), 1));
        if (this->family.bSingleSensorFps) sensorFps = static_cast<float>(sensorFps);
        const double sensorRate = bytes * sensorFps / 1000.0 / 1000.0;
        this->fMaxFPS = static_cast<float>(std::min(sensorFps, linkFps));
        this->fDataRate = static_cast<float>(std::min(sensorRate, link));
    } else {
        const int32_t ft = this->iFrameTime;
        const double fps = ft > 0 ? 1000000.0 / ft : 0.0;
        this->fMaxFPS = static_cast<float>(fps);
        this->fDataRate = static_cast<float>(bytes * fps / 1000.0 / 1000.0);
    }
    const LogLabel label(this->model.className, "CalcMaxFPS");
    if (this->family.bLogFrameLength)
        this->DriverLog(label, "calc fps: clk:%d data:%2.1f fps:%2.1f framelen:%dms  pkg:%d \n", clk,
                         static_cast<double>(this->fDataRate.load()), static_cast<double>(this->fMaxFPS.load()),
                         static_cast<int>(this->iFrameTime.load() / 1000), static_cast<int>(this->iPkg.load()));
    else
        this->DriverLog(label, "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", clk,
                         static_cast<double>(this->fDataRate.load()), static_cast<double>(this->fMaxFPS.load()),
                         static_cast<int>(this->iPkg.load()));
}

template class ShutterCamera<CCameraBase, ShutterState>;
template class ShutterCamera<CCameraCool, ShutterState>;
template class ShutterCamera<CCameraBase, K13State>;
template class ShutterCamera<CCameraCool, K13State>;

namespace {
// Every class of both families for every product ID of its name, while the library loads.
const api::FamilyRegistration &Registration() {
    static const api::FamilyRegistration r{
        ORQ_FAMILY_CLASS(CCameraK12MC),     ORQ_FAMILY_CLASS(CCameraK12MC_C), ORQ_FAMILY_CLASS(CCameraK12MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK12MM),     ORQ_FAMILY_CLASS(CCameraK12MM_C), ORQ_FAMILY_CLASS(CCameraK12MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK13MM),     ORQ_FAMILY_CLASS(CCameraK13MC),   ORQ_FAMILY_CLASS(CCameraK13MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK13MC_Pro), ORQ_FAMILY_CLASS(CCameraK13GT),
    };
    return r;
}
[[maybe_unused]] const api::FamilyRegistration &kRegistration = Registration();
}  // namespace

}  // namespace orq::cooled
