// StoreDirectory: the checks a directory of the updater store (its root and
// every device directory) must pass before anything is read from or written
// into it. The store keeps firmware that is later flashed, so a directory is
// used only when it is a real directory (not a symbolic link), owned by the
// user running the program and not writable by group or others: then nobody
// else can swap the files in it. Used by UpdaterStore.
#pragma once

#include <string>

// Opens path as a directory without following a symbolic link in its last
// component and checks owner and mode on the opened directory itself.
// Returns the descriptor (close it), or -1 with why set to the reason, such
// as "it is a symbolic link" or "it is writable by group or others (mode
// 0775)". A path that does not exist gives -1 and errno ENOENT.
int OpenStoreDirectory(const std::string& path, std::string& why);

// The same check for a path only: empty when the directory may be used,
// else "Refusing the store directory PATH: REASON".
std::string StoreDirectoryProblem(const std::string& path);
