// One-time messaging set-up (see aZsys.h).
#include "common/sharing/aZsys.h"

#include <czmq.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/link/aLinkTable.h"

namespace {

pid_t sInitPid = 0;

void sAtExit()
{
    // A child that was forked and exits through exit() has the table but
    // none of the threads behind it: nothing of it is its own to stop.
    if (getpid() == sInitPid)
        aLinkTable_StopSharing();
}

} // namespace

void aZsys_Init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
        // Exit handlers run in reverse order: this one comes before the
        // messaging library's own shutdown, which would pull the sockets
        // from under tasks that are still running.
        sInitPid = getpid();
        std::atexit(sAtExit);
    });
}
