// The line an idle camera of the cooled series and of the timed family runs on, after each change
// of the settings that make the line (region, bin, hardware bin, image type, high speed, bandwidth,
// an exposure inside and one beyond the frame, a trigger mode, long-exposure mode, an init), is
// the line the family's register sequences give for the settings the camera reads back, within
// 1 %; on a USB 3 and a USB 2 host. One camera per row, the settings changed on it in turn.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line_cooled_timed {
namespace {

constexpr const char *kClasses[] = {
    "CCameraK05MC",     "CCameraK05MC_Pro", "CCameraK06MC_Pro", "CCameraK08MC_Pro", "CCameraK12MC",
    "CCameraK12MC_C",   "CCameraK12MC_Pro", "CCameraK12MM",     "CCameraK12MM_C",   "CCameraK12MM_Pro",
    "CCameraK13GT",     "CCameraK13MC",     "CCameraK13MC_Pro", "CCameraK13MM",     "CCameraK13MM_Pro",
    "CCameraK48GT",     "CCameraK48MC",     "CCameraK48MC_C",   "CCameraK48MC_Pro", "CCameraK48MM",
    "CCameraK48MM_C",   "CCameraK48MM_Pro", "CCameraK39MC",     "CCameraK39MC_Pro", "CCameraK40MC",
    "CCameraK40MC_Pro", "CCameraK41MC_DDR", "CCameraK41MC_Pro", "CCameraK41MM_DDR", "CCameraK41MM_Pro",
    "CCameraK42MC_DDR", "CCameraK42MC_Pro", "CCameraK42MM_DDR", "CCameraK42MM_Pro", "CCameraK43MC_DDR",
    "CCameraK43MC_Pro", "CCameraK43MM_DDR", "CCameraK43MM_Pro", "CCameraK44MC",     "CCameraK44MC_Pro",
    "CCameraK44MM",     "CCameraK45MC_DDR", "CCameraK45MC_Pro", "CCameraK45MM_DDR", "CCameraK45MM_Pro",
};


class DocumentedLineCooledTimed : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override {
        const LineCase &c = GetParam();
        ApiSetup setup{};
        const bool usb3 = c.usb3;
        setup.configure = [usb3](sim::SimCameraConfig &config) { config.usb3Host = usb3; };
        rig = std::make_unique<ApiCameraRig>(ProductIdOfClass(c.className), setup);
        ASSERT_TRUE(rig->opened);
        ASSERT_EQ(ORQGetROIFormat(rig->id, &maxW, &maxH, &bin, &type), Success);
    }

    std::optional<int32_t> ControlIfOffered(ORQControlType t) {
        if (!rig->Offers(t)) return std::nullopt;
        return rig->Control(t);
    }
    LineSettings ReadBack() {
        LineSettings s;
        s.className = GetParam().className;
        s.usb3Host = GetParam().usb3;
        EXPECT_EQ(ORQGetROIFormat(rig->id, &s.w, &s.h, &s.bin, &s.type), Success);
        EXPECT_EQ(ORQGetCameraMode(rig->id, &s.mode), Success);
        s.hardwareBin = ControlIfOffered(HardwareBin);
        s.highSpeed = ControlIfOffered(HighSpeedMode);
        s.bandwidth = ControlIfOffered(BandWidth);
        s.exposureUs = ControlIfOffered(Exposure);
        s.longExposureMode = s.exposureUs.value_or(0) >= 1000000;
        return s;
    }
    // The line in force is the documented line of the settings read back (where the sequences
    // leave it open, openFor names the class that may).
    void ExpectTheDocumentedLine(const std::string &step, const char *openFor = nullptr) {
        SCOPED_TRACE(step);
        const LineSettings s = ReadBack();
        const std::optional<double> documented = DocumentedLineUs(s);
        const std::optional<double> inForce = LineInForceUs(s.className, *rig->sim);
        if (!documented && openFor && s.className == openFor) return;
        ASSERT_TRUE(documented.has_value()) << "no documented line";
        ASSERT_TRUE(inForce.has_value()) << "no line in force";
        EXPECT_NEAR(*inForce, *documented, 0.01 * *documented)
            << s.w << " x " << s.h << " bin " << s.bin << " type " << s.type << ", hardware bin "
            << s.hardwareBin.value_or(-1) << ", high speed " << s.highSpeed.value_or(-1) << ", bandwidth "
            << s.bandwidth.value_or(-1) << ", exposure " << s.exposureUs.value_or(-1) << " us, mode " << s.mode
            << ": the camera runs a line of " << *inForce << " us, its sequences give " << *documented << " us";
    }
    void Region(int32_t w, int32_t h, int32_t b, int32_t t) {
        ASSERT_EQ(ORQSetROIFormat(rig->id, w, h, b, t), Success) << w << " x " << h << " bin " << b << " type " << t;
    }
    void Set(ORQControlType c, int32_t v) { ASSERT_EQ(ORQSetControlValue(rig->id, c, v, 0), Success) << "control " << c; }
    bool Bins(int32_t b) const {
        for (const int32_t offered : rig->info.SupportedBins)
            if (offered == b) return true;
        return false;
    }
    bool Supports(int32_t mode) {
        int32_t modes[16];
        for (int32_t &m : modes) m = -1;
        if (ORQGetCameraSupportMode(rig->id, modes) != Success) return false;
        for (const int32_t m : modes) {
            if (m < 0) break;
            if (m == mode) return true;
        }
        return false;
    }

    std::unique_ptr<ApiCameraRig> rig;
    int32_t maxW = 0, maxH = 0, bin = 1, type = RAW8;
};

TEST_P(DocumentedLineCooledTimed, IsTheLineInForce) {
    ExpectTheDocumentedLine("after the init");
    // A small region and the whole sensor, with an exposure inside the frame and one beyond it, at
    // the bandwidth's ends (the link stretches the line of a camera without frame memory).
    for (const bool whole : {false, true}) {
        const int32_t w = whole ? maxW : 320, h = whole ? maxH : 240;
        const std::string at = std::to_string(w) + " x " + std::to_string(h);
        for (const int32_t t : {RAW8, RAW16}) {
            Region(w, h, 1, t);
            Set(Exposure, 1000);
            for (const int32_t bandwidth : {40, 100}) {
                Set(BandWidth, bandwidth);
                ExpectTheDocumentedLine(at + (t == RAW16 ? " RAW16" : " RAW8") + " at " + std::to_string(bandwidth) + " %");
            }
        }
        Region(w, h, 1, RAW8);
        Set(Exposure, 30000);
        ExpectTheDocumentedLine(at + " RAW8, 30 ms");
        Set(Exposure, 1000);
    }
    Set(BandWidth, 80);
    Region(160, 120, 2, RAW8);
    ExpectTheDocumentedLine("160 x 120 bin 2");
    // Binning in the camera, at each bin the class offers, in 8 and 16 bits.
    if (rig->Offers(HardwareBin)) {
        for (const int32_t b : {2, 3, 4}) {
            if (!Bins(b)) continue;
            Region(160, 120, b, RAW8);
            Set(HardwareBin, 1);
            ExpectTheDocumentedLine("hardware bin " + std::to_string(b));
            Region(160, 120, b, RAW16);
            ExpectTheDocumentedLine("hardware bin " + std::to_string(b) + " RAW16");
            // The whole sensor at the bin, where the link sets the line of a camera without
            // frame memory.
            Region(maxW / b / 8 * 8, maxH / b / 2 * 2, b, RAW8);
            Set(BandWidth, 40);
            ExpectTheDocumentedLine("hardware bin " + std::to_string(b) + ", the whole sensor at 40 %");
            Set(BandWidth, 80);
            Set(HardwareBin, 0);
            ExpectTheDocumentedLine("hardware bin " + std::to_string(b) + " off");
        }
        // The flag set at bin 1 takes effect when a bin is chosen, and none at bin 1 again.
        Region(160, 120, 1, RAW8);
        Set(HardwareBin, 1);
        for (const int32_t b : {2, 3, 4, 1}) {
            if (!Bins(b)) continue;
            Region(160, 120, b, RAW8);
            ExpectTheDocumentedLine("hardware bin set at bin 1, then bin " + std::to_string(b));
        }
        Set(HardwareBin, 0);
    }
    // High speed, on a small region and on the whole sensor, and with 16-bit output.
    if (rig->Offers(HighSpeedMode)) {
        for (const bool whole : {false, true}) {
            const int32_t w = whole ? maxW : 320, h = whole ? maxH : 240;
            Region(w, h, 1, RAW8);
            Set(HighSpeedMode, 1);
            ExpectTheDocumentedLine("high speed " + std::to_string(w) + " x " + std::to_string(h));
            Set(BandWidth, 40);
            ExpectTheDocumentedLine("high speed " + std::to_string(w) + " x " + std::to_string(h) + " at 40 %");
            Set(BandWidth, 80);
        }
        Region(320, 240, 1, RAW16);
        ExpectTheDocumentedLine("high speed RAW16");
        Region(320, 240, 1, RAW8);
        Set(HighSpeedMode, 0);
        ExpectTheDocumentedLine("high speed off");
        // Switched on with 16-bit output, high speed takes effect at 8 bits, and stays at a new bin.
        Region(320, 240, 1, RAW16);
        Set(HighSpeedMode, 1);
        ExpectTheDocumentedLine("high speed set at RAW16");
        Region(320, 240, 1, RAW8);
        ExpectTheDocumentedLine("high speed set at RAW16, then RAW8");
        Region(160, 120, 2, RAW8);
        ExpectTheDocumentedLine("high speed, then bin 2");
        Set(HighSpeedMode, 0);
    }
    // The colour types go out in 8 bits.
    if (rig->colour) {
        for (const int32_t t : {RGB24, Y8}) {
            Region(maxW, maxH, 1, t);
            Set(BandWidth, 40);
            ExpectTheDocumentedLine(t == RGB24 ? "whole sensor RGB24 at 40 %" : "whole sensor Y8 at 40 %");
        }
        Set(BandWidth, 80);
    }
    Region(320, 240, 1, RAW8);
    {
        ORQControlCaps caps{};
        if (rig->Offers(Gain, &caps)) Set(Gain, caps.Max);
        Set(Flip, 3);
        ExpectTheDocumentedLine("gain max, flipped");
        Set(Flip, 0);
    }
    if (Supports(TrigA1)) {
        ASSERT_EQ(ORQSetCameraMode(rig->id, TrigA1), Success);
        ExpectTheDocumentedLine("trigger mode A1");
        ASSERT_EQ(ORQSetCameraMode(rig->id, ModeNormal), Success);
    }
    Set(Exposure, 5000000);
    // ORQK05MC's capture thread changes its line while it holds a long exposure.
    ExpectTheDocumentedLine("long-exposure mode", "CCameraK05MC");
    Set(Exposure, 1000);
    ASSERT_EQ(ORQInitCamera(rig->id), Success);
    ExpectTheDocumentedLine("after ORQInitCamera");
    // An init from a 16-bit, binned region with the flags on: the whole sensor at bin 1 in 8 bits.
    Region(160, 120, 2, RAW16);
    if (rig->Offers(HardwareBin)) Set(HardwareBin, 1);
    if (rig->Offers(HighSpeedMode)) Set(HighSpeedMode, 1);
    ASSERT_EQ(ORQInitCamera(rig->id), Success);
    ExpectTheDocumentedLine("after ORQInitCamera from hardware bin 2 RAW16, high speed on");
}

// The families' own worked values: the line their sequences give for these settings.
struct WorkedLine {
    const char *className;
    int32_t w, h, bandwidth;
    double lineUs;  // line length over clock
};
constexpr WorkedLine kWorked[] = {
    {"CCameraK48MM", 4656, 3520, 80, 850 / 37.125},      // Q 23.85 fps, L 418 raised to 680, over 80 %
    {"CCameraK48MM", 4656, 3520, 100, 680 / 37.125},
    {"CCameraK48MM", 4656, 3520, 40, 1700 / 37.125},
    {"CCameraK48MM_Pro", 4656, 3520, 80, 18.35},         // 367 clocks whatever the bandwidth
    {"CCameraK13MM_Pro", 5496, 3672, 100, 12.5},         // 250 clocks at 20000 kHz
    {"CCameraK12MM", 3096, 2080, 100, 419 / 27.0},       // about 15.52 us
    {"CCameraK40MC", 1920, 1080, 80, 11.5},              // frame time 13110 us over 1140 lines
    {"CCameraK08MC_Pro", 6032, 4032, 100, 706 / 20.0},   // the normal readout's shortest line
};

// A region at bin 1 in 8 bits, no hardware bin, no high speed, at this bandwidth.
LineSettings Plain(const char *className, int32_t w, int32_t h, int32_t bandwidth) {
    LineSettings s;
    s.className = className;
    s.w = w;
    s.h = h;
    s.hardwareBin = s.highSpeed = 0;
    s.bandwidth = bandwidth;
    return s;
}

TEST(DocumentedLineCooledTimedWorked, IsTheFamiliesOwnWorkedValue) {
    for (const WorkedLine &c : kWorked) {
        const std::optional<double> line = documented_line::CooledTimed(Plain(c.className, c.w, c.h, c.bandwidth));
        ASSERT_TRUE(line.has_value()) << c.className;
        EXPECT_NEAR(*line, c.lineUs, 0.001) << c.className << " at " << c.bandwidth << " %";
    }
    // Another group's class is not this group's to answer.
    EXPECT_FALSE(documented_line::CooledTimed(Plain("CCameraK24MC", 320, 240, 80)));
}

INSTANTIATE_TEST_SUITE_P(Table, DocumentedLineCooledTimed, ::testing::ValuesIn(OnBothHosts(kClasses)),
                         [](const ::testing::TestParamInfo<LineCase> &info) {
                             return std::string(info.param.className) + (info.param.usb3 ? "" : "_usb2");
                         });

}  // namespace
}  // namespace orq::test::documented_line_cooled_timed
