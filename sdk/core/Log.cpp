#include "sdk/core/Log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Platform.h"

namespace orq {

namespace {

constexpr size_t kLineChars = 256;  // 255 characters and the terminating zero
constexpr size_t kMaxFileSize = 5242880;
constexpr unsigned kMaxBackups = 1;
constexpr char kCategory[] = "ORQCamera";
constexpr char kAppender[] = "rollfileAppender";
constexpr char kPattern[] = "%d: %p %c %x: %m%n";

std::atomic<bool> g_logSwitch{false};
std::once_flag g_setupOnce;
std::atomic<log4cpp::Category *> g_category{nullptr};
// Serialises the priority set and the append, so lines of different threads stay whole and in
// the order of their appends. Also guards g_filePath.
std::mutex g_appendMutex;
std::string g_filePath;

// Shuts the log down when it is destroyed. The set-up constructs one right after it has made the
// log library's own objects (its category hierarchy among them), so its destruction comes before
// theirs both when the library is unloaded and at process exit, where a shutdown run from the
// library's unload function would come too late.
struct ShutdownAtUnload {
    ~ShutdownAtUnload() { LogShutdown(); }
};

// Runs exactly once per process, on the first line logged while the switch is on. The path is
// built as a string of its own length, so an application-data folder of any length cannot
// overrun anything; a path the OS refuses leaves a file that is never opened.
void SetUp() {
    log4cpp::Category &category = log4cpp::Category::getInstance(kCategory);
    auto *layout = new log4cpp::PatternLayout();
    layout->setConversionPattern(kPattern);

    const std::string folder = platform::AppDataDir() + "/orqcamerasdk";
    // The parents are created too: the default data folder of a fresh account may not exist yet.
    if (!platform::MakeDirectories(folder)) {
        std::fputs("failed to create directory\n", stdout);
        std::fflush(stdout);
    }
    const std::string file = folder + "/orqcamerasdk.log";

    auto *appender = new log4cpp::RollingFileAppender(kAppender, file, kMaxFileSize, kMaxBackups, true, 0644);
    appender->setLayout(layout);
    category.addAppender(appender);
    category.setPriority(log4cpp::Priority::DEBUG);
    {
        std::lock_guard<std::mutex> lk(g_appendMutex);
        g_filePath = file;
    }
    g_category.store(&category);
    static const ShutdownAtUnload registered;
}

}  // namespace

bool LogIsEnabled() { return g_logSwitch.load(std::memory_order_relaxed); }
void LogSetEnabled(bool on) { g_logSwitch.store(on, std::memory_order_relaxed); }

bool LogIsSetUp() { return g_category.load() != nullptr; }

std::string LogFilePath() {
    std::lock_guard<std::mutex> lk(g_appendMutex);
    return g_filePath;
}

int LogPrint(int32_t id, const char *label, const char *format, ...) {
    if (!LogIsEnabled()) return 0;
    try {
        char line[kLineChars] = {};
        const char *name = label ? label : "";
        const int prefix = id < 1 ? std::snprintf(line, sizeof line, "[%s]: ", name)
                                  : std::snprintf(line, sizeof line, "[%X::%s]: ", static_cast<unsigned>(id), name);
        const size_t used = prefix < 0 ? 0 : std::min(static_cast<size_t>(prefix), sizeof line - 1);
        if (format) {
            va_list args;
            va_start(args, format);
            std::vsnprintf(line + used, sizeof line - used, format, args);
            va_end(args);
        }
        platform::DebugOutput(line);
        const size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';

        std::call_once(g_setupOnce, SetUp);
        std::lock_guard<std::mutex> lk(g_appendMutex);
        // Read under the lock: a shutdown that ran meanwhile has cleared it.
        if (log4cpp::Category *category = g_category.load()) {
            category->setPriority(log4cpp::Priority::DEBUG);
            category->info(std::string(line));  // finished text: a '%' stays as it is
        }
    } catch (...) {
        // Logging never stops its caller.
    }
    return 0;
}

void SysInfo() {
    std::string os = platform::OperatingSystemName();
    if (!os.empty()) LogPrint(-1, "CCameraBase::SysInfo", "%s\n", os.c_str());
    LogPrint(-1, "CCameraBase::SysInfo", "Win32\n");
}

void LogShutdown() {
    std::lock_guard<std::mutex> lk(g_appendMutex);
    // Once only, and never before the set-up: lines logged afterwards reach the debugger output
    // alone.
    if (!g_category.exchange(nullptr)) return;
    log4cpp::Category::shutdown();
}

}  // namespace orq
