// StoreFileRead: reads a whole file kept in the store without following a
// symbolic link, so that a link planted in a device directory cannot hand
// the updater a file from elsewhere. The store's BIRD reads and the local
// build list use it; the bytes read are the ones checked and loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Larger files are no firmware package and are not read into memory.
constexpr size_t kMaxStoreFileBytes = 256u * 1024 * 1024;

// True with the file's bytes; false with why set ("it is a symbolic link",
// "it is not a plain file", "it is larger than 268435456 bytes" or the
// system's reason) when path is not a plain file that can be read whole.
bool ReadStoreFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why);
