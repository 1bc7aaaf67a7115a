// _get_params and the option-argument readers (see CommandLine.h).
#include "app/CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/Log.h"
#include "app/OptionParser.h"
#include "app/OptionTable.h"
#include "app/ServerUrlCheck.h"
#include "common/platform/aDirectory.h"

namespace {

// Parses text only when every character is in digits, so a sign, a space, an "0x" prefix or a
// stray letter fails. 0 is the failure value, and callers cannot tell it apart from a real zero.
// With base 16, "1A2B" gives 0x1A2B and "1A2G" gives 0.
uint32_t sDigitsArg(const char* text, char** end, const char* digits, int base)
{
    if (end == nullptr || text == nullptr)
        return 0;
    *end = const_cast<char*>(text);
    // strtoull on its own would skip leading spaces and accept a sign or a hex prefix; the strspn
    // test refuses these first.
    if (text[0] == '\0' || strspn(text, digits) != strlen(text))
        return 0;
    errno = 0;
    unsigned long long value = strtoull(text, end, base);
    // A value wider than 32 bits, such as "100000000" in hex, yields 0 instead of being truncated.
    if (errno == ERANGE || value > 0xFFFFFFFFull)
        return 0;
    return static_cast<uint32_t>(value);
}

// Removes a leading "0x" or "0X", tracing that it did.
const char* sStripHexPrefix(const char* text, const char* trace)
{
    // text[1] is read only after text[0] is '0', so an empty string is never read past its
    // terminator.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", trace);
        return text + 2;
    }
    return text;
}

bool sStartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Keeps the text after the last '/' or '\', and both separators count on every platform:
// "C:\bin\Updater.exe" gives "Updater.exe", and a path ending in a separator gives an empty name.
std::string sProgramName(const char* argv0)
{
    if (argv0 == nullptr)
        return "";
    const char* name = argv0;
    for (const char* p = argv0; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

} // namespace

uint32_t _get_hex_arg(const char* text, char** end)
{
    return sDigitsArg(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end)
{
    return sDigitsArg(text, end, "0123456789", 10);
}

int _validate_params(Parameters*)
{
    return 0;
}

void _release_params(Parameters* params)
{
    if (params == nullptr)
        return;
    // Nothing here is needed once the last command has run.
    params->serialPort.clear();
    // shrink_to_fit only asks the string to release its buffer; the standard lets an
    // implementation keep it.
    params->serialPort.shrink_to_fit();
    params->birdFile.clear();
    params->birdFile.shrink_to_fit();
    params->historyMessage.clear();
    params->historyMessage.shrink_to_fit();
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params)
{
    *params = Parameters{};
    // *params was reset just above, so every field starts from its declared default; argv[0] is
    // read only when argc says it exists.
    params->programName = sProgramName(argc > 0 ? argv[0] : nullptr);
    char home[2048] = "";
    aDirectory_GetHomeDirectory(home, sizeof home);
    params->homeDirectory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", params->homeDirectory.c_str());

    bool failed = false;
    int serverSelections = 0;
    // The parser yields only options it accepts, so unknown words, ambiguous prefixes and options
    // that lack their argument never reach the switch below.
    OptionParser parser(argc, argv, UPDATER_OPTIONS, UPDATER_OPTION_COUNT);
    while (parser.Next()) {
        const char* text = parser.OptionText();
        const char* arg = parser.OptionArg();
        char* end = nullptr;
        switch (parser.OptionId()) {
        case OPT_HELP:
            params->commands.Set(CMD_HELP);
            params->helpRequested = true;
            // Returns before the remaining words are parsed and before the missing-argument and
            // server-count checks after the loop.
            return 0;
        case OPT_HTTPS:
            params->serverUrl = UPDATE_SERVER_HTTPS_URL;
            // serverSelections counts --https, --http and each accepted -u, so the check after the
            // loop can refuse more than one choice, even the same option given twice.
            ++serverSelections;
            break;
        case OPT_HTTP:
            params->serverUrl = UPDATE_SERVER_HTTP_URL;
            ++serverSelections;
            break;
        case OPT_COMMAND:
            // text is the table text, not the word as typed, so text[1] is the letter after one
            // hyphen. -OVERRIDE is tested first because its 'O' has no case in the letter switch.
            if (strcmp(text, "-OVERRIDE") == 0) {
                params->override = true;
                break;
            }
            switch (text[1]) {
            // Commands are bits in a set, so several command options on one line all stay set.
            case 'B': params->commands.Set(CMD_LIST_BUILDS); break;
            case 'L': params->commands.Set(CMD_LIST_LOCAL_BUILDS); break;
            case 'D': params->commands.Set(CMD_DISCOVER); break;
            case 'G': params->commands.Set(CMD_GET_BUILD); break;
            case 'I': params->commands.Set(CMD_INFO); break;
            case 'U': params->commands.Set(CMD_UPDATE); break;
            case 'N': params->commands.Set(CMD_FINGERPRINT); break;
            case 'C': params->commands.Set(CMD_CHECK_BIRD); break;
            case 'J': params->commands.Set(CMD_GET_JWT); break;
            default:
                display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", text);
                failed = true;
                break;
            }
            break;
        case OPT_PARAM:
            switch (text[1]) {
            case 'd': {
                // _get_hex_arg refuses an 'x', so the prefix must be removed first: "0x1A2B" and
                // "1A2B" both give 0x1A2B. A serial of 0 is reported as invalid.
                const char* digits = sStripHexPrefix(arg, "Discarding '0x' serial number prefix\n");
                params->deviceSerial = _get_hex_arg(digits, &end);
                if (params->deviceSerial == 0) {
                    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "Invalid serial number obtained from argument [%s]", digits);
                    failed = true;
                }
                break;
            }
            case 'r': {
                const char* digits = sStripHexPrefix(arg, "Discarding '0x' router serial number prefix\n");
                params->routerSerial = _get_hex_arg(digits, &end);
                if (params->routerSerial == 0) {
                    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "Invalid router serial number obtained from argument [%s]", digits);
                    failed = true;
                }
                break;
            }
            case 'b': {
                // A mistyped build must not quietly become 0, "the latest".
                const uint32_t build = _get_int_arg(arg, &end);
                // 0 is kept only when the argument is all zeros. "000" stores "0" and "007" stores
                // "7", while "" or "7b" fail.
                if (build == 0 && (arg[0] == '\0' || strspn(arg, "0") != strlen(arg))) {
                    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "Invalid build number obtained from argument [%s]", arg);
                    failed = true;
                    break;
                }
                params->buildNumber = std::to_string(build);
                break;
            }
            case 'o':
                params->baudRate = _get_int_arg(arg, &end);
                break;
            case 't':
                params->transportGiven = true;
                // Only prefixes are compared, so "USB2", "TCPIP" and "RECOVERY" are accepted as
                // well as the bare words.
                if (sStartsWith(arg, "USB")) {
                    params->transport = TRANSPORT_USB;
                } else if (sStartsWith(arg, "TCP")) {
                    params->transport = TRANSPORT_TCPIP;
                } else if (sStartsWith(arg, "RECOVER")) {
                    params->transport = TRANSPORT_RECOVER;
                } else {
                    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                                    arg);
                    params->transport = TRANSPORT_INVALID;
                    failed = true;
                }
                break;
            case 'X': {
                params->logMaskGiven = true;
                // An "0x" prefix picks base 16, and strtoul accepts that prefix itself. Otherwise
                // base 10 is used, so "010" means ten, not eight.
                int base = (arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X')) ? 16 : 10;
                unsigned long mask = strtoul(arg, &end, base);
                // When there is trailing text, logMask and the active packages stay unchanged; the
                // message is the only effect besides logMaskGiven.
                if (*end != '\0') {
                    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "Invalid format for \"%s\" parameter, unprocessed characters [%s]", text, end);
                    break;
                }
                // Repeated -X options accumulate: "-X 1 -X 0x4" leaves logMask at 5, and each
                // value is also activated as it is read.
                params->logMask |= static_cast<uint32_t>(mask);
                Log::ActivatePackage(static_cast<uint32_t>(mask));
                break;
            }
            case 'm':
                // Only a leading '1' or a leading lower-case "true" enables. "0", "false" or
                // "TRUE" all turn off the default of true.
                params->useUEIBytes = arg[0] == '1' || sStartsWith(arg, "true");
                break;
            case 'e': params->echo = true; break;
            case 'n': params->optionN = true; break;
            case 'Z': params->commands.Set(CMD_Z); break;
            case 's': params->serialPort = arg; break;
            case 'f': params->birdFile = arg; break;
            case 'i': params->storeDirectory = arg; break;
            case 'l': params->historyMessage = arg; break;
            case 'k': params->logFile = arg; break;
            case 'u':
                // An empty or scheme-less URL is refused rather than replaced
                // by the default: a script's unset variable must not silently
                // pick another server.
                if (!IsServerUrl(arg)) {
                    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "Invalid update server URL [%s]: -u needs an http:// or https:// URL", arg);
                    failed = true;
                    break;
                }
                params->serverUrl = arg;
                ++serverSelections;
                break;
            default:
                break;
            }
            break;
        default:
            break;
        }
    }

    // -u is the only option whose missing argument is reported here; other options without their
    // argument are dropped by the parser with no message.
    for (const std::string& option : parser.MissingArgument()) {
        if (option == "-u") {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Missing update server URL: -u needs an http:// or https:// URL");
            failed = true;
        }
    }
    if (serverSelections > 1) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.");
        failed = true;
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->programName.c_str());
    // Every word is logged, options and non-options alike, before the result is returned.
    for (int i = 0; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
    // Any recorded error gives 1; otherwise _validate_params decides the result.
    if (failed)
        return 1;
    return _validate_params(params);
}
