// What each driver class sends that this build filled in, and the README's table of it: the table
// is checked against the classes themselves, so neither can drift from the other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/api/Factory.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/FilledIn.h"
#include "sdk/core/ProductIds.h"

namespace orq {
namespace {

TEST(FilledIn, DescribeJoinsThePiecesInOrderAndWithAddsEachOnce) {
    static constexpr FilledIn a{"sensor start-up table"}, b{"sensor mode tables"};
    EXPECT_EQ(DescribeFilledIn({}), "");
    EXPECT_EQ(DescribeFilledIn({&a}), "sensor start-up table");
    EXPECT_EQ(DescribeFilledIn({&a, nullptr, &b}), "sensor start-up table, sensor mode tables");
    EXPECT_EQ(WithFilledIn({&a}, b), (FilledInList{&a, &b}));
    EXPECT_EQ(WithFilledIn({&a, &b}, a), (FilledInList{&a, &b}));
    EXPECT_EQ(WithFilledIn({&a, &a, &a, &a}, b), (FilledInList{&a, &a, &a, &a}));  // full: still not empty
}

// The README's rows: the models of each (class family "ORQKnn", or a model name as reported) and
// what they send that this build filled in ("nothing" for none).
struct ReadmeRow {
    std::vector<std::string> models;
    std::string filledIn;
};

std::vector<ReadmeRow> ReadmeTable() {
    std::ifstream in(std::string(ORQ_SOURCE_DIR) + "/README.md");
    std::vector<ReadmeRow> rows;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line == "| Models | Filled in by this build |") {
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        if (line.rfind("|", 0) != 0) break;
        if (line.rfind("| ---", 0) == 0) continue;
        const size_t mid = line.find(" | ");
        if (mid == std::string::npos) break;
        ReadmeRow row;
        std::stringstream models(line.substr(2, mid - 2));
        for (std::string m; std::getline(models, m, ',');) row.models.push_back(m.substr(m.find_first_not_of(' ')));
        row.filledIn = line.substr(mid + 3, line.size() - mid - 5);
        rows.push_back(row);
    }
    return rows;
}

// "CCameraK07MC_S" -> "ORQK07".
std::string FamilyOf(const std::string &className) { return "ORQK" + className.substr(8, 2); }

TEST(FilledIn, TheReadmeTableSaysWhatEveryClassSends) {
    const std::vector<ReadmeRow> rows = ReadmeTable();
    ASSERT_FALSE(rows.empty()) << "no table headed \"| Models | Filled in by this build |\" in README.md";
    std::map<std::string, std::string> seen;  // class -> what the code says
    for (const ProductEntry &p : ProductTable()) {
        if (!p.className || seen.count(p.className)) continue;
        std::unique_ptr<CCameraBase> camera(api::mallocCameraForPid(p.pid));
        ASSERT_TRUE(camera) << p.className;
        const std::string code = DescribeFilledIn(camera->filledIn);
        seen[p.className] = code;
        int matched = 0;
        for (const ReadmeRow &row : rows)
            for (const std::string &m : row.models)
                if (m == FamilyOf(p.className) || m == p.model) {
                    ++matched;
                    EXPECT_EQ(row.filledIn, code.empty() ? "nothing" : code) << p.className << " (" << m << ")";
                }
        EXPECT_EQ(matched, 1) << p.className << " (" << p.model << ") should be named by one README row; the code says: "
                              << (code.empty() ? "nothing" : code);
    }
}

// The heater's enable value is filled in; a class whose heater has its own power stage says so.
TEST(FilledIn, AHeaterWithItsOwnPowerStageCountsAsFilledIn) {
    for (const ProductEntry &p : ProductTable()) {
        if (!p.className) continue;
        std::unique_ptr<CCameraBase> camera(api::mallocCameraForPid(p.pid));
        ASSERT_TRUE(camera);
        const bool listed = DescribeFilledIn(camera->filledIn).find(CCameraCool::kHeaterEnableFilledIn.what) !=
                            std::string::npos;
        EXPECT_EQ(listed, camera->iHeaterType > 1) << p.className;
    }
}

}  // namespace
}  // namespace orq
