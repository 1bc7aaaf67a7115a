// LpcFlashPlan: see LpcFlashPlan.h.
#include "updater/LpcFlashPlan.h"

#include <algorithm>
#include <cstdio>

#include "recovery/NXPSerialClass.h"

namespace {

// All three numbers after the block number are passed whatever the pattern uses; each pattern here
// takes an int and then up to three unsigned long long values.
std::string format(const char* pattern, int number, uint64_t a, uint64_t b = 0, uint64_t c = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, pattern, number, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    return text;
}

// The flash bytes [first, end) a block's copies program.
struct Span {
    uint64_t first;
    uint64_t end;
};

} // namespace

bool LpcFlashPlan::Make(const std::vector<BirdBlock>& firmware, LpcFlashPlan& plan, std::string& error)
{
    // The plan is emptied first; on a false return it holds the blocks planned before the failing
    // one.
    plan.blocks.clear();
    error.clear();
    std::vector<Span> spans;
    for (size_t i = 0; i < firmware.size(); ++i) {
        const BirdBlock& block = firmware[i];
        const int number = static_cast<int>(i + 1);
        if (!block.HasImage()) {
            error = format("firmware block %d has no address word (%llu bytes)", number, block.length);
            return false;
        }
        const uint32_t size = block.imageLength();
        if (size == 4) {
            // The end marker closes a file; anywhere else it would cut the
            // firmware short after the whole chip has been erased.
            if (i + 1 == firmware.size())
                break;
            error = format("firmware block %d of %llu has a 4-byte image, an end marker that only the last block "
                           "may be",
                           number, firmware.size());
            return false;
        }
        if (size % 4 != 0) {
            error = format("firmware block %d is %llu bytes long, not a multiple of 4", number, size);
            return false;
        }
        if (block.address % 256 != 0) {
            error = format("firmware block %d starts at 0x%08llX, not on a 256-byte boundary", number, block.address);
            return false;
        }
        Block planned{&block, {}};
        uint64_t end = block.address;
        // A 10000-byte image at 0x1000 becomes pieces of 4096, 4096 and 1808 bytes at offsets 0,
        // 4096 and 8192, with targets 0x1000, 0x2000 and 0x3000; a zero-length image gets no
        // pieces.
        for (uint32_t offset = 0; offset < size; offset += PIECE_SIZE) {
            const uint32_t piece = std::min(PIECE_SIZE, size - offset);
            const uint64_t target = uint64_t(block.address) + offset;
            const uint32_t copy = NXPSerialClass::CopyLength(piece);
            // After the loop, end is the last piece's target plus its copy length, so the block's
            // span includes the bytes its rounded-up copy adds.
            end = target + copy;
            // end - 1 is tested against 32 bits before it is narrowed, so an address past
            // 0xFFFFFFFF counts as beyond the flash instead of wrapping.
            const int last = end - 1 > 0xFFFFFFFFull ? NXPSerialClass::NO_SECTOR
                                                     : NXPSerialClass::SectorFromAddress(uint32_t(end - 1));
            if (last == NXPSerialClass::NO_SECTOR) {
                error = format("firmware block %d is written from 0x%08llX to 0x%08llX, beyond the chip's flash",
                               number, block.address, end);
                return false;
            }
            planned.pieces.push_back(
                {offset, piece, uint32_t(target), copy, NXPSerialClass::SectorFromAddress(uint32_t(target)), last});
        }
        // Copies only clear bits: a block written over another one's bytes
        // would leave neither intact.
        for (size_t other = 0; other < spans.size(); ++other) {
            // Spans are half-open, so [0x1000, 0x2000) and [0x2000, 0x3000) do not overlap; each
            // block is compared only with those before it, so each pair is tested once.
            if (block.address < spans[other].end && spans[other].first < end) {
                error = format("firmware blocks %d and %llu overlap in flash", number, other + 1);
                return false;
            }
        }
        spans.push_back({block.address, end});
        plan.blocks.push_back(std::move(planned));
    }
    return true;
}

uint64_t LpcFlashPlan::ImageBytes() const
{
    uint64_t total = 0;
    // Only the bytes written to RAM are counted, not the padding the copy lengths add.
    for (const Block& b : blocks)
        for (const Piece& p : b.pieces)
            total += p.size;
    return total;
}
