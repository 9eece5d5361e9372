// Judging a capture thread's given-up reads by the simulated camera's own record of its frames:
// on a busy host a read may run out because the frame for it reached the host late, which is no
// fault of the driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimCamera.h"

namespace orq::test {

// Of the moments at which the capture thread gave up an empty read (`emptyAt`), how many the
// camera's own clock does not account for. The camera and the capture thread share the host: on a
// busy one the camera's frame thread may not run for so long that a read's wait runs out before
// the frame for it reaches the host. The camera's clock shows that as a frame that came due before
// the read was given up but reached the host (its last byte sent) `late` or more after it came due,
// and not more than `within` before the read was given up; each such frame accounts for one empty
// read. A read the driver gave up while the camera's frames were all on time, or before the next
// frame came due, is not accounted for.
inline size_t EmptyReadsNotLate(const sim::SimCamera &camera, const std::vector<std::chrono::steady_clock::time_point> &emptyAt,
                                std::chrono::milliseconds late, std::chrono::milliseconds within) {
    const auto timings = camera.FrameTimings();
    std::vector<bool> used(timings.size(), false);
    size_t notLate = 0;
    for (const auto at : emptyAt) {
        bool accounted = false;
        for (size_t i = 0; i < timings.size() && !accounted; ++i) {
            const sim::FrameTiming &t = timings[i];
            if (used[i] || t.due >= at || t.sent - t.due < late || t.sent + within < at) continue;
            used[i] = true;
            accounted = true;
        }
        if (!accounted) ++notLate;
    }
    return notLate;
}

// Of the moments at which the capture thread gave up an empty read (`emptyAt`), how many came while
// the camera's own record shows no frame overdue: one that came due `late` or more before the read
// was given up and reached the host no more than `within` before it (a frame the camera held, or
// one its frame thread ran late on a busy host). Unlike EmptyReadsNotLate, one late frame accounts
// for every empty read while it was overdue: a capture thread gives up read after read while the
// camera sends nothing.
inline size_t EmptyReadsWithNoFrameOverdue(const sim::SimCamera &camera,
                                           const std::vector<std::chrono::steady_clock::time_point> &emptyAt,
                                           std::chrono::milliseconds late, std::chrono::milliseconds within) {
    const auto timings = camera.FrameTimings();
    size_t notOverdue = 0;
    for (const auto at : emptyAt) {
        bool overdue = false;
        for (const sim::FrameTiming &t : timings)
            if (t.due + late <= at && t.sent + within >= at) overdue = true;
        if (!overdue) ++notOverdue;
    }
    return notOverdue;
}

// For a failure message: the camera's frames around each empty read (due, begun and sent, in ms
// from the moment the read was given up).
inline std::string FramesAround(const sim::SimCamera &camera, const std::vector<std::chrono::steady_clock::time_point> &emptyAt) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto ms = [](auto d) { return std::to_string(duration_cast<milliseconds>(d).count()); };
    std::string text;
    const auto timings = camera.FrameTimings();
    for (const auto at : emptyAt) {
        text += "empty read; frames (due/begun/sent, ms from it):";
        for (const sim::FrameTiming &t : timings)
            if (t.sent > at - std::chrono::seconds(4) && t.due < at + std::chrono::seconds(2))
                text += " #" + std::to_string(t.counter) + " " + ms(t.due - at) + "/" + ms(t.begun - at) + "/" + ms(t.sent - at);
        text += "\n";
    }
    return text;
}

// Records when the capture thread logged each line that contains `text` (on the logging thread, as
// the line is written).
class LineTimes {
public:
    explicit LineTimes(std::string text) : text_(std::move(text)) {}
    void See(const std::string &line) {
        if (line.find(text_) == std::string::npos) return;
        std::lock_guard<std::mutex> lk(m_);
        at_.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::chrono::steady_clock::time_point> Times() const {
        std::lock_guard<std::mutex> lk(m_);
        return at_;
    }
    // Those logged at `since` or later.
    std::vector<std::chrono::steady_clock::time_point> Times(std::chrono::steady_clock::time_point since) const {
        std::vector<std::chrono::steady_clock::time_point> v = Times();
        std::erase_if(v, [&](auto at) { return at < since; });
        return v;
    }

private:
    const std::string text_;
    mutable std::mutex m_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

}  // namespace orq::test
