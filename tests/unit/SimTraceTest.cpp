// ORQ_SIM_TRACE: the protocol as a file, line by line, for anyone outside the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/TimedTestSupport.h"

namespace orq::timed::test {
namespace {

// Sets ORQ_SIM_TRACE to a fresh file while it lives.
class TraceFile {
public:
    TraceFile() : path_(std::filesystem::temp_directory_path() / ("orq-sim-trace-" + std::to_string(::getpid()) + "-" +
                                                                   std::to_string(counter_++) + ".txt")) {
        std::filesystem::remove(path_);
        ::setenv("ORQ_SIM_TRACE", path_.c_str(), 1);
    }
    ~TraceFile() {
        ::unsetenv("ORQ_SIM_TRACE");
        std::filesystem::remove(path_);
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

std::string RegisterLine(const std::string &who, const sim::RegisterWrite &w) {
    char text[96];
    if (w.space == sim::RegisterSpace::Fpga)
        std::snprintf(text, sizeof text, "%s fpga %u 0x%02X", who.c_str(), w.reg, w.value);
    else
        std::snprintf(text, sizeof text, "%s sensor 0x%04X 0x%0*X", who.c_str(), w.reg,
                      w.space == sim::RegisterSpace::Sensor8 ? 2 : 4, w.value);
    return text;
}

TEST(SimTrace, InitCameraTraceMatchesTheWriteTrace) {
    TraceFile file;
    TimedRig rig("CCameraK43MM_Pro");
    ASSERT_TRUE(rig.cam->InitCamera());
    // The camera's own threads (the cooler's regulation) go on sending requests and writes after
    // InitCamera: the file, the request log and the write trace are compared once the camera is
    // closed and nothing adds to them any more.
    rig.cam->CloseCamera();
    const auto writes = rig.sim->WriteTrace();
    ASSERT_FALSE(writes.empty());

    const std::regex request(R"(^\d+ CCameraK43MM_Pro 0x[0-9A-F]{2} (in|out) value=0x[0-9A-F]{4} index=0x[0-9A-F]{4} len=\d+$)");
    const std::regex reg(R"(^(\d+) (CCameraK43MM_Pro (fpga \d+ 0x[0-9A-F]{2}|sensor 0x[0-9A-F]{4} 0x[0-9A-F]{2,4}))$)");
    std::vector<std::string> registerLines;
    size_t requests = 0;
    for (const std::string &line : file.Lines()) {
        std::smatch m;
        if (std::regex_match(line, m, reg))
            registerLines.push_back(m[2]);
        else if (std::regex_match(line, request))
            ++requests;
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    EXPECT_EQ(requests, rig.sim->RequestLog().size());
    // The rig cleared the write trace after opening: the file's last lines are those of InitCamera
    // and of what followed it up to the close.
    ASSERT_GE(registerLines.size(), writes.size());
    const std::vector<std::string> tail(registerLines.end() - static_cast<std::ptrdiff_t>(writes.size()),
                                        registerLines.end());
    std::vector<std::string> want;
    for (const auto &w : writes) want.push_back(RegisterLine("CCameraK43MM_Pro", w));
    EXPECT_EQ(tail, want);
}

TEST(SimTrace, SeveralCamerasAndThreadsWriteWholeLines) {
    TraceFile file;
    sim::SimBus bus(false);
    auto a = bus.Attach(ProductIdOfClass("CCameraK40MC"));
    auto b = bus.Attach(ProductIdOfClass("CCameraK43MM_Pro"));
    ::unsetenv("ORQ_SIM_TRACE");  // cameras made from now on do not trace
    auto quiet = bus.Attach(ProductIdOfClass("CCameraK39MC"));
    constexpr int kWrites = 200;
    auto hammer = [](std::shared_ptr<sim::SimCamera> cam) {
        auto conn = cam->Connect();
        for (int i = 0; i < kWrites; ++i) {
            int32_t len = 0;
            conn->Control().VendorRequest(usb::Direction::Out, 0xB6, 0x3000, static_cast<uint16_t>(i & 0xFF), nullptr,
                                          len, 1000);
        }
    };
    std::thread t1(hammer, a), t2(hammer, b), t3(hammer, quiet);
    t1.join();
    t2.join();
    t3.join();
    int perCamera[2] = {};
    for (const std::string &line : file.Lines()) {
        ASSERT_TRUE(std::regex_match(line, std::regex(R"(^\d+ CCameraK4[03]M[CM](_Pro)? .*[^ ]$)"))) << line;
        if (line.find(" sensor 0x3000 ") != std::string::npos) ++perCamera[line.find("K40") != std::string::npos ? 0 : 1];
    }
    EXPECT_EQ(perCamera[0], kWrites);
    EXPECT_EQ(perCamera[1], kWrites);
}

}  // namespace
}  // namespace orq::timed::test
