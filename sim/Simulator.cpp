// The simulator's transports and its event loop.
#include "sim/Simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace modsim {
namespace {

using Clock = std::chrono::steady_clock;
// Budget for one whole writeLocked call: once it runs out, the unsent rest is dropped and logged
// as "tx-dropped".
constexpr int kWriteWaitMs = 500; // longest wait for a peer that does not read
// Caps every poll timeout, so stop_, a close request and changed intervals are rechecked at least
// once a second even if no wake byte arrives.
constexpr int kPollCapMs = 1000;  // every wait is bounded

// Reads errno when called, so it must be built before any other call that could change errno;
// openListener builds it before close(fd) for that reason.
std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + ": " + strerror(errno));
}

} // namespace

// model_ and session_ read options_ and log_, so this relies on those two members being declared
// before them, since members initialise in declaration order. Only PtyCobs gets the COBS framer;
// Tcp and PtyRaw both use the raw one.
Simulator::Simulator(SimOptions options, const std::vector<SimOptions>& behind)
    : options_(std::move(options)), model_(makeStandardModule(options_.module, log_)),
      session_(*model_,
               options_.transport == TransportKind::PtyCobs ? makeCobsFramer() : makeRawFramer(),
               log_) {
    // The intervals are copied into atomics so the setters can change them from other threads
    // while serve runs.
    heartbeatMs_ = options_.module.heartbeatMs;
    streamMs_ = options_.module.streamMs;
    // Modules behind this one require it to be a router; this is checked before any of them is
    // attached.
    if (!behind.empty() && !options_.module.router)
        throw std::invalid_argument("modules behind a module that is no router");
    // Each module behind shares this simulator's log; withModule and dumpFlash later reach it
    // through model_->behind().
    for (const SimOptions& b : behind)
        model_->attach(makeStandardModule(b.module, log_));
}

// Joins the loop thread, dumps flash, closes every descriptor and removes the pty link if it still
// points here.
Simulator::~Simulator() {
    stop();
}

// For TCP this reports port_, which after start holds the port actually bound even when the option
// was 0. For a pty it shows the link if one was asked for, else the device path.
std::string Simulator::announcement() const {
    if (options_.transport == TransportKind::Tcp)
        return "listening " + ipText(options_.listen) + ":" + std::to_string(port_);
    return "pty " + (options_.ptyLink.empty() ? ptyPath_ : options_.ptyLink);
}

// The master side is what serve reads and writes. It is opened non-blocking so the read loops end
// at EAGAIN.
void Simulator::openPty() {
    ptyMaster_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ptyMaster_ < 0) throw sysError("posix_openpt");
    if (grantpt(ptyMaster_) != 0 || unlockpt(ptyMaster_) != 0) throw sysError("grantpt/unlockpt");
    char name[128];
    if (ptsname_r(ptyMaster_, name, sizeof name) != 0) throw sysError("ptsname");
    ptyPath_ = name;
    // Hold the terminal side open and raw: no echo of what the module sends, no
    // newline translation, and the line stays up while the host reopens it.
    ptySlave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptySlave_ < 0) throw sysError("open " + ptyPath_);
    termios t{};
    if (tcgetattr(ptySlave_, &t) != 0) throw sysError("tcgetattr");
    cfmakeraw(&t);
    if (tcsetattr(ptySlave_, TCSANOW, &t) != 0) throw sysError("tcsetattr");
    if (!options_.ptyLink.empty()) {
        // Replace a stale link from an earlier run, but never anything else.
        struct stat st {};
        // lstat does not follow the link, so a regular file or directory at that path makes this
        // throw instead of being removed.
        if (lstat(options_.ptyLink.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                throw std::runtime_error("pty-link " + options_.ptyLink +
                                         " exists and is not a symbolic link");
            // The unlink result is not checked; if it fails, symlink fails next and throws.
            unlink(options_.ptyLink.c_str());
        }
        if (symlink(name, options_.ptyLink.c_str()) != 0)
            throw sysError("symlink " + options_.ptyLink);
        // Tells stop that it owns the link and may remove it.
        linkMade_ = true;
    }
}

// Order matters: log, wake pipe, transport, optional discovery, and only then the loop thread. A
// failure anywhere before the thread is launched is cleaned up by the catch below.
void Simulator::start() {
    if (running_ || thread_.joinable()) throw std::runtime_error("simulator already started");
    log_.setTimes(options_.logTimes);
    if (!options_.logPath.empty()) log_.openFile(options_.logPath);
    int p[2];
    // The wake pipe is non-blocking so drain loops stop at EAGAIN and wake() never blocks when the
    // pipe is full.
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) throw sysError("pipe");
    wakeRead_ = p[0];
    wakeWrite_ = p[1];
    try {
        if (options_.transport == TransportKind::Tcp) {
            // openListener replaces 0 with the port the kernel picked, so the discovery identity
            // below carries the real port.
            port_ = options_.port;
            openListener();
            if (options_.discovery) {
                DiscoveryResponder::Identity id;
                id.address = model_->address();
                id.port = port_;
                id.serial = options_.module.serial;
                id.model = options_.module.model;
                id.replySize = options_.discoveryReplySize;
                id.repeat = options_.discoveryRepeat;
                discovery_ = std::make_unique<DiscoveryResponder>(options_.listen, id, log_);
                discovery_->start();
            }
        } else {
            // Discovery replies announce a TCP port, so any pty transport rejects it.
            if (options_.discovery) throw std::runtime_error("discovery needs the tcp transport");
            openPty();
        }
    } catch (...) {
        discovery_.reset();
        stop_ = true;
        stop();
        stop_ = false;
        throw;
    }
    // For example "pty <path> cobs" for a COBS pseudo-terminal; TCP lines get no suffix.
    log_.add(announcement() + (options_.transport == TransportKind::PtyCobs  ? " cobs"
                               : options_.transport == TransportKind::PtyRaw ? " raw"
                                                                             : ""));
    // Set before the thread exists; run clears it when its loop ends.
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

// Backlog of 4. SO_REUSEADDR lets a restart rebind the same port while old connections linger in
// TIME_WAIT.
void Simulator::openListener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw sysError("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(options_.listen);
    const std::string where = ipText(options_.listen) + ":" + std::to_string(port_);
    // The error is captured before close(fd) so the message carries bind's errno, not close's.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        auto e = sysError("bind " + where);
        close(fd);
        throw e;
    }
    if (listen(fd, 4) != 0) {
        auto e = sysError("listen " + where);
        close(fd);
        throw e;
    }
    if (port_ == 0) { // the first bind picks the port; a restart reuses it
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    listenFd_ = fd;
}

// Runs on the loop thread after serve returned. A "drop" is neither counted as a restart nor
// closes the listener.
void Simulator::restartPause(const Restart& r) {
    if (r.reason == "drop") return; // the link comes back at once
    ++restarts_;
    if (options_.transport == TransportKind::Tcp && listenFd_ >= 0) {
        close(listenFd_); // connection attempts are refused while the module restarts
        listenFd_ = -1;
    }
    // With gone_ set, run waits until stopped and the module never answers again.
    if (!r.comesBack) {
        gone_ = true;
        log_.add("gone");
        return;
    }
    // The delay is waited in slices of at most kPollCapMs, and the wake pipe cuts it short for
    // stop. For example, delayMs 2500 gives polls of 1000, 1000 and 500 ms if nothing wakes it.
    const auto until = Clock::now() + std::chrono::milliseconds(r.delayMs);
    while (!stop_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd f{wakeRead_, POLLIN, 0};
        poll(&f, 1, static_cast<int>(std::min<long long>(left, kPollCapMs)));
        // Draining the wake pipe keeps the next poll from returning at once.
        char w[64];
        while (read(wakeRead_, w, sizeof w) > 0) {
        }
        if (options_.transport != TransportKind::Tcp) {
            // A serial line stays up; what arrives while restarting is lost.
            uint8_t junk[256];
            // Emptying the master discards input sent during the restart, so it is never processed
            // afterwards.
            while (read(ptyMaster_, junk, sizeof junk) > 0) {
            }
        }
    }
    if (stop_) return;
    if (options_.transport == TransportKind::Tcp) {
        // The port was ours a moment ago; retry briefly should it be in use.
        for (int attempt = 0; attempt < 20 && !stop_ && listenFd_ < 0; ++attempt) {
            try {
                openListener();
            } catch (const std::exception& e) {
                log_.add(std::string("relisten-failed ") + e.what());
                poll(nullptr, 0, 50);
            }
        }
        if (listenFd_ < 0) {
            gone_ = true;
            log_.add("gone");
            return;
        }
    }
    log_.add("restarted " + r.reason);
}

// Only modules with a flashDump path and at least one flash write are dumped, the front one first.
// A failure is logged, not thrown, so the remaining modules are still dumped and stop still
// completes.
void Simulator::dumpFlash() {
    std::lock_guard<std::mutex> g(m_);
    auto dumpOne = [this](ModuleModel& m) {
        const std::string& path = m.config().upgrade.flashDump;
        if (path.empty() || m.flash().writeCount() == 0) return;
        try {
            m.flash().dump(path);
        } catch (const std::exception& e) {
            log_.add(std::string("flash-dump-failed ") + e.what());
        }
    };
    dumpOne(*model_);
    for (auto& b : model_->behind())
        dumpOne(*b);
}

// Does nothing before start or after stop, since the descriptor is then -1. A failed write is
// ignored: if the pipe is full, bytes already waiting will still wake the loop.
void Simulator::wake() {
    if (wakeWrite_ >= 0) {
        char c = 1;
        [[maybe_unused]] auto r = write(wakeWrite_, &c, 1);
    }
}

// The flag and wake come first so serve and run leave their polls promptly. Flash is dumped only
// after the join, so the loop thread is not touching flash during the dump, and only if a thread
// was ever started.
void Simulator::stop() {
    stop_ = true;
    wake();
    if (discovery_) discovery_->stop();
    const bool wasStarted = thread_.joinable();
    if (thread_.joinable()) thread_.join();
    if (wasStarted) dumpFlash();
    running_ = false;
    // Closing happens after the join, so the loop thread never uses a closed or reused descriptor.
    for (int* fd : {&listenFd_, &ptyMaster_, &ptySlave_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (linkMade_) {
        // Remove the link only while it still points at this simulator's terminal.
        char target[256];
        // readlink does not NUL-terminate, so n is used as the length. A link now pointing
        // elsewhere, for example made by another run, is left in place.
        ssize_t n = readlink(options_.ptyLink.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == ptyPath_) unlink(options_.ptyLink.c_str());
        linkMade_ = false;
    }
}

// On a pty, serve runs directly on the master. When it returns without a pending restart, the loop
// ends, so a close fault ends the module's life on that line.
void Simulator::run() {
    if (options_.transport != TransportKind::Tcp) {
        for (;;) {
            serve(ptyMaster_, false);
            std::optional<Restart> r;
            {
                std::lock_guard<std::mutex> g(m_);
                r = pendingRestart_;
                pendingRestart_.reset();
            }
            if (!r || stop_) break;
            restartPause(*r);
            if (gone_ || stop_) break;
        }
        if (!stop_) {
            // The line was hung up by a fault: the module is gone.
            std::lock_guard<std::mutex> g(m_);
            // Closing both sides under m_ hangs up the host's end. stop later finds -1 and skips
            // them.
            close(ptyMaster_);
            close(ptySlave_);
            ptyMaster_ = ptySlave_ = -1;
        }
        running_ = false;
        return;
    }
    // TCP serves one connection at a time: accept, serve until it ends, close, then pause for any
    // restart before accepting again.
    while (!stop_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        int r = poll(fds, 2, kPollCapMs);
        // EINTR just loops again; any other poll error ends the loop.
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents) {
            char buf[64];
            while (read(wakeRead_, buf, sizeof buf) > 0) {
            }
        }
        if (stop_) break;
        if (!(fds[0].revents & POLLIN)) continue;
        // The accepted socket is non-blocking so serve's reads and writeLocked's EAGAIN path
        // behave as on the pty.
        int c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        // TCP_NODELAY sends small replies and heartbeats at once instead of coalescing them.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(c, true);
        std::optional<Restart> restart;
        {
            std::lock_guard<std::mutex> g(m_);
            restart = pendingRestart_;
            pendingRestart_.reset();
        }
        if (restart && restart->reason != "drop" && listenFd_ >= 0) {
            // Away before the host sees the connection end, so that its first
            // reconnect attempt is refused as with a real module.
            close(listenFd_);
            listenFd_ = -1;
        }
        close(c);
        if (restart) restartPause(*restart);
        // Blocks here, waking at least once a second, until stop sets stop_.
        while (gone_ && !stop_) { // the module never comes back: wait to be stopped
            pollfd f{wakeRead_, POLLIN, 0};
            poll(&f, 1, kPollCapMs);
        }
    }
    running_ = false;
}

// The connection is registered under m_ so send* calls from other threads can write to it. The
// session is restarted with the current fault plan and a connection number that counts from 1 for
// the life of this simulator.
void Simulator::serve(int fd, bool isSocket) {
    unsigned number;
    {
        std::lock_guard<std::mutex> g(m_);
        connFd_ = fd;
        connIsSocket_ = isSocket;
        closeRequested_ = false;
        number = ++connections_;
        session_.begin(options_.faults, number);
    }
    log_.add("conn-open " + std::to_string(number));
    auto nextHb = Clock::now() + std::chrono::milliseconds(heartbeatMs_.load());
    auto nextStream = Clock::now() + std::chrono::milliseconds(streamMs_.load());
    std::string reason = "stopped";
    uint8_t buf[4096];
    while (!stop_) {
        // The poll timeout is the smallest of the cap, the time to the next heartbeat and the time
        // to the next stream tick, clamped at 0. For example, with 250 ms to the heartbeat and 40
        // ms to the stream tick it polls for 40 ms.
        int timeout = kPollCapMs;
        const unsigned hbMs = heartbeatMs_;
        if (hbMs) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextHb - Clock::now())
                            .count();
            timeout =
                static_cast<int>(std::max<long long>(0, std::min<long long>(left, kPollCapMs)));
        }
        if (const unsigned streamMs = streamMs_) {
            // When nextStream lags now by more than one interval, it is reset to now, so missed
            // ticks are not sent as a burst.
            if (Clock::now() > nextStream + std::chrono::milliseconds(streamMs))
                nextStream = Clock::now(); // the interval was shortened: start from now
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextStream - Clock::now())
                            .count();
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, timeout)));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        int r = poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) {
            reason = std::string("poll: ") + strerror(errno);
            break;
        }
        if (fds[1].revents) {
            char w[64];
            while (read(wakeRead_, w, sizeof w) > 0) {
            }
        }
        if (stop_) break;
        {
            std::lock_guard<std::mutex> g(m_);
            // Set by closeConnection from another thread, then noticed here after the wake.
            if (closeRequested_) {
                reason = "closed";
                log_.add("fault close");
                break;
            }
        }
        // POLLHUP and POLLERR also lead to a read so the end or error is seen. On a pty a
        // zero-byte read does not end the connection.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0 && isSocket) {
                reason = "peer-closed";
                break;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                } else if (isSocket) {
                    reason = std::string("peer-error ") + strerror(errno);
                    break;
                } else {
                    // A terminal with nobody on the far side: wait a little.
                    poll(nullptr, 0, 20);
                }
            } else if (n > 0 && !process(buf, static_cast<size_t>(n))) {
                // A false from process with a restart recorded reads as "restart"; otherwise the
                // session asked to close.
                std::lock_guard<std::mutex> g(m_);
                reason = pendingRestart_ ? "restart" : "closed";
                break;
            }
        }
        // The heartbeat is built and written under m_. An empty result writes nothing. The next
        // deadline counts from after the send.
        if (heartbeatMs_ && Clock::now() >= nextHb) {
            {
                std::lock_guard<std::mutex> g(m_);
                auto hb = session_.heartbeat(options_.module.heartbeatCode);
                if (!hb.empty()) writeLocked(hb);
            }
            nextHb = Clock::now() + std::chrono::milliseconds(heartbeatMs_.load());
        }
        // The model fills samples for this tick; each is framed by the session and written in
        // order.
        if (streamMs_ && Clock::now() >= nextStream) {
            std::lock_guard<std::mutex> g(m_);
            std::vector<Packet> samples;
            model_->streamTick(samples);
            for (const Packet& p : samples)
                writeLocked(session_.packet(p));
            nextStream = Clock::now() + std::chrono::milliseconds(streamMs_.load());
        }
    }
    {
        std::lock_guard<std::mutex> g(m_);
        // From here the send* methods return false. The descriptor itself is closed by run on TCP
        // and stays open on a pty.
        connFd_ = -1;
    }
    log_.add("conn-closed " + std::to_string(number) + " " + reason);
}

// Any reply is written before a restart is recorded. Returns false both for a restart and for a
// close the session asked for, which ends serve.
bool Simulator::process(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    auto out = session_.feed(p, n);
    if (!out.bytes.empty()) writeLocked(out.bytes);
    if (out.restart) {
        pendingRestart_ = out.restart;
        return false;
    }
    return !out.close;
}

// The caller must hold m_. MSG_NOSIGNAL makes a vanished TCP peer report EPIPE instead of raising
// SIGPIPE. A zero-byte write counts as EIO. EAGAIN and EINTR wait for POLLOUT within the shared
// deadline.
bool Simulator::writeLocked(const std::vector<uint8_t>& bytes) {
    if (connFd_ < 0) return false;
    size_t done = 0;
    int err = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    while (done < bytes.size()) {
        ssize_t w = connIsSocket_
                        ? send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                        : write(connFd_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        err = w < 0 ? errno : EIO;
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) break;
            pollfd f{connFd_, POLLOUT, 0};
            poll(&f, 1, static_cast<int>(left));
            continue;
        }
        break;
    }
    if (done < bytes.size()) {
        log_.add("tx-dropped " + std::to_string(bytes.size() - done) + " " + strerror(err));
        return false;
    }
    return true;
}

void Simulator::setMuted(bool muted) {
    std::lock_guard<std::mutex> g(m_);
    session_.setMuted(muted);
    log_.add(muted ? "fault mute" : "fault unmute");
}

// Only sets a flag and wakes serve, which ends the connection as "closed". On a pty without a
// pending restart, run then hangs up the line for good.
void Simulator::closeConnection() {
    {
        std::lock_guard<std::mutex> g(m_);
        closeRequested_ = true;
    }
    wake();
}

// Stored so the next serve begins with it, and rearmed on the current session now.
void Simulator::setFaults(const FaultPlan& plan) {
    std::lock_guard<std::mutex> g(m_);
    options_.faults = plan;
    session_.rearm(plan);
}

// Setting 0 turns heartbeats off. The wake makes serve recompute its poll timeout.
void Simulator::setHeartbeatInterval(unsigned ms) {
    heartbeatMs_ = ms;
    wake();
}

// Returns false with no connection; an empty heartbeat from the session counts as success.
bool Simulator::sendHeartbeat(uint8_t code) {
    std::lock_guard<std::mutex> g(m_);
    if (connFd_ < 0) return false;
    auto hb = session_.heartbeat(code);
    return hb.empty() || writeLocked(hb);
}

bool Simulator::sendPacket(const Packet& p) {
    std::lock_guard<std::mutex> g(m_);
    if (connFd_ < 0) return false;
    return writeLocked(session_.packet(p));
}

// These bytes bypass session framing entirely and are logged in full.
bool Simulator::sendRaw(const std::vector<uint8_t>& b) {
    std::lock_guard<std::mutex> g(m_);
    if (connFd_ < 0) return false;
    log_.add("tx-raw " + bytesText(b));
    return writeLocked(b);
}

void Simulator::setStreamInterval(unsigned ms) {
    streamMs_ = ms;
    wake();
}

// The model builds the packet into out; only the first one is framed and sent.
bool Simulator::pushSample(uint8_t command, uint8_t option, uint8_t index, const UeiValue& value,
                           std::optional<uint8_t> subindex) {
    std::lock_guard<std::mutex> g(m_);
    if (connFd_ < 0) return false;
    std::vector<Packet> out;
    if (!model_->pushSample(command, option, index, value, subindex, out)) return false;
    return writeLocked(session_.packet(out.front()));
}

// Sends count samples with values first, first+1, and so on, wrapping at 32 bits, in batches of
// 256 per lock hold and per write. For example, 600 gives 256, 256 and 88. Releasing m_ between
// batches lets serve run. If the model rejects a sample, the packets already built for that batch
// are neither sent nor counted.
size_t Simulator::pushSamples(uint8_t command, uint8_t option, uint8_t index, size_t count,
                              uint32_t first) {
    constexpr size_t kPerWrite = 256;
    size_t sent = 0;
    UeiValue v;
    v.kind = ValueKind::Int;
    while (sent < count) {
        std::lock_guard<std::mutex> g(m_);
        if (connFd_ < 0) break;
        std::vector<Packet> out;
        for (size_t i = 0; i < kPerWrite && sent + out.size() < count; ++i) {
            v.number = first + static_cast<uint32_t>(sent + out.size());
            if (!model_->pushSample(command, option, index, v, std::nullopt, out)) return sent;
        }
        std::vector<uint8_t> bytes;
        for (const Packet& p : out) {
            auto b = session_.packet(p);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        if (!writeLocked(bytes)) break;
        sent += out.size();
    }
    return sent;
}

std::vector<uint8_t> Simulator::heartbeatAnswers() const {
    std::lock_guard<std::mutex> g(m_);
    return model_->heartbeatAnswers();
}

std::optional<bool> Simulator::route() const {
    std::lock_guard<std::mutex> g(m_);
    return model_->route();
}

bool Simulator::connected() const {
    std::lock_guard<std::mutex> g(m_);
    return connFd_ >= 0;
}

void Simulator::withModel(const std::function<void(ModuleModel&)>& fn) {
    std::lock_guard<std::mutex> g(m_);
    fn(*model_);
}

// The front module is checked first, then the first module behind with that address. fn runs while
// m_ is held, so it must not call Simulator methods that lock m_, because std::mutex would
// deadlock.
bool Simulator::withModule(uint8_t address, const std::function<void(ModuleModel&)>& fn) {
    std::lock_guard<std::mutex> g(m_);
    ModuleModel* m = address == model_->address() ? model_.get() : nullptr;
    for (auto& b : model_->behind())
        if (!m && b->address() == address) m = b.get();
    if (!m) return false;
    fn(*m);
    return true;
}

// An address of 0 means the front module. If no module matches, this throws invalid_argument
// naming the address.
std::vector<uint8_t> Simulator::readFlash(uint32_t flashAddress, size_t n, uint8_t address) {
    std::vector<uint8_t> r;
    if (!withModule(address ? address : model_->address(),
                    [&](ModuleModel& m) { r = m.flash().read(flashAddress, n); }))
        throw std::invalid_argument("no module at address " + std::to_string(address));
    return r;
}

} // namespace modsim
