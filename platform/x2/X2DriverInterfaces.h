// The camera-driver interfaces the host calls on a plug-in object, the names its interface query
// answers to, the host's result codes and the signatures of the two library entry points.
// Slot numbers count the virtual destructor as slot 0 (where an interface has one). Arguments the
// host passes by reference are C++ references; "reserved" arguments are the host's and unread.
#pragma once

#include "platform/x2/X2HostServices.h"

namespace x2 {

// Interface names answered by DriverRootInterface::queryInterface.
inline constexpr const char *kModalSettingsDialogInterfaceName = "orq.x2.ModalSettingsDialog/1";
inline constexpr const char *kX2GUIEventInterfaceName = "orq.x2.GUIEvent/1";
inline constexpr const char *kSubframeInterfaceName = "orq.x2.Subframe/1";
inline constexpr const char *kNoShutterInterfaceName = "orq.x2.NoShutter/1";
inline constexpr const char *kPixelSizeInterfaceName = "orq.x2.PixelSize/1";
inline constexpr const char *kAddFITSKeyInterfaceName = "orq.x2.AddFITSKey/1";
inline constexpr const char *kCameraDependentSettingInterfaceName = "orq.x2.CameraDependentSetting/1";

// Result codes the host understands (0 is success).
inline constexpr int kErrNoDevice = 200;          // no camera found
inline constexpr int kErrCommandFailed = 206;     // the request could not be carried out
inline constexpr int kErrNoImage = 209;           // no frame to read out
inline constexpr int kErrNoDialog = 211;          // the host's dialog could not be made
inline constexpr int kErrNotLinked = 215;         // the device is not connected
inline constexpr int kErrIndexOutOfRange = 218;   // an index outside a list
inline constexpr int kErrNotImplemented = 11000;  // the operation is not offered

class DriverRootInterface {
public:
    virtual ~DriverRootInterface() = default;
    // Slot 1: the kind of device this driver serves.
    virtual int deviceKind() = 0;
    // Slot 2: stores the interface named by id into *out; leaves *out alone for an unknown name.
    virtual int queryInterface(const char *id, void **out) = 0;
};

class HardwareInfoInterface {
public:
    virtual ~HardwareInfoInterface() = default;
    // Slots 1 to 5.
    virtual void hardwareNameShort(TextInterface &out) = 0;
    virtual void hardwareNameLong(TextInterface &out) = 0;
    virtual void hardwareDescription(TextInterface &out) = 0;
    virtual void hardwareFirmwareText(TextInterface &out) = 0;
    virtual void hardwareModelText(TextInterface &out) = 0;
};

class DriverInfoInterface {
public:
    virtual ~DriverInfoInterface() = default;
    // Slot 1, slot 2.
    virtual double driverVersion() = 0;
    virtual void driverDetails(TextInterface &out) = 0;
};

// The primary interface. Slots 0 to 2 come from DriverRootInterface.
class CameraDriverInterface : public DriverRootInterface, public HardwareInfoInterface, public DriverInfoInterface {
public:
    virtual int cameraIndexNumber() = 0;                                           // 3
    virtual void setCameraIndexNumber(int number) = 0;                             // 4
    virtual bool isLinked() = 0;                                                   // 5
    virtual void setLinked(bool linked) = 0;                                       // 6
    virtual int hostConstant7() = 0;                                               // 7
    virtual int hostConstant8() = 0;                                               // 8
    virtual int linkCheck() = 0;                                                   // 9
    virtual int notImplemented10() = 0;                                            // 10
    virtual int ConnectCamera(int reserved, const int &chip, void *reservedMore) = 0;  // 11
    virtual int DisconnectCamera(int reserved) = 0;                                // 12
    virtual int frameSizeForBin(int reservedA, int reservedB, const int &binX, const int &binY, int reservedC,
                                int &width, int &height) = 0;                      // 13
    virtual int binModeCount(int &count) = 0;                                      // 14
    virtual int binOfMode(const int &mode, int &binX, int &binY) = 0;              // 15
    virtual int setSubframeCorners(const int &left, const int &top, const int &right,
                                   const int &bottom) = 0;                         // 16
    virtual void noEffect17() = 0;                                                 // 17
    virtual int BeginExposure(const double &seconds, int frameKind, int reservedA, int reservedB) = 0;  // 18
    virtual int CCIsExposureComplete(bool &complete) = 0;                          // 19
    virtual int FinishExposure(const bool &abort) = 0;                             // 20
    virtual int noEffect21() = 0;                                                  // 21
    virtual int noEffect22() = 0;                                                  // 22
    virtual int CopyImageToHost(const int &width, const int &height, const int &rowBytes,
                                unsigned char *buffer) = 0;                        // 23
    virtual int setCooler(const bool &on, const double &setPointC) = 0;            // 24
    virtual int temperatureState(double &temperatureC, double &powerPercent, char *text, int textLength,
                                 bool &coolerOn, double &setPointC) = 0;           // 25
    virtual int coolerQuery(double &value) = 0;                                    // 26
    virtual int noEffect27() = 0;                                                  // 27
    virtual int CCActivateRelays(const int &nXPlus, const int &nXMinus, const int &nYPlus, const int &nYMinus,
                                 const bool &bSynchronous, const bool &bAbort, const bool &bEndThread) = 0;  // 28
    virtual int noEffect29() = 0;                                                  // 29
    virtual int noEffect30() = 0;                                                  // 30
    virtual int noEffect31() = 0;                                                  // 31
    virtual int noEffect32() = 0;                                                  // 32
    virtual int noEffect33() = 0;                                                  // 33
    virtual void noEffect34() = 0;                                                 // 34
    virtual void noEffect35() = 0;                                                 // 35
    virtual int hostConstant36() = 0;                                              // 36

    // Host-visible state: the linked flag and the camera index number.
    bool linked_ = false;
    int cameraIndexNumber_ = 0;
};

class ModalSettingsDialogInterface {
public:
    virtual ~ModalSettingsDialogInterface() = default;
    virtual int prepareSettingsDialog() = 0;  // 1
    virtual int runSettingsDialog() = 0;      // 2
};

class SubframeInterface {
public:
    virtual ~SubframeInterface() = default;
    // Slot 1: subframe by origin and size, in binned pixels.
    virtual int setSubframeOrigin(const int &left, const int &top, const int &width, const int &height) = 0;
};

class NoShutterInterface {
public:
    virtual ~NoShutterInterface() = default;
    virtual int shutterPresent(bool &present) = 0;  // 1
};

class PixelSizeInterface {
public:
    virtual ~PixelSizeInterface() = default;
    virtual int pixelSizeUm(double &x, double &y) = 0;  // 1
};

// FITS header keys. Its destructor is slot 6.
class AddFITSKeyInterface {
public:
    virtual int integerKeyCount(int &count) = 0;                                                          // 0
    virtual int integerKey(int index, TextInterface &key, TextInterface &comment, int &value) = 0;        // 1
    virtual int doubleKeyCount(int &count) = 0;                                                           // 2
    virtual int doubleKey(int index, TextInterface &key, TextInterface &comment, double &value) = 0;      // 3
    virtual int textKeyCount(int &count) = 0;                                                             // 4
    virtual int textKey(int index, TextInterface &key, TextInterface &comment, TextInterface &value) = 0;  // 5
    virtual ~AddFITSKeyInterface() = default;                                                             // 6
};

// One option of the camera the host shows in its exposure settings.
class CameraDependentSettingInterface {
public:
    virtual ~CameraDependentSettingInterface() = default;
    virtual int optionName(TextInterface &name) = 0;                  // 1
    virtual int optionValueCount(int &count) = 0;                     // 2
    virtual int optionValueText(int index, TextInterface &text) = 0;  // 3
    virtual int exposeWithOption(const double &seconds, int frameKind, int reservedA, int reservedB,
                                 const int &chosenIndex) = 0;         // 4
};

// The library's entry points, looked up by name (C linkage).
// sbPlugInName2: writes the plug-in's name into text; answers 0.
using PlugInNameFunction = int (*)(TextInterface *text);
// sbPlugInFactory2: stores a new CameraDriverInterface* (or null) into *object; answers 0.
using PlugInFactoryFunction = int (*)(const char *displayName, const int &instanceIndex,
                                      HostServiceInterface *service3, DialogFacadeInterface *facade,
                                      HostServiceInterface *service5, HostServiceInterface *service6,
                                      HostServiceInterface *service7, IoMutexInterface *ioMutex,
                                      TickCounterInterface *tickCounter, void **object);

}  // namespace x2
