// A camera for the capture engine's tests: the test driver class opened on a simulated camera of
// its own, with capture buffers, a ring and a small design of the FX3 stream steps. It programs
// only what the simulated camera needs to frame and time its output (region, depth, long-exposure
// gate), so a test sees the engine's own behaviour.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/CaptureEngine.h"
#include "sim/SimBus.h"
#include "tests/support/TestCamera.h"
#include "support/TestTime.h"

namespace orq::test {

using capture::Step;

// The FX3 stream steps and long-exposure sequence, as the timed designs have them.
inline constexpr Step kTestStopAtStart[] = {{Step::Request, 0xAA}, {Step::SetBit, 0, 4}, {Step::Sensor, 0x3000, 1}};
inline constexpr Step kTestStopAtEnd[] = {{Step::SetBit, 0, 4}, {Step::Sensor, 0x3000, 1}, {Step::Request, 0xAA}};
inline constexpr Step kTestStartStream[] = {{Step::Request, 0xA9}, {Step::Sensor, 0x3004, 0}, {Step::Sensor, 0x3000, 0},
                                            {Step::Sleep, 30}, {Step::ClearBit, 0, 4}};
inline constexpr Step kTestLongOpen[] = {{Step::Sleep, 25}, {Step::SetBit, 11, 0}};
inline constexpr capture::TimedStep kTestLongDuring[] = {{60, {Step::SetBit, 25, 0}}, {80, {Step::SetBit, 11, 4}}};
inline constexpr Step kTestLongClose[] = {{Step::ClearBit, 25, 0}, {Step::Sleep, 100}, {Step::Sleep, 100},
                                          {Step::ClearBit, 11, 4}, {Step::ClearBit, 11, 0}};
inline constexpr Step kTestReload[] = {{Step::SetBit, 24, 0}};

// Milliseconds from the write that sets FPGA register 11 bit 0 (the long-exposure gate) to the next
// one that clears it; -1 when either is missing.
// When the trace's first opening of the exposure gate (FPGA register 11 bit 0) and the closing
// after it were written; found is clear when either is missing.
struct GateTimes {
    bool found = false;
    std::chrono::steady_clock::time_point open, close;
};
inline GateTimes GateTimesOf(const std::vector<sim::RegisterWrite> &trace) {
    const auto gate = [](const sim::RegisterWrite &w, bool on) {
        return w.space == sim::RegisterSpace::Fpga && w.reg == 11 && ((w.value & 1) != 0) == on;
    };
    const auto open = std::find_if(trace.begin(), trace.end(), [&](const auto &w) { return gate(w, true); });
    if (open == trace.end()) return {};
    const auto close = std::find_if(open, trace.end(), [&](const auto &w) { return gate(w, false); });
    if (close == trace.end()) return {};
    return {true, open->time, close->time};
}
inline long GateSpanMs(const std::vector<sim::RegisterWrite> &trace) {
    const GateTimes g = GateTimesOf(trace);
    if (!g.found) return -1;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(g.close - g.open).count());
}

// The capture design registered under name, or null.
inline const capture::CaptureDesign *DesignNamed(const char *name) {
    for (const capture::NamedDesign &d : capture::RegisteredDesigns())
        if (std::string(d.name) == name) return d.design;
    return nullptr;
}

inline capture::CaptureDesign TestDesign() {
    capture::CaptureDesign d;
    d.stopAtStart = kTestStopAtStart;
    d.stopAtEnd = kTestStopAtEnd;
    d.startStream = kTestStartStream;
    d.longExposure.open = kTestLongOpen;
    d.longExposure.during = kTestLongDuring;
    d.longExposure.close = kTestLongClose;
    d.longExposure.reload = kTestReload;
    d.longExposure.preStopMs = 225;
    d.busyDropLine = "Frame is dropped due to the busy buffer. Total dropped frames: %d\n";
    d.dropLine = "Total dropped frames: %d\n";
    return d;
}

// Frame bytes as the camera sends them: the region times the bin, one or two bytes per pixel.
class TestPolicy final : public capture::CapturePolicy {
public:
    explicit TestPolicy(const capture::CaptureDesign &d) : CapturePolicy(d) {}
    uint32_t FrameBytes(CCameraBase &cam) const override {
        if (frameBytesOverride) return frameBytesOverride;
        return static_cast<uint32_t>(int64_t{cam.iWidth} * cam.iBin * cam.iHeight * cam.iBin * (cam.b16Bit ? 2 : 1));
    }
    // Runs the test's step, once armed, at the point of a pass after the engine first looked at
    // the camera's mode. The step is looked at only once armed: the test sets it before it arms.
    int32_t FramePeriodUs(capture::CaptureContext &ctx) const override {
        if (armed.exchange(false) && duringPass) duringPass(ctx);
        return CapturePolicy::FramePeriodUs(ctx);
    }
    uint32_t frameBytesOverride = 0;
    std::function<void(capture::CaptureContext &)> duringPass;
    mutable std::atomic<bool> armed{false};
};

class EngineCamera : public TestCamera {
public:
    static constexpr uint32_t kPeriodUs = 10000;  // the simulated camera's frame period

    explicit EngineCamera(const Options &opt) : TestCamera(opt), policy(design) {
        bDDR = true;
        iFrameTime = static_cast<int32_t>(kPeriodUs);
        iBandwidthPerc = 80;
        WorkingThr.SetFunc(&EngineCamera::Body);
    }
    ~EngineCamera() override {
        WorkingThr.Stop();
        SetGainExpThr.Stop();
        if (pCirBuf) pCirBuf->StopInstBufThr();
    }

    // Opens the device and sets up buffers and ring for the full sensor.
    bool Open() {
        const uint16_t pids[] = {static_cast<uint16_t>(iPID)};
        if (!OpenInstance(kVendorID, pids, 1)) return false;
        const size_t bytes = static_cast<size_t>(iMaxWidth) * iMaxHeight * 2;
        pXferBuf1 = std::make_unique_for_overwrite<uint8_t[]>(bytes);
        pXferBuf2 = std::make_unique_for_overwrite<uint8_t[]>(bytes);
        pCirBuf = std::make_unique<CirBuf>(static_cast<uint32_t>(bytes));
        return pCirBuf->StartInsertThread() && SetResolution(iWidth, iHeight, 1, kImg8Bit);
    }

    bool SetResolution(int width, int height, int bin, int imgType) override {
        if (!TestCamera::SetResolution(width, height, bin, imgType)) return false;
        SetFPGAWidth(static_cast<uint32_t>(width * bin));
        SetFPGAHeight(static_cast<uint32_t>(height * bin));
        SetFPGARegBit(10, 4, b16Bit);
        return true;
    }
    bool SetExp(uint64_t us, bool autoExp) override {
        const bool longExp = us >= 1000000;
        // The mode bits and flag change together under the device lock, as the families do it.
        std::lock_guard<platform::RecursiveLock> lk(DeviceLock());
        if (longExp != bLongExpMode) {
            SetFPGARegBit(0, 6, longExp);
            SetFPGARegBit(0, 7, longExp);
            bLongExpMode = longExp;
        }
        return TestCamera::SetExp(us, autoExp);
    }
    bool SetFPSPerc(int percent, bool autoBandwidth) override {
        fpsCalls.push_back(percent);
        iBandwidthPerc = percent;
        bAutoBandwidth = autoBandwidth;
        return true;
    }

    // As StartCapture does it: statuses to working, then the capture thread.
    bool Start(bool snap) {
        iExpStatus = EXP_WORKING;
        iSnapStatus = EXP_WORKING;
        bSnap = snap;
        return WorkingThr.Start(this);
    }
    void Stop() { WorkingThr.Stop(); }
    // Waits (bounded) for a capture thread that ends by itself.
    bool WaitEnded(uint32_t ms) {
        return orq::test::WaitUntil([&] { return !WorkingThr.IsRunningOrBusy(); }, ms, 2);
    }
    bool ReadFrame(std::vector<uint8_t> &out, uint32_t waitMs = 2000) {
        out.resize(FrameBytes());
        return pCirBuf->ReadBuff(out.data(), static_cast<uint32_t>(out.size()), static_cast<int32_t>(orq::test::Deadline(waitMs)));
    }
    uint32_t FrameBytes() { return policy.FrameBytes(*this); }

    static void Body(std::atomic<bool> *running, void *arg) {
        auto *cam = static_cast<EngineCamera *>(arg);
        capture::RunCapture(*cam, running, cam->policy);
    }

    capture::CaptureDesign design = TestDesign();
    TestPolicy policy;
    std::vector<int> fpsCalls;  // written by the capture thread; read after it has ended
};

// A simulated camera on a bus of its own and a camera of class Camera (an EngineCamera) for it,
// not yet opened.
template <class Camera>
struct SimCameraRig {
    explicit SimCameraRig(int width = 64, int height = 48, bool color = false) {
        sim::SimCameraConfig config;
        config.productId = kTestCameraPid;
        config.sensor = {width, height, color, 0};
        simCam = bus.Attach(std::move(config));
        simCam->SetFramePeriodUs(EngineCamera::kPeriodUs);
        TestCamera::Options opt;
        opt.width = width;
        opt.height = height;
        opt.color = color;
        cam = std::make_unique<Camera>(opt);
    }
    ~SimCameraRig() { cam.reset(); }

    sim::SimBus bus;
    std::shared_ptr<sim::SimCamera> simCam;
    std::unique_ptr<Camera> cam;
};

// The same with an engine camera opened on it.
struct EngineRig : SimCameraRig<EngineCamera> {
    explicit EngineRig(int width = 64, int height = 48, bool color = false)
        : SimCameraRig(width, height, color), opened(cam->Open()) {}
    bool opened = false;
};

// Whether every sample of a raw 8- or 16-bit frame but the four marker words follows the test
// pattern of the given frame counter, for a frame whose first pixel is sensor (x0, y0).
inline ::testing::AssertionResult MatchesPattern(const std::vector<uint8_t> &frame, int width, int height, bool is16,
                                                 uint32_t counter, int x0 = 0, int y0 = 0) {
    const size_t words = frame.size() / 2;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const size_t p = static_cast<size_t>(r) * width + c;
            const uint32_t row = static_cast<uint32_t>(y0 + r), col = static_cast<uint32_t>(x0 + c);
            if (is16) {
                if (p <= 1 || p >= words - 2) continue;
                const uint16_t got = static_cast<uint16_t>(frame[2 * p] | frame[2 * p + 1] << 8);
                if (got != sim::PatternValue16(row, col, counter))
                    return ::testing::AssertionFailure() << "16-bit sample at (" << r << ", " << c << ") is " << got;
            } else {
                if (p <= 3 || p >= frame.size() - 4) continue;
                if (frame[p] != sim::PatternValue8(row, col, counter))
                    return ::testing::AssertionFailure() << "sample at (" << r << ", " << c << ") is " << int(frame[p]);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The frame counter a raw frame carries in word 1.
inline uint16_t FrameCounterOf(const std::vector<uint8_t> &frame) {
    return static_cast<uint16_t>(frame[2] | frame[3] << 8);
}

}  // namespace orq::test
