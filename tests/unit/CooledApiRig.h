// A cooled-series camera of one class on a simulated camera of its own, opened and initialised
// through the exported functions, with what the cooled families' tests read beside the exported
// values: the control list, latched FPGA values, sensor register pairs and the write trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiPatternRig.h"

namespace orq::test {

class CooledApiRig : public ApiRig {
public:
    // install registers the family's simulated models; usb3: the host the camera sits on.
    CooledApiRig(const char *className, void (*install)(), bool usb3 = true)
        : ApiRig(className, install, [usb3](sim::SimCamera &s) { s.SetUsb3Host(usb3); }) {}

    // The register writes the camera saw, as "fpga <reg>=<value>" and "sensor <reg>=<value>" (sensor
    // registers from firstSensorReg on).
    std::vector<std::string> Trace(uint16_t firstSensorReg = 0) const {
        std::vector<std::string> out;
        for (const auto &w : sim->WriteTrace()) {
            if (w.space == sim::RegisterSpace::Fpga)
                out.push_back("fpga " + std::to_string(w.reg) + "=" + std::to_string(w.value));
            else if (w.reg >= firstSensorReg)
                out.push_back("sensor " + std::to_string(w.reg) + "=" + std::to_string(w.value));
        }
        return out;
    }

    // Video of a 320 x 240 RAW8 region of 2 ms frames whose next eight reads bring nothing: the
    // camera is reset within resetWaitMs ("no frame more than 5, reset!") and frames come again
    // within frameWaitMs. The video is left running.
    void ExpectEmptyReadsReset(const LogCapture &log, uint32_t resetWaitMs, int32_t frameWaitMs) {
        ASSERT_TRUE(Raw8Region(320, 240, 2000));
        sim->InjectFrameFault(sim::FrameFault::Empty, 8);
        ASSERT_EQ(ORQStartVideoCapture(id), Success);
        EXPECT_TRUE(WaitUntil([&] { return sim->Stats().deviceResets >= 1; }, resetWaitMs, 5));
        EXPECT_TRUE(log.Contains("no frame more than 5, reset!"));
        std::vector<uint8_t> image(320 * 240);
        EXPECT_EQ(ORQGetVideoData(id, image.data(), 320 * 240, frameWaitMs), Success);  // frames come again
    }
};

}  // namespace orq::test
