// aServer: the sharing server that lets client processes on this machine
// (and, unless local only, on the network) use one module that this process
// reaches directly. Requests from clients go onto the served link's outgoing
// queue one at a time, the clients in turn, and the replies go back to the
// client that asked; stream packets are batched and sent to every client
// that enabled streaming; discovery is answered with the served module's
// linkSpec. The link table puts one in front of a direct link
// (aLink_CreateServer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/link/aLinkSpec.h"
#include "common/platform/aErr.h"

struct aServer;

// Command frames from the sync task to the broker: 4 bytes, the command,
// then aSERVER_CMD_MARK where a packet frame has its size byte (a packet
// frame of 4 bytes has 2 there), so that no reply can be taken for one.
constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0;   // no reply: forget the waiting client
constexpr uint8_t SERVER_CMD_INCOMING_PACKETS = 1; // bytes 2-3: count (big-endian) of reply frames
constexpr size_t aSERVER_CMD_SIZE = 4;
constexpr uint8_t aSERVER_CMD_MARK = 0xFF;

// Packet frames are one packet in wire form: 2 to 30 bytes.
constexpr size_t aSERVER_MIN_FRAME = 2;
constexpr size_t aSERVER_MAX_FRAME = 30;
constexpr size_t aSERVER_BATCH_SIZE = 4096;
constexpr size_t aSERVER_BATCH_FLUSH = 4065;   // a batch above this is sent at once
// Largest frame either end takes from the other (a stream batch, with
// room); a peer that sends a larger one is disconnected by the messaging
// library before the frame is read in.
constexpr size_t aSERVER_MAX_INBOUND = 2 * aSERVER_BATCH_SIZE;
constexpr int aSERVER_POOL_IDLE_MS = 2000;     // a pooled transfer silent this long is dropped
constexpr int aSERVER_REPLY_WAIT_MS = 2000;    // per reply packet
constexpr int aSERVER_PUBLISH_MS = 2000;       // how long a beacon answer is published
constexpr int aSERVER_FLUSH_SIGNAL = 5;
constexpr size_t aSERVER_MAX_SUBSCRIBERS = 64; // clients receiving stream batches at once
constexpr size_t aSERVER_MAX_CLIENT_REQUESTS = 16; // a client's requests waiting; more are dropped
constexpr size_t aSERVER_MAX_TRANSFER_PARTS = 8192; // parts of one pooled byte transfer

// A server for the link with that id (type USB, TCPIP or SERIAL), serving
// on that interface (network order; 0 means 127.0.0.1); null otherwise.
aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly);
aErr aServer_Start(aServer* server);
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(const aServer* server, uint16_t* port);
aErr aServer_GetInterface(const aServer* server, uint32_t* interfaceAddress);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
// A model other than 0 lets the server answer discovery.
aErr aServer_SetModel(aServer* server, uint8_t model);
// Clients listed for stream batches; a client leaves the list when a batch
// finds it disconnected.
size_t aServer_GetSubscriberCount(const aServer* server);
// Makes the broker drop every request not yet sent to the module; the one
// being answered keeps its client, whose reply may still be on its way.
aErr aServer_FlushFIFO(aServer* server);

// The broker's check of a frame from a client: one whole packet in wire
// form. Exposed for the fuzz harness.
bool aServer_IsPacketFrame(const uint8_t* data, size_t length);
// The sync task's command frames, which no packet frame can look like.
bool aServer_IsCommandFrame(const uint8_t* data, size_t length);
