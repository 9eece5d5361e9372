/*
 * ORQCamera.h - C interface of the ORQ camera SDK.
 *
 * Every integer argument, result and record field is a signed 32-bit integer; control values,
 * trigger-output delays and durations and buffer lengths are 32-bit on every platform.
 * Records are little-endian with the byte layouts given below (checked at compile time).
 *
 * Usual order of use: ORQGetNumOfConnectedCameras, ORQGetCameraProperty for each index,
 * ORQOpenCamera, ORQInitCamera (leaves full frame, bin 1, RAW8), controls and region,
 * video or snap capture and its stop, ORQCloseCamera.
 *
 * Every function that takes a camera ID answers BadCameraID for an ID outside 0..255 or
 * an ID that no enumeration has bound, before taking any lock, and (but for ORQOpenCamera and
 * ORQCloseCamera) CameraClosed for a bound ID that has no open camera.
 */
#ifndef ORQ_CAMERA_H
#define ORQ_CAMERA_H

#include <stdint.h>

#if defined(_WIN32)
#  define ORQ_API __declspec(dllexport)
#else
#  define ORQ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every function that takes a camera ID. */
typedef enum ORQErrorCode {
    Success = 0,            /* the call did its work */
    BadIndex = 1,           /* enumeration index out of range, or its device has no ID */
    BadCameraID = 2,        /* ID above 255 as unsigned, or unbound */
    BadControlType = 3,     /* control index or type the camera does not have */
    CameraClosed = 4,       /* the ID has no open camera */
    OpenFailed = 5,         /* the device could not be opened */
    FileOpenFailed = 6,     /* the dark-frame file cannot be opened */
    BadFileFormat = 7,      /* the dark-frame file is no 8-bit BMP of the full sensor size */
    BadSize = 8,            /* region size or bin refused */
    BadImageType = 9,       /* image type outside 0..3 */
    BadStartPos = 10,       /* start position refused */
    Timeout = 11,           /* no frame within the wait, or no successful exposure */
    CaptureRunning = 12,    /* mode change while a capture runs */
    BufferTooSmall = 13,    /* buffer shorter than the image */
    VideoModeActive = 14,   /* snap requested while video runs */
    ExposureInProgress = 15,/* video requested while a snap is working */
    OperationFailed = 16,   /* the camera operation failed */
    UnsupportedMode = 17,   /* camera mode not offered */
    NoGPS = 18,             /* the camera has no GPS (or no rolling interval) */
    GPSVersionTooOld = 19,  /* GPS version below 1 */
    FPGARegisterError = 20, /* an FPGA register access failed */
    BadGPSLine = 21,        /* GPS line outside 0 .. max height - 1 */
    BadGPSData = 22         /* the GPS record read is invalid */
} ORQErrorCode;

/* Control types; each enumerator's name is the control's Name. */
typedef enum ORQControlType {
    Gain = 0, Exposure = 1, Gamma = 2, WB_R = 3, WB_B = 4, Offset = 5,
    BandWidth = 6, OverCLK = 7, Temperature = 8, Flip = 9,
    AutoExpMaxGain = 10, AutoExpMaxExpMS = 11, AutoExpTargetBrightness = 12,
    HardwareBin = 13, HighSpeedMode = 14, CoolPowerPerc = 15, TargetTemp = 16,
    CoolerOn = 17, MonoBin = 18, FanOn = 19, PatternAdjust = 20,
    AntiDewHeater = 21, FanSpeedAdjust = 22, PowerLedBright = 23,
    UsbHubReset = 24, GPSSupport = 25, GPSStartLine = 26, GPSEndLine = 27,
    RollingInterval = 28
} ORQControlType;

typedef enum ORQImageType {
    RAW8 = 0,   /* 8-bit raw, 1 byte a pixel */
    RGB24 = 1,  /* 3 bytes a pixel: blue, green, red */
    RAW16 = 2,  /* 16-bit raw, 2 bytes a pixel */
    Y8 = 3      /* 8-bit luminance, 1 byte a pixel; lists of types end with -1 */
} ORQImageType;

typedef enum ORQBayerPattern { RGGB = 0, BGGR = 1, GRBG = 2, GBRG = 3 } ORQBayerPattern;

/* The value of control Flip. */
typedef enum ORQFlip { FlipNone = 0, FlipHoriz = 1, FlipVert = 2, FlipBoth = 3 } ORQFlip;

typedef enum ORQGuideDirection {
    GuideYPlus = 0, GuideYMinus = 1, GuideXPlus = 2, GuideXMinus = 3
} ORQGuideDirection;

typedef enum ORQExposureStatus {
    EXP_IDLE = 0, EXP_WORKING = 1, EXP_SUCCESS = 2, EXP_FAILED = 3
} ORQExposureStatus;

/* Normal (free-running) mode and the six trigger modes; which are offered follows from the
 * camera's FPGA capability byte. */
typedef enum ORQCameraMode {
    ModeNormal = 0, TrigA1 = 1, TrigA2 = 2, TrigA3 = 3,
    TrigB1 = 4, TrigB2 = 5, TrigB3 = 6 /* lists of modes end with -1 */
} ORQCameraMode;

typedef enum ORQTrigOutPin { TrigOutPin0 = 0, TrigOutPin1 = 1 } ORQTrigOutPin;

/* Camera property record (240 bytes). */
typedef struct ORQCameraInfo {
    char Name[64];                 /*   0: full model name, e.g. "QVX ORQK39MC Pro" */
    int32_t CameraID;              /*  64: camera ID of this camera */
    int32_t MaxHeight;             /*  68: full sensor height in pixels */
    int32_t MaxWidth;              /*  72: full sensor width in pixels */
    int32_t IsColor;               /*  76: 1 colour sensor, 0 mono */
    int32_t BayerPattern;          /*  80: an ORQBayerPattern */
    int32_t SupportedBins[16];     /*  84: bin factors, ended by 0 */
    int32_t SupportedImageTypes[8];/* 148: ORQImageType values, ended by -1 */
    double PixelSizeUm;            /* 184: pixel size in micrometres */
    int32_t HasShutter;            /* 192: always 0 */
    int32_t HasGuidePort;          /* 196: 1 when ORQPulseGuideOn works */
    int32_t HasCooler;             /* 200: 1 on cooled models */
    int32_t OnUSB3Host;            /* 204: 1 when attached to a USB 3 host */
    int32_t IsUSB3Camera;          /* 208: 1 for a USB 3 model */
    float ElectronsPerADU;         /* 212: at the current gain */
    int32_t ADCBits;               /* 216: bit depth of the converter */
    int32_t HasTrigger;            /* 220: 1 when the trigger modes are offered */
    unsigned char Reserved[16];    /* 224: not written */
} ORQCameraInfo;

/* Control capabilities record (248 bytes). */
typedef struct ORQControlCaps {
    char Name[64];                 /*   0: the ORQControlType name */
    char Description[128];         /*  64: description */
    int32_t Max;                   /* 192 */
    int32_t Min;                   /* 196 */
    int32_t Default;               /* 200 */
    int32_t CanAuto;               /* 204: 1 when the control has an automatic mode */
    int32_t Writable;              /* 208: 1 when the control can be set */
    int32_t ControlType;           /* 212: the ORQControlType */
    unsigned char Reserved[32];    /* 216: not written */
} ORQControlCaps;

/* UTC time of a GPS record (96 bytes). */
typedef struct ORQDateTime {
    int32_t Year, Month, Day, Hour, Minute, Second;
    int32_t MSecond;               /* 24: milliseconds 0..999 */
    int32_t USecond;               /* 28: below the millisecond, in 0.1 us units, 0..9999 */
    char Text[64];                 /* 32: "%d-%02d-%02dUTC%02d:%02d:%02d.%03d%03d" */
} ORQDateTime;

/* GPS time and position of one frame line (184 bytes). */
typedef struct ORQGPSData {
    ORQDateTime DateTime;          /*   0 */
    double Latitude;               /*  96: degrees, south negative */
    double Longitude;              /* 104: degrees, west negative */
    int32_t Altitude;              /* 112: tenths of a metre */
    int32_t SatelliteNum;          /* 116: satellites in use */
    char Text[64];                 /* 120: "%.6f%c,%.6f%c" longitude first */
} ORQGPSData;

typedef struct ORQUserID { unsigned char ID[8]; } ORQUserID;          /* user data in flash */
typedef struct ORQSerialNumber { unsigned char SN[8]; } ORQSerialNumber; /* all zero: none */

/* --- Library ------------------------------------------------------------------------------ */

/* The constant version text "1, 34, 0, 0". */
ORQ_API const char *ORQGetSDKVersion(void);
/* Enumerates the connected cameras, binds IDs to new ones and answers their number. */
ORQ_API int32_t ORQGetNumOfConnectedCameras(void);
/* Copies the 140 product IDs that count as cameras (when ids is not null); answers 140. */
ORQ_API int32_t ORQGetProductIDs(int32_t *ids);
/* 1 when the pair is the maker's vendor ID and a listed product ID, else 0. */
ORQ_API int32_t ORQCameraCheck(int32_t vendorId, int32_t productId);

/* --- Properties and lifecycle -------------------------------------------------------------- */

/* Success, BadIndex, OpenFailed, OperationFailed. Opens and closes a camera that is closed. */
ORQ_API ORQErrorCode ORQGetCameraProperty(ORQCameraInfo *info, int32_t index);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetCameraPropertyByID(int32_t id, ORQCameraInfo *info);
/* Success, BadCameraID, OpenFailed, OperationFailed. Opening an open camera succeeds. */
ORQ_API ORQErrorCode ORQOpenCamera(int32_t id);
/* Success, BadCameraID, CameraClosed, OperationFailed. */
ORQ_API ORQErrorCode ORQInitCamera(int32_t id);
/* Success, BadCameraID. */
ORQ_API ORQErrorCode ORQCloseCamera(int32_t id);

/* --- Controls ------------------------------------------------------------------------------ */

/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetNumOfControls(int32_t id, int32_t *count);
/* Success, BadCameraID, CameraClosed, BadControlType. */
ORQ_API ORQErrorCode ORQGetControlCaps(int32_t id, int32_t index, ORQControlCaps *caps);
/* Success, BadCameraID, CameraClosed, BadControlType, NoGPS, FPGARegisterError. */
ORQ_API ORQErrorCode ORQGetControlValue(int32_t id, int32_t controlType, int32_t *value, int32_t *isAuto);
/* Success, BadCameraID, CameraClosed, BadControlType, OperationFailed, BadGPSLine,
 * FPGARegisterError. */
ORQ_API ORQErrorCode ORQSetControlValue(int32_t id, int32_t controlType, int32_t value, int32_t isAuto);

/* --- Region -------------------------------------------------------------------------------- */

/* Success, BadCameraID, CameraClosed, BadSize, BadImageType. */
ORQ_API ORQErrorCode ORQSetROIFormat(int32_t id, int32_t width, int32_t height, int32_t bin, int32_t imageType);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetROIFormat(int32_t id, int32_t *width, int32_t *height, int32_t *bin, int32_t *imageType);
/* Success, BadCameraID, CameraClosed, BadStartPos. Positions in binned pixels. The camera takes
   the start down onto its own grid, a multiple of the bin, and pulls it back where the region
   would reach past the sensor: ORQGetStartPos reports where it is, from the moment the call
   returns. While a capture runs, the camera's registers change at the capture's next frame
   boundary (after a snap under way; a capture that is starting or ending moves it once it runs
   or has stopped), and the latest of several requests made meanwhile wins. A video frame read
   after the call has returned is made at the start moved to; one of the start before that was
   not yet read is left out and counted by ORQGetDroppedFrames. A start the camera puts where the
   start in force already is changes nothing and leaves out no frame. */
ORQ_API ORQErrorCode ORQSetStartPos(int32_t id, int32_t startX, int32_t startY);
/* Success, BadCameraID, CameraClosed. The start set: during a capture the one the last
   ORQSetStartPos moves to, reported at once (a snap under way still finishes at the start it
   began at). */
ORQ_API ORQErrorCode ORQGetStartPos(int32_t id, int32_t *startX, int32_t *startY);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetDroppedFrames(int32_t id, int32_t *dropped);

/* --- Dark frame ---------------------------------------------------------------------------- */

/* Success, BadCameraID, CameraClosed, FileOpenFailed, BadFileFormat, OperationFailed. */
ORQ_API ORQErrorCode ORQEnableDarkSubtract(int32_t id, const char *bmpPath);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQDisableDarkSubtract(int32_t id);

/* --- Video --------------------------------------------------------------------------------- */

/* Success, BadCameraID, CameraClosed, ExposureInProgress, OperationFailed (no capture started, as
   for ORQStartExposure). */
ORQ_API ORQErrorCode ORQStartVideoCapture(int32_t id);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQStopVideoCapture(int32_t id);
/* Success, BadCameraID, CameraClosed, BufferTooSmall, Timeout. waitMs -1: no time-out. */
ORQ_API ORQErrorCode ORQGetVideoData(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs);
/* As ORQGetVideoData, with the GPS record of the frame. */
ORQ_API ORQErrorCode ORQGetVideoDataGPS(int32_t id, unsigned char *buffer, int32_t bufferSize, int32_t waitMs,
                                        ORQGPSData *gps);

/* --- Snap exposure ------------------------------------------------------------------------- */

/* Success, BadCameraID, CameraClosed, VideoModeActive, OperationFailed (no capture started: the
   last one did not end within about a second, or its thread could not start). The argument is not
   used. */
ORQ_API ORQErrorCode ORQStartExposure(int32_t id, int32_t unused);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQStopExposure(int32_t id);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetExpStatus(int32_t id, int32_t *status);
/* Success, BadCameraID, CameraClosed, BufferTooSmall, Timeout. */
ORQ_API ORQErrorCode ORQGetDataAfterExp(int32_t id, unsigned char *buffer, int32_t bufferSize);
/* As ORQGetDataAfterExp, with the GPS record of the frame. */
ORQ_API ORQErrorCode ORQGetDataAfterExpGPS(int32_t id, unsigned char *buffer, int32_t bufferSize, ORQGPSData *gps);

/* --- Guide port ---------------------------------------------------------------------------- */

/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQPulseGuideOn(int32_t id, int32_t direction);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQPulseGuideOff(int32_t id, int32_t direction);

/* --- Identity ------------------------------------------------------------------------------ */

/* Success, BadCameraID, CameraClosed, OperationFailed. */
ORQ_API ORQErrorCode ORQGetID(int32_t id, ORQUserID *userId);
/* Success, BadCameraID, CameraClosed, OperationFailed. */
ORQ_API ORQErrorCode ORQSetID(int32_t id, ORQUserID userId);
/* Success, BadCameraID, CameraClosed, OperationFailed. */
ORQ_API ORQErrorCode ORQGetSerialNumber(int32_t id, ORQSerialNumber *serial);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetGainOffset(int32_t id, int32_t *offsetHighestDR, int32_t *offsetUnityGain,
                                      int32_t *gainLowestRN, int32_t *offsetLowestRN);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetLMHGainOffset(int32_t id, int32_t *lowGain, int32_t *medGain, int32_t *highGain,
                                         int32_t *highOffset);

/* --- Camera modes and triggers ------------------------------------------------------------- */

/* Success, BadCameraID, CameraClosed. modes: at least 8 entries, ended by -1. */
ORQ_API ORQErrorCode ORQGetCameraSupportMode(int32_t id, int32_t *modes);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetCameraMode(int32_t id, int32_t *mode);
/* Success, BadCameraID, CameraClosed, CaptureRunning, UnsupportedMode. */
ORQ_API ORQErrorCode ORQSetCameraMode(int32_t id, int32_t mode);
/* Success, BadCameraID, CameraClosed, OperationFailed. In the normal mode (ModeNormal) nothing is
   sent and the answer is OperationFailed: there the trigger bit is the long-exposure gate. */
ORQ_API ORQErrorCode ORQSendSoftTrigger(int32_t id, int32_t start);
/* Success, BadCameraID, CameraClosed, OperationFailed. */
ORQ_API ORQErrorCode ORQSetTriggerOutputIOConf(int32_t id, int32_t pin, int32_t pinHigh, int32_t delay,
                                               int32_t duration);
/* Success, BadCameraID, CameraClosed, OperationFailed. */
ORQ_API ORQErrorCode ORQGetTriggerOutputIOConf(int32_t id, int32_t pin, int32_t *pinHigh, int32_t *delay,
                                               int32_t *duration);

/* --- GPS ----------------------------------------------------------------------------------- */

/* Success, BadCameraID, CameraClosed, NoGPS, GPSVersionTooOld, FPGARegisterError, BadGPSData. */
ORQ_API ORQErrorCode ORQGPSGetData(int32_t id, ORQGPSData *startLine, ORQGPSData *endLine);

/* --- Debug log ----------------------------------------------------------------------------- */

/* Success, BadCameraID, CameraClosed. 1 switches the process-wide log on, anything else off. */
ORQ_API ORQErrorCode ORQEnableDebugLog(int32_t id, int32_t enable);
/* Success, BadCameraID, CameraClosed. */
ORQ_API ORQErrorCode ORQGetDebugLogIsEnabled(int32_t id, int32_t *enabled);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#  define ORQ_STATIC_ASSERT static_assert
#else
#  define ORQ_STATIC_ASSERT _Static_assert
#endif
#include <stddef.h>
ORQ_STATIC_ASSERT(sizeof(ORQCameraInfo) == 240, "ORQCameraInfo layout");
ORQ_STATIC_ASSERT(offsetof(ORQCameraInfo, CameraID) == 64, "ORQCameraInfo layout");
ORQ_STATIC_ASSERT(offsetof(ORQCameraInfo, SupportedBins) == 84, "ORQCameraInfo layout");
ORQ_STATIC_ASSERT(offsetof(ORQCameraInfo, SupportedImageTypes) == 148, "ORQCameraInfo layout");
ORQ_STATIC_ASSERT(offsetof(ORQCameraInfo, PixelSizeUm) == 184, "ORQCameraInfo layout");
ORQ_STATIC_ASSERT(offsetof(ORQCameraInfo, ElectronsPerADU) == 212, "ORQCameraInfo layout");
ORQ_STATIC_ASSERT(offsetof(ORQCameraInfo, HasTrigger) == 220, "ORQCameraInfo layout");
ORQ_STATIC_ASSERT(offsetof(ORQCameraInfo, Reserved) == 224, "ORQCameraInfo layout");
ORQ_STATIC_ASSERT(sizeof(ORQControlCaps) == 248, "ORQControlCaps layout");
ORQ_STATIC_ASSERT(offsetof(ORQControlCaps, Max) == 192, "ORQControlCaps layout");
ORQ_STATIC_ASSERT(offsetof(ORQControlCaps, ControlType) == 212, "ORQControlCaps layout");
ORQ_STATIC_ASSERT(offsetof(ORQControlCaps, Reserved) == 216, "ORQControlCaps layout");
ORQ_STATIC_ASSERT(sizeof(ORQDateTime) == 96, "ORQDateTime layout");
ORQ_STATIC_ASSERT(offsetof(ORQDateTime, USecond) == 28, "ORQDateTime layout");
ORQ_STATIC_ASSERT(offsetof(ORQDateTime, Text) == 32, "ORQDateTime layout");
ORQ_STATIC_ASSERT(sizeof(ORQGPSData) == 184, "ORQGPSData layout");
ORQ_STATIC_ASSERT(offsetof(ORQGPSData, Latitude) == 96, "ORQGPSData layout");
ORQ_STATIC_ASSERT(offsetof(ORQGPSData, Altitude) == 112, "ORQGPSData layout");
ORQ_STATIC_ASSERT(offsetof(ORQGPSData, Text) == 120, "ORQGPSData layout");
ORQ_STATIC_ASSERT(sizeof(ORQUserID) == 8, "ORQUserID layout");
ORQ_STATIC_ASSERT(sizeof(ORQSerialNumber) == 8, "ORQSerialNumber layout");

#endif /* ORQ_CAMERA_H */
