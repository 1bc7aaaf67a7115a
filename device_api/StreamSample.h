// Stream samples: the packets a streaming module pushes. A sample is a UEI
// packet whose option byte has bits 6-7 clear, whose specifier has bit 6
// set, whose data byte 3 is the sample type (STREAM_PACKET) and whose last
// data byte (a byte-block trailer) is 0; a non-zero trailer makes it a byte
// block (type 4), which is not supported as a sample. After the type come the
// subindex (types 5-7), the timestamp (two big-endian 32-bit words, high
// first) and the big-endian value. Used by the Link's stream filter and by
// programs decoding the samples their callbacks receive.
#pragma once

#include <cstdint>

#include "common/link/aPacket.h"
#include "common/platform/aErr.h"

namespace Veltrane::Corvantis {

enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_U8_SUBINDEX = 5,
    STREAM_PACKET_U16_SUBINDEX = 6,
    STREAM_PACKET_U32_SUBINDEX = 7,
};

// Whether dataSize is the size of a sample of that type (false for type 4
// and unknown types).
bool _checkStreamSampleLength(uint8_t dataSize, uint8_t type);
// A stream packet of any type 1-7 (byte blocks included).
bool isStreamPacket(const aPacket* packet);
// A stream packet of types 1-3 or 5-7 with the right length for its type.
bool isStreamSample(const aPacket* packet);
// aErrPacket for a packet that is no stream packet.
aErr getStreamPacketType(const aPacket* packet, uint8_t* type);
bool isSubindexType(uint8_t type);
// Decodes a sample; every output is optional (subindex 0 for types 1-3).
// aErrPacket for no stream packet or a wrong length, aErrSize for a byte block.
aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

} // namespace Veltrane::Corvantis
