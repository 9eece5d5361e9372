#include "sdk/models/direct/DirectSetup.h"

#include <algorithm>

#include "sdk/api/ProductIds.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"

namespace orq::direct {

namespace {
constexpr int32_t kBandwidthMin = 40, kBandwidthMax = 100;
}

void ApplyConstants(CCameraBase &cam, const DirectConstants &c) {
    cam.szModelName = c.modelName;
    cam.szShortName = c.shortName;
    cam.iMaxWidth = cam.iWidth = c.width;
    cam.iMaxHeight = cam.iHeight = c.height;
    cam.dPixelSize = c.pixelSize;
    cam.iADCBits = 12;
    cam.iBayerPattern = c.bayer;
    std::fill(std::begin(cam.byBins), std::end(cam.byBins), uint8_t{0});
    std::copy_n(c.bins.begin(), std::min<size_t>(c.bins.size(), std::size(cam.byBins) - 1), cam.byBins);
    cam.bUSB3Camera = true;
    for (int flag : c.caps) cam.bCapFlags[flag] = 1;

    cam.iGainMin = 0;
    cam.iGainMax = c.gainMax;
    cam.iGain = cam.iGainDefault = c.gainDefault;
    cam.iAutoGainMax = c.autoGainMax;
    cam.iExpMin = static_cast<int32_t>(c.expMin);
    cam.iExpMax = static_cast<int32_t>(std::min<int64_t>(c.expMax, INT32_MAX));
    cam.iExpDefault = static_cast<int32_t>(c.expDefault);
    cam.lExpTime = static_cast<uint64_t>(c.expDefault);
    cam.lMaxExp = c.expMax;
    cam.iAutoExpMaxMs = std::min<int32_t>(cam.iAutoExpMaxMs, c.autoExpMaxMs);
    cam.iGammaMin = 1;
    cam.iGammaMax = 100;
    cam.iGamma = cam.iGammaDefault = 50;
    if (c.wbRed > 0) {
        cam.iWBMin = 1;
        cam.iWBMax = 99;
        cam.iWB_R = cam.iWBRDefault = c.wbRed;
        cam.iWB_B = cam.iWBBDefault = c.wbBlue;
    }
    cam.iOffsetMin = 0;
    cam.iOffsetMax = c.offsetMax;
    cam.iOffset = cam.iOffsetDefault = c.offsetDefault;
    cam.iBandwidthMin = cam.iBandwidthCtrlMin = kBandwidthMin;
    cam.iBandwidthMax = cam.iBandwidthCtrlMax = kBandwidthMax;
    if (c.elecPerADU > 0.0f) {
        cam.fElecPerADU = c.elecPerADU;
        cam.iLowGain = 0;
        cam.iOffsetLowGain = c.offsetLowGain;
        cam.iUnityGain = GainFactorToGain(c.elecPerADU);
        cam.iOffsetUnityGain = c.offsetUnityGain;
        cam.iHighGain = c.highGain;
        cam.iOffsetHighGain = c.offsetHighGain;
    }
    cam.iVID = kVendorID;
    cam.iPID = ProductIdOfClass(c.className);
}

void PlaceStart(CCameraBase &cam, int x, int y, int xAlign) {
    const int64_t spanY = int64_t{cam.iBin} * cam.iHeight, spanX = int64_t{cam.iBin} * cam.iWidth;
    x = std::max(x, 0) & ~(xAlign - 1);
    y = std::max(y, 0) & ~1;
    const int64_t sy = y + spanY > cam.iMaxHeight ? cam.iMaxHeight - spanY : y;
    const int64_t sx = x + spanX > cam.iMaxWidth ? cam.iMaxWidth - spanX : x;
    cam.iStartY = static_cast<int32_t>(std::max<int64_t>(sy, 0));
    cam.iStartX = static_cast<int32_t>(std::max<int64_t>(sx, 0));
    if (cam.bCutDark) cam.AdjustDarkBuff();
    if (cam.bHPC) cam.AdjustHPCTable();
}

bool WriteSensorBytes(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes) {
    bool ok = false;
    for (int i = 0; i < bytes; ++i)
        ok = cam.WriteSensorReg(static_cast<uint16_t>(firstReg + i), static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
    return ok;
}

bool WriteFpgaBytes(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes) {
    bool ok = false;
    for (int i = 0; i < bytes; ++i)
        ok = cam.WriteFPGAReg(static_cast<uint16_t>(firstReg + i), static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
    return ok;
}

}  // namespace orq::direct
