// The store's defences against what others may have put on disk: directories
// that are links, belong to someone else or are writable by others; settings
// values that try to name a path; settings text that would break a line; and
// the temporary files interrupted writes leave behind.
#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "StoreTestSupport.h"
#include "app/UpdaterDisplayInterface.h"
#include "tools/birdpack/BirdWriter.h"
#include "updater/AtomicFileWrite.h"
#include "updater/BuildFileName.h"
#include "updater/KeyValueStore.h"
#include "updater/StoreRefusal.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

using namespace storetest;

namespace {

std::string refusalOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const StoreRefusal& e) {
        return e.what();
    }
    return "(no refusal)";
}

void writeBird(const std::string& path, uint32_t build)
{
    birdpack::BirdWriter w;
    w.AddIdentity(build, "1.0.0", 0x40F5849A, "Zorbel");
    w.AddFirmware(0, birdpack::BirdWriter::SyntheticImage(256, build));
    ASSERT_TRUE(w.Write(path));
}

void age(const std::string& path, time_t seconds)
{
    const time_t then = std::time(nullptr) - seconds;
    struct utimbuf times = {then, then};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

} // namespace

// Every directory the store uses must be a real directory of this user that
// nobody else may change; otherwise nothing is read or written through it.
TEST(StoreDirectories, UnsafeDirectoriesAreRefusedWithPathAndReason)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& root, const std::string& elsewhere)> make;
        bool deviceDir; // the device directory is the bad one, not the root
        std::string reason;
    };
    const Case cases[] = {
        {"root is a link", [](const std::string& root, const std::string& elsewhere) {
             fs::create_symlink(elsewhere, root);
         }, false, "it is a symbolic link"},
        {"root writable by group", [](const std::string& root, const std::string&) {
             fs::create_directory(root);
             chmod(root.c_str(), 0770);
         }, false, "it is writable by group or others (mode 0770)"},
        {"device directory is a link", [](const std::string& root, const std::string& elsewhere) {
             fs::create_directory(root);
             chmod(root.c_str(), 0700);
             fs::create_symlink(elsewhere, root + "/40F5849A");
         }, true, "it is a symbolic link"},
        {"device entry is a link to a file", [](const std::string& root, const std::string& elsewhere) {
             fs::create_directory(root);
             chmod(root.c_str(), 0700);
             writeText(elsewhere + "/file", "x");
             fs::create_symlink(elsewhere + "/file", root + "/40F5849A");
         }, true, "it is a symbolic link"},
        {"device directory writable by others", [](const std::string& root, const std::string&) {
             fs::create_directories(root + "/40F5849A");
             chmod(root.c_str(), 0700);
             chmod((root + "/40F5849A").c_str(), 0757);
         }, true, "it is writable by group or others (mode 0757)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, elsewhere;
        const std::string root = dir / "updater";
        c.make(root, elsewhere.path());
        const std::vector<std::string> outside = listNames(elsewhere.path());
        const std::string bad = c.deviceDir ? root + "/40F5849A" : root;
        const std::string want = "Refusing the store directory " + bad + ": " + c.reason;

        if (!c.deviceDir) {
            EXPECT_EQ(refusalOf([&] { UpdaterStore s(root); }), want);
        } else {
            UpdaterStore store(root);
            UpdaterStoreItem item;
            EXPECT_EQ(refusalOf([&] { store.FindDevice(0x40F5849A, &item); }), want);
            EXPECT_FALSE(item.IsValid());
            EXPECT_EQ(refusalOf([&] { store.AddDevice(0x40F5849A); }), want);
            std::vector<UpdaterStoreItem> items;
            EXPECT_EQ(refusalOf([&] { store.FindLocalBuilds(0x40F5849A, items); }), want);
        }
        // The flows say so and leave the directory alone: -L must not create
        // a settings file behind a link.
        RecordingDisplay display;
        Updater updater("http://127.0.0.1:1", root.c_str(), display);
        EXPECT_TRUE(updater.Get_BuildListLocal(0x40F5849A).empty());
        ASSERT_EQ(display.errors.size(), 1u);
        EXPECT_NE(display.errors[0].find(want), std::string::npos) << display.errors[0];
        EXPECT_EQ(listNames(elsewhere.path()), outside) << "nothing was written through the link";
        if (c.deviceDir) {
            EXPECT_FALSE(fs::exists(root + "/40F5849A/.settings"));
        }
    }
}

// A root an older version made 0755 is still used; a new one is made 0700.
TEST(StoreDirectories, AnOwnRootNobodyElseMayChangeIsUsed)
{
    TempDir dir;
    const std::string old = dir / "old";
    fs::create_directory(old);
    chmod(old.c_str(), 0755);
    UpdaterStore store(old);
    store.AddDevice(0x40F5849A);
    EXPECT_TRUE(fs::exists(old + "/40F5849A/.settings"));
    EXPECT_EQ(fs::status(old).permissions() & fs::perms::all, fs::perms(0755)) << "left as it was";

    const std::string fresh = dir / "fresh/updater";
    UpdaterStore made(fresh);
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0700));
}

TEST(StoreDirectories, ARootOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    TempDir dir;
    const std::string root = dir / "updater";
    fs::create_directory(root);
    chmod(root.c_str(), 0700);
    ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusalOf([&] { UpdaterStore s(root); }),
              "Refusing the store directory " + root + ": it belongs to user id 65534, not to this user (id 0)");
}

// A BIRD file or settings file that is a link is not followed.
TEST(StoreFiles, LinksInADeviceDirectoryAreNotFollowed)
{
    TempDir dir, elsewhere;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    writeBird(elsewhere / "9.bird", 9);
    fs::create_symlink(elsewhere / "9.bird", dir / "40F5849A/9.bird");
    EXPECT_EQ(refusalOf([&] { device.ReadBirdFile("9.bird"); }),
              "Refusing " + dir / "40F5849A/9.bird" + ": it is a symbolic link");

    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1", dir.path().c_str(), display);
    EXPECT_EQ(updater.Get_BuildListLocal(0x40F5849A), (BuildList{{"9", ""}})) << "listed, but not read";
}

TEST(StoreFiles, OnlyBuildFileNamesAreStoredFileNames)
{
    const std::pair<const char*, uint32_t> names[] = {
        {"4711.bird", 4711}, {"1.bird", 1}, {"4294967295.bird", 4294967295u},
        {"0.bird", 0}, {"0471.bird", 0}, {"4294967296.bird", 0}, {".bird", 0}, {"4711", 0},
        {"4711.bird.bak", 0}, {"../4711.bird", 0}, {"../../outside/evil.bird", 0}, {"/tmp/1.bird", 0},
        {"12a.bird", 0}, {"+12.bird", 0}, {"", 0},
    };
    for (const auto& [name, build] : names) {
        EXPECT_EQ(BuildOfFileName(name), build) << name;
        EXPECT_EQ(IsBuildFileName(name), build != 0) << name;
    }
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(1);
    EXPECT_EQ(refusalOf([&] { device.ReadBirdFile("../1.bird"); }),
              "Refusing to read '../1.bird' from " + dir / "00000001" + ": stored BIRD files are named NNNN.bird");
}

// LATEST_DOWNLOAD names a file in the device's directory and nothing else:
// neither an update nor a recovery follows a path written there.
TEST(StoreFiles, ARecordedDownloadThatIsAPathIsRefused)
{
    TempDir dir, outside;
    writeBird(outside / "evil.bird", 5);
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    const std::string settings = dir / "40F5849A/.settings";
    writeText(settings, "LATEST_DOWNLOAD=../../" + fs::path(outside.path()).filename().string() + "/evil.bird\n");
    const std::string want = "Refusing LATEST_DOWNLOAD in " + settings +
                             ": it does not name a stored build file (NNNN.bird)";

    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1", dir.path().c_str(), display);
    EXPECT_FALSE(updater.Update_Firmware(0x40F5849A, 0, "", 0, 0, false));
    ASSERT_FALSE(display.errors.empty());
    EXPECT_EQ(display.errors.back(), want);

    // i.MX fingerprint and recovery take the recorded download as their
    // loader; on the i.MX boot ROM's USB port ("USB") the store is reached
    // before any device is looked for.
    display.errors.clear();
    Fingerprint fp;
    EXPECT_FALSE(updater.Get_Fingerprint(fp, "USB", 0x40F5849A, "", 115200, false));
    ASSERT_FALSE(display.errors.empty());
    EXPECT_EQ(display.errors.back(), want);
}

// Text that would start a new line, or any other control character, never
// reaches a settings file.
TEST(StoreSettings, ControlCharactersAreRefused)
{
    TempDir dir;
    const std::string path = dir / ".settings";
    KeyValueStore store(path.c_str());
    for (const char* value : {"a\nINJECTED=1", "a\rb", "tab\there", "esc\x1b[2J", "del\x7f"}) {
        EXPECT_FALSE(store.Add("LATEST_TRANSFER", value)) << value;
        EXPECT_EQ(store.Error(), "cannot record 'LATEST_TRANSFER': a setting must fit on one line without "
                                 "control characters");
    }
    EXPECT_FALSE(store.Add("BAD\nKEY", "x"));
    EXPECT_FALSE(store.Add("A=B", "x"));
    EXPECT_FALSE(store.Add("", "x"));
    EXPECT_TRUE(store.Add("LATEST_TRANSFER", "/home/me/fw with blanks.bird"));
    ASSERT_TRUE(store.Save());
    const std::string text = readText(path);
    EXPECT_EQ(text.find("INJECTED"), std::string::npos) << text;
    EXPECT_NE(text.find("LATEST_TRANSFER=/home/me/fw with blanks.bird\n"), std::string::npos) << text;
}

// -U -f with a file name holding a newline stops before anything is done:
// the name could not be recorded as it is.
TEST(StoreSettings, AnUpdateFromAFileNameWithANewlineIsRefused)
{
    TempDir dir;
    UpdaterStore store(dir.path());
    store.AddDevice(0x40F5849A);
    const std::string settings = dir / "40F5849A/.settings";
    const std::string before = readText(settings);
    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1", dir.path().c_str(), display);
    EXPECT_FALSE(updater.Update_Firmware(0x40F5849A, 0, dir / "x.bird\nLATEST_DOWNLOAD=../../x.bird", 0, 0, false));
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0], "The BIRD file name holds a newline or another control character; it cannot be "
                                 "recorded in the settings");
    EXPECT_EQ(readText(settings), before);
}

// Opening the store sweeps away the temporary files of writes that were
// interrupted more than a day ago, in the root and in every device directory;
// younger ones may belong to a download still running.
TEST(StoreTemporaries, StaleOnesAreRemovedFreshOnesKept)
{
    TempDir dir, elsewhere;
    const std::string dev = dir / "40F5849A";
    fs::create_directories(dev);
    chmod(dev.c_str(), 0700);
    const std::string stale = dev + "/.4711.bird.tmp-1234-0";
    const std::string staleSettings = dev + "/..settings.tmp-99-7";
    const std::string staleRoot = dir / ".x.tmp-5-5";
    const std::string fresh = dev + "/.4712.bird.tmp-1234-1";
    const std::string lookalike = dev + "/.notes.tmp-old";
    const std::string hand = dev + "/4711.bird.tmp-1-1";
    for (const std::string& p : {stale, staleSettings, staleRoot, fresh, lookalike, hand})
        writeText(p, "partial");
    for (const std::string& p : {stale, staleSettings, staleRoot, lookalike, hand})
        age(p, 25 * 60 * 60);
    age(fresh, 23 * 60 * 60);
    // A link with a temporary file's name: removing the link is harmless, but
    // its target elsewhere must stay.
    writeText(elsewhere / "target", "keep");
    age(elsewhere / "target", 48 * 60 * 60);
    fs::create_symlink(elsewhere / "target", dev + "/.9.bird.tmp-1-2");

    UpdaterStore store(dir.path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleSettings));
    EXPECT_FALSE(fs::exists(staleRoot));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(lookalike)) << "not a name the updater makes";
    EXPECT_TRUE(fs::exists(hand)) << "not hidden, so not the updater's";
    EXPECT_EQ(readText(elsewhere / "target"), "keep");

    EXPECT_TRUE(IsAtomicWriteTemporary(".4711.bird.tmp-1-0"));
    EXPECT_FALSE(IsAtomicWriteTemporary(".4711.bird.tmp-1-"));
    EXPECT_FALSE(IsAtomicWriteTemporary(".4711.bird.tmp--1"));
    EXPECT_FALSE(IsAtomicWriteTemporary(".tmp-1-1"));
}
