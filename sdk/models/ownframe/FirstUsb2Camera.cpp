// The operations of the first USB 2 design, written once for its three classes and driven by
// their rows.
#include "sdk/models/ownframe/FirstUsb2Camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe {

namespace {

constexpr uint64_t kExpMinUs = 32;
constexpr int32_t kGainMin = 1, kGainMax = 100, kGainDefault = 50;
constexpr int32_t kWBRDefault = 45, kWBBDefault = 70, kWBMin = 1;
constexpr int32_t kAutoGainMax = 50;
// The column start of a window narrower than this gets the full blanking rule.
constexpr int32_t kNarrowWindow = 627;
// The software white balance works on 16 x 16 blocks.
constexpr int kWBBlocks = 16;

// Start-up writes of every class; ORQK01 also clears register 0x70.
constexpr RegInitEntry kStartUp[] = {{0xAF, 0}, {0x9A, 752}, {0xA0, 480}, {0x2C, 0}, {0x0D, 0x320}};
constexpr RegInitEntry kStartUpReg70[] = {{0x70, 0}};

constexpr FirstUsb2Model kModels[] = {
    {.className = "CCameraK01MC", .modelName = "QVX ORQK01MC", .shortName = "ORQK01MC", .bColour = true,
     .iMaxWidth = 640, .iMaxHeight = 480, .iSensorClock = 24, .iMinBlanking = 94, .lMaxExpUs = 4000000,
     .iAutoExpMaxMs = 4000, .iWBMax = 99, .bReg70 = true, .bWBAtInit = true, .bWBTablesAtBuild = false,
     .bStartPosBinned = false, .bLeftAligned10 = false},
    {.className = "CCameraK04MC", .modelName = "QVX ORQK04MC", .shortName = "ORQK04MC", .bColour = true,
     .iMaxWidth = 752, .iMaxHeight = 480, .iSensorClock = 30, .iMinBlanking = 61, .lMaxExpUs = 1000000000,
     .iAutoExpMaxMs = 1000000, .iWBMax = 100, .bReg70 = false, .bWBAtInit = false, .bWBTablesAtBuild = true,
     .bStartPosBinned = false, .bLeftAligned10 = false},
    {.className = "CCameraK04MM", .modelName = "QVX ORQK04MM", .shortName = "ORQK04MM", .bColour = false,
     .iMaxWidth = 752, .iMaxHeight = 480, .iSensorClock = 30, .iMinBlanking = 61, .lMaxExpUs = 1000000000,
     .iAutoExpMaxMs = 1000000, .iWBMax = 0, .bReg70 = false, .bWBAtInit = false, .bWBTablesAtBuild = false,
     .bStartPosBinned = true, .bLeftAligned10 = true},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const FirstUsb2Model &RowOf(std::string_view className) {
    for (const FirstUsb2Model &m : kModels)
        if (className == m.className) return m;
    throw "no such first USB 2 camera class";
}

const Usb2Opening &OpeningFor(const FirstUsb2Model &row) {
    static const Usb2Opening kNone{};
    const Usb2Opening *o = Usb2OpeningOf(row.className);
    return o ? *o : kNone;
}

const api::ClassRegistration<CCameraK01MC> kRegK01MC("CCameraK01MC");
const api::ClassRegistration<CCameraK04MC> kRegK04MC("CCameraK04MC");
const api::ClassRegistration<CCameraK04MM> kRegK04MM("CCameraK04MM");

}  // namespace

std::span<const FirstUsb2Model> FirstUsb2Models() { return kModels; }

uint16_t GainTableValue(int index) {
    const int i = std::clamp(index, 0, kGainSteps - 1);
    if (i <= 16) return static_cast<uint16_t>(16 + i);
    if (i <= 39) return static_cast<uint16_t>(34 + 2 * (i - 17));
    if (i < kHighGainFrom) return static_cast<uint16_t>(104 + (i - 40));
    return static_cast<uint16_t>(kLeaveHighGain + (i - kHighGainFrom));
}

// ==== Construction ===============================================================================

FirstUsb2Camera::FirstUsb2Camera(const FirstUsb2Model &row) : CCameraBase(), model(row), opening(OpeningFor(row)) {
    CreateUsb2Device(*this, opening);
    LogPrintID(LogLabel(model.className, model.className), "CCAMERA::CCAMERA()\n");
    InitModelInfo();
    iCMOSClk = model.iSensorClock;
    LoadSetting();
    if (model.bWBTablesAtBuild) {
        iWB_R = std::clamp<int32_t>(iWB_R, kWBMin, model.iWBMax);
        iWB_B = std::clamp<int32_t>(iWB_B, kWBMin, model.iWBMax);
        imageProc.SetWBTables(iWB_R, iWB_B);
    }
}

FirstUsb2Camera::~FirstUsb2Camera() {
    WorkingThr.Stop();
    AutoStepThr.Stop();
}

void FirstUsb2Camera::InitModelInfo() {
    // No offset control, electrons per ADU or gain points of its own: the base's stay. The
    // bandwidth control picks the 24 or 48 MHz clock.
    ApplyModelSetup(*this, {.className = model.className, .modelName = model.modelName, .shortName = model.shortName,
                            .bColour = model.bColour,
                            .iMaxWidth = model.iMaxWidth, .iMaxHeight = model.iMaxHeight, .dPixelSize = 6.0,
                            .iADCBits = 12,
                            .iBayerPattern = BGGR,  // on the mono sensor too, where nothing reads it
                            .bUSB3 = false, .bins = {},
                            .caps = CapMask({kCapGain, kCapExposure, kCapRAW8, kCapGuidePort}),
                            .iGainMin = kGainMin, .iGainMax = kGainMax, .iGainDefault = kGainDefault,
                            .iOffsetMin = iOffsetMin, .iOffsetMax = iOffsetMax, .iOffsetDefault = iOffsetDefault,
                            .iWBR = kWBRDefault, .iWBB = kWBBDefault,
                            .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(model.lMaxExpUs),
                            .iBandwidthMin = 1, .iBandwidthMax = 2,
                            .fElecPerADU = fElecPerADU, .iLowGain = iLowGain, .iOffsetLowGain = iOffsetLowGain,
                            .iUnityGain = iUnityGain, .iOffsetUnityGain = iOffsetUnityGain,
                            .iHighGain = iHighGain, .iOffsetHighGain = iOffsetHighGain,
                            .iAutoGainMax = kAutoGainMax, .iHeaterType = iHeaterType});
    SetUsb2Defaults(*this);
    if (model.bColour) iWBMax = model.iWBMax;
    iAutoExpMaxMs = std::min<int32_t>(iAutoExpMaxMs, model.iAutoExpMaxMs);
}

bool FirstUsb2Camera::OpenCamera(int instance) {
    if (IsOpen()) return true;
    iInstance = instance;
    const char *name = model.modelName;
    const bool open = OpenUsb2Camera(*this, opening, instance, name);
    szModelName = name;
    return open;
}

bool FirstUsb2Camera::InitCamera() {
    if (!IsOpen()) return false;
    InstallCaptureThreads(*this, &FirstUsb2WorkingFunc);
    WriteSensorTable16(*this, kStartUp);
    if (model.bReg70) WriteSensorTable16(*this, kStartUpReg70);
    uint8_t version = 0;
    GetFirmwareVer(version);
    SetGain(iGain, bAutoGain);
    SetExp(lExpTime, bAutoExp);
    SetGamma(iGamma);
    SetCMOSClk(iCMOSClk);
    if (model.bWBAtInit) SetWhiteBalance(iWB_R, iWB_B, bAutoWB);
    return true;
}

// ==== Timing =====================================================================================

uint32_t FirstUsb2Camera::LineLength() const {
    const int32_t columns = iWidth * iBin;
    return static_cast<uint32_t>(columns + std::max(kMinLineLength - columns, model.iMinBlanking));
}

int32_t FirstUsb2Camera::FrameTimeUs() const {
    const int64_t clock = std::max<int32_t>(iCMOSClk, 1);
    const int64_t rows = int64_t{iHeight} * iBin + kFrameBlankRows;
    return static_cast<int32_t>(std::min<int64_t>((rows * LineLength() + 4) / clock, std::numeric_limits<int32_t>::max()));
}

uint32_t FirstUsb2Camera::ExposureRows(uint64_t us) const {
    // Whole 64-bit arithmetic: exposures past 10 s go to long-exposure mode whatever the rows.
    const int64_t clocks = int64_t{iCMOSClk} * static_cast<int64_t>(std::min<uint64_t>(us, INT32_MAX)) - 4;
    const int64_t rows = clocks > 0 ? clocks / LineLength() : 0;
    return static_cast<uint32_t>(std::clamp<int64_t>(rows, 1, std::numeric_limits<uint32_t>::max()));
}

uint64_t FirstUsb2Camera::WireFrameBytes() const {
    const uint64_t bin = static_cast<uint64_t>(std::max<int32_t>(iBin, 1));
    return static_cast<uint64_t>(std::max<int32_t>(iWidth, 0)) * static_cast<uint64_t>(std::max<int32_t>(iHeight, 0)) *
           bin * bin * (b16Bit ? 2u : 1u);
}

bool FirstUsb2Camera::SetCMOSClk(int clockMHz) {
    uint8_t request;
    if (clockMHz == 24)
        request = kReqClock24;
    else if (clockMHz == 48)
        request = kReqClock48;
    else
        return false;
    SendCMD(request);
    iCMOSClk = clockMHz;
    SetExp(lExpTime, bAutoExp);
    return true;
}

// ==== Region ===================================================================================

bool FirstUsb2Camera::SetResolution(int width, int height, int bin, int imgType) {
    if (!RegionInSensor(*this, width, height, bin, imgType)) return false;
    // Every frame starts with the 32-bit head, and the capture reads at least 8 bytes.
    if (int64_t{width} * bin * int64_t{height} * bin * (imgType == kImg16Bit ? 2 : 1) < 8) return false;

    StoreCentredRegion(*this, width, height, bin, imgType);
    if (bCutDark) AdjustDarkBuff();

    // The depth and the window change the frame on the wire: a running video restarts with the
    // new size once both are programmed; a snap it stops ends as failed.
    const bool restart = StopCaptureForChange();
    // A video run leaves its frames in the ring; none of the old region is handed out now.
    if (pCirBuf) pCirBuf->ResetCirBuff();
    b16Bit = imgType == kImg16Bit;
    SendCMD(b16Bit ? kReq16Bit : kReq8Bit);
    ProgramOutsideLongMode(
        *this,
        [this] {
            WriteSensorReg16(kRegRestart, 1);
            WriteSensorReg16(kRegReadMode, kReadModeValue);
        },
        [this] { Cam_SetResolution(); });
    // The exposure rows are counted in lines, and the window sets the line length: the rows for
    // the new line keep the exposure (or take the camera into long-exposure mode), as a new clock does.
    SetExp(lExpTime, bAutoExp);
    if (restart) ResumeVideo();
    return true;
}

bool FirstUsb2Camera::Cam_SetResolution() {
    if (!IsOpen()) return false;
    const int32_t columns = iWidth * iBin, rows = iHeight * iBin;
    WriteSensorReg16(kRegRowStart, static_cast<uint16_t>(iStartY + 4));
    WriteSensorReg16(kRegColumnStart, static_cast<uint16_t>(iStartX + 1));
    WriteSensorReg16(kRegRows, static_cast<uint16_t>(rows));
    WriteSensorReg16(kRegColumns, static_cast<uint16_t>(columns));
    const int32_t blanking =
        columns < kNarrowWindow ? std::max(kMinLineLength - iWidth, model.iMinBlanking) : model.iMinBlanking;
    WriteSensorReg16(kRegBlanking, static_cast<uint16_t>(blanking));
    return WriteSensorReg16(kRegRestart, 1);
}

CCameraBase::StartPoint FirstUsb2Camera::AlignStart(int x, int y) const {
    const int32_t factor = model.bStartPosBinned ? iBin.load() : 1;
    // A region of the whole sensor keeps its start.
    if (iWidth * factor == iMaxWidth && iHeight * factor == iMaxHeight) return {iStartX, iStartY};
    return StoredStart(*this, x, y, model.bColour);
}

bool FirstUsb2Camera::SetStartPos(int x, int y) {
    const int32_t factor = model.bStartPosBinned ? iBin.load() : 1;
    const int32_t w = iWidth * factor, h = iHeight * factor;
    if (w == iMaxWidth && h == iMaxHeight) return true;
    StoreStartPos(*this, x, y, model.bColour);
    // The column start counts from the far side of the sensor: the image comes out mirrored.
    WriteSensorReg16(kRegRowStart, static_cast<uint16_t>(iStartY + 4));
    WriteSensorReg16(kRegColumnStart, static_cast<uint16_t>(iMaxWidth - iStartX - iWidth + 1));
    return true;
}

// ==== Gain, exposure, white balance ==============================================================

bool FirstUsb2Camera::SetGain(int gain, bool autoGain) {
    bAutoGain = autoGain;
    const int g = std::clamp(gain, kGainMin, kGainMax);
    const int index = static_cast<int>(g * 60 / 100.0 + 0.5) - 1;
    const int last = iLastGainIndex;
    bool ok;
    if (index < kHighGainFrom) {
        if (last > kHighGainFrom) WriteSensorReg16(kRegHighGain, kLeaveHighGain);
        ok = WriteSensorReg16(kRegLowGain, GainTableValue(index));
    } else {
        if (last < kHighGainFrom) WriteSensorReg16(kRegLowGain, kLeaveLowGain);
        ok = WriteSensorReg16(kRegHighGain, GainTableValue(index));
    }
    iGain = g;
    iLastGainIndex = index;
    return ok;
}

bool FirstUsb2Camera::SetExp(uint64_t us, bool autoExp) {
    bAutoExp = autoExp;
    const uint64_t exp = std::clamp<uint64_t>(us, kExpMinUs, model.lMaxExpUs);
    lExpTime = exp;
    const uint32_t rows = ExposureRows(exp);
    iExpLines = static_cast<int32_t>(std::min<uint32_t>(rows, INT32_MAX));
    const LogLabel label(model.className, "SetExp");
    LogPrintID(label, "set exp:0x%x mode:%d\n", rows, bLongExpMode ? 1 : 0);
    if (rows > kMaxExposureRows || exp > kLongExposureUs) {
        if (!bLongExpMode) {
            bLongExpMode = true;
            LogPrintID(label, "-----Enter long exp mode\n");
        }
        return true;
    }
    // In long-exposure mode the capture thread writes the rows when it leaves the mode.
    if (bLongExpMode) return true;
    return WriteSensorReg16(kRegExposure, static_cast<uint16_t>(rows));
}

bool FirstUsb2Camera::SetWhiteBalance(int red, int blue, bool autoWB) {
    bAutoWB = autoWB;
    if (!model.bColour) return true;  // nothing to balance on a mono sensor
    iWB_R = std::clamp(red, kWBMin, model.iWBMax);
    iWB_B = std::clamp(blue, kWBMin, model.iWBMax);
    imageProc.SetWBTables(iWB_R, iWB_B);
    return true;
}

// ==== Frames =====================================================================================

bool FirstUsb2Camera::GetImage(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, model.bColour, CameraBinRule::None);
}

void FirstUsb2Camera::PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) {
    const bool is16 = ReadFormat().is16;
    const int64_t sampleBytes = is16 ? 2 : 1;
    // The head takes the four bytes four sample rows' width further in: same column, same colour.
    PatchBytes(frame, bytes, 0, 4 * (rowBytes / sampleBytes), 4);
    if (is16 && model.bLeftAligned10) {
        // High byte first, the 10-bit value left-aligned in the 16 bits.
        for (int64_t i = 0; i + 1 < bytes; i += 2) {
            const uint16_t v = static_cast<uint16_t>((frame[i] << 8 | frame[i + 1]) >> 6);
            frame[i] = static_cast<uint8_t>(v & 0xFF);
            frame[i + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
}

// ==== Software white balance =====================================================================

WhiteBalanceChange NextWhiteBalance(const ChannelValues &v, int red, int blue, bool autoExpOrGain) {
    WhiteBalanceChange c{red, blue, false};
    const int dBlue = std::abs(v.green - v.blue), dRed = std::abs(v.green - v.red);
    if (autoExpOrGain && dBlue <= 10 && dRed <= 10) return c;
    if (dBlue <= 4 && dRed <= 4) return c;
    c.red = red * v.green / (v.red + 1);
    if (c.red <= red && v.green > v.red && red < 5) ++c.red;
    c.blue = blue * v.green / (v.blue + 1);
    if (c.blue <= blue && v.green > v.blue && blue < 5) ++c.blue;
    c.changed = true;
    return c;
}

void FirstUsb2Camera::AutoWB(const uint8_t *rgb, int width, int height) {
    // Narrower or lower than one pixel per block: no block would hold a pixel.
    if (!rgb || width < kWBBlocks || height < kWBBlocks) return;
    const int bw = width / kWBBlocks, bh = height / kWBBlocks;
    const int n = bw * bh;
    std::unique_ptr<int[]> mean(new (std::nothrow) int[3 * kWBBlocks * kWBBlocks]);
    std::unique_ptr<int[]> dev(new (std::nothrow) int[3 * kWBBlocks * kWBBlocks]);
    if (!mean || !dev) return;
    int64_t devSum[3] = {};
    for (int i = 0; i < kWBBlocks; ++i) {
        for (int j = 0; j < kWBBlocks; ++j) {
            const int x0 = j * width / kWBBlocks, y0 = i * height / kWBBlocks;
            const int b = i * kWBBlocks + j;
            for (int c = 0; c < 3; ++c) {
                int64_t sum = 0;
                for (int y = 0; y < bh; ++y)
                    for (int x = 0; x < bw; ++x) sum += rgb[(int64_t{y0 + y} * width + x0 + x) * 3 + c];
                const int m = static_cast<int>(sum / n) + 1;
                int64_t absSum = 0;
                for (int y = 0; y < bh; ++y)
                    for (int x = 0; x < bw; ++x) absSum += std::abs(rgb[(int64_t{y0 + y} * width + x0 + x) * 3 + c] - m);
                mean[3 * b + c] = m;
                dev[3 * b + c] = static_cast<int>(absSum / n);
                devSum[c] += dev[3 * b + c];
            }
        }
    }
    float value[3] = {};
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < kWBBlocks * kWBBlocks; ++b)
            value[c] += static_cast<float>(dev[3 * b + c] * mean[3 * b + c]) / static_cast<float>(devSum[c] + 1);
    const ChannelValues v{.blue = static_cast<int>(value[0]), .green = static_cast<int>(value[1]),
                          .red = static_cast<int>(value[2])};
    const LogLabel label(model.className, "AutoWB");
    LogPrintID(label, "R:%d G:%d B:%d\n", v.red, v.green, v.blue);
    const WhiteBalanceChange c = NextWhiteBalance(v, iWB_R, iWB_B, bAutoExp || bAutoGain);
    if (!c.changed) return;
    LogPrintID(label, "New IR:%d IB:%d\n", c.red, c.blue);
    SetWhiteBalance(c.red, c.blue, bAutoWB);
}

void FirstUsb2Camera::AutoWBStep(const uint8_t *raw) {
    if (b16Bit || !raw || !model.bColour) return;
    const int w = iWidth * iBin, h = iHeight * iBin;
    if (w <= 0 || h <= 0) return;
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[static_cast<size_t>(w) * static_cast<size_t>(h) * 3]);
    if (!rgb) return;
    imageProc.ConvertBayer(raw, rgb.get(), w, h, ImageProc::kRGB24, false, false);
    // Measured on the image just built, not on the region: at bin 2 the rows are twice as long.
    if (bAutoWB) AutoWB(rgb.get(), w, h);
}

}  // namespace orq::ownframe

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_FIRST_USB2_CTOR(Name) \
    Name::Name() : FirstUsb2Camera(orq::ownframe::RowOf(#Name)) {}

ORQ_FIRST_USB2_CTOR(CCameraK01MC)
ORQ_FIRST_USB2_CTOR(CCameraK04MC)
ORQ_FIRST_USB2_CTOR(CCameraK04MM)

#undef ORQ_FIRST_USB2_CTOR
