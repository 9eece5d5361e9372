// The bins a family's table lists, as the model setup takes them: bin 1 comes first by itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sdk/core/ModelSetup.h"

namespace orq {
namespace {

TEST(ModelSetup, BinsAfterFirstStopAtTheFirstZero) {
    struct Case {
        std::vector<uint8_t> listed, after;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, {2, 3, 4}},
        {{1, 2, 0, 0}, {2}},
        {{1, 2, 0, 4}, {2}},
        {{1, 0, 0, 0}, {}},
        {{1}, {}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        const std::span<const uint8_t> got = BinsAfterFirst(c.listed);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), c.after) << c.listed.size() << " listed";
    }
}

}  // namespace
}  // namespace orq
