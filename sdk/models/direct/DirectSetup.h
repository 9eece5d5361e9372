// The set-up, region, bandwidth and exposure steps the direct-capture classes share; what differs
// between them comes in as data or as a small function.
#pragma once

#include <cstdint>

#include "sdk/core/DesignCamera.h"
#include "sdk/core/ThreadCtrl.h"

class CCameraBase;

namespace orq::direct {

// The first step of SetResolution: false when the region does not fit (sensorBins2x2: the sensor
// bins it 2 x 2); else the region, image type and bin stored and the window started so that bin x
// region sits in the middle of the sensor (through the class's own SetStartPos).
bool StoreCentredRegion(CCameraBase &cam, int width, int height, int bin, int imgType, bool sensorBins2x2);
// The output depth of the cameras whose FPGA alone packs the pixels: 16 bits for RAW16 and for
// image type 3, else 8 (the fast 8-bit mode in high speed), in FPGA register 10.
void SetFpgaOutputDepth(CCameraBase &cam, int imgType);

// The window start of these cameras: negative values to 0, x down to a multiple of xAlign (a
// power of two), y to an even line, then moved back so that bin x region stays on the sensor;
// stored, and the dark frame and hot-pixel map follow it.
void PlaceStart(CCameraBase &cam, int x, int y, int xAlign);
// Where PlaceStart puts the start, with nothing stored (the classes' AlignStart).
CCameraBase::StartPoint PlacedStart(const CCameraBase &cam, int x, int y, int xAlign);

// Writes the low `bytes` bytes of value, lowest first, to consecutive 8-bit sensor registers
// from firstReg, or to consecutive FPGA registers (no bracket). Answers the last write.
bool WriteSensorBytes(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes);
bool WriteFpgaBytes(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes);
// The same inside the FPGA's write bracket (register 1 = 1 ... 0); answers the closing write.
bool WriteFpgaBytesBracketed(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes);
// The frame length VMAX: FPGA registers 16-18 in the bracket.
bool WriteFpgaFrameLength(CCameraBase &cam, uint64_t vmax);

// ---- Set-up ---------------------------------------------------------------------------------
// What a camera starts with before its saved settings load: the sensor clock, automatic bandwidth
// at 80 % (bandwidthUsb3 is kept for USB 3 hosts) and the line length.
struct DirectStart {
    int32_t clockKHz;
    int32_t bandwidthUsb3;
    int32_t pkg;
};
// Sets those, loads the saved settings and stores the loaded white balance through the class's
// own setter (the device is still closed: values only).
void StartControls(CCameraBase &cam, const DirectStart &start);

// ---- Bandwidth --------------------------------------------------------------------------------
// The line length the USB rate allows for a frame: rows x columns at 1 or 2 bytes a pixel, frameLines
// line periods a frame, at the sensor clock; at least minPkg, then widened by the bandwidth.
struct LineLengthInput {
    int32_t rows, columns;
    int32_t frameLines;
    int32_t clockKHz;
    int32_t minPkg;
    int32_t usbRate;
    int percent;           // the request, for the log
    bool logFitted;        // the fitted length gets a log line of its own first
    bool spacedLogLines;   // the log lines end in " \n"
};
// Works it out, stores it (iPkg), writes FPGA registers 19-20 in the bracket and logs it.
void ApplyLineLength(CCameraBase &cam, const char *label, const LineLengthInput &in);

// The highest frame rate and data rate of a frame time, worked out below exposures of belowUs.
void ReportMaxFps(CCameraBase &cam, const char *label, int32_t rows, int32_t columns, uint64_t belowUs,
                  bool spacedLogLine);

}  // namespace orq::direct
