// The line each direct-capture and own-framing camera runs on, on the idle camera, is the one its
// family's register sequences give for the settings it reads back (DocumentedLineDirectOwn.cpp),
// within 1 %: a small region and the whole sensor, bin 2, hardware bin 2 and RAW16 where offered,
// high speed off and on, the bandwidth at its ends, an exposure within the frame and one that
// stretches it; every USB 3 class also on a USB 2 host, ORQK11 also on old firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line_direct_own {
namespace {

struct LineCase {
    const char *className;
    bool usb3 = true;
    int firmware = 0;  // 0: the simulated camera's own
};
std::string NameOf(const LineCase &c) {
    return std::string(c.className) + (c.usb3 ? "" : "_usb2") + (c.firmware ? "_fw" + std::to_string(c.firmware) : "");
}
void PrintTo(const LineCase &c, std::ostream *os) { *os << NameOf(c); }

// The USB 3 classes (each also on a USB 2 host) and the USB 2 ones.
const char *const kUsb3Classes[] = {
    "CCameraK02MC",     "CCameraK02MM",      "CCameraK10MC",      "CCameraK11MC",   "CCameraK11MC_C",
    "CCameraK11MC_Pro", "CCameraK11MM",      "CCameraK11MM_C",    "CCameraK11MM_Pro", "CCameraK11MM_Mini",
    "CCameraK14MC",     "CCameraK14MC_C",    "CCameraK16MC",      "CCameraK16MC_C", "CCameraK17MC",
    "CCameraK18MC",     "CCameraK07MC_S",    "CCameraK07MC_Mini", "CCameraK07MM_S", "CCameraK07MM_Mini",
};
const char *const kUsb2Classes[] = {"CCameraK01MC", "CCameraK03MC", "CCameraK04MC", "CCameraK04MM",
                                    "CCameraK07MC", "CCameraK07MM", "CCameraK09MM", "CCameraK15MM_Mini"};
const char *const kK11Classes[] = {"CCameraK11MC", "CCameraK11MC_C",  "CCameraK11MC_Pro", "CCameraK11MM",
                                   "CCameraK11MM_C", "CCameraK11MM_Pro", "CCameraK11MM_Mini"};

std::vector<LineCase> Cases() {
    std::vector<LineCase> cases;
    for (const char *c : kUsb3Classes) {
        cases.push_back({c, true});
        cases.push_back({c, false});
    }
    for (const char *c : kUsb2Classes) cases.push_back({c, false});
    for (const char *c : kK11Classes) cases.push_back({c, true, 17});
    return cases;
}

// One setting of the grid: the region, and the controls where the class offers them.
struct Setting {
    int32_t w, h, bin, type;
    bool hardwareBin = false;
    int32_t highSpeed = 0;
    bool bandwidthMax = true;
    int32_t exposureUs = 1000;
};
std::string Describe(const Setting &s) {
    return std::to_string(s.w) + " x " + std::to_string(s.h) + " bin " + std::to_string(s.bin) + " type " +
           std::to_string(s.type) + (s.hardwareBin ? " hardware bin" : "") + ", high speed " + std::to_string(s.highSpeed) +
           ", bandwidth " + (s.bandwidthMax ? "max" : "min") + ", " + std::to_string(s.exposureUs) + " us";
}

bool IsK07Usb2(const std::string &className) { return className == "CCameraK07MC" || className == "CCameraK07MM"; }

class DocumentedLineDirectOwn : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override {
        const LineCase &c = GetParam();
        ApiSetup setup{};
        setup.frameStamp = false;
        setup.configure = [c](sim::SimCameraConfig &config) {
            config.usb3Host = c.usb3;
            if (c.firmware) config.firmwareVersion = static_cast<uint8_t>(c.firmware);
        };
        rig = std::make_unique<ApiCameraRig>(ProductIdOfClass(c.className), setup);
    }
    bool Offers(int32_t bin) const {
        for (int32_t b : rig->info.SupportedBins)
            if (b == bin) return true;
        return false;
    }
    bool OffersType(int32_t type) const {
        for (int32_t t : rig->info.SupportedImageTypes) {
            if (t == -1) break;
            if (t == type) return true;
        }
        return false;
    }
    // The settings of the grid that the class offers.
    std::vector<Setting> Grid() {
        const int32_t maxW = rig->info.MaxWidth, maxH = rig->info.MaxHeight;
        std::vector<Setting> regions = {{320, 240, 1, RAW8}, {maxW, maxH, 1, RAW8}};
        if (Offers(2)) regions.push_back({160, 120, 2, RAW8});
        if (Offers(2) && rig->Offers(HardwareBin)) regions.push_back({160, 120, 2, RAW8, true});
        // ORQK02 offers the flag at bin 1 alone, where it only takes the 16 columns off the timing.
        if (!Offers(2) && rig->Offers(HardwareBin)) regions.push_back({320, 240, 1, RAW8, true});
        if (OffersType(RAW16)) regions.push_back({320, 240, 1, RAW16}), regions.push_back({maxW, maxH, 1, RAW16});
        // ORQK07 on USB 2 picks its clock by the width: 62 MHz asked from 961 to 1024 columns, 66 from
        // 801 to 960 (half of each in 16-bit output), each run halved in whole MHz without high speed.
        if (IsK07Usb2(GetParam().className))
            for (const int32_t w : {1000, 960})
                regions.push_back({w, 768, 1, RAW8}), regions.push_back({w, 768, 1, RAW16});
        std::vector<Setting> grid;
        const bool speed = rig->Offers(HighSpeedMode), bandwidth = rig->Offers(BandWidth);
        // In each region: the exposure that stretches the frame and one within it, at both
        // bandwidths, then high speed at both exposures. A change of speed comes at the short
        // exposure (the ORQK07 FX3 and ORQK15 clock steps wait two exposures).
        for (const Setting &r : regions) {
            const auto at = [&](int32_t exposureUs, bool bandwidthMax, int32_t highSpeed) {
                Setting s = r;
                s.exposureUs = exposureUs;
                s.bandwidthMax = bandwidthMax;
                s.highSpeed = highSpeed;
                grid.push_back(s);
            };
            at(30000, true, 0);
            if (bandwidth) at(30000, false, 0), at(1000, false, 0);
            at(1000, true, 0);
            if (speed) at(30000, true, 1), at(1000, true, 1);
        }
        // Last, as a long exposure's mode may stay until a capture leaves it: an exposure in the
        // long-exposure mode of the families whose line it sets (or keeps), and on ORQK11 Pro on
        // old firmware one its documented line cannot hold in 0xFFFF lines.
        const std::string name = GetParam().className;
        if (GetParam().firmware && name.find("_Pro") != std::string::npos) grid.push_back({320, 240, 1, RAW8, false, 0, true, 300000});
        if (const int32_t us = LongExposureUs(name, GetParam().firmware)) grid.push_back({320, 240, 1, RAW8, false, 0, true, us});
        return grid;
    }
    static int32_t LongExposureUs(const std::string &name, int firmware) {
        const auto family = [&](const char *prefix) { return name.rfind(prefix, 0) == 0; };
        if (family("CCameraK17") || family("CCameraK18") || family("CCameraK14") || family("CCameraK16")) return 1500000;
        if (family("CCameraK10")) return 600000;
        if (family("CCameraK11")) return firmware ? 10000000 : 4500000;
        if (family("CCameraK03")) return 700000;
        if (family("CCameraK15")) return 2000000;  // (ORQK09's line there depends on its frame loop)
        return 0;
    }
    // Applies a setting through the C interface, the exposure last, and reads the camera back.
    LineSettings Apply(const Setting &s) {
        const int32_t id = rig->id;
        if (rig->Offers(HardwareBin)) {
            EXPECT_EQ(ORQSetControlValue(id, HardwareBin, s.hardwareBin ? 1 : 0, 0), Success);
        }
        EXPECT_EQ(ORQSetROIFormat(id, s.w, s.h, s.bin, s.type), Success);
        if (rig->Offers(HighSpeedMode)) ORQSetControlValue(id, HighSpeedMode, s.highSpeed, 0);
        ORQControlCaps bw{};
        if (rig->Offers(BandWidth, &bw)) {
            EXPECT_EQ(ORQSetControlValue(id, BandWidth, s.bandwidthMax ? bw.Max : bw.Min, 0), Success);
        }
        EXPECT_EQ(ORQSetControlValue(id, Exposure, s.exposureUs, 0), Success);
        LineSettings read;
        read.className = GetParam().className;
        read.usb3Host = GetParam().usb3;
        read.firmware = GetParam().firmware;
        ORQGetROIFormat(id, &read.w, &read.h, &read.bin, &read.type);
        ORQGetCameraMode(id, &read.mode);
        if (rig->Offers(HardwareBin)) read.hardwareBin = rig->Control(HardwareBin);
        if (rig->Offers(HighSpeedMode)) read.highSpeed = rig->Control(HighSpeedMode);
        if (rig->Offers(BandWidth)) read.bandwidth = rig->Control(BandWidth);
        read.exposureUs = rig->Control(Exposure);
        return read;
    }

    std::unique_ptr<ApiCameraRig> rig;
};

// Settings whose line the settings read back do not tell, the later of two steps holding: ORQK15
// runs on the line of its exposure or its bandwidth step, which differ where the bandwidth share is
// wider than the exposure's line (the whole sensor at the lowest bandwidth); ORQK09's 16-bit output
// asks the slow clock and high speed the fast one.
bool LeftOpen(const std::string &className, const Setting &s) {
    if (className == "CCameraK15MM_Mini") return !s.bandwidthMax;
    if (className == "CCameraK09MM") return s.type == RAW16 && s.highSpeed;
    return false;
}

TEST_P(DocumentedLineDirectOwn, IsTheLineInForce) {
    ASSERT_TRUE(rig->opened);
    const std::string className = GetParam().className;
    for (const Setting &s : Grid()) {
        SCOPED_TRACE(Describe(s));
        const LineSettings read = Apply(s);
        const std::optional<double> documented = DocumentedLineUs(read);
        const std::optional<double> inForce = LineInForceUs(className, *rig->sim);
        if (!documented && LeftOpen(className, s)) continue;
        ASSERT_TRUE(documented.has_value()) << "no documented line";
        ASSERT_TRUE(inForce.has_value()) << "no line in force";
        EXPECT_NEAR(*inForce, *documented, 0.01 * *documented)
            << "the camera runs a line of " << *inForce << " us where its sequences give " << *documented << " us";
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, DocumentedLineDirectOwn, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return NameOf(info.param); });

// The documented line itself, on the worked values the sequences give.
LineSettings Read(const char *className, int32_t w, int32_t h, std::optional<int32_t> bandwidth, int32_t exposureUs) {
    LineSettings s;
    s.className = className;
    s.w = w;
    s.h = h;
    s.bandwidth = bandwidth;
    s.exposureUs = exposureUs;
    return s;
}

TEST(DocumentedLineDirectOwnValues, AreTheWorkedValues) {
    // ORQK07 on USB 2 after its start-up: clock 25 (50 asked), line length 1737; with high speed at
    // 100 % clock 50 and 1483.
    LineSettings s = Read("CCameraK07MC", 1280, 960, 80, 33000);
    s.highSpeed = 0;
    EXPECT_NEAR(*DocumentedLineUs(s), 1737.0 / 25, 1e-6);
    s.highSpeed = 1;
    s.bandwidth = 100;
    EXPECT_NEAR(*DocumentedLineUs(s), 1483.0 / 50, 1e-6);
    // ORQK07 on FX3 at 41 MHz, the whole frame at 100 %: 1460 clocks; on USB 2 at 86 % the 1382
    // computed is raised to 1390.
    s = Read("CCameraK07MC_S", 1280, 960, 100, 14000);
    EXPECT_NEAR(*DocumentedLineUs(s), 1460.0 / 41, 1e-6);
    s.usb3Host = false;
    s.bandwidth = 86;
    EXPECT_NEAR(*DocumentedLineUs(s), 1390.0 / 41, 1e-6);
    // ORQK03 on the whole frame: 1164 clocks at 80 % (76.25 frames a second), the 938 of the
    // columns at 100 %, the slow clock's 4095 from 600 ms.
    s = Read("CCameraK03MC", 728, 512, 80, 10000);
    EXPECT_NEAR(*DocumentedLineUs(s), 1164.0 / 48, 1e-6);
    s.bandwidth = 100;
    EXPECT_NEAR(*DocumentedLineUs(s), 938.0 / 48, 1e-6);
    s.exposureUs = 700000;
    EXPECT_NEAR(*DocumentedLineUs(s), 4095.0 / 24, 1e-6);
    // ORQK15: 52.8 us on the line register's 1056, 345.6 us on its 6912 from 1 s.
    s = Read("CCameraK15MM_Mini", 1920, 1080, std::nullopt, 10000);
    EXPECT_NEAR(*DocumentedLineUs(s), 52.8, 1e-6);
    s.exposureUs = 2000000;
    EXPECT_NEAR(*DocumentedLineUs(s), 345.6, 1e-6);
    // ORQK11 on old firmware in long-exposure mode: 2048 clocks at 13920 kHz below 9 s, 4096 at 10 s.
    s = Read("CCameraK11MC", 1936, 1216, 80, 400000);
    s.firmware = 17;
    EXPECT_NEAR(*DocumentedLineUs(s), 2048 * 1000.0 / 13920, 1e-6);
    s.exposureUs = 10000000;
    EXPECT_NEAR(*DocumentedLineUs(s), 4096 * 1000.0 / 13920, 1e-6);
    // ORQK18 on the whole sensor: the share (196 clocks) below the floor of 225, widened at 40 % to
    // 562 clocks of 37125 kHz.
    s = Read("CCameraK18MC", 2064, 1544, 40, 10000);
    EXPECT_NEAR(*DocumentedLineUs(s), 562 * 1000.0 / 37125, 1e-6);
    // ORQK09: the full width's 1280 + 244 clocks at 48 MHz (33 ms is 1039 rows of them); high speed
    // on with bandwidth 1, the later of the two is not told.
    s = Read("CCameraK09MM", 1280, 1024, 2, 33000);
    s.highSpeed = 1;
    EXPECT_EQ(static_cast<int>(33000 / *DocumentedLineUs(s)), 1039);
    s.exposureUs = 2000000;  // 62992 rows at 48 MHz: the long exposure's mode, its line open
    EXPECT_FALSE(DocumentedLineUs(s).has_value());
    s.exposureUs = 33000;
    s.bandwidth = 1;
    EXPECT_FALSE(DocumentedLineUs(s).has_value());
    // A class of another group.
    s.className = "CCameraK05MC";
    EXPECT_FALSE(documented_line::DirectOwn(s).has_value());
}

}  // namespace
}  // namespace orq::test::documented_line_direct_own
