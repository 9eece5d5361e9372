// The real bus: the provider of cameras plugged into this machine, handed the vendor ID, the
// interface class each product's driver opens on, and the library's log.
#pragma once

#include <memory>

#include "platform/usb/LibusbProvider.h"

namespace orq::api {

// The provider's options as the library gives them (product table, registered interface classes,
// debug log).
usb::LibusbProvider::Options RealBusOptions();

// The library's own real bus, made and registered as a provider on the first call (later calls do
// nothing). Thread-safe.
void EnsureRealBus();
// Unregisters and destroys it (the library unloads). A camera still open keeps what it uses.
void ReleaseRealBus();

}  // namespace orq::api
