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
    ~Core();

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
    std::deque<LibusbRead *> waiting;  // reads with parts not yet queued (budget, memory, order)
    // Reads of closed devices that the kernel did not give back in time; freed as their parts
    // return, or with the core.
    std::vector<LibusbRead *> orphans;
    void OrphanReturned(LibusbRead *r, libusb_transfer *t);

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

// Where a camera's bulk-in endpoint is: its address, its packet size and the alternate setting of
// interface 0 that carries it.
struct BulkInInfo {
    uint8_t address = kFallbackBulkIn;
    uint16_t maxPacket = 512;
    int altSetting = 0;
    bool found = false;
};

// The first bulk-in endpoint of the camera's interface, in the first alternate setting that has
// one (usually the default one).
BulkInInfo FindBulkIn(libusb_device *dev) {
    BulkInInfo info;
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 || !config) return info;
    for (int i = 0; i < config->bNumInterfaces && !info.found; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && !info.found; ++a) {
            const libusb_interface_descriptor &alt = itf.altsetting[a];
            if (alt.bInterfaceNumber != kInterfaceNumber) continue;
            for (int e = 0; e < alt.bNumEndpoints && !info.found; ++e) {
                const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                if ((ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK && (ep.bEndpointAddress & 0x80)) {
                    info.address = ep.bEndpointAddress;
                    info.altSetting = alt.bAlternateSetting;
                    info.found = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    const int mps = libusb_get_max_packet_size(dev, info.address);
    if (mps > 0) info.maxPacket = static_cast<uint16_t>(mps);
    return info;
}

const char *TransferStatusName(libusb_transfer_status s) {
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return "LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    }
    return "unknown transfer status";
}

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

// One bulk-in read: its region of the caller's buffer, one transfer or cut into parts of the
// transfer size. A part is queued (in the kernel), returned, or not yet queued; the read is done
// once no part is in the kernel, none will be queued any more and what a failed part asks for
// (clearing a stall, looking whether the device left) has been done. Guarded by the bulk lock.
struct LibusbPart {
    libusb_transfer *transfer = nullptr;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actual = 0;
    bool queued = false;  // handed to the kernel
    bool returned = false;
    bool endedShort = false;  // completed with fewer bytes than asked: the device's transfer ended
};

struct LibusbRead {
    LibusbProvider::Core *core = nullptr;
    struct LibusbBulkIn *endpoint = nullptr;  // null once left to the kernel
    uint8_t *buffer = nullptr;
    int32_t length = 0;
    bool started = false;   // laid out into parts, the surplus of the read before taken
    uint32_t prefilled = 0;  // bytes at the head taken from that surplus
    bool prefillEndsTransfer = false;
    std::vector<LibusbPart> parts;
    size_t nextPart = 0;  // the first part not yet queued
    int inKernel = 0;
    int32_t received = 0;  // set once done
    bool ended = false;    // no further part is queued (short part, failure, cancel)
    bool done = false;
    bool waitingForBudget = false;
    uint32_t status = kErrorSuccess;
    // Asked for by returned parts, done on the event thread before the read reports.
    bool clearHalt = false;  // a part stalled
    bool checkGone = false;  // a part failed on the bus: did the device leave?
    bool followingUp = false;

    bool Pending() const { return !ended && (!started || nextPart < parts.size()); }
    bool AllReturned() const { return inKernel == 0 && !followingUp && !clearHalt && !checkGone; }

    // Book-keeping of a transfer that came back; null when it is none of this read's.
    LibusbPart *MarkReturned(libusb_transfer *t) {
        for (LibusbPart &p : parts) {
            if (p.transfer != t) continue;
            if (!p.queued || p.returned) return nullptr;
            p.returned = true;
            p.actual = static_cast<uint32_t>(std::clamp(t->actual_length, 0, static_cast<int>(p.length)));
            p.endedShort = t->status == LIBUSB_TRANSFER_COMPLETED && p.actual < p.length;
            --inKernel;
            core->queuedBytes -= p.length;
            return &p;
        }
        return nullptr;
    }

    void FreeTransfers() {
        for (LibusbPart &p : parts) libusb_free_transfer(p.transfer);
        parts.clear();
    }
};

void LibusbProvider::Core::OrphanReturned(LibusbRead *r, libusb_transfer *t) {
    r->MarkReturned(t);
    if (!r->AllReturned()) return;
    orphans.erase(std::remove(orphans.begin(), orphans.end(), r), orphans.end());
    r->FreeTransfers();
    delete r;
}

LibusbProvider::Core::~Core() {
    // What the kernel never gave back: the handles are closed, so no callback comes any more.
    for (LibusbRead *r : orphans) {
        r->FreeTransfers();
        delete r;
    }
    if (ctx) libusb_exit(ctx);
}

struct LibusbBulkIn final : public BulkInEndpoint {
    LibusbBulkIn(LibusbProvider::Core &core, const BulkInInfo &info)
        : core_(core), endpoint_(info.address), maxPacket_(std::max<uint32_t>(info.maxPacket, 1)) {}
    ~LibusbBulkIn() override { CollectAll(); }

    void SetHandle(libusb_device_handle *h) { handle_.store(h); }

    bool Abort() override {
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        EndAllLocked(lk);
        return SetError(gone_ ? kErrorDeviceGone : kErrorSuccess), !gone_;
    }

    bool Reset() override {
        {
            std::lock_guard<std::mutex> lk(core_.bulkMutex);
            DropSurplus();
        }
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
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        if (gone_ || !handle_.load()) return SetError(kErrorDeviceGone), nullptr;
        auto *r = new LibusbRead;
        r->core = &core_;
        r->endpoint = this;
        r->buffer = buffer;
        r->length = length;
        reads_.push_back(r);
        // Reads queue behind those already waiting, so the kernel sees them in order.
        if (core_.waiting.empty()) QueueParts(*r);
        if (r->Pending() && !r->waitingForBudget) {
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

    bool WaitRead(BulkRead *handle, uint32_t timeoutMs) override { return Wait(handle, timeoutMs, nullptr); }
    bool WaitReadOrWake(BulkRead *handle, uint32_t timeoutMs, uint64_t wakesSeen) override {
        return Wait(handle, timeoutMs, &wakesSeen);
    }
    void Wake() override {
        {
            std::lock_guard<std::mutex> lk(core_.bulkMutex);
            ++wakes_;
        }
        core_.bulkCv.notify_all();
    }
    uint64_t Wakes() const override {
        std::lock_guard<std::mutex> lk(core_.bulkMutex);
        return wakes_;
    }

    // A wait for a read that ends early once a wake is counted beyond *wakesSeen (when given).
    bool Wait(BulkRead *handle, uint32_t timeoutMs, const uint64_t *wakesSeen) {
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        LibusbRead *r = Find(handle);
        if (!r) return SetError(kErrorNotFound), false;
        const auto woken = [&] { return wakesSeen && wakes_ != *wakesSeen; };
        if (!core_.bulkCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return r->done || woken(); }) ||
            !r->done)
            return SetError(kErrorIoPending), false;
        return SetError(r->status), true;
    }

    bool CancelRead(BulkRead *handle) override {
        std::lock_guard<std::mutex> lk(core_.bulkMutex);
        LibusbRead *r = Find(handle);
        if (!r || r->done) return SetError(kErrorNotFound), false;
        EndRead(*r, kErrorOperationAborted);
        QueueWaiting();
        return true;
    }

    bool FinishRead(BulkRead *handle, int32_t &bytes) override {
        bytes = 0;
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        LibusbRead *r = Find(handle);
        if (!r) return SetError(kErrorNotFound), false;
        if (!r->done) {
            EndRead(*r, kErrorOperationAborted);
            QueueWaiting();
        }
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

    // Ends every read and waits until the kernel has given back all their parts; the reads stay
    // the caller's until it finishes them (a port reset).
    void EndAll() {
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        EndAllLocked(lk);
    }

    // Ends every read and releases it (the device closes). A read the kernel does not give back
    // in time is left to it: its transfers go with the device handle, never to this endpoint.
    void CollectAll() {
        std::unique_lock<std::mutex> lk(core_.bulkMutex);
        EndAllLocked(lk);
        while (!reads_.empty()) {
            LibusbRead *r = reads_.front();
            if (r->done) {
                Release(r);
                continue;
            }
            LogOnce("left", "a bulk-in read still in the kernel after %u ms is left to it\n",
                    core_.options.collectLimitMs);
            r->endpoint = nullptr;
            core_.orphans.push_back(r);
            reads_.erase(reads_.begin());
        }
    }

    void MarkGone() {
        std::lock_guard<std::mutex> lk(core_.bulkMutex);
        gone_ = true;
    }

    // The event thread's end of a part.
    static void LIBUSB_CALL Completed(libusb_transfer *t) {
        LibusbRead *r = static_cast<LibusbRead *>(t->user_data);
        LibusbProvider::Core &core = *r->core;
        std::unique_lock<std::mutex> lk(core.bulkMutex);
        if (!r->endpoint) return core.OrphanReturned(r, t);
        r->endpoint->PartReturned(*r, t);
        if (r->inKernel == 0 && (r->clearHalt || r->checkGone) && !r->followingUp) {
            // Before the read reports: a stalled endpoint is cleared, and a transfer error is
            // looked at again in case the device left (the kernel learns of it a little later).
            r->followingUp = true;
            const bool clear = r->clearHalt, check = r->checkGone;
            const uint8_t ep = r->endpoint->endpoint_;
            lk.unlock();
            const int cleared = clear ? libusb_clear_halt(t->dev_handle, ep) : 0;
            const int driver = check ? libusb_kernel_driver_active(t->dev_handle, kInterfaceNumber) : 0;
            lk.lock();
            r->followingUp = r->clearHalt = r->checkGone = false;
            if (!r->endpoint) return core.OrphanReturned(r, nullptr);
            r->endpoint->FollowedUp(*r, cleared, driver);
        }
        core.bulkCv.notify_all();
    }

private:
    static constexpr uint32_t kErrorInvalidParameter = 87;
    uint64_t wakes_ = 0;  // under core_.bulkMutex

    // The longest read sent as one transfer: half the budget (so two stay in flight), whole
    // packets.
    uint32_t SingleLimit() const {
        const uint64_t limit = std::min<uint64_t>(core_.options.queueBudgetBytes / 2, LibusbProvider::kMaxXferSize);
        return static_cast<uint32_t>(std::max<uint64_t>(limit - limit % maxPacket_, maxPacket_));
    }

    // The parts of a longer read: the transfer size, in whole packets (a part that ends inside a
    // packet would take the device's full packet as an overflow).
    uint32_t PartSize() const {
        uint32_t size = xferSize_.load();
        if (size == 0) size = LibusbProvider::kDefaultXferSize;
        size = std::min(size, SingleLimit());
        return std::max(size - size % maxPacket_, maxPacket_);
    }

    bool SetError(uint32_t e) {
        lastError_.store(e);
        return e == kErrorSuccess;
    }

    template <class... A>
    void LogOnce(const char *kind, const char *fmt, A... args) {
        std::string key = "bulk:";
        key += kind;
        core_.LogOnce(key, "LibusbProvider::BulkIn", fmt, args...);
    }

    LibusbRead *Find(BulkRead *handle) const {
        LibusbRead *r = reinterpret_cast<LibusbRead *>(handle);
        return std::find(reads_.begin(), reads_.end(), r) != reads_.end() ? r : nullptr;
    }

    void EndAllLocked(std::unique_lock<std::mutex> &lk) {
        for (LibusbRead *r : reads_) EndRead(*r, kErrorOperationAborted);
        DropSurplus();
        QueueWaiting();
        WaitAllReturned(lk);
    }

    void DropSurplus() {
        surplus_.clear();
        hasSurplus_ = surplusEnds_ = false;
    }

    // An earlier read of this endpoint still has parts to queue or to get back: the kernel must
    // see this one after them, and after the surplus they may leave.
    bool Blocked(const LibusbRead &r) const {
        for (const LibusbRead *e : reads_) {
            if (e == &r) return false;
            if (!e->done && (e->ended || e->Pending())) return true;
        }
        return false;
    }

    // Lays the read out: first what the read before left over, then one transfer, or parts of
    // the transfer size. False when it ended here.
    bool Start(LibusbRead &r) {
        r.started = true;
        if (hasSurplus_) {
            const size_t n = std::min(surplus_.size(), static_cast<size_t>(r.length));
            std::copy_n(surplus_.begin(), n, r.buffer);
            surplus_.erase(surplus_.begin(), surplus_.begin() + static_cast<std::ptrdiff_t>(n));
            r.prefilled = static_cast<uint32_t>(n);
            if (surplus_.empty()) {
                r.prefillEndsTransfer = surplusEnds_;
                DropSurplus();
            }
        }
        const auto length = static_cast<uint32_t>(r.length);
        if (r.prefillEndsTransfer || r.prefilled == length) {
            EndRead(r, kErrorSuccess);
            return false;
        }
        const uint32_t rest = length - r.prefilled;
        const uint32_t partSize = rest <= SingleLimit() ? rest : PartSize();
        for (uint32_t at = r.prefilled; at < length; at += std::min(partSize, length - at)) {
            LibusbPart p;
            p.offset = at;
            p.length = std::min(partSize, length - at);
            p.transfer = libusb_alloc_transfer(0);
            r.parts.push_back(p);
            if (!p.transfer) {
                EndRead(r, kErrorNotEnoughMemory);
                return false;
            }
        }
        return true;
    }

    // Queues the read's next parts while the budget allows. Under the bulk lock.
    void QueueParts(LibusbRead &r) {
        if (r.ended || Blocked(r)) return;
        if (!r.started && !Start(r)) return;
        libusb_device_handle *h = handle_.load();
        while (!r.ended && r.nextPart < r.parts.size()) {
            LibusbPart &p = r.parts[r.nextPart];
            if (core_.queuedBytes + p.length > core_.options.queueBudgetBytes && core_.queuedBytes > 0) return;
            libusb_fill_bulk_transfer(p.transfer, h, endpoint_, r.buffer + p.offset, static_cast<int>(p.length),
                                      &LibusbBulkIn::Completed, &r, 0);
            const int rc = h ? libusb_submit_transfer(p.transfer) : LIBUSB_ERROR_NO_DEVICE;
            if (rc == LIBUSB_ERROR_NO_MEM && core_.queuedBytes > 0) {
                // Other programs hold the machine's usbfs memory: what is in flight here frees
                // some when it returns, and the part is submitted again then.
                LogOnce("enomem-wait",
                        "the kernel refused memory for a bulk-in transfer of %u bytes with %u queued: it waits "
                        "for those in flight\n",
                        p.length, static_cast<unsigned>(core_.queuedBytes));
                return;
            }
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
        if (r.done || !r.AllReturned() || r.Pending()) return;
        // The bytes run on from part to part until one came back short.
        r.received = static_cast<int32_t>(r.prefilled);
        size_t shortPart = r.parts.size();
        if (!r.prefillEndsTransfer)
            for (size_t i = 0; i < r.parts.size() && shortPart == r.parts.size(); ++i) {
                r.received += static_cast<int32_t>(r.parts[i].actual);
                if (!r.parts[i].returned || r.parts[i].actual < r.parts[i].length) shortPart = i;
            }
        if (shortPart < r.parts.size() && r.parts[shortPart].endedShort) KeepSurplus(r, shortPart);
        if (gone_ && r.status == kErrorGenFailure) r.status = kErrorDeviceGone;
        r.done = true;
        DropWaiting(r);
        core_.bulkCv.notify_all();
    }

    // The device's transfer ended inside a read of several parts: what the later parts had
    // received by then is the head of the device's next transfer, and goes to the next read.
    void KeepSurplus(const LibusbRead &r, size_t shortPart) {
        std::vector<uint8_t> extra;
        bool ends = false;
        for (size_t i = shortPart + 1; i < r.parts.size(); ++i) {
            const LibusbPart &p = r.parts[i];
            if (!p.returned) break;
            extra.insert(extra.end(), r.buffer + p.offset, r.buffer + p.offset + p.actual);
            if (p.actual < p.length) {
                ends = p.endedShort;
                break;
            }
        }
        if (extra.empty() && !ends) return;
        // A later read already in the kernel took the bytes that follow: these cannot go before
        // them any more.
        bool later = false;
        for (const LibusbRead *e : reads_) {
            later = later || e == &r;
            if (later && e != &r && e->nextPart > 0) {
                LogOnce("surplus", "%u bytes after a short bulk-in transfer were dropped: a later read had begun\n",
                        static_cast<unsigned>(extra.size()));
                return;
            }
        }
        surplus_.insert(surplus_.end(), extra.begin(), extra.end());
        hasSurplus_ = true;
        surplusEnds_ = ends;
    }

    void PartReturned(LibusbRead &r, libusb_transfer *t) {
        LibusbPart *p = r.MarkReturned(t);
        if (!p) return;
        const uint32_t status = StatusOf(t->status);
        if (status == kErrorDeviceGone) gone_ = true;
        if (status == kErrorGenFailure) {
            LogOnce(TransferStatusName(t->status), "a bulk-in transfer of %u bytes ended with %s after %u bytes\n",
                    p->length, TransferStatusName(t->status), p->actual);
            if (t->status == LIBUSB_TRANSFER_STALL)
                r.clearHalt = true;
            else
                r.checkGone = true;
        }
        if (!r.ended && (status != kErrorSuccess || p->endedShort)) EndRead(r, status);
        CheckDone(r);
        QueueWaiting();
    }

    // What the event thread found after a part failed: the halt cleared, the device still there.
    void FollowedUp(LibusbRead &r, int cleared, int driver) {
        if (cleared == LIBUSB_ERROR_NO_DEVICE || driver == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
        if (cleared != 0 && cleared != LIBUSB_ERROR_NO_DEVICE)
            LogOnce("stall-clear", "clearing the stalled bulk-in endpoint failed (%s)\n", libusb_error_name(cleared));
        CheckDone(r);
        QueueWaiting();
    }

    // Queues what waits for budget, oldest read first, across every device of the provider.
    void QueueWaiting() {
        auto &waiting = core_.waiting;
        while (!waiting.empty()) {
            LibusbRead &w = *waiting.front();
            w.endpoint->QueueParts(w);
            if (waiting.empty() || waiting.front() != &w) continue;  // it ended, and left the queue
            if (w.Pending()) return;  // still short of budget or memory, or behind an earlier read
            waiting.pop_front();
            w.waitingForBudget = false;
            w.endpoint->CheckDone(w);
        }
    }

    bool WaitDone(std::unique_lock<std::mutex> &lk, LibusbRead &r) {
        return core_.bulkCv.wait_for(lk, std::chrono::milliseconds(core_.options.collectLimitMs),
                                     [&r] { return r.done; });
    }

    bool WaitAllReturned(std::unique_lock<std::mutex> &lk) {
        for (LibusbRead *r : reads_)
            if (!WaitDone(lk, *r)) return false;
        return true;
    }

    void Release(LibusbRead *r) {
        r->FreeTransfers();
        reads_.erase(std::remove(reads_.begin(), reads_.end(), r), reads_.end());
        delete r;
    }

    LibusbProvider::Core &core_;
    const uint8_t endpoint_;
    const uint32_t maxPacket_;
    std::atomic<libusb_device_handle *> handle_{nullptr};
    std::atomic<uint32_t> xferSize_{0};
    std::atomic<uint32_t> lastError_{kErrorSuccess};
    std::vector<LibusbRead *> reads_;  // under the bulk lock, in the order they were begun
    bool gone_ = false;                // under the bulk lock
    // Bytes of the device's next transfer that a split read received after its short part.
    std::vector<uint8_t> surplus_;
    bool hasSurplus_ = false;
    bool surplusEnds_ = false;  // the device's transfer ended with them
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
        // A kernel driver bound to the interface (none should be, but a generic one may) steps
        // aside for the claim and comes back at the release.
        libusb_set_auto_detach_kernel_driver(h, 1);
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

// Selects the alternate setting that carries the bulk-in endpoint where it is not the default
// one; false when the device refuses it.
bool SelectBulkIn(LibusbProvider::Core &core, libusb_device_handle *h, const BulkInInfo &info, const std::string &path) {
    if (!info.found) {
        core.LogOnce("no-bulk-in:" + path, "LibusbProvider::OpenDevice",
                     "%s shows no bulk-in endpoint on interface %d: reading from 0x%02X\n", path.c_str(),
                     kInterfaceNumber, info.address);
        return true;
    }
    if (info.altSetting == 0) return true;
    const int r = libusb_set_interface_alt_setting(h, kInterfaceNumber, info.altSetting);
    if (r == 0) return true;
    core.LogOnce("alt:" + path + ":" + libusb_error_name(r), "LibusbProvider::OpenDevice",
                 "selecting alternate setting %d of %s for its bulk-in endpoint failed (%s)\n", info.altSetting,
                 path.c_str(), libusb_error_name(r));
    return false;
}

// Opens a listed device ready for reading: the interface claimed and the bulk-in endpoint's
// alternate setting selected.
libusb_device_handle *OpenForReading(LibusbProvider::Core &core, const Found &f, const DeviceIdentity &id,
                                     const BulkInInfo &info) {
    libusb_device_handle *h = OpenListed(core, f, id);
    if (!h || SelectBulkIn(core, h, info, id.devicePath)) return h;
    libusb_release_interface(h, kInterfaceNumber);
    libusb_close(h);
    core.Release(id.devicePath);
    return nullptr;
}

class LibusbConnection final : public DeviceConnection {
public:
    LibusbConnection(std::shared_ptr<LibusbProvider::Core> core, libusb_device_handle *h, DeviceIdentity id,
                     std::vector<uint8_t> ports, uint8_t bus, const BulkInInfo &info)
        : core_(std::move(core)), handle_(h), identity_(std::move(id)), ports_(std::move(ports)), bus_(bus),
          info_(info), control_(*core_), bulk_(*core_, info) {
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
        // The reads end, but stay the caller's until it finishes them.
        bulk_.EndAll();
        const int r = libusb_reset_device(handle_);
        if (r == 0) return SelectBulkIn(*core_, handle_, info_, identity_.devicePath);  // a reset selects setting 0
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
                h = OpenForReading(*core_, f, id, info_);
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
    BulkInInfo info_;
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
        const BulkInInfo info = FindBulkIn(f.dev);
        if (libusb_device_handle *h = OpenForReading(*core_, f, id, info))
            conn = std::make_unique<LibusbConnection>(core_, h, std::move(id), f.ports, f.bus, info);
    }
    if (list) libusb_free_device_list(list, 1);
    return conn;
}

bool LibusbProvider::EventThreadRunning() const { return core_->eventsRunning.load(); }

}  // namespace orq::usb
