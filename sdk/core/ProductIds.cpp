/*
 * Maps numeric product IDs to a product name and a driver class name through one constant table,
 * and answers lookups in both directions. A product ID is unique in the table, but a class name is
 * not: several IDs can share one class, and some rows have a null class. The two find functions
 * scan the table and return pointers into it, and the remaining helpers are built on those scans.
 * Nothing here changes after compile time, so there is no set-up step and no call order to
 * respect.
 */
#include "sdk/core/ProductIds.h"

#include <array>
#include <cstring>

namespace orq {

namespace {

// Our own product IDs: 0xF000 + family x 0x10 + variant.
constexpr std::array<ProductEntry, kProductCount> kProducts{{
    {0xF010, "ORQK01MC", "CCameraK01MC"},
    {0xF020, "ORQK02MC", "CCameraK02MC"},
    {0xF021, "ORQK02MM", "CCameraK02MM"},
    {0xF030, "ORQK03MC", "CCameraK03MC"},
    {0xF040, "ORQK04MC", "CCameraK04MC"},
    {0xF041, "ORQK04MM", "CCameraK04MM"},
    {0xF050, "ORQK05MC-Cool", "CCameraK05MC"},
    {0xF051, "ORQK05MC Pro", "CCameraK05MC_Pro"},
    {0xF060, "ORQK06MC Pro", "CCameraK06MC_Pro"},
    {0xF070, "ORQK07MC", "CCameraK07MC"},
    {0xF071, "ORQK07MC Mini", "CCameraK07MC_Mini"},
    {0xF072, "ORQK07MC-S", "CCameraK07MC_S"},
    {0xF073, "ORQK07MM", "CCameraK07MM"},
    {0xF074, "ORQK07MM Mini", "CCameraK07MM_Mini"},
    {0xF075, "ORQK07MM-S", "CCameraK07MM_S"},
    {0xF080, "ORQK08MC Pro", "CCameraK08MC_Pro"},
    {0xF090, "ORQK09MM", "CCameraK09MM"},
    {0xF0A0, "ORQK10MC", "CCameraK10MC"},
    {0xF0A1, "ORQK10MC", "CCameraK10MC"},
    {0xF0A2, "ORQK10MC", "CCameraK10MC"},
    {0xF0B0, "ORQK11MC", "CCameraK11MC"},
    {0xF0B1, "ORQK11MC-Cool", "CCameraK11MC_C"},
    {0xF0B2, "ORQK11MC-Pro", "CCameraK11MC_Pro"},
    {0xF0B3, "ORQK11MM", "CCameraK11MM"},
    {0xF0B4, "ORQK11MM-Cool", "CCameraK11MM_C"},
    {0xF0B5, "ORQK11MM Mini", "CCameraK11MM_Mini"},
    {0xF0B6, "ORQK11MM-Pro", "CCameraK11MM_Pro"},
    {0xF0C0, "ORQK12MC", "CCameraK12MC"},
    {0xF0C1, "ORQK12MC-Cool", "CCameraK12MC_C"},
    {0xF0C2, "ORQK12MC-Pro", "CCameraK12MC_Pro"},
    {0xF0C3, "ORQK12MM", "CCameraK12MM"},
    {0xF0C4, "ORQK12MM-Cool", "CCameraK12MM_C"},
    {0xF0C5, "ORQK12MM-Pro", "CCameraK12MM_Pro"},
    {0xF0D0, "ORQK13GT", "CCameraK13GT"},
    {0xF0D1, "ORQK13MC", "CCameraK13MC"},
    {0xF0D2, "ORQK13MC Pro", "CCameraK13MC_Pro"},
    {0xF0D3, "ORQK13MM", "CCameraK13MM"},
    {0xF0D4, "ORQK13MM Pro", "CCameraK13MM_Pro"},
    {0xF0E0, "ORQK14MC", "CCameraK14MC"},
    {0xF0E1, "ORQK14MC-Cool", "CCameraK14MC_C"},
    {0xF0F0, "ORQK15MM Mini", "CCameraK15MM_Mini"},
    {0xF100, "ORQK16MC", "CCameraK16MC"},
    {0xF101, "ORQK16MC", "CCameraK16MC"},
    {0xF102, "ORQK16MC", "CCameraK16MC"},
    {0xF103, "ORQK16MC-Cool", "CCameraK16MC_C"},
    {0xF110, "ORQK17MC", "CCameraK17MC"},
    {0xF120, "ORQK18MC", "CCameraK18MC"},
    {0xF130, "ORQK19MC", "CCameraK19MC"},
    {0xF131, "ORQK19MC Pro", "CCameraK19MC_Pro"},
    {0xF140, "ORQK20MC", "CCameraK20MC"},
    {0xF141, "ORQK20MC Pro", "CCameraK20MC_Pro"},
    {0xF150, "ORQK21MC", "CCameraK21MC"},
    {0xF151, "ORQK21MC Pro", "CCameraK21MC_Pro"},
    {0xF160, "ORQK22MC", "CCameraK22MC"},
    {0xF161, "ORQK22MC-Cool", "CCameraK22MC_C"},
    {0xF162, "ORQK22MC-Pro", "CCameraK22MC_Pro"},
    {0xF163, "ORQK22MM", "CCameraK22MM"},
    {0xF164, "ORQK22MM-Cool", "CCameraK22MM_C"},
    {0xF165, "ORQK22MM Mini", "CCameraK22MM_Mini"},
    {0xF166, "ORQK22MM-Pro", "CCameraK22MM_Pro"},
    {0xF170, "ORQK23MC", "CCameraK23MC"},
    {0xF171, "ORQK23MC Pro", "CCameraK23MC_Pro"},
    {0xF180, "ORQK24MC", "CCameraK24MC"},
    {0xF181, "ORQK24MC Pro", "CCameraK24MC_Pro"},
    {0xF190, "ORQK25MC", "CCameraK25MC"},
    {0xF191, "ORQK25MC Pro", "CCameraK25MC_Pro"},
    {0xF1A0, "ORQK26MC", "CCameraK26MC"},
    {0xF1A1, "ORQK26MC-Cool", "CCameraK26MC_C"},
    {0xF1A2, "ORQK26MC-Pro", "CCameraK26MC_Pro"},
    {0xF1B0, "ORQK27MM Pro", "CCameraK27MM_Pro"},
    {0xF1C0, "ORQK28MC", nullptr},
    {0xF1C1, "ORQK28MM", nullptr},
    {0xF1D0, "ORQK29MM", "CCameraK29MM"},
    {0xF1D1, "ORQK29MM Pro", "CCameraK29MM_Pro"},
    {0xF1E0, "ORQK30MC", "CCameraK30MC"},
    {0xF1E1, "ORQK30MM", "CCameraK30MM"},
    {0xF1E2, "ORQK30MM Pro", "CCameraK30MM_Pro"},
    {0xF1F0, "ORQK28MM Mini", "CCameraK31MM_Mini"},
    {0xF1F1, "ORQK31MM Pro", "CCameraK31MM_Pro"},
    {0xF200, "ORQK32MM Pro", "CCameraK32MM_Pro"},
    {0xF210, "ORQK33MC", "CCameraK33MC"},
    {0xF211, "ORQK33MC Pro", "CCameraK33MC_Pro"},
    {0xF212, "ORQK33MM", "CCameraK33MM"},
    {0xF213, "ORQK33MM", "CCameraK33MM_DDR"},
    {0xF214, "ORQK33MM Mini", "CCameraK33MM_Mini"},
    {0xF220, "ORQK34MC", "CCameraK34MC"},
    {0xF221, "ORQK34MC Pro", "CCameraK34MC_Pro"},
    {0xF230, "ORQK35MC", "CCameraK35MC"},
    {0xF231, "ORQK35MC Pro", "CCameraK35MC_Pro"},
    {0xF240, "ORQK36MC", "CCameraK36MC"},
    {0xF241, "ORQK36MC Pro", "CCameraK36MC_Pro"},
    {0xF250, "ORQK23MM", "CCameraK37MM"},
    {0xF251, "ORQK23MM Pro", "CCameraK37MM_Pro"},
    {0xF252, "ORQK23MM Pro", "CCameraK37MM_Pro"},
    {0xF260, "ORQK38MC", "CCameraK38MC"},
    {0xF261, "ORQK38MC Pro", "CCameraK38MC_Pro"},
    {0xF262, "ORQK38MM", "CCameraK38MM"},
    {0xF263, "ORQK38MM Pro", "CCameraK38MM_Pro"},
    {0xF270, "ORQK39MC", "CCameraK39MC"},
    {0xF271, "ORQK39MC Pro", "CCameraK39MC_Pro"},
    {0xF280, "ORQK40MC", "CCameraK40MC"},
    {0xF281, "ORQK40MC Pro", "CCameraK40MC_Pro"},
    {0xF290, "ORQK41MC", "CCameraK41MC_DDR"},
    {0xF291, "ORQK41MC-Pro", "CCameraK41MC_Pro"},
    {0xF292, "ORQK41MM", "CCameraK41MM_DDR"},
    {0xF293, "ORQK41MM-Pro", "CCameraK41MM_Pro"},
    {0xF2A0, "ORQK42MC", "CCameraK42MC_DDR"},
    {0xF2A1, "ORQK42MC Pro", "CCameraK42MC_Pro"},
    {0xF2A2, "ORQK42MM", "CCameraK42MM_DDR"},
    {0xF2A3, "ORQK42MM Pro", "CCameraK42MM_Pro"},
    {0xF2B0, "ORQK43MC", "CCameraK43MC_DDR"},
    {0xF2B1, "ORQK43MC Pro", "CCameraK43MC_Pro"},
    {0xF2B2, "ORQK43MM", "CCameraK43MM_DDR"},
    {0xF2B3, "ORQK43MM Pro", "CCameraK43MM_Pro"},
    {0xF2C0, "ORQK44MC", "CCameraK44MC"},
    {0xF2C1, "ORQK44MC Pro", "CCameraK44MC_Pro"},
    {0xF2C2, "ORQK44MM", "CCameraK44MM"},
    {0xF2D0, "ORQK45MC", "CCameraK45MC_DDR"},
    {0xF2D1, "ORQK45MC-Pro", "CCameraK45MC_Pro"},
    {0xF2D2, "ORQK45MM", "CCameraK45MM_DDR"},
    {0xF2D3, "ORQK45MM-Pro", "CCameraK45MM_Pro"},
    {0xF2E0, "ORQK46MM Pro", "CCameraK46MM_Pro"},
    {0xF2F0, "ORQK47MM Pro", "CCameraK47MM_Pro"},
    {0xF300, "ORQK48GT", "CCameraK48GT"},
    {0xF301, "ORQK48MC", "CCameraK48MC"},
    {0xF302, "ORQK48MC-Cool", "CCameraK48MC_C"},
    {0xF303, "ORQK48MC Pro", "CCameraK48MC_Pro"},
    {0xF304, "ORQK48MM", "CCameraK48MM"},
    {0xF305, "ORQK48MM-Cool", "CCameraK48MM_C"},
    {0xF306, "ORQK48MM Pro", "CCameraK48MM_Pro"},
    {0xF310, "ORQK15MC", "CCameraK49MC"},
    {0xF311, "ORQK15MM", "CCameraK49MM"},
    {0xF320, "ORQK50MC Pro", "CCameraK50MC_Pro"},
    {0xF330, "ORQK51MC Duo", "CCameraK51MC_Duo"},
    {0xF331, "ORQK51MC Pro", "CCameraK51MC_Pro"},
    {0xF332, "ORQK51MM Duo", "CCameraK51MM_Duo"},
    {0xF333, "ORQK51MM Pro", "CCameraK51MM_Pro"},
    {0xF340, "ORQK52MM", "CCameraK52MM"},
    {0xF350, "ORQK53MC Pro", "CCameraK53MC_Pro"},
    {0xF351, "ORQK53MM Pro", "CCameraK53MM_Pro"},
}};

}  // namespace

// Returns a view of the static table, not a copy, so it stays valid for the life of the program.
// The rows for 0xF1C0 and 0xF1C1 carry a null className, which callers must check before using it
// as a string. The array length is fixed by kProductCount: extra rows fail to compile, while too
// few would leave default-filled rows at the end of this view.
std::span<const ProductEntry> ProductTable() { return kProducts; }

// Takes a 32-bit value and compares it at full width, so 0x1F010 does not match the row 0xF010.
// The returned pointer refers to the static table and must not be freed.
const ProductEntry *FindProduct(uint32_t pid) {
    for (const auto &e : kProducts)
        if (e.pid == pid) return &e;
    return nullptr;
}

// Matches the whole class name, case included, and returns the first row in table order. For a
// shared class that is the lowest ID listed: "CCameraK10MC" gives the row 0xF0A0, never 0xF0A1 or
// 0xF0A2.
const ProductEntry *FindProductByClass(std::string_view className) {
    // The null test must come first, because comparing a string_view with a null char pointer is
    // undefined behaviour.
    for (const auto &e : kProducts)
        if (e.className && className == e.className) return &e;
    return nullptr;
}

// Collapses a shared class to a single ID, so an ID does not always survive a round trip: 0xF252
// has class "CCameraK37MM_Pro", which maps back to 0xF251. Use ProductIdsServedWith when every ID
// of the class matters.
uint16_t ProductIdOfClass(std::string_view className) {
    const ProductEntry *e = FindProductByClass(className);
    // Zero can stand for "not found" because no row uses it as an ID.
    return e ? e->pid : 0;
}

// Decides by the class column, not by ID range or product name, since these can disagree: 0xF1F0
// is named "ORQK28MM Mini" but its class is "CCameraK31MM_Mini".
bool SameDriverClass(uint32_t a, uint32_t b) {
    // Equal IDs match before any lookup, so this holds even for an ID that is not in the table or
    // has no class.
    if (a == b) return true;
    const ProductEntry *ea = FindProduct(a), *eb = FindProduct(b);
    // Two missing classes do not count as the same one, so 0xF1C0 and 0xF1C1 give false. The text
    // is compared rather than the pointers, because equal string literals need not share an
    // address.
    return ea && eb && ea->className && eb->className && std::strcmp(ea->className, eb->className) == 0;
}

// Puts the requested ID first and then the others of its class in table order: 0xF0A1 gives
// 0xF0A1, 0xF0A0, 0xF0A2. The result is never empty; an unknown ID or one without a class comes
// back alone.
std::vector<uint16_t> ProductIdsServedWith(uint16_t pid) {
    std::vector<uint16_t> ids{pid};
    // Skipping pid itself avoids listing it twice, as SameDriverClass is true for equal IDs. Each
    // other row triggers two further table scans, so the cost grows with the square of the table
    // size.
    for (const ProductEntry &e : kProducts)
        if (e.pid != pid && SameDriverClass(e.pid, pid)) ids.push_back(e.pid);
    return ids;
}

}  // namespace orq
