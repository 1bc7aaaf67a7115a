// PacedLine: the timing of a serial line between a pseudo-terminal and a
// simulated boot ROM. At 0 baud bytes pass as fast as the pseudo-terminal
// carries them; at N baud every byte takes the ten bit times of an 8N1
// frame in each direction, the two directions running independently as on
// a real UART, and the chip takes bytes from the host no faster than they
// would arrive. Used by the LPC and i.MX boot-ROM simulators' pty servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace simline {

class PacedLine {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PacedLine(unsigned baud = 0);
    unsigned baud() const { return baud_; }

    // How many more bytes the line takes from the host now (a kernel
    // buffer's worth in flight); the rest stays in the pseudo-terminal.
    size_t roomFromHost() const;
    // Bytes read from the host: each arrives one byte time after the one
    // before it, or after now when the line was idle.
    void fromHost(const uint8_t* bytes, size_t count, Clock::time_point now);
    // Takes the bytes from the host that have arrived by now.
    std::vector<uint8_t> arrivedFromHost(Clock::time_point now);

    // Bytes the chip sends: each is at the host one byte time after the one
    // before it, or after now when the line was idle.
    void toHost(const uint8_t* bytes, size_t count, Clock::time_point now);
    // Takes the bytes to the host that have arrived there by now.
    std::vector<uint8_t> arrivedAtHost(Clock::time_point now);

    // When the next byte arrives in either direction; max() when none is on the line.
    Clock::time_point nextArrival() const;

  private:
    struct Timed {
        Clock::time_point at;
        uint8_t byte;
    };
    static void queue(std::deque<Timed>& line, Clock::time_point& free, Clock::duration byteTime,
                      const uint8_t* bytes, size_t count, Clock::time_point now);
    static std::vector<uint8_t> take(std::deque<Timed>& line, Clock::time_point now);

    unsigned baud_;
    Clock::duration byteTime_{};
    std::deque<Timed> fromHost_, toHost_;
    Clock::time_point fromHostFree_{}, toHostFree_{};
};

} // namespace simline
