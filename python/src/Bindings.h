// Shared pieces of the corvantis Python extension: the registration function
// of each part of the binding, the owner object behind a Python Module, and
// the conversion of library error codes into Python exceptions. Used by the
// binding's sources only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/discovery/aDiscovery.h"
#include "common/platform/aErr.h"
#include "device_api/EntityClass.h"
#include "device_api/Module.h"

namespace corvantis_py {

namespace py = pybind11;

// Raised by the binding for a library error; translated into the matching
// subclass of corvantis.Error (see errors.cpp).
struct LibraryError {
    aErr code;
    const char* operation;
};

// Throws LibraryError unless err is aErrNone.
// An IPv4 address in network order as dotted text.
inline std::string ipText(uint32_t address)
{
    char text[16] = "";
    aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
    return text;
}

inline void check(aErr err, const char* operation)
{
    if (err != aErrNone)
        throw LibraryError{err, operation};
}

struct EntityHandle;

// A Python callable a stream delivers its samples to. The library's worker
// calls it through a plain pointer, so the slot lives as long as the module
// that registered it (see ModuleHandle).
struct CallbackSlot {
    py::object callable;
};

// What a Python Module owns: the library's Module, the slots of the stream
// callbacks it registered, and the router module it reaches its module
// through (kept alive while this one uses the router's link). Entity objects
// hold the handle too, so the Module outlives every entity attached to it.
struct ModuleHandle {
    std::unique_ptr<Veltrane::Corvantis::Module> module;
    std::vector<std::unique_ptr<CallbackSlot>> callbacks;
    std::shared_ptr<ModuleHandle> router;
    std::weak_ptr<EntityHandle> system; // the Python Module's system entity, made on first use

    ModuleHandle(uint8_t address, uint8_t model);
    ~ModuleHandle();
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;

    // Disconnects without the GIL (the stream worker may be waiting for it)
    // and then drops the callback slots.
    void disconnect();
};

// What a Python entity object owns: the library's entity object, attached
// to the module of the handle it keeps alive. Subclasses on the Python side
// (System, I2C) keep the derived library class in the same pointer.
struct EntityHandle {
    std::shared_ptr<ModuleHandle> owner;
    std::unique_ptr<Veltrane::Corvantis::EntityClass> entity;
    uint8_t command;
    uint8_t index;
};

struct SystemHandle : EntityHandle {};
struct I2CHandle : EntityHandle {};

// A system entity (class 3) of the module at that index.
std::shared_ptr<SystemHandle> makeSystem(const std::shared_ptr<ModuleHandle>& owner, uint8_t index);

// Runs fn (a call that waits on a module) without the GIL.
template <typename Fn>
aErr withoutGil(Fn&& fn)
{
    py::gil_scoped_release released;
    return fn();
}

// True once the interpreter is shutting down: stream callbacks are skipped.
bool shuttingDown();

void bindErrors(py::module_& m);
void bindLinkSpec(py::module_& m);
void bindModule(py::module_& m);
void bindEntities(py::module_& m);
// Adds the stream methods to the Entity class (streams.cpp).
void bindStreams(py::module_& m, py::class_<EntityHandle, std::shared_ptr<EntityHandle>>& entity);

} // namespace corvantis_py
