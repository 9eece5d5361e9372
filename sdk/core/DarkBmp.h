// Reading of dark-frame files: 8-bit BMP images of the full sensor, the first row in the file
// being sensor row 0, rows without padding, pixel data as one block at the offset the file
// header gives. The files come from users and other programs, so nothing in them is trusted:
// every header field, the pixel-data offset and the file size are checked before a byte of
// pixel data is read, and a file that ends early is refused, never read past.
//
// Pure code without a camera, so the fuzz target can drive it from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace orq::bmp {

inline constexpr uint32_t kFileHeaderBytes = 14;
inline constexpr uint32_t kInfoHeaderBytes = 40;
inline constexpr uint16_t kSignature = 0x4D42;  // "BM", little-endian

// Where the reader takes its bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `bytes` bytes at the current position; answers how many were read.
    virtual size_t Read(void *dst, size_t bytes) = 0;
    // Moves to a byte offset from the start; false when that is not possible.
    virtual bool Seek(uint64_t offset) = 0;
    // The total size, when the source knows it.
    virtual std::optional<uint64_t> Size() = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    size_t Read(void *dst, size_t bytes) override;
    bool Seek(uint64_t offset) override;
    std::optional<uint64_t> Size() override { return size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// An open file; the caller keeps and closes it.
class FileSource final : public ByteSource {
public:
    explicit FileSource(std::FILE *file) : file_(file) {}
    size_t Read(void *dst, size_t bytes) override;
    bool Seek(uint64_t offset) override;
    std::optional<uint64_t> Size() override;

private:
    std::FILE *file_;
};

// The header fields the reader uses.
struct Header {
    uint16_t signature = 0;
    uint32_t dataOffset = 0;
    int32_t width = 0;
    int32_t height = 0;  // positive: bottom-up in BMP terms, which is the only kind accepted
    uint16_t bitCount = 0;
};

enum class Result {
    Loaded,
    ShortFileHeader,  // fewer than 14 bytes
    BadSignature,     // not "BM"
    ShortInfoHeader,  // fewer than 40 more bytes
    BadWidth,         // width differs from the sensor's
    BadHeight,        // height differs from the sensor's (a top-down file too)
    BadDepth,         // not 8 bits per pixel
    BadPixelData,     // the pixel block lies (partly) outside the file
    ShortPixelData,   // the file ended while the pixels were read
};

// Reads a dark frame of sensorWidth x sensorHeight pixels. Loaded: pixels holds exactly
// width x height bytes, in a block of their own that nothing cleared before the read (a frame of
// the largest sensors is hundreds of megabytes); otherwise pixels is empty. hdr receives what was
// read of the headers. The sizes of the two headers are announced on `trace` before each is read
// (null: not at all).
Result ReadDarkFrame(ByteSource &src, int32_t sensorWidth, int32_t sensorHeight, Header &hdr,
                     std::unique_ptr<uint8_t[]> &pixels, std::FILE *trace = nullptr);

}  // namespace orq::bmp
