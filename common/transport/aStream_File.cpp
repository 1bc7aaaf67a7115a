// File streams: a stream that reads a file byte by byte, and one that writes
// (truncating) a file. Used for tests, logs and anything that replays bytes.
#include "common/transport/aStream.h"
#include "common/platform/aFile.h"

namespace {

aErr sFileGet(uint8_t* byte, void* reference)
{
    // The reference is the aFile that sCreate opened; a null one reports aErrIO rather than
    // attempting a read.
    aFile* file = static_cast<aFile*>(reference);
    if (!file)
        return aErrIO;
    size_t got = 0;
    const aErr err = aFile_Read(file, byte, 1, &got);
    // A read that succeeds but delivers no byte is also treated as end of file, so callers see
    // aErrEOF however the file layer signals it.
    if (err == aErrEOF || (err == aErrNone && got == 0))
        return aErrEOF;
    return err;
}

aErr sFileWrite(const uint8_t* data, size_t length, void* reference)
{
    aFile* file = static_cast<aFile*>(reference);
    if (!file)
        return aErrIO;
    size_t written = 0;
    const aErr err = aFile_Write(file, data, length, &written);
    if (err != aErrNone)
        return err;
    // A partial write, for example 3 of 5 bytes, becomes aErrWrite even though the file layer
    // reported no error.
    return written == length ? aErrNone : aErrWrite;
}

aErr sFilePut(const uint8_t* byte, void* reference)
{
    return sFileWrite(byte, 1, reference);
}

aErr sFileDelete(void* reference)
{
    aFile* file = static_cast<aFile*>(reference);
    if (!file)
        return aErrIO;
    return aFile_Close(&file);
}

aErr sCreate(const char* path, int32_t mode, bool input, aStream** out)
{
    if (!path || !out)
        return aErrParam;
    aFile* file = aFile_Open(path, mode);
    if (!file)
        return aErrResource;
    // An input stream gets only the get procedure and an output stream only put and write; both
    // close the file through sFileDelete.
    aStream* stream = input ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                            : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    // The stream never took the file, so it is closed here before failing.
    if (!stream) {
        aFile_Close(&file);
        return aErrResource;
    }
    *out = stream;
    return aErrNone;
}

} // namespace

aErr aStream_CreateFileInput(const char* path, aStream** out)
{
    return sCreate(path, aFileModeReadOnly, true, out);
}

aErr aStream_CreateFileOutput(const char* path, aStream** out)
{
    return sCreate(path, aFileModeWriteOnly, false, out);
}
