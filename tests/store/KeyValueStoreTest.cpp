// KeyValueStore: the settings file format (reading and writing rules),
// typed access, the dirty flag and UPDATED_TIME, and saves that fail midway.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/stat.h>
#include <string>

#include "StoreTestSupport.h"
#include "tests/support/FilePermissionsEnforced.h"
#include "updater/KeyValueStore.h"

using namespace storetest;
using Entries = std::map<std::string, std::string>;

TEST(SettingsFormat, LinesAreReadByTheFileRules)
{
    struct Case {
        const char* what;
        std::string text;
        Entries want;
    };
    const std::string longValue(2100, 'v');
    // "F=" plus 2044 characters makes a 2046-character line, which is still read. The
    // 2100-character value is too long, and reading ends at that line, so C is lost as well.
    const std::string fitting(2046 - 2, 'w'); // "F=" + value = 2046 characters
    // Keys and values are trimmed of blanks and tabs, and only the first '=' splits a line. '#'
    // marks a comment only in column one, so " #A=1" gives key "#A". Lines without '=' or with an
    // empty key are dropped, '\r' is stripped, and a later duplicate wins.
    const Case cases[] = {
        {"blanks around key, = and value", "  KEY \t=   some value \t \n", {{"KEY", "some value"}}},
        {"= inside the value", "URL=http://h/?a=1&b=2\n", {{"URL", "http://h/?a=1&b=2"}}},
        {"comment in column one", "#A=1\nB=2\n", {{"B", "2"}}},
        {"blank before #", " #A=1\n", {{"#A", "1"}}},
        {"short lines", "x\n\n\nab", {}},
        {"empty value", "E=\n", {{"E", ""}}},
        {"carriage return", "T=v\r\n", {{"T", "v"}}},
        {"later line overrides", "K=1\nK=2\n", {{"K", "2"}}},
        {"last line without newline", "A=1\nL=z", {{"A", "1"}, {"L", "z"}}},
        {"no = at all", "novalue\nA=1\n", {{"A", "1"}}},
        {"empty key", "=v\n  = w\nA=1\n", {{"A", "1"}}},
        {"line of 2046 characters", "F=" + fitting + "\nZ=1\n", {{"F", fitting}, {"Z", "1"}}},
        {"over-long line ends the reading", "A=1\nB=" + longValue + "\nC=3\n", {{"A", "1"}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir / "s";
        writeText(path, c.text);
        KeyValueStore store(path.c_str());
        EXPECT_EQ(store.Entries(), c.want) << c.what;
        // Loading a file never marks the store dirty, whatever the file held.
        EXPECT_FALSE(store.IsDirty()) << c.what;
    }
}

TEST(SettingsFormat, SaveWritesSortedKeyValueLines)
{
    TempDir dir;
    std::string path = dir / "s";
    writeText(path, "");
    KeyValueStore store(path.c_str());
    store.Add("LATEST_TRANSFER", "200.bird");
    store.Add("lower", "x");
    store.Add("CREATED_TIME", "then");
    store.Add("LAST_DOWNLOAD_DATE", "now");
    // The adds made the store dirty, so Save also stamps UPDATED_TIME. Keys are written in byte
    // order, which is why "lower" comes after every uppercase key.
    store.Save();
    std::string text = readText(path);
    std::string stamp = store.GetString(KeyValueStore::KEY_UPDATED_TIME);
    EXPECT_EQ(stamp.size(), 24u) << "ctime form without newline";
    EXPECT_EQ(text, "CREATED_TIME=then\nLAST_DOWNLOAD_DATE=now\nLATEST_TRANSFER=200.bird\n"
                    "UPDATED_TIME=" + stamp + "\nlower=x\n");
    EXPECT_FALSE(store.IsDirty());

    // What was written reads back as the same entries.
    KeyValueStore again(path.c_str());
    EXPECT_EQ(again.Entries(), store.Entries());
}

TEST(SettingsFormat, MissingFileIsCreatedWithBothTimes)
{
    TempDir dir;
    std::string path = dir / ".settings";
    // Opening a missing path creates the file at once, with CREATED_TIME and UPDATED_TIME holding
    // the same stamp; the second store reads that file back.
    KeyValueStore store(path.c_str());
    KeyValueStore onDisk(path.c_str());
    ASSERT_EQ(onDisk.Entries().size(), 2u);
    std::string created = onDisk.GetString("CREATED_TIME");
    EXPECT_EQ(created.size(), 24u);
    EXPECT_EQ(onDisk.GetString("UPDATED_TIME"), created);
    EXPECT_EQ(store.Entries(), onDisk.Entries());
    EXPECT_EQ(store.Path(), path);
}

TEST(SettingsValues, TypedSettersAndGetters)
{
    KeyValueStore s;
    s.Add("i", -42);
    s.Add("d", 2.5);
    s.AddHex("h", 0xDEADBEEF);
    s.Add("t", "text");
    s.Add("str", std::string("string"));
    s.Add("b", 1);
    EXPECT_STREQ(s["i"], "-42");
    // Doubles are written with six decimals, and hex values in uppercase with a 0x prefix.
    EXPECT_STREQ(s["d"], "2.500000");
    EXPECT_STREQ(s["h"], "0xDEADBEEF");
    EXPECT_EQ(s.GetInt("i"), -42);
    EXPECT_DOUBLE_EQ(s.GetDouble("d"), 2.5);
    EXPECT_EQ(s.GetHex("h"), 0xDEADBEEFu);
    EXPECT_TRUE(s.GetBOOL("b"));
    EXPECT_EQ(s.GetString("t"), "text");
    EXPECT_EQ(s.GetString("str"), "string");
    s.Add("build", "1234.bird");
    // GetInt reads the leading number and stops at ".bird".
    EXPECT_EQ(s.GetInt("build"), 1234) << "a stored build file name reads as its number";
    s.Add("big", "0x1FFFFFFFF");
    // A value wider than 32 bits reads as 0xFFFFFFFF, the largest 32-bit value.
    EXPECT_EQ(s.GetHex("big"), 0xFFFFFFFFu);
}

TEST(SettingsValues, AbsentKeysGiveDefaults)
{
    TempDir dir;
    std::string path = dir / "s";
    writeText(path, "A=1\n");
    KeyValueStore s(path.c_str());
    EXPECT_EQ(s["missing"], nullptr);
    EXPECT_EQ(s.GetString("missing", "def"), "def");
    EXPECT_EQ(s.GetString("missing"), "");
    EXPECT_EQ(s["missing"], nullptr) << "GetString and [] never insert";

    EXPECT_EQ(s.GetInt("I", 7), 7);
    EXPECT_EQ(s.GetHex("H", 0x10), 0x10u);
    EXPECT_TRUE(s.GetBOOL("B", true));
    EXPECT_DOUBLE_EQ(s.GetDouble("D", 1.5), 1.5);
    // A typed getter that misses inserts the key with an empty value and leaves the store clean.
    // Those empty entries then go to disk with the next save that has something to write, as
    // checked below.
    EXPECT_STREQ(s["I"], "") << "typed reads insert an empty value";
    EXPECT_FALSE(s.IsDirty()) << "inserting by a read does not make the store dirty";

    s.Add("A", 2);
    s.Save();
    std::string text = readText(path);
    EXPECT_NE(text.find("\nI=\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nH=\n"), std::string::npos) << text;
}

TEST(SettingsDirty, OnlyRealChangesMarkTheStoreAndStampUpdatedTime)
{
    TempDir dir;
    std::string path = dir / "s";
    writeText(path, "N=5\nUPDATED_TIME=old\n");
    KeyValueStore s(path.c_str());
    // Adding the value that is already stored is not a change, so the store stays clean and the
    // next Save rewrites nothing.
    s.Add("N", 5);
    EXPECT_FALSE(s.IsDirty());
    s.Save();
    EXPECT_EQ(s.GetString("UPDATED_TIME"), "old") << "a clean save keeps the stamp";
    EXPECT_EQ(readText(path), "N=5\nUPDATED_TIME=old\n");

    s.Add("N", 6);
    EXPECT_TRUE(s.IsDirty());
    s.Save();
    EXPECT_NE(s.GetString("UPDATED_TIME"), "old");
    EXPECT_FALSE(s.IsDirty());

    KeyValueStore other;
    other.Add("N", 6);
    // The copy constructor gives an independent store, so marking the copy dirty does not touch s.
    KeyValueStore copy(s);
    EXPECT_EQ(copy.Entries(), s.Entries());
    // A merge sets the dirty flag even when every merged value is already present.
    copy.Add(other);
    EXPECT_TRUE(copy.IsDirty()) << "a merge marks the store even without a change";
    EXPECT_FALSE(s.IsDirty()) << "the copy is independent";

    // Clear counts as a change even though it adds nothing.
    s.Clear();
    EXPECT_TRUE(s.IsDirty());
    EXPECT_TRUE(s.Entries().empty());
}

TEST(SettingsSave, AFailedSaveLeavesTheOldFileWhole)
{
    TempDir dir;
    std::string path = dir / ".settings";
    writeText(path, "CREATED_TIME=then\nLATEST_DOWNLOAD=100.bird\n");
    const std::string before = readText(path);

    // The new contents are far larger than the file size limit of the child:
    // the write fails partway, as on a full disk.
    int rc = runWithFileSizeLimit(4096, [&] {
        KeyValueStore s(path.c_str());
        for (int i = 0; i < 500; ++i)
            s.Add("KEY_" + std::to_string(i), std::string(40, 'x'));
        s.Save();
        return s.IsDirty() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "the store must stay dirty after a failed save";
    // After the failed save, the old file is still byte-identical and the directory holds nothing
    // but .settings.
    EXPECT_EQ(readText(path), before);
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{".settings"})
        << "no temporary file is left behind";
}

TEST(SettingsSave, UnwritablePathKeepsTheStoreDirty)
{
    TempDir dir;
    KeyValueStore s;
    s.Add("A", 1);
    TraceCapture trace(DEBUG_Attributes);
    std::string path = dir / "missing-dir/.settings";
    // The parent directory does not exist, so the open fails. The store stays dirty and the trace
    // names the path it tried.
    s.Save(path.c_str());
    EXPECT_TRUE(s.IsDirty());
    EXPECT_NE(trace.text().find("cannot open attributes file for writting: '" + path + "'"),
              std::string::npos)
        << trace.text();
}

// A settings file that exists but cannot be read to its end holds records
// the store cannot see: saving must never replace it with the few entries a
// flow added. Root ignores file modes, so the permission case takes the
// thread's override capabilities away. A symbolic link is never followed.
TEST(SettingsSave, AFileThatCannotBeReadIsNeverReplaced)
{
    const std::string longLine = "B=" + std::string(2100, 'v') + "\n";
    struct Case {
        const char* what;
        // Makes the file and returns the text it holds (empty for the link):
        // read here, before the permissions are taken away, since only root
        // could read it afterwards.
        std::function<std::string(const std::string&)> make;
        std::string reason;
        Entries read;
    };
    const Case cases[] = {
        {"no read permission",
         [](const std::string& p) {
             writeText(p, "CREATED_TIME=then\nLATEST_DOWNLOAD=100.bird\n");
             const std::string text = readText(p);
             // Mode 0200 allows writing but not reading, so the load fails while the file stays in
             // place.
             EXPECT_EQ(chmod(p.c_str(), 0200), 0);
             return text;
         },
         "(Permission denied); it is kept as it is", {}},
        {"symbolic link (never followed)",
         [](const std::string& p) {
             fs::create_symlink("/proc/self/mem", p);
             return std::string();
         },
         "(it is a symbolic link); it is kept as it is", {}},
        {"over-long line",
         [&](const std::string& p) {
             writeText(p, "A=1\n" + longLine + "C=3\n");
             return readText(p);
         },
         "(a line is too long); it is kept as it is", {{"A", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / ".settings";
        const std::string textBefore = c.make(path);
        struct stat before;
        // lstat measures the link itself rather than its target. Its inode is compared after the
        // save to detect any replacement.
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        bool saved = true;
        KeyValueStore store;
        std::string error;
        {
            // Inside this scope, file modes are enforced even for root, so the load meets the same
            // refusals an ordinary user would.
            testsupport::FilePermissionsEnforced enforced;
            store.Load(path.c_str());
            EXPECT_TRUE(store.IsUnreadable());
            EXPECT_EQ(store.Entries(), c.read);
            store.Add("LATEST_DOWNLOAD", "200.bird");
            saved = store.Save();
            error = store.Error();
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(error, "cannot read '" + path + "' " + c.reason);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        if (!fs::is_symlink(path)) {
            // Read permission is restored only to compare the contents. The symbolic link is not
            // followed, even here.
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
            EXPECT_EQ(readText(path), textBefore);
        }
        EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{".settings"});

        // Saving elsewhere is still possible.
        EXPECT_TRUE(store.Save((dir / "copy").c_str()));
        EXPECT_EQ(KeyValueStore((dir / "copy").c_str()).GetString("LATEST_DOWNLOAD"), "200.bird");
    }
}
