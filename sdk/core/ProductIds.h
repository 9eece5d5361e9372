// The product IDs that count as cameras: one table for the product-ID list, the factory, each
// driver class's iPID and the simulator.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orq {

// FILLED-IN-DEVICE-DATA: the vendor ID and the product IDs of the table are our own; a camera is
// found only when it reports them.
inline constexpr uint16_t kVendorID = 0x4F52;
inline constexpr int32_t kProductCount = 140;

struct ProductEntry {
    uint16_t pid;
    const char *model;      // model name as ORQCameraInfo reports it, without the maker's word
    const char *className;  // driver class, or null for the IDs that never get a class
};

// The 140 entries in their fixed order (by family).
std::span<const ProductEntry> ProductTable();
// The entry of a product ID, or null.
const ProductEntry *FindProduct(uint32_t pid);
// The first entry whose driver class is className, or null.
const ProductEntry *FindProductByClass(std::string_view className);
// The product ID of a driver class (its first row); 0 when unknown.
uint16_t ProductIdOfClass(std::string_view className);
// Whether two product IDs are served by one driver class (a class may serve several IDs); an ID
// without a class is served only as itself.
bool SameDriverClass(uint32_t a, uint32_t b);
// Every product ID served by the class of pid, pid first; just pid when it has no class.
std::vector<uint16_t> ProductIdsServedWith(uint16_t pid);

// The maker's word that precedes every model name ("QVX ORQK43MM Pro").
inline constexpr char kMakerWord[] = "QVX";

}  // namespace orq
