// Helpers the trigger-design drivers share.
#include "sdk/models/trigger/TriggerShared.h"

#include <algorithm>
#include <climits>

namespace orq::trigger {

namespace {

// Register 0 is the one whose bit 4 the stream steps in TriggerCapture.cpp set and clear.
constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10;

}  // namespace

bool RegionAllowed(const CCameraBase &cam, int width, int height, int bin, int imgType) {
    return cam.RegionFits(width, height, bin, imgType, false);
}

void CentreWindow(CCameraBase &cam) {
    // iWidth and iHeight count binned pixels, so they are scaled back to sensor pixels first: 960
    // columns at bin 2 on a 1936-wide sensor cover 1920 and start at 8. A window larger than the
    // sensor would give a negative start, so the size must have been checked before.
    const int64_t sw = int64_t{cam.iWidth} * cam.iBin, sh = int64_t{cam.iHeight} * cam.iBin;
    cam.iStartX = static_cast<int32_t>((cam.iMaxWidth - sw) / 2);
    cam.iStartY = static_cast<int32_t>((cam.iMaxHeight - sh) / 2);
}

uint32_t UnbinnedFrameBytes(const CCameraBase &cam) {
    const int64_t bin = cam.iBin;
    // The product is formed in 64 bits so that it cannot wrap before the clamp; a negative size
    // ends as 0.
    const int64_t bytes = int64_t{cam.iWidth} * cam.iHeight * bin * bin * (cam.b16Bit ? 2 : 1);
    return static_cast<uint32_t>(std::clamp<int64_t>(bytes, 0, INT32_MAX));
}

int32_t StoreBandwidth(CCameraBase &cam, int percent, bool autoBandwidth) {
    const int32_t v = std::clamp(percent, 40, 100);
    // Only the change from off to on picks the host's rate. While automatic mode stays on, the
    // percentage passed in is stored, so the old flag must be read before it is overwritten below.
    if (autoBandwidth && !cam.bAutoBandwidth)
        cam.iBandwidthPerc = cam.bUSB3Host ? 100 : 80;
    else
        cam.iBandwidthPerc = v;
    cam.bAutoBandwidth = autoBandwidth;
    // This can differ from what was stored: switching automatic on with 50 on USB 3 stores 100 and
    // answers 50.
    return v;
}

void CalcMaxFpsDDR(CCameraBase &cam, float sensorFps, const char *label) {
    const int64_t w = int64_t{cam.iWidth} * cam.iBin, h = int64_t{cam.iHeight} * cam.iBin;
    const int32_t k = cam.b16Bit ? 2 : 1;
    const float frameBytes = static_cast<float>(k * w * h);
    if (cam.bDDR) {
        const int64_t r = int64_t{cam.iBandwidthPerc} * (cam.bUSB3Host ? kK49Usb3Rate : kK49Usb2Rate);
        // In millions of bytes per second: 100 percent on USB 3 gives 390.906, which carries about
        // 184 frames of 1936 x 1096 at 8 bits, or 92 at 16.
        const float link = static_cast<float>(r) * 10.0f / 1000.0f / 1000.0f;
        const float linkFps = link * 1000.0f * 1000.0f / static_cast<float>(k) / static_cast<float>(h) /
                              static_cast<float>(w);
        cam.fMaxFPS = std::min(linkFps, sensorFps);
        cam.fDataRate = std::min(link, frameBytes * sensorFps / 1000.0f / 1000.0f);
    } else {
        // Read once, so the zero test and the division see the same value. It is in microseconds:
        // 20000 gives 50 fps, and 0 gives no rate at all.
        const int32_t frameTime = cam.iFrameTime;
        const float fps = frameTime > 0 ? static_cast<float>(1000000.0 / frameTime) : 0.0f;
        cam.fMaxFPS = fps;
        cam.fDataRate = frameBytes * fps / 1000.0f / 1000.0f;
    }
    cam.LogPrintID(label, "calc fps: clk:%d data:%2.1f fps:%2.1f framelen:%dms  pkg:%d \n", cam.iCMOSClk.load(),
                   static_cast<double>(cam.fDataRate.load()), static_cast<double>(cam.fMaxFPS.load()),
                   cam.iFrameTime.load() / 1000, static_cast<int>(cam.iPkg.load()));
}

capture::CaptureDesign FpgaLongExposureDesign(const BoardStream &stream, capture::Sequence longOpen,
                                              capture::Sequence longClose) {
    capture::CaptureDesign d;
    d.firstFrameAfterLongModeLeftOut = true;
    d.logWithId = false;
    d.stopAtStart = stream.stopAtStart;
    d.startStream = stream.startStream;
    d.stopAtEnd = stream.stopAtEnd;
    capture::LongExposureDesign &le = d.longExposure;
    le.open = longOpen;
    le.close = longClose;
    le.waitLine = true;
    le.minMs = 0;
    le.preStopMs = 0;
    return d;
}

capture::TriggerDesign TriggerDesignOf(const BoardStream &stream) {
    capture::TriggerDesign d;
    d.stopAtStart = stream.stopAtStart;
    d.startStream = stream.startStream;
    d.stopAtEnd = stream.stopAtEnd;
    return d;
}

bool FinishRegion(CCameraBase &cam, int bin, int imgType, int32_t clockKHz, const std::function<void()> &writeWindow) {
    // The bin must be stored before CentreWindow, which multiplies by it.
    cam.iBin = bin;
    cam.iImgType = imgType;
    CentreWindow(cam);
    cam.SetStartPos(cam.iStartX, cam.iStartY);
    writeWindow();
    if (cam.IsOpen()) cam.iCMOSClk = clockKHz;
    cam.SetFPSPerc(cam.iBandwidthPerc, cam.bAutoBandwidth);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
    return true;
}

void EnableFrameOutput(CCameraBase &cam) {
    cam.SetFPGARegBit(kFpgaCtrl, 5, true);
    cam.SetFPGARegBit(kFpgaCtrl, 4, true);
    cam.SetFPGARegBit(kFpgaMode, 6, !cam.bDDR);
    // The mask covers bits 0 and 4 alone, so bit 6 keeps what the line above wrote.
    cam.ModifyFPGAReg(kFpgaMode, 0x11, 0x01);
}

void WriteStoredSettings(CCameraBase &cam, int32_t clockKHz) {
    cam.SetGamma(cam.iGamma);
    cam.SetWhiteBalance(cam.iWB_R, cam.iWB_B, cam.bAutoWB);
    cam.SetPatternAdjust(cam.iPattern);
    cam.SetBrightness(cam.iOffset);
    // StoreBandwidth leaves the percentage alone when automatic is already on, so the full share
    // is put in here.
    if (cam.bAutoBandwidth) cam.iBandwidthPerc = cam.bUSB3Host ? 100 : 80;
    cam.iCMOSClk = clockKHz;
    cam.SetFPSPerc(cam.iBandwidthPerc, cam.bAutoBandwidth);
    cam.SetGain(cam.iGain, cam.bAutoGain);
    cam.SetExp(cam.ExposureAsked(), cam.bAutoExp);
}

}  // namespace orq::trigger
