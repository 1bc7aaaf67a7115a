// Watch-then-block poller wait (see aPollerWait.h).
#include "common/sharing/aPollerWait.h"

#include <czmq.h>

#include "common/platform/aSpinWait.h"

void* aPollerWait(zpoller_t* poller, int timeoutMs)
{
    void* ready = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Zero-timeout polls during the watch; a terminated poller also ends it, and the caller then
    // gets null as zpoller_wait gives.
    if (aSpinWait([&] { return (ready = zpoller_wait(poller, 0)) != nullptr || zpoller_terminated(poller); },
                  deadline))
        return ready;
    // Nothing came during the watch, so the full timeoutMs wait follows from here.
    return zpoller_wait(poller, timeoutMs);
}
