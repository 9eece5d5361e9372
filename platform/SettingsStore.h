// The per-user settings store: named keys of typed values (32-bit numbers and byte strings), one
// file per key in the folder "orqcamerasdk" of the user's configuration folder. It takes the
// place of a registry: a value that is missing, unreadable or of an unexpected size reads as
// absent, so the caller's field keeps what it had.
//
// File format, one value per line, every line ended by '\n':
//   ORQSETTINGS 1
//   <name> <type> <size> <hex bytes>
// name is percent-encoded (see EncodeName), type is "dword" (4 bytes, little-endian) or
// "binary", size is the byte count and must match the hex digits. A line that does not parse is
// skipped, so a damaged or cut-off file loses only the values on its damaged lines.
//
// Threading: any thread. Writes go through one process-wide lock, which re-reads the file, applies
// the key's changed values and replaces the file atomically (temporary file, then rename), so two
// keys open on the same name in one process never lose each other's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orq::platform {

enum class SettingType : uint8_t { DWord, Binary };

struct SettingValue {
    SettingType type = SettingType::Binary;
    std::vector<uint8_t> data;
};

// The store's folder: $XDG_CONFIG_HOME/orqcamerasdk, else ~/.config/orqcamerasdk.
std::string SettingsDir();

// Key and value names map to file names and back: letters, digits, '-' and '_' stand as they are,
// every other byte becomes "%XX" (upper-case hexadecimal). No encoded name contains '/' or '.',
// so a key can never reach outside the folder (nor be "." or ".."), and the store's temporary
// files (which contain '.') never read back as keys.
std::string EncodeName(const std::string &name);
// The name a file name stands for; false when it is not an encoded name.
bool DecodeName(const std::string &encoded, std::string &name);

class SettingsKey {
public:
    // Files larger than this are not read (a settings key holds a few hundred bytes).
    static constexpr size_t kMaxFileBytes = 1 << 20;

    SettingsKey() = default;
    SettingsKey(const SettingsKey &) = delete;
    SettingsKey &operator=(const SettingsKey &) = delete;

    // Opens an existing key for reading and writing; false (and the key stays closed) when the
    // key does not exist or its file cannot be read.
    bool Open(const std::string &key);
    // Opens the key, or starts a new one that the first Close writes; false when the folder
    // cannot be created.
    bool Create(const std::string &key);
    bool IsOpen() const { return open_; }

    // The value of name, when present.
    bool Query(const std::string &name, SettingValue &out) const;
    // A 4-byte value as a number; false when missing or of another size.
    bool QueryDWord(const std::string &name, uint32_t &out) const;

    // Changes take effect in the file at Close.
    void SetDWord(const std::string &name, uint32_t value);
    void SetBinary(const std::string &name, const void *data, size_t size);

    // Writes the changed values, if any, and closes the key. False when the file could not be
    // written (the changes are then lost, and the file is as it was).
    bool Close();
    ~SettingsKey() { Close(); }

private:
    bool open_ = false;
    std::string path_;
    std::map<std::string, SettingValue> values_;
    std::map<std::string, SettingValue> changed_;
};

// Parses the content of a key file into values; damaged lines are skipped.
std::map<std::string, SettingValue> ParseSettings(const std::string &content);
// The file content for values.
std::string FormatSettings(const std::map<std::string, SettingValue> &values);

}  // namespace orq::platform
