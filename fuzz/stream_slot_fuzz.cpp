// Fuzz harness: arbitrary packets from a module into the stream filter of a
// Link (with exact and wildcard entries registered, callbacks queued) and the
// sample decoding, and into the store-slot and factory-data reply parsing,
// each writing into a heap buffer of exactly the room it is given, so that a
// write past a caller's buffer shows up. Checks that no reply claims more
// bytes than it was given room for.
//
// Input: a run of packets, each an address byte, a length byte (taken modulo
// 29) and that many data bytes, then two bytes that choose buffer sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device_api/LinkStreams.h"
#include "device_api/SlotProtocol.h"
#include "device_api/StreamKey.h"
#include "device_api/StreamSample.h"

using namespace Veltrane::Corvantis;

namespace {

uint8_t sCount(const aPacket*, void* reference)
{
    ++*static_cast<int*>(reference);
    return 0;
}

void sReplies(const aPacket* packet, size_t room, size_t capacity, size_t* have)
{
    const SlotMatch match{static_cast<uint8_t>(packet->data[1] & 0x7F), 1, 2, 3, packet->address};
    const bool slot = sSlotFilter(packet, &match) == 1;
    if (slot) {
        uint16_t value = 0;
        slotValueReply(packet, &value);
        slotOpenReply(packet);
        slotWriteReply(packet, 0x42);
        slotCloseReply(packet);
        std::vector<uint8_t> destination(room);
        size_t copied = 0;
        slotReadReply(packet, destination.data(), room, &copied);
        if (copied > room)
            abort();
    }
    const uint8_t block = packet->dataSize > 1 ? packet->data[1] & 0x0F : 0;
    const FactoryMatch factory{block, packet->address};
    if (sFactoryFilter(packet, &factory) == 1) {
        std::vector<uint8_t> buffer(capacity);
        bool full = false;
        const size_t before = *have;
        if (factoryReadReply(packet, buffer.data(), capacity, have, &full) == aErrNone && *have > capacity)
            abort();
        if (*have < before)
            abort();
        factoryWriteReply(packet);
        factoryFinishReply(packet);
    }
    slotOpenReply(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t room = data[size - 2] % 64;
    const size_t capacity = data[size - 1] % 128 + 1;
    size -= 2;

    int callbacks = 0;
    LinkStreams streams;
    streams.setEntry(createStreamKey(4, 3, 22, 0, 0), sCount, &callbacks);
    streams.setEntry(createStreamKey(4, 3, 255, 0, 255), sCount, &callbacks);
    streams.setEntry(createStreamKey(4, 255, 255, 255, 255), sCount, &callbacks);

    size_t have = 0;
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t address = data[at];
        const uint8_t length = data[at + 1] % (aPACKET_MAX_DATA + 1);
        at += 2;
        if (at + length > size)
            break;
        aPacket* packet = aPacket_CreateWithData(address, length, data + at);
        at += length;
        if (!packet)
            continue;
        const uint8_t consumed = streams.filter(packet);
        uint8_t type = 0;
        if (consumed != (getStreamPacketType(packet, &type) == aErrNone && type != STREAM_PACKET_BYTES ? 1 : 0))
            abort();
        uint64_t timestamp = 0;
        uint32_t value = 0;
        uint8_t subindex = 0;
        if (getStreamSample(packet, &timestamp, &value, &subindex) == aErrNone && !isStreamSample(packet))
            abort();
        sReplies(packet, room, capacity, &have);
        aPacket_Destroy(&packet);
    }
    streamStatusEntry entries[4];
    size_t count = 0;
    streams.getStreamStatus(255, 255, 255, 255, 255, entries, 4, &count);
    if (count > 4)
        abort();
    return 0;
}
