// Weak stand-ins for the camera exports the plug-in calls, answering as an SDK that has bound no
// camera ID, for trees in which those exports are not built yet. They compile to nothing once the
// exports' common frame (sdk/api/ExportShape.h) is in the tree: in a static archive a weak
// stand-in could otherwise be picked in place of the real export. Delete this file then.
#if !__has_include("sdk/api/ExportShape.h")
#include "ORQCamera.h"

#define ORQ_FALLBACK extern "C" ORQ_API __attribute__((weak))

ORQ_FALLBACK ORQErrorCode ORQGetCameraProperty(ORQCameraInfo *, int32_t) { return BadIndex; }
ORQ_FALLBACK ORQErrorCode ORQGetCameraPropertyByID(int32_t, ORQCameraInfo *) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQOpenCamera(int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQInitCamera(int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQCloseCamera(int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQGetNumOfControls(int32_t, int32_t *) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQGetControlCaps(int32_t, int32_t, ORQControlCaps *) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQGetControlValue(int32_t, int32_t, int32_t *, int32_t *) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQSetControlValue(int32_t, int32_t, int32_t, int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQSetROIFormat(int32_t, int32_t, int32_t, int32_t, int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQGetROIFormat(int32_t, int32_t *, int32_t *, int32_t *, int32_t *) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQSetStartPos(int32_t, int32_t, int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQGetStartPos(int32_t, int32_t *, int32_t *) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQStartVideoCapture(int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQStopVideoCapture(int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQGetVideoData(int32_t, unsigned char *, int32_t, int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQStartExposure(int32_t, int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQStopExposure(int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQGetExpStatus(int32_t, int32_t *) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQGetDataAfterExp(int32_t, unsigned char *, int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQPulseGuideOn(int32_t, int32_t) { return BadCameraID; }
ORQ_FALLBACK ORQErrorCode ORQPulseGuideOff(int32_t, int32_t) { return BadCameraID; }

#endif
