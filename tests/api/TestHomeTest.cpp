// Test programs that go through the shared library run with their user folders in a temporary
// folder too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TestHome.h"

TEST(TestHome, UserFoldersPointBelowTheTemporaryFolder) {
    const std::string &home = orq::test::TestHome();
    ASSERT_FALSE(home.empty());
    for (const char *name : {"HOME", "APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"}) {
        const char *v = std::getenv(name);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(std::string(v).rfind(home + "/", 0), 0u) << name << "=" << v;
    }
}
