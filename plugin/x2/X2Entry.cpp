// The library's two plug-in entry points, found by the host by name.
#include <new>
#include <type_traits>

#include "plugin/x2/X2Camera.h"

X2_API int sbPlugInName2(::x2::TextInterface *text) {
    text->setText(orq::x2::kPlugInName);
    return 0;
}

X2_API int sbPlugInFactory2(const char *displayName, const int &instanceIndex, ::x2::HostServiceInterface *service3,
                            ::x2::DialogFacadeInterface *facade, ::x2::HostServiceInterface *service5,
                            ::x2::HostServiceInterface *service6, ::x2::HostServiceInterface *service7,
                            ::x2::IoMutexInterface *ioMutex, ::x2::TickCounterInterface *tickCounter, void **object) {
    *object = nullptr;
    // Out of memory leaves the host without an object; the answer is 0 all the same.
    auto *camera = new (std::nothrow) orq::x2::X2Camera(displayName, instanceIndex, service3, facade, service5,
                                                        service6, service7, ioMutex, tickCounter);
    if (camera) *object = static_cast<::x2::CameraDriverInterface *>(camera);
    return 0;
}

// The host looks the entry points up with these exact types.
static_assert(std::is_same_v<decltype(&sbPlugInName2), ::x2::PlugInNameFunction>);
static_assert(std::is_same_v<decltype(&sbPlugInFactory2), ::x2::PlugInFactoryFunction>);
