// A scripted stand-in for the exported camera functions, handed to X2Camera through its SDK table,
// and test access to X2Camera's fields.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "plugin/x2/X2Camera.h"
#include "plugin/x2/X2Sdk.h"

namespace x2fake {

struct FakeCamera {
    ORQCameraInfo info{};
    bool open = false;
    bool openFails = false;
    std::vector<ORQControlCaps> controls;  // the camera's control list, in order
    std::map<int, int32_t> values;         // control values by type
    int32_t roiWidth = 0, roiHeight = 0, roiBin = 1, roiType = RAW8;
    int32_t startX = 0, startY = 0;
    int32_t startGridX = 1, startGridY = 1;  // a start is moved down to a multiple of these
    int32_t sizeGridX = 1, sizeGridY = 1;  // a region's size is moved down to a multiple of these
    bool offGridRefused = false;           // ... or refused when off the grid
    bool refuseRoi = false;    // SetROIFormat answers BadSize and changes nothing
    bool refuseStart = false;  // SetStartPos answers BadStartPos and changes nothing
    int32_t status = EXP_IDLE;
    std::deque<int32_t> statusScript;  // statuses answered before `status`
    std::vector<uint8_t> frame;        // what a readout delivers
    bool frameFails = false;
};

class FakeSdk {
public:
    FakeSdk();
    ~FakeSdk();
    FakeSdk(const FakeSdk &) = delete;
    FakeSdk &operator=(const FakeSdk &) = delete;

    // Adds a camera with the given name and ID, a full frame, RAW8 and RAW16, bins 1 and 2 and the
    // adjustable controls plus Exposure, Temperature and HardwareBin.
    FakeCamera &AddCamera(const std::string &name, int id, int maxWidth = 1936, int maxHeight = 1096);
    static ORQControlCaps Caps(int type, const char *name, int min, int max);
    FakeCamera *ById(int id);

    const orq::x2::X2Sdk &Table() const;
    // Calls in order, as "Name(arg,arg)"; CallsOf filters by name.
    std::vector<std::string> calls;
    std::vector<std::string> CallsOf(const std::string &name) const;

    std::deque<FakeCamera> cameras;  // enumeration order; references stay valid
    const uint32_t *clock = nullptr;  // when set, guide calls carry "@time"

    static FakeSdk *current;
};

}  // namespace x2fake

namespace orq::x2 {

// Reads and writes X2Camera's fields in tests.
struct X2CameraProbe {
    explicit X2CameraProbe(X2Camera &c) : cam(c) {}
    X2Camera &cam;
    ORQCameraInfo &record() { return cam.record_; }
    int &imageType() { return cam.imageType_; }
    int &frameWidth() { return cam.frameWidth_; }
    int &frameHeight() { return cam.frameHeight_; }
    int &bin() { return cam.bin_; }
    // The host's subframe: left, top, width, height.
    std::vector<int> subframe() {
        return {cam.subframeLeft_, cam.subframeTop_, cam.subframeWidth_, cam.subframeHeight_};
    }
    int &controlCount() { return cam.controlCount_; }
    int &dialogControlCount() { return cam.dialogControlCount_; }
    ControlEntry *appliedControls() { return cam.appliedControls_; }
    ControlEntry *dialogControls() { return cam.dialogControls_; }
    int *imageTypeList() { return cam.imageTypeList_; }
    char *rememberedName() { return cam.rememberedCameraName_; }
    int &rememberedId() { return cam.rememberedCameraId_; }
    int &dialogOpenedId() { return cam.dialogOpenedCameraId_; }
    int &dialogControlIndex() { return cam.dialogControlIndex_; }
    int &videoWait() { return cam.videoWaitMs_; }
    int &exposureMs() { return cam.exposureTimeMs_; }
    bool &highSpeed() { return cam.highSpeed_; }
    bool &imageReady() { return cam.imageReady_; }
    int64_t imageBufferSize() { return cam.imageBufferSize_; }
};

}  // namespace orq::x2
