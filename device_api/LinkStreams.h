// LinkStreams: the streaming state of one Link. While any stream is
// registered it is the user packet filter of the Link's link (run by the
// link's input thread): every stream sample is taken out of the reply path,
// its latest value kept per stream key for the entity getters, and the
// callbacks that want it queued to the Link's worker thread, which calls
// them in arrival order without holding any lock. Stored keys may hold 255
// (any value) in every element but the module address; a sample matching
// only such wildcard entries gets an exact entry of its own, up to
// kMaxLearnedEntries of them: beyond that, samples of keys not yet cached
// still reach the wildcard callbacks but are not cached (their getters ask
// the module), so a module sending ever new keys cannot grow the map without
// bound. Registered entries are not counted and always added.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/link/aPacket.h"
#include "common/platform/aErr.h"
#include "device_api/LocklessQueue_SPSC.h"
#include "device_api/StreamTypes.h"

namespace Veltrane::Corvantis {

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;      // a value arrived that no getter has read
    StreamCallback callback; // optional
    void* reference = nullptr;
    uint32_t value = 0;      // latest sample value
    bool learned = false;    // added by the filter for a wildcard match
};

// One sample on its way to a callback: the callback, its reference and a
// copy of the sample packet.
struct asyncPacket {
    StreamCallback callback;
    void* reference = nullptr;
    aPacket packet{};
};

class LinkStreams {
  public:
    static constexpr uint16_t kQueueCapacity = 500;
    static constexpr size_t kMaxLearnedEntries = 1024;

    LinkStreams() = default;
    // Stops the worker; the owner removes the filter from its link first.
    ~LinkStreams();
    LinkStreams(const LinkStreams&) = delete;
    LinkStreams& operator=(const LinkStreams&) = delete;

    // On: (re)installs the filter on the link and starts the worker. Off:
    // removes the filter from the link it was installed on, clears every
    // entry, stops the worker and drops what was still queued. aErrConnection
    // when the link does not exist.
    aErr installStreamFilter(uint32_t linkId, bool on);
    bool installed() const { return filterLink_ != 0; }

    // Adds an entry for the key or replaces an existing entry's callback.
    void setEntry(uint64_t key, const StreamCallback& callback, void* reference);
    // Removes the entries of (module, command, option, index), any subindex.
    void removeMatching(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    bool empty();

    aErr getStreamValue(uint64_t key, uint32_t* value);
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         streamStatusEntry* entries, size_t capacity, size_t* count);
    // Keys whose elements equal the arguments, 255 matching any element.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock);

    // The user packet filter (reference: the LinkStreams): 1 for every
    // stream sample (consumed), 0 for anything else.
    static uint8_t linkStreamFilter(const aPacket* packet, const void* reference);
    uint8_t filter(const aPacket* packet);
    // Samples dropped because the queue to the worker was full.
    uint64_t dropped() const { return dropped_.load(); }

  private:
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    void asyncWork();
    void stopWorker();

    std::mutex streamMutex_; // entries_
    std::map<uint64_t, StreamEntry> entries_;
    size_t learned_ = 0; // entries_ with learned set
    LocklessQueue_SPSC<asyncPacket> queue_{kQueueCapacity};
    std::thread worker_;
    std::atomic<bool> stop_{false};
    uint32_t filterLink_ = 0; // link the filter is installed on; changed by the owner's thread only
    std::atomic<uint64_t> dropped_{0};
};

} // namespace Veltrane::Corvantis
