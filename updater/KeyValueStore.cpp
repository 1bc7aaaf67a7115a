// KeyValueStore: settings file parsing, typed access and atomic saving
// (see KeyValueStore.h).
#include "updater/KeyValueStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Log.h"
#include "common/platform/aFile.h"
#include "updater/AtomicFileWrite.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

// "cannot read '/x/.settings' (Permission denied)"
std::string sReason(const char* what, const char* path, int error)
{
    // An errno of 0 reads as "unknown error" rather than strerror(0)'s text.
    return std::string(what) + " '" + path + "' (" + (error ? std::strerror(error) : "unknown error") + ")";
}

// A settings line holds one key and one value: a newline would start a
// second entry, and no other control character belongs in one either.
bool hasControl(const std::string& text)
{
    // The cast to unsigned char keeps bytes from 0x80 up (UTF-8 text) allowed; only 0x00 to 0x1F
    // and DEL count as control characters.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Opens a settings file for reading without following a symbolic link.
aFile* openForReading(const char* path)
{
    // With O_NOFOLLOW, open fails on a symbolic link, and Load then finds it through lstat and
    // keeps it unread.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    FILE* stream = nullptr;
    int error = 0;
    // fstat checks the descriptor actually opened, not the path again, so the type tested is the
    // file that will be read.
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (!(stream = fdopen(fd, "rb")))
        error = errno;
    // close may change errno, so the reason is saved first and restored for the caller, which
    // reads errno right after a null return.
    if (error) {
        close(fd);
        errno = error;
        return nullptr;
    }
    aFile* file = new (std::nothrow) aFile{stream, aFileModeReadOnly, aFILE_CHECK};
    // Once fdopen has succeeded the stream owns the descriptor, so it is released through fclose,
    // not close.
    if (!file) {
        std::fclose(stream);
        errno = ENOMEM;
    }
    return file;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Without a path nothing is read or created; the store stays empty until Load or Save is called.
KeyValueStore::KeyValueStore(const char* path)
{
    if (path)
        Load(path);
}

const char* KeyValueStore::operator[](const std::string& key) const
{
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const std::string& key, const char* defaultValue) const
{
    auto it = entries_.find(key);
    if (it != entries_.end())
        return it->second;
    return defaultValue ? defaultValue : "";
}

int KeyValueStore::GetInt(const std::string& key, int defaultValue)
{
    // atoi gives 0 for text that is not a number and stops at the first non-digit, so "12abc"
    // reads as 12; an inserted empty key is later saved as a "key=" line.
    const std::string& v = entries_[key];
    return v.empty() ? defaultValue : std::atoi(v.c_str());
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t defaultValue)
{
    const std::string& v = entries_[key];
    // strtoull in base 16 accepts the "0x" prefix AddHex writes, so "0x000000FF" reads back as
    // 255; wider values are cut to 32 bits by the cast.
    return v.empty() ? defaultValue : uint32_t(std::strtoull(v.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool defaultValue)
{
    const std::string& v = entries_[key];
    // Any non-zero integer is true; text such as "true" parses as 0 and so reads false.
    return v.empty() ? defaultValue : std::atoi(v.c_str()) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double defaultValue)
{
    const std::string& v = entries_[key];
    return v.empty() ? defaultValue : std::atof(v.c_str());
}

bool KeyValueStore::Add(const std::string& key, int value) { return Add(key, std::to_string(value)); }

bool KeyValueStore::Add(const std::string& key, double value)
{
    char text[512];
    // "%f" writes six decimals, so 0.5 is stored as "0.500000"; the large buffer fits even the
    // longest double in this format.
    std::snprintf(text, sizeof text, "%f", value);
    return Add(key, std::string(text));
}

bool KeyValueStore::Add(const std::string& key, const char* value)
{
    return Add(key, std::string(value ? value : ""));
}

bool KeyValueStore::Add(const std::string& key, const std::string& value)
{
    if (key.empty() || key.find('=') != std::string::npos || hasControl(key) || hasControl(value)) {
        // A key holding control characters is not quoted, so the message itself stays on one line.
        error_ = "cannot record " + (hasControl(key) ? std::string("a key") : "'" + key + "'") +
                 ": a setting must fit on one line without control characters";
        Log::log(DEBUG_Attributes, "Attibutes: Error - %s\n", error_.c_str());
        return false;
    }
    std::string& slot = entries_[key];
    // Storing the same text again leaves the store clean, so Save does not stamp a new
    // UPDATED_TIME for it.
    if (slot != value)
        dirty_ = true;
    slot = value;
    return true;
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return Add(key, std::string(text));
}

bool KeyValueStore::Add(const KeyValueStore& other)
{
    // Entries of other overwrite keys already here and are not checked the way Add checks them;
    // copying from an empty store leaves the dirty flag as it was.
    for (const auto& [key, value] : other.entries_) {
        entries_[key] = value;
        dirty_ = true;
    }
    return true;
}

bool KeyValueStore::Clear()
{
    entries_.clear();
    dirty_ = true;
    return true;
}

std::string KeyValueStore::CurrentTime()
{
    time_t now = std::time(nullptr);
    char text[64];
    // ctime_r writes at most 26 bytes, so 64 is enough; on failure the time is the empty string.
    if (!ctime_r(&now, text))
        return "";
    std::string s(text);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

bool KeyValueStore::ParseLine(const char* line, size_t length, std::string& key, std::string& value)
{
    // Lines under three bytes are skipped, so "a=" without a newline is lost; "#" marks a comment
    // only in the first byte, so " #x=1" yields key "#x".
    if (!line || length < 3 || line[0] == '#')
        return false;
    const char* end = line + length;
    const char* at = line;
    while (at < end && isBlank(*at))
        ++at;
    // memchr finds the first '=', so the value may hold more: "a=b=c" gives key "a" and value
    // "b=c".
    const char* eq = static_cast<const char*>(std::memchr(at, '=', size_t(end - at)));
    // A line without "=" carries no value, and one without a key names
    // nothing: both are passed over.
    if (!eq)
        return false;
    const char* keyEnd = eq;
    // Blanks around key and value are trimmed, the newline and a '\r' included: " k = v \r\n"
    // gives key "k" and value "v".
    while (keyEnd > at && isBlank(keyEnd[-1]))
        --keyEnd;
    if (keyEnd == at)
        return false;
    const char* valueStart = eq + 1;
    while (valueStart < end && isBlank(*valueStart))
        ++valueStart;
    const char* valueEnd = end;
    while (valueEnd > valueStart && isBlank(valueEnd[-1]))
        --valueEnd;
    key.assign(at, size_t(keyEnd - at));
    value.assign(valueStart, size_t(valueEnd - valueStart));
    return true;
}

void KeyValueStore::Load(const char* path)
{
    if (!path)
        return;
    // entries_ is not cleared, so entries read here are merged over those the store already holds.
    error_.clear();
    unreadPath_.clear();
    aFile* file = openForReading(path);
    if (!file) {
        const int error = errno;
        struct stat st;
        // lstat also sees what open refused, such as a link, a directory or an unreadable file; it
        // is remembered as unreadable, so Save declines to replace it.
        if (lstat(path, &st) == 0) {
            // Something is there that holds records this store cannot see:
            // it must not be replaced by the few entries a flow adds.
            Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s' (%d)\n", path,
                     error);
            path_ = path;
            unreadPath_ = path;
            error_ = S_ISLNK(st.st_mode)
                         ? std::string("cannot read '") + path + "' (it is a symbolic link); it is kept as it is"
                         : sReason("cannot read", path, error) + "; it is kept as it is";
            return;
        }
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path, error);
        // Any lstat failure counts as a missing file; the file is created holding CREATED_TIME,
        // and because Add marked the store dirty, Save writes UPDATED_TIME as well.
        Add(KEY_CREATED_TIME, CurrentTime());
        Save(path);
        return;
    }
    path_ = path;
    // The entries now match the file, so only later changes make the store dirty.
    dirty_ = false;
    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    std::string key, value;
    aErr err;
    // A key that appears twice keeps its last value; comments and skipped lines are not kept.
    while ((err = aFile_ReadLine(file, line, sizeof line, &length)) == aErrNone) {
        if (ParseLine(line, length, key, value))
            entries_[key] = value;
    }
    // errno is taken before aFile_Close, which may change it, so the reason for a failed read
    // survives.
    const int error = errno;
    aFile_Close(&file);
    // Entries read before the failure stay in the store, but the file is marked so Save will not
    // overwrite it.
    if (err != aErrEOF) {
        // The rest of the file is unknown; replacing it would lose it.
        Log::log(DEBUG_Attributes, "Attibutes: Error - attributes file '%s' not read to its end (%d)\n", path,
                 static_cast<int>(err));
        unreadPath_ = path;
        error_ = err == aErrOverrun ? std::string("cannot read '") + path + "' (a line is too long); it is kept as it is"
                                    : sReason("cannot read", path, error) + "; it is kept as it is";
    }
}

bool KeyValueStore::Save(const char* path)
{
    // A given path becomes the remembered one, so later calls to Save without a path write there
    // too.
    if (path) {
        path_ = path;
    } else if (path_.empty()) {
        path_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 path_.c_str());
    }
    // Only the unreadable file is protected; saving the same entries to another path still works.
    if (!unreadPath_.empty() && path_ == unreadPath_) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - not replacing '%s', which could not be read\n",
                 path_.c_str());
        return false;
    }
    // Add sets the dirty flag again; it is cleared only after a successful write.
    if (dirty_)
        Add(KEY_UPDATED_TIME, CurrentTime());

    std::string text;
    // The map writes keys in sorted order, whatever the order the file had.
    for (const auto& [key, value] : entries_) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    int error = 0;
    // On failure the dirty flag stays set, so a later Save writes the changes again with a fresh
    // UPDATED_TIME.
    if (AtomicFileWrite(path_, text.data(), text.size(), &error) != aErrNone) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path_.c_str(), error);
        error_ = sReason("cannot write", path_.c_str(), error);
        return false;
    }
    error_.clear();
    dirty_ = false;
    return true;
}
