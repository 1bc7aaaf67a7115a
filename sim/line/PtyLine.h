// PtyLine: the serving loop of a boot-ROM simulator on a pseudo-terminal.
// Bytes the host writes pass through a PacedLine to the chip, the chip's
// answers back through it to the host. Runs on the simulator's own thread
// until told to stop. Used by the LPC and i.MX pty servers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace simline {

struct PtyLineHandlers {
    // Bytes that reached the chip; returns what the chip sends back.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> received;
    // Called while nothing arrives, with the time since the last byte did.
    std::function<void(std::chrono::steady_clock::duration)> quiet;
};

// Serves until stop is set (or wakeFd, when not -1, becomes readable).
// master is the pseudo-terminal's non-blocking master side; baud 0 leaves
// the line unpaced. An answer the host does not take within stallMs is
// dropped, as on an open line.
void servePtyLine(int master, int wakeFd, const std::atomic<bool>& stop, unsigned baud,
                  const PtyLineHandlers& handlers, int stallMs);

} // namespace simline
