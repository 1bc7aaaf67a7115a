// Beacon and loopback multicast search for modules served by sharing
// servers (see aDiscovery_aWeave.h).
#include "common/discovery/aDiscovery_aWeave.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/discovery/aDiscovery.h"
#include "common/discovery/aMulticast.h"
#include "common/discovery/zBeaconInterface.h"
#include "common/platform/aTime.h"
#include "common/platform/aUSBTrace.h"
#include "common/sharing/aZsys.h"

namespace {

constexpr uint32_t kTraceDiscovery = 0x10;
constexpr size_t kMaxInterfaces = 50;

// The linkSpecs already delivered in one search.
class SeenList {
public:
    // Two specs are the same module when serial number, IP address, port and type all match;
    // anything else counts as new. The check is a linear scan of what has been delivered.
    bool _isNewSpec(const linkSpec& spec) const
    {
        for (const linkSpec& s : seen_)
            if (s.serialNumber == spec.serialNumber && s.t.ip.ipAddress == spec.t.ip.ipAddress
                && s.t.ip.ipPort == spec.t.ip.ipPort && s.type == spec.type)
                return false;
        return true;
    }
    void add(const linkSpec& spec) { seen_.push_back(spec); }
    void clear() { seen_.clear(); }

private:
    std::vector<linkSpec> seen_;
};

// Holds the state of one search: the caller's callback and reference, the modules already
// delivered, the number taken, and more, which turns false once the callback asks to stop.
struct Search {
    aDiscoveryModuleFoundProc found;
    void* reference;
    SeenList seen;
    uint8_t count = 0;
    bool more = true;

    // The spec is recorded as seen before the callback runs, so a repeated beacon of the same
    // module is not delivered again. The count stops at 255.
    void deliver(const linkSpec& spec, const char* how)
    {
        aUSB_Trace(kTraceDiscovery,
                   "Got NEW linkSpec(%s): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n", how,
                   spec.serialNumber, static_cast<int>(spec.t.ip.ipPort), static_cast<int>(spec.t.ip.ipAddress),
                   static_cast<int>(spec.type), static_cast<int>(spec.model));
        seen.add(spec);
        bool taken = false;
        more = found(&spec, &taken, reference);
        if (taken && count < 255)
            ++count;
    }
};

void sBeaconSearch(Search& search, bool localMode)
{
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon)
        return;
    // CONFIGURE answers with the text of the local address the beacon uses. An empty or unreadable
    // answer leaves host at 0, and then nothing is published or searched.
    zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    char* hostText = zstr_recv(beacon);
    uint32_t host = 0;
    if (hostText)
        inet_pton(AF_INET, hostText, &host);
    zstr_free(&hostText);
    if (host != 0) {
        // The client publishes the 20-byte filter, without terminator, every 100 ms. It subscribes
        // with an empty filter, so every beacon heard on the port arrives, its own included.
        zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER_LENGTH,
                   aDISCOVERY_BEACON_INTERVAL_MS);
        zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        // The search lasts its time, however many datagrams arrive meanwhile
        // (on a busy network, our own beacons among them).
        const uint64_t searchMs = static_cast<uint64_t>(aDISCOVERY_BEACON_ATTEMPTS) * aDISCOVERY_BEACON_INTERVAL_MS;
        // The search lasts 22 intervals of 100 ms (2200 ms), measured on the millisecond clock
        // from here.
        const uint64_t begun = aTime_GetMSTicks();
        for (uint64_t spent = 0; spent < searchMs && search.more; spent = aTime_GetMSTicks() - begun) {
            // Each receive waits at most one interval and never past the end: with 2150 ms spent,
            // the timeout is 50 ms. A timed-out receive returns null, and the loop just measures
            // the time again.
            zsock_set_rcvtimeo(beacon, static_cast<int>(std::min<uint64_t>(searchMs - spent, aDISCOVERY_BEACON_INTERVAL_MS)));
            char* sender = zstr_recv(beacon);
            if (!sender)
                continue;
            zstr_free(&sender);
            // A beacon arrives as two frames, the sender's address text and then the payload; only
            // the payload is parsed.
            zframe_t* content = zframe_recv(beacon);
            if (!content)
                continue;
            linkSpec spec{};
            if (aDiscovery_ParseServerSpec(zframe_data(content), zframe_size(content), &spec)
                && search.seen._isNewSpec(spec)) {
                if (!localMode || spec.t.ip.ipAddress == aDISCOVERY_LOOPBACK || spec.t.ip.ipAddress == host)
                    search.deliver(spec, "beacon");
                else
                    aUSB_Trace(kTraceDiscovery, "We are in local mode, ignoring(1)\n");
            }
            zframe_destroy(&content);
        }
        // Publishing and listening are stopped before the actor is destroyed.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    // The seen list is cleared so the next search made with the same Search starts empty.
    search.seen.clear();
    zactor_destroy(&beacon);
}

void sMulticastSearch(Search& search, bool localMode)
{
    // These four bytes are aDISCOVERY_MULTICAST_QUERY in little-endian order.
    const uint8_t query[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    for (int offset = 0; offset < aDISCOVERY_MULTICAST_OFFSETS && search.more; ++offset) {
        // A receiver that can bind the query port means no server holds it.
        aMulticast* probe = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_MULTICAST_GROUP,
                                              aDISCOVERY_QUERY_PORT + offset, aMULTICAST_RECEIVER);
        if (probe) {
            aMulticast_Destroy(&probe);
            continue;
        }
        aMulticast* receiver = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_MULTICAST_GROUP,
                                                 aDISCOVERY_REPLY_PORT_BASE + offset, aMULTICAST_RECEIVER);
        aMulticast* sender = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_MULTICAST_GROUP,
                                               aDISCOVERY_QUERY_PORT + offset, aMULTICAST_SENDER);
        // One query is sent and one reply awaited, within the receiver's one-second timeout, so
        // each offset with a server can cost up to a second.
        if (receiver && sender && aMulticast_Send(sender, query, sizeof query) == sizeof query) {
            // The buffer holds exactly one linkSpec, the only reply size the parse accepts.
            uint8_t reply[sizeof(linkSpec)];
            const int n = aMulticast_Receive(receiver, reply, sizeof reply);
            linkSpec spec{};
            if (n >= 0 && aDiscovery_ParseServerSpec(reply, static_cast<size_t>(n), &spec)) {
                if (search.seen._isNewSpec(spec)) {
                    if (!localMode || spec.t.ip.ipAddress == aDISCOVERY_LOOPBACK)
                        search.deliver(spec, "multicast");
                    else
                        aUSB_Trace(kTraceDiscovery, "We are in local mode, ignoring(2)\n");
                }
            } else if (n != aMULTICAST_FAILED) {
                // A failed or timed-out receive is passed over quietly; other results, such as a
                // datagram that does not parse, are traced.
                aUSB_Trace(kTraceDiscovery, "Unknown Error sending request message: %d\n", n);
            }
        }
        // Destroying an endpoint that was never created just returns the null code, so both are
        // destroyed whatever got made.
        aMulticast_Destroy(&sender);
        aMulticast_Destroy(&receiver);
    }
    search.seen.clear();
}

} // namespace

bool aDiscovery_ParseServerSpec(const uint8_t* data, size_t length, linkSpec* spec)
{
    // The payload is the linkSpec's in-memory image, so only an exact-size one is accepted. It is
    // copied to a local first, so spec is left untouched when the type is not a sharing type.
    if (!data || !spec || length != sizeof(linkSpec))
        return false;
    linkSpec parsed;
    std::memcpy(&parsed, data, sizeof parsed);
    if (!isAWEAVE(parsed.type))
        return false;
    *spec = parsed;
    return true;
}

uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryModuleFoundProc found, void* reference,
                                           uint32_t networkInterface)
{
    if (!found)
        return 0;
    // The messaging library is set up once per process, before any actor is made.
    aZsys_Init();
    Search search{found, reference, {}};
    const bool localMode = networkInterface == 0 || networkInterface == aDISCOVERY_LOOPBACK;
    uint32_t interfaces[kMaxInterfaces];
    const size_t available = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    if (localMode || available == 0) {
        sMulticastSearch(search, true);
        return search.count;
    }
    char text[INET_ADDRSTRLEN];
    // The beacon's interface is a process-wide setting, switched to this interface under a lock
    // and restored afterwards. If it cannot be set, nothing is searched and 0 is returned.
    if (!aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text)
        || !zBeaconInterface_backupSetAndLock(text))
        return 0;
    sBeaconSearch(search, false);
    zBeaconInterface_restoreAndUnlock();
    return search.count;
}

size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity)
{
    if (!addresses)
        return 0;
    ziflist_t* list = ziflist_new();
    if (!list)
        return 0;
    size_t stored = 0;
    // The walk stops at capacity or at the first interface with no address; addresses that do not
    // parse as IPv4 are skipped.
    for (const char* name = ziflist_first(list); name && stored < capacity; name = ziflist_next(list)) {
        const char* text = ziflist_address(list);
        if (!text)
            break;
        in_addr a{};
        if (inet_pton(AF_INET, text, &a) == 1)
            addresses[stored++] = a.s_addr;
    }
    ziflist_destroy(&list);
    return stored;
}
