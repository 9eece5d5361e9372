// A simulated camera of one driver class on a bus of its own, opened and initialised through the
// exported functions, with the user folders (and so the saved settings) of its own; for the
// end-to-end tests of any driver family.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "tests/unit/LateFrames.h"
#include "tests/unit/SimRig.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/PatternImage.h"

namespace orq::test {

inline uint32_t Now() { return platform::GetTickCount32(); }

// How an API rig sets its simulated camera up before the camera is opened.
struct ApiSetup {
    void (*install)() = nullptr;                              // registers the family's simulator lookup first
    std::function<void(sim::SimCameraConfig &)> configure{};  // the camera's traits, before it is attached
    std::function<void(sim::SimCamera &)> prepare{};      // the attached camera (firmware, host, settings...)
    bool frameStamp = true;  // the pattern checks identify frames by their stamp
};

class ApiCameraRig : public SimRig {
public:
    // install: registers the family's simulator lookup first (null: none needed).
    // prepare: sets the simulated camera up before it is opened (firmware, host...).
    explicit ApiCameraRig(const char *className, void (*install)() = nullptr,
                          const std::function<void(sim::SimCamera &)> &prepare = {})
        : ApiCameraRig(ProductIdOfClass(className), ApiSetup{.install = install, .prepare = prepare}) {}
    // A camera of this product ID (a class may serve several).
    ApiCameraRig(uint16_t productId, const ApiSetup &setup) : SimRig(true) {
        if (setup.install) setup.install();
        pid = productId;
        const ProductEntry *entry = FindProduct(pid);
        if (entry) {
            sim::SimCameraConfig config = sim::ConfigFor(pid);
            if (setup.configure) setup.configure(config);
            sim = bus.Attach(config);
        }
        if (sim && setup.frameStamp) sim->SetFrameStamp(true);
        if (setup.prepare && sim) setup.prepare(*sim);
        const int32_t n = ORQGetNumOfConnectedCameras();
        for (int32_t i = 0; i < n; ++i) {
            ORQCameraInfo found{};
            if (ORQGetCameraProperty(&found, i) == Success && entry &&
                std::string(found.Name) == std::string(kMakerWord) + " " + entry->model) {
                info = found;
                id = found.CameraID;
                index = i;
            }
        }
        colour = info.IsColor != 0;
        bayer = info.BayerPattern;
        opened = id >= 0 && ORQOpenCamera(id) == Success && ORQInitCamera(id) == Success;
    }
    ~ApiCameraRig() {
        if (id >= 0) ORQCloseCamera(id);
    }

    // The control's value (and whether it is automatic).
    int32_t Control(ORQControlType type, int32_t *isAuto = nullptr) {
        int32_t v = 0, a = 0;
        ORQGetControlValue(id, type, &v, &a);
        if (isAuto) *isAuto = a;
        return v;
    }
    // Whether the camera offers a control, with its caps.
    bool Offers(ORQControlType type, ORQControlCaps *out = nullptr) {
        int32_t n = 0;
        ORQGetNumOfControls(id, &n);
        for (int32_t i = 0; i < n; ++i) {
            ORQControlCaps caps{};
            if (ORQGetControlCaps(id, i, &caps) == Success && caps.ControlType == type) {
                if (out) *out = caps;
                return true;
            }
        }
        return false;
    }
    int32_t ExpStatus() {
        int32_t s = -1;
        ORQGetExpStatus(id, &s);
        return s;
    }
    int32_t Dropped() {
        int32_t d = -1;
        ORQGetDroppedFrames(id, &d);
        return d;
    }
    // A width x height RAW8 region at bin 1 (or the bin given) with this exposure: the set-up most
    // captures start from.
    ::testing::AssertionResult Raw8Region(int32_t width, int32_t height, int32_t exposureUs, int32_t bin = 1) {
        if (ORQSetROIFormat(id, width, height, bin, RAW8) != Success)
            return ::testing::AssertionFailure() << "region " << width << " x " << height << " RAW8 refused";
        if (ORQSetControlValue(id, Exposure, exposureUs, 0) != Success)
            return ::testing::AssertionFailure() << "exposure " << exposureUs << " us refused";
        return ::testing::AssertionSuccess();
    }
    // Waits for a snap to end and answers its status.
    int32_t WaitSnap(uint32_t ms) {
        WaitUntil([&] { return ExpStatus() != EXP_WORKING; }, ms, 2);
        return ExpStatus();
    }
    // A snap of a 320 x 240 RAW8 region at this exposure while the next frames arrive with these
    // faults (in order, with their counts): answers the status it ended with (-1: it did not start).
    int32_t FaultedSnap(int32_t exposureUs, std::initializer_list<std::pair<sim::FrameFault, int>> faults,
                        uint32_t waitMs) {
        const ::testing::AssertionResult region = Raw8Region(320, 240, exposureUs);
        if (!region) {
            ADD_FAILURE() << region.message();
            return -1;
        }
        for (const auto &[fault, frames] : faults) sim->InjectFrameFault(fault, frames);
        if (ORQStartExposure(id, 0) != Success) {
            ADD_FAILURE() << "the snap did not start";
            return -1;
        }
        return WaitSnap(waitMs);
    }
    // Whether an image is the pipeline's image of a pattern frame with a counter from first to last.
    ::testing::AssertionResult IsFrameBetween(const Shot &s, const std::vector<uint8_t> &got, uint32_t first,
                                              uint32_t last) const {
        return IsPatternFrameBetween(*sim, colour, bayer, s, got, first, last);
    }

    ORQCameraInfo info{};  // as the enumeration reported it
    int32_t index = -1;    // in the enumeration
    int32_t id = -1;
    bool colour = false;
    int bayer = 0;
    bool opened = false;
};

// What a long exposure whose frame stays bad through the frame memory's three reloads logs.
inline void ExpectThreeReloadsThenTheCableMessage(const LogCapture &log) {
    EXPECT_EQ(log.CountContaining("Reload long exp data."), 3u);
    EXPECT_EQ(log.CountContaining("USB cable has an exception, reload failed!"), 1u);
}

// The gain presets the exported functions report: ORQGetLMHGainOffset's low, unity and high gain
// and ORQGetGainOffset's offsets at those gains (both also give the high gain or its offset).
struct ReportedPresets {
    int32_t lowGain, unityGain, highGain;
    int32_t lowOffset, unityOffset, highOffset;
};
inline void ExpectReportedPresets(int32_t id, const ReportedPresets &want) {
    int32_t lowOffset = -1, unityOffset = -1, highGain = -1, highOffset = -1;
    ASSERT_EQ(ORQGetGainOffset(id, &lowOffset, &unityOffset, &highGain, &highOffset), Success);
    EXPECT_EQ(lowOffset, want.lowOffset);
    EXPECT_EQ(unityOffset, want.unityOffset);
    EXPECT_EQ(highGain, want.highGain);
    EXPECT_EQ(highOffset, want.highOffset);
    int32_t low = -1, unity = -1, high = -1, offset = -1;
    ASSERT_EQ(ORQGetLMHGainOffset(id, &low, &unity, &high, &offset), Success);
    EXPECT_EQ(low, want.lowGain);
    EXPECT_EQ(unity, want.unityGain);
    EXPECT_EQ(high, want.highGain);
    EXPECT_EQ(offset, want.highOffset);
}

// The caps of every control the camera offers, in its order.
inline std::vector<ORQControlCaps> ControlCapsOf(int32_t id) {
    std::vector<ORQControlCaps> all;
    int32_t count = 0;
    EXPECT_EQ(ORQGetNumOfControls(id, &count), Success);
    for (int32_t i = 0; i < count; ++i) {
        ORQControlCaps caps{};
        EXPECT_EQ(ORQGetControlCaps(id, i, &caps), Success) << "control " << i;
        all.push_back(caps);
    }
    return all;
}

// The frame starts where ORQGetStartPos says (in output pixels of this bin), on the sensor's scale.
inline void ExpectFrameAtTheStart(ApiCameraRig &rig, int bin) {
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    EXPECT_EQ(fmt.originX, x * bin);
    EXPECT_EQ(fmt.originY, y * bin);
}

// When an FPGA register's bit changed: the writes of the register, with the bit's value after
// each, the first and every change kept.
struct BitChange {
    uint32_t ms;  // since the first write of register 11
    bool on;
};
inline std::vector<BitChange> FpgaBitChanges(const sim::SimCamera &camera, uint8_t reg, int bit) {
    std::vector<BitChange> v;
    std::chrono::steady_clock::time_point start{};
    bool last = false, first = true;
    for (const auto &w : camera.WriteTrace()) {
        if (w.space != sim::RegisterSpace::Fpga) continue;
        if (w.reg == 11 && start == std::chrono::steady_clock::time_point{}) start = w.time;
        if (w.reg != reg) continue;
        const bool on = (w.value >> bit) & 1;
        if (first || on != last)
            v.push_back({static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(w.time - start).count()), on});
        first = false;
        last = on;
    }
    return v;
}

// Whether the exposure gate of a long exposure the host times was held for the exposure: within
// 2 % of it or 40 ms, whichever is larger. Above, the margin is stretched like a deadline: a busy
// machine only ever makes a host-held gate longer; and by hostDelayMs, how long the host kept the
// thread that held the gate from running while it was open (sim::SimCamera::GateHostDelay).
inline ::testing::AssertionResult HeldFor(int64_t heldMs, int64_t exposureMs, int64_t hostDelayMs = 0) {
    const int64_t within = std::max<int64_t>(exposureMs / 50, 40);
    if (heldMs >= exposureMs - within && heldMs <= exposureMs + Deadline(static_cast<uint32_t>(within)) + hostDelayMs)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the gate was held " << heldMs << " ms for an exposure of " << exposureMs
                                         << " ms (the host kept its thread from running " << hostDelayMs << " ms of it)";
}
// How long the host kept the thread that held the camera's last exposure gate from running while
// it was open, in whole ms (rounded up).
inline int64_t GateHostDelayMs(const sim::SimCamera &camera) {
    return (camera.GateHostDelay().count() + 999) / 1000;
}

// Every line logged, with the time it was written (ms from the first), for a failure message.
class TimedLines {
public:
    void See(const std::string &line) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lk(m_);
        if (lines_.empty()) start_ = now;
        lines_.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count(), line);
    }
    std::string Text() const {
        std::lock_guard<std::mutex> lk(m_);
        std::string text;
        for (const auto &[ms, line] : lines_) text += std::to_string(ms) + " " + line;
        return text;
    }

private:
    mutable std::mutex m_;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::pair<int64_t, std::string>> lines_;
};

// One frame read of video of the region set, with a generous deadline.
inline bool ReadOne(ApiCameraRig &rig, uint32_t waitMs = 2000) {
    int32_t w = 0, h = 0, bin = 0, type = RAW8;
    if (ORQGetROIFormat(rig.id, &w, &h, &bin, &type) != Success) return false;
    const size_t bytesPerPixel = type == RAW16 ? 2 : type == RGB24 ? 3 : 1;
    std::vector<uint8_t> image(static_cast<size_t>(std::max(w, 1)) * static_cast<size_t>(std::max(h, 1)) * bytesPerPixel);
    const auto wait = static_cast<int32_t>(Deadline(waitMs));
    return ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), wait) == Success;
}

// Video until a condition holds while frames are read (after inject), then frames still flow; a
// stop leaves no dropped frames and a failed exposure status behind.
inline void VideoUntil(ApiCameraRig &rig, const std::function<void()> &inject, const std::function<bool()> &done) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(ReadOne(rig));
    inject();
    EXPECT_TRUE(WaitUntil([&] { ReadOne(rig, 20); return done(); }, 10000, 1));
    EXPECT_TRUE(ReadOne(rig));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
}

// A fault of a table of faults, run on an opened camera.
struct VideoFaultCase {
    const char *name;
    void (*run)(ApiCameraRig &rig);
};
inline void PrintTo(const VideoFaultCase &c, std::ostream *os) { *os << c.name; }

// The faults of those tables that every family's frame loop meets alike.
// Frames with a wrong head are dropped. The drop handling flushes the pipe, and with it a frame
// that came due meanwhile (on a loaded machine the flush may come that late): a bad frame lost so
// never reaches the loop, and is injected again.
inline void BadMarkersAreDropped(ApiCameraRig &rig) {
    uint64_t injectedAgain = 0;
    VideoUntil(rig, [&] { rig.sim->InjectFrameFault(sim::FrameFault::WrongHead, 2); }, [&] {
        for (const uint64_t lost = rig.sim->Stats().faultedFramesDiscarded; injectedAgain < lost; ++injectedAgain)
            rig.sim->InjectFrameFault(sim::FrameFault::WrongHead);
        return rig.Dropped() >= 2;
    });
}
// Empty reads reset the device. Eight: on a loaded machine a wait that times out counts as one
// more empty read; either way four in a row come and reset the device, perhaps twice before the
// first is seen.
inline void EmptyReadsResetTheDevice(ApiCameraRig &rig) {
    VideoUntil(rig, [&] { rig.sim->InjectFrameFault(sim::FrameFault::Empty, 8); },
               [&] { return rig.sim->Stats().deviceResets >= 1; });
}
// Bad frames of one fault, `badFrames` at a time, until `stepped` answers true: the capture
// thread's automatic bandwidth step has come. The thread takes the step for three failed frames
// that follow the three before them (or the thread's start) within 5 s, and only within 20 s of the
// thread's start or of automatic bandwidth being switched on. On a busy host the start and the
// first frame can take longer than the 5 s, so the first three come too late, and a pipe reset
// after a drop discards the bad frame in flight: a fixed number of bad frames may never make the
// second three. So automatic bandwidth is switched on (from a manual 80) only once video runs (its
// 20 s then begin at the first drop), and more bad frames follow whenever those injected are all
// dropped or discarded, until the step has come. autoOn runs just after the switch, before the
// first bad frame.
inline void DropBurstUntilTheStep(ApiCameraRig &rig, sim::FrameFault fault, int badFrames,
                                  const std::function<void()> &autoOn, const std::function<bool()> &stepped) {
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 0), Success);
    uint64_t injected = 0, seenBefore = 0;
    const auto seen = [&] { return static_cast<uint64_t>(rig.Dropped()) + rig.sim->Stats().faultedFramesDiscarded; };
    const auto inject = [&] {
        rig.sim->InjectFrameFault(fault, badFrames);
        injected += static_cast<uint64_t>(badFrames);
    };
    VideoUntil(
        rig,
        [&] {
            // The frame read ran with automatic bandwidth off, so the thread sees it switched on.
            ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 1), Success);
            if (autoOn) autoOn();
            seenBefore = seen();
            inject();
        },
        [&] {
            if (stepped()) return true;
            if (seen() - seenBefore >= injected) inject();
            return false;
        });
}
// Bad frames (a wrong counter), `badFrames` at a time, lower the automatic bandwidth by a step of
// 4 points at least; *before: the bandwidth before them (see DropBurstUntilTheStep).
inline void DropBurstLowersTheBandwidth(ApiCameraRig &rig, int badFrames, int32_t *before = nullptr) {
    int32_t start = 0;
    DropBurstUntilTheStep(
        rig, sim::FrameFault::WrongCounter, badFrames,
        [&] {
            start = rig.Control(BandWidth);
            if (before) *before = start;
        },
        [&] { return rig.Control(BandWidth) <= start - 4; });
}

// Trigger capture on a rig of its own: 320 x 240 RAW8 frames of 5 ms in trigger mode A1.
template <class Rig, class Base = ::testing::Test>
class TriggerCaptureTest : public Base {
protected:
    template <class... Args>
    explicit TriggerCaptureTest(Args &&...args) : rig(std::forward<Args>(args)...) {}
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000, 0), Success);
        ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    }
    ORQErrorCode Read(uint32_t waitMs) {
        return ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), static_cast<int32_t>(waitMs));
    }
    // Waits until the camera streams with its output (the FPGA's data gate) open and the loop
    // waits for a frame: a trigger before that finds no stream to start, or its frame is cut off.
    bool WaitStreaming() {
        return WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 1);
    }
    void StartVideo() {
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(WaitStreaming());
    }
    // A soft trigger: its start, then its end.
    void SoftTrigger() {
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
    }
    // In running video, a triggered frame that arrives short is reloaded once and handed out,
    // with no drop.
    void ExpectShortFrameReloaded() {
        rig.sim->InjectFrameFault(sim::FrameFault::Short, 1, 100);
        rig.sim->FireTrigger();
        EXPECT_EQ(Read(Deadline(3000)), Success);
        EXPECT_EQ(rig.sim->Stats().framesResent, 1u);
        EXPECT_EQ(rig.Dropped(), 0);
    }
    // One whose reload arrives short too is counted as dropped.
    void ExpectShortTwiceDropped() {
        rig.sim->InjectFrameFault(sim::FrameFault::Short, 2, 100);
        rig.sim->FireTrigger();
        EXPECT_TRUE(WaitUntil([&] { return rig.Dropped() == 1; }, 5000, 5));
    }

    Rig rig;
    std::vector<uint8_t> image = std::vector<uint8_t>(320 * 240);
};

// What the enumeration says a camera is, and the check of it.
struct ListedCamera {
    const char *name;
    int maxWidth, maxHeight;
    double pixelUm;
    int adcBits;
    bool colour;
    int bayer;
    bool cooled, guidePort;
};
inline void ExpectIdentity(const ORQCameraInfo &i, const ListedCamera &want) {
    EXPECT_STREQ(i.Name, want.name);
    EXPECT_EQ(i.MaxWidth, want.maxWidth);
    EXPECT_EQ(i.MaxHeight, want.maxHeight);
    EXPECT_DOUBLE_EQ(i.PixelSizeUm, want.pixelUm);
    EXPECT_EQ(i.ADCBits, want.adcBits);
    EXPECT_EQ(i.IsColor, want.colour ? 1 : 0);
    EXPECT_EQ(i.BayerPattern, want.bayer);
    EXPECT_EQ(i.HasCooler, want.cooled ? 1 : 0);
    EXPECT_EQ(i.HasGuidePort, want.guidePort ? 1 : 0);
}

}  // namespace orq::test
