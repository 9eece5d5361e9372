/*
 * Turns requests for region, sample depth, window start and line length into CCameraBase fields
 * and register writes, keeping no state of its own. PlacedStart reads the stored bin, width and
 * height, so StoreCentredRegion stores them before it asks for a start. SetFpgaOutputDepth has to
 * run before ApplyLineLength, which takes its bytes per pixel from b16Bit. Frame length and line
 * length reach the FPGA through WriteFpgaBytesBracketed, which wraps the plain byte writer.
 */
#include "sdk/models/direct/DirectSetup.h"

#include <algorithm>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"

namespace orq::direct {

namespace {
constexpr int32_t kBandwidthAuto = 80;
constexpr uint16_t kFpgaBracket = 1, kFpgaMode = 10, kFpgaVmax = 16, kFpgaPkg = 19;
constexpr uint8_t kMode16Bit = 0x11, kMode8Bit = 0x01, kModeFast8Bit = 0x00;
}  // namespace

// A refused region returns before the first store, so the camera keeps its previous region whole.
bool StoreCentredRegion(CCameraBase &cam, int width, int height, int bin, int imgType, bool sensorBins2x2) {
    if (!cam.RegionFits(width, height, bin, imgType, sensorBins2x2)) return false;
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    cam.iHeight = height;
    cam.iWidth = width;
    cam.iImgType = imgType;
    cam.iBin = bin;
    // With a 1944 x 1224 sensor, 640 x 480 at bin 2 covers 1280 x 960 and starts at (332, 132).
    cam.SetStartPos(static_cast<int>((cam.iMaxWidth - sw) / 2), static_cast<int>((cam.iMaxHeight - sh) / 2));
    return true;
}

void SetFpgaOutputDepth(CCameraBase &cam, int imgType) {
    if (imgType == kImg16Bit || imgType == 3) {
        cam.b16Bit = true;
        cam.WriteFPGAReg(kFpgaMode, kMode16Bit);
    } else {
        cam.b16Bit = false;
        cam.WriteFPGAReg(kFpgaMode, cam.bHighSpeed ? kModeFast8Bit : kMode8Bit);
    }
}

CCameraBase::StartPoint PlacedStart(const CCameraBase &cam, int x, int y, int xAlign) {
    const int64_t spanY = int64_t{cam.iBin} * cam.iHeight, spanX = int64_t{cam.iBin} * cam.iWidth;
    // The mask clears the low bits, which rounds down only for a power of two: 1001 with xAlign 4
    // gives 1000.
    x = std::max(x, 0) & ~(xAlign - 1);
    y = std::max(y, 0) & ~1;
    const int64_t sy = y + spanY > cam.iMaxHeight ? cam.iMaxHeight - spanY : y;
    // On a 1944-wide sensor a span of 1280 asked to start at 1000 would end at 2280, so it moves
    // back to 664. A span wider than the sensor gives a negative start, which the max below raises
    // to 0.
    const int64_t sx = x + spanX > cam.iMaxWidth ? cam.iMaxWidth - spanX : x;
    return {static_cast<int32_t>(cam.StartOnOwnMosaic(std::max<int64_t>(sx, 0), xAlign)),
            static_cast<int32_t>(cam.StartOnOwnMosaic(std::max<int64_t>(sy, 0), 2))};
}

void PlaceStart(CCameraBase &cam, int x, int y, int xAlign) {
    const CCameraBase::StartPoint at = PlacedStart(cam, x, y, xAlign);
    cam.iStartY = at.y;
    cam.iStartX = at.x;
    // The adjusters get no coordinates, so the new start must be stored before they run.
    if (cam.bCutDark) cam.AdjustDarkBuff();
    if (cam.bHPC) cam.AdjustHPCTable();
}

bool WriteSensorBytes(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes) {
    bool ok = false;
    // Three bytes of 0x012345 go out as 0x45, 0x23, 0x01; a count of 0 writes nothing and answers
    // false.
    for (int i = 0; i < bytes; ++i)
        ok = cam.WriteSensorReg(static_cast<uint16_t>(firstReg + i), static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
    return ok;
}

bool WriteFpgaBytes(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes) {
    bool ok = false;
    for (int i = 0; i < bytes; ++i)
        ok = cam.WriteFPGAReg(static_cast<uint16_t>(firstReg + i), static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
    return ok;
}

bool WriteFpgaBytesBracketed(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes) {
    cam.WriteFPGAReg(kFpgaBracket, 1);
    WriteFpgaBytes(cam, firstReg, value, bytes);
    // Sent whatever the byte writes answered, so a failed byte does not skip the closing write.
    return cam.WriteFPGAReg(kFpgaBracket, 0);
}

bool WriteFpgaFrameLength(CCameraBase &cam, uint64_t vmax) { return WriteFpgaBytesBracketed(cam, kFpgaVmax, vmax, 3); }

// ==== Set-up ======================================================================================

void StartControls(CCameraBase &cam, const DirectStart &start) {
    cam.iCMOSClk = start.clockKHz;
    cam.iBandwidthPerc = kBandwidthAuto;
    cam.bAutoBandwidth = true;
    cam.iBandwidthPercUSB3 = start.bandwidthUsb3;
    cam.iPkg = static_cast<uint16_t>(start.pkg);
    // Loading comes after the defaults so that saved values can replace them, and before the white
    // balance, which passes on what was loaded.
    cam.LoadSetting();
    cam.SetWhiteBalance(cam.iWB_R, cam.iWB_B, cam.bAutoWB);
}

// ==== Bandwidth ===================================================================================

// Single precision, one operation at a time in the written order, conversions truncating toward
// zero: the line length depends on it.
void ApplyLineLength(CCameraBase &cam, const char *label, const LineLengthInput &in) {
    const int bytes = cam.b16Bit ? 2 : 1;
    // At 40000, 1000 x 2000 pixels of one byte give 20 fps, or 50000 µs a frame; over 1250 lines
    // at 37125 kHz that is 1485 clocks a line.
    float fps = static_cast<float>(in.usbRate);
    fps = fps * 100.0f;
    fps = fps * 10.0f;
    fps = fps / static_cast<float>(bytes);
    fps = fps / static_cast<float>(in.rows);
    fps = fps / static_cast<float>(in.columns);
    float linePeriods = 1000000.0f / fps;
    linePeriods = linePeriods / static_cast<float>(in.frameLines);
    linePeriods = linePeriods * static_cast<float>(in.clockKHz);
    linePeriods = linePeriods / 1000.0f;
    const int64_t fitted = TruncSat<int64_t>(linePeriods);
    if (in.logFitted) cam.LogPrintID(label, "pkg:%d \n", static_cast<int>(fitted));
    // The stored percentage sets the length, so callers store it first; in.percent only reaches
    // the log.
    const int32_t bandwidth = std::max<int32_t>(cam.iBandwidthPerc, 1);
    // The minimum applies before the widening: 1485 at 80 % becomes 1856. The upper limit fits
    // iPkg and the two 8-bit registers.
    const int64_t pkg = std::clamp<int64_t>(std::max<int64_t>(fitted, in.minPkg) * 100 / bandwidth, 0, 0xFFFF);
    cam.iPkg = static_cast<uint16_t>(pkg);
    WriteFpgaBytesBracketed(cam, kFpgaPkg, static_cast<uint64_t>(pkg), 2);
    // The logged rates come from the USB fit alone, before the minimum and the bandwidth
    // percentage.
    const float size = static_cast<float>(bytes) * static_cast<float>(in.columns) * static_cast<float>(in.rows) * fps /
                       1000.0f / 1000.0f;
    cam.LogPrintID(label,
                   in.spacedLogLines ? "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d \n"
                                     : "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d\n",
                   in.clockKHz, static_cast<double>(fps), static_cast<double>(size), 0, in.percent,
                   static_cast<int>(pkg));
}

void ReportMaxFps(CCameraBase &cam, const char *label, int32_t rows, int32_t columns, uint64_t belowUs,
                  bool spacedLogLine) {
    const int32_t frameUs = cam.iFrameTime;
    // Returning here leaves the last reported rates in place and keeps a zero frame time out of
    // the division.
    if (cam.lExpTime >= belowUs || frameUs <= 0) return;
    const float fps = static_cast<float>(1000000.0 / frameUs);
    const float data = static_cast<float>(columns) * static_cast<float>(rows) * fps / 1000.0f / 1000.0f;
    cam.fMaxFPS = fps;
    cam.fDataRate = data;
    cam.LogPrintID(label,
                   spacedLogLine ? "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n"
                                 : "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d\n",
                   cam.iCMOSClk.load(), static_cast<double>(data), static_cast<double>(fps),
                   static_cast<int>(cam.iPkg.load()));
}

}  // namespace orq::direct
