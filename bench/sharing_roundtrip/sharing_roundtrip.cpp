// sharing_roundtrip: echo request/reply round trips to a simulated module
// through a local-only sharing server (client link -> server -> direct link)
// against the same round trips over a direct link, measured in the same run.
// The server is reached twice: by a client link of the serving process (the
// path every program takes to a module it connects with the default
// settings) and by a client link of a second process (this program again,
// started with --remote), which comes in over TCP. Five rounds alternate
// between the three paths; each is printed, then the medians and the median
// ratios. Last, eight client links at once through the server, counting lost
// replies.
//
//   tools/netns-run build/bench/sharing_roundtrip/sharing_roundtrip [round trips, default 2000]
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "common/link/aLink.h"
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

double sMedian(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

modsim::SimOptions sOptions(uint32_t serial)
{
    modsim::SimOptions o;
    o.module.serial = serial;
    o.module.address = kAddress;
    o.module.model = 17;
    return o;
}

// The second process: a client link to the server's port that runs a round
// of `count` round trips for every line on standard input and answers with
// the rate and the number done.
int sRemote(uint16_t port, int count)
{
    uint32_t client = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    if (!client)
        return 1;
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
        int done = 0;
        const double rate = sRate(client, count, &done);
        std::printf("%f %d\n", rate, done);
        std::fflush(stdout);
    }
    aLink_Destroy(&client);
    return 0;
}

// The second process and the pipes to it.
struct Remote {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;

    Remote(uint16_t port, int count)
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, down[0], 0);
        posix_spawn_file_actions_adddup2(&actions, up[1], 1);
        posix_spawn_file_actions_addclose(&actions, down[1]);
        posix_spawn_file_actions_addclose(&actions, up[0]);
        std::string portText = std::to_string(port), countText = std::to_string(count);
        char self[] = "/proc/self/exe", remote[] = "--remote";
        char* argv[] = {self, remote, portText.data(), countText.data(), nullptr};
        if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(down[0]);
        close(up[1]);
        to = fdopen(down[1], "w");
        from = fdopen(up[0], "r");
    }
    ~Remote()
    {
        if (to)
            std::fclose(to); // the second process ends at the end of its input
        if (from)
            std::fclose(from);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    // One round in the second process: its rate, and the number done.
    double round(int* done)
    {
        double rate = 0;
        *done = 0;
        if (!to || !from || std::fputs("go\n", to) < 0 || std::fflush(to) != 0
            || std::fscanf(from, "%lf %d", &rate, done) != 2)
            return 0;
        return rate;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const char* marker = std::getenv("UPDATER_NETNS");
    if (!marker || std::strcmp(marker, "1") != 0) {
        std::fprintf(stderr, "sharing_roundtrip: run it through tools/netns-run\n");
        return 77;
    }
    if (argc == 4 && std::strcmp(argv[1], "--remote") == 0)
        return sRemote(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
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
    Remote remote(port, count);
    // Rounds alternate between the paths so that a slow spell of the
    // machine weighs on all of them; the medians are reported.
    constexpr int kRounds = 5;
    std::vector<double> directRates, localRates, remoteRates, localRatios, remoteRatios;
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        int directDone = 0, localDone = 0, remoteDone = 0;
        directRates.push_back(sRate(direct, count, &directDone));
        localRates.push_back(sRate(client, count, &localDone));
        remoteRates.push_back(remote.round(&remoteDone));
        localRatios.push_back(directRates.back() / localRates.back());
        remoteRatios.push_back(remoteRates.back() > 0 ? directRates.back() / remoteRates.back() : 0);
        lost += 2 * count - localDone - remoteDone;
        std::printf("round %d: direct %6.0f, served to this process %6.0f (ratio %.2f), to another process %6.0f "
                    "(ratio %.2f) round trips/s\n",
                    round + 1, directRates.back(), localRates.back(), localRatios.back(), remoteRates.back(),
                    remoteRatios.back());
    }
    std::printf("direct link:                      %8.0f round trips/s (median of %d rounds of %d)\n",
                sMedian(directRates), kRounds, count);
    std::printf("through the server, same process: %8.0f round trips/s (median)\n", sMedian(localRates));
    std::printf("through the server, other process:%8.0f round trips/s (median; %d replies lost on both paths)\n",
                sMedian(remoteRates), lost);
    std::printf("round-trip time ratio server/direct: same process %.2f, other process %.2f "
                "(medians of the rounds' ratios; goal <= 3)\n",
                sMedian(localRatios), sMedian(remoteRatios));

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
    return answered == kClients * each && lost == 0 ? 0 : 1;
}
