// The frame read-out: the eight shared GetImage bodies (camera-side bin rules, marker repair,
// gamma, software bin, flip, output types), the bound on what a frame read writes, and the two
// exported frame reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/ImageProc.h"
#include "support/LogCapture.h"
#include "unit/ReadoutRig.h"

namespace {

using orq::test::Bytes16;
using orq::test::ReadoutRig;
using orq::test::Samples16;
using orq::test::TestCamera;

using Body = bool (CCameraBase::*)(uint8_t *, int, int);
struct BodyInfo {
    const char *name;
    Body fn;
    bool colour;
};
const BodyInfo kMono{"Mono", &CCameraBase::GetImageMono, false};
const BodyInfo kColor{"Color", &CCameraBase::GetImageColor, true};
const BodyInfo kColorSoftBin{"ColorSoftBin", &CCameraBase::GetImageColorSoftBin, true};
const BodyInfo kColorNoHwBin{"ColorNoHwBin", &CCameraBase::GetImageColorNoHwBin, true};
const BodyInfo kColorHwBin24{"ColorHwBin24", &CCameraBase::GetImageColorHwBin24, true};
const BodyInfo kMonoHwBin24{"MonoHwBin24", &CCameraBase::GetImageMonoHwBin24, false};
const BodyInfo kColorHwBin234{"ColorHwBin234", &CCameraBase::GetImageColorHwBin234, true};
const BodyInfo kMonoHwBin234{"MonoHwBin234", &CCameraBase::GetImageMonoHwBin234, false};

bool Read(ReadoutRig &rig, const BodyInfo &body, std::vector<uint8_t> &out, int waitMs = 1000) {
    return (rig.cam.*body.fn)(out.data(), static_cast<int>(out.size()), waitMs);
}

// Both ring slots and the work buffer hold 0xEE, so a read of the wrong size shows.
void Poison(ReadoutRig &rig) {
    const uint32_t slot = rig.cam.pCirBuf->SlotBytes();
    std::vector<uint8_t> junk(slot, 0xEE), sink(slot);
    for (int i = 0; i < 2; ++i) {
        rig.Feed(junk);
        ASSERT_TRUE(rig.cam.pCirBuf->ReadBuff(sink.data(), slot, 1000));
    }
    std::memset(rig.cam.pImgBuf.get(), 0xEE, slot);
}

// A frame whose every byte differs from its neighbours: 8-bit (row, column) pattern.
std::vector<uint8_t> Pattern8(int width, int height) {
    std::vector<uint8_t> f(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) f[size_t(y) * width + x] = static_cast<uint8_t>(x * 3 + y * 7 + 1);
    return f;
}

// The frame as the camera sends it has markers in its first and last four bytes; the read-out
// replaces them by the four bytes `offBytes` further in and earlier.
std::vector<uint8_t> Repaired(std::vector<uint8_t> f, size_t offBytes) {
    std::memcpy(f.data(), f.data() + offBytes, 4);
    std::memcpy(f.data() + f.size() - 4, f.data() + f.size() - 4 - offBytes, 4);
    return f;
}

// ---- Camera-side bin rules -----------------------------------------------------------------

struct BinRuleCase {
    BodyInfo body;
    int bin;
    bool hardwareBin;
    int camFactor;  // the ring frame is (100 x f) x (80 x f)
    int softBin;    // then binned by this in software
};

std::string BinRuleName(const ::testing::TestParamInfo<BinRuleCase> &info) {
    const BinRuleCase &c = info.param;
    return std::string(c.body.name) + "_bin" + std::to_string(c.bin) + (c.hardwareBin ? "_hw" : "_sw");
}

class CameraBinRules : public ::testing::TestWithParam<BinRuleCase> {};

TEST_P(CameraBinRules, ReadTheDeliveredSizeAndBinTheRest) {
    const BinRuleCase &c = GetParam();
    for (bool is16 : {false, true}) {
        SCOPED_TRACE(is16 ? "16-bit" : "8-bit");
        ReadoutRig rig({.width = 400, .height = 320, .color = c.body.colour});
        rig.Region(100, 80, c.bin, is16 ? kImg16Bit : kImg8Bit);
        rig.cam.bHardwareBin = c.hardwareBin;
        Poison(rig);
        const size_t samples = size_t(100 * c.camFactor) * (80 * c.camFactor);
        rig.Feed(is16 ? Bytes16(std::vector<uint16_t>(samples, 700)) : std::vector<uint8_t>(samples, 7));

        std::vector<uint8_t> out(100 * 80 * (is16 ? 2 : 1));
        ASSERT_TRUE(Read(rig, c.body, out));
        if (is16) {
            // 16-bit binning averages.
            EXPECT_EQ(Samples16(out.data(), 100 * 80), std::vector<uint16_t>(100 * 80, 700));
        } else {
            // 8-bit binning adds the block.
            const int sum = std::min(255, 7 * c.softBin * c.softBin);
            EXPECT_EQ(out, std::vector<uint8_t>(out.size(), static_cast<uint8_t>(sum)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EightBodies, CameraBinRules,
    ::testing::Values(
        // The camera bins whatever it is asked to.
        BinRuleCase{kMono, 1, false, 1, 1}, BinRuleCase{kMono, 3, false, 3, 3}, BinRuleCase{kMono, 2, true, 1, 1},
        BinRuleCase{kMono, 4, true, 1, 1}, BinRuleCase{kColor, 4, false, 4, 4}, BinRuleCase{kColor, 3, true, 1, 1},
        // Software binning whenever the bin is above 1.
        BinRuleCase{kColorSoftBin, 2, false, 2, 2}, BinRuleCase{kColorSoftBin, 3, false, 3, 3},
        // No hardware bin: a request is not looked at.
        BinRuleCase{kColorNoHwBin, 2, true, 2, 2}, BinRuleCase{kColorNoHwBin, 4, true, 4, 4},
        // Bins 2 and 4 in the camera, 4 as 2 x 2 then 2 in software; bin 3 all in software.
        BinRuleCase{kColorHwBin24, 2, true, 1, 1}, BinRuleCase{kColorHwBin24, 3, true, 3, 3},
        BinRuleCase{kColorHwBin24, 4, true, 2, 2}, BinRuleCase{kColorHwBin24, 4, false, 4, 4},
        BinRuleCase{kMonoHwBin24, 2, true, 1, 1}, BinRuleCase{kMonoHwBin24, 3, true, 3, 3},
        BinRuleCase{kMonoHwBin24, 4, true, 2, 2},
        // Bins 2, 3 and 4 in the camera.
        BinRuleCase{kColorHwBin234, 3, true, 1, 1}, BinRuleCase{kColorHwBin234, 4, true, 2, 2},
        BinRuleCase{kColorHwBin234, 3, false, 3, 3}, BinRuleCase{kMonoHwBin234, 2, true, 1, 1},
        BinRuleCase{kMonoHwBin234, 3, true, 1, 1}, BinRuleCase{kMonoHwBin234, 4, true, 2, 2}),
    BinRuleName);

// Colour bodies keep the mosaic when they bin unless bMonoBin asks for plain blocks; mono bodies
// always bin plain blocks.
struct BinKindCase {
    const char *name;
    BodyInfo body;
    bool monoBin;
    bool bayerKind;
};

class SoftwareBinKind : public ::testing::TestWithParam<BinKindCase> {};

TEST_P(SoftwareBinKind, FollowsTheBodyAndMonoBin) {
    const BinKindCase &c = GetParam();
    ReadoutRig rig({.width = 64, .height = 48, .color = c.body.colour});
    rig.Region(32, 24, 2, kImg8Bit);
    rig.cam.bMonoBin = c.monoBin;
    const std::vector<uint8_t> frame = Pattern8(64, 48);
    rig.Feed(frame);
    std::vector<uint8_t> out(32 * 24);
    ASSERT_TRUE(Read(rig, c.body, out));

    std::vector<uint8_t> expect = Repaired(frame, (c.body.colour ? 2 : 1) * 64);
    orq::ImageProc ref;
    if (c.bayerKind)
        ref.BinBayerImage(expect.data(), nullptr, 32, 24, 2, false);
    else
        ref.BinImage(expect.data(), nullptr, 32, 24, 2, false);
    expect.resize(out.size());
    EXPECT_EQ(out, expect);
}

INSTANTIATE_TEST_SUITE_P(Bodies, SoftwareBinKind,
                         ::testing::Values(BinKindCase{"ColourMosaic", kColor, false, true},
                                           BinKindCase{"ColourMonoBin", kColor, true, false},
                                           BinKindCase{"MonoBody", kMonoHwBin24, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Marker repair ---------------------------------------------------------------------------

struct MarkerCase {
    const char *name;
    BodyInfo body;
    bool is16;
    int width;
    size_t offBytes;  // where the replacement comes from
};

class MarkerRepair : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerRepair, TakesTheSamplesRowsAway) {
    const MarkerCase &c = GetParam();
    const int height = 16;
    ReadoutRig rig({.width = c.width, .height = height, .color = c.body.colour});
    rig.Region(c.width, height, 1, c.is16 ? kImg16Bit : kImg8Bit);
    const size_t bytes = size_t(c.width) * height * (c.is16 ? 2 : 1);
    std::vector<uint8_t> frame(bytes);
    for (size_t i = 0; i < bytes; ++i) frame[i] = static_cast<uint8_t>(i * 13 + 5);
    rig.Feed(frame);
    std::vector<uint8_t> out(bytes);
    ASSERT_TRUE(Read(rig, c.body, out));
    EXPECT_EQ(out, Repaired(frame, c.offBytes));
}

INSTANTIATE_TEST_SUITE_P(
    RowsAway, MarkerRepair,
    ::testing::Values(MarkerCase{"Colour8TwoRows", kColor, false, 64, 128},
                      MarkerCase{"Mono8OneRow", kMono, false, 64, 64},
                      MarkerCase{"Colour16TwoRows", kColorHwBin24, true, 64, 256},
                      MarkerCase{"Mono16OneRow", kMonoHwBin234, true, 64, 128},
                      MarkerCase{"Colour8RowOfOddWords", kColor, false, 62, 124},
                      // A row that is not a whole number of four-byte words: the offset is cut to
                      // whole words.
                      MarkerCase{"Mono8RowOfPartWords", kMono, false, 62, 60}),
    [](const auto &info) { return std::string(info.param.name); });

// Frames too small to hold the replacement samples keep their head and tail words.
TEST(MarkerRepairSmall, FramesShorterThanTheOffsetAreLeftAlone) {
    const struct {
        const char *name;
        BodyInfo body;
        int width, height;
    } cases[] = {{"MonoOneRow", kMono, 8, 1}, {"ColourOneRow", kColor, 16, 1}, {"ColourTwoRows", kColor, 8, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReadoutRig rig({.width = c.width, .height = c.height, .color = c.body.colour});
        rig.Region(c.width, c.height, 1, kImg8Bit);
        const std::vector<uint8_t> frame = Pattern8(c.width, c.height);
        rig.Feed(frame);
        std::vector<uint8_t> out(frame.size());
        ASSERT_TRUE(Read(rig, c.body, out));
        std::vector<uint8_t> fed = frame;  // with the markers the rig wrote
        std::memcpy(fed.data(), out.data(), 4);
        std::memcpy(fed.data() + fed.size() - 4, out.data() + out.size() - 4, 4);
        EXPECT_EQ(out, fed);
        EXPECT_EQ(out[0], 0x7E) << "the head marker stays";
    }
}

// The family hook sees the frame as delivered, after the marker repair, and its changes reach the
// image.
class PatchingCamera : public TestCamera {
public:
    using TestCamera::TestCamera;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override {
        seenBytes = bytes;
        seenRowBytes = rowBytes;
        seenHead.assign(frame, frame + 4);
        orq::PatchBytes(frame, bytes, 4, rowBytes, 4);      // second word from the next row
        orq::PatchBytes(frame, bytes, bytes - 2, 0, 4);     // would end outside: skipped
    }
    int64_t seenBytes = 0, seenRowBytes = 0;
    std::vector<uint8_t> seenHead;
};

TEST(Readout, FamilyPatchRunsAfterTheMarkerRepair) {
    orq::test::BasicReadoutRig<PatchingCamera> rig({.width = 32, .height = 8, .color = false});
    rig.Region(32, 8, 1, kImg8Bit);
    const std::vector<uint8_t> frame = Pattern8(32, 8);
    rig.Feed(frame);
    std::vector<uint8_t> out(frame.size());
    ASSERT_TRUE(rig.cam.GetImageMono(out.data(), static_cast<int>(out.size()), 1000));
    EXPECT_EQ(rig.cam.seenBytes, 32 * 8);
    EXPECT_EQ(rig.cam.seenRowBytes, 32);
    EXPECT_EQ(rig.cam.seenHead, std::vector<uint8_t>(frame.begin() + 32, frame.begin() + 36));
    std::vector<uint8_t> expect = Repaired(frame, 32);
    std::memcpy(expect.data() + 4, frame.data() + 32, 4);
    EXPECT_EQ(out, expect);
}

// A caller that reads into the work buffer itself gets its frame there, without a copy onto itself.
TEST(Readout, ReadIntoTheWorkBufferItself) {
    ReadoutRig rig({.width = 32, .height = 8, .color = false});
    rig.Region(32, 8, 1, kImg8Bit);
    const std::vector<uint8_t> frame = Pattern8(32, 8);
    rig.Feed(frame);
    uint8_t *work = rig.cam.pImgBuf.get();
    ASSERT_TRUE(rig.cam.GetImageMono(work, static_cast<int>(frame.size()), 1000));
    EXPECT_EQ(std::vector<uint8_t>(work, work + frame.size()), Repaired(frame, 32));
}

// ---- Samples and output -------------------------------------------------------------------------

TEST(Readout, Raw16OnColourIsNeverDarkSubtracted) {
    ReadoutRig rig({.width = 32, .height = 16, .color = true});
    rig.Region(32, 16, 1, kImg16Bit);
    // A dark frame that would change every 8-bit sample.
    rig.FlatDark(50, 3, 32, 16);

    std::vector<uint16_t> samples(32 * 16);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(1000 + 17 * i);
    rig.Feed(Bytes16(samples));
    std::vector<uint8_t> out(32 * 16 * 2);
    ASSERT_TRUE(Read(rig, kColor, out));
    std::vector<uint16_t> expect = samples;
    expect[0] = samples[64];  // two rows below
    expect[1] = samples[65];
    expect[expect.size() - 2] = samples[samples.size() - 2 - 64];
    expect[expect.size() - 1] = samples[samples.size() - 1 - 64];
    EXPECT_EQ(Samples16(out.data(), samples.size()), expect);
}

TEST(Readout, GammaTablesApplyExceptAt50) {
    for (bool is16 : {false, true}) {
        for (int gamma : {50, 70}) {
            SCOPED_TRACE(testing::Message() << (is16 ? "16-bit" : "8-bit") << " gamma " << gamma);
            ReadoutRig rig({.width = 16, .height = 8, .color = false});
            rig.Region(16, 8, 1, is16 ? kImg16Bit : kImg8Bit);
            rig.cam.iGamma = gamma;
            for (int i = 0; i < 256; ++i) rig.cam.byGamma8[i] = static_cast<uint8_t>(255 - i);
            for (int i = 0; i < 65536; ++i) rig.cam.pGamma16[i] = static_cast<uint16_t>(65535 - i);
            const size_t n = 16 * 8;
            if (is16)
                rig.Feed(Bytes16(std::vector<uint16_t>(n, 300)));
            else
                rig.Feed(std::vector<uint8_t>(n, 30));
            std::vector<uint8_t> out(n * (is16 ? 2 : 1));
            ASSERT_TRUE(Read(rig, kMono, out));
            if (is16)
                EXPECT_EQ(Samples16(out.data(), n)[40], gamma == 50 ? 300 : 65535 - 300);
            else
                EXPECT_EQ(out[40], gamma == 50 ? 30 : 225);
        }
    }
}

// The dark frame comes off the raw samples, gamma bends the result, and hot pixels are repaired
// from neighbours that already went through both.
TEST(Readout, DarkThenGammaThenHotPixels) {
    constexpr int W = 64, H = 48;
    ReadoutRig rig({.width = W, .height = H, .color = false});
    rig.Region(W, H, 1, kImg8Bit);
    rig.FlatDark(0, 10, W, H);  // every sample gains the mean, 10
    auto gamma = [](int v) { return v * v / 255; };
    for (int v = 0; v < 256; ++v) rig.cam.byGamma8[v] = static_cast<uint8_t>(gamma(v));
    rig.cam.iGamma = 70;
    const int hx = 10, hy = 10;
    rig.cam.pHPCMap[hy * W + hx] = 1;
    rig.cam.AdjustHPCTable();
    rig.cam.bHPC = true;

    std::vector<uint8_t> frame(W * H, 100);
    const int neighbours[4][3] = {{hx, hy - 1, 40}, {hx - 1, hy, 60}, {hx + 1, hy, 100}, {hx, hy + 1, 200}};
    for (const auto &n : neighbours) frame[n[1] * W + n[0]] = static_cast<uint8_t>(n[2]);
    frame[hy * W + hx] = 250;
    rig.Feed(frame);
    std::vector<uint8_t> out(W * H);
    ASSERT_TRUE(rig.cam.GetImageMono(out.data(), W * H, 1000));

    EXPECT_EQ(out[30 * W + 30], gamma(100 + 10));
    int sum = 0;
    for (const auto &n : neighbours) {
        EXPECT_EQ(out[n[1] * W + n[0]], gamma(n[2] + 10));
        sum += gamma(n[2] + 10);
    }
    EXPECT_EQ(out[hy * W + hx], sum / 4);
}

TEST(Readout, MonoRgb24RepeatsEachSampleThreeTimes) {
    ReadoutRig rig({.width = 32, .height = 8, .color = false});
    rig.Region(32, 8, 1, kImgRGB24, false);
    const std::vector<uint8_t> frame = Pattern8(32, 8);
    rig.Feed(frame);
    std::vector<uint8_t> out(32 * 8 * 3);
    ASSERT_TRUE(Read(rig, kMonoHwBin24, out));
    const std::vector<uint8_t> plain = Repaired(frame, 32);
    for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(out[3 * i], plain[i]) << i;
        ASSERT_EQ(out[3 * i + 1], plain[i]) << i;
        ASSERT_EQ(out[3 * i + 2], plain[i]) << i;
    }
}

TEST(Readout, MonoY8IsTheFrameItself) {
    ReadoutRig rig({.width = 32, .height = 8, .color = false});
    rig.Region(32, 8, 1, kImg8Bit, false);
    const std::vector<uint8_t> frame = Pattern8(32, 8);
    rig.Feed(frame);
    std::vector<uint8_t> out(32 * 8);
    ASSERT_TRUE(Read(rig, kMono, out));
    EXPECT_EQ(out, Repaired(frame, 32));
}

// Rows swapped and each row reversed: a rotation by 180 degrees, which puts an RGGB mosaic into
// BGGR order.
TEST(Readout, BothFlipsRotateAndDebayerAsTheRotatedMosaic) {
    for (int kind : {orq::ImageProc::kRGB24, orq::ImageProc::kY8}) {
        SCOPED_TRACE(kind == orq::ImageProc::kRGB24 ? "RGB24" : "Y8");
        ReadoutRig rig({.width = 32, .height = 16, .color = true});
        rig.Region(32, 16, 1, kind == orq::ImageProc::kRGB24 ? kImgRGB24 : kImg8Bit, false);
        rig.cam.bFlipRow = true;
        rig.cam.bFlipColumn = true;
        const std::vector<uint8_t> frame = Pattern8(32, 16);
        rig.Feed(frame);
        const size_t perPixel = kind == orq::ImageProc::kRGB24 ? 3 : 1;
        std::vector<uint8_t> out(32 * 16 * perPixel);
        ASSERT_TRUE(Read(rig, kColor, out));

        std::vector<uint8_t> rotated = Repaired(frame, 64);
        std::reverse(rotated.begin(), rotated.end());
        orq::ImageProc bggr;
        bggr.SetBayerPattern(BGGR);
        std::vector<uint8_t> expect(out.size());
        bggr.ConvertBayer(rotated.data(), expect.data(), 32, 16, kind, false, false);
        EXPECT_EQ(out, expect);
    }
}

// ---- Waiting and the bound on writes -------------------------------------------------------------

TEST(Readout, NoFrameLeavesTheBufferUntouched) {
    ReadoutRig rig({.width = 32, .height = 8, .color = true});
    rig.Region(32, 8, 1, kImg8Bit);
    for (int waitMs : {0, 5}) {
        std::vector<uint8_t> out(32 * 8, 0x5C);
        EXPECT_FALSE(Read(rig, kColor, out, waitMs));
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5C));
    }
}

TEST(Readout, ImageLargerThanTheCheckedBytesIsNotWrittenAndStaysInTheRing) {
    orq::test::LogCapture log;
    ReadoutRig rig({.width = 32, .height = 8, .color = true});
    rig.Region(32, 8, 1, kImgRGB24, false);
    rig.Feed(Pattern8(32, 8));
    // The caller's buffer was checked for the 8-bit image before the type changed to RGB24.
    std::vector<uint8_t> out(32 * 8 + 16, 0x5C);
    EXPECT_FALSE(rig.cam.GetImageColor(out.data(), 32 * 8, 1000));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5C));
    EXPECT_EQ(log.Count("[CCameraBase::GetImage]: image of 768 bytes does not fit the checked 256 bytes\n"), 1u);
    // Read with the size checked for the new type, the frame is still there.
    std::vector<uint8_t> rgb(32 * 8 * 3);
    EXPECT_TRUE(Read(rig, kColor, rgb, 0));
}

// A reader that keeps its buffer of the size checked for one region while another thread
// switches region, bin and type between sizes: nothing is written past the buffer (the sanitizer
// builds see every byte).
TEST(Readout, RegionChangesDuringReadsNeverWritePastTheCheckedBuffer) {
    ReadoutRig rig({.width = 64, .height = 48, .color = true});
    rig.Region(32, 24, 1, kImg8Bit);
    const int checked = 32 * 24;
    constexpr uint8_t kGuard = 0xA5;
    // The caller's buffer, then a guard that no read may touch.
    std::vector<uint8_t> out(size_t(64) * 48 * 3 + 64, kGuard);
    auto guardIntact = [&] {
        return std::all_of(out.begin() + checked, out.end(), [](uint8_t v) { return v == kGuard; });
    };
    const std::vector<uint8_t> frame(64 * 48 * 2, 9);
    auto insert = [&] {
        if (!rig.cam.pCirBuf->InsertPending())
            rig.cam.pCirBuf->InsertBuff(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0, 0, 0, 0);
        for (int i = 0; i < 2000 && rig.cam.pCirBuf->InsertPending(); ++i) orq::platform::SleepMs(1);
    };

    // Grown to RGB24 after the buffer was checked: refused, and the frame waits for a read of the
    // right size.
    insert();
    rig.Region(64, 48, 1, kImgRGB24);
    EXPECT_FALSE(rig.cam.GetImageColorHwBin24(out.data(), checked, 1000));
    EXPECT_TRUE(guardIntact());
    rig.Region(32, 24, 1, kImg8Bit);
    EXPECT_TRUE(rig.cam.GetImageColorHwBin24(out.data(), checked, 1000));
    EXPECT_EQ(out[checked / 2], 9);
    EXPECT_TRUE(guardIntact());

    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop; ++i) {
            const bool big = i % 2;
            rig.cam.iImgType = big ? kImgRGB24 : kImg8Bit;
            rig.cam.iWidth = big ? 64 : 32;
            rig.cam.iHeight = big ? 48 : 24;
            rig.cam.iBin = big ? 1 : (i % 4 == 0 ? 2 : 1);
            rig.cam.b16Bit = i % 3 == 0;
            std::this_thread::yield();
        }
    });
    // A damaged guard ends the rounds; the setter is stopped before anything is reported.
    int damagedAt = -1;
    for (int round = 0; round < 200 && damagedAt < 0; ++round) {
        if (!rig.cam.pCirBuf->InsertPending())
            rig.cam.pCirBuf->InsertBuff(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0, 0, 0, 0);
        rig.cam.GetImageColorHwBin24(out.data(), checked, 2);
        if (!guardIntact()) damagedAt = round;
    }
    stop = true;
    setter.join();
    for (int i = 0; i < 2000 && rig.cam.pCirBuf->InsertPending(); ++i) orq::platform::SleepMs(1);
    EXPECT_EQ(damagedAt, -1) << "a read wrote past the checked buffer";

    // Back at the checked size, the next frame is read whole.
    rig.Region(32, 24, 1, kImg8Bit);
    std::fill(out.begin(), out.end(), kGuard);
    insert();
    EXPECT_TRUE(rig.cam.GetImageColorHwBin24(out.data(), checked, 1000));
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + checked, [](uint8_t v) { return v == 9; }));
    EXPECT_TRUE(guardIntact());
}

// ---- The exported frame reads -------------------------------------------------------------------

constexpr int32_t kImageBytes = 64;

// A camera of an 8 x 8 RAW8 region whose GetImage answers as scripted and records how it was
// called.
class ScriptedCamera : public TestCamera {
public:
    ScriptedCamera() {
        iWidth = 8;
        iHeight = 8;
    }
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override {
        ++calls;
        lastBytes = bytes;
        lastWait = waitMs;
        if (answer) std::memset(buf, 0x77, static_cast<size_t>(bytes));
        return answer;
    }
    bool answer = true;
    int calls = 0, lastBytes = -1, lastWait = -99;
};

constexpr int32_t kId = 201;

class FrameExports : public ::testing::Test {
protected:
    ScriptedCamera cam;
    orq::test::BoundCamera bound{kId, &cam};
};

struct FrameCallCase {
    const char *name;
    bool snap;
    int32_t bufferSize;
    bool nullBuffer;
    int32_t statusBefore;
    bool answer;
    int32_t waitMs;  // video
    ORQErrorCode expect;
    int32_t statusAfter;
    int32_t waitSeen;  // -99: GetImage not called
};

class FrameCalls : public FrameExports, public ::testing::WithParamInterface<FrameCallCase> {};

TEST_P(FrameCalls, CheckTheBufferAndMapTheAnswer) {
    const FrameCallCase &c = GetParam();
    cam.answer = c.answer;
    cam.iExpStatus = c.statusBefore;
    std::vector<unsigned char> buf(static_cast<size_t>(std::max(c.bufferSize, 1)));
    unsigned char *p = c.nullBuffer ? nullptr : buf.data();
    const ORQErrorCode rc =
        c.snap ? ORQGetDataAfterExp(kId, p, c.bufferSize) : ORQGetVideoData(kId, p, c.bufferSize, c.waitMs);
    EXPECT_EQ(rc, c.expect);
    EXPECT_EQ(cam.iExpStatus.load(), c.statusAfter);
    EXPECT_EQ(cam.lastWait, c.waitSeen);
    if (cam.calls) {
        EXPECT_EQ(cam.lastBytes, kImageBytes);  // the checked size, not the buffer's
    }
}

INSTANTIATE_TEST_SUITE_P(
    VideoAndSnap, FrameCalls,
    ::testing::Values(
        FrameCallCase{"VideoShortBuffer", false, kImageBytes - 1, false, EXP_IDLE, true, 100, BufferTooSmall,
                      EXP_IDLE, -99},
        FrameCallCase{"VideoNullBuffer", false, kImageBytes, true, EXP_IDLE, true, 100, BufferTooSmall, EXP_IDLE, -99},
        FrameCallCase{"VideoFrame", false, kImageBytes + 10, false, EXP_IDLE, true, 250, Success, EXP_IDLE, 250},
        FrameCallCase{"VideoNoFrame", false, kImageBytes, false, EXP_IDLE, false, 0, Timeout, EXP_IDLE, 0},
        FrameCallCase{"VideoWaitForever", false, kImageBytes, false, EXP_IDLE, true, -1, Success, EXP_IDLE, -1},
        FrameCallCase{"SnapWorking", true, kImageBytes, false, EXP_WORKING, true, 0, Timeout, EXP_WORKING, -99},
        FrameCallCase{"SnapFailed", true, kImageBytes, false, EXP_FAILED, true, 0, Timeout, EXP_FAILED, -99},
        FrameCallCase{"SnapShortBuffer", true, kImageBytes - 1, false, EXP_SUCCESS, true, 0, BufferTooSmall,
                      EXP_SUCCESS, -99},
        FrameCallCase{"SnapFrame", true, kImageBytes, false, EXP_SUCCESS, true, 0, Success, EXP_IDLE, 10000},
        FrameCallCase{"SnapFetchFails", true, kImageBytes, false, EXP_SUCCESS, false, 0, Timeout, EXP_IDLE, 10000}),
    [](const auto &info) { return std::string(info.param.name); });

// A camera that reads out through a shared body, reached through the export.
class RingCamera : public TestCamera {
public:
    using TestCamera::TestCamera;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override { return GetImageColor(buf, bytes, waitMs); }
};

TEST(FrameExport, VideoDataDeliversFromTheRingAndTimesOutAtOnceWithoutWait) {
    orq::test::BasicReadoutRig<RingCamera> rig({.width = 16, .height = 8, .color = true});
    rig.Region(16, 8, 1, kImg8Bit);
    orq::test::BoundCamera bound(kId, &rig.cam);

    std::vector<unsigned char> out(16 * 8, 0x5C);
    EXPECT_EQ(ORQGetVideoData(kId, out.data(), 16 * 8, 0), Timeout);
    EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0x5C));

    const std::vector<uint8_t> frame = Pattern8(16, 8);
    rig.Feed(frame);
    EXPECT_EQ(ORQGetVideoData(kId, out.data(), 16 * 8, 2000), Success);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), Repaired(frame, 32));
}

}  // namespace

namespace {

// A readout change that the driver gives up after it reached the camera leaves the camera neither
// at the old settings nor at the asked ones: the format it was left in is published under a new
// count and the frames of before it go, so none is read as one of the new geometry. A change
// refused before anything was sent leaves format, count and frames as they were.
struct FailedChangeCase {
    const char *name;
    bool reachedCamera;
};

class FailedReadoutChange : public ::testing::TestWithParam<FailedChangeCase> {};

TEST_P(FailedReadoutChange, PublishesWhatItLeftAndDropsTheFramesOfBefore) {
    const FailedChangeCase &c = GetParam();
    ReadoutRig rig;
    rig.Region(64, 48, 1, 0);
    rig.Feed(std::vector<uint8_t>(64 * 48, 0x40));
    const uint32_t before = rig.cam.Published().count;

    EXPECT_FALSE(rig.cam.ChangeReadout([&] {
        if (c.reachedCamera) CCameraBase::ReadoutChange::BeginPending(rig.cam);  // as its first request does
        rig.cam.iWidth = 32;  // stored before a request that failed
        rig.cam.iHeight = 24;
        return false;
    }));

    std::vector<uint8_t> frame(64 * 48);
    const bool frameLeft = rig.cam.pCirBuf->ReadBuff(frame.data(), static_cast<uint32_t>(frame.size()), 0);
    if (c.reachedCamera) {
        EXPECT_NE(rig.cam.Published().count, before);
        EXPECT_EQ(rig.cam.Published().format.OutputBytes(), 32 * 24);
        EXPECT_FALSE(frameLeft);
    } else {
        EXPECT_EQ(rig.cam.Published().count, before);
        EXPECT_EQ(rig.cam.Published().format.OutputBytes(), 64 * 48);
        EXPECT_TRUE(frameLeft);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedReadoutChange,
                         ::testing::Values(FailedChangeCase{"AfterTheFirstRequest", true},
                                           FailedChangeCase{"BeforeAnyRequest", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
