// Helpers the trigger-design drivers share: the region rule of their SetResolution, the
// automatic-bandwidth switch-on, the frame of an unbinned window and the maximum frame rate of a
// board with frame memory.
#pragma once

#include <cstdint>

#include "sdk/core/CCameraBase.h"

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

}  // namespace orq::trigger
