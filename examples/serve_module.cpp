// serve_module: connects one module with the device library's default
// settings, which put a sharing server in front of it, and keeps serving it
// to other programs until it is stopped (Ctrl+C, SIGTERM) or the given
// number of seconds has passed.
//
//   serve_module --tcp ADDRESS:PORT [--serial HEX] [--network] [--seconds N]
//   serve_module --usb HEX [--network] [--seconds N]
//
// --network serves on the first network interface and answers beacons
// instead of serving this machine only.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/aTime.h"
#include "device_api/Module.h"

using Veltrane::Corvantis::aWeaveConfig;
using Veltrane::Corvantis::Module;

namespace {

volatile sig_atomic_t sStop = 0;

void sOnSignal(int) { sStop = 1; }

int sUsage()
{
    std::fprintf(stderr, "usage: serve_module (--tcp ADDRESS:PORT [--serial HEX] | --usb HEX) [--network] "
                         "[--seconds N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    linkSpec spec{};
    bool network = false;
    long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--tcp" && value) {
            const std::string target = argv[++i];
            const size_t colon = target.find(':');
            if (colon == std::string::npos)
                return sUsage();
            spec.type = TCPIP;
            spec.t.ip.ipAddress = inet_addr(target.substr(0, colon).c_str());
            spec.t.ip.ipPort = static_cast<uint32_t>(std::strtoul(target.c_str() + colon + 1, nullptr, 10));
        } else if ((arg == "--serial" || arg == "--usb") && value) {
            if (arg == "--usb")
                spec.type = USB;
            spec.serialNumber = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
        } else if (arg == "--network") {
            network = true;
        } else if (arg == "--seconds" && value) {
            seconds = std::strtol(argv[++i], nullptr, 10);
        } else {
            return sUsage();
        }
    }
    if (spec.type != TCPIP && spec.type != USB)
        return sUsage();

    Module module(2, 0);
    aWeaveConfig config;
    module.getConfig(&config);
    config.localOnly = !network;
    module.setConfig(config);
    const aErr err
        = spec.type == USB ? module.connect(USB, spec.serialNumber) : module.connectFromSpec(spec);
    if (err != aErrNone) {
        std::fprintf(stderr, "serve_module: cannot connect the module (error %d)\n", static_cast<int>(err));
        return 1;
    }
    module.getConfig(&config);
    char address[INET_ADDRSTRLEN] = "?";
    const in_addr served{config.networkInterface};
    inet_ntop(AF_INET, &served, address, sizeof address);
    std::printf("serving module %08X at address %u on %s:%u\n", spec.serialNumber, module.getModuleAddress(),
                address, config.port);
    std::fflush(stdout);

    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);
    const uint64_t end = aTime_GetMSTicks() + static_cast<uint64_t>(seconds) * 1000;
    while (!sStop && (seconds <= 0 || aTime_GetMSTicks() < end))
        aTime_MSSleep(100);
    module.disconnect();
    std::printf("stopped\n");
    return 0;
}
