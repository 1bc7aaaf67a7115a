// SlotProtocol: the packets of a module's store slots (command 4) and of its
// factory data (command 94): request constants, the filters that recognise
// the replies in a link's inbound queue, and the decoding of each reply into
// a result. Pure functions without a link, so that the Link operations of
// LinkStoreSlots.cpp and the fuzz harness share exactly one reading of what a
// module sends back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/link/aPacket.h"
#include "common/platform/aErr.h"

namespace Veltrane::Corvantis {

// Slot command: data 4, sub-command, then store and slot (sub-commands 1-4)
// or a handle (5-8). A reply carries the sub-command, bit 7 set for an error.
constexpr uint8_t SLOT_COMMAND = 4;
enum SLOT_SUBCOMMAND : uint8_t {
    SLOT_CAPACITY = 1,
    SLOT_SIZE = 2,
    SLOT_OPEN_READ = 3,
    SLOT_OPEN_WRITE = 4,
    SLOT_READ = 6,
    SLOT_WRITE = 7,
    SLOT_CLOSE = 8,
};
constexpr uint8_t SLOT_ERROR = 0x80;
constexpr uint8_t SLOT_BAD_HANDLE = 255; // an open that failed
constexpr uint8_t SLOT_CHUNK = 25;       // most bytes one write carries

// Factory command: data 94, block number in bits 0-3 plus flags, then data.
constexpr uint8_t FACTORY_COMMAND = 94;
constexpr uint8_t FACTORY_BLOCK_MASK = 0x0F;
constexpr uint8_t FACTORY_WRITE = 0x10;
constexpr uint8_t FACTORY_FINISH = 0x20;
constexpr uint8_t FACTORY_FIRST = 0x40;
constexpr uint8_t FACTORY_ERROR = 0x80;
constexpr uint8_t COMMAND_OVERHEAD = 2;  // command and block bytes of each packet
constexpr uint8_t FACTORY_CHUNK = 26;    // data bytes of a full packet
constexpr uint8_t FACTORY_FULL_REPLY = COMMAND_OVERHEAD + FACTORY_CHUNK;

// What a slot reply must echo (reference of sSlotFilter).
struct SlotMatch {
    uint8_t subcommand;
    uint8_t store;   // sub-commands 1-4
    uint8_t slot;    // sub-commands 1-4
    uint8_t handle;  // sub-commands 5-8
    uint8_t address; // the module asked
};

// What a factory reply must echo (reference of sFactoryFilter).
struct FactoryMatch {
    uint8_t block;   // bits 0-3 are compared
    uint8_t address; // the module asked
};

// Slot reply from the module for the request in a SlotMatch.
uint8_t sSlotFilter(const aPacket* packet, const void* reference);
// Factory reply from the module for the block in a FactoryMatch.
uint8_t sFactoryFilter(const aPacket* packet, const void* reference);

// An error reply always fails: a module's code of 0 (which would read as
// success) is reported as aErrUnknown.

// Capacity and size replies: the 16-bit value of a reply of data size 6, the
// module's code for an error reply, aErrUnknown for anything else.
aErr slotValueReply(const aPacket* packet, uint16_t* value);
// The handle of an open reply; SLOT_BAD_HANDLE for no reply, an error reply
// or a reply without a handle byte.
uint8_t slotOpenReply(const aPacket* packet);
// Write acknowledgement: the module's code, aErrIO when the sum differs.
aErr slotWriteReply(const aPacket* packet, uint8_t sum);
// Read reply: copies the slot bytes it carries, at most room of them, to
// destination; *copied receives how many. aErrUnknown for a reply without
// slot bytes, the module's code for an error reply.
aErr slotReadReply(const aPacket* packet, uint8_t* destination, size_t room, size_t* copied);
// Close reply: aErrIO unless data size 4, then the module's code.
aErr slotCloseReply(const aPacket* packet);

// One reply of a factory data read. Appends its bytes at buffer + *have
// when they fit, filling the buffer exactly included; a reply that would go
// past capacity gives aErrOverrun and copies nothing. *full tells whether the
// reply was a full one (more follow). An error reply gives the module's code.
aErr factoryReadReply(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* have, bool* full);
// Acknowledgement of one factory data write packet: the module's code for an
// error reply, aErrSize for any other reply not of data size 2.
aErr factoryWriteReply(const aPacket* packet);
// Reply to the finish request: the module's code for an error reply
// (aErrUnknown when it carries none), else aErrNone.
aErr factoryFinishReply(const aPacket* packet);

} // namespace Veltrane::Corvantis
