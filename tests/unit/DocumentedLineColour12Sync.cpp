// The documented line of the colour 12-bit families (ORQK24, ORQK25, ORQK26, ORQK34, ORQK35,
// ORQK36) and of the exposure-sync families (ORQK27, ORQK32, ORQK38, ORQK50, ORQK51, ORQK53).
//
// All of them count the line in FPGA line-length units ("pkg") of the fixed 20000 kHz sensor
// clock: a line is pkg x 1000 / 20000 us. With frame memory the line length is the readout mode's
// shortest; without it (the plain colour classes) it is the length at which a frame leaves at the
// link's rate, at least the mode's shortest, stretched by 100 / bandwidth.
//
// The line is answered for cameras whose FPGA capability byte (register 28) names no hardware
// variant: variant 42 (byte 5) and 43 (byte 6) shorten the lines of ORQK38, ORQK50, ORQK51 Pro and
// ORQK53, and the settings read back do not say which a camera is.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/SimCamera.h"
#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line {
namespace {

constexpr double kSensorClockKHz = 20000.0;
constexpr int kUsb2Rate = 43272;  // the output-rate constant on a USB 2 host, every family here

// The family number of a class name ("CCameraK24MC_Pro": 24), 0 for other names.
int FamilyOf(const std::string &className) {
    constexpr const char *kPrefix = "CCameraK";
    if (className.rfind(kPrefix, 0) != 0 || className.size() < std::strlen(kPrefix) + 2) return 0;
    return std::atoi(className.substr(std::strlen(kPrefix), 2).c_str());
}
bool EndsWith(const std::string &s, const char *tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// ---- Colour 12-bit design -------------------------------------------------------------------

// How a family's camera bins in hardware.
enum class HardwareBin {
    None,        // no hardware bin: the camera reads bin x the region
    CameraBins,  // the flag with bin 2 or 4: the camera bins 2 x 2 (bin 4: reads twice the region)
    // The flag selects the binned readout mode for any bin above 1, and the camera still reads
    // bin x the region. It is taken up by the next mode change (of bin, image type or high speed):
    // the line answered is the one after it, as when the flag is set before the bin.
    ModeOnly,
};

struct Colour12Family {
    int family;
    int usb3Rate;          // output-rate constant on a USB 3 host
    int extraLines;        // lines of a frame beyond the rows read (normal and high speed)
    int minLine;           // shortest line length, normal readout
    int minLineHighSpeed;  // in high-speed readout
    int minLine16 = 0;     // in normal and high-speed readout with 16-bit output (0: as 8-bit)
    bool highSpeedWith16 = true;  // high speed changes the readout with 16-bit output too
    HardwareBin hardwareBin = HardwareBin::None;
    int extraLinesBinned = 0, minLineBinned = 0;  // in the hardware-bin readout mode
    // The link's line: the line time wanted is the frame's time at the link's rate over its lines,
    // times linkShare (linkShareBinned in the hardware-bin mode).
    double linkShare = 1.0, linkShareBinned = 1.0;
    int lineCount = 1;  // line lengths in one line of the steps (2: the camera counts half lines)
    // Bandwidth caps without frame memory (0: none): on a USB 2 host; with 16-bit output on a USB 3
    // host; with high speed and 8-bit output on a USB 3 host; with high speed and 16-bit output.
    int capUsb2 = 0, cap16 = 0, capHighSpeed8 = 0, capHighSpeed16 = 0;
};

constexpr Colour12Family kColour12[] = {
    {.family = 24, .usb3Rate = 381000, .extraLines = 56, .minLine = 213, .minLineHighSpeed = 213,
     .hardwareBin = HardwareBin::CameraBins, .extraLinesBinned = 42, .minLineBinned = 213},
    {.family = 25, .usb3Rate = 381000, .extraLines = 2072, .minLine = 155, .minLineHighSpeed = 282,
     .hardwareBin = HardwareBin::ModeOnly, .extraLinesBinned = 42, .minLineBinned = 282},
    {.family = 26, .usb3Rate = 371250, .extraLines = 18, .minLine = 274, .minLineHighSpeed = 148,
     .highSpeedWith16 = false},
    {.family = 34, .usb3Rate = 381000, .extraLines = 56, .minLine = 404, .minLineHighSpeed = 202},
    {.family = 35, .usb3Rate = 381000, .extraLines = 42, .minLine = 155, .minLineHighSpeed = 98,
     .linkShare = 0.5, .lineCount = 2, .capHighSpeed16 = 90},
    {.family = 36, .usb3Rate = 381000, .extraLines = 56, .minLine = 300, .minLineHighSpeed = 224, .minLine16 = 444,
     .hardwareBin = HardwareBin::CameraBins, .extraLinesBinned = 58, .minLineBinned = 224, .linkShare = 0.5,
     .linkShareBinned = 0.25, .capUsb2 = 52, .cap16 = 70, .capHighSpeed8 = 93},
};

const Colour12Family *FindColour12(int family) {
    for (const Colour12Family &f : kColour12)
        if (f.family == family) return &f;
    return nullptr;
}

// The bandwidth a camera without frame memory runs on, under its family's caps.
int CappedBandwidth(const Colour12Family &f, int percent, bool usb3, bool b16, bool highSpeed) {
    const auto cap = [&percent](bool applies, int to) {
        if (applies && to) percent = std::min(percent, to);
    };
    cap(!usb3, f.capUsb2);
    cap(usb3 && b16, f.cap16);
    cap(usb3 && highSpeed && !b16, f.capHighSpeed8);
    cap(highSpeed && b16, f.capHighSpeed16);
    return percent;
}

std::optional<double> Colour12Line(const Colour12Family &f, const LineSettings &s) {
    const bool ddr = EndsWith(s.className, "_Pro");
    const bool b16 = s.type == 2;  // RAW16
    const bool highSpeed = s.highSpeed.value_or(0) != 0;
    const bool hwFlag = s.hardwareBin.value_or(0) != 0 && f.hardwareBin != HardwareBin::None;
    // ORQK24 selects its binned mode for bin 3 too, where the window and timing steps do not bin:
    // how the camera delivers that is open.
    if (hwFlag && f.family == 24 && s.bin == 3) return std::nullopt;
    const bool binnedMode = hwFlag && (f.hardwareBin == HardwareBin::ModeOnly ? s.bin != 1 : (s.bin == 2 || s.bin == 4));
    // The rows and columns the camera reads out.
    int factor = s.bin;
    if (binnedMode && f.hardwareBin == HardwareBin::CameraBins) factor = s.bin == 4 ? 2 : 1;
    const float rows = static_cast<float>(s.h * factor), columns = static_cast<float>(s.w * factor);
    int minLine = f.minLine, extra = f.extraLines;
    if (binnedMode) {
        minLine = f.minLineBinned;
        extra = f.extraLinesBinned;
    } else {
        const bool fast = highSpeed && (f.highSpeedWith16 || !b16);
        if (b16 && f.minLine16) minLine = f.minLine16;
        else if (fast) minLine = f.minLineHighSpeed;
    }
    int lineLength = minLine;
    if (!ddr) {
        if (!s.bandwidth) return std::nullopt;
        const int percent = CappedBandwidth(f, *s.bandwidth, s.usb3Host, b16, highSpeed);
        const float rate = static_cast<float>(s.usb3Host ? f.usb3Rate : kUsb2Rate);
        const float linkFps = rate * 100.0f * 10.0f / (1.0f + (b16 ? 1.0f : 0.0f)) / rows / columns;
        const float share = static_cast<float>(binnedMode ? f.linkShareBinned : f.linkShare);
        const float wanted = 1000000.0f / linkFps / (rows + static_cast<float>(extra)) * share;
        const int p = static_cast<int>(wanted * static_cast<float>(kSensorClockKHz) / 1000.0f);
        lineLength = std::min(std::max(p, minLine) * 100 / percent, 0xFFFF);
    }
    return f.lineCount * lineLength * 1000.0 / kSensorClockKHz;
}

// ---- Exposure-sync design -------------------------------------------------------------------

// The shortest line length of each readout mode; with frame memory (every class here) the
// sensor always runs on it, whatever the bandwidth.
struct SyncFamily {
    int family;
    const char *classTail = "";  // the classes it serves, by the end of their names
    int normal, highSpeed;        // highSpeed 0: open
    int binned24, binned3;        // hardware bin 2 or 4, 3 (binned3 0: bin 3 is read out unbinned)
    bool highSpeedWith16 = true;  // high speed changes the readout with 16-bit output too
};
constexpr SyncFamily kSync[] = {
    {.family = 27, .normal = 1715, .highSpeed = 720, .binned24 = 1250, .binned3 = 660, .highSpeedWith16 = false},
    {.family = 32, .normal = 1715, .highSpeed = 760, .binned24 = 980, .binned3 = 760, .highSpeedWith16 = false},
    // High speed needs hardware variant 43 here: open.
    {.family = 38, .normal = 330, .highSpeed = 0, .binned24 = 220, .binned3 = 190},
    {.family = 50, .normal = 465, .highSpeed = 360, .binned24 = 240, .binned3 = 0},
    {.family = 51, .classTail = "_Duo", .normal = 779, .highSpeed = 304, .binned24 = 281, .binned3 = 141},
    {.family = 51, .classTail = "_Pro", .normal = 1350, .highSpeed = 370, .binned24 = 490, .binned3 = 250},
    {.family = 53, .normal = 1515, .highSpeed = 630, .binned24 = 625, .binned3 = 330},
};

std::optional<double> SyncLine(const SyncFamily &f, const LineSettings &s) {
    const bool b16 = s.type == 2;
    const bool hwFlag = s.hardwareBin.value_or(0) != 0;
    int lineLength = f.normal;
    if (hwFlag && (s.bin == 2 || s.bin == 4)) lineLength = f.binned24;
    else if (hwFlag && s.bin == 3 && f.binned3) lineLength = f.binned3;
    else if (s.highSpeed.value_or(0) != 0 && (f.highSpeedWith16 || !b16)) {
        if (!f.highSpeed) return std::nullopt;
        lineLength = f.highSpeed;
    }
    return lineLength * 1000.0 / kSensorClockKHz;
}

const SyncFamily *FindSync(int family, const std::string &className) {
    for (const SyncFamily &f : kSync)
        if (f.family == family && EndsWith(className, f.classTail)) return &f;
    return nullptr;
}

}  // namespace

std::optional<double> Colour12Sync(const LineSettings &s) {
    const int family = FamilyOf(s.className);
    if (const Colour12Family *f = FindColour12(family)) return Colour12Line(*f, s);
    if (const SyncFamily *f = FindSync(family, s.className)) return SyncLine(*f, s);
    return std::nullopt;
}

// ORQK35 writes its frame length in half lines (twice the lines its steps count), so its line in
// force is the frame period over half the frame length. The other families count whole lines (the
// common measure); ORQK36 in its hardware-bin mode too: its frame there is two sensor rows a
// delivered row and the extra lines, each a line of one line length.
std::optional<double> Colour12SyncInForce(const std::string &className, const sim::SimCamera &camera) {
    if (FamilyOf(className) != 35) return std::nullopt;
    uint32_t vmax = 0;
    for (int i = 0; i < 3; ++i) vmax |= uint32_t{camera.LatchedFpgaRegister(static_cast<uint8_t>(16 + i))} << (8 * i);
    const double period = camera.ProgrammedFramePeriodUs();
    if (vmax == 0 || period <= 0.0) return std::nullopt;
    return period / (vmax / 2.0);
}

}  // namespace orq::test::documented_line
