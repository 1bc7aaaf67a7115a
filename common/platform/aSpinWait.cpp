// The short watch before a wait sleeps (see aSpinWait.h).
#include "common/platform/aSpinWait.h"

#include <sched.h>

#include <algorithm>

namespace {
constexpr auto kWatch = std::chrono::microseconds(100);
}

bool aSpinWait(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline)
{
    // The watch ends 100 microseconds from now or at the deadline, whichever comes first.
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + kWatch);
    // Because the test comes before the time check, ready() is looked at once even when the
    // deadline has already passed.
    do {
        if (ready())
            return true;
        sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}
