// The sharing server (see aServer_ZeroMQ.h) on libzmq through czmq. Three
// tasks: the broker owns the frontend and the broker sides of the two
// internal socket pairs; the sync task feeds requests one at a time to the
// served link and collects the replies; the discovery task is either the
// beacon task (polled by the broker) or the loopback multicast worker. The
// streaming filter runs on the served link's input thread.
#include "common/sharing/aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <vector>

#include "common/discovery/aDiscovery.h"
#include "common/discovery/aDiscovery_aWeave.h"
#include "common/discovery/aMulticast.h"
#include "common/discovery/zBeaconInterface.h"
#include "common/link/aLink.h"
#include "common/link/aLinkTable.h"
#include "common/link/aPacketFifo.h"
#include "common/link/aUEI.h"
#include "common/platform/aTime.h"
#include "common/platform/aUSBTrace.h"
#include "common/sharing/aPollerWait.h"
#include "common/sharing/aServerEndpoints.h"
#include "common/sharing/aZsys.h"

namespace {

constexpr uint32_t kTraceServer = 0x4;
constexpr int kPollMs = 1000;
constexpr int kMaxInterfaces = 50;
constexpr int kPortSearches = 50;
constexpr uint8_t kForceRouteAddress = 0xAF;
constexpr uint8_t kStreamEnable0 = 0x5D;
constexpr uint8_t kStreamEnable1 = 0x81;
constexpr uint64_t kSyncOutBacklog = 64; // packets the sync task leaves queued on the served link
constexpr uint64_t kStopCheckMs = 50;     // how often a waiting sync task looks for a stop

enum DiscoveryKind : uint8_t { kMulticast = 0, kBeacon = 1 };

struct Pool {
    zframe_t* identity;
    std::vector<aPacket*> packets;
    uint8_t lastSequence = 0;
    uint64_t lastMs = 0; // when its last packet came
};

} // namespace

struct aServer {
    aLinkItem* served = nullptr;
    uint32_t linkId = 0;
    uint32_t serialNumber = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    linkType servedType = INVALID;
    bool localOnly = true;
    uint32_t interfaceAddress = aDISCOVERY_LOOPBACK;
    uint64_t publishStart = 0;
    bool publishing = false;
    zactor_t* broker = nullptr;
    zactor_t* sync = nullptr;
    zactor_t* discovery = nullptr;
    uint8_t discoveryKind = kMulticast;
    uint16_t frontendPort = 0;
    zsock_t* frontend = nullptr;
    bool frontendListed = false; // also bound in-process and listed in aServerEndpoints
    zsock_t* syncBroker = nullptr;
    zsock_t* syncTask = nullptr;
    zsock_t* streamBroker = nullptr;
    zsock_t* streamFilter = nullptr;
    uint8_t batch[aSERVER_BATCH_SIZE];
    uint16_t batchLength = 0;
    uint32_t beaconHost = aDISCOVERY_LOOPBACK;
    std::list<Pool>* pools = nullptr;
    std::atomic<size_t> subscriberCount{0};
    std::atomic<bool> stopping{false}; // set by aServer_Destroy: waits end at once
};

namespace {

void _printCVPacket(const aPacket* p)
{
    if (!aCorvantisDebuggingEnable || !(aCorvantisDebuggingLevel & kTraceServer))
        return;
    if (p->dataSize < 2) {
        aUSB_Trace(kTraceServer, "Weird Packet: Address: %d, Size: %d\n", p->address, p->dataSize);
        return;
    }
    aUSB_Trace(kTraceServer, "Address: %d, Size: %d Data: ", p->address, p->dataSize);
    for (uint8_t i = 0; i < p->dataSize; ++i)
        aUSB_Trace(kTraceServer, "0x%X ", p->data[i]);
    aUSB_Trace(kTraceServer, "\n");
}

aPacket* sFrameToPacket(zframe_t* frame)
{
    const uint8_t* d = zframe_data(frame);
    if (!aServer_IsPacketFrame(d, zframe_size(frame)))
        return nullptr;
    return aPacket_CreateWithData(d[0], d[1], d + 2);
}

zframe_t* sPacketToFrame(const aPacket* packet)
{
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t length = 0;
    if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone)
        return nullptr;
    return zframe_new(wire, length);
}

bool sIsMiddleOfTransfer(const aPacket* p)
{
    return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

// Whether the module answers this request: the broker hands the sync task
// only requests that await an answer (a byte transfer ending in one), and
// the sync task waits for the answer of exactly those, so each request
// ends with one word from the sync task.
bool sAwaitsReply(const aPacket* p)
{
    return p->address != kForceRouteAddress && !sIsMiddleOfTransfer(p);
}

linkSpec sNetworkSpec(const aServer* s)
{
    linkSpec spec{};
    spec.type = s->servedType;
    spec.serialNumber = s->serialNumber;
    spec.module = s->moduleAddress;
    spec.model = s->model;
    spec.t.ip.ipAddress = s->beaconHost;
    spec.t.ip.ipPort = s->frontendPort;
    return spec;
}

bool sSendCommand(zsock_t* socket, uint8_t command, uint16_t count)
{
    const uint8_t bytes[aSERVER_CMD_SIZE] = {command, aSERVER_CMD_MARK, static_cast<uint8_t>(count >> 8),
                                             static_cast<uint8_t>(count & 0xFF)};
    zframe_t* frame = zframe_new(bytes, sizeof bytes);
    return frame && zframe_send(&frame, socket, 0) == 0;
}

void sDestroyPool(Pool& p)
{
    zframe_destroy(&p.identity);
    for (aPacket* packet : p.packets)
        aPacket_Destroy(&packet);
    p.packets.clear();
}

// The address the frontend is served on.
uint32_t sServedAddress(const aServer* s)
{
    return s->localOnly ? aDISCOVERY_LOOPBACK : s->interfaceAddress;
}

// --- Broker -----------------------------------------------------------------

// One request for the module: a packet, or the parts of a byte transfer.
using Request = std::vector<aPacket*>;

void sDestroyRequest(Request& request)
{
    for (aPacket*& p : request)
        aPacket_Destroy(&p);
    request.clear();
}

// A client's requests not yet handed to the sync task.
struct ClientQueue {
    zframe_t* identity;
    std::deque<Request> requests;
};

// The broker hands the sync task one request at a time and takes the next
// only once the module has answered it (or the wait ran out), from the
// clients in turn: a client's backlog delays another's request by at most
// one request's wait, and the broker never waits on the sync task.
struct Broker {
    aServer* s;
    std::vector<zframe_t*> subscribers;
    std::list<ClientQueue> queues; // clients with requests waiting, next turn first
    std::list<ClientQueue> served; // the current request's client: requests it sends meanwhile
                                   // wait for a turn after every other client's
    zframe_t* current = nullptr;   // whose request the sync task has
    bool busy = false;             // the sync task has a request
    uint32_t expectedReplies = 0;  // reply frames still to come for it

    explicit Broker(aServer* server) : s(server) {}
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;
    ~Broker()
    {
        for (zframe_t* f : subscribers)
            zframe_destroy(&f);
        forgetWaiting();
        zframe_destroy(&current);
    }

    // Requests not yet sent are dropped; the one the sync task has keeps its
    // client, whose reply may still be on its way.
    void forgetWaiting()
    {
        for (std::list<ClientQueue>* list : {&queues, &served}) {
            for (ClientQueue& q : *list) {
                zframe_destroy(&q.identity);
                for (Request& r : q.requests)
                    sDestroyRequest(r);
            }
            list->clear();
        }
    }

    void enqueue(zframe_t* identity, Request request)
    {
        ClientQueue* queue = nullptr;
        for (std::list<ClientQueue>* list : {&served, &queues}) {
            for (ClientQueue& q : *list)
                if (!queue && zframe_eq(q.identity, identity))
                    queue = &q;
        }
        if (!queue) {
            queues.push_back(ClientQueue{zframe_dup(identity), {}});
            queue = &queues.back();
        }
        if (queue->requests.size() >= aSERVER_MAX_CLIENT_REQUESTS) {
            aUSB_Trace(kTraceServer, "Client has too many requests waiting, dropping one\n");
            sDestroyRequest(request);
            return;
        }
        queue->requests.push_back(std::move(request));
        dispatch();
    }

    // Hands the next client's first request to the sync task when it is idle.
    void dispatch()
    {
        if (busy || queues.empty())
            return;
        ClientQueue next = std::move(queues.front());
        queues.pop_front();
        Request request = std::move(next.requests.front());
        next.requests.pop_front();
        zframe_destroy(&current);
        current = zframe_dup(next.identity);
        served.push_back(std::move(next));
        busy = true;
        expectedReplies = 0;
        for (const aPacket* p : request)
            toSync(p);
        sDestroyRequest(request);
    }

    void finish()
    {
        busy = false;
        expectedReplies = 0;
        zframe_destroy(&current);
        for (ClientQueue& q : served) {
            if (q.requests.empty())
                zframe_destroy(&q.identity);
        }
        served.remove_if([](const ClientQueue& q) { return q.identity == nullptr; });
        queues.splice(queues.end(), served);
        dispatch();
    }

    // False when the frame could not go out; `gone` then tells whether the
    // client has disconnected (the frontend reports unknown peers) rather
    // than being merely slow.
    bool sendTo(zframe_t* identity, zframe_t* body, bool* gone = nullptr)
    {
        zframe_t* id = zframe_dup(identity);
        zframe_t* copy = zframe_dup(body);
        bool sent = zframe_send(&id, s->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) == 0;
        if (gone)
            *gone = !sent && zmq_errno() == EHOSTUNREACH;
        sent = sent && zframe_send(&copy, s->frontend, ZFRAME_DONTWAIT) == 0;
        if (!sent)
            aUSB_Trace(kTraceServer, "Failed to send packet out!\n");
        zframe_destroy(&id);
        zframe_destroy(&copy);
        return sent;
    }

    // The sync pair has no high-water mark and holds one request at most,
    // so this never waits.
    void toSync(const aPacket* packet)
    {
        zframe_t* frame = sPacketToFrame(packet);
        if (!frame || zframe_send(&frame, s->syncBroker, ZFRAME_DONTWAIT) != 0)
            aUSB_Trace(kTraceServer, "failed to send sync message\n");
        zframe_destroy(&frame);
    }

    void streaming()
    {
        zframe_t* batch = zframe_recv(s->streamBroker);
        if (!batch)
            return;
        // A subscriber that has disconnected leaves the list.
        for (auto it = subscribers.begin(); it != subscribers.end();) {
            bool gone = false;
            if (!sendTo(*it, batch, &gone) && gone) {
                zframe_destroy(&*it);
                it = subscribers.erase(it);
            } else {
                ++it;
            }
        }
        s->subscriberCount = subscribers.size();
        zframe_destroy(&batch);
    }

    Pool* poolOf(zframe_t* identity)
    {
        for (Pool& p : *s->pools)
            if (zframe_eq(p.identity, identity))
                return &p;
        return nullptr;
    }


    void discardPool(Pool* pool)
    {
        for (auto it = s->pools->begin(); it != s->pools->end(); ++it) {
            if (&*it == pool) {
                sDestroyPool(*it);
                s->pools->erase(it);
                return;
            }
        }
    }

    // True when the packet was taken by a pooled byte transfer: a full packet
    // with the continue flag and sequence 0 opens a client's pool (dropping
    // one it had: the client started over), the next sequence continues it,
    // and the last packet sends the whole transfer to the module at once. A
    // packet that does neither discards the client's pool; a pool silent for
    // aSERVER_POOL_IDLE_MS is dropped, so a transfer is never cut by its
    // own length and never mixed with an earlier attempt.
    bool pooled(zframe_t* identity, const aPacket* packet)
    {
        if (!aUEI_isUEIPayload(packet))
            return false;
        const uint64_t now = aTime_GetMSTicks();
        for (auto it = s->pools->begin(); it != s->pools->end();) {
            if (now - it->lastMs > static_cast<uint64_t>(aSERVER_POOL_IDLE_MS)) {
                aUSB_Trace(kTraceServer, "setUEIBytes is stale, destroying\n");
                sDestroyPool(*it);
                it = s->pools->erase(it);
            } else {
                ++it;
            }
        }
        const uint8_t sequence = aUEI_getBytesSequence(packet);
        const bool opens = packet->dataSize == aPACKET_MAX_DATA && aUEI_getBytesContinue(packet) && sequence == 0;
        Pool* pool = poolOf(identity);
        // Sequence 0 right after 127 is the count wrapping, not a new start.
        if (pool && sequence != static_cast<uint8_t>((pool->lastSequence + 1) & 0x7F)) {
            aUSB_Trace(kTraceServer, "Byte transfer broken off, dropping it\n");
            discardPool(pool);
            pool = nullptr;
        }
        if (!pool) {
            if (!opens)
                return false;
            Pool opened;
            opened.identity = zframe_dup(identity);
            opened.packets.push_back(aPacket_Copy(packet));
            opened.lastMs = now;
            s->pools->push_back(std::move(opened));
            return true;
        }
        if (pool->packets.size() >= aSERVER_MAX_TRANSFER_PARTS) {
            aUSB_Trace(kTraceServer, "Byte transfer too long, dropping it\n");
            discardPool(pool);
            return true;
        }
        pool->packets.push_back(aPacket_Copy(packet));
        pool->lastMs = now;
        if (aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet)) {
            pool->lastSequence = sequence;
            return true;
        }
        Request transfer = std::move(pool->packets);
        pool->packets.clear();
        discardPool(pool);
        enqueue(identity, std::move(transfer));
        return true;
    }

    void request()
    {
        zmsg_t* msg = zmsg_recv(s->frontend);
        if (!msg)
            return;
        zframe_t* identity = zmsg_pop(msg);
        zframe_t* body = zmsg_pop(msg);
        aPacket* packet = body ? sFrameToPacket(body) : nullptr;
        if (identity && packet && zmsg_size(msg) == 0) {
            _printCVPacket(packet);
            if (packet->dataSize == 7 && packet->data[0] == kStreamEnable0 && packet->data[1] == kStreamEnable1) {
                bool listed = false;
                for (zframe_t* id : subscribers)
                    listed = listed || zframe_eq(id, identity);
                if (!listed && subscribers.size() < aSERVER_MAX_SUBSCRIBERS)
                    subscribers.push_back(zframe_dup(identity));
                else if (!listed)
                    aUSB_Trace(kTraceServer, "Too many stream subscribers, not listing another\n");
                s->subscriberCount = subscribers.size();
            }
            if (pooled(identity, packet)) {
                // taken by the client's byte transfer
            } else if (packet->address == kForceRouteAddress) {
                // Route control belongs to the serving process alone.
                aUSB_Trace(kTraceServer, "Blocking cmdFORCEROUTE from remote client\n");
            } else if (!sAwaitsReply(packet)) {
                // A transfer part outside any transfer: nothing the module
                // could answer, and no client may wait for it.
                aUSB_Trace(kTraceServer, "Dropping a byte-transfer packet outside a transfer\n");
            } else {
                enqueue(identity, Request{aPacket_Copy(packet)});
            }
        }
        aPacket_Destroy(&packet);
        zframe_destroy(&identity);
        zframe_destroy(&body);
        zmsg_destroy(&msg);
    }

    // What the sync task says of the request it has: dropped (no answer),
    // the number of reply frames, then the frames, which go to its client.
    void reply()
    {
        zframe_t* frame = zframe_recv(s->syncBroker);
        if (!frame)
            return;
        if (!busy) {
            aUSB_Trace(kTraceServer, "Sync frame with no request out, dropping it\n");
        } else if (aServer_IsCommandFrame(zframe_data(frame), zframe_size(frame))) {
            const uint8_t* d = zframe_data(frame);
            if (d[0] == SERVER_CMD_INCOMING_PACKETS) {
                expectedReplies = static_cast<uint16_t>(d[2] << 8 | d[3]);
                if (expectedReplies == 0)
                    finish();
            } else {
                if (d[0] != SERVER_CMD_DROPPED_PACKET)
                    aUSB_Trace(kTraceServer, "Unknown Server cmd: %d\n", d[0]);
                finish();
            }
        } else if (expectedReplies == 0) {
            aUSB_Trace(kTraceServer, "Error, sending more packets then expected\n");
        } else {
            if (current)
                sendTo(current, frame);
            if (--expectedReplies == 0)
                finish();
        }
        zframe_destroy(&frame);
    }

    void beaconHeard()
    {
        char* sender = zstr_recv(s->discovery);
        zframe_t* content = sender ? zframe_recv(s->discovery) : nullptr;
        zstr_free(&sender);
        if (!content)
            return;
        const bool discovery = zframe_size(content) >= DISCOVERY_BEACON_FILTER_LENGTH
            && std::memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER_LENGTH) == 0;
        zframe_destroy(&content);
        if (!discovery || s->publishing)
            return;
        if (s->model == 0) {
            aUSB_Trace(kTraceServer, "Discovery not allowed (beacon), model not set.\n");
            return;
        }
        const linkSpec spec = sNetworkSpec(s);
        zsock_send(s->discovery, "sbi", "PUBLISH", &spec, sizeof spec, aDISCOVERY_BEACON_INTERVAL_MS);
        s->publishStart = aTime_GetMSTicks();
        s->publishing = true;
    }
};

void _serverWorker_broker(zsock_t* pipe, void* args)
{
    Broker b(static_cast<aServer*>(args));
    aServer* s = b.s;
    zpoller_t* poller = zpoller_new(pipe, s->syncBroker, s->frontend, s->streamBroker, nullptr);
    if (poller && s->discoveryKind == kBeacon)
        zpoller_add(poller, s->discovery);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = aPollerWait(poller, kPollMs);
        if (zpoller_terminated(poller))
            break;
        if (which == s->streamBroker) {
            b.streaming();
        } else if (which == s->frontend) {
            b.request();
        } else if (which == s->syncBroker) {
            b.reply();
        } else if (which && which == s->discovery) {
            b.beaconHeard();
        } else if (which == pipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            const int signal = msg ? zmsg_signal(msg) : -1;
            zmsg_destroy(&msg);
            if (signal != aSERVER_FLUSH_SIGNAL)
                break;
            b.forgetWaiting();
        }
        if (s->publishing && aTime_GetMSTicks() - s->publishStart > aSERVER_PUBLISH_MS) {
            zstr_sendx(s->discovery, "SILENCE", nullptr);
            s->publishing = false;
        }
    }
    zpoller_destroy(&poller);
}

// --- Sync task --------------------------------------------------------------

// The parts of a long byte transfer arrive faster than the link sends them;
// a full outgoing queue is emptied whole (see aPacketFifo), which would cut
// the transfer. So each packet waits, up to one reply's wait, until the
// queue has room.
void sAwaitRoom(const aServer* s)
{
    aLink* link = aLinkTable_GetLink(s->linkId);
    if (!link)
        return;
    const uint64_t begun = aTime_GetMSTicks();
    while (aPacketFifo_GetLength(link->outFifo) >= kSyncOutBacklog && !s->stopping
           && aTime_GetMSTicks() - begun < static_cast<uint64_t>(aSERVER_REPLY_WAIT_MS))
        aTime_MSSleep(1);
}

// The module's next packet within one reply's wait, or null. Waited for in
// slices, so that a server being destroyed is not held up by it.
aPacket* sAwaitReply(const aServer* s)
{
    const uint64_t begun = aTime_GetMSTicks();
    for (uint64_t spent = 0; spent < static_cast<uint64_t>(aSERVER_REPLY_WAIT_MS) && !s->stopping;
         spent = aTime_GetMSTicks() - begun) {
        const uint64_t slice = std::min<uint64_t>(aSERVER_REPLY_WAIT_MS - spent, kStopCheckMs);
        if (aPacket* p = aLink_AwaitPacket(s->linkId, slice))
            return p;
    }
    return nullptr;
}

void _serverWorker_syncCommands(zsock_t* pipe, void* args)
{
    aServer* s = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, s->syncTask, nullptr);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = aPollerWait(poller, kPollMs);
        if (zpoller_terminated(poller) || which == pipe)
            break;
        if (which != s->syncTask)
            continue;
        zframe_t* frame = zframe_recv(s->syncTask);
        if (!frame)
            continue;
        aPacket* packet = sFrameToPacket(frame);
        zframe_destroy(&frame);
        if (!packet) {
            aUSB_Trace(kTraceServer, "bad-packet\n");
            continue;
        }
        const bool awaited = sAwaitsReply(packet);
        // Whatever the module sent while no request was waiting (a late
        // answer to a request given up on, a leftover after the link got
        // back in step) is nobody's reply: taken for this one, it would go
        // to this client and every later reply one client too late.
        while (aPacket* stale = aLink_GetPacket(s->linkId)) {
            aUSB_Trace(kTraceServer, "Dropping a packet nobody waits for\n");
            aPacket_Destroy(&stale);
        }
        sAwaitRoom(s);
        const aErr put = aLink_PutPacket(s->linkId, packet);
        aPacket_Destroy(&packet);
        if (put != aErrNone) {
            // Only a request the broker waits for may forget its client.
            if (awaited && !sSendCommand(s->syncTask, SERVER_CMD_DROPPED_PACKET, 0))
                aUSB_Trace(kTraceServer, "Failed to SEND SERVER_CMD_DROPPED_PACKET!\n");
            continue;
        }
        if (!awaited)
            continue;
        std::vector<aPacket*> replies;
        while (aPacket* r = sAwaitReply(s)) {
            replies.push_back(r);
            if (!sIsMiddleOfTransfer(r))
                break;
        }
        if (replies.empty()) {
            aUSB_Trace(kTraceServer, "Failed to AWAIT packet\n");
            if (!sSendCommand(s->syncTask, SERVER_CMD_DROPPED_PACKET, 0))
                aUSB_Trace(kTraceServer, "Failed to SEND SERVER_CMD_DROPPED_PACKET!\n");
            continue;
        }
        if (!sSendCommand(s->syncTask, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(replies.size())))
            aUSB_Trace(kTraceServer, "Failed to SEND SERVER_CMD_INCOMING_PACKETS\n");
        for (aPacket*& r : replies) {
            zframe_t* out = sPacketToFrame(r);
            if (!out || zframe_send(&out, s->syncTask, 0) != 0)
                aUSB_Trace(kTraceServer, "Failed to send setUEIBytes!\n");
            zframe_destroy(&out);
            aPacket_Destroy(&r);
        }
    }
    zpoller_destroy(&poller);
}

// --- Streaming filter (served link's input thread) --------------------------

uint8_t _streamingPacketFilter(const aPacket* packet, const void* reference)
{
    aServer* s = const_cast<aServer*>(static_cast<const aServer*>(reference));
    uint8_t consumed = 0;
    if (aUEI_isStreamPacket(packet)) {
        size_t length = 0;
        if (aPacket_GetBytes(packet, s->batch + s->batchLength, aSERVER_BATCH_SIZE - s->batchLength, &length)
            == aErrNone)
            s->batchLength = static_cast<uint16_t>(s->batchLength + length);
        consumed = 1;
    }
    if (((packet->dataSize == 2 && packet->data[0] == 0) || s->batchLength > aSERVER_BATCH_FLUSH)
        && s->batchLength > 0) {
        zframe_t* frame = zframe_new(s->batch, s->batchLength);
        if (frame && zframe_send(&frame, s->streamFilter, ZFRAME_DONTWAIT) != 0)
            zframe_destroy(&frame);
        s->batchLength = 0;
    }
    return consumed;
}

// --- Multicast discovery (local only) ---------------------------------------

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args)
{
    aServer* s = static_cast<aServer*>(args);
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    int offset = 0;
    for (int search = 0; search < kPortSearches && !sender; ++search) {
        for (offset = 0; offset < aDISCOVERY_MULTICAST_OFFSETS && !receiver; ++offset)
            receiver = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_MULTICAST_GROUP,
                                         aDISCOVERY_QUERY_PORT + offset, aMULTICAST_RECEIVER);
        if (!receiver)
            break;
        --offset;
        sender = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_MULTICAST_GROUP,
                                   aDISCOVERY_REPLY_PORT_BASE + offset, aMULTICAST_SENDER);
        if (!sender)
            aMulticast_Destroy(&receiver);
    }
    zsock_signal(pipe, 0);
    // Waits on the query socket and the pipe together, so that a query is
    // answered as soon as it arrives and a stop is seen at once.
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, aMulticast_Socket(receiver), ZMQ_POLLIN, 0}};
    const int count = receiver ? 2 : 1;
    while (true) {
        if (zmq_poll(items, count, kPollMs) < 0 && zmq_errno() != EINTR)
            break;
        if (items[0].revents & ZMQ_POLLIN)
            break;
        if (count < 2 || !(items[1].revents & ZMQ_POLLIN))
            continue;
        uint8_t query[4];
        if (aMulticast_Receive(receiver, query, sizeof query) != sizeof query
            || (static_cast<uint32_t>(query[0]) | query[1] << 8 | query[2] << 16 | static_cast<uint32_t>(query[3]) << 24)
                != aDISCOVERY_MULTICAST_QUERY)
            continue;
        if (s->model == 0) {
            aUSB_Trace(kTraceServer, "Discovery not allowed (Multicast), model not set.\n");
            continue;
        }
        const linkSpec spec = sNetworkSpec(s);
        aMulticast_Send(sender, &spec, sizeof spec);
    }
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
}

void sStartDiscovery(aServer* s)
{
    uint32_t interfaces[kMaxInterfaces];
    const size_t available = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    if (!s->localOnly && available > 0) {
        if (s->interfaceAddress == 0 || s->interfaceAddress == aDISCOVERY_LOOPBACK)
            s->interfaceAddress = interfaces[0];
        char text[INET_ADDRSTRLEN];
        aDiscovery_ConvertIPv4Interface(s->interfaceAddress, text, sizeof text);
        if (!zBeaconInterface_setAndLock(text))
            return;
        s->discovery = zactor_new(zbeacon, nullptr);
        char* host = nullptr;
        if (s->discovery) {
            zsock_send(s->discovery, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
            host = zstr_recv(s->discovery);
        }
        zBeaconInterface_unlock();
        uint32_t hostAddress = 0;
        if (host && inet_pton(AF_INET, host, &hostAddress) == 1)
            s->beaconHost = hostAddress;
        zstr_free(&host);
        if (s->discovery) {
            zsock_send(s->discovery, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER_LENGTH);
            zsock_set_rcvtimeo(s->discovery, aDISCOVERY_BEACON_INTERVAL_MS);
        }
        s->discoveryKind = kBeacon;
        return;
    }
    s->beaconHost = aDISCOVERY_LOOPBACK;
    s->discoveryKind = kMulticast;
    s->discovery = zactor_new(_serverWorker_multicastDiscovery, s);
}

} // namespace

bool aServer_IsPacketFrame(const uint8_t* data, size_t length)
{
    return data && length >= aSERVER_MIN_FRAME && length <= aSERVER_MAX_FRAME && data[1] == length - 2;
}

bool aServer_IsCommandFrame(const uint8_t* data, size_t length)
{
    return data && length == aSERVER_CMD_SIZE && data[1] == aSERVER_CMD_MARK;
}

aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly)
{
    aLinkItem* item = aLinkTable_Find(linkId);
    if (!item) {
        aUSB_Trace(kTraceServer, "Could not find device Item\n");
        return nullptr;
    }
    linkType served = INVALID;
    switch (item->type) {
    case USB: served = AWEAVE_USB; break;
    case TCPIP: served = AWEAVE_TCPIP; break;
    case SERIAL: served = AWEAVE_SERIAL; break;
    default:
        aUSB_Trace(kTraceServer, "Unhandled linkType: %d\n", static_cast<int>(item->type));
        return nullptr;
    }
    aZsys_Init();
    aServer* s = new (std::nothrow) aServer;
    if (!s)
        return nullptr;
    s->served = item;
    s->linkId = linkId;
    s->serialNumber = item->ident0;
    s->servedType = served;
    s->localOnly = localOnly;
    s->interfaceAddress = interfaceAddress ? interfaceAddress : aDISCOVERY_LOOPBACK;
    return s;
}

aErr aServer_Start(aServer* s)
{
    if (!s)
        return aErrParam;
    if (s->broker)
        return aErrNone;
    s->frontend = zsock_new(ZMQ_ROUTER);
    if (s->frontend) {
        zsock_set_maxmsgsize(s->frontend, static_cast<int>(aSERVER_MAX_INBOUND));
        // Sends to a client that has gone fail instead of vanishing, so
        // that the client leaves the stream subscribers.
        zsock_set_router_mandatory(s->frontend, 1);
    }
    s->syncBroker = zsock_new(ZMQ_DEALER);
    s->syncTask = zsock_new(ZMQ_DEALER);
    s->streamBroker = zsock_new(ZMQ_DEALER);
    s->streamFilter = zsock_new(ZMQ_DEALER);
    sStartDiscovery(s);
    if (s->frontend) {
        int port = -1;
        if (s->localOnly) {
            port = zsock_bind(s->frontend, "tcp://127.0.0.1:*");
        } else {
            char text[INET_ADDRSTRLEN];
            aDiscovery_ConvertIPv4Interface(s->interfaceAddress, text, sizeof text);
            port = zsock_bind(s->frontend, "tcp://%s:*", text);
        }
        s->frontendPort = port > 0 ? static_cast<uint16_t>(port) : 0;
        // Clients in this process connect in-process; without that endpoint
        // they still reach the server over TCP.
        char name[64];
        aServerEndpoints_Name(sServedAddress(s), s->frontendPort, name, sizeof name);
        if (s->frontendPort && zsock_bind(s->frontend, "%s", name) == 0) {
            aServerEndpoints_Add(sServedAddress(s), s->frontendPort);
            s->frontendListed = true;
        }
    }
    // The two internal pairs never leave the process: in-process endpoints
    // spare every request four trips through the messaging library's I/O thread.
    const bool streamConnected = aServerEndpoints_Pair(s->streamBroker, s->streamFilter, "aServer", "streaming");
    // The broker hands over one request at a time, up to a whole byte
    // transfer: no high-water mark, so that it never waits on the pair.
    for (zsock_t* end : {s->syncBroker, s->syncTask}) {
        if (end) {
            zsock_set_sndhwm(end, 0);
            zsock_set_rcvhwm(end, 0);
        }
    }
    const bool syncConnected = aServerEndpoints_Pair(s->syncBroker, s->syncTask, "aServer", "sync");
    // The broker uses the pool list from its first request on.
    s->pools = new (std::nothrow) std::list<Pool>;
    if (s->frontendPort && streamConnected && syncConnected && s->discovery && s->pools) {
        s->broker = zactor_new(_serverWorker_broker, s);
        if (s->broker)
            s->sync = zactor_new(_serverWorker_syncCommands, s);
    }
    if (!s->frontendPort || !streamConnected || !syncConnected || !s->broker
        || !s->sync || !s->discovery || !s->pools) {
        aUSB_Trace(kTraceServer, "Could not find open port\n");
        return aErrResource;
    }
    aLink_InstallUserPacketFilter(s->linkId, _streamingPacketFilter, s);
    while (aPacket* stale = aLink_GetPacket(s->linkId))
        aPacket_Destroy(&stale);
    return aErrNone;
}

aErr aServer_Destroy(aServer** server)
{
    if (!server || !*server)
        return aErrParam;
    aServer* s = *server;
    if (s->frontendListed)
        aServerEndpoints_Remove(sServedAddress(s), s->frontendPort);
    // The filter runs under the link's filter mutex: once it is removed the
    // input thread no longer touches the streaming socket.
    aLink* link = &s->served->link;
    if (link->userFilterSema) {
        aMutex_Lock(link->userFilterSema);
        if (link->userFilterRef == s) {
            link->userFilter = nullptr;
            link->userFilterRef = nullptr;
        }
        aMutex_Unlock(link->userFilterSema);
    }
    s->stopping = true;
    zactor_destroy(&s->sync);
    zactor_destroy(&s->broker);
    zactor_destroy(&s->discovery);
    zsock_destroy(&s->syncBroker);
    zsock_destroy(&s->syncTask);
    zsock_destroy(&s->streamBroker);
    zsock_destroy(&s->streamFilter);
    zsock_destroy(&s->frontend);
    if (s->pools) {
        for (Pool& p : *s->pools)
            sDestroyPool(p);
        delete s->pools;
    }
    delete s;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(const aServer* s, uint16_t* port)
{
    if (!s || !port)
        return aErrParam;
    *port = s->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(const aServer* s, uint32_t* interfaceAddress)
{
    if (!s || !interfaceAddress)
        return aErrParam;
    *interfaceAddress = sServedAddress(s);
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* s, uint8_t address)
{
    if (!s)
        return aErrParam;
    s->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* s, uint8_t model)
{
    if (!s)
        return aErrParam;
    s->model = model;
    return aErrNone;
}

size_t aServer_GetSubscriberCount(const aServer* s)
{
    return s ? s->subscriberCount.load() : 0;
}

aErr aServer_FlushFIFO(aServer* s)
{
    if (!s || !s->broker)
        return aErrParam;
    return zsock_signal(s->broker, aSERVER_FLUSH_SIGNAL) == 0 ? aErrNone : aErrIO;
}
