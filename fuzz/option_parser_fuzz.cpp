// Fuzz harness: arbitrary command lines into the option parser and
// _get_params. The input is split into words at NUL bytes. Checks that only
// table options are accepted, each with an argument exactly when it takes
// one, that no word is both accepted and rejected, and that a parse that
// succeeds never holds a server URL without an http:// or https:// scheme or
// a build number that is not decimal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Log.h"
#include "app/OptionParser.h"
#include "app/OptionTable.h"
#include "app/ServerUrlCheck.h"
#include "app/UpdaterDisplayInterface.h"

namespace {

struct SilentDisplay : UpdaterDisplayInterface {
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

void check(bool condition)
{
    if (!condition)
        abort();
}

const OptionRow* sRow(const char* text)
{
    for (size_t i = 0; i < UPDATER_OPTION_COUNT; ++i)
        if (std::strcmp(UPDATER_OPTIONS[i].text, text) == 0)
            return &UPDATER_OPTIONS[i];
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words = {"Updater"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = int(words.size());

    OptionParser parser(argc, argv.data(), UPDATER_OPTIONS, UPDATER_OPTION_COUNT);
    size_t accepted = 0;
    while (parser.Next()) {
        const OptionRow* row = sRow(parser.OptionText());
        check(row != nullptr && row->id == parser.OptionId());
        check((parser.OptionArg() != nullptr) == row->takesArg);
        ++accepted;
    }
    check(accepted + parser.Rejected().size() <= size_t(argc - 1));
    check(parser.MissingArgument().size() <= parser.Rejected().size());
    for (const std::string& text : parser.MissingArgument())
        check(sRow(text.c_str()) != nullptr && sRow(text.c_str())->takesArg);

    // -X may switch traces on; they have nowhere to go.
    Log::SetOutput(nullptr);
    SilentDisplay display;
    Parameters params;
    const int result = _get_params(display, argc, argv.data(), &params);
    Log::DeactivatePackage(0xFFFFFFFF);
    check(result == 0 || result == 1);
    if (result == 0 && !params.helpRequested) {
        check(IsServerUrl(params.serverUrl));
        for (const char c : params.buildNumber)
            check(c >= '0' && c <= '9');
    }
    return 0;
}
