// Switches the debug log on for the life of the object and records every line sent to the
// debugger output; restores the switch and removes the sink at the end.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/Log.h"

namespace orq::test {

class LogCapture {
public:
    explicit LogCapture(bool enable = true) : wasOn_(LogIsEnabled()) {
        platform::SetDebugOutputSink([this](const char *line) {
            std::lock_guard<std::mutex> lk(m_);
            lines_.emplace_back(line);
        });
        LogSetEnabled(enable);
    }
    ~LogCapture() {
        LogSetEnabled(wasOn_);
        platform::SetDebugOutputSink(nullptr);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lk(m_);
        return lines_;
    }
    // How many lines are exactly this text.
    size_t Count(const std::string &line) const {
        std::lock_guard<std::mutex> lk(m_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(m_);
        lines_.clear();
    }

private:
    const bool wasOn_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace orq::test
