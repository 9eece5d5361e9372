// A camera of the own-framing families opened through the exported functions on a simulated
// camera, with what their tests read back: the 16-bit sensor writes and the controller requests
// the device saw, and the camera object behind the ID.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/ownframe/FirstUsb2Camera.h"
#include "sdk/models/ownframe/FirstUsb2Sim.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "sim/SimPixels.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"
#include "tests/support/LogCapture.h"

namespace orq::ownframe::test {

using orq::test::Deadline;
using orq::test::WaitUntil;
using orq::test::Write;
using orq::test::Writes;

// The last value written to a register, or -1.
inline int LastWrite(const Writes &w, uint16_t reg) {
    int v = -1;
    for (const Write &x : w)
        if (x.first == reg) v = x.second;
    return v;
}

class OwnFrameRig : public orq::test::ApiCameraRig {
public:
    // Frames without stamps: the tests read whole frames of the plain pattern.
    explicit OwnFrameRig(const std::string &className)
        : ApiCameraRig(ProductIdOfClass(className), {.install = &InstallFirstUsb2Sim, .frameStamp = false}) {
        if (opened) base = api::CameraObjects[id].load();
        if (opened) cam = dynamic_cast<FirstUsb2Camera *>(base);
        ClearTraces();
    }

    // The camera object as its design's class (null when it is of another).
    template <class T>
    T *As() const {
        return dynamic_cast<T *>(base);
    }
    // Video of a width x height RAW8 region at this exposure, its first frame read into img.
    ::testing::AssertionResult StartVideo(int width, int height, int32_t exposureUs, std::vector<uint8_t> &img) {
        img.assign(static_cast<size_t>(width) * height, 0);
        if (ORQSetROIFormat(id, width, height, 1, RAW8) != Success) return ::testing::AssertionFailure() << "no region";
        ORQSetControlValue(id, Exposure, exposureUs, 0);
        if (ORQStartVideoCapture(id) != Success) return ::testing::AssertionFailure() << "no video";
        if (ORQGetVideoData(id, img.data(), static_cast<int32_t>(img.size()), orq::test::Deadline(5000)) != Success)
            return ::testing::AssertionFailure() << "no first frame";
        return ::testing::AssertionSuccess();
    }
    // Whether the line length was written 30 above the line the camera now uses.
    bool LineLengthLowered() const {
        for (const Write &w : SensorWrites())
            if (w.first == 0x300C && w.second == base->iPkg + 30) return true;
        return false;
    }
    // 16-bit sensor writes since the trace was last cleared, in order.
    Writes SensorWrites() const { return WritesIn(sim::RegisterSpace::Sensor16); }
    // Control requests without data stage (the controller's commands), in order.
    std::vector<uint8_t> Commands() const {
        std::vector<uint8_t> c;
        for (const auto &r : sim->RequestLog())
            if (r.direction == usb::Direction::Out && r.data.empty() && r.request != 0xA6) c.push_back(r.request);
        return c;
    }
    // When the controller's mode request 0xAE first came and the 0xAF after it (zero when not).
    std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> ModeWindow() const {
        std::chrono::steady_clock::time_point on{}, off{};
        for (const auto &r : sim->RequestLog()) {
            if (r.request == 0xAE && on == std::chrono::steady_clock::time_point{}) on = r.time;
            if (r.request == 0xAF && on != std::chrono::steady_clock::time_point{} &&
                off == std::chrono::steady_clock::time_point{})
                off = r.time;
        }
        return {on, off};
    }
    void ClearTraces() {
        sim->ClearWriteTrace();
        sim->ClearRequestLog();
    }

    FirstUsb2Camera *cam = nullptr;  // the camera object, when it is of the first USB 2 design
    CCameraBase *base = nullptr;
};

// A video run that ends leaves its frames in the ring for the reader; a new region drops them.
// Video of a width x height RAW8 region at this exposure; the half-size region ends it.
inline void ExpectRingKeepsFramesAfterVideo(OwnFrameRig &rig, int32_t width, int32_t height, int32_t exposureUs) {
    ASSERT_TRUE(rig.Raw8Region(width, height, exposureUs));
    std::vector<uint8_t> img(static_cast<size_t>(width) * height);
    const auto size = static_cast<int32_t>(img.size());
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // One frame read shows the ring fills; the next ones stay in it.
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), size, orq::test::Deadline(5000)), Success);
    ASSERT_TRUE(rig.sim->WaitForFramesSent(rig.sim->Stats().framesSent + 3, orq::test::Deadline(5000)));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(ORQGetVideoData(rig.id, img.data(), size, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, width / 2, height / 2, 1, RAW8), Success);
    EXPECT_NE(ORQGetVideoData(rig.id, img.data(), size, 0), Success);
}

// Six frames with a wrong head in running video: frames keep coming (each read returns a frame or
// times out, never hangs), the bad heads are logged, the frames with them went to the ring and
// were rejected by the reader, and the last image handed out does not start with a head.
inline void ExpectVideoSurvivesWrongHeads(OwnFrameRig &rig, std::vector<uint8_t> &img, const orq::test::LogCapture &log) {
    rig.sim->InjectFrameFault(sim::FrameFault::WrongHead, 6);
    int got = 0;
    for (int i = 0; i < 8; ++i)
        if (ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), orq::test::Deadline(3000)) == Success) ++got;
    EXPECT_GE(got, 4);
    EXPECT_TRUE(log.Contains("bad frame head:0x"));
    EXPECT_TRUE(log.Contains("*buf head error*") || log.Contains("*next buf head error*"));
    const uint8_t head[4] = {0x11, 0xAA, 0x00, 0xBB};
    EXPECT_NE(std::memcmp(img.data(), head, 4), 0);
}

// Whether a read-out RAW frame of a firmware-era USB 2 camera is the pattern of one frame
// counter, its first eight bytes taken from `rowsDown` rows further down (one on a mono sensor,
// two on a mosaic); 16-bit samples keep their 12 bits at the top.
inline bool MatchesPackedPattern(const std::vector<uint8_t> &img, const sim::FrameFormat &f, bool is16, int rowsDown) {
    const size_t s = is16 ? 2 : 1;
    auto sample = [&](size_t i) { return is16 ? static_cast<uint16_t>(img[2 * i] | img[2 * i + 1] << 8) : img[i]; };
    for (uint32_t k = 0; k < 256; ++k) {
        bool all = true;
        for (size_t i = 8 / s; i < img.size() / s && all; ++i) {
            const uint32_t row = static_cast<uint32_t>(f.originY) + static_cast<uint32_t>(i / f.width);
            const uint32_t col = static_cast<uint32_t>(f.originX) + static_cast<uint32_t>(i % f.width);
            const uint16_t want = is16 ? static_cast<uint16_t>(sim::PatternValue16(row, col, k) & 0xFFF0)
                                       : sim::PatternValue8(row, col, k);
            all = sample(i) == want;
        }
        if (all) return std::memcmp(img.data(), img.data() + static_cast<size_t>(rowsDown) * f.width * s, 8) == 0;
    }
    return false;
}

inline uint32_t MsBetween(const std::chrono::steady_clock::time_point &a, const std::chrono::steady_clock::time_point &b) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

}  // namespace orq::ownframe::test
