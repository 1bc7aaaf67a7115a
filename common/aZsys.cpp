// One-time messaging set-up (see aZsys.h).
#include "common/aZsys.h"

#include <czmq.h>

#include <mutex>

void aZsys_Init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds only: libzmq and czmq are not instrumented, so the
// hand-over of a socket's state to the messaging library's own threads
// (through its lock-free queues) is invisible to the sanitizer and shows as
// races inside those libraries. Reports whose stacks run through them are
// dropped; races in this program's code are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\nrace:libczmq.so\n";
}
#endif
