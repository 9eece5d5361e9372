// A design's log texts, checked against the values each is logged with, and the registry of the
// designs (each registers itself at the end of its own file).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sdk/core/CaptureEngine.h"

namespace orq::capture {

// Renders a log text with a list of 64-bit values, one conversion at a time, and uses that same
// formatter to test a design's texts before they are logged. TextValues states how many values
// each text gets, TextMisfits formats each set text with that many dummies, and a refusal by
// FormatValues marks a misfit. A refusal leaves out empty, while a result too long for the buffer
// is merely cut and still succeeds. Separately, a mutex-guarded list collects the designs by name
// and is handed out as a copy.
bool FormatValues(char *out, size_t size, const char *format, std::span<const int64_t> values) {
    if (!out || size == 0) return false;
    out[0] = 0;
    if (!format) return false;
    size_t used = 0;
    const auto put = [&](int n) {
        // snprintf answers the length it wanted, not what it stored, so the sum is capped to keep
        // a byte for the terminator: with size 8, a literal of 10 characters gives used = 7, and
        // later calls get size 1 and add nothing.
        if (n > 0) used = std::min(size - 1, used + static_cast<size_t>(n));
    };
    auto next = values.begin();
    for (const char *p = format; *p;) {
        if (*p != '%') {
            const char *end = std::strchr(p, '%');
            const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
            put(std::snprintf(out + used, size - used, "%.*s", static_cast<int>(n), p));
            p += n;
            continue;
        }
        if (p[1] == '%') {
            put(std::snprintf(out + used, size - used, "%%"));
            p += 2;
            continue;
        }
        // One conversion: flags, width, precision, length, then the conversion itself.
        const char *start = p++;
        p += std::strspn(p, "-+ #0");
        p += std::strspn(p, "0123456789");
        if (*p == '.') {
            ++p;
            p += std::strspn(p, "0123456789");
        }
        const size_t length = std::strspn(p, "hljzt");
        const std::string modifier(p, std::min<size_t>(length, 2));
        p += length;
        const char conv = *p;
        // The test for a zero conv comes first because strchr also finds the terminator, so a text
        // ending in a lone % would pass. Refused too are s, f, n and a * width, a conversion with
        // no value left, and mixed modifiers such as hl.
        if (!conv || !std::strchr("diuoxXc", conv) || length > 2 || next == values.end() ||
            (length == 2 && modifier != "hh" && modifier != "ll")) {
            out[0] = 0;
            return false;
        }
        ++p;
        // Holds just this conversion, so each snprintf below gets exactly one argument, cast to
        // the type its modifier names; a mismatched variadic argument would be undefined
        // behaviour.
        const std::string spec(start, static_cast<size_t>(p - start));
        const int64_t v = *next++;
        const bool isSigned = conv == 'd' || conv == 'i' || conv == 'c';
        int n;
        if (modifier == "l")
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<long>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<unsigned long>(v));
        else if (modifier == "ll")
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<long long>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<unsigned long long>(v));
        else if (modifier == "j")
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<intmax_t>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<uintmax_t>(v));
        else if (modifier == "z" || modifier == "t")
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<ptrdiff_t>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<size_t>(v));
        else  // none, h, hh: the argument is promoted to int
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<int>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<unsigned>(v));
        put(n);
    }
    return true;  // values left over are not shown, as printf leaves them
}

// Each count must equal the number of values passed where that text is logged; change both
// together, or the check passes a text that fails when used.
std::vector<DesignText> TextValues(const CaptureDesign &d) {
    const LongExposureDesign &le = d.longExposure;
    return {
        {"busyDropLine", d.busyDropLine, 1},
        {"dropLine", d.dropLine, 1},
        {"dropFramesLine", d.dropFramesLine, 1},
        {"longBeginLine", d.longBeginLine, 1},
        {"longFrameLine", d.longFrameLine, 1},
        {"lengthLine", d.lengthLine, kLengthLineValues},
        {"reloadLine", d.reloadLine, 0},
        {"snapFailedLine", d.snapFailedLine, 1},
        {"snapSuccessLine", d.snapSuccessLine, 0},
        {"burstLine", d.burstLine, kBurstLineValues},
        {"sync.readLine", d.sync.readLine, 1},
        {"sync.pendingLine", d.sync.pendingLine, 1},
        {"sync.failedLine", d.sync.failedLine, 0},
        {"longExposure.stopBreakLine", le.stopBreakLine, 1},
        {"longExposure.exposureBreakLine", le.exposureBreakLine, 0},
    };
}

std::vector<std::string> TextMisfits(const CaptureDesign &d) {
    std::vector<std::string> misfits;
    for (const DesignText &t : TextValues(d)) {
        // A null text is a line the design does not log, so it cannot misfit.
        if (!t.text) continue;
        // Parentheses matter: this makes t.values copies of 1, whereas braces would make a list of
        // two elements.
        const std::vector<int64_t> values(t.values, 1);
        char line[256];
        if (!FormatValues(line, sizeof line, t.text, values)) misfits.push_back(std::string(t.field) + ": " + t.text);
    }
    return misfits;
}

namespace {

// Function-local statics are built on first use, so a design registering during another file's
// static initialisation finds the mutex and list ready.
std::mutex &DesignsMutex() {
    static std::mutex m;
    return m;
}
std::vector<NamedDesign> &Designs() {
    static std::vector<NamedDesign> designs;
    return designs;
}

}  // namespace

// The constant true lets a namespace-scope variable be initialised by the call. Names are not
// compared, so registering twice gives two entries.
bool RegisterDesign(const char *name, const CaptureDesign *design) {
    std::lock_guard<std::mutex> lk(DesignsMutex());
    Designs().push_back({name, design});
    return true;
}

// The copy is made before the lock is released, so callers can walk it without the mutex; later
// registrations do not appear in it.
std::vector<NamedDesign> RegisteredDesigns() {
    std::lock_guard<std::mutex> lk(DesignsMutex());
    return Designs();
}

}  // namespace orq::capture
