// The packet log's byte ring (see aPacketLog.h).
#include "common/link/aPacketLog.h"

#include <new>

namespace {

// Bytes held between head and tail; adding size before the modulo keeps the unsigned subtraction
// from wrapping once tail has wrapped past the end, e.g. size 10, head 8, tail 3 gives (3 + 10 -
// 8) % 10 = 5.
uint32_t sUsed(const aPacketLog* log) { return (log->tail + log->size - log->head) % log->size; }

uint32_t sAdvance(const aPacketLog* log, uint32_t at, uint32_t by) { return (at + by) % log->size; }

} // namespace

aPacketLog* aPacketLog_Create(uint32_t size)
{
    // A record needs two header bytes, and one byte must always stay free so that a full ring is
    // not mistaken for an empty one (head == tail).
    if (size < 3)
        return nullptr;
    auto* log = new (std::nothrow) aPacketLog{};
    if (!log)
        return nullptr;
    log->data = new (std::nothrow) uint8_t[size];
    if (!log->data) {
        delete log;
        return nullptr;
    }
    log->size = size;
    return log;
}

aErr aPacketLog_Destroy(aPacketLog** log)
{
    if (!log || !*log)
        return aErrParam;
    delete[] (*log)->data;
    delete *log;
    *log = nullptr;
    return aErrNone;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes)
{
    if (!log || length > aPACKETLOG_MAX_RECORD || (length > 0 && !bytes))
        return aErrParam;
    if (length + 2 >= log->size)
        return aErrOverrun;
    // Drops whole records from head until free space exceeds length + 2, which keeps that spare
    // byte; e.g. size 10 holding one 5-byte record (7 bytes) when a 1-byte record arrives: free 3
    // is not above 3, so head moves from 0 to 1 + 1 + 5 = 7, past the old record.
    while (log->size - sUsed(log) <= length + 2) {
        const uint32_t lengthAt = sAdvance(log, log->head, 1);
        log->head = sAdvance(log, lengthAt, 1u + log->data[lengthAt]);
    }
    log->data[log->tail] = direction;
    log->tail = sAdvance(log, log->tail, 1);
    log->data[log->tail] = static_cast<uint8_t>(length);
    log->tail = sAdvance(log, log->tail, 1);
    for (uint32_t i = 0; i < length; ++i) {
        log->data[log->tail] = bytes[i];
        log->tail = sAdvance(log, log->tail, 1);
    }
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer)
{
    if (!log || !direction || !length || (*length > 0 && !buffer))
        return aErrParam;
    if (log->head == log->tail)
        return aErrNotFound;
    const uint32_t capacity = *length;
    *direction = log->data[log->head];
    const uint32_t lengthAt = sAdvance(log, log->head, 1);
    *length = log->data[lengthAt];
    if (capacity < *length)
        return aErrOverrun;
    uint32_t at = sAdvance(log, lengthAt, 1);
    for (uint32_t i = 0; i < *length; ++i) {
        buffer[i] = log->data[at];
        at = sAdvance(log, at, 1);
    }
    log->head = at;
    return aErrNone;
}
