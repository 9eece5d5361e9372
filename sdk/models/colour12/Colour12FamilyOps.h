// The operations of the colour 12-bit families whose formulas differ from the map-A sensors'
// (Colour12Families.cpp): ORQK26 on the camera base's window, gain and offset bodies, ORQK34's
// fixed window offsets, and the map-B window of ORQK35 and ORQK36. Colour12Camera calls them by
// the family's layout; they are not used on their own.
#pragma once

#include "sdk/models/colour12/Colour12Camera.h"

namespace orq::colour12 {

template <class Base>
struct FamilyOps {
    using Camera = Colour12Camera<Base>;

    // ORQK26: the readout from the high-speed flag and the output depth; 0x3009 is changed by a
    // read-modify-write so its conversion-gain bit stays.
    static bool CoreSensorMode(Camera &c, int imageType);
    // ORQK26: frame length in the FPGA only, shutter SHS1 in the sensor.
    static bool CoreSetExp(Camera &c, uint64_t us, bool autoExp);

    static bool SetResolution(Camera &c, int width, int height, int bin, int imgType);
    static bool Cam_SetResolution(Camera &c);
    static bool SetStartPos(Camera &c, int x, int y);
    // Where SetStartPos puts the start, with nothing sent or stored.
    static CCameraBase::StartPoint AlignStart(const Camera &c, int x, int y);

    // Map B with hardware binning: whether the camera's binned window of this region lies on its
    // grid (width a multiple of 12, even height).
    static bool HwBinWindowFits(const Camera &c, int64_t width, int64_t height, int bin);
};

extern template struct FamilyOps<CCameraBase>;
extern template struct FamilyOps<CCameraCool>;

}  // namespace orq::colour12
