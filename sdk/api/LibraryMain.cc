// Load of the shared library. The per-ID locks are static objects of the library and exist before
// any export can run. The debug log is shut down at unload by the log's own set-up, which
// registers the shutdown so that it runs while the log library's objects still exist (an unload
// function of this library would run after them at process exit). Cameras still open at unload
// are neither closed nor destroyed.
//
// The simulated cameras named in ORQ_SIMULATED_CAMERAS are the library's device provider: they are
// attached when the first enumeration runs.
#include "sdk/api/Enumeration.h"
#include "sim/SimBus.h"

namespace {

__attribute__((constructor)) void LibraryLoad() { orq::api::SetBeforeEnumerateHook(&orq::sim::EnsureEnvironmentCameras); }

}  // namespace
