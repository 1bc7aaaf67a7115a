// The simulated module's factory data blocks.
#include "sim/FactoryData.h"

#include <algorithm>

#include "sim/ModuleModel.h"

namespace modsim {

void FactoryData::handle(const Packet& in, ModuleModel& module, std::vector<Packet>& out) {
    const uint8_t addr = module.address();
    // A request needs at least its command byte and the flags byte.
    if (in.size < 2) {
        module.note("reject factory-short " + in.text());
        return;
    }
    const uint8_t flags = in.data[1];
    // The low four bits hold the block number (0 to 15); the high bits are the flags.
    const uint8_t block = flags & 0x0F;
    const bool finish = flags & kFinish;
    // Counted before the fault checks, so muteAt and errorAt count every request of two bytes or
    // more, starting from 1.
    ++requests_;
    // Replies of a finish carry block number 0, as its request does.
    const uint8_t replyBlock = finish ? 0 : block;
    auto fail = [&](uint8_t code) {
        module.note("factory-error " + std::to_string(flags) + " " + std::to_string(code));
        // Any error drops the transfer in progress, so the next request must carry kFirst again.
        transfer_ = Transfer{};
        out.push_back(Packet::make(addr, {kCommand, uint8_t(replyBlock | kError), code}));
    };
    // A muted request gets no reply at all.
    if (faults_.muteAt && requests_ == faults_.muteAt) {
        module.note("factory-mute " + std::to_string(requests_));
        return;
    }
    if (faults_.errorAt && requests_ == faults_.errorAt) return fail(faults_.errorCode);
    if (flags & kError) return fail(kErrParam);

    if (finish) {
        if (in.size != 4 || (flags & (kWrite | kFirst)) || block != 0) return fail(kErrSize);
        // The count is big-endian: bytes 0x01 0x2C give 300.
        const size_t count = size_t(in.data[2]) << 8 | in.data[3];
        if (!transfer_.active) {
            // A finish with no transfer in progress is accepted only with a count of 0.
            if (count != 0) return fail(kErrMode);
        } else if (count != transfer_.moved) {
            return fail(kErrSize);
        } else if (transfer_.writing) {
            // Written data reaches the block only here. A transfer that is dropped or miscounted
            // leaves the old block as it was.
            blocks_[transfer_.block] = transfer_.written;
            module.note("factory write " + std::to_string(transfer_.block) + " " +
                        std::to_string(count));
        }
        transfer_ = Transfer{};
        out.push_back(Packet::make(addr, {kCommand, 0}));
        return;
    }
    const bool writing = flags & kWrite;
    if (flags & kFirst) {
        // kFirst starts a new transfer and discards any unfinished one.
        transfer_ = Transfer{true, writing, block, 0, {}};
    } else if (!transfer_.active || transfer_.writing != writing || transfer_.block != block) {
        return fail(kErrMode);
    }
    if (writing) {
        const size_t n = in.size - 2u;
        if (n > kChunk) return fail(kErrSize);
        // Each chunk holds at most kChunk bytes, and the whole block at most kMaxBlock.
        if (transfer_.written.size() + n > kMaxBlock) return fail(kErrOverrun);
        transfer_.written.insert(transfer_.written.end(), in.data.begin() + 2, in.data.begin() + 2 + n);
        transfer_.moved += n;
        out.push_back(Packet::make(addr, {kCommand, block}));
        return;
    }
    if (in.size != 2) return fail(kErrSize);
    const std::vector<uint8_t>& b = blocks_[block];
    // Each read returns the next bytes, up to kChunk of them. A block of kChunk + 10 bytes gives
    // kChunk, then 10, then 0.
    const size_t n = std::min(kChunk, b.size() - std::min(b.size(), transfer_.moved));
    uint8_t d[kMaxData] = {kCommand, block};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(transfer_.moved), n, d + 2);
    // moved counts the bytes sent so far; a finish compares its count against this total.
    transfer_.moved += n;
    out.push_back(Packet::make(addr, d, n + 2));
}

} // namespace modsim
