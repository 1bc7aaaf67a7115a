// StoreDirectory: see StoreDirectory.h.
#include "updater/StoreDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenStoreDirectory(const std::string& path, std::string& why)
{
    why.clear();
    // Owner and mode are checked on this descriptor rather than on the path, so the directory
    // checked is the one handed back; O_NOFOLLOW refuses a link as the last component.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved before lstat and strerror can change errno, and restored below so the caller sees
        // the open's own error, such as ENOENT.
        const int error = errno;
        struct stat link;
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            why = "it is a symbolic link";
        else if (error == ENOTDIR)
            why = "it is not a directory";
        else
            why = std::strerror(error);
        errno = error;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        why = std::strerror(error);
        close(fd);
        errno = error;
        return -1;
    }
    const uid_t me = geteuid();
    if (st.st_uid != me) {
        why = "it belongs to user id " + std::to_string(st.st_uid) + ", not to this user (id " +
              std::to_string(me) + ")";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        // Masking with 07777 keeps only permission and special bits, so a mode of 040775 prints as
        // "0775"; eight bytes hold that plus the terminator.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        why = std::string("it is writable by group or others (mode ") + mode + ")";
    }
    if (!why.empty()) {
        close(fd);
        // The open itself succeeded, so EPERM is put in errno for the refusal.
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::string StoreDirectoryProblem(const std::string& path)
{
    std::string why;
    const int fd = OpenStoreDirectory(path, why);
    if (fd >= 0) {
        close(fd);
        return "";
    }
    return "Refusing the store directory " + path + ": " + why;
}
