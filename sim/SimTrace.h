// The protocol trace of ORQ_SIM_TRACE=<file>: simulated cameras append one line per control
// request they receive and one per register write as the camera sees it, flushed per line, so the
// protocol can be watched from outside the process. Cameras that trace into the same file share
// one sink; lines never interleave.
//   <ms since attach> <class> <request as 0xNN> <in|out> value=0x.. index=0x.. len=N
//   <ms> <class> fpga <register, decimal> 0x<value>
//   <ms> <class> sensor 0x<register> 0x<value>
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "sim/SimPersonality.h"

namespace orq::sim {

class TraceSink {
public:
    // The sink of the file ORQ_SIM_TRACE names now; null when unset or the file cannot be
    // opened (reported once in the log).
    static std::shared_ptr<TraceSink> FromEnvironment();
    ~TraceSink();
    TraceSink(const TraceSink &) = delete;
    TraceSink &operator=(const TraceSink &) = delete;

    void Request(uint64_t ms, const std::string &who, uint8_t request, bool in, uint16_t value, uint16_t index,
                 int32_t length);
    void Register(uint64_t ms, const std::string &who, RegisterSpace space, uint16_t reg, uint16_t value);

private:
    explicit TraceSink(std::FILE *file) : file_(file) {}
    void Write(const char *line, int n);
    std::mutex m_;
    std::FILE *file_;
};

// The name a camera of this product goes by in the trace: its driver class, else its model, else
// its product ID.
std::string TraceNameOf(uint16_t productId);

}  // namespace orq::sim
