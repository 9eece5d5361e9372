// The documented line of the cooled series (ORQK05, ORQK06, ORQK08, ORQK12, ORQK13, ORQK48) and
// of the timed family (ORQK39 to ORQK45): one line is the line length (in sensor clocks) over the
// sensor clock. With frame memory the line length is the shortest of the readout mode; without
// it the line is stretched until the frame fits the USB link at the bandwidth percentage.
// Every design counts its frame in the FPGA's frame length (registers 16-18) on this line, so
// the line in force is the default measure (frame period over that length).
// Exposure, gain, flip and the trigger modes leave the line as it is; so does long-exposure mode
// (the timed family stretches its frame on the same line, the frame-memory builds of the cooled
// series keep their shortest frame). Only ORQK05MC, while its capture thread holds a long
// exposure open, puts a line length of 0x124 clocks in the FPGA and writes its own back before
// the frame is read out: which of the two is in force then depends on where in its frame the
// capture is, so in long-exposure mode its line is left open.
#include <algorithm>
#include <cstdio>
#include <string>

#include "ORQCamera.h"
#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line {
// A namespace of the group's own: unity builds put several groups' files in one unit.
namespace cooled_timed {
namespace {

enum class Design {
    Cooled,  // ORQK05, ORQK06, ORQK08: the sensor bins only at bin 3
    K12,     // binning in the camera at bins 2 and 4
    K13,     // at bins 2, 3 and 4, bin 3 a readout of its own
    K48,     // at bins 2, 3 and 4; 16-bit output a readout of its own
    Timed,   // ORQK39 to ORQK45: at bins 2 and 4; always with frame memory
};

enum class Readout { Normal, Normal16, HighSpeed, Binned, Binned3 };

// One build of a family: its sensor clock and the shortest line (clocks) of each readout; 0 where
// the build has no such readout (it reads out normally there).
struct Build {
    int family;        // ORQKnn
    bool frameMemory;  // the build has (and uses) its DDR frame memory
    int clockKhz;
    int normal, normal16, highSpeed, binned, binned3;
    // Without frame memory: the USB throughput figure (thousands of bytes per second at 100 %)
    // on a USB 3 and a USB 2 host.
    int usb3Rate = 0, usb2Rate = 0;
    int binnedClockKhz = 0;  // the clock of the hardware-bin readout, where it has one of its own
};

// ORQK05MC is the one ORQK05/06/08 build without frame memory; ORQK12, ORQK13 and ORQK48 pair
// their plain and _C builds (no frame memory) with their _Pro and GT builds (frame memory).
constexpr Build kBuilds[] = {
    // ORQK05, ORQK06, ORQK08: hardware bin 3 has the readout "binned3"; only ORQK08 reads out fast.
    {.family = 8, .frameMemory = true, .clockKhz = 20000, .normal = 706, .normal16 = 0, .highSpeed = 514, .binned = 0, .binned3 = 368},
    {.family = 5, .frameMemory = true, .clockKhz = 20000, .normal = 585, .normal16 = 0, .highSpeed = 0, .binned = 0, .binned3 = 310},
    {.family = 5, .frameMemory = false, .clockKhz = 20250, .normal = 585, .normal16 = 0, .highSpeed = 0, .binned = 0, .binned3 = 310,
     .usb3Rate = 325643, .usb2Rate = 43272},
    {.family = 6, .frameMemory = true, .clockKhz = 20000, .normal = 858, .normal16 = 0, .highSpeed = 0, .binned = 0, .binned3 = 240},
    // ORQK12: without frame memory the clock is 27000 kHz, a quarter of it in hardware bin.
    {.family = 12, .frameMemory = true, .clockKhz = 20000, .normal = 312, .normal16 = 0, .highSpeed = 156, .binned = 216, .binned3 = 0},
    {.family = 12, .frameMemory = false, .clockKhz = 27000, .normal = 419, .normal16 = 0, .highSpeed = 210, .binned = 73, .binned3 = 0,
     .usb3Rate = 385000, .usb2Rate = 43000, .binnedClockKhz = 6750},
    {.family = 13, .frameMemory = true, .clockKhz = 20000, .normal = 250, .normal16 = 0, .highSpeed = 220, .binned = 115, .binned3 = 80},
    {.family = 13, .frameMemory = false, .clockKhz = 20000, .normal = 250, .normal16 = 0, .highSpeed = 220, .binned = 115, .binned3 = 80,
     .usb3Rate = 383445, .usb2Rate = 43272},
    {.family = 48, .frameMemory = true, .clockKhz = 20000, .normal = 367, .normal16 = 469, .highSpeed = 240, .binned = 214, .binned3 = 0},
    {.family = 48, .frameMemory = false, .clockKhz = 37125, .normal = 680, .normal16 = 871, .highSpeed = 435, .binned = 397, .binned3 = 0,
     .usb3Rate = 390906, .usb2Rate = 43272},
    // The timed family: every build with frame memory, at 20000 kHz.
    {.family = 39, .frameMemory = true, .clockKhz = 20000, .normal = 192, .normal16 = 0, .highSpeed = 192, .binned = 83, .binned3 = 0},
    {.family = 40, .frameMemory = true, .clockKhz = 20000, .normal = 230, .normal16 = 0, .highSpeed = 163, .binned = 163, .binned3 = 0},
    {.family = 41, .frameMemory = true, .clockKhz = 20000, .normal = 192, .normal16 = 0, .highSpeed = 123, .binned = 92, .binned3 = 0},
    {.family = 42, .frameMemory = true, .clockKhz = 20000, .normal = 143, .normal16 = 0, .highSpeed = 119, .binned = 119, .binned3 = 0},
    {.family = 43, .frameMemory = true, .clockKhz = 20000, .normal = 176, .normal16 = 0, .highSpeed = 176, .binned = 83, .binned3 = 0},
    {.family = 44, .frameMemory = true, .clockKhz = 20000, .normal = 172, .normal16 = 0, .highSpeed = 172, .binned = 120, .binned3 = 0},
    {.family = 45, .frameMemory = true, .clockKhz = 20000, .normal = 234, .normal16 = 0, .highSpeed = 197, .binned = 82, .binned3 = 0},
};

Design DesignOf(int family) {
    switch (family) {
    case 5: case 6: case 8: return Design::Cooled;
    case 12: return Design::K12;
    case 13: return Design::K13;
    case 48: return Design::K48;
    default: return Design::Timed;
    }
}

// The family of a class name "CCameraKnn...", 0 for none of this group's.
int FamilyOf(const std::string &name) {
    int family = 0;
    if (name.rfind("CCameraK", 0) != 0 || name.size() < 10 || std::sscanf(name.c_str() + 8, "%2d", &family) != 1) return 0;
    const bool ours = family == 5 || family == 6 || family == 8 || family == 12 || family == 13 || family == 48 ||
                      (family >= 39 && family <= 45);
    return ours ? family : 0;
}

// Whether the build uses frame memory: every build of the timed family (the "DDR" in some of
// their names is no difference) and the _Pro and GT builds of the cooled series (ORQK06 and
// ORQK08 have only _Pro builds); not the plain and _C builds (ORQK05MC among them).
bool HasFrameMemory(const std::string &name, int family) {
    if (DesignOf(family) == Design::Timed) return true;
    return name.find("_Pro") != std::string::npos || name.find("GT") != std::string::npos;
}

const Build *BuildOf(int family, bool frameMemory) {
    for (const Build &b : kBuilds)
        if (b.family == family && b.frameMemory == frameMemory) return &b;
    return nullptr;
}

// The readout the camera's settings select, and the frame the camera delivers: f the factor on the
// output size (lines and columns delivered are f x height and f x width).
struct Frame {
    Readout readout = Readout::Normal;
    int f = 1;
};

Frame FrameOf(Design design, const Build &b, const LineSettings &s) {
    const bool hw = s.hardwareBin.value_or(0) != 0, fast = s.highSpeed.value_or(0) != 0;
    const bool sixteen = s.type == RAW16;
    Frame fr{.readout = Readout::Normal, .f = s.bin};
    switch (design) {
    case Design::Cooled:
        if (hw && s.bin == 3) return {Readout::Binned3, 1};
        break;
    case Design::K12:
    case Design::Timed:
        if (hw && (s.bin == 2 || s.bin == 4)) return {Readout::Binned, s.bin / 2};
        break;
    case Design::K13:
        if (hw && s.bin == 3) return {Readout::Binned3, 1};
        if (hw && (s.bin == 2 || s.bin == 4)) return {Readout::Binned, s.bin / 2};
        break;
    case Design::K48:
        if (hw && s.bin >= 2 && s.bin <= 4) return {Readout::Binned, s.bin == 4 ? 2 : 1};
        if (sixteen) fr.readout = Readout::Normal16;
        break;
    }
    if (fr.readout == Readout::Normal && fast && !sixteen && b.highSpeed > 0) fr.readout = Readout::HighSpeed;
    return fr;
}

int ShortestLine(const Build &b, Readout r) {
    switch (r) {
    case Readout::Normal16: return b.normal16 ? b.normal16 : b.normal;
    case Readout::HighSpeed: return b.highSpeed;
    case Readout::Binned: return b.binned;
    case Readout::Binned3: return b.binned3;
    case Readout::Normal: break;
    }
    return b.normal;
}

// Without frame memory: the line that lets the frame through the link at 100 % (not shorter than
// the readout's shortest), stretched by the bandwidth percentage. frameLines: the lines of a frame
// the link formula counts; lines x columns of bytesPerPixel: the frame sent.
int StretchedLine(int rate, int bytesPerPixel, int lines, int columns, int frameLines, int clockKhz, int shortest,
                  int bandwidth) {
    const float fps = static_cast<float>(rate) * 100.0f * 10.0f / static_cast<float>(bytesPerPixel) /
                      static_cast<float>(lines) / static_cast<float>(columns);
    const float lineUs = 1000000.0f / fps / static_cast<float>(frameLines);
    const int needed = static_cast<int>(lineUs * static_cast<float>(clockKhz) / 1000.0f);
    return std::min(std::max(needed, shortest) * 100 / bandwidth, 0xFFFF);
}

}  // namespace
}  // namespace cooled_timed

std::optional<double> CooledTimed(const LineSettings &s) {
    using namespace cooled_timed;
    const int family = FamilyOf(s.className);
    if (family == 0 || s.w <= 0 || s.h <= 0 || s.bin <= 0) return std::nullopt;
    const Design design = DesignOf(family);
    const bool memory = HasFrameMemory(s.className, family);
    const Build *b = BuildOf(family, memory);
    if (!b) return std::nullopt;
    const Frame fr = FrameOf(design, *b, s);
    const int shortest = ShortestLine(*b, fr.readout);
    const int clock = fr.readout == Readout::Binned && b->binnedClockKhz ? b->binnedClockKhz : b->clockKhz;
    int pkg = shortest;
    if (!memory && design == Design::Cooled && s.longExposureMode) return std::nullopt;
    if (!memory) {
        if (!s.bandwidth) return std::nullopt;
        const int bandwidth = std::clamp(*s.bandwidth, 40, 100);
        const int rate = s.usb3Host ? b->usb3Rate : b->usb2Rate;
        const int bytes = s.type == RAW16 ? 2 : 1;
        const int lines = fr.f * s.h, columns = fr.f * s.w;
        int frameLines = 0;
        switch (design) {
        case Design::Cooled: frameLines = s.bin * s.h + 18; break;  // ORQK05MC counts bin x height lines, also in bin 3
        case Design::K12: frameLines = lines + 29; break;
        case Design::K13: frameLines = lines + (fr.readout == Readout::Binned ? 36 : fr.readout == Readout::Binned3 ? 72 : 55); break;
        case Design::K48: frameLines = lines + 200; break;
        case Design::Timed: return std::nullopt;
        }
        pkg = StretchedLine(rate, bytes, lines, columns, frameLines, clock, shortest, bandwidth);
    }
    return static_cast<double>(pkg) * 1000.0 / clock;
}

// The default measure holds for every class of the group.
std::optional<double> CooledTimedInForce(const std::string &, const sim::SimCamera &) { return std::nullopt; }

}  // namespace orq::test::documented_line
