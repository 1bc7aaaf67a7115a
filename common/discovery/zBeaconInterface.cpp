// The beacon-interface lock (see zBeaconInterface.h) over czmq's global
// interface setting.
#include "common/discovery/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>
#include <string>

#include "common/platform/aUSBTrace.h"
#include "common/sharing/aZsys.h"

namespace {

constexpr uint32_t kTraceLock = 0x200;

// Held from a successful set call until the matching unlock or restore call, so each pair must run
// on the same thread as std::mutex requires.
std::mutex sInterfaceMutex;
std::string sSaved; // guarded by sInterfaceMutex

// Refuses null, and accepts "" or "*" as they are; any other text must parse as an IPv4 address
// through inet_pton.
bool sAcceptable(const char* text)
{
    if (!text)
        return false;
    if (text[0] == '\0' || std::strcmp(text, "*") == 0)
        return true;
    in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1;
}

void sLock(const char* who)
{
    // aZsys_Init runs on every lock attempt, before the trace and the wait on the mutex.
    aZsys_Init();
    aUSB_Trace(kTraceLock, "%s PRE-LOCK\n", who);
    sInterfaceMutex.lock();
    aUSB_Trace(kTraceLock, "%s LOCKED\n", who);
}

} // namespace

bool zBeaconInterface_setAndLock(const char* interfaceText)
{
    if (!sAcceptable(interfaceText))
        return false;
    sLock("zBeaconInterface_setAndLock");
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_unlock()
{
    aUSB_Trace(kTraceLock, "%s: UNLOCKING\n", "zBeaconInterface_unlock");
    sInterfaceMutex.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText)
{
    if (!sAcceptable(interfaceText))
        return false;
    sLock("zBeaconInterface_backupSetAndLock");
    const char* current = zsys_interface();
    // The current interface is copied into sSaved under the lock, before the next call replaces
    // it.
    sSaved.reserve(100);
    sSaved = current ? current : "";
    zsys_set_interface(interfaceText);
    return true;
}

// Must only follow a successful backupSetAndLock; this puts back the interface saved there and
// releases the lock it took.
void zBeaconInterface_restoreAndUnlock()
{
    zsys_set_interface(sSaved.c_str());
    aUSB_Trace(kTraceLock, "%s: UNLOCKING\n", "zBeaconInterface_restoreAndUnlock");
    sInterfaceMutex.unlock();
}
