// stream_samples: stream samples from a simulated module (in this process,
// TCP loopback) to a callback that returns at once.
//  1. Burst: the module pushes samples as fast as the connection takes them;
//     samples per second delivered to the callback through the stream
//     filter and the worker, against the same burst counted by a bare user
//     filter on the same link (what the link carries) in the same run.
//  2. Paced: 10,000 samples per second for two seconds; every one must reach
//     the callback (exit status 1 otherwise).
//  3. Input thread cost: the stream filter's time per sample (cache update)
//     against queueing the same packet into an inbound queue and taking it
//     out again, which is what the input thread does with other packets.
//
//   stream_samples [burst samples, default 100000]
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/link/aLink.h"
#include "common/link/aPacketFifo.h"
#include "device_api/Link.h"
#include "device_api/LinkStreams.h"
#include "device_api/StreamKey.h"
#include "sim/Simulator.h"
#include "sim/StreamEntity.h"

using namespace Veltrane::Corvantis;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kAddress = 4;
constexpr uint8_t kSystem = 3, kOption = 22;

std::atomic<uint64_t> sDelivered{0};

uint8_t sCount(const aPacket*, void*)
{
    sDelivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

double sSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits until counter reaches target or stops moving for 500 ms; returns
// the seconds from start to the last change seen.
double sSettle(const std::function<uint64_t()>& counter, uint64_t target, Clock::time_point start)
{
    uint64_t last = counter();
    auto moved = Clock::now();
    while (last < target && sSince(moved) < 0.5) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (counter() != last) {
            last = counter();
            moved = Clock::now();
        }
    }
    return std::chrono::duration<double>(moved - start).count();
}

struct Connected {
    modsim::Simulator sim;
    Link link{"bench"};
    explicit Connected(const modsim::SimOptions& o) : sim(o)
    {
        sim.log().setMemory(false);
        sim.start();
        aWeaveConfig config;
        config.enabled = false;
        link.setConfig(config);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = o.module.serial;
        spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
        spec.t.ip.ipPort = sim.port();
        link.setLinkSpecifier(spec);
    }
};

// Baseline: the module streams, and the link's user filter is a bare
// counter that consumes every packet: what the link itself carries.
uint8_t sCountFilter(const aPacket*, const void* reference)
{
    static_cast<std::atomic<uint64_t>*>(const_cast<void*>(reference))->fetch_add(1, std::memory_order_relaxed);
    return 1;
}

double sPlainRun(Connected& c, size_t count, uint64_t* received)
{
    uei enable{};
    enable.module = kAddress;
    enable.command = 93;
    enable.option = 0x81;
    enable.specifier = 0x20;
    enable.type = aUEI_INT;
    enable.intVal = static_cast<uint32_t>(createStreamKey(kAddress, kSystem, kOption, 0, 0));
    c.link.sendUEI(enable);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<uint64_t> taken{0};
    aLink_InstallUserPacketFilter(c.link.getLinkId(), sCountFilter, &taken);
    const auto start = Clock::now();
    c.sim.pushSamples(kSystem, kOption, 0, count);
    const double seconds = sSettle([&] { return taken.load(); }, count, start);
    aLink_InstallUserPacketFilter(c.link.getLinkId(), nullptr, nullptr);
    *received = taken;
    enable.option = 0x82;
    c.link.sendUEI(enable);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (aPacket* p = aLink_GetPacket(c.link.getLinkId()))
        aPacket_Destroy(&p);
    return seconds;
}

double sStreamRun(Connected& c, size_t count, uint64_t* received)
{
    sDelivered = 0;
    const auto start = Clock::now();
    c.sim.pushSamples(kSystem, kOption, 0, count);
    const double seconds = sSettle([] { return sDelivered.load(); }, count, start);
    *received = sDelivered;
    return seconds;
}

// Paced pushes: a batch every millisecond.
uint64_t sPacedRun(Connected& c, unsigned perSecond, double seconds)
{
    sDelivered = 0;
    const size_t total = static_cast<size_t>(perSecond * seconds);
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < total) {
        const size_t due = std::min(total, static_cast<size_t>(sSince(start) * perSecond));
        if (due > sent)
            sent += c.sim.pushSamples(kSystem, kOption, 0, due - sent, static_cast<uint32_t>(sent));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sSettle([] { return sDelivered.load(); }, total, Clock::now());
    return total - sDelivered.load();
}

void sInputThreadCost()
{
    constexpr int kRounds = 200000;
    const modsim::Packet s = modsim::streamSample(kAddress, kSystem, kOption, 0, modsim::ValueKind::Int, 7, {}, 1);
    aPacket* packet = aPacket_CreateWithData(s.address, s.size, s.data.data());

    // Baseline: what the input thread does with any other packet.
    uint64_t fifo = aPacketFifo_Create();
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        aPacketFifo_Put(fifo, packet);
        aPacket* p = aPacketFifo_Get(fifo);
        aPacket_Destroy(&p);
    }
    const double queueNs = sSince(start) * 1e9 / kRounds;
    aPacketFifo_Destroy(&fifo);

    // The filter updating the cached value of an exact entry (no callback).
    LinkStreams streams;
    streams.setEntry(createStreamKey(kAddress, kSystem, kOption, 0, 255), nullptr, nullptr);
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        streams.filter(packet);
    const double filterNs = sSince(start) * 1e9 / kRounds;
    aPacket_Destroy(&packet);
    std::printf("input thread per sample: stream filter (cache update) %.0f ns, baseline inbound queue put+get "
                "%.0f ns, ratio %.2f\n",
                filterNs, queueNs, filterNs / queueNs);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t burst = argc > 1 ? static_cast<size_t>(std::max(1000, std::atoi(argv[1]))) : 100000;
    modsim::SimOptions options;
    options.module.address = kAddress;
    Connected c(options);
    if (c.link.connect() != aErrNone) {
        std::fprintf(stderr, "stream_samples: cannot connect to the simulated module\n");
        return 1;
    }

    uint64_t plain = 0;
    const double plainSeconds = sPlainRun(c, burst, &plain);
    if (c.link.registerStreamCallback(kAddress, kSystem, kOption, 0, true, sCount, nullptr) != aErrNone) {
        std::fprintf(stderr, "stream_samples: the module refuses the stream\n");
        return 1;
    }
    uint64_t streamed = 0;
    const double streamSeconds = sStreamRun(c, burst, &streamed);
    const double plainRate = plain / plainSeconds, streamRate = streamed / streamSeconds;
    std::printf("burst of %zu: stream filter + worker %.0f samples/s (%llu delivered, %llu lost); link floor "
                "(bare filter) %.0f samples/s (%llu counted); ratio %.2f\n",
                burst, streamRate, static_cast<unsigned long long>(streamed),
                static_cast<unsigned long long>(burst - streamed), plainRate, static_cast<unsigned long long>(plain),
                streamRate / plainRate);

    const uint64_t lost = sPacedRun(c, 10000, 2.0);
    std::printf("paced 10000 samples/s for 2 s: %llu lost (%s)\n", static_cast<unsigned long long>(lost),
                lost == 0 ? "goal met" : "GOAL MISSED");
    for (unsigned rate : {20000u, 50000u, 100000u})
        std::printf("paced %u samples/s for 1 s: %llu lost\n", rate,
                    static_cast<unsigned long long>(sPacedRun(c, rate, 1.0)));
    sInputThreadCost();
    c.link.registerStreamCallback(kAddress, kSystem, kOption, 0, false, nullptr, nullptr);
    return lost == 0 ? 0 : 1;
}
