// The library unloaded, or left to the process exit, after the debug log was used: the log is shut
// down while the log library's own objects still exist. Each case runs in a program of its own
// (the order of destruction at exit is what is tested), which fails on any sanitizer report. A
// program that exits with its camera still open leaves no capture thread unjoined.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestHome.h"

extern char **environ;

namespace {

struct ProbeRun {
    int status = -1;  // exit status, -1 when the program did not end normally
    std::string errors;
};

// The probe's environment: this process's, but an unloaded library's simulated cameras, and a
// camera never closed, are not counted as leaks (they are left allocated on purpose at unload,
// where a camera object the library never closed may still hold one).
std::vector<std::string> ProbeEnvironment(bool unload) {
    std::vector<std::string> env;
    bool asanOptions = false;
    for (char **e = environ; *e; ++e) {
        env.emplace_back(*e);
        if (unload && env.back().rfind("ASAN_OPTIONS=", 0) == 0) {
            env.back() += ":detect_leaks=0";
            asanOptions = true;
        }
    }
    if (unload && !asanOptions) env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
}

ProbeRun RunProbe(const char *mode, const std::string &errorFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = ORQ_LOG_UNLOAD_PROBE, library = ORQ_LIBRARY_PATH, how = mode;
    char *argv[] = {program.data(), how.data(), library.data(), nullptr};
    std::vector<std::string> env = ProbeEnvironment(how != "exit");
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ProbeRun run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
        int status = 0;
        pid_t waited = -1;
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
        // A probe that dies of a signal says which, so a crash at unload is told from a failed step.
        if (waited == pid && WIFSIGNALED(status)) {
            run.status = 128 + WTERMSIG(status);
            run.errors += "probe ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    run.errors = orq::test::ReadFile(errorFile) + run.errors;
    return run;
}

bool HasSanitizerReport(const std::string &errors) {
    for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error"})
        if (errors.find(report) != std::string::npos) return true;
    return false;
}

TEST(LogUnload, ShutsTheLogDownWhileItsLibraryStillExists) {
    // The probe inherits this process's user folders, so its log file lands below them.
    const std::string logFile = orq::test::TestHome() + "/appdata/orqcamerasdk/orqcamerasdk.log";
    for (const char *mode : {"unload", "exit"}) {
        SCOPED_TRACE(mode);
        const std::string dir = orq::test::MakeTempDir(std::string("probe-") + mode);
        const ProbeRun run = RunProbe(mode, dir + "/stderr.txt");
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_FALSE(HasSanitizerReport(run.errors)) << run.errors;
    }
    EXPECT_NE(orq::test::ReadFile(logFile).find("[ORQInitCamera]: camera ID:"), std::string::npos);
}

// Snaps whose threads end by themselves, a stop after one had ended, and an exit with the camera
// open: each finished capture thread was joined by a later call (under ThreadSanitizer a thread
// left unjoined at exit is reported as a leak and fails the probe).
TEST(LogUnload, ExitWithTheCameraOpenLeavesNoFinishedThread) {
    const std::string dir = orq::test::MakeTempDir("probe-open");
    const ProbeRun run = RunProbe("open", dir + "/stderr.txt");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_FALSE(HasSanitizerReport(run.errors)) << run.errors;
}

}  // namespace
