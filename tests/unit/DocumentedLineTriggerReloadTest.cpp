// The line the trigger-design and frame-reload cameras run on is the one their register sequences
// give for the settings they read back: on the idle camera, through the C interface, over a grid
// of the settings the line depends on (window, every bin, output depth, high speed, bandwidth, an
// exposure within the frame and one that stretches it, a trigger mode, a long exposure), on a
// USB 3 and on a USB 2 host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line_trigger_reload {
namespace {

// Fed to OnBothHosts for the parameterized test, so a class added to kClasses is not run against
// the simulated camera until it is listed here too. The ORQK49 and ORQK52 names have no kClasses
// entry, because TriggerReload answers for them before it looks the class up.
const char *const kClassNames[] = {
    "CCameraK22MM",     "CCameraK22MM_Mini", "CCameraK22MC",      "CCameraK22MC_C",   "CCameraK22MM_C",
    "CCameraK22MM_Pro", "CCameraK22MC_Pro",  "CCameraK33MC",      "CCameraK33MM",     "CCameraK33MM_Mini",
    "CCameraK33MC_Pro", "CCameraK33MM_DDR",  "CCameraK49MC",      "CCameraK49MM",     "CCameraK52MM",
    "CCameraK19MC",     "CCameraK19MC_Pro",  "CCameraK20MC",      "CCameraK20MC_Pro", "CCameraK21MC",
    "CCameraK21MC_Pro", "CCameraK23MC",      "CCameraK23MC_Pro",  "CCameraK37MM",     "CCameraK37MM_Pro",
    "CCameraK29MM",     "CCameraK29MM_Pro",  "CCameraK30MC",      "CCameraK30MM",     "CCameraK30MM_Pro",
    "CCameraK31MM_Mini", "CCameraK31MM_Pro", "CCameraK46MM_Pro",  "CCameraK47MM_Pro",
};


// A region of the grid.
struct Region {
    int32_t w, h, bin, type;
    bool hardwareBin;
};

// One simulated camera opened through the C interface, for one class on one host. A comparison
// reads the settings back first, so a value the camera rounds moves the expected line too, instead
// of showing up as a false mismatch.
class Rig {
public:
    explicit Rig(const LineCase &c) : className_(c.className), usb3_(c.usb3), rig_(ProductIdOfClass(c.className), Setup(c.usb3)) {}
    ApiCameraRig &operator*() { return rig_; }
    ApiCameraRig *operator->() { return &rig_; }

    // The settings as the camera reads them back.
    LineSettings Settings() {
        LineSettings s;
        s.className = className_;
        s.usb3Host = usb3_;
        ORQGetROIFormat(rig_.id, &s.w, &s.h, &s.bin, &s.type);
        ORQGetCameraMode(rig_.id, &s.mode);
        // A control the class does not offer stays unset, and the line computation then takes its
        // default: 0 for hardware bin and high speed, 100 % for bandwidth.
        if (rig_.Offers(HardwareBin)) s.hardwareBin = rig_.Control(HardwareBin);
        if (rig_.Offers(HighSpeedMode)) s.highSpeed = rig_.Control(HighSpeedMode);
        if (rig_.Offers(BandWidth)) s.bandwidth = rig_.Control(BandWidth);
        s.exposureUs = rig_.Control(Exposure);
        s.longExposureMode = *s.exposureUs >= 1000000;
        return s;
    }
    // The line in force is the documented one within 1 %.
    void ExpectDocumentedLine(const std::string &what) {
        SCOPED_TRACE(what);
        const LineSettings s = Settings();
        const std::optional<double> documented = DocumentedLineUs(s);
        const std::optional<double> inForce = LineInForceUs(className_, *rig_.sim);
        // An ASSERT in a helper returns from the helper alone: the test goes on to its next
        // settings, and the trace above tells which step failed.
        ASSERT_TRUE(documented.has_value()) << "no documented line";
        ASSERT_TRUE(inForce.has_value()) << "no line in force";
        // The tolerance is relative. On a 105-clock line one clock is 0.95 %, so a difference of
        // one clock passes and one of two clocks fails.
        EXPECT_NEAR(*inForce, *documented, 0.01 * *documented)
            << s.w << " x " << s.h << " bin " << s.bin << " type " << s.type << ", high speed "
            << s.highSpeed.value_or(-1) << ", bandwidth " << s.bandwidth.value_or(-1) << ", "
            << *s.exposureUs << " us";
    }

private:
    static ApiSetup Setup(bool usb3) {
        ApiSetup setup{};
        // usb3 is captured by value because the lambda leaves with the returned setup; a reference
        // to the parameter would dangle once Setup has returned.
        setup.configure = [usb3](sim::SimCameraConfig &config) { config.usb3Host = usb3; };
        return setup;
    }
    std::string className_;
    bool usb3_;
    ApiCameraRig rig_;
};

bool Offers(const ORQCameraInfo &info, int32_t type) {
    for (int i = 0; i < 8 && info.SupportedImageTypes[i] != -1; ++i)
        if (info.SupportedImageTypes[i] == type) return true;
    return false;
}

class DocumentedLineTriggerReload : public ::testing::TestWithParam<LineCase> {};

TEST_P(DocumentedLineTriggerReload, IsTheLineInForce) {
    const LineCase &c = GetParam();
    Rig rig(c);
    ASSERT_TRUE(rig->opened);
    if (!c.usb3 && !rig->info.IsUSB3Camera) GTEST_SKIP() << "a USB 2 camera: its USB 3 row is its USB 2 host";
    rig.ExpectDocumentedLine("after init");  // the whole sensor, as after any init

    const int32_t maxW = rig->info.MaxWidth, maxH = rig->info.MaxHeight;
    // The small and the whole window can take different branches of the line length. For
    // CCameraK22MM on a USB 2 host at 100 % with high speed off, 320 x 240 gives 127 clocks and is
    // raised to the minimum of 203, while 1936 x 1096 gives 817 and keeps it.
    std::vector<Region> regions = {{320, 240, 1, RAW8, false}, {maxW, maxH, 1, RAW8, false}, {160, 120, 2, RAW8, false}};
    regions.push_back({maxW / 2, maxH / 2, 2, RAW8, false});
    // The larger bins, on a 624 x 480 window, where the class offers them.
    for (int i = 0; i < 16 && rig->info.SupportedBins[i] > 0; ++i)
        if (const int32_t b = rig->info.SupportedBins[i]; b > 2) regions.push_back({624 / b, 480 / b, b, RAW8, false});
    if (Offers(rig->info, RAW16)) regions.push_back({320, 240, 1, RAW16, false});
    ORQControlCaps bandwidth{};
    const bool offersBandwidth = rig->Offers(BandWidth, &bandwidth);
    const bool offersHardwareBin = rig->Offers(HardwareBin), offersHighSpeed = rig->Offers(HighSpeedMode);
    if (offersHardwareBin) regions.push_back({160, 120, 2, RAW8, true});
    // -1 stands for a control that is not offered: its loop runs once and sets nothing.
    std::vector<int32_t> highSpeeds = {-1}, bandwidths = {-1};
    if (offersHighSpeed) highSpeeds = {0, 1};
    if (offersBandwidth) bandwidths = {bandwidth.Min, bandwidth.Max};

    for (const int32_t highSpeed : highSpeeds) {
        if (highSpeed >= 0) {
            // On the second pass the last region of the first one is still set, and it may be
            // 16-bit, where ORQK37 holds the switch back until the bin or type changes. The first
            // region is 8-bit, so that change has happened before a line is compared.
            ASSERT_EQ(ORQSetControlValue(rig->id, HighSpeedMode, highSpeed, 0), Success);
        }
        for (const Region &r : regions) {
            if (offersHardwareBin) {
                // Written for each region, also as 0: the region with hardware bin on comes last,
                // and its setting would otherwise carry into the first regions of the next high
                // speed pass.
                ASSERT_EQ(ORQSetControlValue(rig->id, HardwareBin, r.hardwareBin, 0), Success);
            }
            ASSERT_EQ(ORQSetROIFormat(rig->id, r.w, r.h, r.bin, r.type), Success) << r.w << " x " << r.h;
            for (const int32_t percent : bandwidths) {
                if (percent >= 0) {
                    ASSERT_EQ(ORQSetControlValue(rig->id, BandWidth, percent, 0), Success);
                }
                for (const int32_t us : {1000, 30000}) {
                    ASSERT_EQ(ORQSetControlValue(rig->id, Exposure, us, 0), Success);
                    rig.ExpectDocumentedLine("grid");
                }
            }
        }
    }
    if (offersHardwareBin) {
        ASSERT_EQ(ORQSetControlValue(rig->id, HardwareBin, 0, 0), Success);
    }
    // High speed and bandwidth keep the grid's last values, 1 and the maximum where offered;
    // Settings reads them back, so the expected line follows.
    ASSERT_TRUE(rig->Raw8Region(320, 240, 30000));
    int32_t modes[16];
    std::fill(std::begin(modes), std::end(modes), -1);
    ORQGetCameraSupportMode(rig->id, modes);
    if (std::find(std::begin(modes), std::end(modes), static_cast<int32_t>(TrigA1)) != std::end(modes)) {
        ASSERT_EQ(ORQSetCameraMode(rig->id, TrigA1), Success);
        rig.ExpectDocumentedLine("trigger mode TrigA1");
        ASSERT_EQ(ORQSetCameraMode(rig->id, ModeNormal), Success);
    }
    // Past the one-second threshold, where ORQK49 goes from 2464 / 90 = 27.4 us to 13824 / 90 =
    // 153.6 us; the other families' documented line does not depend on the exposure.
    ASSERT_EQ(ORQSetControlValue(rig->id, Exposure, 2000000, 0), Success);
    rig.ExpectDocumentedLine("a long exposure");

    // The other changes a capture may meet, which leave the line as it was.
    ASSERT_EQ(ORQSetControlValue(rig->id, Exposure, 1000, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig->id, 256, 192, 1, Offers(rig->info, RAW16) ? RAW16 : RAW8), Success);
    // The start position, gain and flip are not among the values Settings reads, so the expected
    // line cannot move with them; the size and type set above do count.
    ASSERT_EQ(ORQSetStartPos(rig->id, 40, 24), Success);
    rig.ExpectDocumentedLine("a region moved");
    ORQControlCaps gain{};
    ASSERT_TRUE(rig->Offers(Gain, &gain));
    ASSERT_EQ(ORQSetControlValue(rig->id, Gain, gain.Max, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig->id, Flip, FlipBoth, 0), Success);
    rig.ExpectDocumentedLine("gain at its top, flipped");
}

// The worked values of the sequences: the table reads them as they are written.
struct WorkedLine {
    const char *what;
    LineSettings settings;
    double lineUs;
};
LineSettings Whole(const char *className, int32_t w, int32_t h, bool usb3, std::optional<int32_t> highSpeed,
                   int32_t percent, int32_t exposureUs = 1000) {
    LineSettings s;
    s.className = className, s.usb3Host = usb3, s.w = w, s.h = h, s.type = RAW8;
    s.highSpeed = highSpeed, s.bandwidth = percent, s.exposureUs = exposureUs;
    return s;
}
// The expected values keep the code's integer division: 752 * 100 / 93 is 808 clocks, which at 20
// clocks per us is 40.4 us. The DDR rows at 40 % show that bandwidth is ignored there: ORQK19
// stays at 288 / 20 = 14.4 us.
const WorkedLine kWorked[] = {
    // 196 clocks at 37124 kHz; 490 at 40 %; P 1634, 2042 clocks on a USB 2 host at 80 %.
    {"ORQK22 high speed", Whole("CCameraK22MM", 1936, 1096, true, 1, 100), 196 / 37124e-3},
    {"ORQK22 at 40 %", Whole("CCameraK22MM", 1936, 1096, true, 1, 40), 490 / 37124e-3},
    {"ORQK22 on USB 2", Whole("CCameraK22MM", 1936, 1096, false, 1, 80), 2042 / 37124e-3},
    {"ORQK22 DDR", Whole("CCameraK22MM_Pro", 1936, 1096, true, 1, 100), 5.25},
    {"ORQK49", Whole("CCameraK49MM", 1920, 1080, true, std::nullopt, 100), 27.377777},
    {"ORQK49 from a second", Whole("CCameraK49MM", 1920, 1080, true, std::nullopt, 100, 1000000), 153.6},
    {"ORQK52", Whole("CCameraK52MM", 7912, 5436, true, std::nullopt, 100), 18.0},
    {"ORQK19", Whole("CCameraK19MC_Pro", 320, 240, true, std::nullopt, 40), 14.4},
    {"ORQK20", Whole("CCameraK20MC_Pro", 6032, 4032, true, std::nullopt, 40), 12.75},
    // n 415 against the minimum 852 at 100 %, 1065 at 80 %: a line of two sensor lines of 21.3 us.
    {"ORQK23 at 100 %", Whole("CCameraK23MC", 4144, 2822, true, 0, 100), 42.6},
    {"ORQK23 at 80 %", Whole("CCameraK23MC", 4144, 2822, true, 0, 80), 53.25},
    // The whole sensor at 100 % on a USB 3 host runs at the 93 % cap.
    {"ORQK37 at its cap", Whole("CCameraK37MM", 8288, 5644, true, 0, 100), 752 * 100 / 93 / 20.0},
    {"ORQK37 at 90 %", Whole("CCameraK37MM", 8288, 5644, true, 0, 90), 752 * 100 / 90 / 20.0},
};

TEST(DocumentedLineTriggerReloadWorked, ReadsTheWorkedValues) {
    for (const WorkedLine &w : kWorked) {
        SCOPED_TRACE(w.what);
        const std::optional<double> line = DocumentedLineUs(w.settings);
        ASSERT_TRUE(line.has_value());
        // Tighter than the comparison with the camera, since this is arithmetic alone: one clock
        // more on a 196-clock line is 0.5 %, ten times this tolerance.
        EXPECT_NEAR(*line, w.lineUs, 0.0005 * w.lineUs);
    }
    LineSettings other = Whole("CCameraK24MC", 320, 240, true, std::nullopt, 100);
    // CCameraK24MC matches neither kClasses nor a kFamilies prefix. TriggerReload is asked
    // directly, so the answer is that of these tables alone.
    EXPECT_FALSE(documented_line::TriggerReload(other).has_value()) << "a class of another design";
}
INSTANTIATE_TEST_SUITE_P(Table, DocumentedLineTriggerReload, ::testing::ValuesIn(OnBothHosts(kClassNames)),
                         [](const ::testing::TestParamInfo<LineCase> &info) {
                             return std::string(info.param.className) + (info.param.usb3 ? "" : "_usb2");
                         });

}  // namespace
}  // namespace orq::test::documented_line_trigger_reload
