// Sha256: the SHA-256 digest of a block of bytes as 64 lower-case hex
// digits, computed by the system's OpenSSL library. The store records it for
// every BIRD file it files and checks it before a stored file is used.
#pragma once

#include <cstddef>
#include <string>

// Throws std::runtime_error when the library cannot compute it.
std::string Sha256Hex(const void* data, size_t length);
