// X2Camera: the settings kept in the XML store: per camera model the image type and the adjustable
// control values, and per chip the camera last connected.
#include <cstring>
#include <string>

#include "plugin/x2/X2Camera.h"
#include "plugin/x2/X2Config.h"

namespace orq::x2 {

namespace {

std::string CameraSettingsPath(const char *name, size_t nameSize) {
    return std::string("camera_settings\\") + MakeCameraKey(name, nameSize);
}

void PutInt32(unsigned char (&bytes)[4], int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
}

// A stored 32-bit value; anything but exactly four bytes counts as missing.
bool GetInt32(ConfigKey &key, const char *name, int32_t &value) {
    unsigned char bytes[4] = {};
    int type = 0;
    int count = 0;
    if (!ConfigGetValue(key, name, nullptr, &type, bytes, 4, &count) || count != 4) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    value = static_cast<int32_t>(u);
    return true;
}

bool OpenOrCreate(const std::string &path, ConfigKey &key) {
    return ConfigOpenKey(kConfigFileName, path.c_str(), key) || ConfigCreateKey(kConfigFileName, path.c_str(), key);
}

}  // namespace

bool X2Camera::LoadCameraSettings(const ORQCameraInfo &record) {
    return ReadCameraSettings(record, imageType_, appliedControls_, controlCount_);
}

bool X2Camera::ReadCameraSettings(const ORQCameraInfo &record, int &imageType, ControlEntry (&table)[kMaxControls],
                                  int &count) {
    ConfigKey key;
    if (!ConfigOpenKey(kConfigFileName, CameraSettingsPath(record.Name, sizeof record.Name).c_str(), key))
        return false;
    int32_t type = 0;
    // Only an image type the SDK knows is taken from the file.
    if (GetInt32(key, "ImageType", type) && type >= RAW8 && type <= Y8) imageType = type;

    int32_t n = 0;
    if (sdk_->GetNumOfControls(record.CameraID, &n) == Success) {
        count = 0;
        for (int32_t i = 0; i < n && count < kMaxControls; ++i) {
            ControlEntry &entry = table[count];
            if (sdk_->GetControlCaps(record.CameraID, i, &entry.caps) != Success ||
                !IsAdjustableControl(entry.caps.ControlType))
                continue;
            const std::string name(entry.caps.Name, strnlen(entry.caps.Name, sizeof entry.caps.Name));
            if (GetInt32(key, name.c_str(), entry.value)) ++count;
        }
    }
    ConfigCloseKey(key);
    return true;
}

void X2Camera::SaveCameraSettings(const char *cameraName) {
    if (!cameraName) return;
    // Without a camera key the values would land beside the keys of every camera, under
    // "camera_settings" itself: nothing to save then (no camera was picked).
    if (MakeCameraKey(cameraName, std::strlen(cameraName)).empty()) return;
    ConfigKey key;
    if (!OpenOrCreate(CameraSettingsPath(cameraName, std::strlen(cameraName)), key)) return;
    unsigned char bytes[4];
    PutInt32(bytes, imageType_);
    ConfigSetValue(key, "ImageType", nullptr, kValueTypeInt32, bytes, 4);
    for (int i = 0; i < controlCount_; ++i) {
        const ControlEntry &entry = appliedControls_[i];
        const std::string name(entry.caps.Name, strnlen(entry.caps.Name, sizeof entry.caps.Name));
        const int attr = entry.caps.ControlType;
        PutInt32(bytes, entry.value);
        ConfigSetValue(key, name.c_str(), &attr, kValueTypeInt32, bytes, 4);
    }
    ConfigCloseKey(key);
}

void X2Camera::SaveAppSetting(const char *keyName, const char *valueName, const char *text, const int *attr) {
    ConfigKey key;
    if (!keyName || !OpenOrCreate(std::string("app_setting\\") + keyName, key)) return;
    const size_t length = text ? std::strlen(text) : 0;
    ConfigSetValue(key, valueName, attr, kValueTypeText, text, static_cast<int>(length));
    ConfigCloseKey(key);
}

}  // namespace orq::x2
