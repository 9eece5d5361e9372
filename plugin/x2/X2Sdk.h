// The exported C functions the plug-in calls, gathered in one table so that a test can run the
// plug-in against a scripted camera. The plug-in reaches the SDK through nothing else.
#pragma once

#include "ORQCamera.h"

namespace orq::x2 {

// Entries in kLibrarySdk are matched to these members by position alone, so both lists must keep
// the same order. Members such as StartVideoCapture and StopVideoCapture share one signature, so
// swapping their entries still compiles and calls the wrong export. Each type comes from decltype
// on the export, so a signature changed in ORQCamera.h carries over here. An entry left off the
// end becomes a null pointer.
struct X2Sdk {
    decltype(&ORQGetSDKVersion) GetSDKVersion;
    decltype(&ORQGetNumOfConnectedCameras) GetNumOfConnectedCameras;
    decltype(&ORQGetCameraProperty) GetCameraProperty;
    // Takes the camera ID first and the record second, the reverse of GetCameraProperty, which
    // takes the record and then an index.
    decltype(&ORQGetCameraPropertyByID) GetCameraPropertyByID;
    decltype(&ORQOpenCamera) OpenCamera;
    decltype(&ORQInitCamera) InitCamera;
    decltype(&ORQCloseCamera) CloseCamera;
    decltype(&ORQGetNumOfControls) GetNumOfControls;
    // The second argument is an index below the GetNumOfControls count; the caps then give the
    // ControlType that GetControlValue and SetControlValue take.
    decltype(&ORQGetControlCaps) GetControlCaps;
    decltype(&ORQGetControlValue) GetControlValue;
    decltype(&ORQSetControlValue) SetControlValue;
    decltype(&ORQSetROIFormat) SetROIFormat;
    decltype(&ORQGetROIFormat) GetROIFormat;
    decltype(&ORQSetStartPos) SetStartPos;
    decltype(&ORQGetStartPos) GetStartPos;
    decltype(&ORQStartVideoCapture) StartVideoCapture;
    decltype(&ORQStopVideoCapture) StopVideoCapture;
    decltype(&ORQGetVideoData) GetVideoData;
    decltype(&ORQStartExposure) StartExposure;
    decltype(&ORQStopExposure) StopExposure;
    decltype(&ORQGetExpStatus) GetExpStatus;
    decltype(&ORQGetDataAfterExp) GetDataAfterExp;
    decltype(&ORQPulseGuideOn) PulseGuideOn;
    decltype(&ORQPulseGuideOff) PulseGuideOff;
};

// The library's own exports.
inline constexpr X2Sdk kLibrarySdk{
    &ORQGetSDKVersion,  &ORQGetNumOfConnectedCameras, &ORQGetCameraProperty, &ORQGetCameraPropertyByID,
    &ORQOpenCamera,     &ORQInitCamera,               &ORQCloseCamera,       &ORQGetNumOfControls,
    &ORQGetControlCaps, &ORQGetControlValue,          &ORQSetControlValue,   &ORQSetROIFormat,
    &ORQGetROIFormat,   &ORQSetStartPos,              &ORQGetStartPos,       &ORQStartVideoCapture,
    &ORQStopVideoCapture, &ORQGetVideoData,           &ORQStartExposure,     &ORQStopExposure,
    &ORQGetExpStatus,   &ORQGetDataAfterExp,          &ORQPulseGuideOn,      &ORQPulseGuideOff,
};

}  // namespace orq::x2
