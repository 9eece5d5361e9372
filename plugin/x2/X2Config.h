// The plug-in's key/value settings store, kept in one XML file under the user's Documents folder.
// A key is a path of nested elements; a value is an element with a "type" number, an optional
// "attr" number and its bytes as lower-case hexadecimal text. Every open parses the whole file
// and every close writes it whole (atomically: a temporary file, then a rename). The store takes
// no lock; its messages go to standard output.
#pragma once

#include <memory>
#include <string>

class TiXmlDocument;
class TiXmlNode;

namespace orq::x2 {

inline constexpr const char *kConfigFileName = "X2ORQconfig.xml";
// A key-path part holds at most 255 characters and its terminator.
inline constexpr int kKeyPartSize = 256;
using KeyPart = char[kKeyPartSize];

// Value type numbers of this program.
inline constexpr int kValueTypeText = 3;
inline constexpr int kValueTypeInt32 = 4;

// An open key: the whole parsed file and the key's node in it (the document for the empty path).
// The document belongs to the key until ConfigCloseKey; a key dropped unclosed saves nothing.
struct ConfigKey {
    ConfigKey();
    ~ConfigKey();
    ConfigKey(const ConfigKey &) = delete;
    ConfigKey &operator=(const ConfigKey &) = delete;

    std::unique_ptr<TiXmlDocument> doc;
    TiXmlNode *node = nullptr;
    std::string file;
};

// The settings folder, ending in '/': "QVX" under the Documents folder, created when missing.
bool GetConfigDir(std::string &folder);

// Splits a key path at '\' and '/', skipping empty parts; parts longer than 255 characters are
// cut. Writes at most capacity parts (parts may be null) and answers the number of parts.
int SplitKeyPath(const char *path, KeyPart *parts, int capacity);

// Replaces with '_' the characters that cannot stand in an element name: space to comma, colon
// to at sign, '[', ']', '^', '`' and '{' to '~'.
void ReplaceKeyChars(std::string &text);

// The element name of a camera: its name (at most 63 characters, read from a field of nameSize
// bytes), cut before a '(' that is not its first character, with ReplaceKeyChars applied.
std::string MakeCameraKey(const char *name, size_t nameSize);

// Opens an existing key: the file parses and every part of the path exists.
bool ConfigOpenKey(const char *fileName, const char *keyPath, ConfigKey &key);
// Opens a key, creating the file and the missing elements; false only when the folder is
// unavailable or the path has no part.
bool ConfigCreateKey(const char *fileName, const char *keyPath, ConfigKey &key);
// Writes a value (attr may be null: an existing "attr" then stays). Malformed children met on
// the way are removed. Nothing happens for a closed key or a count of 0 or less.
void ConfigSetValue(ConfigKey &key, const char *name, const int *attr, int type, const void *bytes, int count);
// Reads a value: *attr (when given and present, even if the rest fails), *type, at most capacity
// bytes (bytes may be null) and their number in *count. False when missing or malformed.
bool ConfigGetValue(ConfigKey &key, const char *name, int *attr, int *type, void *bytes, int capacity, int *count);
// Saves the document to its file and releases it.
void ConfigCloseKey(ConfigKey &key);

}  // namespace orq::x2
