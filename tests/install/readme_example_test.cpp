// The README's "Using the library" program is the one the package test builds
// against the installed library (tools/packaging/consumer/list_modules.cpp),
// so what a newcomer copies is known to compile and link.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/RunProcess.h"

TEST(ReadmeExample, IsTheProgramThePackageTestBuilds)
{
    const std::string readme = testsupport::slurp(UPDATER_SOURCE_DIR "/README.md");
    const size_t section = readme.find("## Using the library");
    ASSERT_NE(section, std::string::npos);
    const size_t begin = readme.find("```cpp\n", section);
    ASSERT_NE(begin, std::string::npos);
    const size_t end = readme.find("```\n", begin + 7);
    ASSERT_NE(end, std::string::npos);
    const std::string shown = readme.substr(begin + 7, end - begin - 7);

    std::istringstream source(testsupport::slurp(UPDATER_SOURCE_DIR "/tools/packaging/consumer/list_modules.cpp"));
    std::string program, line;
    bool header = true;
    while (std::getline(source, line)) {
        if (header && line.rfind("//", 0) == 0)
            continue;
        header = false;
        program += line + "\n";
    }
    EXPECT_EQ(shown, program);
}
