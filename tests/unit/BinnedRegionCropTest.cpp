// A binned region through the exported functions, set against a full frame binned the same way on
// the same simulated camera: the region is the part of the full frame that lies where it does, and
// both images are the bin of exactly the sensor samples they cover. Colour classes (the software
// bins each colour of the mosaic with its own kind) and a mono one, at each bin the class offers,
// RAW16 and RAW8, and RAW16 with hardware binning on where it is offered; and every class (RegionAtReportedStart), also where the camera bins, with the
// colour of a colour region judged in RGB24.
//
// The colour bin takes the samples of an odd row or column phase from a window two (at bin 4
// four) samples further down or right than the block it stands in; the last one or two rows and
// columns of a frame, where that window would reach past the frame the camera sent, take their
// own block instead. A region's last rows and columns are therefore binned from other sensor
// samples than the same rows and columns of a larger frame: the region's edge band is checked
// against the bin of its own samples, everything else against the full frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimPixels.h"
#include "support/OwnPixels.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"

namespace orq::test::binned_region_crop {
namespace {

// A picture of the sensor position alone, the same in every frame, that tells every sensor row
// and column apart: a window taken a row or a column away sums other samples. The 8-bit sample
// (the high byte) stays at 15 or below, so an 8-bit bin of up to 16 samples never reaches its
// cap of 255.
ORQ_TEST_OWN_PIXELS uint16_t PictureValue(int64_t row, int64_t col) {
    uint32_t h = static_cast<uint32_t>(row) * 0x9E3779B1u ^ (static_cast<uint32_t>(col) + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<uint16_t>(h & 0x0FFFu);
}

class Picture final : public sim::PixelGenerator {
public:
    ORQ_TEST_OWN_PIXELS
    void FillRow(const sim::FrameInfo &f, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        const int64_t step = std::max<uint32_t>(f.binStep, 1);
        const int64_t sensorRow = f.originY + int64_t{row} * step;
        for (uint32_t i = 0; i < count; ++i) {
            const uint16_t v = PictureValue(sensorRow, f.originX + (int64_t{col} + i) * step);
            if (f.bytesPerPixel == 2) std::memcpy(dst + 2 * i, &v, 2);
            else dst[i] = static_cast<uint8_t>(v >> 8);
        }
    }
};

// An image as the exported functions gave it, with the region (in binned pixels) the camera
// applied.
struct Image {
    int width = 0, height = 0, startX = 0, startY = 0, bin = 1;
    bool is16 = false;
    int cameraStep = 1;  // sensor pixels per sample sent, where the camera bins (its first sample)
    std::vector<uint8_t> bytes;
    ORQ_TEST_OWN_PIXELS uint32_t At(int x, int y) const {
        const size_t i = static_cast<size_t>(y) * width + x;
        return is16 ? uint32_t{bytes[2 * i]} | uint32_t{bytes[2 * i + 1]} << 8 : bytes[i];
    }
    // The colour bin's edge band: the last one or two rows and columns.
    ORQ_TEST_OWN_PIXELS bool InEdgeBand(int x, int y) const { return y >= 2 * ((height - 1) / 2) || x >= 2 * ((width - 1) / 2); }
    // The samples the camera's head and tail words stood on, patched from other rows.
    ORQ_TEST_OWN_PIXELS bool OnMarker(int x, int y) const { return (y == 0 && x < 2) || (y == height - 1 && x >= width - 2); }
};

// What the bin makes of the picture's samples at output pixel (x, y) of an image, written
// independently of the library: mono, the n x n block (16-bit the mean, 8-bit the sum); colour,
// n x n samples of the pixel's own phase two apart, from the displaced window of the main region
// or, in the edge band, from the pixel's own block as far as it lies inside the frame sent (16-bit
// the mean; 8-bit the sum, at the edge the truncated mean times n x n).
// Where the camera bins, the software bins the rest of the bin from the samples sent.
ORQ_TEST_OWN_PIXELS uint32_t BinnedPicture(const Image &im, bool colour, int x, int y) {
    const int64_t step = std::max(im.cameraStep, 1), n = std::max<int64_t>(im.bin / step, 1);
    const int64_t inW = int64_t{im.width} * n, inH = int64_t{im.height} * n;
    const int64_t ox = int64_t{im.startX} * im.bin, oy = int64_t{im.startY} * im.bin;
    const auto sample = [&](int64_t r, int64_t c) ORQ_TEST_OWN_PIXELS -> uint32_t {
        const uint16_t v = PictureValue(oy + r * step, ox + c * step);
        return im.is16 ? v : v >> 8;
    };
    uint32_t sum = 0, count = 0;
    if (!colour) {
        for (int64_t m = 0; m < n; ++m)
            for (int64_t k = 0; k < n; ++k) sum += sample(y * n + m, x * n + k);
        return im.is16 ? sum / static_cast<uint32_t>(n * n) : std::min(sum, 255u);
    }
    const bool edge = im.InEdgeBand(x, y);
    const auto first = [&](int64_t v) ORQ_TEST_OWN_PIXELS { return 2 * n * (v / 2) + (v & 1) * (edge ? 1 : 2 * (n / 2) + 1); };
    const int64_t y0 = first(y), x0 = first(x);
    for (int64_t m = 0; m < n; ++m)
        for (int64_t k = 0; k < n; ++k) {
            // In the frame sent, counted by position in it: a window past a row's end goes on in
            // the next row.
            const int64_t at = (y0 + 2 * m) * inW + x0 + 2 * k;
            if (at >= inW * inH) continue;
            sum += sample(at / inW, at % inW);
            ++count;
        }
    if (!edge) return im.is16 ? sum / static_cast<uint32_t>(n * n) : std::min(sum, 255u);
    const uint32_t mean = count ? sum / count : 0;
    return im.is16 ? mean : std::min(mean * static_cast<uint32_t>(n * n), 255u);
}

// Where an image is not the bin of the samples it covers (the marker samples left out).
ORQ_TEST_OWN_PIXELS ::testing::AssertionResult IsTheBinOfItsSamples(const Image &im, bool colour) {
    int bad = 0;
    std::ostringstream where;
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x)
            if (!im.OnMarker(x, y) && im.At(x, y) != BinnedPicture(im, colour, x, y) && ++bad <= 5)
                where << " (" << x << "," << y << "): " << im.At(x, y) << " for " << BinnedPicture(im, colour, x, y);
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " pixels of the " << im.width << "x" << im.height << " image at "
                                         << im.startX << "," << im.startY << " are not the bin of their samples:"
                                         << where.str();
}

// Where a region differs from the full frame at the same place: everywhere on a mono camera,
// outside both images' edge bands on a colour one (the marker samples left out). Lists the rows.
ORQ_TEST_OWN_PIXELS ::testing::AssertionResult IsTheCropOf(const Image &part, const Image &full, bool colour) {
    int bad = 0;
    std::ostringstream rows;
    for (int y = 0; y < part.height; ++y) {
        int rowBad = 0;
        for (int x = 0; x < part.width; ++x) {
            const int fx = part.startX + x, fy = part.startY + y;
            if (part.OnMarker(x, y) || full.OnMarker(fx, fy)) continue;
            if (colour && (part.InEdgeBand(x, y) || full.InEdgeBand(fx, fy))) continue;
            if (part.At(x, y) != full.At(fx, fy)) ++rowBad;
        }
        if (rowBad) rows << " row " << y << " (" << rowBad << ")";
        bad += rowBad;
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " pixels differ from the full frame:" << rows.str();
}

struct ClassCase {
    const char *className;
};
void PrintTo(const ClassCase &c, std::ostream *os) { *os << c.className; }

class BinnedRegionCrop : public ::testing::TestWithParam<ClassCase> {
protected:
    BinnedRegionCrop()
        : rig(ProductIdOfClass(GetParam().className),
              ApiSetup{.prepare = [](sim::SimCamera &s) { s.SetPixelGenerator(std::make_shared<Picture>()); },
                       .frameStamp = false}) {}

    // Sets the region (the camera may align it) and snaps it into out, with the region applied.
    // The start the driver keeps is the one its alignment gives beforehand, with nothing sent
    // (what a move during a capture is reported at).
    ::testing::AssertionResult Snap(int width, int height, int bin, int type, int startX, int startY, Image &out) {
        if (ORQSetROIFormat(rig.id, width, height, bin, type) != Success)
            return ::testing::AssertionFailure() << "region " << width << "x" << height << " bin " << bin << " refused";
        CCameraBase *camera = api::CameraObjects[rig.id].load();
        if (!camera) return ::testing::AssertionFailure() << "no camera object";
        const CCameraBase::StartPoint aligned = camera->AlignStart(startX * bin, startY * bin);
        if (ORQSetStartPos(rig.id, startX, startY) != Success)
            return ::testing::AssertionFailure() << "start " << startX << "," << startY << " refused";
        if (const CCameraBase::StartPoint kept{camera->iStartX, camera->iStartY}; !(kept == aligned))
            return ::testing::AssertionFailure() << "start " << startX << "," << startY << " kept at (" << kept.x << ", "
                                                 << kept.y << "), aligned beforehand to (" << aligned.x << ", "
                                                 << aligned.y << ")";
        int32_t w = 0, h = 0, b = 0, t = 0, x = 0, y = 0;
        ORQGetROIFormat(rig.id, &w, &h, &b, &t);
        ORQGetStartPos(rig.id, &x, &y);
        out = Image{.width = w, .height = h, .startX = x, .startY = y, .bin = b, .is16 = t == RAW16, .bytes = {}};
        out.bytes.assign(static_cast<size_t>(w) * h * (t == RGB24 ? 3 : out.is16 ? 2 : 1), 0);
        // A full frame of the larger sensors takes long enough under a sanitizer on a busy host for
        // the capture thread to give its snap up: a failed snap is taken again, twice at most.
        int32_t st = EXP_FAILED;
        for (int attempt = 0; attempt < 3 && st == EXP_FAILED; ++attempt) {
            if (ORQStartExposure(rig.id, 0) != Success) return ::testing::AssertionFailure() << "the snap did not start";
            st = rig.WaitSnap(Deadline(8000));
        }
        if (st != EXP_SUCCESS) return ::testing::AssertionFailure() << "the snap ended with status " << st;
        if (ORQGetDataAfterExp(rig.id, out.bytes.data(), static_cast<int32_t>(out.bytes.size())) != Success)
            return ::testing::AssertionFailure() << "no image after the snap";
        return ::testing::AssertionSuccess();
    }

    ApiCameraRig rig;
};

// With hardware binning on (RAW16), where the class offers it, the camera's share of each bin is
// its own: each sample it sends is the first of its cell, and the software bins the rest.
TEST_P(BinnedRegionCrop, RegionIsThePartOfTheFullFrame) {
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 0), Success);
    const struct {
        int x, y, w, h;
    } regions[] = {{456, 188, 240, 276}, {0, 0, 240, 200}, {100, 100, 320, 240}, {96, 96, 200, 124}};
    for (const bool hardwareBin : {false, true}) {
        if (hardwareBin && !rig.Offers(HardwareBin)) break;
        if (rig.Offers(HardwareBin)) {
            // Switched at bin 1, where no class asks the region to suit the camera's binning.
            ASSERT_EQ(ORQSetROIFormat(rig.id, 256, 128, 1, RAW16), Success);
            ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, hardwareBin, 0), Success);
        }
        for (int i = 0; i < 16 && rig.info.SupportedBins[i] != 0; ++i) {
            const int bin = rig.info.SupportedBins[i];
            if (bin < 2) continue;
            for (const int type : {RAW16, RAW8}) {
                if (hardwareBin && type == RAW8) continue;
                SCOPED_TRACE(::testing::Message() << "bin " << bin << (type == RAW16 ? " RAW16" : " RAW8")
                                                  << (hardwareBin ? ", hardware binning" : ""));
                Image full;
                ASSERT_TRUE(Snap(rig.info.MaxWidth / bin / 8 * 8, rig.info.MaxHeight / bin / 2 * 2, bin, type, 0, 0, full));
                full.cameraStep = static_cast<int>(rig.sim->CurrentFormat().binStep);
                if (!hardwareBin) {
                    ASSERT_EQ(full.cameraStep, 1) << "the software bins";
                }
                ASSERT_EQ(rig.sim->CurrentFormat().width * full.cameraStep, static_cast<uint32_t>(full.width * bin))
                    << "the camera sends the full frame's samples";
                EXPECT_TRUE(IsTheBinOfItsSamples(full, rig.colour));
                int compared = 0;
                for (const auto &r : regions) {
                    if (r.x + r.w > full.width || r.y + r.h > full.height) continue;  // a small sensor at a high bin
                    Image part;
                    ASSERT_TRUE(Snap(r.w, r.h, bin, type, r.x, r.y, part));
                    SCOPED_TRACE(::testing::Message() << part.width << "x" << part.height << " at " << part.startX << ","
                                                      << part.startY);
                    const sim::FrameFormat sent = rig.sim->CurrentFormat();
                    part.cameraStep = static_cast<int>(sent.binStep);
                    ASSERT_EQ(part.cameraStep, full.cameraStep) << "the camera bins as it did the full frame";
                    ASSERT_EQ(sent.originX, part.startX * bin) << "the region starts where reported";
                    ASSERT_EQ(sent.originY, part.startY * bin) << "the region starts where reported";
                    ASSERT_EQ(sent.width * sent.binStep, static_cast<uint32_t>(part.width * bin))
                        << "the camera sends the region's samples";
                    ASSERT_EQ(sent.height * sent.binStep, static_cast<uint32_t>(part.height * bin))
                        << "the camera sends the region's samples";
                    EXPECT_TRUE(IsTheBinOfItsSamples(part, rig.colour));
                    EXPECT_TRUE(IsTheCropOf(part, full, rig.colour));
                    ++compared;
                }
                EXPECT_GE(compared, 2);
            }
        }
    }
}

// A picture of binned pixels for the table over every class below, which holds RAW16 images of
// every design: the sample formats differ (byte order, packing, the bits a design keeps), so it
// judges where a pixel comes from, not its value. Each sensor sample shows one of 16 levels
// (multiples of 256, told apart in every format), the level of the binned pixel of a full frame
// at the bin that the sample goes into: on a mono camera the bin x bin cell on the grid from the
// sensor's origin; on a colour one the pixel of the sample's mosaic phase whose software-bin
// window takes it (see BinnedPicture). Where the camera bins, a frame pixel is the first sensor
// sample of its cell, and the software bins what is left of the bin from those pixels, a mosaic
// too. A pixel of a full frame is then the level of its own cell however the format maps levels,
// and so is a pixel of a region lying on the same grid; a region whose pixels straddle the full
// frame's, or that comes from elsewhere, mixes levels or shows the levels of other pixels.
class BinnedPixelLevels final : public sim::PixelGenerator {
public:
    using LevelOf = std::function<uint16_t(int64_t x, int64_t y)>;
    // cameraBin: the camera's share of the bin, where it sums its cells (the simulated camera then
    // asks for the cell's sensor samples one by one); 0 takes it from each frame's bin step.
    BinnedPixelLevels(int bin, bool colour, LevelOf level = Level, int cameraBin = 0)
        : bin_(std::max(bin, 1)), colour_(colour), level_(std::move(level)), cameraBin_(cameraBin) {}
    static uint16_t Level(int64_t x, int64_t y) { return static_cast<uint16_t>((PictureValue(y, x) & 0xF) << 8); }
    // The binned pixel (of a full frame) that sensor column or row v goes into, where the camera
    // bins cameraBin x cameraBin of the bin.
    int64_t PixelOf(int64_t v, int64_t cameraBin) const {
        const int64_t soft = std::max<int64_t>(bin_ / cameraBin, 1);
        v /= cameraBin;
        if (!colour_ || soft < 2) return v / soft;
        const int64_t block = 2 * soft;
        if (v % 2 == 0) return 2 * (v / block);
        const int64_t shifted = v - (2 * (soft / 2) + 1);
        return shifted < 0 ? -1 : 2 * (shifted / block) + 1;
    }
    ORQ_TEST_OWN_PIXELS
    void FillRow(const sim::FrameInfo &f, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        const int64_t step = std::max<uint32_t>(f.binStep, 1), cameraBin = cameraBin_ > 0 ? cameraBin_ : step;
        const int64_t y = PixelOf(f.originY + int64_t{row} * step, cameraBin);
        for (uint32_t i = 0; i < count; ++i) {
            const uint16_t v = level_(PixelOf(f.originX + (int64_t{col} + i) * step, cameraBin), y);
            if (f.bytesPerPixel == 2) std::memcpy(dst + 2 * i, &v, 2);
            else dst[i] = static_cast<uint8_t>(v >> 8);
        }
    }

private:
    int64_t bin_;
    bool colour_;
    LevelOf level_;
    int64_t cameraBin_;
};

// Which value each level has come to in the images of one format: a level seen as two values, or
// two levels seen as one, is a pixel that is not the full frame's at the start reported.
class LevelValues {
public:
    // Where the region's pixels (its first and last rows, which hold the markers, and on a colour
    // camera its edge band left out) are not one value per level of the full frame's pixel at the
    // start reported.
    ::testing::AssertionResult Hold(const Image &part, bool colour, const sim::MadeFrame &made) {
        int bad = 0, seen = 0;
        std::ostringstream where;
        for (int y = 1; y + 1 < part.height; ++y)
            for (int x = 0; x < part.width; ++x) {
                if (colour && part.InEdgeBand(x, y)) continue;
                const uint16_t level = BinnedPixelLevels::Level(part.startX + x, part.startY + y);
                const uint32_t v = part.At(x, y);
                const auto [it, added] = value_.emplace(level, v);
                const auto [back, addedBack] = level_.emplace(v, level);
                ++seen;
                if ((it->second != v || back->second != level) && ++bad <= 3)
                    where << " (" << x << "," << y << ") shows " << v << ", level " << (level >> 8) << " shows "
                          << it->second;
                (void)added, (void)addedBack;
            }
        if (bad == 0 && seen > 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << bad << " of " << seen
                                             << " pixels are not the full frame's at the start reported; the camera"
                                             << " read from sensor " << made.originX << "," << made.originY
                                             << " (" << made.width << "x" << made.height << " step " << made.binStep
                                             << (made.binSums ? " sums" : "") << "):"
                                             << where.str();
    }

private:
    std::map<uint16_t, uint32_t> value_;
    std::map<uint32_t, uint16_t> level_;
};

// The colour picture for RGB24: each pixel of a full frame's mosaic (at the bin) shows the level
// of its colour, red, green or blue, far apart. The debayered full frame is then one colour in
// every pixel away from its edges (blue, green, red in each pixel), and so is a region at the
// start reported; a region whose first pixel is of another colour than the full frame's pixel
// there has its channels exchanged or mixed. The 8-bit levels stay low enough for an 8-bit bin
// of 16 samples. bayer: the ORQBayerPattern the camera reports.
BinnedPixelLevels::LevelOf MosaicColourLevel(int bayer) {
    static constexpr int kShiftX[4] = {0, 1, 1, 0}, kShiftY[4] = {0, 1, 0, 1};  // from RGGB
    const int64_t sx = kShiftX[std::clamp(bayer, 0, 3)], sy = kShiftY[std::clamp(bayer, 0, 3)];
    return [sx, sy](int64_t x, int64_t y) -> uint16_t {
        static constexpr uint16_t kLevel[2][2] = {{3 << 8, 7 << 8}, {7 << 8, 13 << 8}};  // red, green / green, blue
        return kLevel[(y + sy) & 1][(x + sx) & 1];
    };
}

// An RGB24 image with its region applied, away from the debayer's border and the colour bin's
// edge band.
struct ColourImage {
    int width = 0, height = 0, startX = 0, startY = 0;
    std::vector<uint8_t> bytes;
    static constexpr int kMargin = 3;
    std::array<uint8_t, 3> At(int x, int y) const {
        const size_t i = 3 * (static_cast<size_t>(y) * width + x);
        return {bytes[i], bytes[i + 1], bytes[i + 2]};
    }
    // Where a pixel of the image is not (blue, green, red) = bgr.
    ::testing::AssertionResult Is(const std::array<uint8_t, 3> &bgr) const {
        int bad = 0, seen = 0;
        std::ostringstream where;
        for (int y = kMargin; y + kMargin < height; ++y)
            for (int x = kMargin; x + kMargin < width; ++x) {
                const auto p = At(x, y);
                ++seen;
                if (p != bgr && ++bad <= 3)
                    where << " (" << x << "," << y << ") is " << int{p[0]} << "," << int{p[1]} << "," << int{p[2]};
            }
        if (bad == 0 && seen > 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << bad << " of " << seen << " pixels of the " << width << "x" << height
                                             << " image at " << startX << "," << startY << " are not the full frame's"
                                             << " blue, green, red " << int{bgr[0]} << "," << int{bgr[1]} << ","
                                             << int{bgr[2]} << ":" << where.str();
    }
};

// Every driver class at every bin it offers, RAW16, with hardware binning off and, on the classes
// that offer it, on: a region of a seeded size at seeded places (inside, against the far edges,
// asked past them so that the library pulls it back) is the full frame's crop at the start
// ORQGetStartPos reports, and lies on the sensor. No full frame is sent: the picture tells the
// full frame's pixels apart by position (BinnedPixelLevels); where the camera bins, at an odd
// place and past the far edges only. On a colour class whose frame the software does not bin, a
// region in RGB24 asked at an odd place is, channel by channel, the full frame's crop at the start
// reported, the region at the sensor's origin standing for the full frame (MosaicColourLevel).
class RegionAtReportedStart : public BinnedRegionCrop {
protected:
    // Sets the region and snaps it in RGB24 into out, with the region applied.
    ::testing::AssertionResult SnapColour(int width, int height, int bin, int startX, int startY, ColourImage &out) {
        Image raw;
        if (const auto snapped = Snap(width, height, bin, RGB24, startX, startY, raw); !snapped) return snapped;
        out = ColourImage{.width = raw.width, .height = raw.height, .startX = raw.startX, .startY = raw.startY,
                          .bytes = std::move(raw.bytes)};
        return ::testing::AssertionSuccess();
    }
};

TEST_P(RegionAtReportedStart, EveryRegionIsTheFullFramesCropAtTheStartReported) {
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100, 0), Success);
    std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(GetParam().className)));
    const auto draw = [&](int lo, int hi) { return hi <= lo ? lo : lo + static_cast<int>(random() % (hi - lo + 1)); };
    for (const bool hardwareBin : {false, true}) {
        if (!rig.Offers(HardwareBin)) {
            if (hardwareBin) break;
        } else {
            // Switched on at bin 1, where no class asks the region to suit the camera's binning.
            if (hardwareBin) {
                ASSERT_EQ(ORQSetROIFormat(rig.id, 256, 128, 1, RAW16), Success);
            }
            ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, hardwareBin, 0), Success);
        }
        for (int i = 0; i < 16 && rig.info.SupportedBins[i] != 0; ++i) {
            const int bin = rig.info.SupportedBins[i];
            if (hardwareBin && bin < 2) continue;  // the camera bins nothing at bin 1
            SCOPED_TRACE(::testing::Message() << "bin " << bin << (hardwareBin ? ", hardware binning" : ""));
            rig.sim->SetPixelGenerator(std::make_shared<BinnedPixelLevels>(bin, rig.colour));
            const int fullW = rig.info.MaxWidth / bin, fullH = rig.info.MaxHeight / bin;
            // A size the camera takes as asked: a width of 32 binned pixels and a height of 4 (of 64
            // and 16 on the classes whose regions keep a coarser grid; where the camera bins, of 96
            // and 192, which its window's grid of 24 sensor columns holds).
            int w = 32 * draw(2, std::min(5, fullW / 64)), h = 4 * draw(6, std::min(20, fullH / 16));
            if (hardwareBin) w = 96 * draw(1, std::min(2, fullW / 192));
            if (ORQSetROIFormat(rig.id, w, h, bin, RAW16) != Success) {
                const int grid = hardwareBin ? 192 : 64;
                w = (w + grid - 1) / grid * grid, h = (h + 15) / 16 * 16;
            }
            struct Place {
                int x, y;
            };
            const Place inside = {draw(0, fullW - w), draw(0, fullH - h)},
                        odd = {draw(1, (fullW - w) / 2) * 2 - 1, draw(1, (fullH - h) / 2) * 2 - 1},
                        past = {fullW - w + draw(1, 40), fullH - h + draw(1, 40)};
            const Place everyPlace[] = {inside, {draw(0, fullW - w), draw(0, fullH - h)}, {fullW - w, fullH - h}, past,
                                        {fullW - w / 2, fullH - 1}},
                        fewPlaces[] = {odd, past};
            LevelValues levels;
            uint32_t cameraBin = 1;
            int summedCells = 0;  // the camera's share of the bin where it sums colour cells
            const std::span<const Place> asked = hardwareBin ? std::span<const Place>(fewPlaces) : everyPlace;
            for (size_t k = 0; k < asked.size(); ++k) {
                const Place &at = asked[k];
                SCOPED_TRACE(::testing::Message() << w << "x" << h << " asked at " << at.x << "," << at.y);
                Image part;
                ASSERT_TRUE(Snap(w, h, bin, RAW16, at.x, at.y, part));
                SCOPED_TRACE(::testing::Message() << part.width << "x" << part.height << " at " << part.startX << ","
                                                  << part.startY << " reported");
                EXPECT_LE(int64_t{part.startX + part.width} * bin, rig.info.MaxWidth) << "the region lies on the sensor";
                EXPECT_LE(int64_t{part.startY + part.height} * bin, rig.info.MaxHeight) << "the region lies on the sensor";
                const std::vector<sim::MadeFrame> made = rig.sim->FramesMade();
                ASSERT_FALSE(made.empty());
                cameraBin = made.back().binStep;
                if (rig.colour && made.back().binSums && summedCells == 0) {
                    // Each sample of a summed cell shows its cell's level: taken again.
                    summedCells = static_cast<int>(made.back().binStep);
                    rig.sim->SetPixelGenerator(
                        std::make_shared<BinnedPixelLevels>(bin, true, BinnedPixelLevels::Level, summedCells));
                    --k;
                    continue;
                }
                EXPECT_TRUE(levels.Hold(part, rig.colour, made.back()));
            }
            // Where the software bins, a start off the mosaic's cell already mixes levels above.
            if (!rig.colour || bin / static_cast<int>(cameraBin) >= 2) continue;
            rig.sim->SetPixelGenerator(std::make_shared<BinnedPixelLevels>(bin, true, MosaicColourLevel(rig.bayer), summedCells));
            ColourImage origin;
            ASSERT_TRUE(SnapColour(w, h, bin, 0, 0, origin));
            ASSERT_EQ(origin.startX, 0);
            ASSERT_EQ(origin.startY, 0);
            const auto bgr = origin.At(ColourImage::kMargin, ColourImage::kMargin);
            EXPECT_TRUE(bgr[0] > bgr[1] && bgr[1] > bgr[2]) << "the full frame is blue above green above red";
            EXPECT_TRUE(origin.Is(bgr));
            SCOPED_TRACE(::testing::Message() << "RGB24 " << w << "x" << h << " asked at " << odd.x << "," << odd.y);
            ColourImage part;
            ASSERT_TRUE(SnapColour(w, h, bin, odd.x, odd.y, part));
            EXPECT_TRUE(part.Is(bgr));
        }
    }
}

std::vector<ClassCase> EveryClass() {
    std::vector<ClassCase> v;
    for (const char *c : DriverClasses()) v.push_back(ClassCase{c});
    return v;
}

INSTANTIATE_TEST_SUITE_P(EveryClass, RegionAtReportedStart, ::testing::ValuesIn(EveryClass()),
                         [](const auto &info) { return std::string(info.param.className); });

INSTANTIATE_TEST_SUITE_P(Classes, BinnedRegionCrop,
                         ::testing::Values(ClassCase{"CCameraK40MC"}, ClassCase{"CCameraK24MC"},
                                           ClassCase{"CCameraK43MC_Pro"}, ClassCase{"CCameraK22MC"},
                                           ClassCase{"CCameraK19MC"}, ClassCase{"CCameraK51MC_Pro"},
                                           ClassCase{"CCameraK23MC"}, ClassCase{"CCameraK10MC"},
                                           ClassCase{"CCameraK44MM"}),
                         [](const auto &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test::binned_region_crop
