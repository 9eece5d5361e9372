/*
 * Puts simulated cameras behind the USB provider interface, so that host code can count and open
 * them like plugged-in devices. A name or list entry is resolved to a product-table row, turned
 * into a configuration and then a camera, and the last Attach overload gives that camera an
 * identity and a slot on an interface class. DeviceCount and OpenDevice walk the slots in attach
 * order. The bus mutex guards the slots and is held while a camera's own mutex is taken, so camera
 * code must not call the bus with its mutex held. Unplugging and connecting happen after the bus
 * mutex is released.
 */
#include "sim/SimBus.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "sdk/core/Log.h"

namespace orq::sim {

namespace {

// Shared by the buses of the process, each taking the next number, so the first camera of the
// first bus gets a path under /sim/bus1/dev1 and that of the second bus one under /sim/bus2/dev1.
std::atomic<uint32_t> g_busNumber{1};

// The result is a view into the caller's text and lives no longer than it. std::isspace is
// undefined for negative char values, hence the casts.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes the length from the first range alone
    // and would read past a shorter second one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string ModelWithMaker(const ProductEntry &e) { return std::string(kMakerWord) + " " + e.model; }

}  // namespace

SimBus::SimBus(bool registerProvider) : busNumber_(g_busNumber.fetch_add(1)), registered_(registerProvider) {
    // Done last, when the members are set, because a registered bus may be asked for its devices
    // by another thread at once.
    if (registered_) usb::RegisterProvider(this);
}

SimBus::~SimBus() {
    // Unregistering comes before the slots are emptied, so that the provider list no longer names
    // a bus that is being taken apart.
    if (registered_) usb::UnregisterProvider(this);
    std::vector<Slot> slots;
    {
        std::lock_guard<std::mutex> lk(m_);
        // The slots are moved out under the lock and unplugged after it, so the bus mutex is not
        // held while a camera shuts down.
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
    // An index outside the class table, negative ones included, falls back to the default class
    // instead of reading beyond the table.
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
    // Ports count upwards and are not given back by Detach, so a camera attached later does not
    // take over the path of a removed one.
    const uint32_t port = nextPort_++;
    usb::DeviceIdentity id = camera->Identity();
    char text[128];
    // Only empty identity fields are filled in. On bus 1, port 2, product ID 0xF251 gives a path
    // ending in "pid_f251" and the location "usb-sim-1.2".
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
    // The identity is stored before the slot exists, so an enumeration cannot meet a camera with
    // half an identity.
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
            // n counts down over the present cameras of the class: with n = 1 the first match is
            // passed over and the second one taken. Absent cameras use up no index, which keeps
            // the numbering in step with DeviceCount. A negative or too large n finds nothing and
            // gives null.
            if (n-- == 0) {
                camera = s.camera;
                break;
            }
        }
    }
    // Connecting needs no bus lock, since the shared pointer keeps the camera alive even if it is
    // detached meanwhile.
    return camera ? camera->Connect() : nullptr;
}

namespace {

// A number of an option or a product ID: decimal, or hex after "0x"; none when malformed or above max.
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Catches an empty value such as that of "fw=". A bare "0x" is too short to count as hex and
    // fails at its 'x' as a decimal digit.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char ch : text) {
        const int c = std::tolower(static_cast<unsigned char>(ch));
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (d < 0) return std::nullopt;
        v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
        // Checked after each digit, so v is at most max before the next multiplication. With the
        // largest max passed here, 10000000, even a factor of 16 stays within 32 bits.
        if (v > max) return std::nullopt;
    }
    return v;
}

bool IsProductIdText(std::string_view name) {
    return name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X');
}

}  // namespace

const ProductEntry *ResolveCameraName(std::string_view name) {
    name = Trim(name);
    if (name.empty()) return nullptr;
    // Text that starts like a hex number is settled here: if it is malformed or unknown, the
    // result is null and the name tables are not tried.
    if (IsProductIdText(name)) {
        const auto pid = ParseNumber(name, 0xFFFF);
        return pid ? FindProduct(static_cast<uint16_t>(*pid)) : nullptr;
    }
    for (const auto &e : ProductTable())
        if (e.className && EqualNoCase(name, e.className)) return &e;
    std::string_view model = name;
    const std::string_view maker = kMakerWord;
    // The maker's word is cut off only when white space follows it, so a model name that merely
    // begins with the same letters stays whole. The longer size makes the index after the word
    // valid.
    if (model.size() > maker.size() && EqualNoCase(model.substr(0, maker.size()), maker) &&
        std::isspace(static_cast<unsigned char>(model[maker.size()])))
        model = Trim(model.substr(maker.size()));
    for (const auto &e : ProductTable())
        if (EqualNoCase(model, e.model)) return &e;
    return nullptr;
}

std::vector<CameraEntry> ParseCameraEntries(std::string_view list, std::vector<std::string> *unknown,
                                            std::vector<BadOption> *badOptions) {
    std::vector<CameraEntry> entries;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view text = Trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (text.empty()) continue;
        const size_t at = text.find('@');
        const std::string_view name = Trim(text.substr(0, at));
        const ProductEntry *e = ResolveCameraName(name);
        if (!e) {
            if (unknown) unknown->emplace_back(text);
            continue;
        }
        CameraEntry entry;
        entry.productId = e->pid;
        std::string_view options = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
        // Runs once for each '@', so a trailing '@' yields an empty option, which is reported as a
        // bad one. Without an '@' the loop is skipped.
        while (at != std::string_view::npos) {
            const size_t next = options.find('@');
            const std::string_view option = Trim(options.substr(0, next));
            const size_t eq = option.find('=');
            const std::string_view key = option.substr(0, eq);
            const std::optional<uint32_t> parsed =
                eq == std::string_view::npos ? std::nullopt : ParseNumber(option.substr(eq + 1), kMaxSkyPerSecond);
            const bool numbered = parsed.has_value();
            const bool byte = numbered && *parsed <= 255;
            // The cast may cut a larger number, 300 becoming 44, but number is used only where
            // byte has confirmed a value of 0 to 255.
            const auto number = static_cast<uint8_t>(parsed.value_or(0));
            if (EqualNoCase(option, "usb2"))
                entry.usb2 = true;
            else if (EqualNoCase(key, "fw") && byte)
                entry.firmwareVersion = number;
            else if (EqualNoCase(key, "cap") && byte)
                entry.capability = number;
            else if (EqualNoCase(key, "sky") && numbered)
                entry.skyPerSecond = *parsed;
            else if (badOptions)
                badOptions->emplace_back(option, name);
            if (next == std::string_view::npos) break;
            options = options.substr(next + 1);
        }
        entries.push_back(entry);
    }
    return entries;
}

std::vector<uint16_t> ParseCameraList(std::string_view list, std::vector<std::string> *unknown) {
    std::vector<uint16_t> pids;
    for (const CameraEntry &e : ParseCameraEntries(list, unknown)) pids.push_back(e.productId);
    return pids;
}

SimCameraConfig ConfigForEntry(const CameraEntry &entry) {
    SimCameraConfig config = ConfigFor(entry.productId);
    if (entry.usb2) config.usb3Host = false;
    if (entry.firmwareVersion) config.firmwareVersion = *entry.firmwareVersion;
    if (entry.capability) config.capability = *entry.capability;
    return config;
}

SceneParams SceneForEntry(const CameraEntry &entry, uint32_t seed) {
    SceneParams scene;
    scene.seed = seed;
    if (entry.skyPerSecond) scene.skyPerSecond = *entry.skyPerSecond;
    return scene;
}

namespace {

std::mutex g_envMutex;
SimBus *g_envBus = nullptr;  // lives until the library unloads

}  // namespace

void EnsureEnvironmentCameras() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char *text = std::getenv("ORQ_SIMULATED_CAMERAS");
        if (!text || !*text) return;
        std::vector<std::string> unknown;
        std::vector<BadOption> badOptions;
        const std::vector<CameraEntry> entries = ParseCameraEntries(text, &unknown, &badOptions);
        // Sorted first because std::unique removes only neighbouring duplicates; a name written
        // three times is then logged once.
        std::sort(unknown.begin(), unknown.end());
        unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
        for (const auto &u : unknown)
            LogPrint(-1, "EnsureEnvironmentCameras", "unknown simulated camera \"%s\" skipped\n", u.c_str());
        std::sort(badOptions.begin(), badOptions.end());
        badOptions.erase(std::unique(badOptions.begin(), badOptions.end()), badOptions.end());
        for (const auto &[option, name] : badOptions)
            LogPrint(-1, "EnsureEnvironmentCameras", "unknown option \"%s\" of simulated camera \"%s\" skipped\n",
                     option.c_str(), name.c_str());
        if (entries.empty()) return;
        std::lock_guard<std::mutex> lk(g_envMutex);
        g_envBus = new SimBus(true);
        uint32_t seed = 1;
        // Seeds run 1, 2, 3 in list order over the entries that were recognised, so the same list
        // gives the same seeds in the next run.
        for (const CameraEntry &entry : entries) {
            SimCameraConfig config = ConfigForEntry(entry);
            config.strict = false;  // a host at work gets its frames; disagreements are logged
            config.pixels = MakeSceneGenerator(SceneForEntry(entry, seed++));
            g_envBus->Attach(std::move(config));
        }
    });
}

// Does nothing when no environment bus was made. The mutex makes this wait for a set-up that is
// still attaching cameras.
void ReleaseEnvironmentCameras() {
    std::lock_guard<std::mutex> lk(g_envMutex);
    if (!g_envBus) return;
    // Unplugged, not destroyed: a camera object the library never closed may still hold a
    // connection, which keeps its device alive and now finds it gone.
    for (const auto &camera : g_envBus->Cameras()) camera->Unplug();
}

}  // namespace orq::sim
