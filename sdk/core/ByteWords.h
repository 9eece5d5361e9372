// Byte maps of a whole sensor (dark frames, hot-pixel maps) read eight bytes at a time: a frame
// of the largest sensors is tens of megabytes, read again at every start move or initialisation.
#pragma once

#include <cstdint>
#include <cstring>

namespace orq {

// Calls f(at, word, count) for the n bytes from `bytes` on, eight at a time (a last word of
// fewer): byte b of the word, its low byte first, is bytes[at + b], for b below count.
template <class F>
void ForEachWord(const uint8_t *bytes, int64_t n, F &&f) {
    int64_t at = 0;
    for (; at + 8 <= n; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        f(at, word, 8);
    }
    uint64_t last = 0;
    for (int64_t k = at; k < n; ++k) last |= uint64_t{bytes[k]} << (8 * (k - at));
    if (at < n) f(at, last, static_cast<int>(n - at));
}

// Byte b of a word read by ForEachWord.
inline uint8_t ByteOf(uint64_t word, int b) { return static_cast<uint8_t>(word >> (8 * b)); }

// Calls f(i, bytes[i]) for each byte of the n that is not zero, in order, skipping zero words.
template <class F>
void ForEachFlag(const uint8_t *bytes, int64_t n, F &&f) {
    ForEachWord(bytes, n, [&](int64_t at, uint64_t word, int count) {
        if (word == 0) return;
        for (int b = 0; b < count; ++b)
            if (const uint8_t v = ByteOf(word, b)) f(at + b, v);
    });
}

}  // namespace orq
