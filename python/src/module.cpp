// Module for Python: the handle on one module as a context manager that
// disconnects on exit, its connection operations (each releases the GIL
// while it waits), its address, build and packet log, its sharing settings
// as a small settings object, the module-level queries, and the store slots
// and factory data of its link.
#include <arpa/inet.h>

#include <pybind11/stl.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Bindings.h"

namespace corvantis_py {

using Veltrane::Corvantis::aWeaveConfig;
using Veltrane::Corvantis::Module;

namespace {

// Every live handle, so that the interpreter's exit disconnects them while
// stream callbacks can still take the GIL.
std::set<ModuleHandle*> sLive;
// Set only after sDisconnectAll has disconnected every handle. shuttingDown() reads it.
std::atomic<bool> sShuttingDown{false};

// Runs at interpreter exit through atexit. It walks a copy of sLive, so a handle erased from the
// set during a disconnect does not break the loop.
void sDisconnectAll()
{
    for (ModuleHandle* h : std::vector<ModuleHandle*>(sLive.begin(), sLive.end()))
        h->disconnect();
    sShuttingDown = true;
}

// The sharing settings of one module, read and written through the module
// (changes are refused while it is connected).
struct SharingSettings {
    // Holding the handle keeps the Module alive as long as this settings object exists.
    std::shared_ptr<ModuleHandle> owner;

    // Each access reads the whole configuration from the module again; nothing is cached.
    aWeaveConfig get() const
    {
        aWeaveConfig c;
        check(owner->module->getConfig(&c), "sharing settings");
        return c;
    }
    void set(const aWeaveConfig& c) { check(owner->module->setConfig(c), "sharing settings"); }
};

// Read-modify-write: reads the current configuration, changes one field and writes the whole
// configuration back. For example, setting fallback writes enabled, local_only and the other
// fields back as they were read.
template <typename T>
void sSetField(SharingSettings& s, T aWeaveConfig::*field, T value)
{
    aWeaveConfig c = s.get();
    c.*field = value;
    s.set(c);
}

uint8_t sAddress(const ModuleHandle& h) { return h.module->getModuleAddress(); }

} // namespace

bool shuttingDown() { return sShuttingDown; }

// Registers every handle in sLive, so that sDisconnectAll reaches it at exit.
ModuleHandle::ModuleHandle(uint8_t address, uint8_t model) : module(std::make_unique<Module>(address, model))
{
    sLive.insert(this);
}

// Order: the link is disconnected and callbacks are cleared, then the library Module is freed, and
// only then is the handle removed from sLive.
ModuleHandle::~ModuleHandle()
{
    disconnect();
    // The library's Module goes without the GIL as well: whatever stream
    // worker it still ends may need the GIL to finish.
    if (PyGILState_Check()) {
        py::gil_scoped_release released;
        module.reset();
    } else {
        module.reset();
    }
    sLive.erase(this);
}

// Can be called more than once. Once module has been reset, the library call is skipped, but
// callbacks and router are still cleared.
void ModuleHandle::disconnect()
{
    if (module) {
        // The GIL is released around the library disconnect only when this thread holds it. This
        // covers the destructor, __exit__ and the atexit path alike.
        if (PyGILState_Check()) {
            py::gil_scoped_release released;
            module->disconnect();
        } else {
            module->disconnect();
        }
    }
    // The stream worker has ended with the link: nothing calls the slots now.
    callbacks.clear();
    // Drops the reference that connect_through took on the router module.
    router.reset();
}

void bindModule(py::module_& m)
{
    // Registered when the bindings are made, so that sDisconnectAll runs at interpreter exit.
    py::module_::import("atexit").attr("register")(py::cpp_function(&sDisconnectAll));

    py::class_<SharingSettings>(m, "SharingSettings",
                                "A module's sharing settings; changes are refused while it is connected.")
        .def_property(
            "enabled", [](const SharingSettings& s) { return s.get().enabled; },
            [](SharingSettings& s, bool v) { sSetField(s, &aWeaveConfig::enabled, v); },
            "a sharing server in front of a direct connection; sharing-server types may be connected")
        .def_property(
            "fallback", [](const SharingSettings& s) { return s.get().fallback; },
            [](SharingSettings& s, bool v) { sSetField(s, &aWeaveConfig::fallback, v); },
            "try the other transport family when discovery finds nothing")
        .def_property(
            "local_only", [](const SharingSettings& s) { return s.get().localOnly; },
            [](SharingSettings& s, bool v) { sSetField(s, &aWeaveConfig::localOnly, v); },
            "the sharing server listens on loopback only")
        .def_property(
            "interface", [](const SharingSettings& s) { return ipText(s.get().networkInterface); },
            [](SharingSettings& s, const std::string& text) {
                // Parsed in the same way as ipValue in the LinkSpec bindings; a non-IPv4 text
                // raises ValueError before anything is written.
                in_addr a{};
                if (inet_pton(AF_INET, text.c_str(), &a) != 1)
                    throw py::value_error("not an IPv4 address: '" + text + "'");
                // a.s_addr is in network byte order, the same form that ipText reads back in the
                // getter.
                sSetField(s, &aWeaveConfig::networkInterface, static_cast<uint32_t>(a.s_addr));
            },
            "IPv4 interface for discovery and the sharing server ('127.0.0.1': this machine)")
        .def_property_readonly(
            "port", [](const SharingSettings& s) { return s.get().port; },
            "TCP port of the sharing server this module's connection started (0 if none)")
        .def("__repr__", [](const SharingSettings& s) {
            // Reads the configuration once, so all the fields shown come from the same read.
            const aWeaveConfig c = s.get();
            return "SharingSettings(enabled=" + std::string(c.enabled ? "True" : "False")
                + ", fallback=" + (c.fallback ? "True" : "False") + ", local_only=" + (c.localOnly ? "True" : "False")
                + ", interface='" + ipText(c.networkInterface) + "', port=" + std::to_string(c.port) + ")";
        });

    py::class_<ModuleHandle, std::shared_ptr<ModuleHandle>>(m, "Module",
                                                            "One module. Use it as a context manager: it "
                                                            "disconnects when the block ends.")
        .def(py::init<uint8_t, uint8_t>(), py::arg("address") = 0, py::arg("model") = 0,
             "address: the module's address (a direct connection adopts the address the module reports); model: "
             "the model to pick when connecting without a serial number (0: any).")
        .def("__enter__", [](std::shared_ptr<ModuleHandle> h) { return h; })
        .def("__exit__", [](ModuleHandle& h, py::args) { h.disconnect(); })
        .def(
            "connect",
            [](ModuleHandle& h, linkType transport, uint32_t serial) {
                check(withoutGil([&] { return h.module->connect(transport, serial); }), "connect");
            },
            py::arg("transport"), py::arg("serial"), "Finds the module by serial number and connects.")
        .def(
            "connect_spec",
            [](ModuleHandle& h, const linkSpec& spec) {
                check(withoutGil([&] { return h.module->connectFromSpec(spec); }), "connect_spec");
            },
            py::arg("spec"), "Connects to the module a LinkSpec names.")
        .def(
            "connect_through",
            [](ModuleHandle& h, const std::shared_ptr<ModuleHandle>& router) {
                // The raw Module pointer is taken from the router handle that the lambda holds.
                // The GIL is released for the duration of the call.
                check(withoutGil([&] { return h.module->connectThroughLinkModule(router->module.get()); }),
                      "connect_through");
                // Stored only after the call has returned and check has passed. This keeps the
                // router module alive while this module uses the link through it.
                h.router = router;
            },
            py::arg("router"),
            "Reaches this module (at the address it was made with) through a connected router module.")
        .def(
            "reconnect", [](ModuleHandle& h) { check(withoutGil([&] { return h.module->reconnect(); }), "reconnect"); },
            "Connects again to the module last connected.")
        .def("disconnect", &ModuleHandle::disconnect, "Releases the link; stops this module's streams.")
        .def_property_readonly("is_connected", [](const ModuleHandle& h) { return h.module->isConnected(); })
        .def_property(
            "address", [](const ModuleHandle& h) { return sAddress(h); },
            [](ModuleHandle& h, uint8_t a) { h.module->setModuleAddress(a); }, "the module's address")
        .def_property_readonly(
            "spec",
            [](const ModuleHandle& h) -> std::optional<linkSpec> {
                linkSpec s{};
                // Any error code other than aErrNone gives None instead of raising.
                if (h.module->getLinkSpecifier(&s) != aErrNone)
                    return std::nullopt;
                return s;
            },
            "the LinkSpec of the last connection, or None")
        .def_property_readonly("sharing", [](std::shared_ptr<ModuleHandle> h) { return SharingSettings{h}; })
        .def_property_readonly(
            "system",
            [](const std::shared_ptr<ModuleHandle>& h) {
                // Cached as a weak reference. The same System object is returned while Python
                // holds it; otherwise a new one is made at index 0 and cached.
                std::shared_ptr<EntityHandle> s = h->system.lock();
                if (!s) {
                    s = makeSystem(h, 0);
                    h->system = s;
                }
                return std::static_pointer_cast<SystemHandle>(s);
            },
            "the module's system entity")
        .def(
            "get_build",
            [](ModuleHandle& h) {
                uint32_t build = 0;
                check(withoutGil([&] { return h.module->getBuild(&build); }), "get_build");
                return build;
            },
            "The build number of the module's firmware.")
        .def(
            "has_uei",
            [](ModuleHandle& h, uint8_t command, uint8_t option, uint8_t index, bool set) {
                // 0x80 asks about the set form of the option and 0x40 about the get form.
                const aErr err = withoutGil(
                    [&] { return h.module->hasUEI(command, option, index, set ? 0x80 : 0x40); });
                // These four codes mean the option is not offered and give False. Any other error
                // is passed to check.
                if (err == aErrPermission || err == aErrIndexRange || err == aErrInvalidEntity
                    || err == aErrInvalidOption)
                    return false;
                check(err, "has_uei");
                return true;
            },
            py::arg("command"), py::arg("option"), py::arg("index") = 0, py::arg("set") = false,
            "Whether the module offers that entity option (its get form, or with set=True its set form).")
        .def(
            "class_quantity",
            [](ModuleHandle& h, uint8_t entityClass) {
                uint8_t n = 0;
                check(withoutGil([&] { return h.module->classQuantity(entityClass, &n); }), "class_quantity");
                return n;
            },
            py::arg("entity_class"), "How many entities of that class the module has.")
        .def(
            "echo",
            [](ModuleHandle& h, const py::bytes& data) {
                const std::string d = data;
                // Keeps the length within the uint8_t passed to debug.
                if (d.size() > 27)
                    throw py::value_error("at most 27 bytes");
                check(withoutGil([&] {
                          return h.module->debug(reinterpret_cast<const uint8_t*>(d.data()),
                                                 static_cast<uint8_t>(d.size()));
                      }),
                      "echo");
            },
            py::arg("data"), "Sends bytes that the module must return unchanged.")
        .def(
            "enable_packet_log",
            [](ModuleHandle& h, const std::string& path) {
                // Runs with the GIL held, while disable_packet_log releases it.
                check(h.module->enablePacketLog(path.c_str()), "enable_packet_log");
            },
            py::arg("path"), "Records the link's packets; the text file is written when the log is switched off.")
        .def(
            "disable_packet_log",
            [](ModuleHandle& h) { check(withoutGil([&] { return h.module->disablePacketLog(); }), "disable_packet_log"); })
        // Store slots and factory data.
        .def(
            "slot_capacity",
            [](ModuleHandle& h, uint8_t store, uint8_t slot) {
                uint16_t n = 0;
                // Goes straight to the link, addressed with the module's current address from
                // sAddress.
                check(withoutGil([&] { return h.module->getLink()->storeSlotCapacity(sAddress(h), store, slot, &n); }),
                      "slot_capacity");
                return n;
            },
            py::arg("store"), py::arg("slot"))
        .def(
            "slot_size",
            [](ModuleHandle& h, uint8_t store, uint8_t slot) {
                uint16_t n = 0;
                check(withoutGil([&] { return h.module->getLink()->storeSlotSize(sAddress(h), store, slot, &n); }),
                      "slot_size");
                return n;
            },
            py::arg("store"), py::arg("slot"))
        .def(
            "load_slot",
            [](ModuleHandle& h, uint8_t store, uint8_t slot, const py::bytes& data) {
                const std::string d = data;
                check(withoutGil([&] {
                          return h.module->getLink()->loadStoreSlot(
                              sAddress(h), store, slot, reinterpret_cast<const uint8_t*>(d.data()), d.size());
                      }),
                      "load_slot");
            },
            py::arg("store"), py::arg("slot"), py::arg("data"), "Writes the whole slot.")
        .def(
            "unload_slot",
            [](ModuleHandle& h, uint8_t store, uint8_t slot) {
                // Filled inside the GIL-free section and read only after check, once the GIL is
                // back.
                std::vector<uint8_t> buffer;
                size_t read = 0;
                check(withoutGil([&] {
                          uint16_t capacity = 0;
                          Veltrane::Corvantis::Link* link = h.module->getLink();
                          // A capacity error returns early, and check reports it under
                          // 'unload_slot'.
                          if (const aErr err = link->storeSlotCapacity(sAddress(h), store, slot, &capacity))
                              return err;
                          // At least one byte, so buffer.data() is usable when the capacity is 0.
                          buffer.resize(capacity ? capacity : 1);
                          return link->unloadStoreSlot(sAddress(h), store, slot, buffer.data(), buffer.size(), &read);
                      }),
                      "unload_slot");
                // The result is trimmed to the count the link reports as read.
                return py::bytes(reinterpret_cast<const char*>(buffer.data()), read);
            },
            py::arg("store"), py::arg("slot"), "Reads the whole slot.")
        .def(
            "get_factory_data",
            [](ModuleHandle& h, uint8_t block) {
                // A fixed 4096-byte buffer, and the result is trimmed to read.
                std::vector<uint8_t> buffer(4096);
                size_t read = 0;
                check(withoutGil([&] {
                          return h.module->getLink()->getFactoryData(sAddress(h), block, buffer.data(), buffer.size(),
                                                                     &read);
                      }),
                      "get_factory_data");
                return py::bytes(reinterpret_cast<const char*>(buffer.data()), read);
            },
            py::arg("block"), "Reads a factory data block (0-15).")
        .def(
            "set_factory_data",
            [](ModuleHandle& h, uint8_t block, const py::bytes& data) {
                const std::string d = data;
                check(withoutGil([&] {
                          return h.module->getLink()->setFactoryData(
                              sAddress(h), block, reinterpret_cast<const uint8_t*>(d.data()), d.size());
                      }),
                      "set_factory_data");
            },
            py::arg("block"), py::arg("data"), "Writes a factory data block (0-15).");
}

} // namespace corvantis_py
