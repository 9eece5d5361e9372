/*
 * A driver that needs no hardware: its setters store what they are asked for in the base class's
 * fields and report success, with only the resolution checked, so a test can read back what was
 * passed down. The constructor fills in the model's limits and capability flags, InitCamera
 * allocates the buffers, and GetImage reads frames from the ring. The thread bodies just sleep and
 * set status values; they put no frames in the ring.
 */
#include "tests/support/TestCamera.h"

#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"

namespace orq::test {

TestCamera::TestCamera(const Options &opt) {
    CreateDevice();
    szModelName = "QVX Test Camera";
    szShortName = "Test Camera";
    iMaxWidth = opt.width;
    iMaxHeight = opt.height;
    iWidth = opt.width;
    iHeight = opt.height;
    iPID = opt.pid;
    iVID = kVendorID;
    dPixelSize = 2.9;
    iADCBits = 12;
    bUSB3Camera = true;
    byBins[1] = 2;
    for (int f : {kCapGain, kCapExposure, kCapOffset, kCapBandwidth, kCapRAW8, kCapRAW16, kCapTemperature})
        bCapFlags[f] = 1;
    if (opt.color)
        for (int f : {kCapWBRed, kCapWBBlue, kCapRGB24, kCapY8, kCapColor}) bCapFlags[f] = 1;
    iGainMax = 600;
    iExpMin = 32;
    iExpMax = 2000000000;
    iExpDefault = 10000;
    iGammaMin = 1;
    iGammaMax = 100;
    iGammaDefault = 50;
    iWBMin = 1;
    iWBMax = 99;
    iWBRDefault = 55;
    iWBBDefault = 75;
    iOffsetMax = 300;
    iBandwidthCtrlMin = 40;
    iBandwidthCtrlMax = 100;
    lExpTime = 10000;
    iGamma = 50;
    iBandwidthPercUSB3 = 100;
    if (opt.hardwareBin) {
        bCapFlags[kCapHardwareBin] = 1;
        iPatternMax = 10;
    }
    WorkingThr.SetFunc(&TestCamera::WorkingFunc);
    TriggerThr.SetFunc(&TestCamera::TriggerFunc);
    // Comes last so that the defaults assigned above cannot overwrite what it loads.
    if (opt.loadSettings) LoadSetting();
}

TestCamera::~TestCamera() = default;

bool TestCamera::InitCamera() {
    ++initCount;
    AllocImageBuffers();
    SetGamma(iGamma);
    return true;
}

bool TestCamera::SetResolution(int width, int height, int bin, int imgType) {
    // Width and height are in binned pixels, so they are scaled back to sensor pixels: on a
    // 64-wide model at bin 2, 32 passes and 33 (66) is refused. The 64-bit product cannot
    // overflow, and a refusal leaves the old format untouched.
    if (width <= 0 || height <= 0 || bin < 1 || int64_t{width} * bin > iMaxWidth || int64_t{height} * bin > iMaxHeight)
        return false;
    iWidth = width;
    iHeight = height;
    iBin = bin;
    iImgType = imgType;
    b16Bit = imgType == kImg16Bit;
    return true;
}

bool TestCamera::SetStartPos(int x, int y) {
    iStartX = x;
    iStartY = y;
    return true;
}

bool TestCamera::SetGain(int gain, bool autoGain) {
    iGain = gain;
    bAutoGain = autoGain;
    return true;
}

bool TestCamera::SetWhiteBalance(int red, int blue, bool autoWB) {
    iWB_R = red;
    iWB_B = blue;
    bAutoWB = autoWB;
    return true;
}

bool TestCamera::SetExp(uint64_t us, bool autoExp) {
    ++setExpCount;
    lExpTime = us;
    bAutoExp = autoExp;
    return true;
}

bool TestCamera::GetImage(uint8_t *buf, int bytes, int waitMs) {
    if (!pCirBuf || !buf || bytes <= 0) return false;
    if (processReads)
        return CapFlag(kCapColor) ? GetImageColor(buf, bytes, waitMs) : GetImageMono(buf, bytes, waitMs);
    return pCirBuf->ReadBuff(buf, static_cast<uint32_t>(bytes), waitMs);
}

void TestCamera::WorkingFunc(std::atomic<bool> *running, void *arg) {
    // Goes through CCameraBase first because a void pointer must be cast back to the type it was
    // made from before the downcast.
    auto *cam = static_cast<TestCamera *>(static_cast<CCameraBase *>(arg));
    if (cam->bSnap) {
        while (cam->holdSnap && running->load()) platform::SleepMs(1);
        // A held snap that is stopped also arrives here, so it reports success too.
        cam->iSnapStatus = EXP_SUCCESS;
        cam->iExpStatus = EXP_SUCCESS;
        return;
    }
    while (running->load()) platform::SleepMs(1);
    cam->iExpStatus = cam->iSnapStatus.load();
}

void TestCamera::TriggerFunc(std::atomic<bool> *running, void *arg) {
    // Counted before the loop, so a test sees the start while the thread is still running.
    ++static_cast<TestCamera *>(static_cast<CCameraBase *>(arg))->triggerStarts;
    WorkingFunc(running, arg);
}

CameraRig::CameraRig(TestCamera::Options opt) {
    device = bus.Attach(kDefaultClass, CameraIdentity(opt.pid, "usb-rig"));
    camera = std::make_unique<TestCamera>(opt);
}

}  // namespace orq::test
