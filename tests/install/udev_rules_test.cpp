// The udev rules give the seat user and plugdev access to exactly the devices
// the program opens (the modules' USB vendor id, the kernel driver's nodes,
// the i.MX boot ROM on hidraw), and the syntax check that stands in for
// `udevadm verify` accepts them and rejects malformed rules.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/transport/aUSBModuleId.h"
#include "recovery/SDPLoader_IMX1050.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kRules = UPDATER_SOURCE_DIR "/tools/packaging/70-corvantis.rules";
const std::string kChecker = UPDATER_SOURCE_DIR "/tools/packaging/check-udev-rules";

std::vector<std::string> ruleLines()
{
    std::vector<std::string> rules;
    std::ifstream in(kRules);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            rules.push_back(line);
    return rules;
}

std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

TEST(UdevRules, GrantTheSeatUserAndPlugdevTheDevicesTheProgramOpens)
{
    const auto rules = ruleLines();
    ASSERT_EQ(rules.size(), 3u);
    for (const auto& rule : rules) {
        EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos) << rule;
        EXPECT_NE(rule.find("GROUP=\"plugdev\""), std::string::npos) << rule;
        EXPECT_NE(rule.find("MODE=\"0660\""), std::string::npos) << rule;
    }
    EXPECT_NE(rules[0].find("SUBSYSTEM==\"usb\""), std::string::npos);
    EXPECT_NE(rules[0].find("ATTR{idVendor}==\"" + hex4(CORVANTIS_USB_VENDOR_ID) + "\""), std::string::npos)
        << "the USB rule must name CORVANTIS_USB_VENDOR_ID";
    EXPECT_NE(rules[1].find("KERNEL==\"corvantis.*\""), std::string::npos);
    EXPECT_NE(rules[2].find("SUBSYSTEM==\"hidraw\""), std::string::npos);
    EXPECT_NE(rules[2].find("ATTRS{idVendor}==\"" + hex4(IMX1050::VID) + "\""), std::string::npos);
    EXPECT_NE(rules[2].find("ATTRS{idProduct}==\"" + hex4(IMX1050::PID) + "\""), std::string::npos);
}

int check(const std::string& path)
{
    testsupport::TempDir scratch;
    return testsupport::runProcess(kChecker, {path}, scratch.path(), scratch.path(), std::chrono::seconds(20))
        .status;
}

TEST(UdevRules, PassTheSyntaxCheck)
{
    EXPECT_EQ(check(kRules), 0);
    if (std::filesystem::exists("/usr/bin/udevadm")) {
        testsupport::TempDir scratch;
        auto run = testsupport::runProcess("/usr/bin/udevadm", {"verify", kRules}, scratch.path(), scratch.path(),
                                           std::chrono::seconds(20));
        if (run.err.find("Unknown command") == std::string::npos) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
        }
    }
}

TEST(UdevRules, SyntaxCheckRejectsMalformedRules)
{
    testsupport::TempDir scratch;
    const std::string good = "SUBSYSTEM==\"usb\", MODE=\"0660\"";
    std::ofstream(scratch / "good.rules") << good << "\n";
    ASSERT_EQ(check(scratch / "good.rules"), 0);
    const char* malformed[] = {
        "SUBSYSTEM==\"usb\" MODE=\"0660\"",              // no comma
        "SUBSYSTEM==\"usb\", MODE=\"0660\",",            // trailing comma
        "SUBSYSTEM=\"usb\", MODE=\"0660\"",              // assignment to a match key
        "SUBSYSTEM==\"usb\", GROUP==\"plugdev\"",        // match on an assignment key
        "SUBSYSTM==\"usb\", MODE=\"0660\"",              // unknown key
        "SUBSYSTEM==\"usb, MODE=\"0660\"",               // unbalanced quote
        "ATTR{idVendor==\"2f7a\", MODE=\"0660\"",        // unclosed attribute
        "ATTR==\"2f7a\", MODE=\"0660\"",                 // attribute missing
        "SUBSYSTEM==\"usb\", MODE=\"rw\"",               // mode not octal
        "KERNEL==\"corvantis.*\", TAG+=uaccess",         // value not quoted
        "MODE=\"0660\"",                                 // matches nothing
        "SUBSYSTEM==\"usb\", \\",                        // continued past the end
    };
    for (const char* rule : malformed) {
        const std::string path = scratch / "bad.rules";
        std::ofstream(path) << "# comment\n" << good << "\n" << rule << "\n";
        EXPECT_EQ(check(path), 1) << rule;
    }
}

} // namespace
