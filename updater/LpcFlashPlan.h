// LpcFlashPlan: how the firmware blocks of an (unscrambled) LPC recovery file
// go into the chip's flash: per block, the pieces written to the boot ROM's
// RAM and copied from there, with the sectors each copy needs prepared. It is
// worked out, and every block checked, before the recovery flow erases the
// chip, so that a file the boot ROM would refuse half-way never leaves a
// blank chip behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/BirdBlock.h"

struct LpcFlashPlan {
    // Largest piece written to RAM and copied to flash at once.
    static constexpr uint32_t PIECE_SIZE = 4096;

    struct Piece {
        uint32_t offset;     // into the block's image
        uint32_t size;       // bytes written to RAM
        uint32_t target;     // flash address
        uint32_t copyLength; // bytes copied: size rounded up to a length the ROM takes
        int firstSector;     // sectors the copy touches
        int lastSector;
    };
    struct Block {
        const BirdBlock* block;
        std::vector<Piece> pieces;
    };

    // The blocks to write, in file order; a final block of exactly four image
    // bytes is a marker and ends the list (it is not written).
    std::vector<Block> blocks;

    // Plans the firmware blocks. False with a message naming the block (by
    // its number from 1) when one has no address word, is a 4-byte marker
    // anywhere but last, has a length that is not
    // a multiple of 4, an address off a 256-byte boundary, does not fit the
    // flash, or would be overwritten by another block's copies.
    static bool Make(const std::vector<BirdBlock>& firmware, LpcFlashPlan& plan, std::string& error);

    // Image bytes the plan writes (0: nothing, not even an empty block's).
    uint64_t ImageBytes() const;
};
