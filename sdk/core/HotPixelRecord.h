// The hot-pixel record that each camera keeps in its SPI flash, and its decoding into a bitmap
// of one bit per sensor pixel (row-major, least significant bit first).
//
// The record: the magic "ORQD", the record length L (header included, big-endian, at most
// 0x30000), then byte pairs (a, b). The pair (0, 0) moves the block base on by 256 bytes; any
// other pair stores b into bitmap byte base + 16 * (a % 16) + a / 16. Bitmap bytes that no pair
// addresses are 0. Flash contents are outside input: a length or a pair that does not fit the
// sensor's bitmap refuses the record.
//
// Pure code without a camera, so the fuzz target can drive it from memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orq::hpc {

inline constexpr uint32_t kRecordAddress = 0x40000;  // flash byte address of the record
inline constexpr uint32_t kReadPageBytes = 2048;     // the record is read in pages of this size
inline constexpr uint32_t kRestGranule = 256;        // the last part is read in whole flash pages
inline constexpr uint32_t kHeaderBytes = 8;
inline constexpr uint32_t kMaxRecordBytes = 0x30000;
inline constexpr uint8_t kMagic[4] = {'O', 'R', 'Q', 'D'};

enum class HeaderResult { Ok, BadMagic, TooLong };

// Checks the magic and reads L from the first 8 bytes (size: how many bytes data holds).
HeaderResult ParseHeader(const uint8_t *data, size_t size, uint32_t &length);

// Bytes of whole read pages that cover a record of `length` bytes (at least one page).
uint32_t RecordBufferBytes(uint32_t length);

// Where a refused pair pointed: the block base and the pair's two nibbles.
struct Overflow {
    uint32_t block = 0;
    uint32_t x = 0;  // a / 16: the byte within the row of 16
    uint32_t y = 0;  // a % 16: the row of 16 bytes
};

// Clears bitmap (bitmapBytes long) and decodes the pairs of record[8 .. length) into it. A half
// pair at the end is ignored. False, with *overflow filled when given, as soon as a pair
// addresses a byte at or beyond bitmapBytes.
bool DecodePairs(const uint8_t *record, uint32_t length, uint8_t *bitmap, size_t bitmapBytes,
                 Overflow *overflow);

// map[8n + j] = bit j of bitmap[n], for every bitmap byte whose pixels lie inside map.
void ExpandBitmap(const uint8_t *bitmap, size_t bitmapBytes, uint8_t *map, size_t mapBytes);

}  // namespace orq::hpc
