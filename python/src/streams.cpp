// Streams for Python: an entity option streamed to a Python callable. The
// library's worker thread calls it with the GIL taken, one Sample per value
// in arrival order; an exception inside the callable goes to
// sys.unraisablehook and the stream goes on. Also the cached value of a
// streamed option with its staleness.
#include <pybind11/stl.h>

#include <string>

#include "Bindings.h"
#include "device_api/Link.h"
#include "device_api/StreamSample.h"

namespace corvantis_py {

namespace {

// One streamed value as a callback receives it.
struct Sample {
    uint32_t value;
    uint64_t timestamp; // microseconds, the module's clock
    uint8_t subindex;
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t index;
};

// A cached stream value and whether it was read before.
struct StreamValue {
    uint32_t value;
    bool stale;
};

// The GIL for the library's worker thread. The thread keeps one Python
// thread state from its first callback to its end instead of making and
// freeing one per sample (PyGILState_Ensure does that when nothing holds
// one, at a cost that would limit the samples a second).
class WorkerGil {
  public:
    void acquire()
    {
        if (saved_)
            PyEval_RestoreThread(saved_);
        else
            ensured_ = PyGILState_Ensure();
    }
    void release() { saved_ = PyEval_SaveThread(); }
    // The worker ends when its stream is stopped, never after the
    // interpreter's exit (see ModuleHandle).
    ~WorkerGil()
    {
        if (saved_ && Py_IsInitialized() && !_Py_IsFinalizing()) {
            PyEval_RestoreThread(saved_);
            PyGILState_Release(ensured_);
        }
    }

  private:
    PyThreadState* saved_ = nullptr;
    PyGILState_STATE ensured_{};
};

thread_local WorkerGil tWorkerGil;

uint8_t sDeliver(CallbackSlot* slot, const aPacket* packet)
{
    Sample s{};
    if (shuttingDown()
        || Veltrane::Corvantis::getStreamSample(packet, &s.timestamp, &s.value, &s.subindex) != aErrNone)
        return 0;
    s.module = packet->address;
    s.command = packet->data[0];
    s.option = packet->data[1] & 0x3F;
    s.index = packet->data[2] & 0x1F;
    tWorkerGil.acquire();
    {
        // A reference of its own: the callable may disconnect its module,
        // which frees the slot.
        py::object callable = slot->callable;
        try {
            callable(s);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(callable);
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(callable.ptr());
        }
    }
    tWorkerGil.release();
    return 0;
}

} // namespace

void bindStreams(py::module_& m, py::class_<EntityHandle, std::shared_ptr<EntityHandle>>& entity)
{
    py::class_<Sample>(m, "Sample", "One streamed value.")
        .def_readonly("value", &Sample::value)
        .def_readonly("timestamp", &Sample::timestamp, "microseconds on the module's clock")
        .def_readonly("subindex", &Sample::subindex)
        .def_readonly("module", &Sample::module, "module address")
        .def_readonly("command", &Sample::command)
        .def_readonly("option", &Sample::option)
        .def_readonly("index", &Sample::index)
        .def("__repr__", [](const Sample& s) {
            return "Sample(value=" + std::to_string(s.value) + ", timestamp=" + std::to_string(s.timestamp)
                + ", module=" + std::to_string(s.module) + ", command=" + std::to_string(s.command)
                + ", option=" + std::to_string(s.option) + ", index=" + std::to_string(s.index)
                + ", subindex=" + std::to_string(s.subindex) + ")";
        });

    py::class_<StreamValue>(m, "StreamValue", "A cached stream value; stale when it was read before.")
        .def_readonly("value", &StreamValue::value)
        .def_readonly("stale", &StreamValue::stale)
        .def("__iter__", [](const StreamValue& v) { return py::iter(py::make_tuple(v.value, v.stale)); })
        .def("__repr__", [](const StreamValue& v) {
            return "StreamValue(value=" + std::to_string(v.value) + ", stale=" + (v.stale ? "True" : "False") + ")";
        });

    entity
        .def(
            "stream",
            [](EntityHandle& e, uint8_t option, py::function callback) {
                auto slot = std::make_unique<CallbackSlot>();
                slot->callable = std::move(callback);
                CallbackSlot* raw = slot.get();
                e.owner->callbacks.push_back(std::move(slot));
                check(withoutGil([&] {
                          return e.entity->registerOptionCallback(
                              option, true, [raw](const aPacket* p, void*) { return sDeliver(raw, p); }, nullptr);
                      }),
                      "stream");
            },
            py::arg("option"), py::arg("callback"),
            "Streams the option: callback(sample) runs on the library's worker for every value the module pushes.")
        .def(
            "stop_stream",
            [](EntityHandle& e, uint8_t option) {
                check(withoutGil([&] { return e.entity->registerOptionCallback(option, false, nullptr, nullptr); }),
                      "stop_stream");
            },
            py::arg("option"))
        .def(
            "set_stream_enabled",
            [](EntityHandle& e, bool enable) {
                check(withoutGil([&] { return e.entity->setStreamEnabled(enable); }), "set_stream_enabled");
            },
            py::arg("enable"), "Streams every option of the entity into the cache the getters read (no callback).")
        .def(
            "stream_value",
            [](EntityHandle& e, uint8_t option, uint8_t subindex) {
                uint32_t value = 0;
                const aErr err = e.owner->module->getLink()->getStreamValue(
                    e.owner->module->getModuleAddress(), e.command, option, e.index, subindex, &value);
                if (err != aErrStreamStale)
                    check(err, "stream_value");
                return StreamValue{value, err == aErrStreamStale};
            },
            py::arg("option"), py::arg("subindex") = 0,
            "The cached value of a streamed option, with its staleness; NotFoundError when it is not streamed.");
}

} // namespace corvantis_py
