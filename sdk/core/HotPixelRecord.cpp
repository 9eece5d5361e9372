#include "sdk/core/HotPixelRecord.h"

#include <algorithm>
#include <cstring>

namespace orq::hpc {

HeaderResult ParseHeader(const uint8_t *data, size_t size, uint32_t &length) {
    length = 0;
    if (!data || size < kHeaderBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) return HeaderResult::BadMagic;
    length = uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | uint32_t{data[7]};
    return length > kMaxRecordBytes ? HeaderResult::TooLong : HeaderResult::Ok;
}

uint32_t RecordBufferBytes(uint32_t length) {
    const uint64_t pages = (uint64_t{length} + kReadPageBytes - 1) / kReadPageBytes;
    return static_cast<uint32_t>(std::max<uint64_t>(pages, 1) * kReadPageBytes);
}

bool DecodePairs(const uint8_t *record, uint32_t length, uint8_t *bitmap, size_t bitmapBytes,
                 Overflow *overflow) {
    if (bitmap && bitmapBytes) std::memset(bitmap, 0, bitmapBytes);
    if (!record) return true;
    uint64_t base = 0;
    for (uint64_t off = kHeaderBytes; off + 2 <= length; off += 2) {
        const uint8_t a = record[off];
        const uint8_t b = record[off + 1];
        if (a == 0 && b == 0) {
            base += 256;
            continue;
        }
        const uint64_t at = base + 16u * (a % 16u) + a / 16u;
        if (!bitmap || at >= bitmapBytes) {
            if (overflow) *overflow = {static_cast<uint32_t>(base), a / 16u, a % 16u};
            return false;
        }
        bitmap[at] = b;
    }
    return true;
}

void ExpandBitmap(const uint8_t *bitmap, size_t bitmapBytes, uint8_t *map, size_t mapBytes) {
    if (!bitmap || !map) return;
    const size_t bytes = std::min(bitmapBytes, mapBytes / 8);
    // Nearly every byte of a record is zero: its eight flags are cleared in one store (the map
    // spans the whole sensor, and a byte at a time took seconds of a large sensor's init under a
    // sanitizer).
    for (size_t n = 0; n < bytes; ++n) {
        const uint8_t bits = bitmap[n];
        if (bits == 0) {
            constexpr uint64_t kNoFlags = 0;
            std::memcpy(map + 8 * n, &kNoFlags, sizeof kNoFlags);
            continue;
        }
        for (int j = 0; j < 8; ++j) map[8 * n + j] = (bits >> j) & 1u;
    }
}

}  // namespace orq::hpc
