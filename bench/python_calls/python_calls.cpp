// python_calls: the corvantis Python package against the C++ device library
// on the same simulated module (in this process, TCP loopback, sharing off).
//  1. Round trips: the system serial-number get from Python
//     (module.system.get_serial()) against SystemClass::getSerialNumber from
//     C++, in many short alternating rounds of the same length (so that the
//     load of a shared machine falls on both alike); the median time per call
//     of each and the median of the per-round ratios (goal: Python at most
//     1.2 times C++).
//  2. Stream samples to a Python callback that counts them: a burst as fast
//     as the connection takes it (samples per second, and those lost), then
//     paced runs at 20,000 and 40,000 samples per second for two seconds
//     each, against the same paced runs to a C++ callback on the same module
//     (the baseline: samples lost there are lost to the machine's load, not
//     to Python). At 20,000 samples/s every sample must reach the Python
//     callback (exit status 1 otherwise).
//
//   python_calls [calls per round, default 500] [rounds, default 21]
#include <arpa/inet.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "device_api/Module.h"
#include "device_api/SystemClass.h"
#include "sim/Simulator.h"

namespace py = pybind11;
using namespace Veltrane::Corvantis;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x00C0FFEE;
constexpr uint8_t kSystem = 3, kUptime = 22;

const char* kPythonSide = R"(
import time
import corvantis

def connect(port):
    m = corvantis.Module()
    m.sharing.enabled = False
    m.connect_spec(corvantis.LinkSpec(corvantis.TCPIP, serial=0x00C0FFEE, port=port))
    return m

def round_trips(port, calls):
    with connect(port) as m:
        system = m.system
        system.get_serial()
        start = time.perf_counter()
        for _ in range(calls):
            system.get_serial()
        return (time.perf_counter() - start) / calls

received = [0]

def on_sample(sample):
    received[0] += 1

def start_stream(port):
    global streaming
    streaming = connect(port)
    streaming.system.stream(22, on_sample)

def stop_stream():
    streaming.disconnect()
)";

double sSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double sMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void sConnect(Module& module, uint16_t port)
{
    aWeaveConfig config;
    config.enabled = false;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    if (module.connectFromSpec(spec) != aErrNone) {
        std::fprintf(stderr, "python_calls: C++ cannot connect\n");
        std::exit(1);
    }
}

double sCppRoundTrips(uint16_t port, int calls)
{
    Module module(2, 0);
    sConnect(module, port);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    system.getSerialNumber(&serial);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        if (system.getSerialNumber(&serial) != aErrNone || serial != kSerial) {
            std::fprintf(stderr, "python_calls: C++ get failed\n");
            std::exit(1);
        }
    const double perCall = sSince(start) / calls;
    module.disconnect();
    return perCall;
}

// The samples a callback counted: the Python one (its count lives in the
// Python side's namespace) or the C++ baseline.
std::atomic<uint64_t> sCppReceived{0};

uint8_t sCppCount(const aPacket*, void*)
{
    sCppReceived.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

struct Counter {
    py::dict* side = nullptr; // null: the C++ callback

    uint64_t get() const
    {
        if (!side)
            return sCppReceived.load();
        py::gil_scoped_acquire gil;
        return (*side)["received"].cast<py::list>()[0].cast<uint64_t>();
    }
    void reset() const
    {
        if (!side) {
            sCppReceived = 0;
            return;
        }
        py::gil_scoped_acquire gil;
        (*side)["received"].cast<py::list>()[0] = 0;
    }
};

// Waits until the count reaches target or stops moving for 500 ms; returns
// the seconds from start to the last change seen.
double sSettle(const Counter& counter, uint64_t target, Clock::time_point start)
{
    uint64_t last = counter.get();
    auto moved = Clock::now();
    while (last < target && sSince(moved) < 0.5) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const uint64_t now = counter.get();
        if (now != last) {
            last = now;
            moved = Clock::now();
        }
    }
    return std::chrono::duration<double>(moved - start).count();
}

// Pushes perSecond samples a second for the given time, in batches every
// half millisecond; returns how many did not reach the callback.
uint64_t sPaced(modsim::Simulator& sim, const Counter& counter, unsigned perSecond, double seconds)
{
    counter.reset();
    const size_t total = static_cast<size_t>(perSecond * seconds);
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < total) {
        const size_t due = std::min(total, static_cast<size_t>(sSince(start) * perSecond));
        if (due > sent)
            sent += sim.pushSamples(kSystem, kUptime, 0, due - sent, static_cast<uint32_t>(sent));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sSettle(counter, total, Clock::now());
    return total - std::min<uint64_t>(total, counter.get());
}

} // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 500;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;

    modsim::SimOptions options;
    options.module.address = kAddress;
    options.module.serial = kSerial;
    modsim::Simulator sim(options);
    sim.log().setMemory(false);
    sim.start();

    py::scoped_interpreter interpreter;
    py::module_::import("sys").attr("path").attr("insert")(0, CORVANTIS_PYTHON_PATH);
    py::dict side;
    side["__builtins__"] = py::module_::import("builtins");
    py::exec(kPythonSide, side);

    // 1. Round trips, C++ and Python in alternating rounds.
    std::vector<double> cpp, python, ratios;
    for (int r = 0; r < rounds; ++r) {
        {
            py::gil_scoped_release released;
            cpp.push_back(sCppRoundTrips(sim.port(), calls));
        }
        python.push_back(side["round_trips"](sim.port(), calls).cast<double>());
        ratios.push_back(python.back() / cpp.back());
    }
    const double cppCall = sMedian(cpp), pythonCall = sMedian(python);
    std::printf("system get (serial number), medians of %d alternating rounds of %d calls: Python %.1f us, C++ "
                "%.1f us (baseline); ratio %.2f (goal <= 1.20)\n",
                rounds, calls, pythonCall * 1e6, cppCall * 1e6, sMedian(ratios));

    // 2. Stream samples to a Python callback, and (paced) to a C++ callback
    //    on the same module in the same run as the baseline.
    bool allArrived = true;
    const Counter pythonCount{&side}, cppCount{};
    side["start_stream"](sim.port());
    {
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        constexpr size_t kBurst = 100000;
        pythonCount.reset();
        const auto start = Clock::now();
        const size_t pushed = sim.pushSamples(kSystem, kUptime, 0, kBurst);
        const double seconds = sSettle(pythonCount, pushed, start);
        const uint64_t got = pythonCount.get();
        std::printf("burst of %zu samples: %.0f samples/s reached the Python callback, %llu lost\n", pushed,
                    got / seconds, static_cast<unsigned long long>(pushed - std::min<uint64_t>(pushed, got)));
    }
    for (unsigned rate : {20000u, 40000u}) {
        uint64_t lost = 0, baseline = 0;
        {
            py::gil_scoped_release released;
            lost = sPaced(sim, pythonCount, rate, 2.0);
        }
        side["stop_stream"]();
        {
            py::gil_scoped_release released;
            Module module(2, 0);
            sConnect(module, sim.port());
            SystemClass system;
            system.init(&module, 0);
            system.registerOptionCallback(kUptime, true, sCppCount, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            baseline = sPaced(sim, cppCount, rate, 2.0);
            module.disconnect();
        }
        std::printf("paced %u samples/s for 2 s: %llu lost by the Python callback, %llu by a C++ callback "
                    "(baseline)%s\n",
                    rate, static_cast<unsigned long long>(lost), static_cast<unsigned long long>(baseline),
                    rate == 20000 ? "; goal: none lost at 20,000/s" : "");
        if (rate == 20000 && lost != 0)
            allArrived = false;
        side["start_stream"](sim.port());
    }
    side["stop_stream"]();
    sim.stop();
    return allArrived ? 0 : 1;
}
