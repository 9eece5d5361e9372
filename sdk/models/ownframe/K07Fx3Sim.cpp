// The ORQK07 FX3 cameras as the simulated camera sees them: the family's sensor (K07SensorSim.h)
// with the clock 24 MHz x 0x3030 / (0x302E x 0x302C x 0x302A), or the slow 24 MHz while bit 14 of
// 0x30B0 is set; 0x3012 parked at 0x1FFF for long exposures; frames marked 0xAA11 in the first
// word and 0x11AA in the last, sent only at the length the controller was told (0xB5).
#include <memory>
#include <optional>

#include "sdk/core/ProductIds.h"
#include "sdk/models/ownframe/K07Fx3Camera.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/K07SensorSim.h"
#include "sim/SimFamilies.h"
#include "sim/SimPersonality.h"

namespace orq::ownframe {

namespace {

// The FX3 board: the head and tail words, 0x1FFF parked rows and 200 ms of settling after their
// read-out, a 24 MHz divider input (whose arithmetic gives the clock asked), the slow
// clock by bit 14 of 0x30B0, bit 1 of 0x301A (set at each snap attempt) ignored, and the frame
// length announced by 0xB5.
constexpr K07SimBoard kFx3Board{.name = "ORQK07 FX3",
                                .marks = sim::kHeadTailMarks,
                                .parkedRows = 0x1FFF,
                                .releaseSettleUs = 200000.0,
                                .rowsLeadUs = 200000.0,
                                .pllInputMHz = 24.0,
                                .clocks = {},
                                .slowClockRequest = 0,
                                .controlIgnoredBits = 0x0002,
                                .transferBlocks = true};

std::optional<sim::SimModel> K07Fx3SimModel(uint16_t productId) {
    static const auto personality = std::make_shared<const K07SensorPersonality>(kFx3Board);
    for (const K07Fx3Model &row : K07Fx3Models()) {
        if (ProductIdOfClass(row.className) != productId) continue;
        sim::ModelTraits t;
        t.sensor.width = k07::kWidth;
        t.sensor.height = k07::kHeight;
        t.sensor.colour = row.bColour;
        t.sensor.bayer = GRBG;
        t.interfaceClass = row.interfaceClass;
        t.capability = 0;
        t.usb3Camera = row.bUsb3Camera;
        t.frameMemory = false;
        return sim::SimModel{t, personality};
    }
    return std::nullopt;
}

[[maybe_unused]] const bool g_installed = (sim::RegisterSimFamily("ownframe-k07fx3", &K07Fx3SimModel), true);

}  // namespace

}  // namespace orq::ownframe
