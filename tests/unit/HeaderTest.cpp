// The public records, the product-ID list, the camera check and the image-type mapping.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/ImageTypeMap.h"
#include "sdk/core/ProductIds.h"

namespace {

// The numbers fix the binary layout of the public records. Adding, moving or widening a field, or
// a change in padding, shifts a size or an offset, and the message names the row that moved. A new
// size here means callers built against the old header no longer agree with the library on the
// layout.
TEST(Header, RecordSizesAndOffsets) {
    struct Row {
        const char *what;
        size_t actual, expected;
    };
    const Row rows[] = {
        {"ORQCameraInfo", sizeof(ORQCameraInfo), 240},
        {"ORQCameraInfo.PixelSizeUm", offsetof(ORQCameraInfo, PixelSizeUm), 184},
        {"ORQCameraInfo.Reserved", offsetof(ORQCameraInfo, Reserved), 224},
        {"ORQControlCaps", sizeof(ORQControlCaps), 248},
        {"ORQControlCaps.Max", offsetof(ORQControlCaps, Max), 192},
        {"ORQDateTime", sizeof(ORQDateTime), 96},
        {"ORQGPSData", sizeof(ORQGPSData), 184},
        {"ORQGPSData.Text", offsetof(ORQGPSData, Text), 120},
        {"ORQUserID", sizeof(ORQUserID), 8},
        {"ORQSerialNumber", sizeof(ORQSerialNumber), 8},
        {"enum", sizeof(ORQErrorCode), 4},
    };
    for (const Row &r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;
}

TEST(ProductIDs, NullListAnswers140) { EXPECT_EQ(ORQGetProductIDs(nullptr), 140); }

TEST(ProductIDs, CopiesTheTableInOrderAndNothingMore) {
    // The vector has two slots more than the 140 the function reports, filled with a value that
    // the last two checks expect to find again. A copy that ran one or two entries too far would
    // overwrite them.
    constexpr int32_t kSentinel = 0x5A5A5A5A;
    std::vector<int32_t> ids(142, kSentinel);
    ASSERT_EQ(ORQGetProductIDs(ids.data()), 140);
    auto table = orq::ProductTable();
    ASSERT_EQ(table.size(), 140u);
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(ids[i], table[i].pid) << "entry " << i;
    EXPECT_EQ(ids[140], kSentinel);
    EXPECT_EQ(ids[141], kSentinel);
}

TEST(CameraCheck, OurVendorAndEveryListedProductIsACamera) {
    for (const auto &e : orq::ProductTable()) EXPECT_EQ(ORQCameraCheck(0x4F52, e.pid), 1) << std::hex << e.pid;
}

TEST(CameraCheck, OtherVendorOrUnlistedProductIsNot) {
    const int32_t listed = orq::ProductTable()[0].pid;
    struct Case {
        int32_t vendor, product;
    };
    // 0x14F52 and 0x10000 + listed match a good value in their low 16 bits, so a check that cut
    // its arguments to 16 bits would accept them. The -1 rows cover negative input.
    const Case cases[] = {
        {0x4F53, listed}, {0, listed}, {-1, listed}, {0x14F52, listed},  // other vendor
        {0x4F52, 0},      {0x4F52, -1}, {0x4F52, 0x10000 + listed},      // unlisted product
    };
    for (const Case &c : cases)
        EXPECT_EQ(ORQCameraCheck(c.vendor, c.product), 0) << std::hex << c.vendor << ":" << c.product;
}

TEST(ImageTypeMap, PublicToInternalAndBack) {
    struct Case {
        int32_t type;
        bool raw;
        int32_t imgType;
        int64_t bytes100x10;
    };
    // RAW8 and Y8 share imgType 0 and differ only in the raw flag, so the way back needs both
    // values. The last column is 100 x 10 = 1000 pixels times 1, 3, 2 and 1 bytes.
    const Case cases[] = {{RAW8, true, 0, 1000}, {RGB24, false, 1, 3000}, {RAW16, true, 4, 2000}, {Y8, false, 0, 1000}};
    for (const Case &c : cases) {
        orq::api::InternalImageType t{};
        ASSERT_TRUE(orq::api::ToInternalImageType(c.type, t)) << c.type;
        EXPECT_EQ(t.rawOutput, c.raw) << c.type;
        EXPECT_EQ(t.imgType, c.imgType) << c.type;
        EXPECT_EQ(orq::api::ImageByteSize(t, 100, 10), c.bytes100x10) << c.type;
        EXPECT_EQ(orq::api::ToPublicImageType(t.imgType, t.rawOutput), c.type) << c.type;
    }
}

TEST(ImageTypeMap, OutOfRangeAndUnknownTypes) {
    // The preset 7 shows that a refused type leaves the output as it was, so a caller must look at
    // the return value before using it.
    orq::api::InternalImageType t{true, 7, 9};
    for (int32_t bad : {-1, 4, 0x7FFFFFFF}) EXPECT_FALSE(orq::api::ToInternalImageType(bad, t)) << bad;
    EXPECT_EQ(t.imgType, 7);  // untouched
    EXPECT_EQ(orq::api::ToPublicImageType(3, true), Y8);
    EXPECT_EQ(orq::api::ToPublicImageType(2, false), Y8);
    // From here t describes three bytes per pixel: 65535 x 65535 x 3 is 12884508675, which a
    // 32-bit product would cut. A negative width gives size 0, not a negative size.
    orq::api::ToInternalImageType(RGB24, t);
    EXPECT_EQ(orq::api::ImageByteSize(t, 65535, 65535), int64_t{65535} * 65535 * 3);  // beyond 32 bits
    EXPECT_EQ(orq::api::ImageByteSize(t, -1, 10), 0);
}

}  // namespace
