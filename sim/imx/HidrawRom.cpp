// HidrawRom: the simulated boot ROM behind a umockdev hidraw node (see HidrawRom.h).
#include "sim/imx/HidrawRom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

namespace imxsim {

namespace {

// Vendor collection: output reports 1 (16 bytes) and 2 (1024 bytes), input
// reports 3 (4 bytes) and 4 (64 bytes).
const uint8_t REPORT_DESCRIPTOR[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                                       //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02, //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91,
    0x02,                                                                                            //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, //
    0xC0};

// umockdev serves this path inside the testbed. plug() attaches the ioctl handler to it and then
// replaces the node with a link to the pty.
const char* const NODE = "/dev/hidraw0";

// Builds one attribute line of a umockdev record: the value is followed by a literal backslash-n,
// then the line break that ends the record line.
std::string sAttr(const std::string& name, const std::string& value) { return "A: " + name + "=" + value + "\\n\n"; }

// Formats one unsigned printf-style into at most 31 characters; snprintf truncates anything
// longer.
std::string sFmt(const char* f, unsigned v)
{
    char b[32];
    snprintf(b, sizeof b, f, v);
    return b;
}

// Writes two lower-case hex digits per byte with no separators, so {0x06, 0xFF} gives "06ff".
std::string sHex(const uint8_t* bytes, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += sFmt("%02x", bytes[i]);
    return s;
}

// Adds one device record. On failure the GError message goes into the exception and the error is
// freed.
void sAdd(UMockdevTestbed* testbed, const std::string& record)
{
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        const std::string what = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("cannot add the simulated HID device: " + what);
    }
}

// These are GObject signal trampolines. The user data is the HidrawRom registered in plug(), and
// returning true tells umockdev the request was handled.
gboolean sOnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<HidrawRom*>(self)->onIoctl(client);
}

gboolean sOnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<HidrawRom*>(self)->onRead(client);
}

gboolean sOnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<HidrawRom*>(self)->onWrite(client);
}

// Resolves the client's argument pointer to size bytes at offset 0. Any GError is discarded, and
// callers treat a null result as EFAULT.
UMockdevIoctlData* sResolve(UMockdevIoctlClient* client, size_t size)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (!arg)
        return nullptr;
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (error)
        g_error_free(error);
    return d;
}

} // namespace

// umockdev's preload is detected only by the library name appearing in LD_PRELOAD.
bool HidrawRom::preloaded()
{
    const char* p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, "libumockdev-preload");
}

// This constructor owns both the testbed and the pty, and the destructor releases both.
HidrawRom::HidrawRom(SdpConfig config, uint16_t vendorId, uint16_t productId) : rom_(config), link_(rom_)
{
    if (!preloaded())
        throw std::runtime_error("the simulated HID device needs umockdev's preload (LD_PRELOAD)");
    // The pty must exist before the testbed: afterwards umockdev takes over
    // every node that is opened.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    ptyPath_ = ptsname(master_);
    // The slave stays open, so the flag byte written to the master waits in it and polling the
    // node can see it.
    slave_ = open(ptyPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0)
        throw std::runtime_error("cannot open " + ptyPath_);
    struct termios t{};
    tcgetattr(slave_, &t);
    // Raw mode passes the single flag byte through without line buffering or echo.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);

    testbed_ = umockdev_testbed_new();
    if (!testbed_)
        throw std::runtime_error("cannot create the umockdev testbed");
    plug(vendorId, productId);
}

// Guest mode takes the testbed, pty and devnum from bus and never closes them. shared_ makes the
// destructor remove only this device's records.
HidrawRom::HidrawRom(const simbus::TestbedGuest& bus, SdpConfig config, uint16_t vendorId, uint16_t productId)
    : rom_(config), link_(rom_)
{
    if (!bus.testbed || bus.ptyMaster < 0 || bus.ptySlave < 0)
        throw std::runtime_error("no room on the shared testbed for the simulated HID device");
    shared_ = true;
    testbed_ = bus.testbed;
    devnum_ = bus.devnum;
    master_ = bus.ptyMaster;
    slave_ = bus.ptySlave;
    ptyPath_ = bus.ptyPath;
    // The pty may come from a pool kept for usbfs nodes: raw, output flowing,
    // and nothing left in it.
    struct termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    // Output flow is resumed and leftovers from earlier users are discarded, so no stale byte
    // makes the node look readable.
    tcflow(slave_, TCOON);
    tcflush(slave_, TCIOFLUSH);
    plug(vendorId, productId);
}

// Attaches the read, write and ioctl handler to NODE, adds four records (USB device, interface,
// HID, hidraw), then turns the node into a link to the pty. Any failure throws.
void HidrawRom::plug(uint16_t vendorId, uint16_t productId)
{
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(sOnIoctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(sOnRead), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(sOnWrite), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, NODE, handler_, &error)) {
        const std::string what = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("cannot attach the hidraw handler: " + what);
    }

    // Sysfs ids use four lower-case hex digits, and HID_ID uses bus 0003 with eight upper-case
    // digits: vendor 0x1FC9 gives "1fc9" and "0003:00001FC9".
    const std::string vid = sFmt("%04x", vendorId);
    const std::string pid = sFmt("%04x", productId);
    const std::string hidId = sFmt("0003:%08X", vendorId) + sFmt(":%08X", productId);
    // devnum_ sets both the sysfs name and the bus node: 7 gives "1-7" and /dev/bus/usb/001/007.
    const std::string sysname = sFmt("1-%u", devnum_);
    const std::string devicePath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + sysname;
    const std::string interfacePath = devicePath + "/" + sysname + ":1.0";
    const std::string hidPath = interfacePath + "/" + sFmt("0003:%04X", vendorId) + sFmt(":%04X.0001", productId);
    const std::string hidrawPath = hidPath + "/hidraw/hidraw0";
    const std::string devnode = sFmt("/dev/bus/usb/001/%03u", devnum_);

    // substr(4) strips "/sys" for the P: line, and substr(5) strips "/dev/" for the N: line.
    std::string device = "P: " + devicePath.substr(4) + "\nN: " + devnode.substr(5) + "\n";
    device += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + devnode + "\n";
    device += "E: BUSNUM=001\nE: DEVNUM=" + sFmt("%03u", devnum_) + "\n";
    device += sAttr("busnum", "1") + sAttr("devnum", sFmt("%u", devnum_)) + sAttr("speed", "12");
    device += sAttr("idVendor", vid) + sAttr("idProduct", pid) + sAttr("bcdDevice", "0001");
    device += sAttr("manufacturer", "NXP") + sAttr("product", "SE Blank RT Family") + sAttr("serial", "");
    device += sAttr("bConfigurationValue", "1") + sAttr("bNumInterfaces", " 1");

    std::string iface = "P: " + interfacePath.substr(4) + "\n";
    iface += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=3/0/0\n";
    iface += sAttr("bInterfaceNumber", "00") + sAttr("bInterfaceClass", "03");

    std::string hid = "P: " + hidPath.substr(4) + "\n";
    hid += "E: SUBSYSTEM=hid\nE: HID_ID=" + hidId + "\nE: HID_NAME=NXP SE Blank RT Family\nE: HID_UNIQ=\n";
    hid += "H: report_descriptor=" + sHex(REPORT_DESCRIPTOR, sizeof REPORT_DESCRIPTOR) + "\n";

    std::string raw = "P: " + hidrawPath.substr(4) + "\nN: hidraw0\n";
    raw += "E: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw0\n";
    raw += sAttr("dev", "247:0");
    raw += "L: device=../..\n"; // hidapi reads the hid node's uevent through it

    // Records are added parents first, because each path lies under the one before it.
    for (const std::string* r : {&device, &iface, &hid, &raw})
        sAdd(testbed_, *r);
    // The paths are kept so that a shared testbed can remove these records in reverse order.
    records_ = {devicePath, interfacePath, hidPath, hidrawPath};

    // The node becomes the pty, so that poll() sees a byte while reports wait.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string node = std::string(root) + NODE;
    g_free(root);
    // Any node already there is removed first, because symlink fails on an existing path.
    unlink(node.c_str());
    if (symlink(ptyPath_.c_str(), node.c_str()) != 0)
        throw std::runtime_error("cannot link " + node);
}

// The handler is detached first, so no callback reaches the object while it is destroyed. A shared
// testbed loses only this device's records, children first; an owned testbed is released whole.
HidrawRom::~HidrawRom()
{
    if (testbed_) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(testbed_, NODE, &error);
        if (error)
            g_error_free(error);
        if (shared_) {
            for (auto r = records_.rbegin(); r != records_.rend(); ++r)
                umockdev_testbed_remove_device(testbed_, r->c_str());
        } else {
            g_object_unref(testbed_);
        }
    }
    if (handler_)
        g_object_unref(handler_);
    // Descriptors from a shared bus belong to its owner.
    if (!shared_) {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
}

// The ROM is replaced and queued reports are dropped under the lock, then the readable byte is
// cleared.
void HidrawRom::reset(SdpConfig config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rom_ = SdpRom(config);
    queued_.clear();
    signalReadable(false);
}

// flagged_ keeps at most one byte in the pty. Raising writes a byte to the master only if none is
// pending, and clearing flushes the slave's input. If the write fails, flagged_ stays false and
// the next call retries.
void HidrawRom::signalReadable(bool readable)
{
    if (readable == flagged_)
        return;
    if (readable) {
        const uint8_t one = 1;
        if (write(master_, &one, 1) == 1)
            flagged_ = true;
    } else {
        tcflush(slave_, TCIFLUSH);
        flagged_ = false;
    }
}

bool HidrawRom::onIoctl(UMockdevIoctlClient* client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // This is the size query: the descriptor length is answered as an int.
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* d = sResolve(client, sizeof(int));
        if (!d) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        const int size = sizeof REPORT_DESCRIPTOR;
        std::memcpy(d->data, &size, sizeof size);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return true;
    }
    if (request == HIDIOCGRDESC) {
        UMockdevIoctlData* d = sResolve(client, sizeof(hidraw_report_descriptor));
        if (!d) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        hidraw_report_descriptor desc{};
        std::memcpy(&desc.size, d->data, sizeof desc.size);
        // The whole descriptor and its length are written into the struct, which is then copied
        // back to the caller.
        desc.size = sizeof REPORT_DESCRIPTOR;
        std::memcpy(desc.value, REPORT_DESCRIPTOR, sizeof REPORT_DESCRIPTOR);
        std::memcpy(d->data, &desc, sizeof desc);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return true;
    }
    if (request == HIDIOCGRAWINFO) {
        UMockdevIoctlData* d = sResolve(client, sizeof(hidraw_devinfo));
        if (!d) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        hidraw_devinfo info{};
        // Bus type 3 is USB, paired with the fixed vendor and product ids.
        info.bustype = 3;
        info.vendor = 0x1FC9;
        info.product = 0x0130;
        std::memcpy(d->data, &info, sizeof info);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return true;
    }
    // Any other request fails with ENOTTY, the usual answer for an unsupported ioctl.
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return true;
}

// Each write is one host report. The link turns it into answers queued for later reads, and the
// write reports all n bytes as taken.
bool HidrawRom::onWrite(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (!arg || arg->data_len <= 0) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
    }
    const size_t n = static_cast<size_t>(arg->data_len);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& r : link_.receive(arg->data, n))
            queued_.push_back(std::move(r));
        // The flag byte stays up while answers wait, so a host polling the node wakes.
        signalReadable(!queued_.empty());
    }
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    return true;
}

// Each read hands out exactly one queued report, cut to the caller's buffer, so any excess bytes
// are lost. With nothing queued it fails with EAGAIN and lowers the flag.
bool HidrawRom::onRead(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (!arg) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
    }
    std::vector<uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queued_.empty()) {
            signalReadable(false);
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return true;
        }
        report = std::move(queued_.front());
        queued_.pop_front();
        // The flag stays up only while more reports wait.
        signalReadable(!queued_.empty());
    }
    const size_t n = std::min(report.size(), static_cast<size_t>(arg->data_len));
    std::memcpy(arg->data, report.data(), n);
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    return true;
}

} // namespace imxsim
