#include "sim/SimBus.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "sdk/core/Log.h"

namespace orq::sim {

namespace {

std::atomic<uint32_t> g_busNumber{1};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string ModelWithMaker(const ProductEntry &e) { return std::string(kMakerWord) + " " + e.model; }

}  // namespace

SimBus::SimBus(bool registerProvider) : busNumber_(g_busNumber.fetch_add(1)), registered_(registerProvider) {
    if (registered_) usb::RegisterProvider(this);
}

SimBus::~SimBus() {
    if (registered_) usb::UnregisterProvider(this);
    std::vector<Slot> slots;
    {
        std::lock_guard<std::mutex> lk(m_);
        slots.swap(slots_);
    }
    for (auto &s : slots) s.camera->Unplug();  // the bus is gone, and its devices with it
}

std::shared_ptr<SimCamera> SimBus::Attach(uint16_t productId) {
    if (!FindProduct(productId)) return nullptr;
    return Attach(ConfigFor(productId));
}

std::shared_ptr<SimCamera> SimBus::Attach(SimCameraConfig config) {
    const int cls = ModelTraitsFor(config.productId).interfaceClass;
    const usb::InterfaceClass &ic =
        cls >= 0 && cls < usb::kInterfaceClassCount ? usb::InterfaceClassAt(cls) : usb::DefaultInterfaceClass();
    return Attach(SimCamera::Create(std::move(config)), ic);
}

std::shared_ptr<SimCamera> SimBus::AttachByName(std::string_view name) {
    const ProductEntry *e = ResolveCameraName(name);
    return e ? Attach(e->pid) : nullptr;
}

std::shared_ptr<SimCamera> SimBus::Attach(std::shared_ptr<SimCamera> camera, const usb::InterfaceClass &cls) {
    if (!camera) return nullptr;
    std::lock_guard<std::mutex> lk(m_);
    const uint32_t port = nextPort_++;
    usb::DeviceIdentity id = camera->Identity();
    char text[128];
    if (id.devicePath.empty()) {
        std::snprintf(text, sizeof text, "/sim/bus%u/dev%u/vid_%04x&pid_%04x", busNumber_, port, id.vendorId,
                      id.productId);
        id.devicePath = text;
    }
    if (id.locationPaths.empty()) {
        std::snprintf(text, sizeof text, "SIMROOT(%u)#PORT(%u)", busNumber_, port);
        id.locationPaths = text;
    }
    if (id.locationInfo.empty()) {
        std::snprintf(text, sizeof text, "usb-sim-%u.%u", busNumber_, port);
        id.locationInfo = text;
    }
    if (id.friendlyName.empty()) {
        const ProductEntry *e = FindProduct(id.productId);
        id.friendlyName = e ? ModelWithMaker(*e) : "simulated camera";
    }
    camera->SetIdentity(id);
    slots_.push_back(Slot{cls, camera});
    return camera;
}

bool SimBus::Detach(const std::shared_ptr<SimCamera> &camera) {
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot &s) { return s.camera == camera; });
        if (it == slots_.end()) return false;
        slots_.erase(it);
    }
    camera->Unplug();
    return true;
}

std::vector<std::shared_ptr<SimCamera>> SimBus::Cameras() const {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::shared_ptr<SimCamera>> out;
    for (const auto &s : slots_) out.push_back(s.camera);
    return out;
}

std::shared_ptr<SimCamera> SimBus::Camera(size_t index) const {
    std::lock_guard<std::mutex> lk(m_);
    return index < slots_.size() ? slots_[index].camera : nullptr;
}

int SimBus::DeviceCount(const usb::InterfaceClass &cls) {
    std::lock_guard<std::mutex> lk(m_);
    int n = 0;
    for (const auto &s : slots_)
        if (s.cls == cls && s.camera->Present()) ++n;
    return std::min(n, 255);
}

std::unique_ptr<usb::DeviceConnection> SimBus::OpenDevice(const usb::InterfaceClass &cls, int n) {
    std::shared_ptr<SimCamera> camera;
    {
        std::lock_guard<std::mutex> lk(m_);
        for (const auto &s : slots_) {
            if (!(s.cls == cls) || !s.camera->Present()) continue;
            if (n-- == 0) {
                camera = s.camera;
                break;
            }
        }
    }
    return camera ? camera->Connect() : nullptr;
}

const ProductEntry *ResolveCameraName(std::string_view name) {
    name = Trim(name);
    if (name.empty()) return nullptr;
    for (const auto &e : ProductTable())
        if (e.className && EqualNoCase(name, e.className)) return &e;
    std::string_view model = name;
    const std::string_view maker = kMakerWord;
    if (model.size() > maker.size() && EqualNoCase(model.substr(0, maker.size()), maker) &&
        std::isspace(static_cast<unsigned char>(model[maker.size()])))
        model = Trim(model.substr(maker.size()));
    for (const auto &e : ProductTable())
        if (EqualNoCase(model, e.model)) return &e;
    return nullptr;
}

std::vector<uint16_t> ParseCameraList(std::string_view list, std::vector<std::string> *unknown) {
    std::vector<uint16_t> pids;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view entry = Trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (const ProductEntry *e = ResolveCameraName(entry))
            pids.push_back(e->pid);
        else if (unknown)
            unknown->emplace_back(entry);
    }
    return pids;
}

void EnsureEnvironmentCameras() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char *text = std::getenv("ORQ_SIMULATED_CAMERAS");
        if (!text || !*text) return;
        std::vector<std::string> unknown;
        const std::vector<uint16_t> pids = ParseCameraList(text, &unknown);
        std::sort(unknown.begin(), unknown.end());
        unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
        for (const auto &u : unknown)
            LogPrint(-1, "EnsureEnvironmentCameras", "unknown simulated camera \"%s\" skipped\n", u.c_str());
        if (pids.empty()) return;
        // The bus lives as long as the process: the library may be asked for devices at any time.
        static SimBus *const bus = new SimBus(true);
        uint32_t seed = 1;
        for (uint16_t pid : pids) {
            SimCameraConfig config = ConfigFor(pid);
            config.strict = false;  // a host at work gets its frames; disagreements are logged
            SceneParams scene;
            scene.seed = seed++;
            config.pixels = MakeSceneGenerator(scene);
            bus->Attach(std::move(config));
        }
    });
}

}  // namespace orq::sim
