// Packet queues: a registry of reference-counted queues, each with its own
// mutex and condition variable. The registry mutex is never held together
// with a queue's mutex.
#include "common/link/aPacketFifo.h"
#include "common/platform/aSpinWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// Once more than this many packets are queued unread, Put empties the queue.
constexpr size_t kMaxQueued = 1000;

// Lets the deque free its packets through aPacket_Destroy whenever entries are erased or cleared.
struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using OwnedPacket = std::unique_ptr<aPacket, aPacketDeleter>;
using SerialPacket = std::pair<int64_t, OwnedPacket>;

// Each entry carries a sequence number taken from nextId, which rises by one for each Put.
// windowStart is the sequence of the oldest queued entry, or nextId when the queue is empty.
// Destroy clears alive, which ends every wait on the queue.
struct packetFifo {
    std::deque<SerialPacket> queue;
    std::condition_variable signal;
    std::mutex mutex;
    std::atomic<bool> alive{true};
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};

    // Called under the queue mutex after each change to the queue, because AwaitFirst starts its
    // scan from windowStart - 1. Example: with entries 5, 6, 7 windowStart is 5; after 5 is taken
    // it is 6; once the queue is empty with nextId 8 it is 8.
    void syncWindow()
    {
        windowStart = queue.empty() ? nextId.load() : queue.front().first;
    }
    void clearAndSyncWindow()
    {
        queue.clear();
        syncWindow();
    }
    void eraseAndSyncWindow(std::deque<SerialPacket>::iterator it)
    {
        queue.erase(it);
        syncWindow();
    }
};

using FifoRef = std::shared_ptr<packetFifo>;

// The registry lives for the whole process and is never destroyed, so that
// link threads still running while the process exits find it intact.
struct Registry {
    std::mutex mutex;
    std::map<uint64_t, FifoRef> fifos;
    uint64_t sequentialId = 1;
};
// Allocated once and never deleted, so no static destructor runs for it at exit.
Registry& sRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// A shared reference is returned, so the queue outlives its removal from the registry while a
// caller holds it. The registry lock is released before the caller takes the queue mutex.
FifoRef sGetFifo(uint64_t id)
{
    std::lock_guard<std::mutex> lock(sRegistry().mutex);
    auto it = sRegistry().fifos.find(id);
    return it == sRegistry().fifos.end() ? nullptr : it->second;
}

// Removal comes first, so new lookups fail while existing holders keep their reference.
FifoRef sExtractFifo(uint64_t id)
{
    std::lock_guard<std::mutex> lock(sRegistry().mutex);
    auto it = sRegistry().fifos.find(id);
    if (it == sRegistry().fifos.end())
        return nullptr;
    FifoRef fifo = std::move(it->second);
    sRegistry().fifos.erase(it);
    return fifo;
}

// Takes the entry out as a fresh copy; on a failed copy the entry stays.
aPacket* _stealPacketFromFifo(packetFifo& fifo, std::deque<SerialPacket>::iterator it)
{
    // The caller gets an independent copy. The entry is erased only after the copy succeeds.
    aPacket* copy = aPacket_Copy(it->second.get());
    if (!copy)
        return nullptr;
    fifo.eraseAndSyncWindow(it);
    return copy;
}

// Returns once a packet was put after `seen`, the queue is destroyed, or the
// watch (aSpinWait.h) is over.
void sSpinForPut(const packetFifo& fifo, int64_t seen, std::chrono::steady_clock::time_point deadline)
{
    // The predicate runs without the queue mutex, so it reads only the atomics nextId and alive.
    aSpinWait([&] { return fifo.nextId.load(std::memory_order_acquire) != seen || !fifo.alive; }, deadline);
}

std::chrono::steady_clock::time_point sDeadline(uint64_t timeoutMs)
{
    // Clamp so that "wait practically forever" cannot overflow the clock.
    constexpr uint64_t kMaxMs = 1000ull * 60 * 60 * 24 * 365;
    // For example, a timeout of UINT64_MAX becomes one year from now.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > kMaxMs ? kMaxMs : timeoutMs);
}

} // namespace

// Id 0 is skipped so that 0 can mean failure. Allocation failures also give 0 through the catch.
uint64_t aPacketFifo_Create()
{
    try {
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::mutex> lock(sRegistry().mutex);
        uint64_t id = 0;
        while (id == 0)
            id = sRegistry().sequentialId++;
        sRegistry().fifos.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* id)
{
    if (!id)
        return aErrParam;
    try {
        FifoRef fifo = sExtractFifo(*id);
        if (!fifo)
            return aErrNotFound;
        {
            // alive is cleared under the mutex and waiters are notified after it is released, so
            // their predicates see the dead queue and they return null. *id is cleared only on
            // success; an unknown id gives aErrNotFound and leaves it as it was.
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->clearAndSyncWindow();
            fifo->alive = false;
        }
        fifo->signal.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

uint64_t aPacketFifo_GetLength(uint64_t id)
{
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->queue.size();
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet)
{
    FifoRef fifo = sGetFifo(id);
    if (!fifo || !aVALIDPACKET(packet))
        return aErrParam;
    std::unique_lock<std::mutex> lock(fifo->mutex);
    const int64_t sequence = fifo->nextId++;
    // The queue stores its own copy, and the caller keeps its packet.
    OwnedPacket copy(aPacket_Copy(packet));
    if (!copy)
        return aErrParam;
    try {
        fifo->queue.emplace_back(sequence, std::move(copy));
    } catch (...) {
        return aErrResource;
    }
    fifo->syncWindow();
    // Example: the 1001st unread packet clears the whole queue, the new packet included. aErrNone
    // is returned and no waiter is notified.
    if (fifo->queue.size() > kMaxQueued) {
        // Nobody is reading: drop everything rather than grow without bound.
        fifo->clearAndSyncWindow();
        return aErrNone;
    }
    // Unlocking first lets woken waiters take the mutex at once.
    lock.unlock();
    fifo->signal.notify_all();
    return aErrNone;
}

aPacket* aPacketFifo_Get(uint64_t id)
{
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    if (fifo->queue.empty())
        return nullptr;
    return _stealPacketFromFifo(*fifo, fifo->queue.begin());
}

aPacket* aPacketFifo_Await(uint64_t id, uint64_t timeoutMs)
{
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return nullptr;
    const auto deadline = sDeadline(timeoutMs);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    // Spins without the lock until a Put moves nextId past seen or the queue dies. It then waits
    // on the condition variable until the same deadline, whose predicate checks the queue again
    // under the lock, so a Put made between the spin and the relock is still seen.
    if (fifo->queue.empty() && fifo->alive) {
        const int64_t seen = fifo->nextId;
        lock.unlock();
        sSpinForPut(*fifo, seen, deadline);
        lock.lock();
    }
    // _waitUntilNotEmpty
    fifo->signal.wait_until(lock, deadline, [&] { return !fifo->queue.empty() || !fifo->alive; });
    if (fifo->queue.empty())
        return nullptr;
    return _stealPacketFromFifo(*fifo, fifo->queue.begin());
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilter filter, const void* reference)
{
    FifoRef fifo = sGetFifo(id);
    if (!fifo || !filter)
        return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it)
        if (filter(it->second.get(), reference))
            return _stealPacketFromFifo(*fifo, it);
    return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilter filter, const void* reference,
                                uint64_t timeoutMs)
{
    FifoRef fifo = sGetFifo(id);
    if (!fifo || !filter)
        return nullptr;
    const auto deadline = sDeadline(timeoutMs);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    // _waitUntilProcIsSatisfied: every packet is shown to the filter once.
    int64_t lastExamined = fifo->windowStart - 1;
    bool found = false;
    int64_t foundSequence = 0;
    const auto satisfied = [&] {
        for (const auto& entry : fifo->queue) {
            if (entry.first <= lastExamined)
                continue;
            lastExamined = entry.first;
            if (filter(entry.second.get(), reference)) {
                found = true;
                foundSequence = entry.first;
                return true;
            }
        }
        return !fifo->alive;
    };
    // Checked once under the lock. After the spin, wait_until runs it again before sleeping, and
    // again on each wakeup.
    if (!satisfied()) {
        const int64_t seen = fifo->nextId;
        lock.unlock();
        sSpinForPut(*fifo, seen, deadline);
        lock.lock();
        fifo->signal.wait_until(lock, deadline, satisfied);
    }
    if (!found)
        return nullptr;
    // The predicate keeps only the sequence number, so the entry is found again by that number
    // before it is taken.
    for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it)
        if (it->first == foundSequence)
            return _stealPacketFromFifo(*fifo, it);
    return nullptr;
}

// Matching entries are erased outright, with no copies, and the count removed is returned. For
// example, 5 queued with 2 matching gives 2. The window is synced once after the loop.
uint64_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilter filter, const void* reference)
{
    FifoRef fifo = sGetFifo(id);
    if (!fifo || !filter)
        return 0;
    try {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        const size_t before = fifo->queue.size();
        for (auto it = fifo->queue.begin(); it != fifo->queue.end();) {
            if (filter(it->second.get(), reference))
                it = fifo->queue.erase(it);
            else
                ++it;
        }
        fifo->syncWindow();
        return before - fifo->queue.size();
    } catch (...) {
        return 0;
    }
}
