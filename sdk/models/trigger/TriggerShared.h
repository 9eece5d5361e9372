// Helpers the trigger-design drivers share: the region rule of their SetResolution, the
// automatic-bandwidth switch-on, the frame of an unbinned window, the maximum frame rate of a
// board with frame memory, and the end of the ORQK49 and ORQK52 initialisation.
#pragma once

#include <cstdint>
#include <functional>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"

namespace orq::trigger {

// Whether a region may be set: bin in the camera's list, the unbinned window on the sensor and
// not empty, an even number of rows, a multiple of 8 columns, an image type up to 4.
bool RegionAllowed(const CCameraBase &cam, int width, int height, int bin, int imgType);
// Centres the unbinned window of the current region on the sensor (iStartX, iStartY).
void CentreWindow(CCameraBase &cam);

// Link rate at full bandwidth in thousands of bytes per second, as these two designs count it.
inline constexpr int32_t kK49Usb3Rate = 390906, kK49Usb2Rate = 43272;

// Frame bytes of an unbinned window: width x height x bin x bin, twice that at 16 bits.
uint32_t UnbinnedFrameBytes(const CCameraBase &cam);

// Automatic bandwidth: switching it on starts from the host's full rate (100 on USB 3, else 80);
// otherwise the clamped percentage is stored. Answers the clamped percentage.
int32_t StoreBandwidth(CCameraBase &cam, int percent, bool autoBandwidth);

// The maximum frame rate and data rate of a DDR board: the smaller of what the sensor (fps) and
// the link deliver; without frame memory the frame time decides. Logged under label.
void CalcMaxFpsDDR(CCameraBase &cam, float sensorFps, const char *label);


// The stream steps of a trigger-design board, as both capture loops run them.
struct BoardStream {
    capture::Sequence stopAtStart, startStream, stopAtEnd;
};
// The frame loop's design of such a board: its stream steps and a long exposure held by an FPGA
// bit (longOpen, longClose) and waited out by the capture thread with the wait line, from the
// first millisecond (no shortest time, no early stop). The board sets its slices and waits.
capture::CaptureDesign FpgaLongExposureDesign(const BoardStream &stream, capture::Sequence longOpen,
                                              capture::Sequence longClose);
// The external-trigger loop's design of such a board.
capture::TriggerDesign TriggerDesignOf(const BoardStream &stream);

// The end of the ORQK49 and ORQK52 SetResolution once size and depth are stored: bin and type
// stored, the window centred, its start and frame programmed (writeWindow), the sensor clock of an
// open camera at clockKHz, then bandwidth and exposure for the new frame; answers true.
bool FinishRegion(CCameraBase &cam, int bin, int imgType, int32_t clockKHz, const std::function<void()> &writeWindow);

// The FPGA set-up of the ORQK49 and ORQK52 boards once their frame memory passed its test:
// control bits 5 and 4 set, the frame memory bypassed unless DDR is on (mode bit 6), mode bits 0
// and 4 at 1 and 0 (normal readout, 8-bit output).
void EnableFrameOutput(CCameraBase &cam);
// The last step of their InitCamera: gamma, white balance, pattern and offset written back; an
// automatic bandwidth from the host's full share (100 on USB 3, else 80); the sensor clock set to
// clockKHz; then bandwidth, gain and exposure.
void WriteStoredSettings(CCameraBase &cam, int32_t clockKHz);

}  // namespace orq::trigger
