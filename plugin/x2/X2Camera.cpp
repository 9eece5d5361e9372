// X2Camera: construction, the interface query, driver texts, link state, connect and disconnect,
// bin modes and subframe, shutter and pixel size.
#include "plugin/x2/X2Camera.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "plugin/x2/X2Config.h"
#include "plugin/x2/X2Frame.h"
#include "sdk/core/Log.h"

namespace orq::x2 {

namespace {

std::string_view RecordName(const ORQCameraInfo &record) {
    return std::string_view(record.Name, strnlen(record.Name, sizeof record.Name));
}

bool ListHolds(const int32_t (&list)[8], int32_t type) {
    for (int32_t t : list) {
        if (t == -1) return false;
        if (t == type) return true;
    }
    return false;
}

}  // namespace

bool IsAdjustableControl(int controlType) {
    for (int t : kAdjustableControls)
        if (t == controlType) return true;
    return false;
}

X2Camera::X2Camera(const char * /*displayName*/, int instanceIndex, ::x2::HostServiceInterface *service3,
                   ::x2::DialogFacadeInterface *facade, ::x2::HostServiceInterface *service5,
                   ::x2::HostServiceInterface *service6, ::x2::HostServiceInterface *service7,
                   ::x2::IoMutexInterface *ioMutex, ::x2::TickCounterInterface *tickCounter)
    : instanceIndex_(instanceIndex),
      service3_(service3),
      facade_(facade),
      service5_(service5),
      service6_(service6),
      service7_(service7),
      ioMutex_(ioMutex),
      tickCounter_(tickCounter) {
    // The host's number is set under its mutex; a host without one keeps 0.
    if (ioMutex_) {
        X2MutexGuard guard(ioMutex_);
        cameraIndexNumber_ = 10000;
    }
    record_.CameraID = -1;
    LogPrint(-1, "X2Camera::X2Camera", "Constructor\n");
}

X2Camera::~X2Camera() {
    // The camera stays open in the SDK: only DisconnectCamera closes it.
    delete service3_;
    delete facade_;
    delete service5_;
    delete service6_;
    delete service7_;
    delete ioMutex_;
    delete tickCounter_;
    imageBuffer_.reset();
    LogPrint(-1, "X2Camera::~X2Camera", "Destructor\n");
}

int X2Camera::deviceKind() { return kDeviceKindCamera; }

int X2Camera::queryInterface(const char *id, void **out) {
    X2MutexGuard guard(ioMutex_);
    if (!id || !out) return 0;
    if (std::strcmp(id, ::x2::kModalSettingsDialogInterfaceName) == 0)
        *out = static_cast<::x2::ModalSettingsDialogInterface *>(this);
    else if (std::strcmp(id, ::x2::kX2GUIEventInterfaceName) == 0)
        *out = static_cast<::x2::X2GUIEventInterface *>(this);
    else if (std::strcmp(id, ::x2::kSubframeInterfaceName) == 0)
        *out = static_cast<::x2::SubframeInterface *>(this);
    else if (std::strcmp(id, ::x2::kNoShutterInterfaceName) == 0)
        *out = static_cast<::x2::NoShutterInterface *>(this);
    else if (std::strcmp(id, ::x2::kPixelSizeInterfaceName) == 0)
        *out = static_cast<::x2::PixelSizeInterface *>(this);
    else if (std::strcmp(id, ::x2::kAddFITSKeyInterfaceName) == 0)
        *out = static_cast<::x2::AddFITSKeyInterface *>(this);
    else if (std::strcmp(id, ::x2::kCameraDependentSettingInterfaceName) == 0)
        *out = static_cast<::x2::CameraDependentSettingInterface *>(this);
    return 0;
}

void X2Camera::WriteDriverText(::x2::TextInterface &out) {
    X2MutexGuard guard(ioMutex_);
    out.setText(kDriverText);
}

void X2Camera::hardwareNameShort(::x2::TextInterface &out) { WriteDriverText(out); }
void X2Camera::hardwareNameLong(::x2::TextInterface &out) { WriteDriverText(out); }
void X2Camera::hardwareDescription(::x2::TextInterface &out) { WriteDriverText(out); }
void X2Camera::hardwareFirmwareText(::x2::TextInterface &out) { WriteDriverText(out); }

void X2Camera::hardwareModelText(::x2::TextInterface &out) {
    X2MutexGuard guard(ioMutex_);
    const std::string text = std::string("ORQ SDK V") + sdk_->GetSDKVersion();
    out.setText(text.c_str());
}

double X2Camera::driverVersion() {
    X2MutexGuard guard(ioMutex_);
    return kDriverVersion;
}

void X2Camera::driverDetails(::x2::TextInterface &out) { WriteDriverText(out); }

int X2Camera::cameraIndexNumber() {
    X2MutexGuard guard(ioMutex_);
    return cameraIndexNumber_;
}

void X2Camera::setCameraIndexNumber(int number) {
    X2MutexGuard guard(ioMutex_);
    cameraIndexNumber_ = number;
}

bool X2Camera::isLinked() { return linked_; }
void X2Camera::setLinked(bool linked) { linked_ = linked; }
int X2Camera::hostConstant7() { return 6; }

int X2Camera::hostConstant8() {
    X2MutexGuard guard(ioMutex_);
    return 1;
}

int X2Camera::linkCheck() {
    X2MutexGuard guard(ioMutex_);
    return linked_ ? 0 : ::x2::kErrNotLinked;
}

int X2Camera::notImplemented10() {
    X2MutexGuard guard(ioMutex_);
    return ::x2::kErrNotImplemented;
}

int X2Camera::hostConstant36() { return 6; }

bool X2Camera::HasControls(int cameraId) const {
    int32_t count = 0;
    return sdk_->GetNumOfControls(cameraId, &count) == Success;
}

int X2Camera::FirstUseImageType(const ORQCameraInfo &record) const {
    return ListHolds(record.SupportedImageTypes, RAW16) ? RAW16 : RAW8;
}

void X2Camera::ApplyControlTable() {
    for (int i = 0; i < controlCount_; ++i)
        sdk_->SetControlValue(CameraId(), appliedControls_[i].caps.ControlType, appliedControls_[i].value, 0);
}

int X2Camera::ConnectCamera(int /*reserved*/, const int &chip, void * /*reservedMore*/) {
    X2MutexGuard guard(ioMutex_);
    const int n = sdk_->GetNumOfConnectedCameras();
    if (n < 1) return ::x2::kErrNoDevice;
    const char *chooser = chip == 0 ? "imager_cam" : "guider_cam";

    if (rememberedCameraName_[0] == '\0') {
        ConfigKey key;
        if (ConfigOpenKey(kConfigFileName, "app_setting\\camera_chooser", key)) {
            char name[256] = {};
            int type = 0;
            int count = 0;
            if (ConfigGetValue(key, chooser, &rememberedCameraId_, &type, name, 255, &count)) {
                name[count] = '\0';
                std::memcpy(rememberedCameraName_, name, sizeof rememberedCameraName_);
            }
            ConfigCloseKey(key);
        }
    }

    if (rememberedCameraName_[0] == '\0') {
        sdk_->GetCameraProperty(&record_, 0);
    } else {
        // The name picks the model; the ID breaks ties between cameras of one model.
        bool matched = false;
        ORQCameraInfo lastMatch{};
        bool found = false;
        for (int i = 0; i < n && !found; ++i) {
            sdk_->GetCameraProperty(&record_, i);
            if (RecordName(record_) != rememberedCameraName_) continue;
            lastMatch = record_;
            matched = true;
            found = record_.CameraID == rememberedCameraId_;
        }
        if (!found && matched) record_ = lastMatch;
    }

    if (sdk_->OpenCamera(CameraId()) != Success) return ::x2::kErrCommandFailed;
    sdk_->InitCamera(CameraId());

    static constexpr struct {
        int type;
        int value;
    } kDefaults[] = {{Flip, 0},     {Gamma, 50},   {HighSpeedMode, 0}, {HardwareBin, 0},
                     {WB_R, 50},    {WB_B, 50},    {OverCLK, 0},       {PatternAdjust, 0}};
    for (const auto &d : kDefaults) sdk_->SetControlValue(CameraId(), d.type, d.value, 0);

    if (LoadCameraSettings(record_)) {
        ApplyControlTable();
    } else {
        imageType_ = FirstUseImageType(record_);
        sdk_->SetControlValue(CameraId(), BandWidth, DefaultBandwidth(record_), 0);
        sdk_->SetControlValue(CameraId(), AntiDewHeater, 1, 0);
    }

    ForgetRegion();
    frameWidth_ = record_.MaxWidth - record_.MaxWidth % 8;
    frameHeight_ = record_.MaxHeight - record_.MaxHeight % 2;
    // The connection begins in the normal mode: a high-speed mode kept from before would answer
    // the host's snaps with video frames that no video sends.
    if (highSpeed_) StopVideo();
    highSpeed_ = false;
    lastVideoExposureMs_ = -1;
    sdk_->SetROIFormat(CameraId(), frameWidth_, frameHeight_, 1, imageType_);

    const std::string name(RecordName(record_));
    int id = CameraId();
    SaveAppSetting("camera_chooser", chooser, name.c_str(), &id);
    connectedMaxWidth_ = record_.MaxWidth;
    connectedMaxHeight_ = record_.MaxHeight;
    setLinked(true);
    return 0;
}

// The cached full frame and applied values describe the camera connected before, which may be
// another model: kept, a larger sensor would stay cut to the old one's full frame. The host's
// subframe stays as the host states it (a host need not send it again after a reconnect); one that
// reaches past the camera now connected is refused at the next BeginExposure, as the host still
// reads its whole rectangle. A subframe that was all of the previous camera's frame becomes all of
// the new one's. The bin stays too.
void X2Camera::ForgetRegion() {
    const FrameSize before = FullFrameForBin(connectedMaxWidth_, connectedMaxHeight_, SaneBin(bin_), false);
    const bool whole = before.width > 0 && before.height > 0 && subframeLeft_ <= 0 && subframeTop_ <= 0 &&
                       subframeWidth_ >= before.width && subframeHeight_ >= before.height;
    if (whole || subframeWidth_ <= 0 || subframeHeight_ <= 0)
        subframeLeft_ = subframeTop_ = subframeWidth_ = subframeHeight_ = 0;
    startX_ = subframeLeft_;
    startY_ = subframeTop_;
    held_ = false;
    appliedLeft_ = appliedTop_ = appliedWidth_ = appliedHeight_ = appliedBin_ = -1;
    fullWidth_ = fullHeight_ = 0;
    lastHardwareBin_ = -1;
    readoutWidth_ = readoutHeight_ = 0;
    readoutType_ = -1;
    readoutBytes_ = 0;
    imageReady_ = false;
    aborted_ = false;
}

int X2Camera::DisconnectCamera(int /*reserved*/) {
    X2MutexGuard guard(ioMutex_);
    if (linked_) {
        setLinked(false);
        sdk_->CloseCamera(CameraId());
        videoRunning_ = false;
        DeleteImgBuf();
        record_.CameraID = -1;
    }
    return 0;
}

int X2Camera::DefaultBandwidth(const ORQCameraInfo &record) {
    int32_t n = 0;
    if (sdk_->GetNumOfControls(record.CameraID, &n) != Success) return 0;
    for (int32_t i = 0; i < n; ++i) {
        ORQControlCaps caps{};
        if (sdk_->GetControlCaps(record.CameraID, i, &caps) != Success || caps.ControlType != BandWidth) continue;
        // A USB 3 camera on a USB 2 port starts at 80 % of the maximum.
        if (record.IsUSB3Camera == 1 && record.OnUSB3Host == 0) return static_cast<int>(int64_t{caps.Max} * 8 / 10);
        return caps.Min;
    }
    return 0;
}

int X2Camera::frameSizeForBin(int, int, const int &binX, const int &binY, int, int &width, int &height) {
    X2MutexGuard guard(ioMutex_);
    bin_ = SaneBin(binX);
    // The full frame the plug-in reads whole at this bin: the sensor's size divided by the bin may
    // hold a row or a few columns that no region of the camera reads.
    int32_t hw = 0, isAuto = 0;
    if (sdk_->GetControlValue(CameraId(), HardwareBin, &hw, &isAuto) != Success) hw = 0;
    const FrameSize size = HostFrameForBins(record_.MaxWidth, record_.MaxHeight, bin_, SaneBin(binY), hw != 0);
    width = size.width;
    height = size.height;
    return 0;
}

namespace {

int SupportedBinCount(const ORQCameraInfo &record) {
    int count = 0;
    while (count < 16 && record.SupportedBins[count] != 0) ++count;
    return count;
}

}  // namespace

int X2Camera::binModeCount(int &count) {
    X2MutexGuard guard(ioMutex_);
    count = linked_ ? SupportedBinCount(record_) : 1;
    return 0;
}

int X2Camera::binOfMode(const int &mode, int &binX, int &binY) {
    X2MutexGuard guard(ioMutex_);
    binX = binY = 1;
    if (linked_ && mode >= 0 && mode < SupportedBinCount(record_)) binX = binY = record_.SupportedBins[mode];
    return 0;
}

int X2Camera::setSubframeCorners(const int &left, const int &top, const int &right, const int &bottom) {
    X2MutexGuard guard(ioMutex_);
    frameWidth_ = subframeWidth_ = ClampToInt(int64_t{right} - left + 1);
    frameHeight_ = subframeHeight_ = ClampToInt(int64_t{bottom} - top + 1);
    startX_ = subframeLeft_ = left;
    startY_ = subframeTop_ = top;
    return 0;
}

int X2Camera::setSubframeOrigin(const int &left, const int &top, const int &width, const int &height) {
    X2MutexGuard guard(ioMutex_);
    startX_ = subframeLeft_ = left;
    startY_ = subframeTop_ = top;
    frameWidth_ = subframeWidth_ = width;
    frameHeight_ = subframeHeight_ = height;
    return 0;
}

// Slots the host may call that do nothing but hold the mutex like their neighbours.
int X2Camera::LockedNoEffect() {
    X2MutexGuard guard(ioMutex_);
    return 0;
}

void X2Camera::noEffect17() { LockedNoEffect(); }
int X2Camera::noEffect21() { return LockedNoEffect(); }
int X2Camera::noEffect22() { return LockedNoEffect(); }
int X2Camera::noEffect27() { return LockedNoEffect(); }
int X2Camera::noEffect29() { return LockedNoEffect(); }
int X2Camera::noEffect30() { return LockedNoEffect(); }
int X2Camera::noEffect31() { return LockedNoEffect(); }
int X2Camera::noEffect32() { return LockedNoEffect(); }
int X2Camera::noEffect33() { return LockedNoEffect(); }
void X2Camera::noEffect34() { LockedNoEffect(); }
void X2Camera::noEffect35() { LockedNoEffect(); }

int X2Camera::shutterPresent(bool &present) {
    X2MutexGuard guard(ioMutex_);
    present = linked_ && record_.HasShutter == 1;
    return 0;
}

int X2Camera::pixelSizeUm(double &x, double &y) {
    X2MutexGuard guard(ioMutex_);
    x = y = linked_ ? record_.PixelSizeUm : 0.0;
    return 0;
}

int X2Camera::prepareSettingsDialog() { return 0; }

}  // namespace orq::x2
