// Load and unload of the shared library. The per-ID locks are static objects of the library and
// exist before any export can run; at unload the simulated cameras of the environment are
// unplugged (their threads joined) and the debug log is shut down. Cameras still open at unload
// are neither closed nor destroyed.
//
// The simulated cameras named in ORQ_SIMULATED_CAMERAS are the library's device provider: they are
// attached when the first enumeration runs.
#include "sdk/api/Enumeration.h"
#include "sdk/core/Log.h"
#include "sim/SimBus.h"

namespace {

__attribute__((constructor)) void LibraryLoad() { orq::api::SetBeforeEnumerateHook(&orq::sim::EnsureEnvironmentCameras); }

__attribute__((destructor)) void LibraryUnload() {
    orq::sim::ReleaseEnvironmentCameras();  // their frame threads end and are joined
    orq::LogShutdown();
}

}  // namespace
