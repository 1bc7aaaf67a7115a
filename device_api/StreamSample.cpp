// Stream samples (see StreamSample.h).
#include "device_api/StreamSample.h"

#include "common/link/aUEI.h"

namespace Veltrane::Corvantis {

namespace {

constexpr uint8_t kTypeByte = 3; // data byte of the sample type

// Gives the byte width of the big-endian value. Byte blocks and unknown types give 0, which makes
// the length check fail.
uint8_t sValueWidth(uint8_t type)
{
    switch (type) {
    case STREAM_PACKET_U8:
    case STREAM_PACKET_U8_SUBINDEX:
        return 1;
    case STREAM_PACKET_U16:
    case STREAM_PACKET_U16_SUBINDEX:
        return 2;
    case STREAM_PACKET_U32:
    case STREAM_PACKET_U32_SUBINDEX:
        return 4;
    default:
        return 0;
    }
}

} // namespace

bool isSubindexType(uint8_t type) { return type >= STREAM_PACKET_U8_SUBINDEX && type <= STREAM_PACKET_U32_SUBINDEX; }

bool _checkStreamSampleLength(uint8_t dataSize, uint8_t type)
{
    // A width of 0 rejects the type before any size is compared. For example, type 6 needs 4 + 1 +
    // 8 + 2 + 1 = 16 data bytes.
    const uint8_t width = sValueWidth(type);
    // Header (3), type, [subindex], timestamp (8), value, trailer.
    return width != 0 && dataSize == 4 + (isSubindexType(type) ? 1 : 0) + 8 + width + 1;
}

bool isStreamPacket(const aPacket* packet)
{
    if (!aVALIDPACKET(packet) || !aUEI_isStreamPacket(packet))
        return false;
    const uint8_t type = packet->data[kTypeByte];
    // The trailer is not looked at here, so a byte block also passes.
    return type >= STREAM_PACKET_U8 && type <= STREAM_PACKET_U32_SUBINDEX;
}

aErr getStreamPacketType(const aPacket* packet, uint8_t* type)
{
    if (!type)
        return aErrParam;
    // After this check the trailer decides first: a non-zero last byte reports type 4 whatever
    // byte 3 holds.
    if (!isStreamPacket(packet))
        return aErrPacket;
    *type = packet->data[packet->dataSize - 1] != 0 ? uint8_t(STREAM_PACKET_BYTES) : packet->data[kTypeByte];
    return aErrNone;
}

bool isStreamSample(const aPacket* packet)
{
    uint8_t type = 0;
    // Short-circuiting keeps the length check off packets that are no stream packet.
    return getStreamPacketType(packet, &type) == aErrNone && _checkStreamSampleLength(packet->dataSize, type);
}

aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex)
{
    uint8_t type = 0;
    if (const aErr err = getStreamPacketType(packet, &type))
        return err;
    if (type == STREAM_PACKET_BYTES)
        return aErrSize;
    if (!_checkStreamSampleLength(packet->dataSize, type))
        return aErrPacket;
    // Decoding starts after the type byte. A subindex type consumes one more byte before the
    // timestamp.
    const uint8_t* at = packet->data + kTypeByte + 1;
    uint8_t sub = 0;
    if (isSubindexType(type))
        sub = *at++;
    const uint64_t stamp = uint64_t(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    at += 8;
    uint32_t v = 0;
    // Value bytes are shifted in most significant first. For example, 0x01 0x02 in a U16 sample
    // gives 258.
    for (uint8_t i = 0; i < sValueWidth(type); ++i)
        v = v << 8 | at[i];
    // Outputs are written only after the whole packet decodes, so an error return leaves every
    // output unchanged.
    if (timestamp)
        *timestamp = stamp;
    if (value)
        *value = v;
    if (subindex)
        *subindex = sub;
    return aErrNone;
}

void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    // Either pointer may be null to skip that half.
    if (high)
        *high = static_cast<uint32_t>(timestamp >> 32);
    if (low)
        *low = static_cast<uint32_t>(timestamp);
}

} // namespace Veltrane::Corvantis
