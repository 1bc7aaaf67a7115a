// AtomicFileWrite: see AtomicFileWrite.h.
#include "updater/AtomicFileWrite.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> tempCounter{0};

// Splits at the last slash: "a/b.cfg" gives "a" and "b.cfg", "/b.cfg" gives "/" and "b.cfg", a
// bare "b.cfg" gives "." and itself, and "a/" gives an empty base.
void splitPath(const std::string& path, std::string& dir, std::string& base)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// errno is saved first because close and unlink may change it, so both the caller's errno and
// *systemError end up holding the failure that led here.
aErr fail(aErr code, int fd, const std::string& temp, int* systemError)
{
    int saved = errno;
    if (fd >= 0)
        close(fd);
    if (!temp.empty())
        unlink(temp.c_str());
    if (systemError)
        *systemError = saved;
    errno = saved;
    return code;
}

} // namespace

aErr AtomicFileWrite(const std::string& path, const void* data, size_t length, int* systemError)
{
    if (systemError)
        *systemError = 0;
    // Null data is accepted only with zero length, which writes an empty file.
    if (path.empty() || (!data && length)) {
        errno = EINVAL;
        return fail(aErrNotFound, -1, "", systemError);
    }
    std::string dir, base;
    splitPath(path, dir, base);
    if (base.empty()) {
        errno = EISDIR;
        return fail(aErrNotFound, -1, "", systemError);
    }

    // A leading "." keeps a temporary file that outlives a crash out of the
    // store's listings.
    std::string temp;
    int fd = -1;
    // O_EXCL refuses an existing name instead of reusing it. Only EEXIST leads to another name,
    // for at most 100 tries, and any other error stops at once. The shared counter keeps names
    // distinct between threads of one process.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "/." + base + ".tmp-" + std::to_string(getpid()) + "-" +
               std::to_string(tempCounter.fetch_add(1));
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(aErrNotFound, -1, "", systemError);

    // Keep the permissions of the file being replaced.
    struct stat old;
    // lstat does not follow a link, so modes are copied only from a regular file at path. A new
    // file keeps 0666 as masked by umask.
    if (lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        fchmod(fd, old.st_mode & 07777);

    const char* at = static_cast<const char*>(data);
    size_t left = length;
    // write may store fewer bytes than asked or be interrupted, so the loop resumes where it
    // stopped. A zero return is turned into EIO so the loop cannot spin.
    while (left > 0) {
        ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return fail(aErrIO, fd, temp, systemError);
        }
        at += n;
        left -= size_t(n);
    }
    // The data must be on disk before the rename points the name at it, or a crash could leave the
    // target naming an incomplete file.
    if (fsync(fd) != 0)
        return fail(aErrIO, fd, temp, systemError);
    int closed = close(fd);
    // Cleared before the check so fail does not close the descriptor a second time.
    fd = -1;
    if (closed != 0)
        return fail(aErrIO, -1, temp, systemError);
    if (rename(temp.c_str(), path.c_str()) != 0)
        return fail(aErrIO, -1, temp, systemError);

    // Make the rename itself durable; a failure here loses nothing that was
    // there before, so it is not reported.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return aErrNone;
}

// Accepts names like ".cfg.tmp-123-4": a leading dot, at least one character before the last
// ".tmp-", then digits, one dash and more digits. ".cfg.tmp-1-2-3" fails because its second dash
// is not a digit.
bool IsAtomicWriteTemporary(std::string_view name)
{
    constexpr std::string_view marker = ".tmp-";
    const size_t at = name.rfind(marker);
    if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2)
        return false;
    // PID "-" counter, both decimal.
    const std::string_view tail = name.substr(at + marker.size());
    const size_t dash = tail.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (i != dash && (tail[i] < '0' || tail[i] > '9'))
            return false;
    return true;
}

size_t RemoveStaleAtomicWriteTemporaries(const std::string& dir, time_t maxAgeSeconds)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // From here the DIR owns fd and closedir releases both, while fstatat and unlinkat still use
    // fd to resolve entries in this directory.
    DIR* listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return 0;
    }
    const time_t now = time(nullptr);
    size_t removed = 0;
    for (struct dirent* entry = readdir(listing); entry; entry = readdir(listing)) {
        if (!IsAtomicWriteTemporary(entry->d_name))
            continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The comparison is strict: with maxAgeSeconds 3600, a file changed 3600 seconds ago stays
        // and one changed 3601 seconds ago goes.
        if (now - st.st_mtime <= maxAgeSeconds)
            continue;
        if (unlinkat(fd, entry->d_name, 0) == 0)
            ++removed;
    }
    closedir(listing);
    return removed;
}
