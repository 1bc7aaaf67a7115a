// LpcPtyServer: an LpcBootRom on a pseudo-terminal; see LpcPtyServer.h.
#include "sim/lpc/LpcPtyServer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/line/PtyLine.h"

namespace lpcsim {

namespace {
// Longest the server waits for the client to make room for an answer.
constexpr int kWriteWaitMs = 2000;
} // namespace

// Only the boot ROM and the file name are set up here; descriptors, the pseudo-terminal and the
// thread all come from start().
LpcPtyServer::LpcPtyServer(const LpcConfig& config, std::string flashFile)
    : rom_(config), flashFile_(std::move(flashFile))
{
}

// Each descriptor is left at -1 once closed and the thread is joined only while joinable, so
// destroying a server after an explicit stop() does nothing more.
LpcPtyServer::~LpcPtyServer() { stop(); }

bool LpcPtyServer::start()
{
    // O_NOCTTY keeps the master from becoming this process's controlling terminal; the master is
    // non-blocking, while the slave opened below is not.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // grantpt and unlockpt must both succeed before the slave can be opened; on failure master_
    // stays open until stop() or the destructor closes it.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error_ = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(master_);
    if (!name) {
        error_ = "no slave name for the pseudo-terminal";
        return false;
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        error_ = "cannot open " + slavePath_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw from the start, so nothing the line discipline adds reaches a client.
    termios t{};
    // When tcgetattr fails the slave keeps its default settings and start() carries on.
    if (tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    if (pipe(wake_) != 0) {
        error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    // savedGeneration_ starts at ~0, so unless the ROM already reports that generation the flash
    // file is written here, before any client connects.
    saveFlash();
    thread_ = std::thread([this] { serve(); });
    return true;
}

void LpcPtyServer::stop()
{
    // Only a started server has a joinable thread; stopping_ is set before the byte goes into the
    // wake pipe, so the serving loop finds the flag set once it wakes.
    if (thread_.joinable()) {
        stopping_ = true;
        const char one = 1;
        (void)!::write(wake_[1], &one, 1);
        thread_.join();
    }
    // Runs even when start() failed part-way, closing whichever descriptors were opened.
    for (int* fd : {&master_, &slave_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void LpcPtyServer::withRom(const std::function<void(LpcBootRom&)>& fn)
{
    // fn runs under the same mutex the received handler takes, so it sees the ROM only between
    // whole batches of bytes from the host.
    std::lock_guard<std::mutex> lock(mutex_);
    fn(rom_);
}

std::vector<uint8_t> LpcPtyServer::flash()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The vector is returned by value, so the caller's copy is taken under the lock.
    return rom_.flash();
}

void LpcPtyServer::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    rom_.reset();
}

void LpcPtyServer::saveFlash()
{
    if (flashFile_.empty() || rom_.flashGeneration() == savedGeneration_)
        return;
    const std::string temp = flashFile_ + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "lpcsim: cannot write %s: %s\n", temp.c_str(), std::strerror(errno));
        return;
    }
    const auto& flash = rom_.flash();
    const bool ok = std::fwrite(flash.data(), 1, flash.size(), f) == flash.size();
    // fclose is checked as well, since buffered data can fail only on close; on any failure the
    // temporary file is removed and savedGeneration_ stays as it was, so the next batch tries
    // again.
    if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), flashFile_.c_str()) != 0) {
        std::fprintf(stderr, "lpcsim: cannot save the flash to %s\n", flashFile_.c_str());
        std::remove(temp.c_str());
        return;
    }
    savedGeneration_ = rom_.flashGeneration();
}

void LpcPtyServer::serve()
{
    simline::PtyLineHandlers handlers;
    handlers.received = [this](const std::vector<uint8_t>& in) {
        std::string out;
        // Each batch of host bytes is fed while holding the lock, and saveFlash runs inside it
        // too, so the file always matches a state the ROM actually reached.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const uint8_t b : in)
            rom_.receive(b, out);
        saveFlash();
        return std::vector<uint8_t>(out.begin(), out.end());
    };
    simline::servePtyLine(master_, wake_[0], stopping_, baud_, handlers, kWriteWaitMs);
}

} // namespace lpcsim
