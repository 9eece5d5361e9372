/*
 * Turns the constants of one driver class into the starting state of its camera object. Most
 * fields are plain copies; the bin list, capability flags and exposure limits are worked out on
 * the way. Capability flags and the longest automatic exposure build on what the object already
 * holds, so its own defaults must be set before the call.
 */
#include "sdk/core/ModelSetup.h"

#include <algorithm>

#include "sdk/core/CCameraCool.h"
#include "sdk/core/ProductIds.h"

namespace orq {

void ApplyModelSetup(CCameraBase &cam, const ModelSetup &s) {
    cam.szModelName = s.modelName;
    cam.szShortName = s.shortName;
    cam.iVID = kVendorID;
    cam.iPID = ProductIdOfClass(s.className);

    cam.iMaxWidth = s.iMaxWidth;
    cam.iMaxHeight = s.iMaxHeight;
    cam.iWidth = s.iMaxWidth;
    cam.iHeight = s.iMaxHeight;
    cam.dPixelSize = s.dPixelSize;
    cam.iADCBits = s.iADCBits;
    cam.iBayerPattern = s.iBayerPattern;
    cam.bUSB3Camera = s.bUSB3;

    size_t n = 1;  // bin 1 is always first
    // Stops one slot short of the array so the closing 0 always fits; bins beyond that are
    // dropped. Bins 2 and 4 land in slots 1 and 2, with the 0 in slot 3.
    for (uint8_t b : s.bins)
        if (n + 1 < std::size(cam.byBins)) cam.byBins[n++] = b;
    cam.byBins[n] = 0;

    const uint64_t caps = s.caps | (s.bColour ? kColourCaps : 0);
    for (int flag = 0; flag < kCapFlagCount; ++flag)
        if (caps & (uint64_t{1} << flag)) cam.bCapFlags[flag] = 1;
    // Clears the colour flag even if caps or an earlier default set it.
    if (!s.bColour) cam.bCapFlags[kCapColor] = 0;

    cam.iGain = s.iGainDefault;
    cam.iGainDefault = s.iGainDefault;
    cam.iGainMin = s.iGainMin;
    cam.iGainMax = s.iGainMax;
    cam.lExpTime = 10000;
    cam.iExpDefault = 10000;
    cam.iExpMin = static_cast<int32_t>(s.expMinUs);
    // The 32-bit field saturates at 2147483647 µs, while lMaxExp below is given the uncut limit.
    cam.iExpMax = static_cast<int32_t>(std::min<int64_t>(s.expMaxUs, INT32_MAX));
    cam.lMaxExp = s.expMaxUs;
    cam.iGamma = 50;
    cam.iGammaDefault = 50;
    cam.iGammaMin = 1;
    cam.iGammaMax = 100;
    cam.iOffset = s.iOffsetDefault;
    cam.iOffsetDefault = s.iOffsetDefault;
    cam.iOffsetMin = s.iOffsetMin;
    cam.iOffsetMax = s.iOffsetMax;
    cam.iBandwidthMin = s.iBandwidthMin;
    cam.iBandwidthMax = s.iBandwidthMax;
    cam.iBandwidthCtrlMin = s.iBandwidthMin;
    cam.iBandwidthCtrlMax = s.iBandwidthMax;
    if (s.bColour) {
        cam.iWB_R = s.iWBR;
        cam.iWB_B = s.iWBB;
        cam.iWBRDefault = s.iWBR;
        cam.iWBBDefault = s.iWBB;
        cam.iWBMin = 1;
        cam.iWBMax = 99;
    }

    cam.fElecPerADU = s.fElecPerADU;
    cam.iLowGain = s.iLowGain;
    cam.iOffsetLowGain = s.iOffsetLowGain;
    cam.iUnityGain = s.iUnityGain;
    cam.iOffsetUnityGain = s.iOffsetUnityGain;
    cam.iHighGain = s.iHighGain;
    cam.iOffsetHighGain = s.iOffsetHighGain;
    cam.iAutoGainMax = s.iAutoGainMax;
    // Only ever lowers the existing limit: 2000000000 µs caps it at 2000000 ms.
    cam.iAutoExpMaxMs = std::min<int64_t>(cam.iAutoExpMaxMs, s.expMaxUs / 1000);
    cam.iHeaterType = s.iHeaterType;
    cam.filledIn = s.iHeaterType > 1 ? WithFilledIn(s.filledIn, CCameraCool::kHeaterEnableFilledIn) : s.filledIn;
}

}  // namespace orq
