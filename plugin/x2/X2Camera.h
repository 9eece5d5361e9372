// X2Camera: the host's camera driver object. It drives one camera through the library's exported
// C interface (connect, expose, read out into the host's buffer, cooling, guide pulses, FITS keys,
// the settings dialog) and keeps its settings in the XML store. It starts no thread; every host
// operation that touches the camera holds the host's I/O mutex for its whole call, except the
// settings dialog and its events.
#pragma once

#include <cstdint>
#include <memory>

#include "ORQCamera.h"
#include "platform/x2/X2DriverInterfaces.h"
#include "plugin/x2/X2Frame.h"
#include "plugin/x2/X2Sdk.h"

namespace orq::x2 {

// The library's entry points carry default visibility; everything else stays hidden.
#define X2_API extern "C" __attribute__((visibility("default")))

inline constexpr const char *kPlugInName = "X2Camera Plug In Example";
inline constexpr const char *kDriverText = "QVX X2Camera Driver 19.3.6";
inline constexpr double kDriverVersion = 3.34;
inline constexpr int kDeviceKindCamera = 3;

// One control as shown and saved: its capabilities and the value the plug-in applies.
struct ControlEntry {
    ORQControlCaps caps;
    int32_t value;
};
inline constexpr int kMaxControls = 64;
// The controls the dialog shows and the store keeps, in this order.
inline constexpr int kAdjustableControls[] = {Gain, Offset, BandWidth, AntiDewHeater, MonoBin};
bool IsAdjustableControl(int controlType);

// Holds the host's I/O mutex for a scope; no mutex means no locking.
class X2MutexGuard {
public:
    explicit X2MutexGuard(::x2::IoMutexInterface *mutex) : mutex_(mutex) {
        if (mutex_) mutex_->lock();
    }
    ~X2MutexGuard() {
        if (mutex_) mutex_->unlock();
    }
    X2MutexGuard(const X2MutexGuard &) = delete;
    X2MutexGuard &operator=(const X2MutexGuard &) = delete;

private:
    ::x2::IoMutexInterface *mutex_;
};

class X2Camera : public ::x2::CameraDriverInterface,
                 public ::x2::ModalSettingsDialogInterface,
                 public ::x2::X2GUIEventInterface,
                 public ::x2::SubframeInterface,
                 public ::x2::NoShutterInterface,
                 public ::x2::PixelSizeInterface,
                 public ::x2::AddFITSKeyInterface,
                 public ::x2::CameraDependentSettingInterface {
public:
    X2Camera(const char *displayName, int instanceIndex, ::x2::HostServiceInterface *service3,
             ::x2::DialogFacadeInterface *facade, ::x2::HostServiceInterface *service5,
             ::x2::HostServiceInterface *service6, ::x2::HostServiceInterface *service7,
             ::x2::IoMutexInterface *ioMutex, ::x2::TickCounterInterface *tickCounter);
    ~X2Camera() override;
    X2Camera(const X2Camera &) = delete;
    X2Camera &operator=(const X2Camera &) = delete;

    // DriverRootInterface
    int deviceKind() override;
    int queryInterface(const char *id, void **out) override;
    // HardwareInfoInterface, DriverInfoInterface
    void hardwareNameShort(::x2::TextInterface &out) override;
    void hardwareNameLong(::x2::TextInterface &out) override;
    void hardwareDescription(::x2::TextInterface &out) override;
    void hardwareFirmwareText(::x2::TextInterface &out) override;
    void hardwareModelText(::x2::TextInterface &out) override;
    double driverVersion() override;
    void driverDetails(::x2::TextInterface &out) override;

    // CameraDriverInterface
    int cameraIndexNumber() override;
    void setCameraIndexNumber(int number) override;
    bool isLinked() override;
    void setLinked(bool linked) override;
    int hostConstant7() override;
    int hostConstant8() override;
    int linkCheck() override;
    int notImplemented10() override;
    int ConnectCamera(int reserved, const int &chip, void *reservedMore) override;
    int DisconnectCamera(int reserved) override;
    int frameSizeForBin(int reservedA, int reservedB, const int &binX, const int &binY, int reservedC, int &width,
                        int &height) override;
    int binModeCount(int &count) override;
    int binOfMode(const int &mode, int &binX, int &binY) override;
    int setSubframeCorners(const int &left, const int &top, const int &right, const int &bottom) override;
    void noEffect17() override;
    int BeginExposure(const double &seconds, int frameKind, int reservedA, int reservedB) override;
    int CCIsExposureComplete(bool &complete) override;
    int FinishExposure(const bool &abort) override;
    int noEffect21() override;
    int noEffect22() override;
    int CopyImageToHost(const int &width, const int &height, const int &rowBytes, unsigned char *buffer) override;
    int setCooler(const bool &on, const double &setPointC) override;
    int temperatureState(double &temperatureC, double &powerPercent, char *text, int textLength, bool &coolerOn,
                         double &setPointC) override;
    int coolerQuery(double &value) override;
    int noEffect27() override;
    int CCActivateRelays(const int &nXPlus, const int &nXMinus, const int &nYPlus, const int &nYMinus,
                         const bool &bSynchronous, const bool &bAbort, const bool &bEndThread) override;
    int noEffect29() override;
    int noEffect30() override;
    int noEffect31() override;
    int noEffect32() override;
    int noEffect33() override;
    void noEffect34() override;
    void noEffect35() override;
    int hostConstant36() override;

    // ModalSettingsDialogInterface, X2GUIEventInterface
    int prepareSettingsDialog() override;
    int runSettingsDialog() override;
    void uiEvent(::x2::DialogExchangeInterface *exchange, const char *event) override;

    // SubframeInterface, NoShutterInterface, PixelSizeInterface
    int setSubframeOrigin(const int &left, const int &top, const int &width, const int &height) override;
    int shutterPresent(bool &present) override;
    int pixelSizeUm(double &x, double &y) override;

    // AddFITSKeyInterface
    int integerKeyCount(int &count) override;
    int integerKey(int index, ::x2::TextInterface &key, ::x2::TextInterface &comment, int &value) override;
    int doubleKeyCount(int &count) override;
    int doubleKey(int index, ::x2::TextInterface &key, ::x2::TextInterface &comment, double &value) override;
    int textKeyCount(int &count) override;
    int textKey(int index, ::x2::TextInterface &key, ::x2::TextInterface &comment,
                ::x2::TextInterface &value) override;

    // CameraDependentSettingInterface: the "QVX: Exposure Mode" option
    int optionName(::x2::TextInterface &name) override;
    int optionValueCount(int &count) override;
    int optionValueText(int index, ::x2::TextInterface &text) override;
    int exposeWithOption(const double &seconds, int frameKind, int reservedA, int reservedB,
                         const int &chosenIndex) override;

    // Region and readout steps.
    int ApplyFrameSettings();
    int GetImageByteSize();
    bool SetImageFormat(int width, int height, int bin, int imageType);
    void DeleteImgBuf();
    // Stops the video and notes that the next high-speed exposure starts it again.
    void StopVideo();
    // The first-use value of the BandWidth control.
    int DefaultBandwidth(const ORQCameraInfo &record);

    // Settings kept in the XML store.
    bool LoadCameraSettings(const ORQCameraInfo &record);
    void SaveCameraSettings(const char *cameraName);
    void SaveAppSetting(const char *keyName, const char *valueName, const char *text, const int *attr);

    // Settings dialog steps.
    void FillControlTable();
    void ShowControlInDialog(::x2::DialogExchangeInterface *exchange, const ORQControlCaps &caps, int index);
    void FillControlCombo(::x2::DialogExchangeInterface *exchange);
    void FillImageTypeCombo(::x2::DialogExchangeInterface *exchange, int imageType);
    void SetTableControlValue(int controlType, int value);
    void CloseDialogCamera();

    // Runs the object against another implementation of the exported functions.
    void UseSdk(const X2Sdk &sdk) { sdk_ = &sdk; }

private:
    friend struct X2CameraProbe;  // test access to the fields

    struct Region {
        int32_t width = 0, height = 0, bin = 0, type = -1;
    };

    int CameraId() const { return record_.CameraID; }
    int LockedNoEffect();
    void WriteDriverText(::x2::TextInterface &out);
    Region CurrentRegion();
    // Reads the next snap (or video) frame of the current region into the image buffer.
    bool ReadFrame(bool video);
    bool HasControls(int cameraId) const;
    bool EnsureImageBuffer(int64_t bytes);
    // Makes the camera's region hold the host's rectangle, growing it by what the camera applied,
    // else taking the full frame of the bin; false when the camera takes no region that holds it.
    bool CoverSubframe(bool hardwareBin);
    // The host's rectangle: its subframe, or the full frame of its bin before it sets one.
    Rect HostRect() const;
    // Whether a rectangle lies inside the full frame of the bin, which bounds every region asked for.
    bool InsideFullFrame(const Rect &want) const;
    // The full frame of the bin at the start 0, 0, which holds every rectangle inside it: the
    // region where the search finds none; false when the camera does not take it.
    bool FallBackToFullFrame(const Rect &want);
    // Records a region found for the host's subframe as the one applied for it, so that the next
    // exposure leaves it as it is; the next subframe is aligned from its own size.
    void KeepRegion(const Region &r);
    // Logs the host's rectangle that no region holds; the host's error for it.
    int RefuseUncoveredSubframe();
    // Sets the Exposure control when the host's time differs from the camera's; reads it back.
    void SyncExposure(double seconds);
    void WaitTicks(uint32_t t0, uint32_t ms);
    void ReadSpinBoxValue(::x2::DialogExchangeInterface *exchange);
    void InvokeWidget(::x2::DialogExchangeInterface *exchange, const char *widget, const char *method);
    void OnCameraPicked(::x2::DialogExchangeInterface *exchange);
    int FirstUseImageType(const ORQCameraInfo &record) const;
    // Reads the settings saved for a camera model into the given image type and control table;
    // false when the model has none saved.
    bool ReadCameraSettings(const ORQCameraInfo &record, int &imageType, ControlEntry (&table)[kMaxControls],
                            int &count);
    void ApplyControlTable();
    // Drops the region values cached for the camera connected before and cuts the host's subframe
    // to the frame of the camera now connected.
    void ForgetRegion();

    const X2Sdk *sdk_ = &kLibrarySdk;

    int instanceIndex_ = 0;
    ::x2::HostServiceInterface *service3_ = nullptr;
    ::x2::DialogFacadeInterface *facade_ = nullptr;
    ::x2::HostServiceInterface *service5_ = nullptr;
    ::x2::HostServiceInterface *service6_ = nullptr;
    ::x2::HostServiceInterface *service7_ = nullptr;
    ::x2::IoMutexInterface *ioMutex_ = nullptr;
    ::x2::TickCounterInterface *tickCounter_ = nullptr;

    ControlEntry dialogControls_[kMaxControls] = {};
    ControlEntry appliedControls_[kMaxControls] = {};
    // Entries of the applied control table, and of the dialog's own table: a camera picked in the
    // dialog shows its controls without touching what is applied until OK.
    int controlCount_ = 0;
    int dialogControlCount_ = 0;
    int rememberedCameraId_ = 0;
    int dialogCameraId_ = 0;
    int imageType_ = -1;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    int bin_ = 1;
    std::unique_ptr<unsigned char[]> imageBuffer_;
    int64_t imageBufferSize_ = 0;
    ORQCameraInfo record_ = {};
    int imageTypeList_[8] = {};
    uint32_t exposureStartTick_ = 0;
    int exposureTimeMs_ = 0;
    int videoWaitMs_ = 0;
    int subframeLeft_ = 0;
    int subframeTop_ = 0;
    // The size of the host's subframe as asked for (0 until the host sets one).
    int subframeWidth_ = 0;
    int subframeHeight_ = 0;
    int dialogControlIndex_ = -1;
    int startX_ = 0;
    int startY_ = 0;
    int retryCount_ = 0;
    char rememberedCameraName_[256] = {};
    bool imageReady_ = false;
    int dialogOpenedCameraId_ = -1;
    bool highSpeed_ = false;
    int appliedLeft_ = -1;
    int appliedTop_ = -1;
    int appliedWidth_ = -1;
    int appliedHeight_ = -1;
    int appliedBin_ = -1;
    int fullWidth_ = 0;
    int fullHeight_ = 0;
    int lastHardwareBin_ = -1;
    int lastVideoExposureMs_ = -1;
    // The video this object started runs: no stop, region change or disconnect came since.
    bool videoRunning_ = false;
    // The region the frame in the image buffer was read with, so a copy never reads past it.
    int readoutWidth_ = 0;
    int readoutHeight_ = 0;
    int readoutType_ = -1;
    int64_t readoutBytes_ = 0;
    // The camera's region holds the host's rectangle (set by each frame set-up).
    bool subframeCovered_ = true;
    // What a frame set-up was for and what the camera held once it served the host's rectangle.
    // While both stay as they were, an exposure sends the camera nothing for its region.
    struct HeldRegion {
        Rect subframe;  // the host's subframe as asked (0 size: none set)
        int bin = 0, hardwareBin = -1, imageType = -1;
        Rect region;  // the camera's start and size
        int regionBin = 0, regionType = -1;
        bool operator==(const HeldRegion &) const = default;
    };
    HeldRegion HeldNow(int hardwareBin, const Region &r, int32_t x, int32_t y) const;
    // Set by a set-up that served the rectangle; cleared by one that did not and by a connect.
    bool held_ = false;
    HeldRegion heldRegion_;
    // The sensor size of the camera connected last (0 before the first connect): a subframe that
    // was all of its frame becomes all of the next camera's.
    int connectedMaxWidth_ = 0;
    int connectedMaxHeight_ = 0;
    // The host aborted the exposure under way: until the next one starts, polls report it over
    // without restarting it, and no frame of it is read or handed over.
    bool aborted_ = false;
    // The last BeginExposure refused the host's rectangle (no region holds it).
    bool subframeRefused_ = false;
};

}  // namespace orq::x2
