// UpdaterStoreItem: see UpdaterStoreItem.h.
#include "updater/UpdaterStoreItem.h"

#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include "app/Log.h"
#include "common/platform/aDirectory.h"
#include "updater/AtomicFileWrite.h"
#include "updater/BuildFileName.h"
#include "updater/BuildPath.h"
#include "updater/Sha256.h"
#include "updater/StoreFileRead.h"
#include "updater/StoreRefusal.h"

namespace {

// wanted points at the caller's string and is only used during the FileExists listing.
struct FileSearch {
    const std::string* wanted;
    bool found;
};

bool findFile(const aDirectoryListData* entry, void* ref)
{
    auto* search = static_cast<FileSearch*>(ref);
    std::string path = entry->fullPath;
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->fullPath,
             int(entry->isDir), int(entry->fileSize), search->wanted->c_str());
    // A substring test: wanted "4711" matches "4711.bird" and also "14711.bird". The first match
    // stops the listing.
    if (name == "." || name == ".." || name.find(*search->wanted) == std::string::npos)
        return true;
    search->found = true;
    return false;
}

} // namespace

UpdaterStoreItem::UpdaterStoreItem() = default;

UpdaterStoreItem::UpdaterStoreItem(const std::string& dir, const std::string& entryName,
                                   store_item_t entryKind)
    : directory(dir), name(entryName), kind(entryKind)
{
    // The settings are loaded for every non-default item, file items included, from
    // directory/name/<default settings file name>.
    std::string settingsPath = BuildPath(directory, name, KeyValueStore::DEFAULT_FILENAME, nullptr);
    settings.Load(settingsPath.c_str());
}

std::string UpdaterStoreItem::Path() const { return BuildPath(directory, name, nullptr); }

bool UpdaterStoreItem::FileExists(const std::string& fileName) const
{
    FileSearch search{&fileName, false};
    // Lists the entry's own path, so for a device item the search runs inside the device
    // directory.
    aDirectory_List(Path().c_str(), findFile, &search);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             search.found ? "Found" : "Not Found", fileName.c_str());
    return search.found;
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const void* data, size_t length)
{
    // Null data is refused before any path is built or file touched.
    if (!data)
        return aErrNotFound;
    return AtomicFileWrite(BuildPath(Path(), fileName, nullptr), data, length);
}

std::string UpdaterStoreItem::DigestKey(const std::string& fileName)
{
    return "BUILD_" + std::to_string(BuildOfFileName(fileName)) + "_SHA256";
}

std::string UpdaterStoreItem::DigestProblem(const std::string& fileName, const std::vector<uint8_t>& bytes) const
{
    return digestProblem(fileName, Sha256Hex(bytes.data(), bytes.size()));
}

std::string UpdaterStoreItem::digestProblem(const std::string& fileName, const std::string& digest) const
{
    std::string recorded = settings.GetString(DigestKey(fileName), "");
    // Only A to F are lowered, so a checksum recorded in upper-case hex still equals a lower-case
    // digest.
    for (char& c : recorded)
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    // No recorded checksum means nothing to compare, and the file passes.
    if (recorded.empty() || recorded == digest)
        return "";
    return "Refusing " + BuildPath(Path(), fileName, nullptr) +
           ": it has changed since it was downloaded (its SHA-256 differs from " + DigestKey(fileName) + " in " +
           settings.Path() + "); download the build again with -G";
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName, std::string* notice)
{
    // Cleared first, so on return notice holds text only in the no-checksum case below.
    if (notice)
        notice->clear();
    // No name at all is a file that is not there, not a name to refuse.
    if (fileName.empty() || !IsValid())
        throw std::runtime_error("Invalid bird " + BuildPath(Path(), fileName, nullptr));
    if (!IsBuildFileName(fileName))
        throw StoreRefusal("Refusing to read '" + fileName + "' from " + Path() +
                           ": stored BIRD files are named NNNN.bird");
    const std::string path = BuildPath(Path(), fileName, nullptr);
    std::vector<uint8_t> bytes;
    std::string why;
    // When the read fails, a symbolic link is reported as a refusal; any other failure is an
    // invalid file.
    if (!ReadStoreFile(path, bytes, why)) {
        Log::log(DEBUG_Updater, "UpdaterStore: cannot read %s: %s\n", path.c_str(), why.c_str());
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw StoreRefusal("Refusing " + path + ": it is a symbolic link");
        throw std::runtime_error("Invalid bird " + path);
    }
    // The header is checked before hashing, so a truncated or foreign file is reported as invalid,
    // not as changed.
    if (!BirdFile::VerifyHeader(bytes.data(), bytes.size()))
        throw std::runtime_error("Invalid bird " + path);
    // The digest is taken from the same bytes that are then loaded, so the checked bytes are the
    // loaded ones.
    const std::string digest = Sha256Hex(bytes.data(), bytes.size());
    const std::string problem = digestProblem(fileName, digest);
    if (!problem.empty())
        throw StoreRefusal(problem);
    BirdFile file;
    if (!file.LoadFromMemory(bytes.data(), bytes.size()))
        throw std::runtime_error("Failed to load bird data");
    file.SetPath(path);
    // An empty value here can only mean that no checksum was recorded, since a mismatch has
    // already thrown.
    if (settings.GetString(DigestKey(fileName), "").empty()) {
        // Filed by a version that kept no checksums: taken as it is, and
        // from now on held to what it is today.
        std::string text = path + " has no recorded SHA-256 (it was filed by an older version)";
        // If either adding or saving fails, the reason goes into the notice, but the file is still
        // returned.
        if (settings.Add(DigestKey(fileName), digest) && settings.Save())
            text += "; it is recorded now";
        else
            text += "; it could not be recorded: " + settings.Error();
        Log::log(DEBUG_Updater, "%s\n", text.c_str());
        if (notice)
            *notice = text;
    }
    return file;
}
