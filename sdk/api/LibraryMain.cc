// Load and unload of the shared library. The per-ID locks are static objects of the library and
// exist before any export can run; at unload the simulated cameras of the environment are
// unplugged (their threads joined). The debug log is shut down at unload by the log's own set-up,
// which registers the shutdown so that it runs while the log library's objects still exist (an
// unload function such as the one below runs after them at process exit). Cameras still open at
// unload are neither closed nor destroyed.
//
// The simulated cameras named in ORQ_SIMULATED_CAMERAS are the library's device provider: they are
// attached when the first enumeration runs.
#include "sdk/api/Enumeration.h"
#include "sim/SimBus.h"

namespace {

__attribute__((constructor)) void LibraryLoad() { orq::api::SetBeforeEnumerateHook(&orq::sim::EnsureEnvironmentCameras); }

__attribute__((destructor)) void LibraryUnload() {
    orq::sim::ReleaseEnvironmentCameras();  // their frame threads end and are joined
}

}  // namespace
