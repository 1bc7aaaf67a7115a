// Streamed values: keys and sample decoding, the lockless queue, and a Link
// against a simulated module that pushes samples: samples taken out of the
// reply path and cached for the getters (fresh, then stale), wildcard
// registrations creating exact entries (up to a bound), callbacks on the worker thread in
// arrival order, and a blocked callback losing what does not fit the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device_api/LinkStreams.h"
#include "device_api/LocklessQueue_SPSC.h"
#include "device_api/StreamKey.h"
#include "device_api/StreamSample.h"
#include "device_api/SystemClass.h"
#include "sim/StreamEntity.h"
#include "tests/devapi/SimModule.h"

namespace {

using namespace devapitest;
using namespace Veltrane::Corvantis;
using modsim::UeiValue;
using modsim::ValueKind;
using Clock = std::chrono::steady_clock;

struct OwnedPacket {
    aPacket* p;
    explicit OwnedPacket(const modsim::Packet& sim) : p(aPacket_CreateWithData(sim.address, sim.size, sim.data.data())) {}
    ~OwnedPacket() { aPacket_Destroy(&p); }
};

TEST(StreamKeys, ElementsAndWildcardMasks)
{
    // createStreamKey packs five one-byte elements into the low 40 bits of a 64-bit key, so the
    // byte above them (bits 40 to 47) stays 0.
    const uint64_t key = createStreamKey(2, 3, 4, 5, 6);
    EXPECT_EQ(key, 0x0602030405ull); // from the least significant byte: 5, 4, 3, 2, 6
    EXPECT_EQ(getStreamKeyElement(key, STREAM_KEY_SUBINDEX), 6);
    EXPECT_EQ(getStreamKeyElement(key, STREAM_KEY_MODULE), 2);
    // Element index 5 reads back as 0 here, even though all five stored elements are nonzero.
    EXPECT_EQ(getStreamKeyElement(key, 5), 0);
    EXPECT_EQ(_getGenericStreamKeyMask(0), 0xFFull);              // index
    EXPECT_EQ(_getGenericStreamKeyMask(5), 0xFFFF00ull);          // command and option
    EXPECT_EQ(_getGenericStreamKeyMask(7), 0xFF00000000ull);      // subindex
    EXPECT_EQ(_getGenericStreamKeyMask(14), 0xFF00FFFFFFull);     // all but the module
    // All 15 values of n from 0 to 14 give distinct masks, and none of them covers the module
    // byte; n = 15 falls outside that set and gives an empty mask.
    EXPECT_EQ(_getGenericStreamKeyMask(15), 0ull);
    std::set<uint64_t> distinct;
    for (int n = 0; n < 15; ++n) {
        EXPECT_EQ(getStreamKeyElement(_getGenericStreamKeyMask(n), STREAM_KEY_MODULE), 0) << n;
        distinct.insert(_getGenericStreamKeyMask(n));
    }
    EXPECT_EQ(distinct.size(), 15u);
}

TEST(StreamSamples, DecodingByTypeAndLength)
{
    const uint64_t stamp = 0x0102030405060708ull;
    struct Case {
        ValueKind kind;
        std::optional<uint8_t> sub;
        uint32_t value;
        uint8_t type;
        uint8_t size;
    };
    // Sample sizes are 13 plus the value width (1, 2 or 4 bytes) without a subindex, and one more
    // byte with one. For example, Int with subindex 9 gives 13 + 4 + 1 = 18, and the type goes
    // from 3 to 7.
    for (const Case& c : {Case{ValueKind::Byte, {}, 0xAB, 1, 14}, Case{ValueKind::Short, {}, 0xABCD, 2, 15},
                          Case{ValueKind::Int, {}, 0xABCDEF12, 3, 17}, Case{ValueKind::Byte, 9, 0x7F, 5, 15},
                          Case{ValueKind::Short, 9, 0x1234, 6, 16}, Case{ValueKind::Int, 9, 0xFEEDBEEF, 7, 18}}) {
        OwnedPacket sample(modsim::streamSample(4, 3, 22, 1, c.kind, c.value, c.sub, stamp));
        ASSERT_EQ(sample.p->dataSize, c.size) << int(c.type);
        uint8_t type = 0;
        EXPECT_EQ(getStreamPacketType(sample.p, &type), aErrNone);
        EXPECT_EQ(type, c.type);
        EXPECT_TRUE(isStreamSample(sample.p));
        uint64_t ts = 0;
        uint32_t value = 0;
        // 0xEE is a sentinel: the check below proves getStreamSample writes 0 into sub when the
        // sample carries no subindex, instead of leaving it untouched.
        uint8_t sub = 0xEE;
        EXPECT_EQ(getStreamSample(sample.p, &ts, &value, &sub), aErrNone);
        EXPECT_EQ(ts, stamp);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(sub, c.sub.value_or(0));
        // One byte more or less is no sample of that type.
        for (int delta : {-1, 1}) {
            // The copy takes c.size + delta bytes from the good sample, so only the length differs
            // from a packet that decodes.
            aPacket* odd = aPacket_CreateWithData(4, static_cast<uint8_t>(c.size + delta), sample.p->data);
            odd->data[odd->dataSize - 1] = 0;
            EXPECT_EQ(getStreamSample(odd, &ts, &value, &sub), aErrPacket) << int(c.type) << " " << delta;
            EXPECT_FALSE(isStreamSample(odd));
            aPacket_Destroy(&odd);
        }
    }
    // Type 2 with data size 15: timestamp words in data bytes 4-11, value in 12-13.
    OwnedPacket two(modsim::streamSample(4, 3, 22, 1, ValueKind::Short, 0xBEEF, {}, stamp));
    // With value 0xBEEF, byte 12 holds 0xBE, so the value is stored most significant byte first.
    EXPECT_EQ(two.p->data[12], 0xBE);
    uint32_t high = 0, low = 0;
    // Splits the 64-bit stamp 0x0102030405060708 into its upper and lower 32-bit halves.
    getTimestampParts(stamp, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);

    OwnedPacket block(modsim::streamSample(4, 3, 22, 1, ValueKind::Int, 1, {}, stamp));
    block.p->data[block.p->dataSize - 1] = 0x81; // a byte-block trailer
    uint8_t type = 0;
    EXPECT_EQ(getStreamPacketType(block.p, &type), aErrNone);
    EXPECT_EQ(type, STREAM_PACKET_BYTES);
    // A byte block is recognised as a stream packet of type STREAM_PACKET_BYTES but yields
    // aErrSize rather than aErrPacket; null output pointers are accepted.
    EXPECT_EQ(getStreamSample(block.p, nullptr, nullptr, nullptr), aErrSize);
    // The unary plus turns each captureless lambda into a plain function pointer, so all five
    // share one type in the initializer list. Each lambda spoils one header byte, and every
    // spoiled packet must stop being a stream packet at all.
    for (auto spoil : {+[](aPacket* p) { p->data[3] = 0; }, +[](aPacket* p) { p->data[3] = 8; },
                       +[](aPacket* p) { p->data[1] |= 0x40; }, +[](aPacket* p) { p->data[2] &= 0x1F; },
                       +[](aPacket* p) { p->data[0] = 73; }}) {
        OwnedPacket bad(modsim::streamSample(4, 3, 22, 1, ValueKind::Int, 1, {}, stamp));
        spoil(bad.p);
        EXPECT_FALSE(isStreamPacket(bad.p));
        EXPECT_EQ(getStreamSample(bad.p, nullptr, nullptr, nullptr), aErrPacket);
    }
}

TEST(StreamQueue, HoldsOneLessThanItsCapacity)
{
    // A queue built for 500 items accepts 499 pushes; the 500th fails until a pop frees a slot.
    LocklessQueue_SPSC<int> queue(500);
    for (int i = 0; i < 499; ++i)
        ASSERT_TRUE(queue.push(i)) << i;
    EXPECT_FALSE(queue.push(499));
    int item = -1;
    ASSERT_TRUE(queue.pop(&item));
    EXPECT_EQ(item, 0);
    EXPECT_TRUE(queue.push(499)); // the freed slot is used again
}

// Records every callback: thread, value, in order; can block until released.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> values;
    std::set<std::thread::id> threads;
    bool blocked = false;
    bool entered = false;

    // Runs on the Link's callback thread. It records the value and thread under the mutex and
    // wakes any waitFor. While blocked is set, it then stays inside the callback for up to 10 s;
    // wait_for drops the mutex meanwhile, so the test thread can still read values and call
    // release.
    static uint8_t callback(const aPacket* packet, void* reference)
    {
        auto* r = static_cast<Recorder*>(reference);
        uint32_t value = 0;
        // Only the value is needed; the timestamp and subindex outputs are passed as null.
        getStreamSample(packet, nullptr, &value, nullptr);
        std::unique_lock<std::mutex> hold(r->m);
        r->entered = true;
        r->values.push_back(value);
        r->threads.insert(std::this_thread::get_id());
        r->cv.notify_all();
        r->cv.wait_for(hold, std::chrono::seconds(10), [r] { return !r->blocked; });
        return 0;
    }
    // Returns true once at least n values have been recorded, or false after 5 s.
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> hold(m);
        return cv.wait_for(hold, std::chrono::seconds(5), [&] { return values.size() >= n; });
    }
    // blocked is cleared under the mutex so the predicate of a callback waiting in wait_for sees
    // the change when woken.
    void release()
    {
        std::lock_guard<std::mutex> hold(m);
        blocked = false;
        cv.notify_all();
    }
};

struct Streams : testing::Test {
    SimModule m;
    Link* link = nullptr;
    SystemClass system;

    // Connects the simulated module, takes the Link it uses, and binds the system entity to that
    // module at index 0.
    void SetUp() override
    {
        ASSERT_EQ(m.connect(), aErrNone);
        link = m.module.getLink();
        system.init(&m.module, 0);
    }
    // A system get answered by the module: every packet before its reply has
    // passed the input thread (and the stream filter) by then.
    void roundTrip()
    {
        uint32_t serial = 0;
        ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    }
    // Always pushes for command 3, index 0. The result is whatever the simulator reports for the
    // push.
    bool push(uint8_t option, ValueKind kind, uint32_t value, std::optional<uint8_t> sub = {})
    {
        UeiValue v;
        v.kind = kind;
        v.number = value;
        return m.sim.pushSample(3, option, 0, v, sub);
    }
};

TEST_F(Streams, ValueChangeIsCachedFreshThenStaleWithoutAskingTheModule)
{
    // The LED is set once before streaming so that the later value 7 can only come from the pushed
    // sample.
    EXPECT_EQ(system.setLED(1), aErrNone);
    bool streaming = true;
    ASSERT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_FALSE(streaming);
    ASSERT_EQ(link->enableStream(kAddress, 3, 4, 0, true), aErrNone); // system LED
    ASSERT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_TRUE(streaming);
    EXPECT_TRUE(m.sim.log().waitFor("stream on 4.3.4.0", std::chrono::seconds(1)));

    ASSERT_EQ(system.setLED(7), aErrNone); // the module pushes the new value
    roundTrip();
    // mark records the module's receive position, so received(from) lists only the packets sent
    // after this point.
    const size_t from = m.mark();
    uint8_t led = 0;
    EXPECT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 7);
    // The second read returns the same cached value, marked stale because no new sample arrived in
    // between.
    EXPECT_EQ(system.getLED(&led), aErrStreamStale);
    EXPECT_EQ(led, 7);
    EXPECT_TRUE(m.received(from).empty()) << "a streamed value is not asked for";
    // A null packet from the inbound queue shows the sample was taken out by the stream filter
    // rather than queued for readers.
    EXPECT_EQ(aLink_GetPacket(link->getLinkId()), nullptr) << "samples never reach the inbound queue";

    ASSERT_EQ(link->enableStream(kAddress, 3, 4, 0, false), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
    const size_t again = m.mark();
    // With the stream disabled, the getter goes to the module again, and the module sees exactly
    // one request.
    EXPECT_EQ(system.getLED(&led), aErrNone); // asked again
    EXPECT_EQ(m.received(again).size(), 1u);
}

TEST_F(Streams, WildcardEntryGetsCallbacksAndCreatesExactEntries)
{
    Recorder recorder;
    // Option 255 registers a wildcard over every option of command 3 at index 0.
    ASSERT_EQ(link->registerStreamCallback(kAddress, 3, 255, 0, true, Recorder::callback, &recorder), aErrNone);
    EXPECT_TRUE(m.sim.log().waitFor("stream on 4.3.255.0", std::chrono::seconds(1)));
    ASSERT_TRUE(push(22, ValueKind::Int, 1234));
    ASSERT_TRUE(push(23, ValueKind::Short, 0xBEEF));
    ASSERT_TRUE(push(39, ValueKind::Int, 0xABCD, 2));
    ASSERT_TRUE(recorder.waitFor(3));
    // Waits until the filter has handled everything the module sent, so the cache reads below see
    // all three samples.
    roundTrip();
    {
        std::lock_guard<std::mutex> hold(recorder.m);
        EXPECT_EQ(recorder.values, (std::vector<uint32_t>{1234, 0xBEEF, 0xABCD}));
        ASSERT_EQ(recorder.threads.size(), 1u);
        // All three callbacks came from a single thread, and it is not the test thread.
        EXPECT_NE(*recorder.threads.begin(), std::this_thread::get_id());
    }
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kAddress, 3, 22, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 1234u);
    EXPECT_EQ(link->getStreamValue(kAddress, 3, 22, 0, 0, &value), aErrStreamStale);
    // Subindex 1 was never streamed for option 22, so no entry matches it.
    EXPECT_EQ(link->getStreamValue(kAddress, 3, 22, 0, 1, &value), aErrNotFound);
    EXPECT_EQ(system.getUEI32(39, 2, &value), aErrNone); // sub-indexed, from the stream
    EXPECT_EQ(value, 0xABCDu);

    streamStatusEntry entries[4];
    size_t count = 0;
    EXPECT_EQ(link->getStreamStatus(kAddress, 3, 255, 0, 255, entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 3u) << "the wildcard entry itself is not listed";
    // With room for one entry but three to list, the call fills what fits, reports count 1, and
    // returns aErrSize.
    EXPECT_EQ(link->getStreamStatus(kAddress, 3, 255, 0, 255, entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(link->getStreamStatus(kAddress, 3, 255, 0, 255, nullptr, 1, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(kAddress, 3, 255, 0, 255, entries, 0, &count), aErrParam);

    // Disabling the wildcard takes its exact entries with it.
    ASSERT_EQ(link->registerStreamCallback(kAddress, 3, 255, 0, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(link->getStreamValue(kAddress, 3, 22, 0, 0, &value), aErrNotFound);
}

// A module that sends ever new keys under a wildcard registration: the
// learned entries stop at the bound, the keys already cached keep updating,
// and unregistering frees the room again.
TEST(StreamCache, LearnedEntriesAreBounded)
{
    LinkStreams streams;
    // All four non-module elements set to 255 make a wildcard covering every key of module 4.
    streams.setEntry(createStreamKey(4, 255, 255, 255, 255), {}, nullptr);
    const size_t bound = LinkStreams::kMaxLearnedEntries;
    // Sample i has command 30 + i / 64 and option i % 64: every i a new key.
    auto key = [](size_t i) { return createStreamKey(4, uint8_t(30 + i / 64), uint8_t(i % 64), 0, 0); };
    auto feed = [&](size_t from, size_t to, uint32_t value) {
        for (size_t i = from; i < to; ++i) {
            OwnedPacket sample(
                modsim::streamSample(4, uint8_t(30 + i / 64), uint8_t(i % 64), 0, ValueKind::Int, value, {}, 1));
            // Every sample under the wildcard is consumed (filter returns 1), including those past
            // the bound that get no cached entry.
            ASSERT_EQ(streams.filter(sample.p), 1) << i;
        }
    };
    auto cached = [&] {
        // A buffer of twice the bound ensures getStreamStatus never runs out of room and returns
        // aErrNone.
        std::vector<streamStatusEntry> listed(2 * bound);
        size_t count = 0;
        EXPECT_EQ(streams.getStreamStatus(4, 255, 255, 255, 255, listed.data(), listed.size(), &count), aErrNone);
        return count;
    };
    feed(0, bound + 300, 7);
    EXPECT_EQ(cached(), bound);

    uint32_t value = 0;
    EXPECT_EQ(streams.getStreamValue(key(bound), &value), aErrNotFound);
    feed(0, bound + 300, 8);
    EXPECT_EQ(streams.getStreamValue(key(bound - 1), &value), aErrNone);
    EXPECT_EQ(value, 8u) << "keys already cached keep their values current";
    EXPECT_EQ(streams.getStreamValue(key(bound), &value), aErrNotFound);

    // Disabling command 30 drops its 64 learned entries and frees their room.
    streams.removeMatching(4, 30, 255, 0);
    feed(bound, bound + 1, 9);
    EXPECT_EQ(streams.getStreamValue(key(bound), &value), aErrNone);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(cached(), bound - 64 + 1);
}

TEST_F(Streams, UnwantedAndMalformedSamplesVanish)
{
    Recorder recorder;
    ASSERT_EQ(link->registerStreamCallback(kAddress, 3, 22, 0, true, Recorder::callback, &recorder), aErrNone);
    // Nobody asked for option 27, and a sample of the wrong length gives no
    // value: both are consumed all the same. Neither they nor a byte block
    // reach a callback.
    m.sim.sendPacket(modsim::streamSample(kAddress, 3, 27, 0, ValueKind::Int, 5, {}, 1));
    modsim::Packet shortSample = modsim::streamSample(kAddress, 3, 22, 0, ValueKind::Int, 6, {}, 1);
    // An Int sample without subindex needs 17 bytes, so 16 makes it one byte short.
    shortSample.size = 16;
    shortSample.data[15] = 0;
    m.sim.sendPacket(shortSample);
    modsim::Packet block = modsim::streamSample(kAddress, 3, 22, 0, ValueKind::Int, 7, {}, 1);
    block.data[block.size - 1] = 0x80;
    m.sim.sendPacket(block);
    roundTrip();
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kAddress, 3, 27, 0, 0, &value), aErrNotFound);
    // Option 22 is registered, but the short sample gave no value, so nothing was cached.
    EXPECT_EQ(link->getStreamValue(kAddress, 3, 22, 0, 0, &value), aErrNotFound);
    // A byte block is no sample: it stays on the normal path.
    aPacket* left = aLink_GetPacket(link->getLinkId());
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->data[left->dataSize - 1], 0x80);
    aPacket_Destroy(&left);
    // Exactly one packet, the byte block, was left on the inbound queue.
    EXPECT_EQ(aLink_GetPacket(link->getLinkId()), nullptr);
    ASSERT_TRUE(push(22, ValueKind::Int, 8));
    ASSERT_TRUE(recorder.waitFor(2));
    std::lock_guard<std::mutex> hold(recorder.m);
    EXPECT_EQ(recorder.values.back(), 8u);
}

TEST_F(Streams, BlockedCallbackLosesWhatDoesNotFitTheQueue)
{
    Recorder recorder;
    // Set before registering, so the very first callback holds the worker thread.
    recorder.blocked = true;
    ASSERT_EQ(link->registerStreamCallback(kAddress, 3, 22, 0, true, Recorder::callback, &recorder), aErrNone);
    ASSERT_TRUE(push(22, ValueKind::Int, 0));
    ASSERT_TRUE(recorder.waitFor(1)); // the worker is held in the callback
    // The 509 pushed samples find the worker still blocked, so they can only wait in the queue.
    ASSERT_EQ(m.sim.pushSamples(3, 22, 0, 509, 1), 509u);
    roundTrip(); // all have passed the filter: 499 queued, the last 10 dropped
    recorder.release();
    EXPECT_TRUE(recorder.waitFor(500)) << recorder.values.size();
    // The pause lets any late callback arrive, so the size check below would catch values
    // delivered beyond the 500.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> hold(recorder.m);
    ASSERT_EQ(recorder.values.size(), 500u);
    // Value 0 came from the first push; the queued samples carry 1 to 499, and 500 to 509 were
    // lost.
    for (uint32_t i = 0; i < 500; ++i)
        ASSERT_EQ(recorder.values[i], i) << "in arrival order";
}

TEST_F(Streams, CallbackThatEndsItsOwnStreamLeavesTheLinkServed)
{
    struct SelfStop {
        Link* link;
        std::atomic<int> calls{0};
        std::atomic<bool> done{false};
        // result is written before the atomic done is set, so the test thread reads it safely once
        // it sees done.
        aErr result = aErrUnknown;
        static uint8_t callback(const aPacket*, void* reference)
        {
            auto* s = static_cast<SelfStop*>(reference);
            if (s->calls++ == 0) {
                // Unregisters from inside its own callback, on the worker thread; this must return
                // without waiting on that same thread.
                s->result = s->link->registerStreamCallback(kAddress, 3, 22, 0, false, nullptr, nullptr);
                s->done = true;
            }
            return 0;
        }
    } selfStop{link};
    ASSERT_EQ(link->registerStreamCallback(kAddress, 3, 22, 0, true, SelfStop::callback, &selfStop), aErrNone);
    ASSERT_TRUE(push(22, ValueKind::Int, 1));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!selfStop.done && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(selfStop.done);
    EXPECT_EQ(selfStop.result, aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
    // Exactly one call shows no further sample reached the callback after it unregistered itself.
    EXPECT_EQ(selfStop.calls.load(), 1);

    // Streaming again on the same Link still reaches a callback.
    Recorder recorder;
    ASSERT_EQ(link->registerStreamCallback(kAddress, 3, 22, 0, true, Recorder::callback, &recorder), aErrNone);
    ASSERT_TRUE(push(22, ValueKind::Int, 2));
    ASSERT_TRUE(recorder.waitFor(1));
    std::lock_guard<std::mutex> hold(recorder.m);
    EXPECT_EQ(recorder.values.front(), 2u);
}

TEST_F(Streams, RegistrationErrorsChangeNothing)
{
    // Addresses 255 and 5 are both rejected with aErrParam before anything is sent.
    EXPECT_EQ(link->registerStreamCallback(255, 3, 4, 0, true, nullptr, nullptr), aErrParam);
    EXPECT_EQ(link->enableStream(5, 3, 4, 0, true), aErrParam);
    EXPECT_EQ(link->enableStream(kAddress, 77, 4, 0, true), aErrInvalidEntity); // the module refuses
    EXPECT_EQ(link->enableStream(kAddress, 3, 60, 0, true), aErrInvalidOption);
    m.sim.withModel([](modsim::ModuleModel& model) {
        dynamic_cast<modsim::StreamEntity*>(model.handler(93))->setRefusal(13);
    });
    // The refusal set on the simulated entity surfaces here as aErrRange.
    EXPECT_EQ(link->enableStream(kAddress, 3, 4, 0, true), aErrRange);
    // None of the failed attempts left an active stream key behind.
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());

    // A Link that was never connected reports aErrConnection for both enabling and status, and
    // holds no keys.
    Link idle("idle");
    EXPECT_EQ(idle.enableStream(kAddress, 3, 4, 0, true), aErrConnection);
    EXPECT_TRUE(idle.filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
    streamStatusEntry entry;
    size_t count = 0;
    EXPECT_EQ(idle.getStreamStatus(kAddress, 3, 255, 0, 255, &entry, 1, &count), aErrConnection);
}

TEST_F(Streams, ScheduledSamplesAndEntityRegistration)
{
    ASSERT_EQ(system.setStreamEnabled(true), aErrNone);
    m.sim.setStreamInterval(20);
    // Every readable value of the system entity comes by itself.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    uint32_t value = 0;
    // Polls until option 9 of command 3 has a cached value or 2 s pass; the streamed value must
    // equal kSerial.
    while (link->getStreamValue(kAddress, 3, 9, 0, 0, &value) == aErrNotFound && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(value, kSerial);
    // The first round of samples may still be arriving.
    streamStatusEntry entries[64];
    size_t count = 0;
    // Keeps polling until more than 20 entries are listed or the deadline passes, since samples
    // keep arriving after the first value.
    for (;;) {
        EXPECT_EQ(system.getStreamStatus(entries, 64, &count), aErrNone);
        if (count > 20 || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(count, 20u);
    m.sim.setStreamInterval(0);
    ASSERT_EQ(system.setStreamEnabled(false), aErrNone);
    EXPECT_EQ(system.getStreamStatus(entries, 64, &count), aErrNone);
    // Disabling the system stream leaves no entries listed.
    EXPECT_EQ(count, 0u);
}

} // namespace
