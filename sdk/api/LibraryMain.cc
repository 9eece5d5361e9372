// Load and unload of the shared library. The per-ID locks are static objects of the library and
// exist before any export can run; at unload the debug log is shut down. Cameras still open at
// unload are neither closed nor destroyed.
#include "sdk/core/Log.h"

namespace {

__attribute__((destructor)) void LibraryUnload() { orq::LogShutdown(); }

}  // namespace
