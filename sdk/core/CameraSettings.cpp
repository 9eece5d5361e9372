// Per-model camera settings in the per-user settings store: one key per model, named by its short
// name, shared by every camera of that model.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/SettingsStore.h"
#include "sdk/core/CCameraBase.h"

using orq::platform::SettingsKey;
using orq::platform::SettingValue;

namespace {

// Saved exposures longer than this come back capped, so a camera never starts up in a long
// exposure left from an earlier session.
constexpr uint32_t kMaxLoadedExposureUs = 100000;
// The key name is formatted into a buffer of this size (the terminating zero included).
constexpr size_t kKeyNameBuffer = 64;
constexpr size_t kDarkPathBytes = 255;

template <class T>
void LoadDWord(const SettingsKey &key, const char *name, std::atomic<T> &field) {
    uint32_t v = 0;
    if (key.QueryDWord(name, v)) field = static_cast<T>(static_cast<int32_t>(v));
}

// A value for a control: brought into the control's range before anything uses it, so a damaged
// or foreign store cannot hand the camera a gain of -1 or a target brightness of INT_MIN.
template <class Field>
void LoadControl(CCameraBase &cam, const SettingsKey &key, const char *name, Field &field, int type) {
    uint32_t v = 0;
    if (key.QueryDWord(name, v)) field = cam.ClampToControlRange(type, static_cast<int32_t>(v));
}

// Saturates a 64-bit count into the int32 range.
int32_t ToInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// One-byte flags: a value of any other size is not this library's and is left alone.
template <class T>
void LoadByte(const SettingsKey &key, const char *name, std::atomic<T> &field) {
    SettingValue v;
    if (key.Query(name, v) && v.data.size() == 1) field = static_cast<T>(v.data[0]);
}

template <class T>
void SaveDWord(SettingsKey &key, const char *name, const std::atomic<T> &field) {
    key.SetDWord(name, static_cast<uint32_t>(static_cast<int32_t>(field.load())));
}

template <class T>
void SaveByte(SettingsKey &key, const char *name, const std::atomic<T> &field) {
    const uint8_t b = static_cast<uint8_t>(field.load());
    key.SetBinary(name, &b, 1);
}

}  // namespace

void CCameraBase::BuildRegKeyName() {
    if (!szRegKeyName.empty()) return;
    char name[kKeyNameBuffer];
    std::snprintf(name, sizeof name, "SOFTWARE\\%s", szShortName ? szShortName : "");
    szRegKeyName = name;
}

void CCameraBase::LoadSetting() {
    BuildRegKeyName();
    SettingsKey key;
    if (key.Open(szRegKeyName)) {
        // The exposure is read with room for all 64 bits; this library writes 32.
        SettingValue exposure;
        if (key.Query("Exposure", exposure) && (exposure.data.size() == 4 || exposure.data.size() == 8)) {
            uint64_t v = 0;
            for (size_t i = 0; i < exposure.data.size(); ++i) v |= static_cast<uint64_t>(exposure.data[i]) << (8 * i);
            const uint64_t capped = std::min<uint64_t>(v, kMaxLoadedExposureUs);
            lExpTime = static_cast<uint64_t>(ClampToControlRange(Exposure, static_cast<int32_t>(capped)));
        }
        LoadControl(*this, key, "Gain", iGain, Gain);
        LoadControl(*this, key, "Brightness", iOffset, Offset);
        LoadDWord(key, "Fclk", iCMOSClk);  // each driver sets its own clock before using it
        LoadControl(*this, key, "FPSPercentageUSB3", iBandwidthPercUSB3, BandWidth);
        LoadControl(*this, key, "FPSPercentageUSB2", iBandwidthPerc, BandWidth);
        uint32_t coolerPower = 0;  // a missing value reads as 0
        key.QueryDWord("CoolPowerPctg", coolerPower);
        fCoolerPower = static_cast<float>(ClampToControlRange(CoolPowerPerc, static_cast<int32_t>(coolerPower)));
        LoadControl(*this, key, "TargetTemp", iTargetTemp, TargetTemp);
        LoadControl(*this, key, "OverCLKPerc", iOverclock, OverCLK);
        LoadControl(*this, key, "Pattern", iPattern, PatternAdjust);
        LoadControl(*this, key, "AutoGainMax", iAutoGainMax, AutoExpMaxGain);
        LoadControl(*this, key, "DestBrightness", iTargetBrightness, AutoExpTargetBrightness);
        LoadControl(*this, key, "WB_Red", iWB_R, WB_R);
        LoadControl(*this, key, "WB_Blue", iWB_B, WB_B);
        uint32_t autoExpMax = 0;
        if (key.QueryDWord("AutoExpMaxMs", autoExpMax))
            iAutoExpMaxMs = ClampToControlRange(AutoExpMaxExpMS, static_cast<int32_t>(autoExpMax));
        else if (key.QueryDWord("AutoExpMax", autoExpMax))  // older keys held seconds
            iAutoExpMaxMs = ClampToControlRange(AutoExpMaxExpMS, ToInt32(int64_t{static_cast<int32_t>(autoExpMax)} * 1000));

        LoadByte(key, "AutoBL", bAutoBL);
        LoadByte(key, "OO", byOO);
        LoadByte(key, "EE", byEE);
        LoadByte(key, "OE", byOE);
        LoadByte(key, "EO", byEO);
        LoadByte(key, "FlipRow", bFlipRow);
        LoadByte(key, "FlipColumn", bFlipColumn);
        LoadByte(key, "AutoFPS", bAutoBandwidth);
        LoadByte(key, "AutoExp", bAutoExp);
        LoadByte(key, "AutoGain", bAutoGain);
        LoadByte(key, "AutoWB", bAutoWB);
        LoadByte(key, "RawOutput", bRawOutput);
        LoadByte(key, "HighSpeed", bHighSpeed);
        LoadByte(key, "HPC", bHPC);
        LoadByte(key, "HardwareBin", bHardwareBin);
        // A class that cannot bin in hardware drops a flag saved by another model of this key.
        if (!CapFlag(kCapHardwareBin) && !bSavedHardwareBin) bHardwareBin = false;
        LoadByte(key, "CutDark", bCutDark);
        LoadByte(key, "DebugPrint", bDebugLog);
        // A saved log switch turns logging on for the process; it never turns it off.
        if (!orq::LogIsEnabled()) orq::LogSetEnabled(bDebugLog);

        SettingValue path;
        if (key.Query("BMPPATH", path) && path.data.size() <= kDarkPathBytes) {
            // A camera without a dark frame saves an empty path: a value of no bytes at all.
            const char *text = reinterpret_cast<const char *>(path.data.data());
            const size_t n = path.data.empty() ? 0 : strnlen(text, path.data.size());
            if (n > 0) std::memcpy(szDarkPath, text, n);
            std::memset(szDarkPath + n, 0, sizeof szDarkPath - n);
        }
        key.Close();
        LogPrintID("CCameraBase::LoadSetting", "LoadSetting\n");
    }

    if (bCutDark) {
        // The dark frame covers the full sensor; the region follows it until the driver sets one.
        iWidth = iMaxWidth;
        iHeight = iMaxHeight;
        iBin = 1;
        LoadBMPFromFile(szDarkPath);
    }
}

void CCameraBase::SaveSetting() {
    BuildRegKeyName();
    SettingsKey key;
    if (!key.Create(szRegKeyName)) return;
    // The exposure asked for: a camera mode that makes less is not the next session's.
    key.SetDWord("Exposure", static_cast<uint32_t>(ExposureAsked()));
    SaveDWord(key, "Gain", iGain);
    SaveDWord(key, "Brightness", iOffset);
    SaveDWord(key, "Fclk", iCMOSClk);
    // One percentage per host type: the USB 3 one is what OpenCamera starts from on a USB 3 host.
    SaveDWord(key, bUSB3Host ? "FPSPercentageUSB3" : "FPSPercentageUSB2", iBandwidthPerc);
    key.SetDWord("CoolPowerPctg", static_cast<uint32_t>(static_cast<int32_t>(fCoolerPower.load())));
    SaveDWord(key, "TargetTemp", iTargetTemp);
    SaveDWord(key, "OverCLKPerc", iOverclock);
    SaveDWord(key, "Pattern", iPattern);
    SaveByte(key, "AutoBL", bAutoBL);
    SaveByte(key, "OO", byOO);
    SaveByte(key, "EE", byEE);
    SaveByte(key, "OE", byOE);
    SaveByte(key, "EO", byEO);
    SaveByte(key, "DebugPrint", bDebugLog);
    SaveDWord(key, "AutoGainMax", iAutoGainMax);
    SaveDWord(key, "AutoExpMaxMs", iAutoExpMaxMs);
    SaveDWord(key, "DestBrightness", iTargetBrightness);
    SaveByte(key, "FlipRow", bFlipRow);
    SaveByte(key, "FlipColumn", bFlipColumn);
    SaveDWord(key, "WB_Red", iWB_R);
    SaveDWord(key, "WB_Blue", iWB_B);
    SaveByte(key, "AutoExp", bAutoExp);
    SaveByte(key, "AutoGain", bAutoGain);
    SaveByte(key, "AutoFPS", bAutoBandwidth);
    SaveByte(key, "RawOutput", bRawOutput);
    SaveByte(key, "HighSpeed", bHighSpeed);
    SaveByte(key, "AutoWB", bAutoWB);
    SaveByte(key, "HPC", bHPC);
    SaveByte(key, "HardwareBin", bHardwareBin);
    SaveByte(key, "CutDark", bCutDark);
    {
        std::lock_guard full(csDarkFull);  // ORQEnableDarkSubtract may be writing the path
        key.SetBinary("BMPPATH", szDarkPath, strnlen(szDarkPath, kDarkPathBytes));
    }
    key.Close();
    LogPrintID("CCameraBase::SaveSetting", "save REG\n");
}
