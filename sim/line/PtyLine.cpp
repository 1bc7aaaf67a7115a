// PtyLine: see PtyLine.h.
#include "sim/line/PtyLine.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "sim/line/PacedLine.h"

namespace simline {

namespace {
// Bounds every wait, so a stop request is seen soon even without a wake fd.
constexpr auto kMaxWait = std::chrono::milliseconds(20);
} // namespace

// Each pass hands the host bytes that have arrived to received, queues the chip's answer on the
// line, moves answer bytes that reached the host into toWrite and writes what the pseudo-terminal
// takes, then waits in ppoll for input, writability, the wake fd, the next arrival or 20 ms.
void servePtyLine(int master, int wakeFd, const std::atomic<bool>& stop, unsigned baud,
                  const PtyLineHandlers& handlers, int stallMs)
{
    using Clock = PacedLine::Clock;
    PacedLine line(baud);
    // Bytes the pseudo-terminal refuses with EAGAIN stay here for a later pass instead of being
    // lost.
    std::vector<uint8_t> toWrite; // at the host's end, not yet taken by the pseudo-terminal
    Clock::time_point stalledSince{};
    Clock::time_point lastByte = Clock::now();
    uint8_t buffer[4096];
    while (!stop) {
        Clock::time_point now = Clock::now();
        const std::vector<uint8_t> in = line.arrivedFromHost(now);
        if (!in.empty()) {
            lastByte = now;
            const std::vector<uint8_t> out = handlers.received(in);
            line.toHost(out.data(), out.size(), now);
        }
        const std::vector<uint8_t> arrived = line.arrivedAtHost(now);
        toWrite.insert(toWrite.end(), arrived.begin(), arrived.end());
        if (!toWrite.empty()) {
            const ssize_t n = write(master, toWrite.data(), toWrite.size());
            if (n > 0) {
                toWrite.erase(toWrite.begin(), toWrite.begin() + n);
                // Any progress ends a stall.
                stalledSince = {};
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // A hard write error drops the pending answer at once.
                toWrite.clear();
            } else if (stalledSince == Clock::time_point{}) {
                // The first write that makes no progress starts the stall clock; the answer is
                // dropped only once stallMs have passed with no progress.
                stalledSince = now;
            } else if (now - stalledSince >= std::chrono::milliseconds(stallMs)) {
                toWrite.clear(); // nobody reads: the answer is lost
                stalledSince = {};
            }
        }

        now = Clock::now();
        Clock::duration wait = kMaxWait;
        const Clock::time_point next = line.nextArrival();
        if (next != Clock::time_point::max())
            wait = std::clamp<Clock::duration>(next - now, Clock::duration::zero(), wait);
        const size_t room = line.roomFromHost();
        // POLLIN is asked for only while the line has room, so excess host bytes stay in the
        // pseudo-terminal; POLLOUT only while an answer is pending.
        pollfd p[2] = {{master, static_cast<short>((room ? POLLIN : 0) | (toWrite.empty() ? 0 : POLLOUT)), 0},
                       {wakeFd, POLLIN, 0}};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // With wakeFd -1 only the master is polled.
        const int ready = ppoll(p, wakeFd >= 0 ? 2 : 1, &ts, nullptr);
        if (ready < 0 && errno != EINTR)
            break;
        if (wakeFd >= 0 && p[1].revents)
            break;
        if (p[0].revents & POLLIN) {
            // Never reads more than the line has room for.
            const ssize_t n = read(master, buffer, std::min(room, sizeof buffer));
            if (n > 0)
                line.fromHost(buffer, static_cast<size_t>(n), Clock::now());
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            // POLLHUP persists while no host holds the slave open, so this sleep keeps the loop
            // from spinning.
            usleep(10000); // no host at the moment
        } else if (ready == 0 && handlers.quiet && line.nextArrival() == Clock::time_point::max()) {
            handlers.quiet(Clock::now() - lastByte);
        }
    }
}

} // namespace simline
