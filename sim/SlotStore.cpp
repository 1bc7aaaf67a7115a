// The simulated module's store slots.
#include "sim/SlotStore.h"

#include "sim/ModuleModel.h"

namespace modsim {

namespace {
// Limit on handles open at once across all stores; an open beyond it is refused with kErrBusy.
constexpr size_t kMaxOpen = 4;
} // namespace

SlotStore::SlotStore(uint8_t stores, uint8_t slots, uint16_t capacity)
    : stores_(stores), slots_(slots), capacity_(capacity) {}

// Null for a store or slot outside the configured counts; otherwise operator[] creates an empty
// entry on first use, so a never-written slot reads as empty.
std::vector<uint8_t>* SlotStore::slotAt(uint8_t store, uint8_t slot) {
    if (store >= stores_ || slot >= slots_) return nullptr;
    return &data_[{store, slot}];
}

// Uses find so a const lookup creates no entry; unwritten and out-of-range slots both give an
// empty vector.
std::vector<uint8_t> SlotStore::contents(uint8_t store, uint8_t slot) const {
    auto it = data_.find({store, slot});
    return it == data_.end() ? std::vector<uint8_t>{} : it->second;
}

void SlotStore::setContents(uint8_t store, uint8_t slot, std::vector<uint8_t> bytes) {
    if (auto* s = slotAt(store, slot)) *s = std::move(bytes);
}

void SlotStore::handle(const Packet& in, ModuleModel& module, std::vector<Packet>& out) {
    const uint8_t addr = module.address();
    if (in.size < 2) {
        module.note("reject slot-short " + in.text());
        return;
    }
    const uint8_t sub = in.data[1];
    // Sub-commands 1 to 4 name a store and slot and must be exactly 4 bytes, 6 to 8 a handle and
    // exactly 3 bytes, except a write with up to 25 data bytes; 5 fits neither and is rejected.
    const bool bySlot = sub >= kCapacity && sub <= kOpenWrite;
    const bool byHandle = sub >= kRead && sub <= kClose;
    // Requests of a shape no module takes are refused without an answer.
    if ((!bySlot && !byHandle) || (bySlot && in.size != 4) || (byHandle && in.size < 3) ||
        (sub != kWrite && byHandle && in.size != 3) || in.size > 3 + kMaxChunk) {
        module.note("reject slot-request " + in.text());
        return;
    }
    // Reply head: 4, sub-command, then store and slot or the handle.
    std::vector<uint8_t> head = {kCommand, sub, in.data[2]};
    if (bySlot) head.push_back(in.data[3]);
    auto send = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> d = head;
        d.insert(d.end(), tail.begin(), tail.end());
        out.push_back(Packet::make(addr, d.data(), d.size()));
    };
    auto fail = [&](uint8_t code) {
        module.note("slot-error " + std::to_string(sub) + " " + std::to_string(code));
        // An error reply sets bit 7 of the sub-command byte and carries the code alone: a write
        // with code 3 replies 4, 0x87, handle, 3.
        head[1] = static_cast<uint8_t>(sub | 0x80);
        send({code});
    };
    // Mute wins over an injected error for the same sub-command; both act after the shape check
    // and before any range or handle check.
    if (faults_.muteFor.count(sub)) {
        module.note("slot-mute " + std::to_string(sub));
        return;
    }
    if (auto e = faults_.errorFor.find(sub); e != faults_.errorFor.end()) return fail(e->second);

    if (bySlot) {
        const uint8_t store = in.data[2], slot = in.data[3];
        std::vector<uint8_t>* s = slotAt(store, slot);
        if (!s) return fail(kErrRange);
        if (sub == kCapacity) return send({uint8_t(capacity_ >> 8), uint8_t(capacity_)});
        if (sub == kSize) return send({uint8_t(s->size() >> 8), uint8_t(s->size())});
        // A failed open is answered as a normal reply with handle 255, without the error bit.
        if (faults_.openFails) {
            module.note("slot-open-fails " + std::to_string(store) + " " + std::to_string(slot));
            return send({kBadHandle});
        }
        // A slot may be open only once at a time, for reading or writing.
        for (auto& [h, o] : open_)
            if (o.store == store && o.slot == slot) return fail(kErrBusy);
        if (open_.size() >= kMaxOpen) return fail(kErrBusy);
        // Skips 0, 255 and handles in use; the counter wraps, so after handle 254 the next open
        // gets 1. The loop ends since fewer than four handles are open here.
        while (open_.count(nextHandle_) || nextHandle_ == kBadHandle || nextHandle_ == 0)
            ++nextHandle_;
        const uint8_t h = nextHandle_++;
        open_[h] = Open{store, slot, sub == kOpenWrite, 0, {}};
        module.note(std::string("slot open-") + (sub == kOpenWrite ? "write " : "read ") +
                    std::to_string(store) + " " + std::to_string(slot) + " handle " + std::to_string(h));
        return send({h});
    }

    auto it = open_.find(in.data[2]);
    if (it == open_.end()) return fail(kErrParam);
    Open& o = it->second;
    switch (sub) {
    case kWrite: {
        if (!o.writing) return fail(kErrMode);
        const size_t n = in.size - 3u;
        // Capacity counts only bytes written through this handle; a refused chunk is not counted
        // as a write.
        if (o.written.size() + n > capacity_) return fail(kErrOverrun);
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            o.written.push_back(in.data[3 + i]);
            // The acknowledgement is the byte sum modulo 256: bytes 200 and 100 give 44.
            sum = static_cast<uint8_t>(sum + in.data[3 + i]);
        }
        ++writes_;
        // writes_ counts accepted chunks on all handles since setFaults, so badSumAt 3 spoils the
        // third acknowledgement.
        if (faults_.badSumAt && writes_ == faults_.badSumAt) {
            module.note("slot-bad-sum " + std::to_string(writes_));
            sum = static_cast<uint8_t>(sum + 1);
        }
        return send({sum});
    }
    case kRead: {
        if (o.writing) return fail(kErrMode);
        const std::vector<uint8_t>& s = data_[{o.store, o.slot}];
        // The inner min keeps the remainder at zero past the end: a 60-byte slot reads as 25, 25,
        // 10, then empty replies.
        const size_t n = std::min(kMaxChunk, s.size() - std::min(s.size(), o.position));
        std::vector<uint8_t> bytes(s.begin() + o.position, s.begin() + o.position + n);
        o.position += n;
        return send(bytes);
    }
    default: { // close
        const uint8_t h = it->first;
        // Contents change only here, so closing a write handle with no writes empties the slot.
        if (o.writing) data_[{o.store, o.slot}] = o.written;
        module.note("slot close " + std::to_string(h) + " " +
                    std::to_string(data_[{o.store, o.slot}].size()));
        open_.erase(it);
        return send({0});
    }
    }
}

} // namespace modsim
