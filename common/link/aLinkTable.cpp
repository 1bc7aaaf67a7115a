// The process-wide link table and link creation. Links are shared: a second
// request for the same module adds a use to the existing link, and the last
// aLink_Destroy stops it and frees its stream and queues. Ids count up from 1
// and are never handed out twice.
#include "common/link/aLinkTable.h"
#include "common/link/aLink_PacketDebug.h"

#include <mutex>
#include <new>
#include <vector>

#include "common/platform/aTime.h"
#include "common/platform/aUSBTrace.h"
#include "common/sharing/aServer_ZeroMQ.h"
#include "common/sharing/aStream_ZeroMQClient.h"
#include "common/transport/aStream_USB.h"

namespace {

struct LinkTable {
    aLinkItem* head = nullptr;
    uint32_t nextID = 1;
    aMutex* mutex = nullptr;
};

LinkTable _links;
std::once_flag sTableOnce;
uint32_t _clientCount = 0; // under the table lock

class TableLock {
public:
    TableLock()
    {
        std::call_once(sTableOnce, [] { _links.mutex = aMutex_Create("aLink_Managed"); });
        aMutex_Lock(_links.mutex);
    }
    ~TableLock() { aMutex_Unlock(_links.mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type)
{
    aLinkItem* item = new (std::nothrow) aLinkItem{};
    if (!item)
        return 0;
    item->ident0 = ident0;
    item->ident1 = ident1;
    item->ident2 = ident2;
    item->type = type;
    TableLock lock;
    item->id = _links.nextID++;
    item->next = _links.head;
    _links.head = item;
    return item->id;
}

aLinkItem* sLookupEntryByID(uint32_t id)
{
    TableLock lock;
    for (aLinkItem* item = _links.head; item; item = item->next)
        if (item->id == id)
            return item;
    return nullptr;
}

aLinkItem* sLookupEntryByIdentifier(uint32_t ident0, linkType type)
{
    TableLock lock;
    for (aLinkItem* item = _links.head; item; item = item->next)
        if (item->ident0 == ident0 && item->type == type)
            return item;
    return nullptr;
}

int16_t sChangeUseCount(aLinkItem* item, int16_t delta)
{
    TableLock lock;
    item->use_count = static_cast<int16_t>(item->use_count + delta);
    return item->use_count;
}

// Removes one use of the link; when none remain the item is unlinked from the
// table (in the same locked step, so two last releases cannot both win) and
// handed back for teardown. *known tells whether the id existed.
aLinkItem* sReleaseUse(uint32_t id, bool* known)
{
    TableLock lock;
    *known = false;
    for (aLinkItem** at = &_links.head; *at; at = &(*at)->next) {
        aLinkItem* item = *at;
        if (item->id != id)
            continue;
        *known = true;
        item->use_count = static_cast<int16_t>(item->use_count - 1);
        if (item->use_count > 0)
            return nullptr;
        *at = item->next;
        item->next = nullptr;
        return item;
    }
    return nullptr;
}

// Reuses an existing link, adding one use. A device link served by a
// sharing server must be reached as its client: refused with 0.
uint32_t sReuse(aLinkItem* item, bool refuseServed)
{
    if (refuseServed && item->server)
        return 0;
    sChangeUseCount(item, 1);
    return item->id;
}

// Common tail of the direct creators once the item and (maybe) its stream
// exist. A USB link is synchronised as well; a module that has not answered
// by then keeps the link, whose input thread goes on synchronising, and the
// caller sees it in the link status.
uint32_t sFinishCreate(uint32_t id, aStream* stream, aErr err, bool sync = false)
{
    if (err == aErrNone && aLink_Init(id, stream) != id) {
        aStream_Destroy(&stream);
        err = aErrConnection;
    }
    if (err == aErrNone && stream) {
        sChangeUseCount(aLinkTable_Find(id), 1);
        err = aLink_Start(id);
        if (err == aErrNone && sync)
            aLink_Sync(id);
    }
    if (err != aErrNone || !stream) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

// Initialises and starts a link over a stream it owns from here on: one
// use and the id, or the item destroyed and 0. Not synchronised.
uint32_t sStartWithStream(uint32_t id, aStream* stream)
{
    aLink_Init(id, stream);
    if (aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    sChangeUseCount(aLinkTable_Find(id), 1);
    return id;
}

bool sBaudCode(uint32_t baudRate, int32_t* code)
{
    static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int32_t i = 0; i < 8; ++i) {
        if (rates[i] == baudRate) {
            *code = i;
            return true;
        }
    }
    return false;
}

} // namespace

aLinkItem* aLinkTable_Find(uint32_t id)
{
    return id ? sLookupEntryByID(id) : nullptr;
}

aLink* aLinkTable_GetLink(uint32_t id)
{
    aLinkItem* item = aLinkTable_Find(id);
    return item ? &item->link : nullptr;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber)
{
    if (aLinkItem* existing = sLookupEntryByIdentifier(serialNumber, USB)) {
        if (existing->server) {
            aUSB_Trace(aDEBUG_LINK, "This device is already being used as a \"SERVER\". \n"
                                    "You must connect by \"CLIENT\" \n");
            return 0;
        }
        return sReuse(existing, true);
    }
    const uint32_t id = sCreate2(serialNumber, 0, 0, USB);
    if (!id)
        return 0;
    aStream* stream = nullptr;
    const aErr err = aStream_CreateUSB(serialNumber, &stream);
    return sFinishCreate(id, stream, err, true);
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint32_t port)
{
    if (aLinkItem* existing = sLookupEntryByIdentifier(serialNumber, TCPIP))
        return sReuse(existing, true);
    if (port > 0xFFFF)
        return 0;
    const uint32_t id = sCreate2(serialNumber, ipAddress, port, TCPIP);
    if (!id)
        return 0;
    aStream* stream = nullptr;
    const aErr err = aStream_CreateSocket(ipAddress, static_cast<uint16_t>(port), &stream);
    return sFinishCreate(id, stream, err);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate)
{
    if (aLinkItem* existing = sLookupEntryByIdentifier(serialNumber, SERIAL))
        return sReuse(existing, false);
    if (!portName)
        return 0;
    uint32_t id = sCreate2(serialNumber, 0, 0, SERIAL);
    if (!id)
        return 0;
    int32_t code = 0;
    if (!sBaudCode(baudRate, &code)) {
        aLink_Destroy(&id);
        return 0;
    }
    aStream* stream = nullptr;
    const aErr err = aStream_CreateSerial_Packetized(portName, code, 0, 0, 0, &stream);
    return sFinishCreate(id, stream, err);
}

uint32_t aLink_CreateClient(uint32_t ipAddress, uint32_t port, uint32_t reference)
{
    if (reference) {
        if (aLinkItem* existing = sLookupEntryByID(reference))
            return sReuse(existing, false);
        aUSB_Trace(aDEBUG_LINK, "The provided ref is invalid.\n");
        return 0;
    }
    if (port > 0xFFFF)
        return 0;
    uint32_t number = 0;
    {
        TableLock lock;
        number = _clientCount++;
    }
    uint32_t id = sCreate2(ipAddress, port, number, AWEAVE);
    if (!id)
        return 0;
    aStream* stream = nullptr;
    if (aStream_CreateClient(ipAddress, static_cast<uint16_t>(port), &stream) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return sStartWithStream(id, stream);
}

namespace {

constexpr uint64_t kDetailsWaitMs = 1000;
constexpr int kDetailsAttempts = 5;

// Sends one packet on the client link and waits for the next one to come
// back: the answer (the caller's to destroy), or null with the error.
aPacket* sAsk(uint32_t clientId, uint8_t address, uint8_t size, const uint8_t* data, aErr* err)
{
    aPacket* request = aPacket_CreateWithData(address, size, data);
    if (!request) {
        *err = aErrResource;
        return nullptr;
    }
    aLink_PutPacket(clientId, request);
    aPacket_Destroy(&request);
    aPacket* answer = aLink_AwaitPacket(clientId, kDetailsWaitMs);
    *err = answer ? aErrNone : aErrTimeout;
    return answer;
}

aErr _aLink_GetModuleAddress(uint32_t clientId, uint8_t* address)
{
    const uint8_t none = 0; // the query has no data
    aErr err = aErrNone;
    aPacket* answer = sAsk(clientId, aLINK_ADDRESS_QUERY, 0, &none, &err);
    if (!answer)
        return err;
    err = answer->dataSize != 0 || answer->address == 0 ? aErrIO : aErrNone;
    if (err == aErrNone)
        *address = answer->address;
    aPacket_Destroy(&answer);
    return err;
}

aErr _aLink_GetModel(uint32_t clientId, uint8_t address, uint8_t* model)
{
    const uint8_t get[3] = {3, 72, 32}; // system model, get form
    aErr err = aErrNone;
    aPacket* answer = sAsk(clientId, address, sizeof get, get, &err);
    if (!answer)
        return err;
    err = answer->dataSize == 4 && answer->address == address && answer->data[0] == 3 ? aErrNone : aErrIO;
    if (err == aErrNone)
        *model = answer->data[3];
    aPacket_Destroy(&answer);
    return err;
}

aErr _aLink_ConfigureServerDetails(aServer* server, uint32_t clientId)
{
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(clientId, &address);
    aServer_SetModuleAddress(server, address);
    if (err == aErrNone) {
        uint8_t model = 0;
        err = _aLink_GetModel(clientId, address, &model);
        if (err == aErrNone)
            aServer_SetModel(server, model);
    }
    if (err != aErrNone)
        aServer_FlushFIFO(server);
    return err;
}

} // namespace

uint32_t aLink_CreateServer(uint32_t deviceId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly)
{
    if (!port || !interfaceAddress || !deviceId)
        return 0;
    aLinkItem* device = aLinkTable_Find(deviceId);
    if (!device || device->server)
        return 0; // one server per device link
    uint32_t clientId = 0;
    aServer* server = aServer_Create(deviceId, *interfaceAddress, localOnly);
    if (!server) {
        aUSB_Trace(aDEBUG_LINK, "FAIL: aServer_Create:\n");
    } else {
        device->server = server;
        uint32_t served = 0;
        if (aServer_Start(server) != aErrNone) {
            aUSB_Trace(aDEBUG_LINK, "FAIL: aServer_Start:\n");
        } else if (aServer_GetPort(server, port) == aErrNone && aServer_GetInterface(server, &served) == aErrNone) {
            clientId = aLink_CreateClient(served, *port, 0);
            if (!clientId)
                aUSB_Trace(aDEBUG_LINK, "FAIL: aLink_CreateClient:\n");
        }
        if (clientId) {
            aLinkTable_Find(clientId)->deviceId = deviceId;
            aErr err = aErrTimeout;
            for (int attempt = 0; attempt < kDetailsAttempts && err != aErrNone; ++attempt) {
                if (attempt)
                    aTime_MSSleep(10);
                err = _aLink_ConfigureServerDetails(server, clientId);
            }
            if (err == aErrNone) {
                *interfaceAddress = served;
                return clientId;
            }
            aUSB_Trace(aDEBUG_LINK, "FAIL: _aLink_ConfigureServerDetails: %d\n", static_cast<int>(err));
        }
    }
    aUSB_Trace(aDEBUG_LINK, "Failed to create server\n");
    if (clientId) {
        // The client holds the device link: keep the caller's use of it.
        aLinkTable_Find(clientId)->deviceId = 0;
        aLink_Destroy(&clientId);
    }
    return 0;
}

uint32_t aLink_Create(aStream* stream)
{
    if (!aVALIDSTREAM(stream))
        return 0;
    uint32_t id = sCreate2(0xFFFFFFFF, 0, 0, INVALID);
    if (!id) {
        aStream_Destroy(&stream);
        return 0;
    }
    return sStartWithStream(id, stream);
}

aErr aLink_Destroy(uint32_t* id)
{
    if (!id)
        return aErrParam;
    bool known = false;
    aLinkItem* item = sReleaseUse(*id, &known);
    *id = 0;
    if (!known)
        return aErrParam;
    if (!item)
        return aErrNone; // other holders remain
    aLink* link = &item->link;
    aErr result = aErrUnknown;
    if (link->check == aLINK_CHECK) {
        if (link->userFilterSema) {
            aMutex_Lock(link->userFilterSema);
            link->userFilter = nullptr;
            link->userFilterRef = nullptr;
            aMutex_Unlock(link->userFilterSema);
        }
        aLink_Stop(link);
        if (item->server) {
            auto* server = static_cast<aServer*>(item->server);
            aServer_Destroy(&server);
            item->server = nullptr;
        }
        if (item->deviceId) {
            uint32_t device = item->deviceId;
            aLink_Destroy(&device);
        }
        aPacketFifo_Destroy(&link->inFifo);
        result = link->outFifo ? aPacketFifo_Destroy(&link->outFifo) : aErrNone;
        aPacket_Destroy(&link->packet);
        aMutex_Destroy(&link->userFilterSema);
        aLink_PacketDebug_Release(link);
        aStream_Destroy(&link->stream);
        link->check = 0;
    }
    delete item;
    return result;
}

void aLinkTable_StopSharing()
{
    std::vector<aLinkItem*> clients;
    std::vector<aServer*> servers;
    {
        TableLock lock;
        for (aLinkItem* item = _links.head; item; item = item->next) {
            if (item->type == AWEAVE && item->link.check == aLINK_CHECK)
                clients.push_back(item);
            if (item->server) {
                servers.push_back(static_cast<aServer*>(item->server));
                item->server = nullptr;
            }
        }
    }
    for (aLinkItem* item : clients) {
        aLink_Stop(&item->link);
        aStream_Destroy(&item->link.stream);
    }
    for (aServer* server : servers)
        aServer_Destroy(&server);
}
