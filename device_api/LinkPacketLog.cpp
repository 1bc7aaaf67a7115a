// Link's packet log: the link engine records packets into the link's ring,
// and a logger thread of this Link writes them to a text file.
#include <cstdio>
#include <string>

#include "common/link/aLink_PacketDebug.h"
#include "common/link/aLogger.h"
#include "common/platform/aTime.h"
#include "device_api/Link.h"
#include "device_api/PacketLogFile.h"

namespace Veltrane::Corvantis {

namespace {

constexpr uint32_t kIdleSleepMs = 5;
// Room for the longest record there can be; a smaller buffer would leave a
// long text record stuck at the head of the ring for good.
constexpr uint32_t kRecordBuffer = aPACKETLOG_MAX_RECORD;
const uint8_t kStart[] = "START";

} // namespace

aErr writeDebugRecord(aFile* file, uint32_t linkId)
{
    uint8_t buffer[kRecordBuffer];
    uint8_t direction = 0;
    uint32_t length = sizeof(buffer);
    const aErr err = aLink_PacketDebug_Read(linkId, &direction, &length, buffer);
    if (err != aErrNone)
        return err;
    std::string line = std::to_string(length) + (direction == aPACKETLOG_SENT ? " > " : " < ");
    char hex[8];
    for (uint32_t i = 0; i < length; ++i) {
        if (direction == aPACKETLOG_TEXT) {
            line.push_back(static_cast<char>(buffer[i]));
        } else {
            std::snprintf(hex, sizeof(hex), "0x%X ", buffer[i]);
            line += hex;
        }
    }
    line += "\r\n";
    return aFile_Write(file, line.data(), line.size(), nullptr);
}

void readDebugBuffer(aFile* file, uint32_t linkId)
{
    // Any failure (an empty ring, a link gone) waits before the next round.
    if (writeDebugRecord(file, linkId) != aErrNone)
        aTime_MSSleep(kIdleSleepMs);
}

void closePacketLogger(aLogger** logger, uint32_t linkId)
{
    if (!logger || !*logger)
        return;
    aLogger_Disable(*logger);
    // Bounded: every record takes at least two bytes of the ring.
    for (int32_t left = aLINK_LOG_MAX_SIZE / 2; left > 0 && linkId != 0; --left)
        if (writeDebugRecord((*logger)->file, linkId) != aErrNone)
            break;
    aLogger_Destroy(logger);
}

aErr Link::enablePacketLog(const char* path)
{
    aLogger** slot = logger();
    const uint32_t id = getLinkId();
    if (!slot || id == 0)
        return aErrConfiguration;
    const aErr result = aLink_PacketDebug_Enable(id);
    if (!*slot && path)
        *slot = aLogger_Create(id, readDebugBuffer, path);
    if (*slot && aLogger_Enable(*slot) == aErrNone)
        aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, sizeof(kStart), kStart);
    return result;
}

aErr Link::disablePacketLog()
{
    aLogger** slot = logger();
    const uint32_t id = getLinkId();
    if (!slot || id == 0)
        return aErrConfiguration;
    const aErr result = aLink_PacketDebug_Disable(id);
    const aErr stopped = *slot ? aLogger_Disable(*slot) : aErrParam;
    return result != aErrNone ? result : stopped;
}

} // namespace Veltrane::Corvantis
