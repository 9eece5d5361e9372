/*
 * Stretches the time limits of test waits by a build factor times an environment factor; WaitUntil
 * applies this itself, so callers pass it unscaled limits.
 */
#include "TestTime.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orq::test {

namespace {

// ThreadSanitizer runs code five to fifteen times slower, AddressSanitizer about twice; a
// deadline keeps a margin above both.
#if defined(__SANITIZE_THREAD__)
constexpr double kBuildScale = 6.0;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kBuildScale = 3.0;
#else
constexpr double kBuildScale = 1.0;
#endif

double EnvironmentScale() {
    const char *text = std::getenv("ORQ_TEST_TIME_SCALE");
    if (!text) return 1.0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // Text without a leading number, NaN and values outside 1 to 100 all give 1.0; trailing text
    // is ignored, so "2x" counts as 2.
    return end != text && v >= 1.0 && v <= 100.0 ? v : 1.0;
}

}  // namespace

double TimeScale() {
    static const double scale = kBuildScale * EnvironmentScale();
    return scale;
}

uint32_t Deadline(uint32_t ms) {
    const double scaled = static_cast<double>(ms) * TimeScale();
    // Capped before the cast, because converting a double too large for uint32_t is undefined.
    return scaled >= 4.0e9 ? 4000000000u : static_cast<uint32_t>(scaled);
}

bool WaitUntil(const std::function<bool()> &done, uint32_t ms, uint32_t pollMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline(ms));
    for (;;) {
        if (done()) return true;
        // Checked after done(), so the condition is tested at least once even when ms is 0.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

}  // namespace orq::test
