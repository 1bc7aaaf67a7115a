// The bash completion offers the options, the -t transports, the serial
// numbers of the store (the default one, or the one -i names) for -d, the
// store's builds for -b, and file names for -f. Runs the completion function
// in bash as bash-completion would.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class Completion : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists("/bin/bash"))
            GTEST_SKIP() << "bash is not installed";
        // Default store: two modules, a stray directory, a file and a lower-case name.
        for (const char* dir : {"40F5849A", "0000ABCD", "notaserial", "2181f0ee"})
            fs::create_directories(home / ".veltrane" / "updater" / dir);
        std::ofstream(home / ".veltrane" / "updater" / "12345678");
        for (const char* file : {"1001.bird", "1002.bird", ".settings", "notes.txt"})
            std::ofstream(home / ".veltrane" / "updater" / "40F5849A" / file);
        fs::create_directories(other / "updater" / "D272031D");
        fs::create_directories(work / "sub");
        std::ofstream(work / "4711.bird");
    }

    // The completions of the line's last word, sorted, one per line.
    std::string complete(const std::string& line)
    {
        const std::string script = "cd '" + work.string() + "' && source '" UPDATER_SOURCE_DIR
                                   "/tools/packaging/Updater.bash-completion' && COMP_LINE='" + line +
                                   "' && read -ra COMP_WORDS <<< \"$COMP_LINE\" && "
                                   "if [[ $COMP_LINE == *' ' ]]; then COMP_WORDS+=(''); fi && "
                                   "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _updater && "
                                   "printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
        auto run = testsupport::runProcess("/bin/bash", {"-c", script}, home, scratch.path(), std::chrono::seconds(20));
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    testsupport::TempDir scratch;
    fs::path home = fs::path(scratch.path()) / "home";
    fs::path other = fs::path(scratch.path()) / "other";
    fs::path work = fs::path(scratch.path()) / "work";
};

TEST_F(Completion, OffersWhatEachPositionTakes)
{
    const struct {
        std::string line, expected;
    } cases[] = {
        {"Updater -t ", "RECOVER\nTCPIP\nUSB\n"},
        {"Updater -t T", "TCPIP\n"},
        {"Updater -d ", "0000ABCD\n40F5849A\n"},
        {"Updater -U -d 4", "40F5849A\n"},
        {"Updater -D -r ", "0000ABCD\n40F5849A\n"},
        {"Updater -i " + other.string() + " -L -d ", "D272031D\n"},
        {"Updater -d 40F5849A -U -b ", "1001\n1002\n"},
        {"Updater -d 0000ABCD -U -b ", "\n"},
        {"Updater -U -d 40F5849A -f ", "4711.bird\nsub\n"},
        {"Updater -o 1", "115200\n19200\n"},
        {"Updater --ht", "--http\n--https\n"},
        {"Updater -O", "-OVERRIDE\n"},
        {"Updater -X ", "\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(complete(c.line), c.expected) << c.line;
}

} // namespace
