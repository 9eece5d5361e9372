// Hot-pixel records as a camera's flash may hold them: decoding never writes outside the
// sensor's bitmap, and the expansion of what it accepts stays inside the pixel map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sdk/core/HotPixelRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t length = 0;
    if (orq::hpc::ParseHeader(data, size, length) != orq::hpc::HeaderResult::Ok) return 0;
    // The camera reads whole pages; beyond the input they hold what the flash held, here zeros.
    std::vector<uint8_t> record(orq::hpc::RecordBufferBytes(length), 0);
    for (size_t i = 0; i < size && i < record.size(); ++i) record[i] = data[i];

    constexpr int kWidth = 64, kHeight = 48;
    std::vector<uint8_t> bitmap(kWidth * kHeight / 8);
    orq::hpc::Overflow where;
    if (!orq::hpc::DecodePairs(record.data(), length, bitmap.data(), bitmap.size(), &where)) {
        if (where.x > 15 || where.y > 15) std::abort();
        return 0;
    }
    std::vector<uint8_t> map(kWidth * kHeight);
    orq::hpc::ExpandBitmap(bitmap.data(), bitmap.size(), map.data(), map.size());
    for (uint8_t v : map)
        if (v > 1) std::abort();
    return 0;
}
