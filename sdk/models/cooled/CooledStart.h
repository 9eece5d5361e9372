// Where the start of the cooled boards with a frame memory (ORQK05, ORQK06, ORQK08, ORQK48) lies.
#pragma once

#include <algorithm>
#include <cstdint>

#include "sdk/core/CCameraBase.h"

namespace orq::cooled {

// The start on the sensor's grid: columns in steps of 4 (6 at bin 3), rows in steps of 2.
inline CCameraBase::StartPoint OnSensorGrid(int32_t bin, int x, int y) {
    x = std::max(x, 0);
    return {bin == 3 ? x / 6 * 6 : x / 4 * 4, std::max(y, 0) / 2 * 2};
}

// The start the boards' SetStartPos keeps: on the sensor's grid, pulled back where bin x region
// would reach past the sensor's end, and onto the grid of the bin and the mosaic.
inline CCameraBase::StartPoint CooledStart(const CCameraBase &cam, int x, int y) {
    const int32_t bin = cam.iBin;
    const CCameraBase::StartPoint g = OnSensorGrid(bin, x, y);
    const int64_t sw = int64_t{cam.iWidth.load()} * bin, sh = int64_t{cam.iHeight.load()} * bin;
    const int64_t sx = g.x + sw > cam.iMaxWidth ? cam.iMaxWidth - sw : g.x;
    const int64_t sy = g.y + sh > cam.iMaxHeight ? cam.iMaxHeight - sh : g.y;
    return {static_cast<int32_t>(cam.StartOnOwnMosaic(sx, bin == 3 ? 6 : 4)),
            static_cast<int32_t>(cam.StartOnOwnMosaic(sy, 2))};
}

}  // namespace orq::cooled
