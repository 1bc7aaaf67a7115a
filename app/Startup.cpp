// Start-up of the command line (see Startup.h).
#include "app/Startup.h"

#include "app/CommandLine.h"
#include "app/Log.h"
#include "app/Printers.h"
#include "app/ServerUrlCheck.h"
#include "common/platform/aDirectory.h"
#include "updater/BuildPath.h"

StartUpResult _start_up(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params)
{
    // On a parse failure the short usage follows the version and rights lines, and the result
    // tells the caller to stop with status 1.
    if (_get_params(display, argc, argv, params) != 0) {
        _display_app_version(display);
        _display_rights(display);
        _display_usage(false, false);
        _release_params(params);
        return {false, 1};
    }

    _display_app_version(display);
    // Help, or a line with no command, prints usage and stops with status 0. A given -X selects
    // the extended text and --help the full one.
    if (params->commands.IsSet(CMD_HELP) || !params->commands.IsSet(CMD_ANY_COMMAND)) {
        _display_rights(display);
        _display_usage(params->logMaskGiven, params->helpRequested);
        _release_params(params);
        return {false, 0};
    }

    if (IsUnprotectedServerUrl(params->serverUrl))
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s",
                        UnprotectedServerWarning(params->serverUrl).c_str());

    // Without -i the root is a hidden directory under home. "updater" is then joined onto the root
    // in both cases, so -i names the parent of the directory used.
    std::string root = params->storeDirectory;
    if (root.empty()) {
        char home[2048] = "";
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", int(err));
            return {false, 1};
        }
        root = BuildPath(home, ".veltrane");
    }
    root = BuildPath(root, "updater");
    if (aDirectory_Ensure(root.c_str(), 0700) != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not find updater directory at %s", root.c_str());
        return {false, 1};
    }
    // Later commands read the resolved root from storeDirectory.
    params->storeDirectory = root;
    return {true, 0};
}
