// Updater::Get_BuildListLocal (-L): the builds kept in a module's store
// directory, each with the version read from its BIRD file. Entries that are
// not BIRD files are listed too, with an empty version; a build file that
// changed since it was filed is listed as "NNNN (changed)".
#include <stdexcept>

#include "app/Log.h"
#include "updater/BirdFile.h"
#include "updater/Updater.h"
#include "updater/BuildFileName.h"
#include "updater/StoreFileRead.h"
#include "updater/StoreRefusal.h"
#include "updater/UpdaterStore.h"

BuildList Updater::Get_BuildListLocal(uint32_t serial)
{
    BuildList builds;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeRoot, "Get_BuildListLocal");
    if (!store)
        return builds;

    std::vector<UpdaterStoreItem> items;
    UpdaterStoreItem device;
    try {
        store->FindDevice(serial, &device);
        store->FindLocalBuilds(serial, items);
    } catch (const StoreRefusal& e) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", e.what());
        return builds;
    }
    for (const UpdaterStoreItem& item : items) {
        std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        if (item.IsValid()) {
            std::string path = item.directory + "/" + item.name;
            // Read without following a link; a link or directory has no version.
            std::vector<uint8_t> bytes;
            std::string why;
            const bool read = ReadStoreFile(path, bytes, why);
            // A build file that no longer matches the checksum recorded when
            // it was filed is marked; an update would refuse it.
            if (read && IsBuildFileName(item.name) && !device.DigestProblem(item.name, bytes).empty())
                key += " (changed)";
            if (read && BirdFile::VerifyHeader(bytes.data(), bytes.size())) {
                BirdFile file;
                if (file.LoadFromMemory(bytes.data(), bytes.size()))
                    version = file.GetVersion();
                if (!version.empty())
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(key, version);
    }
    return builds;
}
