/*
 * Finds the supported cameras on the USB interface classes, publishes them as one table and brings
 * the camera IDs in line with it. Each run fills a private Tables, copies it into g_tables, closes
 * open cameras that stopped answering or were not found, and only then rebinds IDs. g_runMutex
 * serialises the exported runs, while the lookup functions copy their results out of g_tables
 * under g_tablesMutex. Open cameras are reached through hooks, so this code needs no camera class.
 */
#include "sdk/api/Enumeration.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/usb/UsbDevice.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/Log.h"

namespace orq::api {

namespace {

constexpr char kLabel[] = "ORQGetNumOfConnectedCameras";
constexpr int kFirmwareTries = 3;
constexpr uint32_t kFirmwareRetryMs = 50;
// Only this much of the location information is searched for "usb".
constexpr size_t kLocationSearchChars = 255;

struct Tables {
    int32_t count = 0;
    uint32_t pids[kMaxEnumerated] = {};
    char paths[kMaxEnumerated][kPathChars] = {};
};

std::mutex g_runMutex;     // one enumeration at a time
std::mutex g_tablesMutex;  // leaf lock of the published tables
Tables g_tables;

std::atomic<void (*)()> g_beforeEnumerate{nullptr};
std::mutex g_hooksMutex;
OpenCameraHooks g_hooks;

void CopyPath(char (&dst)[kPathChars], const char *src) {
    // At most 511 characters are taken, which leaves room for the terminator; a longer path is
    // cut.
    const size_t n = strnlen(src, kPathChars - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool InRange(const Tables &t, int32_t index) { return index >= 0 && index < t.count; }

// The text that identifies a device across enumerations: its location information when that
// names the USB bus, else its device interface path.
void Record(Tables &t, const usb::DeviceIdentity &id) {
    // The caller must ensure count is below kMaxEnumerated, as FindCameras does in its loop
    // conditions.
    const int32_t n = t.count;
    t.paths[n][0] = '\0';
    LogPrint(-1, kLabel, "LocationPath %s\n", id.locationPaths.c_str());
    LogPrint(-1, kLabel, "LocationInfo %s\n", id.locationInfo.c_str());

    char lower[kLocationSearchChars + 1];
    const size_t len = strnlen(id.locationInfo.c_str(), kLocationSearchChars);
    for (size_t i = 0; i < len; ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(id.locationInfo[i])));
    lower[len] = '\0';

    const char *identity = id.locationInfo.c_str();
    // Case is folded only for this search. The stored path keeps its original case, and later
    // matches use strcmp, so they are case-sensitive.
    if (!std::strstr(lower, "usb")) {
        LogPrint(-1, kLabel, "DevPath %s\n", id.devicePath.c_str());
        identity = id.devicePath.c_str();
    }
    CopyPath(t.paths[n], identity);
    t.pids[n] = id.productId;
    LogPrint(-1, kLabel, "Camera PID:0x%x: %s\n", id.productId, t.paths[n]);
    t.count = n + 1;
}

// The order of discovery matters: it becomes the public index, and FillDevice derives the instance
// number from it. Both loops test the count, so a full table also ends the walk over the remaining
// classes.
void FindCameras(Tables &t) {
    for (int c = 0; c < usb::kInterfaceClassCount && t.count < kMaxEnumerated; ++c) {
        std::unique_ptr<usb::UsbDevice> dev(new (std::nothrow) usb::UsbDevice(usb::InterfaceClassAt(c)));
        if (!dev) continue;
        const int count = dev->DeviceCount();
        for (int i = 0; i < count && t.count < kMaxEnumerated; ++i) {
            if (!dev->Open(i)) continue;
            if (dev->VendorID() == kVendorID && FindProduct(dev->ProductID())) Record(t, dev->Identity());
        }
    }
}

void Publish(const Tables &t) {
    std::lock_guard<std::mutex> lk(g_tablesMutex);
    g_tables.count = t.count;
    std::memcpy(g_tables.pids, t.pids, sizeof t.pids);
    // Rows past count keep text from earlier runs; readers check the index against count and so
    // never reach them.
    for (int32_t n = 0; n < t.count; ++n) std::memcpy(g_tables.paths[n], t.paths[n], kPathChars);
}

bool PathFound(const Tables &t, const char *path) {
    for (int32_t n = 0; n < t.count; ++n)
        if (std::strcmp(t.paths[n], path) == 0) return true;
    return false;
}

// Whether the open camera of id should be closed: it stopped answering, or its device is gone.
// Runs under the ID's ApiLock, so the object cannot be destroyed meanwhile.
bool MustClose(int32_t id, const OpenCameraHooks &hooks, const Tables &found) {
    platform::LockGuard api(Locks(id).ApiLock);
    if (!CameraObjects[id].load()) return false;
    bool answered = false;
    // The pause follows the last failure too, so a silent camera holds its ApiLock for about 3 x
    // 50 = 150 ms plus the reads themselves.
    for (int attempt = 0; attempt < kFirmwareTries && !answered; ++attempt) {
        answered = hooks.ReadFirmwareVersion(id);
        if (!answered) platform::SleepMs(kFirmwareRetryMs);
    }
    if (!answered) {
        LogPrint(-1, kLabel, "can't get FW version, close\n");
        return true;
    }
    if (!hooks.DevicePath) return false;
    char path[kPathChars] = {};
    hooks.DevicePath(id, path);
    return !PathFound(found, path);
}

void RecheckOpenCameras(const Tables &found) {
    OpenCameraHooks hooks;
    {
        // The hooks are copied so that g_hooksMutex is not held while they run, which may involve
        // sleeping and taking camera locks.
        std::lock_guard<std::mutex> lk(g_hooksMutex);
        hooks = g_hooks;
    }
    if (!hooks.ReadFirmwareVersion) return;
    for (int32_t id = 0; id < kMaxCameras; ++id) {
        // The first load spares IDs without a camera the ApiLock. MustClose has released that lock
        // when it returns; this matters because ORQCloseCamera takes the open/close lock before
        // ApiLock, and closing from inside would reverse that order.
        if (!CameraObjects[id].load() || !MustClose(id, hooks, found)) continue;
        LogPrint(-1, kLabel, "ORQGetNumOfConnectedCameras => ORQCloseCamera");
        if (hooks.CloseCamera) hooks.CloseCamera(id);
    }
}

int32_t Enumerate() {
    LogPrint(-1, kLabel, "ORQGetNumOfConnectedCameras >>\n");
    // Runs under g_runMutex, which is not recursive, so the hook must not call
    // ORQGetNumOfConnectedCameras.
    if (void (*hook)() = g_beforeEnumerate.load()) hook();

    // Allocated on the heap because the paths alone take 256 x 512 bytes = 128 KiB. If this fails,
    // the previous tables and bindings stay as they were.
    std::unique_ptr<Tables> found(new (std::nothrow) Tables);
    if (!found) return 0;
    FindCameras(*found);
    Publish(*found);
    // Must come before the remap: ORQCloseCamera rejects an unbound ID, so a vanished camera could
    // no longer be closed once its ID was released.
    RecheckOpenCameras(*found);
    RemapCameraIDs();

    LogPrint(-1, kLabel, "num %d <<\n", found->count);
    return found->count;
}

// The first bound ID whose path equals path; an unbound ID has no path to match.
int32_t MatchID(const char *path) {
    char idPath[kPathChars];
    for (int32_t id = 0; id < kMaxCameras; ++id) {
        if (!IsBound(id)) continue;
        GetIDPath(id, idPath);
        if (std::strcmp(idPath, path) == 0) return id;
    }
    return -1;
}

}  // namespace

int32_t EnumCount() {
    std::lock_guard<std::mutex> lk(g_tablesMutex);
    return g_tables.count;
}

uint32_t EnumPIDs(int32_t index) {
    std::lock_guard<std::mutex> lk(g_tablesMutex);
    return InRange(g_tables, index) ? g_tables.pids[index] : 0;
}

bool EnumPaths(int32_t index, char (&out)[kPathChars]) {
    std::lock_guard<std::mutex> lk(g_tablesMutex);
    out[0] = '\0';
    if (!InRange(g_tables, index)) return false;
    std::memcpy(out, g_tables.paths[index], kPathChars);
    return true;
}

namespace {
// Fills out for index; the caller holds g_tablesMutex.
void FillDevice(int32_t index, EnumeratedDevice &out) {
    out.index = index;
    out.pid = g_tables.pids[index];
    // Counted over every product ID of the device's driver class, as the camera object counts the
    // devices it may open: two cameras of one class with different IDs each get their own.
    out.instance = 1;
    // With driver classes A, B, A at indexes 0 to 2, the device at index 2 gets instance 2 and the
    // one at index 1 gets instance 1.
    for (int32_t j = 0; j < index; ++j)
        if (SameDriverClass(g_tables.pids[j], out.pid)) ++out.instance;
    std::memcpy(out.path, g_tables.paths[index], kPathChars);
}
}  // namespace

bool GetEnumeratedDevice(int32_t index, EnumeratedDevice &out) {
    std::lock_guard<std::mutex> lk(g_tablesMutex);
    if (!InRange(g_tables, index)) return false;
    FillDevice(index, out);
    return true;
}

bool FindEnumeratedDevice(const char *path, EnumeratedDevice &out) {
    if (!path) return false;
    std::lock_guard<std::mutex> lk(g_tablesMutex);
    for (int32_t n = 0; n < g_tables.count; ++n) {
        if (std::strcmp(g_tables.paths[n], path) == 0) {
            FillDevice(n, out);
            return true;
        }
    }
    return false;
}

// EnumPaths copies the path and releases g_tablesMutex before MatchID takes the path lock, so the
// two locks are never nested here.
int32_t FindDevPathIndex(int32_t index) {
    char path[kPathChars];
    if (!EnumPaths(index, path)) return -1;
    const int32_t id = MatchID(path);
    if (id >= 0) {
        char idPath[kPathChars];
        GetIDPath(id, idPath);
        LogPrint(-1, "FindDevPathIndex", "index: %d, %s, ID: %d, %s\n", index, path, id, idPath);
    }
    return id;
}

void RemapCameraIDs() {
    bool bound[kMaxCameras] = {};
    bool fresh[kMaxEnumerated] = {};
    const int32_t count = EnumCount();
    for (int32_t n = 0; n < count; ++n) {
        const int32_t id = FindDevPathIndex(n);
        if (id < 0)
            fresh[n] = true;
        else
            bound[id] = true;
    }
    // Stale IDs are released before new devices are bound, so they can be reused in the same run.
    // If A had ID 0 and B had ID 1, and A is replaced by C, B keeps 1 and C takes 0.
    for (int32_t id = 0; id < kMaxCameras; ++id)
        if (!bound[id]) UnbindID(id);
    char path[kPathChars];
    for (int32_t n = 0; n < count; ++n) {
        if (!fresh[n] || !EnumPaths(n, path)) continue;
        for (int32_t id = 0; id < kMaxCameras; ++id) {
            if (IsBound(id)) continue;
            BindIDPath(id, path);
            break;
        }
        // No free ID: the device stays without one.
    }
}

void SetBeforeEnumerateHook(void (*hook)()) { g_beforeEnumerate.store(hook); }

void SetOpenCameraHooks(const OpenCameraHooks &hooks) {
    std::lock_guard<std::mutex> lk(g_hooksMutex);
    g_hooks = hooks;
}

}  // namespace orq::api

extern "C" ORQ_API int32_t ORQGetNumOfConnectedCameras(void) {
    // Exceptions must not cross the C interface; a failed run therefore answers 0, the same as
    // finding no camera.
    try {
        std::lock_guard<std::mutex> run(orq::api::g_runMutex);
        return orq::api::Enumerate();
    } catch (...) {
        return 0;
    }
}
