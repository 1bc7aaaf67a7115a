// The simulated module's stream entity and its samples.
#include "sim/StreamEntity.h"

#include <string>

#include "sim/ModuleModel.h"

namespace modsim {

namespace {

// Prints the key's four bytes from the top: 0x030AFF00 becomes 3.10.255.0.
std::string keyText(uint32_t key) {
    return std::to_string(key >> 24) + "." + std::to_string((key >> 16) & 0xFF) + "." +
           std::to_string((key >> 8) & 0xFF) + "." + std::to_string(key & 0xFF);
}

} // namespace

Packet streamSample(uint8_t address, uint8_t command, uint8_t option, uint8_t index, ValueKind kind,
                    uint32_t value, std::optional<uint8_t> subindex, uint64_t timestamp) {
    // Void and Bytes fall through to width 4; the type byte is 1, 2 or 3 by width, plus 4 with a
    // subindex.
    const size_t width = kind == ValueKind::Byte ? 1 : kind == ValueKind::Short ? 2 : 4;
    const uint8_t type = static_cast<uint8_t>((width == 1 ? 1 : width == 2 ? 2 : 3) + (subindex ? 4 : 0));
    // Option keeps its low 6 bits, the index its low 5 beside the stream bit.
    uint8_t d[kMaxData] = {command, static_cast<uint8_t>(option & 0x3F),
                           static_cast<uint8_t>((index & 0x1F) | kSpecStream), type};
    size_t n = 4;
    if (subindex) d[n++] = *subindex;
    // Timestamp and value are both big-endian: a Short without subindex makes 4 + 8 + 2 + 1 = 15
    // data bytes.
    for (int shift = 56; shift >= 0; shift -= 8)
        d[n++] = static_cast<uint8_t>(timestamp >> shift);
    for (size_t i = 0; i < width; ++i)
        d[n++] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    d[n++] = 0; // trailer: a whole value, no byte block
    return Packet::make(address, d, n);
}

uint8_t StreamEntity::hasUei(uint8_t option, uint8_t index, uint8_t flags) const {
    // Option 1 may be read or set; option 2 only set.
    if (index != 0) return kErrIndexRange;
    if (option == kEnable) return kErrNone;
    if (option == kDisable) return (flags & kOptGet) ? kErrPermission : kErrNone;
    return kErrInvalidOption;
}

bool StreamEntity::streams(uint8_t command, uint8_t option, uint8_t index) const {
    for (uint32_t key : keys_) {
        const uint8_t c = (key >> 16) & 0xFF, o = (key >> 8) & 0xFF, i = key & 0xFF;
        // A key with option 255 matches every option of that command and index; its module byte is
        // not compared.
        if (c == command && i == index && (o == option || o == kAnyOption)) return true;
    }
    return false;
}

void StreamEntity::handle(const Packet& in, ModuleModel& module, std::vector<Packet>& out) {
    const uint8_t addr = module.address();
    const std::optional<UeiRequest> request = parseUeiRequest(in, module);
    if (!request) return;
    const uint8_t code = request->code, index = request->index, replyOpt = request->replyOption;
    const bool isGet = !request->isSet;
    auto fail = [&](uint8_t err) { failUeiRequest(module, kCommand, *request, err, out); };
    if (const uint8_t err = hasUei(code, index, isGet ? kOptGet : kOptSet)) return fail(err);
    if (isGet) {
        // A get has no payload after the specifier and answers 1 when any key is enabled.
        if (in.size != 3) return fail(kErrSize);
        UeiValue v;
        v.kind = ValueKind::Byte;
        v.number = keys_.empty() ? 0 : 1;
        out.push_back(ueiReply(addr, kCommand, replyOpt, index, v));
        return;
    }
    if (in.size != 7) return fail(kErrSize);
    // A set carries exactly the 4 key bytes big-endian; refusal applies only after that size
    // check.
    const uint32_t key = uint32_t(in.data[3]) << 24 | uint32_t(in.data[4]) << 16 |
                         uint32_t(in.data[5]) << 8 | in.data[6];
    if (refusal_) return fail(refusal_);
    const uint8_t keyModule = key >> 24, keyCommand = (key >> 16) & 0xFF, keyOption = (key >> 8) & 0xFF,
                  keyIndex = key & 0xFF;
    if (code == kEnable) {
        // Only this module's own values, of entities and options it has.
        if (keyModule != addr) return fail(kErrParam);
        // A key naming this entity itself gets a null handler and is refused as invalid entity.
        CommandHandler* h = keyCommand == kCommand ? nullptr : module.handler(keyCommand);
        if (!h || isNonUeiCommand(keyCommand)) return fail(kErrInvalidEntity);
        // With option 255 only the index is checked against the target's entity count; otherwise
        // the target must allow a get of that option and index.
        if (keyOption == kAnyOption) {
            if (keyIndex >= h->entityCount()) return fail(kErrIndexRange);
        } else if (const uint8_t err = h->hasUei(keyOption, keyIndex, kOptGet)) {
            return fail(err);
        }
        keys_.insert(key);
        module.note("stream on " + keyText(key));
    } else {
        // Disable is not validated: removing an absent key still succeeds.
        keys_.erase(key);
        module.note("stream off " + keyText(key));
    }
    // Enable and disable both echo the key as a 32-bit value.
    UeiValue v;
    v.kind = ValueKind::Int;
    v.number = key;
    out.push_back(ueiReply(addr, kCommand, replyOpt, index, v));
}

} // namespace modsim
