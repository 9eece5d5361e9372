// What every design's simulator geometry does alike: find the class row of a product ID, make one
// personality per family or class row the first time a camera of it is attached and share it
// after, and register the design's lookup. A design's *SimGeometry.cpp then holds only its own:
// the traits of a class (sensor size, colour, Bayer pattern, clocks) and its personality (design
// rows or a Personality class).
//
// It lives beside the designs rather than in sdk/core because it speaks to the simulator, which
// the core layer knows nothing of.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/core/ProductIds.h"
#include "sim/SimFamilies.h"
#include "sim/SimPersonality.h"

namespace orq {

// The row of rows whose driver class the product table gives productId, or null.
template <class Row>
const Row *RowOfProduct(std::span<const Row> rows, uint16_t productId) {
    const ProductEntry *e = FindProduct(productId);
    if (!e || !e->className) return nullptr;
    for (const Row &r : rows)
        if (std::string_view(r.className) == e->className) return &r;
    return nullptr;
}

// The personality of key (a family or class row): make(key) the first time it is asked for, the
// same object for every camera of it after. Each make (each call site's lambda) keeps its own.
template <class Key, class Make>
std::shared_ptr<const sim::Personality> SharedPersonality(const Key &key, Make make) {
    static std::mutex mu;
    static std::map<const Key *, std::shared_ptr<const sim::Personality>> made;
    std::lock_guard<std::mutex> lk(mu);
    auto &p = made[&key];
    if (!p) p = make(key);
    return p;
}

// The same for a Personality class built from its key.
template <class Personality, class Key>
std::shared_ptr<const sim::Personality> SharedPersonality(const Key &key) {
    return SharedPersonality(key, [](const Key &k) { return std::make_shared<const Personality>(k); });
}

// The traits of productId's class (traits(row)), none for products of other designs.
template <class Row, class Traits>
std::optional<sim::ModelTraits> TraitsOfProduct(std::span<const Row> rows, uint16_t productId, Traits traits) {
    const Row *r = RowOfProduct(rows, productId);
    if (!r) return std::nullopt;
    return traits(*r);
}

// Registers a design with the simulator under name: the cameras of rows() get traits(row) and
// personality(row); a row without a personality (null) is none of the simulator's.
template <class Row, class Traits, class Personality>
void RegisterDesignSim(std::string name, std::span<const Row> (*rows)(), Traits traits, Personality personality) {
    sim::RegisterSimFamily(std::move(name), [rows, traits, personality](uint16_t productId) -> std::optional<sim::SimModel> {
        const Row *r = RowOfProduct(rows(), productId);
        if (!r) return std::nullopt;
        std::shared_ptr<const sim::Personality> p = personality(*r);
        if (!p) return std::nullopt;
        return sim::SimModel{traits(*r), std::move(p)};
    });
}

// The entries a design's simulator geometry offers, placed in the design's namespace after the
// unnamed namespace that holds its Models(), TraitsOf(row) and PersonalityOf(row):
// SimModelTraits(productId), InstallSimGeometry() under name, and the registration when the
// library is loaded, so the cameras named in the environment come up with their own geometry.
#define ORQ_DESIGN_SIM_ENTRIES(name)                                                            \
    std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId) {                        \
        return TraitsOfProduct(Models(), productId, &TraitsOf);                                 \
    }                                                                                           \
    void InstallSimGeometry() { RegisterDesignSim(name, &Models, &TraitsOf, &PersonalityOf); } \
    namespace {                                                                                 \
    [[maybe_unused]] const bool g_installed = (InstallSimGeometry(), true);                     \
    }

// The FX3 boards' long-exposure mode, checked while it streams: selected by one of bits 6 and 7 of
// FPGA control register 0.
inline constexpr sim::ConsistencyRows::ModeRow kFx3LongExposureMode{
    sim::OutputMode::LongExposure,
    {{sim::RegisterSpace::Fpga, 0, 1}, 0xC0, 0xC0},
    "long exposure selected by one of its two control bits"};

// The exposure of a long-exposure frame on the boards that time a long exposure themselves once the
// driver sets the FPGA's exposure-timing bit (register 40 bit 1): the FPGA's exposure length
// (registers 44-47) where the driver wrote one, else the sensor's frame, which the driver stretched
// to the exposure. The host's hold of the long-exposure steps frames it and cuts it short when it
// ends first; without the bit the hold is the exposure.
inline double SelfTimedLongExposureUs(const sim::Personality &p, const sim::RegisterFile &regs, double heldUs) {
    const sim::ControlMap &c = p.Controls();
    if (!regs.FpgaBit(c.fpgaTimedReg, c.fpgaTimedBit)) return heldUs;
    const double timed = p.TriggeredExposureUs(regs);
    return timed > 0.0 ? std::min(timed, heldUs) : heldUs;
}

// The rows a design starts from whose FPGA is not told the frame's length: its name and the clock
// its line length counts; frame lines and line length in the FX3 registers.
inline sim::DesignRows UndeclaredLengthRows(const char *name, double lineClockKHz = 20000.0) {
    sim::DesignRows d;
    d.name = name;
    d.window.declaredLength = {};
    d.timing.lineClockKHz = lineClockKHz;
    return d;
}

// A sensor that powers up in standby (standbyReg at 1) and sends nothing until the stream start
// clears it: its bit 0 (stoppedMask 0x01), or the whole register (0xFF).
inline void StandbyRows(sim::DesignRows &d, uint16_t standbyReg = 0x3000, uint8_t stoppedMask = 0x01) {
    d.sensorPowerUp[0] = {standbyReg, 1, true};
    d.gate[0] = {{sim::RegisterSpace::Sensor8, standbyReg, 1}, stoppedMask, 0};
    d.gateCount = 1;
}

// A gain on the log law: a 2-byte code at codeReg over fullScale, and a digital gain at digitalReg
// of digitalStepTenths a count (6 dB by default).
inline void LogGainRows(sim::DesignRows &d, uint16_t codeReg, uint16_t digitalReg, double fullScale = 2048.0,
                        double digitalStepTenths = 60.0) {
    d.gain.law = sim::GainLaw::LogCode;
    d.gain.code = {sim::RegisterSpace::Sensor8, codeReg, 2};
    d.gain.fullScale = fullScale;
    d.gain.digital = {sim::RegisterSpace::Sensor8, digitalReg, 1};
    d.gain.digitalStepTenths = digitalStepTenths;
}

// The rows of a sensor that crops its own window, on 8-bit registers: the start X and Y pairs at
// windowReg and windowReg + 2 and the size pairs at windowReg + 4 and + 6, the shutter's three
// bytes at shutterReg (one tail line), the gain code in 0.1 dB steps at gainReg, and standby in bit
// 0 of 0x3000 (StandbyRows).
inline void CroppingSensorRows(sim::DesignRows &d, uint16_t windowReg, uint16_t shutterReg, uint16_t gainReg) {
    using sim::RegisterSpace;
    d.window.startX = {RegisterSpace::Sensor8, windowReg, 2};
    d.window.startY = {RegisterSpace::Sensor8, static_cast<uint16_t>(windowReg + 2), 2};
    d.timing.shutter = {RegisterSpace::Sensor8, shutterReg, 3};
    d.timing.tailLines = 1;
    d.gain.law = sim::GainLaw::Steps;
    d.gain.code = {RegisterSpace::Sensor8, gainReg, 2};
    d.gain.stepTenths = 1.0;
    StandbyRows(d);
    d.check.sensorWidth = {RegisterSpace::Sensor8, static_cast<uint16_t>(windowReg + 4), 2};
    d.check.sensorHeight = {RegisterSpace::Sensor8, static_cast<uint16_t>(windowReg + 6), 2};
}

}  // namespace orq
