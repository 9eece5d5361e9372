// The simulated bus: a provider of the USB device interface whose devices are simulated cameras.
// Tests make a SimBus, attach cameras and reach each camera object; other programs name their
// cameras in the environment variable ORQ_SIMULATED_CAMERAS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb/UsbDevice.h"
#include "sdk/api/ProductIds.h"
#include "sim/SimCamera.h"
#include "sim/SimFamilies.h"

namespace orq::sim {

class SimBus : public usb::Provider {
public:
    // Registers itself as a provider while it lives (unless told not to).
    explicit SimBus(bool registerProvider = true);
    ~SimBus() override;
    SimBus(const SimBus &) = delete;
    SimBus &operator=(const SimBus &) = delete;

    // Attaches a camera of a product ID on the class its driver opens, with the traits and
    // personality its family registered (SimFamilies.h). Null for an unknown ID. A configuration
    // is taken as it is, only its interface class comes from the model's traits.
    std::shared_ptr<SimCamera> Attach(uint16_t productId);
    std::shared_ptr<SimCamera> Attach(SimCameraConfig config);
    // A driver class name or a model name as reported, with or without the maker's word.
    std::shared_ptr<SimCamera> AttachByName(std::string_view name);
    // Puts a camera on a given interface class (fills in its identity if empty).
    std::shared_ptr<SimCamera> Attach(std::shared_ptr<SimCamera> camera, const usb::InterfaceClass &cls);
    // Removes a camera from the bus for good (it is unplugged).
    bool Detach(const std::shared_ptr<SimCamera> &camera);

    std::vector<std::shared_ptr<SimCamera>> Cameras() const;
    std::shared_ptr<SimCamera> Camera(size_t index) const;  // in attach order; null beyond

    // usb::Provider: only cameras that are present count.
    int DeviceCount(const usb::InterfaceClass &cls) override;
    std::unique_ptr<usb::DeviceConnection> OpenDevice(const usb::InterfaceClass &cls, int n) override;

private:
    struct Slot {
        usb::InterfaceClass cls;
        std::shared_ptr<SimCamera> camera;
    };
    mutable std::mutex m_;
    std::vector<Slot> slots_;
    uint32_t busNumber_;
    uint32_t nextPort_ = 1;
    bool registered_;
};

// The product-table entry a name stands for: a driver class name, or a model name as reported
// with or without the maker's word (letter case ignored); a model name that several entries share
// gives the first. Null when unknown.
const ProductEntry *ResolveCameraName(std::string_view name);

// Parses a comma-separated list of names into product IDs; unknown entries go to `unknown`.
std::vector<uint16_t> ParseCameraList(std::string_view list, std::vector<std::string> *unknown);

// The cameras of ORQ_SIMULATED_CAMERAS, attached to a bus of their own the first time this is
// called (later calls do nothing); unknown entries are logged once and skipped. Thread-safe.
void EnsureEnvironmentCameras();

}  // namespace orq::sim
