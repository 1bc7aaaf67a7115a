// Stream keys (see StreamKey.h).
#include "device_api/StreamKey.h"

namespace Veltrane::Corvantis {

namespace {

// Indexed by STREAM_KEY value, so the order follows the enum, not the bit order.
constexpr int kShift[] = {24, 16, 8, 0, 32}; // by STREAM_KEY element

} // namespace

uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex)
{
    return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 | uint64_t(option) << 8
        | index;
}

uint8_t getStreamKeyElement(uint64_t key, uint8_t element)
{
    // The cast keeps the low 8 bits after the shift, which drops the other elements.
    return element <= STREAM_KEY_SUBINDEX ? static_cast<uint8_t>(key >> kShift[element]) : 0;
}

uint64_t _getGenericStreamKeyMask(int n)
{
    if (n < 0 || n >= STREAM_KEY_WILDCARD_MASKS)
        return 0;
    static constexpr STREAM_KEY kByBit[] = {STREAM_KEY_INDEX, STREAM_KEY_OPTION, STREAM_KEY_COMMAND,
                                            STREAM_KEY_SUBINDEX};
    // Adding 1 skips the empty combination. For example, n 4 gives 5, meaning index and command,
    // so the mask is 0xFF00FF.
    const int combination = n + 1;
    uint64_t mask = 0;
    for (int bit = 0; bit < 4; ++bit)
        if (combination & (1 << bit))
            mask |= uint64_t(0xFF) << kShift[kByBit[bit]];
    return mask;
}

} // namespace Veltrane::Corvantis
