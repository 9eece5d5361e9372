// The ORQK11 operations, written once for the seven classes and driven by the class row and the
// firmware rule. Timing arithmetic runs in single precision, one operation at a time in the
// written order, every conversion to an integer truncating toward zero.
#include "sdk/models/direct/DirectK11.h"

#include <algorithm>
#include <string_view>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/direct/DirectSetup.h"

namespace orq::direct {

namespace {

using namespace design;
// Runs seven camera classes from one template, each described by a table row, with a second split
// between old and new firmware. Old firmware takes frame length, line length and exposure in
// 16-bit sensor registers and needs a slow clock and a ladder of line lengths for long exposures;
// new firmware hands frame and line length to the FPGA. SetOutputDepth sets the minimum line,
// BandwidthLine derives the line from it, and SetFPSPerc stores that line and ends with SetExp,
// which counts the exposure in it. SetExp may replace the line itself, so the two share iPkg,
// iCMOSClk and bLongExpMode under the device lock.
constexpr uint64_t kLongNewUs = 4000000, kLongOldUs = 400000;  // long-exposure thresholds by firmware
constexpr uint64_t kLongBlockAfterUs = 100000;
constexpr int32_t kOldClockKHz = 74250, kLongClockKHz = 13920;
constexpr int32_t kBandwidthAuto = 80;
constexpr int32_t kUsb3Rate = 385000;
constexpr int32_t kMiniMinPkg = 780;
// At 37125 kHz this line lasts 144.8 µs, so the 24-bit VMAX reaches about 2429 s, beyond the 2000
// s of the longest model row.
constexpr int32_t kLongPkgNew = 5376;
constexpr int32_t kBlankLines = 38;
constexpr float kShutterDelayUs = 13.73f;
constexpr int64_t kShs1Min = 10;
constexpr int64_t kVmaxMaxNew = 0xFFFFFF, kVmaxMaxOld = 0xFFFF;
constexpr int64_t kPreEMax = 0xFFFFF;
constexpr int32_t kGainMax = 400;

constexpr uint16_t kRegStandby = 0x200, kRegHold = 0x20C, kRegStop = 0x212, kRegRestart = 0x22E;
constexpr uint16_t kRegVmax = 0x217, kRegPkg = 0x21A, kRegShs1 = 0x29A, kRegLongOn = 0x22A;
constexpr uint16_t kRegClockA = 0x292, kRegClockB = 0x294, kRegClockSel = 0x221;
constexpr uint16_t kRegStartX = 0x301, kRegStartY = 0x303, kRegWidth = 0x305, kRegHeight = 0x307;
constexpr uint16_t kRegGain = 0x404, kRegOffsetLow = 0x458, kRegOffsetHigh = 0x459;
constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 1, kFpgaDepth = 10;

// The line length of a long exposure on old firmware, by exposure.
struct LadderRow {
    uint64_t belowUs;
    int32_t pkg;
};
// Each step keeps the line count within the 16-bit VMAX: just under 9 s on 2048 clocks at 13920
// kHz is about 61170 lines, and doubling both the limit and the line gives the same count again. A
// new row has to stay below 65525 lines.
constexpr LadderRow kLadder[] = {{9000000, 2048}, {18000000, 4096}, {36000000, 8192}, {72000000, 16384}, {144000000, 32768}};
constexpr int32_t kLadderTop = 0xFFFF;

// The longest exposure old firmware's registers make: VMAX at its 16-bit top less the shutter
// line, on the longest line of the slow clock (about 308.49 s). The frame loop does not time
// exposures there, so nothing makes a longer one.
constexpr uint64_t kOldTopUs = uint64_t{kVmaxMaxOld - kShs1Min} * kLadderTop * 1000 / kLongClockKHz;

int32_t LadderPkg(uint64_t us) {
    // The limits are exclusive and the rows ascend, so the first match is the shortest line that
    // fits: 9 s exactly already takes 4096.
    for (const LadderRow &r : kLadder)
        if (us < r.belowUs) return r.pkg;
    return kLadderTop;
}

constexpr RegInitEntry kSensorInit[] = {
    {0x0200, 0x01}, {kSleepReg, 20},  {0x0228, 0x30}, {0x0292, 0x20}, {0x0293, 0x00}, {0x0294, 0x20},
    {0x0295, 0x00}, {0x02A0, 0xA4},   {0x02A5, 0x08}, {0x02BC, 0x10}, {0x02BE, 0x45}, {0x02BF, 0x20},
    {0x02C0, 0x02}, {0x02D7, 0x00},   {0x0412, 0x20}, {0x0413, 0x20}, {0x041A, 0x08}, {0x0567, 0x04},
    {0x0568, 0x11}, {0x056C, 0x05},   {0x0573, 0x0C}, {0x0575, 0x0F}, {0x058F, 0x7C}, {0x07B7, 0x04},
    {0x07C5, 0x85}, {0x07D5, 0x5A},   {0x0825, 0x10}, {0x082B, 0xE0}, {0x082C, 0x0A}, {0x0830, 0xAF},
    {0x0831, 0x10},
};
// The count is part of the build, so an entry added to or dropped from the table has to be matched
// here.
static_assert(std::size(kSensorInit) == 31);
constexpr RegInitEntry kAfterInit[] = {{0x21C, 0}, {0x214, 0}, {0x300, 3}, {0x213, 0}};
// The Mini gets its output registers 0x21C and 0x214 here once, because SetOutputDepth writes
// neither of the depth tables for it.
constexpr RegInitEntry kAfterInitMini[] = {
    {0x2A9, 0x30}, {0x2C2, 0xA0}, {0x205, 0x20}, {0x21C, 0x41}, {0x214, 1},    {0x300, 3},
    {0x56A, 0x21}, {0x586, 0x68}, {0x587, 0x10}, {0x5A8, 0x31}, {0x62A, 0x90}, {0x62B, 0x51},
    {0x62C, 0xC9}, {0x64C, 0xA0}, {0x652, 0x90}, {0x655, 0xB0}, {0x7B1, 0x26}, {0x213, 0},
};
// Output modes: the fast 8-bit one and the others.
constexpr RegInitEntry kDepthFast[] = {{0x21C, 0x10}, {0x214, 0},    {0x2BC, 0x30}, {0x2BF, 0x40},
                                       {0x2C0, 1},    {0x2C6, 1},    {0x2D2, 5},    {0x412, 0x40},
                                       {0x413, 0x40}, {0x41A, 0x0F}, {0x568, 0x22}, {0x575, 0x0B}};
// Both depth tables write the same twelve registers, so either one fully replaces the other. A
// register added to one needs its counterpart in the other, or a value would survive the switch.
constexpr RegInitEntry kDepthNormal[] = {{0x21C, 0x11}, {0x214, 1},    {0x2BC, 0x10}, {0x2BF, 0x20},
                                         {0x2C0, 2},    {0x2C6, 3},    {0x2D2, 0x0F}, {0x412, 0x20},
                                         {0x413, 0x20}, {0x41A, 8},    {0x568, 0x11}, {0x575, 0x0F}};

uint8_t Byte(uint64_t v, int n) { return static_cast<uint8_t>((v >> (8 * n)) & 0xFF); }

constexpr uint8_t kBins[] = {2};
constexpr float kElecPerADU = 7.92f;

// Exposure limits in µs, 300 s and 2000 s. They are handed on as 32-bit signed values, so a limit
// has to stay below 2147483647.
constexpr int64_t kShort = 300000000, kLong = 2000000000;
constexpr K11Model kModels[] = {
    {"CCameraK11MC", "QVX ORQK11MC", "ORQK11MC", true, 0, kShort, true, true, true, false, 37125, 1440, K11Variant::Standard},
    {"CCameraK11MC_C", "QVX ORQK11MC-Cool", "ORQK11MC-C", true, 0, kLong, true, true, true, false, 37125, 1440,
     K11Variant::Standard},
    {"CCameraK11MC_Pro", "QVX ORQK11MC-Pro", "ORQK11MC-Pro", true, 0, kLong, true, false, true, true, 20000, 780,
     K11Variant::Pro},
    {"CCameraK11MM", "QVX ORQK11MM", "ORQK11MM", false, 2, kShort, true, true, true, false, 37125, 1440, K11Variant::Standard},
    {"CCameraK11MM_C", "QVX ORQK11MM-Cool", "ORQK11MM-C", false, 2, kLong, true, true, true, false, 37125, 1440,
     K11Variant::Standard},
    {"CCameraK11MM_Mini", "QVX ORQK11MM Mini", "ORQK11MM Mini", false, 2, kLong, false, true, false, false, 20000, 780,
     K11Variant::Mini},
    {"CCameraK11MM_Pro", "QVX ORQK11MM-Pro", "ORQK11MM-Pro", false, 2, kLong, true, true, true, true, 20000, 780,
     K11Variant::Pro},
};

// Runs at compile time only: a class name without a row reaches the throw, which is no constant
// expression, and the build fails instead of the camera.
consteval const K11Model &RowOf(std::string_view className) {
    for (const K11Model &m : kModels)
        if (className == m.className) return m;
    throw "no such ORQK11 class";
}

// Every product ID of each class.
const api::FamilyRegistration kRegistration{
    ORQ_FAMILY_CLASS(CCameraK11MC),
    ORQ_FAMILY_CLASS(CCameraK11MC_C),
    ORQ_FAMILY_CLASS(CCameraK11MC_Pro),
    ORQ_FAMILY_CLASS(CCameraK11MM),
    ORQ_FAMILY_CLASS(CCameraK11MM_C),
    ORQ_FAMILY_CLASS(CCameraK11MM_Mini),
    ORQ_FAMILY_CLASS(CCameraK11MM_Pro),
};

}  // namespace

std::span<const K11Model> K11Models() { return kModels; }

// The cast goes sideways from the camera base to the state the K11 template adds, so a camera of
// another family, like a null pointer, yields null.
K11State *K11StateOf(CCameraBase *camera) { return dynamic_cast<K11State *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
K11Camera<Base>::K11Camera(const K11Model &row) : Base(), K11State(row) {
    this->CreateDevice();
    this->LogPrintID(LogLabel(model.className, model.className), "CCAMERA::CCAMERA()\n");
    this->bCapFlags[kCapDDR] = model.ddr ? 1 : 0;
    InitModelInfo();
    this->iCMOSClk = kOldClockKHz;  // the firmware byte is still 0: the old firmware's clock
    this->iBandwidthPerc = kBandwidthAuto;
    this->bAutoBandwidth = true;
    this->iBandwidthPercUSB3 = kBandwidthAuto;
    this->iPkg = static_cast<uint16_t>(model.pkgAtStart);
    this->bDDR = model.ddr;
    // Saved settings are loaded after the defaults so that they win over them; the lines below
    // then correct or apply what was loaded.
    this->LoadSetting();
    // These cameras cannot bin in hardware: a flag loaded from the settings would make every
    // binned frame the wrong size.
    this->bHardwareBin = false;
    if (model.colour) SetWhiteBalance(this->iWB_R, this->iWB_B, this->bAutoWB);  // closed: values only
}

template <class Base>
void K11Camera<Base>::InitModelInfo() {
    uint64_t caps = kCommonCaps;
    if (model.highSpeed) caps |= CapMask({kCapHighSpeed});
    if (model.st4) caps |= CapMask({kCapGuidePort});
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.colour,
        .iMaxWidth = 1936, .iMaxHeight = 1216, .dPixelSize = 5.86, .iADCBits = 12, .iBayerPattern = model.bayer,
        .bUSB3 = model.usb3, .bins = kBins, .caps = caps,
        .iGainMax = kGainMax, .iGainDefault = 200,
        .iOffsetMax = 240, .iOffsetDefault = 1,
        .iWBR = 60, .iWBB = 99,
        .expMinUs = kExpMinUs, .expMaxUs = model.longestUs,
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = kElecPerADU,
        .iOffsetLowGain = 10,
        .iUnityGain = GainFactorToGain(kElecPerADU), .iOffsetUnityGain = 27,
        .iHighGain = 240, .iOffsetHighGain = 90,
        .iAutoGainMax = 200,
        .iHeaterType = 1,
    });
}

// ==== Streaming steps ============================================================================

template <class Base>
void K11Camera<Base>::StopSensorStreaming() {
    // Frame output is stopped before the sensor goes to standby, and StartSensorStreaming undoes
    // the two in reverse. New firmware gates the output with FPGA bit 4, old firmware with a
    // sensor register.
    if (NewFirmware())
        this->SetFPGARegBit(kFpgaCtrl, 4, true);
    else
        this->WriteSensorReg(kRegStop, 1);
    this->WriteSensorReg(kRegStandby, 1);
}

template <class Base>
void K11Camera<Base>::StartSensorStreaming() {
    this->WriteSensorReg(kRegStandby, 0);
    // The sensor gets 10 ms to leave standby before output is released. Old firmware also needs 50
    // ms between releasing the stop register and writing the restart register.
    platform::SleepMs(10);
    if (NewFirmware()) {
        this->SetFPGARegBit(kFpgaCtrl, 4, false);
    } else {
        this->WriteSensorReg(kRegStop, 0);
        platform::SleepMs(50);
        this->WriteSensorReg(kRegRestart, 10);
    }
}

// ==== Start-up and region ========================================================================

template <class Base>
bool K11Camera<Base>::InitCamera() {
    if (!BeginInitCamera(*this, &K11WorkingFunc)) return false;
    WriteSensorTable(*this, kSensorInit);
    WriteSensorTable(*this, model.variant == K11Variant::Mini ? std::span<const RegInitEntry>(kAfterInitMini) : kAfterInit);
    // The FPGA's register 0 from its copy with bit 0 (run) clear; the copy keeps bit 0 for the
    // read-modify-writes that follow.
    this->ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    platform::SleepMs(20);
    const bool newFw = NewFirmware();
    if (newFw) {
        this->WriteSensorReg(kRegStop, 1);
        this->WriteSensorReg(kRegRestart, 0);
        // A failed memory test ends the opening with false, before the data path, gain or exposure
        // is set up. Only the Pro classes on new firmware run it.
        if (model.variant == K11Variant::Pro && !this->FPGADDRTest()) return false;
        this->SetFPGARegBit(kFpgaCtrl, 5, true);
        this->SetFPGARegBit(kFpgaCtrl, 4, true);
        // Bit 6 keeps the frame memory out of the data path.
        this->SetFPGARegBit(kFpgaDepth, 6, !(model.variant == K11Variant::Pro && this->bDDR));
        this->ModifyFPGAReg(kFpgaDepth, 0x10, 0x01);
        this->SetFPGAGain(128, 128, 128, 128);
    } else {
        this->WriteFPGAReg(kFpgaMode, 1);
        this->WriteFPGAReg(kFpgaDepth, 1);
        for (uint16_t reg = 12; reg <= 15; ++reg) this->WriteFPGAReg(reg, 128);
    }
    this->SendCMD(0xAE);
    StartCoolerIfCooled(*this);
    this->SetGamma(this->iGamma);
    this->SetWhiteBalance(this->iWB_R, this->iWB_B, this->bAutoWB);
    this->SetBrightness(this->iOffset);
    // Order matters from here: the depth sets the minimum line and the USB rate, the clock must be
    // in force before a line is counted in it, and SetFPSPerc uses all three.
    SetOutputDepth(this->b16Bit);
    SetCMOSClk(ModeClock());
    // SetFPSPerc goes back to 80 only when the automatic mode is being switched on. Here it may
    // already be on from the settings, so the starting value is set directly.
    if (this->bAutoBandwidth) this->iBandwidthPerc = kBandwidthAuto;
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetGain(this->iGain, this->bAutoGain);
    // SetFPSPerc normally ends with SetExp, but it returns early while old firmware is on the slow
    // long-exposure clock; this call covers that case.
    this->SetExp(this->lExpTime, this->bAutoExp);
    return true;
}

template <class Base>
int32_t K11Camera<Base>::NormalClock() const {
    return NewFirmware() ? model.newClockKHz : kOldClockKHz;
}

template <class Base>
int32_t K11Camera<Base>::ModeClock() const {
    // Old firmware's long exposures are counted in lines of the slow clock.
    return !NewFirmware() && this->bLongExpMode ? kLongClockKHz : NormalClock();
}

template <class Base>
uint64_t K11Camera<Base>::LongestUs() const {
    const uint64_t longest = static_cast<uint64_t>(model.longestUs);
    // A 2000 s model is cut to about 308 s on old firmware, while a 300 s model keeps its own
    // limit.
    return NewFirmware() ? longest : std::min(longest, kOldTopUs);
}

template <class Base>
int32_t K11Camera<Base>::ExposureRangeMax() const {
    // The firmware is known once the camera is open.
    return this->IsOpen() ? static_cast<int32_t>(LongestUs()) : this->iExpMax;
}

template <class Base>
bool K11Camera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    // A region that does not fit changes nothing. The products below are 64-bit, and size and bin
    // are stored before SetStartPos places the centred window: a width of 968 at bin 1 starts at
    // (1936 - 968) / 2 = 484.
    if (!this->RegionFits(width, height, bin, imgType, false)) return false;
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    this->iHeight = height;
    this->iWidth = width;
    this->iImgType = imgType;
    this->iBin = bin;
    this->SetStartPos(static_cast<int>((this->iMaxWidth - sw) / 2), static_cast<int>((this->iMaxHeight - sh) / 2));
    SetOutputDepth(imgType == kImg16Bit || imgType == 3);
    Cam_SetResolution();
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetExp(this->lExpTime, this->bAutoExp);
    return true;
}

template <class Base>
bool K11Camera<Base>::Cam_SetResolution() {
    this->LogPrintID(LogLabel(model.className, "Cam_SetResolution"), "SetResolution!\n");
    const uint32_t h = static_cast<uint32_t>(this->iBin * this->iHeight), w = static_cast<uint32_t>(this->iBin * this->iWidth);
    // A provisional frame length for the new height, 1216 + 38 = 1254 lines; SetExp, which follows
    // in SetResolution, sets the final one. The window and the FPGA frame use unbinned sizes, as
    // these cameras never bin in the sensor.
    orq::direct::WriteSensorBytes(*this, kRegVmax, h + kBlankLines, 2);
    orq::direct::WriteSensorBytes(*this, kRegHeight, h, 2);
    orq::direct::WriteSensorBytes(*this, kRegWidth, w, 2);
    if (NewFirmware()) {
        this->SetFPGAXOffset(0);
        this->SetFPGAYOffset(11);
        this->SetFPGAHeight(h);
        this->SetFPGAWidth(w);
    } else {
        const uint8_t regs[][2] = {{2, 0}, {3, 0}, {6, 11}, {7, 0}, {8, Byte(h, 0)}, {9, Byte(h, 1)}, {4, Byte(w, 0)}, {5, Byte(w, 1)}};
        for (const auto &r : regs) this->WriteFPGAReg(r[0], r[1]);
    }
    return true;
}

// The alignment of 4 has to match the one in SetStartPos, or the start point announced here would
// differ from the one written.
template <class Base>
CCameraBase::StartPoint K11Camera<Base>::AlignStart(int x, int y) const { return orq::direct::PlacedStart(*this, x, y, 4); }

template <class Base>
bool K11Camera<Base>::SetStartPos(int x, int y) {
    PlaceStart(*this, x, y, 4);
    // The start is read back rather than taken from x and y, because placing it may have moved it.
    const uint32_t ux = static_cast<uint32_t>(this->iStartX.load()), uy = static_cast<uint32_t>(this->iStartY.load());
    this->WriteSensorReg(kRegHold, 1);
    orq::direct::WriteSensorBytes(*this, kRegStartX, ux, 2);
    orq::direct::WriteSensorBytes(*this, kRegStartY, uy, 2);
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

template <class Base>
void K11Camera<Base>::SetOutputDepth(bool sixteenBit) {
    this->b16Bit = sixteenBit;
    const bool newFw = NewFirmware();
    if (model.variant == K11Variant::Mini) {
        this->ModifyFPGAReg(kFpgaDepth, 0x10, static_cast<uint8_t>(0x01 | (sixteenBit ? 0x10 : 0)));
    } else if (this->bHighSpeed && !sixteenBit) {
        // The minima are clock counts that come to similar times: 182 at 37125 kHz and 360 at
        // 74250 kHz are both about 4.9 µs, and 100 at the Pro's 20000 kHz is 5 µs. The normal mode
        // below needs about 6.2 µs.
        iMinPkg = model.variant == K11Variant::Pro ? 100 : newFw ? 182 : 360;
        WriteSensorTable(*this, kDepthFast);
        if (newFw)
            this->ModifyFPGAReg(kFpgaDepth, 0x11, 0);
        else
            this->WriteFPGAReg(kFpgaMode, 0);
    } else {
        iMinPkg = model.variant == K11Variant::Pro ? 125 : newFw ? 230 : 462;
        WriteSensorTable(*this, kDepthNormal);
        if (newFw)
            this->ModifyFPGAReg(kFpgaDepth, 0x10, static_cast<uint8_t>(0x01 | (sixteenBit ? 0x10 : 0)));
        else
            this->WriteFPGAReg(kFpgaMode, sixteenBit ? 0x11 : 0x01);
    }
    // On old firmware the depth is also told to register 10, apart from the mode in register 1. On
    // new firmware bit 4 of register 10 carries it, so nothing more is written.
    if (!newFw && model.variant != K11Variant::Mini) this->WriteFPGAReg(kFpgaDepth, sixteenBit ? 1 : 0);
    iUsbRate = this->bUSB3Host ? kUsb3Rate : kUsb2Rate;
}

template <class Base>
bool K11Camera<Base>::SetCMOSClk(int32_t kHz) {
    if (!this->IsOpen()) return false;
    this->LogPrintID(LogLabel(model.className, "SetCMOSClk"), "set clk %d M!\n", kHz);
    // The slow clock and the normal clocks differ in the same two registers, which must change
    // together with iCMOSClk: all timing divides by that field, so a stale value would scale each
    // exposure wrongly.
    if (kHz == kLongClockKHz) {
        this->WriteSensorReg(kRegClockA, 5);
        this->WriteSensorReg(kRegClockB, 5);
    } else if (kHz == kOldClockKHz || kHz == model.newClockKHz) {
        this->WriteSensorReg(kRegClockSel, 0);
        this->WriteSensorReg(kRegClockA, 0x20);
        this->WriteSensorReg(kRegClockB, 0x20);
    }
    this->iCMOSClk = kHz;
    return true;
}

template <class Base>
bool K11Camera<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    SetOutputDepth(this->b16Bit);
    // During a long exposure on old firmware ModeClock keeps the slow clock. SetFPSPerc then
    // declines, and the SetExp after it picks the line from the ladder.
    SetCMOSClk(ModeClock());
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetExp(this->lExpTime, this->bAutoExp);
    this->SetBrightness(this->iOffset);
    return true;
}

// ==== Gain, offset, white balance ================================================================

template <class Base>
bool K11Camera<Base>::SetGain(int gain, bool autoGain) {
    gain = std::clamp(gain, 0, kGainMax);
    const orq::platform::LockGuard bracket(this->DeviceLock());
    this->bAutoGain = autoGain;
    this->iGain = gain;
    this->WriteSensorReg(kRegHold, 1);
    orq::direct::WriteSensorBytes(*this, kRegGain, static_cast<uint32_t>(gain), 2);
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

template <class Base>
bool K11Camera<Base>::SetBrightness(int offset) {
    this->iOffset = offset;
    this->WriteSensorReg(kRegOffsetHigh, Byte(static_cast<uint32_t>(offset), 1));
    return this->WriteSensorReg(kRegOffsetLow, Byte(static_cast<uint32_t>(offset), 0));
}

template <class Base>
bool K11Camera<Base>::SetWhiteBalance(int red, int blue, bool autoWB) {
    // A mono camera reports success without storing the values, so callers need not tell the two
    // kinds apart.
    if (!model.colour) return true;
    this->StoreWhiteBalance(red, blue, autoWB);
    const uint8_t gr = static_cast<uint8_t>(red * 256 / 100), gb = static_cast<uint8_t>(blue * 256 / 100);
    if (NewFirmware()) return this->SetFPGAGain(gr, 128, 128, gb);
    // Old firmware gets only registers 12 and 15, red and blue; 13 and 14 keep the 128 from
    // InitCamera. The default red of 60 converts to 153.
    this->WriteFPGAReg(12, gr);
    return this->WriteFPGAReg(15, gb);
}

// ==== Exposure and bandwidth =====================================================================

template <class Base>
void K11Camera<Base>::WriteSensorPkg(uint32_t pkg) {
    this->WriteSensorReg(kRegHold, 1);
    orq::direct::WriteSensorBytes(*this, kRegPkg, pkg, 2);
    this->WriteSensorReg(kRegHold, 0);
}

template <class Base>
bool K11Camera<Base>::SetExp(uint64_t us, bool autoExp) {
    const LogLabel label(model.className, "SetExp");
    // The exposure, the line it is counted in and the registers it is written to, whole.
    const orq::platform::LockGuard bracket(this->DeviceLock());
    const bool newFw = NewFirmware(), pro = model.variant == K11Variant::Pro;
    this->bAutoExp = autoExp;
    us = std::clamp<uint64_t>(us, kExpMinUs, LongestUs());
    this->lExpTime = us;
    const uint64_t threshold = newFw ? kLongNewUs : kLongOldUs;

    if (us >= threshold) {
        // The switch registers are written only on entry, but the line is chosen on each call
        // below, since a new exposure may belong to another step of the ladder.
        if (!this->bLongExpMode) {
            this->bLongExpMode = true;
            if (newFw) {
                this->SetFPGARegBit(kFpgaCtrl, 6, true);
                this->SetFPGARegBit(kFpgaCtrl, 7, true);
            } else if (this->IsOpen()) {
                this->LogPrintID(LogLabel(model.className, "SetCMOSClk"), "set clk %d M!\n", kLongClockKHz);
                this->WriteSensorReg(kRegClockA, 5);
                this->WriteSensorReg(kRegClockB, 5);
                this->iCMOSClk = kLongClockKHz;
            }
            this->LogPrintID(label, "-----Enter long exp mode\n");
        }
        // The Pro keeps its own line in long-exposure mode; the other classes on new firmware move
        // to a fixed longer one. A 12 s exposure on old firmware takes 4096 clocks, a 294.25 µs
        // line, and so 40781 lines.
        if (newFw && !pro) {
            this->iPkg = static_cast<uint16_t>(kLongPkgNew);
            this->SetFPGAPkg(kLongPkgNew);
        } else if (!newFw) {
            const int32_t pkg = LadderPkg(us);
            this->iPkg = static_cast<uint16_t>(pkg);
            WriteSensorPkg(static_cast<uint32_t>(pkg));
        }
    } else if (this->bLongExpMode) {
        this->LogPrintID(label, "-----Exit long exp mode\n");
        // The line the region, depth and bandwidth in force give at the normal clock: any of them
        // may have changed while the mode held the line.
        this->iPkg = static_cast<uint16_t>(BandwidthLine(NormalClock()).pkg);
        this->bLongExpMode = false;
        if (newFw) {
            this->SetFPGARegBit(kFpgaCtrl, 7, false);
            this->SetFPGARegBit(kFpgaCtrl, 6, false);
            if (!pro) this->SetFPGAPkg(this->iPkg.load());
        } else {
            WriteSensorPkg(this->iPkg.load());
            SetCMOSClk(kOldClockKHz);
        }
        CalcFrameTime();
    }
    // Leaving the long mode clears bit 6 on new firmware, yet the Mini needs it set for short
    // exposures too, so this has to stay after the exit branch.
    if (model.variant == K11Variant::Mini && us < threshold) this->SetFPGARegBit(kFpgaCtrl, 6, true);
    if (!newFw && !this->bLongExpMode) FitLineToExposure(us);

    const int64_t lines = this->SensorLines();
    float t = static_cast<float>(this->iPkg.load()) * 1000.0f;
    t = t / static_cast<float>(this->iCMOSClk.load());
    // The Pro goes on using the frame time CalcFrameTime stored, without the shutter delay. For
    // the others a 452-clock line at 37125 kHz is 12.175 µs, and 1254 lines plus the delay make
    // 15281 µs.
    if (!pro) {
        float frame = static_cast<float>(lines + kBlankLines) * t;
        frame = frame + kShutterDelayUs;
        this->iFrameTime = TruncSat<int32_t>(frame);
    }
    CalcMaxFPS();
    const int64_t f = this->iFrameTime;

    float n = static_cast<float>(us) - kShutterDelayUs;
    n = n / t;
    int64_t vmax, shs1;
    if (static_cast<int64_t>(us) > f) {
        vmax = TruncSat<int64_t>(n) + kShs1Min;
        shs1 = kShs1Min;
    } else {
        vmax = lines + kBlankLines;
        const int64_t lines1 = TruncSat<int64_t>(n);
        shs1 = lines1 == 0 ? vmax - 1 : vmax - lines1;
    }
    shs1 = std::max(shs1, kShs1Min);
    vmax = std::clamp<int64_t>(vmax, 0, newFw ? kVmaxMaxNew : kVmaxMaxOld);
    this->iExpLines = static_cast<int32_t>(vmax - shs1);
    this->LogPrintID(label, "VMAX:0x%x SSH1:0X%x mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
                     static_cast<unsigned>(shs1), this->bLongExpMode ? 1 : 0, static_cast<int>(us));

    this->WriteSensorReg(kRegHold, 1);
    if (newFw) {
        this->SetFPGAVMAX(static_cast<uint32_t>(vmax));
    } else {
        orq::direct::WriteSensorBytes(*this, kRegVmax, static_cast<uint64_t>(vmax), 2);
    }
    // With a frame of 15281 µs this block starts above 115281 µs. At 200000 µs VMAX is 16435 and
    // PreE 16417. A PreE outside its 20 bits is replaced by the largest value.
    if (us > static_cast<uint64_t>(std::max<int64_t>(f, 0)) + kLongBlockAfterUs) {
        const uint64_t preU = static_cast<uint64_t>(int64_t{this->iBin} * this->iHeight + kBlankLines);
        const int64_t e = vmax - 18;
        const uint64_t preE = static_cast<uint64_t>(e < 0 || e > kPreEMax ? kPreEMax : e);
        // PreU, PreE, PreU, PreE: four 24-bit groups, each low byte first, in register order.
        for (uint16_t reg = 0x244; reg < 0x250; reg += 6) {
            orq::direct::WriteSensorBytes(*this, reg, preU, 3);
            orq::direct::WriteSensorBytes(*this, static_cast<uint16_t>(reg + 3), preE, 3);
        }
        this->WriteSensorReg(0x25C, 0xFF);
        this->WriteSensorReg(kRegLongOn, 1);
        this->LogPrintID(label, "PreU:0x%x PreE:0x%x\n", static_cast<unsigned>(preU), static_cast<unsigned>(preE));
    } else {
        // The block has to be switched off explicitly, or a short exposure after a long one would
        // still run with the earlier PreU and PreE.
        this->WriteSensorReg(kRegLongOn, 0);
    }
    orq::direct::WriteSensorBytes(*this, kRegShs1, static_cast<uint64_t>(shs1), 2);
    return this->WriteSensorReg(kRegHold, 0);
}

template <class Base>
void K11Camera<Base>::FitLineToExposure(uint64_t us) {
    // Old firmware's 16-bit VMAX holds 0xFFFF - 10 exposure lines: on the frame-memory cameras'
    // shortest line (125 clocks at 74.25 MHz) no more than 110 ms, well short of the 400 ms from
    // which long-exposure mode takes over. Such an exposure is counted on the shortest line that
    // holds it; a shorter one goes back to the line the region, depth and bandwidth give.
    const int64_t clock = std::max(this->iCMOSClk.load(), 1);
    const int64_t settings = BandwidthLine(static_cast<int32_t>(clock)).pkg;
    constexpr int64_t kLinesMax = kVmaxMaxOld - kShs1Min;
    // Rounds up, so the line is never a clock too short: 300000 µs at 74250 kHz needs 339.95
    // clocks over 65525 lines, hence 340. A line of 577 from the settings already holds that and
    // stays.
    const int64_t needed = (static_cast<int64_t>(us) * clock + 1000 * kLinesMax - 1) / (1000 * kLinesMax);
    // lineFitted_ remembers that the line was stretched. Without it, a later short exposure would
    // return here and keep the long line instead of going back to the settings' one.
    if (needed <= settings && !lineFitted_) return;
    lineFitted_ = needed > settings;
    const int64_t pkg = std::min<int64_t>(std::max(needed, settings), 0xFFFF);
    if (pkg == this->iPkg.load()) return;
    this->iPkg = static_cast<uint16_t>(pkg);
    WriteSensorPkg(static_cast<uint32_t>(pkg));
    // The frame time follows the new line at once, because SetExp compares the exposure with it
    // next and does not recompute it for the Pro.
    CalcFrameTime();
}

template <class Base>
void K11Camera<Base>::CalcFrameTime() {
    float f = static_cast<float>(this->iPkg.load()) * 1000.0f;
    f = f / static_cast<float>(std::max(this->iCMOSClk.load(), 1));
    f = f * static_cast<float>(this->SensorLines() + kBlankLines - 1);
    this->iFrameTime = TruncSat<int32_t>(f);
    if (this->bDDR) {
        // The rate comes out in bytes per µs, so dividing the frame's bytes by it gives the
        // transfer time in µs. Cameras without frame memory send as they read out and store 0.
        float rate = static_cast<float>(this->iBandwidthPerc.load()) * static_cast<float>(HostRate());
        rate = rate * 10.0f / 1000.0f / 1000.0f;
        const float bytes = static_cast<float>(this->SensorColumns()) * static_cast<float>(this->b16Bit ? 2 : 1) *
                            static_cast<float>(this->SensorLines());
        this->iTransferTime = rate > 0.0f ? TruncSat<int32_t>(bytes / rate) : 0;
    } else {
        this->iTransferTime = 0;
    }
}

template <class Base>
typename K11Camera<Base>::LineChoice K11Camera<Base>::BandwidthLine(int32_t clock) const {
    const int64_t lines = std::max(this->SensorLines(), 1), columns = std::max(this->SensorColumns(), 1);
    const int32_t bandwidth = std::max<int32_t>(this->iBandwidthPerc, 1);
    LineChoice c{.pkg = 0, .lineUs = 0.0f, .share = 100.0f};
    // With frame memory the sensor can run on its shortest line whatever the bandwidth. The limit
    // is returned as a share for the FPGA's output instead, in percent of a rate of 400000.
    if (this->bDDR) {
        c.pkg = iMinPkg.load();
        c.share = static_cast<float>(bandwidth) * static_cast<float>(HostRate()) / 400000.0f;
        return c;
    }
    float fps = static_cast<float>(int64_t{iUsbRate.load()} * 100 * 10);
    fps = fps / static_cast<float>(this->b16Bit ? 2 : 1);
    fps = fps / static_cast<float>(lines);
    fps = fps / static_cast<float>(columns);
    float t = 1000000.0f / fps;
    t = t / static_cast<float>(lines + kBlankLines);
    c.lineUs = t;
    // The floor is applied at full bandwidth and the percentage stretches the result, so a lower
    // bandwidth lengthens even the minimum line: 230 clocks at 80 percent become 287. In 16 bits
    // at full size and 37125 kHz, USB 3 gives 362 clocks, which become 452.
    const int64_t floor = model.variant == K11Variant::Mini ? kMiniMinPkg : iMinPkg.load();
    const int64_t q = std::max<int64_t>(TruncSat<int64_t>(static_cast<float>(clock) * t / 1000.0f), floor);
    // The line is stored in 16 bits, so it is capped here before callers narrow it.
    c.pkg = std::min<int64_t>(q * 100 / bandwidth, 0xFFFF);
    return c;
}

template <class Base>
bool K11Camera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    // No exposure set meanwhile is counted in the line before this one.
    const orq::platform::LockGuard bracket(this->DeviceLock());
    const int32_t clock = this->iCMOSClk;
    // Only the slow clock of old firmware's long exposures lies below the normal one. There the
    // ladder owns the line, so the call leaves it, the percentage and the flag untouched.
    if (clock < NormalClock()) return false;
    percent = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    this->iBandwidthPerc = autoBandwidth && !this->bAutoBandwidth ? kBandwidthAuto : percent;
    this->bAutoBandwidth = autoBandwidth;

    const int64_t lines = std::max(this->SensorLines(), 1), columns = std::max(this->SensorColumns(), 1);
    // The three names bind by position, so they have to keep the member order of LineChoice.
    const auto [pkg, t, share] = BandwidthLine(clock);
    this->iPkg = static_cast<uint16_t>(pkg);
    if (NewFirmware()) {
        this->SetFPGAPkg(static_cast<uint32_t>(pkg));
        if (model.variant == K11Variant::Pro) this->SetFPGABandwidth(share);
    } else {
        WriteSensorPkg(static_cast<uint32_t>(pkg));
    }
    const LogLabel label(model.className, "SetFPSPerc");
    const double fps = static_cast<double>(clock) * 1000.0 / (double(lines + kBlankLines) * double(std::max<int64_t>(pkg, 1)));
    this->LogPrintID(label, "Sensor clk:%d fps:%2.2f f1h:%2.2f size:%2.2f value:%d pkg:%d \n", clock, fps,
                     static_cast<double>(t), double(columns) * (this->b16Bit ? 2 : 1) * double(lines) * fps / 1000.0 / 1000.0,
                     percent, static_cast<int>(pkg));
    if (this->bDDR) {
        const double s = static_cast<double>(share) * 400000.0 * 10.0 / 1000.0 / 1000.0;
        this->LogPrintID(label, "FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f \n", s,
                         s * 1000.0 * 1000.0 / (this->b16Bit ? 2 : 1) / double(lines) / double(columns),
                         static_cast<double>(share));
    }
    // The frame time comes before SetExp, which relies on it for the Pro. In new firmware's long
    // mode SetExp then puts the fixed long line back in place of the one just written, except on
    // the Pro.
    CalcFrameTime();
    this->SetExp(this->lExpTime, this->bAutoExp);
    CalcMaxFPS();
    return true;
}

template <class Base>
void K11Camera<Base>::CalcMaxFPS() {
    if (this->lExpTime >= kMaxFpsBelowUs) return;
    const double lines = std::max(this->SensorLines(), 1), columns = std::max(this->SensorColumns(), 1);
    const double depth = this->b16Bit ? 2 : 1;
    double fps = 0.0, data = 0.0;
    if (this->bDDR) {
        const double u = double(this->iBandwidthPerc.load()) * HostRate() * 10.0 / 1000.0 / 1000.0;
        const double usbFps = u * 1000.0 * 1000.0 / depth / lines / columns;
        const double sensorFps = static_cast<float>(double(this->iCMOSClk.load()) * 1000.0 /
                                                    (double(std::max<int>(this->iPkg.load(), 1)) * (lines + kBlankLines)));
        // With frame memory the slower of the USB output and the sensor readout sets the rate, and
        // the data rate is limited the same way.
        fps = std::min(usbFps, sensorFps);
        data = std::min(u, depth * columns * lines * sensorFps / 1000.0 / 1000.0);
    } else {
        const int32_t frame = this->iFrameTime;
        if (frame <= 0) return;
        // Without frame memory the frame time alone decides: 15281 µs is 65.4 frames a second, or
        // about 308 million bytes a second in 16 bits at full size, which is 80 percent of the USB
        // 3 rate.
        fps = 1000000.0 / frame;
        data = depth * columns * lines * fps / 1000.0 / 1000.0;
    }
    this->fMaxFPS = static_cast<float>(fps);
    this->fDataRate = static_cast<float>(data);
    this->LogPrintID(LogLabel(model.className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n",
                     this->iCMOSClk.load(), data, fps, static_cast<int>(this->iPkg.load()));
}

// The member definitions are visible only here, so a camera built on a further base class needs
// its own instantiation next to these two.
template class K11Camera<CCameraBase>;
template class K11Camera<CCameraCool>;

}  // namespace orq::direct

// The class name is also the key of its row, looked up while compiling, so renaming a class means
// renaming its row too.
#define ORQ_K11_CTOR(Name) \
    Name::Name() : K11Camera(orq::direct::RowOf(#Name)) {}

ORQ_K11_CTOR(CCameraK11MC)
ORQ_K11_CTOR(CCameraK11MC_C)
ORQ_K11_CTOR(CCameraK11MC_Pro)
ORQ_K11_CTOR(CCameraK11MM)
ORQ_K11_CTOR(CCameraK11MM_C)
ORQ_K11_CTOR(CCameraK11MM_Mini)
ORQ_K11_CTOR(CCameraK11MM_Pro)

#undef ORQ_K11_CTOR
