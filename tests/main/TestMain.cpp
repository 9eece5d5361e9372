// The main of every test program: GoogleTest with GoogleMock, and a record of the tests that start
// threads. With ORQ_THREADED_TESTS_LOG naming a file, each test that ends in a process that has
// started a thread is appended to it by its CTest name (ORQ_TEST_GROUP, which CTest sets for
// each group of cases it runs in one process; else the case's own name), one per line; the
// ThreadSanitizer run takes that list from the unsanitised run and skips the tests that never
// start one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ThreadProbe.h"

namespace {

class ThreadedTestLog : public testing::EmptyTestEventListener {
public:
    explicit ThreadedTestLog(const char *path) : path_(path) {}

    // Counted from the start of the process, not of the test: a suite's set-up may start the
    // threads its tests use, and CTest runs the cases of one group in one process.
    void OnTestEnd(const testing::TestInfo &info) override {
        if (orq_test_threads_started() == 0) return;
        const char *group = std::getenv("ORQ_TEST_GROUP");
        const std::string name =
            group && *group ? std::string(group) : std::string(info.test_suite_name()) + "." + info.name();
        const std::string line = name + "\n";
        const int fd = ::open(path_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // One write per line: appends of concurrent test processes never interleave.
        [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
        ::close(fd);
    }

private:
    const char *path_;
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleMock(&argc, argv);
    const char *log = std::getenv("ORQ_THREADED_TESTS_LOG");
    if (log && *log && orq_test_threads_started() >= 0)
        testing::UnitTest::GetInstance()->listeners().Append(new ThreadedTestLog(log));
    return RUN_ALL_TESTS();
}
