// Every test process runs with its user folders in a temporary folder of its own, set before any
// test (and any library code) runs: APPDATA, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_DOCUMENTS_DIR and
// HOME all point below it, so no test touches the real home. The folder is removed at exit.
#pragma once

#include <string>

namespace orq::test {

// The temporary folder of this test process.
const std::string &TestHome();

// A new, empty folder below TestHome() whose name starts with prefix.
std::string MakeTempDir(const std::string &prefix);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string &path);

}  // namespace orq::test
