/*
 * Spreads the device numbering of one interface class over the registered providers and forwards
 * calls on an open device to the connection its provider returned. The providers sit in one
 * mutex-guarded list, which counting and opening read through a copy. A connection is held from a
 * successful Open until Close, the next Open or destruction.
 */
#include "platform/usb/UsbDevice.h"

#include <algorithm>
#include <mutex>

namespace orq::usb {

namespace {

// Our own interface-class identifiers: "ORQ-CAM-IFACE-" followed by the class number.
constexpr InterfaceClass MakeClass(uint8_t n) {
    InterfaceClass c{};
    const char tag[] = "ORQ-CAM-IFACE-";
    // Copies the 14 characters without the terminator; n goes in the last byte, so the classes
    // differ only there.
    for (int i = 0; i < 14; ++i) c.bytes[i] = static_cast<uint8_t>(tag[i]);
    c.bytes[14] = 0x00;
    c.bytes[15] = n;
    return c;
}

constexpr std::array<InterfaceClass, kInterfaceClassCount> kClasses{
    MakeClass(1), MakeClass(2), MakeClass(3), MakeClass(4), MakeClass(5),
    MakeClass(6), MakeClass(7), MakeClass(8), MakeClass(9), MakeClass(10)};

std::mutex g_providersMutex;
// Never destroyed: the library's unload function unregisters its bus, and at process exit it runs
// after the static objects of the library are gone.
std::vector<Provider *> &g_providers = *new std::vector<Provider *>();

// Answers a copy, so the lock is not held while a provider is called. An unregistered provider may
// still be in a copy being walked.
std::vector<Provider *> Providers() {
    std::lock_guard<std::mutex> lk(g_providersMutex);
    return g_providers;
}

const DeviceIdentity kNoIdentity{};

}  // namespace

const InterfaceClass &InterfaceClassAt(int index) {
    // Out-of-range indices are clamped: -1 gives the first class, 10 the tenth.
    return kClasses[static_cast<size_t>(std::clamp(index, 0, kInterfaceClassCount - 1))];
}

const InterfaceClass &DefaultInterfaceClass() { return kClasses[kInterfaceClassCount - 1]; }

void RegisterProvider(Provider *provider) {
    std::lock_guard<std::mutex> lk(g_providersMutex);
    // A provider listed twice would have its devices counted twice.
    if (std::find(g_providers.begin(), g_providers.end(), provider) == g_providers.end())
        g_providers.push_back(provider);
}

void UnregisterProvider(Provider *provider) {
    std::lock_guard<std::mutex> lk(g_providersMutex);
    g_providers.erase(std::remove(g_providers.begin(), g_providers.end(), provider), g_providers.end());
}

UsbDevice::UsbDevice(const InterfaceClass &cls) : cls_(cls) {}

UsbDevice::~UsbDevice() { Close(); }

int UsbDevice::DeviceCount() {
    int total = 0;
    for (Provider *p : Providers()) total += p->DeviceCount(cls_);
    return std::min(total, 255);
}

bool UsbDevice::Open(int n) {
    // Closing comes first, so a failed open, even for a negative n, leaves the object closed.
    Close();
    if (n < 0) return false;
    for (Provider *p : Providers()) {
        int count = p->DeviceCount(cls_);
        if (n < count) {
            conn_ = p->OpenDevice(cls_, n);
            return conn_ != nullptr;
        }
        // Makes n relative to the next provider: with counts 2 and 3, n = 3 opens device 1 of the
        // second.
        n -= count;
    }
    return false;
}

void UsbDevice::Close() { conn_.reset(); }

uint16_t UsbDevice::VendorID() const { return conn_ ? conn_->Identity().vendorId : 0; }
uint16_t UsbDevice::ProductID() const { return conn_ ? conn_->Identity().productId : 0; }
const DeviceIdentity &UsbDevice::Identity() const { return conn_ ? conn_->Identity() : kNoIdentity; }

ControlEndpoint *UsbDevice::Control() { return conn_ ? &conn_->Control() : nullptr; }
BulkInEndpoint *UsbDevice::BulkIn() { return conn_ ? &conn_->BulkIn() : nullptr; }

bool UsbDevice::Reset() { return conn_ && conn_->Reset(); }
bool UsbDevice::ReEnumerate() { return conn_ && conn_->ReEnumerate(); }

}  // namespace orq::usb
