// The build commands of the Updater program end to end against the reference
// server: -B, -G (alone and followed by -L), -J, a download on a terminal with
// its spinner, and HTTPS with trusted and untrusted certificates.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ReferenceServer.h"
#include "ServerTree.h"
#include "updater/KeyValueStore.h"

namespace {

using Lines = std::vector<std::string>;

// Fixture for running the Updater binary as a separate process: each test gets a fresh ServerTree
// and a fresh home directory, so stores and server indexes never carry over between tests.
class UpdaterCommand : public ::testing::Test {
  protected:
    // Holds what the reference server serves; tests change it through Index, and each
    // ReferenceServer is built from tree.root().
    ServerTree tree;
    // Serves both as the program's store (-i) and as its HOME, so nothing the program writes lands
    // outside this directory.
    TempDir home;

    // Runs the program with the store under home and the given server URL.
    ProcessResult Run(const std::string& url, Lines args, const std::map<std::string, std::string>& env = {},
                      bool onTerminal = false) {
        // The store and server options come before the test's own arguments, so every invocation
        // shares the same store and server and differs only in the command.
        Lines argv = {UPDATER_BINARY_DIR "/Updater", "-i", home.path(), "-u", url};
        argv.insert(argv.end(), args.begin(), args.end());
        // std::map::insert skips keys that are already present, so a caller's env can add
        // variables but cannot replace HOME.
        std::map<std::string, std::string> environment = {{"HOME", home.path()}};
        environment.insert(env.begin(), env.end());
        // The 60 bounds each run, so a hung program shows up as timedOut instead of stalling the
        // whole suite.
        ProcessResult r = RunProcess(argv, environment, 60, onTerminal);
        // EXPECT rather than ASSERT, so the result is still returned and the caller's checks still
        // report what the program printed.
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    // The program pads the serial to eight hex digits for the directory name: "-d ABCD" and "-d
    // 0xABCD" both give 0000ABCD, and "-d 1234" gives 00001234.
    std::string stored(const std::string& name) const { return home / ("updater/0000ABCD/" + name); }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The rows of the build table printed for a serial, header excluded.
Lines tableRows(const std::string& out, const std::string& serial) {
    const std::string title = "Build List for device [" + serial + "]:\n";
    // When the title is missing, an empty list comes back, so the comparison fails with the whole
    // output attached instead of throwing.
    size_t at = out.find(title);
    if (at == std::string::npos) return {};
    Lines rows;
    std::istringstream in(out.substr(at + title.size()));
    for (std::string line; std::getline(in, line);) {
        // For example, "...:\n\nBuild ...\n102 ...\n\nrest" yields the header and the 102 row; the
        // first blank line is skipped, and the second one ends the table.
        if (line.empty() && rows.empty()) continue;  // the title's own newline
        if (line.empty()) break;
        rows.push_back(line);
    }
    // rfind at position 0 is a prefix test; the first row is dropped only if it begins with
    // "Build".
    if (!rows.empty() && rows[0].rfind("Build", 0) == 0) rows.erase(rows.begin());  // header
    return rows;
}

}  // namespace

TEST_F(UpdaterCommand, ListBuildsNewestVersionFirst) {
    // The table also lists 123 and 124, which the tree serves without any index; 1.10.0 ranks
    // above 1.2.3, so versions compare as numbers, not as text.
    tree.Index("build=100;1.2.3;\nbuild=101;1.10.0;\nbuild=102;2.0.0;\nbuild=103;beta;\n");
    ReferenceServer server(tree.root());
    const ProcessResult r = Run(server.url(), {"-B", "-d", "ABCD"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Equal versions keep build order; a version that is not three numbers goes last.
    EXPECT_EQ(tableRows(r.out, "0000ABCD"), (Lines{"102            \t2.0.0          ",
                                                   "101            \t1.10.0         ",
                                                   "124            \t1.10.0         ",
                                                   "100            \t1.2.3          ",
                                                   "123            \t1.2.3          ",
                                                   "103            \tbeta           "}))
        << r.out;
    // -B sends the handshake and then the builds request, with no qu request in between.
    EXPECT_EQ(server.Requests(), (Lines{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=0000ABCD&"}));
}

// A failed listing still exits 0 and reports on stderr; only a missing serial makes -B exit 1.
TEST_F(UpdaterCommand, ListBuildsFailures) {
    ReferenceServer server(tree.root());
    ProcessResult r = Run(server.url(), {"-B", "-d", "1234"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(contains(r.err, "Failed to retrieve builds for 00001234\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "No builds found for device [00001234]\n")) << r.out;

    // A URL on which nothing listens, so the request fails at connect.
    const std::string down = ClosedPortUrl();
    r = Run(down, {"-B", "-d", "ABCD"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(contains(r.err, "Server request failed for " + down + "\n")) << r.err;

    r = Run(server.url(), {"-B"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "Error must supply a serial number for the List Builds command")) << r.err;
}

// Directories whose names merely contain the serial are another device's (or
// none): the download goes to the module's own directory, which is created.
TEST_F(UpdaterCommand, GetStoresTheDecodedFileThenListsItLocally) {
    // Each look-alike has a name with 0000ABCD as a prefix or suffix and a settings file claiming
    // 7.bird; none of them may be read or changed.
    const Lines lookAlikes = {"0000ABCD.old", "X0000ABCD"};
    for (const std::string& name : lookAlikes) {
        std::filesystem::create_directories(home / ("updater/" + name));
        std::ofstream(home / ("updater/" + name + "/.settings")) << "LATEST_DOWNLOAD=7.bird\n";
        std::ofstream(home / ("updater/" + name + "/7.bird")) << "not this module's";
    }
    ReferenceServer server(tree.root());
    // -G runs first and -L then lists the store, so the table must show the build that was just
    // downloaded.
    const ProcessResult r = Run(server.url(), {"-G", "-L", "-d", "0xABCD"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Retrieving firmware for device with serial number 0000ABCD\nNo build specified\n"
                                "Using Latest build\nRetrieving build 124\nValidating build 124 with server\n"
                                "Build 124 is valid\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "124            \t1.10.0")) << r.out;  // the -L table
    // Compares the stored file with the tree's file byte for byte.
    EXPECT_EQ(ServerTree::Read(stored("124.bird")), tree.ServedFile("124.bird"));
    KeyValueStore settings(stored(".settings").c_str());
    EXPECT_EQ(settings.GetString("LATEST_DOWNLOAD"), "124.bird");
    // operator[] returns null for an absent key, so this only proves that a download date was
    // written.
    EXPECT_NE(settings["LAST_DOWNLOAD_DATE"], nullptr);
    // The order shows that -G asks qu for the current build, checks it against the builds list,
    // and only then fetches the file.
    EXPECT_EQ(server.Requests(), (Lines{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=0000ABCD&",
                                        "/cgi/u?op=builds&sn=0000ABCD&",
                                        "/cgi/u?bld=124&fw=fw-0000ABCD&no_cal=false&op=bird&sn=0000ABCD&"}));
    // A row for build 7 would start a line with "7" and padding, which would show the listing read
    // a look-alike's settings.
    EXPECT_FALSE(contains(r.out, "\n7      ")) << "a look-alike's build was listed\n" << r.out;
    for (const std::string& name : lookAlikes) {
        Lines entries;
        // directory_iterator order is unspecified, hence the sort before comparing.
        for (const auto& e : std::filesystem::directory_iterator(home / ("updater/" + name)))
            entries.push_back(e.path().filename().string());
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (Lines{".settings", "7.bird"})) << name;
        EXPECT_EQ(ServerTree::Read(home / ("updater/" + name + "/.settings")), "LATEST_DOWNLOAD=7.bird\n") << name;
    }
}

TEST_F(UpdaterCommand, GetFailures) {
    // fault and faultOp make the server misbehave on a single operation; listRequested says
    // whether the builds request must have been sent.
    struct Case {
        const char* name;
        Lines args;
        const char* fault;
        const char* faultOp;
        std::string error;
        bool listRequested;
    } cases[] = {
        {"unlisted build", {"-G", "-d", "ABCD", "-b", "999"}, "", "", "No valid build 999\n", true},
        {"overridden, no file", {"-G", "-d", "ABCD", "-b", "999", "-OVERRIDE"}, "", "",
         "Download failed\nFailed to retrieve a valid BIRD file\n", false},
        {"bad base64 length", {"-G", "-d", "ABCD"}, "short-base64", "bird", "Failed to retrieve a valid BIRD file\n",
         true},
        {"no BIRD file", {"-G", "-d", "ABCD"}, "not-bird", "bird", "Failed to retrieve a valid BIRD file\n", true},
        {"broken zlib stream", {"-G", "-d", "ABCD"}, "bad-zlib", "bird", "Failed to retrieve a valid BIRD file\n",
         true},
        {"no device", {"-G"}, "", "", "-G must specify a specific device via -d\n", false},
    };
    // Each case gets its own store and server, so neither files nor recorded requests leak from
    // one case into the next.
    for (const auto& c : cases) {
        TempDir store;
        ReferenceServer server(tree.root(), c.fault, c.faultOp);
        Lines argv = {UPDATER_BINARY_DIR "/Updater", "-i", store.path(), "-u", server.url()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Unlike Run, this uses a per-case store and skips the timedOut check.
        const ProcessResult r = RunProcess(argv, {{"HOME", store.path()}}, 60);
        // A failed -G exits 1, whereas the -B failures above exit 0.
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_TRUE(contains(r.err, c.error)) << c.name << ": " << r.err;
        bool listed = false;
        for (const auto& request : server.Requests()) listed |= contains(request, "op=builds");
        EXPECT_EQ(listed, c.listRequested) << c.name;
        // No case may leave either the current build's file or the requested one in the store.
        EXPECT_FALSE(std::filesystem::exists(store / "updater/0000ABCD/124.bird")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(store / "updater/0000ABCD/999.bird")) << c.name;
    }

    const std::string down = ClosedPortUrl();
    const ProcessResult r = Run(down, {"-G", "-d", "ABCD"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "Server request failed for " + down + "\n")) << r.err;
}

// With -OVERRIDE, the builds request is dropped and the file is fetched right after qu.
TEST_F(UpdaterCommand, GetWithOverrideSkipsTheListRequest) {
    ReferenceServer server(tree.root());
    const ProcessResult r = Run(server.url(), {"-G", "-OVERRIDE", "-d", "ABCD", "-b", "123"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Retrieving firmware build 123\nRetrieving build 123\n"
                                "Override specified, skipping validation of build 123\n"))
        << r.out;
    EXPECT_EQ(ServerTree::Read(stored("123.bird")), tree.ServedFile("123.bird"));
    EXPECT_EQ(server.Requests(), (Lines{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=0000ABCD&",
                                        "/cgi/u?bld=123&fw=fw-0000ABCD&no_cal=false&op=bird&sn=0000ABCD&"}));
}

TEST_F(UpdaterCommand, FeatureToken) {
    ReferenceServer server(tree.root());
    ProcessResult r = Run(server.url(), {"-J", "-d", "ABCD"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "\naa.bb.cc\n")) << r.out;
    EXPECT_EQ(server.Requests().back(), "/cgi/u?json=false&op=ent_jwt&sn=0000ABCD&");

    // The server is already running, and the changed index still reaches the next request.
    tree.Index("token=aa.bb.c\n");
    r = Run(server.url(), {"-J", "-d", "ABCD"});
    EXPECT_EQ(r.exitCode, 0);
    // A rejected token leaves the exit code at 0 but puts the error on stderr and prints no token.
    EXPECT_EQ(r.err, "Failed to retrieve jwt for 0000ABCD\n");
    EXPECT_FALSE(contains(r.out, "aa.bb")) << r.out;
}

TEST_F(UpdaterCommand, SlowDownloadOnATerminalShowsTheSpinner) {
    // "slow=1.5" slows only the bird request, and onTerminal is true, so the spinner is drawn
    // while the body arrives.
    ReferenceServer server(tree.root(), "slow=1.5", "bird");
    const ProcessResult r = Run(server.url(), {"-G", "-d", "ABCD"}, {}, true);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The frames in their order, each on the same line, then the line erased.
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
    size_t at = r.out.find("Build 124 is valid");
    ASSERT_NE(at, std::string::npos) << r.out;
    for (const char* frame : frames) {
        // Each frame starts and ends with a carriage return, so every frame overwrites the one
        // before it on the same line.
        const std::string drawn = std::string("\r (Downloading) ") + frame + "      \r";
        // The search starts at the previous match, and at moves one past it, so the frames must
        // appear in exactly this order.
        const size_t next = r.out.find(drawn, at);
        ASSERT_NE(next, std::string::npos) << "frame " << frame << " after " << at << "\n" << r.out;
        at = next + 1;
    }
    // After the last frame, a line of 88 spaces between carriage returns must blank out the
    // spinner.
    EXPECT_NE(r.out.find("\r" + std::string(88, ' ') + "\r", at), std::string::npos);
    EXPECT_EQ(ServerTree::Read(stored("124.bird")), tree.ServedFile("124.bird"));
}

TEST_F(UpdaterCommand, HttpsTrustsOnlyWhatItIsToldToTrust) {
    TempDir pki;
    // Two separate authorities in one directory: the program trusts one, and the other signs a
    // certificate it must refuse.
    const TestCertificates trusted = TestCertificates::Make(pki.path(), "trusted");
    const TestCertificates stranger = TestCertificates::Make(pki.path(), "stranger");

    ReferenceServer good(tree.root(), "", "", &trusted);
    // The program gets the trusted authority's file through CURL_CA_BUNDLE.
    ProcessResult r = Run(good.url(), {"-B", "-d", "ABCD"}, {{"CURL_CA_BUNDLE", trusted.caFile}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "124            \t1.10.0")) << r.out;

    ReferenceServer bad(tree.root(), "", "", &stranger);
    // The bad server's certificate comes from the stranger authority, while the program still
    // trusts only the trusted one.
    r = Run(bad.url(), {"-X", "0x20", "-G", "-d", "ABCD"}, {{"CURL_CA_BUNDLE", trusted.caFile}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "Server request failed for " + bad.url() + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "ping ==> [SSL peer certificate or SSH remote key was not OK]\n")) << r.err;
    // The certificate failure stops -G before the device directory is created.
    EXPECT_FALSE(std::filesystem::exists(home / "updater/0000ABCD"));
}
