// LinkSpec, LinkType and discovery for Python: what identifies a module and
// how to reach it, made by hand or found on USB, on the network or among the
// modules served by sharing servers.
#include <arpa/inet.h>

#include <pybind11/stl.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bindings.h"
#include "common/discovery/aDiscovery.h"
#include "common/link/aDefs.h"

namespace corvantis_py {

namespace {

// Parses dotted-quad IPv4 text. a.s_addr keeps inet_pton's network byte order, which is the form
// stored in linkSpec and in the sharing settings. Text that is not IPv4, such as a host name or an
// IPv6 address, raises ValueError.
uint32_t ipValue(const std::string& text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw py::value_error("not an IPv4 address: '" + text + "'");
    return a.s_addr;
}

// TCPIP and every sharing-server type keep their address in the t.ip member of the spec.
bool usesIP(uint32_t type) { return type == TCPIP || isAWEAVE(type); }

std::string repr(const linkSpec& s)
{
    // Fixed-size buffer: snprintf truncates anything longer, and %.100s caps the serial port name
    // at 100 characters.
    char text[160];
    // The enum's Python str gives the type name, for example 'LinkType.USB'.
    const std::string typeName = py::str(py::cast(s.type)).cast<std::string>();
    if (usesIP(s.type))
        std::snprintf(text, sizeof text, "LinkSpec(%s, serial=0x%08X, model=%u, module=%u, %s:%u)", typeName.c_str(),
                      s.serialNumber, s.model, s.module, ipText(s.t.ip.ipAddress).c_str(), s.t.ip.ipPort);
    else if (s.type == SERIAL)
        std::snprintf(text, sizeof text, "LinkSpec(%s, serial=0x%08X, model=%u, module=%u, %.100s at %u baud)",
                      typeName.c_str(), s.serialNumber, s.model, s.module, s.t.serial.portName, s.t.serial.baudRate);
    else
        std::snprintf(text, sizeof text, "LinkSpec(%s, serial=0x%08X, model=%u, module=%u)", typeName.c_str(),
                      s.serialNumber, s.model, s.module);
    return text;
}

// Discovery callback: copies each spec it is given into the vector passed as reference, marks it
// taken and returns true.
bool sCollect(const linkSpec* spec, bool* taken, void* reference)
{
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *taken = true;
    return true;
}

} // namespace

void bindLinkSpec(py::module_& m)
{
    // export_values also places USB, TCPIP and the other members directly on the module.
    py::enum_<linkType>(m, "LinkType", "Transport of a link.")
        .value("INVALID", INVALID)
        .value("USB", USB)
        .value("TCPIP", TCPIP)
        .value("SERIAL", SERIAL)
        .value("AWEAVE", AWEAVE, "client of a sharing server")
        .value("AWEAVE_USB", AWEAVE_USB, "a module a sharing server reaches over USB")
        .value("AWEAVE_TCPIP", AWEAVE_TCPIP, "a module a sharing server reaches over TCP/IP")
        .value("AWEAVE_SERIAL", AWEAVE_SERIAL, "a module a sharing server reaches over a serial line")
        .export_values();

    py::class_<linkSpec>(m, "LinkSpec", "Which module to reach and over which transport.")
        .def(py::init([](linkType type, uint32_t serial, const std::string& ipAddress, uint32_t port, uint32_t module,
                         uint32_t router, uint32_t routerSerial, uint32_t model, const std::string& portName,
                         uint32_t baudRate) {
                 // Zero-initialised, so every byte the code below does not set is 0. __eq__
                 // compares raw bytes, so this matters for equality.
                 linkSpec s{};
                 s.type = type;
                 s.serialNumber = serial;
                 s.module = module;
                 s.router = router;
                 s.routerSerialNumber = routerSerial;
                 s.model = model;
                 // Only the union member that belongs to the type is filled; the other transport
                 // arguments are ignored.
                 if (type == SERIAL) {
                     // The name must be shorter than the array, so that the terminator fits as
                     // well.
                     if (portName.size() >= sizeof s.t.serial.portName)
                         throw py::value_error("port_name is longer than 99 characters");
                     // Copies size()+1 bytes, which includes the terminating NUL.
                     std::memcpy(s.t.serial.portName, portName.c_str(), portName.size() + 1);
                     s.t.serial.baudRate = baudRate;
                 } else if (usesIP(type)) {
                     // Checked because port arrives as uint32_t.
                     if (port > 65535)
                         throw py::value_error("port above 65535");
                     s.t.ip.ipAddress = ipValue(ipAddress);
                     s.t.ip.ipPort = port;
                 } else if (type == USB) {
                     // A USB spec takes its USB id from the serial number.
                     s.t.usb.usbId = serial;
                 }
                 return s;
             }),
             py::arg("type"), py::arg("serial") = 0, py::arg("ip_address") = "127.0.0.1", py::arg("port") = 0,
             py::arg("module") = 0, py::arg("router") = 0, py::arg("router_serial") = 0, py::arg("model") = 0,
             py::arg("port_name") = "", py::arg("baud_rate") = 0)
        .def_readwrite("type", &linkSpec::type)
        .def_readwrite("serial", &linkSpec::serialNumber)
        .def_readwrite("module", &linkSpec::module, "module address")
        .def_readwrite("router", &linkSpec::router, "address of the router module (own address when direct)")
        .def_readwrite("router_serial", &linkSpec::routerSerialNumber)
        .def_readwrite("model", &linkSpec::model)
        .def_property_readonly("model_name", [](const linkSpec& s) { return aDefs_GetModelName(s.model); })
        .def_property(
            "ip_address",
            [](const linkSpec& s) -> py::object {
                // Returns None for non-IP types. The setter below writes t.ip whatever the type
                // is.
                return usesIP(s.type) ? py::object(py::str(ipText(s.t.ip.ipAddress))) : py::none();
            },
            [](linkSpec& s, const std::string& text) { s.t.ip.ipAddress = ipValue(text); },
            "IPv4 address (TCP/IP and sharing-server types), None otherwise")
        .def_property(
            "port", [](const linkSpec& s) -> py::object { return usesIP(s.type) ? py::object(py::int_(s.t.ip.ipPort)) : py::object(py::none()); },
            [](linkSpec& s, uint16_t port) { s.t.ip.ipPort = port; }, "TCP port (TCP/IP and sharing-server types)")
        .def_property_readonly("port_name",
                               [](const linkSpec& s) -> py::object {
                                   // Read-only; a serial port name can be set only through the
                                   // constructor.
                                   return s.type == SERIAL ? py::object(py::str(s.t.serial.portName)) : py::none();
                               })
        .def_property_readonly("baud_rate",
                               [](const linkSpec& s) -> py::object {
                                   return s.type == SERIAL ? py::object(py::int_(s.t.serial.baudRate)) : py::none();
                               })
        .def("__repr__", &repr)
        .def("__eq__", [](const linkSpec& a, const linkSpec& b) { return std::memcmp(&a, &b, sizeof a) == 0; })
        .def("__copy__", [](const linkSpec& s) { return s; })
        .def("__deepcopy__", [](const linkSpec& s, py::dict) { return s; });

    m.def(
        "discover",
        [](linkType type, const std::string& interface) {
            // The interface is parsed while the GIL is held, so a bad address raises before any
            // discovery starts.
            const uint32_t address = ipValue(interface);
            std::vector<linkSpec> found;
            {
                // The GIL is released only for the enumeration. sCollect fills found in the
                // meantime and touches no Python object.
                py::gil_scoped_release released;
                aDiscovery_EnumerateModules(type, sCollect, &found, address);
            }
            // pybind11's stl.h turns the vector into a list of LinkSpec copies.
            return found;
        },
        py::arg("type") = USB, py::arg("interface") = "127.0.0.1",
        "The modules of that transport reachable now. TCPIP asks the network (about 2 s); the sharing-server "
        "types find served modules: on this machine for the interface 127.0.0.1, else by beacon on that "
        "interface's network.");
    m.def("model_name", &aDefs_GetModelName, py::arg("model"), "The name of a model number ('Unknown' if none).");
}

} // namespace corvantis_py
