// The plug-in's region, copy, exposure and guide-pulse computations.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "ORQCamera.h"
#include "plugin/x2/X2Frame.h"

using namespace orq::x2;

namespace {

// Without hardware binning the table wants width x bin to be a multiple of 8 and height x bin to
// be even. With it, the binned size itself has to meet those steps. So 1095 rows at bin 2 give 547
// in software, as 547 x 2 = 1094 is even, but 546 in hardware.
TEST(X2Frame, FullFrameFollowsBinAndHardwareBin) {
    struct Case {
        int w, h, bin;
        bool hw;
        int fullW, fullH;
    } cases[] = {
        {1937, 1095, 1, false, 1936, 1094},
        {1937, 1095, 2, false, 968, 547},   // 968 x 2 = 1936; 547 x 2 is even
        {1937, 1095, 3, false, 640, 364},   // 645 down to 640: 640 x 3 is a multiple of 8
        {1937, 1095, 2, true, 968, 546},
        {1937, 1095, 3, true, 640, 364},
        {7, 1, 1, false, 0, 0},             // nothing fits
        {1936, 1096, 0, false, 1936, 1096}, // bin 0 counts as 1
        {1936, 1096, -4, true, 1936, 1096},
        {-8, -2, 1, true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bin " << c.bin << " hw " << c.hw);
        const FrameSize f = FullFrameForBin(c.w, c.h, c.bin, c.hw);
        EXPECT_EQ(f.width, c.fullW);
        EXPECT_EQ(f.height, c.fullH);
    }
}

// The start takes part in the size: a width at a column that is no multiple of 4 gets 4 or 8 more,
// and a height at an odd row gets 2 more. Small or negative requests come out at 128 before that
// addition, so 100 at column 10 gives 132 and 100 at row 5 gives 130.
TEST(X2Frame, SubframeSizesAreAlignedForTheCamera) {
    struct Case {
        // Wider than int, so that a request past INT_MAX can be passed in. The last row expects
        // INT_MAX back, which shows that the result is held to the int range and not to the full
        // size.
        int64_t size;
        int start, bin;
        bool hw;
        // The full width or height at this bin. It matters when rounding up would pass it: 200 at
        // column 10 becomes 204, the next multiple of 8 is 208, and with a full width of 206 the
        // result stays 204.
        int full;
        bool width;
        int expected;
    } cases[] = {
        {200, 10, 1, false, 1936, true, 208},   // +4 for the start, then to a multiple of 8
        {200, 10, 1, false, 206, true, 204},    // no aligned value below the full width
        {200, 10, 1, true, 1936, true, 208},    // rounded up (200) plus 8
        {200, 12, 1, true, 1936, true, 200},
        {201, 12, 1, true, 1936, true, 208},
        {100, 12, 1, false, 1936, true, 128},
        {100, 10, 1, false, 1936, true, 132},
        {-50, 10, 1, true, 1936, true, 132},
        {130, 0, 3, false, 1936, true, 136},    // 136 x 3 = 408, a multiple of 8
        {100, 4, 1, false, 1094, false, 128},
        {100, 5, 1, false, 1094, false, 130},
        {201, 4, 1, true, 1094, false, 202},
        {201, 5, 1, true, 1094, false, 204},
        {201, 5, 2, false, 1094, false, 203},   // 203 x 2 is even already
        {int64_t{INT_MAX} + 10, 1, 1, true, 1936, true, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.width ? "width " : "height ") << c.size << " at " << c.start);
        // Both functions take the same arguments, so one table serves them and the width flag
        // picks the function.
        const int got = c.width ? AlignSubframeWidth(c.size, c.start, c.bin, c.hw, c.full)
                                : AlignSubframeHeight(c.size, c.start, c.bin, c.hw, c.full);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(X2Frame, FrameBytesByImageType) {
    EXPECT_EQ(FrameBytes(100, 50, RAW8), 5000);
    EXPECT_EQ(FrameBytes(100, 50, Y8), 5000);
    EXPECT_EQ(FrameBytes(100, 50, RAW16), 10000);
    // A type without a sample size here gives 0 bytes, as does a negative dimension, so a caller
    // has to take 0 as no usable frame.
    EXPECT_EQ(FrameBytes(100, 50, RGB24), 0);
    EXPECT_EQ(FrameBytes(-100, 50, RAW8), 0);
    // 65536 x 65536 x 2 = 2^33 does not fit 32 bits; the product has to be formed in 64 bits.
    EXPECT_EQ(FrameBytes(65536, 65536, RAW16), int64_t{1} << 33);
}

// A frame of width x height samples at (x0, y0) whose samples tell their own position.
struct CopyFixture {
    CopyRequest request;
    std::vector<unsigned char> frame;
    std::vector<unsigned char> host;

    // Sets the frame's side of the request only. The host's side comes with each Run, so one
    // fixture can be run against several host rectangles.
    CopyFixture(int x0, int y0, int w, int h, int type) {
        request.startX = x0;
        request.startY = y0;
        request.frameWidth = w;
        request.frameHeight = h;
        request.imageType = type;
        const int bytes = type == RAW16 ? 2 : 1;
        frame.resize(static_cast<size_t>(w) * h * bytes);
        // 7 shares no factor with 256, so the values repeat only after 256 bytes. In the 16 x 8
        // frames used here each byte is therefore different, and a copy off by a row or a column
        // shows up.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 7 + 3);
        request.frameBytes = static_cast<int64_t>(frame.size());
    }
    // Plans the copy and carries it out only when the plan is accepted. It leaves frameBytes
    // alone, so a test may change that field before the call.
    CopyCheck Run(int left, int top, int hostW, int hostH, int rowBytes) {
        request.left = left;
        request.top = top;
        request.hostWidth = hostW;
        request.hostHeight = hostH;
        request.hostRowBytes = rowBytes;
        CopyPlan plan;
        const CopyCheck check = PlanCopy(request, plan);
        if (check == CopyCheck::Copy) {
            // Allocated only after the check, because refused cases pass negative row lengths or
            // heights of INT_MAX, which would ask for enormous buffers here. The 0xEE filler marks
            // bytes the copy did not write.
            host.assign(static_cast<size_t>(hostH) * static_cast<size_t>(rowBytes), 0xEE);
            // The two strides have different units: the frame's is its width in samples, the
            // host's is in bytes.
            CopyRows(plan, frame.data(), request.frameWidth, host.data(), rowBytes);
        }
        // Kept whatever the result, but its offsets and sizes are worth reading only after Copy.
        lastPlan = plan;
        return check;
    }
    CopyPlan lastPlan;
};

TEST(X2Frame, CopyTakesTheHostsRectangleIntoItsFirstRowsAndColumns) {
    // The frame covers sensor columns 10 to 25 and rows 20 to 27. A host rectangle at (12, 23)
    // thus starts at offset 12 - 10 = 2 and 23 - 20 = 3, and 2 + 14 columns end exactly at the
    // frame's width of 16.
    CopyFixture f(10, 20, 16, 8, RAW8);
    // Host rectangle starting 2 columns and 3 rows into the frame, up to its right edge.
    ASSERT_EQ(f.Run(12, 23, 14, 4, 20), CopyCheck::Copy);
    EXPECT_EQ(f.lastPlan.ox, 2);
    EXPECT_EQ(f.lastPlan.oy, 3);
    EXPECT_EQ(f.lastPlan.cw, 14);
    EXPECT_EQ(f.lastPlan.ch, 4);
    // Host rows are 20 bytes apart and frame rows 16, so host row i, column j must equal frame
    // sample (3 + i) x 16 + 2 + j.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 14; ++j)
            EXPECT_EQ(f.host[static_cast<size_t>(i * 20 + j)], f.frame[static_cast<size_t>((3 + i) * 16 + 2 + j)]);
    EXPECT_EQ(f.host[14], 0xEE) << "the row's bytes past the rectangle stay untouched";
}

// A frame that holds only part of the host's rectangle, or none of it, is not copied: the host
// would get an image with pixels never written.
TEST(X2Frame, CopyRefusesARectangleReachingPastTheFrame) {
    CopyFixture f(10, 20, 16, 8, RAW8);
    // In order: one column too far right (12 + 15 = 27, past 26), one row too low (23 + 6 = 29,
    // past 28), one column too far left, one row too high, over the top left corner, and wholly
    // outside.
    const struct {
        int left, top, width, height;
    } cases[] = {{12, 23, 15, 4}, {12, 23, 14, 6}, {9, 20, 4, 4}, {10, 19, 4, 4}, {5, 18, 10, 4}, {40, 20, 4, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.left << "," << c.top);
        // 32 bytes hold the widest case, 15 samples, even at two bytes each, so the row length
        // cannot be the cause of a refusal.
        EXPECT_EQ(f.Run(c.left, c.top, c.width, c.height, 32), CopyCheck::Uncovered);
    }
}

// A camera model for the cover search: the start moved down onto its grid and kept on the sensor,
// the size moved down onto its grid, or refused when off it.
struct GridCamera {
    int64_t maxWidth = 1936, maxHeight = 1088;
    int64_t startGridX = 1, startGridY = 1, sizeGridX = 1, sizeGridY = 1;
    bool offGridRefused = false;
    Rect region{0, 0, 1936, 1088};
    RegionGrid grid{8, 2, 1};  // the plug-in's grid at bin 1
    // Counts accepted and refused asks alike, so the tests can bound the length of a search.
    int asks = 0;

    bool Take(const Rect &ask) {
        ++asks;
        // Tested before the region is touched: a refused ask must leave the old region in force.
        if (offGridRefused && (ask.width % sizeGridX != 0 || ask.height % sizeGridY != 0)) return false;
        region.width = ask.width - ask.width % sizeGridX;
        region.height = ask.height - ask.height % sizeGridY;
        // Uses the width just set, so the size has to be settled before the start. On a start grid
        // of 16, a left of 810 moves down to 800; the minimum then pulls the start back if the
        // region would pass the right edge.
        region.left = std::min(ask.left - ask.left % startGridX, maxWidth - region.width);
        region.top = std::min(ask.top - ask.top % startGridY, maxHeight - region.height);
        return true;
    }
    // Runs the search as the plug-in does; true when the region came to hold the rectangle.
    bool Cover(const Rect &want) {
        CoverSearch search(want, maxWidth, maxHeight, grid);
        bool refused = false;
        // The region is tested before each ask, so one that already serves costs none. The search
        // sees what the camera made of the last ask, not what was asked for.
        while (!search.Serves(region)) {
            Rect ask;
            if (!search.Next(region, refused, ask)) return false;
            // After a refusal the region is unchanged, so this flag is what tells the search that
            // its ask failed.
            refused = !Take(ask);
        }
        return true;
    }
};

TEST(X2Frame, CoverSearchFindsARegionOnTheCamerasGrid) {
    const struct {
        const char *name;
        int64_t startGrid, sizeGrid;
        bool refused;
    } grids[] = {{"fine", 1, 1, false},   {"start 16", 16, 1, false}, {"size 24", 1, 24, false},
                 {"both 16", 16, 16, false}, {"size 16 refused off it", 4, 16, true}, {"size 8 refused", 16, 8, true}};
    // Several of these touch the sensor's limits: {1935, 1087, 1, 1} is its last pixel, and 1700 +
    // 236 = 1936 with 892 + 196 = 1088 ends in the same corner. There a start moved down onto its
    // grid needs a larger size to reach the edge again.
    const Rect rects[] = {{810, 185, 159, 188}, {0, 0, 1900, 1000}, {1935, 1087, 1, 1},
                          {1, 1, 1, 1},         {1700, 892, 236, 196}, {13, 992, 1900, 96}};
    for (const auto &g : grids) {
        for (const Rect &want : rects) {
            SCOPED_TRACE(::testing::Message() << g.name << ": " << want.width << "x" << want.height << " at "
                                              << want.left << "," << want.top);
            GridCamera cam;
            cam.startGridX = cam.startGridY = g.startGrid;
            cam.sizeGridX = cam.sizeGridY = g.sizeGrid;
            cam.offGridRefused = g.refused;
            cam.region = {0, 0, 256, 128};
            ASSERT_TRUE(cam.Cover(want));
            EXPECT_LE(cam.asks, 32);
            EXPECT_LE(cam.region.left + cam.region.width, cam.maxWidth);
            EXPECT_LE(cam.region.top + cam.region.height, cam.maxHeight);
        }
    }
}

// The rows a region holds reach one past the host's rectangle on each side, where the full frame
// has them.
TEST(X2Frame, ReadRectReachesARowPastTheHostsWhereTheFrameHasOne) {
    const struct {
        Rect host;
        Rect read;
    } cases[] = {{{10, 5, 100, 50}, {10, 4, 100, 52}},    {{10, 0, 100, 50}, {10, 0, 100, 51}},
                 {{10, 5, 100, 995}, {10, 4, 100, 996}},  {{10, 5, 100, 994}, {10, 4, 100, 996}},
                 {{0, 0, 1920, 1000}, {0, 0, 1920, 1000}}, {{0, 999, 8, 1}, {0, 998, 8, 2}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.host.width << "x" << c.host.height << " at " << c.host.left << ","
                                          << c.host.top);
        // 1000 is the full frame's height. Rows 5 to 54 become 4 to 55, hence 52 rows; a rectangle
        // at row 0 gains only the row below, and one ending at row 999 only the row above. Columns
        // stay as they are.
        EXPECT_EQ(ReadRect(c.host, 1000), c.read);
    }
}

// Two ways to fail: the first camera accepts asks but ends up with an empty width, the second
// refuses them. In both the search itself has to give up, since the loop in Cover has no limit of
// its own.
TEST(X2Frame, CoverSearchEndsWhereNoRegionHoldsTheRectangle) {
    GridCamera cam;
    cam.sizeGridX = 4096;  // every width comes out 0
    cam.region = {0, 0, 0, 0};
    EXPECT_FALSE(cam.Cover({10, 10, 100, 100}));
    EXPECT_LE(cam.asks, 32);

    GridCamera refusing;
    refusing.sizeGridX = 5000;  // refuses every size
    refusing.offGridRefused = true;
    refusing.region = {0, 0, 256, 128};
    EXPECT_FALSE(refusing.Cover({10, 10, 300, 100}));
    EXPECT_LE(refusing.asks, 32);
    EXPECT_EQ(refusing.region, (Rect{0, 0, 256, 128})) << "a refused ask changes nothing";
}

TEST(X2Frame, HostFrameIsTheFullFrameOfEachBin) {
    const struct {
        int maxWidth, maxHeight, binX, binY;
        bool hardwareBin;
        FrameSize size;
    } cases[] = {
        {3096, 2080, 3, 3, false, {1032, 692}},  // 2080 / 3 = 693 rows, 2079 of the sensor: odd
        {2608, 1984, 3, 3, false, {864, 660}},   // 869 columns would be 2607 of the sensor
        {1937, 1095, 1, 1, false, {1936, 1094}},
        {1936, 1096, 2, 4, false, {968, 274}},
        {1944, 1096, 2, 2, false, {972, 548}},
        {1944, 1096, 2, 2, true, {968, 548}},    // 972 only without hardware binning
        {3096, 2080, 4, 4, false, {774, 520}},
        {3096, 2080, 4, 4, true, {768, 520}},
        {8288, 5644, 4, 4, false, {2072, 1410}}, // 1411 only without hardware binning
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.maxWidth << "x" << c.maxHeight << " bin " << c.binX
                                          << (c.hardwareBin ? ", hardware bin" : ""));
        // Each axis follows its own bin: 1936 x 1096 at bins 2 and 4 gives 968 x 274. For the
        // width, 774 x 4 = 3096 is a multiple of 8 and stands in software, while hardware binning
        // needs 774 itself aligned and gets 768.
        const FrameSize s = HostFrameForBins(c.maxWidth, c.maxHeight, c.binX, c.binY, c.hardwareBin);
        EXPECT_EQ(s.width, c.size.width);
        EXPECT_EQ(s.height, c.size.height);
    }
}

TEST(X2Frame, EightBitSamplesWidenUnshiftedIntoSixteenBitRows) {
    CopyFixture f(0, 0, 4, 2, RAW8);
    f.frame[1] = 200;
    // Four samples in a row of 8 bytes leave two bytes for each, which selects widening.
    ASSERT_EQ(f.Run(0, 0, 4, 2, 8), CopyCheck::Copy);
    EXPECT_EQ(f.lastPlan.mode, CopyMode::Widen);
    uint16_t word = 0;
    // The host buffer is bytes, so the word is copied out rather than read through a cast pointer.
    // An unshifted 200 stays 200; shifted to the high byte it would read 51200.
    std::memcpy(&word, &f.host[2], 2);
    EXPECT_EQ(word, 200);
    // Second row, fourth sample: 8 bytes for the row above plus 3 x 2, which is frame sample 4 + 3
    // = 7.
    std::memcpy(&word, &f.host[8 + 6], 2);
    EXPECT_EQ(word, f.frame[7]);

    CopyFixture w(0, 0, 4, 2, RAW16);
    ASSERT_EQ(w.Run(0, 0, 4, 2, 8), CopyCheck::Copy);
    EXPECT_EQ(w.lastPlan.mode, CopyMode::Words);
    EXPECT_EQ(std::memcmp(w.host.data(), w.frame.data(), 16), 0);
}

// The last row also fixes the order of the checks: its row length of 16 is far too short for its
// width, yet the answer is Uncovered, so coverage is judged before row length. Its left + width
// passes INT_MAX and must be added in a wider type.
TEST(X2Frame, CopyChecksTheHostGeometry) {
    struct Case {
        const char *name;
        int type, left, top, hostW, hostH, rowBytes;
        CopyCheck check;
    } cases[] = {
        {"width 0", RAW8, 0, 0, 0, 8, 16, CopyCheck::Nothing},
        {"negative width", RAW8, 0, 0, -5, 8, 16, CopyCheck::Nothing},
        {"height 0", RAW8, 0, 0, 16, 0, 16, CopyCheck::Nothing},
        {"no overlap", RAW8, 100, 0, 16, 8, 16, CopyCheck::Uncovered},
        {"row length 0", RAW8, 0, 0, 16, 8, 0, CopyCheck::BadHostRows},
        {"negative row length", RAW8, 0, 0, 16, 8, -32, CopyCheck::BadHostRows},
        {"row shorter than 8-bit samples", RAW8, 0, 0, 16, 8, 15, CopyCheck::BadHostRows},
        {"16-bit row holding 8-bit samples", RAW16, 0, 0, 16, 8, 16, CopyCheck::BadHostRows},
        {"widened row exactly long enough", RAW8, 0, 0, 16, 8, 32, CopyCheck::Copy},
        {"16-bit row exactly long enough", RAW16, 0, 0, 16, 8, 32, CopyCheck::Copy},
        {"offsets near the int limits", RAW8, INT_MAX - 2, INT_MAX - 2, INT_MAX, INT_MAX, 16, CopyCheck::Uncovered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CopyFixture f(0, 0, 16, 8, c.type);
        EXPECT_EQ(f.Run(c.left, c.top, c.hostW, c.hostH, c.rowBytes), c.check);
    }
}

TEST(X2Frame, CopyRefusesAFrameSmallerThanItsRegion) {
    CopyFixture f(0, 0, 16, 8, RAW16);
    // One byte short of the 256 that 16 x 8 samples of two bytes need; the rectangle and row
    // length are valid, so only the frame's size can refuse it.
    f.request.frameBytes = 16 * 8 * 2 - 1;
    EXPECT_EQ(f.Run(0, 0, 16, 8, 32), CopyCheck::FrameTooSmall);
}

TEST(X2Frame, ExposureAndWaitConversions) {
    EXPECT_EQ(ExposureMicroseconds(0.5), 500000);
    EXPECT_EQ(ExposureMicroseconds(0.0005), 500);
    EXPECT_EQ(ExposureMicroseconds(2147.483647), 2147483647);
    // Times too long for 32 bits are held to the maximum; negative times and NaN become 0.
    EXPECT_EQ(ExposureMicroseconds(1e6), INT32_MAX);
    EXPECT_EQ(ExposureMicroseconds(-1.0), 0);
    EXPECT_EQ(ExposureMicroseconds(std::nan("")), 0);
    EXPECT_EQ(TruncateToInt(-12.9), -12);
    EXPECT_EQ(TruncateToInt(-1e30), INT_MIN);
    // Below 1000 ms the wait is twice the exposure plus 500: 2 x 400 + 500 = 1300. From 1000 ms on
    // it is the exposure plus 2000, so it steps from 2498 to 3000 there.
    EXPECT_EQ(VideoWaitMs(400), 1300);
    EXPECT_EQ(VideoWaitMs(999), 2498);
    EXPECT_EQ(VideoWaitMs(1000), 3000);
    EXPECT_EQ(VideoWaitMs(2500), 4500);
    EXPECT_EQ(VideoWaitMs(INT_MAX), INT_MAX);
}

// The wait for a video frame holds the frame under way and its read-out at the bandwidth in force,
// a video start where one is made, and never less than the exposure's least wait.
TEST(X2Frame, VideoWaitHoldsTheFramesReadoutAndTheVideoStart) {
    // 1280 x 960 at 2 bytes, 40 % of 20 MB/s: 308 ms; on a USB 3 link at 100 %: 41 ms.
    const VideoFrameTiming usb2{.exposureMs = 5, .width = 1280, .height = 960, .bin = 1, .bandwidthPercent = 40};
    // 1280 x 960 x 2 = 2457600 bytes at 8000000 bytes a second take 307.2 ms, rounded up.
    EXPECT_EQ(VideoReadoutMs(usb2), 308);
    VideoFrameTiming t = usb2;
    t.usb3Link = true;
    t.bandwidthPercent = 100;
    EXPECT_EQ(VideoReadoutMs(t), 41);
    t = usb2;
    t.width = 640;
    t.height = 480;
    t.bin = 2;  // the sensor window is the region times the bin
    EXPECT_EQ(VideoReadoutMs(t), 308);
    for (const int outside : {0, 1, 39, 101}) {
        t = usb2;
        t.bandwidthPercent = outside;
        EXPECT_EQ(VideoReadoutMs(t), 308) << outside << " counts as the slowest";
    }
    t = usb2;
    t.width = t.height = t.bin = INT_MAX;  // held to a window of 2^20 a side
    // 2^20 x 2^20 samples of two bytes are 2^41 bytes. Adding 7999999 before dividing by 8000000
    // rounds up to whole milliseconds.
    const int64_t huge = ((int64_t{1} << 41) * 1000 + 7999999) / 8000000;
    EXPECT_EQ(VideoReadoutMs(t), huge);
    EXPECT_EQ(VideoFrameWaitMs(t), 5 + 2 * huge + 500);
    t.videoStart = true;
    t.exposureMs = INT_MAX;
    EXPECT_EQ(VideoFrameWaitMs(t), INT_MAX);
    // Exposure, two read-outs and 500 ms of margin: 1121 ms, above the 510 ms that VideoWaitMs(5)
    // gives. A video start adds two more read-outs and 1000 ms.
    EXPECT_EQ(VideoFrameWaitMs(usb2), 5 + 2 * 308 + 500);
    t = usb2;
    t.videoStart = true;
    EXPECT_EQ(VideoFrameWaitMs(t), 5 + 4 * 308 + 500 + 1000);
    t = usb2;
    t.exposureMs = 50;
    t.previousExposureMs = 1000;  // the frame under way still exposes for 1 s
    // The longer of the two exposures counts, not their sum.
    EXPECT_EQ(VideoFrameWaitMs(t), 1000 + 2 * 308 + 500);
    t = usb2;
    t.width = t.height = 128;
    t.usb3Link = true;
    t.exposureMs = 400;
    // At this size the read-out takes a few milliseconds, so the sum stays near 900 and the least
    // wait of 1300 ms applies.
    EXPECT_EQ(VideoFrameWaitMs(t), VideoWaitMs(400));
    EXPECT_EQ(SaneBin(0), 1);
    EXPECT_EQ(SaneBin(-3), 1);
    EXPECT_EQ(SaneBin(4), 4);
}

TEST(X2Frame, RelayTimesAreBounded) {
    EXPECT_EQ(SaneRelayTime(-1), 0);
    EXPECT_EQ(SaneRelayTime(INT_MIN), 0);
    EXPECT_EQ(SaneRelayTime(250), 250);
    // One past the limit is held to the limit, not refused.
    EXPECT_EQ(SaneRelayTime(kMaxRelayHundredths + 1), kMaxRelayHundredths);
    EXPECT_EQ(SaneRelayTime(INT_MAX), kMaxRelayHundredths);
}

// Times go in as hundredths of a second and waits come out in milliseconds, hence 20 becomes 200.
// With X at 50 and Y at 20, the Y relays go off in the first phase and the X relays in the second,
// whose wait is the full 500 and not the 300 left over. When one axis has no time, a single phase
// switches all four directions off.
TEST(X2Frame, PulsePlanSwitchesTheShorterAxisOffFirst) {
    using Dirs = std::vector<int>;
    struct Phase {
        uint32_t wait;
        Dirs dirs;
    };
    struct Case {
        const char *name;
        int xp, xm, yp, ym;
        std::vector<Phase> phases;
    } cases[] = {
        {"X longer", 50, 0, 0, 20, {{200, {GuideYMinus, GuideYPlus}}, {500, {GuideXPlus, GuideXMinus}}}},
        {"Y longer", 10, 0, 40, 0, {{100, {GuideXPlus, GuideXMinus}}, {400, {GuideYMinus, GuideYPlus}}}},
        {"equal", 30, 10, 20, 0, {{400, {GuideXPlus, GuideXMinus, GuideYMinus, GuideYPlus}}}},
        {"no X", 0, 0, 7, 0, {{70, {GuideXPlus, GuideXMinus, GuideYMinus, GuideYPlus}}}},
        {"no Y", 0, 9, 0, 0, {{90, {GuideXPlus, GuideXMinus, GuideYMinus, GuideYPlus}}}},
        {"all zero", 0, 0, 0, 0, {{0, {GuideXPlus, GuideXMinus, GuideYMinus, GuideYPlus}}}},
        {"longest", kMaxRelayHundredths, 0, 0, 0, {{0, {GuideXPlus, GuideXMinus, GuideYMinus, GuideYPlus}}}},
    };
    // Fills in the wait of the "longest" row by its index, so a row added above it means changing
    // the 6.
    cases[6].phases[0].wait = kMaxRelayHundredths * 10;  // dy = 0: waits the X time
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RelayPlan plan = PlanRelayPulse(c.xp, c.xm, c.yp, c.ym);
        // Must stop the test on a mismatch, as the loop below indexes the expected phases by the
        // plan's count.
        ASSERT_EQ(plan.phases, static_cast<int>(c.phases.size()));
        for (int p = 0; p < plan.phases; ++p) {
            const RelayPhase &got = plan.phase[static_cast<size_t>(p)];
            EXPECT_EQ(got.waitMs, c.phases[static_cast<size_t>(p)].wait);
            // Only the first count entries belong to the phase. The comparison includes their
            // order, so the sequence within an axis is fixed as well.
            EXPECT_EQ(Dirs(got.directions.begin(), got.directions.begin() + got.count),
                      c.phases[static_cast<size_t>(p)].dirs);
        }
    }
}

}  // namespace
