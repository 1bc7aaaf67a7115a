// The values a program exchanges with a Link about streamed values: the
// callback that receives samples (on the Link's worker thread, never on the
// link's input thread) and one line of a stream status listing.
#pragma once

#include <cstdint>
#include <functional>

#include "common/link/aPacket.h"

namespace Veltrane::Corvantis {

// Called with the sample packet and the reference given at registration.
// The packet is valid only during the call. The result is not used.
using StreamCallback = std::function<uint8_t(const aPacket* packet, void* reference)>;

struct streamStatusEntry {
    uint64_t key;   // stream key (see StreamKey.h)
    uint32_t value; // latest value
};

} // namespace Veltrane::Corvantis
