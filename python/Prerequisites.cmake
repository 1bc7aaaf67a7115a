# Whether the corvantis Python package can be built: Debian's interpreter
# with its headers (python3-dev) and pybind11 (pybind11-dev). Included by the
# top CMakeLists.txt before tools/, so that the Debian package knows whether
# it ships the Python package; sets CORVANTIS_PYTHON.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the package is built for")
set(CORVANTIS_PYTHON OFF)
if(UPDATER_SANITIZE)
  # An instrumented extension cannot be loaded into the plain interpreter.
  message(STATUS "corvantis Python package: skipped in a sanitizer build")
  return()
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
if(Python3_FOUND)
  find_package(pybind11 CONFIG QUIET)
endif()
if(Python3_FOUND AND pybind11_FOUND)
  set(CORVANTIS_PYTHON ON)
else()
  message(STATUS "corvantis Python package: skipped (needs python3-dev and pybind11-dev, tools/install-deps)")
endif()
