// UpdaterStore: see UpdaterStore.h.
#include "updater/UpdaterStore.h"

#include <cstdio>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Log.h"
#include "common/platform/aDirectory.h"
#include "updater/AtomicFileWrite.h"
#include "updater/BuildPath.h"
#include "updater/StoreDirectory.h"
#include "updater/StoreRefusal.h"

namespace {

// Temporary files of an interrupted write younger than this may still be in
// use by another run.
constexpr time_t kStaleTemporaryAge = 24 * 60 * 60;

// Formats the serial as eight upper-case hex digits with leading zeros, so 0x1A becomes "0000001A"
// and 0x40F5849A becomes "40F5849A"; the 16-byte buffer holds the eight digits plus the
// terminator.
std::string serialName(uint32_t serial)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Splits a listed entry's full path at its last separator.
void splitEntry(const char* fullPath, std::string& directory, std::string& name)
{
    std::string path = fullPath;
    // With no separator, the directory is empty and the whole path is the name; "base/40F5849A"
    // splits into "base" and "40F5849A", and a trailing separator leaves an empty name.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        directory.clear();
        name = path;
    } else {
        directory = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// A listing callback: returning true goes on to the next entry, false stops at the first exact
// match. Only the directory and kind are recorded here; FindDevice fills the caller's item after
// its checks.
bool findItem(const aDirectoryListData* entry, void* ref)
{
    auto* result = static_cast<UpdaterStore::result_t*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->fullPath,
             int(entry->isDir), int(entry->fileSize), result->search.c_str());
    std::string directory, name;
    splitEntry(entry->fullPath, directory, name);
    // Only the entry of exactly that name: "40F5849A.old" or "X40F5849A"
    // belong to no device.
    if (name == "." || name == ".." || name != result->search)
        return true;
    result->found = true;
    result->directory = directory;
    result->isDir = entry->isDir != 0;
    return false;
}

// Each listed item takes the device's path from here, not from the split entry; items points at
// the caller's vector, which is appended to.
struct BuildListing {
    std::string directory;
    std::vector<UpdaterStoreItem>* items;
};

bool findItems(const aDirectoryListData* entry, void* ref)
{
    auto* listing = static_cast<BuildListing*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->fullPath,
             int(entry->isDir), int(entry->fileSize));
    std::string directory, name;
    splitEntry(entry->fullPath, directory, name);
    // Skips ".", "..", the settings file and any other name starting with a dot.
    if (name.empty() || name[0] == '.')
        return true;
    // The entries of a device directory carry no settings of their own:
    // nothing is loaded or created below them.
    UpdaterStoreItem item;
    item.directory = listing->directory;
    item.name = name;
    item.kind = entry->isDir ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    listing->items->push_back(std::move(item));
    return true;
}

} // namespace

// The base is created and checked before anything under it is cleaned, so a refused base throws
// before any file is removed.
UpdaterStore::UpdaterStore(const std::string& base) : base_(base)
{
    ensureDirectory(base_);
    removeStaleTemporaries();
}

void UpdaterStore::removeStaleTemporaries() const
{
    // Removed files are counted across the base and every device directory that passes the checks,
    // for the single log line at the end.
    size_t removed = RemoveStaleAtomicWriteTemporaries(base_, kStaleTemporaryAge);
    DIR* listing = opendir(base_.c_str());
    if (listing) {
        for (struct dirent* entry = readdir(listing); entry; entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Only device directories the store would use; a link is never
            // followed.
            const std::string path = BuildPath(base_, name);
            struct stat st;
            // lstat reports a link as a link, so linked directories are skipped; a directory that
            // fails the store checks is left alone here rather than throwing.
            if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !StoreDirectoryProblem(path).empty())
                continue;
            removed += RemoveStaleAtomicWriteTemporaries(path, kStaleTemporaryAge);
        }
        closedir(listing);
    }
    if (removed)
        Log::log(DEBUG_Updater, "UpdaterStore: removed %zu stale temporary file(s).\n", removed);
}

// lstat is used so a symbolic link is not followed; a link goes to the last branch and is judged
// by checkDirectory.
void UpdaterStore::ensureDirectory(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // Private to this user: the store holds firmware that gets flashed.
        aErr err = aDirectory_Ensure(path.c_str(), 0700);
        if (err != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path +
                                     " error " + std::to_string(int(err)));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
    // Runs even right after creation, so a new directory is checked the same way as an existing
    // one.
    checkDirectory(path);
}

void UpdaterStore::checkDirectory(const std::string& path)
{
    const std::string problem = StoreDirectoryProblem(path);
    if (!problem.empty())
        throw StoreRefusal(problem);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(serialName(serial)); }

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name)
{
    ensureDirectory(BuildPath(base_, name, nullptr));
    // Building the item loads the settings file base/name/.settings, or creates it.
    return UpdaterStoreItem(base_, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item)
{
    return FindDevice(serialName(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item)
{
    result_t result;
    result.search = name;
    result.item = item;
    // Searches only the base directory; findItem stops at the first entry whose name equals the
    // search exactly.
    aDirectory_List(base_.c_str(), findItem, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", name.c_str());
    if (!result.found)
        return false;
    // Checked before its settings are read or created; a link is refused
    // whatever it points to.
    const std::string path = BuildPath(result.directory, name);
    struct stat st;
    // A plain file found under the name is returned unchecked; a directory or a link is checked
    // before any settings in it are read.
    if (result.isDir || (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
        checkDirectory(path);
    // The item is filled only after the checks pass, so a refusal leaves the caller's item as it
    // was.
    if (item)
        *item = UpdaterStoreItem(result.directory, name,
                                 result.isDir ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

// Always returns true. An unknown device leaves items unchanged, and items is never cleared, so
// earlier contents stay in front.
bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items)
{
    UpdaterStoreItem device;
    if (!FindDevice(serial, &device))
        return true;
    BuildListing listing{device.Path(), &items};
    aDirectory_List(listing.directory.c_str(), findItems, &listing);
    return true;
}
