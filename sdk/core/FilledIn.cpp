/*
 * Keeps a fixed-size list of pointers to pieces and joins their names into one phrase.
 */
#include "sdk/core/FilledIn.h"

#include <algorithm>

namespace orq {

std::string DescribeFilledIn(const FilledInList &list) {
    std::string out;
    for (const FilledIn *piece : list) {
        if (!piece) continue;
        if (!out.empty()) out += ", ";
        out += piece->what;
    }
    return out;
}

FilledInList WithFilledIn(FilledInList list, const FilledIn &piece) {
    // Compares addresses, not text: two distinct pieces with the same wording both enter.
    if (std::find(list.begin(), list.end(), &piece) != list.end()) return list;
    const auto free = std::find(list.begin(), list.end(), nullptr);
    if (free != list.end()) *free = &piece;
    return list;
}

}  // namespace orq
