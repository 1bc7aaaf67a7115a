// Serial_SDPLoader: serial transport of the i.MX loader (see Serial_SDPLoader.h).
#include "recovery/Serial_SDPLoader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "app/Log.h"
#include "recovery/SDPLoader_Protocol.h"

struct Serial_SDPLoader_Private {
    int fd = -1;
    std::string path;
    struct termios settings {};
    int settleMs = 1000;
    // When the last byte written will have left on the line, at the latest:
    // a reply time-out counts from then.
    std::chrono::steady_clock::time_point lineFree{};
};

namespace {

constexpr int BAUD_BITS_PER_SECOND = 115200;
// A reply is complete once the line has been quiet this long after it:
// briefly once whole words of a reply (status and value, 4 bytes each) are
// in, longer while a word is cut (USB serial adapters deliver in bursts up
// to 16 ms apart).
constexpr int REPLY_QUIET_MS = 2;
constexpr int REPLY_PARTIAL_QUIET_MS = 20;
// The line counts as settled after opening once it has been quiet this long
// (some fifty characters at 115200 baud).
constexpr int SETTLE_QUIET_MS = 5;

std::chrono::microseconds sLineTime(size_t bytes)
{
    return std::chrono::microseconds(static_cast<int64_t>(bytes) * 10 * 1000000 / BAUD_BITS_PER_SECOND);
}

void sSleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits until the port has sent what was written, so that a reply time-out
// counts from the end of the transmission. Bounded by the line time of the
// bytes plus a second.
void sAwaitSent(int fd, size_t bytes)
{
    const long limitMs = static_cast<long>(bytes * 10 * 1000 / BAUD_BITS_PER_SECOND) + 1000;
    for (long waited = 0; waited < limitMs; ++waited) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return;
        sSleepMs(1);
    }
}

// Waits until the line has been quiet for quietMs, at most maxMs in all;
// what arrives meanwhile is dropped.
void sAwaitQuiet(int fd, int quietMs, int maxMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(maxMs);
    const auto quiet = std::chrono::milliseconds(quietMs);
    Clock::time_point lastNoise = Clock::now();
    for (Clock::time_point now = lastNoise; now < end && now - lastNoise < quiet; now = Clock::now()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) {
            uint8_t junk[256];
            while (read(fd, junk, sizeof junk) > 0) {
            }
            lastNoise = Clock::now();
        }
    }
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& devicePath, int settleMs)
    : d_(std::make_unique<Serial_SDPLoader_Private>())
{
    d_->path = devicePath;
    d_->settleMs = settleMs;
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    if (d_->fd >= 0) {
        tcflush(d_->fd, TCIOFLUSH);
        close(d_->fd);
    }
}

bool Serial_SDPLoader::init()
{
    if (d_->fd >= 0) {
        close(d_->fd);
        d_->fd = -1;
    }
    const int fd = open(d_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Could not open %s: %s\n", d_->path.c_str(), strerror(errno));
        return false;
    }
    if (!isatty(fd) || tcgetattr(fd, &d_->settings) != 0) {
        Log::log(DEBUG_iMXSerial, "%s is not a terminal\n", d_->path.c_str());
        close(fd);
        return false;
    }
    struct termios& t = d_->settings;
    // A raw line: the protocol is binary, so no translation, echo or signals.
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        Log::log(DEBUG_iMXSerial, "Could not set up %s: %s\n", d_->path.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    // Whatever a board was still sending when the port opened is noise.
    sAwaitQuiet(fd, std::min(SETTLE_QUIET_MS, d_->settleMs), d_->settleMs);
    tcflush(fd, TCIOFLUSH);
    d_->fd = fd;
    // A ROM that cannot be brought in step is still handed over: the
    // loader's own connection check then reports that nobody answers.
    getInStep();
    return true;
}

// The ROM takes 16 bytes as one command whatever they hold, and answers a
// frame it cannot parse with nothing. With k stray bytes waiting in its
// buffer, a status command is cut in two and goes unanswered; one zero byte
// after it moves the cut by one. So: a status command, and while no status
// reply is recognised, one filler byte and the next. Within 16 rounds a
// status command lands on a frame of its own. The frames the ROM throws away
// meanwhile begin with the stray bytes (the LPC probe's "?"), with zeros or
// with 05 00: no command the ROM knows.
bool Serial_SDPLoader::getInStep()
{
    const std::vector<uint8_t> status = SDPLoader_Protocol::BuildCommand(SDPLoader_Protocol::ERROR_STATUS, 0, 0, 0);
    const std::vector<uint8_t> filler = {0, 0}; // the report id and one zero byte
    for (int round = 0; round < IN_STEP_ROUNDS; ++round) {
        if (round > 0 && writeData(filler) < 0)
            return false;
        if (writeData(status) < 0)
            return false;
        std::vector<uint8_t> reply;
        readData(reply, IN_STEP_REPLY_MS);
        if (SDPLoader_Protocol::IsSerialStatusReply(reply.data(), reply.size())) {
            if (round > 0)
                Log::log(DEBUG_iMXSerial, "In step with the boot ROM after %d filler bytes\n", round);
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "No status reply from the boot ROM on %s\n", d_->path.c_str());
    return false;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes)
{
    if (d_->fd < 0)
        return -1;
    if (bytes.size() <= 1)
        return 0;
    // The first byte is the HID report id, which a serial line does not carry.
    const auto started = std::chrono::steady_clock::now();
    const uint8_t* at = bytes.data() + 1;
    size_t left = bytes.size() - 1;
    int stalledMs = 0;
    while (left > 0) {
        const ssize_t n = write(d_->fd, at, left);
        if (n > 0) {
            at += n;
            left -= static_cast<size_t>(n);
            stalledMs = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Write to %s failed: %s\n", d_->path.c_str(), strerror(errno));
            return -1;
        }
        if (++stalledMs > WRITE_STALL_LIMIT_MS) {
            Log::log(DEBUG_iMXSerial, "Write to %s stalled\n", d_->path.c_str());
            return -1;
        }
        sSleepMs(1);
    }
    sAwaitSent(d_->fd, bytes.size() - 1);
    // Where the port cannot tell what it still holds (a pseudo-terminal says
    // nothing is queued), the line time of the bytes bounds when they are out.
    d_->lineFree = std::max(d_->lineFree, started) + sLineTime(bytes.size() - 1);
    return static_cast<ssize_t>(bytes.size() - 1);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& out, int timeoutMs)
{
    if (d_->fd < 0)
        return -1;
    // The time-out counts from the end of what was written; the reply is
    // taken as soon as it is complete (the line quiet after it). A time-out
    // of 0 takes only what is there now.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        timeoutMs > 0 ? std::max(Clock::now(), d_->lineFree) + std::chrono::milliseconds(timeoutMs) : Clock::now();
    ssize_t count = 0;
    while (static_cast<size_t>(count) < READ_LIMIT) {
        uint8_t byte;
        const ssize_t n = read(d_->fd, &byte, 1);
        if (n == 1) {
            out.push_back(byte);
            ++count;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd p{d_->fd, POLLIN, 0};
        const int quiet = count >= 8 && count % 4 == 0 ? REPLY_QUIET_MS : REPLY_PARTIAL_QUIET_MS;
        const int wait = count > 0 ? std::min<int>(quiet, static_cast<int>(left)) : static_cast<int>(left);
        if (poll(&p, 1, wait) <= 0 && count > 0)
            break; // the reply is over
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value)
{
    return SDPLoader_Protocol::SerialReplyValue(bytes.data(), bytes.size(), offset, value);
}
