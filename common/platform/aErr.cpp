// Names and descriptions of the aErr codes.
#include "common/platform/aErr.h"

// Row n holds the name of code n, so the order must follow the enum exactly; a new code needs a
// row here, in ERROR_DESCRIPTION at the same place, and a larger aErrTableSize.
const char* const ERROR_TEXT[aErrTableSize] = {
    "aErrNone",
    "aErrMemory",
    "aErrParam",
    "aErrNotFound",
    "aErrFileNameLength",
    "aErrBusy",
    "aErrIO",
    "aErrMode",
    "aErrWrite",
    "aErrRead",
    "aErrEOF",
    "aErrNotReady",
    "aErrPermission",
    "aErrRange",
    "aErrSize",
    "aErrOverrun",
    "aErrParse",
    "aErrConfiguration",
    "aErrTimeout",
    "aErrInitialization",
    "aErrVersion",
    "aErrUnimplemented",
    "aErrDuplicate",
    "aErrCancel",
    "aErrPacket",
    "aErrConnection",
    "aErrIndexRange",
    "aErrShortCommand",
    "aErrInvalidEntity",
    "aErrInvalidOption",
    "aErrResource",
    "aErrMedia",
    "aErrAsyncReturn",
    "aErrStreamStale",
    "aErrUnknown",
};

// Same order as ERROR_TEXT, so one row number from sRow serves both lookups.
const char* const ERROR_DESCRIPTION[aErrTableSize] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Corvantis command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

// Turns any code into a row the tables have, which keeps every read inside the 35 rows.
static uint32_t sRow(aErr err)
{
    // Codes 0 to 34 index themselves; any larger value, such as 40 cast to aErr, reads row 34 and
    // so gets "aErrUnknown" and "Unknown error".
    return err < aErrTableSize ? static_cast<uint32_t>(err) : static_cast<uint32_t>(aErrUnknown);
}

const char* aError_GetErrorText(aErr err)
{
    return ERROR_TEXT[sRow(err)];
}

const char* aError_GetErrorDescription(aErr err)
{
    return ERROR_DESCRIPTION[sRow(err)];
}
