/*
 * Emulates the kernel's usbfs on a umockdev testbed, so that libusb code can run against simulated
 * cameras without hardware. PlugIn writes a sysfs record and attaches an ioctl handler to the
 * camera's node; from then on a request enters Impl::Handle, which answers it or passes it to
 * Interface, Submit, Discard or Reap. Submitted URBs wait in the device's queue, are completed by
 * the test's byte source or the simulated camera, and leave through Reap. The handler and the
 * test's calls share this state under one mutex, and one usbfs memory total covers the bed's
 * devices.
 */
#include "tests/usbfs/UsbfsBed.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace orq::test {

namespace {

constexpr uint8_t kBulkInEndpoint = 0x81;
constexpr uint32_t kControlTimeoutMs = 1000;
// With scatter-gather offered, libusb sends a bulk transfer as one URB instead of cutting it into
// 16 KiB pieces, so the recorded URB lengths are those of whole transfers. Reap after disconnect
// matches Handle, which still lets a vanished device's URBs be collected.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// An idle reap is answered after this long, so libusb's event loop (the emulated node always
// polls ready) does not spin.
constexpr guint kIdleReapMs = 1;

// Two digits per byte and no separator, the form a binary attribute has in a umockdev record:
// {0x12, 0x01} gives "1201".
std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// Low byte first, as USB descriptors store 16-bit fields: 0x0200 is appended as 00 02.
void Put16(std::vector<uint8_t> &d, uint16_t v) {
    d.push_back(static_cast<uint8_t>(v & 0xFF));
    d.push_back(static_cast<uint8_t>(v >> 8));
}

// Device, configuration, interface and endpoint descriptors as the sysfs "descriptors" file holds
// them. A hub gets an interrupt endpoint, a camera one bulk-in endpoint on interface 0 (in
// alternate setting `alt`; settings before it have no endpoint).
std::vector<uint8_t> Descriptors(uint16_t vid, uint16_t pid, bool usb3, bool hub, int alt) {
    std::vector<uint8_t> d{18, 1};
    Put16(d, usb3 ? 0x0300 : 0x0200);
    // The last byte is the packet size of endpoint 0. USB 3 gives it as a power of two, so 9 means
    // 512 bytes; USB 2 gives 64 directly.
    d.insert(d.end(), {static_cast<uint8_t>(hub ? 9 : 0), 0, static_cast<uint8_t>(hub ? 3 : 0),
                       static_cast<uint8_t>(usb3 ? 9 : 64)});
    Put16(d, vid);
    Put16(d, pid);
    Put16(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    d.insert(d.end(), {9, 2});
    // The total length covers the configuration header (9), alt + 1 interface descriptors (9 each)
    // and one endpoint descriptor (7): 25 bytes for alt 0, 34 for alt 1. It must change with
    // whatever is appended below, because parsers walk the configuration by it.
    Put16(d, static_cast<uint16_t>(9 + 9 * (alt + 1) + 7));
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    for (int a = 0; a < alt; ++a) d.insert(d.end(), {9, 4, 0, static_cast<uint8_t>(a), 0, 0xFF, 0, 0, 0});
    d.insert(d.end(), {9, 4, 0, static_cast<uint8_t>(alt), 1, static_cast<uint8_t>(hub ? 9 : 0xFF), 0, 0, 0});
    d.insert(d.end(), {7, 5, static_cast<uint8_t>(hub ? 0x81 : kBulkInEndpoint), static_cast<uint8_t>(hub ? 3 : 2)});
    Put16(d, hub ? 4 : (usb3 ? 1024 : 512));
    d.push_back(hub ? 12 : 0);
    return d;
}

// One URB the emulated kernel holds, in submission order.
struct Urb {
    UMockdevIoctlClient *client = nullptr;  // the open file that submitted it (identity only)
    UMockdevIoctlData *data = nullptr;    // the struct, resolved (ours to unref)
    UMockdevIoctlData *buffer = nullptr;  // its buffer, resolved (owned by data)
    // Points into data, so it is valid just as long as our reference to data is held.
    usbdevfs_urb *urb() const { return reinterpret_cast<usbdevfs_urb *>(data->data); }
    // Null for control and source URBs, and null again once the read has been finished; Poll uses
    // this to tell how a URB must be ended.
    usb::BulkRead *read = nullptr;        // the camera's read into the buffer
    bool done = false;
    // Set by Discard. The URB stays queued until it is reaped.
    bool discarded = false;
    bool fromSource = false;  // answered by the test's byte source
    bool bulk = false;
    gint64 dueUs = 0;         // a source URB ends no earlier (monotonic clock)
    int status = 0;
    int actual = 0;
    uint32_t bytes = 0;                   // what counts against the usbfs memory
};

}  // namespace

// The bed owns these until it is destroyed, even after Unplug, so the pointers held by tests,
// signal handlers and pending reaps stay valid. The changing state is guarded by Impl::m.
struct EmulatedDevice {
    UsbfsBed::Impl *bed = nullptr;
    std::shared_ptr<sim::SimCamera> camera;
    std::unique_ptr<usb::DeviceConnection> conn;  // the camera's device side
    std::string syspath;
    std::string node;  // /dev/bus/usb/BBB/DDD
    UMockdevIoctlBase *handler = nullptr;
    bool gone = false;
    UsbfsBed::ByteSource source;
    // Position in the source's byte stream. It carries on across port resets and a change of
    // source.
    uint64_t sourceOffset = 0;
    bool held = false;  // source URBs wait
    std::deque<uint32_t> shortTransfers;
    uint32_t delayMs = 0;
    bool ignoreDiscards = false;
    bool halted = false;
    bool silentControl = false;
    bool driverBound = false, hasDriver = false;
    UMockdevIoctlClient *claimedBy = nullptr;  // the open file holding interface 0
    // Bulk URBs are accepted only while the two are equal.
    int altSetting = 0, bulkAltSetting = 0;
    // Status of URBs that end because the device left; Unplug can turn it into -EPROTO.
    int leaveStatus = -ESHUTDOWN;
    std::deque<Urb> urbs;
    std::vector<uint32_t> bulkLengths;
    uint64_t bulkUrbs = 0, resets = 0, clearHalts = 0;
};

struct UsbfsBed::Impl {
    UMockdevTestbed *bed = nullptr;
    mutable std::mutex m;  // every device's state
    std::vector<std::unique_ptr<EmulatedDevice>> devices;
    std::set<std::string> hubs;  // syspaths of the hubs added
    int nextAddress = 2;         // 1 is the root hub
    uint64_t usbfsMemory = 16ull << 20;
    // queued is the sum of Urb::bytes over the URBs now held: Submit adds, Reap and Flush
    // subtract. A new path that removes a URB has to subtract too, or the limit shrinks for good.
    uint64_t queued = 0, peak = 0, refused = 0;
    // Bulk submissions are numbered as they reach the memory check, refused ones included. Numbers
    // from refuseFrom up to, but not including, refuseUntil are refused, so the initial 0 and 0
    // refuse none.
    uint64_t bulkSubmits = 0, refuseFrom = 0, refuseUntil = 0;
    std::set<std::string> unknown;

    static gboolean HandleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
        auto *dev = static_cast<EmulatedDevice *>(user);
        return dev->bed->Handle(*dev, client);
    }

    // An open file of the node closed: its claim goes, and the kernel drops its URBs.
    static void ClientVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
        auto *dev = static_cast<EmulatedDevice *>(user);
        std::lock_guard<std::mutex> lk(dev->bed->m);
        if (dev->claimedBy == client) dev->claimedBy = nullptr;
        dev->bed->Flush(*dev, client);
    }

    // error counts only when ok is false, so callers can pass a fixed errno whatever the outcome.
    void Answer(UMockdevIoctlClient *client, bool ok, int error) {
        umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : error);
    }

    // Interface requests of one open file: claims are exclusive, a bound kernel driver holds the
    // interface until disconnected.
    bool Interface(EmulatedDevice &dev, UMockdevIoctlClient *client, gulong request, UMockdevIoctlData *arg) {
        // Runs with m held. A true result means the request has been answered, successfully or
        // not, and Handle must not answer it again.
        const bool othersClaim = dev.claimedBy && dev.claimedBy != client;
        switch (request) {
        case USBDEVFS_CLAIMINTERFACE:
            // The answer depends on who holds the claim after the attempt, so a file that already
            // has it succeeds again.
            if (!othersClaim && !dev.driverBound) dev.claimedBy = client;
            Answer(client, dev.claimedBy == client, EBUSY);
            return true;
        case USBDEVFS_DISCONNECT_CLAIM:  // libusb claims this way with auto-detach and after a reset
            if (!othersClaim) {
                // Unlike a plain claim, this evicts the driver in the same step. Releasing the
                // interface does not bring the driver back; that takes USBDEVFS_CONNECT.
                dev.driverBound = false;
                dev.claimedBy = client;
            }
            Answer(client, !othersClaim, EBUSY);
            return true;
        case USBDEVFS_RELEASEINTERFACE:
            if (dev.claimedBy == client) dev.claimedBy = nullptr;
            Answer(client, true, 0);
            return true;
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            // A claimed interface reports "usbfs", which libusb reads as no kernel driver being
            // active. With neither claim nor driver the answer is ENODATA.
            const char *name = dev.claimedBy ? "usbfs" : dev.driverBound ? "orqgeneric" : nullptr;
            if (d && name) std::snprintf(reinterpret_cast<usbdevfs_getdriver *>(d->data)->driver, USBDEVFS_MAXDRIVERNAME, "%s", name);
            Answer(client, d && name, d ? ENODATA : EFAULT);
            return true;
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            const int code = d ? reinterpret_cast<usbdevfs_ioctl *>(d->data)->ioctl_code : 0;
            // Binds a driver only if BindKernelDriver gave the device one and no file claims the
            // interface; the request itself succeeds either way.
            if (code == static_cast<int>(USBDEVFS_CONNECT)) dev.driverBound = dev.hasDriver && !dev.claimedBy;
            if (code == static_cast<int>(USBDEVFS_DISCONNECT)) dev.driverBound = false;
            Answer(client, code == static_cast<int>(USBDEVFS_CONNECT) || code == static_cast<int>(USBDEVFS_DISCONNECT), ENOTTY);
            return true;
        }
        case USBDEVFS_SETINTERFACE: {
            UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
            // Needs the caller's claim and accepts settings 0 up to the one with the bulk
            // endpoint, the last that the descriptors declare.
            const bool ok = d && dev.claimedBy == client &&
                            reinterpret_cast<usbdevfs_setinterface *>(d->data)->altsetting <= static_cast<unsigned>(dev.bulkAltSetting);
            if (ok) dev.altSetting = static_cast<int>(reinterpret_cast<usbdevfs_setinterface *>(d->data)->altsetting);
            Answer(client, ok, EINVAL);
            return true;
        }
        default:
            return false;
        }
    }

    gboolean Handle(EmulatedDevice &dev, UMockdevIoctlClient *client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        // Held until the request is dealt with, so Interface, Submit, Discard and Reap run locked
        // and must not lock m again.
        std::unique_lock<std::mutex> lk(m);
        // A vanished device: what was in flight is still reaped (ended with -ESHUTDOWN), and
        // every other request fails.
        if (dev.gone && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (Interface(dev, client, request, arg)) return TRUE;
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            if (!caps) break;
            std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLEAR_HALT:
            ++dev.clearHalts;
            dev.halted = false;
            if (dev.conn) dev.conn->BulkIn().Reset();
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_RESET:
            ++dev.resets;
            dev.halted = false;
            // With the bulk endpoint in setting 1, bulk submissions after a reset get ENOENT until
            // that setting is selected again. The claim and the queued URBs are left as they were.
            dev.altSetting = 0;
            if (dev.conn) dev.conn->Reset();
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            Submit(dev, client, arg);
            return TRUE;
        case USBDEVFS_DISCARDURB:
            Discard(dev, client, arg);
            return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            if (!Reap(dev, client, arg)) {
                // Nothing has ended: answer a little later, with what has ended by then.
                g_object_ref(client);
                // The reference just taken keeps client valid until ReapLater even if the file
                // closes meanwhile.
                auto *pending = new PendingReap{this, &dev, client};
                GSource *src = g_timeout_source_new(kIdleReapMs);
                g_source_set_callback(src, &Impl::ReapLater, pending, nullptr);
                // Attaching takes a reference of its own, so ours can go right after. ReapLater
                // then runs once, from this thread's default main context.
                g_source_attach(src, g_main_context_get_thread_default());
                g_source_unref(src);
            }
            return TRUE;
        default:
            break;
        }
        char name[32];
        std::snprintf(name, sizeof name, "0x%lx", request);
        // A set, so a request code is kept once however often it arrives.
        unknown.insert(name);
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }

    // Carries a postponed reap from Handle, which allocates it, to ReapLater, which deletes it.
    struct PendingReap {
        Impl *impl;
        EmulatedDevice *dev;
        UMockdevIoctlClient *client;
    };

    static gboolean ReapLater(gpointer p) {
        auto *pending = static_cast<PendingReap *>(p);
        Impl &impl = *pending->impl;
        // A file closed in the meantime gets no answer, but the reference and the record are
        // released in both cases.
        if (umockdev_ioctl_client_get_connected(pending->client)) {
            std::lock_guard<std::mutex> lk(impl.m);
            EmulatedDevice &dev = *pending->dev;
            // ENODEV tells libusb that the device has left and nothing more can be reaped now;
            // EAGAIN just means nothing has ended yet.
            if (!impl.Reap(dev, pending->client, umockdev_ioctl_client_get_arg(pending->client)))
                umockdev_ioctl_client_complete(pending->client, -1, dev.gone ? ENODEV : EAGAIN);
        }
        g_object_unref(pending->client);
        delete pending;
        return G_SOURCE_REMOVE;
    }

    void Submit(EmulatedDevice &dev, UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
        // The checks come before the URB is counted in queued or stored, so a refusal leaves both
        // as they were. An accepted URB is answered with 0 even if it has already ended in an
        // error, which then shows up when it is reaped.
        Urb u;
        u.client = client;
        u.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!u.data) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        // The resolved struct belongs to this request's argument and would go with it. The
        // reference lets it outlive the submit, until Reap or Flush drops it.
        g_object_ref(u.data);
        usbdevfs_urb *urb = u.urb();
        // Tested before the cast below, where -1 would turn into 4294967295.
        if (urb->buffer_length < 0) {
            g_object_unref(u.data);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        u.bytes = static_cast<uint32_t>(urb->buffer_length);
        u.bulk = urb->type == USBDEVFS_URB_TYPE_BULK;
        // An endpoint outside the selected alternate setting does not exist for the kernel.
        if (u.bulk && (urb->endpoint != kBulkInEndpoint || dev.altSetting != dev.bulkAltSetting)) {
            g_object_unref(u.data);
            umockdev_ioctl_client_complete(client, -1, ENOENT);
            return;
        }
        // Control URBs do not move the count. With 5 counted so far, RefuseSubmits(1, 2) sets the
        // range to 6 and 8: the next two bulk submissions fail and the third passes.
        const bool refuse = u.bulk && ++bulkSubmits >= refuseFrom && bulkSubmits < refuseUntil;
        // The limit itself is still allowed: at 16 MiB, sixteen URBs of 1 MiB fit and the
        // seventeenth gets ENOMEM until one is reaped.
        if (refuse || queued + u.bytes > usbfsMemory) {
            ++refused;
            g_object_unref(u.data);
            umockdev_ioctl_client_complete(client, -1, ENOMEM);
            return;
        }
        if (urb->buffer_length > 0) {
            // Resolved through the URB's own pointer field, which ties the buffer's lifetime to
            // data. A zero-length URB keeps a null buffer: Control and the camera path end it with
            // -EPIPE, while Fill completes it with 0 bytes.
            u.buffer = umockdev_ioctl_data_resolve(u.data, offsetof(usbdevfs_urb, buffer),
                                                   static_cast<gsize>(urb->buffer_length), nullptr);
            if (!u.buffer) {
                g_object_unref(u.data);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
        }
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // A silenced request is queued without an answer. A discard, an unplug or closing the
            // file ends it; turning the silence off later does not.
            if (!dev.silentControl) Control(dev, u);
        } else if (u.bulk) {
            ++dev.bulkUrbs;
            dev.bulkLengths.push_back(u.bytes);
            if (dev.halted) {
                u.done = true;
                u.status = -EPIPE;
            } else if (dev.source) {
                u.fromSource = true;
                // Fixed at submission, so a later SetBulkDelay does not move it. A delay of 5 ms
                // adds 5000 us.
                u.dueUs = g_get_monotonic_time() + static_cast<gint64>(dev.delayMs) * 1000;
                if (!dev.held && dev.delayMs == 0) Fill(dev, u);
            } else {
                // The camera is given the address of the buffer's bytes, so data must stay
                // referenced until the read is finished.
                u.read = dev.conn && u.buffer ? dev.conn->BulkIn().BeginRead(u.buffer->data, urb->buffer_length) : nullptr;
                if (!u.read) {
                    u.done = true;
                    u.status = -EPIPE;
                }
            }
        } else {
            g_object_unref(u.data);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        queued += u.bytes;
        peak = std::max(peak, queued);
        dev.urbs.push_back(u);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // A control URB: the setup packet, then the data stage. Vendor requests go to the camera;
    // anything else stalls.
    void Control(EmulatedDevice &dev, Urb &u) {
        // Starts out as a finished stall. Every early return below keeps that, and only a vendor
        // request the camera accepts turns it into success.
        u.done = true;
        u.status = -EPIPE;
        if (!u.buffer || u.buffer->data_len < 8) return;
        uint8_t *setup = u.buffer->data;
        const uint8_t type = setup[0];
        // Setup fields are little-endian: bytes 0x34, 0x12 give 0x1234.
        const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
        const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
        int32_t length = static_cast<int32_t>(setup[6] | setup[7] << 8);
        // The 0x60 bits hold the request type and 0x40 is vendor, so 0xC0 passes and a standard
        // 0x80 stalls. Data follows the 8 setup bytes, so a length of 4 needs a buffer of at least
        // 12.
        if ((type & 0x60) != 0x40 || !dev.conn || length > u.buffer->data_len - 8) return;
        const usb::Direction dir = (type & 0x80) ? usb::Direction::In : usb::Direction::Out;
        if (dev.conn->Control().VendorRequest(dir, setup[1], value, index, length ? setup + 8 : nullptr, length,
                                              kControlTimeoutMs)) {
            u.status = 0;
            // Counts the data stage alone, without the 8 setup bytes, as usbfs reports it.
            u.actual = length;
        }
    }

    void Discard(EmulatedDevice &dev, UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
        // The argument itself is the URB's address in the client, and that address identifies it
        // here. The URB stays queued for Reap to hand back; discarding it twice, or naming an
        // unknown address, gets EINVAL.
        gulong addr = 0;
        std::memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, static_cast<size_t>(arg->data_len)));
        for (Urb &u : dev.urbs) {
            if (u.client != client || u.data->client_addr != addr || u.discarded) continue;
            // An ignored discard is still answered with success, but the URB goes on waiting for
            // its data and can complete normally.
            u.discarded = !(u.fromSource && dev.ignoreDiscards);
            // This asks the read to stop; Poll later finds out from the connection how it really
            // ended.
            if (!u.done && u.read) dev.conn->BulkIn().CancelRead(u.read);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }

    // A source URB ends: full, or short where the test asked for a short transfer.
    void Fill(EmulatedDevice &dev, Urb &u) {
        // Runs with m held while the source is called, so a source must not call back into the
        // bed: the mutex is not recursive.
        uint32_t bytes = u.bytes;
        if (!dev.shortTransfers.empty()) {
            // With {512, 0} queued, a 16384-byte URB ends with 512 bytes, the next with none, and
            // those after it are full. An entry larger than the URB is capped to its length.
            bytes = std::min(bytes, dev.shortTransfers.front());
            dev.shortTransfers.pop_front();
        }
        if (bytes) dev.source(dev.sourceOffset, bytes, u.buffer->data);
        // Moves by what was delivered, not by what was asked for: after a short transfer of 512
        // bytes from offset 0, the next URB continues at 512, so the stream has no gap.
        dev.sourceOffset += bytes;
        u.done = true;
        u.actual = static_cast<int>(bytes);
    }

    // Ends the camera's read of a URB once it has completed; on a vanished device every URB
    // ends.
    void Poll(EmulatedDevice &dev, Urb &u) {
        // The order of these tests decides the status. For a URB without a camera read, departure
        // wins over a discard, a discard over a halt, and a halt over data that is due. Camera
        // reads are left to the later steps, which close them through the connection.
        if (!u.done && dev.gone && !u.read) {
            u.done = true;
            u.status = dev.leaveStatus;
        }
        if (!u.done && u.discarded && !u.read) {
            u.done = true;
            u.status = -ENOENT;
        }
        if (!u.done && u.bulk && dev.halted) {
            if (u.read) {
                // The byte count is dropped here, so a read cut off by a halt reports an actual
                // length of 0.
                int32_t bytes = 0;
                dev.conn->BulkIn().CancelRead(u.read);
                dev.conn->BulkIn().FinishRead(u.read, bytes);
                u.read = nullptr;
            }
            u.done = true;
            u.status = -EPIPE;
        }
        if (!u.done && u.fromSource && !dev.held && g_get_monotonic_time() >= u.dueUs) Fill(dev, u);
        if (u.done || !u.read) return;
        // With a wait of 0 this is just a look at the read; m is held, and waiting here would
        // block the test's calls as well.
        if (!dev.conn->BulkIn().WaitRead(u.read, 0)) return;
        int32_t bytes = 0;
        dev.conn->BulkIn().FinishRead(u.read, bytes);
        const uint32_t error = dev.conn->BulkIn().LastError();
        u.read = nullptr;
        u.done = true;
        u.actual = bytes;
        // The connection's errors become the statuses a kernel URB carries: -ENOENT for a
        // cancelled one, leaveStatus for a departed device, and a stall for other failures.
        u.status = error == usb::kErrorSuccess          ? 0
                   : error == usb::kErrorOperationAborted ? -ENOENT
                   : error == usb::kErrorDeviceGone       ? dev.leaveStatus
                                                          : -EPIPE;
    }

    // Hands the first URB that has ended back to the reaper; false when none has.
    bool Reap(EmulatedDevice &dev, UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
        // Goes in submission order but passes over URBs that have not ended, so a control URB can
        // be reaped ahead of held bulk URBs queued before it. Camera reads and delayed source URBs
        // make progress here, when a reap looks at them.
        for (auto it = dev.urbs.begin(); it != dev.urbs.end(); ++it) {
            if (it->client != client) continue;
            Poll(dev, *it);
            if (!it->done) continue;
            // Copied, because erase destroys the queued element while its data is still needed for
            // the answer.
            Urb u = *it;
            dev.urbs.erase(it);
            usbdevfs_urb *urb = u.urb();
            // A URB discarded after ending well but short is reported as cancelled: 512 of 16384
            // bytes give -ENOENT, all 16384 give 0. The actual length still tells how much
            // arrived.
            urb->status = u.discarded && u.status == 0 && u.actual < static_cast<int>(u.bytes) ? -ENOENT : u.status;
            urb->actual_length = u.actual;
            queued -= u.bytes;
            UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
            // The client gets back the pointer to its own URB. Our reference is dropped only after
            // the answer has been sent.
            if (slot) umockdev_ioctl_data_set_ptr(slot, 0, u.data);
            umockdev_ioctl_client_complete(client, slot ? 0 : -1, slot ? 0 : EFAULT);
            g_object_unref(u.data);
            return true;
        }
        return false;
    }

    // The URBs of a closed file (null: of every file) are dropped; the kernel keeps nothing of
    // them.
    void Flush(EmulatedDevice &dev, UMockdevIoctlClient *client) {
        // Needs m held. Dropped URBs report no status to anyone, but their bytes are returned to
        // the memory total.
        for (auto it = dev.urbs.begin(); it != dev.urbs.end();) {
            if (client && it->client != client) {
                ++it;
                continue;
            }
            if (it->read) {
                int32_t bytes = 0;
                // Comes before the release of data, which owns the buffer the read was given.
                dev.conn->BulkIn().FinishRead(it->read, bytes);
            }
            queued -= it->bytes;
            g_object_unref(it->data);
            it = dev.urbs.erase(it);
        }
    }

    // Adds a hub or camera record under its parent.
    std::string AddRecord(const std::string &name, const std::string &parent, int address, uint16_t vid, uint16_t pid,
                          bool usb3, bool hub, int alt = 0) {
        const std::string syspath = parent + "/" + name;
        char node[64];
        std::snprintf(node, sizeof node, "bus/usb/001/%03d", address);
        char ids[64];
        std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", vid, pid);
        // P is the sysfs path, N the node, E a udev property, A a text attribute and H a binary
        // one in hex; the blank line ends the record. DEVNUM gets its three digits by dropping the
        // leading 1: address 7 becomes 1007, then "007".
        const std::string record = "P: " + syspath + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
                                   "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=" +
                                   std::to_string(1000 + address).substr(1) + "\nA: busnum=1\nA: devnum=" +
                                   std::to_string(address) + "\nA: speed=" + (usb3 ? "5000" : "480") + "\n" + ids +
                                   "A: bConfigurationValue=1\nA: bNumInterfaces= 1\nH: descriptors=" +
                                   Hex(Descriptors(vid, pid, usb3, hub, alt)) + "\n\n";
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(bed, record.c_str(), &error)) {
            std::fprintf(stderr, "umockdev record %s: %s\n", syspath.c_str(), error ? error->message : "?");
            if (error) g_error_free(error);
        }
        // The full path, as the testbed's uevent and remove calls take it. It is returned even if
        // adding failed, which is reported on stderr alone.
        return "/sys" + syspath;
    }
};

// Without the preload library, opens under /sys and /dev would reach the real system, so a bed is
// of use only where this returns true.
bool UsbfsBed::Available() {
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

UsbfsBed::UsbfsBed() : impl_(std::make_unique<Impl>()) {
    impl_->bed = umockdev_testbed_new();
    // The root hub takes address 1 and must exist before PlugIn, which puts its records below it.
    impl_->AddRecord("usb1", "/devices/pci0000:00/0000:00:14.0", 1, 0x1d6b, 0x0003, true, true);
    impl_->hubs.insert("/devices/pci0000:00/0000:00:14.0/usb1");
}

UsbfsBed::~UsbfsBed() {
    std::vector<std::unique_ptr<EmulatedDevice>> devices;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // Moved out so that the loop can detach with m free. The handlers lock m themselves, and
        // one still running could not finish if it were held here.
        devices.swap(impl_->devices);
    }
    for (auto &d : devices) {
        umockdev_testbed_detach_ioctl(impl_->bed, d->node.c_str(), nullptr);
        {
            std::lock_guard<std::mutex> lk(impl_->m);
            impl_->Flush(*d, nullptr);
        }
        g_object_unref(d->handler);
        // Comes after Flush, which still finishes open reads through this connection.
        d->conn.reset();
    }
    g_object_unref(impl_->bed);
}

EmulatedDevice *UsbfsBed::PlugIn(std::shared_ptr<sim::SimCamera> camera, const Plug &where) {
    // A null result means no camera or no port was given. Failures of umockdev further down are
    // printed and the device is returned all the same.
    if (!camera || where.ports.empty()) return nullptr;
    auto dev = std::make_unique<EmulatedDevice>();
    dev->bed = impl_.get();
    const usb::DeviceIdentity id = camera->Identity();
    // Zero means not overridden: the camera's own id is used.
    const uint16_t vid = where.vendorId ? where.vendorId : id.vendorId;
    const uint16_t pid = where.productId ? where.productId : id.productId;
    std::string parent = "/devices/pci0000:00/0000:00:14.0/usb1";
    std::string name = "1-";
    int address = 0;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // Each port but the last is a hub. Ports {1, 2} on a new bed add hub 1-1 at address 2 and
        // the camera 1-1.2 below it at address 3; a second camera on {1, 3} finds the hub in hubs
        // and takes address 4.
        for (size_t i = 0; i < where.ports.size(); ++i) {
            name += (i ? "." : "") + std::to_string(where.ports[i]);
            if (i + 1 < where.ports.size() && impl_->hubs.insert(parent + "/" + name).second)
                impl_->AddRecord(name, parent, impl_->nextAddress++, 0x1d6b, 0x0002, where.usb3, true);
            if (i + 1 < where.ports.size()) parent += "/" + name;
        }
        address = impl_->nextAddress++;
    }
    dev->syspath = impl_->AddRecord(name, parent, address, vid, pid, where.usb3, false, where.bulkInAltSetting);
    dev->bulkAltSetting = where.bulkInAltSetting;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
    dev->node = node;
    dev->camera = std::move(camera);
    dev->conn = dev->camera->Connect();
    dev->handler = umockdev_ioctl_base_new();
    EmulatedDevice *raw = dev.get();
    // Signals are connected and the device is stored before the node is attached, because requests
    // can arrive from then on.
    g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(&Impl::HandleIoctl), raw);
    g_signal_connect(dev->handler, "client-vanished", G_CALLBACK(&Impl::ClientVanished), raw);
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->devices.push_back(std::move(dev));
    }
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(impl_->bed, raw->node.c_str(), raw->handler, &error)) {
        std::fprintf(stderr, "umockdev ioctl handler on %s: %s\n", raw->node.c_str(), error ? error->message : "?");
        if (error) g_error_free(error);
    }
    return raw;
}

void UsbfsBed::Unplug(EmulatedDevice *device, bool protocolError) {
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // Set before the camera leaves, so new requests fail with ENODEV while reaps still collect
        // what was in flight.
        device->gone = true;
        // Also set first, so that camera reads ended by the unplug already report it.
        if (protocolError) device->leaveStatus = -EPROTO;
    }
    device->camera->Unplug();
    // Sent while the testbed still has the device, since the event is about an existing sysfs
    // entry.
    umockdev_testbed_uevent(impl_->bed, device->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(impl_->bed, device->syspath.c_str());
}

void UsbfsBed::DenyAccess(EmulatedDevice *device) {
    // The node is a file below the testbed's root directory, so the mode is changed there and not
    // on the real /dev.
    gchar *root = umockdev_testbed_get_root_dir(impl_->bed);
    const std::string path = std::string(root) + device->node;
    g_free(root);
    umockdev_testbed_detach_ioctl(impl_->bed, device->node.c_str(), nullptr);
    ::chmod(path.c_str(), 0);
}

void UsbfsBed::SetBulkSource(EmulatedDevice *device, ByteSource source) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // URBs submitted from now on use the source, while those already reading from the camera stay
    // with it. The stream offset is not set back.
    device->source = std::move(source);
}

void UsbfsBed::HoldBulk(EmulatedDevice *device, bool hold) {
    std::lock_guard<std::mutex> lk(impl_->m);
    device->held = hold;
    if (hold) return;
    // Releasing the hold fills waiting URBs in submission order, so they get consecutive parts of
    // the stream. Discarded ones are left for Poll to cancel, and those not yet due for a later
    // reap.
    for (Urb &u : device->urbs)
        if (u.fromSource && !u.done && !u.discarded && g_get_monotonic_time() >= u.dueUs) impl_->Fill(*device, u);
}

void UsbfsBed::ShortTransfers(EmulatedDevice *device, std::vector<uint32_t> bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Replaces whatever was left of an earlier list.
    device->shortTransfers.assign(bytes.begin(), bytes.end());
}

void UsbfsBed::SetBulkDelay(EmulatedDevice *device, uint32_t ms) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Affects later submissions; URBs already queued keep their due time.
    device->delayMs = ms;
}

void UsbfsBed::IgnoreDiscards(EmulatedDevice *device, bool ignore) {
    std::lock_guard<std::mutex> lk(impl_->m);
    device->ignoreDiscards = ignore;
}

void UsbfsBed::HaltBulk(EmulatedDevice *device) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Queued bulk URBs end with -EPIPE when next polled and new ones at once, until a clear-halt
    // or a port reset lifts the halt.
    device->halted = true;
}

void UsbfsBed::SilenceControl(EmulatedDevice *device, bool silent) {
    std::lock_guard<std::mutex> lk(impl_->m);
    device->silentControl = silent;
}

void UsbfsBed::BindKernelDriver(EmulatedDevice *device) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Remembered even if a claim keeps the driver from binding now, so that a later
    // USBDEVFS_CONNECT can bind it.
    device->hasDriver = true;
    device->driverBound = !device->claimedBy;
}

bool UsbfsBed::KernelDriverBound(const EmulatedDevice *device) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return device->driverBound;
}

void UsbfsBed::RefuseSubmits(uint64_t nth, uint64_t count) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Counts from the submissions made so far: nth 1 means the very next bulk URB on any device of
    // this bed.
    impl_->refuseFrom = impl_->bulkSubmits + nth;
    impl_->refuseUntil = impl_->refuseFrom + count;
}

void UsbfsBed::SetUsbfsMemory(uint64_t bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Checked at submission; URBs already queued stay even if they exceed the new limit.
    impl_->usbfsMemory = bytes;
}

uint64_t UsbfsBed::PeakQueued() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // The highest total reached since the bed was made, over its devices together.
    return impl_->peak;
}

uint64_t UsbfsBed::RefusedForMemory() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Includes the submissions refused on request through RefuseSubmits, not just those over the
    // limit.
    return impl_->refused;
}

// Needs no lock, as node is set in PlugIn and does not change afterwards.
std::string UsbfsBed::DevicePath(const EmulatedDevice *device) const { return device->node; }

uint64_t UsbfsBed::BulkUrbs(const EmulatedDevice *device) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Counts accepted bulk URBs, including those that ended at once with a stall, but not refused
    // ones.
    return device->bulkUrbs;
}

std::vector<uint32_t> UsbfsBed::BulkUrbLengths(const EmulatedDevice *device) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Requested lengths in submission order, one for each URB that BulkUrbs counts; a short
    // transfer does not lower its entry.
    return device->bulkLengths;
}

uint64_t UsbfsBed::PortResets(const EmulatedDevice *device) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return device->resets;
}

uint64_t UsbfsBed::ClearHalts(const EmulatedDevice *device) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Counts requests, whether or not the endpoint was halted at the time.
    return device->clearHalts;
}

std::vector<std::string> UsbfsBed::UnknownIoctls() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Request codes as hex text, sorted as strings and without duplicates; an empty result means
    // the bed knew what it was asked.
    return {impl_->unknown.begin(), impl_->unknown.end()};
}

}  // namespace orq::test
