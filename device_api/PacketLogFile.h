// The text form of a link's packet log as the logger thread writes it: one
// line per record, "LENGTH > BYTES" for a packet sent, "LENGTH < BYTES" for
// one received (bytes as "0x%X " each) or a text record (bytes as they are),
// ended by CR LF. Used by Link::enablePacketLog.
#pragma once

#include <cstdint>

#include "common/link/aLogger.h"
#include "common/platform/aErr.h"
#include "common/platform/aFile.h"

namespace Veltrane::Corvantis {

// One round of the logger thread: writes the oldest record of the link's
// packet log as a line, or sleeps 5 ms when there is none.
void readDebugBuffer(aFile* file, uint32_t linkId);
// Writes the oldest record as a line without sleeping: aErrNone when a line
// was written, the read's error otherwise (aErrNotFound: nothing left).
aErr writeDebugRecord(aFile* file, uint32_t linkId);
// Stops a Link's logger, writes what its link's log still holds and
// destroys it (a Link disconnecting or going away).
void closePacketLogger(aLogger** logger, uint32_t linkId);

} // namespace Veltrane::Corvantis
