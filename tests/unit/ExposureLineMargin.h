// The camera's own line margin: a family whose frame, stretched past its read-out for a longer
// exposure, is the exposure's lines and the shutter's start exposes a few lines fewer than asked,
// as the exposure lines it keeps count them (VMAX - SSH1 - its tail of lines). That shortfall is
// the camera's, not a fault: a judge of the exposure made accepts it beside 1 %, on the short side
// only, and never more than 8 lines. A line is the frame's line at the settings in force (the
// frame period over VMAX, the unit the margin counts in: half lines on ORQK35).
#pragma once

#include <charconv>
#include <string_view>

namespace orq::test {

struct LineMargin {
    int family;  // the model family, ORQKnn
    int lines;
};
inline constexpr LineMargin kLineMargins[] = {
    {5, 5},  {6, 5},  {8, 5},                        // cooled: VMAX - SSH1, SSH1 5
    {24, 5}, {25, 6}, {34, 6}, {35, 6}, {36, 6},     // colour 12-bit: VMAX - SSH1 - 5 or 6
    {32, 3}, {38, 4}, {50, 6}, {51, 1}, {53, 3},     // exposure sync: VMAX - SSH1 - margin
    {39, 6}, {40, 6}, {41, 6}, {42, 6}, {43, 6}, {44, 6}, {45, 6},  // timed: VMAX - SSH1 - 6
    {26, 1},                                         // colour 12-bit: VMAX - SHS1 - 2, SHS1 one line on
    {12, 1}, {13, 2}, {48, 2},                       // cooled: VMAX - SSH1 - 1, VMAX - SHR / SHS - 2
    {10, 1}, {14, 1}, {16, 1}, {17, 2}, {18, 1},     // direct: VMAX - SHS1 / SHR less 1 or 2
    {22, 2}, {33, 2},                                // trigger: VMAX - SSH1 - 2, SSH1 one line on
    {19, 4}, {20, 2}, {21, 1}, {23, 1}, {29, 1}, {30, 1}, {31, 1}, {37, 1}, {46, 1}, {47, 1},
                                                     // frame reload: VMAX - SSH1 less 1, 2 or 4
};
inline constexpr int kMostMarginLines = 8;

// Below the frame the colour 12-bit families put the shutter the lines asked and their shutter's
// start before the frame's end (SSH1 = VMAX - n - m), and expose that less their tail of lines:
// where the tail is shorter than the start, that many lines more than asked (ORQK25: m 9, a tail
// of 6; ORQK35: 2 (n + 6) - 6 half lines). Counted, like the margin, on the frame's line. ORQK25's
// hardware-bin start of 17 lines stands only where its 11 lines are within 2 %, on frames longer
// than any the cross bins in hardware.
inline constexpr LineMargin kLongMarginsBelowFrame[] = {{25, 3}, {35, 6}};

// The shutter's offset the exposure lines leave out: a family that counts the exposure's lines on
// what is left of it after the sensor's shutter offset (n = (exposure - offset) / line) exposes
// those lines, short of the exposure asked by the offset as well; below the frame, where an
// exposure is a few hundred lines, that is up to 4 % (13.73 us of 350 us on an ORQK11 on old
// firmware, whose line is 1.68 us).
struct ShutterOffset {
    int family;
    double us;
};
inline constexpr ShutterOffset kShutterOffsets[] = {
    {10, 3.85}, {11, 13.73}, {18, 13.73},                                  // direct: SHS1
    {21, 13.73}, {23, 13.73}, {37, 13.73},                                 // frame reload: SSH1
    {29, 4.997}, {30, 4.997}, {31, 4.997}, {46, 4.997}, {47, 4.997},       // frame reload: SSH1
    {24, 2.303},                                                           // colour 12-bit
};

// The model family of `className` ("CCameraK24MC_Pro": 24; 0: none).
inline int FamilyOf(std::string_view className) {
    constexpr std::string_view prefix = "CCameraK";
    if (!className.starts_with(prefix)) return 0;
    int family = 0;
    const char *first = className.data() + prefix.size();
    if (std::from_chars(first, className.data() + className.size(), family).ec != std::errc{}) return 0;
    return family;
}

// The lines a class of `className` ("CCameraK24MC_Pro") may expose short of the exposure asked.
inline int ExposureLineMargin(std::string_view className) {
    const int family = FamilyOf(className);
    for (const LineMargin &m : kLineMargins)
        if (m.family == family) return m.lines < kMostMarginLines ? m.lines : kMostMarginLines;
    return 0;
}

// The lines a class of `className` may expose beyond the exposure asked (below the frame).
inline int ExposureLongMargin(std::string_view className) {
    const int family = FamilyOf(className);
    for (const LineMargin &m : kLongMarginsBelowFrame)
        if (m.family == family) return m.lines < kMostMarginLines ? m.lines : kMostMarginLines;
    return 0;
}

// The shutter offset a class of `className` exposes short of the exposure asked, in us.
inline double ShutterOffsetUs(std::string_view className) {
    const int family = FamilyOf(className);
    for (const ShutterOffset &o : kShutterOffsets)
        if (o.family == family) return o.us;
    return 0.0;
}

}  // namespace orq::test
