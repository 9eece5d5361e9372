// A small driver class for tests of the camera base: a colour (or mono) model with simple sensor
// operations, on a device of the default interface class. Tests attach a simulated or fake camera
// with kTestCameraPid to open it (CameraRig does so with a fake one).
#pragma once

#include <atomic>
#include <memory>

#include "sdk/core/CCameraBase.h"
#include "tests/support/FakeUsb.h"

namespace orq::test {

// A listed product ID that no driver class claims, so the test camera never meets a real driver.
inline constexpr uint16_t kTestCameraPid = 0xF1C0;

class TestCamera : public CCameraBase {
public:
    struct Options {
        int width = 64;
        int height = 48;
        bool color = true;
        uint16_t pid = kTestCameraPid;
        // Load the model's saved settings at the end of construction, as every driver does.
        bool loadSettings = false;
        // A model that bins in hardware and has a pattern-adjust range of 0..10.
        bool hardwareBin = false;
    };
    TestCamera() : TestCamera(Options{}) {}
    explicit TestCamera(const Options &opt);
    ~TestCamera() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override { return {x, y}; }  // stored as asked
    bool SetGain(int gain, bool autoGain) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    CameraBinRule ReadoutBinRule() const override { return binRule; }

    // The read-out rule the camera answers with (the rule of the timed family is Bin24).
    CameraBinRule binRule = CameraBinRule::Full;
    // GetImage hands the ring's frame out as it is, or, with this set, processed by the rule as a
    // driver's read processes it (GetImageMono or GetImageColor).
    bool processReads = false;

    // A capture-thread body that loops until stopped (video) or ends at once with success (snap;
    // while holdSnap is set, a snap runs until stopped as well).
    static void WorkingFunc(std::atomic<bool> *running, void *arg);
    // The trigger capture thread's body: counts its starts, then runs as WorkingFunc.
    static void TriggerFunc(std::atomic<bool> *running, void *arg);

    std::atomic<int> initCount{0};
    std::atomic<int> setExpCount{0};
    std::atomic<int> triggerStarts{0};
    std::atomic<bool> holdSnap{false};
};

// A test camera and a fake device of its product ID on the default interface class, with the user
// folders (and so the settings store) in a temporary place.
struct CameraRig {
    explicit CameraRig(TestCamera::Options opt = {});
    // OpenCamera(1) on the camera.
    bool Open() { return camera->OpenCamera(1); }

    TempUserFolders folders;
    FakeProvider bus;
    std::shared_ptr<FakeDevice> device;
    std::unique_ptr<TestCamera> camera;
};

}  // namespace orq::test
