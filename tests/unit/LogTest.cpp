// The debug log: line layout on the debugger output and in the file, the switch, and the once-only
// set-up of the file. The set-up happens once per process; tests that need a process where it has
// not happened yet (ctest runs every test in a process of its own) skip when it already has.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/Log.h"
#include "support/LogCapture.h"
#include "support/TestHome.h"

namespace {

using orq::LogPrint;
using orq::test::LogCapture;

bool Exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Points APPDATA at a fresh folder for the test and restores it afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = std::getenv("APPDATA");
        oldAppData_ = old ? old : "";
        appData_ = orq::test::MakeTempDir("appdata");
        ASSERT_FALSE(appData_.empty());
        ::setenv("APPDATA", appData_.c_str(), 1);
    }
    void TearDown() override { ::setenv("APPDATA", oldAppData_.c_str(), 1); }

    // Text the file gained since `from` bytes.
    static std::string FileTextSince(size_t from) {
        std::string all = orq::test::ReadFile(orq::LogFilePath());
        return all.size() > from ? all.substr(from) : std::string();
    }
    static size_t FileSize() { return orq::test::ReadFile(orq::LogFilePath()).size(); }

    std::string appData_, oldAppData_;
};

TEST_F(LogTest, PrefixFormsOnTheDebuggerOutput) {
    struct Case {
        int32_t id;
        const char *expected;
    };
    const Case cases[] = {
        {-1, "[ORQOpenCamera]: camera ID:3 >>\n"},
        {0, "[ORQOpenCamera]: camera ID:3 >>\n"},
        {1, "[1::ORQOpenCamera]: camera ID:3 >>\n"},
        {26, "[1A::ORQOpenCamera]: camera ID:3 >>\n"},
        {0x7FFFFFFF, "[7FFFFFFF::ORQOpenCamera]: camera ID:3 >>\n"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        LogPrint(c.id, "ORQOpenCamera", "camera ID:%d >>\n", 3);
        EXPECT_EQ(cap.Lines(), std::vector<std::string>{c.expected}) << "id " << c.id;
    }
}

TEST_F(LogTest, LineIsCutAt255Characters) {
    LogCapture cap;
    const std::string message(300, 'm');
    LogPrint(-1, "a", "%s", message.c_str());
    const std::string longLabel(400, 'L');
    LogPrint(26, longLabel.c_str(), "%s", message.c_str());
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[a]: " + std::string(250, 'm'));
    EXPECT_EQ(lines[1], "[1A::" + std::string(250, 'L'));  // a label that fills the line leaves no message
}

TEST_F(LogTest, SwitchOffFormatsAndWritesNothing) {
    const bool setUpBefore = orq::LogIsSetUp();
    const size_t sizeBefore = setUpBefore ? FileSize() : 0;
    {
        LogCapture cap(false);
        for (int i = 0; i < 1000; ++i) LogPrint(i, "Off", "line %d\n", i);
        EXPECT_TRUE(cap.Lines().empty());
    }
    EXPECT_EQ(orq::LogIsSetUp(), setUpBefore);
    if (setUpBefore) {
        EXPECT_EQ(FileSize(), sizeBefore);
    } else {
        EXPECT_FALSE(Exists(appData_ + "/orqcamerasdk"));
    }
}

TEST_F(LogTest, FileLineLayout) {
    LogCapture cap;
    const size_t from = orq::LogIsSetUp() ? FileSize() : 0;
    LogPrint(-1, "ORQOpenCamera", "camera ID:%d >>\n", 3);
    LogPrint(26, "LogTest::Layout", "no newline");
    const std::string text = FileTextSince(from);
    EXPECT_TRUE(::testing::internal::RE::PartialMatch(
        text, ::testing::internal::RE("^[^\n]+: INFO ORQCamera : \\[ORQOpenCamera\\]: camera ID:3 >>\n")))
        << text;
    EXPECT_NE(text.find(": INFO ORQCamera : [1A::LogTest::Layout]: no newline\n"), std::string::npos) << text;
    // Two lines, each ended by exactly one newline: the message's own was removed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(LogTest, FileKeepsPercentAndOnlyOneNewlineIsRemoved) {
    LogCapture cap;
    const size_t from = orq::LogIsSetUp() ? FileSize() : 0;
    LogPrint(-1, "LogTest::Percent", "path %s\n", "C:\\100%d\\%s%n%%");
    LogPrint(-1, "LogTest::Twice", "two\n\n");
    EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"[LogTest::Percent]: path C:\\100%d\\%s%n%%\n",
                                                     "[LogTest::Twice]: two\n\n"}));
    const std::string text = FileTextSince(from);
    EXPECT_NE(text.find(": INFO ORQCamera : [LogTest::Percent]: path C:\\100%d\\%s%n%%\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(": INFO ORQCamera : [LogTest::Twice]: two\n\n"), std::string::npos) << text;
}

TEST_F(LogTest, FirstLineCreatesTheFolderAndFileUnderAppData) {
    if (orq::LogIsSetUp()) GTEST_SKIP() << "the log was set up earlier in this process";
    LogCapture cap;
    LogPrint(-1, "LogTest::First", "first\n");
    EXPECT_EQ(orq::LogFilePath(), appData_ + "/orqcamerasdk/orqcamerasdk.log");
    EXPECT_NE(orq::test::ReadFile(orq::LogFilePath()).find("[LogTest::First]: first\n"), std::string::npos);
    // Switching off and on again keeps logging to the same file.
    orq::LogSetEnabled(false);
    LogPrint(-1, "LogTest::First", "dropped\n");
    orq::LogSetEnabled(true);
    ::setenv("APPDATA", orq::test::MakeTempDir("other").c_str(), 1);
    LogPrint(-1, "LogTest::First", "again\n");
    const std::string text = orq::test::ReadFile(appData_ + "/orqcamerasdk/orqcamerasdk.log");
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("[LogTest::First]: again\n"), std::string::npos);
}

// Threads that log their first lines at the same moment set the log up once: a second appender
// would write every later line twice.
TEST_F(LogTest, ConcurrentFirstLinesSetUpOnce) {
    LogCapture cap;
    const size_t from = orq::LogIsSetUp() ? FileSize() : 0;
    constexpr int kThreads = 8, kLines = 20;
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &waiting] {
            // All threads log their first line together.
            waiting--;
            while (waiting.load() > 0) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) LogPrint(t + 1, "LogTest::Race", "line %d\n", i);
        });
    for (auto &th : threads) th.join();
    const std::string text = FileTextSince(from);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) {
            char want[64];
            std::snprintf(want, sizeof want, "[%X::LogTest::Race]: line %d\n", t + 1, i);
            size_t first = text.find(want);
            ASSERT_NE(first, std::string::npos) << want;
            EXPECT_EQ(text.find(want, first + 1), std::string::npos) << "twice: " << want;
        }
}

// An application-data path far longer than a path may be: the set-up reports the folder, logging
// goes on without a file and nothing overruns.
TEST_F(LogTest, OverlongAppDataNeverOverruns) {
    if (orq::LogIsSetUp()) GTEST_SKIP() << "the log was set up earlier in this process";
    const std::string overlong = appData_ + "/" + std::string(5000, 'x');
    ::setenv("APPDATA", overlong.c_str(), 1);
    LogCapture cap;
    ::testing::internal::CaptureStdout();
    LogPrint(-1, "LogTest::Long", "still logged\n");
    LogPrint(-1, "LogTest::Long", "and again\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "failed to create directory\n");
    EXPECT_EQ(cap.Count("[LogTest::Long]: and again\n"), 1u);
    EXPECT_EQ(orq::LogFilePath(), overlong + "/orqcamerasdk/orqcamerasdk.log");
}

// A long but valid application-data path is used in full.
TEST_F(LogTest, LongAppDataIsUsedInFull) {
    if (orq::LogIsSetUp()) GTEST_SKIP() << "the log was set up earlier in this process";
    const std::string longDir = appData_ + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    ASSERT_TRUE(orq::platform::MakeDirectories(longDir));
    ::setenv("APPDATA", longDir.c_str(), 1);
    LogCapture cap;
    LogPrint(-1, "LogTest::Long", "long folder\n");
    EXPECT_NE(orq::test::ReadFile(longDir + "/orqcamerasdk/orqcamerasdk.log").find("[LogTest::Long]: long folder\n"),
              std::string::npos);
}

TEST_F(LogTest, SysInfoEndsWithWin32) {
    LogCapture cap;
    orq::SysInfo();
    auto lines = cap.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "[CCameraBase::SysInfo]: Win32\n");
}

}  // namespace
