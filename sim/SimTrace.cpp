/*
 * Appends simulated camera requests and register values as text lines to the file named by
 * ORQ_SIM_TRACE. FromEnvironment gives callers with the same path one shared sink. Request and
 * Register format into a stack buffer and pass it to Write, whose per-sink mutex keeps lines from
 * different threads whole.
 */
#include "sim/SimTrace.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "sdk/core/ProductIds.h"
#include "sdk/core/Log.h"

namespace orq::sim {

namespace {

// Held across lookup, open and store, so two threads cannot both open the same path.
std::mutex g_sinksMutex;
std::map<std::string, std::weak_ptr<TraceSink>> &Sinks() {
    static auto *sinks = new std::map<std::string, std::weak_ptr<TraceSink>>;  // outlives static teardown
    return *sinks;
}

}  // namespace

std::shared_ptr<TraceSink> TraceSink::FromEnvironment() {
    const char *path = std::getenv("ORQ_SIM_TRACE");
    if (!path || !*path) return nullptr;
    std::lock_guard<std::mutex> lk(g_sinksMutex);
    // A new or expired slot fails to lock and the file is reopened; append mode keeps earlier
    // lines.
    std::weak_ptr<TraceSink> &slot = Sinks()[path];
    if (auto sink = slot.lock()) return sink;
    std::FILE *file = std::fopen(path, "ae");  // append, closed on exec
    if (!file) {
        // Later calls retry the open, but the failure is logged once per process.
        static std::once_flag reported;
        std::call_once(reported, [path] {
            LogPrint(-1, "TraceSink", "simulated camera trace \"%s\" cannot be opened\n", path);
        });
        return nullptr;
    }
    std::shared_ptr<TraceSink> sink(new TraceSink(file));
    slot = sink;
    return sink;
}

TraceSink::~TraceSink() {
    if (file_) std::fclose(file_);
}

void TraceSink::Write(const char *line, int n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> lk(m_);
    std::fwrite(line, 1, static_cast<size_t>(n), file_);
    // Flushing each line keeps it in the file even if the process then crashes.
    std::fflush(file_);
}

void TraceSink::Request(uint64_t ms, const std::string &who, uint8_t request, bool in, uint16_t value,
                        uint16_t index, int32_t length) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%llu %s 0x%02X %s value=0x%04X index=0x%04X len=%d\n",
                                static_cast<unsigned long long>(ms), who.c_str(), request, in ? "in" : "out",
                                value, index, length);
    // snprintf returns the untruncated length, so 300 becomes 255 here; a negative error result is
    // dropped by Write.
    Write(line, std::min<int>(n, static_cast<int>(sizeof line) - 1));
}

void TraceSink::Register(uint64_t ms, const std::string &who, RegisterSpace space, uint16_t reg, uint16_t value) {
    char line[256];
    int n;
    if (space == RegisterSpace::Fpga)
        n = std::snprintf(line, sizeof line, "%llu %s fpga %u 0x%02X\n", static_cast<unsigned long long>(ms),
                          who.c_str(), reg, value);
    else
        n = std::snprintf(line, sizeof line, "%llu %s sensor 0x%04X 0x%0*X\n", static_cast<unsigned long long>(ms),
                          who.c_str(), reg, space == RegisterSpace::Sensor8 ? 2 : 4, value);
    Write(line, std::min<int>(n, static_cast<int>(sizeof line) - 1));
}

// Falls back from class name to model to hex, so 0x12 gives "0x0012".
std::string TraceNameOf(uint16_t productId) {
    if (const ProductEntry *e = FindProduct(productId)) {
        if (e->className) return e->className;
        if (e->model) return e->model;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", productId);
    return text;
}

}  // namespace orq::sim
