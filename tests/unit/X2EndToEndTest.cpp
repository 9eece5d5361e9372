// The plug-in end to end: X2Camera driven as the host drives it, through the library's own exports,
// on simulated cameras attached in the test. Connect and disconnect, subframes and bins with the
// host's image checked pixel by pixel against the simulator's pattern, failed snaps and their
// retries, cooling, guide relays on the host's clock, FITS keys, the exposure-mode option, and the
// settings dialog with its settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "plugin/x2/X2Camera.h"
#include "plugin/x2/X2Config.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ImageProc.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sim/SimBus.h"
#include "sim/SimPixels.h"
#include "sim/SimTrigger.h"
#include "support/LogCapture.h"
#include "support/X2FakeHost.h"
#include "support/X2FakeSdk.h"
#include "support/TestTime.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/PositionPicture.h"

namespace orq::test {
namespace {

using x2::X2Camera;
using x2::X2CameraProbe;
using Clock = std::chrono::steady_clock;

constexpr const char *kColour = "CCameraK40MC";      // 1920 x 1080, RGGB, guide port
constexpr const char *kMono = "CCameraK41MM_DDR";    // 2704 x 1536
constexpr const char *kCooled = "CCameraK41MM_Pro";  // mono, cooled
constexpr const char *kLarge = "CCameraK12MM_Pro";   // 3096 x 2080, mono, cooled

// Polls until done answers true, at most ms; short sleeps between polls.
bool PollUntil(const std::function<bool()> &done, uint32_t ms) { return orq::test::WaitUntil(done, ms, 2); }

struct Roi {
    int32_t width = 0, height = 0, bin = 0, type = -1, startX = 0, startY = 0;
};

Roi RoiOf(int32_t id) {
    Roi r;
    ORQGetROIFormat(id, &r.width, &r.height, &r.bin, &r.type);
    ORQGetStartPos(id, &r.startX, &r.startY);
    return r;
}

int32_t Control(int32_t id, int type) {
    int32_t value = -12345, isAuto = 0;
    ORQGetControlValue(id, type, &value, &isAuto);
    return value;
}

bool IsOpen(int32_t id) {
    int32_t n = 0;
    return ORQGetNumOfControls(id, &n) == Success;
}

ORQControlCaps CapsOf(int32_t id, int type) {
    ORQControlCaps caps{};
    int32_t n = 0;
    ORQGetNumOfControls(id, &n);
    for (int32_t i = 0; i < n; ++i)
        if (ORQGetControlCaps(id, i, &caps) == Success && caps.ControlType == type) return caps;
    ADD_FAILURE() << "no control of type " << type;
    return caps;
}

// A value the plug-in stored in its settings file; empty when it is not there.
std::string StoredValue(const char *keyPath, const char *name, int *attr = nullptr) {
    x2::ConfigKey key;
    if (!x2::ConfigOpenKey(x2::kConfigFileName, keyPath, key)) return {};
    char bytes[256] = {};
    int type = 0, count = 0;
    const bool ok = x2::ConfigGetValue(key, name, attr, &type, bytes, sizeof bytes, &count);
    x2::ConfigCloseKey(key);
    return ok ? std::string(bytes, static_cast<size_t>(count)) : std::string();
}

int32_t StoredInt(const char *keyPath, const char *name) {
    const std::string bytes = StoredValue(keyPath, name);
    if (bytes.size() != 4) return -12345;
    int32_t v = 0;
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

// ---- The host's image and what it must hold -----------------------------------------------------

// The host's buffer: width x height pixels of 1 or 2 bytes, plus one row that nothing may write.
struct HostImage {
    HostImage(int w, int h, int bytesPerPixel)
        : width(w), height(h), rowBytes(w * bytesPerPixel), bytes(static_cast<size_t>(rowBytes) * (h + 1), 0xA5) {}
    uint32_t At(int row, int col) const {
        const size_t p = static_cast<size_t>(row) * rowBytes;
        if (rowBytes == width) return bytes[p + col];
        return bytes[p + 2 * col] | uint32_t{bytes[p + 2 * col + 1]} << 8;
    }
    bool GuardIntact() const {
        return std::all_of(bytes.end() - rowBytes, bytes.end(), [](uint8_t b) { return b == 0xA5; });
    }
    int width, height, rowBytes;
    std::vector<uint8_t> bytes;
};

// The camera's current region as the pipeline makes it of the pattern frame with this counter: the
// sensor pattern at the frame's origin, the marker words replaced by samples of the same colour
// further down, then binned in software (the plug-in turns hardware binning off). 8-bit samples
// are the pattern's high byte.
std::vector<uint32_t> PipelineImage(const Roi &roi, const sim::FrameFormat &fmt, uint32_t counter, bool colour,
                                    int bayer) {
    const bool is16 = roi.type == RAW16;
    const int bpp = is16 ? 2 : 1;
    const int64_t dw = int64_t{roi.width} * roi.bin, dh = int64_t{roi.height} * roi.bin;
    std::vector<uint8_t> frame(static_cast<size_t>(dw * dh * bpp));
    for (int64_t r = 0; r < dh; ++r)
        for (int64_t c = 0; c < dw; ++c) {
            const uint16_t v = sim::PatternValue16(static_cast<uint32_t>(fmt.originY + r),
                                                   static_cast<uint32_t>(fmt.originX + c), counter);
            uint8_t *p = frame.data() + (r * dw + c) * bpp;
            if (is16) std::memcpy(p, &v, 2);
            else *p = static_cast<uint8_t>(v >> 8);
        }
    const size_t patchFrom = static_cast<size_t>((colour ? 2 : 1) * dw * bpp);
    std::memcpy(frame.data(), frame.data() + patchFrom, 4);
    std::memcpy(frame.data() + frame.size() - 4, frame.data() + frame.size() - 4 - patchFrom, 4);
    if (roi.bin > 1) {
        ImageProc ip;
        ip.SetBayerPattern(bayer);
        auto *words = reinterpret_cast<uint16_t *>(frame.data());
        if (colour) ip.BinBayerImage(frame.data(), words, roi.width, roi.height, roi.bin, is16);
        else ip.BinImage(frame.data(), words, roi.width, roi.height, roi.bin, is16);
    }
    std::vector<uint32_t> image(static_cast<size_t>(roi.width) * roi.height);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = is16 ? frame[2 * i] | uint32_t{frame[2 * i + 1]} << 8 : frame[i];
    return image;
}

// Whether the host's buffer holds, at its start, the part of a recent frame of the camera that lies
// at (left, top) in binned pixels, and nothing past its rows.
::testing::AssertionResult HostHoldsFrame(int32_t id, const sim::SimCamera &sim, const HostImage &host, int left,
                                          int top) {
    const Roi roi = RoiOf(id);
    ORQCameraInfo info{};
    ORQGetCameraPropertyByID(id, &info);
    const int ox = left - roi.startX, oy = top - roi.startY;
    if (ox < 0 || oy < 0 || ox + host.width > roi.width || oy + host.height > roi.height)
        return ::testing::AssertionFailure() << "the host's rectangle is not inside the camera's region " << roi.width
                                             << "x" << roi.height << " at " << roi.startX << "," << roi.startY;
    if (!host.GuardIntact()) return ::testing::AssertionFailure() << "written past the host's rows";
    const uint32_t last = sim.FrameCounter();
    for (uint32_t counter = last; counter >= 1; --counter) {
        const std::vector<uint32_t> image = PipelineImage(roi, sim.CurrentFormat(), counter, info.IsColor != 0,
                                                          info.BayerPattern);
        bool same = true;
        for (int r = 0; r < host.height && same; ++r)
            for (int c = 0; c < host.width && same; ++c)
                same = host.At(r, c) == image[static_cast<size_t>(oy + r) * roi.width + ox + c];
        if (same) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no frame up to counter " << last << " gives the host's image";
}

// ---- The rig: a simulated bus, a host and the plug-in object ------------------------------------

class X2EndToEnd : public ::testing::Test {
protected:
    ~X2EndToEnd() override {
        // The plug-in leaves its camera open when deleted; the test closes what it opened.
        for (int32_t i = 0, n = ORQGetNumOfConnectedCameras(); i < n; ++i) {
            ORQCameraInfo info{};
            if (ORQGetCameraProperty(&info, i) == Success) ORQCloseCamera(info.CameraID);
        }
    }

    std::shared_ptr<sim::SimCamera> Attach(const char *className) {
        auto sim = bus.Attach(ProductIdOfClass(className));
        EXPECT_NE(sim, nullptr) << className;
        return sim;
    }
    // The camera ID of the camera at an index of a fresh enumeration.
    static int32_t IdAt(int index) {
        ORQGetNumOfConnectedCameras();
        ORQCameraInfo info{};
        info.CameraID = -1;
        ORQGetCameraProperty(&info, index);
        return info.CameraID;
    }

    // A new plug-in object with a host clock on real time, or driven by its readings: each moves it
    // on by kDrivenClockStepMs. The plug-in gives up a wait on a host clock that stalls for a second
    // of real time; steps of 100 ms keep a loaded machine's slow readings well clear of that.
    static constexpr uint32_t kDrivenClockStepMs = 100;
    X2Camera &MakePlugIn(bool realTime = true) {
        mutex = new x2fake::CountingMutex();
        clock = new x2fake::HostClock(realTime, kDrivenClockStepMs);
        facade = new x2fake::FakeFacade();
        cam = std::make_unique<X2Camera>("", 0, nullptr, facade, nullptr, nullptr, nullptr, mutex, clock);
        return *cam;
    }
    X2CameraProbe Probe() { return X2CameraProbe(*cam); }
    int32_t Id() { return Probe().record().CameraID; }
    int Connect(int chip = 0) { return cam->ConnectCamera(0, chip, nullptr); }
    // Connects a new plug-in object to the only camera of the bus.
    int32_t Connected(bool realTime = true) {
        MakePlugIn(realTime);
        EXPECT_EQ(Connect(), 0);
        return Id();
    }

    // Stores the image type the next connect uses for a camera model, as the dialog's OK does.
    void RememberImageType(const char *cameraName, int type) {
        X2Camera other("", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        X2CameraProbe(other).imageType() = type;
        other.SaveCameraSettings(cameraName);
    }

    // One snap as the host takes it: begin, poll to completion, finish, copy.
    int Snap(double seconds, HostImage &host) { return SnapWith(-1, seconds, host); }
    // The same, begun through the exposure-mode option's index (-1: BeginExposure).
    int SnapWith(int option, double seconds, HostImage &host) {
        const int begun = option < 0 ? cam->BeginExposure(seconds, 1, 0, 0)
                                     : cam->exposeWithOption(seconds, 1, 0, 0, option);
        if (const int rc = begun; rc != 0) return rc;
        bool complete = false;
        EXPECT_TRUE(PollUntil([&] { return cam->CCIsExposureComplete(complete) == 0 && complete; }, 8000));
        EXPECT_EQ(cam->FinishExposure(false), 0);
        return cam->CopyImageToHost(host.width, host.height, host.rowBytes, host.bytes.data());
    }

    x2fake::TempHome home;
    const bool geometry_ = (timed::InstallSimGeometry(), true);
    sim::SimBus bus;
    x2fake::CountingMutex *mutex = nullptr;
    x2fake::HostClock *clock = nullptr;
    x2fake::FakeFacade *facade = nullptr;
    std::unique_ptr<X2Camera> cam;
};

// ---- Connect and disconnect ---------------------------------------------------------------------

struct FirstUseCase {
    const char *name;
    bool usb3Host;
};
void PrintTo(const FirstUseCase &c, std::ostream *os) { *os << c.name; }

class X2FirstUse : public X2EndToEnd, public ::testing::WithParamInterface<FirstUseCase> {};

// Nothing remembered: the first camera, a full frame of RAW16, the first-use bandwidth, the choice
// written to the settings file; disconnect closes the camera.
TEST_P(X2FirstUse, ConnectsTheFirstCameraWithItsDefaults) {
    Attach(kMono)->SetUsb3Host(GetParam().usb3Host);
    Attach(kColour);
    MakePlugIn();
    ASSERT_EQ(Connect(), 0);
    EXPECT_TRUE(cam->isLinked());
    const int32_t id = Id();
    EXPECT_EQ(id, IdAt(0));
    EXPECT_STREQ(Probe().record().Name, "QVX ORQK41MM");
    EXPECT_TRUE(IsOpen(id));
    EXPECT_FALSE(IsOpen(IdAt(1)));

    const Roi roi = RoiOf(id);
    EXPECT_EQ(roi.width, 2704);
    EXPECT_EQ(roi.height, 1536);
    EXPECT_EQ(roi.bin, 1);
    EXPECT_EQ(roi.type, RAW16);
    EXPECT_EQ(Control(id, Gamma), 50);
    EXPECT_EQ(Control(id, HardwareBin), 0);
    const ORQControlCaps bandwidth = CapsOf(id, BandWidth);
    EXPECT_EQ(Control(id, BandWidth), GetParam().usb3Host ? bandwidth.Min : bandwidth.Max * 8 / 10);

    int attr = -1;
    EXPECT_EQ(StoredValue("app_setting\\camera_chooser", "imager_cam", &attr), "QVX ORQK41MM");
    EXPECT_EQ(attr, id);

    EXPECT_EQ(cam->DisconnectCamera(0), 0);
    EXPECT_FALSE(cam->isLinked());
    EXPECT_FALSE(IsOpen(id));
    EXPECT_EQ(mutex->depth, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, X2FirstUse,
                         ::testing::Values(FirstUseCase{"Usb3Port", true}, FirstUseCase{"Usb2Port", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The camera remembered in the settings file is found by its name and, among cameras of one
// model, by its ID; the settings saved for its model are applied.
TEST_F(X2EndToEnd, ConnectFindsTheRememberedCameraAndAppliesItsSettings) {
    Attach(kColour);
    Attach(kColour);
    Attach(kMono);
    const int32_t second = IdAt(1);
    {
        X2Camera chooser("", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        chooser.SaveAppSetting("camera_chooser", "guider_cam", "QVX ORQK40MC", &second);
    }
    RememberImageType("QVX ORQK40MC", RAW8);

    MakePlugIn();
    ASSERT_EQ(Connect(1), 0);
    EXPECT_EQ(Id(), second);
    EXPECT_STREQ(Probe().rememberedName(), "QVX ORQK40MC");
    EXPECT_TRUE(IsOpen(second));
    EXPECT_FALSE(IsOpen(IdAt(0)));
    EXPECT_EQ(RoiOf(second).type, RAW8);
    EXPECT_EQ(RoiOf(second).width, 1920);
    EXPECT_EQ(cam->DisconnectCamera(0), 0);
    EXPECT_FALSE(IsOpen(second));

    // The same object connects the same camera again without reading the file.
    ASSERT_EQ(Connect(1), 0);
    EXPECT_EQ(Id(), second);
}

// ---- Subframe, bin and readout --------------------------------------------------------------------

struct ShotCase {
    const char *name;
    const char *className;
    int bin;
    int type;
    int left, top, width, height;  // the host's subframe, in binned pixels
    int hostBytesPerPixel;
    double seconds;
};
void PrintTo(const ShotCase &c, std::ostream *os) { *os << c.name; }

class X2Shot : public X2EndToEnd, public ::testing::WithParamInterface<ShotCase> {};

TEST_P(X2Shot, HostGetsItsSubframeOfThePattern) {
    const ShotCase &c = GetParam();
    const auto sim = Attach(c.className);
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetNumOfConnectedCameras(), 1);
    ASSERT_EQ(ORQGetCameraProperty(&info, 0), Success);
    if (c.type != RAW16) RememberImageType(info.Name, c.type);
    const int32_t id = Connected();

    int width = 0, height = 0;
    ASSERT_EQ(cam->frameSizeForBin(0, 0, c.bin, c.bin, 0, width, height), 0);
    EXPECT_EQ(width, info.MaxWidth / c.bin);
    EXPECT_EQ(height, info.MaxHeight / c.bin);
    ASSERT_EQ(cam->setSubframeOrigin(c.left, c.top, c.width, c.height), 0);

    HostImage host(c.width, c.height, c.hostBytesPerPixel);
    const auto start = Clock::now();
    ASSERT_EQ(Snap(c.seconds, host), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::duration<double>(c.seconds));
    EXPECT_EQ(Control(id, Exposure), static_cast<int32_t>(c.seconds * 1e6));
    const Roi roi = RoiOf(id);
    EXPECT_EQ(roi.bin, c.bin);
    EXPECT_EQ(roi.type, c.type);
    EXPECT_TRUE(HostHoldsFrame(id, *sim, host, c.left, c.top));
    EXPECT_EQ(cam->CopyImageToHost(host.width, host.height, host.rowBytes, host.bytes.data()), ::x2::kErrNoImage)
        << "a frame goes to the host once";

    EXPECT_EQ(cam->DisconnectCamera(0), 0);
    EXPECT_FALSE(IsOpen(id));
}

INSTANTIATE_TEST_SUITE_P(
    Table, X2Shot,
    ::testing::Values(ShotCase{"ColourBin1Raw8Widened", kColour, 1, RAW8, 10, 7, 200, 150, 2, 0.5},
                      ShotCase{"ColourBin2Raw16", kColour, 2, RAW16, 33, 20, 150, 100, 2, 0.01},
                      ShotCase{"ColourBin1Raw8", kColour, 1, RAW8, 64, 64, 256, 128, 1, 0.01},
                      ShotCase{"ColourBin1BottomRightCorner", kColour, 1, RAW16, 1700, 930, 220, 150, 2, 0.01},
                      ShotCase{"MonoBin1Raw16", kMono, 1, RAW16, 64, 31, 300, 200, 2, 0.01},
                      ShotCase{"MonoBin2Raw8Widened", kMono, 2, RAW8, 5, 5, 130, 129, 2, 0.01},
                      ShotCase{"MonoBin2FarCorner", kMono, 2, RAW16, 1200, 600, 150, 166, 2, 0.01}),
    [](const auto &info) { return std::string(info.param.name); });

// One connection, one snap after another: the region follows the host's bin and subframe each time.
TEST_F(X2EndToEnd, RegionFollowsTheHostFromSnapToSnap) {
    struct Step {
        int bin, left, top, width, height;
    } steps[] = {{2, 101, 51, 300, 200}, {1, 8, 3, 128, 128}, {1, 0, 0, 1920, 1080},
                 {2, 0, 0, 960, 540},     {1, 600, 400, 333, 222}};
    const auto sim = Attach(kColour);
    const int32_t id = Connected();
    for (const Step &s : steps) {
        SCOPED_TRACE(::testing::Message() << "bin " << s.bin << " at " << s.left << "," << s.top);
        int width = 0, height = 0;
        cam->frameSizeForBin(0, 0, s.bin, s.bin, 0, width, height);
        cam->setSubframeCorners(s.left, s.top, s.left + s.width - 1, s.top + s.height - 1);
        HostImage host(s.width, s.height, 2);
        ASSERT_EQ(Snap(0.001, host), 0);
        EXPECT_TRUE(HostHoldsFrame(id, *sim, host, s.left, s.top));
    }
}

// Every colour class (its name says MC), once.
std::vector<const char *> ColourClasses() {
    std::vector<const char *> v;
    for (const char *c : DriverClasses())
        if (std::string_view(c).find("MC") != std::string_view::npos) v.push_back(c);
    return v;
}

// A binned colour subframe is the part of a full frame at the same bin that the host asked for,
// also where its edges are odd and where the camera moves it away from the sensor's edge: the start
// the camera reports is the binned frame's origin, on every colour class.
class X2Bin2Colour : public X2EndToEnd, public ::testing::WithParamInterface<const char *> {};

TEST_P(X2Bin2Colour, SubframeIsThePartOfTheFullFrame) {
    const auto sim = Attach(GetParam());
    sim->SetPixelGenerator(std::make_shared<PositionPicture>());
    const int32_t id = Connected();
    int width = 0, height = 0;
    ASSERT_EQ(cam->frameSizeForBin(0, 0, 2, 2, 0, width, height), 0);
    ASSERT_EQ(cam->setSubframeOrigin(0, 0, width, height), 0);
    HostImage full(width, height, 2);
    const ORQCameraInfo &info = Probe().record();
    if (std::find(std::begin(info.SupportedBins), std::end(info.SupportedBins), 2) == std::end(info.SupportedBins)) {
        EXPECT_EQ(Snap(0.001, full), ::x2::kErrCommandFailed) << "no image at a bin the camera does not have";
        GTEST_SKIP() << "no bin 2";
    }
    ASSERT_EQ(Snap(0.001, full), 0);
    ASSERT_EQ(RoiOf(id).bin, 2);

    const struct {
        int left, top, width, height;
    } subframes[] = {{13, 9, 300, 150}, {14, 9, 300, 150}, {13, 10, 300, 150}, {1, 1, 129, 129},
                     {659, 389, 300, 151}};
    for (const auto &f : subframes) {
        if (f.left + f.width > width || f.top + f.height > height) continue;  // a smaller sensor
        SCOPED_TRACE(::testing::Message() << f.width << "x" << f.height << " at " << f.left << "," << f.top);
        ASSERT_EQ(cam->setSubframeOrigin(f.left, f.top, f.width, f.height), 0);
        HostImage sub(f.width, f.height, 2);
        ASSERT_EQ(Snap(0.001, sub), 0);
        const Roi roi = RoiOf(id);
        EXPECT_EQ(roi.startX % 2, 0) << "a binned colour frame starts on the mosaic";
        EXPECT_EQ(roi.startY % 2, 0) << "a binned colour frame starts on the mosaic";
        // The last one or two rows and columns of a binned colour frame are binned from what lies
        // inside that frame (their odd-phase windows would reach past it), so they are left out.
        const auto edge = [](int at, int size) { return at >= 2 * ((size - 1) / 2); };
        int mismatches = 0, compared = 0;
        for (int r = 0; r < sub.height; ++r)
            for (int c = 0; c < sub.width; ++c) {
                const int row = f.top + r, col = f.left + c;
                if (edge(row - roi.startY, roi.height) || edge(col - roi.startX, roi.width) || edge(row, height) ||
                    edge(col, width))
                    continue;
                ++compared;
                if (sub.At(r, c) != full.At(row, col) && ++mismatches == 1)
                    ADD_FAILURE() << "first difference at " << c << "," << r << ": " << sub.At(r, c) << " against "
                                  << full.At(f.top + r, f.left + c) << "; the camera's start " << roi.startX << ","
                                  << roi.startY;
            }
        EXPECT_EQ(mismatches, 0);
        EXPECT_GE(compared, (f.width - 4) * (f.height - 4));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryColourClass, X2Bin2Colour, ::testing::ValuesIn(ColourClasses()),
                         [](const auto &info) { return std::string(info.param); });

// One class of every design, and the classes whose grid is coarser than the plug-in's alignment
// (they move, shrink or refuse the regions it asks for first) or whose size does not divide by 3.
std::vector<const char *> SubframeClasses() {
    std::vector<const char *> v;
    for (const DesignCase &d : kEveryDesign) v.push_back(d.className);
    for (const char *c : {"CCameraK07MC", "CCameraK07MM", "CCameraK29MM_Pro", "CCameraK47MM_Pro", "CCameraK25MC",
                          "CCameraK37MM", "CCameraK12MM_Pro", "CCameraK42MM_Pro", "CCameraK13MM_Pro", "CCameraK44MM"})
        v.push_back(c);
    return v;
}

// Whether the camera's region holds the host's rectangle at (left, top): then the copy wrote every
// pixel of it.
::testing::AssertionResult RegionHolds(int32_t id, int left, int top, int width, int height) {
    const Roi roi = RoiOf(id);
    if (roi.startX <= left && roi.startY <= top && roi.startX + roi.width >= left + width &&
        roi.startY + roi.height >= top + height)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the camera's region " << roi.width << "x" << roi.height << " at "
                                         << roi.startX << "," << roi.startY << " does not hold " << width << "x"
                                         << height << " at " << left << "," << top;
}

// Compares a subframe at (left, top) with the same place of a full frame of the same bin, pixel by
// pixel. The last two rows and columns of a binned colour frame (the subframe's region or the full
// frame) are left out: they are binned from what lies inside that frame, so they differ between
// two regions.
::testing::AssertionResult SameAsFullFrame(int32_t id, const HostImage &sub, const HostImage &full, int left, int top,
                                           bool binnedColour) {
    const Roi roi = RoiOf(id);
    const auto edge = [&](int at, int size) { return binnedColour && at >= 2 * ((size - 1) / 2); };
    int compared = 0;
    for (int r = 0; r < sub.height; ++r)
        for (int c = 0; c < sub.width; ++c) {
            const int row = top + r, col = left + c;
            if (edge(row - roi.startY, roi.height) || edge(col - roi.startX, roi.width) || edge(row, full.height) ||
                edge(col, full.width))
                continue;
            ++compared;
            if (sub.At(r, c) != full.At(row, col))
                return ::testing::AssertionFailure() << "host pixel " << c << "," << r << " holds " << sub.At(r, c)
                                                     << ", the full frame " << full.At(row, col) << "; the region "
                                                     << roi.width << "x" << roi.height << " at " << roi.startX << ","
                                                     << roi.startY;
        }
    if (compared < (sub.width - 4) * (sub.height - 4))
        return ::testing::AssertionFailure() << "only " << compared << " pixels compared";
    return ::testing::AssertionSuccess();
}

// On one class of each design (and the classes above) and at each of its bins up to 4, the host's
// full frame (the size the plug-in
// answers for the bin) and subframes with odd edges, at the frame's far corner and near its start
// are read whole: the camera's region holds each, every host pixel is written, and each subframe
// is the part of the full frame it names. Cameras whose grid is coarser than the plug-in's
// alignment move, shrink or refuse the regions the plug-in asks for first.
class X2Subframes : public X2EndToEnd, public ::testing::WithParamInterface<const char *> {};

TEST_P(X2Subframes, AtEachBinArePartsOfTheFullFrame) {
    const auto sim = Attach(GetParam());
    sim->SetPixelGenerator(std::make_shared<PositionPicture>());
    const int32_t id = Connected();
    const ORQCameraInfo info = Probe().record();
    for (int i = 0; i < 16 && info.SupportedBins[i] != 0; ++i) {
        const int bin = info.SupportedBins[i];
        if (bin > 4) continue;
        SCOPED_TRACE(::testing::Message() << "bin " << bin);
        int width = 0, height = 0;
        ASSERT_EQ(cam->frameSizeForBin(0, 0, bin, bin, 0, width, height), 0);
        ASSERT_EQ(cam->setSubframeOrigin(0, 0, width, height), 0);
        HostImage full(width, height, 2);
        ASSERT_EQ(Snap(0.001, full), 0);
        ASSERT_EQ(RoiOf(id).bin, bin);
        ASSERT_TRUE(RegionHolds(id, 0, 0, width, height));
        ASSERT_TRUE(full.GuardIntact());

        const struct {
            int left, top, width, height;
        } subframes[] = {{width * 5 / 12 | 1, height * 3 / 10 | 1, 159, 189},
                         {width - 131, height - 77, 131, 77},
                         {1, 1, 201, 99}};
        for (const auto &f : subframes) {
            const int w = std::min(f.width, width - f.left), h = std::min(f.height, height - f.top);
            SCOPED_TRACE(::testing::Message() << w << "x" << h << " at " << f.left << "," << f.top);
            ASSERT_EQ(cam->setSubframeOrigin(f.left, f.top, w, h), 0);
            HostImage sub(w, h, 2);
            ASSERT_EQ(Snap(0.001, sub), 0);
            EXPECT_TRUE(RegionHolds(id, f.left, f.top, w, h));
            EXPECT_TRUE(sub.GuardIntact());
            EXPECT_TRUE(SameAsFullFrame(id, sub, full, f.left, f.top, info.IsColor != 0 && bin > 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, X2Subframes, ::testing::ValuesIn(SubframeClasses()),
                         [](const auto &info) { return std::string(info.param); });

// Subframes one after another, as a host sets them, on cameras that refuse, shrink or move what
// the plug-in asks for first: each image is the part of a full frame of the same bin. Where the
// search for a region finds none, the full frame of the bin serves; a small subframe after it is
// read from a small region again. A step may change the bin alone, the subframe's numbers kept: it
// is read at the new bin. A case may begin on a larger camera, where the host sets its first
// subframe, and switch to the camera of the case: a subframe reaching past that camera is refused
// before the exposure, and the camera keeps the region it had.
struct SequenceStep {
    int left, top, width, height;
    int bin = 0;  // 0: the case's
    bool refused = false;
    int option = -1;  // the exposure-mode option's index the exposure starts with; -1: BeginExposure
};
struct SequenceCase {
    const char *className;
    int bin;
    std::vector<SequenceStep> subframes;
    const char *switchedFrom = nullptr;  // the larger camera the first subframe is set on
    uint32_t rowsPerStep = 4;            // of the position picture: 1 shows a row taken from another
};
void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.className << " bin " << c.bin; }

class X2SubframeSequence : public X2EndToEnd, public ::testing::WithParamInterface<SequenceCase> {
protected:
    // The name of the camera at an index of a fresh enumeration.
    static std::string NameAt(int index) {
        ORQGetNumOfConnectedCameras();
        ORQCameraInfo info{};
        ORQGetCameraProperty(&info, index);
        return info.Name;
    }
    // Connects the plug-in to the camera of that name, as a host remembering it does.
    void ConnectTo(const std::string &name) {
        std::strcpy(Probe().rememberedName(), name.c_str());
        ASSERT_EQ(Connect(), 0);
        ASSERT_EQ(name, Probe().record().Name);
    }
};

TEST_P(X2SubframeSequence, EachSubframeIsReadWhole) {
    const SequenceCase &c = GetParam();
    if (c.switchedFrom) Attach(c.switchedFrom);
    const auto sim = Attach(c.className);
    sim->SetPixelGenerator(std::make_shared<PositionPicture>(c.rowsPerStep));
    const std::string name = NameAt(c.switchedFrom ? 1 : 0);
    MakePlugIn();
    ASSERT_NO_FATAL_FAILURE(ConnectTo(name));
    const int32_t id = Id();
    const auto binOf = [&](const SequenceStep &s) { return s.bin ? s.bin : c.bin; };
    std::map<int, HostImage> fulls;
    for (const SequenceStep &s : c.subframes) {
        if (fulls.count(binOf(s))) continue;
        int width = 0, height = 0;
        ASSERT_EQ(cam->frameSizeForBin(0, 0, binOf(s), binOf(s), 0, width, height), 0);
        cam->setSubframeOrigin(0, 0, width, height);
        HostImage &full = fulls.emplace(binOf(s), HostImage(width, height, 2)).first->second;
        ASSERT_EQ(Snap(0.001, full), 0);
    }
    if (c.switchedFrom) {
        const SequenceStep &first = c.subframes.front();
        ASSERT_EQ(cam->DisconnectCamera(0), 0);
        ASSERT_NO_FATAL_FAILURE(ConnectTo(NameAt(0)));
        int width = 0, height = 0;
        cam->frameSizeForBin(0, 0, binOf(first), binOf(first), 0, width, height);
        cam->setSubframeOrigin(first.left, first.top, first.width, first.height);
        ASSERT_EQ(cam->DisconnectCamera(0), 0);
        ASSERT_NO_FATAL_FAILURE(ConnectTo(name));
    }
    const bool colour = Probe().record().IsColor != 0;
    for (size_t i = 0; i < c.subframes.size(); ++i) {
        const auto &[left, top, w, h, stepBin, refused, option] = c.subframes[i];
        const int bin = binOf(c.subframes[i]);
        SCOPED_TRACE(::testing::Message() << "step " << i << ": " << w << "x" << h << " at " << left << "," << top
                                          << " bin " << bin);
        if (i > 0 || !c.switchedFrom) {
            int width = 0, height = 0;
            cam->frameSizeForBin(0, 0, bin, bin, 0, width, height);
            cam->setSubframeOrigin(left, top, w, h);
        }
        HostImage sub(w, h, 2);
        if (refused) {
            const Roi before = RoiOf(id);
            const uint32_t frames = sim->FrameCounter();
            EXPECT_EQ(SnapWith(option, 0.001, sub), ::x2::kErrCommandFailed);
            EXPECT_EQ(sim->FrameCounter(), frames) << "nothing is exposed";
            EXPECT_TRUE(std::all_of(sub.bytes.begin(), sub.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
            const Roi after = RoiOf(id);
            EXPECT_TRUE(after.width == before.width && after.height == before.height && after.bin == before.bin &&
                        after.type == before.type && after.startX == before.startX && after.startY == before.startY)
                << "the camera's region " << after.width << "x" << after.height << " bin " << after.bin << " at "
                << after.startX << "," << after.startY << " was " << before.width << "x" << before.height << " bin "
                << before.bin << " at " << before.startX << "," << before.startY;
            continue;
        }
        const HostImage &full = fulls.at(bin);
        ASSERT_EQ(SnapWith(option, 0.001, sub), 0);
        EXPECT_EQ(RoiOf(id).bin, bin);
        EXPECT_TRUE(RegionHolds(id, left, top, w, h));
        EXPECT_TRUE(SameAsFullFrame(id, sub, full, left, top, colour && bin > 1));
        if (4 * w <= full.width && 4 * h <= full.height) {
            const Roi roi = RoiOf(id);
            EXPECT_TRUE(roi.width < full.width || roi.height < full.height)
                << "a small subframe is read from a small region, not " << roi.width << "x" << roi.height;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, X2SubframeSequence,
    ::testing::Values(SequenceCase{"CCameraK07MC", 1, {{800, 180, 256, 128}, {810, 185, 159, 188}}},
                      SequenceCase{"CCameraK29MM_Pro", 1, {{600, 300, 300, 200}, {601, 299, 299, 201}}},
                      SequenceCase{"CCameraK47MM_Pro", 2, {{48, 69, 243, 174}, {49, 70, 131, 77}}},
                      // Heights of 128, 256, 384 and 512 only.
                      SequenceCase{"CCameraK03MC", 1, {{348, 252, 380, 72}, {450, 229, 170, 283}, {100, 50, 130, 100}}},
                      // No region 324 wide with a height from 155 to 186.
                      SequenceCase{"CCameraK07MM", 2,
                                   {{627, 242, 13, 205}, {167, 450, 319, 30}, {323, 325, 317, 155},
                                    {40, 30, 100, 60}}},
                      // The bin alone changes, to and fro.
                      SequenceCase{"CCameraK40MC", 1, {{101, 51, 300, 200}, {101, 51, 300, 200, 2}, {101, 51, 300, 200}}},
                      // Kept from a larger camera: partly past this one's 1920 x 1080, then inside.
                      SequenceCase{"CCameraK40MC", 1, {{1800, 1000, 200, 100, 0, true}, {1700, 900, 200, 100}},
                                   "CCameraK12MM"},
                      // Past the frame through either mode of the exposure-mode option: refused at
                      // once; then a snap of a subframe inside through the long-exposure mode.
                      SequenceCase{"CCameraK40MC",
                                   1,
                                   {{1800, 1000, 200, 100, 0, true, 0},
                                    {1800, 1000, 200, 100, 0, true, 1},
                                    {1700, 900, 200, 100, 0, false, 0}}},
                      // Set on a smaller camera, where it lies past the frame: the new camera's first
                      // region starts at the host's top row, whose marker words (on this design all
                      // of it) are repaired from the next row. A picture that differs in every row
                      // shows a repaired pixel.
                      SequenceCase{"CCameraK12MM", 2, {{1000, 600, 100, 60}}, "CCameraK40MC", 1},
                      // A region that would end at the host's last row and column, where the tail
                      // words are (at bin 1: binned, a neighbouring row's value of this picture
                      // averages away).
                      SequenceCase{"CCameraK12MM", 1, {{1000, 600, 128, 128}}, nullptr, 1}),
    [](const auto &info) {
        const auto &steps = info.param.subframes;
        return std::string(info.param.className) + (info.param.switchedFrom ? "_Switched" : "") +
               (steps.size() > 1 && steps[1].bin ? "_BinAlone" : "") + (steps.front().option >= 0 ? "_Option" : "");
    });

// The host is told the full frame of a bin that the plug-in reads whole: at bin 3 on a sensor
// whose size does not divide by 3 in the plug-in's grid, less than the size divided by 3, and a
// host that still asks for that gets an error, not an image whose last row or columns were never
// written; at bins 2 and 4 with hardware binning off, all the columns the bin gives.
struct BinFrameCase {
    const char *className;
    int bin;
    int width, height;
};
void PrintTo(const BinFrameCase &c, std::ostream *os) { *os << c.className << " bin " << c.bin; }

class X2BinFrame : public X2EndToEnd, public ::testing::WithParamInterface<BinFrameCase> {};

TEST_P(X2BinFrame, FrameIsReadWhole) {
    const BinFrameCase &c = GetParam();
    Attach(c.className)->SetPixelGenerator(std::make_shared<PositionPicture>());
    const int32_t id = Connected();
    const ORQCameraInfo info = Probe().record();
    int width = 0, height = 0;
    ASSERT_EQ(cam->frameSizeForBin(0, 0, c.bin, c.bin, 0, width, height), 0);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);

    HostImage whole(width, height, 2);
    ASSERT_EQ(Snap(0.001, whole), 0);
    EXPECT_EQ(RoiOf(id).bin, c.bin);
    EXPECT_TRUE(RegionHolds(id, 0, 0, width, height));
    EXPECT_TRUE(whole.GuardIntact());

    const int divided = info.MaxWidth / c.bin, dividedHeight = info.MaxHeight / c.bin;
    if (width == divided && height == dividedHeight) return;
    cam->setSubframeOrigin(0, 0, divided, dividedHeight);
    HostImage asked(divided, dividedHeight, 2);
    EXPECT_EQ(Snap(0.001, asked), ::x2::kErrCommandFailed);
    EXPECT_TRUE(std::all_of(asked.bytes.begin(), asked.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
}

INSTANTIATE_TEST_SUITE_P(Table, X2BinFrame,
                         ::testing::Values(BinFrameCase{"CCameraK12MM_Pro", 3, 1032, 692},
                                           BinFrameCase{"CCameraK42MM_Pro", 3, 864, 660},
                                           BinFrameCase{"CCameraK12MM_Pro", 2, 1548, 1040},
                                           BinFrameCase{"CCameraK12MM_Pro", 4, 774, 520},
                                           BinFrameCase{"CCameraK53MM_Pro", 2, 4788, 3194}),
                         [](const auto &info) {
                             return std::string(info.param.className) + "_Bin" + std::to_string(info.param.bin);
                         });

// A reconnect keeps the host's subframe: a host that does not send it again gets the part of the
// frame it asked for, not the frame's top-left corner.
TEST_F(X2EndToEnd, ReconnectKeepsTheHostsSubframe) {
    Attach(kColour)->SetPixelGenerator(std::make_shared<PositionPicture>());
    const int32_t id = Connected();
    int width = 0, height = 0;
    cam->frameSizeForBin(0, 0, 1, 1, 0, width, height);
    cam->setSubframeOrigin(0, 0, width, height);
    HostImage full(width, height, 2);
    ASSERT_EQ(Snap(0.001, full), 0);

    cam->setSubframeOrigin(400, 300, 256, 128);
    HostImage before(256, 128, 2);
    ASSERT_EQ(Snap(0.001, before), 0);
    EXPECT_TRUE(SameAsFullFrame(id, before, full, 400, 300, false));
    for (int reconnect = 1; reconnect <= 2; ++reconnect) {
        SCOPED_TRACE(reconnect == 1 ? "after disconnect and connect" : "connect while connected");
        if (reconnect == 1) {
            ASSERT_EQ(cam->DisconnectCamera(0), 0);
        }
        ASSERT_EQ(Connect(), 0);
        HostImage after(256, 128, 2);
        ASSERT_EQ(Snap(0.001, after), 0);
        EXPECT_TRUE(RegionHolds(id, 400, 300, 256, 128));
        EXPECT_TRUE(SameAsFullFrame(id, after, full, 400, 300, false));
    }
}

// A subframe kept from a larger camera (the host does not send it again after connecting another)
// that reaches past the camera connected now is refused at BeginExposure, before anything is
// exposed; the readout then has no frame, and the host's buffer stays as it was. One inside the
// smaller camera is read.
TEST_F(X2EndToEnd, SubframeKeptFromALargerCameraIsReadOrRefusedBeforeTheExposure) {
    Attach("CCameraK12MM");
    const auto small = Attach(kColour);  // 1920 x 1080
    small->SetPixelGenerator(std::make_shared<PositionPicture>());
    const struct {
        const char *name;
        int left, top, width, height;
        int result;
    } cases[] = {
        {"outside", 2500, 1500, 200, 100, ::x2::kErrCommandFailed},
        {"partly outside", 1800, 1000, 200, 100, ::x2::kErrCommandFailed},
        {"inside", 1700, 900, 200, 100, 0},
    };
    MakePlugIn();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(Probe().rememberedName(), "QVX ORQK12MM");
        ASSERT_EQ(Connect(), 0);
        ASSERT_STREQ(Probe().record().Name, "QVX ORQK12MM");
        int width = 0, height = 0;
        cam->frameSizeForBin(0, 0, 1, 1, 0, width, height);
        cam->setSubframeOrigin(c.left, c.top, c.width, c.height);
        ASSERT_EQ(cam->DisconnectCamera(0), 0);
        std::strcpy(Probe().rememberedName(), "QVX ORQK40MC");
        ASSERT_EQ(Connect(), 0);
        ASSERT_STREQ(Probe().record().Name, "QVX ORQK40MC");

        const uint32_t frames = small->FrameCounter();
        HostImage host(c.width, c.height, 2);
        ASSERT_EQ(Snap(0.001, host), c.result);
        if (c.result != 0) {
            EXPECT_EQ(small->FrameCounter(), frames) << "nothing is exposed";
            EXPECT_EQ(cam->CopyImageToHost(host.width, host.height, host.rowBytes, host.bytes.data()),
                      ::x2::kErrNoImage);
            EXPECT_TRUE(std::all_of(host.bytes.begin(), host.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
        } else {
            int wrong = 0;
            for (int r = 0; r < c.height; ++r)
                for (int col = 0; col < c.width; ++col)
                    if (host.At(r, col) != PositionValue(c.top + r, c.left + col) && ++wrong == 1)
                        ADD_FAILURE() << "host pixel " << col << "," << r << " holds " << host.At(r, col);
            EXPECT_EQ(wrong, 0);
        }
        ASSERT_EQ(cam->DisconnectCamera(0), 0);
    }
}

// An exposure of the subframe the camera already holds sends the camera nothing for the region:
// it costs as many control requests as a snap through the C interface alone, at each bin and also
// where the camera moved the host's start down onto its grid.
TEST_F(X2EndToEnd, UnchangedSubframeSendsNothingForTheRegion) {
    const auto sim = Attach(kColour);
    const int32_t id = Connected();
    const auto plainSnap = [&] {
        ASSERT_EQ(ORQStartExposure(id, 0), Success);
        int32_t status = EXP_WORKING;
        ASSERT_TRUE(PollUntil([&] { return ORQGetExpStatus(id, &status) == Success && status != EXP_WORKING; },
                              8000));
        ASSERT_EQ(status, EXP_SUCCESS);
        const Roi roi = RoiOf(id);
        std::vector<uint8_t> frame(static_cast<size_t>(roi.width) * roi.height * 2);
        ASSERT_EQ(ORQGetDataAfterExp(id, frame.data(), static_cast<int32_t>(frame.size())), Success);
    };
    const ORQCameraInfo info = Probe().record();
    for (int i = 0; i < 16 && info.SupportedBins[i] != 0; ++i) {
        const int bin = info.SupportedBins[i];
        if (bin > 4) continue;
        for (const int odd : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "bin " << bin << (odd ? ", odd start" : ""));
            const int left = 400 / bin + odd, top = 300 / bin + odd;
            int width = 0, height = 0;
            cam->frameSizeForBin(0, 0, bin, bin, 0, width, height);
            HostImage host(256 / bin, 128 / bin, 2);
            const auto snap = [&] {
                cam->setSubframeOrigin(left, top, host.width, host.height);
                ASSERT_EQ(Snap(0.001, host), 0);
            };
            snap();
            snap();
            constexpr int kSnaps = 3;
            sim->ClearRequestLog();
            for (int n = 0; n < kSnaps; ++n) snap();
            const size_t viaPlugIn = sim->RequestLog().size();
            sim->ClearRequestLog();
            for (int n = 0; n < kSnaps; ++n) plainSnap();
            EXPECT_EQ(viaPlugIn, sim->RequestLog().size());
        }
    }
}

// An abort ends the exposure for the host, whatever status the stop leaves behind: a short snap
// may end as a success, a long exposure as failed. Polls report it over and start nothing again,
// no frame of it reaches the host, and the next exposure runs as usual.
struct AbortCase {
    const char *name;
    double seconds;
    const char *underWay;  // a log line that says the camera is exposing; null: the sensor streams
    double abortWithinSeconds;  // 0: no bound (the stop of a short snap may wait for its frame)
};
void PrintTo(const AbortCase &c, std::ostream *os) { *os << c.name; }

class X2Abort : public X2EndToEnd, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(X2Abort, AbortedExposureIsNeitherRestartedNorHandedOver) {
    const AbortCase &c = GetParam();
    const auto sim = Attach(kColour);
    const int32_t id = Connected();
    ASSERT_EQ(cam->setSubframeOrigin(40, 20, 256, 128), 0);
    LogCapture log;
    ASSERT_EQ(cam->BeginExposure(c.seconds, 1, 0, 0), 0);
    bool complete = true;
    ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
    EXPECT_FALSE(complete);
    // Aborted while the camera exposes, not before it has begun.
    ASSERT_TRUE(orq::test::WaitUntil([&] { return c.underWay ? log.Contains(c.underWay) : sim->Streaming(); },
                                     10000));
    const auto start = Clock::now();
    ASSERT_EQ(cam->FinishExposure(true), 0);
    if (c.abortWithinSeconds > 0) {
        EXPECT_LT(Clock::now() - start, std::chrono::duration<double>(c.abortWithinSeconds));
    }
    EXPECT_EQ(mutex->depth, 0);

    for (int poll = 0; poll < 5; ++poll) {
        complete = false;
        ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
        EXPECT_TRUE(complete) << poll;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(log.Contains("snap image failed")) << "an aborted exposure is not started again";
    int32_t status = -1;
    ASSERT_EQ(ORQGetExpStatus(id, &status), Success);
    EXPECT_NE(status, EXP_WORKING);

    ASSERT_EQ(cam->FinishExposure(false), 0);
    HostImage host(256, 128, 2);
    EXPECT_EQ(cam->CopyImageToHost(host.width, host.height, host.rowBytes, host.bytes.data()), ::x2::kErrNoImage);
    EXPECT_TRUE(std::all_of(host.bytes.begin(), host.bytes.end(), [](uint8_t b) { return b == 0xA5; }))
        << "nothing written into the host's buffer";

    ASSERT_EQ(Snap(0.01, host), 0);
    EXPECT_TRUE(HostHoldsFrame(id, *sim, host, 40, 20));
}

INSTANTIATE_TEST_SUITE_P(Table, X2Abort,
                         ::testing::Values(AbortCase{"ShortSnap", 0.8, nullptr, 0},
                                           // well before the 30 s would have ended
                                           AbortCase{"LongExposure", 30.0, "Begin long exp 30000", 15}),
                         [](const auto &info) { return std::string(info.param.name); });

// On every design: a 1 s exposure aborted after 200 ms is over for the host; polls until after it
// would have ended restart nothing, no frame of it reaches the host, and the next exposure runs.
class X2AbortEveryDesign : public X2EndToEnd, public ::testing::WithParamInterface<DesignCase> {};

TEST_P(X2AbortEveryDesign, AbortedExposureStaysAborted) {
    Attach(GetParam().className);
    Connected();
    ASSERT_EQ(cam->setSubframeOrigin(0, 0, 128, 64), 0);
    LogCapture log;
    const auto begun = Clock::now();
    ASSERT_EQ(cam->BeginExposure(1.0, 1, 0, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(cam->FinishExposure(true), 0);
    while (Clock::now() - begun < std::chrono::milliseconds(1600)) {
        bool complete = false;
        ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
        EXPECT_TRUE(complete) << "a poll after the abort reported the exposure running";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(log.CountContaining("Retry"), 0u) << "the aborted exposure was started again";
    ASSERT_EQ(cam->FinishExposure(false), 0);
    HostImage host(128, 64, 2);
    EXPECT_EQ(cam->CopyImageToHost(host.width, host.height, host.rowBytes, host.bytes.data()), ::x2::kErrNoImage);
    EXPECT_TRUE(std::all_of(host.bytes.begin(), host.bytes.end(), [](uint8_t b) { return b == 0xA5; }))
        << "the aborted exposure's frame reached the host";
    EXPECT_EQ(Snap(0.01, host), 0) << "the next exposure";
}

INSTANTIATE_TEST_SUITE_P(Table, X2AbortEveryDesign, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Failed snaps ---------------------------------------------------------------------------------

struct RetryCase {
    const char *name;
    // How long the camera sends nothing once the snap starts; 0: until the plug-in has started the
    // snap again (so the stall outlasts the first attempt however late the host runs it).
    uint32_t stallMs;
    bool delivered;
    size_t minRetries, maxRetries;
    // A snap before it was finished and never copied: its frame is not this one's.
    bool frameNotCopiedBefore = false;
};
void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

class X2Retry : public X2EndToEnd, public ::testing::WithParamInterface<RetryCase> {};

// A snap the camera fails is started again, at most three times; the watchdog stays out of it.
TEST_P(X2Retry, FailedSnapIsStartedAgain) {
    const RetryCase &c = GetParam();
    const auto sim = Attach(kColour);
    const int32_t id = Connected();
    ASSERT_EQ(cam->setSubframeOrigin(0, 0, 256, 128), 0);
    if (c.frameNotCopiedBefore) {
        ASSERT_EQ(cam->BeginExposure(0.01, 1, 0, 0), 0);
        bool complete = false;
        ASSERT_TRUE(PollUntil([&] { return cam->CCIsExposureComplete(complete) == 0 && complete; }, 8000));
        ASSERT_EQ(cam->FinishExposure(false), 0);
    }
    LogCapture log;
    std::atomic<bool> snapped{false};
    std::thread release;
    if (c.stallMs > 0) {
        sim->StallFor(c.stallMs);
    } else {
        // Released by the first restart: a stall of the camera's own clock could end before a late
        // host's first attempt has given up, which then needs no restart.
        sim->SetStalled(true);
        release = std::thread([&] {
            while (!snapped && !log.Contains("snap image failed, Retry"))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sim->SetStalled(false);
        });
    }
    HostImage host(256, 128, 2);
    const int rc = Snap(0.01, host);
    snapped = true;
    if (release.joinable()) release.join();
    const size_t retries = log.CountContaining("snap image failed, Retry");
    EXPECT_GE(retries, c.minRetries);
    EXPECT_LE(retries, c.maxRetries);
    if (c.delivered) {
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(HostHoldsFrame(id, *sim, host, 0, 0));
    } else {
        EXPECT_EQ(rc, ::x2::kErrNoImage);
        EXPECT_TRUE(std::all_of(host.bytes.begin(), host.bytes.end(), [](uint8_t b) { return b == 0xA5; }))
            << "nothing written into the host's buffer";
        for (int n = 1; n <= 3; ++n) EXPECT_TRUE(log.Contains("Retry " + std::to_string(n) + "!")) << n;
    }
    sim->SetStalled(false);
}

INSTANTIATE_TEST_SUITE_P(Table, X2Retry,
                         ::testing::Values(RetryCase{"StallOutlastsOneAttempt", 0, true, 1, 3},
                                           RetryCase{"CameraStaysSilent", 60000, false, 3, 3},
                                           RetryCase{"CameraStaysSilentAfterAFrameNotCopied", 60000, false, 3, 3,
                                                     true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Cooling ---------------------------------------------------------------------------------------

// The cooled camera with its regulation and the simulator's thermal model both running 200 times
// faster than real time.
constexpr float kCoolingTimeScale = 200.0f;
CCameraBase *MakeFastCooledCamera() {
    auto *camera = new (std::nothrow) CCameraK41MM_Pro;
    if (camera) camera->SetRegulationTimeScale(kCoolingTimeScale);
    return camera;
}

struct CoolerReading {
    double temperature = 0, power = 0, setPoint = 0;
    bool on = false;
    std::string text;
};

CoolerReading ReadCooler(X2Camera &cam) {
    CoolerReading r;
    char text[64] = {};
    EXPECT_EQ(cam.temperatureState(r.temperature, r.power, text, sizeof text, r.on, r.setPoint), 0);
    r.text = text;
    return r;
}

TEST_F(X2EndToEnd, CoolerRegulatesToItsSetPointAndSwitchesOff) {
    const uint16_t pid = ProductIdOfClass(kCooled);
    api::ScopedFactoryOverride fast(pid, &MakeFastCooledCamera);
    sim::SimCameraConfig config;
    config.productId = pid;
    config.sensor = sim::ModelTraitsFor(pid).sensor;
    config.thermalTimeScale = kCoolingTimeScale;
    const auto sim = bus.Attach(config);
    const int32_t id = Connected();
    double query = -1;
    EXPECT_EQ(cam->coolerQuery(query), 0);
    EXPECT_EQ(query, 0.0);

    // The regulation thread's first reading of the sensor comes a moment after the start.
    CoolerReading r;
    EXPECT_TRUE(PollUntil([&] { return (r = ReadCooler(*cam)).temperature != 0.0; }, 2000));
    EXPECT_FALSE(r.on);
    // At first use the plug-in switches the anti-dew heater on, which warms the sensor by up to
    // 1.5 degC above the ambient 20; how far it got by the first reading depends on the machine.
    EXPECT_GE(r.temperature, 19.0);
    EXPECT_LE(r.temperature, 22.0);
    EXPECT_EQ(r.text, "cooler power percent");

    ASSERT_EQ(cam->setCooler(true, -5.7), 0);
    EXPECT_EQ(Control(id, TargetTemp), -5) << "the set-point is truncated";
    EXPECT_TRUE(PollUntil([&] {
        r = ReadCooler(*cam);
        return r.power > 0 && r.temperature <= 10.0;
    }, 8000)) << "temperature " << r.temperature << ", power " << r.power;
    EXPECT_TRUE(r.on);
    EXPECT_EQ(r.setPoint, -5.0);
    EXPECT_EQ(r.power, Control(id, CoolPowerPerc));
    EXPECT_EQ(r.temperature, Control(id, Temperature) / 10.0);
    EXPECT_GT(sim->Cooler().power, 0.0);

    ASSERT_EQ(cam->setCooler(false, -5.0), 0);
    r = ReadCooler(*cam);
    EXPECT_FALSE(r.on);
    EXPECT_EQ(r.power, 0.0);
    EXPECT_EQ(cam->DisconnectCamera(0), 0);
    EXPECT_FALSE(IsOpen(id));
}

TEST_F(X2EndToEnd, CameraWithoutCoolerSaysSo) {
    Attach(kColour);
    Connected();
    double query = -1;
    EXPECT_EQ(cam->coolerQuery(query), ::x2::kErrNotImplemented);
    EXPECT_EQ(query, 100.0);
    const CoolerReading r = ReadCooler(*cam);
    EXPECT_FALSE(r.on);
    EXPECT_EQ(r.power, -100.0);
    EXPECT_EQ(r.setPoint, -100.0);
    EXPECT_GT(r.temperature, 0.0);
}

// ---- Guide relays ------------------------------------------------------------------------------------

// The guide-port requests a camera saw, each as "time:direction" and "+" for on or "-" for off,
// the time in host milliseconds since the pulse's first reading of the host's clock ("s" before
// it: the relays being set).
std::string GuideRequests(const sim::SimCamera &sim, const x2fake::HostClock &clock, uint32_t t0) {
    std::string text;
    for (const sim::GuideEvent &e : sim.GuideLog()) {
        const std::optional<uint32_t> at = clock.At(e.time);
        if (!text.empty()) text += ' ';
        text += at ? std::to_string(*at - t0) : std::string("s");
        text += ':' + std::to_string(e.direction) + (e.on ? '+' : '-');
    }
    return text;
}

struct RelayCase {
    const char *name;
    int xPlus, xMinus, yPlus, yMinus;  // hundredths of a second
    const char *requests;
};
void PrintTo(const RelayCase &c, std::ostream *os) { *os << c.name; }

class X2Relays : public X2EndToEnd, public ::testing::WithParamInterface<RelayCase> {};

// A synchronous pulse: the relays are set in the order Y+, Y-, X+, X-, then switched off after
// their on-times on the host's clock.
TEST_P(X2Relays, GuidePortSeesThePulsesOnTheHostClock) {
    const RelayCase &c = GetParam();
    const auto sim = Attach(kColour);
    Connected(false);
    sim->ClearGuideLog();
    clock->ClearReadings();
    ASSERT_EQ(cam->CCActivateRelays(c.xPlus, c.xMinus, c.yPlus, c.yMinus, true, false, false), 0);
    const std::optional<uint32_t> t0 = clock->First();
    ASSERT_TRUE(t0);
    EXPECT_EQ(GuideRequests(*sim, *clock, *t0), c.requests);
    EXPECT_EQ(mutex->depth, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, X2Relays,
    ::testing::Values(
        RelayCase{"XPlus", 50, 0, 0, 0, "s:0- s:1- s:2+ s:3- 500:2- 500:3- 500:1- 500:0-"},
        RelayCase{"XMinus", 0, 30, 0, 0, "s:0- s:1- s:2- s:3+ 300:2- 300:3- 300:1- 300:0-"},
        RelayCase{"YPlus", 0, 0, 20, 0, "s:0+ s:1- s:2- s:3- 200:2- 200:3- 200:1- 200:0-"},
        RelayCase{"YMinus", 0, 0, 0, 40, "s:0- s:1+ s:2- s:3- 400:2- 400:3- 400:1- 400:0-"},
        RelayCase{"XLongerThanY", 50, 0, 0, 20, "s:0- s:1+ s:2+ s:3- 200:1- 200:0- 500:2- 500:3-"},
        RelayCase{"YLongerThanX", 10, 0, 30, 0, "s:0+ s:1- s:2+ s:3- 100:2- 100:3- 300:1- 300:0-"},
        RelayCase{"OppositeXWithY", 30, 10, 20, 0, "s:0+ s:1- s:2+ s:3+ 400:2- 400:3- 400:1- 400:0-"},
        RelayCase{"OppositeY", 0, 0, 20, 50, "s:0+ s:1+ s:2- s:3- 700:2- 700:3- 700:1- 700:0-"},
        // A wait of nothing still reads the clock once.
        RelayCase{"OppositeXEqual", 30, 30, 0, 0, "s:0- s:1- s:2+ s:3+ 100:2- 100:3- 100:1- 100:0-"},
        RelayCase{"AllZero", 0, 0, 0, 0, "s:0- s:1- s:2- s:3- 100:2- 100:3- 100:1- 100:0-"}),
    [](const auto &info) { return std::string(info.param.name); });

// Without the wait the relays stay as set until the host's next call; an abort switches all off.
TEST_F(X2EndToEnd, RelaysWithoutWaitStayOnUntilAbort) {
    const auto sim = Attach(kColour);
    Connected(false);
    sim->ClearGuideLog();
    clock->ClearReadings();
    ASSERT_EQ(cam->CCActivateRelays(20, 0, 0, 10, false, false, false), 0);
    ASSERT_EQ(cam->CCActivateRelays(0, 0, 0, 0, false, true, false), 0);
    EXPECT_EQ(GuideRequests(*sim, *clock, 0), "s:0- s:1+ s:2+ s:3- s:2- s:3- s:1- s:0-");
    const std::vector<sim::GuidePulse> pulses = sim::GuidePulses(sim->GuideLog());
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_TRUE(pulses[0].ended && pulses[1].ended);
}

// ---- FITS keys ------------------------------------------------------------------------------------------

struct FitsCase {
    const char *name;
    const char *className;
    int monoBin;
    int bin;
    int textKeys;
};
void PrintTo(const FitsCase &c, std::ostream *os) { *os << c.name; }

class X2Fits : public X2EndToEnd, public ::testing::WithParamInterface<FitsCase> {};

TEST_P(X2Fits, KeysFollowTheCamera) {
    const FitsCase &c = GetParam();
    Attach(c.className);
    const int32_t id = Connected();
    if (c.monoBin) {
        ASSERT_EQ(ORQSetControlValue(id, MonoBin, 1, 0), Success);
    }
    ASSERT_EQ(ORQSetControlValue(id, Gain, 123, 0), Success);
    ASSERT_EQ(ORQSetControlValue(id, Offset, 17, 0), Success);
    int width = 0, height = 0;
    cam->frameSizeForBin(0, 0, c.bin, c.bin, 0, width, height);
    cam->setSubframeOrigin(0, 0, 128, 128);
    HostImage host(128, 128, 2);
    ASSERT_EQ(Snap(0.001, host), 0);
    ASSERT_EQ(RoiOf(id).bin, c.bin);

    int count = -1;
    ASSERT_EQ(cam->integerKeyCount(count), 0);
    ASSERT_EQ(count, 3);
    const int controls[] = {Offset, Gain, BandWidth};
    const char *names[] = {"Offset", "GAINRAW", "Bandwidth setting"};
    for (int i = 0; i < 3; ++i) {
        x2fake::FakeText key, comment;
        int value = -1;
        ASSERT_EQ(cam->integerKey(i, key, comment, value), 0);
        EXPECT_EQ(key.value, names[i]);
        EXPECT_EQ(value, Control(id, controls[i])) << names[i];
    }
    EXPECT_EQ(Control(id, Gain), 123);

    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraPropertyByID(id, &info), Success);
    ASSERT_EQ(cam->doubleKeyCount(count), 0);
    EXPECT_EQ(count, 1);
    x2fake::FakeText key, comment, text;
    double adu = 0;
    ASSERT_EQ(cam->doubleKey(0, key, comment, adu), 0);
    EXPECT_EQ(key.value, "GAINADU");
    EXPECT_GT(adu, 0.0);
    EXPECT_EQ(adu, static_cast<double>(info.ElectronsPerADU));

    ASSERT_EQ(cam->textKeyCount(count), 0);
    EXPECT_EQ(count, c.textKeys);
    if (c.textKeys > 0) {
        ASSERT_EQ(cam->textKey(1, key, comment, text), 0);
        EXPECT_EQ(key.value, "BAYERPAT");
        EXPECT_EQ(text.value, "RGGB");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, X2Fits,
                         ::testing::Values(FitsCase{"Mono", kMono, 0, 1, 0}, FitsCase{"Colour", kColour, 0, 1, 3},
                                           FitsCase{"ColourBin2", kColour, 0, 2, 3},
                                           FitsCase{"ColourMonoBinAtBin1", kColour, 1, 1, 3},
                                           FitsCase{"ColourMonoBinAtBin2", kColour, 1, 2, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Exposure-mode option ---------------------------------------------------------------------------

// "High Speed Mode" reads video frames; "Long Exposure Mode" stops the video and snaps again.
TEST_F(X2EndToEnd, ExposureModeSwitchesBetweenVideoAndSnaps) {
    const auto sim = Attach(kColour);
    const int32_t id = Connected();
    ASSERT_EQ(cam->setSubframeOrigin(16, 8, 256, 128), 0);
    HostImage host(256, 128, 2);

    ASSERT_EQ(cam->exposeWithOption(0.01, 1, 0, 0, 1), 0);
    EXPECT_TRUE(Probe().highSpeed());
    // The exposure, the frame under way and one dropped at the start (256 x 128 at 40 % of a USB 3
    // link: 3 ms each), and a video start.
    EXPECT_EQ(Probe().videoWait(), 10 + 4 * 3 + 500 + 1000);
    EXPECT_TRUE(PollUntil([&] { return sim->Streaming(); }, 2000));
    for (int frame = 0; frame < 3; ++frame) {
        bool complete = false;
        ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
        EXPECT_TRUE(complete);
        ASSERT_EQ(cam->FinishExposure(false), 0);
        host.bytes.assign(host.bytes.size(), 0xA5);
        ASSERT_EQ(cam->CopyImageToHost(host.width, host.height, host.rowBytes, host.bytes.data()), 0) << frame;
        EXPECT_TRUE(HostHoldsFrame(id, *sim, host, 16, 8)) << frame;
    }

    ASSERT_EQ(cam->exposeWithOption(0.01, 1, 0, 0, 0), 0);
    EXPECT_FALSE(Probe().highSpeed());
    bool complete = false;
    ASSERT_TRUE(PollUntil([&] { return cam->CCIsExposureComplete(complete) == 0 && complete; }, 5000));
    ASSERT_EQ(cam->FinishExposure(false), 0);
    host.bytes.assign(host.bytes.size(), 0xA5);
    ASSERT_EQ(cam->CopyImageToHost(host.width, host.height, host.rowBytes, host.bytes.data()), 0);
    EXPECT_TRUE(HostHoldsFrame(id, *sim, host, 16, 8));
    EXPECT_FALSE(sim->Streaming());
    int32_t status = -1;
    ORQGetExpStatus(id, &status);
    EXPECT_EQ(status, EXP_IDLE);
}

// High-speed frames as the host copies them, each waited for as long as the camera needs: the
// first after the video starts at full frame on a slow model (its read-out at the bandwidth in
// force, and the start, are longer than its exposure), and a host that connects again after
// high-speed frames and snaps in the normal mode.
struct HighSpeedCase {
    const char *name;
    const char *className;
    bool fullFrame;  // else a 256 x 128 subframe at (16, 8)
    int frames;
    bool reconnect;
};
void PrintTo(const HighSpeedCase &c, std::ostream *os) { *os << c.name; }

class X2HighSpeed : public X2EndToEnd, public ::testing::WithParamInterface<HighSpeedCase> {};

TEST_P(X2HighSpeed, EveryFrameCopiedIsTheCamerasNext) {
    const HighSpeedCase &c = GetParam();
    Attach(c.className)->SetPixelGenerator(std::make_shared<PositionPicture>());
    const int32_t id = Connected();
    int width = 0, height = 0;
    ASSERT_EQ(cam->frameSizeForBin(0, 0, 1, 1, 0, width, height), 0);
    const int left = c.fullFrame ? 0 : 16, top = c.fullFrame ? 0 : 8;
    if (!c.fullFrame) {
        width = 256;
        height = 128;
    }
    ASSERT_EQ(cam->setSubframeOrigin(left, top, width, height), 0);
    HostImage host(width, height, 2);
    // The camera's place of each pixel; 12-bit samples drop the picture's low 4 bits.
    const auto holdsTheSubframe = [&]() -> ::testing::AssertionResult {
        for (int r = 0; r < height; ++r)
            for (int col = 0; col < width; ++col)
                if (host.At(r, col) >> 4 != PositionValue(top + r, left + col) >> 4u)
                    return ::testing::AssertionFailure() << "host pixel " << col << "," << r << " holds "
                                                         << host.At(r, col);
        return ::testing::AssertionSuccess();
    };
    for (int frame = 0; frame < c.frames; ++frame) {
        SCOPED_TRACE(::testing::Message() << "frame " << frame);
        ASSERT_EQ(cam->exposeWithOption(0.005, 1, 0, 0, 1), 0);
        bool complete = false;
        ASSERT_EQ(cam->CCIsExposureComplete(complete), 0);
        EXPECT_TRUE(complete);
        ASSERT_EQ(cam->FinishExposure(false), 0);
        host.bytes.assign(host.bytes.size(), 0xA5);
        ASSERT_EQ(cam->CopyImageToHost(host.width, host.height, host.rowBytes, host.bytes.data()), 0);
        EXPECT_TRUE(holdsTheSubframe());
    }
    if (c.reconnect) {
        ASSERT_EQ(cam->DisconnectCamera(0), 0);
        ASSERT_EQ(Connect(), 0);
        EXPECT_FALSE(Probe().highSpeed()) << "a connection begins in the normal mode";
        host.bytes.assign(host.bytes.size(), 0xA5);
        ASSERT_EQ(Snap(0.01, host), 0);
        EXPECT_TRUE(holdsTheSubframe());
        EXPECT_TRUE(RegionHolds(id, left, top, width, height));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, X2HighSpeed,
                         ::testing::Values(HighSpeedCase{"SlowModelFullFrame", "CCameraK07MM", true, 2, false},
                                           HighSpeedCase{"Reconnect", kColour, false, 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Settings dialog --------------------------------------------------------------------------------

class X2DialogEndToEnd : public X2EndToEnd {
protected:
    // A host that reports every index change of the three lists, and a user who picks a camera,
    // an image type and a control and types a value.
    void MakeDialogHost() {
        MakePlugIn();
        ui().onIndexSet = [this](const std::string &widget) {
            cam->uiEvent(&ui(), ("on_" + widget + "_currentIndexChanged").c_str());
        };
    }
    x2fake::FakeExchange &ui() { return facade->dialog->ui; }
    // Picks the first item of a list that begins with text.
    static void Choose(x2fake::FakeExchange &ui, const char *widget, const std::string &text) {
        const auto &items = ui.widgets[widget].items;
        const auto it =
            std::find_if(items.begin(), items.end(), [&](const std::string &i) { return i.rfind(text, 0) == 0; });
        ASSERT_NE(it, items.end()) << widget << " has no " << text;
        const int index = static_cast<int>(it - items.begin());
        ui.setCurrentIndex(widget, &index);
    }
    void UserSets(const char *camera, const char *type, const char *control, const char *value, bool ok) {
        facade->dialog->accept = ok;
        facade->dialog->onRun = [=](x2fake::FakeExchange &ui) {
            if (camera) Choose(ui, "comboBox", camera);
            Choose(ui, "comboBox_2", type);
            Choose(ui, "comboBox_3", control);
            ui.widgets["spinBox"].text = value;
        };
    }
};

TEST_F(X2DialogEndToEnd, OkSavesTheChoiceAndTheNextConnectAppliesIt) {
    Attach(kColour);
    Attach(kMono);
    const int32_t mono = IdAt(1);
    MakeDialogHost();
    UserSets("QVX ORQK41MM (ID", "RAW8", "Gain", "123", true);
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_EQ(ui().widgets["label_3"].text, "via USB3");
    EXPECT_EQ(ui().widgets["spinBox"].properties["value"], 0.0) << "Gain as the camera had it";
    EXPECT_FALSE(IsOpen(mono)) << "the dialog closes the camera it opened";
    EXPECT_FALSE(IsOpen(IdAt(0)));
    EXPECT_EQ(StoredInt("camera_settings/QVX_ORQK41MM", "ImageType"), RAW8);
    EXPECT_EQ(StoredInt("camera_settings/QVX_ORQK41MM", "Gain"), 123);
    EXPECT_STREQ(Probe().rememberedName(), "QVX ORQK41MM");

    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Id(), mono);
    EXPECT_EQ(Control(mono, Gain), 123);
    EXPECT_EQ(RoiOf(mono).type, RAW8);
    const ORQControlCaps gain = CapsOf(mono, Gain);
    EXPECT_EQ(ui().widgets["label_2"].text, std::string(gain.Description) + " ,Scale: [" + std::to_string(gain.Min) +
                                                ", " + std::to_string(gain.Max) + "]");
    EXPECT_EQ(ui().widgets["spinBox"].properties["maximum"], gain.Max);
}

// A camera picked in the dialog after another was used is read whole: the full frame of the
// camera before does not cut it, neither before the host sets a subframe nor with the host's
// full-frame subframe.
TEST_F(X2DialogEndToEnd, LargerCameraPickedAfterAnotherIsReadWhole) {
    Attach(kColour);
    Attach(kLarge)->SetPixelGenerator(std::make_shared<PositionPicture>());
    const int32_t largeId = IdAt(1);
    MakeDialogHost();
    ASSERT_EQ(Connect(), 0);
    ASSERT_EQ(Id(), IdAt(0));
    int width = 0, height = 0;
    cam->frameSizeForBin(0, 0, 1, 1, 0, width, height);
    cam->setSubframeOrigin(64, 32, 256, 128);
    HostImage part(256, 128, 2);
    ASSERT_EQ(Snap(0.001, part), 0);
    cam->setSubframeOrigin(0, 0, width, height);
    HostImage whole(width, height, 2);
    ASSERT_EQ(Snap(0.001, whole), 0);
    ASSERT_EQ(cam->DisconnectCamera(0), 0);

    UserSets("QVX ORQK12MM-Pro (ID", "RAW16", "Gain", "0", true);
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    ASSERT_EQ(Connect(), 0);
    ASSERT_EQ(Id(), largeId);
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraPropertyByID(largeId, &info), Success);
    cam->frameSizeForBin(0, 0, 1, 1, 0, width, height);
    EXPECT_EQ(width, info.MaxWidth);
    EXPECT_EQ(height, info.MaxHeight);
    ASSERT_GT(width, 1920);
    ASSERT_GT(height, 1080);

    for (const bool hostSetsSubframe : {false, true}) {
        SCOPED_TRACE(hostSetsSubframe ? "the host's full-frame subframe" : "no subframe set");
        if (hostSetsSubframe) cam->setSubframeOrigin(0, 0, width, height);
        HostImage host(width, height, 2);
        ASSERT_EQ(Snap(0.001, host), 0);
        const Roi roi = RoiOf(largeId);
        EXPECT_EQ(roi.width, width);
        EXPECT_EQ(roi.height, height);
        int wrong = 0;
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                if (host.At(r, c) != PositionValue(r, c) && ++wrong == 1)
                    ADD_FAILURE() << "host pixel " << c << "," << r << " holds " << host.At(r, c);
        EXPECT_EQ(wrong, 0) << "every host pixel is written from the frame";
        EXPECT_TRUE(host.GuardIntact());
    }
}

TEST_F(X2DialogEndToEnd, CancelChangesNothing) {
    Attach(kColour);
    Attach(kMono);
    MakeDialogHost();
    UserSets("QVX ORQK41MM (ID", "RAW8", "Gain", "123", false);
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_FALSE(IsOpen(IdAt(1)));
    EXPECT_EQ(StoredValue("camera_settings/QVX_ORQK41MM", "Gain"), "");
    EXPECT_STREQ(Probe().rememberedName(), "");

    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Id(), IdAt(0)) << "nothing remembered: the first camera";
    EXPECT_EQ(RoiOf(Id()).type, RAW16);
}

// While connected the camera cannot be changed; OK applies the values to it at once.
TEST_F(X2DialogEndToEnd, OkWhileConnectedAppliesAtOnce) {
    Attach(kColour);
    MakeDialogHost();
    ASSERT_EQ(Connect(), 0);
    const int32_t id = Id();
    UserSets(nullptr, "RAW8", "Offset", "42", true);
    ASSERT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_FALSE(ui().widgets["comboBox"].enabled);
    EXPECT_TRUE(IsOpen(id));
    EXPECT_EQ(Control(id, Offset), 42);
    EXPECT_EQ(RoiOf(id).type, RAW8);
    EXPECT_EQ(StoredInt("camera_settings/QVX_ORQK40MC", "Offset"), 42);
}

TEST_F(X2DialogEndToEnd, EmptyCameraListIsHarmless) {
    MakeDialogHost();
    EXPECT_EQ(cam->runSettingsDialog(), ::x2::kErrNotLinked);
    EXPECT_EQ(facade->creates, 0);

    // A host that reports the list without a current item.
    Attach(kColour);
    facade->dialog->onRun = [this](x2fake::FakeExchange &ui) {
        ui.widgets["comboBox"].index = -1;
        cam->uiEvent(&ui, "on_comboBox_currentIndexChanged");
        cam->uiEvent(&ui, "on_comboBox_3_currentIndexChanged");
        cam->uiEvent(&ui, "on_comboBox_2_currentIndexChanged");
    };
    EXPECT_EQ(cam->runSettingsDialog(), 0);
    EXPECT_FALSE(IsOpen(IdAt(0)));
}

}  // namespace
}  // namespace orq::test
