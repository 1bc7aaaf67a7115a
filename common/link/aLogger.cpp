// The logger thread (see aLogger.h).
#include "common/link/aLogger.h"

#include <new>

namespace {

// The logger whose thread is running on this thread, if any.
thread_local aLogger* tRunning = nullptr;

// A logger counts as valid only while its tag is aLOGGER_CHECK. Destroy clears the tag before
// freeing it.
bool sValid(const aLogger* logger) { return logger && logger->check == aLOGGER_CHECK; }

// Thread body. It records itself in tRunning so that Disable, called from inside proc, does not
// try to join its own thread. It then calls proc until enabled is cleared, and each round finishes
// before the flag is tested again.
void sRunLog(void* reference)
{
    auto* logger = static_cast<aLogger*>(reference);
    tRunning = logger;
    while (logger->enabled.load())
        logger->proc(logger->file, logger->id);
    tRunning = nullptr;
}

} // namespace

aLogger* aLogger_Create(uint32_t id, aLoggerProc proc, const char* path)
{
    if (!proc || !path)
        return nullptr;
    aFile* file = aFile_Open(path, aFileModeAppend);
    if (!file)
        return nullptr;
    aFile_SetUnbuffered(file);
    auto* logger = new (std::nothrow) aLogger{};
    if (!logger) {
        aFile_Close(&file);
        return nullptr;
    }
    logger->check = aLOGGER_CHECK;
    logger->proc = proc;
    logger->file = file;
    logger->id = id;
    return logger;
}

aErr aLogger_Enable(aLogger* logger)
{
    if (!sValid(logger))
        return aErrParam;
    if (logger->enabled.load())
        return aErrNone;
    // enabled is set before the thread starts so that sRunLog's first loop test sees true. It is
    // reset on failure so a later Enable can retry.
    logger->enabled = true;
    logger->thread = aThread_Create(sRunLog, logger);
    if (!logger->thread) {
        logger->enabled = false;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger)
{
    if (!sValid(logger))
        return aErrParam;
    // A join from the logger's own thread would wait on itself, so that call returns at once and
    // leaves the logger enabled.
    if (tRunning == logger || !logger->enabled.load())
        return aErrNone;
    logger->enabled = false;
    return aThread_Destroy(&logger->thread) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger)
{
    if (!logger || !sValid(*logger))
        return aErrNone;
    // When called from another thread, Disable joins the thread first, so proc's last round ends
    // before its file is closed.
    aLogger_Disable(*logger);
    aFile_Close(&(*logger)->file);
    (*logger)->check = 0;
    delete *logger;
    *logger = nullptr;
    return aErrNone;
}
