/*
 * Checks the image routines of ImageProc (debayering, binning, flipping, look-up tables,
 * white-balance block statistics) in two ways. Small fixtures pin down results worked out by hand,
 * and seeded random frames go both through ImageProc and through the slow, literal versions in
 * namespace ref, after which the two buffers must be equal. Those comparisons cover the whole
 * buffer, so samples that a routine has to leave alone are checked as well. Debayering writes to a
 * separate destination, while binning, flipping and look-ups work in place, so their tests copy
 * the input first. Pattern and white balance are state of an ImageProc object and must be set
 * before the call that uses them.
 */
#include "sdk/core/ImageProc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace orq {
namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// ---- Plain reference: the algorithms pixel by pixel, in the order they are stated ----------

namespace ref {

// Luma tables hold each weight scaled by 65536, so a sum of three entries shifted right by 16 is
// the luma. White-balance settings are relative to 50: with 100, sample 100 becomes 200 and sample
// 200 becomes 400, capped at 255.
struct Tables {
    int32_t lumaR[256], lumaG[256], lumaB[256];
    uint8_t red[256], blue[256];
    bool active = false;
    Tables(int wbRed = 50, int wbBlue = 50) {
        for (int i = 0; i < 256; ++i) {
            // Each product is truncated before the three are added. Adding first and truncating
            // once could give a different luma, so the reference has to keep this order to match
            // bit for bit.
            lumaR[i] = static_cast<int32_t>(i * 16842.752);
            lumaG[i] = static_cast<int32_t>(i * 33030.144);
            lumaB[i] = static_cast<int32_t>(i * 6422.528);
            red[i] = static_cast<uint8_t>(std::min(i * wbRed / 50, 255));
            blue[i] = static_cast<uint8_t>(std::min(i * wbBlue / 50, 255));
        }
        // At 50/50 both gain tables are the identity, so skipping them when inactive gives the
        // same pixels as applying them.
        active = !(wbRed == 50 && wbBlue == 50);
    }
};

// Colour codes of the 2 x 2 cell for each pattern, in the order top-left, top-right, bottom-left,
// bottom-right: 0 is red, 1 green, 2 blue. Pattern 0 therefore reads red, green, green, blue. Each
// row has one red, one blue and two greens on a diagonal, which the site lookup below relies on.
const int kCodes[4][4] = {{0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};

// Works cell by cell: it finds which site each of the four positions is, computes blue, green and
// red for all four, then writes them. The flip flags move no pixels. They say that src is already
// flipped, so only the mosaic is reinterpreted. The height must be at least 2, because the
// odd-height step at the end reads the row above the last one.
void ConvertBayer(const Tables &t, int pattern, const uint8_t *src, uint8_t *dst, int width, int height, int kind,
                  bool flipV, bool flipH) {
    // A vertical flip swaps the two rows of the cell, a horizontal one its columns, and both
    // together reverse the order. Pattern 0 {0, 1, 1, 2} flipped vertically becomes {1, 2, 0, 1},
    // which is the same mosaic as pattern 3.
    const int *p = kCodes[pattern];
    int q[4];
    if (flipV && flipH) {
        q[0] = p[3], q[1] = p[2], q[2] = p[1], q[3] = p[0];
    } else if (flipV) {
        q[0] = p[2], q[1] = p[3], q[2] = p[0], q[3] = p[1];
    } else if (flipH) {
        q[0] = p[1], q[1] = p[0], q[2] = p[3], q[3] = p[2];
    } else {
        std::copy(p, p + 4, q);
    }
    // Site of each cell position: 'R', 'B', 'r' (green in the red row), 'b' (green in the blue row).
    char site[4];
    // k ^ 1 is the other position in the same row of the cell, so a green whose neighbour is red
    // lies in the red row.
    for (int k = 0; k < 4; ++k)
        site[k] = q[k] == 0 ? 'R' : q[k] == 2 ? 'B' : (q[k ^ 1] == 0 ? 'r' : 'b');
    // Every site occurs exactly once in a cell, so the loop finds it and the final return is not
    // reached.
    auto posOf = [&](char s) {
        for (int k = 0; k < 4; ++k)
            if (site[k] == s) return k;
        return 0;
    };
    auto at = [&](int x, int y) -> int { return src[y * width + x]; };
    // Rounding down to even limits visits complete cells only. With an odd width the last column
    // gets no value here and keeps whatever dst held.
    for (int i = 0; i < 2 * (height / 2); i += 2) {
        for (int j = 0; j < 2 * (width / 2); j += 2) {
            // An interior cell has a neighbour on every side of all four pixels. With an odd
            // width, j never equals width - 2, so the last full cell counts as interior; that
            // stays in bounds because the extra column supplies its right-hand neighbours. Odd
            // heights work the same way with the extra row.
            const bool interior = i != 0 && j != 0 && j != width - 2 && i != height - 2;
            int cell[4][3];  // b, g, r per cell position
            for (int k = 0; k < 4; ++k) {
                const int x = j + (k & 1), y = i + (k >> 1);
                int b, g, r;
                if (interior) {
                    const int l = at(x - 1, y), rt = at(x + 1, y), u = at(x, y - 1), d = at(x, y + 1);
                    const int diag = at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1);
                    // In the red row the reds lie left and right of a green and the blues above
                    // and below it; in the blue row it is the other way round. At a red or blue
                    // site the four direct neighbours are green and the four diagonal ones have
                    // the opposite colour. The shifts truncate the averages.
                    switch (site[k]) {
                    case 'r': g = at(x, y), r = (l + rt) >> 1, b = (u + d) >> 1; break;
                    case 'b': g = at(x, y), b = (l + rt) >> 1, r = (u + d) >> 1; break;
                    case 'R': r = at(x, y), g = (l + rt + u + d) >> 2, b = diag >> 2; break;
                    default: b = at(x, y), g = (l + rt + u + d) >> 2, r = diag >> 2; break;
                    }
                    // Gains are applied after interpolation. Applying them to the samples first
                    // would change both rounding and capping, so the order matters for an exact
                    // match.
                    if (t.active) b = t.blue[b], r = t.red[r];
                } else {
                    // Border cells take nothing from outside themselves: all four pixels share the
                    // red and blue of the cell. A green site keeps its own sample, while red and
                    // blue sites take the truncated mean of the two greens.
                    auto sample = [&](char s) {
                        const int k2 = posOf(s);
                        return at(j + (k2 & 1), i + (k2 >> 1));
                    };
                    r = t.red[sample('R')];
                    b = t.blue[sample('B')];
                    g = (site[k] == 'r' || site[k] == 'b') ? at(x, y) : (sample('r') + sample('b')) >> 1;
                }
                cell[k][0] = b, cell[k][1] = g, cell[k][2] = r;
            }
            for (int k = 0; k < 4; ++k) {
                const int x = j + (k & 1), y = i + (k >> 1);
                if (kind == ImageProc::kRGB24) {
                    // Three-byte pixels are stored blue, green, red, the order in which cell holds
                    // them.
                    for (int c = 0; c < 3; ++c) dst[(y * width + x) * 3 + c] = static_cast<uint8_t>(cell[k][c]);
                } else {
                    dst[y * width + x] = static_cast<uint8_t>(
                        (t.lumaR[cell[k][2]] + t.lumaG[cell[k][1]] + t.lumaB[cell[k][0]]) >> 16);
                }
            }
        }
    }
    // The leftover last row has no complete cell, so it becomes a copy of the output row above,
    // including the last column that an odd width leaves unwritten.
    if (height % 2 == 1) {
        const int bpp = kind == ImageProc::kRGB24 ? 3 : 1;
        std::copy_n(dst + (height - 2) * width * bpp, width * bpp, dst + (height - 1) * width * bpp);
    }
}

// Bins n x n blocks in place; width and height are the output size and buf holds width * n by
// height * n samples. 8-bit results are sums capped at 255, so four samples of 100 give 255;
// 16-bit results are truncated means, so four of 1000 give 1000. Scanning forwards is what makes
// the in-place write work: an output index is never beyond the first sample of its block, so no
// unread input is overwritten.
template <class T>
void BinMono(T *buf, int width, int height, int n) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint32_t sum = 0;
            for (int m = 0; m < n; ++m)
                for (int k = 0; k < n; ++k) sum += buf[(y * n + m) * width * n + x * n + k];
            buf[y * width + x] = sizeof(T) == 1 ? std::min<uint32_t>(sum, 255) : std::min<uint32_t>(sum / (n * n), 65535);
        }
}

// Bins samples of one colour, taken two apart in both directions so that the output keeps the
// mosaic. As in BinMono, the size is that of the output and the work is done in place, from the
// front. Outputs outside the last cell row and column use displaced windows and the rest
// block-local ones, each with its own rounding.
template <class T>
void BinBayer(T *buf, int width, int height, int n) {
    const long total = static_cast<long>(width) * n * height * n;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int r = y % 2, s = x % 2;
            // Leaves out the last cell in each direction: a height of 8 gives rows 0 to 5, a
            // height of 5 rows 0 to 3, and a height of 1 or 2 none.
            const bool main = y < 2 * ((height - 1) / 2) && x < 2 * ((width - 1) / 2);
            long y0 = 2L * n * (y / 2) + r, x0 = 2L * n * (x / 2) + s;
            // Moves the window of an odd row or column on by an even distance, which keeps its
            // colour. For n = 3 and x = 1 the start goes from 1 to 3, so columns 3, 5 and 7 are
            // read, centred on 5.
            if (main) y0 += 2 * (r * n / 2), x0 += 2 * (s * n / 2);
            uint32_t sum = 0, count = 0;
            for (int m = 0; m < n; ++m)
                for (int k = 0; k < n; ++k) {
                    const long idx = (y0 + 2 * m) * width * n + x0 + 2 * k;
                    // Edge windows can reach past the end of the input, and those samples are left
                    // out, with count holding how many remain. The limit is on the linear index
                    // and not on the row. The first sample of a window is always inside, so count
                    // is at least 1.
                    if (main || idx < total) sum += buf[idx], ++count;
                }
            uint32_t v;
            // In 8 bits the edge mean is truncated before it is scaled back up to a sum. Four
            // samples adding up to 5 give 5 in a main window, but 5 / 4 = 1, times 4 = 4, at the
            // edge.
            if (main)
                v = sizeof(T) == 1 ? sum : sum / (n * n);
            else
                v = sizeof(T) == 1 ? (sum / count) * n * n : sum / count;
            buf[y * width + x] = static_cast<T>(std::min<uint32_t>(v, sizeof(T) == 1 ? 255 : 65535));
        }
}

// Writes to a second buffer, so no source sample is lost before it is read and no middle row or
// column needs special care.
template <class T>
std::vector<T> Flip(const std::vector<T> &in, int width, int height, bool flipV, bool flipH) {
    std::vector<T> out(in.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[(flipV ? height - 1 - y : y) * width + (flipH ? width - 1 - x : x)] = in[y * width + x];
    return out;
}

}  // namespace ref

// The fixed seed makes a failing case repeatable. Values are drawn as unsigned and then narrowed,
// because the standard does not allow uint8_t as the type of uniform_int_distribution; maxValue
// must fit in T.
template <class T>
std::vector<T> Random(size_t n, uint32_t seed, unsigned maxValue) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<unsigned> dist(0, maxValue);
    std::vector<T> v(n);
    for (auto &e : v) e = static_cast<T>(dist(gen));
    return v;
}

// ---- Tables -------------------------------------------------------------------------------

TEST(ImageProcTables, LumaAndWhiteBalance) {
    ImageProc ip;
    EXPECT_EQ(ip.LumaR(255), 4294901);  // trunc(255 * 16842.752)
    EXPECT_EQ(ip.LumaG(100), 3303014);
    EXPECT_EQ(ip.LumaB(1), 6422);
    // The truncated entries add up to 4294901 + 8422686 + 1637744 = 14355331, which is 219 after
    // the shift.
    EXPECT_EQ((ip.LumaR(255) + ip.LumaG(255) + ip.LumaB(255)) >> 16, 219);  // white without offset

    uint8_t red[256], blue[256];
    ip.SetWBTables(50, 50);
    EXPECT_FALSE(ip.WBActive());
    ip.GetWBTables(red, blue);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(red[i] == i && blue[i] == i) << i;

    // Expected entries: 200 * 100 / 50 = 400 is capped at 255, and 3 * 25 / 50 = 1.5 is truncated
    // to 1.
    ip.SetWBTables(100, 25);
    EXPECT_TRUE(ip.WBActive());
    ip.GetWBTables(red, blue);
    EXPECT_EQ(red[200], 255);
    EXPECT_EQ(red[100], 200);
    EXPECT_EQ(blue[200], 100);
    EXPECT_EQ(blue[3], 1);

    // Initialising again has to bring the white balance back to neutral after gains were set.
    ip.InitTables();
    EXPECT_FALSE(ip.WBActive());
}

// ---- Debayer ------------------------------------------------------------------------------

// Values of the four sites in the fixtures below.
constexpr uint8_t kR = 200, kGr = 100, kGb = 60, kB = 20;

// A 4 x 4 frame (all border cells) whose cell reads `cell` in the order top-left, top-right,
// bottom-left, bottom-right: R, B, r (green in the red row), b (green in the blue row).
Bytes TileFrame(const char *cell, int width, int height) {
    Bytes f(width * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const char s = cell[(x & 1) + 2 * (y & 1)];
            // All four sites have different values, the two greens included, so mistaking one
            // green for the other shows up in the result.
            f[y * width + x] = s == 'R' ? kR : s == 'B' ? kB : s == 'r' ? kGr : kGb;
        }
    return f;
}

struct PatternCase {
    int pattern;
    bool flipV, flipH;
    const char *seen;  // the mosaic of the flipped frame
};

// GoogleTest finds this overload through the namespace of the parameter type and uses it to
// describe the case in messages, so it has to stay in the same namespace as PatternCase.
void PrintTo(const PatternCase &c, std::ostream *os) {
    *os << "pattern " << c.pattern << " V" << c.flipV << " H" << c.flipH;
}

class DebayerPattern : public ::testing::TestWithParam<PatternCase> {};

// The frame is laid out as the already flipped mosaic, and ImageProc gets the unflipped pattern
// number plus the flip flags. The colours come out right only if it permutes the cell in the same
// way.
TEST_P(DebayerPattern, BorderCellsUseTheFlippedMosaic) {
    const PatternCase &c = GetParam();
    ImageProc ip;
    ip.SetBayerPattern(c.pattern);
    // In a 4 x 4 frame every cell touches a border, so no interpolation between cells takes part.
    const Bytes src = TileFrame(c.seen, 4, 4);
    Bytes rgb(4 * 4 * 3), y8(4 * 4);
    ip.ConvertBayer(src.data(), rgb.data(), 4, 4, ImageProc::kRGB24, c.flipV, c.flipH);
    ip.ConvertBayer(src.data(), y8.data(), 4, 4, ImageProc::kY8, c.flipV, c.flipH);
    for (int p = 0; p < 16; ++p) {
        const char s = c.seen[(p & 1) + 2 * ((p / 4) & 1)];
        // Every pixel of a border cell: red and blue of the cell; greens their own, the
        // average of both greens at the red and blue sites.
        const int g = s == 'r' ? kGr : s == 'b' ? kGb : (kGr + kGb) / 2;
        EXPECT_EQ(rgb[p * 3 + 0], kB) << p;
        EXPECT_EQ(rgb[p * 3 + 1], g) << p;
        EXPECT_EQ(rgb[p * 3 + 2], kR) << p;
        EXPECT_EQ(y8[p], (ip.LumaR(kR) + ip.LumaG(g) + ip.LumaB(kB)) >> 16) << p;
    }
}

// Each mosaic appears four times, once for each pattern, since flips turn the patterns into one
// another: pattern 0 flipped vertically looks like 3, horizontally like 2, and both ways like 1.
INSTANTIATE_TEST_SUITE_P(AllPatternsAndFlips, DebayerPattern,
                         ::testing::Values(PatternCase{0, false, false, "RrbB"}, PatternCase{0, true, false, "bBRr"},
                                           PatternCase{0, false, true, "rRBb"}, PatternCase{0, true, true, "BbrR"},
                                           PatternCase{1, false, false, "BbrR"}, PatternCase{1, true, false, "rRBb"},
                                           PatternCase{1, false, true, "bBRr"}, PatternCase{1, true, true, "RrbB"},
                                           PatternCase{2, false, false, "rRBb"}, PatternCase{2, true, false, "BbrR"},
                                           PatternCase{2, false, true, "RrbB"}, PatternCase{2, true, true, "bBRr"},
                                           PatternCase{3, false, false, "bBRr"}, PatternCase{3, true, false, "RrbB"},
                                           PatternCase{3, false, true, "BbrR"}, PatternCase{3, true, true, "rRBb"}));

// A 6 x 6 RGGB frame with an interior cell at (2, 2); sums worked out by hand below.
const Bytes kFrame6 = {
    10, 20, 30, 40, 50, 60,  //
    15, 25, 35, 45, 55, 65,  //
    12, 80, 14, 90, 16, 70,  //
    33, 44, 55, 66, 77, 88,  //
    5,  6,  7,  8,  9,  11,  //
    1,  2,  3,  4,  5,  6,   //
};

TEST(Debayer, InteriorCellIsBilinear) {
    ImageProc ip;
    Bytes rgb(6 * 6 * 3), y8(6 * 6);
    ip.ConvertBayer(kFrame6.data(), rgb.data(), 6, 6, ImageProc::kRGB24, false, false);
    ip.ConvertBayer(kFrame6.data(), y8.data(), 6, 6, ImageProc::kY8, false, false);
    // Returns the three stored bytes in memory order, so the expected triples read blue, green,
    // red.
    auto bgr = [&](int x, int y) {
        const uint8_t *p = &rgb[(y * 6 + x) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    // R (2,2): green (80+90+35+55)/4 = 65, blue (25+45+44+66)/4 = 45.
    EXPECT_EQ(bgr(2, 2), (std::vector<int>{45, 65, 14}));
    // Gr (3,2): red (14+16)/2 = 15, blue (45+66)/2 = 55.
    EXPECT_EQ(bgr(3, 2), (std::vector<int>{55, 90, 15}));
    // Gb (2,3): blue (44+66)/2 = 55, red (14+7)/2 = 10.
    EXPECT_EQ(bgr(2, 3), (std::vector<int>{55, 55, 10}));
    // B (3,3): green (55+77+90+8)/4 = 57, red (14+16+7+9)/4 = 11.
    EXPECT_EQ(bgr(3, 3), (std::vector<int>{66, 57, 11}));
    // Border cell (0,0): R 10, Gr 20, Gb 15, B 25.
    EXPECT_EQ(bgr(0, 0), (std::vector<int>{25, 17, 10}));
    // The green pixels keep their own 20 and 15, while the red and blue pixels of the cell get (20
    // + 15) / 2 = 17.
    EXPECT_EQ(bgr(1, 0), (std::vector<int>{25, 20, 10}));
    EXPECT_EQ(bgr(0, 1), (std::vector<int>{25, 15, 10}));
    EXPECT_EQ(bgr(1, 1), (std::vector<int>{25, 17, 10}));
    // 14 * 0.257 + 65 * 0.504 + 45 * 0.098 = 40.77
    EXPECT_EQ(y8[2 * 6 + 2], 40);
}

TEST(Debayer, PrimaryColoursAndWhiteBalance) {
    // Red samples 200, greens 100, blues 0.
    const Bytes src = TileFrame("RrbB", 6, 6);
    Bytes flat(src.size());
    // Gives both greens the same value and sets blue to 0, so interpolation inside the frame
    // yields exactly the flat colours.
    for (size_t i = 0; i < src.size(); ++i) flat[i] = src[i] == kR ? 200 : src[i] == kB ? 0 : 100;
    ImageProc ip;
    Bytes rgb(6 * 6 * 3), y8(6 * 6);
    ip.ConvertBayer(flat.data(), rgb.data(), 6, 6, ImageProc::kRGB24, false, false);
    ip.ConvertBayer(flat.data(), y8.data(), 6, 6, ImageProc::kY8, false, false);
    // Pixel (2, 2) is a red site in the one interior cell of a 6 x 6 frame.
    const size_t red = 2 * 6 + 2;
    EXPECT_EQ(rgb[red * 3 + 0], 0);
    EXPECT_EQ(rgb[red * 3 + 1], 100);
    EXPECT_EQ(rgb[red * 3 + 2], 200);
    EXPECT_EQ(y8[red], 101);  // (16842.752 * 200 + 33030.144 * 100) / 65536

    // Red doubled (capped), blue halved: on interior and border cells alike.
    for (auto &v : flat) v = v == 0 ? 80 : v;
    // Blue was raised from 0 to 80 above because halving 0 would show nothing. Now 80 becomes 40
    // and 200 becomes 400, capped at 255. Index 0 stands for the border cells, which take a
    // separate path in the reference.
    ip.SetWBTables(100, 25);
    ip.ConvertBayer(flat.data(), rgb.data(), 6, 6, ImageProc::kRGB24, false, false);
    for (size_t p : {red, size_t{0}}) {
        EXPECT_EQ(rgb[p * 3 + 0], 40) << p;
        EXPECT_EQ(rgb[p * 3 + 2], 255) << p;
    }
}

TEST(Debayer, OddHeightRepeatsTheRowAboveAndOddWidthLeavesTheLastColumn) {
    ImageProc ip;
    const int w = 7, h = 5;
    const Bytes src = Random<uint8_t>(w * h, 3, 255);
    // The fill value makes unwritten bytes visible: the last column must still hold it in every
    // row but the last.
    Bytes rgb(w * h * 3, 0xEE);
    ip.ConvertBayer(src.data(), rgb.data(), w, h, ImageProc::kRGB24, false, false);
    for (int y = 0; y < h - 1; ++y) EXPECT_EQ(rgb[(y * w + w - 1) * 3], 0xEE) << y;
    // Compares the full row, so the unwritten last pixel has to be repeated as well.
    EXPECT_TRUE(std::equal(rgb.begin() + (h - 2) * w * 3, rgb.begin() + (h - 1) * w * 3, rgb.begin() + (h - 1) * w * 3));
}

TEST(Debayer, NothingHappensWithoutAFrame) {
    ImageProc ip;
    Bytes dst(16 * 3, 0xEE);
    ip.ConvertBayer(nullptr, dst.data(), 4, 4, ImageProc::kRGB24, false, false);
    const Bytes one(3, 9);
    // A height of 1 has no complete cell, and repeating the row above would read before the start
    // of dst, so the call has to leave dst alone.
    ip.ConvertBayer(one.data(), dst.data(), 3, 1, ImageProc::kRGB24, false, false);  // no cell, no row above
    EXPECT_EQ(dst, Bytes(16 * 3, 0xEE));
}

// Runs every pattern, flip and output kind with neutral and with active gains. The sizes go from a
// single border cell (2 x 2) to frames with both dimensions odd.
TEST(Debayer, MatchesTheReferenceOnRandomFrames) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{2, 2}, {4, 4}, {6, 4}, {8, 6}, {5, 7}, {33, 17}, {64, 48}};
    const std::pair<int, int> wbs[] = {{50, 50}, {73, 31}};
    uint32_t seed = 1;
    for (const Size s : sizes)
        for (int pattern = 0; pattern < 4; ++pattern)
            for (int flips = 0; flips < 4; ++flips)
                for (const auto &[wbR, wbB] : wbs)
                    for (int kind : {ImageProc::kY8, ImageProc::kRGB24}) {
                        const Bytes src = Random<uint8_t>(s.w * s.h, ++seed, 255);
                        const size_t outBytes = static_cast<size_t>(s.w) * s.h * (kind == ImageProc::kRGB24 ? 3 : 1);
                        // Both outputs start from the same random bytes, so a stray write into the
                        // odd last column makes them differ.
                        const Bytes fill = Random<uint8_t>(outBytes, ~seed, 255);
                        Bytes got = fill, want = fill;
                        // A new object for each case keeps the pattern and gains of the previous
                        // one from leaking in.
                        ImageProc ip;
                        ip.SetBayerPattern(pattern);
                        ip.SetWBTables(wbR, wbB);
                        // Bit 1 of flips stands for the vertical flip and bit 0 for the horizontal
                        // one.
                        ip.ConvertBayer(src.data(), got.data(), s.w, s.h, kind, flips & 2, flips & 1);
                        ref::ConvertBayer(ref::Tables(wbR, wbB), pattern, src.data(), want.data(), s.w, s.h, kind,
                                          flips & 2, flips & 1);
                        ASSERT_EQ(got, want) << s.w << "x" << s.h << " pattern " << pattern << " flips " << flips
                                             << " wb " << wbR << "/" << wbB << " kind " << kind;
                    }
}

// ---- Binning ------------------------------------------------------------------------------

struct BinCase {
    const char *name;
    bool bayer, is16;
    int width, height, bin;  // output size
    // in holds width * bin by height * bin samples, row by row; out holds width * height.
    std::vector<unsigned> in, out;
};

void PrintTo(const BinCase &c, std::ostream *os) { *os << c.name; }

class BinFixture : public ::testing::TestWithParam<BinCase> {};

TEST_P(BinFixture, HandComputed) {
    const BinCase &c = GetParam();
    ImageProc ip;
    // Both buffers are filled, but only the one chosen by is16 is examined. Values above 255 wrap
    // in b8, which does no harm because they occur in 16-bit cases.
    Bytes b8(c.in.begin(), c.in.end());
    Words b16(c.in.begin(), c.in.end());
    if (c.bayer)
        ip.BinBayerImage(b8.data(), b16.data(), c.width, c.height, c.bin, c.is16);
    else
        ip.BinImage(b8.data(), b16.data(), c.width, c.height, c.bin, c.is16);
    std::vector<unsigned> got;
    // The result is packed at the front of the input buffer, so only its first width * height
    // samples are read back.
    for (int i = 0; i < c.width * c.height; ++i) got.push_back(c.is16 ? b16[i] : b8[i]);
    EXPECT_EQ(got, c.out);
}

// Input of w x h samples valued 'scale' x row + column.
std::vector<unsigned> Ramp(int w, int h, unsigned scale) {
    // The ramp is linear, so the mean of an evenly spaced window equals the ramp at the window
    // centre. That lets a result show which samples were used.
    std::vector<unsigned> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v.push_back(scale * y + x);
    return v;
}

// Expected Bayer bin of a 4 x 4 output from a ramp: output (x, y) is the ramp at the mean row and
// column of its window, times `factor` (the block size for 8-bit sums). Outputs with x and y
// below 2 take the displaced windows (means `main`); all others the block-local ones (`local`).
std::vector<unsigned> RampBinned(const std::vector<unsigned> &main, const std::vector<unsigned> &local,
                                 unsigned scale, unsigned factor, unsigned cap) {
    std::vector<unsigned> v;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // For a 4 x 4 output only the first cell is displaced. An output that reaches the edge
            // on one axis uses block-local means on both, so (1, 3) takes its column from local
            // too.
            const auto &m = (x < 2 && y < 2) ? main : local;
            v.push_back(std::min((scale * m[y] + m[x]) * factor, cap));
        }
    return v;
}

// 8-bit bin-2 Bayer frame of ones with a 2 at (5, 5): the main window of output (1, 1) adds
// (3..5, 3..5), the edge window of output (3, 3) averages (5..7, 5..7) and scales by 4.
std::vector<unsigned> OnesWithTwo() {
    std::vector<unsigned> v(64, 1);
    v[5 * 8 + 5] = 2;
    return v;
}

// Example for Mono8Bin2: the first block is 1 + 2 + 5 + 6 = 14, the second 3 + 4 + 7 + 8 = 22, and
// the lower ones pass the cap. For Bayer16Bin2, output (1, 1) is centred on row 4 and column 4,
// giving 8 * 4 + 4 = 36; Bayer8Bin2 multiplies this by 4 to get 144. The lambda at the end names
// each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BinFixture,
    ::testing::Values(
        BinCase{"Mono8Bin2", false, false, 2, 2, 2,
                {1, 2, 3, 4, 5, 6, 7, 8, 90, 91, 92, 93, 94, 95, 96, 97},
                {14, 22, 255, 255}},
        BinCase{"Mono8FourHundreds", false, false, 1, 1, 2, {100, 100, 100, 100}, {255}},
        BinCase{"Mono16FourThousands", false, true, 1, 1, 2, {1000, 1000, 1000, 1000}, {1000}},
        BinCase{"Mono16Bin2Truncates", false, true, 2, 1, 2, {1000, 1001, 2000, 2003, 1000, 1001, 2000, 2000},
                {1000, 2000}},
        // 0+1+2+6+7+8+12+13+14 = 63; 3+4+5+9+10+11+15+16+17 = 90.
        BinCase{"Mono8Bin3", false, false, 2, 1, 3, Ramp(6, 3, 6), {63, 90}},
        // Means of 16 consecutive blocks of the ramp 4y + x: 4 * 1.5 + 1.5 = 7.5 and 4 * 5.5 + 1.5.
        BinCase{"Mono16Bin4", false, true, 1, 2, 4, Ramp(4, 8, 4), {7, 23}},
        BinCase{"Mono8Bin4Caps", false, false, 1, 2, 4, Ramp(4, 8, 4), {120, 255}},
        BinCase{"Mono16Bin3", false, true, 2, 1, 3, Ramp(6, 3, 6), {7, 10}},
        // Window means along one axis, n samples two apart: main windows start at 2n[v/2] (even
        // v) and 2n[v/2] + 2[n/2] + 1 (odd v), block-local ones at 2n[v/2] + (v mod 2).
        BinCase{"Bayer16Bin2", true, true, 4, 4, 2, Ramp(8, 8, 8), RampBinned({1, 4}, {1, 2, 5, 6}, 8, 1, 65535)},
        BinCase{"Bayer16Bin3", true, true, 4, 4, 3, Ramp(12, 12, 12),
                RampBinned({2, 5}, {2, 3, 8, 9}, 12, 1, 65535)},
        BinCase{"Bayer16Bin4", true, true, 4, 4, 4, Ramp(16, 16, 16),
                RampBinned({3, 8}, {3, 4, 11, 12}, 16, 1, 65535)},
        BinCase{"Bayer8Bin2", true, false, 4, 4, 2, Ramp(8, 8, 8), RampBinned({1, 4}, {1, 2, 5, 6}, 8, 4, 255)},
        // 9 x (12 x 2 + 2) = 234 at the origin; every other sum passes the cap.
        BinCase{"Bayer8Bin3", true, false, 4, 4, 3, Ramp(12, 12, 12), RampBinned({2, 5}, {2, 3, 8, 9}, 12, 9, 255)},
        BinCase{"Bayer8Bin4", true, false, 4, 4, 4, Ramp(16, 16, 16),
                RampBinned({3, 8}, {3, 4, 11, 12}, 16, 16, 255)},
        BinCase{"Bayer8EdgeScalesTheMean", true, false, 4, 4, 2, OnesWithTwo(),
                {4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Bin, DisplacedAndBlockLocalWindowsOfAnEightByEightBayerBin) {
    // Output 8 x 8 of a 16 x 16 input valued 16 x row + column: each output is the ramp at the
    // centre of its window, so the value tells where the window was.
    ImageProc ip;
    Words buf(16 * 16);
    for (int i = 0; i < 256; ++i) buf[i] = static_cast<uint16_t>(i);
    // With is16 set, the 8-bit buffer is not needed and may be null.
    ip.BinBayerImage(nullptr, buf.data(), 8, 8, 2, true);
    // For v = 3 the displaced window takes samples 7 and 9, centred on 8, and the block-local one
    // 5 and 7, centred on 6. Even positions have the same window in both cases.
    auto centre = [](int v, bool displaced) { return 4 * (v / 2) + ((v & 1) ? (displaced ? 4 : 2) : 1); };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool main = y < 6 && x < 6;
            EXPECT_EQ(buf[y * 8 + x], 16 * centre(y, main) + centre(x, main)) << x << "," << y;
        }
}

// A bin of 1 must change nothing, and neither must a null pointer in the buffer that is16 selects,
// even when the other buffer is valid.
TEST(Bin, NothingHappensForNullBuffersOrBinOne) {
    ImageProc ip;
    Bytes b8 = {1, 2, 3, 4};
    Words b16 = {1, 2, 3, 4};
    ip.BinImage(b8.data(), b16.data(), 1, 1, 1, false);
    ip.BinBayerImage(b8.data(), b16.data(), 1, 1, 1, true);
    ip.BinImage(nullptr, b16.data(), 1, 1, 2, false);
    ip.BinBayerImage(b8.data(), nullptr, 1, 1, 2, true);
    EXPECT_EQ(b8, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(b16, (Words{1, 2, 3, 4}));
}

// Compares one sample type with the reference for bins 2 to 5. The 1 x 1 and 2 x 2 outputs consist
// of edge windows alone in the Bayer case, and the odd sizes end in half a cell.
template <class T>
void CompareBinning(bool bayer, unsigned maxValue) {
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 2}, {3, 5}, {4, 4}, {7, 6}, {9, 9}, {31, 12}};
    uint32_t seed = 100;
    for (const auto &[w, h] : sizes)
        for (int n = 2; n <= 5; ++n) {
            const std::vector<T> in = Random<T>(static_cast<size_t>(w) * n * h * n, ++seed, maxValue);
            std::vector<T> got = in, want = in;
            ImageProc ip;
            // Only the pointer matching T is set. The casts change nothing at run time, but both
            // lines must compile for either T.
            uint8_t *b8 = sizeof(T) == 1 ? reinterpret_cast<uint8_t *>(got.data()) : nullptr;
            uint16_t *b16 = sizeof(T) == 2 ? reinterpret_cast<uint16_t *>(got.data()) : nullptr;
            if (bayer) {
                ip.BinBayerImage(b8, b16, w, h, n, sizeof(T) == 2);
                ref::BinBayer(want.data(), w, h, n);
            } else {
                ip.BinImage(b8, b16, w, h, n, sizeof(T) == 2);
                ref::BinMono(want.data(), w, h, n);
            }
            // Includes the samples behind the packed output, which the reference leaves as they
            // were.
            ASSERT_EQ(got, want) << w << "x" << h << " bin " << n;
        }
}

TEST(Bin, MatchesTheReferenceOnRandomFrames) {
    // Full-range 8-bit samples often reach the cap, which would hide a wrong sum; hence the second
    // run with values up to 20.
    CompareBinning<uint8_t>(false, 255);
    CompareBinning<uint8_t>(false, 20);  // sums below the cap
    CompareBinning<uint16_t>(false, 65535);
    CompareBinning<uint8_t>(true, 255);
    CompareBinning<uint8_t>(true, 20);
    CompareBinning<uint16_t>(true, 65535);
}

// ---- Flip ---------------------------------------------------------------------------------

TEST(Flip, HandFixtures) {
    // Six distinct values make every wrong move visible. The 8-bit data goes through FlipImage8
    // directly and the 16-bit data through FlipImage with its is16 flag set.
    const Bytes in = {1, 2, 3, 4, 5, 6};  // 3 x 2
    struct Case {
        bool v, h;
        Bytes out;
    };
    const Case cases[] = {{false, false, {1, 2, 3, 4, 5, 6}},
                          {true, false, {4, 5, 6, 1, 2, 3}},
                          {false, true, {3, 2, 1, 6, 5, 4}},
                          {true, true, {6, 5, 4, 3, 2, 1}}};
    for (const Case &c : cases) {
        Bytes b = in;
        ImageProc::FlipImage8(b.data(), 3, 2, c.v, c.h);
        EXPECT_EQ(b, c.out) << c.v << c.h;
        Words w(in.begin(), in.end());
        ImageProc::FlipImage(w.data(), 3, 2, true, c.v, c.h);
        EXPECT_EQ(w, Words(c.out.begin(), c.out.end())) << c.v << c.h;
    }
    Bytes odd = {1, 2, 3, 4, 5};  // 1 x 5: the middle row stays
    ImageProc::FlipImage8(odd.data(), 1, 5, true, false);
    EXPECT_EQ(odd, (Bytes{5, 4, 3, 2, 1}));
}

// Here the entry points are the other way round from the fixtures: FlipImage with is16 off for 8
// bits, and FlipImage16 directly. Bit 1 of f is the vertical flip, bit 0 the horizontal one.
TEST(Flip, MatchesTheReferenceOnRandomFrames) {
    const std::pair<int, int> sizes[] = {{1, 1}, {5, 3}, {64, 7}, {67, 33}};
    for (const auto &[w, h] : sizes)
        for (int f = 0; f < 4; ++f) {
            const Bytes in8 = Random<uint8_t>(w * h, w + f, 255);
            const Words in16 = Random<uint16_t>(w * h, h + f, 65535);
            Bytes b8 = in8;
            Words b16 = in16;
            ImageProc::FlipImage(b8.data(), w, h, false, f & 2, f & 1);
            ImageProc::FlipImage16(b16.data(), w, h, f & 2, f & 1);
            EXPECT_EQ(b8, ref::Flip(in8, w, h, f & 2, f & 1)) << w << "x" << h << " " << f;
            EXPECT_EQ(b16, ref::Flip(in16, w, h, f & 2, f & 1)) << w << "x" << h << " " << f;
        }
}

// ---- Look-up tables -----------------------------------------------------------------------

TEST(LookUp, EverySampleGoesThroughTheTable) {
    uint8_t lut8[256];
    for (int i = 0; i < 256; ++i) lut8[i] = static_cast<uint8_t>(255 - i);
    Bytes b8 = {0, 1, 128, 255, 7};
    ImageProc::ApplyLUT8(b8.data(), lut8, 2, 2);  // the fifth sample lies outside 2 x 2
    EXPECT_EQ(b8, (Bytes{255, 254, 127, 0, 7}));

    std::vector<uint16_t> lut16(65536);
    // The largest entry is 65535 / 2 + 1 = 32768, so nothing wraps in 16 bits.
    for (int i = 0; i < 65536; ++i) lut16[i] = static_cast<uint16_t>(i / 2 + 1);
    Words b16 = {0, 1000, 65535};
    ImageProc::ApplyLUT16(b16.data(), lut16.data(), 3, 1);
    EXPECT_EQ(b16, (Words{1, 501, 32768}));
    // Null buffers have nothing to compare; these calls only have to return.
    ImageProc::ApplyLUT16(nullptr, lut16.data(), 3, 1);
    ImageProc::ApplyLUT8(nullptr, lut8, 3, 1);
}

TEST(LookUp, LargeEightBitFramesMatchThePlainLoop) {
    // Past the size where byte pairs are looked up together; an odd count leaves one sample.
    const unsigned w = 641, h = 409;
    // Stops the test if the threshold is ever raised above this frame size, since it would then no
    // longer reach the pair look-up. 641 x 409 is 262169 samples, an odd number.
    ASSERT_GE(size_t{w} * h, ImageProc::kPairLutMinSamples);
    const Bytes lut = Random<uint8_t>(256, 7, 255);
    // One sample more than the frame acts as a guard: it must keep its value, which a pair look-up
    // running over the end would change.
    const Bytes in = Random<uint8_t>(size_t{w} * h + 1, 8, 255);
    Bytes got = in, want = in;
    ImageProc::ApplyLUT8(got.data(), lut.data(), w, h);
    for (size_t i = 0; i < size_t{w} * h; ++i) want[i] = lut[want[i]];
    EXPECT_EQ(got, want);
}

// ---- White-balance block statistics ---------------------------------------------------------

struct StatsCase {
    const char *name;
    int pattern;
    bool is16;
    int x0, y0;
    // Both arrays are in the order red, green, blue.
    int mean[3], dev[3];
};

void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }

class BlockStats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(BlockStats, OfAnRGGBFrame) {
    // Red 200, greens 100, blue 0 on an RGGB frame of 64 x 64.
    const StatsCase &c = GetParam();
    const int w = 64;
    const Bytes tile = TileFrame("RrbB", w, w);
    Words frame16(tile.size());
    Bytes frame8(tile.size());
    for (size_t i = 0; i < tile.size(); ++i) {
        frame8[i] = tile[i] == kR ? 200 : tile[i] == kB ? 0 : 100;
        // The value sits in the high byte over a constant low byte. A hundred reds of 51327 add up
        // to 5132700, which is 20049 after the shift by 8, and 20049 / 101 = 198, the same as in 8
        // bits.
        frame16[i] = static_cast<uint16_t>(frame8[i] << 8 | 0x7F);
    }
    ImageProc ip;
    ip.SetBayerPattern(c.pattern);
    int mean[3], dev[3];
    const void *src = c.is16 ? static_cast<const void *>(frame16.data()) : frame8.data();
    // The block is 40 x 30 in a frame 64 wide, so it fits even from origin (3, 5). The deviations
    // are passed before the means; both are int arrays, so swapping them would still compile.
    ip.GetWBBlockStats(src, c.x0, c.y0, 40, 30, w, dev, mean, c.is16);
    EXPECT_EQ(std::vector<int>(mean, mean + 3), std::vector<int>(c.mean, c.mean + 3));
    EXPECT_EQ(std::vector<int>(dev, dev + 3), std::vector<int>(c.dev, c.dev + 3));
}

// Red: 100 samples of 200, mean 20000 / 101 = 198, detail 2 x 100 x 10 / 101 = 19. Green: 200
// of 100, mean 99, detail 200 x 10 / 201 = 9. The colour follows the absolute position, so an odd
// block origin changes nothing; a BGGR pattern swaps red and blue.
INSTANTIATE_TEST_SUITE_P(
    Frames, BlockStats,
    ::testing::Values(StatsCase{"Rggb8", 0, false, 0, 0, {198, 99, 0}, {19, 9, 0}},
                      StatsCase{"Rggb8OddOrigin", 0, false, 3, 5, {198, 99, 0}, {19, 9, 0}},
                      StatsCase{"Bggr8", 1, false, 0, 0, {0, 99, 198}, {0, 9, 19}},
                      // 16-bit: sums of the full samples shifted by 8, deviations of the high bytes.
                      StatsCase{"Rggb16", 0, true, 0, 0, {198, 99, 0}, {19, 9, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// All sites hold the same value, so the pattern has no influence. The divisor is one more than the
// sample count, which is why the mean is 79 and not 80.
TEST(BlockStatsUniform, FrameOfEighty) {
    ImageProc ip;
    const Bytes frame(50 * 50, 80);
    int mean[3], dev[3];
    ip.GetWBBlockStats(frame.data(), 0, 0, 50, 50, 50, dev, mean, false);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(mean[c], 79) << c;  // 8000 / 101 and 16000 / 201
        EXPECT_EQ(dev[c], 9) << c;    // 100 x 10 / 101 and 200 x 10 / 201
    }
}

TEST(BlockStatsGrid, SamplesTruncatedTenthsOfTheBlock) {
    // A 25 x 25 block samples columns and rows 0,2,5,7,10,12,15,17,20,22 and the one after each;
    // only those samples carry a value, so the grid decides the means.
    const int w = 25;
    Bytes frame(w * w, 0);
    // Position t is t * 25 / 10, truncated: t = 3 gives 7 and t = 9 gives 22.
    const int grid[] = {0, 2, 5, 7, 10, 12, 15, 17, 20, 22};
    for (int gy : grid)
        for (int gx : grid)
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l) frame[(gy + k) * w + gx + l] = 101;
    ImageProc ip;
    int mean[3], dev[3];
    ip.GetWBBlockStats(frame.data(), 0, 0, w, w, w, dev, mean, false);
    // The value 101 makes the check sharp: a single red sample read off the grid would lower the
    // sum to 9999 and the mean to 99.
    EXPECT_EQ(mean[0], 100);  // 10100 / 101
    EXPECT_EQ(mean[1], 100);  // 20200 / 201
    EXPECT_EQ(mean[2], 100);
    EXPECT_EQ(dev[1], 9);
}

}  // namespace
}  // namespace orq
