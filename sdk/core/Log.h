// The library's one logging function and the process-wide log switch.
#pragma once

#include <cstdint>
#include <string>

namespace orq {

// Logs one line "[label]: message" (or "[ID::label]: message", ID in upper-case hexadecimal, for
// id >= 1) of at most 255 characters while the log switch is on: to the debugger output as it
// stands, and without one trailing newline to the rolling log file
// "<application-data folder>/orqcamerasdk/orqcamerasdk.log". The first line logged sets the file
// up, once per process. Never fails and never throws; the answer is not used by any caller.
int LogPrint(int32_t id, const char *label, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The process-wide log switch: off when the library loads.
bool LogIsEnabled();
void LogSetEnabled(bool on);

// Whether the log file has been set up in this process and not shut down yet, and the file it
// writes to ("" before the set-up).
bool LogIsSetUp();
std::string LogFilePath();

// Logs the operating system's name and "Win32" under "CCameraBase::SysInfo".
void SysInfo();

// Shuts the log down (appenders removed, file closed) once; later lines are not written to the
// file. The set-up registers it to run when the library is unloaded or the process exits.
void LogShutdown();

}  // namespace orq
