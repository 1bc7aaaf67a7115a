// The sharing server between raw frontend clients and a simulated module:
// replies reach the client that asked and no other, pooled byte transfers
// reach the module whole, the force-route command is kept from the module,
// bad frames are dropped, clients are served in turn, stream batches go only
// to subscribers (who leave when gone), the server ends promptly, and
// local-only discovery (model gate, offsets, 50 searches in a row).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "common/discovery/aDiscovery.h"
#include "common/discovery/aDiscovery_aWeave.h"
#include "common/discovery/aMulticast.h"
#include "common/link/aLinkTable.h"
#include "common/sharing/aServer_ZeroMQ.h"
#include "sim/CommandHandler.h"
#include "tests/discovery/NetNamespace.h"
#include "tests/sharing/SharingFixture.h"

namespace {

using namespace sharingtest;
using std::chrono::milliseconds;

Bytes sEcho(uint8_t tag, uint8_t n) { return {23, tag, n}; }
Bytes sEchoReply(uint8_t tag, uint8_t n) { return {kAddress, 3, 23, tag, n}; }

// Answers a UEI command only at the last packet of a byte transfer.
class TransferHandler : public modsim::CommandHandler {
public:
    static constexpr uint8_t kCommand = 60;
    uint8_t command() const override { return kCommand; }
    void handle(const modsim::Packet& in, modsim::ModuleModel&, std::vector<modsim::Packet>& out) override
    {
        if ((in.data[in.size - 1] & 0x80) == 0)
            out.push_back(modsim::Packet::make(kAddress, {kCommand, in.data[1], in.data[2], 0}));
    }
};

class Replying : public modsim::CommandHandler {
public:
    explicit Replying(uint8_t c, Bytes reply = {}) : c_(c), reply_(reply.empty() ? Bytes{c, 0, 0} : reply) {}
    uint8_t command() const override { return c_; }
    void handle(const modsim::Packet&, modsim::ModuleModel&, std::vector<modsim::Packet>& out) override
    {
        out.push_back(modsim::Packet::make(kAddress, reply_.data(), reply_.size()));
    }

private:
    uint8_t c_;
    Bytes reply_;
};

struct Collected {
    std::vector<linkSpec> specs;
};

bool sCollect(const linkSpec* spec, bool* taken, void* reference)
{
    static_cast<Collected*>(reference)->specs.push_back(*spec);
    *taken = true;
    return true;
}

size_t sLocalSearch(Collected* c = nullptr)
{
    Collected local;
    return aDiscovery_EnumerateModules(AWEAVE, sCollect, c ? c : &local, 0);
}

TEST(SharingServer, TwoClientsAtOnceEachGetTheirOwnRepliesInOrder)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    RawClient a(m.port), b(m.port);
    constexpr uint8_t kCount = 15;
    std::thread ta([&] {
        for (uint8_t i = 0; i < kCount; ++i)
            a.sendPacket(kAddress, sEcho('A', i));
    });
    for (uint8_t i = 0; i < kCount; ++i)
        b.sendPacket(kAddress, sEcho('B', i));
    ta.join();
    for (uint8_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(a.receive(), sEchoReply('A', i));
        EXPECT_EQ(b.receive(), sEchoReply('B', i));
    }
    EXPECT_TRUE(a.receive(200).empty());
    EXPECT_TRUE(b.receive(200).empty());
}

// A packet the module sent while no request was waiting (here put straight
// into the served link's queue) must not be taken for the next reply: the
// client would get it, and every later reply would go one request late.
TEST(SharingServer, APacketNobodyAskedForIsNeverTakenForAReply)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    RawClient a(m.port);
    a.sendPacket(kAddress, sEcho('A', 0));
    EXPECT_EQ(a.receive(), sEchoReply('A', 0));
    const uint8_t late[3] = {23, 'Z', 9};
    aPacket* stray = aPacket_CreateWithData(kAddress, sizeof late, late);
    ASSERT_EQ(aPacketFifo_Put(aLinkTable_GetLink(m.device)->inFifo, stray), aErrNone);
    aPacket_Destroy(&stray);
    for (uint8_t i = 1; i < 4; ++i) {
        a.sendPacket(kAddress, sEcho('A', i));
        EXPECT_EQ(a.receive(), sEchoReply('A', i));
    }
    EXPECT_TRUE(a.receive(200).empty());
}

TEST(SharingServer, PooledByteTransferReachesTheModuleWholeWithOneReply)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    m.sim.withModel([](modsim::ModuleModel& model) { model.addHandler(std::make_unique<TransferHandler>()); });
    RawClient a(m.port), b(m.port);
    const size_t mark = m.sim.log().size();
    for (uint8_t seq = 0; seq < 4; ++seq) {
        Bytes data{TransferHandler::kCommand, 0x80 | 2, 0};
        const size_t chunk = seq < 3 ? 24 : 5;
        data.insert(data.end(), chunk, static_cast<uint8_t>(seq + 1));
        data.push_back(static_cast<uint8_t>(seq < 3 ? 0x80 | seq : seq));
        a.sendPacket(kAddress, data);
        b.sendPacket(kAddress, sEcho('B', seq));
        std::this_thread::sleep_for(milliseconds(20));
    }
    const Bytes reply = a.receive();
    EXPECT_EQ(reply, (Bytes{kAddress, 4, TransferHandler::kCommand, 0x82, 0, 0}));
    EXPECT_TRUE(a.receive(300).empty()) << "one reply for the whole transfer";
    for (uint8_t i = 0; i < 4; ++i)
        EXPECT_EQ(b.receive(), sEchoReply('B', i));

    const auto rx = m.received(mark);
    const std::string transfer = "rx 4 ";
    std::vector<size_t> at;
    for (size_t i = 0; i < rx.size(); ++i)
        if (rx[i].rfind("rx 4 28 60 ", 0) == 0 || rx[i].rfind("rx 4 9 60 ", 0) == 0)
            at.push_back(i);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at.back() - at.front(), 3u) << "no other packet between the parts";
}

TEST(SharingServer, BrokenSequenceDropsTheTransferAndTheServerGoesOn)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    m.sim.withModel([](modsim::ModuleModel& model) { model.addHandler(std::make_unique<TransferHandler>()); });
    RawClient a(m.port);
    const size_t mark = m.sim.log().size();
    Bytes first{TransferHandler::kCommand, 0x82, 0};
    first.insert(first.end(), 24, 1);
    first.push_back(0x80);
    Bytes skipped = first;
    skipped.back() = 0x82; // sequence 2 after 0
    a.sendPacket(kAddress, first);
    a.sendPacket(kAddress, skipped);
    a.sendPacket(kAddress, sEcho('A', 1));
    EXPECT_EQ(a.receive(), sEchoReply('A', 1));
    EXPECT_TRUE(m.sim.log().matching("rx 4 28 60", mark).empty());
}

TEST(SharingServer, ForceRouteAndBadFramesNeverReachTheModule)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    RawClient a(m.port);
    const size_t mark = m.sim.log().size();
    a.sendPacket(0xAF, {0});               // route off
    a.sendPacket(0xAF, {1, 0});            // route control of any size
    a.send({4});                           // too short
    a.send(Bytes(31, 4));                  // too long
    a.send({4, 5, 23, 1});                 // size byte disagrees
    a.sendPacket(kAddress, sEcho('A', 7)); // still served, and the reply is this one
    EXPECT_EQ(a.receive(), sEchoReply('A', 7));
    EXPECT_TRUE(a.receive(200).empty());
    const auto rx = m.received(mark);
    ASSERT_EQ(rx.size(), 1u) << rx.front();
    EXPECT_EQ(rx[0], "rx 4 3 23 65 7");
    EXPECT_TRUE(m.sim.log().matching("route off", mark).empty());
}

// One part of a byte transfer: command 60 (answered by TransferHandler at
// the last part), `fill` as the chunk, a full part with the continue flag
// unless it is the last one.
Bytes sTransferPart(uint8_t sequence, bool last, uint8_t fill)
{
    Bytes data{TransferHandler::kCommand, 0x82, 0};
    data.insert(data.end(), last ? 5 : 24, fill);
    data.push_back(static_cast<uint8_t>((last ? 0 : 0x80) | (sequence & 0x7F)));
    return data;
}

// The transfer parts the module received from log index `from` on.
std::vector<std::string> sTransferParts(ServedModule& m, size_t from)
{
    std::vector<std::string> parts = m.sim.log().matching("rx 4 28 60 ", from);
    const auto last = m.sim.log().matching("rx 4 9 60 ", from);
    parts.insert(parts.end(), last.begin(), last.end());
    return parts;
}

// Frames that used to put the wrong client on the waiting list or hide a
// reply: every client still gets its own answers, in order.
TEST(SharingServer, NoFrameShiftsRepliesToAnotherClient)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    static constexpr uint8_t kShort = 61; // answered with one data byte: a 3-byte frame
    m.sim.withModel([](modsim::ModuleModel& model) {
        model.addHandler(std::make_unique<TransferHandler>());
        model.addHandler(std::make_unique<Replying>(kShort, Bytes{kShort}));
    });
    RawClient stray(m.port), a(m.port), b(m.port);
    const size_t mark = m.sim.log().size();
    // The middle of a transfer this client never opened: nothing to answer.
    stray.sendPacket(kAddress, sTransferPart(5, false, 9));
    std::this_thread::sleep_for(milliseconds(50));
    a.sendPacket(kAddress, sEcho('A', 1));
    EXPECT_EQ(a.receive(), sEchoReply('A', 1));
    a.sendPacket(kAddress, {kShort});
    EXPECT_EQ(a.receive(), (Bytes{kAddress, 1, kShort}));
    b.sendPacket(kAddress, sEcho('B', 2));
    EXPECT_EQ(b.receive(), sEchoReply('B', 2));
    EXPECT_TRUE(stray.receive(200).empty());
    EXPECT_TRUE(a.receive(100).empty());
    EXPECT_TRUE(m.sim.log().matching("rx 4 28 60", mark).empty());
}

// A client that gives a transfer up and starts it over from sequence 0 gets
// the second attempt written, not a mix; a transfer of more packets than a
// pool used to live for reaches the module whole.
TEST(SharingServer, ByteTransfersAreNeverMixedOrCutByTheirLength)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    m.sim.withModel([](modsim::ModuleModel& model) { model.addHandler(std::make_unique<TransferHandler>()); });
    RawClient a(m.port);
    const Bytes done{kAddress, 4, TransferHandler::kCommand, 0x82, 0, 0};
    {
        SCOPED_TRACE("started over");
        const size_t mark = m.sim.log().size();
        a.sendPacket(kAddress, sTransferPart(0, false, 1));
        a.sendPacket(kAddress, sTransferPart(1, false, 1));
        for (uint8_t seq = 0; seq < 4; ++seq)
            a.sendPacket(kAddress, sTransferPart(seq, seq == 3, 2));
        EXPECT_EQ(a.receive(), done);
        const auto rx = sTransferParts(m, mark);
        ASSERT_EQ(rx.size(), 4u);
        for (const std::string& line : rx)
            EXPECT_NE(line.find(" 60 130 0 2 2 2"), std::string::npos) << line;
    }
    {
        SCOPED_TRACE("2100 packets");
        constexpr int kParts = 2100;
        const size_t mark = m.sim.log().size();
        for (int i = 0; i < kParts; ++i)
            a.sendPacket(kAddress, sTransferPart(static_cast<uint8_t>(i), i == kParts - 1, 3));
        EXPECT_EQ(a.receive(10000), done);
        EXPECT_EQ(sTransferParts(m, mark).size(), static_cast<size_t>(kParts));
    }
    EXPECT_TRUE(a.receive(200).empty());
}

TEST(SharingServer, StreamBatchesGoOnlyToSubscribersOnce)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    m.sim.withModel([](modsim::ModuleModel& model) { model.addHandler(std::make_unique<Replying>(0x5D)); });
    RawClient subscriber(m.port), other(m.port);
    const Bytes enable{0x5D, 0x81, 0x20, 0, 0, 0, 1};
    for (int i = 0; i < 2; ++i) {
        subscriber.sendPacket(kAddress, enable);
        EXPECT_EQ(subscriber.receive(), (Bytes{kAddress, 3, 0x5D, 0, 0}));
    }
    other.sendPacket(kAddress, sEcho('O', 1));
    EXPECT_EQ(other.receive(), sEchoReply('O', 1));

    const auto stream1 = modsim::Packet::make(kAddress, {60, 1, 0x40, 0, 0, 0, 7});
    const auto stream2 = modsim::Packet::make(kAddress, {60, 1, 0x40, 0, 0, 0, 8});
    ASSERT_TRUE(m.sim.sendPacket(stream1));
    ASSERT_TRUE(m.sim.sendPacket(stream2));
    ASSERT_TRUE(m.sim.sendHeartbeat(0)); // a heartbeat sends the batch
    Bytes batch = stream1.wire();
    const auto w2 = stream2.wire();
    batch.insert(batch.end(), w2.begin(), w2.end());
    EXPECT_EQ(subscriber.receive(), batch);
    EXPECT_TRUE(subscriber.receive(300).empty()) << "listed once";
    EXPECT_TRUE(other.receive(300).empty());
}

// Clients that enabled streaming and went away leave the subscriber list
// (the next batch finds them gone), and the list is capped meanwhile.
TEST(SharingServer, SubscribersLeaveWhenTheyDisconnectAndAreCapped)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    m.sim.withModel([](modsim::ModuleModel& model) { model.addHandler(std::make_unique<Replying>(0x5D)); });
    const aServer* server = static_cast<const aServer*>(aLinkTable_Find(m.device)->server);
    ASSERT_NE(server, nullptr);
    const Bytes enable{0x5D, 0x81, 0x20, 0, 0, 0, 1};
    for (size_t i = 0; i < aSERVER_MAX_SUBSCRIBERS + 6; ++i) {
        RawClient gone(m.port);
        gone.sendPacket(kAddress, enable);
        ASSERT_EQ(gone.receive(), (Bytes{kAddress, 3, 0x5D, 0, 0}));
    }
    EXPECT_EQ(aServer_GetSubscriberCount(server), aSERVER_MAX_SUBSCRIBERS);

    const auto sample = modsim::Packet::make(kAddress, {60, 1, 0x40, 0, 0, 0, 7});
    for (int i = 0; i < 30 && aServer_GetSubscriberCount(server) > 0; ++i) {
        ASSERT_TRUE(m.sim.sendPacket(sample));
        ASSERT_TRUE(m.sim.sendHeartbeat(0)); // a heartbeat sends the batch
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(aServer_GetSubscriberCount(server), 0u);

    RawClient subscriber(m.port);
    subscriber.sendPacket(kAddress, enable);
    EXPECT_EQ(subscriber.receive(), (Bytes{kAddress, 3, 0x5D, 0, 0}));
    EXPECT_EQ(aServer_GetSubscriberCount(server), 1u);
    ASSERT_TRUE(m.sim.sendPacket(sample));
    ASSERT_TRUE(m.sim.sendHeartbeat(0));
    EXPECT_EQ(subscriber.receive(), sample.wire());
}

TEST(SharingServer, CreationNeedsADirectDeviceLink)
{
    EXPECT_EQ(aServer_Create(0xFFFFFF, 0, true), nullptr);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    aServer* none = nullptr;
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    uint16_t port = 0;
    uint32_t iface = 0;
    EXPECT_EQ(aLink_CreateServer(0, &port, &iface, true), 0u);
    EXPECT_EQ(aLink_CreateServer(0xFFFFFF, &port, &iface, true), 0u);
}

// One echo round trip on a link; false on time-out.
bool sEchoOver(uint32_t id, uint8_t n)
{
    const Bytes data = sEcho('L', n);
    aPacket* request = aPacket_CreateWithData(kAddress, 3, data.data());
    aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    for (aPacket* reply; (reply = aLink_AwaitPacket(id, 2000));) {
        const bool match = reply->dataSize == 3 && reply->data[0] == 23 && reply->data[2] == n;
        aPacket_Destroy(&reply);
        if (match)
            return true;
    }
    return false;
}

TEST(SharingLinkTable, ClientsServedDeviceResetAndTeardown)
{
    REQUIRE_PRIVATE_NETNS();
    auto m = std::make_unique<ServedModule>();
    ASSERT_NE(m->client, 0u);
    EXPECT_EQ(aLinkTable_Find(m->client)->deviceId, m->device);
    EXPECT_NE(aLinkTable_Find(m->device)->server, nullptr);
    EXPECT_EQ(aLink_CreateTCPIP(0x00C0FFEE, htonl(INADDR_LOOPBACK), m->sim.port()), 0u) << "served: clients only";

    uint32_t a = aLink_CreateClient(m->served, m->port, 0);
    uint32_t b = aLink_CreateClient(m->served, m->port, 0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    uint32_t again = aLink_CreateClient(m->served, m->port, a); // by reference: one more use
    EXPECT_EQ(again, a);
    EXPECT_EQ(aLink_CreateClient(m->served, m->port, 0xFFFFFF), 0u);
    EXPECT_TRUE(sEchoOver(a, 1));
    EXPECT_TRUE(sEchoOver(b, 2));
    ASSERT_EQ(aLink_Reset(a), aErrNone); // a new client stream
    EXPECT_TRUE(sEchoOver(a, 3));
    aLink_Destroy(&again);
    EXPECT_TRUE(sEchoOver(a, 4)) << "the other use keeps it";
    aLink_Destroy(&a);
    aLink_Destroy(&b);

    // The client made with the server holds the device link and its server.
    const uint32_t device = m->device;
    m.reset();
    EXPECT_EQ(aLinkTable_Find(device), nullptr);
}

TEST(SharingServer, VanishedClientsAndAVanishedServerEndInTime)
{
    REQUIRE_PRIVATE_NETNS();
    auto m = std::make_unique<ServedModule>();
    ASSERT_NE(m->client, 0u);
    {
        // Leaves in the middle of a byte transfer and before its reply.
        RawClient gone(m->port);
        Bytes first{TransferHandler::kCommand, 0x82, 0};
        first.insert(first.end(), 24, 1);
        first.push_back(0x80);
        gone.sendPacket(kAddress, first);
        gone.sendPacket(kAddress, sEcho('G', 1));
    }
    RawClient stays(m->port);
    stays.sendPacket(kAddress, sEcho('S', 1));
    EXPECT_EQ(stays.receive(), sEchoReply('S', 1));

    uint32_t waiting = aLink_CreateClient(m->served, m->port, 0);
    ASSERT_NE(waiting, 0u);
    m.reset(); // the server and its module go away
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sEchoOver(waiting, 9));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(aLink_Destroy(&waiting), aErrNone);
}

// A client flooding requests nobody answers delays another client's
// request by at most one request's wait: clients are served in turn.
TEST(SharingServer, AFloodingClientDoesNotStarveTheOthers)
{
    REQUIRE_PRIVATE_NETNS();
    auto m = std::make_unique<ServedModule>();
    ASSERT_NE(m->client, 0u);
    RawClient flood(m->port), other(m->port);
    for (uint8_t i = 0; i < 20; ++i)
        flood.sendPacket(0x22, sEcho('F', i)); // nobody at 0x22
    std::this_thread::sleep_for(milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    other.sendPacket(kAddress, sEcho('O', 1));
    EXPECT_EQ(other.receive(6000), sEchoReply('O', 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * aSERVER_REPLY_WAIT_MS));
    const auto gone = std::chrono::steady_clock::now();
    m.reset(); // with the flood still queued
    EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(1));
}

// A server waiting for a reply that never comes (a request to an address
// nobody answers) is destroyed at once all the same.
TEST(SharingServer, DestroyedWithinASecondWhileAwaitingAReply)
{
    REQUIRE_PRIVATE_NETNS();
    auto m = std::make_unique<ServedModule>();
    ASSERT_NE(m->client, 0u);
    RawClient a(m->port);
    a.sendPacket(0x22, sEcho('A', 1));
    std::this_thread::sleep_for(milliseconds(200)); // the request is out, its reply awaited
    const auto start = std::chrono::steady_clock::now();
    m.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(SharingServerDiscovery, NotAnsweredBeforeTheModelIsSet)
{
    REQUIRE_PRIVATE_NETNS();
    modsim::Simulator sim(simOptions(0x5E7));
    sim.start();
    uint32_t device = aLink_CreateTCPIP(0x5E7, htonl(INADDR_LOOPBACK), sim.port());
    ASSERT_NE(device, 0u);
    aServer* server = aServer_Create(device, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    EXPECT_EQ(sLocalSearch(), 0u);
    aServer_SetModuleAddress(server, kAddress);
    aServer_SetModel(server, kModel);
    Collected c;
    EXPECT_EQ(sLocalSearch(&c), 1u);
    ASSERT_EQ(c.specs.size(), 1u);
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    EXPECT_EQ(c.specs[0].type, AWEAVE_TCPIP);
    EXPECT_EQ(c.specs[0].serialNumber, 0x5E7u);
    EXPECT_EQ(c.specs[0].module, kAddress);
    EXPECT_EQ(c.specs[0].model, kModel);
    EXPECT_EQ(c.specs[0].t.ip.ipAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(c.specs[0].t.ip.ipPort, port);
    aServer_Destroy(&server);
    aLink_Destroy(&device);
    sim.stop();
}

TEST(SharingServerDiscovery, ThreeLocalServersHoldOffsetsZeroToTwo)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule one(0x1), two(0x2), three(0x3);
    ASSERT_TRUE(one.client && two.client && three.client);
    Collected c;
    EXPECT_EQ(sLocalSearch(&c), 3u);
    std::vector<uint32_t> serials;
    for (const linkSpec& s : c.specs)
        serials.push_back(s.serialNumber);
    EXPECT_EQ(serials, (std::vector<uint32_t>{1, 2, 3}));
    for (int offset = 0; offset < 4; ++offset) {
        aMulticast* probe = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_MULTICAST_GROUP,
                                              aDISCOVERY_QUERY_PORT + offset, aMULTICAST_RECEIVER);
        EXPECT_EQ(probe == nullptr, offset < 3) << offset;
        aMulticast_Destroy(&probe);
    }
}

TEST(SharingServerDiscovery, FiftySearchesInARowEachFindTheServer)
{
    REQUIRE_PRIVATE_NETNS();
    ServedModule m;
    ASSERT_NE(m.client, 0u);
    int found = 0;
    for (int i = 0; i < 50; ++i)
        found += sLocalSearch() == 1 ? 1 : 0;
    EXPECT_EQ(found, 50);
}

} // namespace
