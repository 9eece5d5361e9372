// The documented line of the direct-capture families (ORQK02, ORQK10, ORQK11, ORQK14, ORQK16,
// ORQK17, ORQK18) and of the own-framing families (ORQK01, ORQK03, ORQK04, ORQK07 on USB 2 and on
// FX3, ORQK09, ORQK15), in microseconds, as their register sequences give it for the settings read
// back. One formula per design, a small table of the differences between the families.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "ORQCamera.h"
#include "sim/SimCamera.h"
#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line {
// A namespace of this group's own, so that the groups' files can share a unity build.
namespace direct_own {
namespace {

// The family number of a class name ("CCameraK11MM_Pro" -> 11), 0 for none.
int FamilyOf(const std::string &name) {
    const std::string head = "CCameraK";
    if (name.rfind(head, 0) != 0 || name.size() < head.size() + 2) return 0;
    const char a = name[head.size()], b = name[head.size() + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
    return (a - '0') * 10 + (b - '0');
}
bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool Sixteen(const LineSettings &s) { return s.type == RAW16; }
bool HighSpeed(const LineSettings &s) { return s.highSpeed.value_or(0) != 0; }
bool HardwareBin(const LineSettings &s) { return s.hardwareBin.value_or(0) != 0; }
int64_t Exposure(const LineSettings &s) { return s.exposureUs.value_or(0); }

// --- The bandwidth-share designs: a line length of pixel clocks (pkg) from the frame rate the
// USB rate constant allows on the sensor's frame, at least the clock's minimum, widened by the
// bandwidth percentage; the line is pkg clocks of the sensor clock.
struct ClockMode {
    uint32_t kHz;
    uint32_t minimumPkg;
};
struct ShareFamily {
    int family;
    uint32_t rateUsb3, rateUsb2;  // the USB rate constant by host
    uint32_t blankLines;          // the lines the frame adds to the rows in the line-length step
    ClockMode fast, normal;       // high speed with 8-bit output; otherwise
    std::optional<ClockMode> binned = std::nullopt;  // 2 x 2 sensor binning (the hardware-bin flag at bin 2)
};
constexpr ShareFamily kShareFamilies[] = {
    {.family = 17, .rateUsb3 = 380000, .rateUsb2 = 43272, .blankLines = 43, .fast = {20000, 150}, .normal = {20000, 180}},
    {.family = 18, .rateUsb3 = 380000, .rateUsb2 = 43272, .blankLines = 38, .fast = {37125, 155}, .normal = {37125, 225}},
    {.family = 16, .rateUsb3 = 190906, .rateUsb2 = 43272, .blankLines = 18, .fast = {37124, 249}, .normal = {18562, 292},
     .binned = ClockMode{9281, 145}},
    // The ORQK14 constant on a USB 2 host is 42830, not the 43272 of the others.
    {.family = 14, .rateUsb3 = 256981, .rateUsb2 = 42830, .blankLines = 21, .fast = {18560, 138}, .normal = {9280, 138},
     .binned = ClockMode{4640, 70}},
};

std::optional<double> ShareLine(const ShareFamily &f, const LineSettings &s) {
    if (!s.bandwidth || *s.bandwidth <= 0) return std::nullopt;
    const bool binned = f.binned && HardwareBin(s) && s.bin == 2;
    // The sensor frame: the region itself under the hardware-bin flag, else bin x the region.
    const int64_t rows = HardwareBin(s) && f.binned ? s.h : int64_t{s.bin} * s.h;
    const int64_t columns = HardwareBin(s) && f.binned ? s.w : int64_t{s.bin} * s.w;
    const ClockMode mode = binned ? *f.binned : HighSpeed(s) && !Sixteen(s) ? f.fast : f.normal;
    const uint32_t rate = s.usb3Host ? f.rateUsb3 : f.rateUsb2;
    const float fps = static_cast<float>(rate * 1000u) / (Sixteen(s) ? 2 : 1) / rows / columns;
    const auto l0 = static_cast<int64_t>(1000000.0f / fps / static_cast<float>(rows + f.blankLines) * mode.kHz / 1000.0f);
    const int64_t pkg = std::min<int64_t>(std::max<int64_t>(l0, mode.minimumPkg) * 100 / *s.bandwidth, 0xFFFF);
    return static_cast<double>(pkg) * 1000.0 / mode.kHz;
}

// --- ORQK10: the same share, counted in clocks of the fastest clock (148500 kHz) over the
// divider r, and the line a whole number of the clock in force's own clocks.
std::optional<double> K10Line(const LineSettings &s) {
    if (!s.bandwidth || *s.bandwidth <= 0) return std::nullopt;
    const bool binned = HardwareBin(s) && s.bin == 2;
    const int64_t rows = binned ? s.h : int64_t{s.bin} * s.h;
    const int64_t columns = binned ? s.w : int64_t{s.bin} * s.w;
    // Exposures from 500 ms, and 2 x 2 sensor binning, run the slowest clock.
    const uint32_t clock = binned || Exposure(s) >= 500000 ? 37125 : HighSpeed(s) && !Sixteen(s) ? 148500 : 74250;
    const uint32_t minimum = binned ? 2200 : clock == 148500 ? 1100 : clock == 74250 ? 2200 : 4400;
    const uint32_t r = 148500 / clock;
    const uint32_t rate = s.usb3Host ? 256981 : 42830;
    const float fps = static_cast<float>(static_cast<uint32_t>(*s.bandwidth) * rate * 10u) / (Sixteen(s) ? 2 : 1) / rows / columns;
    const auto q = static_cast<uint32_t>(1000000.0f / fps / static_cast<float>(rows + 21) * clock * 2 / 1000.0f);
    const uint32_t pkg = std::min<uint32_t>(std::max<uint32_t>(r * q / 2, minimum), 0xFFFF);
    return static_cast<double>(2 * (pkg / r)) * 1000.0 / (2.0 * clock);
}

// --- ORQK11: the share on the class's clock (its new-firmware clock, 74250 kHz on old firmware),
// the DDR classes on their minimum line; long-exposure mode widens the line.
std::optional<double> K11Line(const LineSettings &s) {
    if (!s.bandwidth || *s.bandwidth <= 0) return std::nullopt;
    const bool pro = EndsWith(s.className, "_Pro"), mini = EndsWith(s.className, "_Mini");
    const bool newFirmware = s.firmware == 0 || s.firmware > 17;
    const uint32_t clock = !newFirmware ? 74250 : pro || mini ? 20000 : 37125;
    const int64_t e = Exposure(s);
    const int64_t rows = HardwareBin(s) ? s.h : int64_t{s.bin} * s.h;
    const int64_t columns = HardwareBin(s) ? s.w : int64_t{s.bin} * s.w;
    if (newFirmware && e >= 4000000 && !pro) return 5376 * 1000.0 / clock;
    if (!newFirmware && e >= 400000) {
        const uint32_t ladder = e < 9000000 ? 2048 : e < 18000000 ? 4096 : e < 36000000 ? 8192
                                : e < 72000000 ? 16384 : e < 144000000 ? 32768 : 0xFFFF;
        return ladder * 1000.0 / 13920;
    }
    const bool fast = HighSpeed(s) && !Sixteen(s) && !mini;
    const uint32_t minimum = mini ? 780 : pro ? (fast ? 100 : 125) : newFirmware ? (fast ? 182 : 230) : (fast ? 360 : 462);
    int64_t pkg = minimum;  // the DDR classes read out on the minimum line, the memory taking the share
    if (!pro) {
        const uint32_t rate = s.usb3Host ? 385000 : 43272;
        const float fps100 = static_cast<float>(rate * 1000u) / (Sixteen(s) ? 2 : 1) / rows / columns;
        const float t = 1000000.0f / fps100 / static_cast<float>(rows + 38);
        const auto q = std::max<int64_t>(static_cast<int64_t>(clock * t / 1000.0f), minimum);
        pkg = std::min<int64_t>(q * 100 / *s.bandwidth, 0xFFFF);
    }
    double line = static_cast<double>(pkg) * 1000.0 / clock;
    // Old firmware holds VMAX in a 16-bit sensor register: a frame stretched past 0xFFFF lines of
    // the documented line would cap the exposure (the Pro's 1.68 us line at 110 ms, below the mode's
    // 400 ms), so the driver counts such an exposure on the shortest line that holds it.
    if (!newFirmware && e > 0 && (e - 13.73) / line + 10 > 0xFFFF) {
        const double needed = std::ceil((e - 13.73) * clock / 1000.0 / (0xFFFF - 10));
        line = std::max(pkg, static_cast<int64_t>(needed)) * 1000.0 / clock;
    }
    return line;
}

// --- ORQK02: the sensor counts its frame in microseconds (sensor register 200, the frame time at
// the bandwidth less the 50 us the frame time adds to its rows); its line is that frame over the rows.
std::optional<double> K02Line(const LineSettings &s) {
    if (!s.bandwidth || *s.bandwidth <= 0 || s.h <= 0) return std::nullopt;
    const bool hs = HighSpeed(s);
    const int64_t rows = s.h;
    const int64_t widthTerm = HardwareBin(s) ? s.w : s.w + 16;
    const int64_t lineNs = std::max<int64_t>(hs ? 1260 : 1000, widthTerm * 125 / 36 + (hs ? 56 : 1000));
    const auto frameUs = static_cast<int64_t>(static_cast<float>(lineNs) / 1000.0f * static_cast<float>(rows) + 50.0f);
    float fps = static_cast<float>(1000000.0 / static_cast<double>(frameUs));
    if (!s.usb3Host) fps = std::min(fps, static_cast<float>(43000000 / rows / widthTerm));
    const auto p = static_cast<int64_t>(100000000.0f / fps / static_cast<float>(*s.bandwidth) - 50.0f);
    return static_cast<double>(p + 50) / static_cast<double>(rows);
}

// --- ORQK01, ORQK04: a line of the region's columns and at least the class's blanking, at 24 or
// 30 MHz.
std::optional<double> FirstUsb2Line(const LineSettings &s, int64_t blanking, double clockMHz) {
    const int64_t columns = int64_t{s.bin} * s.w;
    return static_cast<double>(columns + std::max<int64_t>(660 - columns, blanking)) / clockMHz;
}

// --- ORQK07: the clock the binned width picks (stored halved without high speed), the line
// length the bandwidth share gives; from 100 ms the slow clock runs on whatever line the last
// share left, which the settings do not tell.
uint32_t K07RequestedClock(const LineSettings &s) {
    const int64_t a = int64_t{s.bin} * s.w;
    const uint32_t depth = Sixteen(s) ? 2 : 1;
    if (a > 1024) return 50 / depth;
    if (a > 960) return 62 / depth;
    if (a > 800) return 66 / depth;
    if (a > 480) return 80 / depth;
    if (a > 320) return Sixteen(s) ? 50 : 80;
    return 80;
}
std::optional<double> K07Usb2Line(const LineSettings &s) {
    if (!s.bandwidth || *s.bandwidth <= 0 || Exposure(s) >= 100000) return std::nullopt;
    const uint32_t c = K07RequestedClock(s);
    const uint32_t clock = HighSpeed(s) ? c : c / 2;
    const uint32_t rows = static_cast<uint32_t>(s.h * s.bin);
    const uint32_t bytesTime = (Sixteen(s) ? 2u : 1u) * static_cast<uint32_t>(s.w) * clock * static_cast<uint32_t>(s.h) *
                               static_cast<uint32_t>(s.bin * s.bin) / 42;
    uint32_t pkg = (bytesTime + 358) / (rows + 26);
    pkg = std::min<uint32_t>(std::max<uint32_t>(pkg, 1390) * 100 / static_cast<uint32_t>(*s.bandwidth), 0x2FFF);
    return static_cast<double>(pkg) / clock;
}
std::optional<double> K07Fx3Line(const LineSettings &s) {
    if (!s.bandwidth || *s.bandwidth <= 0 || Exposure(s) >= 100000) return std::nullopt;
    const uint32_t clock = HighSpeed(s) ? 83 : 41;  // at overclock 0
    const uint32_t rows = static_cast<uint32_t>(s.h * s.bin);
    const uint32_t fps = clock * 1000000u / (rows * 1390u + 35782u);
    const uint32_t rate =
        s.usb3Host ? static_cast<uint32_t>(1280.0f * 960.0f * static_cast<float>(fps) * (Sixteen(s) ? 2 : 1) / 1000 / 1000) : 43;
    if (rate == 0) return std::nullopt;
    const uint32_t product = (Sixteen(s) ? 2u : 1u) * static_cast<uint32_t>(s.w) * clock * static_cast<uint32_t>(s.h) *
                             static_cast<uint32_t>(s.bin * s.bin);
    auto pkg = static_cast<int64_t>((static_cast<double>(product) * 100 / rate / *s.bandwidth + 358) / (rows + 26));
    pkg = std::clamp<int64_t>(pkg, 1390, 12287);
    return static_cast<double>(pkg) / clock;
}

// --- ORQK03: the share at 48 MHz (35.5 MB/s standing for the whole bandwidth), at least the
// columns and 210 clocks; from 600 ms the slow 24 MHz clock on 4095 clocks.
std::optional<double> K03Line(const LineSettings &s) {
    if (Exposure(s) >= 600000) return 4095.0 / 24.0;
    if (!s.bandwidth || *s.bandwidth <= 0) return std::nullopt;
    const uint32_t clock = 48, rows = static_cast<uint32_t>(s.h * s.bin);
    const uint32_t product = (Sixteen(s) ? 2u : 1u) * clock * static_cast<uint32_t>(s.w) * static_cast<uint32_t>(s.h) *
                             static_cast<uint32_t>(s.bin * s.bin);
    auto pkg = static_cast<int64_t>((static_cast<double>(product) * 100 / 35.5 / *s.bandwidth + 210) / (rows + 29));
    pkg = std::max<int64_t>(pkg, int64_t{s.w} * s.bin + 210);
    return static_cast<double>(pkg) / clock;
}

// --- ORQK09: a fixed line of the columns and 244 clocks, at 48 MHz (bandwidth 2, high speed on)
// or 24 MHz (bandwidth 1, high speed off; 16-bit output selects it too). The clock is the last of
// these settings made; where they disagree the settings read back do not tell it.
std::optional<double> K09Line(const LineSettings &s) {
    const std::optional<int> byBandwidth = s.bandwidth ? std::optional<int>(*s.bandwidth == 2 ? 48 : 24) : std::nullopt;
    const std::optional<int> bySpeed = s.highSpeed ? std::optional<int>(*s.highSpeed ? 48 : 24) : std::nullopt;
    const std::optional<int> byDepth = Sixteen(s) ? std::optional<int>(24) : std::nullopt;
    std::optional<int> clock;
    for (const std::optional<int> &c : {byBandwidth, bySpeed, byDepth}) {
        if (!c) continue;
        if (clock && *clock != *c) return std::nullopt;
        clock = c;
    }
    if (!clock) return std::nullopt;
    const int64_t lineClocks = int64_t{s.bin} * s.w + 244;
    // A long exposure (more than 0x3FFF rows, or above 10 s) runs on the 24 MHz clock the mode
    // asks, the stored clock aside, until the frame loop has made its long frame: it then sends the
    // stored clock again, the exposure still long. The settings read back do not tell which.
    const int64_t e = Exposure(s);
    if (s.longExposureMode || e > 10000000 || (*clock * e + 180) / lineClocks > 0x3FFF) return std::nullopt;
    return static_cast<double>(lineClocks) / *clock;
}

// --- ORQK15: the line register h, two pkg units a register unit, 0.025 us a pkg unit, as
// whichever of the exposure and the bandwidth steps ran last set it: the exposure's 1056 (2112 in
// 16-bit output, 6912 from 1 s) or the bandwidth share at 40 MHz, at least 1056 (2112 in 16-bit
// below 1 s). An exposure equal to the last one asked is not sent again, so where the two steps
// differ the settings read back do not tell the line.
std::optional<double> K15Line(const LineSettings &s) {
    if (!s.exposureUs) return std::nullopt;
    const bool wide = Sixteen(s) && *s.exposureUs < 1000000;
    const int64_t byExposure = *s.exposureUs < 1000000 ? (wide ? 2112 : 1056) : 6912;
    std::optional<int64_t> byBandwidth;
    if (s.bandwidth && *s.bandwidth > 0 && *s.exposureUs < 100000) {
        const int64_t percent = *s.bandwidth >= 80 ? 100 : *s.bandwidth;
        const uint32_t clock = 40, rows = static_cast<uint32_t>(s.h * s.bin);
        const uint32_t fps = clock * 1000000u / (rows * 1056u * 2u);
        const int64_t rate = s.usb3Host ? static_cast<int64_t>(1920.0 * 1080.0 * fps * (Sixteen(s) ? 2 : 1) / 1000 / 1000) : 43;
        if (rate <= 0) return std::nullopt;
        const double product = (Sixteen(s) ? 2.0 : 1.0) * clock * rows * s.w * 100.0 / rate / percent;
        const auto h = static_cast<int64_t>(static_cast<int64_t>(product) / static_cast<double>(rows) * 0.5);
        byBandwidth = std::clamp<int64_t>(h, wide ? 2112 : 1056, 6912);
    }
    if (byBandwidth && *byBandwidth != byExposure) return std::nullopt;
    return 2.0 * static_cast<double>(byExposure) * 0.025;
}

bool IsK07Fx3(const std::string &name) {
    return name == "CCameraK07MC_S" || name == "CCameraK07MC_Mini" || name == "CCameraK07MM_S" || name == "CCameraK07MM_Mini";
}

// The frame length in lines a design's camera counts, read from the simulated camera's registers
// (0: none there).
uint32_t SensorBytes(const sim::SimCamera &camera, uint16_t low, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t{static_cast<uint8_t>(camera.SensorRegister(static_cast<uint16_t>(low + i)))} << (8 * i);
    return v;
}
std::optional<double> PeriodOver(const sim::SimCamera &camera, uint32_t lines) {
    const double period = camera.ProgrammedFramePeriodUs();
    if (lines == 0 || period <= 0.0) return std::nullopt;
    return period / lines;
}
// The USB 2 sensors count their exposure in rows of the line: the exposure over its rows.
std::optional<double> ExposureOverRows(const sim::SimCamera &camera, uint16_t rowsRegister) {
    const uint16_t rows = camera.SensorRegister(rowsRegister);
    const double exposure = camera.ProgrammedExposureUs();
    if (rows == 0 || exposure <= 0.0) return std::nullopt;
    return exposure / rows;
}

}  // namespace
}  // namespace direct_own

std::optional<double> DirectOwn(const LineSettings &s) {
    using namespace direct_own;
    if (s.w <= 0 || s.h <= 0 || s.bin <= 0) return std::nullopt;
    const int family = FamilyOf(s.className);
    for (const ShareFamily &f : kShareFamilies)
        if (f.family == family) return ShareLine(f, s);
    switch (family) {
    case 1: return FirstUsb2Line(s, 94, 24.0);
    case 2: return K02Line(s);
    case 3: return K03Line(s);
    case 4: return FirstUsb2Line(s, 61, 30.0);
    case 7: return IsK07Fx3(s.className) ? K07Fx3Line(s) : K07Usb2Line(s);
    case 9: return K09Line(s);
    case 10: return K10Line(s);
    case 11: return K11Line(s);
    case 15: return K15Line(s);
    default: return std::nullopt;
    }
}

std::optional<double> DirectOwnInForce(const std::string &className, const sim::SimCamera &camera) {
    using namespace direct_own;
    switch (FamilyOf(className)) {
    case 1:
    case 4: return ExposureOverRows(camera, 11);
    case 3:
    case 7: return ExposureOverRows(camera, 0x3012);
    case 9: return ExposureOverRows(camera, 9);
    case 2: {  // the frame of sensor register 200 (and the 50 us it adds) over the rows sent
        const uint32_t rows = uint32_t{camera.LatchedFpgaRegister(8)} | uint32_t{camera.LatchedFpgaRegister(9)} << 8;
        if (rows == 0) return std::nullopt;
        return (camera.SensorRegister(200) + 50.0) / rows;
    }
    case 10: return PeriodOver(camera, SensorBytes(camera, 0x3018, 3));  // VMAX in the sensor
    case 11:  // old firmware keeps VMAX in the sensor; new firmware in FPGA registers 16-18
        if ((camera.LatchedFpgaRegister(0) & 0x20) == 0) return PeriodOver(camera, SensorBytes(camera, 0x217, 2));
        return std::nullopt;
    case 15:  // the frame length in the sensor, high byte first
        return PeriodOver(camera, uint32_t{static_cast<uint8_t>(camera.SensorRegister(0x320E))} << 8 |
                                      static_cast<uint8_t>(camera.SensorRegister(0x320F)));
    default: return std::nullopt;
    }
}

}  // namespace orq::test::documented_line
