// One-time messaging set-up (see aZsys.h).
#include "common/aZsys.h"

#include <czmq.h>

#include <cstdlib>
#include <mutex>

#include "common/aLinkTable.h"

void aZsys_Init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
        // Exit handlers run in reverse order: this one comes before the
        // messaging library's own shutdown, which would pull the sockets
        // from under tasks that are still running.
        std::atexit(aLinkTable_StopSharing);
    });
}
