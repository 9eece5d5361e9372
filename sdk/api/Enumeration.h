// Enumeration of the connected cameras and the binding of camera IDs to their devices.
//
// ORQGetNumOfConnectedCameras (exported) walks the ten interface classes, keeps the devices
// with the maker's vendor ID and a listed product ID, identifies each by its identity path,
// closes open cameras whose device is gone or silent, and rebinds IDs so that a device keeps its
// ID while it stays connected; a new device takes the lowest free ID.
//
// Threading: one enumeration runs at a time. The tables of the last enumeration are published
// at once under a lock of their own (a leaf lock), so the readers below always see one complete
// enumeration and may be called from any thread, also while holding a camera ID's locks.
#pragma once

#include <cstdint>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"

namespace orq::api {

// The enumeration tables hold this many devices; further ones are not recorded.
inline constexpr int32_t kMaxEnumerated = 256;

// Number of cameras found by the last enumeration (0 before the first).
int32_t EnumCount();
// Product ID of the index-th camera found; 0 for an index outside 0..EnumCount()-1.
uint32_t EnumPIDs(int32_t index);
// Identity path of the index-th camera found; false and "" for an index out of range.
bool EnumPaths(int32_t index, char (&out)[kPathChars]);

// One camera of the last enumeration, read in one step.
struct EnumeratedDevice {
    int32_t index = -1;
    uint32_t pid = 0;
    // 1 + the number of cameras of the same driver class (of any of its product IDs) found before
    // it: the instance to open.
    int32_t instance = 0;
    char path[kPathChars] = {};
};
bool GetEnumeratedDevice(int32_t index, EnumeratedDevice &out);
// The first camera of the last enumeration whose identity path equals path exactly.
bool FindEnumeratedDevice(const char *path, EnumeratedDevice &out);

// The camera ID bound to the identity path of the index-th camera found, or -1.
int32_t FindDevPathIndex(int32_t index);
// Unbinds the IDs of vanished devices and binds new devices to the lowest free IDs.
void RemapCameraIDs();

// Called at the start of every enumeration (the simulated cameras named in the environment
// are attached there).
void SetBeforeEnumerateHook(void (*hook)());

// How enumeration re-checks and closes cameras that are open. Each ID with a camera object is
// checked under its ApiLock: the firmware-version read is tried three times, 50 ms apart; a
// camera that never answers, or whose device path was not found, is closed with CloseCamera.
// Without ReadFirmwareVersion no camera is checked.
struct OpenCameraHooks {
    // One firmware-version read through the USB layer of the camera object of id; true when
    // the device answered.
    bool (*ReadFirmwareVersion)(int32_t id) = nullptr;
    // The identity path the camera object of id was opened for (its szDevPath).
    void (*DevicePath)(int32_t id, char (&out)[kPathChars]) = nullptr;
    // Closes the camera of id (ORQCloseCamera).
    ORQErrorCode (*CloseCamera)(int32_t id) = nullptr;
};
void SetOpenCameraHooks(const OpenCameraHooks &hooks);

}  // namespace orq::api
