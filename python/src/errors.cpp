// Library error codes as Python exceptions: every code raises the class
// corvantis._errors picks for it (corvantis.Error or one of its subclasses)
// with the code, the code's name, the library's text and the operation that
// failed. Also offers the name and text lookups to Python.
#include "Bindings.h"

namespace corvantis_py {

void bindErrors(py::module_& m)
{
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised)
                std::rethrow_exception(raised);
        } catch (const LibraryError& e) {
            py::object make = py::module_::import("corvantis._errors").attr("_from_code");
            py::object error = make(static_cast<uint32_t>(e.code), aError_GetErrorText(e.code),
                                    aError_GetErrorDescription(e.code), e.operation);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });
    m.def(
        "error_name", [](uint32_t code) { return aError_GetErrorText(static_cast<aErr>(code)); }, py::arg("code"),
        "The library's name of an error code, for example 'aErrTimeout'.");
    m.def(
        "error_text", [](uint32_t code) { return aError_GetErrorDescription(static_cast<aErr>(code)); },
        py::arg("code"), "The library's description of an error code, for example 'Timeout occurred'.");
}

} // namespace corvantis_py
