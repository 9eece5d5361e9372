// A pixel source for the simulated camera that draws the test pattern and records the exposure
// the camera gave each frame, by frame counter, so a test can tell of every frame handed out
// which frame it is and how long it was exposed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/SimPixels.h"

namespace orq::test {

class ExposureRecorder final : public sim::PixelGenerator {
public:
    void FillRow(const sim::FrameInfo &frame, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        // Every row start records: a camera that stamps its frames asks for no pixels of the
        // rows its stamp covers, the first among them.
        if (col == 0) {
            std::lock_guard<std::mutex> lk(m_);
            exposures_[frame.counter] = Made{frame.exposureUs, frame.timedByHost, frame.hostDelayUs};
        }
        pattern_->FillRow(frame, row, col, count, dst);
    }
    // The exposure of frame `counter` in µs; < 0 when the camera made no such frame.
    double ExposureOf(uint32_t counter) const {
        std::lock_guard<std::mutex> lk(m_);
        const auto it = exposures_.find(counter);
        return it == exposures_.end() ? -1.0 : it->second.us;
    }
    // Of frame `counter`, a long exposure the driver timed: how long the host kept the thread that
    // held its gate from running while it was open, in µs (sim::FrameInfo::hostDelayUs); 0 for
    // any other frame.
    double HostDelayOf(uint32_t counter) const {
        std::lock_guard<std::mutex> lk(m_);
        const auto it = exposures_.find(counter);
        return it == exposures_.end() ? 0.0 : it->second.hostDelayUs;
    }
    // The counters of the frames made so far whose exposure is at least (longer) or below
    // (!longer) limitUs, with counters above `after`, in order; with timedOnly, only the long
    // exposures the driver timed itself (a free-run frame the camera made while its exposure
    // register already held a long value is left out).
    std::vector<uint32_t> Frames(double limitUs, bool longer, uint32_t after = 0, bool timedOnly = false) const {
        std::lock_guard<std::mutex> lk(m_);
        std::vector<uint32_t> v;
        for (const auto &[counter, made] : exposures_)
            if (counter > after && (made.us >= limitUs) == longer && (!timedOnly || made.timedByHost))
                v.push_back(counter);
        return v;
    }

private:
    std::shared_ptr<const sim::PixelGenerator> pattern_ = sim::MakePatternGenerator();
    mutable std::mutex m_;
    struct Made {
        double us;
        bool timedByHost;
        double hostDelayUs;
    };
    mutable std::map<uint32_t, Made> exposures_;
};

}  // namespace orq::test
