// Fuzz harness: arbitrary firmware blocks of an LPC recovery file into the
// flash plan that is worked out before the chip is erased. The input is a
// list of blocks, each a 2-byte big-endian length and that many data bytes
// (the first four the address word). Checks that a plan is only made for
// files whose every block it can write (no end marker but the last), that
// its pieces cover each image exactly, in order, in pieces the boot ROM
// takes, within the flash and without two blocks' copies overlapping.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "updater/BirdBlock.h"
#include "updater/LpcFlashPlan.h"

namespace {

constexpr uint64_t FLASH_END = 0x80000; // sectors 0 to 29

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The blocks point into a copy, as they point into a loaded payload.
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<BirdBlock> blocks;
    size_t at = 0;
    while (at + 2 <= bytes.size() && blocks.size() < 64) {
        const size_t length = std::min<size_t>((size_t(bytes[at]) << 8) | bytes[at + 1], bytes.size() - at - 2);
        BirdBlock block;
        block.type = BLOCK_FIRMWARE;
        block.length = uint32_t(length);
        block.data = bytes.data() + at + 2;
        if (length >= 4)
            block.address = (uint32_t(block.data[0]) << 24) | (uint32_t(block.data[1]) << 16) |
                            (uint32_t(block.data[2]) << 8) | block.data[3];
        blocks.push_back(block);
        at += 2 + length;
    }

    LpcFlashPlan plan;
    std::string error;
    const bool made = LpcFlashPlan::Make(blocks, plan, error);
    check(made == error.empty());
    if (!made)
        return 0;

    // A marker anywhere but last is refused; a last one is not planned.
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        check(blocks[i].imageLength() != 4 || !blocks[i].HasImage());
    const bool endsWithMarker = !blocks.empty() && blocks.back().HasImage() && blocks.back().imageLength() == 4;
    check(plan.blocks.size() == blocks.size() - (endsWithMarker ? 1 : 0));

    uint64_t total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
        const LpcFlashPlan::Block& planned = plan.blocks[i];
        check(planned.block == &blocks[i]);
        const BirdBlock& block = *planned.block;
        check(block.HasImage() && block.imageLength() % 4 == 0 && block.address % 256 == 0);
        uint32_t offset = 0;
        for (const LpcFlashPlan::Piece& piece : planned.pieces) {
            check(piece.offset == offset);
            check(piece.size > 0 && piece.size <= LpcFlashPlan::PIECE_SIZE);
            check(piece.target == uint64_t(block.address) + offset);
            check(piece.copyLength >= piece.size && piece.copyLength == NXPSerialClass::CopyLength(piece.size));
            check(uint64_t(piece.target) + piece.copyLength <= FLASH_END);
            check(piece.firstSector >= 0 && piece.firstSector <= piece.lastSector &&
                  piece.lastSector < NXPSerialClass::NO_SECTOR);
            offset += piece.size;
        }
        check(offset == block.imageLength());
        total += offset;
        if (!planned.pieces.empty()) {
            const LpcFlashPlan::Piece& last = planned.pieces.back();
            const uint64_t first = block.address, end = uint64_t(last.target) + last.copyLength;
            for (const auto& [otherFirst, otherEnd] : spans)
                check(end <= otherFirst || otherEnd <= first);
            spans.emplace_back(first, end);
        }
    }
    check(plan.ImageBytes() == total);
    return 0;
}
