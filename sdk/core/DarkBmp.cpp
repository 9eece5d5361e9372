/*
 * Loads an 8-bit BMP whose size equals the sensor's into a newly allocated pixel buffer.
 * ReadDarkFrame pulls both headers in sequence from a byte source, in memory or a stdio file, and
 * stops at the first mismatch with its own result code. Pixels are read last, after a seek to the
 * offset the header gives.
 */
#include "sdk/core/DarkBmp.h"

#include <algorithm>
#include <cstring>
#include <sys/types.h>

namespace orq::bmp {

namespace {

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t *p) {
    // Widened before the shift: a top byte of 0x80 or more would otherwise land in int's sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

size_t MemorySource::Read(void *dst, size_t bytes) {
    // Read and Seek both keep pos_ within size_, so the subtraction cannot wrap; at the end n is
    // 0.
    const size_t n = std::min(bytes, size_ - pos_);
    if (n) std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return n;
}

bool MemorySource::Seek(uint64_t offset) {
    if (offset > size_) return false;
    pos_ = static_cast<size_t>(offset);
    return true;
}

size_t FileSource::Read(void *dst, size_t bytes) { return std::fread(dst, 1, bytes, file_); }

bool FileSource::Seek(uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::optional<uint64_t> FileSource::Size() {
    const off_t here = ftello(file_);
    if (here < 0 || fseeko(file_, 0, SEEK_END) != 0) return std::nullopt;
    const off_t end = ftello(file_);
    // Go back before judging end, so the caller's next read continues where it was.
    if (fseeko(file_, here, SEEK_SET) != 0 || end < 0) return std::nullopt;
    return static_cast<uint64_t>(end);
}

Result ReadDarkFrame(ByteSource &src, int32_t sensorWidth, int32_t sensorHeight, Header &hdr,
                     std::unique_ptr<uint8_t[]> &pixels, std::FILE *trace) {
    // Any failure below leaves pixels null, though hdr may be partly filled.
    pixels.reset();
    uint8_t file[kFileHeaderBytes];
    uint8_t info[kInfoHeaderBytes];

    if (trace) std::fprintf(trace, "bmpheader size=%d\n", static_cast<int>(kFileHeaderBytes));
    if (src.Read(file, sizeof file) != sizeof file) return Result::ShortFileHeader;
    hdr.signature = Le16(file);
    hdr.dataOffset = Le32(file + 10);
    if (hdr.signature != kSignature) return Result::BadSignature;

    if (trace) std::fprintf(trace, "bmpinfo size=%d\n", static_cast<int>(kInfoHeaderBytes));
    if (src.Read(info, sizeof info) != sizeof info) return Result::ShortInfoHeader;
    hdr.width = static_cast<int32_t>(Le32(info + 4));
    // Signed, so a top-down bitmap's negative height fails the comparison below.
    hdr.height = static_cast<int32_t>(Le32(info + 8));
    hdr.bitCount = Le16(info + 14);

    if (sensorWidth <= 0 || hdr.width != sensorWidth) return Result::BadWidth;
    if (sensorHeight <= 0 || hdr.height != sensorHeight) return Result::BadHeight;
    if (hdr.bitCount != 8) return Result::BadDepth;

    // Both factors are the sensor's (positive, 32-bit): the product fits 64 bits.
    const uint64_t count = static_cast<uint64_t>(hdr.width) * static_cast<uint64_t>(hdr.height);
    const uint64_t end = uint64_t{hdr.dataOffset} + count;
    // 1920 x 1080 pixels at offset 1078 need 2074678 bytes. With the size unknown, only the short
    // read below catches a truncated source.
    if (std::optional<uint64_t> size = src.Size(); size && end > *size) return Result::BadPixelData;
    if (count > SIZE_MAX || !src.Seek(hdr.dataOffset)) return Result::BadPixelData;

    auto block = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(count));
    if (src.Read(block.get(), static_cast<size_t>(count)) != count) return Result::ShortPixelData;
    pixels = std::move(block);
    return Result::Loaded;
}

}  // namespace orq::bmp
