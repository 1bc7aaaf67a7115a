// aSpinWait: the short watch a waiting thread keeps before it goes to sleep.
// A reply usually follows its request within tens of microseconds, far less
// than putting a thread to sleep and waking it again on an idle core costs.
// So a waiter first looks for its event for a short while, giving its core
// away between looks, and sleeps only after that. Used by the packet queues
// and by the messaging waits of the sharing server and the client stream.
#pragma once

#include <chrono>
#include <functional>

// Looks until ready() is true (then true), or until the watch or the
// deadline is over (then false).
bool aSpinWait(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline);
