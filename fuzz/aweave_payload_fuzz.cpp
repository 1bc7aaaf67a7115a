// Fuzz harness: arbitrary datagrams as served-module discovery delivers them
// (beacon contents and loopback multicast replies). A payload is taken only
// when it is exactly one linkSpec of a sharing type, and then byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/discovery/aDiscovery_aWeave.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    linkSpec spec;
    std::memset(&spec, 0xA5, sizeof spec);
    linkSpec before = spec;
    const bool taken = aDiscovery_ParseServerSpec(data, size, &spec);
    if (taken) {
        if (size != sizeof(linkSpec) || !isAWEAVE(spec.type) || std::memcmp(&spec, data, size) != 0)
            std::abort();
    } else if (std::memcmp(&spec, &before, sizeof spec) != 0) {
        std::abort(); // a refused payload leaves the record alone
    }
    return 0;
}
