// Switches the debug log on for the life of the object and records every line sent to the
// debugger output; restores the switch and removes the sink at the end.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/Log.h"

namespace orq::test {

class LogCapture {
public:
    // onLine, when given, also sees each line as it is written, on the writing thread (so a test
    // can look at the device the moment a line is logged).
    explicit LogCapture(bool enable = true, std::function<void(const std::string &)> onLine = nullptr)
        : wasOn_(LogIsEnabled()), onLine_(std::move(onLine)) {
        platform::SetDebugOutputSink([this](const char *line) {
            if (onLine_) onLine_(line);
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
    // Whether any line contains this text.
    bool Contains(const std::string &text) const {
        std::lock_guard<std::mutex> lk(m_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }
    // How many lines contain this text.
    size_t CountContaining(const std::string &text) const {
        std::lock_guard<std::mutex> lk(m_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        }));
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(m_);
        lines_.clear();
    }

private:
    const bool wasOn_;
    const std::function<void(const std::string &)> onLine_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace orq::test
