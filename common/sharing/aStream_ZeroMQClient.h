// The client stream: a link's byte stream to a module reached through a
// sharing server. Every block the link writes (one packet in wire form) goes
// to the server as one frame; every frame the server sends back (one reply
// packet or a batch of stream packets) is read byte by byte. Made by the
// link table for client links and when a link is reset.
#pragma once

#include <cstdint>

#include "common/platform/aErr.h"
#include "common/transport/aStream.h"

// Server address in network byte order and its frontend port. A server of
// this process is reached in-process, any other over TCP. The
// connection is made in the background: creation succeeds with no server
// listening, and reads then report aErrNotReady about once a second.
// aErrParam for a null out pointer, aErrMemory, aErrConnection, aErrResource.
aErr aStream_CreateClient(uint32_t serverAddress, uint16_t port, aStream** out);

// Ends a wait of the stream's reader at once (it reports aErrNotReady), so
// that a link stopping its reader thread need not wait out the second.
// aErrParam for anything but a client stream.
aErr aStream_ClientWake(aStream* stream);
