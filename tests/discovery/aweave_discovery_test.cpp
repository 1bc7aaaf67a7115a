// Discovery of served modules against fake announcers: the loopback
// multicast search (offsets, the seen list, local mode, the callback's say)
// and the beacon search between the tool and device namespaces, plus the
// beacon-interface lock and the interface list. Everything here sends
// datagrams and so runs only inside the private namespaces of
// tools/netns-run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/discovery/aDiscovery.h"
#include "common/discovery/aDiscovery_aWeave.h"
#include "common/discovery/aMulticast.h"
#include "common/discovery/zBeaconInterface.h"
#include "tests/discovery/NetNamespace.h"

namespace {

linkSpec sServerSpec(uint32_t serial, const char* address, uint32_t port)
{
    linkSpec spec{};
    spec.type = AWEAVE_USB;
    spec.serialNumber = serial;
    spec.module = 4;
    spec.model = 17;
    spec.t.ip.ipAddress = inet_addr(address);
    spec.t.ip.ipPort = port;
    return spec;
}

struct Collected {
    std::vector<linkSpec> specs;
    bool stopAtOnce = false;
};

bool sCollect(const linkSpec* spec, bool* taken, void* reference)
{
    auto* c = static_cast<Collected*>(reference);
    c->specs.push_back(*spec);
    *taken = true;
    return !c->stopAtOnce;
}

// A stand-in for a local-only server's discovery worker: holds the query
// port of one offset and answers each query with its payloads.
class FakeMulticastServer {
public:
    FakeMulticastServer(int offset, std::vector<std::vector<uint8_t>> answers) : answers_(std::move(answers))
    {
        receiver_ = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_MULTICAST_GROUP,
                                      aDISCOVERY_QUERY_PORT + offset, aMULTICAST_RECEIVER);
        sender_ = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_MULTICAST_GROUP,
                                    aDISCOVERY_REPLY_PORT_BASE + offset, aMULTICAST_SENDER);
        worker_ = std::thread([this] {
            while (!stop_) {
                uint8_t query[8];
                if (aMulticast_Receive(receiver_, query, sizeof query) != 4)
                    continue;
                for (const auto& a : answers_)
                    aMulticast_Send(sender_, a.data(), static_cast<uint32_t>(a.size()));
            }
        });
    }
    ~FakeMulticastServer()
    {
        stop_ = true;
        worker_.join();
        aMulticast_Destroy(&receiver_);
        aMulticast_Destroy(&sender_);
    }
    bool ready() const { return receiver_ && sender_; }

private:
    std::vector<std::vector<uint8_t>> answers_;
    aMulticast* receiver_ = nullptr;
    aMulticast* sender_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

std::vector<uint8_t> sBytes(const linkSpec& spec)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&spec);
    return {p, p + sizeof spec};
}

TEST(aWeaveDiscovery, PayloadMustBeOneSharingSpecOfExactly128Bytes)
{
    const linkSpec announced = sServerSpec(0x1234, "127.0.0.1", 40000);
    const auto bytes = sBytes(announced);
    linkSpec spec{};
    EXPECT_TRUE(aDiscovery_ParseServerSpec(bytes.data(), bytes.size(), &spec));
    EXPECT_EQ(std::memcmp(&spec, &announced, sizeof spec), 0);
    EXPECT_FALSE(aDiscovery_ParseServerSpec(bytes.data(), 127, &spec));
    EXPECT_FALSE(aDiscovery_ParseServerSpec(bytes.data(), 20, &spec));
    auto direct = bytes;
    direct[0] = USB;
    EXPECT_FALSE(aDiscovery_ParseServerSpec(direct.data(), direct.size(), &spec));
}

TEST(aWeaveDiscovery, MulticastSearchReportsEachServerOnceAndOnlyLocalOnes)
{
    REQUIRE_PRIVATE_NETNS();
    const linkSpec a = sServerSpec(0xA, "127.0.0.1", 40001);
    const linkSpec b = sServerSpec(0xB, "127.0.0.1", 40002);
    const linkSpec network = sServerSpec(0xC, "10.77.0.1", 40003);
    std::vector<uint8_t> junk(20, 0x55);
    // Offset 0 answers twice and adds a payload of the wrong size; offset 2
    // is a network server that a local search must not report.
    FakeMulticastServer first(0, {sBytes(a), sBytes(a), junk});
    FakeMulticastServer second(1, {sBytes(b)});
    FakeMulticastServer third(2, {sBytes(network)});
    ASSERT_TRUE(first.ready() && second.ready() && third.ready());

    for (uint32_t iface : {0u, aDISCOVERY_LOOPBACK}) {
        Collected c;
        EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, sCollect, &c, iface), 2);
        ASSERT_EQ(c.specs.size(), 2u);
        EXPECT_EQ(c.specs[0].serialNumber, 0xAu);
        EXPECT_EQ(c.specs[1].serialNumber, 0xBu);
        EXPECT_EQ(c.specs[1].t.ip.ipPort, 40002u);
    }
    // The callback ends the search at the first module.
    Collected once;
    once.stopAtOnce = true;
    EXPECT_EQ(aDiscovery_Enumerate_aWeaveModules(sCollect, &once, 0), 1);
    EXPECT_EQ(once.specs.size(), 1u);
}

// A beacon peer in the device namespace (10.77.0.2): publishes `payload`
// every `intervalMs`, from the first beacon it hears when `answering` (as a
// server does) or `delayMs` after it started otherwise.
class BeaconPeer {
public:
    BeaconPeer(std::vector<uint8_t> payload, int intervalMs, bool answering, int delayMs = 0)
    {
        const char* pid = std::getenv("UPDATER_NETNS_DEVICE_PID");
        if (!pid)
            return;
        worker_ = std::thread([this, pid = std::string(pid), payload, intervalMs, answering, delayMs] {
            const int ns = open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
                up_ = true;
                return;
            }
            close(ns);
            if (!zBeaconInterface_setAndLock("10.77.0.2")) {
                up_ = true;
                return;
            }
            zactor_t* beacon = zactor_new(zbeacon, nullptr);
            zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
            char* host = zstr_recv(beacon);
            zBeaconInterface_unlock();
            zstr_free(&host);
            zsock_send(beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER_LENGTH);
            zsock_set_rcvtimeo(beacon, 10);
            ready_ = true;
            up_ = true;
            const auto start = std::chrono::steady_clock::now();
            bool publishing = false;
            while (!stop_) {
                char* sender = zstr_recv(beacon);
                const bool heard = sender != nullptr;
                if (heard) {
                    zstr_free(&sender);
                    zframe_t* content = zframe_recv(beacon);
                    zframe_destroy(&content);
                }
                const bool due = answering ? heard
                                           : std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(delayMs);
                if (!publishing && due) {
                    zsock_send(beacon, "sbi", "PUBLISH", payload.data(), payload.size(), intervalMs);
                    publishing = true;
                }
            }
            zactor_destroy(&beacon);
        });
        while (!up_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BeaconPeer()
    {
        stop_ = true;
        if (worker_.joinable())
            worker_.join();
    }
    bool ready() const { return ready_; }

private:
    std::atomic<bool> stop_{false}, up_{false}, ready_{false};
    std::thread worker_;
};

TEST(aWeaveDiscovery, BeaconSearchFindsAServerInAnotherNamespace)
{
    REQUIRE_PRIVATE_NETNS();
    const linkSpec announced = sServerSpec(0xBEAC0, "10.77.0.2", 41000);
    BeaconPeer server(sBytes(announced), 100, true);
    ASSERT_TRUE(server.ready());

    Collected c;
    EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, sCollect, &c, inet_addr("10.77.0.1")), 1);
    ASSERT_EQ(c.specs.size(), 1u); // published every 100 ms, reported once
    EXPECT_EQ(c.specs[0].serialNumber, 0xBEAC0u);
    EXPECT_EQ(c.specs[0].t.ip.ipAddress, inet_addr("10.77.0.2"));
}

// On a busy network the search still lasts its time: a server heard only
// after hundreds of other datagrams is found.
TEST(aWeaveDiscovery, BeaconSearchOutlastsABusyNetwork)
{
    REQUIRE_PRIVATE_NETNS();
    const linkSpec announced = sServerSpec(0xBEAC1, "10.77.0.2", 41001);
    BeaconPeer noise(std::vector<uint8_t>(20, 'x'), 2, false);
    BeaconPeer late(sBytes(announced), 100, false, 700);
    ASSERT_TRUE(noise.ready() && late.ready());

    Collected c;
    EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, sCollect, &c, inet_addr("10.77.0.1")), 1);
    ASSERT_EQ(c.specs.size(), 1u);
    EXPECT_EQ(c.specs[0].serialNumber, 0xBEAC1u);
}

TEST(zBeaconInterface, RefusesANameAndLocksOnAStar)
{
    EXPECT_FALSE(zBeaconInterface_setAndLock("eth0"));
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock("10.77.0"));
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    // Not locked by the refusals: this takes the lock at once.
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    EXPECT_STREQ(zsys_interface(), "*");
    std::atomic<bool> second{false};
    std::thread other([&] {
        zBeaconInterface_backupSetAndLock("10.77.0.1");
        second = true;
        zBeaconInterface_restoreAndUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second); // waits for the holder
    zBeaconInterface_unlock();
    other.join();
    EXPECT_TRUE(second);
    EXPECT_STREQ(zsys_interface(), "*"); // restored
}

TEST(aWeaveDiscovery, InterfaceListHoldsTheNamespacesAddress)
{
    REQUIRE_PRIVATE_NETNS();
    uint32_t addresses[4] = {};
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 0), 0u);
    ASSERT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 4), 1u); // veth0; loopback is never listed
    EXPECT_EQ(addresses[0], inet_addr("10.77.0.1"));
}

} // namespace
