// A Link's stream filter, value cache and callback worker (see LinkStreams.h).
#include "device_api/LinkStreams.h"

#include <chrono>

#include "common/link/aLink.h"
#include "common/link/aUEI.h"
#include "device_api/StreamKey.h"
#include "device_api/StreamSample.h"

namespace Veltrane::Corvantis {

namespace {

// Checks only the elements from command to subindex; the module element is not tested.
bool sHasWildcard(uint64_t key)
{
    for (uint8_t e = STREAM_KEY_COMMAND; e <= STREAM_KEY_SUBINDEX; ++e)
        if (getStreamKeyElement(key, e) == STREAM_KEY_ANY)
            return true;
    return false;
}

// wanted holds module, command, option, index and subindex in element order, and a 255 in it
// accepts any value. For example, {4, 255, 255, 255, 255} matches every key of module 4. A 255
// stored in the key is compared like any other value.
bool sMatches(uint64_t key, const uint8_t (&wanted)[5])
{
    for (uint8_t e = 0; e < 5; ++e)
        if (wanted[e] != STREAM_KEY_ANY && getStreamKeyElement(key, e) != wanted[e])
            return false;
    return true;
}

} // namespace

LinkStreams::~LinkStreams() { stopWorker(); }

aErr LinkStreams::installStreamFilter(uint32_t linkId, bool on)
{
    if (on) {
        // Installed again each time: a link reset clears its user filter.
        if (aLink_InstallUserPacketFilter(linkId, linkStreamFilter, this) != aErrNone)
            return aErrConnection;
        // Recorded so that the off path removes the filter from this link, whatever link id it is
        // given then.
        filterLink_ = linkId;
        // The worker is started only once. A worker left idling by stopWorker (called on itself)
        // is reused here.
        if (!worker_.joinable()) {
            stop_ = false;
            worker_ = std::thread([this] { asyncWork(); });
        }
        return aErrNone;
    }
    // Once the removal returns the input thread is out of the filter for good.
    if (filterLink_)
        aLink_InstallUserPacketFilter(filterLink_, nullptr, nullptr);
    filterLink_ = 0;
    {
        // Cleared under the lock because getters on other threads read entries_ and learned_.
        std::lock_guard<std::mutex> hold(streamMutex_);
        entries_.clear();
        learned_ = 0;
    }
    // Also drops whatever samples are still queued for callbacks.
    stopWorker();
    return aErrNone;
}

// Joins the worker unless it is running on the worker itself, then drains the queue and clears
// stop_ for the next start.
void LinkStreams::stopWorker()
{
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) {
            // A callback switched off the last stream: the worker cannot wait
            // for itself. It stays and idles (the filter is gone, nothing new
            // arrives) and serves the next enable; as the queue's consumer it
            // may drop what is left.
            asyncPacket left;
            while (queue_.pop(&left)) {
            }
            return;
        }
        // asyncWork checks stop_ only between batches, so the join waits for the batch in progress
        // plus one sleep of at most 1 ms.
        stop_ = true;
        worker_.join();
    }
    // No producer and no consumer remain: this thread may empty the queue.
    asyncPacket left;
    while (queue_.pop(&left)) {
    }
    // Cleared so that a worker started later does not exit at once.
    stop_ = false;
}

// operator[] creates the entry when it is absent. A learned entry registered here becomes a
// registered one and leaves learned_, so it no longer counts toward kMaxLearnedEntries; its cached
// value and fresh flag are kept.
void LinkStreams::setEntry(uint64_t key, const StreamCallback& callback, void* reference)
{
    std::lock_guard<std::mutex> hold(streamMutex_);
    StreamEntry& entry = entries_[key];
    if (entry.learned) {
        entry.learned = false;
        --learned_;
    }
    entry.key = key;
    entry.callback = callback;
    entry.reference = reference;
}

// With subindex any, the registered key and every learned key under it are removed; a 255 argument
// widens this further. The mutex is already held, so the search runs with lock false, and every
// key it returns is in entries_, so the find cannot miss.
void LinkStreams::removeMatching(uint8_t module, uint8_t command, uint8_t option, uint8_t index)
{
    std::lock_guard<std::mutex> hold(streamMutex_);
    for (uint64_t key : filterActiveStreamKeys(module, command, option, index, STREAM_KEY_ANY, false)) {
        auto it = entries_.find(key);
        if (it->second.learned)
            --learned_;
        entries_.erase(it);
    }
}

bool LinkStreams::empty()
{
    std::lock_guard<std::mutex> hold(streamMutex_);
    return entries_.empty();
}

// The value is copied out even when it is stale, so the caller gets the last known value together
// with aErrStreamStale.
aErr LinkStreams::getStreamValue(uint64_t key, uint32_t* value)
{
    if (!value)
        return aErrParam;
    std::lock_guard<std::mutex> hold(streamMutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return aErrNotFound;
    *value = it->second.value;
    // Reading clears fresh, so a second read before the next sample reports aErrStreamStale.
    if (!it->second.fresh)
        return aErrStreamStale;
    it->second.fresh = false;
    return aErrNone;
}

// The keys registerStreamCallback stores always have subindex 255 and are skipped, so the list is
// made of concrete keys, such as those the filter learned.
aErr LinkStreams::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex, streamStatusEntry* entries, size_t capacity, size_t* count)
{
    if (!entries || !count || capacity == 0)
        return aErrParam;
    *count = 0;
    std::lock_guard<std::mutex> hold(streamMutex_);
    for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
        if (sHasWildcard(key))
            continue; // only concrete streams carry values
        // When more concrete keys match than fit, the first capacity entries stay filled, *count
        // equals capacity and aErrSize is returned.
        if (*count == capacity)
            return aErrSize;
        // The key came from entries_ under the same lock, so operator[] cannot insert here.
        entries[(*count)++] = streamStatusEntry{key, entries_[key].value};
    }
    return aErrNone;
}

std::vector<uint64_t> LinkStreams::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                          uint8_t index, uint8_t subindex, bool lock)
{
    // Pass lock false only when the caller already holds streamMutex_. The map iterates in key
    // order, so the keys come back ascending.
    std::unique_lock<std::mutex> hold(streamMutex_, std::defer_lock);
    if (lock)
        hold.lock();
    const uint8_t wanted[5] = {module, command, option, index, subindex};
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : entries_)
        if (sMatches(key, wanted))
            keys.push_back(key);
    return keys;
}

uint8_t LinkStreams::linkStreamFilter(const aPacket* packet, const void* reference)
{
    // reference is the LinkStreams given at install; const is cast away because filter updates the
    // entries.
    return static_cast<LinkStreams*>(const_cast<void*>(reference))->filter(packet);
}

uint8_t LinkStreams::filter(const aPacket* packet)
{
    uint8_t type = 0;
    // Non-stream packets and byte streams return 0 and stay in the normal reply path.
    if (getStreamPacketType(packet, &type) != aErrNone || type == STREAM_PACKET_BYTES)
        return 0;
    uint32_t value = 0;
    // A sample whose value cannot be decoded still reaches the callbacks, but it changes no cached
    // value and is never learned.
    const bool decoded = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;
    // The subindex comes from data[4] only for types that carry one; otherwise it is 0.
    const uint8_t subindex = isSubindexType(type) ? packet->data[4] : 0;
    // Option and index are masked so that extra flag bits in the packet do not change the key.
    const uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & aUEI_OPTION_MASK,
                                         packet->data[2] & aUEI_INDEX_MASK, subindex);

    std::lock_guard<std::mutex> hold(streamMutex_);
    auto exact = entries_.find(key);
    if (exact != entries_.end()) {
        // The callback gets the copied packet, not the cached value; the update below comes after
        // queueing.
        queueAsyncCallback(exact->second, packet);
        if (decoded) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    // A command or subindex of 255 in the sample would make a mask give an
    // entry already visited: every entry is offered the sample once.
    uint64_t visited[STREAM_KEY_WILDCARD_MASKS + 1] = {key};
    size_t seen = 1;
    bool wildcard = false;
    for (int n = 0; n < STREAM_KEY_WILDCARD_MASKS; ++n) {
        // ORing in mask n sets its bits in the sample key. An entry found under the result is a
        // wildcard registration that covers this sample.
        const uint64_t generic = key | _getGenericStreamKeyMask(n);
        bool again = false;
        for (size_t i = 0; i < seen && !again; ++i)
            again = visited[i] == generic;
        if (again)
            continue;
        visited[seen++] = generic;
        auto it = entries_.find(generic);
        if (it == entries_.end())
            continue;
        wildcard = true;
        queueAsyncCallback(it->second, packet);
    }
    // Learning needs a wildcard hit, a decoded value, no exact entry, a key with no 255 and room
    // below kMaxLearnedEntries. The new entry starts fresh with the sample's value and has no
    // callback.
    if (exact == entries_.end() && wildcard && decoded && !sHasWildcard(key) && learned_ < kMaxLearnedEntries) {
        entries_[key] = StreamEntry{key, true, {}, nullptr, value, true};
        ++learned_;
    }
    // Every stream sample that is not a byte stream is consumed here, matched or not.
    return 1;
}

// The filter on the input thread is the queue's only producer, and the worker is its only
// consumer.
void LinkStreams::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet)
{
    if (!entry.callback)
        return;
    asyncPacket item;
    item.callback = entry.callback;
    item.reference = entry.reference;
    item.packet = *packet;
    // When the queue is full, this callback misses the sample, and the loss shows only in
    // dropped().
    if (!queue_.push(item))
        dropped_.fetch_add(1, std::memory_order_relaxed);
}

// Drains the queue and calls each callback without streamMutex_ held. It then sleeps 1 ns after a
// pass that found work, or 1 ms after an empty one, so an idle worker picks up a new sample within
// about 1 ms.
void LinkStreams::asyncWork()
{
    asyncPacket item;
    while (!stop_.load()) {
        bool any = false;
        while (queue_.pop(&item)) {
            any = true;
            try {
                item.callback(&item.packet, item.reference);
            } catch (...) {
                // A callback's failure must not end the worker.
            }
            // Resetting item releases its copy of the callback before the next pop or sleep.
            item = asyncPacket{};
        }
        std::this_thread::sleep_for(any ? std::chrono::nanoseconds(1) : std::chrono::milliseconds(1));
    }
}

} // namespace Veltrane::Corvantis
