// The man page renders without a groff warning, carries the program's version
// and documents every option, command and debug bit its full usage text names.
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kManPage = UPDATER_SOURCE_DIR "/tools/packaging/Updater.1";

// What the man page shows for an option: roff writes a hyphen as "\-".
std::string roffText(const std::string& text)
{
    return std::regex_replace(text, std::regex("-"), "\\-");
}

TEST(ManPage, RendersWithoutGroffWarnings)
{
    if (!std::filesystem::exists("/usr/bin/groff"))
        GTEST_SKIP() << "groff is not installed";
    testsupport::TempDir scratch;
    auto run = testsupport::runProcess("/usr/bin/groff", {"-man", "-ww", "-z", kManPage}, scratch.path(),
                                       scratch.path(), std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << "groff warnings";
}

TEST(ManPage, NamesTheVersionAndEveryOptionAndDebugBitOfTheFullUsage)
{
    testsupport::TempDir scratch;
    auto run = testsupport::runProcess(UPDATER_BINARY_DIR "/Updater", {"-X", "0", "-h"}, scratch.path(),
                                       scratch.path(), std::chrono::seconds(20));
    ASSERT_EQ(run.status, 0);
    const std::string page = testsupport::slurp(kManPage);
    std::smatch version;
    ASSERT_TRUE(std::regex_search(run.out, version, std::regex(R"(Version: (\S+))")));
    EXPECT_NE(page.find("\"Updater " + version[1].str() + "\""), std::string::npos)
        << "the man page's title line does not carry version " << version[1];

    // The short usage writes "-H or -h" as "-Hh".
    const std::string usage = std::regex_replace(run.err, std::regex(R"(-Hh\b)"), "-H -h");
    std::set<std::string> options;
    const std::regex option(R"((^|[\s\[(|"])(--?[A-Za-z]+)\b)");
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it)
        options.insert((*it)[2]);
    // The usage text names the whole option set (it would not be much of a check otherwise).
    for (const char* expected : {"-B", "-L", "-D", "-G", "-U", "-J", "-N", "-I", "-C", "-OVERRIDE", "-X",
                                 "-i", "-b", "-d", "-t", "-f", "-r", "-s", "-o", "-e", "-m", "-l", "-k",
                                 "-u", "-h", "-H", "--help", "--http", "--https"})
        EXPECT_TRUE(options.count(expected)) << expected << " not found in the usage text";
    for (const std::string& o : options) {
        const std::string escaped = std::regex_replace(roffText(o), std::regex(R"(\\)"), R"(\\)");
        const std::regex documented(R"(\n\.(B|BI|BR|RB)\b[^\n]*)" + escaped + R"(\b)");
        EXPECT_TRUE(std::regex_search(page, documented)) << o << " is not documented in the man page";
    }

    const std::regex bit(R"((DEBUG_\w+)\s+(0x[0-9A-F]{8}))");
    int bits = 0;
    for (std::sregex_iterator it(run.err.begin(), run.err.end(), bit), end; it != end; ++it, ++bits) {
        const std::regex row("\\n" + (*it)[1].str() + " +" + (*it)[2].str() + "\\n");
        EXPECT_TRUE(std::regex_search(page, row))
            << (*it)[0] << " is missing from the man page";
    }
    EXPECT_EQ(bits, 14);
}

} // namespace
