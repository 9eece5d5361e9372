// The exports that take no camera ID and need no camera.
#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"

extern "C" {

ORQ_API const char *ORQGetSDKVersion(void) { return "1, 34, 0, 0"; }

ORQ_API int32_t ORQGetProductIDs(int32_t *ids) {
    if (ids) {
        int32_t i = 0;
        for (const auto &e : orq::ProductTable()) ids[i++] = e.pid;
    }
    return orq::kProductCount;
}

ORQ_API int32_t ORQCameraCheck(int32_t vendorId, int32_t productId) {
    return vendorId == orq::kVendorID && orq::FindProduct(static_cast<uint32_t>(productId)) ? 1 : 0;
}

}  // extern "C"
