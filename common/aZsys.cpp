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
