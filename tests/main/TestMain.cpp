// The main of every test program: GoogleTest with GoogleMock, and a record of the tests that start
// threads. With ORQ_THREADED_TESTS_LOG naming a file, each test that ends in a process that has
// started a thread is appended to it by its CTest name, one per line; the ThreadSanitizer run
// takes that list from the unsanitised run and skips the tests that never start one.
// With ORQ_TEST_SKIP_CODE set (CTest sets it for each group), a run in which no case failed and
// some were skipped ends with that code, which CTest counts as skipped; a failure always ends
// with GoogleTest's own failing code.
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
    explicit ThreadedTestLog(const char *path) : path_(path), beforeTests_(orq_test_threads_started()) {}

    // CTest runs the cases of a group in one process, so a case is listed for the threads started
    // while it ran, and also for those its suite's set-up started (its cases share them) and for
    // any started before the first test.
    void OnTestSuiteStart(const testing::TestSuite &) override {
        atSuiteStart_ = orq_test_threads_started();
        firstOfSuite_ = true;
    }
    void OnTestStart(const testing::TestInfo &) override {
        atTestStart_ = orq_test_threads_started();
        if (firstOfSuite_) suiteSetUpStarted_ = atTestStart_ > atSuiteStart_;
        firstOfSuite_ = false;
    }
    void OnTestEnd(const testing::TestInfo &info) override {
        if (beforeTests_ == 0 && !suiteSetUpStarted_ && orq_test_threads_started() == atTestStart_) return;
        const std::string line = std::string(info.test_suite_name()) + "." + info.name() + "\n";
        const int fd = ::open(path_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // One write per line: appends of concurrent test processes never interleave.
        [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
        ::close(fd);
    }

private:
    const char *path_;
    const long beforeTests_;
    long atSuiteStart_ = 0;
    long atTestStart_ = 0;
    bool firstOfSuite_ = false;
    bool suiteSetUpStarted_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleMock(&argc, argv);
    const char *log = std::getenv("ORQ_THREADED_TESTS_LOG");
    if (log && *log && orq_test_threads_started() >= 0)
        testing::UnitTest::GetInstance()->listeners().Append(new ThreadedTestLog(log));
    const int rc = RUN_ALL_TESTS();
    const char *skipCode = std::getenv("ORQ_TEST_SKIP_CODE");
    if (rc == 0 && skipCode && *skipCode && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return std::atoi(skipCode);
    return rc;
}
