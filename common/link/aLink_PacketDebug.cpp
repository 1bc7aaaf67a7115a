// The link's packet debug log (see aLink_PacketDebug.h). Every access to a
// ring, reads included, holds the link's log mutex.
#include "common/link/aLink_PacketDebug.h"

#include <cstdio>
#include <mutex>

#include "common/link/aLinkTable.h"

namespace {

// Two callers enabling one link at once must not both make a ring.
std::mutex sCreateMutex;

// Holds an aMutex for the scope of the guard. Copying is deleted so each lock is paired with one
// unlock.
class LogLock {
  public:
    explicit LogLock(aMutex* mutex) : m_(mutex) { aMutex_Lock(m_); }
    ~LogLock() { aMutex_Unlock(m_); }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

  private:
    aMutex* m_;
};

// Runs fn on the link's ring under its log mutex: aErrParam for an unknown
// link, aErrNotReady when the link has no log.
template <typename Fn>
aErr sWithLog(uint32_t id, Fn fn)
{
    // The ring pointer is read before any lock is taken, so a link that never enabled its log
    // answers aErrNotReady without touching logMutex. Enable creates logMutex before it stores the
    // ring, so the mutex exists whenever a ring is seen.
    aLink* link = aLinkTable_GetLink(id);
    if (!link)
        return aErrParam;
    aPacketLog* log = link->packetLog.load();
    if (!log)
        return aErrNotReady;
    LogLock lock(link->logMutex);
    return fn(log);
}

} // namespace

// The size is checked and stored under sCreateMutex, so it cannot change between Enable's test for
// an existing ring and its sizing of a new one. A negative size is stored as 0, which Enable
// replaces with aLINK_LOG_DEFAULT_SIZE: for example, -5 gives a ring of 0x10000.
aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size)
{
    aLink* link = aLinkTable_GetLink(id);
    if (!link)
        return aErrParam;
    if (size > aLINK_LOG_MAX_SIZE)
        return aErrParam;
    std::lock_guard<std::mutex> hold(sCreateMutex);
    if (link->packetLog.load())
        return aErrBusy;
    link->logSize = size < 0 ? 0 : size;
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t id)
{
    aLink* link = aLinkTable_GetLink(id);
    if (!link)
        return aErrParam;
    // Holding sCreateMutex across the check and the creation means a second caller finds the first
    // caller's ring and only sets it active again.
    std::lock_guard<std::mutex> hold(sCreateMutex);
    aPacketLog* log = link->packetLog.load();
    if (!log) {
        // The mutex is made before the ring and is kept if ring creation fails, so a retry reuses
        // it. The link's address in the name gives each link's mutex a distinct name.
        if (!link->logMutex) {
            char name[64];
            std::snprintf(name, sizeof(name), "LOG_SEMA_%p", static_cast<void*>(link));
            link->logMutex = aMutex_Create(name);
            if (!link->logMutex)
                return aErrResource;
        }
        log = aPacketLog_Create(static_cast<uint32_t>(link->logSize ? link->logSize : aLINK_LOG_DEFAULT_SIZE));
        if (!log)
            return aErrResource;
        link->packetLog.store(log);
    }
    // active is changed under the log mutex, like every other access to the ring.
    LogLock lock(link->logMutex);
    log->active = true;
    return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t id)
{
    return sWithLog(id, [](aPacketLog* log) {
        log->active = false;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer)
{
    return sWithLog(id, [&](aPacketLog* log) { return aPacketLog_Get(log, direction, length, buffer); });
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes)
{
    return sWithLog(id, [&](aPacketLog* log) { return aPacketLog_Put(log, direction, length, bytes); });
}

// The wire form is built before the lock is taken, so only the ring insertion runs under the log
// mutex. A packet without a wire form, such as one whose refused size byte is above 28, is not
// recorded.
void aLink_PacketDebug_Record(aLink* link, uint8_t direction, const aPacket* packet)
{
    aPacketLog* log = link->packetLog.load();
    if (!log)
        return;
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t length = 0;
    if (aPacket_GetBytes(packet, wire, sizeof(wire), &length) != aErrNone)
        return;
    LogLock lock(link->logMutex);
    aPacketLog_Put(log, direction, static_cast<uint32_t>(length), wire);
}

// exchange takes the ring out of the link in one atomic step. sCreateMutex keeps this from
// interleaving with Enable or SetLogSize. logSize returns to 0, so a later Enable uses the default
// size unless SetLogSize is called again.
void aLink_PacketDebug_Release(aLink* link)
{
    std::lock_guard<std::mutex> hold(sCreateMutex);
    aPacketLog* log = link->packetLog.exchange(nullptr);
    if (log)
        aPacketLog_Destroy(&log);
    if (link->logMutex)
        aMutex_Destroy(&link->logMutex);
    link->logSize = 0;
}
