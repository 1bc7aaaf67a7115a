// FactoryData: the simulated module's factory data area (command 94): 16
// blocks of up to 256 bytes, read and written in transfers of packets with
// 26 data bytes. The first packet of a transfer carries flag 0x40, write
// packets flag 0x10; a full reply (26 bytes) means more follow. A finish
// request (94, 0x20, count) ends a transfer: the count must match the bytes
// moved, and a write takes effect only then. Faults for tests: error replies
// with a code and missing replies, each at a chosen packet.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/CommandHandler.h"

namespace modsim {

class FactoryData final : public CommandHandler {
public:
    static constexpr uint8_t kCommand = 94;
    static constexpr uint8_t kWrite = 0x10, kFinish = 0x20, kFirst = 0x40, kError = 0x80;
    static constexpr size_t kChunk = 26;
    static constexpr size_t kMaxBlock = 256;

    struct Faults {
        unsigned errorAt = 0;   // the N-th request (from 1) gets an error reply...
        uint8_t errorCode = 0;  // ...with this code
        unsigned muteAt = 0;    // the N-th request (from 1) gets no reply
    };

    uint8_t command() const override { return kCommand; }
    void handle(const Packet& in, ModuleModel& module, std::vector<Packet>& out) override;
    void connectionReset() override { transfer_ = Transfer{}; }

    // Request numbers count from this call on.
    void setFaults(const Faults& f) { faults_ = f; requests_ = 0; }
    const std::vector<uint8_t>& block(uint8_t n) const { return blocks_.at(n); }
    void setBlock(uint8_t n, std::vector<uint8_t> bytes) { blocks_.at(n) = std::move(bytes); }

private:
    struct Transfer {
        bool active = false;
        bool writing = false;
        uint8_t block = 0;
        size_t moved = 0;             // bytes sent (read) or received (write)
        std::vector<uint8_t> written; // a write's bytes until the finish
    };

    std::array<std::vector<uint8_t>, 16> blocks_;
    Transfer transfer_;
    unsigned requests_ = 0;
    Faults faults_;
};

} // namespace modsim
