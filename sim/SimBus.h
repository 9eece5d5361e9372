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
#include <utility>
#include <vector>

#include "platform/usb/UsbDevice.h"
#include "sdk/core/ProductIds.h"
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

// The product-table entry a name stands for: a driver class name, a model name as reported with
// or without the maker's word (letter case ignored), or a product ID ("0xF251"); a model name that
// several entries share gives the first. Null when unknown.
const ProductEntry *ResolveCameraName(std::string_view name);

// One entry of a camera list: a name, then options each after an '@': "usb2" (attached to a USB 2
// host), "fw=N" (firmware version byte), "cap=N" (FPGA capability byte), "sky=N" (the scene's sky
// in 16-bit levels a second at 0 dB, up to kMaxSkyPerSecond); N decimal or 0x hex.
struct CameraEntry {
    uint16_t productId = 0;
    bool usb2 = false;
    std::optional<uint8_t> firmwareVersion;
    std::optional<uint8_t> capability;
    std::optional<uint32_t> skyPerSecond;
};
inline constexpr uint32_t kMaxSkyPerSecond = 10000000;
// Parses a comma-separated list of entries; unknown entries go to `unknown` as written, unknown or
// malformed options to `badOptions` as (option, camera name); the entry of a bad option is kept
// without it.
using BadOption = std::pair<std::string, std::string>;
std::vector<CameraEntry> ParseCameraEntries(std::string_view list, std::vector<std::string> *unknown,
                                            std::vector<BadOption> *badOptions = nullptr);
// The product IDs of a list.
std::vector<uint16_t> ParseCameraList(std::string_view list, std::vector<std::string> *unknown);
// A model's configuration with an entry's options on it.
SimCameraConfig ConfigForEntry(const CameraEntry &entry);
// The scene an entry's camera shows: the default one, with the entry's sky and the seed given.
SceneParams SceneForEntry(const CameraEntry &entry, uint32_t seed);

// The cameras of ORQ_SIMULATED_CAMERAS, attached to a bus of their own the first time this is
// called (later calls do nothing); unknown entries and options are logged once and skipped.
// Thread-safe.
void EnsureEnvironmentCameras();
// Unplugs the cameras of ORQ_SIMULATED_CAMERAS for good (the library unloads): their frame
// threads end and are joined.
void ReleaseEnvironmentCameras();

}  // namespace orq::sim
