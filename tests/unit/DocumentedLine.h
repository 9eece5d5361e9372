// The line each family's register sequences give for the settings a camera reads back, worked out
// here from those sequences alone (not from the drivers, not from the simulated camera), so that a
// judge of the line in force catches a driver that computes it wrong the same way every time. A
// family's sequences are written down once per design group in DocumentedLine*.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace orq::sim {
class SimCamera;
}

namespace orq::test {

// What the line depends on, as the camera reads it back.
struct LineSettings {
    std::string className;  // "CCameraK24MC_Pro"
    bool usb3Host = true;   // false: on a USB 2 host (a USB 3 camera there, or a USB 2 camera)
    int firmware = 0;       // the camera's firmware version (0: the simulated camera's default)
    int32_t w = 0, h = 0, bin = 1, type = 0;  // ORQGetROIFormat
    int32_t mode = 0;                         // ORQGetCameraMode
    // The controls read back, where the class offers them.
    std::optional<int32_t> hardwareBin, highSpeed, bandwidth, exposureUs;
    bool longExposureMode = false;  // the camera is in its long-exposure mode
};

// The length of one line in microseconds, as the family's sequences give it for these settings;
// nullopt where they leave it open or for a class no group here writes down.
std::optional<double> DocumentedLineUs(const LineSettings &s);

// The line the simulated camera runs on now, in the same unit: by default its frame period over
// the frame length in lines it was given (FPGA registers 16-18); a design that counts its frame
// elsewhere answers in its group. nullopt: unknown.
std::optional<double> LineInForceUs(const std::string &className, const sim::SimCamera &camera);

// A row of a group's table of classes: a class on a USB 3 host or on a USB 2 host.
struct LineCase {
    const char *className;
    bool usb3;
};
inline void PrintTo(const LineCase &c, std::ostream *os) { *os << c.className << (c.usb3 ? "" : "@usb2"); }
// Each class on both hosts.
inline std::vector<LineCase> OnBothHosts(std::span<const char *const> classes) {
    std::vector<LineCase> all;
    for (const char *name : classes)
        for (const bool usb3 : {true, false}) all.push_back({name, usb3});
    return all;
}

namespace documented_line {
// Each group answers for its own classes and nullopt for the others.
std::optional<double> Colour12Sync(const LineSettings &s);   // DocumentedLineColour12Sync.cpp
std::optional<double> TriggerReload(const LineSettings &s);  // DocumentedLineTriggerReload.cpp
std::optional<double> CooledTimed(const LineSettings &s);    // DocumentedLineCooledTimed.cpp
std::optional<double> DirectOwn(const LineSettings &s);      // DocumentedLineDirectOwn.cpp
std::optional<double> Colour12SyncInForce(const std::string &className, const sim::SimCamera &camera);
std::optional<double> TriggerReloadInForce(const std::string &className, const sim::SimCamera &camera);
std::optional<double> CooledTimedInForce(const std::string &className, const sim::SimCamera &camera);
std::optional<double> DirectOwnInForce(const std::string &className, const sim::SimCamera &camera);
}  // namespace documented_line

}  // namespace orq::test
