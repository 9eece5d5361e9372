// The ORQK18 driver. Timing arithmetic runs in single precision, one operation at a time in the
// written order, every conversion to an integer truncating toward zero: VMAX, SHS1 and the line
// length depend on it.
#include "sdk/models/direct/DirectK18.h"

#include <algorithm>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/direct/DirectCamera.h"
#include "sdk/models/direct/DirectSetup.h"

namespace {

using orq::LogLabel;
using orq::RegInitEntry;
using orq::TruncSat;
using orq::capture::Step;

// Turns region, depth, gain, offset and exposure settings into sensor and FPGA register writes,
// while a capture thread started through WorkingFunc runs the frame loop. Timing flows one way:
// the output depth picks the readout mode, the mode sets the minimum line length, SetFPSPerc fits
// the line length to the bandwidth, and SetExp counts the exposure in those lines. A change early
// in that chain therefore needs the later steps run again, as SetResolution does. Sensor writes
// that belong together sit between a 1 and a 0 in the hold register, and FPGA writes use a similar
// bracket. The exposure, gain and bandwidth steps take the device lock, so that threads do not
// close each other's holds.
constexpr const char *kClass = "CCameraK18MC";
using namespace orq::design;
// Added to the frame time, not compared alone: with a frame of 9601 us the block is written for
// exposures above 109601 us.
constexpr uint64_t kLongBlockAfterUs = 100000;  // exposure past the frame time that needs the sensor's long block
// Also the lowest clock SetFPSPerc accepts. A line lasts pkg * 1000 / clock microseconds, so every
// line time here depends on it.
constexpr int32_t kClockKHz = 37125;
constexpr int32_t kBandwidthAuto = 80;
// Shortest line in clocks for each readout mode. At 37125 kHz, 155 clocks are about 4.18 us and
// 225 clocks about 6.06 us.
constexpr int32_t kMinPkgFast = 155, kMinPkgNormal = 225;
constexpr int32_t kUsb3Rate = 380000;
// VMAX is limited to 20 bits: 1048575 lines, or about 6.35 s at the 225-clock line.
constexpr uint32_t kVmaxMax = 0xFFFFF;
// SetExp and SetFPSPerc both add this to the rows and must agree, or the line length would be
// fitted to another frame than the one exposed. Full height gives 1544 + 38 = 1582 lines.
constexpr int32_t kBlankLines = 38;           // a frame is rows + 38 lines
// Taken off the exposure before it is turned into lines, and added to the frame time, so both
// sides of SetExp's comparison with the frame include it.
constexpr float kShutterDelayUs = 13.73f;     // the sensor starts exposing this long after SHS1
constexpr int32_t kShs1Long = 10;             // SHS1 of an exposure longer than the frame
constexpr int32_t kLongBlockRows = 79;
// The block's line count is VMAX - 40, held to 12 bits: from VMAX 4135 upward it stays at 4095.
constexpr uint32_t kLongBlockVmaxLess = 40, kLongBlockVmaxMax = 0xFFF;

// SHS1 takes three consecutive registers from 0x308D, low byte first.
constexpr uint16_t kRegHold = 0x3008, kRegLongOn = 0x3024, kRegLongMode = 0x309C, kRegShs1 = 0x308D;
constexpr uint16_t kRegStartX = 0x3310, kRegStartY = 0x3312, kRegWidth = 0x3314, kRegHeight = 0x3316;
constexpr uint16_t kRegOffsetLow = 0x3254, kRegOffsetHigh = 0x3255;
constexpr uint16_t kRegTempLatch = 0x301D, kRegTempLow = 0x301E, kRegTempHigh = 0x301F;
constexpr uint16_t kRegOutMode = 0x3016, kRegAdMode = 0x300C;
constexpr uint16_t kFpgaCtrl = 0, kFpgaBracket = 1, kFpgaWidth = 4, kFpgaHeight = 8, kFpgaMode = 10;
// Values of FPGA register 10. They must change together with the sensor's output and A/D mode
// registers, as SetOutputDepth does.
constexpr uint8_t kMode16Bit = 0x11, kMode8Bit = 0x01, kModeFast8Bit = 0x00;

// The sensor powers up into standby (0x3000 = 1), which it keeps until the frame loop resumes it.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr orq::FilledIn kSensorInitFilledIn{"sensor start-up table"};
constexpr RegInitEntry kSensorInit[] = {
    {0x3000, 0x01}, {orq::kSleepReg, 20},
    {0x3001, 0xC0}, {0x3010, 0xB4}, {0x3013, 0x8B}, {0x302A, 0x12}, {0x3033, 0x44}, {0x305F, 0xF7},
    {0x3070, 0xFB}, {0x307C, 0x04}, {0x309A, 0xBA}, {0x30AF, 0x0E}, {0x30AF, 0x0E}, {0x30BA, 0x77},
    {0x30E5, 0x93}, {0x30EA, 0x6B}, {0x30F0, 0x86}, {0x30F1, 0x79}, {0x30F4, 0xE4}, {0x3126, 0xFD},
    {0x312B, 0x0C}, {0x312E, 0x33}, {0x312F, 0xEA}, {0x3154, 0x8D}, {0x3158, 0x38}, {0x315D, 0x0E},
    {0x3163, 0x92}, {0x3168, 0xC3}, {0x318E, 0x83}, {0x319E, 0x9A}, {0x31C1, 0x40}, {0x31F3, 0x4B},
    {0x31F9, 0x4A}, {0x3212, 0xA9}, {0x3244, 0x2F}, {0x3260, 0x48}, {0x3270, 0x9F}, {0x3279, 0x6B},
    {0x3286, 0x30}, {0x3289, 0x41}, {0x3292, 0xB7}, {0x329D, 0xBD}, {0x32A0, 0x1D}, {0x32AC, 0x51},
    {0x32B2, 0x92}, {0x32CC, 0x79}, {0x32CF, 0x30}, {0x32DC, 0x19}, {0x32DD, 0x30}, {0x32FD, 0x39},
    {0x32FE, 0x4B}, {0x3303, 0xF8}, {0x3307, 0xD9}, {0x331C, 0xA2}, {0x332C, 0xA6}, {0x333E, 0x81},
    {0x3344, 0x9C}, {0x334A, 0x23}, {0x3354, 0xA1}, {0x3358, 0xA9}, {0x335A, 0xB9}, {0x3398, 0xF8},
    {0x339D, 0x8E}, {0x33AC, 0x8C}, {0x33B2, 0x66}, {0x33B5, 0x7B}, {0x33B9, 0x7F}, {0x33BC, 0x56},
    {0x33C0, 0xCE}, {0x33C7, 0x0E}, {0x33CD, 0x4C}, {0x33DE, 0xD2}, {0x33EC, 0x6A}, {0x33EF, 0xD9},
    {0x33F9, 0x2F}, {0x401F, 0xB0}, {0x402D, 0x0D}, {0x4049, 0x5C}, {0x4051, 0xAD}, {0x405B, 0x34},
    {0x406E, 0x8E}, {0x406F, 0x20}, {0x4074, 0x4D}, {0x4090, 0x3C}, {0x4096, 0x01},};
// Counts the pause row too, so a row added to or lost from the table stops the build.
static_assert(std::size(kSensorInit) == 85);

// Readout timing: the same 117 registers, normal and high speed (0x300C and 0x3016 select the
// readout's A/D mode: 1 normal, 2 fast).
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr orq::FilledIn kTimingFilledIn{"readout timing tables"};
// The values of 0x300C and 0x3016 here match what SetOutputDepth writes for the same mode.
// Cam_SetResolution writes this table after the depth step, so a difference would undo that step.
constexpr RegInitEntry kTimingNormal[] = {
    {0x300C, 0x01}, {0x3012, 0x0B}, {0x3016, 0x01}, {0x3029, 0xEF}, {0x3036, 0x69}, {0x3045, 0x31},
    {0x3049, 0x8D}, {0x305D, 0x3F}, {0x3060, 0x6D}, {0x3066, 0x3F}, {0x3067, 0xC3}, {0x306E, 0x5A},
    {0x3073, 0xA0}, {0x3081, 0x6B}, {0x3083, 0xF9}, {0x3098, 0xFC}, {0x30A2, 0x94}, {0x30B9, 0xA4},
    {0x30BF, 0xF0}, {0x30C0, 0x49}, {0x30D4, 0xFB}, {0x30DD, 0xB3}, {0x30EC, 0xEC}, {0x30F7, 0x0F},
    {0x30FA, 0xAE}, {0x30FE, 0x8A}, {0x3104, 0x0A}, {0x3114, 0xDD}, {0x311F, 0x4C}, {0x3135, 0x0D},
    {0x313E, 0x26}, {0x3146, 0x59}, {0x314E, 0xB3}, {0x314F, 0x47}, {0x3164, 0x9B}, {0x3167, 0x6B},
    {0x3169, 0xD2}, {0x316E, 0x39}, {0x316F, 0x94}, {0x3173, 0x27}, {0x3174, 0x9E}, {0x317F, 0x0C},
    {0x3180, 0xC5}, {0x3185, 0xE2}, {0x3188, 0x3C}, {0x318D, 0xBD}, {0x3198, 0xF5}, {0x31A2, 0x16},
    {0x31A3, 0x79}, {0x31AB, 0x33}, {0x31B0, 0x04}, {0x31D1, 0x7D}, {0x31D5, 0x79}, {0x31DA, 0xCE},
    {0x31DD, 0xED}, {0x3201, 0xD0}, {0x321A, 0xD8}, {0x321B, 0xED}, {0x3228, 0x8A}, {0x322E, 0x02},
    {0x322F, 0x2D}, {0x323E, 0xCF}, {0x324A, 0x9D}, {0x324E, 0x8F}, {0x324F, 0x16}, {0x3258, 0x73},
    {0x325B, 0xCE}, {0x3263, 0xC3}, {0x3265, 0xFD}, {0x3267, 0x83}, {0x3278, 0x74}, {0x327A, 0x55},
    {0x327C, 0x7C}, {0x327D, 0x6B}, {0x328A, 0x83}, {0x3297, 0xE9}, {0x329E, 0x71}, {0x32A2, 0xB4},
    {0x32C8, 0x93}, {0x32CA, 0x27}, {0x32DB, 0x41}, {0x32F1, 0x63}, {0x32F2, 0x44}, {0x331D, 0xB2},
    {0x3326, 0xB3}, {0x332A, 0x17}, {0x334C, 0xEA}, {0x3355, 0x7A}, {0x3357, 0xDC}, {0x3360, 0xA8},
    {0x3362, 0xFD}, {0x3375, 0xC2}, {0x3379, 0x08}, {0x337B, 0x22}, {0x3380, 0x92}, {0x3384, 0xA3},
    {0x33AB, 0xB8}, {0x33CA, 0xC3}, {0x4006, 0x39}, {0x400A, 0x83}, {0x4015, 0xEB}, {0x401A, 0xD8},
    {0x401D, 0xFA}, {0x402C, 0xAA}, {0x4032, 0x33}, {0x4033, 0x05}, {0x4050, 0xEC}, {0x405C, 0x96},
    {0x407F, 0xAA}, {0x408A, 0x6F}, {0x408B, 0xED}, {0x408F, 0x97}, {0x4092, 0xF6}, {0x4093, 0xF4},
    {0x4098, 0xBE}, {0x409A, 0x82}, {0x409E, 0x32},};
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr RegInitEntry kTimingFast[] = {
    {0x300C, 0x02}, {0x3012, 0x2F}, {0x3016, 0x02}, {0x3029, 0xEF}, {0x3036, 0x69}, {0x3045, 0x31},
    {0x3049, 0x8D}, {0x305D, 0x3F}, {0x3060, 0x68}, {0x3066, 0x31}, {0x3067, 0xC3}, {0x306E, 0x5A},
    {0x3073, 0x79}, {0x3081, 0x6B}, {0x3083, 0xF9}, {0x3098, 0xFC}, {0x30A2, 0x94}, {0x30B9, 0x2B},
    {0x30BF, 0x5D}, {0x30C0, 0x49}, {0x30D4, 0x84}, {0x30DD, 0xC3}, {0x30EC, 0x27}, {0x30F7, 0x0F},
    {0x30FA, 0xAE}, {0x30FE, 0x8A}, {0x3104, 0x51}, {0x3114, 0x2D}, {0x311F, 0xDC}, {0x3135, 0x26},
    {0x313E, 0x26}, {0x3146, 0xDB}, {0x314E, 0xC4}, {0x314F, 0x13}, {0x3164, 0x9B}, {0x3167, 0x6B},
    {0x3169, 0xEA}, {0x316E, 0x79}, {0x316F, 0x94}, {0x3173, 0x27}, {0x3174, 0x9E}, {0x317F, 0x00},
    {0x3180, 0xC5}, {0x3185, 0xE2}, {0x3188, 0x3C}, {0x318D, 0xDF}, {0x3198, 0xF5}, {0x31A2, 0x16},
    {0x31A3, 0x16}, {0x31AB, 0x33}, {0x31B0, 0xF0}, {0x31D1, 0xE4}, {0x31D5, 0x79}, {0x31DA, 0xB6},
    {0x31DD, 0xED}, {0x3201, 0xD0}, {0x321A, 0xD8}, {0x321B, 0xED}, {0x3228, 0x56}, {0x322E, 0x02},
    {0x322F, 0x2D}, {0x323E, 0xCF}, {0x324A, 0x35}, {0x324E, 0x8F}, {0x324F, 0x7F}, {0x3258, 0x73},
    {0x325B, 0xB3}, {0x3263, 0xC3}, {0x3265, 0xFD}, {0x3267, 0x82}, {0x3278, 0x74}, {0x327A, 0x73},
    {0x327C, 0x3D}, {0x327D, 0x6B}, {0x328A, 0x83}, {0x3297, 0xE9}, {0x329E, 0x71}, {0x32A2, 0xB4},
    {0x32C8, 0x67}, {0x32CA, 0x27}, {0x32DB, 0x1F}, {0x32F1, 0x63}, {0x32F2, 0x44}, {0x331D, 0xA6},
    {0x3326, 0xB3}, {0x332A, 0x17}, {0x334C, 0xEA}, {0x3355, 0x7A}, {0x3357, 0xF6}, {0x3360, 0xA8},
    {0x3362, 0xFD}, {0x3375, 0xC2}, {0x3379, 0xB6}, {0x337B, 0x22}, {0x3380, 0x31}, {0x3384, 0xA3},
    {0x33AB, 0xB8}, {0x33CA, 0xC3}, {0x4006, 0x39}, {0x400A, 0x83}, {0x4015, 0x3A}, {0x401A, 0x5A},
    {0x401D, 0xB8}, {0x402C, 0xAA}, {0x4032, 0x33}, {0x4033, 0xF2}, {0x4050, 0xEC}, {0x405C, 0x96},
    {0x407F, 0xAA}, {0x408A, 0x6F}, {0x408B, 0xD9}, {0x408F, 0x97}, {0x4092, 0xF6}, {0x4093, 0xF4},
    {0x4098, 0xBE}, {0x409A, 0x85}, {0x409E, 0x32},};
// A register present in one table only would keep the other mode's value after a switch. Only the
// row counts are checked here; the addresses have to be kept equal by hand.
static_assert(std::size(kTimingNormal) == 117 && std::size(kTimingFast) == 117);

// Leaves the sensor in the normal readout mode (0x300C and 0x3016 at 1) until SetResolution
// chooses one for the output depth.
constexpr Step kSensorSetup[] = {
    {Step::Sensor, 0x3005, 0x10}, {Step::Sensor, kRegAdMode, 1}, {Step::Sensor, 0x300D, 0},
    {Step::Sensor, kRegOutMode, 1}, {Step::Sensor, 0x301C, 0x10}, {Step::Sensor, 0x3089, 0x10},
    {Step::Sensor, 0x308A, 2},    {Step::Sensor, 0x308B, 0x10},  {Step::Sensor, 0x308C, 2},
    {Step::Sensor, 0x3300, 3},    {Step::Sensor, 0x300B, 0},
};
// The FPGA comes up with its data held back (0x30) and unity colour gains.
constexpr Step kFpgaStartUp[] = {
    {Step::Fpga, 0, 0},           {Step::Sleep, 20},            {Step::Sensor, 0x300A, 1},
    {Step::Fpga, 0, 0x30},        {Step::Fpga, kFpgaMode, 1},   {Step::Fpga, kFpgaBracket, 1},
    {Step::Fpga, 2, 0},           {Step::Fpga, 3, 0},           {Step::Fpga, 6, 11},
    {Step::Fpga, 7, 0},           {Step::Fpga, 12, 0x80},       {Step::Fpga, 13, 0x80},
    {Step::Fpga, 14, 0x80},       {Step::Fpga, 15, 0x80},       {Step::Fpga, kFpgaBracket, 0},
    {Step::Request, 0xAF},
};

// FILLED-IN-DEVICE-DATA: the long-exposure block of SetExp lacks the register of one high byte.
constexpr orq::FilledIn kLongExpHighByteFilledIn{"register of one long-exposure high byte"};

// The pointer comes back from void * as CCameraBase *, so it has to be handed over as exactly that
// type; a CCameraK18MC * passed through void * would not be converted properly.
void WorkingFunc(std::atomic<bool> *running, void *camera) {
    orq::direct::RunDirectLoop(*static_cast<CCameraBase *>(camera), running, orq::direct::StandbyRegisterLoop());
}

// FPGA register 0 in long-exposure mode and in normal streaming.
void EnterLongExp(CCameraBase &cam) { cam.WriteFPGAReg(kFpgaCtrl, 0xE1); }
// 0xE1 and 0x21 differ in bits 6 and 7 alone. Both values are written whole, so no copy of the
// register is needed to enter or leave the mode.
void LeaveLongExp(CCameraBase &cam) { cam.WriteFPGAReg(kFpgaCtrl, 0x21); }
constexpr orq::LongExpSwitch kLongExpSwitch{.enter = &EnterLongExp, .leave = &LeaveLongExp};

// Byte n of a value, counted from the lowest: Byte(0x657, 0) is 0x57 and Byte(0x657, 1) is 0x06.
uint8_t Byte(uint64_t v, int n) { return static_cast<uint8_t>((v >> (8 * n)) & 0xFF); }

constexpr uint8_t kBins[] = {2, 3, 4};
constexpr float kElecPerADU = 2.18f;

const orq::api::ClassRegistration<CCameraK18MC> kRegistration(kClass);

}  // namespace

// Prepares the camera object's model data and start values; the sensor and FPGA tables wait for
// InitCamera.
CCameraK18MC::CCameraK18MC() {
    CreateDevice();
    LogPrintID(LogLabel(kClass, kClass), "CCAMERA::CCAMERA()\n");
    InitModelInfo();
    // The starting line of 1440 clocks lasts about 38.8 us, some 61 ms for a full frame, and
    // serves until SetFPSPerc fits one. The automatic bandwidth is 80 on USB 3 too, which is why
    // InitCamera passes it without asking for the host type.
    orq::direct::StartControls(*this, {.clockKHz = kClockKHz, .bandwidthUsb3 = kBandwidthAuto, .pkg = 1440});
}

// The filledIn list has to name each FilledIn marker of this driver; a new table of such values
// needs its entry here. The gain limit of 480 goes with SetGain480.
void CCameraK18MC::InitModelInfo() {
    orq::ApplyModelSetup(*this, {
        .className = kClass, .modelName = "QVX ORQK18MC", .shortName = "ORQK18MC", .bColour = true,
        .iMaxWidth = 2064, .iMaxHeight = 1544, .dPixelSize = 3.45, .iADCBits = 12, .iBayerPattern = RGGB,
        .bUSB3 = true, .bins = kBins,
        .caps = orq::kCommonCaps | orq::CapMask({kCapHighSpeed, kCapGuidePort}),
        .iGainMax = 480, .iGainDefault = 200,
        .iOffsetMax = 240, .iOffsetDefault = 240,
        .iWBR = 52, .iWBB = 95,
        .expMinUs = kExpMinUs, .expMaxUs = kExpMaxUs,
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = kElecPerADU,
        .iOffsetLowGain = 7,
        .iUnityGain = orq::GainFactorToGain(kElecPerADU), .iOffsetUnityGain = 15,
        .iHighGain = 240, .iOffsetHighGain = 62,
        .iAutoGainMax = 240,
        .iHeaterType = 0,
        .filledIn = {&kSensorInitFilledIn, &kTimingFilledIn, &kLongExpHighByteFilledIn},
    });
}

// Start-up tables come first, then the stored controls are written over them. The sensor is still
// in standby on return: streaming begins when the frame loop resumes it. Fails before any table is
// written if BeginInitCamera refuses.
bool CCameraK18MC::InitCamera() {
    if (!orq::BeginInitCamera(*this, &WorkingFunc)) return false;
    orq::WriteSensorTable(*this, kSensorInit);
    const LogLabel label(kClass, "InitCamera");
    orq::capture::RunSequence(*this, kSensorSetup, label);
    orq::capture::RunSequence(*this, kFpgaStartUp, label);
    orq::ApplyStartControls(*this, kBandwidthAuto);
    // Must precede SetFPSPerc, which gives up while the clock is below 37125 kHz.
    SetCMOSClk();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetGain(iGain, bAutoGain);
    SetExp(lExpTime, bAutoExp);
    return true;
}

// The order matters: the depth decides the readout mode, Cam_SetResolution loads that mode's
// timing and minimum line length, and SetFPSPerc then fits the line from them. A region that is
// refused returns before any register is written.
bool CCameraK18MC::SetResolution(int width, int height, int bin, int imgType) {
    if (!orq::direct::StoreCentredRegion(*this, width, height, bin, imgType, false)) return false;
    // Both image types use two bytes a pixel. Writes the normal readout mode outright, without
    // asking FastReadout.
    if (imgType == kImg16Bit || imgType == 3) {
        b16Bit = true;
        WriteSensorReg(kRegOutMode, 1);
        WriteSensorReg(kRegAdMode, 1);
        WriteFPGAReg(kFpgaMode, kMode16Bit);
        iUsbRate = bUSB3Host ? kUsb3Rate : kUsb2Rate;
    } else {
        SetOutputDepth(false);
    }
    Cam_SetResolution();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    // SetFPSPerc ends with this same call, except when it returns early because of the clock; the
    // exposure still follows the new row count then.
    SetExp(lExpTime, bAutoExp);
    return true;
}

// A fast readout takes precedence over sixteenBit: sensor modes 2 and FPGA mode 0x00. Otherwise
// the sensor modes are 1 and the FPGA gets 0x11 or 0x01 by depth. The timing table and iMinPkg are
// left to Cam_SetResolution, which has to follow.
void CCameraK18MC::SetOutputDepth(bool sixteenBit) {
    b16Bit = sixteenBit;
    const bool fast = FastReadout();
    WriteSensorReg(kRegOutMode, fast ? 2 : 1);
    WriteSensorReg(kRegAdMode, fast ? 2 : 1);
    WriteFPGAReg(kFpgaMode, fast ? kModeFast8Bit : sixteenBit ? kMode16Bit : kMode8Bit);
    iUsbRate = bUSB3Host ? kUsb3Rate : kUsb2Rate;
}

// Loads the timing table of the current readout mode and gives sensor and FPGA the same output
// size. The FPGA bracket encloses everything, so its new size takes effect after the sensor's hold
// has been released.
bool CCameraK18MC::Cam_SetResolution() {
    const uint32_t lines = static_cast<uint32_t>(SensorLines()), columns = static_cast<uint32_t>(SensorColumns());
    LogPrintID(LogLabel(kClass, "Cam_SetResolution"), "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n",
               iStartX.load(), iStartY.load(), static_cast<int>(lines), static_cast<int>(columns));
    WriteFPGAReg(kFpgaBracket, 1);
    WriteSensorReg(kRegHold, 1);
    const bool fast = FastReadout();
    // Read by the next SetFPSPerc; until that runs, the line length still belongs to the earlier
    // mode.
    iMinPkg = fast ? kMinPkgFast : kMinPkgNormal;
    orq::WriteSensorTable(*this, fast ? std::span<const RegInitEntry>(kTimingFast) : kTimingNormal);
    orq::direct::WriteSensorBytes(*this, kRegHeight, lines, 2);
    orq::direct::WriteSensorBytes(*this, kRegWidth, columns, 2);
    WriteSensorReg(kRegHold, 0);
    orq::direct::WriteFpgaBytes(*this, kFpgaHeight, lines, 2);
    orq::direct::WriteFpgaBytes(*this, kFpgaWidth, columns, 2);
    WriteFPGAReg(kFpgaBracket, 0);
    return true;
}

// Passes the same 4 as SetStartPos, so the point answered is the one that would be set. Change
// both together.
CCameraBase::StartPoint CCameraK18MC::AlignStart(int x, int y) const { return orq::direct::PlacedStart(*this, x, y, 4); }

// The registers get the start that PlaceStart stored, not the x and y asked for. The crop is made
// in the sensor, so the FPGA offsets stay as start-up left them, and the hold keeps a frame from
// using a new X with an old Y.
bool CCameraK18MC::SetStartPos(int x, int y) {
    orq::direct::PlaceStart(*this, x, y, 4);
    const uint32_t ux = static_cast<uint32_t>(iStartX.load()), uy = static_cast<uint32_t>(iStartY.load());
    WriteSensorReg(kRegHold, 1);
    orq::direct::WriteSensorBytes(*this, kRegStartX, ux, 2);
    orq::direct::WriteSensorBytes(*this, kRegStartY, uy, 2);
    WriteSensorReg(kRegHold, 0);
    return true;
}

// The offset spans two registers, written under one hold so that no half-changed value is used.
// The answer is that of the low byte's write; the default of 240 fits in that byte, leaving the
// high one 0.
bool CCameraK18MC::SetBrightness(int offset) {
    iOffset = offset;
    WriteSensorReg(kRegHold, 1);
    WriteSensorReg(kRegOffsetHigh, Byte(static_cast<uint32_t>(offset), 1));
    const bool ok = WriteSensorReg(kRegOffsetLow, Byte(static_cast<uint32_t>(offset), 0));
    WriteSensorReg(kRegHold, 0);
    return ok;
}

bool CCameraK18MC::SetWhiteBalance(int red, int blue, bool autoWB) {
    return orq::direct::SetWhiteBalanceBracketed(*this, red, blue, autoWB);
}

bool CCameraK18MC::SetGain(int gain, bool autoGain) {
    // The automatic gain step writes its hold of the sensor from another thread.
    const orq::platform::LockGuard bracket(DeviceLock());
    return SetGain480(gain, autoGain);
}

void CCameraK18MC::SetCMOSClk() { orq::SetFixedClock(*this, kClass, kClockKHz); }

// Counts the exposure in lines of h us. With 1544 rows and a 225-clock line, h is 6.06 us and the
// frame 9601 us. An exposure of 5000 us gives 822 lines, so VMAX stays 1582 and SHS1 is 760. One
// of 20000 us gives 3297 lines, so VMAX grows to 3307 with SHS1 at 10.
bool CCameraK18MC::SetExp(uint64_t us, bool autoExp) {
    const LogLabel label(kClass, "SetExp");
    // The exposure, the line it is counted in and the registers it is written to, whole.
    const orq::platform::LockGuard bracket(DeviceLock());
    bAutoExp = autoExp;
    us = std::clamp(us, kExpMinUs, kExpMaxUs);
    lExpTime = us;
    orq::FollowLongExpMode(*this, label, us, kLongExpSwitch);

    // Sensor rows, not the rows of a binned image, since the line count belongs to the readout.
    const int32_t rows = SensorLines();
    float h = static_cast<float>(iPkg.load()) * 1000.0f;
    h = h / static_cast<float>(iCMOSClk.load());
    const int64_t v0 = int64_t{rows} + kBlankLines;
    float frame = static_cast<float>(v0) * h;
    frame = frame + kShutterDelayUs;
    const int32_t f1 = TruncSat<int32_t>(frame);
    // CalcMaxFPS reads this, so it is stored first. It is the shortest frame at this line length,
    // not the exposure, so a long exposure does not lower the reported rate.
    iFrameTime = f1;
    CalcMaxFPS();

    float expLines = static_cast<float>(us) - kShutterDelayUs;
    expLines = expLines / h;
    int64_t vmax, shs1;
    // Longer than a frame: the frame is stretched and SHS1 stays fixed. The 10 lines before SHS1
    // are added to VMAX so that they do not shorten the exposure.
    if (static_cast<int64_t>(us) > f1) {
        shs1 = kShs1Long;
        vmax = TruncSat<int64_t>(expLines) + kShs1Long;
    } else {
        vmax = v0;
        shs1 = v0 - TruncSat<int64_t>(expLines);
        // An exposure that comes to 0 whole lines would put SHS1 at the end of the frame; one line
        // earlier is the latest start used, and iExpLines is then 0.
        if (shs1 == v0) shs1 = v0 - 1;
        shs1 = std::max<int64_t>(shs1, 0);
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax);
    iExpLines = static_cast<int32_t>(vmax - shs1 - 1);
    LogVmax(*this, label, vmax, shs1, h, f1, bLongExpMode, us);

    const uint64_t v = static_cast<uint64_t>(vmax), s = static_cast<uint64_t>(shs1);
    WriteSensorReg(kRegHold, 1);
    orq::direct::WriteFpgaFrameLength(*this, v);
    // The sum is made in 64 bits, and a negative frame time counts as 0 so that it cannot become a
    // huge unsigned limit.
    if (us > static_cast<uint64_t>(std::max(f1, 0)) + kLongBlockAfterUs) {
        // The sensor's own long-exposure settings: the block's line counts follow VMAX and rows.
        const uint32_t lv = std::min(static_cast<uint32_t>(v) - kLongBlockVmaxLess, kLongBlockVmaxMax);
        // For 200000 us at 1544 rows and a 225-clock line, VMAX is 33007, so lv is capped at 4095,
        // and r is 1623, written as 0x57 and 0x06.
        const uint32_t r = static_cast<uint32_t>(rows + kLongBlockRows);
        WriteSensorReg(kRegLongMode, 0x2C);
        WriteSensorReg(0x40B3, 0xFF);
        WriteSensorReg(0x40B5, Byte(r, 0));
        WriteSensorReg(0x40B6, Byte(r, 1));
        WriteSensorReg(0x40B8, Byte(lv, 0));
        WriteSensorReg(0x40B9, Byte(lv, 1));
        WriteSensorReg(0x40BA, Byte(r, 0));
        WriteSensorReg(0x40BB, Byte(r, 1));
        // FILLED-IN-DEVICE-DATA: the register of the high byte of this last pair is not known; only
        // its low byte is written.
        WriteSensorReg(0x40BC, Byte(lv, 0));
        WriteSensorReg(kRegLongOn, 1);
    } else {
        // Switches the block off again for shorter exposures; its line counts stay in their
        // registers and are rewritten when it is next used.
        WriteSensorReg(kRegLongOn, 0);
    }
    // Still under the hold opened before the frame length, so that the sensor takes the new
    // shutter line together with the long-block switch.
    for (int i = 0; i < 3; ++i) WriteSensorReg(static_cast<uint16_t>(kRegShs1 + i), Byte(s, i));
    return WriteSensorReg(kRegHold, 0);
}

// Holds the device lock across the new line length and the exposure counted in it. SetExp takes
// the same lock again on this thread, so the lock has to be re-entrant. A clock below 37125 kHz
// returns false with nothing changed.
bool CCameraK18MC::SetFPSPerc(int percent, bool autoBandwidth) {
    // No exposure set meanwhile is counted in the line before this one.
    const orq::platform::LockGuard bracket(DeviceLock());
    const int32_t clock = iCMOSClk;
    if (clock < kClockKHz) return false;
    percent = orq::ChooseBandwidth(*this, percent, autoBandwidth, kBandwidthAuto);
    const int32_t rows = SensorLines();
    orq::direct::ApplyLineLength(*this, LogLabel(kClass, "SetFPSPerc"),
                                 {.rows = rows,
                                  .columns = SensorColumns(),
                                  .frameLines = rows + kBlankLines,
                                  .clockKHz = clock,
                                  .minPkg = iMinPkg,
                                  .usbRate = iUsbRate,
                                  .percent = percent,
                                  .logFitted = false,
                                  .spacedLogLines = true});
    // The same exposure time is a different number of lines once the line length changes, so VMAX
    // and SHS1 are worked out again.
    SetExp(lExpTime, bAutoExp);
    CalcMaxFPS();
    return true;
}

// Derives rate and data rate from the frame time SetExp stored; a frame time of 0 or less leaves
// the last figures and avoids a division by zero. For 9601 us, 2064 x 1544 pixels and one byte
// each: about 104.2 fps and 331.9 million bytes a second.
void CCameraK18MC::CalcMaxFPS() {
    const int32_t frameUs = iFrameTime;
    if (frameUs <= 0) return;
    const float fps = static_cast<float>(1000000.0 / frameUs);
    const float data = static_cast<float>(b16Bit ? 2 : 1) * static_cast<float>(SensorColumns()) *
                       static_cast<float>(SensorLines()) * fps / 1000.0f / 1000.0f;
    fMaxFPS = fps;
    fDataRate = data;
    LogPrintID(LogLabel(kClass, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f framelen:%dms  pkg:%d \n",
               iCMOSClk.load(), static_cast<double>(data), static_cast<double>(fps), frameUs / 1000,
               static_cast<int>(iPkg.load()));
}

// Reads a 10-bit value in two bytes, with 0x301D set to 1 around both reads, and converts it
// linearly. High 2 and low 188 make raw 700, or 246.312 - 212.8 = 33.5 degrees; a higher raw value
// means a colder sensor.
float CCameraK18MC::GetSensorTempInside() {
    WriteSensorReg(kRegHold, 1);
    WriteSensorReg(kRegTempLatch, 1);
    uint8_t low = 0, high = 0;
    // A failed read counts as 0, so two failed reads end in the raw 0 case below.
    if (!ReadSensorReg(kRegTempLow, low)) low = 0;
    if (!ReadSensorReg(kRegTempHigh, high)) high = 0;
    WriteSensorReg(kRegTempLatch, 0);
    WriteSensorReg(kRegHold, 0);
    // Only the low two bits of the high byte belong to the value; the rest are masked off.
    const int raw = (high & 3) * 256 + low;
    // A raw 0 is no reading: the sensor answered nothing.
    fTemperature = raw != 0 ? static_cast<float>(246.312 - 0.304 * raw) : 0.0f;
    return fTemperature;
}
