/*
 * Keeps one lazily built USB provider behind a mutex, so racing first enumerations register it
 * once and release cannot overlap set-up.
 */
#include "sdk/api/RealBus.h"

#include <mutex>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/Log.h"

namespace orq::api {

namespace {

bool LogLine(const char *label, const char *line) {
    if (!LogIsEnabled()) return false;
    // The line goes through "%s" so that percent signs in it print as text.
    LogPrint(-1, label, "%s", line);
    return true;
}

std::mutex g_mutex;
usb::LibusbProvider *g_bus = nullptr;
// Stays true after a failed allocation or a release, so the bus is never made twice.
bool g_made = false;

}  // namespace

usb::LibusbProvider::Options RealBusOptions() {
    usb::LibusbProvider::Options o;
    o.vendorId = kVendorID;
    o.productClasses = ProductInterfaceClasses();
    o.log = &LogLine;
    return o;
}

void EnsureRealBus() {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (g_made) return;
    g_made = true;
    g_bus = new (std::nothrow) usb::LibusbProvider(RealBusOptions());
    if (g_bus) usb::RegisterProvider(g_bus);
}

void ReleaseRealBus() {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (!g_bus) return;
    // Unregistered before the delete, while the pointer is still valid.
    usb::UnregisterProvider(g_bus);
    delete g_bus;
    g_bus = nullptr;
}

}  // namespace orq::api
