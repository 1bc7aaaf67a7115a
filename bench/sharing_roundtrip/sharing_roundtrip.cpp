// sharing_roundtrip: echo request/reply round trips to a simulated module
// through a local-only sharing server (client link -> server -> direct link)
// against the same round trips over a direct link, measured in the same run;
// then eight client links at once through one server, counting lost replies.
// Prints both rates, their ratio and the loss count.
//
//   tools/netns-run build/bench/sharing_roundtrip/sharing_roundtrip [round trips, default 2000]
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "sim/Simulator.h"

namespace {

constexpr uint8_t kAddress = 4;
using Clock = std::chrono::steady_clock;

struct Echo {
    uint8_t tag;
    uint8_t n;
};

uint8_t sEchoFilter(const aPacket* p, const void* reference)
{
    const auto* e = static_cast<const Echo*>(reference);
    return p->address == kAddress && p->dataSize == 3 && p->data[0] == 23 && p->data[1] == e->tag
        && p->data[2] == e->n;
}

// Round trips done out of count on the link.
int sRoundTrips(uint32_t id, int count, uint8_t tag)
{
    int done = 0;
    for (int i = 0; i < count; ++i) {
        Echo e{tag, static_cast<uint8_t>(i)};
        const uint8_t data[3] = {23, e.tag, e.n};
        aPacket* request = aPacket_CreateWithData(kAddress, 3, data);
        aLink_PutPacket(id, request);
        aPacket_Destroy(&request);
        aPacket* reply = aLink_AwaitFirst(id, sEchoFilter, &e, 2000);
        if (reply)
            ++done;
        aPacket_Destroy(&reply);
    }
    return done;
}

double sRate(uint32_t id, int count, int* done)
{
    sRoundTrips(id, 50, 'W'); // warm-up
    const auto start = Clock::now();
    *done = sRoundTrips(id, count, 'M');
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return *done / s;
}

modsim::SimOptions sOptions(uint32_t serial)
{
    modsim::SimOptions o;
    o.module.serial = serial;
    o.module.address = kAddress;
    o.module.model = 17;
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    const char* marker = std::getenv("UPDATER_NETNS");
    if (!marker || std::strcmp(marker, "1") != 0) {
        std::fprintf(stderr, "sharing_roundtrip: run it through tools/netns-run\n");
        return 77;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    modsim::Simulator directSim(sOptions(1)), servedSim(sOptions(2));
    directSim.start();
    servedSim.start();
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    uint32_t direct = aLink_CreateTCPIP(1, loopback, directSim.port());
    uint32_t device = aLink_CreateTCPIP(2, loopback, servedSim.port());
    uint16_t port = 0;
    uint32_t iface = loopback;
    uint32_t client = device ? aLink_CreateServer(device, &port, &iface, true) : 0;
    if (!direct || !client) {
        std::fprintf(stderr, "sharing_roundtrip: cannot reach the simulated modules\n");
        return 1;
    }
    int directDone = 0, servedDone = 0;
    const double directRate = sRate(direct, count, &directDone);
    const double servedRate = sRate(client, count, &servedDone);
    std::printf("direct link:          %8.0f round trips/s (%d of %d)\n", directRate, directDone, count);
    std::printf("through the server:   %8.0f round trips/s (%d of %d)\n", servedRate, servedDone, count);
    std::printf("round-trip time ratio server/direct: %.2f (goal <= 3)\n", directRate / servedRate);

    constexpr int kClients = 8;
    const int each = count / kClients > 0 ? count / kClients : 1;
    std::vector<uint32_t> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(aLink_CreateClient(loopback, port, 0));
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { answered += sRoundTrips(clients[i], each, static_cast<uint8_t>('a' + i)); });
    for (auto& t : threads)
        t.join();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d clients at once:    %8.0f round trips/s, %d of %d replies lost\n", kClients, answered / s,
                kClients * each - answered.load(), kClients * each);
    for (uint32_t& id : clients)
        aLink_Destroy(&id);
    aLink_Destroy(&client);
    aLink_Destroy(&direct);
    return answered == kClients * each && servedDone == count ? 0 : 1;
}
