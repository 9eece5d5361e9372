/*
 * Keeps one process-wide table that maps product IDs to constructor functions, and makes camera
 * objects from it. Driver families add rows through registration objects, while a lookup tries the
 * overrides first and then the rows. The same table holds interface classes by driver class name,
 * which are joined with the product table on request. Every access takes the table's mutex, which
 * is released before a constructor runs.
 */
#include "sdk/api/Factory.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/UsbDevice.h"
#include "sdk/api/Enumeration.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/Log.h"

namespace orq::api {

namespace {

// Built on first use, so registrations from any file's static initialisers find it ready.
struct Table {
    // Guards the three containers below. It is not recursive, so code holding it must not call
    // another function here that locks it.
    std::mutex m;
    std::vector<FactoryRow> rows;
    std::map<uint32_t, CameraConstructor> overrides;
    // std::less<> allows lookup by string_view without building a string.
    std::map<std::string, int, std::less<>> interfaceClasses;  // by driver class name
};

Table &TheTable() {
    static Table table;
    return table;
}

CameraConstructor Find(uint32_t pid) {
    Table &t = TheTable();
    std::lock_guard<std::mutex> lk(t.m);
    if (auto it = t.overrides.find(pid); it != t.overrides.end()) return it->second;
    // Rows stay in registration order and the first match wins, so a later duplicate has no
    // effect.
    for (const FactoryRow &row : t.rows)
        if (row.pid == pid) return row.make;
    return nullptr;
}

}  // namespace

FactoryRegistration::FactoryRegistration(std::span<const FactoryRow> rows) {
    Table &t = TheTable();
    std::lock_guard<std::mutex> lk(t.m);
    t.rows.insert(t.rows.end(), rows.begin(), rows.end());
}

void RegisterInterfaceClass(std::string_view className, int interfaceClass) {
    Table &t = TheTable();
    std::lock_guard<std::mutex> lk(t.m);
    // emplace leaves an existing entry alone: the first class number registered for a name stays.
    t.interfaceClasses.emplace(std::string(className), interfaceClass);
}

std::vector<std::pair<uint16_t, int>> ProductInterfaceClasses() {
    Table &t = TheTable();
    std::lock_guard<std::mutex> lk(t.m);
    std::vector<std::pair<uint16_t, int>> out;
    for (const ProductEntry &e : ProductTable()) {
        // The last interface class is the default, kept when the product has no class name or its
        // name was never registered.
        int cls = usb::kInterfaceClassCount - 1;
        if (e.className)
            if (auto it = t.interfaceClasses.find(std::string_view(e.className)); it != t.interfaceClasses.end())
                cls = it->second;
        out.emplace_back(e.pid, cls);
    }
    return out;
}

std::vector<FactoryRow> RowsForClass(std::string_view className, CameraConstructor make) {
    std::vector<FactoryRow> rows;
    for (const ProductEntry &e : ProductTable())
        if (e.className && className == e.className) rows.push_back({e.pid, make});
    return rows;
}

FamilyRegistration::FamilyRegistration(std::initializer_list<FamilyClass> classes) {
    for (const FamilyClass &c : classes) {
        const std::vector<FactoryRow> rows = RowsForClass(c.className, c.make);
        if (rows.empty()) continue;  // a class the product table does not list
        // The temporary may go at once: its constructor has copied the rows, and its destruction
        // removes nothing.
        FactoryRegistration{rows};
        rows_.push_back(rows.front());
    }
}

CCameraBase *mallocCameraForPid(uint32_t pid) {
    CameraConstructor make = Find(pid);
    if (!make) {
        LogPrint(-1, "mallocCamera", "memory fail\n");
        return nullptr;
    }
    // The nothrow new in Construct covers only the object's own storage; whatever its constructor
    // throws is turned into null here.
    try {
        return make();
    } catch (...) {
        return nullptr;  // a constructor that ran out of memory
    }
}

CCameraBase *mallocCamera(int32_t index) { return mallocCameraForPid(EnumPIDs(index)); }

ScopedFactoryOverride::ScopedFactoryOverride(uint32_t pid, CameraConstructor make) : pid_(pid) {
    Table &t = TheTable();
    std::lock_guard<std::mutex> lk(t.m);
    // An ID has one override at a time: a second for the same pid replaces the first, and the end
    // of either removes the entry.
    t.overrides[pid] = make;
}

ScopedFactoryOverride::~ScopedFactoryOverride() {
    Table &t = TheTable();
    std::lock_guard<std::mutex> lk(t.m);
    t.overrides.erase(pid_);
}

}  // namespace orq::api
