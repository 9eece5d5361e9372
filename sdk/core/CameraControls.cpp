// The control table, the camera's control list, control values and the camera property record.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sdk/core/CCameraBase.h"

namespace {

constexpr char kSetLabel[] = "CCameraBase::SetControlValue";

// A limit of a control row: fixed, or read from the camera's model constants.
using Limit = int32_t (*)(CCameraBase &);

template <int32_t V>
int32_t Fixed(CCameraBase &) {
    return V;
}

template <int32_t CCameraBase::*F>
int32_t Field(CCameraBase &c) {
    return c.*F;
}

int32_t AutoBandwidthOffered(CCameraBase &c) { return c.CapFlag(kCapAutoBandwidth) ? 1 : 0; }
int32_t MidGain(CCameraBase &c) { return static_cast<int32_t>((int64_t{c.iGainMax} + c.iGainMin) / 2); }
// The exposure's top follows the camera mode on a class that makes less in some mode.
int32_t ExpMaxOfMode(CCameraBase &c) { return c.ExposureRangeMax(); }
// Automatic exposure never goes beyond a minute, nor beyond the model's longest exposure.
int32_t AutoExpMaxMs(CCameraBase &c) { return std::min(c.iExpMax / 1000, 60000); }
int32_t LastLine(CCameraBase &c) { return c.iMaxHeight - 1; }

struct ControlRow {
    const char *name;
    const char *description;
    Limit max, min, def;
    Limit canAuto;
    bool writable;
};

// One row per ORQControlType, in type order. UsbHubReset's default lies above its maximum and
// BandWidth's default is a fixed 50: callers have always been shown these values.
const ControlRow kControls[] = {
    {"Gain", "Gain", Field<&CCameraBase::iGainMax>, Field<&CCameraBase::iGainMin>,
     Field<&CCameraBase::iGainDefault>, Fixed<1>, true},
    {"Exposure", "Exposure Time(us)", ExpMaxOfMode, Field<&CCameraBase::iExpMin>,
     Field<&CCameraBase::iExpDefault>, Fixed<1>, true},
    {"Gamma", "Gamma", Field<&CCameraBase::iGammaMax>, Field<&CCameraBase::iGammaMin>,
     Field<&CCameraBase::iGammaDefault>, Fixed<0>, true},
    {"WB_R", "White balance: Red component", Field<&CCameraBase::iWBMax>, Field<&CCameraBase::iWBMin>,
     Field<&CCameraBase::iWBRDefault>, Fixed<1>, true},
    {"WB_B", "White balance: Blue component", Field<&CCameraBase::iWBMax>, Field<&CCameraBase::iWBMin>,
     Field<&CCameraBase::iWBBDefault>, Fixed<1>, true},
    {"Offset", "offset", Field<&CCameraBase::iOffsetMax>, Field<&CCameraBase::iOffsetMin>,
     Field<&CCameraBase::iOffsetDefault>, Fixed<0>, true},
    {"BandWidth", "The total data transfer rate percentage", Field<&CCameraBase::iBandwidthCtrlMax>,
     Field<&CCameraBase::iBandwidthCtrlMin>, Fixed<50>, AutoBandwidthOffered, true},
    {"OverCLK", "Over clocking percentage", Fixed<30>, Fixed<0>, Fixed<0>, Fixed<0>, true},
    {"Temperature", "Sensor temperature(degrees Celsius)", Fixed<1000>, Fixed<-500>, Fixed<20>, Fixed<0>, false},
    {"Flip", "Flip: 0->None 1->Horiz 2->Vert 3->Both", Fixed<3>, Fixed<0>, Fixed<0>, Fixed<0>, true},
    {"AutoExpMaxGain", "Auto exposure maximum gain value", Field<&CCameraBase::iGainMax>,
     Field<&CCameraBase::iGainMin>, MidGain, Fixed<0>, true},
    {"AutoExpMaxExpMS", "Auto exposure maximum exposure value(unit ms)", AutoExpMaxMs, Fixed<1>, Fixed<100>,
     Fixed<0>, true},
    {"AutoExpTargetBrightness", "Auto exposure target brightness value", Fixed<160>, Fixed<50>, Fixed<100>,
     Fixed<0>, true},
    {"HardwareBin", "Is hardware bin2:0->No 1->Yes", Fixed<1>, Fixed<0>, Fixed<0>, Fixed<0>, true},
    {"HighSpeedMode", "Is high speed mode:0->No 1->Yes", Fixed<1>, Fixed<0>, Fixed<0>, Fixed<0>, true},
    {"CoolPowerPerc", "Cooler power percent", Fixed<100>, Fixed<0>, Fixed<0>, Fixed<0>, false},
    {"TargetTemp", "Target temperature(cool camera only)", Fixed<30>, Fixed<-40>, Fixed<0>, Fixed<0>, true},
    {"CoolerOn", "turn on/off cooler(cool camera only)", Fixed<1>, Fixed<0>, Fixed<0>, Fixed<0>, true},
    {"MonoBin", "bin R G G B to one pixel for color camera, color will loss", Fixed<1>, Fixed<0>, Fixed<0>,
     Fixed<0>, true},
    {"FanOn", "turn on/off fan(cool camera only)", Fixed<1>, Fixed<0>, Fixed<0>, Fixed<0>, true},
    {"PatternAdjust", "make brightness accordant", Field<&CCameraBase::iPatternMax>,
     Field<&CCameraBase::iPatternMin>, Fixed<0>, Fixed<0>, true},
    {"AntiDewHeater", "turn on/off anti dew heater(cool camera only)", Fixed<1>, Fixed<0>, Fixed<0>, Fixed<0>,
     true},
    {"FanSpeedAdjust", "adjust fan speed(cool camera only)", Fixed<255>, Fixed<0>, Fixed<255>, Fixed<0>, true},
    {"PowerLedBright", "adjust power led brightness", Fixed<255>, Fixed<0>, Fixed<255>, Fixed<0>, true},
    {"UsbHubReset", "reset the power of usb hub", Fixed<1>, Fixed<0>, Fixed<255>, Fixed<0>, true},
    {"GPSSupport", "the camera has a GPS or not", Fixed<1>, Fixed<0>, Fixed<0>, Fixed<0>, false},
    {"GPSStartLine", "set start line number of getting GPS time(GPS camera only)", LastLine, Fixed<0>, Fixed<0>,
     Fixed<0>, true},
    {"GPSEndLine", "set end line number of getting GPS time(GPS camera only)", LastLine, Fixed<0>, Fixed<0>,
     Fixed<0>, true},
    {"RollingInterval", "get the rolling interval of every line(rolling shutter GPS camera only)", Fixed<10000>,
     Fixed<0>, Fixed<0>, Fixed<0>, false},
};
constexpr int kControlTypes = static_cast<int>(std::size(kControls));
static_assert(kControlTypes == RollingInterval + 1);

// Copies a text with its terminating zero and nothing after it, within the field.
template <size_t N>
void CopyText(char (&field)[N], const char *text) {
    const size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

ORQErrorCode ByAnswer(bool ok) { return ok ? Success : OperationFailed; }

}  // namespace

bool CCameraBase::FillControlCaps(ORQControlCaps *caps, int type) {
    if (!caps || type < 0 || type >= kControlTypes) return false;
    const ControlRow &row = kControls[type];
    CopyText(caps->Name, row.name);
    CopyText(caps->Description, row.description);
    caps->Max = row.max(*this);
    caps->Min = row.min(*this);
    caps->Default = row.def(*this);
    caps->CanAuto = row.canAuto(*this);
    caps->Writable = row.writable ? 1 : 0;
    return true;
}

int CCameraBase::BuildControlList() {
    int count = 0;
    auto add = [&](int type) {
        if (count < static_cast<int>(std::size(iControlList))) iControlList[count++] = type;
    };
    auto addIf = [&](int flag, int type) {
        if (CapFlag(flag)) add(type);
    };
    addIf(kCapGain, Gain);
    addIf(kCapExposure, Exposure);
    addIf(kCapGamma, Gamma);
    if (CapFlag(kCapColor)) {
        addIf(kCapWBRed, WB_R);
        addIf(kCapWBBlue, WB_B);
    }
    addIf(kCapOffset, Offset);
    addIf(kCapBandwidth, BandWidth);
    add(Flip);
    addIf(kCapOverclock, OverCLK);
    add(AutoExpMaxGain);
    add(AutoExpMaxExpMS);
    add(AutoExpTargetBrightness);
    addIf(kCapHardwareBin, HardwareBin);
    // The ORQK38 Pro models learn their high-speed readout from the FPGA's hardware variant.
    if (!CapFlag(kCapHighSpeed) && CapFlag(kCapFPGAVariant6) && iPID != 0 &&
        (iPID == orq::ProductIdOfClass("CCameraK38MM_Pro") || iPID == orq::ProductIdOfClass("CCameraK38MC_Pro")))
        bCapFlags[kCapHighSpeed] = 1;
    addIf(kCapHighSpeed, HighSpeedMode);
    addIf(kCapColor, MonoBin);
    addIf(kCapPatternAdjust, PatternAdjust);
    addIf(kCapTemperature, Temperature);
    if (CapFlag(kCapCooler)) {
        add(CoolPowerPerc);
        add(TargetTemp);
        add(CoolerOn);
    }
    addIf(kCapAntiDewHeater, AntiDewHeater);
    if (IsGPSSupported())
        for (int type : {GPSSupport, GPSStartLine, GPSEndLine, RollingInterval}) add(type);
    if (IsFanLedCtrlSupported())
        for (int type : {FanSpeedAdjust, PowerLedBright, ::UsbHubReset}) add(type);
    iControlCount = count;
    return count;
}

int32_t CCameraBase::ClampToControlRange(int type, int32_t value) {
    ORQControlCaps caps{};
    if (!FillControlCaps(&caps, type)) return value;
    // An exposure is limited to the model's range only: where the camera mode makes less, the
    // class makes its mode's top and keeps the one asked for, for a mode that makes it.
    const int32_t max = type == Exposure ? std::max(caps.Max, iExpMax) : caps.Max;
    if (value < caps.Min) return caps.Min;
    if (value > max) return max;
    return value;
}

int CCameraBase::SetControlValue(int type, int32_t value, bool autoOn) {
    value = ClampToControlRange(type, value);
    switch (type) {
        case Gain: return ByAnswer(SetGain(value, autoOn));
        case Exposure: {
            // A request equal to the last one the driver accepted through here is not sent again,
            // even if another path (automatic exposure, a driver) has moved the exposure since. A
            // refused one is forgotten, so sending it again applies it again.
            if (value == iLastSetExp && autoOn == bLastSetExpAuto) return Success;
            LogPrintID(kSetLabel, "SetExp-> %d, auto: %d\n", value, autoOn ? 1 : 0);
            const bool ok = SetExposureLeavingLongMode(static_cast<uint64_t>(static_cast<int64_t>(value)), autoOn);
            iLastSetExp = ok ? value : -1;
            bLastSetExpAuto = autoOn;
            return ByAnswer(ok);
        }
        case Gamma: return ByAnswer(SetGamma(value));
        case WB_R: SetWhiteBalance(value, iWB_B, autoOn); return Success;
        case WB_B: SetWhiteBalance(iWB_R, value, autoOn); return Success;
        case Offset: return ByAnswer(SetBrightness(value));
        case BandWidth: return SetBandwidthDuringVideo(value, autoOn);
        case OverCLK: return ByAnswer(SetOverclock(value));
        case Temperature: return Success;
        case Flip: SetFlipFlags((value & 1) != 0, (value & 2) != 0); return Success;
        case AutoExpMaxGain: iAutoGainMax = value; return Success;
        case AutoExpMaxExpMS: iAutoExpMaxMs = value; return Success;
        case AutoExpTargetBrightness: iTargetBrightness = value; return Success;
        case HardwareBin:
            return ByAnswer(SwitchReadoutFlag(bHardwareBin, bHardwareBin, value > 0, &CCameraBase::SetHardwareBin));
        case HighSpeedMode:
            return ByAnswer(
                SwitchReadoutFlag(bHighSpeed, HighSpeedInForce(), value > 0, &CCameraBase::SetHighSpeedMode));
        case MonoBin: SetMonoBin(value > 0); return Success;
        case PatternAdjust: SetPatternAdjust(value); return Success;
        case FanSpeedAdjust: return ByAnswer(SetFanSpeed(value));
        case PowerLedBright: return ByAnswer(SetPowerLedBrightness(value));
        case ::UsbHubReset: return ByAnswer(UsbHubReset() != 0);  // any value resets the hub
        case GPSStartLine: return SetGPSLine(0, value);
        case GPSEndLine: return SetGPSLine(1, value);
        default:
            // Cooler controls reach here only on a camera without a cooler; the read-only ones and
            // unknown types are refused alike.
            LogPrintID(kSetLabel, "Setting %d is not supported\n", type);
            return BadControlType;
    }
}

int64_t CCameraBase::LineChangeFrame::ClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// A frame's exposure is counted in lines: the frame the camera begins between the new line and its
// exposure runs the old shutter lines on the new line. Of the exposure reported, the share such a
// frame (or one after it) is exposed at the least: the new line over the old where that is shorter,
// else the whole. The line is seen in two of the driver's figures, the frame time at the same region
// (rows x line, and a few µs some add) and the line in pixel clocks over the clock; each that moved
// counts, the least share holds. 0: neither is known, nothing is proven.
double LeastLineShare(int64_t frameBefore, int64_t frameAfter, int64_t pkgBefore, int32_t clockBefore,
                      int64_t pkgAfter, int32_t clockAfter) {
    bool known = false;
    double share = 1.0;
    if (frameBefore > 0 && frameAfter > 0) {
        known = true;
        share = std::min(share, static_cast<double>(frameAfter) / static_cast<double>(frameBefore));
    }
    if (pkgBefore > 0 && pkgAfter > 0 && clockBefore > 0 && clockAfter > 0) {
        known = true;
        share = std::min(share, static_cast<double>(pkgAfter) * clockBefore / (static_cast<double>(pkgBefore) * clockAfter));
    }
    return known ? share : 0.0;
}

// What a frame's timing is held to: the line shares above are the driver's rounded figures, and the
// frame time of some designs adds a few µs to the rows' lines.
constexpr double kProofMargin = 0.98;

}  // namespace

int CCameraBase::SetBandwidthDuringVideo(int32_t value, bool autoOn) {
    const int32_t pkg = iPkg, clock = iCMOSClk, frameUs = iFrameTime;
    const uint64_t expBefore = lExpTime;
    // Taken before the change's first request: no frame the camera begins on it has begun sooner.
    const int64_t begunNs = LineChangeFrame::ClockNs();
    int64_t earlierProof = INT64_MAX;
    {
        const orq::platform::LockGuard lk(csLineChange);
        // A change while an earlier one is in doubt proves only what proves both.
        if (lineChange.open > 0 || lineChange.framesLeft > 0) earlierProof = lineChange.provenBeforeNs;
        lineChange.provenBeforeNs = std::min(earlierProof, begunNs);
        ++lineChange.open;
    }
    const bool ok = SetFPSPerc(value, autoOn);
    const bool timingChanged = pkg != iPkg || clock != iCMOSClk || frameUs != iFrameTime;
    // A frame leaves the camera no sooner than a frame period after it began, and a period holds
    // the frame's exposure and its rows. One begun between the new line and its exposure runs the
    // old frame's lines, exposure and rows, on the new line; one begun after it the new exposure,
    // and its rows on the new line.
    const double share = LeastLineShare(frameUs, iFrameTime, pkg, clock, iPkg, iCMOSClk);
    const double rowsBeforeUs = std::max(0, frameUs);
    const double begunOnChangeUs = std::max(static_cast<double>(expBefore), rowsBeforeUs) * share;
    const double begunAfterUs = std::max(static_cast<double>(lExpTime), rowsBeforeUs * share);
    const double leastUs = std::min(begunOnChangeUs, begunAfterUs) * kProofMargin;
    const orq::platform::LockGuard lk(csLineChange);
    lineChange.provenBeforeNs = std::min(earlierProof, begunNs + static_cast<int64_t>(leastUs * 1000.0));
    // Begun before the change ended: the frame under way, the one on its way, one in the memory.
    if (timingChanged && IsCapturing()) lineChange.framesLeft = bDDR ? 3 : 2;
    lineChange.endedNs = LineChangeFrame::ClockNs();
    --lineChange.open;
    ++lineChange.ended;
    return ByAnswer(ok);
}

bool CCameraBase::SetExposureLeavingLongMode(uint64_t us, bool autoExp) {
    if (!bLongExpMode) return SetExp(us, autoExp);
    ++iLongExitsOpen;
    // Counted before the mode may be left: no long pass that begins after the camera free-ran
    // can have taken the count from before.
    ++iLongExits;
    // The mode's bits clear only once the device lock is had (SetExp switches the mode under it):
    // the span is counted from then, not from a wait for the lock while the capture thread held
    // it, in which the camera began no frame on the mode's registers.
    std::lock_guard<orq::platform::RecursiveLock> lk(DeviceLock());
    const int64_t frameUs = iFrameTime;
    const auto begun = std::chrono::steady_clock::now();
    const bool ok = SetExp(us, autoExp);
    if (!bLongExpMode && IsCapturing()) {
        // Frames begin a frame time apart from the moment the bits cleared (after this call began)
        // to the last write of the new exposure (before it ended). Of those, the ones still to
        // come when it ends are at most the frame being exposed, the one being read out, the one
        // the queued reads hold and, with frame memory, one in the memory.
        const int64_t spanUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun).count();
        const int64_t begunOnMode = frameUs > 0 ? 1 + spanUs / frameUs : INT32_MAX;
        iLongExitFrames = static_cast<int32_t>(std::min<int64_t>(begunOnMode, bDDR ? 4 : 3));
    }
    --iLongExitsOpen;
    return ok;
}

bool CCameraBase::LineChangeHidesFrame(const LineChangeFrame &frame) {
    const orq::platform::LockGuard lk(csLineChange);
    LineChangeDoubt &d = lineChange;
    if (frame.gateTimed) {
        // Every frame after a long frame that came once the changes had ended begins after it,
        // as long as the camera stays in long-exposure mode: the next exposure is the capture's.
        if (d.open == 0 && bLongExpMode) d.framesLeft = 0;
        return false;
    }
    if (d.open == 0 && d.framesLeft == 0) return false;
    // Begun before the change: its last byte came sooner than a frame begun on the change can come.
    // The first frame of a stream may take its exposure as it comes due, but none of a stream
    // begun an exposure or more before the change ended came due sooner than that.
    const double streamExpUs = static_cast<double>(std::min<uint64_t>(frame.streamExpUs, lExpTime));
    const bool proven = (!frame.firstOfStream && frame.readNs < d.provenBeforeNs) ||
                        (d.open == 0 && frame.streamBegunNs != INT64_MAX &&
                         frame.streamBegunNs + static_cast<int64_t>(streamExpUs * kProofMargin * 1000.0) > d.endedNs);
    if (d.open > 0) return !proven;
    // One of the frames begun before the change ended, proven or not.
    --d.framesLeft;
    return !proven;
}

void CCameraBase::ForgetLineChangeFrames() {
    const orq::platform::LockGuard lk(csLineChange);
    lineChange.framesLeft = 0;
}

uint32_t CCameraBase::LineChangesEnded() {
    const orq::platform::LockGuard lk(csLineChange);
    return lineChange.ended;
}

bool CCameraBase::SwitchReadoutFlag(bool stored, bool inForce, bool on, bool (CCameraBase::*set)(bool)) {
    // The value set, sent again while the camera reads out as it says, changes nothing; the
    // driver is not asked, as some re-program whatever the value (even where the control is not
    // offered). A value the camera stores for later, or one that differs from what a mode holds
    // it to now, reaches the driver. The driver decides: what it refuses or only stores leaves
    // the capture alone (ChangeReadout).
    if (on == stored && on == inForce) return true;
    return ChangeReadout([&] { return (this->*set)(on); });
}

int CCameraBase::GetControlValue(int type, int32_t *value, int32_t *autoOut) {
    int32_t v = 0, a = 0;
    if (autoOut) *autoOut = 0;
    ORQErrorCode rc = Success;
    switch (type) {
        case Gain: {
            bool autoGain = false;
            v = GetGain(&autoGain);
            a = autoGain;
            break;
        }
        case Exposure: v = static_cast<int32_t>(static_cast<uint32_t>(lExpTime.load())); a = bAutoExp; break;
        case Gamma: v = GetGamma(); break;
        case WB_R: v = iWB_R; a = bAutoWB; break;
        case WB_B: v = iWB_B; a = bAutoWB; break;
        case Offset: v = iOffset; break;
        case BandWidth: v = iBandwidthPerc; a = bAutoBandwidth; break;
        case OverCLK: v = iOverclock; break;
        case Temperature: v = static_cast<int32_t>(GetTemperature() * 10.0); break;
        case Flip: v = (bFlipRow ? 1 : 0) + (bFlipColumn ? 2 : 0); break;
        case AutoExpMaxGain: v = iAutoGainMax; break;
        case AutoExpMaxExpMS: v = iAutoExpMaxMs; break;
        case AutoExpTargetBrightness: v = iTargetBrightness; break;
        case HardwareBin: v = bHardwareBin; break;
        case HighSpeedMode: v = HighSpeedInForce(); break;
        case MonoBin: v = bMonoBin; break;
        case PatternAdjust: v = iPattern; break;
        case FanSpeedAdjust: v = GetFanSpeed(); break;
        case PowerLedBright: v = GetPowerLedBrightness(); break;
        case ::UsbHubReset: v = GetUsbHubReset(); break;
        case GPSSupport: v = IsGPSSupported() ? 1 : 0; break;
        case GPSStartLine: rc = static_cast<ORQErrorCode>(GetGPSLine(0, &v)); break;
        case GPSEndLine: rc = static_cast<ORQErrorCode>(GetGPSLine(1, &v)); break;
        case RollingInterval: {
            int interval = 0;
            if (GetRollingInterval(&interval))
                v = interval;
            else
                rc = NoGPS;
            break;
        }
        default: return BadControlType;  // cooler controls on a camera without a cooler, unknown types
    }
    if (value) *value = v;
    if (autoOut) *autoOut = a;
    return rc;
}

bool CCameraBase::SetGamma(int gamma) {
    if (!pGamma16) return false;  // the tables exist once InitCamera has allocated them
    const int g = std::clamp(gamma, 1, 100);
    // 50 is linear; above it the curve lifts the shadows (down to 0.5 at 100), below it darkens
    // them (up to 1.98 at 1).
    const float e = g > 50 ? static_cast<float>(150 - g) / 100.0f : static_cast<float>(200 - 2 * g) / 100.0f;
    // Built aside and copied in under csGamma: a frame read applies the tables meanwhile.
    std::vector<uint16_t> table16(65536);
    uint8_t table8[256];
    for (size_t i = 0; i < table16.size(); ++i) {
        const double v = std::pow(static_cast<double>(i) / 65535.0, static_cast<double>(e)) * 65535.0;
        table16[i] = static_cast<uint16_t>(std::min(v, 65535.0));
    }
    for (int j = 0; j < 256; ++j) {
        const double v = std::pow(j / 255.0, static_cast<double>(e)) * 255.0;
        table8[j] = static_cast<uint8_t>(std::min(v, 255.0));
    }
    orq::platform::LockGuard tables(csGamma);
    std::memcpy(pGamma16.get(), table16.data(), table16.size() * sizeof table16[0]);
    std::memcpy(byGamma8, table8, sizeof byGamma8);
    iGamma = g;
    return true;
}

int CCameraBase::GetGamma() { return iGamma; }

void CCameraBase::SetMonoBin(bool on) { bMonoBin = on; }

void CCameraBase::FillCameraProperty(ORQCameraInfo *info) {
    if (!info) return;
    CopyText(info->Name, szModelName ? szModelName : "");
    info->MaxWidth = iMaxWidth;
    info->MaxHeight = iMaxHeight;
    info->IsColor = CapFlag(kCapColor);
    info->BayerPattern = iBayerPattern;
    info->PixelSizeUm = dPixelSize;

    std::memset(info->SupportedBins, 0, sizeof info->SupportedBins);
    for (size_t i = 0; i < std::size(byBins); ++i) info->SupportedBins[i] = static_cast<int8_t>(byBins[i]);

    int n = 0;
    if (CapFlag(kCapRAW8)) info->SupportedImageTypes[n++] = RAW8;
    if (CapFlag(kCapColor)) {
        if (CapFlag(kCapRGB24)) info->SupportedImageTypes[n++] = RGB24;
        if (CapFlag(kCapY8)) info->SupportedImageTypes[n++] = Y8;
    }
    if (CapFlag(kCapRAW16)) info->SupportedImageTypes[n++] = RAW16;
    info->SupportedImageTypes[n] = -1;

    info->HasShutter = 0;
    info->HasGuidePort = CapFlag(kCapGuidePort);
    info->HasCooler = CapFlag(kCapCooler);
    info->OnUSB3Host = bUSB3Host;
    info->IsUSB3Camera = bUSB3Camera;

    // Electrons per ADU at the current gain. The ORQK07 sensors double their analogue gain every
    // 16 steps (linear within a step group); the others count gain in 0.1 dB.
    const double e0 = fElecPerADU;
    const int32_t g = iGain;
    double e;
    if (szModelName && std::strstr(szModelName, "K07")) {
        if (g >= 0 && g < 16)
            e = e0 / (1 + g * 0.0625);
        else if (g >= 16 && g < 32)
            e = e0 / (2 + (g - 16) * 2 * 0.0625);
        else if (g >= 32 && g < 48)
            e = e0 / (4 + (g - 32) * 4 * 0.0625);
        else if (g >= 48 && g < 64)
            e = e0 / (8 + (g - 48) * 8 * 0.0625);
        else if (g >= 64 && g < 80)
            e = e0 / (g - 48);
        else
            e = e0 / (32 + (g - 80) * 32 / 20.0);
        info->ElectronsPerADU = static_cast<float>(e);
    } else {
        const float factor = static_cast<float>(std::pow(10.0, g / 200.0));
        info->ElectronsPerADU = fElecPerADU / factor;
    }
    info->ADCBits = iADCBits;
    info->HasTrigger = OffersTriggerModes();  // only what the driver can capture in
}
