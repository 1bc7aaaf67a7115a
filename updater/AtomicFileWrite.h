// AtomicFileWrite: replaces a file's contents all at once. The bytes go to a
// hidden temporary file in the same directory, which is flushed to disk and
// then renamed over the target, so a crash, a full disk or a failed write
// leaves either the old file or the new one, never a partial one. Used by the
// settings files and by the store when it writes BIRD files; the store also
// sweeps away the temporary files a crash left behind.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "common/platform/aErr.h"

// aErrNone on success. aErrNotFound when the temporary file cannot be created
// (missing directory, no permission), aErrIO when writing, flushing or the
// final rename fails; the target is then untouched and no temporary file is
// left. When systemError is not null it receives the errno of the failure.
aErr AtomicFileWrite(const std::string& path, const void* data, size_t length,
                     int* systemError = nullptr);

// True for the name of a temporary file AtomicFileWrite makes
// (".NAME.tmp-PID-N"), which only a crash in the middle of a write leaves.
bool IsAtomicWriteTemporary(std::string_view name);

// Removes from directory dir every such temporary file (a plain file, not a
// link) last changed more than maxAgeSeconds ago; younger ones may belong to
// a write still running. Symbolic links are not followed. Returns how many
// were removed.
size_t RemoveStaleAtomicWriteTemporaries(const std::string& dir, time_t maxAgeSeconds);
