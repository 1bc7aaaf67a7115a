// Link's store-slot and factory-data transfers over the link's queues (the
// packet layouts and reply rules are in SlotProtocol.h).
#include <cstring>
#include <vector>

#include "device_api/Link.h"
#include "device_api/SlotProtocol.h"

namespace Veltrane::Corvantis {

namespace {

constexpr uint64_t kReplyWaitMs = 1000;
constexpr uint64_t kOpenWaitMs = 3000;

// Sends command 4 or 94 with the bytes after it.
aErr sSend(Link* link, uint8_t module, uint8_t command, const std::vector<uint8_t>& bytes)
{
    return link->sendPacket(module, command, static_cast<uint8_t>(bytes.size()), bytes.data());
}

// The reply the filter accepts, or null after the wait.
aPacket* sAwait(Link* link, aPacketFilter filter, const void* reference, uint64_t waitMs)
{
    return aLink_AwaitFirst(link->getLinkId(), filter, reference, waitMs);
}

// Owns the reply for the rest of a scope.
struct Reply {
    aPacket* packet;
    explicit Reply(aPacket* p) : packet(p) {}
    ~Reply() { aPacket_Destroy(&packet); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
};

aErr sSlotValue(Link* link, uint8_t module, uint8_t subcommand, uint8_t store, uint8_t slot, uint16_t* value)
{
    if (!value)
        return aErrParam;
    if (!link->isConnected())
        return aErrConnection;
    if (const aErr err = sSend(link, module, SLOT_COMMAND, {subcommand, store, slot}))
        return err;
    const SlotMatch match{subcommand, store, slot, 0};
    Reply reply(sAwait(link, sSlotFilter, &match, kReplyWaitMs));
    if (!reply.packet)
        return aErrTimeout;
    return slotValueReply(reply.packet, value);
}

uint8_t sOpenSlot(Link* link, uint8_t module, uint8_t subcommand, uint8_t store, uint8_t slot)
{
    if (sSend(link, module, SLOT_COMMAND, {subcommand, store, slot}) != aErrNone)
        return SLOT_BAD_HANDLE;
    const SlotMatch match{subcommand, store, slot, 0};
    Reply reply(sAwait(link, sSlotFilter, &match, kOpenWaitMs));
    return slotOpenReply(reply.packet);
}

aErr sCloseSlot(Link* link, uint8_t module, uint8_t handle)
{
    const aErr sent = sSend(link, module, SLOT_COMMAND, {SLOT_CLOSE, handle});
    const SlotMatch match{SLOT_CLOSE, 0, 0, handle};
    Reply reply(sent == aErrNone ? sAwait(link, sSlotFilter, &match, kReplyWaitMs) : nullptr);
    if (!reply.packet)
        return sent;
    return slotCloseReply(reply.packet);
}

// Sends the finish request of a factory transfer and reads its reply.
aErr sFinishFactory(Link* link, uint8_t module, size_t count)
{
    const aErr sent = sSend(link, module, FACTORY_COMMAND,
                            {FACTORY_FINISH, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
    if (sent != aErrNone)
        return sent;
    const uint8_t block = FACTORY_FINISH & FACTORY_BLOCK_MASK;
    Reply reply(sAwait(link, sFactoryFilter, &block, kReplyWaitMs));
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
    const SlotMatch match{SLOT_WRITE, 0, 0, handle};
    for (size_t done = 0; done < length && result == aErrNone;) {
        const size_t n = length - done < SLOT_CHUNK ? length - done : SLOT_CHUNK;
        uint8_t bytes[2 + SLOT_CHUNK] = {SLOT_WRITE, handle};
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            bytes[2 + i] = data[done + i];
            sum = static_cast<uint8_t>(sum + data[done + i]);
        }
        result = sendPacket(module, SLOT_COMMAND, static_cast<uint8_t>(2 + n), bytes);
        if (result != aErrNone)
            break;
        Reply reply(sAwait(this, sSlotFilter, &match, kReplyWaitMs));
        result = reply.packet ? slotWriteReply(reply.packet, sum) : aErrTimeout;
        done += n;
    }
    const aErr closed = sCloseSlot(this, module, handle);
    return result != aErrNone ? result : closed;
}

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
    const SlotMatch match{SLOT_READ, 0, 0, handle};
    while (copied < limit && result == aErrNone) {
        result = sSend(this, module, SLOT_COMMAND, {SLOT_READ, handle});
        if (result != aErrNone)
            break;
        Reply reply(sAwait(this, sSlotFilter, &match, kReplyWaitMs));
        size_t n = 0;
        result = reply.packet ? slotReadReply(reply.packet, buffer + copied, limit - copied, &n) : aErrTimeout;
        copied += n;
    }
    const aErr closed = sCloseSlot(this, module, handle);
    if (result == aErrNone)
        result = closed;
    if (result != aErrNone)
        return result;
    *read = copied;
    return capacity < size ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t module, uint8_t block, uint8_t* buffer, size_t capacity, size_t* read)
{
    if (!buffer || !read || block > FACTORY_BLOCK_MASK)
        return aErrParam;
    *read = 0;
    if (!isConnected())
        return aErrConnection;
    size_t have = 0;
    bool full = true;
    for (bool first = true; full; first = false) {
        const uint8_t flags = static_cast<uint8_t>(block | (first ? FACTORY_FIRST : 0));
        if (const aErr err = sSend(this, module, FACTORY_COMMAND, {flags}))
            return err;
        Reply reply(sAwait(this, sFactoryFilter, &block, kReplyWaitMs));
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

aErr Link::setFactoryData(uint8_t module, uint8_t block, const uint8_t* data, size_t length)
{
    if ((!data && length > 0) || block > FACTORY_BLOCK_MASK || length > 0xFFFF)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    for (size_t done = 0; done < length;) {
        const size_t n = length - done < FACTORY_CHUNK ? length - done : FACTORY_CHUNK;
        uint8_t bytes[1 + FACTORY_CHUNK] = {static_cast<uint8_t>(block | FACTORY_WRITE | (done == 0 ? FACTORY_FIRST : 0))};
        std::memcpy(bytes + 1, data + done, n);
        if (const aErr err = sendPacket(module, FACTORY_COMMAND, static_cast<uint8_t>(1 + n), bytes))
            return err;
        Reply reply(sAwait(this, sFactoryFilter, &block, kReplyWaitMs));
        if (!reply.packet)
            return aErrTimeout;
        if (const aErr err = factoryWriteReply(reply.packet))
            return err;
        done += n;
    }
    return sFinishFactory(this, module, length);
}

} // namespace Veltrane::Corvantis
