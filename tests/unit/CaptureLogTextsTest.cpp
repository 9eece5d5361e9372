// The log texts a capture design keeps as data: rendered with the values the engine gives them,
// each conversion taking its value as the type its length modifier names, and every design's
// texts fitting those values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/CaptureEngine.h"

namespace orq::test {
namespace {

using capture::FormatValues;

struct RenderCase {
    const char *format;
    std::vector<int64_t> values;
    const char *want;  // null: the text does not fit the values
};

TEST(CaptureLogTexts, RenderEachConversionAsItsModifierSays) {
    const RenderCase cases[] = {
        {"data length wanted: %d, data length got: %d\n", {614400, 307200}, "data length wanted: 614400, data length got: 307200\n"},
        {"data length wanted: %ld, data length got: %ld\n", {614400, 307200}, "data length wanted: 614400, data length got: 307200\n"},
        {"%lld and %lu", {int64_t{1} << 40, 7}, "1099511627776 and 7"},
        {"Sync status:%x\n", {0x15}, "Sync status:15\n"},
        {"time from start:%d   time_delta:%d pkg:%x\n", {120, 40, 0x4B0}, "time from start:120   time_delta:40 pkg:4b0\n"},
        {"%5d|%-4d|%04x|%+d", {42, 7, 0xAB, 3}, "   42|7   |00ab|+3"},
        {"100%% done %u", {5}, "100% done 5"},
        {"no values\n", {}, "no values\n"},
        {"%d", {-5}, "-5"},
        {"%s", {1}, nullptr},          // not an integer conversion
        {"%f", {1}, nullptr},
        {"%*d", {1, 2}, nullptr},      // a width taken from the values is no conversion of ours
        {"%d %d", {1}, nullptr},       // too few values
        {"%d", {1, 2}, "1"},           // a value left out at the end
        {"Long Exp: EXP_FAILED\n", {3}, "Long Exp: EXP_FAILED\n"},
        {"%", {}, nullptr},            // a conversion cut off
        {"%lld", {}, nullptr},
    };
    for (const RenderCase &c : cases) {
        char out[128];
        const bool fits = FormatValues(out, sizeof out, c.format, c.values);
        EXPECT_EQ(fits, c.want != nullptr) << c.format;
        EXPECT_EQ(std::string(out), c.want ? c.want : "") << c.format;
    }
}

TEST(CaptureLogTexts, LongLinesAreCutAtTheBuffer) {
    char out[8];
    ASSERT_TRUE(FormatValues(out, sizeof out, "wanted %d got %d", {123456, 654321}));
    EXPECT_EQ(std::string(out), "wanted ");
}

// Every design made once per process, and the engine's own defaults: each text fits the values
// the engine gives it.
TEST(CaptureLogTexts, EveryDesignsTextsFitTheEnginesValues) {
    EXPECT_TRUE(capture::TextMisfits(capture::CaptureDesign{}).empty());
    const auto designs = capture::RegisteredDesigns();
    EXPECT_FALSE(designs.empty());
    for (const capture::NamedDesign &d : designs) {
        for (const std::string &misfit : capture::TextMisfits(*d.design)) ADD_FAILURE() << d.name << ": " << misfit;
        size_t texts = 0;
        for (const capture::DesignText &t : capture::TextValues(*d.design)) texts += t.text != nullptr;
        EXPECT_GT(texts, 0u) << d.name;
    }
}

// A text that does not fit is found.
TEST(CaptureLogTexts, AMisfitIsNamed) {
    capture::CaptureDesign d;
    d.lengthLine = "data length wanted: %d, got: %d, left: %d\n";  // one value more than it gets
    d.dropLine = "dropped: %s\n";
    const auto misfits = capture::TextMisfits(d);
    ASSERT_EQ(misfits.size(), 2u);
    EXPECT_EQ(misfits[0], "dropLine: dropped: %s\n");
    EXPECT_EQ(misfits[1], "lengthLine: data length wanted: %d, got: %d, left: %d\n");
}

}  // namespace
}  // namespace orq::test
