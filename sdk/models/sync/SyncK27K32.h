// The two large-sensor mono families of the exposure-sync cameras (SyncK27K32.cpp).
#pragma once

#include "sdk/models/sync/SyncCamera.h"

namespace orq::sync {

extern const SyncFamily kK27Family;  // 14192 x 10640
extern const SyncFamily kK32Family;  // 11656 x 8750

}  // namespace orq::sync
