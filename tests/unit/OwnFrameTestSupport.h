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
#include "sim/SimPixels.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"

namespace orq::ownframe::test {

using Write = std::pair<uint16_t, uint16_t>;  // register, value
using Writes = std::vector<Write>;

class OwnFrameRig {
public:
    explicit OwnFrameRig(const std::string &className, uint16_t pid = 0) {
        InstallFirstUsb2Sim();
        sim = bus.Attach(pid ? pid : ProductIdOfClass(className));
        const int32_t n = ORQGetNumOfConnectedCameras();
        for (int32_t i = 0; i < n && id < 0; ++i) {
            ORQCameraInfo info{};
            if (ORQGetCameraProperty(&info, i) == Success && FindProduct(ProductIdOfClass(className)) &&
                std::string(info.Name) == std::string("QVX ") + FindProduct(ProductIdOfClass(className))->model)
                id = info.CameraID;
        }
        opened = id >= 0 && ORQOpenCamera(id) == Success && ORQInitCamera(id) == Success;
        if (opened) base = api::CameraObjects[id].load();
        if (opened) cam = dynamic_cast<FirstUsb2Camera *>(base);
        sim->ClearWriteTrace();
        sim->ClearRequestLog();
    }
    ~OwnFrameRig() {
        if (id >= 0) ORQCloseCamera(id);
    }
    OwnFrameRig(const OwnFrameRig &) = delete;
    OwnFrameRig &operator=(const OwnFrameRig &) = delete;

    int32_t Control(ORQControlType type, int32_t *isAuto = nullptr) {
        int32_t v = 0, a = 0;
        ORQGetControlValue(id, type, &v, &a);
        if (isAuto) *isAuto = a;
        return v;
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
    int32_t WaitSnap(uint32_t ms) {
        orq::test::WaitUntil([&] { return ExpStatus() != EXP_WORKING; }, ms, 2);
        return ExpStatus();
    }
    // 16-bit sensor writes since the trace was last cleared, in order.
    Writes SensorWrites() const {
        Writes w;
        for (const auto &r : sim->WriteTrace())
            if (r.space == sim::RegisterSpace::Sensor16) w.emplace_back(r.reg, r.value);
        return w;
    }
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

    orq::test::TempUserFolders folders;
    sim::SimBus bus;
    std::shared_ptr<sim::SimCamera> sim;
    int32_t id = -1;
    bool opened = false;
    FirstUsb2Camera *cam = nullptr;  // the camera object, when it is of the first USB 2 design
    CCameraBase *base = nullptr;
};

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
