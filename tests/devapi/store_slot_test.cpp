// Store slots and factory data against the module simulator: whole-slot
// transfers in acknowledged chunks, the slot always closed after a failure,
// reads cut to the caller's buffer, factory blocks over several replies, and
// every error the module or a silent module can cause.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "sim/FactoryData.h"
#include "sim/SlotStore.h"
#include "tests/devapi/SimModule.h"

namespace {

using namespace devapitest;
using Veltrane::Corvantis::Link;
using modsim::FactoryData;
using modsim::SlotStore;

// Returns n bytes that count up from start and wrap at 256. For example, pattern(60) is 1..60 and
// pattern(30, 100) is 100..129.
std::vector<uint8_t> pattern(size_t n, uint8_t start = 1)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// A request made while the module's slot store has these faults, and the
// error it must end with.
struct FaultCase {
    // Label printed with any failed expectation for this case.
    const char* what;
    // Sets this case's faults on a default Faults value.
    std::function<void(SlotStore::Faults&)> fault;
    // The request to run; its result is compared with expected.
    std::function<aErr()> run;
    aErr expected;
};

// Each test starts connected to the simulated module, and link points at the module's own link.
struct StoreSlots : testing::Test {
    SimModule m;
    Link* link = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(m.connect(), aErrNone);
        link = m.module.getLink();
    }

    void slots(const std::function<void(SlotStore&)>& fn)
    {
        // Runs fn inside withModel on handler 4, the command number of every slot packet, as a
        // SlotStore.
        m.sim.withModel([&](modsim::ModuleModel& model) { fn(*dynamic_cast<SlotStore*>(model.handler(4))); });
    }
    void factory(const std::function<void(FactoryData&)>& fn)
    {
        // Does the same for handler 94, the factory data command.
        m.sim.withModel([&](modsim::ModuleModel& model) { fn(*dynamic_cast<FactoryData*>(model.handler(94))); });
    }
    // Runs the case's request with its faults armed, then clears them.
    aErr runWithFaults(const FaultCase& c)
    {
        // The faults are armed and later cleared in separate withModel calls, and the request runs
        // between them. Clearing with an empty Faults keeps one case's faults out of the next
        // case.
        slots([&](SlotStore& s) {
            SlotStore::Faults f;
            c.fault(f);
            s.setFaults(f);
        });
        const aErr err = c.run();
        slots([](SlotStore& s) { s.setFaults({}); });
        return err;
    }
    size_t openHandles()
    {
        size_t n = 0;
        slots([&](SlotStore& s) { n = s.openHandles(); });
        return n;
    }
    // Data sizes of the packets of one command the module received.
    std::vector<int> sizes(uint8_t command, uint8_t sub, size_t from)
    {
        // Log lines read "rx address size command sub ...". Lines with fewer than four numbers, or
        // with another command or sub, are skipped, and the size fields are kept in order.
        std::vector<int> r;
        for (const std::string& line : m.received(from)) {
            int a, size, c, s;
            if (std::sscanf(line.c_str(), "rx %d %d %d %d", &a, &size, &c, &s) == 4 && c == command && s == sub)
                r.push_back(size);
        }
        return r;
    }
};

TEST_F(StoreSlots, SixtyBytesGoInChunksOfTwentyFiveAndComeBackWhole)
{
    const auto data = pattern(60);
    // mark() sets where the log is read from, so only this transfer's packets count.
    const size_t from = m.mark();
    ASSERT_EQ(link->loadStoreSlot(kAddress, 1, 2, data.data(), data.size()), aErrNone);
    EXPECT_EQ(sizes(4, 7, from), (std::vector<int>{28, 28, 13})); // 4, 7, handle + 25, 25, 10 bytes
    // A single close (sub 8) ends the load.
    EXPECT_EQ(sizes(4, 8, from).size(), 1u);
    slots([&](SlotStore& s) { EXPECT_EQ(s.contents(1, 2), data); });

    uint16_t size = 0, capacity = 0;
    EXPECT_EQ(link->storeSlotSize(kAddress, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 60);
    EXPECT_EQ(link->storeSlotCapacity(kAddress, 1, 2, &capacity), aErrNone);
    // The slot's capacity of 1024 does not depend on the 60 bytes stored in it.
    EXPECT_EQ(capacity, 1024);

    // The 0xEE fill shows the read stops at 60 bytes, because back[60] keeps it.
    std::vector<uint8_t> back(100, 0xEE);
    size_t read = 0;
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 1, 2, back.data(), back.size(), &read), aErrNone);
    ASSERT_EQ(read, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[60], 0xEE);
    // Load and unload each leave no handle open on the module.
    EXPECT_EQ(openHandles(), 0u);
}

TEST_F(StoreSlots, WrongSumStopsTheTransferAndTheSlotIsStillClosed)
{
    // With this fault the load stops after two write packets.
    slots([](SlotStore& s) { s.setFaults({2, {}, {}, false}); });
    const auto data = pattern(60);
    const size_t from = m.mark();
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 0, data.data(), data.size()), aErrIO);
    EXPECT_EQ(sizes(4, 7, from).size(), 2u) << "no chunk after the wrong sum";
    EXPECT_EQ(sizes(4, 8, from).size(), 1u);
    // The close is still sent once, so no handle remains open.
    EXPECT_EQ(openHandles(), 0u);
}

TEST_F(StoreSlots, ReadIntoASmallerBufferKeepsTheFirstBytesAndReportsOverrun)
{
    const auto data = pattern(30, 100);
    slots([&](SlotStore& s) { s.setContents(0, 3, data); });
    std::vector<uint8_t> back(11, 0xEE);
    size_t read = 0;
    // Reading a 30-byte slot with capacity 10 gives aErrOverrun but keeps the first 10 bytes. The
    // 11th buffer byte is a guard.
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 3, back.data(), 10, &read), aErrOverrun);
    EXPECT_EQ(read, 10u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, data.begin()));
    EXPECT_EQ(back[10], 0xEE) << "nothing written past the capacity";
    EXPECT_EQ(openHandles(), 0u);
}

TEST_F(StoreSlots, ModuleFaultsGiveTheirErrors)
{
    const auto data = pattern(40);
    std::vector<uint8_t> back(64);
    size_t read = 0;
    uint16_t value = 0;
    // Each case pairs a module fault with the error the call returns. Failed opens give aErrMedia,
    // code 13 on write or capacity gives aErrRange, code 6 on read gives aErrIO, silence gives
    // aErrTimeout, and slot 9 gives aErrRange with no fault armed.
    const FaultCase cases[] = {
        {"open fails on load", [](auto& f) { f.openFails = true; },
         [&] { return link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()); }, aErrMedia},
        {"open fails on unload", [](auto& f) { f.openFails = true; },
         [&] { return link->unloadStoreSlot(kAddress, 0, 1, back.data(), back.size(), &read); }, aErrMedia},
        {"open refused", [](auto& f) { f.errorFor[4] = 5; },
         [&] { return link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()); }, aErrMedia},
        {"write error code", [](auto& f) { f.errorFor[7] = 13; },
         [&] { return link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()); }, aErrRange},
        {"write not acknowledged", [](auto& f) { f.muteFor.insert(7); },
         [&] { return link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()); }, aErrTimeout},
        {"read error code", [](auto& f) { f.errorFor[6] = 6; },
         [&] { return link->unloadStoreSlot(kAddress, 0, 0, back.data(), back.size(), &read); }, aErrIO},
        {"size unanswered", [](auto& f) { f.muteFor.insert(2); },
         [&] { return link->storeSlotSize(kAddress, 0, 0, &value); }, aErrTimeout},
        {"capacity error code", [](auto& f) { f.errorFor[1] = 13; },
         [&] { return link->storeSlotCapacity(kAddress, 0, 0, &value); }, aErrRange},
        {"no such slot", [](auto&) {}, [&] { return link->storeSlotSize(kAddress, 9, 0, &value); }, aErrRange},
    };
    // Slot 0,0 holds 20 bytes, so the read, size and capacity cases reach the step where their
    // fault is armed.
    slots([&](SlotStore& s) { s.setContents(0, 0, pattern(20)); });
    for (const FaultCase& c : cases) {
        EXPECT_EQ(runWithFaults(c), c.expected) << c.what;
        // No case expects aErrPermission, so every case is also checked for handles left open.
        if (c.expected != aErrPermission) {
            EXPECT_EQ(openHandles(), 0u) << c.what;
        }
    }
}

TEST_F(StoreSlots, FactoryBlockOfSixtyBytesArrivesInThreeReplies)
{
    const auto data = pattern(60, 7);
    factory([&](FactoryData& f) { f.setBlock(2, data); });
    std::vector<uint8_t> back(61, 0xEE);
    size_t read = 0;
    const size_t from = m.mark();
    // The buffer is one byte longer than the block, so the read does not overrun.
    ASSERT_EQ(link->getFactoryData(kAddress, 2, back.data(), back.size(), &read), aErrNone);
    EXPECT_EQ(read, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    // First request flagged, two more, then the finish with the count.
    EXPECT_EQ(m.received(from), (std::vector<std::string>{"rx 4 2 94 66", "rx 4 2 94 2", "rx 4 2 94 2",
                                                           "rx 4 4 94 32 0 60"}));
    // There are two full 28-byte replies and one 10-byte reply. After the command and block bytes
    // they carry 26 + 26 + 8 = 60 data bytes.
    EXPECT_EQ(m.sim.log().matching("tx 4 28 94 2 ", from).size(), 2u);
    EXPECT_EQ(m.sim.log().matching("tx 4 10 94 2 ", from).size(), 1u);

}

TEST_F(StoreSlots, FactoryBlockThatFillsTheBufferFitsAndALongerOneOverrunsNothing)
{
    const auto data = pattern(52, 7); // two full replies, then an empty one
    factory([&](FactoryData& f) { f.setBlock(2, data); });
    // A buffer of exactly 52 bytes, or a longer one, takes the whole block.
    for (const size_t capacity : {size_t{52}, size_t{60}}) {
        std::vector<uint8_t> back(capacity + 1, 0xEE);
        size_t read = 0;
        EXPECT_EQ(link->getFactoryData(kAddress, 2, back.data(), capacity, &read), aErrNone) << capacity;
        EXPECT_EQ(read, 52u) << capacity;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << capacity;
        EXPECT_EQ(back[capacity], 0xEE) << capacity;
    }
    // Any capacity below 52 fails with aErrOverrun and read 0. Unlike a slot read, no partial
    // count is reported.
    for (const size_t capacity : {size_t{51}, size_t{26}, size_t{1}}) {
        std::vector<uint8_t> back(capacity + 1, 0xEE);
        // read starts at 99, so the check proves it is reset to 0.
        size_t read = 99;
        EXPECT_EQ(link->getFactoryData(kAddress, 2, back.data(), capacity, &read), aErrOverrun) << capacity;
        EXPECT_EQ(read, 0u) << capacity;
        EXPECT_EQ(back[capacity], 0xEE) << "nothing written past the capacity " << capacity;
    }
    // A refused read leaves the module able to serve the next one.
    std::vector<uint8_t> back(52);
    size_t read = 0;
    EXPECT_EQ(link->getFactoryData(kAddress, 2, back.data(), back.size(), &read), aErrNone);
    EXPECT_EQ(back, data);
}

TEST_F(StoreSlots, FactoryBlockWrittenAndReadBack)
{
    const auto data = pattern(60, 40);
    // The write stores all 60 bytes in block 5 as the simulator sees it, and a read returns the
    // same count.
    ASSERT_EQ(link->setFactoryData(kAddress, 5, data.data(), data.size()), aErrNone);
    factory([&](FactoryData& f) { EXPECT_EQ(f.block(5), data); });
    std::vector<uint8_t> back(100);
    size_t read = 0;
    EXPECT_EQ(link->getFactoryData(kAddress, 5, back.data(), back.size(), &read), aErrNone);
    EXPECT_EQ(read, 60u);
}

TEST_F(StoreSlots, FactoryErrorsAndSilence)
{
    const auto data = pattern(60);
    std::vector<uint8_t> back(100);
    size_t read = 0;
    factory([&](FactoryData& f) {
        f.setBlock(1, data);
        // With these faults, writing block 1 ends in aErrRange.
        f.setFaults({1, 13, 0});
    });
    EXPECT_EQ(link->setFactoryData(kAddress, 1, data.data(), data.size()), aErrRange);

    factory([&](FactoryData& f) { f.setFaults({4, 31, 0}); }); // the finish after three replies
    // read stays 0 when the finish fails, even though the data replies arrived.
    EXPECT_EQ(link->getFactoryData(kAddress, 1, back.data(), back.size(), &read), aErrMedia);
    EXPECT_EQ(read, 0u);

    factory([&](FactoryData& f) { f.setFaults({0, 0, 2}); });
    // A silent module gives aErrTimeout.
    EXPECT_EQ(link->getFactoryData(kAddress, 1, back.data(), back.size(), &read), aErrTimeout);

    // Block 16 and a null buffer are each refused as parameter errors.
    EXPECT_EQ(link->getFactoryData(kAddress, 16, back.data(), back.size(), &read), aErrParam);
    EXPECT_EQ(link->getFactoryData(kAddress, 1, nullptr, back.size(), &read), aErrParam);
}

TEST_F(StoreSlots, AMissingCloseReplyOrAnErrorCodeOfZeroIsAFailure)
{
    slots([&](SlotStore& s) { s.setContents(0, 0, pattern(20)); });
    const auto data = pattern(10);
    std::vector<uint8_t> back(64);
    size_t read = 0;
    uint16_t value = 0;
    // A missing close reply gives aErrTimeout even after the data went through. An error reply
    // with code 0 gives aErrUnknown rather than success.
    const FaultCase cases[] = {
        {"close unanswered on load", [](auto& f) { f.muteFor.insert(8); },
         [&] { return link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()); }, aErrTimeout},
        {"close unanswered on unload", [](auto& f) { f.muteFor.insert(8); },
         [&] { return link->unloadStoreSlot(kAddress, 0, 0, back.data(), back.size(), &read); }, aErrTimeout},
        {"close code 0", [](auto& f) { f.errorFor[8] = 0; },
         [&] { return link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()); }, aErrUnknown},
        {"write code 0", [](auto& f) { f.errorFor[7] = 0; },
         [&] { return link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()); }, aErrUnknown},
        {"read code 0", [](auto& f) { f.errorFor[6] = 0; },
         [&] { return link->unloadStoreSlot(kAddress, 0, 0, back.data(), back.size(), &read); }, aErrUnknown},
        {"size code 0", [](auto& f) { f.errorFor[2] = 0; },
         [&] { return link->storeSlotSize(kAddress, 0, 0, &value); }, aErrUnknown},
    };
    for (const FaultCase& c : cases) {
        EXPECT_EQ(runWithFaults(c), c.expected) << c.what;
        slots([](SlotStore& s) { s.connectionReset(); }); // forget the handles left open
    }

    const auto block = pattern(30);
    factory([&](FactoryData& f) {
        f.setBlock(1, block);
        f.setFaults({2, 0, 0}); // the second write packet
    });
    // Code 0 on the second write packet fails the factory write in the same way.
    EXPECT_EQ(link->setFactoryData(kAddress, 1, block.data(), block.size()), aErrUnknown);
    factory([&](FactoryData& f) { f.setFaults({1, 0, 0}); });
    EXPECT_EQ(link->getFactoryData(kAddress, 1, back.data(), back.size(), &read), aErrUnknown);
    factory([&](FactoryData& f) { f.setFaults({3, 0, 0}); }); // the finish after two replies
    EXPECT_EQ(link->getFactoryData(kAddress, 1, back.data(), back.size(), &read), aErrUnknown);
    // A failed finish leaves read at 0.
    EXPECT_EQ(read, 0u);
}

// A reply that comes in after its request timed out waits in the inbound
// queue; the next request must not take it for its own.
TEST_F(StoreSlots, ALateReplyIsNotTakenByTheNextRequest)
{
    slots([&](SlotStore& s) {
        s.setContents(0, 0, pattern(20));
        // Size requests (sub 2) go unanswered, so the first call times out.
        s.setFaults({0, {}, {2}, false});
    });
    uint16_t size = 0;
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, &size), aErrTimeout);
    // The simulator then sends the late size reply with 99, and the next request must report the
    // real 20.
    ASSERT_TRUE(m.sim.sendPacket(modsim::Packet::make(kAddress, {4, 2, 0, 0, 0, 99})));
    slots([](SlotStore& s) { s.setFaults({}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the late reply is in
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, &size), aErrNone);
    EXPECT_EQ(size, 20);

    // A factory read whose first reply came late: the stale full reply would
    // shift the data and break the count of the finish.
    const auto data = pattern(10, 50);
    factory([&](FactoryData& f) {
        f.setBlock(3, data);
        f.setFaults({0, 0, 1});
    });
    std::vector<uint8_t> back(64);
    size_t read = 0;
    EXPECT_EQ(link->getFactoryData(kAddress, 3, back.data(), back.size(), &read), aErrTimeout);
    // A stale 28-byte factory reply for block 3, filled with 0xAA, is pushed after the timeout.
    std::vector<uint8_t> stale(28, 0xAA);
    stale[0] = 94;
    stale[1] = 3;
    ASSERT_TRUE(m.sim.sendPacket(modsim::Packet::make(kAddress, stale.data(), stale.size())));
    factory([](FactoryData& f) { f.setFaults({}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The fresh read must return the 10 real bytes, not the 26 stale 0xAA bytes.
    ASSERT_EQ(link->getFactoryData(kAddress, 3, back.data(), back.size(), &read), aErrNone);
    EXPECT_EQ(read, 10u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
}

// Another module on the same link answers first with the same command: its
// reply is never taken for the one of the module asked.
TEST_F(StoreSlots, RepliesFromAnotherModuleAreIgnored)
{
    // kOther is a second module address on the same link.
    constexpr uint8_t kOther = kAddress + 2;
    // Every slot request gets two replies: first from kOther with size 99, then from kAddress with
    // size 20.
    m.script(4, [](const modsim::Packet& in, std::vector<modsim::Packet>& out) {
        out.push_back(modsim::Packet::make(kOther, {4, in.data[1], in.data[2], in.data[3], 0, 99}));
        out.push_back(modsim::Packet::make(kAddress, {4, in.data[1], in.data[2], in.data[3], 0, 20}));
    });
    uint16_t size = 0;
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, &size), aErrNone);
    EXPECT_EQ(size, 20);

    // A finish request (0x20 set in the second byte) gets an error reply from kOther and a plain
    // one from kAddress. A data request gets four 9s from kOther and 1, 2, 3 from kAddress.
    m.script(94, [](const modsim::Packet& in, std::vector<modsim::Packet>& out) {
        const uint8_t block = in.data[1] & 0x0F;
        if (in.data[1] & 0x20) {
            out.push_back(modsim::Packet::make(kOther, {94, 0x80, 13}));
            out.push_back(modsim::Packet::make(kAddress, {94, 0}));
            return;
        }
        out.push_back(modsim::Packet::make(kOther, {94, block, 9, 9, 9, 9}));
        out.push_back(modsim::Packet::make(kAddress, {94, block, 1, 2, 3}));
    });
    std::vector<uint8_t> back(8);
    size_t read = 0;
    ASSERT_EQ(link->getFactoryData(kAddress, 1, back.data(), back.size(), &read), aErrNone);
    // Only kAddress's three bytes are counted, and its finish succeeds.
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[2], 3);
}

TEST(StoreSlotsIdle, EveryTransferNeedsAConnection)
{
    Link link("idle");
    uint8_t buffer[8] = {};
    size_t read = 0;
    uint16_t value = 0;
    EXPECT_EQ(link.storeSlotCapacity(kAddress, 0, 0, &value), aErrConnection);
    // The null out pointer is checked before the connection, so this call gives aErrParam instead
    // of aErrConnection.
    EXPECT_EQ(link.storeSlotSize(kAddress, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link.loadStoreSlot(kAddress, 0, 0, buffer, sizeof(buffer)), aErrConnection);
    EXPECT_EQ(link.unloadStoreSlot(kAddress, 0, 0, buffer, sizeof(buffer), &read), aErrConnection);
    EXPECT_EQ(link.getFactoryData(kAddress, 0, buffer, sizeof(buffer), &read), aErrConnection);
    EXPECT_EQ(link.setFactoryData(kAddress, 0, buffer, sizeof(buffer)), aErrConnection);
}

} // namespace
