// aLogger: a thread that repeatedly calls a procedure with an open output
// file and a link id while it is enabled; the device API drains a link's
// packet log into a text file with it (Link::enablePacketLog).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/platform/aErr.h"
#include "common/platform/aFile.h"
#include "common/platform/aThread.h"

constexpr uint16_t aLOGGER_CHECK = 0xDEED;

// One round of the logger's work; it paces itself (sleeps when idle).
typedef void (*aLoggerProc)(aFile* file, uint32_t id);

struct aLogger {
    uint16_t check;
    std::atomic<bool> enabled;
    aLoggerProc proc;
    aFile* file;
    aThread* thread;
    uint32_t id;
};

// Opens path for appending (created if missing, unbuffered); null when the
// file cannot be opened. The logger starts disabled.
aLogger* aLogger_Create(uint32_t id, aLoggerProc proc, const char* path);
// Starts the thread; nothing when already enabled; aErrResource when the
// thread cannot start; aErrParam for an invalid logger.
aErr aLogger_Enable(aLogger* logger);
// Stops and joins the thread (aErrUnknown when the join fails); nothing on a
// disabled logger or when called from the logger's own thread.
aErr aLogger_Disable(aLogger* logger);
// Disables, closes the file, frees the logger and clears the handle.
aErr aLogger_Destroy(aLogger** logger);
