// The link engine's packet debug log: once enabled on a link, its input
// thread records every complete received packet and its output thread every
// packet it wrote, in wire form, into the link's aPacketLog ring; callers add
// text records and the device API's logger thread reads records out. An
// unknown link id gives aErrParam, a link whose log was never enabled
// aErrNotReady.
#pragma once

#include <cstdint>

#include "common/link/aLink.h"
#include "common/link/aPacketLog.h"
#include "common/platform/aErr.h"

constexpr int32_t aLINK_LOG_DEFAULT_SIZE = 0x10000;
constexpr int32_t aLINK_LOG_MAX_SIZE = 0x4000000;

// Ring size for the first enable (a negative size counts as 0, 0 is the
// default); aErrParam above 64 MiB, aErrBusy once the log exists.
aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size);
// Creates the ring if missing (aErrResource when it cannot) and marks it active.
aErr aLink_PacketDebug_Enable(uint32_t id);
aErr aLink_PacketDebug_Disable(uint32_t id);
// The oldest record (see aPacketLog_Get).
aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes);

// For the link engine: records a packet if the link has a log, and frees the
// log when the link record is released or initialised again.
void aLink_PacketDebug_Record(aLink* link, uint8_t direction, const aPacket* packet);
void aLink_PacketDebug_Release(aLink* link);
