// SlotStore: the simulated module's store slots (command 4). Numbered stores,
// each with numbered slots of a fixed capacity; slots are opened for reading
// or writing and get a handle, written in chunks acknowledged by their byte
// sum, read in chunks, and closed (a written slot takes its new contents on
// close). Faults for tests: wrong sums, error replies with a code, missing
// replies, and opens that fail with handle 255.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "sim/CommandHandler.h"

namespace modsim {

class SlotStore final : public CommandHandler {
public:
    static constexpr uint8_t kCommand = 4;
    enum Sub : uint8_t { kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7,
                         kClose = 8 };
    static constexpr uint8_t kBadHandle = 255;
    static constexpr size_t kMaxChunk = 25;

    struct Faults {
        unsigned badSumAt = 0;               // the N-th write acknowledgement (from 1) has a wrong sum
        std::map<uint8_t, uint8_t> errorFor; // sub-command -> error code of its reply
        std::set<uint8_t> muteFor;           // sub-commands left unanswered
        bool openFails = false;              // opens answer handle 255
    };

    SlotStore(uint8_t stores = 2, uint8_t slots = 4, uint16_t capacity = 1024);
    uint8_t command() const override { return kCommand; }
    void handle(const Packet& in, ModuleModel& module, std::vector<Packet>& out) override;
    void connectionReset() override { open_.clear(); }

    // Write numbers count from this call on.
    void setFaults(const Faults& f) { faults_ = f; writes_ = 0; }
    // Contents of a slot (empty for one that does not exist).
    std::vector<uint8_t> contents(uint8_t store, uint8_t slot) const;
    void setContents(uint8_t store, uint8_t slot, std::vector<uint8_t> bytes);
    size_t openHandles() const { return open_.size(); }

private:
    struct Open {
        uint8_t store, slot;
        bool writing;
        size_t position = 0;          // next byte to read
        std::vector<uint8_t> written; // becomes the slot's contents on close
    };

    std::vector<uint8_t>* slotAt(uint8_t store, uint8_t slot);

    uint8_t stores_, slots_;
    uint16_t capacity_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> data_;
    std::map<uint8_t, Open> open_;
    uint8_t nextHandle_ = 1;
    unsigned writes_ = 0;
    Faults faults_;
};

} // namespace modsim
