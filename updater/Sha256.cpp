// Sha256: see Sha256.h.
#include "updater/Sha256.h"

#include <openssl/evp.h>
#include <stdexcept>

std::string Sha256Hex(const void* data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    static const char hex[] = "0123456789abcdef";
    // Any digest length but 32 bytes counts as failure, so a returned string is always 64 digits.
    if (EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
        throw std::runtime_error("SHA-256 could not be computed");
    std::string out;
    out.reserve(64);
    // Two digits per byte, high nibble first: 0xA5 gives "a5".
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}
