// The _corvantis extension module: the device library's public operations
// for Python. The corvantis package (corvantis/__init__.py) re-exports it.
#include "Bindings.h"

PYBIND11_MODULE(_corvantis, m)
{
    m.doc() = "The Corvantis device library for Python.";
    corvantis_py::bindErrors(m);
    corvantis_py::bindLinkSpec(m);
    corvantis_py::bindModule(m);
    corvantis_py::bindEntities(m);
}
