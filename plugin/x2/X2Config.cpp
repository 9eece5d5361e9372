/*
 * Reads and writes settings by parsing one XML file into a document, searching or editing it in
 * memory, and printing it back. ConfigOpenKey and ConfigCreateKey both go through GetConfigDir,
 * LoadDocument and KeyParts, and leave the ConfigKey holding the document and a node inside it.
 * ConfigSetValue and ConfigGetValue then work on the children of that node. Changes reach the disk
 * only in ConfigCloseKey. Each open key has its own copy of the whole file, so if two keys on one
 * file overlap, the one closed last overwrites what the other saved.
 */
#include "plugin/x2/X2Config.h"

#include <sys/stat.h>
#include <tinyxml.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "platform/Platform.h"

namespace orq::x2 {

namespace {

// '/' and '\' are deliberately outside these ranges: KeyParts replaces characters before it splits
// the path, so the separators must survive. Letters, digits, '-', '.', '_' and bytes from 0x80 up
// also stay.
bool IsReplacedChar(unsigned char c) {
    return (c >= 0x20 && c <= 0x2C) || (c >= 0x3A && c <= 0x40) || c == 0x5B || c == 0x5D || c == 0x5E ||
           c == 0x60 || (c >= 0x7B && c <= 0x7E);
}

// A decimal attribute, saturated to the int range (files may hold anything).
int ParseDecimal(const char *text) {
    // Parsing in long long leaves room to see an overflow: "3000000000" is read in full and then
    // becomes INT_MAX. Text without leading digits gives 0.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A pair of hexadecimal digits, read as far as its digits go ("3g" is 3, "g3" is 0).
unsigned char ParseHexPair(const char *pair) {
    unsigned v = 0;
    for (int i = 0; i < 2; ++i) {
        char c = pair[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else break;
        // "1f" gives 1, then 1 * 16 + 15 = 31. Two digits cannot exceed 255, so the cast on return
        // loses nothing.
        v = v * 16 + d;
    }
    return static_cast<unsigned char>(v);
}

// Writes the high digit of each byte first, the order ParseHexPair expects: the bytes 0x0A 0xFF
// become "0aff".
std::string ToHex(const unsigned char *bytes, int count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return hex;
}

std::string LocalTimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The fixed-width fields
    // make the stamps sort by time as plain text.
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Splits in two passes: the first call only counts, the second fills an array of exactly that
// size. "a b/c" gives "a_b" and "c"; a null or empty path gives an empty list.
std::vector<std::string> KeyParts(const char *keyPath) {
    std::string path = keyPath ? keyPath : "";
    ReplaceKeyChars(path);
    const int n = SplitKeyPath(path.c_str(), nullptr, 0);
    std::unique_ptr<KeyPart[]> slots(new KeyPart[static_cast<size_t>(n)]);
    SplitKeyPath(path.c_str(), slots.get(), n);
    return std::vector<std::string>(slots.get(), slots.get() + n);
}

// The settings file holds a few keys per camera model; anything far larger is not ours.
constexpr off_t kMaxConfigBytes = 4 << 20;

// Loads folder + fileName into a new document of key; on failure error holds the reason.
bool LoadDocument(const std::string &folder, const char *fileName, ConfigKey &key, std::string &error) {
    // The path is stored before anything can fail, because the callers print it on failure and
    // ConfigCreateKey builds its replacement document from it.
    key.file = folder + (fileName ? fileName : "");
    key.doc = std::make_unique<TiXmlDocument>(key.file.c_str());
    struct stat st {};
    if (::stat(key.file.c_str(), &st) == 0) {
        // The parser sizes its buffer from the file: only a plain file of sane size goes in.
        if (!S_ISREG(st.st_mode)) error = "Not a regular file";
        else if (st.st_size > kMaxConfigBytes) error = "File too large";
        if (!error.empty()) return false;
    }
    try {
        // A missing file also ends up here, since a failed stat skips the checks above; LoadFile
        // then fails and supplies the reason.
        if (key.doc->LoadFile()) return true;
        error = key.doc->ErrorDesc();
    } catch (const std::exception &e) {
        error = e.what();
    }
    return false;
}

// A key below the node being written to (it carries its creation date, or values of its own) is
// another record, never a damaged value.
bool IsKeyElement(const TiXmlElement &element) {
    // ConfigCreateKey puts "date" on every element it makes, so even an empty key is recognised.
    // The child test covers keys without a date. A value written by ConfigSetValue has neither,
    // only a text child.
    return element.Attribute("date") != nullptr || element.FirstChildElement() != nullptr;
}

void ReleaseKey(ConfigKey &key) {
    // The node points into the document, so both are cleared together; a released key is then
    // ignored by the set, get and close functions.
    key.doc.reset();
    key.node = nullptr;
}

}  // namespace

// Defined here rather than in the header because the unique_ptr needs the complete TiXmlDocument
// type to delete it.
ConfigKey::ConfigKey() = default;
ConfigKey::~ConfigKey() = default;

bool GetConfigDir(std::string &folder) {
    const std::string documents = orq::platform::DocumentsDir();
    if (documents.empty()) return false;
    std::string dir = documents + "/QVX/";
    // The directory is created without the trailing '/', while the caller gets it with one so that
    // a file name can be appended directly. The output stays unchanged on failure.
    if (!orq::platform::MakeDirectories(dir.substr(0, dir.size() - 1))) return false;
    folder = dir;
    return true;
}

int SplitKeyPath(const char *path, KeyPart *parts, int capacity) {
    if (!path) return 0;
    int count = 0;
    const char *p = path;
    while (*p) {
        while (*p == '\\' || *p == '/') ++p;
        // Reached after trailing separators, which therefore add no empty part: "/a//b/" counts 2.
        if (!*p) break;
        const char *start = p;
        while (*p && *p != '\\' && *p != '/') ++p;
        if (parts && count < capacity) {
            size_t len = static_cast<size_t>(p - start);
            if (len > kKeyPartSize - 1) len = kKeyPartSize - 1;
            std::memcpy(parts[count], start, len);
            parts[count][len] = '\0';
        }
        // Parts beyond the capacity are still counted, which lets KeyParts ask for the size with a
        // null array.
        ++count;
    }
    return count;
}

void ReplaceKeyChars(std::string &text) {
    for (char &c : text)
        if (IsReplacedChar(static_cast<unsigned char>(c))) c = '_';
}

std::string MakeCameraKey(const char *name, size_t nameSize) {
    if (!name) return {};
    std::string key(name, strnlen(name, nameSize < 63 ? nameSize : 63));
    // "AB C(7)" is cut to "AB C" and then becomes "AB_C". The cut must come before
    // ReplaceKeyChars, which would turn '(' into '_'.
    const size_t paren = key.find('(');
    if (paren != std::string::npos && paren > 0) key.resize(paren);
    ReplaceKeyChars(key);
    return key;
}

bool ConfigOpenKey(const char *fileName, const char *keyPath, ConfigKey &key) {
    std::string folder;
    if (!GetConfigDir(folder)) return false;
    if (std::string error; !LoadDocument(folder, fileName, key, error)) {
        std::printf("Could not load test file %s. Error='%s'. Exiting.\n", key.file.c_str(), error.c_str());
        ReleaseKey(key);
        return false;
    }
    TiXmlNode *node = key.doc.get();
    // An empty path skips the loop and leaves the node at the document itself.
    for (const std::string &part : KeyParts(keyPath)) {
        node = node->FirstChildElement(part.c_str());
        if (!node) {
            std::printf("find child err\n");
            ReleaseKey(key);
            return false;
        }
    }
    key.node = node;
    return true;
}

bool ConfigCreateKey(const char *fileName, const char *keyPath, ConfigKey &key) {
    std::string folder;
    if (!GetConfigDir(folder)) return false;
    const std::vector<std::string> parts = KeyParts(keyPath);
    // Without a part there is no element to hold values, so the document node is never handed out
    // for writing.
    if (parts.empty()) return false;
    if (std::string error; !LoadDocument(folder, fileName, key, error)) {
        std::printf("Could not load test file %s. Error='%s'. Create new.\n", key.file.c_str(), error.c_str());
        // Whatever was parsed before the error is dropped: the file is rewritten from scratch.
        key.doc = std::make_unique<TiXmlDocument>(key.file.c_str());
        // The document takes ownership of linked nodes, so nothing created with new here is
        // deleted by hand. The old file stays on disk until ConfigCloseKey.
        key.doc->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    }
    TiXmlNode *node = key.doc.get();
    for (const std::string &part : parts) {
        TiXmlNode *child = node->FirstChildElement(part.c_str());
        if (!child) {
            auto *element = new TiXmlElement(part.c_str());
            // Only newly made elements are stamped; an existing key keeps its creation date.
            element->SetAttribute("date", LocalTimeStamp().c_str());
            child = node->LinkEndChild(element);
        }
        node = child;
    }
    key.node = node;
    return true;
}

void ConfigSetValue(ConfigKey &key, const char *name, const int *attr, int type, const void *bytes, int count) {
    if (!key.doc || !key.node || count <= 0 || !bytes || !name) return;
    const std::string hex = ToHex(static_cast<const unsigned char *>(bytes), count);
    std::string valueName = name;
    ReplaceKeyChars(valueName);
    const std::string typeText = std::to_string(type);

    // Damaged children are removed as they are met; the scan goes on so that a value stored
    // after a damaged child is updated in place rather than shadowed by a second copy. Keys are
    // passed over: a value never replaces a whole record.
    TiXmlNode *child = key.node->FirstChild();
    while (child) {
        // Fetched before the child is examined, because RemoveChild deletes it and its sibling
        // link with it.
        TiXmlNode *next = child->NextSibling();
        TiXmlElement *element = child->ToElement();
        if (element && IsKeyElement(*element)) {
            // another record: kept as it is
        } else if (!element || !element->Attribute("type") || !element->GetText()) {
            // Anything that is not an element counts as damaged too, so an XML comment directly
            // below the key is removed as well.
            std::printf("content error, remove item\n");
            key.node->RemoveChild(child);
        } else if (valueName == element->Value()) {
            // FirstChild cannot be null here: GetText succeeded above, which means the first child
            // is a text node.
            element->FirstChild()->SetValue(hex.c_str());
            element->SetAttribute("type", typeText.c_str());
            if (attr) element->SetAttribute("attr", *attr);
            return;
        }
        child = next;
    }
    auto *element = new TiXmlElement(valueName.c_str());
    element->SetAttribute("type", typeText.c_str());
    if (attr) element->SetAttribute("attr", *attr);
    element->LinkEndChild(new TiXmlText(hex.c_str()));
    key.node->LinkEndChild(element);
}

bool ConfigGetValue(ConfigKey &key, const char *name, int *attr, int *type, void *bytes, int capacity, int *count) {
    if (!key.doc || !key.node || !name) return false;
    std::string valueName = name;
    ReplaceKeyChars(valueName);
    TiXmlNode *child = key.node->FirstChild(valueName.c_str());
    TiXmlElement *element = child ? child->ToElement() : nullptr;
    if (!element) return false;
    if (attr) {
        if (const char *a = element->Attribute("attr")) *attr = ParseDecimal(a);
    }
    const char *typeText = element->Attribute("type");
    const char *text = element->GetText();
    if (!typeText || !text) return false;
    if (type) *type = ParseDecimal(typeText);
    // Two digits make one byte and an odd last digit is dropped: five digits give 2 bytes.
    const size_t available = std::strlen(text) / 2;
    size_t n = available;
    // With null bytes the capacity is ignored and the count is the full stored size, so a caller
    // can ask for the size first.
    if (bytes) {
        const size_t cap = capacity > 0 ? static_cast<size_t>(capacity) : 0;
        if (n > cap) n = cap;
        auto *out = static_cast<unsigned char *>(bytes);
        for (size_t i = 0; i < n; ++i) out[i] = ParseHexPair(text + 2 * i);
    }
    if (count) *count = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    return true;
}

void ConfigCloseKey(ConfigKey &key) {
    if (key.doc) {
        TiXmlPrinter printer;
        key.doc->Accept(&printer);
        const std::string &text = printer.Str();
        // Every close of a loaded key rewrites the file, even if the key was only read. A failed
        // write is only reported, and the key is released all the same.
        if (!orq::platform::WriteFileAtomic(key.file, text.data(), text.size())) std::printf("Reg Save failed\n");
    }
    ReleaseKey(key);
}

}  // namespace orq::x2
