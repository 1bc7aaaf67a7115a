// The packet debug log: the ring's rules (records dropped oldest first, a
// record that can never fit refused, a read into too small a buffer keeping
// the record) and a link recording what it sends and receives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/link/aLink_PacketDebug.h"
#include "common/link/aLogger.h"
#include "sim/Simulator.h"
#include "tests/link/LinkTestSupport.h"
#include "tests/link/LoopbackPeer.h"

namespace {

using namespace linktest;

// The serial number is given to both the simulator and aLink_CreateTCPIP, so the link attaches to
// that module. Its bytes 0x00 0xC0 0xFF 0xEE reappear at the end of the recorded reply.
constexpr uint32_t kSerial = 0x00C0FFEE;

// A record read as its direction followed by its bytes; empty on an error.
Bytes sRecord(aErr err, uint8_t direction, const uint8_t* buffer, uint32_t length)
{
    // The direction is prepended so a whole record compares as one vector, for example direction 2
    // with bytes {5} gives {2, 5}.
    if (err != aErrNone)
        return {};
    Bytes out(buffer, buffer + length);
    out.insert(out.begin(), direction);
    return out;
}

// Owns one packet log for a test and hands &log to aPacketLog_Destroy when the Ring goes out of
// scope.
struct Ring {
    aPacketLog* log;
    explicit Ring(uint32_t size) : log(aPacketLog_Create(size)) {}
    ~Ring() { aPacketLog_Destroy(&log); }

    aErr put(uint8_t direction, const Bytes& bytes)
    {
        return aPacketLog_Put(log, direction, static_cast<uint32_t>(bytes.size()), bytes.data());
    }
    // The next record as direction followed by its bytes; empty when none.
    Bytes get(uint32_t capacity = 255, aErr* err = nullptr)
    {
        uint8_t buffer[255];
        uint8_t direction = 0;
        // length goes in as the room the reader offers and comes back as the record's length. A
        // capacity below 255 tests short reads while the buffer stays large.
        uint32_t length = capacity;
        const aErr e = aPacketLog_Get(log, &direction, &length, buffer);
        if (err)
            *err = e;
        return sRecord(e, direction, buffer, length);
    }
};

// Each record takes its bytes plus 2. A record of 14 needs all 16 bytes and is refused. Two
// records of 5 use 14 bytes, so the third must push out the oldest.
TEST(PacketLogRing, SixteenBytesHoldTwoRecordsOfFiveAndDropTheOldest)
{
    Ring ring(16);
    ASSERT_NE(ring.log, nullptr);
    EXPECT_EQ(ring.put(1, Bytes(14, 9)), aErrOverrun) << "14 + 2 bytes never fit a 16-byte ring";
    EXPECT_EQ(ring.put(1, {1, 1, 1, 1, 1}), aErrNone);
    EXPECT_EQ(ring.put(2, {2, 2, 2, 2, 2}), aErrNone);
    EXPECT_EQ(ring.put(3, {3, 3, 3, 3, 3}), aErrNone); // drops the first
    // With direction 2 and five bytes of 2, the record reads back as six 2s.
    EXPECT_EQ(ring.get(), (Bytes{2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(ring.get(), (Bytes{3, 3, 3, 3, 3, 3}));
    aErr err = aErrNone;
    EXPECT_EQ(ring.get(255, &err), Bytes{});
    EXPECT_EQ(err, aErrNotFound);
}

TEST(PacketLogRing, RecordsSurviveWrappingAndShortReadsKeepThem)
{
    Ring ring(16);
    // Records of varying length walk the indices round the ring many times.
    for (uint8_t i = 0; i < 40; ++i) {
        // Lengths cycle from 0 to 5, so empty records are put and read back too.
        const Bytes record(i % 6, i);
        ASSERT_EQ(ring.put(2, record), aErrNone);
        Bytes expected(record);
        expected.insert(expected.begin(), 2);
        ASSERT_EQ(ring.get(), expected) << int(i);
    }
    ASSERT_EQ(ring.put(3, {'a', 'b', 'c', 'd'}), aErrNone);
    aErr err = aErrNone;
    // A 4-byte record offered 3 bytes of room gives aErrOverrun, and the next read with room 4
    // still finds it.
    EXPECT_EQ(ring.get(3, &err), Bytes{});
    EXPECT_EQ(err, aErrOverrun);
    EXPECT_EQ(ring.get(4), (Bytes{3, 'a', 'b', 'c', 'd'})) << "the record stayed for a later read";
    // A length above 255 is refused as a bad parameter, before any check on whether it fits.
    EXPECT_EQ(aPacketLog_Put(ring.log, 3, 256, Bytes(256).data()), aErrParam);
}

// Each test gets a simulated module at address 4 with serial kSerial. SetUp starts it, connects a
// TCP link and syncs before the test body runs. TearDown destroys the link only if SetUp got an
// id.
struct LoggedLink : testing::Test {
    modsim::Simulator sim{[] {
        modsim::SimOptions o;
        o.module.address = 4;
        o.module.serial = kSerial;
        return o;
    }()};
    uint32_t id = 0;

    void SetUp() override
    {
        sim.start();
        id = aLink_CreateTCPIP(kSerial, LoopbackPeer::address(), sim.port());
        ASSERT_NE(id, 0u);
        ASSERT_EQ(aLink_Sync(id), aErrNone);
    }
    void TearDown() override
    {
        if (id)
            aLink_Destroy(&id);
    }
    Bytes read(aErr* err = nullptr)
    {
        uint8_t buffer[255];
        uint8_t direction = 0;
        uint32_t length = sizeof(buffer);
        const aErr e = aLink_PacketDebug_Read(id, &direction, &length, buffer);
        if (err)
            *err = e;
        return sRecord(e, direction, buffer, length);
    }
};

TEST_F(LoggedLink, NoLogUntilEnabledAndTheSizeOnlyBefore)
{
    uint8_t direction = 0;
    uint32_t length = 4;
    uint8_t buffer[4];
    // Before the first Enable, disable, read and write report aErrNotReady.
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 1, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Enable(999999), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(999999, 64), aErrParam);
    // Sizes above aLINK_LOG_MAX_SIZE and unknown ids are refused. A negative size is accepted.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, aLINK_LOG_MAX_SIZE + 1), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, -5), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 64), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    // The size can no longer change once logging has been enabled. After Disable, the 64-byte ring
    // is still there for writes.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 128), aErrBusy);
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    // A 64-byte ring: a 62-byte text record can never fit, a 61-byte one can.
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 62, Bytes(62).data()), aErrOverrun);
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 61, Bytes(61).data()), aErrNone);
}

TEST_F(LoggedLink, RecordsEveryPacketSentAndReceivedInWireForm)
{
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    // Direction 1 marks a packet sent by the host and 2 one received. Sent, reply, heartbeat and
    // answer therefore read back as 1, 2, 2, 1.
    ASSERT_EQ(put(id, 4, {3, 0x49, 0x20}), aErrNone);
    ReplyMatch match{4, 3, 9};
    // Waits up to 2000 ms for the packet replyFilter accepts with match, which is recorded as the
    // second entry.
    OwnedPacket reply(aLink_AwaitFirst(id, replyFilter, &match, 2000));
    ASSERT_TRUE(reply);
    sim.sendHeartbeat(0); // answered by the input thread: both directions recorded
    // The answer is sent and recorded on the link's input thread. Waiting for the simulator's log
    // line ensures it is in the ring before the reads start.
    ASSERT_TRUE(sim.log().waitFor("hb-answer 2 ok", std::chrono::seconds(2)));

    EXPECT_EQ(read(), (Bytes{1, 4, 3, 3, 0x49, 0x20}));
    EXPECT_EQ(read(), (Bytes{2, 4, 7, 3, 9, 0, 0x00, 0xC0, 0xFF, 0xEE}));
    EXPECT_EQ(read(), (Bytes{2, 4, 2, 0, 0}));
    EXPECT_EQ(read(), (Bytes{1, 4, 2, 0, 2}));
    aErr err = aErrNone;
    EXPECT_EQ(read(&err), Bytes{});
    EXPECT_EQ(err, aErrNotFound);
}

// A logger callback that counts its calls in a static counter and sleeps 1 ms on every call after
// the first 1000.
void sCount(aFile*, uint32_t id)
{
    static std::atomic<int> rounds{0};
    if (++rounds > 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)id;
}

TEST(Logger, LifecycleAndInvalidHandles)
{
    // A path in a missing directory makes creation fail with null. Null handles give aErrParam,
    // but destroying through a pointer that is already null returns aErrNone.
    EXPECT_EQ(aLogger_Create(1, sCount, "/nonexistent-dir/log.txt"), nullptr);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
    aLogger* none = nullptr;
    EXPECT_EQ(aLogger_Destroy(&none), aErrNone);

    // mkstemp creates a unique file that is closed at once, so the logger opens it only by path.
    // unlink removes it at the end.
    char path[] = "/tmp/logger-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    aLogger* logger = aLogger_Create(7, sCount, path);
    ASSERT_NE(logger, nullptr);
    // Enable and Disable each succeed when the logger is already in that state, and Enable works
    // again after a Disable.
    EXPECT_EQ(aLogger_Disable(logger), aErrNone) << "disabled already: nothing to do";
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone); // and once more after a stop
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    unlink(path);
}

} // namespace
