// Stream keys: the 40-bit identity of one streamed value, built from five
// bytes: subindex (bits 32-39), module address (24-31), command (16-23),
// option (8-15) and entity index (0-7). In a key a Link keeps, the byte 255
// stands for any value of that element; the module address never does.
// Used by the Link's stream cache (LinkStreams) and its callers.
#pragma once

#include <cstdint>

namespace Veltrane::Corvantis {

enum STREAM_KEY : uint8_t {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_COMMAND = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
};

constexpr uint8_t STREAM_KEY_ANY = 255;
constexpr int STREAM_KEY_WILDCARD_MASKS = 15;

uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
// One element of a key (STREAM_KEY); 0 for an element number above 4.
uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
// Mask n (0 to 14) of the non-empty combinations of index, option, command
// and subindex: the key bits to set to 255 for that combination (0 for n
// outside the range). Bit 0 of n + 1 stands for the index, bit 1 the
// option, bit 2 the command, bit 3 the subindex.
uint64_t _getGenericStreamKeyMask(int n);

} // namespace Veltrane::Corvantis
