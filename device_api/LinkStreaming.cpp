// Link's stream operations: registering streams with the module (entity 93)
// and reading the values and status the stream filter keeps (LinkStreams).
#include "device_api/Link.h"
#include "device_api/LinkStreams.h"
#include "device_api/StreamKey.h"

namespace Veltrane::Corvantis {

namespace {

constexpr uint8_t kStreamEntity = 93;
constexpr uint8_t kStreamEnable = 1;  // set: enable a key; get: whether the link streams
constexpr uint8_t kStreamDisable = 2;
constexpr uint32_t kNoReplyType = 3;

// A request to the stream entity (index 0) and the key of its reply.
void sStreamRequest(uint8_t module, uint8_t optionByte, uint32_t type, uei* request)
{
    *request = uei{};
    // Fields not assigned here keep the zero value from the reset above, including anything the
    // uei struct holds besides these five.
    request->module = module;
    request->command = kStreamEntity;
    request->option = optionByte;
    request->specifier = aUEI_SPECIFIER_REQUEST;
    request->type = type;
}

// Turns a copy of the request into the key that receiveUEI waits for. The module and command stay
// those of the request, the option becomes the reply option passed in, and the specifier is
// cleared to 0.
void sReplyKey(uint8_t optionByte, uei* reply)
{
    reply->option = optionByte;
    reply->specifier = 0;
    reply->type = kNoReplyType;
}

} // namespace

// The local entry is changed first. The filter is then installed while entries remain, and the
// module is told to enable or disable the key. If any step fails, the entries of this (module,
// command, option, index) are removed again, and the filter is taken down when nothing is left.
aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  StreamCallback callback, void* reference)
{
    LinkStreams* s = streams();
    if (!s)
        return aErrInitialization;
    // Only even module addresses are accepted, and never the wildcard value.
    if ((module & 1) != 0 || module == STREAM_KEY_ANY)
        return aErrParam;
    // The stored key always has subindex STREAM_KEY_ANY, so one registration covers every subindex
    // of the stream.
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_KEY_ANY);
    if (enable)
        s->setEntry(key, callback, reference);
    else
        s->removeMatching(module, command, option, index);

    const uint32_t id = getLinkId();
    // The filter stays installed while any entry remains and is removed once the last one goes.
    // With no link id the step fails with aErrConnection, and the rollback below runs.
    aErr err = id ? s->installStreamFilter(id, !s->empty()) : aErrConnection;
    if (err == aErrNone) {
        const uint8_t code = enable ? kStreamEnable : kStreamDisable;
        uei request;
        sStreamRequest(module, static_cast<uint8_t>(code | aUEI_OPTION_SET), aUEI_INT, &request);
        // Only the low 32 bits of the 64-bit key travel, as the request's int value.
        request.intVal = static_cast<uint32_t>(key);
        err = sendUEI(request);
        if (err == aErrNone) {
            uei reply = request;
            sReplyKey(static_cast<uint8_t>(code | aUEI_OPTION_SET_REPLY), &reply);
            err = receiveUEI(module, reply.command, reply.option, reply.specifier, &reply);
            // An error reply carries its aErr code in the byte value.
            if (err == aErrNone && (reply.specifier & aUEI_SPECIFIER_ERROR))
                err = static_cast<aErr>(reply.byteVal);
        }
    }
    // Rollback: the module did not confirm, so the entries just set (or already removed) for this
    // stream are dropped.
    if (err != aErrNone) {
        s->removeMatching(module, command, option, index);
        // installed() keeps this from trying to remove a filter that never went in, for example
        // when the link id was 0.
        if (s->empty() && s->installed())
            s->installStreamFilter(id, false);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    // Same path with no callback, so the entry only caches values for getStreamValue.
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value)
{
    LinkStreams* s = streams();
    if (!s)
        return aErrInitialization;
    // Only the exact key is looked up, so a concrete subindex finds the entry the filter learned
    // for that sample key.
    return s->getStreamValue(createStreamKey(module, command, option, index, subindex), value);
}

aErr Link::isLinkStreaming(uint8_t module, bool* streaming)
{
    if (!streaming)
        return aErrParam;
    uei request;
    // A get of the enable code with no payload asks the module whether the link is streaming.
    sStreamRequest(module, static_cast<uint8_t>(kStreamEnable | aUEI_OPTION_GET), aUEI_VOID, &request);
    if (const aErr err = sendUEI(request))
        return err;
    uei reply = request;
    sReplyKey(kStreamEnable, &reply);
    if (const aErr err = receiveUEI(module, reply.command, reply.option, reply.specifier, &reply))
        return err;
    if (reply.specifier & aUEI_SPECIFIER_ERROR)
        return static_cast<aErr>(reply.byteVal);
    if (reply.type != aUEI_BYTE)
        return aErrSize;
    *streaming = reply.byteVal != 0;
    return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           streamStatusEntry* entries, size_t capacity, size_t* count)
{
    LinkStreams* s = streams();
    if (!s)
        return aErrInitialization;
    // Refused while disconnected, even though the status itself comes from the local cache.
    if (!isConnected())
        return aErrConnection;
    return s->getStreamStatus(module, command, option, index, subindex, entries, capacity, count);
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock)
{
    LinkStreams* s = streams();
    // Without stream state the result is an empty list.
    return s ? s->filterActiveStreamKeys(module, command, option, index, subindex, lock) : std::vector<uint64_t>{};
}

} // namespace Veltrane::Corvantis
