// stream_values: enables streams of two system values on a module and prints
// every value its callback receives. Without arguments it starts a simulated
// module of its own on TCP loopback, which reports its values every 250 ms;
// with a port it connects to a module simulator already listening on
// 127.0.0.1 at that port. The LED is switched a few times on the way, and
// each change arrives as a sample at once.
//
//   stream_values [port]
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "device_api/Module.h"
#include "device_api/StreamSample.h"
#include "device_api/SystemClass.h"
#include "sim/Simulator.h"

using namespace Veltrane::Corvantis;

namespace {

constexpr uint8_t kLED = 4;
constexpr uint8_t kUptime = 22;

std::mutex sPrint;

// Runs on the link's callback worker; the reference is the value's name.
uint8_t sPrintSample(const aPacket* packet, void* reference)
{
    uint64_t timestamp = 0;
    uint32_t value = 0;
    if (getStreamSample(packet, &timestamp, &value, nullptr) != aErrNone)
        return 0;
    std::lock_guard<std::mutex> hold(sPrint);
    std::printf("%s = %u (at %llu us)\n", static_cast<const char*>(reference), value,
                static_cast<unsigned long long>(timestamp));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::unique_ptr<modsim::Simulator> sim;
    uint16_t port = 0;
    uint32_t serial = 0;
    if (argc > 1) {
        port = static_cast<uint16_t>(std::atoi(argv[1]));
    } else {
        modsim::SimOptions options;
        options.module.streamMs = 250;
        sim = std::make_unique<modsim::Simulator>(options);
        sim->start();
        port = sim->port();
        serial = options.module.serial;
    }

    Module module(2, 0);
    aWeaveConfig config;
    config.enabled = false; // talk to the module directly
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    if (const aErr err = module.connectFromSpec(spec)) {
        std::fprintf(stderr, "stream_values: cannot connect to 127.0.0.1:%u: %s\n", port, aError_GetErrorText(err));
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    static char ledName[] = "LED";
    static char uptimeName[] = "uptime";
    for (auto [option, name] : {std::pair{kLED, ledName}, std::pair{kUptime, uptimeName}}) {
        if (const aErr err = system.registerOptionCallback(option, true, sPrintSample, name)) {
            std::fprintf(stderr, "stream_values: the module refuses to stream option %u: %s\n", option,
                         aError_GetErrorText(err));
            return 1;
        }
    }
    for (uint8_t led = 1; led <= 3; ++led) {
        system.setLED(led);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    uint8_t led = 0;
    const aErr cached = system.getLED(&led);
    {
        std::lock_guard<std::mutex> hold(sPrint);
        std::printf("getLED from the stream cache: %u (%s)\n", led, aError_GetErrorText(cached));
    }
    for (uint8_t option : {kLED, kUptime})
        system.registerOptionCallback(option, false, nullptr, nullptr);
    module.disconnect();
    return 0;
}
