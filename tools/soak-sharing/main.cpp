// soak-sharing: a soak of the sharing server with many client processes.
//
// One process serves a simulated module: the simulator on loopback, a direct
// link to it and a local-only sharing server in front, with a stream sample
// from the module every 50 ms. N client processes (default 8) speak packet
// frames to the server's frontend for T seconds (default 60), each choosing
// at random among:
//   - gets: echo requests tagged with the client and a sequence number;
//   - byte transfers into the connection's own block on the module, some
//     abandoned part-way, some started over from the first part, each
//     completed one read back by length and checksum;
//   - stream enables (the client then takes stream batches as well);
//   - floods of requests to an address nobody answers;
//   - vanishing in the middle of a transfer and coming back on a new
//     connection.
// Even-numbered clients are well-behaved (they never flood or vanish): each
// of their requests must be answered within (N + 1) reply waits, the most a
// request can wait when every client is served in turn. At the end the
// serving process gets SIGTERM and must be gone within 1 s, and its resident
// memory must not have grown by more than 64 MiB since the clients started.
//
// Passes when every frame a client got answered a request of its own (or was
// a stream batch after it enabled streaming), every completed transfer read
// back whole, no well-behaved request overran its bound, and the server
// ended in time within its memory bound.
//
//   soak-sharing [--clients N] [--seconds T] [--seed S]
//
// Runs inside the private namespaces of tools/netns-run (exit 77
// elsewhere). Prints the seed first; client i draws its choices from the
// seed and i, so --seed S replays the same choices (their timing differs).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/link/aLink.h"
#include "common/sharing/aServer_ZeroMQ.h"
#include "sim/CommandHandler.h"
#include "sim/Simulator.h"
#include "tests/discovery/NetNamespace.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kAddress = 4;          // the served module
constexpr uint8_t kNobody = 0x22;        // an address nobody answers
constexpr uint8_t kEcho = 23;            // the module's echo command
constexpr uint8_t kBlockWrite = 60;      // a byte transfer into block `index`
constexpr uint8_t kBlockRead = 61;       // length and CRC-32 of block `index`
// A get of option 2: a reply with neither the get nor the set bit in its
// option byte, and the stream bit in its index, would be a stream sample.
constexpr uint8_t kReadOption = 0x42;
constexpr uint8_t kStreamEnable = 0x5D;  // enables streaming (first byte 0x5D, then 0x81)
constexpr uint8_t kSample = 62;          // the command of the module's stream samples
constexpr long kMemoryGrowthLimit = 64L << 20;
constexpr int kStopLimitMs = 1000;

// --- The serving process ------------------------------------------------------

// Keeps one block per index, written by byte transfers (sequence 0 starts a
// block over unless it follows 127, the part without the continue flag ends
// it) and read back as
// its length and CRC-32. A part out of sequence spoils the block, so that a
// mixed transfer can never read back whole.
class BlockStore : public modsim::CommandHandler {
public:
    uint8_t command() const override { return kBlockWrite; }
    void handle(const modsim::Packet& in, modsim::ModuleModel&, std::vector<modsim::Packet>& out) override
    {
        if (in.size < 4)
            return;
        const uint8_t index = in.data[2], trailer = in.data[in.size - 1];
        const uint8_t sequence = trailer & 0x7F;
        Building& b = building_[index];
        if (sequence == 0 && b.next != 0) {
            b = Building{}; // started over (0 after 127 is the count wrapping)
        } else if (sequence != b.next) {
            b.spoiled = true;
        }
        b.next = static_cast<uint8_t>((sequence + 1) & 0x7F);
        b.bytes.insert(b.bytes.end(), in.data.begin() + 3, in.data.begin() + in.size - 1);
        if (trailer & 0x80)
            return;
        const Bytes& block = blocks_[index] = b.spoiled ? Bytes{0xBA, 0xD0} : b.bytes;
        b = Building{};
        // The acknowledgement names the block by its checksum, so that a
        // late one of an earlier transfer is never taken for this one's.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, block.data(), static_cast<uInt>(block.size())));
        out.push_back(modsim::Packet::make(
            kAddress, {kBlockWrite, in.data[1], index, 0, static_cast<uint8_t>(crc >> 24),
                       static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}));
    }
    void read(const modsim::Packet& in, std::vector<modsim::Packet>& out)
    {
        const uint8_t index = in.size >= 3 ? in.data[2] : 0;
        const Bytes& block = blocks_[index];
        const uint32_t crc = static_cast<uint32_t>(crc32(0, block.data(), static_cast<uInt>(block.size())));
        const auto length = static_cast<uint16_t>(block.size());
        out.push_back(modsim::Packet::make(
            kAddress, {kBlockRead, kReadOption, index, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                       static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc), static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length)}));
    }

private:
    struct Building {
        Bytes bytes;
        uint8_t next = 0;
        bool spoiled = false;
    };
    std::map<uint8_t, Building> building_;
    std::map<uint8_t, Bytes> blocks_;
};

class BlockRead : public modsim::CommandHandler {
public:
    explicit BlockRead(BlockStore& store) : store_(store) {}
    uint8_t command() const override { return kBlockRead; }
    void handle(const modsim::Packet& in, modsim::ModuleModel&, std::vector<modsim::Packet>& out) override
    {
        store_.read(in, out);
    }

private:
    BlockStore& store_;
};

class StreamEnable : public modsim::CommandHandler {
public:
    uint8_t command() const override { return kStreamEnable; }
    void handle(const modsim::Packet&, modsim::ModuleModel&, std::vector<modsim::Packet>& out) override
    {
        out.push_back(modsim::Packet::make(kAddress, {kStreamEnable, 0, 0}));
    }
};

std::atomic<bool> sStop{false};
void sOnTerm(int) { sStop = true; }

// Serves until SIGTERM; writes the frontend's port to `report` first.
int sServe(int report)
{
    signal(SIGTERM, sOnTerm);
    modsim::SimOptions o;
    o.module.serial = 0x50AC50AC;
    o.module.address = kAddress;
    o.module.model = 17;
    modsim::Simulator sim(o);
    sim.log().setMemory(false);
    sim.withModel([](modsim::ModuleModel& model) {
        auto store = std::make_unique<BlockStore>();
        auto read = std::make_unique<BlockRead>(*store);
        model.addHandler(std::move(store));
        model.addHandler(std::move(read));
        model.addHandler(std::make_unique<StreamEnable>());
    });
    sim.start();
    uint32_t device = aLink_CreateTCPIP(o.module.serial, htonl(INADDR_LOOPBACK), sim.port());
    uint16_t port = 0;
    uint32_t served = htonl(INADDR_LOOPBACK);
    uint32_t client = device ? aLink_CreateServer(device, &port, &served, true) : 0;
    if (write(report, &port, sizeof port) != sizeof port || !client)
        return 1;
    close(report);
    for (uint8_t k = 0; !sStop; ++k) {
        sim.sendPacket(modsim::Packet::make(kAddress, {kSample, 1, 0x40, 0, 0, 0, k}));
        sim.sendHeartbeat(0); // sends the batch
        std::this_thread::sleep_for(milliseconds(50));
    }
    aLink_Destroy(&client); // takes the device link and its server with it
    sim.stop();
    return 0;
}

long sResidentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
    return -1;
}

// --- A client process -----------------------------------------------------------

struct Stats {
    unsigned gets = 0, transfers = 0, abandoned = 0, restarted = 0, enables = 0, floods = 0, vanished = 0;
    long longestWaitMs = 0;
};

class Client {
public:
    Client(int id, uint16_t port, uint64_t seed, int clients)
        : id_(id), clients_(clients), port_(port), random_(seed * 1000003u + static_cast<uint64_t>(id)),
          wellBehaved_(id % 2 == 0),
          boundMs_((clients + 1) * aSERVER_REPLY_WAIT_MS)
    {
        connect();
    }
    ~Client() { zsock_destroy(&socket_); }

    // False after a failure, reported on standard error.
    bool run(Clock::time_point end)
    {
        while (ok_ && Clock::now() < end) {
            const unsigned action = pick(100);
            if (action < 45)
                get();
            else if (action < 75)
                transfer();
            else if (action < 80)
                enable();
            else if (action < 90 && !wellBehaved_)
                flood();
            else if (!wellBehaved_)
                vanish();
            else
                get();
        }
        return ok_;
    }
    const Stats& stats() const { return stats_; }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

    void connect()
    {
        zsock_destroy(&socket_);
        socket_ = zsock_new(ZMQ_DEALER);
        zsock_set_sndtimeo(socket_, 5000);
        zsock_connect(socket_, "tcp://127.0.0.1:%u", static_cast<unsigned>(port_));
        subscribed_ = false;
        late_.clear();
        // Each connection writes a block of its own: requests a vanished
        // connection left queued still reach the module after it has gone.
        block_ = static_cast<uint8_t>(id_ + clients_ * connections_++);
    }

    void send(uint8_t address, const Bytes& data)
    {
        Bytes wire{address, static_cast<uint8_t>(data.size())};
        wire.insert(wire.end(), data.begin(), data.end());
        zframe_t* frame = zframe_new(wire.data(), wire.size());
        if (zframe_send(&frame, socket_, 0) != 0) {
            zframe_destroy(&frame);
            fail("could not send a request");
        }
    }

    void fail(const std::string& what)
    {
        if (ok_)
            std::fprintf(stderr, "soak-sharing: client %d: %s\n", id_, what.c_str());
        ok_ = false;
    }

    static bool isBatch(const Bytes& frame)
    {
        if (frame.empty())
            return false;
        for (size_t at = 0; at < frame.size();) {
            if (frame.size() - at < 3 || frame[at] != kAddress || frame[at + 2] != kSample
                || frame.size() - at < 2u + frame[at + 1])
                return false;
            at += 2u + frame[at + 1];
        }
        return true;
    }

    // Waits for the frame `accept` takes, checking every other frame: a
    // stream batch once subscribed, or a late answer to one of this
    // connection's requests given up on. False when the wait ran out.
    template <typename Accept>
    bool await(Accept accept, int limitMs)
    {
        const auto start = Clock::now();
        for (;;) {
            const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
            if (spent >= limitMs)
                return false;
            zsock_set_rcvtimeo(socket_, static_cast<int>(limitMs - spent));
            zframe_t* frame = zframe_recv(socket_);
            if (!frame)
                continue;
            const Bytes got(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
            zframe_destroy(&frame);
            if (accept(got)) {
                stats_.longestWaitMs = std::max<long>(stats_.longestWaitMs,
                    std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
                return true;
            }
            if (subscribed_ && isBatch(got))
                continue;
            if (late_.erase(got))
                continue;
            std::string text;
            for (uint8_t b : got)
                text += " " + std::to_string(b);
            fail("got a frame that answers no request of mine:" + text);
            return false;
        }
    }

    // Sends a request and waits for exactly `reply`.
    bool ask(uint8_t address, const Bytes& data, const Bytes& reply, const char* what)
    {
        send(address, data);
        return expect(reply, what);
    }

    // Waits for exactly `reply` to a request already sent; false when it did
    // not come in time. A misbehaving client's request may wait behind its
    // own flood, or be dropped for it (a client has at most
    // aSERVER_MAX_CLIENT_REQUESTS waiting): that is no failure, and its
    // answer may still come later.
    bool expect(const Bytes& reply, const char* what)
    {
        if (await([&](const Bytes& got) { return got == reply; }, boundMs_))
            return true;
        if (wellBehaved_)
            fail(std::string(what) + " not answered within " + std::to_string(boundMs_) + " ms");
        else
            late_.insert(reply);
        return false;
    }

    void get()
    {
        ++stats_.gets;
        const uint16_t seq = sequence_++;
        const Bytes data{kEcho, static_cast<uint8_t>(id_), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        Bytes reply{kAddress, static_cast<uint8_t>(data.size())};
        reply.insert(reply.end(), data.begin(), data.end());
        ask(kAddress, data, reply, "a get");
    }

    Bytes part(const Bytes& block, size_t at, uint8_t sequence, bool last)
    {
        Bytes data{kBlockWrite, 0x82, block_};
        data.insert(data.end(), block.begin() + static_cast<long>(at),
                    block.begin() + static_cast<long>(std::min(block.size(), at + 24)));
        data.push_back(static_cast<uint8_t>((last ? 0 : 0x80) | (sequence & 0x7F)));
        return data;
    }

    // How many parts a transfer given up on sends: fewer than all, and never
    // a multiple of 128, after which a new first part (sequence 0) would
    // read as the count wrapping and continue the transfer, to the server
    // and to the module alike.
    size_t brokenOff(size_t parts)
    {
        size_t sent = 1 + pick(static_cast<unsigned>(parts - 1));
        if (sent % 128 == 0)
            --sent;
        return sent;
    }

    // Sends the block's parts; stops after `upTo` parts when that is fewer.
    void sendBlock(const Bytes& block, size_t upTo)
    {
        const size_t parts = block.size() / 24 + 1; // the last part holds the rest (maybe nothing)
        for (size_t i = 0; i < parts && i < upTo && ok_; ++i)
            send(kAddress, part(block, i * 24, static_cast<uint8_t>(i), i + 1 == parts));
    }

    void transfer()
    {
        ++stats_.transfers;
        Bytes block(24 * (1 + pick(300)) + pick(24));
        for (uint8_t& b : block)
            b = static_cast<uint8_t>(random_());
        const size_t parts = block.size() / 24 + 1;
        const unsigned kind = pick(10);
        if (kind == 0) { // abandoned
            ++stats_.abandoned;
            sendBlock(block, brokenOff(parts));
            return;
        }
        if (kind == 1 && !wellBehaved_) { // vanishes part-way
            ++stats_.vanished;
            sendBlock(block, brokenOff(parts));
            connect();
            return;
        }
        if (kind == 2) { // gives up part-way and starts over
            ++stats_.restarted;
            Bytes first(block.size(), 0xEE);
            sendBlock(first, brokenOff(parts));
        }
        sendBlock(block, parts);
        // Only a transfer the module acknowledged is read back.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, block.data(), static_cast<uInt>(block.size())));
        if (!expect({kAddress, 8, kBlockWrite, 0x82, block_, 0, static_cast<uint8_t>(crc >> 24),
                     static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)},
                    "a transfer"))
            return;
        const auto length = static_cast<uint16_t>(block.size());
        const Bytes readBack{kAddress, 9, kBlockRead, kReadOption, block_,
                             static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                             static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        send(kAddress, {kBlockRead, kReadOption, block_});
        const bool answered = await(
            [&](const Bytes& got) {
                if (got.size() == readBack.size() && std::equal(got.begin(), got.begin() + 5, readBack.begin())) {
                    if (got != readBack)
                        fail("a completed transfer of " + std::to_string(block.size()) + " bytes" +
                             (kind == 2 ? " (started over)" : "") + " read back as " +
                             std::to_string(got[9] << 8 | got[10]) + " bytes with another checksum");
                    return true;
                }
                return false;
            },
            boundMs_);
        if (!answered && wellBehaved_)
            fail("a read-back not answered in time");
    }

    void enable()
    {
        ++stats_.enables;
        subscribed_ = true;
        ask(kAddress, {kStreamEnable, 0x81, 0x20, 0, 0, 0, 1}, {kAddress, 3, kStreamEnable, 0, 0}, "a stream enable");
    }

    void flood()
    {
        ++stats_.floods;
        const unsigned count = 5 + pick(25);
        for (unsigned i = 0; i < count; ++i)
            send(kNobody, {kEcho, static_cast<uint8_t>(id_), 0xFF, static_cast<uint8_t>(i)});
    }

    void vanish()
    {
        ++stats_.vanished;
        connect();
    }

    int id_;
    int clients_;
    int connections_ = 0;
    uint8_t block_ = 0; // the module's block this connection writes
    uint16_t port_;
    std::mt19937_64 random_;
    bool wellBehaved_;
    int boundMs_;
    zsock_t* socket_ = nullptr;
    bool subscribed_ = false;
    bool ok_ = true;
    uint16_t sequence_ = 0;
    std::multiset<Bytes> late_;
    Stats stats_;
};

int sClient(int id, uint16_t port, uint64_t seed, int clients, int seconds)
{
    int status = 0;
    {
        Client c(id, port, seed, clients);
        const bool ok = c.run(Clock::now() + std::chrono::seconds(seconds));
        const Stats& s = c.stats();
        std::printf("client %d (%s): %u gets, %u transfers (%u abandoned, %u started over), %u stream enables, "
                    "%u floods, %u vanished; longest wait %ld ms%s\n",
                    id, id % 2 == 0 ? "well-behaved" : "misbehaving", s.gets, s.transfers, s.abandoned, s.restarted,
                    s.enables, s.floods, s.vanished, s.longestWaitMs, ok ? "" : "; FAILED");
        std::fflush(stdout);
        status = ok ? 0 : 1;
    }
    zsys_shutdown();
    return status;
}

int sUsage()
{
    std::fprintf(stderr, "usage: soak-sharing [--clients N] [--seconds T] [--seed S]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int clients = 8, seconds = 60;
    uint64_t seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return sUsage();
        const char* value = argv[++i];
        if (arg == "--clients")
            clients = std::atoi(value);
        else if (arg == "--seconds")
            seconds = std::atoi(value);
        else if (arg == "--seed")
            seed = std::strtoull(value, nullptr, 10);
        else
            return sUsage();
    }
    if (clients < 1 || clients > 64 || seconds < 1)
        return sUsage();
    if (!netnstest::insidePrivateNamespace()) {
        std::fprintf(stderr, "soak-sharing: run it inside tools/netns-run; skipped\n");
        return 77;
    }
    std::printf("soak-sharing: seed %llu, %d clients, %d s\n", static_cast<unsigned long long>(seed), clients,
                seconds);
    std::fflush(stdout);

    // No messaging context exists in this process before it forks: each
    // child makes its own.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return 1;
    const pid_t server = fork();
    if (server == 0) {
        close(pipeFds[0]);
        _exit(sServe(pipeFds[1]));
    }
    close(pipeFds[1]);
    uint16_t port = 0;
    const bool started = read(pipeFds[0], &port, sizeof port) == sizeof port && port != 0;
    close(pipeFds[0]);
    if (!started) {
        std::fprintf(stderr, "soak-sharing: the serving process did not start\n");
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return 1;
    }

    std::vector<pid_t> children;
    for (int id = 0; id < clients; ++id) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(sClient(id, port, seed, clients, seconds));
        children.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, 3)));
    const long memoryAtStart = sResidentBytes(server);

    bool ok = true;
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const long memoryAtEnd = sResidentBytes(server);
    if (memoryAtStart > 0 && memoryAtEnd > 0 && memoryAtEnd - memoryAtStart > kMemoryGrowthLimit) {
        std::fprintf(stderr, "soak-sharing: the server grew from %ld to %ld bytes\n", memoryAtStart, memoryAtEnd);
        ok = false;
    }

    const auto stopping = Clock::now();
    kill(server, SIGTERM);
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() - stopping < milliseconds(5 * kStopLimitMs)) {
        ended = waitpid(server, &status, WNOHANG) == server;
        if (!ended)
            std::this_thread::sleep_for(milliseconds(10));
    }
    const auto stopMs = std::chrono::duration_cast<milliseconds>(Clock::now() - stopping).count();
    if (!ended) {
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
    }
    if (!ended || stopMs > kStopLimitMs || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "soak-sharing: the server %s after SIGTERM (%lld ms)\n",
                     ended ? "ended badly or late" : "did not end", static_cast<long long>(stopMs));
        ok = false;
    }
    std::printf("server: resident memory %ld -> %ld KiB, ended %lld ms after SIGTERM\n", memoryAtStart / 1024,
                memoryAtEnd / 1024, static_cast<long long>(stopMs));
    std::printf("soak-sharing: %s (seed %llu)\n", ok ? "passed" : "FAILED", static_cast<unsigned long long>(seed));
    return ok ? 0 : 1;
}
