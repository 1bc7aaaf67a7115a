// Link (see Link.h): connection management over the link table and the
// request/reply primitives over the link engine's queues.
#include "device_api/Link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/aDiscovery.h"
#include "device_api/LinkFallback.h"
#include "device_api/LinkStreams.h"
#include "device_api/PacketLogFile.h"
#include "device_api/UEICodec.h"

namespace Veltrane::Corvantis {

namespace {

// Names are cut to this many characters by the strnlen in impl's constructor, so a name without a
// terminator within 1024 bytes is still read safely.
constexpr size_t kMaxName = 1024;
// Wait for a module-address answer, for a UEI reply and for the raw reply of receivePacket.
constexpr uint64_t kReplyWaitMs = 1000;
constexpr uint64_t kLargeBlockWaitMs = 4000; // acknowledgement of a block above 1000 bytes
// Threshold compared with a strict greater-than: a 1000-byte block waits kReplyWaitMs, while a
// 1001-byte block waits kLargeBlockWaitMs.
constexpr uint64_t kLargeBlock = 1000;
// 200 polls of 10 ms give about two seconds for a new link to reach RUNNING before connectHelper
// gives it up.
constexpr int kConnectPolls = 200;           // of 10 ms each

// Serialises link creation across every Link of the process.
std::mutex linkCreateHelperSerializer;

// Module addresses must be even and non-zero: 2 passes, while 0 and 3 are refused, which
// checkRequest turns into aErrPacket.
bool sBadAddress(uint8_t module) { return module == 0 || (module & 1) != 0; }

// Adapts ueiReplyMatches to the link engine's filter signature; reference must point at a uei, and
// a return of 1 means the packet is taken.
uint8_t sUEIFilter(const aPacket* packet, const void* reference)
{
    return ueiReplyMatches(packet, *static_cast<const uei*>(reference)) ? 1 : 0;
}

// Prefix that sCommandFilter compares with a packet's first data bytes; a length of 0 matches
// every packet.
struct CommandMatch {
    const uint8_t* match;
    uint8_t length;
};

uint8_t sCommandFilter(const aPacket* packet, const void* reference)
{
    const auto* m = static_cast<const CommandMatch*>(reference);
    // The size test comes first, so memcmp never reads past dataSize of a packet shorter than the
    // prefix.
    return packet->dataSize >= m->length && std::memcmp(packet->data, m->match, m->length) == 0 ? 1 : 0;
}

// Module-address answer: an empty packet.
uint8_t MatchMagic(const aPacket* packet, const void*) { return packet->dataSize == 0 ? 1 : 0; }

// Builds one packet to module from data and hands it to the link engine; the local packet is
// destroyed after the put whether or not it succeeded.
aErr sPut(uint32_t id, uint8_t module, const std::vector<uint8_t>& data)
{
    aPacket* packet = aPacket_CreateWithData(module, static_cast<uint8_t>(data.size()), data.data());
    if (!packet)
        return aErrResource;
    const aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err;
}

// Carries the wanted specifier into the enumeration callback and records whether a module was
// taken.
struct ModelSearch {
    linkSpec* spec;
    bool found;
};

// Takes the first module of the wanted model (0: any).
bool cbModelCallback(const linkSpec* found, bool* taken, void* reference)
{
    // Returning true continues the enumeration; the false return below stops it at the first
    // match.
    auto* search = static_cast<ModelSearch*>(reference);
    if (search->spec->model != 0 && found->model != search->spec->model)
        return true;
    // The whole found specifier replaces the search one, so a model of 0 ends up holding the found
    // module's real model.
    std::memcpy(search->spec, found, sizeof(linkSpec));
    search->found = true;
    *taken = true;
    return false;
}

} // namespace

struct Link::impl {
    Link* owner;
    // Zero means no link. disconnect and a failed connect clear it with exchange(0) before
    // destroying the old id, so a given id is destroyed only by the caller that took it.
    std::atomic<uint32_t> linkId{0};
    // Sharing settings that decide between a direct link, a direct link behind a server, or a
    // client link; setConfig refuses changes while a link id is held.
    aWeaveConfig config;
    std::string name;
    // Empty until the spec constructor, setLinkSpecifier or discovery fills it; connectHelper
    // returns aErrConfiguration while it is empty.
    std::optional<linkSpec> specifier;
    aLogger* logger = nullptr; // packet log writer, made by enablePacketLog
    LinkStreams streams;       // stream filter, value cache and callback worker

    // A null name gives an empty string.
    impl(Link* o, const char* n) : owner(o), name(n ? std::string(n, strnlen(n, kMaxName)) : std::string()) {}

    bool hasLink() const { return linkId.load() != 0; }

    // Creates (or shares) the link for the specifier into linkId. A client
    // link with a non-zero share id reuses that link (one more use).
    aErr linkCreateHelper(uint32_t shareId)
    {
        // The mutex is global, so creations from different Links run one at a time, not only those
        // of one Link.
        std::lock_guard<std::mutex> hold(linkCreateHelperSerializer);
        const linkSpec& s = *specifier;
        uint32_t id = 0;
        switch (s.type) {
        case USB:
            id = aLink_CreateUSB(s.serialNumber);
            break;
        case TCPIP:
            id = aLink_CreateTCPIP(s.serialNumber, s.t.ip.ipAddress, s.t.ip.ipPort);
            break;
        case SERIAL:
            id = aLink_CreateSerial(s.serialNumber, s.t.serial.portName, s.t.serial.baudRate);
            break;
        case AWEAVE:
        case AWEAVE_USB:
        case AWEAVE_TCPIP:
        case AWEAVE_SERIAL:
            // Sharing-server types need sharing enabled. The client id is stored as is, so a 0
            // from aLink_CreateClient returns aErrNone here and is caught by hasLink in
            // connectHelper.
            if (!config.enabled)
                return aErrConfiguration;
            linkId = aLink_CreateClient(s.t.ip.ipAddress, s.t.ip.ipPort, shareId);
            return aErrNone;
        default:
            return aErrMode;
        }
        // A failed direct creation leaves id at 0 and skips the server step.
        if (id && config.enabled) {
            // With sharing on, this process too talks to the module through
            // a sharing server put in front of the direct link.
            const uint32_t client
                = aLink_CreateServer(id, &config.port, &config.networkInterface, config.localOnly);
            // When no server could be made, the direct link is released and id becomes 0, so
            // connectHelper reports aErrConnection.
            if (!client)
                aLink_Destroy(&id);
            id = client;
        }
        linkId = id;
        return aErrNone;
    }

    // Polls transient states every 10 ms up to polls times, for example 200 polls for about 2 s.
    // STOPPING gives aErrBusy, and any status not handled gives aErrConnection.
    aErr waitForLink(int polls)
    {
        const uint32_t id = linkId;
        switch (aLink_GetStatus(id)) {
        case STOPPED:
        case INITIALIZING:
        case SYNCING:
            for (int i = 0; i < polls; ++i) {
                if (aLink_GetStatus(id) == RUNNING)
                    return aErrNone;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // One last check after the final sleep, so a link that came up during that sleep still
            // counts as connected.
            return aLink_GetStatus(id) == RUNNING ? aErrNone : aErrConnection;
        case RUNNING:
            return aErrNone;
        case STOPPING:
            return aErrBusy;
        default:
            return aErrConnection;
        }
    }

    // shareId 0 asks for a link of its own; a non-zero id is passed on by
    // connectThroughLinkModule.
    aErr connectHelper(uint32_t shareId = 0)
    {
        if (!specifier)
            return aErrConfiguration;
        const aErr err = linkCreateHelper(shareId);
        if (err != aErrNone)
            return err;
        if (!hasLink())
            return aErrConnection;
        const aErr wait = waitForLink(kConnectPolls);
        if (wait != aErrNone) {
            // A link that did not come up is let go, so that the next connect
            // of this Link starts afresh (a module that answers late is
            // reached then) instead of being refused as already connected.
            uint32_t id = linkId.exchange(0);
            aLink_Destroy(&id);
        }
        return wait;
    }

    // A given serial number is looked up directly; serial number 0 enumerates the type and takes
    // the first module of the model.
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model)
    {
        // Nothing found of a sharing-server type could be connected anyway.
        if (isAWEAVE(type) && !config.enabled)
            return aErrConfiguration;
        linkSpec* found = nullptr;
        if (serialNumber != 0) {
            found = aDiscovery_FindModule(type, serialNumber, config.networkInterface);
        } else {
            // A fresh spec of the type carries the wanted model into cbModelCallback; it doubles
            // as the result buffer.
            found = aLinkSpec_Create(type);
            if (!found)
                return aErrResource;
            found->model = model;
            ModelSearch search{found, false};
            aDiscovery_EnumerateModules(type, cbModelCallback, &search, config.networkInterface);
            // Nothing matched, so the spec is freed and found becomes null, which gives
            // aErrNotFound below.
            if (!search.found)
                aLinkSpec_Destroy(&found);
        }
        if (!found)
            return aErrNotFound;
        // The specifier is replaced before connecting, so it stays set even when connectHelper
        // then fails.
        specifier = *found;
        aLinkSpec_Destroy(&found);
        return connectHelper();
    }

    // The connection is checked before the address, so a disconnected Link reports aErrConnection
    // even for a bad address.
    aErr checkRequest(uint8_t module) const
    {
        if (!owner->isConnected())
            return aErrConnection;
        if (sBadAddress(module))
            return aErrPacket;
        return aErrNone;
    }
};

// With nothrow allocation a failure leaves m_impl null; each method then returns
// aErrInitialization or a neutral value instead of crashing.
Link::Link(const char* name) : m_impl(new (std::nothrow) impl(this, name)) {}

// If impl could not be allocated, the spec is dropped and the Link has no specifier.
Link::Link(const linkSpec& spec, const char* name) : Link(name)
{
    if (m_impl)
        m_impl->specifier = spec;
}

// Disconnecting first removes the logger and the stream filter and releases the link's use while
// impl still exists.
Link::~Link()
{
    if (!m_impl)
        return;
    disconnect();
    delete m_impl;
}

const char* Link::getName() const { return m_impl ? m_impl->name.c_str() : ""; }

aErr Link::getLinkSpecifier(linkSpec* spec) const
{
    if (!spec)
        return aErrParam;
    if (!m_impl || !m_impl->specifier)
        return aErrNotFound;
    *spec = *m_impl->specifier;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec)
{
    if (!m_impl)
        return aErrInitialization;
    // Refused while any link id is held, even one that is not RUNNING.
    if (m_impl->hasLink())
        return aErrBusy;
    m_impl->specifier = spec;
    return aErrNone;
}

aErr Link::getConfig(aWeaveConfig* config) const
{
    if (!config)
        return aErrParam;
    if (!m_impl)
        return aErrInitialization;
    *config = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(const aWeaveConfig& config)
{
    if (!m_impl)
        return aErrInitialization;
    if (m_impl->hasLink())
        return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model)
{
    if (!m_impl)
        return aErrInitialization;
    if (m_impl->hasLink())
        return aErrConnection;
    // At most one fallback. When linkFallbackType gives a type, that attempt's result is returned
    // and the first one is lost.
    const aErr first = m_impl->discoveryAndConnectHelper(type, serialNumber, model);
    const linkType next = linkFallbackType(type, first, m_impl->config);
    if (next == INVALID)
        return first;
    return m_impl->discoveryAndConnectHelper(next, serialNumber, model);
}

aErr Link::connect()
{
    if (!m_impl)
        return aErrInitialization;
    if (m_impl->hasLink())
        return aErrConnection;
    return m_impl->connectHelper();
}

aErr Link::connectThroughLinkModule(Link* other)
{
    if (!m_impl)
        return aErrInitialization;
    // The router Link only needs to hold a link id, not to be RUNNING. This Link still needs its
    // own specifier, which connectHelper checks, and the call shares the router's link id.
    if (!other || other == this || !other->m_impl || !other->m_impl->hasLink())
        return aErrInitialization;
    if (m_impl->hasLink())
        return aErrConnection;
    // The link table hands the router's link out again (for the same module
    // identity, or a client link by reference), adding one use that this
    // Link releases on disconnect.
    return m_impl->connectHelper(other->m_impl->linkId);
}

bool Link::isConnected() const
{
    // Asks the link engine for the status on each call, so a link that dropped reads as not
    // connected while its id is still held.
    return m_impl && m_impl->hasLink() && aLink_GetStatus(m_impl->linkId) == RUNNING;
}

linkStatus Link::getStatus() const
{
    if (!m_impl || !m_impl->hasLink())
        return UNKNOWN_ERROR;
    return aLink_GetStatus(m_impl->linkId);
}

// Order matters: the logger still needs the live link id to flush, and the filter comes off before
// the id is cleared and released. Without a link, each step does nothing.
aErr Link::disconnect()
{
    if (m_impl) {
        // The logger is bound to this link: it writes what is left and goes.
        closePacketLogger(&m_impl->logger, m_impl->linkId);
        // The stream filter points at this Link: off the link before it is released.
        m_impl->streams.installStreamFilter(m_impl->linkId, false);
        uint32_t id = m_impl->linkId.exchange(0);
        if (id)
            aLink_Destroy(&id);
    }
    return aErrNone;
}

aLogger** Link::logger() { return m_impl ? &m_impl->logger : nullptr; }

LinkStreams* Link::streams() const { return m_impl ? &m_impl->streams : nullptr; }

aErr Link::reset()
{
    if (m_impl && m_impl->hasLink())
        aLink_Reset(m_impl->linkId);
    return aErrNone;
}

uint32_t Link::getLinkId() const { return m_impl ? m_impl->linkId.load() : 0; }

// Any failure leaves *address at 0. The first empty inbound packet is taken as the answer, and its
// address field is the module's address.
aErr Link::getModuleAddress(uint8_t* address)
{
    if (!address)
        return aErrParam;
    *address = 0;
    if (!isConnected())
        return aErrNotReady;
    const uint32_t id = m_impl->linkId;
    // Size 0, so no bytes are read from address; the query carries no data.
    aPacket* query = aPacket_CreateWithData(aLINK_ADDRESS_QUERY, 0, address);
    if (!query)
        return aErrResource;
    const aErr put = aLink_PutPacket(id, query);
    aPacket_Destroy(&query);
    // Every put failure is reported as aErrNotReady, like a missing answer.
    if (put != aErrNone)
        return aErrNotReady;
    aPacket* answer = aLink_AwaitFirst(id, MatchMagic, nullptr, kReplyWaitMs);
    if (!answer)
        return aErrNotReady;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

// Needs only a link id, not a RUNNING link.
aErr Link::enablePooledPackets(bool enable)
{
    if (!m_impl || !m_impl->hasLink())
        return aErrConnection;
    return aLink_EnablePooledPackets(m_impl->linkId, enable);
}

// ueiRequestData may split a request into several packets; they are sent in order, and sending
// stops at the first failure, after the earlier ones have gone out. An empty list sends nothing
// and returns aErrNone.
aErr Link::sendUEI(const uei& request)
{
    if (!m_impl)
        return aErrInitialization;
    if (const aErr err = m_impl->checkRequest(request.module))
        return err;
    std::vector<std::vector<uint8_t>> packets;
    if (const aErr err = ueiRequestData(request, &packets))
        return err;
    aErr result = aErrNone;
    for (const auto& data : packets) {
        result = sPut(m_impl->linkId, request.module, data);
        if (result != aErrNone)
            break;
    }
    return result;
}

aErr Link::sendUEI(const uei& request, uint8_t subindex)
{
    if (!m_impl)
        return aErrInitialization;
    if (const aErr err = m_impl->checkRequest(request.module))
        return err;
    std::vector<uint8_t> data;
    if (const aErr err = ueiSubindexRequestData(request, subindex, &data))
        return err;
    return sPut(m_impl->linkId, request.module, data);
}

// reply is both the match key for sUEIFilter and the output, so its module, command, option and
// specifier must be set before the call.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply)
{
    if (!reply)
        return aErrParam;
    if (!m_impl)
        return aErrInitialization;
    if (const aErr err = m_impl->checkRequest(module))
        return err;
    // Example: an aUEI_BYTES reply expecting 1500 bytes waits 4000 ms; any other reply waits 1000
    // ms.
    const uint64_t wait = reply->type == aUEI_BYTES && reply->bytesSize > kLargeBlock ? kLargeBlockWaitMs
                                                                                         : kReplyWaitMs;
    aPacket* packet = aLink_AwaitFirst(m_impl->linkId, sUEIFilter, reply, wait);
    if (!packet)
        return aErrTimeout;
    ueiDecodeReply(packet, reply);
    aPacket_Destroy(&packet);
    return aErrNone;
}

// reply goes to the caller's filter as its reference and is not decoded here; the accepted packet
// is only destroyed.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, aPacketFilter filter)
{
    if (!reply || !filter)
        return aErrParam;
    if (!m_impl)
        return aErrInitialization;
    if (const aErr err = m_impl->checkRequest(module))
        return err;
    const uint64_t wait = reply->type == aUEI_BYTES && reply->bytesSize > kLargeBlock ? kLargeBlockWaitMs
                                                                                         : kReplyWaitMs;
    // The filter itself takes what it needs from the packet it accepts.
    aPacket* packet = aLink_AwaitFirst(m_impl->linkId, filter, reply, wait);
    if (!packet)
        return aErrTimeout;
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index)
{
    if (!m_impl)
        return aErrInitialization;
    if (const aErr err = m_impl->checkRequest(module))
        return err;
    // Zero-initialised, so any fields of the key not set here stay 0 for the match.
    uei key{};
    key.module = module;
    key.command = command;
    key.option = option;
    key.specifier = index;
    aLink_DrainPackets(m_impl->linkId, sUEIFilter, &key);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data)
{
    if (!m_impl)
        return aErrInitialization;
    // The command byte shares the packet's data, which leaves room for aPACKET_MAX_DATA - 1
    // payload bytes.
    if (length > aPACKET_MAX_DATA - 1 || (length > 0 && !data))
        return aErrParam;
    if (const aErr err = m_impl->checkRequest(module))
        return err;
    // The command becomes the first data byte; with length 0 the insert adds nothing, so a null
    // data is never read.
    std::vector<uint8_t> bytes{command};
    bytes.insert(bytes.end(), data, data + length);
    return sPut(m_impl->linkId, module, bytes);
}

// *length is the prefix length on entry and the received size on return. module is only validated,
// so a reply from any address can match.
aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer)
{
    if (!length || !buffer || (*length > 0 && !match) || *length > aPACKET_MAX_DATA)
        return aErrParam;
    if (!m_impl)
        return aErrInitialization;
    if (const aErr err = m_impl->checkRequest(module))
        return err;
    // Built before *length is overwritten, so the filter sees the caller's prefix length.
    CommandMatch m{match, *length};
    aPacket* packet = aLink_AwaitFirst(m_impl->linkId, sCommandFilter, &m, kReplyWaitMs);
    if (!packet)
        return aErrTimeout;
    *length = packet->dataSize;
    // Copies the whole packet, up to aPACKET_MAX_DATA bytes, whatever the prefix length was.
    std::memcpy(buffer, packet->data, packet->dataSize);
    aPacket_Destroy(&packet);
    return aErrNone;
}

} // namespace Veltrane::Corvantis
