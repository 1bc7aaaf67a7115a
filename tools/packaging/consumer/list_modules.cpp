// A program outside the source tree that uses the installed device library:
// lists the Corvantis modules on USB, then connects to the one named on the
// command line and prints its firmware build. The README shows it, and the
// package test builds it through pkg-config and through find_package.
#include <cstdio>
#include <cstdlib>

#include "common/discovery/aDiscovery.h"
#include "common/link/aDefs.h"
#include "common/platform/aErr.h"
#include "device_api/Module.h"

static bool printModule(const linkSpec* spec, bool* taken, void*) {
    std::printf("%08X  %s\n", spec->serialNumber, aDefs_GetModelName(spec->model));
    *taken = true;
    return true;
}

int main(int argc, char** argv) {
    uint8_t found = aDiscovery_EnumerateModules(USB, printModule, nullptr, 0);
    std::printf("%u module(s) on USB\n", found);
    if (argc < 2) return 0;

    uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
    Veltrane::Corvantis::Module module(0, 0);
    aErr err = module.connect(USB, serial);
    uint32_t build = 0;
    if (err == aErrNone) err = module.getBuild(&build);
    if (err != aErrNone) {
        std::printf("%08X: %s\n", serial, aError_GetErrorText(err));
        return 1;
    }
    std::printf("%08X runs build %u\n", serial, build);
    module.disconnect();
    return 0;
}
