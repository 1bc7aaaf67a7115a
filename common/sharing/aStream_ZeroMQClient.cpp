// Client stream over ZeroMQ (see aStream_ZeroMQClient.h). A forwarding task
// alone owns the DEALER connected to the server's frontend; the link's
// reader and writer threads reach it through two in-process socket pairs, so
// that no socket is used by two threads.
#include "common/sharing/aStream_ZeroMQClient.h"

#include <czmq.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include "common/discovery/aDiscovery.h"
#include "common/platform/aSpinWait.h"
#include "common/platform/aUSBTrace.h"
#include "common/sharing/aPollerWait.h"
#include "common/sharing/aServerEndpoints.h"
#include "common/sharing/aServer_ZeroMQ.h"
#include "common/sharing/aZsys.h"

namespace {

constexpr uint32_t kTraceClient = 0x20;
constexpr int kPollMs = 1000;
constexpr int kSendAttempts = 100;

struct ClientState {
    zsock_t* frontend = nullptr;
    zsock_t* outgoingWriter = nullptr; // link's writer thread
    zsock_t* outgoingTask = nullptr;
    zsock_t* incomingReader = nullptr; // link's reader thread
    zsock_t* incomingTask = nullptr;
    zactor_t* task = nullptr;
    int wake = -1; // eventfd: aStream_ClientWake ends the reader's wait
    zframe_t* current = nullptr;
    size_t position = 0;
    size_t size = 0;
};

bool _aVALIDStream(const ClientState* s) { return s && s->frontend; }

// Sends without blocking, retrying a refused send up to 100 times 1 ms apart.
bool sSendPatiently(zframe_t** frame, zsock_t* socket)
{
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (zframe_send(frame, socket, ZFRAME_DONTWAIT) == 0)
            return true;
        zclock_sleep(1);
    }
    zframe_destroy(frame);
    return false;
}

void _broker_task(zsock_t* pipe, void* args)
{
    auto* s = static_cast<ClientState*>(args);
    zpoller_t* poller = zpoller_new(pipe, s->frontend, s->outgoingTask, nullptr);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = aPollerWait(poller, kPollMs);
        if (zpoller_terminated(poller) || which == pipe)
            break;
        if (which == s->frontend) {
            zframe_t* frame = zframe_recv(s->frontend);
            if (frame && !sSendPatiently(&frame, s->incomingTask))
                aUSB_Trace(kTraceClient, "Client send error Frontend->incomming: %d\n", zmq_errno());
        } else if (which == s->outgoingTask) {
            zframe_t* frame = zframe_recv(s->outgoingTask);
            if (frame && zframe_send(&frame, s->frontend, ZFRAME_DONTWAIT) != 0) {
                aUSB_Trace(kTraceClient, "Client send error Frontend->client: %d\n", zmq_errno());
                zframe_destroy(&frame);
            }
        }
    }
    zpoller_destroy(&poller);
    aUSB_Trace(kTraceClient, "Client task exit\n");
}

void sRelease(ClientState* s)
{
    zactor_destroy(&s->task);
    if (s->wake >= 0)
        close(s->wake);
    zsock_destroy(&s->frontend);
    zsock_destroy(&s->incomingReader);
    zsock_destroy(&s->outgoingWriter);
    zsock_destroy(&s->incomingTask);
    zsock_destroy(&s->outgoingTask);
    zframe_destroy(&s->current);
    delete s;
}

aErr sGet(uint8_t* byte, void* reference)
{
    auto* s = static_cast<ClientState*>(reference);
    if (!_aVALIDStream(s) || !byte)
        return aErrParam;
    if (!s->current) {
        // The incoming reader side and the wake-up, watched briefly and then
        // waited on for up to a second.
        zmq_pollitem_t items[2] = {{zsock_resolve(s->incomingReader), 0, ZMQ_POLLIN, 0},
                                   {nullptr, s->wake, ZMQ_POLLIN, 0}};
        int ready = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
        if (!aSpinWait([&] { return (ready = zmq_poll(items, 2, 0)) != 0; }, deadline))
            ready = zmq_poll(items, 2, kPollMs);
        if (ready < 0)
            return zmq_errno() == EINTR ? aErrNotReady : aErrUnknown;
        if (items[1].revents & ZMQ_POLLIN) {
            uint64_t count = 0;
            if (read(s->wake, &count, sizeof count) < 0)
                aUSB_Trace(kTraceClient, "Client wake-up read failed\n");
            return aErrNotReady;
        }
        if (!(items[0].revents & ZMQ_POLLIN))
            return aErrNotReady;
        s->current = zframe_recv(s->incomingReader);
        if (!s->current)
            return aErrIO;
        s->position = 0;
        s->size = zframe_size(s->current);
    }
    if (s->position >= s->size) {
        // An empty frame is reported once and then dropped.
        zframe_destroy(&s->current);
        return aErrIndexRange;
    }
    *byte = zframe_data(s->current)[s->position++];
    if (s->position >= s->size)
        zframe_destroy(&s->current);
    return aErrNone;
}

aErr sPut(const uint8_t*, void*)
{
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* data, size_t length, void* reference)
{
    auto* s = static_cast<ClientState*>(reference);
    if (!_aVALIDStream(s) || (!data && length))
        return aErrParam;
    zframe_t* frame = zframe_new(data, length);
    if (frame && !sSendPatiently(&frame, s->outgoingWriter))
        aUSB_Trace(kTraceClient, "--Client send error outgoing->frontend: %d\n", zmq_errno());
    return aErrNone;
}

aErr sDelete(void* reference)
{
    auto* s = static_cast<ClientState*>(reference);
    if (!_aVALIDStream(s))
        return aErrIO;
    aUSB_Trace(kTraceClient, "Client delete: start\n");
    sRelease(s);
    aUSB_Trace(kTraceClient, "Client delete: end\n");
    return aErrNone;
}

// Makes a pair whose sides meet on an in-process endpoint (the pairs never
// leave the process, so no trip through the messaging library's I/O thread).
aErr sPair(zsock_t** bound, zsock_t** connected, const char* pair)
{
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected)
        return aErrMemory;
    if (!aServerEndpoints_Pair(*bound, *connected, "aStream-client", pair)) {
        aUSB_Trace(kTraceClient, "client: %s connecting fail\n", pair);
        return aErrConnection;
    }
    return aErrNone;
}

// Makes the pairs, the frontend connection, the wake-up and the task.
aErr sOpen(ClientState* s, uint32_t serverAddress, uint16_t port)
{
    if (const aErr err = sPair(&s->outgoingWriter, &s->outgoingTask, "outgoing"))
        return err;
    if (const aErr err = sPair(&s->incomingReader, &s->incomingTask, "incoming"))
        return err;
    if (!(s->frontend = zsock_new(ZMQ_DEALER)))
        return aErrMemory;
    // A server sends packet frames and stream batches, nothing larger; a
    // peer that sends more is dropped before its frame is taken in whole.
    zsock_set_maxmsgsize(s->frontend, static_cast<int>(aSERVER_MAX_INBOUND));
    char endpoint[64];
    if (aServerEndpoints_IsLocal(serverAddress, port)) {
        aServerEndpoints_Name(serverAddress, port, endpoint, sizeof endpoint);
    } else {
        char text[16];
        if (!aDiscovery_ConvertIPv4Interface(serverAddress, text, sizeof text))
            return aErrConnection;
        std::snprintf(endpoint, sizeof endpoint, "tcp://%s:%d", text, port);
    }
    if (const int rc = zsock_connect(s->frontend, "%s", endpoint); rc != 0) {
        aUSB_Trace(kTraceClient, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    if ((s->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0)
        return aErrMemory;
    if (!(s->task = zactor_new(_broker_task, s)))
        return aErrMemory;
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t serverAddress, uint16_t port, aStream** out)
{
    if (!out)
        return aErrParam;
    *out = nullptr;
    aZsys_Init();
    auto* s = new (std::nothrow) ClientState;
    if (!s)
        return aErrMemory;
    aErr err = sOpen(s, serverAddress, port);
    if (err == aErrNone) {
        *out = aStream_Create(sGet, sPut, sWrite, sDelete, s);
        if (!*out)
            err = aErrResource;
    }
    if (err != aErrNone)
        sRelease(s);
    return err;
}

aErr aStream_ClientWake(aStream* stream)
{
    if (!aVALIDSTREAM(stream) || stream->getProc != sGet)
        return aErrParam;
    auto* s = static_cast<ClientState*>(stream->procRef);
    const uint64_t one = 1;
    return _aVALIDStream(s) && write(s->wake, &one, sizeof one) == sizeof one ? aErrNone : aErrIO;
}
