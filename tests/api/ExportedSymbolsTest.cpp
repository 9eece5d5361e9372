// The shared library exports the 45 C functions (and the two plug-in entry points once the
// plug-in is built) and nothing else.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ORQCamera.h"

namespace {

// One test looks each of these names up with dlsym, another compares the set with the symbol table
// in both directions. A function added to the interface has to be entered here and the count of 45
// raised with it, or NothingElseIsExported reports it as a mistake.
const std::set<std::string> kInterface = {
    "ORQGetSDKVersion",        "ORQGetNumOfConnectedCameras", "ORQGetProductIDs",
    "ORQCameraCheck",          "ORQGetCameraProperty",        "ORQGetCameraPropertyByID",
    "ORQOpenCamera",           "ORQInitCamera",               "ORQCloseCamera",
    "ORQGetNumOfControls",     "ORQGetControlCaps",           "ORQGetControlValue",
    "ORQSetControlValue",      "ORQSetROIFormat",             "ORQGetROIFormat",
    "ORQSetStartPos",          "ORQGetStartPos",              "ORQGetDroppedFrames",
    "ORQEnableDarkSubtract",   "ORQDisableDarkSubtract",      "ORQStartVideoCapture",
    "ORQStopVideoCapture",     "ORQGetVideoData",             "ORQGetVideoDataGPS",
    "ORQStartExposure",        "ORQStopExposure",             "ORQGetExpStatus",
    "ORQGetDataAfterExp",      "ORQGetDataAfterExpGPS",       "ORQPulseGuideOn",
    "ORQPulseGuideOff",        "ORQGetID",                    "ORQSetID",
    "ORQGetSerialNumber",      "ORQGetGainOffset",            "ORQGetLMHGainOffset",
    "ORQGetCameraSupportMode", "ORQGetCameraMode",            "ORQSetCameraMode",
    "ORQSendSoftTrigger",      "ORQSetTriggerOutputIOConf",   "ORQGetTriggerOutputIOConf",
    "ORQGPSGetData",           "ORQEnableDebugLog",           "ORQGetDebugLogIsEnabled",
};
// Allowed but not required: no test here fails when these two are absent.
const std::set<std::string> kPluginEntryPoints = {"sbPlugInName2", "sbPlugInFactory2"};

// Loaded on the first call and kept open, so the tests share one handle and the function pointers
// taken from it stay valid. A failed load is not tried again: later calls return the same null.
void *Library() {
    static void *handle = dlopen(ORQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// The names of the defined global and weak symbols in the library's dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file that cannot be opened gives an empty buffer and ends here. The caller treats an empty
    // set as a failed read, not as a library without exports.
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
    // This bound covers the whole section header table, so section() can read an index below
    // e_shnum without a check of its own.
    const uint64_t shEnd = eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr);
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || shEnd > file.size()) return names;
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        // Copied out because an offset in the byte buffer need not be aligned for the struct.
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sym = section(i);
        // In a dynamic symbol table sh_link is the index of the section with its names, so it is
        // checked before section() gets it.
        if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh.e_shnum) continue;
        const Elf64_Shdr str = section(sym.sh_link);
        if (sym.sh_offset + sym.sh_size > file.size() || str.sh_offset + str.sh_size > file.size()) continue;
        // A partial entry at the end is ignored: with 24-byte entries, a size of 50 reads offsets
        // 0 and 24 and leaves the last 2 bytes.
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym s;
            std::memcpy(&s, file.data() + sym.sh_offset + off, sizeof s);
            const int bind = ELF64_ST_BIND(s.st_info);
            // Undefined entries are what the library imports, and local ones cannot be linked to
            // from outside, so neither counts as an export.
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || s.st_name >= str.sh_size)
                continue;
            const char *name = file.data() + str.sh_offset + s.st_name;
            // The length limit keeps a name without a terminator from being read past its string
            // table.
            names.insert(std::string(name, strnlen(name, str.sh_size - s.st_name)));
        }
    }
    return names;
}

TEST(ExportedSymbols, All45FunctionsResolve) {
    ASSERT_NE(Library(), nullptr) << dlerror();
    // A set drops duplicates, so a name entered twice in place of another shows up here as 44.
    EXPECT_EQ(kInterface.size(), 45u);
    for (const std::string &name : kInterface) EXPECT_NE(dlsym(Library(), name.c_str()), nullptr) << name;
}

// Reads the file itself, since dlsym can confirm a known name but cannot list unexpected ones.
TEST(ExportedSymbols, NothingElseIsExported) {
    const std::set<std::string> defined = DefinedDynamicSymbols(ORQ_LIBRARY_PATH);
    ASSERT_FALSE(defined.empty()) << "no dynamic symbol table read from " << ORQ_LIBRARY_PATH;
    for (const std::string &name : kInterface) EXPECT_TRUE(defined.count(name)) << "missing: " << name;
    for (const std::string &name : defined)
        EXPECT_TRUE(kInterface.count(name) || kPluginEntryPoints.count(name)) << "exported by mistake: " << name;
}

TEST(ExportedSymbols, LibraryCallsAnswerThroughTheSharedLibrary) {
    ASSERT_NE(Library(), nullptr) << dlerror();
    auto version = reinterpret_cast<const char *(*)()>(dlsym(Library(), "ORQGetSDKVersion"));
    auto productIds = reinterpret_cast<int32_t (*)(int32_t *)>(dlsym(Library(), "ORQGetProductIDs"));
    auto closeCamera = reinterpret_cast<ORQErrorCode (*)(int32_t)>(dlsym(Library(), "ORQCloseCamera"));
    ASSERT_TRUE(version && productIds && closeCamera);
    EXPECT_STREQ(version(), "1, 34, 0, 0");
    EXPECT_EQ(productIds(nullptr), 140);
    // 256 would become 0 if the ID were cut to eight bits, so it tests more than the negative
    // value does.
    EXPECT_EQ(closeCamera(-1), BadCameraID);
    EXPECT_EQ(closeCamera(256), BadCameraID);
}

}  // namespace
