// The library's one logging function and the process-wide log switch.
#pragma once

#include <cstdint>

namespace orq {

// Logs one line "[label]: message" (or "[ID::label]: message" for id >= 1) of at most 255
// characters to the debugger output and the rolling log file, while the log switch is on.
// The answer is not used by any caller.
int LogPrint(int32_t id, const char *label, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The process-wide log switch: off when the library loads.
bool LogIsEnabled();
void LogSetEnabled(bool on);

// Logs the operating system's name and "Win32" under "CCameraBase::SysInfo".
void SysInfo();

// Shuts the log down (appenders removed, file closed); runs at unload.
void LogShutdown();

}  // namespace orq
