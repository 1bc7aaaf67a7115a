// Store slot and factory data replies (see SlotProtocol.h).
#include "device_api/SlotProtocol.h"

#include <cstring>

#include "common/link/aUEI.h"

namespace Veltrane::Corvantis {

namespace {

// Bit 7 of data byte 1, the echoed sub-command, marks a slot error reply.
bool sIsError(const aPacket* packet) { return (packet->data[1] & SLOT_ERROR) != 0; }

// The module's code of an error reply, at data byte `at` when present.
aErr sCode(const aPacket* packet, size_t at)
{
    // A reply too short to hold byte `at` also gives aErrUnknown. For example, an error read reply
    // of data size 3 has no byte 3.
    if (packet->dataSize <= at || packet->data[at] == 0)
        return aErrUnknown;
    return static_cast<aErr>(packet->data[at]);
}

} // namespace

uint8_t sSlotFilter(const aPacket* packet, const void* reference)
{
    const auto* m = static_cast<const SlotMatch*>(reference);
    // Masking SLOT_ERROR lets an error reply match the same request as a success reply. Every
    // reply needs at least command, sub-command and two identifying bytes.
    if (!aVALIDPACKET(packet) || packet->address != m->address || packet->dataSize < 4
        || packet->data[0] != SLOT_COMMAND || (packet->data[1] & ~SLOT_ERROR) != m->subcommand)
        return 0;
    // Sub-commands 1-4 name a store and slot in bytes 2 and 3. The handle sub-commands echo the
    // handle in byte 2 only, so byte 3 is not compared for them.
    if (m->subcommand <= SLOT_OPEN_WRITE)
        return packet->data[2] == m->store && packet->data[3] == m->slot ? 1 : 0;
    return packet->data[2] == m->handle ? 1 : 0;
}

uint8_t sFactoryFilter(const aPacket* packet, const void* reference)
{
    const auto* m = static_cast<const FactoryMatch*>(reference);
    // Only the block number is compared and the request's flags are dropped. For example, 0x53
    // (first, write, block 3) matches a byte 1 of 0x03 or 0x83.
    const uint8_t block = m->block & FACTORY_BLOCK_MASK;
    if (!aVALIDPACKET(packet) || packet->address != m->address || packet->dataSize < 2
        || packet->data[0] != FACTORY_COMMAND)
        return 0;
    return packet->data[1] == block || packet->data[1] == (block | FACTORY_ERROR) ? 1 : 0;
}

aErr slotValueReply(const aPacket* packet, uint16_t* value)
{
    if (sIsError(packet))
        return sCode(packet, 4);
    // A success reply holds the 16-bit value in bytes 4-5, after command, sub-command, store and
    // slot.
    if (packet->dataSize != 6)
        return aErrUnknown;
    *value = aUEI_RetrieveShort(packet->data + 4);
    return aErrNone;
}

uint8_t slotOpenReply(const aPacket* packet)
{
    // A success reply must carry the handle: a reply of four data bytes has none.
    if (!packet || packet->dataSize < 5 || sIsError(packet))
        return SLOT_BAD_HANDLE;
    // The handle follows command, sub-command, store and slot.
    return packet->data[4];
}

aErr slotWriteReply(const aPacket* packet, uint8_t sum)
{
    if (sIsError(packet))
        return sCode(packet, 3);
    // Byte 3 of a success reply must equal the sum the caller computed for the chunk; any other
    // value gives aErrIO.
    return packet->data[3] == sum ? aErrNone : aErrIO;
}

aErr slotReadReply(const aPacket* packet, uint8_t* destination, size_t room, size_t* copied)
{
    *copied = 0;
    if (sIsError(packet))
        return sCode(packet, 3);
    if (packet->dataSize <= 3)
        return aErrUnknown;
    // Slot bytes follow command, sub-command and handle. For example, data size 28 carries 25
    // bytes; with room 10 only 10 are copied and the rest are dropped.
    size_t n = packet->dataSize - 3u;
    if (n > room)
        n = room;
    if (n > 0)
        std::memcpy(destination, packet->data + 3, n);
    *copied = n;
    return aErrNone;
}

aErr slotCloseReply(const aPacket* packet)
{
    // The size is checked before the error bit, so an error reply of another size yields aErrIO
    // rather than the module's code.
    if (packet->dataSize != 4)
        return aErrIO;
    return sIsError(packet) ? sCode(packet, 3) : aErrNone;
}

aErr factoryReadReply(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* have, bool* full)
{
    *full = false;
    if (packet->dataSize < COMMAND_OVERHEAD)
        return aErrUnknown;
    // The error code of a factory reply sits in byte 2, right after the block byte.
    if (packet->data[1] & FACTORY_ERROR)
        return sCode(packet, 2);
    // A reply of data size 28 (26 bytes) sets *full; a shorter one marks the last reply of the
    // read.
    const size_t n = packet->dataSize - COMMAND_OVERHEAD;
    // The check comes before any copy, so buffer and *have stay unchanged. For example, have 20,
    // capacity 40 and a full reply of 26 gives aErrOverrun, since 46 > 40.
    if (*have + n > capacity)
        return aErrOverrun;
    if (n > 0)
        std::memcpy(buffer + *have, packet->data + COMMAND_OVERHEAD, n);
    *have += n;
    *full = packet->dataSize == FACTORY_FULL_REPLY;
    return aErrNone;
}

aErr factoryWriteReply(const aPacket* packet)
{
    if (packet->data[1] & FACTORY_ERROR)
        return sCode(packet, 2);
    // A success acknowledgement carries only the command and block bytes.
    return packet->dataSize == COMMAND_OVERHEAD ? aErrNone : aErrSize;
}

aErr factoryFinishReply(const aPacket* packet)
{
    // A reply shorter than 2 data bytes has no block byte to flag an error, so it is taken as
    // success.
    if (packet->dataSize >= 2 && (packet->data[1] & FACTORY_ERROR))
        return sCode(packet, 2);
    return aErrNone;
}

} // namespace Veltrane::Corvantis
