// One driver class of every design (and of the design variants whose readout changes differ),
// for the tables that run a capture behaviour over all of them through the exported functions.
#pragma once

#include <algorithm>
#include <ostream>
#include <string_view>
#include <vector>

#include "sdk/core/ProductIds.h"

namespace orq::test {

struct DesignCase {
    const char *className;
    const char *design;
    // The design moves its sensor window by stopping and starting the stream itself.
    bool startPosRestreams = false;
};
inline void PrintTo(const DesignCase &c, std::ostream *os) { *os << c.className; }

inline constexpr DesignCase kEveryDesign[] = {
    {"CCameraK40MC", "timed"}, {"CCameraK24MC_Pro", "colour 12-bit"}, {"CCameraK26MC", "colour 12-bit, stepped"},
    {"CCameraK38MM", "exposure sync"}, {"CCameraK38MC_Pro", "exposure sync, high speed"},
    {"CCameraK38MC", "exposure sync, high speed only on the variant board"}, {"CCameraK51MM_Duo", "exposure sync"},
    {"CCameraK22MM", "trigger"}, {"CCameraK33MM_DDR", "trigger, frame memory"}, {"CCameraK49MM", "trigger"},
    {"CCameraK52MM", "trigger"}, {"CCameraK23MC", "frame reload"}, {"CCameraK29MM", "frame reload"},
    {"CCameraK31MM_Pro", "frame reload"}, {"CCameraK37MM_Pro", "frame reload"}, {"CCameraK05MC", "cooled"},
    {"CCameraK06MC_Pro", "cooled"}, {"CCameraK08MC_Pro", "cooled"}, {"CCameraK12MM", "cooled, shutter"},
    {"CCameraK13MM", "cooled, shutter"}, {"CCameraK10MC", "direct"}, {"CCameraK11MM_Pro", "direct, reload"},
    {"CCameraK14MC", "direct"}, {"CCameraK16MC", "direct"}, {"CCameraK18MC", "direct"},
    {"CCameraK15MM_Mini", "own framing"}, {"CCameraK41MM_DDR", "timed, frame memory"},
    {"CCameraK43MC_Pro", "timed, cooled"}, {"CCameraK24MC", "colour 12-bit"}, {"CCameraK36MC_Pro", "colour 12-bit"},
    {"CCameraK27MM_Pro", "exposure sync, bandwidth floor"}, {"CCameraK53MM_Pro", "exposure sync"},
    {"CCameraK19MC", "frame reload"}, {"CCameraK46MM_Pro", "frame reload"},
    {"CCameraK48MM_Pro", "cooled, frame memory"}, {"CCameraK02MM", "direct, sensor base"}, {"CCameraK17MC", "direct"},
    {"CCameraK01MC", "first USB 2"}, {"CCameraK03MC", "own framing, USB 2", true},
    {"CCameraK07MC_S", "own framing, FX3"}, {"CCameraK09MM", "own framing, USB 2"},
};

// Every driver class once, in the product table's order (the table's own names). Found once a
// process: the suites over every class ask for it as each test program registers its cases.
inline const std::vector<const char *> &DriverClasses() {
    static const std::vector<const char *> classes = [] {
        std::vector<const char *> v;
        for (const ProductEntry &e : ProductTable())
            if (e.className &&
                std::none_of(v.begin(), v.end(), [&](const char *c) { return std::string_view(c) == e.className; }))
                v.push_back(e.className);
        return v;
    }();
    return classes;
}

}  // namespace orq::test
