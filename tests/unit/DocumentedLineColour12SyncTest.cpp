// The line the simulated camera runs on is, within 1 %, the one the colour 12-bit and
// exposure-sync families' register sequences give for the settings it reads back
// (DocumentedLineColour12Sync.cpp): on the idle camera, for every class of those families on a
// USB 3 and a USB 2 host, over the settings the line depends on (region, bin, hardware bin, image
// type, high speed, bandwidth) with an exposure shorter than the frame and one that stretches it,
// and in long-exposure and trigger mode.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line_colour12_sync {
namespace {

constexpr const char *kClasses[] = {
    "CCameraK24MC",     "CCameraK24MC_Pro", "CCameraK25MC",     "CCameraK25MC_Pro", "CCameraK26MC",
    "CCameraK26MC_C",   "CCameraK26MC_Pro", "CCameraK34MC",     "CCameraK34MC_Pro", "CCameraK35MC",
    "CCameraK35MC_Pro", "CCameraK36MC",     "CCameraK36MC_Pro", "CCameraK27MM_Pro", "CCameraK32MM_Pro",
    "CCameraK38MC",     "CCameraK38MC_Pro", "CCameraK38MM",     "CCameraK38MM_Pro", "CCameraK50MC_Pro",
    "CCameraK51MC_Duo", "CCameraK51MC_Pro", "CCameraK51MM_Duo", "CCameraK51MM_Pro", "CCameraK53MC_Pro",
    "CCameraK53MM_Pro",
};

// A region to judge the line on: its size (0: the whole sensor), bin, type and hardware bin.
struct Region {
    int32_t w, h, bin, type;
    bool hardwareBin;
};

class DocumentedLineColour12Sync : public ::testing::TestWithParam<LineCase> {
protected:
    DocumentedLineColour12Sync() : rig(ProductIdOfClass(GetParam().className), HostSetup()) {}
    static ApiSetup HostSetup() {
        ApiSetup setup{};
        const bool usb3 = GetParam().usb3;
        setup.configure = [usb3](sim::SimCameraConfig &config) { config.usb3Host = usb3; };
        return setup;
    }
    std::optional<int32_t> ControlIfOffered(ORQControlType type) {
        if (!rig.Offers(type)) return std::nullopt;
        return rig.Control(type);
    }
    // The settings the camera reads back.
    LineSettings ReadBack() {
        LineSettings s;
        s.className = GetParam().className;
        s.usb3Host = GetParam().usb3;
        EXPECT_EQ(ORQGetROIFormat(rig.id, &s.w, &s.h, &s.bin, &s.type), Success);
        EXPECT_EQ(ORQGetCameraMode(rig.id, &s.mode), Success);
        s.hardwareBin = ControlIfOffered(HardwareBin);
        s.highSpeed = ControlIfOffered(HighSpeedMode);
        s.bandwidth = ControlIfOffered(BandWidth);
        s.exposureUs = ControlIfOffered(Exposure);
        s.longExposureMode = s.exposureUs.value_or(0) >= 1000000;
        return s;
    }
    static std::string Describe(const LineSettings &s) {
        std::ostringstream os;
        os << s.w << " x " << s.h << " bin " << s.bin << " type " << s.type << " mode " << s.mode
           << " hardware bin " << s.hardwareBin.value_or(-1) << " high speed " << s.highSpeed.value_or(-1)
           << " bandwidth " << s.bandwidth.value_or(-1) << " exposure " << s.exposureUs.value_or(-1) << " us";
        return os.str();
    }
    void ExpectDocumentedLine() {
        const LineSettings s = ReadBack();
        SCOPED_TRACE(Describe(s));
        const std::optional<double> documented = DocumentedLineUs(s);
        const std::optional<double> inForce = LineInForceUs(s.className, *rig.sim);
        if (!documented) {
            ADD_FAILURE() << "no documented line";
            return;
        }
        if (!inForce) {
            ADD_FAILURE() << "no line in force";
            return;
        }
        EXPECT_NEAR(*inForce, *documented, 0.01 * *documented)
            << "the camera runs a line of " << *inForce << " us, its sequences give " << *documented << " us";
    }
    void SetRegion(const Region &r) {
        // The hardware bin first: a family that takes it up only with a change of bin then does.
        if (rig.Offers(HardwareBin)) {
            ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, r.hardwareBin ? 1 : 0, 0), Success);
        }
        const int32_t w = r.w ? r.w : rig.info.MaxWidth, h = r.h ? r.h : rig.info.MaxHeight;
        ASSERT_EQ(ORQSetROIFormat(rig.id, w, h, r.bin, r.type), Success) << w << " x " << h << " bin " << r.bin;
    }
    bool OffersBin(int32_t bin) const {
        for (const int32_t b : rig.info.SupportedBins) {
            if (b == 0) break;
            if (b == bin) return true;
        }
        return false;
    }
    bool OffersType(int32_t type) const {
        for (const int32_t t : rig.info.SupportedImageTypes) {
            if (t == -1) break;
            if (t == type) return true;
        }
        return false;
    }

    ApiCameraRig rig;
};

TEST_P(DocumentedLineColour12Sync, IsTheLineInForce) {
    ASSERT_TRUE(rig.opened);
    // Each hardware bin comes from bin 1 and goes back to it, as a family that takes the flag up only
    // with a change of bin (ORQK25) then does; the widths are ones the 2 x 2 binning families all
    // take (3 x 80 and 2 x 120: multiples of 24 at the camera). ORQK24 leaves hardware bin 3 open.
    const Region small{320, 240, 1, RAW8, false};
    std::vector<Region> regions = {small};
    if (rig.Offers(HardwareBin)) {
        for (const Region &binned : {Region{240, 120, 2, RAW8, true}, Region{160, 120, 3, RAW8, true}, Region{120, 90, 4, RAW8, true}}) {
            const bool openThere = binned.bin == 3 && std::string(GetParam().className).rfind("CCameraK24", 0) == 0;
            if (!OffersBin(binned.bin) || openThere) continue;
            regions.push_back(binned);
            regions.push_back(small);
        }
    }
    regions.push_back({0, 0, 1, RAW8, false});
    regions.push_back({160, 120, 2, RAW8, false});
    if (OffersType(RAW16)) {
        regions.push_back({320, 240, 1, RAW16, false});
        regions.push_back({0, 0, 1, RAW16, false});
    }
    std::vector<int32_t> highSpeeds = {0};
    if (rig.Offers(HighSpeedMode)) highSpeeds.push_back(1);
    ORQControlCaps bandwidth{};
    ASSERT_TRUE(rig.Offers(BandWidth, &bandwidth));
    for (const Region &region : regions) {
        ASSERT_NO_FATAL_FAILURE(SetRegion(region));
        for (const int32_t highSpeed : highSpeeds) {
            if (rig.Offers(HighSpeedMode)) {
                ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, highSpeed, 0), Success);
            }
            for (const int32_t percent : {bandwidth.Min, bandwidth.Max}) {
                ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, percent, 0), Success);
                for (const int32_t us : {1000, 30000}) {
                    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
                    ExpectDocumentedLine();
                }
            }
        }
        if (rig.Offers(HighSpeedMode)) {
            ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 0, 0), Success);
        }
    }
    // Gain, flip, long-exposure mode and a trigger mode keep the line; an init brings the whole
    // sensor's back.
    ASSERT_NO_FATAL_FAILURE(SetRegion(small));
    ORQControlCaps gain{};
    ASSERT_TRUE(rig.Offers(Gain, &gain));
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, gain.Max, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Flip, FlipBoth, 0), Success);
    ExpectDocumentedLine();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000000, 0), Success);
    ExpectDocumentedLine();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 0), Success);
    if (rig.info.HasTrigger) {
        ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
        ExpectDocumentedLine();
    }
    ASSERT_EQ(ORQInitCamera(rig.id), Success);
    ExpectDocumentedLine();
}

INSTANTIATE_TEST_SUITE_P(Table, DocumentedLineColour12Sync, ::testing::ValuesIn(OnBothHosts(kClasses)),
                         [](const ::testing::TestParamInfo<LineCase> &info) {
                             return std::string(info.param.className) + (info.param.usb3 ? "" : "_usb2");
                         });

}  // namespace
}  // namespace orq::test::documented_line_colour12_sync
