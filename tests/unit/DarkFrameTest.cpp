// Dark frames: the BMP loader and its answers, mapping to region, bin and hardware bin, the mean
// and the bright-pixel list, the subtraction, and the two exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/DarkBmp.h"
#include "support/LogCapture.h"
#include "support/TestHome.h"
#include "unit/DarkBmpFile.h"
#include "unit/ReadoutRig.h"

namespace {

using orq::test::BoundCamera;
using orq::test::LogCapture;
using orq::test::ReadoutRig;

constexpr int32_t kId = 202;
constexpr char kLoad[] = "[CCameraBase::LoadBMPFromFile]: ";

using orq::test::Bmp;

uint8_t DarkValue(int x, int y) { return static_cast<uint8_t>((x * 7 + y * 13) % 256); }

Bmp DarkBmp(int width, int height, const std::function<uint8_t(int, int)> &value = DarkValue) {
    return orq::test::DarkBmp(width, height, value);
}

class DarkTest : public ::testing::Test {
protected:
    explicit DarkTest(int width = 64, int height = 48) : rig({.width = width, .height = height, .color = false}) {
        rig.Region(width, height, 1, kImg8Bit);
    }

    std::string Write(const std::string &name, const std::vector<uint8_t> &bytes) {
        return orq::test::WriteFile(dir, name, bytes);
    }
    std::vector<uint8_t> Mapped() const {
        const size_t n = size_t(rig.cam.iDarkWidth) * rig.cam.iDarkHeight;
        return {rig.cam.pDarkROI.get(), rig.cam.pDarkROI.get() + n};
    }
    std::vector<int32_t> BrightList() const {
        return {rig.cam.pDarkHotList.get(), rig.cam.pDarkHotList.get() + rig.cam.iDarkHotCount};
    }

    std::string dir = orq::test::MakeTempDir("dark");
    ReadoutRig rig;
};

// ---- Loader ---------------------------------------------------------------------------------

TEST_F(DarkTest, GoodFileLoadsMapsAndSwitchesSubtractionOn) {
    LogCapture log;
    BoundCamera bound(kId, &rig.cam);
    const Bmp bmp = DarkBmp(64, 48);
    const std::string path = Write("good.bmp", bmp.Bytes());
    EXPECT_EQ(ORQEnableDarkSubtract(kId, path.c_str()), Success);
    EXPECT_TRUE(rig.cam.bCutDark);
    EXPECT_STREQ(rig.cam.szDarkPath, path.c_str());
    EXPECT_EQ(Mapped(), bmp.pixels);  // full frame, bin 1: the file itself
    EXPECT_EQ(log.Count(kLoad + ("Open file " + path + " --> succeed!\n")), 1u);
}

struct BadFileCase {
    const char *name;
    std::function<void(Bmp &)> spoil;
    int answer;
    const char *logLine;
};

class BadDarkFile : public DarkTest, public ::testing::WithParamInterface<BadFileCase> {};

// A refused file keeps the dark frame loaded before it.
TEST_P(BadDarkFile, IsRefusedAndTheEarlierFrameStays) {
    const BadFileCase &c = GetParam();
    const Bmp good = DarkBmp(64, 48);
    const std::string goodPath = Write("good.bmp", good.Bytes());
    ASSERT_EQ(rig.cam.LoadBMPFromFile(goodPath.c_str()), CCameraBase::kBmpLoaded);

    Bmp bad = DarkBmp(64, 48, [](int, int) { return uint8_t{99}; });
    c.spoil(bad);
    const std::string badPath = Write("bad.bmp", bad.Bytes());
    LogCapture log;
    EXPECT_EQ(rig.cam.LoadBMPFromFile(badPath.c_str()), c.answer);
    EXPECT_EQ(log.Count(std::string(kLoad) + c.logLine), 1u) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(rig.cam.bCutDark);
    EXPECT_STREQ(rig.cam.szDarkPath, goodPath.c_str());
    EXPECT_EQ(std::vector<uint8_t>(rig.cam.pDarkFull.get(), rig.cam.pDarkFull.get() + 64 * 48), good.pixels);

    BoundCamera bound(kId, &rig.cam);
    EXPECT_EQ(ORQEnableDarkSubtract(kId, badPath.c_str()), BadFileFormat);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadDarkFile,
    ::testing::Values(
        BadFileCase{"SixteenBit", [](Bmp &b) { b.bitCount = 16; }, 0, "bmp biBitCount err\n"},
        BadFileCase{"OneNarrower",
                    [](Bmp &b) {
                        b.width = 63;
                        b.pixels.resize(63 * 48);
                    },
                    7, "bmp width err: iMaxWidth=64 Wbmp=63\n"},
        BadFileCase{"TopDown", [](Bmp &b) { b.height = -48; }, 7, "bmp height err\n"},
        BadFileCase{"Taller", [](Bmp &b) { b.height = 49; }, 7, "bmp height err\n"},
        BadFileCase{"NotBM", [](Bmp &b) { b.signature = 0x4D43; }, 0, "bmp header err\n"},
        BadFileCase{"Empty", [](Bmp &b) { b.keep = 0; }, 0, "Read bmp header failed!\n"},
        BadFileCase{"HeaderCut", [](Bmp &b) { b.keep = 13; }, 0, "Read bmp header failed!\n"},
        BadFileCase{"InfoCut", [](Bmp &b) { b.keep = 53; }, 0, "Read bmp information failed!\n"},
        BadFileCase{"PixelsCut", [](Bmp &b) { b.keep = 14 + 40 + 1024 + 64 * 48 - 1; }, 0, "Read bmp data failed!\n"},
        BadFileCase{"OffsetOneTooFar", [](Bmp &b) { b.dataOffset += 1; }, 0, "Read bmp data failed!\n"},
        BadFileCase{"OffsetFarBeyond", [](Bmp &b) { b.dataOffset = 0xFFFFFFF0u; }, 0, "Read bmp data failed!\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DarkTest, MissingFileSwitchesSubtractionOffAndFreesTheFrame) {
    ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("good.bmp", DarkBmp(64, 48).Bytes()).c_str()), CCameraBase::kBmpLoaded);
    BoundCamera bound(kId, &rig.cam);
    LogCapture log;
    const std::string missing = dir + "/missing.bmp";
    EXPECT_EQ(ORQEnableDarkSubtract(kId, missing.c_str()), FileOpenFailed);
    EXPECT_EQ(ORQEnableDarkSubtract(kId, nullptr), FileOpenFailed);
    EXPECT_EQ(log.Count(kLoad + ("Open file " + missing + " failed!\n")), 1u);
    EXPECT_FALSE(rig.cam.bCutDark);
    EXPECT_EQ(rig.cam.pDarkFull, nullptr);
    EXPECT_EQ(rig.cam.pDarkROI, nullptr);
}

TEST_F(DarkTest, DisableFreesTheFrameAndStopsTheSubtraction) {
    ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("good.bmp", DarkBmp(64, 48).Bytes()).c_str()), CCameraBase::kBmpLoaded);
    BoundCamera bound(kId, &rig.cam);
    EXPECT_EQ(ORQDisableDarkSubtract(kId), Success);
    EXPECT_FALSE(rig.cam.bCutDark);
    EXPECT_EQ(rig.cam.pDarkFull, nullptr);
    EXPECT_EQ(rig.cam.pDarkROI, nullptr);
    std::memset(rig.cam.pImgBuf.get(), 77, 64 * 48);
    rig.cam.SubtractDark();
    EXPECT_EQ(rig.cam.pImgBuf[100], 77);
}

// The reader's checks, straight on memory: a header that claims more than the file holds.
TEST(DarkBmpReader, NeverReadsPastTheSource) {
    Bmp b = DarkBmp(8, 4);
    const std::vector<uint8_t> bytes = b.Bytes();
    orq::bmp::Header hdr;
    std::unique_ptr<uint8_t[]> pixels;
    for (size_t keep = 0; keep < bytes.size(); ++keep) {
        orq::bmp::MemorySource src(bytes.data(), keep);
        EXPECT_NE(orq::bmp::ReadDarkFrame(src, 8, 4, hdr, pixels), orq::bmp::Result::Loaded) << keep;
        EXPECT_EQ(pixels, nullptr) << keep;
    }
    orq::bmp::MemorySource whole(bytes.data(), bytes.size());
    ASSERT_EQ(orq::bmp::ReadDarkFrame(whole, 8, 4, hdr, pixels), orq::bmp::Result::Loaded);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(pixels.get(), pixels.get() + 8 * 4), b.pixels);
}

// ---- Subtraction ------------------------------------------------------------------------------

struct SubtractCase {
    uint8_t pixel, dark, mean, result;
};

TEST_F(DarkTest, SubtractsAndAddsTheMeanBack) {
    const SubtractCase cases[] = {{100, 130, 10, 10}, {200, 20, 10, 190}, {250, 0, 10, 255}, {7, 7, 0, 0}};
    rig.FlatDark(0, 0, 1, 1);
    uint8_t *frame = rig.cam.pImgBuf.get();
    for (const SubtractCase &c : cases) {
        frame[0] = c.pixel;
        frame[1] = 123;  // outside the mapped frame
        rig.cam.pDarkROI[0] = c.dark;
        rig.cam.iDarkMean = c.mean;
        rig.cam.SubtractDark();
        EXPECT_EQ(frame[0], c.result) << int(c.pixel) << " over " << int(c.dark) << " mean " << int(c.mean);
        EXPECT_EQ(frame[1], 123);
    }
}

// Automatic exposure below half a second leaves frames as they are.
TEST_F(DarkTest, ShortAutomaticExposuresAreNotSubtracted) {
    struct Case {
        bool autoExp;
        uint64_t us;
        bool subtracted;
    };
    rig.FlatDark(5, 0, 64, 48);
    for (const Case &c : {Case{false, 1000, true}, Case{true, 499999, false}, Case{true, 500000, true}}) {
        rig.cam.bAutoExp = c.autoExp;
        rig.cam.lExpTime = c.us;
        std::memset(rig.cam.pImgBuf.get(), 50, 64 * 48);
        rig.cam.SubtractDark();
        EXPECT_EQ(rig.cam.pImgBuf[64 * 48 - 1], c.subtracted ? 45 : 50) << c.autoExp << " " << c.us;
    }
}

// The frame read-out subtracts 8-bit frames before anything else.
TEST_F(DarkTest, FrameReadSubtractsTheDarkFrame) {
    const Bmp dark = DarkBmp(64, 48, [](int x, int) { return static_cast<uint8_t>(x % 2 ? 20 : 0); });  // mean 10
    ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("dark.bmp", dark.Bytes()).c_str()), CCameraBase::kBmpLoaded);
    ASSERT_EQ(rig.cam.iDarkMean, 10);
    rig.Feed(std::vector<uint8_t>(64 * 48, 100));
    std::vector<uint8_t> out(64 * 48);
    ASSERT_TRUE(rig.cam.GetImageMono(out.data(), 64 * 48, 1000));
    for (size_t i = 4; i + 4 < out.size(); ++i) ASSERT_EQ(out[i], i % 2 ? 90 : 110) << i;
}

// ---- Mean and bright pixels --------------------------------------------------------------------------

TEST_F(DarkTest, PixelsMoreThanThirtyAboveTheMeanAreListed) {
    Bmp dark = DarkBmp(64, 48, [](int, int) { return uint8_t{12}; });
    dark.pixels[100] = 43;  // 12 + 31
    dark.pixels[200] = 42;  // 12 + 30
    LogCapture log;
    ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("dark.bmp", dark.Bytes()).c_str()), CCameraBase::kBmpLoaded);
    EXPECT_EQ(rig.cam.iDarkMean, 12);
    EXPECT_EQ(BrightList(), std::vector<int32_t>{100});
    EXPECT_EQ(log.Count("[CCameraBase::AdjustDarkBuff]: avarage:12\n"), 1u);
    EXPECT_EQ(log.Count("[CCameraBase::AdjustDarkBuff]: Dead pixel:1\n"), 1u);
}

// The list at every level of the frame, where its bytes are read eight at a time: a pixel one
// above the mean plus 30 is listed, one at it is not, also in the frame's last, short word.
class DarkBrightLevels : public DarkTest {
protected:
    DarkBrightLevels() : DarkTest(63, 47) {}  // 2 961 pixels: a last word of one
};

TEST_F(DarkBrightLevels, PixelsAboveTheMeanPlusThirtyAreListedAtEveryLevel) {
    constexpr struct {
        uint8_t level, pixel;
        bool listed;
    } kCases[] = {{12, 43, true},   {12, 42, false},  {96, 127, true},  {97, 128, true},  {97, 127, false},
                  {120, 151, true}, {120, 150, false}, {200, 231, true}, {224, 255, true}, {225, 255, false}};
    const int32_t last = 63 * 47 - 1;
    for (const auto &c : kCases) {
        SCOPED_TRACE(::testing::Message() << "level " << int(c.level) << ", pixel " << int(c.pixel));
        Bmp dark = DarkBmp(63, 47, [&](int, int) { return c.level; });
        dark.pixels[100] = dark.pixels[size_t(last)] = c.pixel;
        ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("dark.bmp", dark.Bytes()).c_str()), CCameraBase::kBmpLoaded);
        EXPECT_EQ(rig.cam.iDarkMean, c.level);
        const std::vector<int32_t> listed = c.listed ? std::vector<int32_t>{100, last} : std::vector<int32_t>{};
        EXPECT_EQ(BrightList(), listed);
    }
}

// ---- Mapping ------------------------------------------------------------------------------------------

class DarkMapping : public DarkTest {
protected:
    DarkMapping() : DarkTest(800, 600) {}
    void SetUp() override {
        ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("dark.bmp", DarkBmp(800, 600).Bytes()).c_str()),
                  CCameraBase::kBmpLoaded);
    }
    // The region as a model's SetResolution and SetStartPos leave it, then the re-mapping they end with.
    void Remap(int width, int height, int bin, int x, int y) {
        rig.Region(width, height, bin, kImg8Bit);
        rig.cam.SetStartPos(x, y);
        rig.cam.AdjustDarkBuff();
    }
};

TEST_F(DarkMapping, FollowsRegionStartAndBin) {
    struct Case {
        int width, height, bin, x, y;
    };
    for (const Case &c : {Case{640, 480, 1, 100, 50}, Case{320, 200, 2, 0, 10}, Case{200, 150, 4, 0, 0}}) {
        Remap(c.width, c.height, c.bin, c.x, c.y);
        const int w = c.width * c.bin, h = c.height * c.bin;  // unbinned: the software bins
        ASSERT_EQ(rig.cam.iDarkWidth, w);
        ASSERT_EQ(rig.cam.iDarkHeight, h);
        std::vector<uint8_t> expect(size_t(w) * h);
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) expect[size_t(i) * w + j] = DarkValue(c.x + j, c.y + i);
        EXPECT_EQ(Mapped(), expect) << c.width << "x" << c.height << " bin " << c.bin;
    }
    Remap(640, 480, 1, 100, 50);
    EXPECT_EQ(rig.cam.pDarkROI[0], rig.cam.pDarkFull[50 * 800 + 100]);
}

// The camera's 2 x 2 bin folds each 4 x 4 block onto the four Bayer phases of a 2 x 2 cell: a
// quarter of each sample, or the plain sum on models that sum.
TEST_F(DarkMapping, HardwareBinFoldsSamePhasePixels) {
    Bmp dark = DarkBmp(800, 600, [](int, int) { return uint8_t{0}; });
    const int pix[4][2] = {{0, 0}, {2, 0}, {0, 2}, {2, 2}};
    for (int k = 0; k < 4; ++k) dark.pixels[size_t(pix[k][1]) * 800 + pix[k][0]] = static_cast<uint8_t>(100 + k);
    dark.pixels[1] = 77;  // phase (1, 0)
    ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("hw.bmp", dark.Bytes()).c_str()), CCameraBase::kBmpLoaded);
    rig.cam.bHardwareBin = true;
    for (bool sum : {false, true}) {
        rig.cam.bHwBinSum = sum;
        Remap(400, 300, 2, 0, 0);
        ASSERT_EQ(rig.cam.iDarkWidth, 400);
        ASSERT_EQ(rig.cam.iDarkHeight, 300);
        EXPECT_EQ(rig.cam.pDarkROI[0], sum ? 255 : 25 + 25 + 25 + 25);
        EXPECT_EQ(rig.cam.pDarkROI[1], sum ? 77 : 77 / 4);
        EXPECT_EQ(rig.cam.pDarkROI[2], 0);
    }
}

// The camera's bin blocks may start off the region's origin: the offset map's column and row
// entries move where a dark pixel folds to. At bin 4 the camera bins 2 x 2 (a mapped frame twice
// the output size) and the software the rest.
TEST_F(DarkMapping, HardwareBinOffsetsAndBin4) {
    struct Case {
        const char *name;
        int bin;
        int8_t columnOffset, rowOffset;  // bin's entries for the even phase
        int px, py;                      // the one bright dark pixel
        int width, height;               // mapped size
        int tx, ty;                      // where it lands
    };
    const Case cases[] = {
        {"NoOffsets", 2, 127, 127, 2, 2, 400, 300, 0, 0},
        {"ColumnOffset", 2, 2, 127, 2, 2, 400, 300, 2, 0},
        {"RowOffset", 2, 127, 2, 2, 2, 400, 300, 0, 2},
        {"Bin4", 4, 127, 127, 4, 6, 400, 300, 2, 2},
    };
    rig.cam.bHardwareBin = true;
    rig.cam.bHwBinSum = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bmp dark = DarkBmp(800, 600, [](int, int) { return uint8_t{0}; });
        dark.pixels[size_t(c.py) * 800 + c.px] = 100;
        ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("offsets.bmp", dark.Bytes()).c_str()), CCameraBase::kBmpLoaded);
        std::memset(rig.cam.pHwBinOffsetMap, 127, sizeof rig.cam.pHwBinOffsetMap);
        rig.cam.pHwBinOffsetMap[16 * c.bin + 0] = c.columnOffset;
        rig.cam.pHwBinOffsetMap[16 * c.bin + 1] = c.rowOffset;
        Remap(800 / c.bin, 600 / c.bin, c.bin, 0, 0);
        ASSERT_EQ(rig.cam.iDarkWidth, c.width);
        ASSERT_EQ(rig.cam.iDarkHeight, c.height);
        const std::vector<uint8_t> mapped = Mapped();
        EXPECT_EQ(mapped[size_t(c.ty) * c.width + c.tx], 25);  // a quarter of the sample
        EXPECT_EQ(std::count(mapped.begin(), mapped.end(), 0), static_cast<long>(mapped.size()) - 1);
    }
}

// A camera that bins only 2 and 4 sends bin 3 unbinned even with hardware bin on: the dark
// frame maps unbinned, for the software to bin with the frame.
TEST_F(DarkMapping, HardwareBin3OnACameraThatCannotBin3) {
    rig.cam.binRule = CCameraBase::CameraBinRule::Bin24;
    rig.cam.bHardwareBin = true;
    Remap(200, 150, 3, 100, 50);
    ASSERT_EQ(rig.cam.iDarkWidth, 600);
    ASSERT_EQ(rig.cam.iDarkHeight, 450);
    std::vector<uint8_t> expect(600 * 450);
    for (int i = 0; i < 450; ++i)
        for (int j = 0; j < 600; ++j) expect[size_t(i) * 600 + j] = DarkValue(100 + j, 50 + i);
    EXPECT_EQ(Mapped(), expect);
    // Bin 2 is binned by that camera: the folded size.
    Remap(200, 150, 2, 0, 0);
    EXPECT_EQ(rig.cam.iDarkWidth, 200);
    EXPECT_EQ(rig.cam.iDarkHeight, 150);
}

// A frame read takes the dark frame and bright-pixel list published with the frame's format: what a
// driver maps for a new start while its change is under way reaches no read before it is published.
TEST_F(DarkMapping, FrameReadKeepsTheMapsPublishedWithItsFormat) {
    // Low values with a few bright pixels, apart by more than a step.
    const auto dark = [](int x, int y) {
        return static_cast<uint8_t>(x % 41 == 7 && y % 31 == 9 ? 120 : (3 * x + 5 * y) % 24);
    };
    ASSERT_EQ(rig.cam.LoadBMPFromFile(Write("dark.bmp", DarkBmp(800, 600, dark).Bytes()).c_str()),
              CCameraBase::kBmpLoaded);
    constexpr int kW = 64, kH = 48;
    Remap(kW, kH, 1, 0, 0);
    rig.cam.PublishFormat(false);  // as the export that mapped it returns
    rig.Feed(std::vector<uint8_t>(size_t(kW) * kH, 100));
    Remap(kW, kH, 1, 5, 3);  // a change under way: mapped, not yet published
    ASSERT_GT(BrightList().size(), 0u);

    std::vector<uint8_t> out(size_t(kW) * kH);
    rig.cam.processReads = true;
    ASSERT_EQ(rig.cam.ReadFrame(rig.cam.ReaderOf(rig.cam.pCirBuf->CaptureKind()), out.data(),
                                static_cast<int64_t>(out.size()), 1000),
              CCameraBase::FrameRead::Delivered);
    // Subtracted with the dark frame at (0, 0), its mean added back, then its bright pixels repaired
    // from their neighbours in the row.
    int sum = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) sum += dark(x, y);
    const int mean = sum / (kW * kH);
    std::vector<uint8_t> want(out.size());
    const auto at = [](std::vector<uint8_t> &img, int x, int y) -> uint8_t & { return img[size_t(y) * kW + x]; };
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) at(want, x, y) = static_cast<uint8_t>(std::max(100 - dark(x, y), 0) + mean);
    for (int y = 1; y + 1 < kH; ++y)
        for (int x = 1; x + 1 < kW; ++x)
            if (dark(x, y) == 120) at(want, x, y) = static_cast<uint8_t>((at(want, x - 1, y) + at(want, x + 1, y)) / 2);
    for (int y = 1; y + 1 < kH; ++y)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(at(out, x, y), at(want, x, y)) << x << ", " << y;
}

// ---- Locks ------------------------------------------------------------------------------------------

// Loading and re-mapping under the API lock while frames are subtracted and repaired under the
// data lock: no deadlock, no race.
TEST_F(DarkTest, LoadAndRemapBesideFrameReads) {
    const std::string path = Write("dark.bmp", DarkBmp(64, 48).Bytes());
    ASSERT_EQ(rig.cam.LoadBMPFromFile(path.c_str()), CCameraBase::kBmpLoaded);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            rig.cam.SubtractDark();
            rig.cam.CorrectHPCPixels(false);
        }
    });
    for (int i = 0; i < 60; ++i) {
        if (i % 3 == 0) rig.cam.SetDarkSubtract(false);
        EXPECT_EQ(rig.cam.LoadBMPFromFile(path.c_str()), CCameraBase::kBmpLoaded);
        rig.Region(i % 2 ? 32 : 64, i % 2 ? 24 : 48, i % 2 ? 2 : 1, kImg8Bit);
        rig.cam.AdjustDarkBuff();
    }
    stop = true;
    reader.join();
    // The frame loaded last is the one subtracted.
    ASSERT_EQ(rig.cam.LoadBMPFromFile(path.c_str()), CCameraBase::kBmpLoaded);
    rig.Region(64, 48, 1, kImg8Bit);
    rig.cam.AdjustDarkBuff();
    std::memset(rig.cam.pImgBuf.get(), 100, 64 * 48);
    rig.cam.SubtractDark();
    EXPECT_EQ(rig.cam.pImgBuf[1], 100 - DarkValue(1, 0) + rig.cam.iDarkMean);
    EXPECT_EQ(rig.cam.pImgBuf[64 + 2], 100 - DarkValue(2, 1) + rig.cam.iDarkMean);
}

}  // namespace
