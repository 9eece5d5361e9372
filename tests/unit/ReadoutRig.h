// A test camera with the buffers of the frame read-out set up by hand (work buffer, ring with its
// insert thread, gamma table, hot-pixel maps), and frames fed into its ring as a capture thread
// would, so GetImage and the dark and hot-pixel steps run without a capture thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CirBuf.h"
#include "support/TestCamera.h"

namespace orq::test {

template <class Camera = TestCamera>
struct BasicReadoutRig {
    explicit BasicReadoutRig(TestCamera::Options opt = {}) : cam(opt) {
        const size_t pixels = size_t(opt.width) * size_t(opt.height);
        cam.pImgBuf.reset(new uint8_t[pixels * 2]());
        cam.pCirBuf = std::make_unique<CirBuf>(static_cast<uint32_t>(pixels * 2), 2);
        cam.pCirBuf->StartInsertThread();
        cam.pGamma16.reset(new uint16_t[65536]);
        for (int i = 0; i < 65536; ++i) cam.pGamma16[i] = static_cast<uint16_t>(i);
        for (int i = 0; i < 256; ++i) cam.byGamma8[i] = static_cast<uint8_t>(i);
        cam.AllocHPCMaps();
    }

    // Region as a driver's SetResolution leaves it (no checks: tests set what they need), published
    // to the frame reads and taken by the frames fed from now on, as a capture started anew takes it.
    void Region(int width, int height, int bin, int imgType, bool raw = true) {
        cam.iWidth = width;
        cam.iHeight = height;
        cam.iBin = bin;
        cam.iImgType = imgType;
        cam.b16Bit = imgType == kImg16Bit;
        cam.bRawOutput = raw;
        cam.PublishFormat(false);
        cam.pCirBuf->BeginCapture(cam.pCirBuf->CaptureKind(), cam.Published().count);
    }

    // A mapped dark frame of one value over width x height, subtraction on, as a load and its
    // mapping would leave them.
    void FlatDark(uint8_t value, int mean, int width, int height) {
        const size_t sensor = size_t(cam.iMaxWidth) * cam.iMaxHeight;
        cam.pDarkROI.reset(new uint8_t[sensor]);
        std::memset(cam.pDarkROI.get(), value, sensor);
        cam.iDarkWidth = width;
        cam.iDarkHeight = height;
        cam.iDarkMean = mean;
        cam.bCutDark = true;
    }

    // Puts the camera's markers into the frame (head marker and counter at the start, counter and
    // tail marker at the end), inserts it and waits until the ring has copied it.
    void Feed(std::vector<uint8_t> frame) {
        ASSERT_GE(frame.size(), 8u);
        const uint32_t words = static_cast<uint32_t>(frame.size() / 2);
        auto put = [&](uint32_t word, uint16_t v) { std::memcpy(&frame[2 * word], &v, 2); };
        ++counter_;
        put(0, CirBuf::kHeadMark);
        put(1, counter_);
        put(words - 2, counter_);
        put(words - 1, CirBuf::kTailMark);
        ASSERT_EQ(cam.pCirBuf->InsertBuff(frame.data(), static_cast<uint32_t>(frame.size()), CirBuf::kHeadMark, 0,
                                          CirBuf::kTailMark, words - 1, 1, words - 2),
                  CirBuf::kInsertAccepted);
        for (int i = 0; i < 2000 && cam.pCirBuf->InsertPending(); ++i) platform::SleepMs(1);
        ASSERT_FALSE(cam.pCirBuf->InsertPending());
    }

    Camera cam;

private:
    uint16_t counter_ = 0;
};
using ReadoutRig = BasicReadoutRig<>;

// A camera ID bound to a device path and holding a camera object, for the exports, while it lives.
class BoundCamera {
public:
    // The frame reads take the camera's region as it is now.
    BoundCamera(int32_t id, CCameraBase *camera) : id_(id) {
        api::BindIDPath(id, "/test/readout/bound-device");
        camera->PublishFormat(false);
        api::CameraObjects[id].store(camera);
    }
    ~BoundCamera() {
        api::CameraObjects[id_].store(nullptr);
        api::UnbindID(id_);
    }
    BoundCamera(const BoundCamera &) = delete;
    BoundCamera &operator=(const BoundCamera &) = delete;

private:
    int32_t id_;
};

// A frame of 16-bit samples as bytes, little-endian.
inline std::vector<uint8_t> Bytes16(const std::vector<uint16_t> &samples) {
    std::vector<uint8_t> out(samples.size() * 2);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

inline std::vector<uint16_t> Samples16(const uint8_t *bytes, size_t count) {
    std::vector<uint16_t> out(count);
    std::memcpy(out.data(), bytes, count * 2);
    return out;
}

}  // namespace orq::test
