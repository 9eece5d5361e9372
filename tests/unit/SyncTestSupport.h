// An exposure-sync camera on a simulated camera, two ways: the driver object of one class opened
// directly (register values and the family's own steps), and a camera opened and initialised
// through the exported functions (frames, controls, capture). Plus the image the read-out
// pipeline must make of a simulated frame.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/ProductIds.h"
#include "sdk/core/ImageProc.h"
#include "sdk/models/sync/SyncCamera.h"
#include "sdk/models/sync/SyncSimGeometry.h"
#include "sim/SimBus.h"
#include "sim/SimPixels.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"

namespace orq::sync::test {

using orq::test::TempUserFolders;

using Write = std::pair<uint16_t, uint16_t>;  // register, value
using Writes = std::vector<Write>;

inline std::unique_ptr<CCameraBase> MakeCamera(const std::string &className) {
    const uint16_t pid = ProductIdOfClass(className);
    for (const SyncFactoryRow &row : FactoryRows())
        if (row.pid == pid) return std::unique_ptr<CCameraBase>(row.create());
    ADD_FAILURE() << "no factory row for " << className;
    return nullptr;
}

// The family's steps on either base.
struct Steps {
    SyncCamera<CCameraBase> *plain = nullptr;
    SyncCamera<CCameraCool> *cooled = nullptr;
    explicit Steps(CCameraBase *c)
        : plain(dynamic_cast<SyncCamera<CCameraBase> *>(c)), cooled(dynamic_cast<SyncCamera<CCameraCool> *>(c)) {}
    template <class F>
    auto Do(F f) {
        return plain ? f(*plain) : f(*cooled);
    }
};

// A driver object opened on a simulated camera; capability is FPGA register 28 (5: variant flag 42).
class SyncRig {
public:
    explicit SyncRig(const std::string &className, uint8_t capability = 3, bool usb3 = true) {
        InstallSimGeometry();
        pid = ProductIdOfClass(className);
        sim::SimCameraConfig config = sim::ConfigFor(pid);
        config.capability = capability;
        config.usb3Host = usb3;
        sim = bus.Attach(config);
        cam = MakeCamera(className);
        EXPECT_TRUE(cam->OpenInstance(kVendorID, std::span<const uint16_t>(&pid, 1), 1));
        cam->bUSB3Host = usb3;
        cam->ReadFPGACapability();  // as OpenCamera does: the hardware variant flags
        sim->ClearWriteTrace();
    }
    ~SyncRig() {
        if (cam) cam->CloseCamera();
    }
    SyncRig(const SyncRig &) = delete;
    SyncRig &operator=(const SyncRig &) = delete;

    Steps steps() { return Steps(cam.get()); }
    Writes SensorWrites() const {
        Writes w;
        for (const auto &r : sim->WriteTrace())
            if (r.space == sim::RegisterSpace::Sensor8) w.emplace_back(r.reg, r.value);
        return w;
    }
    uint32_t Sensor(uint16_t reg) const { return sim->SensorRegister(reg) & 0xFFu; }
    uint32_t SensorPair(uint16_t low) const { return Sensor(low) | Sensor(static_cast<uint16_t>(low + 1)) << 8; }
    uint32_t Fpga(uint8_t first, int bytes) const {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t{sim->LatchedFpgaRegister(static_cast<uint8_t>(first + i))} << (8 * i);
        return v;
    }
    bool FpgaBit(uint8_t reg, int bit) const { return (sim->FpgaRegister(reg) >> bit) & 1u; }

    sim::SimBus bus;
    uint16_t pid = 0;
    std::shared_ptr<sim::SimCamera> sim;
    std::unique_ptr<CCameraBase> cam;
};

// A camera of one class opened and initialised through the exported functions, with user folders
// (and so saved settings) of its own.
class ApiRig {
public:
    explicit ApiRig(const std::string &className, uint8_t capability = 3) {
        InstallSimGeometry();
        const uint16_t pid = ProductIdOfClass(className);
        sim::SimCameraConfig config = sim::ConfigFor(pid);
        config.capability = capability;
        sim = bus_.Attach(config);
        const ProductEntry *entry = FindProduct(pid);
        const int32_t n = ORQGetNumOfConnectedCameras();
        for (int32_t i = 0; i < n; ++i) {
            ORQCameraInfo i2{};
            if (ORQGetCameraProperty(&i2, i) == Success && entry && std::string(i2.Name) == std::string("QVX ") + entry->model) {
                info = i2;
                id = i2.CameraID;
                index = i;
            }
        }
        opened = id >= 0 && ORQOpenCamera(id) == Success && ORQInitCamera(id) == Success;
    }
    ~ApiRig() {
        if (id >= 0) ORQCloseCamera(id);
    }
    int32_t Control(ORQControlType type) {
        int32_t v = 0, a = 0;
        ORQGetControlValue(id, type, &v, &a);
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
        orq::test::WaitUntil([&] { return ExpStatus() != EXP_WORKING; }, ms, 5);
        return ExpStatus();
    }

    TempUserFolders folders;

private:
    sim::SimBus bus_;

public:
    std::shared_ptr<sim::SimCamera> sim;
    ORQCameraInfo info{};
    int32_t index = -1;  // in the enumeration
    int32_t id = -1;
    bool opened = false;
};

// ---- The image a frame must give ------------------------------------------------------------------

struct Shot {
    int width, height, bin, type;
    bool hardwareBin;
};

// How many sensor pixels per side the camera sends for one output pixel of a sync camera: hardware
// bin 2 and 3 bin in the sensor, 4 is 2 x 2 in the sensor and 2 x 2 in software.
inline int CameraSideBin(const Shot &s) {
    if (s.hardwareBin && (s.bin == 2 || s.bin == 3)) return 1;
    if (s.hardwareBin && s.bin == 4) return 2;
    return s.bin;
}

// The pipeline's image of the frame with this counter: the pattern at the frame's origin (the
// sensor bins by binStep), the four marker words replaced by samples of the same colour further
// down, the software bin, then the output type.
inline std::vector<uint8_t> ExpectedImage(const Shot &s, const sim::FrameFormat &fmt, uint32_t counter, bool colour,
                                          ImageProc &ip) {
    const bool is16 = s.type == RAW16;
    const int soft = CameraSideBin(s);
    const int64_t dw = int64_t{s.width} * soft, dh = int64_t{s.height} * soft, bpp = is16 ? 2 : 1;
    const uint32_t step = std::max<uint32_t>(fmt.binStep, 1);
    std::vector<uint8_t> raw(static_cast<size_t>(dw * dh * bpp));
    for (int64_t r = 0; r < dh; ++r)
        for (int64_t c = 0; c < dw; ++c) {
            const uint16_t v = sim::PatternValue16(static_cast<uint32_t>(fmt.originY + r * step),
                                                   static_cast<uint32_t>(fmt.originX + c * step), counter);
            const size_t p = static_cast<size_t>(r * dw + c);
            if (is16) {
                raw[2 * p] = static_cast<uint8_t>(v & 0xFF);
                raw[2 * p + 1] = static_cast<uint8_t>(v >> 8);
            } else {
                raw[p] = static_cast<uint8_t>(v >> 8);
            }
        }
    const int64_t off = (colour ? 2 : 1) * dw * bpp / 4, words = static_cast<int64_t>(raw.size()) / 4;
    std::memcpy(raw.data(), raw.data() + 4 * off, 4);
    std::memcpy(raw.data() + 4 * (words - 1), raw.data() + 4 * (words - 1 - off), 4);

    const int w = s.width, h = s.height;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * bpp);
    auto sample = [&](const std::vector<uint8_t> &b, int64_t i) {
        return is16 ? uint32_t{b[2 * i]} | uint32_t{b[2 * i + 1]} << 8 : uint32_t{b[i]};
    };
    auto put = [&](std::vector<uint8_t> &b, int64_t i, uint32_t v) {
        if (is16) {
            b[2 * i] = static_cast<uint8_t>(v & 0xFF);
            b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        } else {
            b[i] = static_cast<uint8_t>(v);
        }
    };
    if (soft > 1 && colour) {
        std::vector<uint8_t> work = raw;
        ip.BinBayerImage(work.data(), reinterpret_cast<uint16_t *>(work.data()), w, h, soft, is16);
        std::memcpy(img.data(), work.data(), img.size());
    } else if (soft > 1) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t sum = 0;
                for (int k = 0; k < soft; ++k)
                    for (int l = 0; l < soft; ++l) sum += sample(raw, (int64_t{y} * soft + k) * dw + x * soft + l);
                put(img, int64_t{y} * w + x, is16 ? sum / static_cast<uint32_t>(soft * soft) : std::min(sum, 255u));
            }
    } else {
        img = raw;
    }
    if (s.type == RGB24 || (s.type == Y8 && colour)) {
        const int kind = s.type == RGB24 ? ImageProc::kRGB24 : ImageProc::kY8;
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * (s.type == RGB24 ? 3 : 1));
        ip.ConvertBayer(img.data(), out.data(), w, h, kind, false, false);
        return out;
    }
    return img;
}

inline size_t ImageBytes(const Shot &s) {
    const size_t perPixel = s.type == RGB24 ? 3 : s.type == RAW16 ? 2 : 1;
    return static_cast<size_t>(s.width) * s.height * perPixel;
}

// Whether an image is the pipeline's image of a frame with a counter from first to last.
inline ::testing::AssertionResult IsFrameBetween(ApiRig &rig, const Shot &s, const std::vector<uint8_t> &got,
                                                 uint32_t first, uint32_t last) {
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    ImageProc ip;
    ip.SetBayerPattern(rig.info.BayerPattern);
    for (uint32_t k = 0; k <= last - first && k < 48; ++k)
        if (ExpectedImage(s, fmt, first + k, rig.info.IsColor != 0, ip) == got ||
            ExpectedImage(s, fmt, last - k, rig.info.IsColor != 0, ip) == got)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no frame " << first << ".." << last << " gives this image";
}

}  // namespace orq::sync::test
