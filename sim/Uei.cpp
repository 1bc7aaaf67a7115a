// UEI request handling and reply building for simulated entity classes.
#include "sim/Uei.h"

#include "sim/ModuleModel.h"

namespace modsim {
namespace {

// Cap on a reassembled byte-block set; growing past it fails with kErrMemory.
constexpr size_t kMaxBlock = 1 << 20;

// Void and Bytes have width 0, which callers use to exclude them from fixed-width handling.
size_t widthOf(ValueKind k) {
    switch (k) {
    case ValueKind::Byte:
        return 1;
    case ValueKind::Short:
        return 2;
    case ValueKind::Int:
        return 4;
    default:
        return 0;
    }
}

} // namespace

bool isNonUeiCommand(uint8_t c) {
    switch (c) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 9:
    case 23:
    case 24:
    case 73:
    case 94:
    case 95:
    case 173:
    case 175:
        return true;
    default:
        return false;
    }
}

// The value follows the 3-byte head big-endian in its width: a Short 0x0102 adds 1, 2; a Void
// value adds nothing.
Packet ueiReply(uint8_t address, uint8_t command, uint8_t optionByte, uint8_t index,
                const UeiValue& v) {
    uint8_t d[7] = {command, optionByte, index};
    size_t n = 3;
    const size_t w = widthOf(v.kind);
    for (size_t i = 0; i < w; ++i)
        d[n++] = static_cast<uint8_t>(v.number >> (8 * (w - 1 - i)));
    return Packet::make(address, d, n);
}

Packet ueiError(uint8_t address, uint8_t command, uint8_t optionByte, uint8_t index,
                uint8_t error) {
    // Index keeps its low 5 bits beside the error bit, so the reply is always 4 data bytes.
    return Packet::make(
        address, {command, optionByte, static_cast<uint8_t>((index & 0x1F) | kSpecError), error});
}

std::vector<Packet> ueiBlock(uint8_t address, uint8_t command, uint8_t optionByte, uint8_t index,
                             const std::vector<uint8_t>& block) {
    std::vector<Packet> r;
    size_t pos = 0;
    uint8_t seq = 0;
    // The do-while gives an empty block one trailer-only packet. A 50-byte block gives chunks of
    // 24, 24 and 2 with trailers 0x80, 0x81, 0x02; the sequence wraps from 127 to 0.
    do {
        const size_t n = std::min(kBlockChunk, block.size() - pos);
        const bool more = pos + n < block.size();
        uint8_t d[kMaxData] = {command, optionByte, index};
        std::copy(block.begin() + pos, block.begin() + pos + n, d + 3);
        d[3 + n] = static_cast<uint8_t>((more ? 0x80 : 0) | (seq & 0x7F));
        r.push_back(Packet::make(address, d, n + 4));
        pos += n;
        seq = static_cast<uint8_t>((seq + 1) & 0x7F);
    } while (pos < block.size());
    return r;
}

std::optional<UeiRequest> parseUeiRequest(const Packet& in, ModuleModel& module) {
    if (in.size < 3) {
        module.note("reject short-uei " + in.text());
        return std::nullopt;
    }
    const uint8_t opt = in.data[1], spec = in.data[2];
    UeiRequest r;
    // Code is the option byte's low 6 bits and the index the specifier's low 5; the 0x20 request
    // bit is not checked.
    r.code = opt & 0x3F;
    r.index = spec & 0x1F;
    r.isSet = opt & kOptSet;
    if (r.isSet == bool(opt & kOptGet)) {
        module.note("reject uei-option-bits " + in.text());
        return std::nullopt;
    }
    if (spec & (kSpecStream | kSpecError)) {
        module.note("reject uei-specifier-bits " + in.text());
        return std::nullopt;
    }
    // A set of option byte 0x85 has code 5 and is answered with 0xC5; a get is answered with the
    // bare code.
    r.replyOption = r.isSet ? static_cast<uint8_t>(r.code | 0xC0) : r.code;
    return r;
}

void failUeiRequest(ModuleModel& module, uint8_t command, const UeiRequest& request, uint8_t err,
                    std::vector<Packet>& out) {
    module.note("uei-error " + std::to_string(command) + " " + std::to_string(request.code) + " " +
                std::to_string(request.index) + " " + std::to_string(err));
    out.push_back(ueiError(module.address(), command, request.replyOption, request.index, err));
}

void UeiEntity::handle(const Packet& in, ModuleModel& module, std::vector<Packet>& out) {
    const uint8_t addr = module.address();
    const std::optional<UeiRequest> request = parseUeiRequest(in, module);
    if (!request) return;
    const uint8_t code = request->code, index = request->index, replyOpt = request->replyOption;
    const bool isGet = !request->isSet;
    auto fail = [&](uint8_t err) { failUeiRequest(module, command_, *request, err, out); };
    // Index is checked before the option, so a bad index with an unknown option reports
    // kErrIndexRange.
    if (index >= indexCount_) return fail(kErrIndexRange);
    auto it = options_.find(code);
    if (it == options_.end()) return fail(kErrInvalidOption);
    const Option& o = it->second;
    const size_t extra = in.size - 3;

    if (isGet) {
        if (!o.canGet) return fail(kErrPermission);
        // A get may carry one extra byte, taken as the subindex.
        if (extra > 1) return fail(kErrSize);
        std::optional<uint8_t> sub;
        if (extra == 1) sub = in.data[3];
        UeiValue v;
        v.kind = o.kind;
        if (uint8_t err = getValue(module, code, index, sub, v)) return fail(err);
        if (o.kind == ValueKind::Bytes) {
            for (auto& p : ueiBlock(addr, command_, replyOpt, index, v.bytes))
                out.push_back(p);
        } else {
            out.push_back(ueiReply(addr, command_, replyOpt, index, v));
        }
        return;
    }

    if (!o.canSet) return fail(kErrPermission);
    // Byte-block sets skip the size checks here; each packet is one chunk.
    if (o.kind == ValueKind::Bytes) return handleBlockChunk(in, module, code, index, out);
    const size_t w = widthOf(o.kind);
    std::optional<uint8_t> sub;
    // The value is the last w bytes, optionally after one subindex byte: a Short set with subindex
    // is 6 bytes, data[3] the subindex and data[4..5] the value.
    if (extra == w + 1) {
        sub = in.data[3];
    } else if (extra != w) {
        return fail(kErrSize);
    }
    UeiValue v;
    v.kind = o.kind;
    for (size_t i = 0; i < w; ++i)
        v.number = (v.number << 8) | in.data[in.size - w + i];
    if (uint8_t err = setValue(module, code, index, sub, v)) return fail(err);
    // The reply echoes the value as received; valueChanged runs afterwards, so whatever it appends
    // follows the reply.
    out.push_back(ueiReply(addr, command_, replyOpt, index, v));
    module.valueChanged(command_, code, index, sub, v, out);
}

std::optional<UeiValue> UeiEntity::currentValue(ModuleModel& module, uint8_t option, uint8_t index) {
    auto it = options_.find(option);
    // Void and Bytes options drop out through zero width; the get uses no subindex.
    if (it == options_.end() || !it->second.canGet || widthOf(it->second.kind) == 0 || index >= indexCount_)
        return std::nullopt;
    UeiValue v;
    v.kind = it->second.kind;
    if (getValue(module, option, index, std::nullopt, v) != kErrNone) return std::nullopt;
    return v;
}

std::vector<uint8_t> UeiEntity::streamableOptions() const {
    std::vector<uint8_t> r;
    // Ascending code order, since options_ is an ordered map.
    for (const auto& [code, o] : options_)
        if (o.canGet && widthOf(o.kind) != 0) r.push_back(code);
    return r;
}

uint8_t UeiEntity::hasUei(uint8_t option, uint8_t index, uint8_t flags) const {
    if (index >= indexCount_) return kErrIndexRange;
    auto it = options_.find(option);
    if (it == options_.end()) return kErrInvalidOption;
    // With both flag bits passed, both permissions are required.
    if ((flags & kOptGet) && !it->second.canGet) return kErrPermission;
    if ((flags & kOptSet) && !it->second.canSet) return kErrPermission;
    return kErrNone;
}

void UeiEntity::handleBlockChunk(const Packet& in, ModuleModel& module, uint8_t option,
                                 uint8_t index, std::vector<Packet>& out) {
    const uint8_t addr = module.address();
    const uint8_t replyOpt = static_cast<uint8_t>(option | 0xC0);
    auto key = std::make_pair(option, index);
    auto fail = [&](uint8_t err) {
        blocks_.erase(key);
        module.note("uei-error " + std::to_string(command_) + " " + std::to_string(option) + " " +
                    std::to_string(index) + " " + std::to_string(err));
        out.push_back(ueiError(addr, command_, replyOpt, index, err));
    };
    // A chunk is the 3-byte head, its bytes, then the trailer, so at least 4 bytes.
    if (in.size < 4) return fail(kErrSize);
    const uint8_t trailer = in.data[in.size - 1];
    const uint8_t seq = trailer & 0x7F;
    const bool more = trailer & 0x80;
    // Keyed by option and index, so transfers to different ones assemble independently; a mismatch
    // below also discards the entry this creates.
    PartialBlock& b = blocks_[key];
    // Sequence 0 restarts the block; any other must be the expected next one. Trailers 0x80, 0x81,
    // 0x02 deliver the block on the third chunk.
    if (seq == 0) {
        b = PartialBlock{};
    } else if (seq != b.nextSeq) {
        return fail(kErrPacket);
    }
    b.bytes.insert(b.bytes.end(), in.data.begin() + 3, in.data.begin() + (in.size - 1));
    b.nextSeq = static_cast<uint8_t>((seq + 1) & 0x7F);
    if (b.bytes.size() > kMaxBlock) return fail(kErrMemory);
    // Chunks with the more bit get no reply.
    if (more) return;
    UeiValue v;
    v.kind = ValueKind::Bytes;
    v.bytes = std::move(b.bytes);
    blocks_.erase(key);
    if (uint8_t err = setValue(module, option, index, std::nullopt, v)) {
        module.note("uei-error " + std::to_string(command_) + " " + std::to_string(option) + " " +
                    std::to_string(index) + " " + std::to_string(err));
        out.push_back(ueiError(addr, command_, replyOpt, index, err));
        return;
    }
    // Success carries a Void value, so the reply is only command, option byte and index.
    out.push_back(ueiReply(addr, command_, replyOpt, index, UeiValue{}));
}

} // namespace modsim
