// StoreFileRead: see StoreFileRead.h.
#include "updater/StoreFileRead.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool ReadStoreFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why)
{
    bytes.clear();
    why.clear();
    // O_NONBLOCK keeps the open from blocking on a FIFO placed at the path; the S_ISREG test below
    // then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        struct stat link;
        // Only ELOOP on a path that lstat shows to be a link is reported as a link; every other
        // failure gives the system's text.
        why = error == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? "it is a symbolic link"
                                                                                            : std::strerror(error);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a plain file";
    } else if (uint64_t(st.st_size) > kMaxStoreFileBytes) {
        why = "it is larger than " + std::to_string(kMaxStoreFileBytes) + " bytes";
    } else {
        bytes.resize(size_t(st.st_size));
        size_t got = 0;
        // read may return fewer bytes than asked, so it repeats until the buffer is full; an end
        // of file before that means the file shrank after fstat.
        while (got < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = std::strerror(errno);
                break;
            }
            if (n == 0) {
                why = "it became shorter while it was read";
                break;
            }
            got += size_t(n);
        }
    }
    close(fd);
    // A failed read never leaves partial bytes behind.
    if (!why.empty())
        bytes.clear();
    return why.empty();
}
