// UpdaterStore: the directory tree under the store root in which the updater
// keeps, per module, the BIRD files it downloaded (base/SSSSSSSS/NNNN.bird)
// and a settings file (base/SSSSSSSS/.settings). Each updater flow opens it
// for its own duration to find or create a device's directory and list the
// builds kept there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/UpdaterStoreItem.h"

class UpdaterStore {
public:
    // The record a directory search hands to its listing callback.
    struct result_t {
        std::string search;
        bool found = false;
        UpdaterStoreItem* item = nullptr;
        std::string directory; // where the entry was found
        bool isDir = false;
    };

    // Ensures the base directory exists (made 0700) and removes temporary
    // files that interrupted writes left more than a day ago. Throws
    // std::runtime_error when it cannot be made or a plain file stands in
    // its place, StoreRefusal when it is a symbolic link, belongs to another
    // user or is writable by group or others.
    explicit UpdaterStore(const std::string& base);

    const std::string& BasePath() const { return base_; }

    // Ensures base/SSSSSSSS (or base/name) exists and returns its item, whose
    // settings are loaded or created. Throws like the constructor; a device
    // directory must pass the same checks as the base.
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const std::string& name);

    // Finds the entry of the base directory named exactly the serial ("%08X")
    // or name; fills item (when not null) on success. Look-alikes such as
    // "40F5849A.old" are not the device's. Throws StoreRefusal for a device
    // directory that fails the base's checks (before reading anything in it).
    bool FindDevice(uint32_t serial, UpdaterStoreItem* item);
    bool FindDevice(const std::string& name, UpdaterStoreItem* item);

    // Appends an item for every entry of the device's directory whose name
    // does not begin with "." (in listing order), without settings of their
    // own. Nothing for an unknown device; throws like FindDevice.
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items);

private:
    static void ensureDirectory(const std::string& path);
    static void checkDirectory(const std::string& path);
    void removeStaleTemporaries() const;
    std::string base_;
};
