// LocklessQueue_SPSC: a fixed ring between exactly one producer thread and
// one consumer thread, without locks: each side writes only its own index
// (write index by push, read index by pop) and publishes it after touching
// the slot. One slot always stays empty, so a queue of capacity n holds at
// most n - 1 items. A Link hands stream samples from its link's input thread
// to its callback worker through one (capacity 500).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace Veltrane::Corvantis {

template <typename T>
class LocklessQueue_SPSC {
  public:
    // capacity: 2 to 65535.
    explicit LocklessQueue_SPSC(uint16_t capacity) : items_(capacity < 2 ? 2 : capacity) {}

    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer side. False when the queue is full (the item is not taken).
    bool push(const T& item)
    {
        const uint16_t write = write_.load(std::memory_order_relaxed);
        const uint16_t next = after(write);
        if (next == read_.load(std::memory_order_acquire))
            return false;
        items_[next] = item;
        write_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side. False when the queue is empty.
    bool pop(T* item)
    {
        const uint16_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire))
            return false;
        const uint16_t next = after(read);
        *item = std::move(items_[next]);
        items_[next] = T{};
        read_.store(next, std::memory_order_release);
        return true;
    }

    uint16_t capacity() const { return static_cast<uint16_t>(items_.size()); }

  private:
    uint16_t after(uint16_t i) const { return i + 1u == items_.size() ? 0 : static_cast<uint16_t>(i + 1); }

    std::vector<T> items_;
    std::atomic<uint16_t> write_{0};
    std::atomic<uint16_t> read_{0};
};

} // namespace Veltrane::Corvantis
