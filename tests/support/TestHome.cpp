/*
 * Gives the process its own folder tree through the constructor of a namespace-scope object, and
 * deletes the tree in its destructor. MakeTempDir adds folders below it, so they need no cleanup
 * of their own. Static initialisers in other source files must not rely on TestHome(), as their
 * order relative to this object is not defined.
 */
#include "support/TestHome.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orq::test {

namespace {

class Home {
public:
    Home() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orq-test-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
        // copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // An exception during static initialisation ends the process, so no test runs against the
        // real home.
        if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary test folder");
        path_ = buf.data();
        const std::filesystem::path root(path_);
        const std::pair<const char *, std::filesystem::path> vars[] = {
            {"HOME", root / "home"},
            {"APPDATA", root / "appdata"},
            {"XDG_CONFIG_HOME", root / "config"},
            {"XDG_DATA_HOME", root / "data"},
            {"XDG_DOCUMENTS_DIR", root / "documents"},
        };
        for (const auto &[name, dir] : vars) {
            std::filesystem::create_directories(dir);
            ::setenv(name, dir.c_str(), 1);
        }
    }
    ~Home() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Constructed during static initialisation, before main and before any test.
const Home g_home;

}  // namespace

const std::string &TestHome() { return g_home.path(); }

std::string MakeTempDir(const std::string &prefix) {
    std::string pattern = TestHome() + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace orq::test
