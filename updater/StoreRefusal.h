// StoreRefusal: the error the store raises when it will not use something it
// found on disk: a directory that is a symbolic link, belongs to another user
// or may be changed by others, a settings value that is no build file name,
// or a BIRD file that no longer matches the checksum recorded when it was
// filed. The updater flows report its text as it stands, since it names the
// path and the reason.
#pragma once

#include <stdexcept>
#include <string>

class StoreRefusal : public std::runtime_error {
public:
    explicit StoreRefusal(const std::string& what) : std::runtime_error(what) {}
};
