/*
 * Keeps a process-wide table of lookup functions and answers questions about a product by asking
 * them. Registration edits the table under a mutex, while queries work on a copy. SimModelFor
 * takes the first answer, and the traits, personality and configuration functions build on it,
 * with defaults when no family knows the product.
 */
#include "sim/SimFamilies.h"

#include <map>
#include <mutex>

namespace orq::sim {

namespace {

std::mutex g_familiesMutex;
// Ordered by name, so which family answers never depends on the order of registration.
std::map<std::string, SimFamilyLookup, std::less<>> &Families() {
    static auto *families = new std::map<std::string, SimFamilyLookup, std::less<>>;  // outlives static teardown
    return *families;
}

// A lookup copied here can still run after another thread has unregistered it, so whatever it
// captures must outlive such calls.
std::vector<std::pair<std::string, SimFamilyLookup>> Snapshot() {
    std::lock_guard<std::mutex> lk(g_familiesMutex);
    return {Families().begin(), Families().end()};
}

}  // namespace

// A name already present has its lookup replaced; an empty lookup removes the name.
void RegisterSimFamily(std::string name, SimFamilyLookup lookup) {
    std::lock_guard<std::mutex> lk(g_familiesMutex);
    if (lookup)
        Families()[std::move(name)] = std::move(lookup);
    else
        Families().erase(name);
}

void UnregisterSimFamily(std::string_view name) {
    std::lock_guard<std::mutex> lk(g_familiesMutex);
    if (auto it = Families().find(name); it != Families().end()) Families().erase(it);
}

// Names come back in table order, so when several families claim a product the first one listed is
// the one SimModelFor uses.
std::vector<std::string> SimFamiliesOf(uint16_t productId) {
    std::vector<std::string> names;
    for (const auto &[name, lookup] : Snapshot())
        if (lookup(productId)) names.push_back(name);
    return names;
}

std::optional<SimModel> SimModelFor(uint16_t productId) {
    // Lookups run outside the lock: a family may ask the simulator about other products.
    for (const auto &[name, lookup] : Snapshot())
        if (auto model = lookup(productId)) return model;
    return std::nullopt;
}

ModelTraits ModelTraitsFor(uint16_t productId) {
    auto model = SimModelFor(productId);
    return model ? model->traits : ModelTraits{};
}

std::shared_ptr<const Personality> PersonalityFor(uint16_t productId) {
    auto model = SimModelFor(productId);
    return model && model->personality ? model->personality : DefaultPersonality();
}

void ApplyTraits(SimCameraConfig &config, const ModelTraits &traits) {
    config.sensor = traits.sensor;
    config.capability = traits.capability;
    config.firmwareLetter = traits.firmwareLetter;
    config.firmwareVersion = traits.firmwareVersion;
    config.usb3Host = traits.usb3Camera;
    config.temperatureFormat = traits.temperatureFormat;
    config.thermistorFormat = traits.thermistorFormat;
    config.frameMemory = traits.frameMemory;
}

SimCameraConfig ConfigFor(uint16_t productId) {
    SimCameraConfig config;
    config.productId = productId;
    if (auto model = SimModelFor(productId)) {
        ApplyTraits(config, model->traits);
        // A model without a personality leaves this null; unlike PersonalityFor, no default is put
        // in here.
        config.personality = model->personality;
    }
    return config;
}

}  // namespace orq::sim
