// aPacketLog: a byte ring holding a link's recent packets for diagnosis.
// Each record is a direction byte (1 sent, 2 received, 3 text), a length
// byte n and n bytes; when a new record does not fit, the oldest records are
// dropped. Owned by a link (see aLink_PacketDebug.h) and drained by the
// device API's logger thread.
#pragma once

#include <cstdint>

#include "common/platform/aErr.h"

constexpr uint8_t aPACKETLOG_SENT = 1;
constexpr uint8_t aPACKETLOG_RECEIVED = 2;
constexpr uint8_t aPACKETLOG_TEXT = 3;
constexpr uint32_t aPACKETLOG_MAX_RECORD = 255; // bytes after the two header bytes

struct aPacketLog {
    bool active;   // set by enable, cleared by disable
    uint8_t* data; // the ring
    uint32_t size; // capacity in bytes
    uint32_t head; // oldest record
    uint32_t tail; // where the next record goes; empty when head == tail
};

// A ring of size bytes (at least 3), or null.
aPacketLog* aPacketLog_Create(uint32_t size);
aErr aPacketLog_Destroy(aPacketLog** log);
// Adds a record, dropping the oldest ones until it fits. aErrOverrun when it
// can never fit (length + 2 not smaller than the ring); aErrParam for a
// length above 255 or missing bytes.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes);
// Takes the oldest record; *length holds the buffer's capacity on entry and
// the record's length on return. aErrNotFound when empty; aErrOverrun when
// the buffer is too small, and the record stays in place.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer);
