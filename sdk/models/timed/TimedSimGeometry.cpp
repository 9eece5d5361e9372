// What the simulated camera needs to know of the timed cameras: each product's sensor size,
// colour and Bayer pattern, and how the ORQK45 sensor places its window (start X in its own pair,
// start Y counted in half lines).
#include "sdk/models/timed/TimedSimGeometry.h"

#include <memory>

#include "sdk/api/ProductIds.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sim/SimBus.h"
#include "sim/SimPersonality.h"

namespace orq::timed {

namespace {

const TimedModel *ModelOfPid(uint16_t productId) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->className) return nullptr;
    for (const TimedModel &m : Models())
        if (std::string_view(m.className) == e->className) return &m;
    return nullptr;
}

// ORQK45 keeps start X in 0x3040/0x3041 and counts start Y in half lines.
class K45Personality : public sim::Fx3Personality {
public:
    const char *Name() const override { return "FX3 (ORQK45 window)"; }
    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f = Fx3Personality::Format(regs);
        f.originX = static_cast<int32_t>(regs.SensorPair(0x3040));
        f.originY = static_cast<int32_t>(regs.SensorPair(0x3044) / 2);
        return f;
    }
};

std::shared_ptr<const sim::Personality> PersonalityOf(uint16_t productId) {
    static const auto k45 = std::make_shared<const K45Personality>();
    const TimedModel *m = ModelOfPid(productId);
    return m && m->family->startYScale == 2 ? k45 : nullptr;
}

// Installed when the library is loaded, so the cameras named in the environment come up with
// their own geometry.
[[maybe_unused]] const bool g_installed = (InstallSimGeometry(), true);

}  // namespace

std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId) {
    const TimedModel *m = ModelOfPid(productId);
    if (!m) return std::nullopt;
    sim::ModelTraits t;
    t.sensor.width = m->family->iMaxWidth;
    t.sensor.height = m->family->iMaxHeight;
    t.sensor.colour = m->bColour;
    t.sensor.bayer = RGGB;
    return t;
}

void InstallSimGeometry() {
    sim::SetModelGeometryLookup(&SimModelTraits);
    static const bool personalityAdded = (sim::AddPersonalityLookup(&PersonalityOf), true);
    (void)personalityAdded;
}

}  // namespace orq::timed
