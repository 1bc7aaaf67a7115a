// find_module: finds a module that another program serves (for instance
// serve_module) and reads its serial number, model and version through
// that program's sharing server.
//
//   find_module [--serial HEX] [--interface A.B.C.D]
//
// Without --interface only servers of this machine are looked for; with it,
// servers on that interface's network answer beacons.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/link/aVersion.h"
#include "device_api/Module.h"
#include "device_api/SystemClass.h"

using Veltrane::Corvantis::aWeaveConfig;
using Veltrane::Corvantis::Module;
using Veltrane::Corvantis::SystemClass;

int main(int argc, char** argv)
{
    uint32_t serial = 0;
    aWeaveConfig config;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--serial")
            serial = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 16));
        else if (arg == "--interface")
            config.networkInterface = inet_addr(argv[i + 1]);
        else
            break;
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: find_module [--serial HEX] [--interface A.B.C.D]\n");
        return 2;
    }
    config.fallback = false; // only served modules
    Module module(2, 0);
    module.setConfig(config);
    const aErr err = module.discoverAndConnect(AWEAVE, serial);
    if (err != aErrNone) {
        std::fprintf(stderr, "find_module: no served module found (error %d)\n", static_cast<int>(err));
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t serialNumber = 0;
    uint8_t model = 0;
    uint32_t version = 0;
    if (system.getSerialNumber(&serialNumber) != aErrNone || system.getModel(&model) != aErrNone
        || system.getVersion(&version) != aErrNone) {
        std::fprintf(stderr, "find_module: the module did not answer through the server\n");
        return 1;
    }
    char versionText[32] = "";
    aVersion_ParseString(version, versionText, sizeof versionText);
    std::printf("serial %08X model %u version %s\n", serialNumber, model, versionText);
    return 0;
}
