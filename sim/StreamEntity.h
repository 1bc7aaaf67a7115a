// StreamEntity: the simulated module's stream entity (class 93, index 0).
// The host enables or disables streaming of an entity option with a 32-bit
// key (module address, command, option, index; option 255: every option of
// the entity) as a set of option 1 or 2, and asks with a get of option 1
// (a byte) whether anything streams. For each enabled option the module
// pushes a sample when its value changes and, with stream-ms set, on that
// schedule: types 1-3 for 8-, 16- and 32-bit values, 5-7 with a subindex,
// each with a timestamp (microseconds since the module started).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "sim/CommandHandler.h"
#include "sim/Uei.h"

namespace modsim {

class StreamEntity final : public CommandHandler {
public:
    static constexpr uint8_t kCommand = 93;
    static constexpr uint8_t kEnable = 1, kDisable = 2;
    static constexpr uint8_t kAnyOption = 255;

    uint8_t command() const override { return kCommand; }
    void handle(const Packet& in, ModuleModel& module, std::vector<Packet>& out) override;
    // A new connection starts with nothing streaming.
    void connectionReset() override { keys_.clear(); }
    uint8_t hasUei(uint8_t option, uint8_t index, uint8_t flags) const override;
    uint8_t entityCount() const override { return 1; }

    // Whether the option of that entity streams.
    bool streams(uint8_t command, uint8_t option, uint8_t index) const;
    const std::set<uint32_t>& keys() const { return keys_; }
    // Fault: enable and disable requests get an error reply with this code (0: none).
    void setRefusal(uint8_t code) { refusal_ = code; }

private:
    std::set<uint32_t> keys_;
    uint8_t refusal_ = 0;
};

// A stream sample of a module: kind Byte, Short or Int (types 1-3, with a
// subindex 5-7), then the timestamp and the value, trailer 0.
Packet streamSample(uint8_t address, uint8_t command, uint8_t option, uint8_t index, ValueKind kind,
                    uint32_t value, std::optional<uint8_t> subindex, uint64_t timestamp);

} // namespace modsim
