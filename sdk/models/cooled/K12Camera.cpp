// The ORQK12 sensor's register map for the six classes (the operations the design shares are in
// ShutterCamera.cpp, with the factory rows); the sensor start-up table, the family table, the
// class rows and the constructors.
//
// Timing arithmetic runs in single precision where the registers depend on it (frame time, VMAX,
// SSH1), with every conversion back to an integer truncating toward zero
// and saturating (TruncSat).
#include "sdk/models/cooled/K12Camera.h"

#include <algorithm>
#include <string_view>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/cooled/SensorBytes.h"

namespace orq::cooled {

namespace {

// ---- Sensor start-up: 89 entries; 0xFFFF pauses ------------------------------------------------
constexpr RegInitEntry kInit[] = {
    {0x3009, 0x01}, {0xFFFF, 20}, {0x310C, 0x01}, {0x33BE, 0x21}, {0x33BF, 0x21}, {0x33C0, 0x2C},
    {0x33C1, 0x2C}, {0x33C2, 0x21}, {0x33C3, 0x2C}, {0x33C4, 0x20}, {0x33C5, 0x00}, {0x311C, 0x1E},
    {0x311D, 0x15}, {0x311E, 0x72}, {0x311F, 0x00}, {0x3120, 0x5C}, {0x3121, 0x00}, {0x3122, 0x72},
    {0x3123, 0x00}, {0x3124, 0xC7}, {0x3125, 0x01}, {0x312D, 0x00}, {0x312E, 0x01}, {0x312F, 0x15},
    {0x3131, 0x10}, {0x3132, 0x00}, {0x3133, 0x72}, {0x3134, 0x00}, {0x3137, 0x38}, {0x3138, 0x00},
    {0x3139, 0x00}, {0x313A, 0x00}, {0x313D, 0x00}, {0x3140, 0x00}, {0x3220, 0x89}, {0x3221, 0x00},
    {0x3222, 0x54}, {0x3223, 0x00}, {0x3226, 0x8D}, {0x3227, 0x00}, {0x32A9, 0x14}, {0x32AA, 0x00},
    {0x32B3, 0x0A}, {0x32B4, 0x00}, {0x33D6, 0x10}, {0x33D7, 0x0F}, {0x33D8, 0x0E}, {0x33D9, 0x0C},
    {0x33DA, 0x06}, {0x3011, 0x00}, {0x301B, 0x00}, {0x3037, 0x08}, {0x3038, 0x00}, {0x3039, 0x00},
    {0x30AD, 0x49}, {0x30AF, 0x54}, {0x30B0, 0x33}, {0x30B3, 0x0A}, {0x30C4, 0x30}, {0x3103, 0x03},
    {0x3104, 0x08}, {0x3107, 0x10}, {0x310F, 0x01}, {0x32E5, 0x06}, {0x32E6, 0x00}, {0x32E7, 0x1F},
    {0x32E8, 0x00}, {0x32E9, 0x00}, {0x32EA, 0x00}, {0x32EB, 0x00}, {0x32EC, 0x00}, {0x32EE, 0x00},
    {0x32F2, 0x02}, {0x32F4, 0x00}, {0x32F5, 0x00}, {0x32F6, 0x00}, {0x32F7, 0x00}, {0x32F8, 0x00},
    {0x32FC, 0x02}, {0x3310, 0x11}, {0x3338, 0x81}, {0x333D, 0x00}, {0x3362, 0x00}, {0x336B, 0x02},
    {0x336E, 0x11}, {0x33B4, 0xFE}, {0x33B5, 0x06}, {0x33B9, 0x00}, {0x3018, 0x00},
};
static_assert(std::size(kInit) == 89);

// ---- The family and its class rows -----------------------------------------------------------
constexpr uint8_t kBins[] = {2, 3, 4};

// Settings shared by the class rows. The names stay null here because each row in kModels carries
// its own. hwBinMask has bits 2 and 4 set and bit 3 clear, so bin 3 is left to software although
// kBins offers it.
constexpr ShutterFamily kFamily{
    .setup = {.className = nullptr, .modelName = nullptr, .shortName = nullptr, .bColour = false,
              .iMaxWidth = kK12Width, .iMaxHeight = kK12Height, .dPixelSize = 2.4, .iADCBits = 14, .iBayerPattern = RGGB,
              .bUSB3 = true, .bins = kBins,
              .caps = kCommonCaps | CapMask({kCapHardwareBin, kCapHighSpeed}),
              .iGainMax = 510, .iGainDefault = 210,
              .iOffsetMax = 600, .iOffsetDefault = 10,
              .iWBR = 70, .iWBB = 90,
              .expMinUs = 32, .expMaxUs = 2000000000,
              .iBandwidthMin = 40, .iBandwidthMax = 100,
              .fElecPerADU = 0.916f, .iOffsetLowGain = 25,
              .iUnityGain = 0, .iOffsetUnityGain = 25,
              .iHighGain = 270, .iOffsetHighGain = 340,
              .iAutoGainMax = 255, .iHeaterType = 1},
    .hwBinMask = (1u << 2) | (1u << 4),
    .binRule = CCameraBase::CameraBinRule::Bin24,
    .iClockKHz = kK12BinnedClockKHz,
    .iFrameMemoryClockKHz = kK12ProClockKHz,
    .iStartPkg = 420,
    .iStartPkgFrameMemory = 312,
    .iUsb3Rate = kK12Usb3Rate, .iUsb2Rate = kK12Usb2Rate,
    .iBandwidthUsb3 = 60, .iBandwidthUsb2 = 80,
    .maxFpsBelowUs = 600000,
    .iLoggedOverheadLines = 29,
    .bSingleSensorFps = false,
    .bLogFrameLength = true,
    .sensorInit = kInit,
    .workingFunc = &K12WorkingFunc,
    .triggerFunc = &K12TriggerFunc,
};

// Builds one class row. Everything but the names, the colour flag and the frame memory flag is the
// same in the six rows, and they share kFamily by pointer, so a change there reaches all of them.
constexpr ShutterModel Row(const char *className, const char *modelName, const char *shortName, bool colour,
                           bool pro) {
    return {.className = className, .modelName = modelName, .shortName = shortName, .family = &kFamily,
            .bColour = colour, .bFrameMemory = pro, .bGuidePort = true, .iCoolerType = 0};
}

constexpr ShutterModel kModels[] = {
    Row("CCameraK12MC", "QVX ORQK12MC", "ORQK12MC", true, false),
    Row("CCameraK12MC_C", "QVX ORQK12MC-Cool", "ORQK12MC-C", true, false),
    Row("CCameraK12MC_Pro", "QVX ORQK12MC-Pro", "ORQK12MC-Pro", true, true),
    Row("CCameraK12MM", "QVX ORQK12MM", "ORQK12MM", false, false),
    Row("CCameraK12MM_C", "QVX ORQK12MM-Cool", "ORQK12MM-C", false, false),
    Row("CCameraK12MM_Pro", "QVX ORQK12MM-Pro", "ORQK12MM-Pro", false, true),
};

// Finds a class's row at compile time. A name that is not in kModels runs into the throw, which a
// constant expression may not do, so a misspelt class name stops the build instead of failing at
// run time.
consteval const ShutterModel &RowOf(std::string_view className) {
    for (const ShutterModel &m : kModels)
        if (className == m.className) return m;
    throw "no such ORQK12 class";
}

// ---- Limits and registers ------------------------------------------------------------------------
using namespace design;
// kGainMax repeats iGainMax of kFamily. Change both together, or SetGain clamps at another limit
// than the one the family declares.
constexpr int32_t kGainMax = 510, kGainStep = 30;
// The frame length is limited to 20 bits, 1048575 lines. SetExp hands this limit to UseLineFor
// before it computes VMAX, and clamps to it afterwards.
constexpr int64_t kVmaxMax = 0xFFFFF;

// FPGA register 0: bit 0 cleared and bit 5 set at start-up, bit 4 data held back, bits 6 and 7
// long-exposure mode. Register 10: bit 0 data mode, bit 4 16-bit, bit 6 frame memory off.
// Register 40 bit 1: the FPGA times the exposure.
constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10, kFpgaTrigger = 40;
constexpr int kCtrlStartupBit0 = 0, kCtrlDataStopBit = 4, kCtrlStartupBit = 5, kCtrlLongBit6 = 6, kCtrlLongBit7 = 7;
constexpr uint8_t kModeData = 0x01, kMode16Bit = 0x10;
constexpr int kModeDDROffBit = 6;
constexpr int kTriggerTimedBit = 1;

constexpr uint16_t kRegHold = 0x3007;
constexpr uint16_t kRegReadout = 0x300D, kRegReadout2 = 0x3059;
constexpr uint16_t kRegAddMode = 0x300E, kRegAddMode2 = 0x3010;
constexpr uint16_t kRegStartX = 0x319C, kRegWidth = 0x319E, kRegStartY = 0x31A0, kRegHeight = 0x31A2;
constexpr uint16_t kRegSsh1 = 0x3034;
constexpr uint16_t kRegGainStep = 0x301B, kRegGain = 0x301F;
constexpr uint16_t kRegOffsetLow = 0x3015, kRegOffsetHigh = 0x3016;
constexpr uint16_t kRegClock = 0x3101;
constexpr uint8_t kClockBinned = 0x32, kClockNormal = 0x30;
constexpr uint8_t kAfterStartupRequest = 0xAF;

}  // namespace

// The rows have static storage, so the span and the addresses of its rows stay valid for the whole
// run; PersonalityOf uses such an address as its map key.
std::span<const ShutterModel> K12Models() { return kModels; }

// Casts sideways from the camera base to the state that ShutterCamera adds. The result is null for
// an object without that state, and the capture and trigger thread functions return at once on
// null.
K12State *K12StateOf(CCameraBase *camera) { return dynamic_cast<K12State *>(camera); }

// ==== Helpers ====================================================================================

template <class Base>
int64_t K12Camera<Base>::Factor() const {
    // Gives the binning still left to do after the sensor. With hardware bin on, bin 2 leaves 1
    // and bin 4 leaves 2; bin 3, or any bin with hardware bin off, leaves the full factor. The bin
    // is read once so that both tests see the same value.
    const int32_t bin = this->iBin;
    if (this->bHardwareBin && bin == 2) return 1;
    if (this->bHardwareBin && bin == 4) return 2;
    return bin;
}

// Rows the sensor sends, after its own binning and before the software's. An output height of 520
// at bin 4 gives 1040 rows with hardware bin and 2080 without. The readout and frame-time
// overrides in the header build on this number.
template <class Base>
int64_t K12Camera<Base>::LinesDelivered() const {
    return Factor() * this->iHeight;
}

template <class Base>
int64_t K12Camera<Base>::ColumnsDelivered() const {
    return Factor() * this->iWidth;
}

// ==== Start-up and readout =======================================================================

template <class Base>
bool K12Camera<Base>::StartSensor() {
    for (const RegInitEntry &e : {RegInitEntry{0x3059, 0}, RegInitEntry{0x300D, 0}, RegInitEntry{0x3004, 0},
                                  RegInitEntry{0x31A4, 1}, RegInitEntry{0x31A5, 1}})
        this->WriteSensorReg(e.reg, static_cast<uint8_t>(e.value));
    this->SetFPGARegBit(kFpgaCtrl, kCtrlStartupBit0, false);
    platform::SleepMs(20);
    this->SendCMD(kAfterStartupRequest);
    this->WriteSensorReg(0x3008, 1);
    this->WriteSensorReg(0x305E, 0);
    // A failed memory test ends the start-up here, before the data hold, the data mode and the
    // colour gains are set.
    if (this->model.bFrameMemory && !this->FPGADDRTest()) return false;
    this->SetFPGARegBit(kFpgaCtrl, kCtrlStartupBit, true);
    // Data stays held back after start-up. The last step of kStartStream clears this bit, once the
    // sensor has been restarted through 0x3000.
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    // The bit has inverted sense: set means frame memory off. It is cleared only when the model
    // has the memory and bDDR is on.
    this->SetFPGARegBit(kFpgaMode, kModeDDROffBit, !(this->model.bFrameMemory && this->bDDR));
    // The second argument is the mask and the third the new value, so this turns the data mode on
    // and 16-bit output off and leaves the other bits of the register alone.
    this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, kModeData);
    this->SetFPGAGain(0x80, 0x80, 0x80, 0x80);
    return true;
}

template <class Base>
void K12Camera<Base>::FinishInit() {
    // Sends the stored settings through the ordinary setters, so that the registers and the fields
    // agree after start-up.
    SetCMOSClk();
    SetGain(this->iGain, this->bAutoGain);
    SetExp(this->lExpTime, this->bAutoExp);
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
}

template <class Base>
bool K12Camera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    // The check comes before any field changes, so a refused region leaves the current one in
    // place.
    if (!this->RegionFits(width, height, bin, imgType, this->HwBinAt(bin))) return false;
    this->iHeight = height;
    this->iWidth = width;
    this->iImgType = imgType;
    this->iBin = bin;
    this->StartCentred(width, height, bin);
    // Must follow the store of iBin: SetOutputDepth picks the readout through HwBinActive, which
    // reads that field.
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);
    return this->FinishRegion();
}

template <class Base>
bool K12Camera<Base>::SetStartPos(int x, int y) {
    // PlaceStart may move the requested point, so the registers are written from iStartX and
    // iStartY, not from x and y. The hold around the writes keeps a frame from starting with the
    // new column and the old row.
    this->PlaceStart(x, y);
    this->WriteSensorReg(kRegHold, 1);
    WriteSensorBytes(*this, kRegStartX, this->iStartX);
    WriteSensorBytes(*this, kRegStartY, this->iStartY);
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

template <class Base>
bool K12Camera<Base>::Cam_SetResolution() {
    const int64_t lines = LinesDelivered(), columns = ColumnsDelivered();
    this->DriverLog(LogLabel(this->model.className, "Cam_SetResolution"),
                     "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n", static_cast<int>(this->iStartX),
                     static_cast<int>(this->iStartY), static_cast<int>(lines), static_cast<int>(columns));
    // One flag drives both addition registers and the Y offset below. They describe the same
    // sensor mode and have to change together.
    const bool hw = HwBinActive();
    this->WriteSensorReg(kRegAddMode, hw ? 0x23 : 0x00);
    this->WriteSensorReg(kRegAddMode2, hw ? 0x01 : 0x00);
    this->SetFPGAXOffset(0);
    this->SetFPGAYOffset(hw ? 11 : 15);
    // The sensor's window is in full-resolution pixels, while the FPGA takes what the sensor
    // delivers. For 774 x 520 at bin 4 with hardware bin, the sensor gets 3096 x 2080 and the FPGA
    // 1548 x 1040; without hardware bin both get 3096 x 2080.
    WriteSensorBytes(*this, kRegHeight, int64_t{this->iBin} * this->iHeight);
    WriteSensorBytes(*this, kRegWidth, int64_t{this->iBin} * this->iWidth);
    this->SetFPGAHeight(static_cast<uint32_t>(lines));
    this->SetFPGAWidth(static_cast<uint32_t>(columns));
    return true;
}

template <class Base>
void K12Camera<Base>::SetOutputDepth(bool sixteenBit) {
    // Stored before the readout is chosen, because SetExp and SetHighSpeedMode read the depth from
    // this field.
    this->b16Bit = sixteenBit;
    const bool hw = HwBinActive();
    // The high-speed readout needs 8-bit output and an unbinned sensor. If either is missing,
    // bHighSpeed stays set but the normal branch runs. Readout register 0x00 goes with a cleared
    // data mode bit, the other readouts with a set one, so both registers are written in each
    // branch.
    if (this->bHighSpeed && !sixteenBit && !hw) {
        this->iMinPkg = this->model.bFrameMemory ? 156 : 210;
        this->WriteSensorReg(kRegReadout, 0x00);
        this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, 0);
        this->WriteSensorReg(kRegReadout2, 0x00);
    } else {
        if (hw) {
            this->WriteSensorReg(kRegReadout, 0x09);
            this->iMinPkg = this->model.bFrameMemory ? 216 : 73;
        } else {
            this->WriteSensorReg(kRegReadout, 0x02);
            this->iMinPkg = this->model.bFrameMemory ? 312 : 419;
        }
        this->WriteSensorReg(kRegReadout2, 0x02);
        this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, static_cast<uint8_t>(kModeData | (sixteenBit ? kMode16Bit : 0)));
    }
    this->iRate = this->HostRate();
}

template <class Base>
bool K12Camera<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // Hardware bin and 16-bit output read out at one speed only; the flag waits for the next
    // 8-bit unbinned readout.
    if (HwBinActive() || this->b16Bit) return true;
    // The test above has ruled out 16-bit output, so passing false keeps the depth and swaps only
    // the readout with its packet minimum. The timing and the offset are then sent again for the
    // new readout.
    SetOutputDepth(false);
    this->Retime();
    SetBrightness(this->iOffset);
    return true;
}

// ==== Exposure, gain, offset, clock and bandwidth ================================================

template <class Base>
bool K12Camera<Base>::SetExp(uint64_t us, bool autoExp) {
    // Outside normal mode the exposure cannot change during a capture. The refusal comes before
    // any field or register is touched.
    const int32_t mode = this->iCameraMode;
    if (mode != ModeNormal && this->IsCapturing())
        return false;
    const LogLabel label(this->model.className, "SetExp");
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(this->DeviceLock());
    this->bAutoExp = autoExp;
    // The code below works on this local copy, which stays the same after the lock is released
    // even if another thread stores a new lExpTime.
    const uint64_t e = std::clamp(us, kExpMinUs, kExpMaxUs);
    this->lExpTime = e;

    // The mode bits are written only when the exposure crosses kLongExpUs; an exposure equal to
    // the limit already counts as long.
    if (e >= kLongExpUs && !this->bLongExpMode) {
        // Bit 6 stays clear on a USB 3 host, except with frame memory.
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, this->model.bFrameMemory || !this->bUSB3Host);
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, true);
        this->bLongExpMode = true;
        this->DriverLog(label, "-----Enter long exp mode\n");
    } else if (e < kLongExpUs && this->bLongExpMode) {
        this->DriverLog(label, "-----Exit long exp mode\n");
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, false);
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, false);
        this->bLongExpMode = false;
    }
    modeLock.unlock();

    // Without frame memory a long exposure, free-running or edge-triggered, is a stretched frame:
    // on a line that lets the frame counter hold it.
    this->UseLineFor(e, mode <= TrigA3, kVmaxMax, 1, label);
    // Sensor rows read per frame, in full-resolution rows. With hardware bin off, 2080 rows at bin
    // 1 and a 10 us line give a frame of 2108 lines, 21080 us after truncation.
    const int64_t rows = int64_t{this->iBin} * this->iHeight + (this->bHardwareBin ? 16 : 0);
    const float lt = this->LineTimeUs();
    const float c = this->b16Bit ? 0.28f : 0.36f;
    const uint32_t frameUs = TruncSat<uint32_t>(static_cast<float>(rows + 28) * lt + c);
    this->iFrameTime = static_cast<int32_t>(std::min<uint32_t>(frameUs, INT32_MAX));
    // The FPGA's own timer gets the exposure plus ten lines: 1000000 us with a 10 us line becomes
    // 1000100. It is written for short exposures too; the timed bit set below decides whether the
    // FPGA times the exposure.
    if (this->model.bFrameMemory) this->SetFPGAExpLength(TruncSat<uint32_t>(static_cast<float>(e) + 10.0f * lt));

    // The exposure the sensor is programmed for, which may be shorter than the requested one.
    // Cutting it to frameUs leads to the one-frame branch below, while lExpTime and the FPGA
    // length keep the full value.
    uint64_t used = e;
    if (mode >= TrigA1 && mode <= TrigA3) {
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, true);
        const bool longer = e > frameUs;
        this->SetFPGARegBit(kFpgaTrigger, kTriggerTimedBit, longer);
        // Without frame memory only the sensor's (stretched) frame times the exposure.
        if (longer && this->model.bFrameMemory) used = frameUs;
    } else if (mode != ModeNormal) {
        this->DriverLog(label, "Do not have this mode!\n");
    } else {
        this->SetFPGARegBit(kFpgaTrigger, kTriggerTimedBit, this->bLongExpMode);
        // With frame memory the sensor keeps one-frame timing and the FPGA times the exposure.
        if (this->model.bFrameMemory && this->bLongExpMode) used = frameUs;
    }

    int64_t vmax, ssh1;
    double rate;
    if (used > frameUs) {
        vmax = TruncSat((static_cast<float>(used) - c) / lt) + 1;
        ssh1 = 0;
        rate = 1000000.0 / static_cast<double>(used);
    } else {
        // The frame keeps its length and the shutter start moves. For 2080 rows VMAX is 2109; 1000
        // us with a 10 us line is 99 whole lines, so SSH1 is 2010 and iExpLines 98.
        vmax = rows + 29;
        const int64_t t = TruncSat((static_cast<float>(used) - c) / lt);
        ssh1 = vmax - t;
        // An exposure shorter than one line gives t of 0 and would put the shutter start at the
        // frame's end. It is moved one line forward, which leaves iExpLines at 0.
        if (ssh1 == vmax) ssh1 = vmax - 1;
        rate = frameUs ? 1000000.0 / frameUs : 0.0;
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax);
    ssh1 = std::clamp<int64_t>(ssh1, 0, 0xFFFFFF);
    // Taken after the clamps, so the count matches the register values. The extra line taken off
    // is the tail between the shutter start and the frame's end that does not count as exposure.
    this->iExpLines = static_cast<int32_t>(vmax - ssh1 - 1);

    this->DriverLog(label, "Mode:%d VMAX:0x%x SSH1:0X%x %2.2fus 1f:%d fps:%2.2fus mode:%d timeus:%d\n", mode,
                     static_cast<unsigned>(vmax), static_cast<unsigned>(ssh1), static_cast<double>(lt),
                     static_cast<int>(frameUs), rate, this->bLongExpMode ? 1 : 0, static_cast<int>(e));
    // The hold lets the three bytes of SSH1 take effect together; a frame starting between two of
    // the writes would otherwise use a mixed value. The function returns the result of the write
    // that releases the hold.
    this->WriteSensorReg(kRegHold, 1);
    this->SetFPGAVMAX(static_cast<uint32_t>(vmax));
    WriteSensorBytes(*this, kRegSsh1, ssh1, 3);
    this->WriteSensorReg(0x3041, 0);
    this->WriteSensorReg(0x3042, 0);
    return this->WriteSensorReg(kRegHold, 0);
}

template <class Base>
bool K12Camera<Base>::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, 0, kGainMax);
    this->iGain = g;
    this->bAutoGain = autoGain;
    this->WriteSensorReg(kRegHold, 1);
    // Gain above 30 is split into a fixed step of 30 and the rest: 210 is written as 30 and 180,
    // and 510 as 30 and 480. A gain of exactly 30 stays whole in the main register with the step
    // at 0.
    const bool stepped = g > kGainStep;
    this->WriteSensorReg(kRegGainStep, stepped ? kGainStep : 0);
    WriteSensorBytes(*this, kRegGain, stepped ? g - kGainStep : g);
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

template <class Base>
bool K12Camera<Base>::SetBrightness(int offset) {
    // The offset is stored and sent as given, without a clamp here. It is split into two bytes:
    // 340 is 0x154, so the high register gets 0x01 and the low one 0x54.
    this->iOffset = offset;
    this->WriteSensorReg(kRegOffsetHigh, static_cast<uint8_t>((offset >> 8) & 0xFF));
    return this->WriteSensorReg(kRegOffsetLow, static_cast<uint8_t>(offset & 0xFF));
}

template <class Base>
void K12Camera<Base>::SetCMOSClk() {
    // On a closed camera nothing changes, and iCMOSClk keeps its old value.
    if (!this->IsOpen()) return;
    const bool hw = HwBinActive();
    // With frame memory the clock value is 20000 kHz, binned or not, although the clock register
    // still follows the binning. The other builds drop from 27000 to 6750 kHz when the sensor
    // bins.
    const int32_t clk = this->model.bFrameMemory ? kK12ProClockKHz : hw ? kK12BinnedClockKHz : kK12ClockKHz;
    this->DriverLog(LogLabel(this->model.className, "SetCMOSClk"), "set clk %d M!\n", clk);
    this->WriteSensorReg(kRegClock, hw ? kClockBinned : kClockNormal);
    this->iCMOSClk = clk;
}

// ==== Frames =====================================================================================

template <class Base>
void K12Camera<Base>::PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) {
    // The whole first row carries the camera's head words: take the row of the same colours (two
    // rows on in the mosaic, one on a mono sensor). A frame without that row keeps its own.
    PatchBytes(frame, bytes, 0, (this->model.bColour ? 2 : 1) * rowBytes, rowBytes);
}

// The member functions are defined in this source file and the header declares both instances
// extern, so these two lines supply the code that other sources link to. A further base class
// needs a line in both places.
template class K12Camera<CCameraBase>;
template class K12Camera<CCameraCool>;

}  // namespace orq::cooled

// One constructor per class. The names have to match the rows in kModels and the ORQ_SHUTTER_CLASS
// list in the header, which also picks the base: CCameraBase for the two plain classes,
// CCameraCool for the other four.
ORQ_SHUTTER_CTOR(K12Camera, CCameraK12MC)
ORQ_SHUTTER_CTOR(K12Camera, CCameraK12MC_C)
ORQ_SHUTTER_CTOR(K12Camera, CCameraK12MC_Pro)
ORQ_SHUTTER_CTOR(K12Camera, CCameraK12MM)
ORQ_SHUTTER_CTOR(K12Camera, CCameraK12MM_C)
ORQ_SHUTTER_CTOR(K12Camera, CCameraK12MM_Pro)
