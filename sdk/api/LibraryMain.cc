// Load and unload of the shared library. The per-ID locks are static objects of the library and
// exist before any export can run; at unload the simulated cameras of the environment are
// unplugged (their threads joined). The debug log is shut down at unload by the log's own set-up,
// which registers the shutdown so that it runs while the log library's objects still exist (an
// unload function such as the one below runs after them at process exit). Cameras still open at
// unload are neither closed nor destroyed.
//
// The library's device providers: the real bus (cameras plugged into this machine) and the
// simulated cameras named in ORQ_SIMULATED_CAMERAS. Both are set up when the first enumeration
// runs, once every driver family has registered the interface class it opens on.
//
// ORQ_DEBUG_LOG=1 switches the debug log on before that enumeration: what it finds (an unknown
// simulated camera, a camera the user may not open) is logged at once, while a program could turn
// the log on only through a camera it has open.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sdk/api/Enumeration.h"
#include "sdk/api/RealBus.h"
#include "sdk/core/Log.h"
#include "sim/SimBus.h"

namespace {

void BeforeEnumerate() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char *log = std::getenv("ORQ_DEBUG_LOG");
        if (log && std::strcmp(log, "1") == 0) orq::LogSetEnabled(true);
    });
    orq::api::EnsureRealBus();
    orq::sim::EnsureEnvironmentCameras();
}

__attribute__((constructor)) void LibraryLoad() { orq::api::SetBeforeEnumerateHook(&BeforeEnumerate); }

__attribute__((destructor)) void LibraryUnload() {
    orq::sim::ReleaseEnvironmentCameras();  // their frame threads end and are joined
    orq::api::ReleaseRealBus();             // the USB library's threads end
}

}  // namespace
