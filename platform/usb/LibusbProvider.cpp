#include "platform/usb/LibusbProvider.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace orq::usb {

namespace {

constexpr int kInterfaceNumber = 0;
constexpr uint8_t kFallbackBulkIn = 0x81;
constexpr int kMaxPorts = 7;  // the USB port chain is at most seven deep
// A read being collected waits this long in all for its transfers to come back from the kernel
// (a cancelled transfer returns at once on any live or vanished device).
constexpr auto kCollectSlice = std::chrono::milliseconds(500);
constexpr int kCollectSlices = 60;
// Re-enumeration: how long the device may take to come back on its port.
constexpr auto kReturnPoll = std::chrono::milliseconds(50);
constexpr int kReturnPolls = 100;

// What enumeration needs of one device, and the order it is listed in.
struct Found {
    libusb_device *dev = nullptr;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::vector<uint8_t> ports;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

std::string PortChain(const std::vector<uint8_t> &ports) {
    std::string s;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i) s += '.';
        s += std::to_string(ports[i]);
    }
    return s;
}

}  // namespace

// The state every connection of a provider shares: the libusb context, its event thread, the
// bulk-in transfers of all devices and the log. Connections hold it, so it outlives the provider
// while a device is still open.
struct LibusbRead;

struct LibusbProvider::Core {
    explicit Core(Options o) : options(std::move(o)) {}
    ~Core() {
        if (ctx) libusb_exit(ctx);
    }

    Options options;

    // --- context
    std::mutex ctxMutex;
    libusb_context *ctx = nullptr;
    bool ctxTried = false;

    libusb_context *Context() {
        std::lock_guard<std::mutex> lk(ctxMutex);
        if (!ctxTried) {
            ctxTried = true;
            const int r = libusb_init(&ctx);
            if (r != 0) {
                ctx = nullptr;
                Log("LibusbProvider", "the USB library did not start (%s): no real cameras\n", libusb_error_name(r));
            }
        }
        return ctx;
    }

    // --- log, each kind once
    std::mutex logMutex;
    std::set<std::string> logged;  // keys whose line was written

    // Whether the line was written (the log may be off).
    bool Log(const char *label, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
        if (!options.log) return false;
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        return options.log(label, line);
    }
    // Logs the line unless one of this key was written before. A key counts only once its line
    // was written: a hint given while the log was off comes again once it is on.
    template <class... A>
    void LogOnce(const std::string &key, const char *label, const char *fmt, A... args) {
        std::lock_guard<std::mutex> lk(logMutex);
        if (logged.count(key) == 0 && Log(label, fmt, args...)) logged.insert(key);
    }

    // --- devices this provider holds open: another object of this process that scans the bus
    // (a second camera looking for its own) passes them by instead of opening them again.
    std::mutex heldMutex;
    std::set<std::string> held;
    bool Hold(const std::string &path) {
        std::lock_guard<std::mutex> lk(heldMutex);
        return held.insert(path).second;
    }
    void Release(const std::string &path) {
        std::lock_guard<std::mutex> lk(heldMutex);
        held.erase(path);
    }

    // --- event thread: runs while any device is open
    std::mutex threadMutex;
    int openDevices = 0;
    std::thread eventThread;
    std::atomic<bool> stopEvents{false};
    std::atomic<bool> eventsRunning{false};

    void DeviceOpened() {
        std::lock_guard<std::mutex> lk(threadMutex);
        if (openDevices++ > 0) return;
        stopEvents.store(false);
        eventsRunning.store(true);
        eventThread = std::thread([this] {
            while (!stopEvents.load()) {
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
            }
        });
    }

    void DeviceClosed() {
        std::lock_guard<std::mutex> lk(threadMutex);
        if (--openDevices > 0) return;
        stopEvents.store(true);
        libusb_interrupt_event_handler(ctx);
        if (eventThread.joinable()) eventThread.join();
        eventsRunning.store(false);
    }

    // --- bulk-in transfers of all devices: one lock, one queue budget
    std::mutex bulkMutex;
    std::condition_variable bulkCv;
    uint64_t queuedBytes = 0;
    std::deque<LibusbRead *> waiting;  // reads with parts not yet queued for lack of budget

    // --- enumeration
    bool IsCamera(uint16_t vid, uint16_t pid, int *cls) const {
        if (vid != options.vendorId) return false;
        for (const auto &[p, c] : options.productClasses)
            if (p == pid) {
                if (cls) *cls = c;
                return true;
            }
        return false;
    }

    // The cameras of one class (all cameras when cls is negative), sorted by bus and port chain;
    // the list holds a reference on each device until it is released.
    std::vector<Found> List(int cls, libusb_device ***list) {
        std::vector<Found> out;
        *list = nullptr;
        libusb_context *c = Context();
        if (!c) return out;
        const ssize_t n = libusb_get_device_list(c, list);
        if (n < 0) {
            LogOnce("list", "LibusbProvider::DeviceCount", "listing the USB devices failed (%s)\n",
                    libusb_error_name(static_cast<int>(n)));
            *list = nullptr;
            return out;
        }
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device *dev = (*list)[i];
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(dev, &d) != 0) continue;
            int devCls = -1;
            if (!IsCamera(d.idVendor, d.idProduct, &devCls) || (cls >= 0 && devCls != cls)) continue;
            Found f;
            f.dev = dev;
            f.bus = libusb_get_bus_number(dev);
            f.address = libusb_get_device_address(dev);
            uint8_t ports[kMaxPorts];
            const int np = libusb_get_port_numbers(dev, ports, kMaxPorts);
            if (np > 0) f.ports.assign(ports, ports + np);
            f.vendorId = d.idVendor;
            f.productId = d.idProduct;
            out.push_back(std::move(f));
        }
        std::sort(out.begin(), out.end(), [](const Found &a, const Found &b) {
            return a.bus != b.bus ? a.bus < b.bus : a.ports != b.ports ? a.ports < b.ports : a.address < b.address;
        });
        return out;
    }
};

namespace {

int ClassIndex(const InterfaceClass &cls) {
    for (int i = 0; i < kInterfaceClassCount; ++i)
        if (InterfaceClassAt(i) == cls) return i;
    return -1;
}

DeviceIdentity IdentityOf(const Found &f, bool simulatedCamera) {
    DeviceIdentity id;
    id.vendorId = f.vendorId;
    id.productId = f.productId;
    char text[128];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", f.bus, f.address);
    id.devicePath = text;
    id.locationInfo = "usb:" + std::to_string(f.bus) + "-" + PortChain(f.ports);
    id.locationPaths = "USBROOT(" + std::to_string(f.bus) + ")";
    for (uint8_t p : f.ports) id.locationPaths += "#USB(" + std::to_string(p) + ")";
    std::snprintf(text, sizeof text, "USB camera %04x:%04x", f.vendorId, f.productId);
    id.friendlyName = text;
    id.realBus = true;
    id.simulatedCamera = simulatedCamera;
    return id;
}

// The first bulk-in endpoint of the camera's interface.
uint8_t BulkInAddress(libusb_device *dev) {
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 || !config) return kFallbackBulkIn;
    uint8_t found = kFallbackBulkIn;
    bool done = false;
    for (int i = 0; i < config->bNumInterfaces && !done; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && !done; ++a) {
            const libusb_interface_descriptor &alt = itf.altsetting[a];
            if (alt.bInterfaceNumber != kInterfaceNumber) continue;
            for (int e = 0; e < alt.bNumEndpoints && !done; ++e) {
                const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                if ((ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK && (ep.bEndpointAddress & 0x80)) {
                    found = ep.bEndpointAddress;
                    done = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

}  // namespace

// One bulk-in read: its region of the caller's buffer cut into parts of at most the transfer size.
// A part is queued (in the kernel) or waiting for budget or not yet due; the read is done once
// no part is in the kernel and none will be queued any more. Guarded by the core's bulk lock.
struct LibusbPart {
    libusb_transfer *transfer = nullptr;
    uint32_t offset = 0;
    uint32_t length = 0;
    bool queued = false;  // in the kernel now
    bool returned = false;
};

struct LibusbRead {
    struct LibusbBulkIn *endpoint = nullptr;
    uint8_t *buffer = nullptr;
    int32_t length = 0;
    std::vector<LibusbPart> parts;
    size_t nextPart = 0;   // the first part not yet queued
    int inKernel = 0;
    int32_t received = 0;
    bool contiguous = true;  // every part so far came back full
    bool ended = false;    // no further part is queued (short part, failure, cancel)
    bool done = false;
    bool waitingForBudget = false;
    uint32_t status = kErrorSuccess;
};

namespace {

// Answers how a transfer's end bears on its read.
uint32_t StatusOf(libusb_transfer_status s) {
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return kErrorSuccess;
    case LIBUSB_TRANSFER_CANCELLED: return kErrorOperationAborted;
    case LIBUSB_TRANSFER_NO_DEVICE: return kErrorDeviceGone;
    default: return kErrorGenFailure;
    }
}

}  // namespace

struct LibusbBulkIn final : public BulkInEndpoint {
    LibusbBulkIn(LibusbProvider::Core &core, uint8_t endpoint) : core_(core), endpoint_(endpoint) {}
    ~LibusbBulkIn() override { CollectAll(); }

    void SetHandle(libusb_device_handle *h) { handle_.store(h); }

    bool Abort() override {
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        for (LibusbRead *r : reads_) EndRead(*r, kErrorOperationAborted);
        WaitAllReturned(lk);
        return SetError(gone_ ? kErrorDeviceGone : kErrorSuccess), !gone_;
    }

    bool Reset() override {
        libusb_device_handle *h = handle_.load();
        const int r = h ? libusb_clear_halt(h, endpoint_) : LIBUSB_ERROR_NO_DEVICE;
        if (r == 0) return SetError(kErrorSuccess), true;
        if (r == LIBUSB_ERROR_NO_DEVICE) MarkGone();
        LogOnce("clear-halt", "clearing the halt of the bulk-in endpoint failed (%s)\n", libusb_error_name(r));
        return SetError(r == LIBUSB_ERROR_NO_DEVICE ? kErrorDeviceGone : kErrorGenFailure), false;
    }

    void SetXferSize(uint32_t bytes) override { xferSize_.store(bytes); }
    uint32_t XferSize() const override { return xferSize_.load(); }

    BulkRead *BeginRead(uint8_t *buffer, int32_t length) override {
        if (!buffer || length <= 0) return SetError(kErrorInvalidParameter), nullptr;
        const uint32_t partSize = PartSize();
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        if (gone_ || !handle_.load()) return SetError(kErrorDeviceGone), nullptr;
        auto read = std::make_unique<LibusbRead>();
        read->endpoint = this;
        read->buffer = buffer;
        read->length = length;
        for (uint32_t at = 0; at < static_cast<uint32_t>(length); at += partSize) {
            LibusbPart p;
            p.offset = at;
            p.length = std::min(partSize, static_cast<uint32_t>(length) - at);
            p.transfer = libusb_alloc_transfer(0);
            if (!p.transfer) {
                for (LibusbPart &q : read->parts) libusb_free_transfer(q.transfer);
                return SetError(kErrorNotEnoughMemory), nullptr;
            }
            read->parts.push_back(p);
        }
        LibusbRead *r = read.release();
        reads_.push_back(r);
        // Reads queue behind those already waiting for budget, so the kernel sees them in order.
        if (core_.waiting.empty()) {
            QueueParts(*r);
        }
        if (!r->ended && r->nextPart < r->parts.size() && !r->waitingForBudget) {
            r->waitingForBudget = true;
            core_.waiting.push_back(r);
        }
        if (r->done && r->status != kErrorSuccess && r->received == 0 && r->status != kErrorOperationAborted) {
            // Nothing could be queued at all: answer as the interface says, with no read.
            const uint32_t status = r->status;
            Release(r);
            return SetError(status), nullptr;
        }
        SetError(kErrorSuccess);
        return reinterpret_cast<BulkRead *>(r);
    }

    bool WaitRead(BulkRead *handle, uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        LibusbRead *r = Find(handle);
        if (!r) return SetError(kErrorNotFound), false;
        if (!core_.bulkCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [r] { return r->done; }))
            return SetError(kErrorIoPending), false;
        return SetError(r->status), true;
    }

    bool CancelRead(BulkRead *handle) override {
        std::lock_guard<std::mutex> lk(core_.bulkMutex);
        LibusbRead *r = Find(handle);
        if (!r || r->done) return SetError(kErrorNotFound), false;
        EndRead(*r, kErrorOperationAborted);
        return true;
    }

    bool FinishRead(BulkRead *handle, int32_t &bytes) override {
        bytes = 0;
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        LibusbRead *r = Find(handle);
        if (!r) return SetError(kErrorNotFound), false;
        if (!r->done) EndRead(*r, kErrorOperationAborted);
        if (!WaitDone(lk, *r)) {
            // The kernel still holds part of the buffer: the read is kept, never released.
            LogOnce("collect", "a bulk-in read did not come back from the kernel\n");
            return SetError(kErrorIoPending), false;
        }
        bytes = r->received;
        const uint32_t status = r->status;
        Release(r);
        return SetError(status), status == kErrorSuccess;
    }

    uint32_t LastError() const override { return lastError_.load(); }

    // Ends every read and waits until the kernel has given back all their parts.
    void CollectAll() {
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        for (LibusbRead *r : reads_) EndRead(*r, kErrorOperationAborted);
        if (!WaitAllReturned(lk)) return;  // kept: the kernel may still write into them
        while (!reads_.empty()) Release(reads_.front());
    }

    void MarkGone() {
        std::lock_guard<std::mutex> lk(core_.bulkMutex);
        gone_ = true;
    }

    // The event thread's end of a part (under no lock of ours).
    static void LIBUSB_CALL Completed(libusb_transfer *t) {
        LibusbRead *r = static_cast<LibusbRead *>(t->user_data);
        LibusbBulkIn &self = *r->endpoint;
        std::lock_guard<std::mutex> lk(self.core_.bulkMutex);
        self.PartReturned(*r, t);
        self.core_.bulkCv.notify_all();
    }

private:
    static constexpr uint32_t kErrorInvalidParameter = 87;

    uint32_t PartSize() const {
        uint32_t size = xferSize_.load();
        if (size == 0) size = LibusbProvider::kDefaultXferSize;
        const uint64_t budget = std::max<uint64_t>(core_.options.queueBudgetBytes, 512);
        return static_cast<uint32_t>(std::min<uint64_t>({size, LibusbProvider::kMaxXferSize, budget}));
    }

    bool SetError(uint32_t e) {
        lastError_.store(e);
        return e == kErrorSuccess;
    }

    template <class... A>
    void LogOnce(const char *kind, const char *fmt, A... args) {
        core_.LogOnce(std::string("bulk:") + kind, "LibusbProvider::BulkIn", fmt, args...);
    }

    LibusbRead *Find(BulkRead *handle) const {
        LibusbRead *r = reinterpret_cast<LibusbRead *>(handle);
        return std::find(reads_.begin(), reads_.end(), r) != reads_.end() ? r : nullptr;
    }

    // Queues the read's next parts while the budget allows. Under the bulk lock.
    void QueueParts(LibusbRead &r) {
        libusb_device_handle *h = handle_.load();
        while (!r.ended && r.nextPart < r.parts.size()) {
            LibusbPart &p = r.parts[r.nextPart];
            if (core_.queuedBytes + p.length > core_.options.queueBudgetBytes && core_.queuedBytes > 0) return;
            libusb_fill_bulk_transfer(p.transfer, h, endpoint_, r.buffer + p.offset, static_cast<int>(p.length),
                                      &LibusbBulkIn::Completed, &r, 0);
            const int rc = h ? libusb_submit_transfer(p.transfer) : LIBUSB_ERROR_NO_DEVICE;
            if (rc != 0) {
                SubmitFailed(r, rc);
                return;
            }
            p.queued = true;
            ++r.inKernel;
            ++r.nextPart;
            core_.queuedBytes += p.length;
        }
    }

    void SubmitFailed(LibusbRead &r, int rc) {
        uint32_t status = kErrorGenFailure;
        if (rc == LIBUSB_ERROR_NO_MEM) {
            status = kErrorNotEnoughMemory;
            core_.LogOnce("enomem", "LibusbProvider::BeginRead",
                          "the kernel refused memory for a bulk-in transfer of %u bytes (%u queued): raise the "
                          "usbfs memory limit in /sys/module/usbcore/parameters/usbfs_memory_mb (16 MiB by default)\n",
                          r.parts[r.nextPart].length, static_cast<unsigned>(core_.queuedBytes));
        } else if (rc == LIBUSB_ERROR_NO_DEVICE) {
            status = kErrorDeviceGone;
            gone_ = true;
        } else {
            LogOnce(libusb_error_name(rc), "queueing a bulk-in transfer failed (%s)\n", libusb_error_name(rc));
        }
        EndRead(r, status);
    }

    // No further part of the read is queued; those in the kernel are asked back. The read is done
    // once they have all returned. Under the bulk lock.
    void EndRead(LibusbRead &r, uint32_t status) {
        if (r.done) return;
        if (!r.ended) {
            r.ended = true;
            if (r.status == kErrorSuccess) r.status = status;
        }
        for (LibusbPart &p : r.parts)
            if (p.queued && !p.returned) libusb_cancel_transfer(p.transfer);
        DropWaiting(r);
        CheckDone(r);
    }

    void DropWaiting(LibusbRead &r) {
        if (!r.waitingForBudget) return;
        r.waitingForBudget = false;
        core_.waiting.erase(std::remove(core_.waiting.begin(), core_.waiting.end(), &r), core_.waiting.end());
    }

    void CheckDone(LibusbRead &r) {
        if (r.done || r.inKernel > 0) return;
        if (!r.ended && r.nextPart < r.parts.size()) return;
        r.done = true;
        DropWaiting(r);
        core_.bulkCv.notify_all();
    }

    void PartReturned(LibusbRead &r, libusb_transfer *t) {
        LibusbPart *p = nullptr;
        for (LibusbPart &q : r.parts)
            if (q.transfer == t) p = &q;
        if (!p || !p->queued || p->returned) return;
        p->returned = true;
        --r.inKernel;
        core_.queuedBytes -= p->length;
        const uint32_t status = StatusOf(t->status);
        if (status == kErrorDeviceGone) gone_ = true;
        // Parts return in the order they were queued: each continues the read until one comes
        // back short (the end of the device's transfer, or what a cancel left of it).
        const auto actual = static_cast<uint32_t>(std::max(t->actual_length, 0));
        if (r.contiguous) {
            r.received += static_cast<int32_t>(actual);
            if (actual < p->length) r.contiguous = false;
        }
        if (!r.ended) {
            if (status != kErrorSuccess) {
                if (status == kErrorGenFailure)
                    LogOnce("transfer", "a bulk-in transfer failed (status %d)\n", static_cast<int>(t->status));
                EndRead(r, status);
            } else if (actual < p->length) {
                EndRead(r, kErrorSuccess);
            }
        }
        CheckDone(r);
        QueueWaiting();
    }

    // Queues what waits for budget, oldest read first, across every device of the provider.
    void QueueWaiting() {
        auto &waiting = core_.waiting;
        while (!waiting.empty()) {
            LibusbRead &w = *waiting.front();
            w.endpoint->QueueParts(w);
            if (!w.ended && w.nextPart < w.parts.size()) return;  // still short of budget
            waiting.pop_front();
            w.waitingForBudget = false;
            w.endpoint->CheckDone(w);
        }
    }

    bool WaitDone(std::unique_lock<std::mutex> &lk, LibusbRead &r) {
        for (int i = 0; i < kCollectSlices && !r.done; ++i) core_.bulkCv.wait_for(lk, kCollectSlice, [&r] { return r.done; });
        return r.done;
    }

    bool WaitAllReturned(std::unique_lock<std::mutex> &lk) {
        for (LibusbRead *r : reads_)
            if (!WaitDone(lk, *r)) return false;
        return true;
    }

    void Release(LibusbRead *r) {
        for (LibusbPart &p : r->parts) libusb_free_transfer(p.transfer);
        reads_.erase(std::remove(reads_.begin(), reads_.end(), r), reads_.end());
        delete r;
    }

    LibusbProvider::Core &core_;
    const uint8_t endpoint_;
    std::atomic<libusb_device_handle *> handle_{nullptr};
    std::atomic<uint32_t> xferSize_{0};
    std::atomic<uint32_t> lastError_{kErrorSuccess};
    std::vector<LibusbRead *> reads_;  // under the bulk lock
    bool gone_ = false;          // under the bulk lock
};

namespace {

class LibusbControl final : public ControlEndpoint {
public:
    explicit LibusbControl(LibusbProvider::Core &core) : core_(core) {}
    void SetHandle(libusb_device_handle *h) { handle_.store(h); }

    bool VendorRequest(Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data, int32_t &length,
                       uint32_t timeoutMs) override {
        if (length < 0 || length > 0xFFFF || (length > 0 && !data)) return false;
        libusb_device_handle *h = handle_.load();
        if (!h) return false;
        const unsigned in = dir == Direction::In ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT;
        const auto type = static_cast<uint8_t>(unsigned{LIBUSB_REQUEST_TYPE_VENDOR} | unsigned{LIBUSB_RECIPIENT_DEVICE} | in);
        // libusb waits for ever on a time-out of 0; ours are always bounded.
        const unsigned timeout = std::max<uint32_t>(timeoutMs, 1);
        const int r = libusb_control_transfer(h, type, request, value, index, data, static_cast<uint16_t>(length), timeout);
        if (r < 0) {
            core_.LogOnce(std::string("control:") + libusb_error_name(r), "LibusbProvider::VendorRequest",
                          "control transfer 0x%02X %s failed (%s)\n", request,
                          dir == Direction::In ? "in" : "out", libusb_error_name(r));
            return false;
        }
        length = r;
        return true;
    }

private:
    LibusbProvider::Core &core_;
    std::atomic<libusb_device_handle *> handle_{nullptr};
};

// Opens a listed device and claims the camera's interface; null (logged once per device and
// cause) when it cannot be opened.
libusb_device_handle *OpenListed(LibusbProvider::Core &core, const Found &f, const DeviceIdentity &id) {
    if (!core.Hold(id.devicePath)) return nullptr;  // open already, here: its interface is claimed
    libusb_device_handle *h = nullptr;
    int r = libusb_open(f.dev, &h);
    if (r == 0) {
        r = libusb_claim_interface(h, kInterfaceNumber);
        if (r != 0) {
            libusb_close(h);
            h = nullptr;
        }
    }
    if (r == 0) return h;
    core.Release(id.devicePath);
    const std::string key = "open:" + id.devicePath + ":" + libusb_error_name(r);
    if (r == LIBUSB_ERROR_ACCESS)
        core.LogOnce(key, "LibusbProvider::OpenDevice",
                     "no permission to open %s (camera %04x:%04x): install the udev rule 60-orqcamera.rules into "
                     "/etc/udev/rules.d and plug the camera in again\n",
                     id.devicePath.c_str(), id.vendorId, id.productId);
    else if (r == LIBUSB_ERROR_BUSY)
        core.LogOnce(key, "LibusbProvider::OpenDevice", "%s is in use by another program\n", id.devicePath.c_str());
    else
        core.LogOnce(key, "LibusbProvider::OpenDevice", "opening %s failed (%s)\n", id.devicePath.c_str(),
                     libusb_error_name(r));
    return nullptr;
}

class LibusbConnection final : public DeviceConnection {
public:
    LibusbConnection(std::shared_ptr<LibusbProvider::Core> core, libusb_device_handle *h, DeviceIdentity id,
                     std::vector<uint8_t> ports, uint8_t bus, uint8_t endpoint)
        : core_(std::move(core)), handle_(h), identity_(std::move(id)), ports_(std::move(ports)), bus_(bus),
          control_(*core_), bulk_(*core_, endpoint) {
        control_.SetHandle(h);
        bulk_.SetHandle(h);
        core_->DeviceOpened();
    }

    ~LibusbConnection() override {
        bulk_.CollectAll();
        Close();
        core_->DeviceClosed();
    }

    const DeviceIdentity &Identity() const override { return identity_; }
    ControlEndpoint &Control() override { return control_; }
    BulkInEndpoint &BulkIn() override { return bulk_; }

    bool Reset() override { return PortReset(false); }

    // Linux has no port cycle for a program: a port reset makes the device enumerate again, and a
    // device that comes back different (new firmware, other product ID or address) is found again
    // on its port chain; so is one that had already left the bus to come back (a controller that
    // restarts itself after a firmware load).
    bool ReEnumerate() override { return PortReset(true); }

private:
    bool PortReset(bool awaitReturn) {
        if (!handle_) return false;
        bulk_.CollectAll();
        const int r = libusb_reset_device(handle_);
        if (r == 0) return true;
        if (r == LIBUSB_ERROR_NOT_FOUND) return FindAgain();  // it came back as another device
        if (r == LIBUSB_ERROR_NO_DEVICE && awaitReturn) return FindAgain();
        if (r == LIBUSB_ERROR_NO_DEVICE) bulk_.MarkGone();
        core_->LogOnce(std::string("reset:") + libusb_error_name(r), "LibusbProvider::Reset",
                       "port reset of %s failed (%s)\n", identity_.devicePath.c_str(),
                       libusb_error_name(r));
        return false;
    }

    void Close() {
        if (!handle_) return;
        control_.SetHandle(nullptr);
        bulk_.SetHandle(nullptr);
        libusb_release_interface(handle_, kInterfaceNumber);
        libusb_close(handle_);
        handle_ = nullptr;
        core_->Release(identity_.devicePath);
    }

    bool FindAgain() {
        Close();
        for (int poll = 0; poll < kReturnPolls; ++poll) {
            libusb_device **list = nullptr;
            std::vector<Found> all = core_->List(-1, &list);
            libusb_device_handle *h = nullptr;
            for (const Found &f : all) {
                if (f.bus != bus_ || f.ports != ports_) continue;
                DeviceIdentity id = IdentityOf(f, core_->options.simulatedCameras);
                h = OpenListed(*core_, f, id);
                if (h) identity_ = std::move(id);
                break;
            }
            if (list) libusb_free_device_list(list, 1);
            if (h) {
                handle_ = h;
                control_.SetHandle(h);
                bulk_.SetHandle(h);
                return true;
            }
            std::this_thread::sleep_for(kReturnPoll);
        }
        bulk_.MarkGone();
        core_->Log("LibusbProvider::ReEnumerate", "%s did not come back on port %u-%s\n", identity_.devicePath.c_str(),
                   bus_, PortChain(ports_).c_str());
        return false;
    }

    std::shared_ptr<LibusbProvider::Core> core_;
    libusb_device_handle *handle_;
    DeviceIdentity identity_;
    std::vector<uint8_t> ports_;
    uint8_t bus_;
    LibusbControl control_;
    LibusbBulkIn bulk_;
};

}  // namespace

LibusbProvider::LibusbProvider(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

LibusbProvider::~LibusbProvider() = default;

int LibusbProvider::DeviceCount(const InterfaceClass &cls) {
    const int index = ClassIndex(cls);
    if (index < 0) return 0;
    libusb_device **list = nullptr;
    const size_t n = core_->List(index, &list).size();
    if (list) libusb_free_device_list(list, 1);
    return static_cast<int>(std::min<size_t>(n, 255));
}

std::unique_ptr<DeviceConnection> LibusbProvider::OpenDevice(const InterfaceClass &cls, int n) {
    const int index = ClassIndex(cls);
    if (index < 0 || n < 0) return nullptr;
    libusb_device **list = nullptr;
    std::vector<Found> found = core_->List(index, &list);
    std::unique_ptr<DeviceConnection> conn;
    if (static_cast<size_t>(n) < found.size()) {
        const Found &f = found[static_cast<size_t>(n)];
        DeviceIdentity id = IdentityOf(f, core_->options.simulatedCameras);
        if (libusb_device_handle *h = OpenListed(*core_, f, id))
            conn = std::make_unique<LibusbConnection>(core_, h, std::move(id), f.ports, f.bus, BulkInAddress(f.dev));
    }
    if (list) libusb_free_device_list(list, 1);
    return conn;
}

bool LibusbProvider::EventThreadRunning() const { return core_->eventsRunning.load(); }

}  // namespace orq::usb
