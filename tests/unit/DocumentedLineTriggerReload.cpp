// The documented line of the trigger-design families (ORQK22, ORQK33, ORQK49, ORQK52) and of the
// frame-reload families (ORQK19, ORQK20, ORQK21, ORQK23, ORQK29, ORQK30, ORQK31, ORQK37, ORQK46,
// ORQK47), from their register sequences.
//
// Most of these cameras share one line-length rule: the FPGA line length (register 19-20, in
// sensor clock periods) is the family's minimum for the readout mode on a camera with DDR memory;
// without it, it is the length at which the USB link at 100 % just carries a frame of the window
// and the family's extra lines, no shorter than that minimum, stretched by 100 over the bandwidth
// percentage. One line is that length over the sensor clock. What differs by family is in the
// table below. ORQK49 (a sensor line of its own, in sensor registers) and ORQK52 (a fixed 18 us
// line) stand apart.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "ORQCamera.h"
#include "sim/SimCamera.h"
#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line {
namespace {

// The readout the line depends on, as the camera reads it back.
struct Readout {
    const LineSettings &s;
    bool ddr;
    bool sixteen() const { return s.type == RAW16; }
    bool highSpeed8() const { return s.highSpeed.value_or(0) != 0 && !sixteen(); }
    bool hardwareBin2() const { return s.hardwareBin.value_or(0) != 0 && s.bin == 2; }
    bool usb3() const { return s.usb3Host; }
};

// The sensor window the line is sized for and the mode it runs in.
struct Mode {
    float h = 0, w = 0;   // sensor lines and columns the frame carries
    int extra = 0;        // lines the frame holds beyond the window in the line-length sum
    int minPkg = 0;       // the shortest line of the mode, in sensor clock periods
    int clockKHz = 20000; // sensor clock
    int percent = 100;    // the bandwidth the line is stretched by
};

// One family's differences.
struct Family {
    const char *prefix;        // class names of the family start with it
    int usb3Rate;              // bytes per ms the USB 3 link carries at 100 %
    float perLineFactor;       // 2: the line-length sum counts a frame line of two sensor lines
    Mode (*mode)(const Readout &);
};

int Percent(const Readout &r) { return std::clamp(r.s.bandwidth.value_or(100), 40, 100); }

// The window in sensor pixels: the output size, unbinned unless the sensor bins itself.
Mode Window(const Readout &r, bool sensorBins) {
    Mode m;
    const int f = sensorBins ? 1 : r.s.bin;
    m.h = static_cast<float>(r.s.h * f);
    m.w = static_cast<float>(r.s.w * f);
    m.percent = Percent(r);
    return m;
}

bool IsClass(const Readout &r, const char *name) { return r.s.className == name; }

Mode K22K33(const Readout &r) {
    const bool k33 = r.s.className.rfind("CCameraK33", 0) == 0;
    Mode m = Window(r, r.s.hardwareBin.value_or(0) != 0);
    m.extra = 18;
    if (r.ddr) {
        m.clockKHz = 20000;
        m.minPkg = r.highSpeed8() ? (k33 ? 132 : 105) : (k33 ? 281 : 218);
    } else if (r.hardwareBin2()) {
        m.clockKHz = 9281, m.minPkg = 145;
    } else if (r.highSpeed8()) {
        m.clockKHz = 37124, m.minPkg = k33 ? 245 : 196;
    } else {
        m.clockKHz = 18562, m.minPkg = k33 ? 261 : 203;
    }
    return m;
}
Mode K19(const Readout &r) {
    Mode m = Window(r, false);
    m.extra = 100, m.minPkg = 288;
    return m;
}
// In hardware bin 2 a binned line takes two of these lines, and the frame length goes to the FPGA
// doubled: the frame is counted in these lines all the same.
Mode K20(const Readout &r) {
    Mode m = Window(r, r.s.hardwareBin.value_or(0) != 0);
    m.extra = 74;
    m.minPkg = r.sixteen() ? 350 : r.hardwareBin2() ? 130 : 255;
    return m;
}
Mode K21(const Readout &r) {
    Mode m = Window(r, false);
    m.extra = 42;
    m.minPkg = r.highSpeed8() ? 80 : IsClass(r, "CCameraK21MC_Pro") ? 104 : 156;
    return m;
}
Mode K23(const Readout &r) {
    Mode m = Window(r, false);
    m.extra = 18;
    m.minPkg = r.highSpeed8() ? 729 : 852;
    return m;
}
// The sensor bins 2 x 2 itself at the even bins (bin 4 two more in software), with a frame line
// of two sensor lines; it reads out at full resolution at the odd ones.
Mode K37(const Readout &r) {
    const bool pro = IsClass(r, "CCameraK37MM_Pro");
    const bool binned = r.s.bin == 2 || r.s.bin == 4;
    Mode m = Window(r, false);
    if (binned) {
        const int f = r.s.bin == 4 ? 2 : 1;
        m.h = static_cast<float>(r.s.h * f), m.w = static_cast<float>(r.s.w * f);
        m.extra = 18, m.minPkg = pro ? 852 : 740;
    } else {
        // Whatever the depth. High speed switched while the output is 16-bit takes effect only at
        // the next change of bin or type: the line here is the one the flag read back sets there.
        m.extra = 172, m.minPkg = r.s.highSpeed.value_or(0) != 0 ? 600 : 752;
    }
    if (!r.ddr) {
        // The link's caps on the largest frames.
        const int p = m.percent;
        if (r.usb3() && int64_t{r.s.bin} * r.s.bin * r.s.w * r.s.h >= 11694369) {
            const int cap = binned ? 79 : 93;
            if (p > cap) m.percent = cap;
        } else if (!r.usb3() && binned && p > 55) {
            m.percent = 55;
        }
    }
    return m;
}
// The later frame-reload designs (ORQK29 on): the window on the sensor side, the frame's extra
// lines and the mode's shortest line.
Mode SensorSide(const Readout &r, int extra, int minPkg) {
    Mode m = Window(r, r.s.hardwareBin.value_or(0) != 0);
    m.extra = extra, m.minPkg = minPkg;
    return m;
}
Mode K29(const Readout &r) { return SensorSide(r, 88, r.highSpeed8() ? 340 : 560); }
Mode K30(const Readout &r) { return SensorSide(r, 70, 142); }
Mode K31(const Readout &r) { return SensorSide(r, 728, r.highSpeed8() ? 340 : 175); }
Mode K46K47(const Readout &r) { return SensorSide(r, 38, IsClass(r, "CCameraK46MM_Pro") ? 300 : 249); }

const Family kFamilies[] = {
    {"CCameraK22", 360715, 1.0f, K22K33}, {"CCameraK33", 360715, 1.0f, K22K33},
    {"CCameraK19", 361454, 1.0f, K19},    {"CCameraK20", 390000, 1.0f, K20},
    {"CCameraK21", 390000, 1.0f, K21},    {"CCameraK23", 396000, 2.0f, K23},
    {"CCameraK37", 396000, 1.0f, K37},    {"CCameraK29", 390000, 1.0f, K29},
    {"CCameraK30", 390000, 1.0f, K30},    {"CCameraK31", 390000, 1.0f, K31},
    {"CCameraK46", 390000, 1.0f, K46K47}, {"CCameraK47", 390000, 1.0f, K46K47},
};

// The classes of these families, and which of them keep the frame in DDR memory (their line is
// the mode's minimum whatever the bandwidth).
struct ClassEntry {
    const char *name;
    bool ddr;
};
const ClassEntry kClasses[] = {
    {"CCameraK22MM", false},     {"CCameraK22MM_Mini", false}, {"CCameraK22MC", false},
    {"CCameraK22MC_C", false},   {"CCameraK22MM_C", false},    {"CCameraK22MM_Pro", true},
    {"CCameraK22MC_Pro", true},  {"CCameraK33MC", false},      {"CCameraK33MM", false},
    {"CCameraK33MM_Mini", false}, {"CCameraK33MC_Pro", true},  {"CCameraK33MM_DDR", true},
    {"CCameraK19MC", false},     {"CCameraK19MC_Pro", true},   {"CCameraK20MC", false},
    {"CCameraK20MC_Pro", true},  {"CCameraK21MC", false},      {"CCameraK21MC_Pro", true},
    {"CCameraK23MC", false},     {"CCameraK23MC_Pro", true},   {"CCameraK37MM", false},
    {"CCameraK37MM_Pro", true},  {"CCameraK29MM", true},       {"CCameraK29MM_Pro", true},
    {"CCameraK30MC", true},      {"CCameraK30MM", true},       {"CCameraK30MM_Pro", true},
    {"CCameraK31MM_Mini", false}, {"CCameraK31MM_Pro", true},  {"CCameraK46MM_Pro", true},
    {"CCameraK47MM_Pro", true},
};

const ClassEntry *FindClass(const std::string &name) {
    for (const ClassEntry &c : kClasses)
        if (name == c.name) return &c;
    return nullptr;
}
const Family *FamilyOf(const std::string &name) {
    for (const Family &f : kFamilies)
        if (name.rfind(f.prefix, 0) == 0) return &f;
    return nullptr;
}

// The line length in sensor clock periods, single precision in the sequences' order.
int LineLength(const Family &family, const Readout &r, const Mode &m) {
    if (r.ddr) return m.minPkg;
    const int rate = r.usb3() ? family.usb3Rate : 43272;
    const float fps = static_cast<float>(rate * 100) * 10.0f / static_cast<float>(r.sixteen() + 1) / m.h / m.w;
    const float periods = 1000000.0f / fps / (m.h + static_cast<float>(m.extra)) * family.perLineFactor *
                          static_cast<float>(m.clockKHz) / 1000.0f;
    const int n = std::max(static_cast<int>(periods), m.minPkg);
    return std::min(n * 100 / m.percent, 0xFFFF);
}

bool IsK49(const std::string &name) { return name == "CCameraK49MC" || name == "CCameraK49MM"; }

}  // namespace

std::optional<double> TriggerReload(const LineSettings &s) {
    if (s.w <= 0 || s.h <= 0 || s.bin <= 0) return std::nullopt;
    // The sensor's own line: 2464 or, from a second of exposure on, 13824 ninetieths of a us.
    if (IsK49(s.className)) {
        if (!s.exposureUs) return std::nullopt;
        return static_cast<double>(static_cast<float>((*s.exposureUs < 1000000 ? 2464 : 13824) / 90.0));
    }
    if (s.className == "CCameraK52MM") return 18.0;
    const ClassEntry *entry = FindClass(s.className);
    const Family *family = FamilyOf(s.className);
    if (!entry || !family) return std::nullopt;
    const Readout r{s, entry->ddr};
    const Mode m = family->mode(r);
    // On ORQK23 and in ORQK37's binned mode the frame (VMAX) counts lines of two sensor lines:
    // the line here is that frame line, the whole line length.
    const int pkg = LineLength(*family, r, m);
    return static_cast<double>(static_cast<float>(pkg) * 1000.0f / static_cast<float>(m.clockKHz));
}

// ORQK49 counts its frame in the sensor (0x320E high byte, 0x320F low byte), not on the FPGA.
std::optional<double> TriggerReloadInForce(const std::string &className, const sim::SimCamera &camera) {
    if (!IsK49(className)) return std::nullopt;
    const uint32_t vmax = (uint32_t{camera.SensorRegister(0x320E)} << 8) | camera.SensorRegister(0x320F);
    const double period = camera.ProgrammedFramePeriodUs();
    if (vmax == 0 || period <= 0.0) return std::nullopt;
    return period / vmax;
}

}  // namespace orq::test::documented_line
