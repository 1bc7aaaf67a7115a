// The entity classes for Python: a generic Entity for any command and index
// with typed getters and setters (8, 16 and 32 bits, signed and unsigned,
// plain or sub-indexed, byte blocks and calls), the System entity and the I2C
// entity. Every call that waits on the module releases the GIL. A value the
// module streams is answered from the stream cache, fresh or stale alike
// (Entity.stream_value tells which).
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "Bindings.h"
#include "common/link/aVersion.h"
#include "device_api/I2CClass.h"
#include "device_api/SystemClass.h"

namespace corvantis_py {

using Veltrane::Corvantis::EntityClass;
using Veltrane::Corvantis::I2CClass;
using Veltrane::Corvantis::SystemClass;

namespace {

using EntityPtr = std::shared_ptr<EntityHandle>;

// A stale stream value is a value, not a failure.
void sCheckGet(aErr err, const char* operation)
{
    // Any other code, success included, goes to check with the operation name. For aErrStreamStale
    // the caller goes on to return whatever the getter wrote into its output.
    if (err != aErrStreamStale)
        check(err, operation);
}

// Reads one value of Raw's width: 1 byte picks getUEI8, 2 bytes getUEI16, any other width
// getUEI32. A present subindex picks the sub-indexed overload, and an empty one the plain
// overload. The signed Python getters call this with the unsigned type of the same width and cast
// the result.
template <typename Raw>
Raw sGet(EntityHandle& e, uint8_t option, std::optional<uint8_t> subindex, const char* operation)
{
    // Starts at zero, so the caller gets 0 for any byte the getter does not write.
    Raw value{};
    // The raw pointer is taken while the GIL is still held, so the GIL-free lambda below touches
    // no Python object.
    EntityClass* c = e.entity.get();
    // The module call runs with the GIL released, so other Python threads keep running while this
    // one waits on the module.
    const aErr err = withoutGil([&] {
        // Only the branch that matches sizeof(Raw) is instantiated. For example, sGet<uint16_t>
        // compiles only the two getUEI16 calls.
        if constexpr (sizeof(Raw) == 1)
            return subindex ? c->getUEI8(option, *subindex, &value) : c->getUEI8(option, &value);
        else if constexpr (sizeof(Raw) == 2)
            return subindex ? c->getUEI16(option, *subindex, &value) : c->getUEI16(option, &value);
        else
            return subindex ? c->getUEI32(option, *subindex, &value) : c->getUEI32(option, &value);
    });
    // The error is checked after withoutGil has returned, so any Python error is raised with the
    // GIL held again.
    sCheckGet(err, operation);
    return value;
}

// Write counterpart of sGet: the width of Raw and the presence of subindex choose among the six
// setUEI overloads in the same way. Signed setters pass the bit pattern already cast to the
// unsigned type.
template <typename Raw>
void sSet(EntityHandle& e, uint8_t option, Raw value, std::optional<uint8_t> subindex, const char* operation)
{
    // Taken before the GIL is released, as in sGet.
    EntityClass* c = e.entity.get();
    check(withoutGil([&] {
              if constexpr (sizeof(Raw) == 1)
                  return subindex ? c->setUEI8(option, *subindex, value) : c->setUEI8(option, value);
              else if constexpr (sizeof(Raw) == 2)
                  return subindex ? c->setUEI16(option, *subindex, value) : c->setUEI16(option, value);
              else
                  return subindex ? c->setUEI32(option, *subindex, value) : c->setUEI32(option, value);
          }),
          operation);
}

// Reads a byte block of at most capacity bytes and returns only the bytes the module reported as
// received.
py::bytes sGetBytes(EntityHandle& e, uint8_t option, uint64_t capacity, const char* operation)
{
    // A zero capacity is refused before any buffer is made or any call goes to the module.
    if (capacity == 0)
        throw py::value_error("capacity must be at least 1");
    // The buffer is sized from capacity alone, so a large capacity costs that much memory even for
    // a short reply.
    std::vector<uint8_t> buffer(capacity);
    uint64_t received = 0;
    check(withoutGil([&] { return e.entity->getUEIBytes(option, buffer.data(), buffer.size(), &received); }),
          operation);
    // The result is trimmed to received. For example, capacity 4096 and received 10 give a 10-byte
    // bytes object.
    return py::bytes(reinterpret_cast<const char*>(buffer.data()), received);
}

// Writes a whole byte block from a Python bytes object in one call.
void sSetBytes(EntityHandle& e, uint8_t option, const py::bytes& data, const char* operation)
{
    // The bytes are copied into a std::string while the GIL is held, so the GIL-free section below
    // reads only C++ memory.
    const std::string d = data;
    check(withoutGil([&] {
              return e.entity->setUEIBytes(option, reinterpret_cast<const uint8_t*>(d.data()), d.size());
          }),
          operation);
}

// Builds the handle for a typed entity class. The command comes from Class::ENTITY_CLASS rather
// than from the caller, and the library object is initialised on the owner's Module before it is
// stored.
template <typename Handle, typename Class>
std::shared_ptr<Handle> sMake(const std::shared_ptr<ModuleHandle>& owner, uint8_t index)
{
    auto h = std::make_shared<Handle>();
    auto c = std::make_unique<Class>();
    c->init(owner->module.get(), index);
    // The handle keeps a shared reference to its ModuleHandle, so the Module the entity was
    // initialised on outlives the entity.
    h->owner = owner;
    h->entity = std::move(c);
    h->command = Class::ENTITY_CLASS;
    h->index = index;
    return h;
}

// The static_cast holds because SystemHandle objects are made through makeSystem, which stores a
// SystemClass.
SystemClass* sSys(SystemHandle& h) { return static_cast<SystemClass*>(h.entity.get()); }
// The same holds for I2CHandle, whose binding constructs through sMake<I2CHandle, I2CClass>.
I2CClass* sI2C(I2CHandle& h) { return static_cast<I2CClass*>(h.entity.get()); }

// System getters and setters by value type.
template <typename Raw>
auto sSysGet(aErr (SystemClass::*method)(Raw*), const char* operation)
{
    // The returned lambda captures the member pointer and the operation name. pybind11 derives the
    // Python signature (System) -> Raw from the lambda.
    return [method, operation](SystemHandle& h) {
        Raw value{};
        sCheckGet(withoutGil([&] { return (sSys(h)->*method)(&value); }), operation);
        return value;
    };
}

template <typename Raw>
auto sSysSet(aErr (SystemClass::*method)(Raw), const char* operation)
{
    // The Python argument is converted to Raw by pybind11, so values outside Raw's range are
    // refused before the call.
    return [method, operation](SystemHandle& h, Raw value) {
        check(withoutGil([&] { return (sSys(h)->*method)(value); }), operation);
    };
}

// For methods that take no value and return only an error code, such as reset and save.
auto sSysCall(aErr (SystemClass::*method)(), const char* operation)
{
    return [method, operation](SystemHandle& h) { check(withoutGil([&] { return (sSys(h)->*method)(); }), operation); };
}

} // namespace

// Shared by the System constructor and by Module.system.
std::shared_ptr<SystemHandle> makeSystem(const std::shared_ptr<ModuleHandle>& owner, uint8_t index)
{
    return sMake<SystemHandle, SystemClass>(owner, index);
}

void bindEntities(py::module_& m)
{
    // Shared default of None, which arrives as an empty std::optional and so selects the plain,
    // non-sub-indexed overload.
    const auto sub = py::arg("subindex") = py::none();
    // shared_ptr is the holder, so the Python Entity, System and I2C objects share ownership with
    // C++ holders such as Module.system's cache.
    py::class_<EntityHandle, EntityPtr> entity(m, "Entity",
                                               "Any entity of a module: an entity class (command) and an index.");
    entity
        .def(py::init([](const std::shared_ptr<ModuleHandle>& module, uint8_t command, uint8_t index) {
                 auto h = std::make_shared<EntityHandle>();
                 // The plain EntityClass takes its command from the caller, unlike the typed
                 // entities that sMake builds.
                 h->entity = std::make_unique<EntityClass>();
                 h->entity->init(module->module.get(), command, index);
                 // Keeps the module alive for as long as the entity exists.
                 h->owner = module;
                 h->command = command;
                 h->index = index;
                 return h;
             }),
             py::arg("module"), py::arg("command"), py::arg("index") = 0)
        .def_readonly("command", &EntityHandle::command)
        .def_readonly("index", &EntityHandle::index)
        .def_property_readonly("module", [](const EntityHandle& e) { return e.owner; })
        .def(
            "get_u8", [](EntityHandle& e, uint8_t o, std::optional<uint8_t> s) { return sGet<uint8_t>(e, o, s, "get_u8"); },
            py::arg("option"), sub)
        .def(
            "get_i8",
            [](EntityHandle& e, uint8_t o, std::optional<uint8_t> s) {
                // Reinterprets the bits of the unsigned byte. For example, a raw 0xFF reads as -1.
                return static_cast<int8_t>(sGet<uint8_t>(e, o, s, "get_i8"));
            },
            py::arg("option"), sub)
        .def(
            "get_u16",
            [](EntityHandle& e, uint8_t o, std::optional<uint8_t> s) { return sGet<uint16_t>(e, o, s, "get_u16"); },
            py::arg("option"), sub)
        .def(
            "get_i16",
            [](EntityHandle& e, uint8_t o, std::optional<uint8_t> s) {
                // As for get_i8. For example, a raw 0xFFFE reads as -2.
                return static_cast<int16_t>(sGet<uint16_t>(e, o, s, "get_i16"));
            },
            py::arg("option"), sub)
        .def(
            "get_u32",
            [](EntityHandle& e, uint8_t o, std::optional<uint8_t> s) { return sGet<uint32_t>(e, o, s, "get_u32"); },
            py::arg("option"), sub)
        .def(
            "get_i32",
            [](EntityHandle& e, uint8_t o, std::optional<uint8_t> s) {
                // As for get_i8. For example, a raw 0x80000000 reads as -2147483648.
                return static_cast<int32_t>(sGet<uint32_t>(e, o, s, "get_i32"));
            },
            py::arg("option"), sub)
        .def(
            "set_u8",
            [](EntityHandle& e, uint8_t o, uint8_t v, std::optional<uint8_t> s) { sSet<uint8_t>(e, o, v, s, "set_u8"); },
            py::arg("option"), py::arg("value"), sub)
        .def(
            "set_i8",
            [](EntityHandle& e, uint8_t o, int8_t v, std::optional<uint8_t> s) {
                // pybind11 accepts only -128 to 127 for v. The cast sends the two's-complement
                // bits, so -1 is sent as 0xFF.
                sSet<uint8_t>(e, o, static_cast<uint8_t>(v), s, "set_i8");
            },
            py::arg("option"), py::arg("value"), sub)
        .def(
            "set_u16",
            [](EntityHandle& e, uint8_t o, uint16_t v, std::optional<uint8_t> s) {
                sSet<uint16_t>(e, o, v, s, "set_u16");
            },
            py::arg("option"), py::arg("value"), sub)
        .def(
            "set_i16",
            [](EntityHandle& e, uint8_t o, int16_t v, std::optional<uint8_t> s) {
                // For example, -2 is sent as 0xFFFE.
                sSet<uint16_t>(e, o, static_cast<uint16_t>(v), s, "set_i16");
            },
            py::arg("option"), py::arg("value"), sub)
        .def(
            "set_u32",
            [](EntityHandle& e, uint8_t o, uint32_t v, std::optional<uint8_t> s) {
                sSet<uint32_t>(e, o, v, s, "set_u32");
            },
            py::arg("option"), py::arg("value"), sub)
        .def(
            "set_i32",
            [](EntityHandle& e, uint8_t o, int32_t v, std::optional<uint8_t> s) {
                // For example, -1 is sent as 0xFFFFFFFF.
                sSet<uint32_t>(e, o, static_cast<uint32_t>(v), s, "set_i32");
            },
            py::arg("option"), py::arg("value"), sub)
        .def(
            "call",
            [](EntityHandle& e, uint8_t o) { check(withoutGil([&] { return e.entity->callUEI(o); }), "call"); },
            py::arg("option"), "Calls an option that takes no value.")
        .def(
            "get_bytes",
            [](EntityHandle& e, uint8_t o, uint64_t capacity) { return sGetBytes(e, o, capacity, "get_bytes"); },
            py::arg("option"), py::arg("capacity") = 4096,
            "Reads a byte block; corvantis.Error (aErrMemory) when it is longer than capacity.")
        .def(
            "set_bytes", [](EntityHandle& e, uint8_t o, const py::bytes& d) { sSetBytes(e, o, d, "set_bytes"); },
            py::arg("option"), py::arg("data"))
        .def("__repr__", [](const EntityHandle& e) {
            // The command and index are printed as numbers, for example Entity(command=3,
            // index=0).
            return "Entity(command=" + std::to_string(e.command) + ", index=" + std::to_string(e.index) + ")";
        });

    // Registered as a subclass of Entity, so every generic getter and setter also works on a
    // System object.
    py::class_<SystemHandle, EntityHandle, std::shared_ptr<SystemHandle>>(m, "System",
                                                                          "A module's system entity (class 3).")
        .def(py::init(&makeSystem), py::arg("module"), py::arg("index") = 0)
        .def("get_serial", sSysGet(&SystemClass::getSerialNumber, "get_serial"), "The module's serial number.")
        .def("get_model", sSysGet(&SystemClass::getModel, "get_model"))
        .def(
            "get_version",
            [](SystemHandle& h) {
                // The packed version number is read like the other system getters, so a stale
                // stream value is accepted here too.
                uint32_t v = 0;
                sCheckGet(withoutGil([&] { return sSys(h)->getVersion(&v); }), "get_version");
                // Starts as an empty string, so the buffer is always terminated before
                // aVersion_ParseString writes into it.
                char text[32] = "";
                aVersion_ParseString(v, text, sizeof text);
                return std::string(text);
            },
            "The firmware version as text, for example '2.15.3'.")
        .def("get_version_number", sSysGet(&SystemClass::getVersion, "get_version_number"),
             "The firmware version as the module packs it.")
        .def("get_build", sSysGet(&SystemClass::getBuild, "get_build"))
        .def(
            "get_name",
            [](SystemHandle& h) {
                // The name is read into a fixed 256-byte buffer, and length tells how many of
                // those bytes are the name.
                std::vector<uint8_t> buffer(256);
                uint64_t length = 0;
                check(withoutGil([&] { return sSys(h)->getName(buffer.data(), buffer.size(), &length); }),
                      "get_name");
                // Invalid UTF-8 becomes U+FFFD instead of raising, so a garbled name still returns
                // a str.
                return py::str(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(buffer.data()),
                                                    static_cast<Py_ssize_t>(length), "replace"));
            },
            "The module's name.")
        .def(
            "set_name",
            [](SystemHandle& h, const std::string& name) {
                check(withoutGil([&] {
                          // pybind11 passes the Python str as UTF-8. Its bytes are sent without a
                          // terminator, and name.size() gives their count.
                          return sSys(h)->setName(reinterpret_cast<const uint8_t*>(name.data()), name.size());
                      }),
                      "set_name");
            },
            py::arg("name"))
        .def("reset", sSysCall(&SystemClass::reset, "reset"), "Restarts the module.")
        .def("save", sSysCall(&SystemClass::save, "save"), "Saves the module's settings.")
        .def("get_module_address", sSysGet(&SystemClass::getModule, "get_module_address"))
        .def("get_router", sSysGet(&SystemClass::getRouter, "get_router"))
        .def("set_router", sSysSet(&SystemClass::setRouter, "set_router"), py::arg("address"))
        .def("get_led", sSysGet(&SystemClass::getLED, "get_led"))
        .def("set_led", sSysSet(&SystemClass::setLED, "set_led"), py::arg("state"))
        .def("get_hb_interval", sSysGet(&SystemClass::getHBInterval, "get_hb_interval"))
        .def("set_hb_interval", sSysSet(&SystemClass::setHBInterval, "set_hb_interval"), py::arg("interval"))
        .def("get_boot_slot", sSysGet(&SystemClass::getBootSlot, "get_boot_slot"))
        .def("set_boot_slot", sSysSet(&SystemClass::setBootSlot, "set_boot_slot"), py::arg("slot"))
        .def("get_input_voltage", sSysGet(&SystemClass::getInputVoltage, "get_input_voltage"), "in microvolts")
        .def("get_input_current", sSysGet(&SystemClass::getInputCurrent, "get_input_current"), "in microamps")
        .def("get_uptime", sSysGet(&SystemClass::getUptime, "get_uptime"))
        .def("get_temperature", sSysGet(&SystemClass::getTemperature, "get_temperature"), "in micro-degrees C")
        .def("get_hardware_version", sSysGet(&SystemClass::getHardwareVersion, "get_hardware_version"))
        .def("get_errors", sSysGet(&SystemClass::getErrors, "get_errors"))
        .def("route_to_me", sSysSet(&SystemClass::routeToMe, "route_to_me"), py::arg("enable"))
        .def("__repr__", [](const SystemHandle& h) { return "System(index=" + std::to_string(h.index) + ")"; });

    // Subclass of Entity, so I2C objects also carry the generic getters and setters.
    py::class_<I2CHandle, EntityHandle, std::shared_ptr<I2CHandle>>(m, "I2C", "An I2C bus master entity (class 8).")
        .def(py::init(&sMake<I2CHandle, I2CClass>), py::arg("module"), py::arg("index") = 0)
        .def(
            "read",
            [](I2CHandle& h, uint8_t address, uint8_t length) {
                // Allocated with at least one byte, so buffer.data() is a real pointer even when
                // length is 0.
                std::vector<uint8_t> buffer(length ? length : 1);
                check(withoutGil([&] { return sI2C(h)->read(address, length, buffer.data()); }), "i2c read");
                // Exactly length bytes are returned; there is no received count.
                return py::bytes(reinterpret_cast<const char*>(buffer.data()), length);
            },
            py::arg("address"), py::arg("length"), "Reads up to 23 bytes from an 8-bit I2C address.")
        .def(
            "write",
            [](I2CHandle& h, uint8_t address, const py::bytes& data) {
                const std::string d = data;
                // Keeps the size within uint8_t, so the cast below cannot wrap. For example, 256
                // bytes would otherwise be sent as a length of 0.
                if (d.size() > 255)
                    throw py::value_error("at most 23 bytes");
                check(withoutGil([&] {
                          return sI2C(h)->write(address, static_cast<uint8_t>(d.size()),
                                                reinterpret_cast<const uint8_t*>(d.data()));
                      }),
                      "i2c write");
            },
            py::arg("address"), py::arg("data"), "Writes up to 23 bytes to an 8-bit I2C address.")
        .def(
            "set_pullup",
            [](I2CHandle& h, bool on) { check(withoutGil([&] { return sI2C(h)->setPullup(on); }), "set_pullup"); },
            py::arg("on"))
        .def_property(
            "speed",
            [](I2CHandle& h) {
                // Unlike the other I2C calls, the speed getter and setter run with the GIL held.
                uint8_t code = 0;
                check(sI2C(h)->getSpeed(&code), "speed");
                return code;
            },
            [](I2CHandle& h, uint8_t code) { check(sI2C(h)->setSpeed(code), "speed"); }, "bus speed code, 0 to 3");

    // Runs after System and I2C are registered. It gets the Entity class binding so that further
    // methods can be attached to it.
    bindStreams(m, entity);
}

} // namespace corvantis_py
