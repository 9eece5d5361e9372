// The model factory: turns the product ID of an enumerated device into a new, unopened camera
// object of the matching driver class. It is the only place where the library asks for a driver
// class by product ID.
//
// The factory table is assembled from rows that each driver family registers in its own file,
// after its classes; the factory itself names no driver class:
//
//   namespace {
//   const orq::api::FactoryRow kFactoryRows[] = {
//       {0xF390, orq::api::Construct<CCameraK39MC>},
//       {0xF391, orq::api::Construct<CCameraK39MC_Pro>},
//   };
//   const orq::api::FactoryRegistration kRegistration(kFactoryRows);
//   }  // namespace
//
// Registration runs while the library loads. The shared library links every object file, so every
// family registers; a program linking the static archive gets a family's rows together with its
// classes (they are in one file), so a test that opens a family's camera through the factory
// names something of that family.
//
// A constructor takes no arguments and yields an object of its class on which OpenCamera has not
// run, with its model constants filled and its saved settings loaded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

class CCameraBase;

namespace orq::api {

using CameraConstructor = CCameraBase *(*)();

struct FactoryRow {
    uint32_t pid;
    CameraConstructor make;
};

// A new object of class T, or null when it cannot be allocated.
template <class T>
CCameraBase *Construct() {
    return new (std::nothrow) T;
}

// Adds rows to the factory table for the life of the process (they are copied). A product ID
// registered twice keeps its first row, whenever the second comes.
class FactoryRegistration {
public:
    explicit FactoryRegistration(std::span<const FactoryRow> rows);
};

// One row for every product ID that the product table lists with className, in table order: a
// class that serves several IDs gets them all, so its family file names the class once.
std::vector<FactoryRow> RowsForClass(std::string_view className, CameraConstructor make);

// Registers T for every product ID of className:
//   const orq::api::ClassRegistration<CCameraK37MM_Pro> kK37Pro("CCameraK37MM_Pro");
template <class T>
class ClassRegistration {
public:
    explicit ClassRegistration(std::string_view className)
        : registration_(RowsForClass(className, &Construct<T>)) {}

private:
    FactoryRegistration registration_;
};

// A family's classes, each named as the product table names it:
//   const orq::api::FamilyRegistration &Registration() {
//       static const orq::api::FamilyRegistration r{ORQ_FAMILY_CLASS(CCameraK39MC), ...};
//       return r;
//   }
//   const orq::api::FamilyRegistration &kRegistration = Registration();  // while loading
// Each class is registered for every product ID of its name; Rows() keeps one row per class, in
// the order given, with the first of its IDs, for the family's own lists and tests.
struct FamilyClass {
    std::string_view className;
    CameraConstructor make;
};
#define ORQ_FAMILY_CLASS(T) ::orq::api::FamilyClass{#T, &::orq::api::Construct<T>}

class FamilyRegistration {
public:
    FamilyRegistration(std::initializer_list<FamilyClass> classes);
    std::span<const FactoryRow> Rows() const { return rows_; }

private:
    std::vector<FactoryRow> rows_;
};

// The interface class (0-based, as InterfaceClassAt counts) on which a driver class opens its
// device, registered by the families whose classes open on one of their own; every other class
// opens on the default class. The real bus counts each camera under its driver's class.
void RegisterInterfaceClass(std::string_view className, int interfaceClass);
// Every product ID of the product table with the interface class its driver opens it on.
std::vector<std::pair<uint16_t, int>> ProductInterfaceClasses();

// A new, unopened camera object for the index-th device of the last enumeration. Null, with the
// log line "memory fail" (label "mallocCamera"), for a product ID without a row; null without a
// log line when the object cannot be made.
CCameraBase *mallocCamera(int32_t index);
// The same for a product ID taken from the enumeration already (one consistent view of it).
CCameraBase *mallocCameraForPid(uint32_t pid);

// Test use only: while it lives, the factory builds objects for pid with make, in place of any
// registered row (or of the absence of one).
class ScopedFactoryOverride {
public:
    ScopedFactoryOverride(uint32_t pid, CameraConstructor make);
    ~ScopedFactoryOverride();
    ScopedFactoryOverride(const ScopedFactoryOverride &) = delete;
    ScopedFactoryOverride &operator=(const ScopedFactoryOverride &) = delete;

private:
    uint32_t pid_;
};

}  // namespace orq::api
