// Fuzz harness: arbitrary frames from a client into a running sharing
// server's broker, in front of an in-memory module that echoes every packet
// it is sent. The input is split into frames (a length byte, then that many
// bytes); after each input a known request must still be answered, so a
// frame that wedges the broker or the sync task ends the run.
#include <czmq.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "common/link/aLink.h"
#include "common/link/aLinkTable.h"
#include "common/link/aUEI.h"
#include "common/sharing/aServer_ZeroMQ.h"

namespace {

// The module: every whole packet written is sent back as it is.
struct EchoModule {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<uint8_t> pending;
};

aErr sGet(uint8_t* byte, void* reference)
{
    auto* m = static_cast<EchoModule*>(reference);
    std::unique_lock<std::mutex> lock(m->mutex);
    if (!m->ready.wait_for(lock, std::chrono::milliseconds(5), [m] { return !m->pending.empty(); }))
        return aErrNotReady;
    *byte = m->pending.front();
    m->pending.pop_front();
    return aErrNone;
}

// Answers as a module would, from its own address 4: one reply per
// request, none for the middle parts of a byte transfer or for route
// control, and never a heartbeat.
aErr sWrite(const uint8_t* data, size_t length, void* reference)
{
    auto* m = static_cast<EchoModule*>(reference);
    aPacket* p = length >= 2 && data[1] == length - 2 ? aPacket_CreateWithData(data[0], data[1], data + 2) : nullptr;
    std::vector<uint8_t> reply;
    if (!p || p->address == 0xAF
        || (aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p))) {
        // nothing
    } else if (p->address & 1) {
        reply = {4, 0};
    } else if ((p->dataSize == 2 && p->data[0] == 0) || aUEI_isStreamPacket(p)) {
        reply = {4, 3, 23, 0, 0}; // never a heartbeat or a stream value
    } else {
        reply.assign(data, data + length); // the data back, from the module's own address
        reply[0] = 4;
    }
    aPacket_Destroy(&p);
    std::lock_guard<std::mutex> lock(m->mutex);
    m->pending.insert(m->pending.end(), reply.begin(), reply.end());
    m->ready.notify_one();
    return aErrNone;
}

aErr sPut(const uint8_t* byte, void* reference) { return sWrite(byte, 1, reference); }
aErr sDelete(void*) { return aErrNone; }

struct Rig {
    EchoModule module;
    uint32_t link = 0;
    aServer* server = nullptr;
    zsock_t* client = nullptr;

    Rig()
    {
        aStream* stream = aStream_Create(sGet, sPut, sWrite, sDelete, &module);
        link = aLink_Create(stream);
        // Served as if it were a TCP/IP module.
        aLinkTable_Find(link)->type = TCPIP;
        server = aServer_Create(link, 0, true);
        if (!server || aServer_Start(server) != aErrNone)
            std::abort();
        uint16_t port = 0;
        aServer_GetPort(server, &port);
        client = zsock_new(ZMQ_DEALER);
        zsock_set_rcvtimeo(client, 500);
        zsock_connect(client, "tcp://127.0.0.1:%d", port);
    }
};

void sSend(zsock_t* socket, const uint8_t* data, size_t size)
{
    zframe_t* frame = zframe_new(data, size);
    zframe_send(&frame, socket, 0);
}

Rig* rig = nullptr;

// Runs before the messaging library's own exit handler (registered later),
// which refuses to find sockets still open.
void sTearDown()
{
    zsock_destroy(&rig->client);
    aServer_Destroy(&rig->server);
    aLink_Destroy(&rig->link);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rig) {
        rig = new Rig;
        std::atexit(sTearDown);
    }
    for (size_t at = 0; at < size;) {
        const size_t length = data[at++];
        const size_t n = length < size - at ? length : size - at;
        sSend(rig->client, data + at, n);
        at += n;
    }
    // A resynchronising link or a reply taken as a server command can leave
    // earlier replies queued, so the answer to one probe may arrive for the
    // next: any of this input's probes answered counts.
    static uint8_t tag = 0;
    const uint8_t first = static_cast<uint8_t>(tag + 1);
    for (int probes = 0; probes < 16; ++probes) {
        const uint8_t probe[5] = {4, 3, 23, 0xEE, ++tag};
        sSend(rig->client, probe, sizeof probe);
        while (zframe_t* reply = zframe_recv(rig->client)) {
            const uint8_t* r = zframe_data(reply);
            const bool answered = zframe_size(reply) == sizeof probe && std::memcmp(r, probe, 4) == 0
                && static_cast<uint8_t>(r[4] - first) <= static_cast<uint8_t>(tag - first);
            zframe_destroy(&reply);
            if (answered)
                return 0;
        }
    }
    std::abort(); // the server stopped answering
}
