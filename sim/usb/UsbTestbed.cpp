// The simulated USB bus (see UsbTestbed.h).
#include "sim/usb/UsbTestbed.h"

#include <umockdev.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace modsim::usb {

namespace {

// Device nodes are pseudo-terminals opened before the testbed exists (after
// that, every /dev open goes through umockdev). Each plug takes a fresh one,
// so a client still holding an unplugged device's node never sees another
// device's state.
constexpr int kPtyPool = 64;
// How long a restarting module waits for the host to collect its last answer
// (the reply to LOAD) before it goes away.
constexpr int kLastWordsPolls = 100; // of 2 ms

// self is the UsbModule pointer given when the signal was connected in plugLocked, so each usbfs
// handler reaches only its own module.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<UsbModule*>(self)->handleIoctl(client) ? TRUE : FALSE;
}

void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    static_cast<UsbModule*>(self)->clientGone(client);
}

// Two lower-case hex digits per byte with no separators: {0x12, 0xAB} gives "12ab".
std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

// Attribute values end with the record format's newline escape.
std::string attr(const char* name, const std::string& value)
{
    // attr("speed", "480") gives "A: speed=480" followed by a backslash, an n, and then a real
    // line break.
    return std::string("A: ") + name + "=" + value + "\\n\n";
}

// Formats one unsigned value into a 32-byte buffer: fmt("%03u", 5) gives "005", fmt("%04x", 0x4b)
// gives "004b".
std::string fmt(const char* f, unsigned v)
{
    char b[32];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

} // namespace

// One plugging of a module, kept until the testbed is destroyed; a re-enumerated module gets a new
// Slot.
struct UsbTestbed::Slot {
    std::unique_ptr<UsbModule> module;
    UMockdevIoctlBase* handler = nullptr;
    std::string devpath;   // sysfs path of the device
    std::string ifacepath; // sysfs path of its interface
    std::string devnode;   // /dev/bus/usb/001/NNN
    unsigned connection = 1; // how many times this module has been plugged
    bool plugged = false;
};

bool UsbTestbed::preloaded()
{
    const char* p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, "libumockdev-preload");
}

UsbTestbed::UsbTestbed()
{
    // Each slave is made raw and its output is suspended with TCOOFF from the start; the note
    // above the node symlink in plugLocked ties this output flow to when libusb's poll reports a
    // transfer ready.
    if (!preloaded())
        throw std::runtime_error("simulated USB needs umockdev's preload (LD_PRELOAD)");
    for (int i = 0; i < kPtyPool; ++i) {
        Pty p;
        p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
        p.path = ptsname(p.master);
        p.slave = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (p.slave < 0)
            throw std::runtime_error("cannot open " + p.path);
        termios t{};
        tcgetattr(p.slave, &t);
        cfmakeraw(&t);
        tcsetattr(p.slave, TCSANOW, &t);
        tcflow(p.slave, TCOOFF);
        ptys_.push_back(p);
    }
    // The testbed is created only after every pseudo-terminal is open, as the note on kPtyPool
    // requires.
    testbed_ = umockdev_testbed_new();
    if (!testbed_)
        throw std::runtime_error("cannot create the umockdev testbed");
}

UsbTestbed::~UsbTestbed()
{
    {
        // stopping_ is set under m_ so that a reenumerate thread waiting on stopSignal_ sees it as
        // soon as it is woken.
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    {
        // Joined before any slot is unplugged; each restarter polls at most kLastWordsPolls times,
        // may unplug once, and then returns because stopping_ is set.
        std::lock_guard<std::mutex> lock(restartersMutex_);
        for (std::thread& t : restarters_)
            t.join();
        restarters_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        // Every module still plugged is removed, so libusb sees it go before the testbed is
        // released.
        for (auto& s : slots_)
            if (s->plugged)
                unplugLocked(*s);
    }
    if (testbed_)
        g_object_unref(testbed_);
    for (auto& s : slots_)
        if (s->handler)
            g_object_unref(s->handler);
    slots_.clear();
    for (Pty& p : ptys_) {
        close(p.slave);
        close(p.master);
    }
}

std::string UsbTestbed::root() const
{
    gchar* r = umockdev_testbed_get_root_dir(testbed_);
    std::string s = r ? r : "";
    g_free(r);
    return s;
}

simbus::TestbedGuest UsbTestbed::reserveGuest()
{
    std::lock_guard<std::mutex> lock(m_);
    // A guest takes a pseudo-terminal and a device number from the same pools as the modules, but
    // no Slot, so unplug and the destructor never touch it.
    for (Pty& p : ptys_)
        if (!p.used) {
            p.used = true;
            return simbus::TestbedGuest{testbed_, nextDevice_++, p.master, p.slave, p.path};
        }
    throw std::runtime_error("simulated USB: no device node left for a guest");
}

UsbModule& UsbTestbed::plug(const UsbModuleConfig& config)
{
    std::lock_guard<std::mutex> lock(m_);
    // A plug by hand starts at connection 1 with no state carried over from an earlier module.
    return plugLocked(config, nullptr, 1);
}

UsbModule& UsbTestbed::plugLocked(const UsbModuleConfig& config, std::shared_ptr<ModuleState> state,
                                  unsigned connection)
{
    // Pseudo-terminals are marked used and never released, so kPtyPool bounds the plugs,
    // re-enumerations and guests over the testbed's whole life.
    Pty* pty = nullptr;
    for (Pty& p : ptys_)
        if (!p.used) {
            pty = &p;
            break;
        }
    if (!pty)
        throw std::runtime_error("simulated USB: no device node left (too many plugs)");
    pty->used = true;

    // Device numbers only rise from 2, so every plugging, restarts included, gets a new number and
    // node: devnum 5 gives "1-5", interface "1-5:1.0" and node /dev/bus/usb/001/005.
    const unsigned devnum = nextDevice_++;
    auto slot = std::make_unique<Slot>();
    const std::string sysname = fmt("1-%u", devnum);
    slot->devpath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + sysname;
    slot->ifacepath = slot->devpath + "/" + sysname + ":1.0";
    slot->devnode = fmt("/dev/bus/usb/001/%03u", devnum);
    slot->module = std::make_unique<UsbModule>(config, pty->slave, std::move(state), connection);
    slot->connection = connection;
    slot->module->setRestartHandler(
        [this](UsbModule& module, const Restart& restart) { onRestart(module, restart); });

    slot->handler = umockdev_ioctl_base_new();
    // Both signals carry the raw module pointer; the Slot owns that module until slots_ is cleared
    // in the destructor, after the handlers are released.
    g_signal_connect(slot->handler, "handle-ioctl", G_CALLBACK(onIoctl), slot->module.get());
    g_signal_connect(slot->handler, "client-vanished", G_CALLBACK(onVanished), slot->module.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, slot->devnode.c_str(), slot->handler, &error)) {
        std::string what = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("cannot attach the usbfs handler: " + what);
    }

    const UsbIdentity& id = config.usb;
    // The descriptors attribute is the device descriptor followed directly by the configuration
    // descriptor, written as hex.
    std::vector<uint8_t> descriptors = deviceDescriptor(id);
    const std::vector<uint8_t> configuration = configurationDescriptor(id);
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    const std::string vid = fmt("%04x", id.vendorId);
    const std::string pid = fmt("%04x", id.productId);

    // substr(4) drops "/sys" and substr(5) drops "/dev/": "/dev/bus/usb/001/005" becomes
    // "bus/usb/001/005".
    std::string device = "P: " + slot->devpath.substr(4) + "\n";
    device += "N: " + slot->devnode.substr(5) + "\n";
    device += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    device += "E: DEVNAME=" + slot->devnode + "\n";
    device += "E: BUSNUM=001\nE: DEVNUM=" + fmt("%03u", devnum) + "\n";
    // PRODUCT uses unpadded hex while idVendor and idProduct are padded to four digits: vendor
    // 0x4b gives "4b" here and "004b" below.
    device += "E: PRODUCT=" + fmt("%x", id.vendorId) + "/" + fmt("%x", id.productId) + "/100\n";
    device += attr("busnum", "1") + attr("devnum", fmt("%u", devnum)) + attr("speed", "480");
    device += attr("bConfigurationValue", "1") + attr("bNumConfigurations", "1");
    device += attr("bNumInterfaces", " 1") + attr("bDeviceClass", "00");
    device += attr("idVendor", vid) + attr("idProduct", pid);
    device += attr("manufacturer", "Veltrane") + attr("product", "Corvantis module");
    device += attr("serial", id.serialText);
    device += "H: descriptors=" + hex(descriptors) + "\n";

    std::string iface = "P: " + slot->ifacepath.substr(4) + "\n";
    iface += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    iface += "E: INTERFACE=" + fmt("%u", id.interfaceClass) + "/" + fmt("%u", id.interfaceSubclass) +
             "/" + fmt("%u", id.interfaceProtocol) + "\n";
    iface += attr("bInterfaceNumber", "00") + attr("bAlternateSetting", " 0");
    iface += attr("bInterfaceClass", fmt("%02x", id.interfaceClass));
    iface += attr("bInterfaceSubClass", fmt("%02x", id.interfaceSubclass));
    iface += attr("bInterfaceProtocol", fmt("%02x", id.interfaceProtocol));
    iface += attr("bNumEndpoints", "02");

    // The device record goes first because the interface's sysfs path lies below the device's.
    for (const std::string* record : {&device, &iface}) {
        if (!umockdev_testbed_add_from_string(testbed_, record->c_str(), &error)) {
            std::string what = error ? error->message : "unknown error";
            if (error)
                g_error_free(error);
            throw std::runtime_error("cannot add the simulated device: " + what);
        }
    }

    // The node becomes the pseudo-terminal, whose output flow tells libusb's
    // poll when a transfer is ready to be reaped.
    const std::string node = root() + slot->devnode;
    // Whatever sits at the node is replaced by a symlink to this plug's pseudo-terminal; a failed
    // unlink is ignored because nothing may be there.
    unlink(node.c_str());
    if (symlink(pty->path.c_str(), node.c_str()) != 0)
        throw std::runtime_error("cannot link " + node);

    slot->plugged = true;
    UsbModule& module = *slot->module;
    // The reference stays valid because slots are never erased before the destructor.
    slots_.push_back(std::move(slot));
    return module;
}

void UsbTestbed::unplugLocked(Slot& slot)
{
    // The module is disconnected first, then given up to 60 polls of 5 ms (300 ms) to be drained
    // before the device disappears.
    slot.module->disconnect();
    // Give a client a moment to collect the failed transfers.
    for (int i = 0; i < 60 && !slot.module->drained(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The remove events and records go interface first, then device, the reverse of adding; errors
    // from detaching the ioctl handler are dropped, and the handler object stays referenced by the
    // Slot until the destructor.
    umockdev_testbed_uevent(testbed_, slot.ifacepath.c_str(), "remove");
    umockdev_testbed_uevent(testbed_, slot.devpath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, slot.ifacepath.c_str());
    umockdev_testbed_remove_device(testbed_, slot.devpath.c_str());
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(testbed_, slot.devnode.c_str(), &error);
    if (error)
        g_error_free(error);
    slot.plugged = false;
}

void UsbTestbed::unplug(UsbModule& module)
{
    std::lock_guard<std::mutex> lock(m_);
    // Matched by state rather than by module object, so a module that has re-enumerated, being a
    // new UsbModule with the same state, is found in its current slot. The state is put into
    // retired_ first, so a restart still pending does not plug it back.
    const ModuleState* state = module.state().get();
    retired_.insert(state);
    for (auto& s : slots_)
        if (s->module->state().get() == state && s->plugged)
            unplugLocked(*s);
}

void UsbTestbed::onRestart(UsbModule& module, const Restart& restart)
{
    // On umockdev's worker thread, which must keep serving the host while
    // the module says its last words: the re-enumeration runs elsewhere.
    std::lock_guard<std::mutex> lock(restartersMutex_);
    // One thread per restart, kept in restarters_ until the destructor joins it.
    restarters_.emplace_back(&UsbTestbed::reenumerate, this, &module, restart);
}

void UsbTestbed::reenumerate(UsbModule* module, Restart restart)
{
    // Up to kLastWordsPolls polls of 2 ms, 200 ms in all, for the module to finish its last
    // answer.
    for (int i = 0; i < kLastWordsPolls && !module->saidEverything(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // State and config are copied out while the module is still plugged; the plug below needs them
    // after the slot is unplugged.
    const std::shared_ptr<ModuleState> state = module->state();
    const UsbModuleConfig config = module->config();
    unsigned connection = 0;
    {
        std::lock_guard<std::mutex> lock(m_);
        // connection stays 0 when no plugged slot holds this module, which ends the restart.
        for (auto& s : slots_)
            if (s->module.get() == module && s->plugged) {
                connection = s->connection;
                unplugLocked(*s);
            }
        if (stopping_ || connection == 0)
            return; // unplugged by hand meanwhile
    }
    // A module set never to return is logged as "gone" and stays unplugged.
    if (!restart.comesBack) {
        state->log.add("gone");
        return;
    }
    std::unique_lock<std::mutex> lock(m_);
    // The lock is released while waiting for delayMs or for the destructor to set stopping_, and
    // is held again on return, as plugLocked requires.
    stopSignal_.wait_for(lock, std::chrono::milliseconds(restart.delayMs), [this] { return stopping_; });
    // retired_ catches an unplug by hand during the delay.
    if (stopping_ || retired_.count(state.get()))
        return;
    try {
        // The same state comes back with the next connection number: a module on its first
        // connection comes back as connection 2.
        plugLocked(config, state, connection + 1);
    } catch (const std::exception& e) {
        state->log.add(std::string("replug-failed ") + e.what());
        return;
    }
    // A restart with reason "drop" is plugged back the same way but is neither counted nor logged.
    if (restart.reason != "drop") {
        ++restarts_;
        state->log.add("restarted " + restart.reason);
    }
}

UsbModule& UsbTestbed::replug(UsbModule& module, const UsbModuleConfig& config)
{
    // unplug retires the old module's state, so a restart still in flight does not bring it back;
    // the new module starts at connection 1 with fresh state.
    unplug(module);
    return plug(config);
}

} // namespace modsim::usb
