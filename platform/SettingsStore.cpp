/*
 * Keeps named settings in one text file per key, under the user's configuration folder. Opening a
 * key parses its file into memory; queries read that copy, and setters change it and note the
 * value as changed. Close, which Open also runs first, re-reads the file under a process-wide
 * lock, lays the changed values over it and replaces the file atomically. EncodeName gives the
 * spelling used both for the file name and for the first field of a line.
 */
#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/Platform.h"

namespace orq::platform {

namespace {

constexpr char kHeader[] = "ORQSETTINGS 1";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// One writer at a time re-reads, merges and replaces a key file.
std::mutex g_writeMutex;

bool IsPlain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The whole file, when it is a regular file no larger than the limit.
bool ReadKeyFile(const std::string &path, std::string &out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > SettingsKey::kMaxFileBytes) {
        ::close(fd);
        return false;
    }
    out.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(done);  // a file that shrank meanwhile is read as far as it goes
    return true;
}

bool ParseLine(const std::string &line, std::string &name, SettingValue &value) {
    std::istringstream in(line);
    std::string encoded, type, hex;
    uint64_t size = 0;
    // The line "Gain dword 4 0A000000" gives the bytes 0A 00 00 00, which QueryDWord reads as 10.
    if (!(in >> encoded >> type >> size)) return false;
    in >> hex;  // absent for an empty value
    std::string rest;
    // When hex is absent the stream has already failed, so this read fails too; a fifth field
    // makes the line invalid.
    if (in >> rest) return false;
    if (!DecodeName(encoded, name)) return false;
    if (type == "dword") {
        value.type = SettingType::DWord;
        if (size != 4) return false;
    } else if (type == "binary") {
        value.type = SettingType::Binary;
    } else {
        return false;
    }
    // The limit is tested first: a size of 2^63 doubled wraps to 0 and would match an absent hex
    // field.
    if (size > SettingsKey::kMaxFileBytes || hex.size() != size * 2) return false;
    value.data.resize(static_cast<size_t>(size));
    for (size_t i = 0; i < value.data.size(); ++i) {
        const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        value.data[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

std::string SettingsDir() { return ConfigDir() + "/orqcamerasdk"; }

std::string EncodeName(const std::string &name) {
    std::string out;
    out.reserve(name.size() * 3);
    for (unsigned char c : name) {
        if (IsPlain(c)) {
            out += static_cast<char>(c);
        } else {
            // A space (0x20) becomes %20 and a slash becomes %2F, so an encoded key stays a single
            // path component.
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        }
    }
    return out;
}

bool DecodeName(const std::string &encoded, std::string &name) {
    name.clear();
    if (encoded.empty()) return false;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(encoded[i]);
        if (IsPlain(c)) {
            name += static_cast<char>(c);
            continue;
        }
        // Both digits must lie inside the string: in "a%2", i is 1 and i + 2 equals the size 3, so
        // it is refused.
        if (c != '%' || i + 2 >= encoded.size()) return false;
        const int hi = HexValue(encoded[i + 1]), lo = HexValue(encoded[i + 2]);
        if (hi < 0 || lo < 0) return false;
        name += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    // Only the one spelling EncodeName gives stands for a name ("%41" is not "A").
    return EncodeName(name) == encoded;
}

std::map<std::string, SettingValue> ParseSettings(const std::string &content) {
    std::map<std::string, SettingValue> values;
    size_t pos = 0;
    bool first = true;
    while (pos < content.size()) {
        const size_t end = content.find('\n', pos);
        if (end == std::string::npos) break;  // a cut-off last line is not trusted
        const std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
            if (line == kHeader) continue;
        }
        std::string name;
        SettingValue value;
        // A malformed line is dropped and the others stay; when a name comes twice, the later line
        // wins.
        if (ParseLine(line, name, value)) values[name] = std::move(value);
    }
    return values;
}

std::string FormatSettings(const std::map<std::string, SettingValue> &values) {
    std::string out = std::string(kHeader) + "\n";
    for (const auto &[name, value] : values) {
        out += EncodeName(name);
        out += value.type == SettingType::DWord ? " dword " : " binary ";
        out += std::to_string(value.data.size());
        out += ' ';
        for (uint8_t b : value.data) {
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 15];
        }
        out += '\n';
    }
    return out;
}

bool SettingsKey::Open(const std::string &key) {
    // Writes out pending changes of a key opened before, and leaves the object closed if this Open
    // fails.
    Close();
    if (key.empty()) return false;
    const std::string path = SettingsDir() + "/" + EncodeName(key);
    std::string content;
    if (!ReadKeyFile(path, content)) return false;
    path_ = path;
    values_ = ParseSettings(content);
    open_ = true;
    return true;
}

bool SettingsKey::Create(const std::string &key) {
    if (Open(key)) return true;
    if (key.empty() || !MakeDirectories(SettingsDir())) return false;
    // No file is made here: it first appears when Close has a changed value to write.
    path_ = SettingsDir() + "/" + EncodeName(key);
    values_.clear();
    open_ = true;
    return true;
}

bool SettingsKey::Query(const std::string &name, SettingValue &out) const {
    if (!open_) return false;
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    out = it->second;
    return true;
}

bool SettingsKey::QueryDWord(const std::string &name, uint32_t &out) const {
    SettingValue v;
    // The length is tested, not the type, so a four-byte binary value reads as a number too.
    if (!Query(name, v) || v.data.size() != 4) return false;
    // Least significant byte first, whatever the host order: 78 56 34 12 gives 0x12345678. The
    // casts keep the shift by 24 out of signed int.
    out = static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
          static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
    return true;
}

void SettingsKey::SetDWord(const std::string &name, uint32_t value) {
    if (!open_) return;
    SettingValue v{SettingType::DWord,
                   {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)}};
    values_[name] = v;
    // values_ serves later queries; changed_ tells Close what to write.
    changed_[name] = std::move(v);
}

void SettingsKey::SetBinary(const std::string &name, const void *data, size_t size) {
    if (!open_) return;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // A null pointer stores an empty value, whatever size says.
    SettingValue v{SettingType::Binary, std::vector<uint8_t>(bytes, bytes + (bytes ? size : 0))};
    values_[name] = v;
    changed_[name] = std::move(v);
}

bool SettingsKey::Close() {
    if (!open_) return true;
    bool ok = true;
    if (!changed_.empty()) {
        // The lock spans read, merge and write; otherwise two keys closing together could each
        // overwrite the other's values.
        std::lock_guard<std::mutex> lk(g_writeMutex);
        // Values written by another key on the same name since this one was opened are kept.
        std::string content;
        std::map<std::string, SettingValue> merged;
        if (ReadKeyFile(path_, content)) merged = ParseSettings(content);
        // If the file holds A=1 and B=2 and this key set A=3, the result is A=3 and B=2; for one
        // name, the last key to close wins.
        for (auto &[name, value] : changed_) merged[name] = value;
        const std::string text = FormatSettings(merged);
        ok = WriteFileAtomic(path_, text.data(), text.size());
    }
    // The key closes even when the write failed, so the answer is the caller's one sign that
    // changes were not stored.
    open_ = false;
    path_.clear();
    values_.clear();
    changed_.clear();
    return ok;
}

}  // namespace orq::platform
