// The capture design of the colour 12-bit cameras with the timed long exposure: the FX3 stream
// steps, the exposure timed through FPGA registers 11 and 25, the DDR reload through register 24.
// Per family: whether the long-exposure bits of FPGA register 0 are set before every long pass,
// the pre-stop of a one-second exposure, and the frame size on the pipe. The loop is the shared
// capture engine's.
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/colour12/Colour12Camera.h"

namespace orq::colour12 {

namespace {

using capture::Step;

// Long-exposure mode: FPGA register 0 bits 6 and 7, bit 6 first.
constexpr Step kLongModeBits[] = {{Step::SetBit, 0, 6}, {Step::SetBit, 0, 7}};

// Exposures longer than a second stop this long before their end; the 200 ms close follows.
constexpr uint32_t kLongPreStopMs = 225;

capture::CaptureDesign DesignFor(const Colour12Family *f) {
    capture::CaptureDesign d;
    d.stopAtStart = capture::kFx3StopAtStart;
    d.stopAtEnd = capture::kFx3StopAtEnd;
    d.startStream = capture::kFx3StartStream;
    d.longExposure.open = capture::kFx3LongOpen;
    d.longExposure.during = capture::kFx3LongDuring;
    d.longExposure.close = capture::kFx3LongClose;
    d.longExposure.preStopMs = kLongPreStopMs;
    if (f) {
        if (f->bLongBitsEveryPass) d.longExposure.everyPass = kLongModeBits;
        d.longExposure.shortPreStopMs = static_cast<int32_t>(f->iShortPreStopMs);
    }
    return d;
}

class Colour12Policy final : public capture::CapturePolicy {
public:
    Colour12Policy(const capture::CaptureDesign &d, const Colour12Family *f) : CapturePolicy(d), family_(f) {}

    uint32_t FrameBytes(CCameraBase &cam) const override {
        int64_t bytes;
        if (family_ && family_->bFrameBytesFromRegion) {
            // The camera never bins: the region times the bin, at the output depth.
            const int64_t bin = cam.iBin;
            bytes = int64_t{cam.iWidth} * bin * cam.iHeight * bin * (cam.b16Bit ? 2 : 1);
        } else {
            bytes = cam.GetFrameBytes();
        }
        return bytes > 0 && bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
    }

private:
    const Colour12Family *family_;
};

}  // namespace

void Colour12WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const Colour12State *state = StateOf(cam);
    const Colour12Family *family = state ? &state->family : nullptr;
    const capture::CaptureDesign design = DesignFor(family);
    const Colour12Policy policy(design, family);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::colour12
