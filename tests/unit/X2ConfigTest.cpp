// The plug-in's XML settings store: layout, key paths, value encoding, damaged files and elements.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ORQCamera.h"
#include "plugin/x2/X2Config.h"
#include "support/X2FakeHost.h"

using namespace orq::x2;

namespace {

// Each test gets its own fixture, and with it its own `home`. `Put` and `Get` open and close a key
// per call, so a value that `Get` returns has been written to disk and parsed again rather than
// taken from a document left in memory.
class X2ConfigTest : public ::testing::Test {
protected:
    // Returns an empty string when the file can't be opened; the stream's failure is not reported
    // here.
    std::string ReadFile() {
        std::ifstream in(home.settingsFile());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The unnamed stream is destroyed at the end of its statement, so the text is flushed and
    // closed before a test opens the file through the store. The folder has to exist first,
    // because an ofstream doesn't create directories.
    void WriteFile(const std::string &text) {
        std::filesystem::create_directories(home.settingsFolder());
        std::ofstream(home.settingsFile()) << text;
    }
    // Writes one value under a freshly created (or opened) key and saves.
    void Put(const char *path, const char *name, const int *attr, int type, const std::string &bytes) {
        ConfigKey key;
        // A failed ASSERT returns from `Put` only; the calling test goes on and then fails at its
        // own checks.
        ASSERT_TRUE(ConfigCreateKey(kConfigFileName, path, key));
        // The length is passed separately because the values hold zero bytes: a little-endian 2 is
        // 02 00 00 00 and would end after one byte if it were read as a C string.
        ConfigSetValue(key, name, attr, type, bytes.data(), static_cast<int>(bytes.size()));
        // Closing the key is what saves the document, so the file holds the value only after this
        // call.
        ConfigCloseKey(key);
    }
    struct Read {
        bool ok = false;
        // The -7 marks an output the store never wrote. Tests compare against it to tell an
        // untouched output from a real 0 or -1.
        int attr = -7, type = -7, count = -7;
        std::string bytes;
    };
    Read Get(const char *path, const char *name, int capacity = 64) {
        Read r;
        ConfigKey key;
        // A key that doesn't open leaves `ok` false and the -7 marks in place, so a missing key
        // and a missing value look alike to the caller.
        if (!ConfigOpenKey(kConfigFileName, path, key)) return r;
        // With a capacity of 0 the store still receives a non-null pointer, which is a different
        // request from passing nullptr for the bytes.
        std::string buf(static_cast<size_t>(capacity), '\0');
        r.ok = ConfigGetValue(key, name, &r.attr, &r.type, buf.data(), capacity, &r.count);
        // Cutting at the reported count keeps embedded zero bytes and drops the unused rest of the
        // buffer.
        if (r.ok) r.bytes = buf.substr(0, static_cast<size_t>(r.count));
        ConfigCloseKey(key);
        return r;
    }

    x2fake::TempHome home;
};

TEST_F(X2ConfigTest, ExampleLayoutRoundTrips) {
    const int gainAttr = Gain;
    const int id = 2;
    Put("camera_settings\\QVX_ORQK51MC_Pro", "ImageType", nullptr, kValueTypeInt32, std::string("\x02\0\0\0", 4));
    // 0x64 is a gain of 100. Its four bytes are stored in memory order, which gives the text
    // 64000000 expected below.
    Put("camera_settings\\QVX_ORQK51MC_Pro", "Gain", &gainAttr, kValueTypeInt32, std::string("\x64\0\0\0", 4));
    Put("app_setting\\camera_chooser", "imager_cam", &id, kValueTypeText, "QVX ORQK51MC Pro");

    const std::string text = ReadFile();
    EXPECT_NE(text.find("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Gain type=\"4\" attr=\"0\">64000000</Gain>"), std::string::npos) << text;
    EXPECT_NE(text.find("<ImageType type=\"4\">02000000</ImageType>"), std::string::npos) << text;
    // Text is stored as hex too, two digits for each character and no terminator: 'Q' is 51, 'V'
    // is 56, 'X' is 58 and the space is 20, so 16 characters give 32 digits.
    EXPECT_NE(text.find("<imager_cam type=\"3\" attr=\"2\">515658204f52514b35314d432050726f</imager_cam>"),
              std::string::npos)
        << text;

    // The file is parsed with TinyXML directly, so its layout is checked without relying on the
    // store's own reader.
    TiXmlDocument doc(home.settingsFile().c_str());
    ASSERT_TRUE(doc.LoadFile());
    const TiXmlElement *top = doc.FirstChildElement();
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(top->Value(), "camera_settings");
    // Top-level keys stand in the order they were created: camera_settings came with the first
    // `Put`, app_setting with the third.
    EXPECT_STREQ(top->NextSiblingElement()->Value(), "app_setting");
    const char *date = top->Attribute("date");
    ASSERT_NE(date, nullptr);
    // Eight characters, an underscore and six more, as in 20260101_000000.
    EXPECT_EQ(std::strlen(date), 15u);
    EXPECT_EQ(date[8], '_');

    // Written with a backslash and read with a slash; both must lead to the same element.
    Read gain = Get("camera_settings/QVX_ORQK51MC_Pro", "Gain");
    ASSERT_TRUE(gain.ok);
    EXPECT_EQ(gain.attr, 0);
    EXPECT_EQ(gain.type, 4);
    EXPECT_EQ(gain.bytes, std::string("\x64\0\0\0", 4));
    Read imager = Get("app_setting/camera_chooser", "imager_cam");
    ASSERT_TRUE(imager.ok);
    EXPECT_EQ(imager.attr, 2);
    EXPECT_EQ(imager.bytes, "QVX ORQK51MC Pro");
}

TEST_F(X2ConfigTest, SeparatorVariantsNameOneKey) {
    const int id = 1;
    Put("app_setting/camera_chooser", "guider_cam", &id, kValueTypeText, "A");
    // Leading, trailing and doubled separators produce no empty parts, so all four spellings reach
    // the element written above.
    for (const char *path : {"app_setting/camera_chooser", "app_setting\\camera_chooser",
                             "\\app_setting\\\\camera_chooser\\", "//app_setting/camera_chooser//"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Get(path, "guider_cam").bytes, "A");
    }
    KeyPart parts[4];
    EXPECT_EQ(SplitKeyPath("\\a//b\\c/", parts, 4), 3);
    EXPECT_STREQ(parts[1], "b");
    // A null output with capacity 0 only counts the parts.
    EXPECT_EQ(SplitKeyPath("a/b/c", nullptr, 0), 3);
    EXPECT_EQ(SplitKeyPath("a/b/c", parts, 1), 3) << "answers all parts, writes only the capacity";
    EXPECT_EQ(SplitKeyPath("", parts, 4), 0);
    const std::string longPart(300, 'x');
    ASSERT_EQ(SplitKeyPath(longPart.c_str(), parts, 1), 1);
    // A part longer than 255 characters is cut and still terminated, so two names that differ only
    // after that point would become the same part.
    EXPECT_EQ(std::strlen(parts[0]), 255u);
}

TEST_F(X2ConfigTest, HexTextDecodesAsFarAsItsDigitsGo) {
    struct Case {
        const char *text;
        int capacity;
        std::string bytes;
        int count;
    } cases[] = {
        {"0a0", 8, std::string("\x0a", 1), 1},      // an odd last digit is ignored
        {"3g", 8, std::string("\x03", 1), 1},       // a pair ends at its first non-digit
        {"g3", 8, std::string("\0", 1), 1},         //
        {"FF10", 8, std::string("\xff\x10", 2), 2}, // upper case reads too
        {"0102030405", 4, std::string("\x01\x02\x03\x04", 4), 4},  // more than the capacity
        {"01", 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(std::string("<k><v type=\"4\">") + c.text + "</v></k>");
        Read r = Get("k", "v", c.capacity);
        // Bad digits never make the read fail; they only change the bytes. "3g" gives 03, and "g3"
        // gives 00 because its pair ends before any digit was taken.
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.bytes, c.bytes);
    }
    ConfigKey key;
    WriteFile("<k><v type=\"4\">0102030405</v></k>");
    ASSERT_TRUE(ConfigOpenKey(kConfigFileName, "k", key));
    int count = 0, type = 0;
    // Unlike the capacity 0 case above, which passes a buffer and gets count 0, a null buffer asks
    // for the stored length, so a caller can size its buffer first.
    EXPECT_TRUE(ConfigGetValue(key, "v", nullptr, &type, nullptr, 0, &count));
    EXPECT_EQ(count, 5) << "without a byte output the full length is reported";
    ConfigCloseKey(key);
}

TEST_F(X2ConfigTest, OversizedNumbersSaturate) {
    // Both numbers lie outside the range of a 32-bit int (2147483647 at the top), so they must be
    // clamped to the nearer limit rather than wrap.
    WriteFile("<k><v type=\"99999999999\" attr=\"-99999999999\">00</v></k>");
    Read r = Get("k", "v");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.type, INT_MAX);
    EXPECT_EQ(r.attr, INT_MIN);
}

TEST_F(X2ConfigTest, MalformedValuesReadAsMissing) {
    // A value needs both a type and text. The comment is included because TinyXML gives a comment
    // node its text as its value, here " c ", so a lookup by name that didn't check for elements
    // would find it.
    WriteFile("<k><notype>00</notype><notext type=\"4\"/><!-- c --><onlyattr attr=\"5\">00</onlyattr>"
              "<attrnotext type=\"4\" attr=\"6\"/><attralone attr=\"7\"/></k>");
    struct Case {
        const char *name;
        int attr;  // read even though the value is malformed; -7 when there is none
    } cases[] = {
        {"notype", -7}, {"notext", -7}, {"missing", -7}, {" c ", -7},
        {"onlyattr", 5}, {"attrnotext", 6}, {"attralone", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Read r = Get("k", c.name);
        EXPECT_FALSE(r.ok);
        // The type stays untouched even where the element has one, as in "notext", while `attr` is
        // already filled in when the read fails. Callers must check the result before they use
        // either.
        EXPECT_EQ(r.type, -7);
        EXPECT_EQ(r.attr, c.attr);
    }
}

TEST_F(X2ConfigTest, MissingKeyFailsOnOpenAndIsCreatedWithDate) {
    // Storing a sibling first makes the file and camera_settings exist, so only the last path part
    // is missing and the output holds no load error.
    Put("camera_settings\\Other", "Gain", nullptr, kValueTypeInt32, "abcd");
    testing::internal::CaptureStdout();
    ConfigKey key;
    EXPECT_FALSE(ConfigOpenKey(kConfigFileName, "camera_settings\\Cam", key));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "find child err\n");
    // A failed open leaves the key empty, which lets the same object be passed to
    // `ConfigCreateKey` next.
    EXPECT_EQ(key.doc, nullptr);
    EXPECT_EQ(key.node, nullptr);

    ASSERT_TRUE(ConfigCreateKey(kConfigFileName, "camera_settings\\Cam", key));
    ASSERT_NE(key.node, nullptr);
    EXPECT_STREQ(key.node->Value(), "Cam");
    EXPECT_NE(key.node->ToElement()->Attribute("date"), nullptr);
    // The close saves the new key although no value was stored in it; the open that follows reads
    // it from the file.
    ConfigCloseKey(key);
    EXPECT_TRUE(ConfigOpenKey(kConfigFileName, "camera_settings\\Cam", key));
    ConfigCloseKey(key);
    EXPECT_TRUE(ConfigOpenKey(kConfigFileName, "", key)) << "the empty path is the document";
    EXPECT_EQ(key.node, key.doc.get());
    ConfigCloseKey(key);
    // Opening accepts a path with no parts, but creating needs at least one name to make an
    // element from.
    EXPECT_FALSE(ConfigCreateKey(kConfigFileName, "\\/", key)) << "a path without parts is refused";
}

TEST_F(X2ConfigTest, RewritingAValueUpdatesItInPlace) {
    const int one = 1, two = 2;
    struct Case {
        const char *name;
        const int *attr;
        int type;
        int readAttr, readType;
    } cases[] = {
        {"new attr and type", &two, kValueTypeText, 2, kValueTypeText},
        {"no attr given: the old one stays", nullptr, kValueTypeInt32, 1, kValueTypeInt32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without the removal the second case would start from the attr 2 left by the first, not
        // from 1.
        std::filesystem::remove(home.settingsFile());
        Put("k", "Gain", &one, kValueTypeInt32, std::string("\x01\0\0\0", 4));
        Put("k", "Gain", c.attr, c.type, std::string("\x02\0\0\0", 4));
        Read r = Get("k", "Gain");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.attr, c.readAttr);
        EXPECT_EQ(r.type, c.readType);
        EXPECT_EQ(r.bytes, std::string("\x02\0\0\0", 4));
        // `Get` returns a single value and would hide a duplicate element, so the parsed file is
        // searched for a second Gain.
        TiXmlDocument doc(home.settingsFile().c_str());
        ASSERT_TRUE(doc.LoadFile());
        const TiXmlElement *gain = doc.FirstChildElement("k")->FirstChildElement("Gain");
        ASSERT_NE(gain, nullptr);
        EXPECT_EQ(gain->NextSiblingElement("Gain"), nullptr) << "one element";
    }
}

// Setting a value also tidies the key: children that are neither a complete value nor a key are
// dropped, with one message for each.
TEST_F(X2ConfigTest, DamagedChildrenAreRemovedWithTheirMessage) {
    struct Case {
        const char *name;
        const char *content;
        int messages;
    } cases[] = {
        {"comment before the value", "<!-- note -->", 1},
        {"element without type", "<a>00</a>", 1},
        {"element without text", "<a type=\"4\"/>", 1},
        {"two damaged children", "<a/><b/>", 2},
        {"damaged child before the stored value", "<a/><Gain type=\"4\">01000000</Gain>", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(std::string("<k>") + c.content + "</k>");
        ConfigKey key;
        ASSERT_TRUE(ConfigOpenKey(kConfigFileName, "k", key));
        // Capturing starts after the open, so only messages from setting the value are counted.
        testing::internal::CaptureStdout();
        ConfigSetValue(key, "Gain", nullptr, kValueTypeInt32, "\x07\0\0\0", 4);
        std::string out = testing::internal::GetCapturedStdout();
        ConfigCloseKey(key);
        std::string expected;
        for (int i = 0; i < c.messages; ++i) expected += "content error, remove item\n";
        EXPECT_EQ(out, expected);
        EXPECT_EQ(Get("k", "Gain").bytes, std::string("\x07\0\0\0", 4)) << "the written value is read back";
        TiXmlDocument doc(home.settingsFile().c_str());
        ASSERT_TRUE(doc.LoadFile());
        // `FirstChild` and `NextSibling` visit nodes of all kinds, so a comment left behind would
        // be noticed, not just an element. In the last case the stored Gain must be rewritten from
        // 01 to 07, not joined by a second one.
        const TiXmlNode *only = doc.FirstChildElement("k")->FirstChild();
        ASSERT_NE(only, nullptr);
        EXPECT_STREQ(only->Value(), "Gain");
        EXPECT_EQ(only->NextSibling(), nullptr);
    }
}

// A value written where keys live (the camera settings of every model) is a stray value at
// worst: the keys beside it are other records and stay.
TEST_F(X2ConfigTest, AValueNeverRemovesAKeyBesideIt) {
    // An element counts as a key if it has a date or holds child elements, and either is enough. A
    // bare element with neither is what the test above expects to be removed, so loosening or
    // tightening this distinction breaks one of the two tests.
    const char *keys[] = {
        "<A date=\"20260101_000000\"><Gain type=\"4\">01000000</Gain></A>",
        "<A><Gain type=\"4\">01000000</Gain></A>",  // written by another program, without a date
        "<A date=\"20260101_000000\"/>",            // created, nothing stored yet
    };
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        WriteFile(std::string("<camera_settings>") + key + "</camera_settings>");
        ConfigKey k;
        ASSERT_TRUE(ConfigOpenKey(kConfigFileName, "camera_settings", k));
        testing::internal::CaptureStdout();
        ConfigSetValue(k, "ImageType", nullptr, kValueTypeInt32, "\x04\0\0\0", 4);
        // Silence matters as well: a message here would mean that a child had been removed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ConfigCloseKey(k);
        ASSERT_TRUE(ConfigOpenKey(kConfigFileName, "camera_settings\\A", k)) << ReadFile();
        ConfigCloseKey(k);
        EXPECT_EQ(Get("camera_settings", "ImageType").bytes, std::string("\x04\0\0\0", 4));
    }
}

TEST_F(X2ConfigTest, UnreadableFileFailsOpenAndIsReplacedOnCreate) {
    // An empty content stands for no file at all. The binary text has an explicit length because
    // it starts with a zero byte, and the oversized one holds 5 << 20 = 5242880 spaces inside a
    // single element.
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"missing", ""},
        {"truncated", "<camera_settings><Cam date=\"1\"><Gain type=\"4\">01"},
        {"binary", std::string("\x00\xff\xfe<<>>&&\x01", 10)},
        {"oversized", "<k>" + std::string(5 << 20, ' ') + "</k>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.settingsFile());
        if (!c.content.empty()) WriteFile(c.content);
        ConfigKey key;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ConfigOpenKey(kConfigFileName, "camera_settings", key));
        std::string out = testing::internal::GetCapturedStdout();
        // `rfind` with position 0 only matches at the start, so this tests that the output begins
        // with the message and the file's path.
        EXPECT_EQ(out.rfind("Could not load test file " + home.settingsFile() + ". Error='", 0), 0u) << out;
        EXPECT_NE(out.find("'. Exiting.\n"), std::string::npos) << out;

        testing::internal::CaptureStdout();
        // Opening and creating react differently to the same damage: open gives up, create starts
        // an empty document, and the old content is lost once the key is closed.
        ASSERT_TRUE(ConfigCreateKey(kConfigFileName, "camera_settings\\Cam", key));
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("'. Create new.\n"), std::string::npos) << out;
        ConfigSetValue(key, "Gain", nullptr, kValueTypeInt32, "\x05\0\0\0", 4);
        ConfigCloseKey(key);
        EXPECT_EQ(Get("camera_settings\\Cam", "Gain").bytes, std::string("\x05\0\0\0", 4));
        // The replacement file must begin with the declaration, with nothing of the damaged
        // content before it.
        EXPECT_EQ(ReadFile().rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", 0), 0u);
    }
}

TEST_F(X2ConfigTest, SaveReplacesTheFileWhole) {
    Put("k", "v", nullptr, kValueTypeInt32, "abcd");
    // A folder in the file's place makes the final rename fail: the message comes, nothing is
    // left behind, and the document is still released.
    std::filesystem::remove(home.settingsFile());
    // This turns the settings file's path into a folder, and the entry inside keeps it from being
    // replaced by a rename.
    std::filesystem::create_directories(home.settingsFile() + "/blocker");
    ConfigKey key;
    testing::internal::CaptureStdout();
    // A folder can't be loaded as XML, so creating falls back to a new document and still
    // succeeds; the failure shows only when the close saves.
    ASSERT_TRUE(ConfigCreateKey(kConfigFileName, "k", key));
    ConfigCloseKey(key);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reg Save failed\n"), std::string::npos) << out;
    EXPECT_EQ(key.doc, nullptr);
    int files = 0;
    // The iterator doesn't descend, so the folder standing in the file's place is the one entry
    // expected.
    for (const auto &e : std::filesystem::directory_iterator(home.settingsFolder())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1) << "no temporary file is left";
}

TEST_F(X2ConfigTest, ReloadedFileHasNoWhitespaceOnlyText) {
    const int attr = 6;
    // Each later `Put` loads what the one before saved, so indentation kept as text nodes would
    // show up in the final document.
    Put("camera_settings\\A", "BandWidth", &attr, kValueTypeInt32, std::string("\x50\0\0\0", 4));
    Put("camera_settings\\B", "Gain", nullptr, kValueTypeInt32, std::string("\x01\0\0\0", 4));
    Put("app_setting\\camera_chooser", "imager_cam", &attr, kValueTypeText, "A");
    ConfigKey key;
    ASSERT_TRUE(ConfigOpenKey(kConfigFileName, "", key));
    // A lambda can't name itself through `auto`, so a std::function captured by reference lets it
    // recurse.
    std::function<void(const TiXmlNode *)> walk = [&](const TiXmlNode *n) {
        for (const TiXmlNode *c = n->FirstChild(); c; c = c->NextSibling()) {
            if (const TiXmlText *t = c->ToText()) {
                EXPECT_NE(std::string(t->Value()).find_first_not_of(" \t\r\n"), std::string::npos);
            }
            walk(c);
        }
    };
    // The walk uses nodes owned by `key.doc`, so it has to finish before the key is closed.
    walk(key.doc.get());
    ConfigCloseKey(key);
}

TEST_F(X2ConfigTest, UnavailableFolderFailsQuietly) {
    std::filesystem::create_directories(home.root());
    std::ofstream(home.root() + "/file") << "x";
    // The documents folder is placed beneath a regular file, where no directory can be created, so
    // finding the settings folder must fail.
    setenv("XDG_DOCUMENTS_DIR", (home.root() + "/file/Documents").c_str(), 1);
    std::string folder;
    EXPECT_FALSE(GetConfigDir(folder));
    ConfigKey key;
    EXPECT_FALSE(ConfigOpenKey(kConfigFileName, "k", key));
    EXPECT_FALSE(ConfigCreateKey(kConfigFileName, "k", key));
    ConfigSetValue(key, "v", nullptr, kValueTypeInt32, "abcd", 4);  // a closed key: no effect
    int count = 0;
    EXPECT_FALSE(ConfigGetValue(key, "v", nullptr, nullptr, nullptr, 0, &count));
    // Closing a key that never opened must be harmless, so callers need no check before it.
    ConfigCloseKey(key);
}

TEST_F(X2ConfigTest, NamesLoseTheCharactersElementNamesCannotHold) {
    std::string all;
    // 0x20 to 0x7E are the 95 printable ASCII characters, so the position of a character in `all`
    // is its code minus 0x20.
    for (int c = 0x20; c < 0x7F; ++c) all.push_back(static_cast<char>(c));
    std::string replaced = all;
    ReplaceKeyChars(replaced);
    int underscores = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (replaced[i] == '_' && all[i] != '_') ++underscores;
    // Of the 95, the 62 letters and digits stay, and so do five others: backslash, slash, hyphen,
    // dot and underscore. That leaves 95 - 62 - 5 = 28. The path separators survive, so a name
    // containing one still splits into several key parts.
    EXPECT_EQ(underscores, 28);
    for (char kept : std::string("\\/-._09azAZ")) EXPECT_EQ(replaced[static_cast<size_t>(kept - 0x20)], kept);

    // The "(ID 3)" at the end is dropped, so cameras of one model share a key, while a parenthesis
    // at the very start only becomes an underscore. Each bad character is replaced by itself, with
    // no merging: "}: [" gives four underscores.
    struct Case {
        std::string name;
        std::string key;
    } cases[] = {
        {"QVX ORQK51MC Pro", "QVX_ORQK51MC_Pro"},
        {"QVX ORQK51MC Pro(ID 3)", "QVX_ORQK51MC_Pro"},
        {"(first) paren", "_first__paren"},
        {"Cam {1}: [x]", "Cam__1____x_"},
        {std::string(70, 'n'), std::string(63, 'n')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char field[64] = {};
        // The 70-character name fills all 64 bytes and leaves no terminator, so `MakeCameraKey`
        // has to stop at the given size; its key then holds 63 characters. Shorter names end at
        // the zeros the array was initialised with.
        std::memcpy(field, c.name.data(), std::min(c.name.size(), sizeof field));
        EXPECT_EQ(MakeCameraKey(field, sizeof field), c.key);
    }
}

}  // namespace
