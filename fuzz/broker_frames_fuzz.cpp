// Fuzz harness: arbitrary frames from two to four clients into a running
// sharing server's broker, in front of an in-memory module that echoes every
// packet it is sent. The first input byte chooses how many clients take
// part; the rest is split into frames (a client byte, a length byte, then
// that many bytes). Every frame a client receives must be the answer to one
// of its own requests, and after each input every client's known request
// must still be answered, so a misrouted reply or a frame that wedges the
// broker or the sync task ends the run.
#include <czmq.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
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

// The module's answer to one packet in wire form, as a module would give it
// from its own address 4: one reply per request, none for the middle parts
// of a byte transfer or for route control, and never a heartbeat.
std::vector<uint8_t> sAnswer(const uint8_t* data, size_t length)
{
    aPacket* p = length >= 2 && length <= aSERVER_MAX_FRAME && data[1] == length - 2
        ? aPacket_CreateWithData(data[0], data[1], data + 2)
        : nullptr;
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
    return reply;
}

aErr sWrite(const uint8_t* data, size_t length, void* reference)
{
    auto* m = static_cast<EchoModule*>(reference);
    const std::vector<uint8_t> reply = sAnswer(data, length);
    std::lock_guard<std::mutex> lock(m->mutex);
    m->pending.insert(m->pending.end(), reply.begin(), reply.end());
    m->ready.notify_one();
    return aErrNone;
}

aErr sPut(const uint8_t* byte, void* reference) { return sWrite(byte, 1, reference); }
aErr sDelete(void*) { return aErrNone; }

constexpr int kMaxClients = 4;

struct Rig {
    EchoModule module;
    uint32_t link = 0;
    aServer* server = nullptr;
    zsock_t* clients[kMaxClients] = {};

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
        for (zsock_t*& client : clients) {
            client = zsock_new(ZMQ_DEALER);
            zsock_set_rcvtimeo(client, 500);
            zsock_connect(client, "tcp://127.0.0.1:%d", port);
        }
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
    for (zsock_t*& client : rig->clients)
        zsock_destroy(&client);
    aServer_Destroy(&rig->server);
    aLink_Destroy(&rig->link);
}

using Answers = std::set<std::vector<uint8_t>>;

// A frame a client received: the answer to one of its own requests of this
// input or the one before (a late answer to a probe given up on), else the
// run ends.
void sCheckOwn(const Answers& own, const Answers& before, zframe_t* reply)
{
    const std::vector<uint8_t> got(zframe_data(reply), zframe_data(reply) + zframe_size(reply));
    if (!own.count(got) && !before.count(got))
        std::abort(); // a reply to another client's request, or to none
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!rig) {
        rig = new Rig;
        std::atexit(sTearDown);
    }
    if (size == 0)
        return 0;
    const int clients = 2 + data[0] % (kMaxClients - 1);
    // What each client may receive: the answers to what it sent.
    static Answers before[kMaxClients];
    Answers own[kMaxClients];
    for (size_t at = 1; at + 1 < size;) {
        const int client = data[at++] % clients;
        const size_t length = data[at++];
        const size_t n = length < size - at ? length : size - at;
        const std::vector<uint8_t> answer = sAnswer(data + at, n);
        if (!answer.empty())
            own[client].insert(answer);
        sSend(rig->clients[client], data + at, n);
        at += n;
    }
    // A resynchronising link can leave earlier replies queued, so the answer
    // to one probe may arrive for the next: any of a client's probes
    // answered counts.
    static uint8_t tag = 0;
    for (int client = 0; client < clients; ++client) {
        const uint8_t first = static_cast<uint8_t>(tag + 1);
        bool answered = false;
        for (int probes = 0; probes < 16 && !answered; ++probes) {
            const uint8_t probe[5] = {4, 3, 23, static_cast<uint8_t>(0xE0 + client), ++tag};
            own[client].insert(sAnswer(probe, sizeof probe));
            sSend(rig->clients[client], probe, sizeof probe);
            while (zframe_t* reply = zframe_recv(rig->clients[client])) {
                sCheckOwn(own[client], before[client], reply);
                const uint8_t* r = zframe_data(reply);
                answered = answered
                    || (zframe_size(reply) == sizeof probe && std::memcmp(r, probe, 4) == 0
                        && static_cast<uint8_t>(r[4] - first) <= static_cast<uint8_t>(tag - first));
                zframe_destroy(&reply);
                if (answered)
                    break;
            }
        }
        if (!answered)
            std::abort(); // the server stopped answering this client
    }
    // Whatever is still on its way to a client is checked as well.
    for (int client = 0; client < clients; ++client) {
        zsock_set_rcvtimeo(rig->clients[client], 0);
        while (zframe_t* reply = zframe_recv(rig->clients[client])) {
            sCheckOwn(own[client], before[client], reply);
            zframe_destroy(&reply);
        }
        zsock_set_rcvtimeo(rig->clients[client], 500);
    }
    for (int client = 0; client < kMaxClients; ++client)
        before[client] = std::move(own[client]);
    return 0;
}
