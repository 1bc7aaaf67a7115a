// PacedLine: see PacedLine.h.
#include "sim/line/PacedLine.h"

#include <algorithm>

namespace simline {

namespace {
// Bytes the line takes from the host ahead of their arrival, as a serial
// port's kernel buffer would hold them; the rest waits in the pseudo-terminal.
// While any are queued the line never runs dry, however late this side reads.
constexpr size_t kInFlight = 4096;
} // namespace

PacedLine::PacedLine(unsigned baud) : baud_(baud)
{
    if (baud_ != 0)
        byteTime_ = std::chrono::nanoseconds(10'000'000'000ull / baud_); // ten bits: 8N1
}

size_t PacedLine::roomFromHost() const
{
    return fromHost_.size() >= kInFlight ? 0 : kInFlight - fromHost_.size();
}

void PacedLine::queue(std::deque<Timed>& line, Clock::time_point& free, Clock::duration byteTime,
                      const uint8_t* bytes, size_t count, Clock::time_point now)
{
    for (size_t i = 0; i < count; ++i) {
        free = std::max(free, now) + byteTime;
        line.push_back({free, bytes[i]});
    }
}

std::vector<uint8_t> PacedLine::take(std::deque<Timed>& line, Clock::time_point now)
{
    std::vector<uint8_t> out;
    while (!line.empty() && line.front().at <= now) {
        out.push_back(line.front().byte);
        line.pop_front();
    }
    return out;
}

void PacedLine::fromHost(const uint8_t* bytes, size_t count, Clock::time_point now)
{
    queue(fromHost_, fromHostFree_, byteTime_, bytes, count, now);
}

std::vector<uint8_t> PacedLine::arrivedFromHost(Clock::time_point now) { return take(fromHost_, now); }

void PacedLine::toHost(const uint8_t* bytes, size_t count, Clock::time_point now)
{
    queue(toHost_, toHostFree_, byteTime_, bytes, count, now);
}

std::vector<uint8_t> PacedLine::arrivedAtHost(Clock::time_point now) { return take(toHost_, now); }

PacedLine::Clock::time_point PacedLine::nextArrival() const
{
    Clock::time_point next = Clock::time_point::max();
    if (!fromHost_.empty())
        next = std::min(next, fromHost_.front().at);
    if (!toHost_.empty())
        next = std::min(next, toHost_.front().at);
    return next;
}

} // namespace simline
