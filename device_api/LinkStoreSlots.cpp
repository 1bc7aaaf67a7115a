// Link's store-slot and factory-data transfers over the link's queues (the
// packet layouts and reply rules are in SlotProtocol.h).
#include <cstring>

#include "device_api/Link.h"
#include "device_api/SlotProtocol.h"

namespace Veltrane::Corvantis {

namespace {

// Wait for slot value, write, read and close replies and for factory replies.
constexpr uint64_t kReplyWaitMs = 1000;
// Opening a slot gets a longer wait than the other requests.
constexpr uint64_t kOpenWaitMs = 3000;

// The reply the filter accepts, or null after the wait.
aPacket* sAwait(Link* link, aPacketFilter filter, const void* reference, uint64_t waitMs)
{
    // The caller owns the packet returned and must destroy it; Reply does this below.
    return aLink_AwaitFirst(link->getLinkId(), filter, reference, waitMs);
}

// Throws away replies a request would take that are already waiting: a late
// answer to an earlier request that timed out must not pass for the answer
// to the one about to be sent.
void sDrain(Link* link, aPacketFilter filter, const void* reference)
{
    aLink_DrainPackets(link->getLinkId(), filter, reference);
}

// Sends a slot request for `match` after draining stale replies to it.
aErr sSlotRequest(Link* link, uint8_t module, const SlotMatch& match, const uint8_t* bytes, uint8_t length)
{
    // Draining first keeps a late reply to an earlier timed-out request from being taken as this
    // one's answer.
    sDrain(link, sSlotFilter, &match);
    return link->sendPacket(module, SLOT_COMMAND, length, bytes);
}

// Sends a factory request for `match` after draining stale replies to it.
aErr sFactoryRequest(Link* link, uint8_t module, const FactoryMatch& match, const uint8_t* bytes, uint8_t length)
{
    sDrain(link, sFactoryFilter, &match);
    return link->sendPacket(module, FACTORY_COMMAND, length, bytes);
}

// Owns the reply for the rest of a scope.
struct Reply {
    // Copying is deleted, so each packet is destroyed by exactly one Reply.
    aPacket* packet;
    explicit Reply(aPacket* p) : packet(p) {}
    ~Reply() { aPacket_Destroy(&packet); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
};

// Shared by capacity and size, with subcommand choosing which one. The match uses handle 0, since
// no slot is open.
aErr sSlotValue(Link* link, uint8_t module, uint8_t subcommand, uint8_t store, uint8_t slot, uint16_t* value)
{
    if (!value)
        return aErrParam;
    if (!link->isConnected())
        return aErrConnection;
    const SlotMatch match{subcommand, store, slot, 0, module};
    const uint8_t bytes[] = {subcommand, store, slot};
    if (const aErr err = sSlotRequest(link, module, match, bytes, sizeof(bytes)))
        return err;
    Reply reply(sAwait(link, sSlotFilter, &match, kReplyWaitMs));
    if (!reply.packet)
        return aErrTimeout;
    return slotValueReply(reply.packet, value);
}

// Callers check the connection first. A failed send gives SLOT_BAD_HANDLE, and a missing reply
// reaches slotOpenReply as null.
uint8_t sOpenSlot(Link* link, uint8_t module, uint8_t subcommand, uint8_t store, uint8_t slot)
{
    const SlotMatch match{subcommand, store, slot, 0, module};
    const uint8_t bytes[] = {subcommand, store, slot};
    if (sSlotRequest(link, module, match, bytes, sizeof(bytes)) != aErrNone)
        return SLOT_BAD_HANDLE;
    Reply reply(sAwait(link, sSlotFilter, &match, kOpenWaitMs));
    return slotOpenReply(reply.packet);
}

// A close the module never answers fails with aErrTimeout: the slot may
// still be open.
aErr sCloseSlot(Link* link, uint8_t module, uint8_t handle)
{
    const SlotMatch match{SLOT_CLOSE, 0, 0, handle, module};
    const uint8_t bytes[] = {SLOT_CLOSE, handle};
    if (const aErr err = sSlotRequest(link, module, match, bytes, sizeof(bytes)))
        return err;
    Reply reply(sAwait(link, sSlotFilter, &match, kReplyWaitMs));
    if (!reply.packet)
        return aErrTimeout;
    return slotCloseReply(reply.packet);
}

// Sends the finish request of a factory transfer and reads its reply.
aErr sFinishFactory(Link* link, uint8_t module, size_t count)
{
    // The finish and its reply carry block number 0.
    const FactoryMatch match{FACTORY_FINISH & FACTORY_BLOCK_MASK, module};
    // The count goes big-endian in two bytes: 300 is sent as 0x01, 0x2C.
    const uint8_t bytes[] = {FACTORY_FINISH, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    if (const aErr err = sFactoryRequest(link, module, match, bytes, sizeof(bytes)))
        return err;
    Reply reply(sAwait(link, sFactoryFilter, &match, kReplyWaitMs));
    if (!reply.packet)
        return aErrTimeout;
    return factoryFinishReply(reply.packet);
}

} // namespace

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity)
{
    return sSlotValue(this, module, SLOT_CAPACITY, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size)
{
    return sSlotValue(this, module, SLOT_SIZE, store, slot, size);
}

// Chunks of up to SLOT_CHUNK bytes each carry their byte sum modulo 256 for slotWriteReply to
// check; 60 bytes with a chunk of 25 go as 25, 25 and 10. A length of 0 only opens and closes the
// slot.
aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length)
{
    if (!data)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    const uint8_t handle = sOpenSlot(this, module, SLOT_OPEN_WRITE, store, slot);
    if (handle == SLOT_BAD_HANDLE)
        return aErrMedia;
    aErr result = aErrNone;
    const SlotMatch match{SLOT_WRITE, 0, 0, handle, module};
    for (size_t done = 0; done < length && result == aErrNone;) {
        const size_t n = length - done < SLOT_CHUNK ? length - done : SLOT_CHUNK;
        uint8_t bytes[2 + SLOT_CHUNK] = {SLOT_WRITE, handle};
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            bytes[2 + i] = data[done + i];
            sum = static_cast<uint8_t>(sum + data[done + i]);
        }
        result = sSlotRequest(this, module, match, bytes, static_cast<uint8_t>(2 + n));
        if (result != aErrNone)
            break;
        Reply reply(sAwait(this, sSlotFilter, &match, kReplyWaitMs));
        // done still advances on a failed chunk, but the set result ends the loop.
        result = reply.packet ? slotWriteReply(reply.packet, sum) : aErrTimeout;
        done += n;
    }
    // Once a handle is open, the close is always attempted; a write error takes precedence over
    // the close result.
    const aErr closed = sCloseSlot(this, module, handle);
    return result != aErrNone ? result : closed;
}

// The size is read first to bound the reads. For example, size 100 with capacity 40 reads until 40
// bytes are copied, then returns aErrOverrun with *read 40.
aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* read)
{
    if (!buffer || !read)
        return aErrParam;
    *read = 0;
    uint16_t size = 0;
    if (const aErr err = storeSlotSize(module, store, slot, &size))
        return err;
    const uint8_t handle = sOpenSlot(this, module, SLOT_OPEN_READ, store, slot);
    if (handle == SLOT_BAD_HANDLE)
        return aErrMedia;
    const size_t limit = capacity < size ? capacity : size;
    size_t copied = 0;
    aErr result = aErrNone;
    const SlotMatch match{SLOT_READ, 0, 0, handle, module};
    const uint8_t request[] = {SLOT_READ, handle};
    while (copied < limit && result == aErrNone) {
        result = sSlotRequest(this, module, match, request, sizeof(request));
        if (result != aErrNone)
            break;
        Reply reply(sAwait(this, sSlotFilter, &match, kReplyWaitMs));
        size_t n = 0;
        result = reply.packet ? slotReadReply(reply.packet, buffer + copied, limit - copied, &n) : aErrTimeout;
        copied += n;
    }
    // A read error takes precedence over the close result, and any error leaves *read at 0.
    const aErr closed = sCloseSlot(this, module, handle);
    if (result == aErrNone)
        result = closed;
    if (result != aErrNone)
        return result;
    *read = copied;
    return capacity < size ? aErrOverrun : aErrNone;
}

// Requests repeat while factoryReadReply reports a full reply; only the first request carries
// FACTORY_FIRST. The total collected is sent back in the finish.
aErr Link::getFactoryData(uint8_t module, uint8_t block, uint8_t* buffer, size_t capacity, size_t* read)
{
    if (!buffer || !read || block > FACTORY_BLOCK_MASK)
        return aErrParam;
    *read = 0;
    if (!isConnected())
        return aErrConnection;
    const FactoryMatch match{block, module};
    size_t have = 0;
    bool full = true;
    for (bool first = true; full; first = false) {
        const uint8_t flags = static_cast<uint8_t>(block | (first ? FACTORY_FIRST : 0));
        if (const aErr err = sFactoryRequest(this, module, match, &flags, 1))
            return err;
        Reply reply(sAwait(this, sFactoryFilter, &match, kReplyWaitMs));
        if (!reply.packet)
            return aErrTimeout;
        if (const aErr err = factoryReadReply(reply.packet, buffer, capacity, &have, &full))
            return err;
    }
    if (const aErr err = sFinishFactory(this, module, have))
        return err;
    *read = have;
    return aErrNone;
}

// length is capped at 0xFFFF because the finish carries a 16-bit count. A length of 0 sends only
// the finish, with count 0.
aErr Link::setFactoryData(uint8_t module, uint8_t block, const uint8_t* data, size_t length)
{
    if ((!data && length > 0) || block > FACTORY_BLOCK_MASK || length > 0xFFFF)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    const FactoryMatch match{block, module};
    for (size_t done = 0; done < length;) {
        const size_t n = length - done < FACTORY_CHUNK ? length - done : FACTORY_CHUNK;
        // Only the chunk at offset 0 carries FACTORY_FIRST, which marks the start of the transfer.
        uint8_t bytes[1 + FACTORY_CHUNK] = {static_cast<uint8_t>(block | FACTORY_WRITE | (done == 0 ? FACTORY_FIRST : 0))};
        std::memcpy(bytes + 1, data + done, n);
        if (const aErr err = sFactoryRequest(this, module, match, bytes, static_cast<uint8_t>(1 + n)))
            return err;
        Reply reply(sAwait(this, sFactoryFilter, &match, kReplyWaitMs));
        if (!reply.packet)
            return aErrTimeout;
        if (const aErr err = factoryWriteReply(reply.packet))
            return err;
        done += n;
    }
    return sFinishFactory(this, module, length);
}

} // namespace Veltrane::Corvantis
