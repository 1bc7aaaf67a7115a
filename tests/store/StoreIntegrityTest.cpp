// The checksums of stored BIRD files: SHA-256 itself, checked against the
// published test vectors, and the store's use of it: a file that changed
// since it was filed is refused by updates and recovery and marked by -L; a
// file filed before checksums were kept is taken once and recorded.
#include <gtest/gtest.h>

#include <cctype>

#include "StoreTestSupport.h"
#include "app/UpdaterDisplayInterface.h"
#include "tools/birdpack/BirdWriter.h"
#include "updater/Sha256.h"
#include "updater/StoreRefusal.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

using namespace storetest;

namespace {

std::string Sha256Of(const std::string& text) { return Sha256Hex(text.data(), text.size()); }

// A device directory with build 9 filed and its checksum recorded, as a
// download leaves it.
struct FiledBuild {
    TempDir dir;
    std::string device = dir / "40F5849A";
    std::string file = device + "/9.bird";
    std::string settings = device + "/.settings";

    FiledBuild()
    {
        UpdaterStore store(dir.path());
        UpdaterStoreItem item = store.AddDevice(0x40F5849A);
        birdpack::BirdWriter w;
        w.AddIdentity(9, "9.0.0", 0x40F5849A, "Zorbel");
        w.AddFirmware(0, birdpack::BirdWriter::SyntheticImage(256, 9));
        EXPECT_TRUE(w.Write(file));
        const Bytes bytes = readBytes(file);
        EXPECT_TRUE(item.settings.Add("BUILD_9_SHA256", Sha256Hex(bytes.data(), bytes.size())));
        EXPECT_TRUE(item.settings.Add("LATEST_DOWNLOAD", "9.bird"));
        EXPECT_TRUE(item.settings.Save());
    }
    // Still a BIRD file that loads, but not the one that was filed.
    void Change()
    {
        Bytes bytes = readBytes(file);
        bytes.push_back(0);
        writeBytes(file, bytes.data(), bytes.size());
    }
    std::string Refusal() const
    {
        return "Refusing " + file + ": it has changed since it was downloaded (its SHA-256 differs from "
               "BUILD_9_SHA256 in " + settings + "); download the build again with -G";
    }
};

} // namespace

TEST(Sha256, PublishedTestVectors)
{
    EXPECT_EQ(Sha256Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Sha256Of(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(StoreIntegrity, AMatchingFileLoadsAChangedOneIsRefused)
{
    FiledBuild filed;
    UpdaterStore store(filed.dir.path());
    UpdaterStoreItem item = store.AddDevice(0x40F5849A);
    std::string notice = "stale";
    EXPECT_EQ(item.ReadBirdFile("9.bird", &notice).GetBuild(), 9u);
    EXPECT_EQ(notice, "");
    // A checksum written by hand in upper case is the same checksum.
    std::string upper = item.settings.GetString("BUILD_9_SHA256");
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(item.settings.Add("BUILD_9_SHA256", upper));
    EXPECT_EQ(item.ReadBirdFile("9.bird", &notice).GetBuild(), 9u);

    filed.Change();
    try {
        item.ReadBirdFile("9.bird");
        ADD_FAILURE() << "a changed file was loaded";
    } catch (const StoreRefusal& e) {
        EXPECT_EQ(e.what(), filed.Refusal());
    }
}

// Files filed by an older version carry no checksum: the first use takes the
// file as it is, says so and records it, so that a later change is caught.
TEST(StoreIntegrity, AFileWithoutChecksumIsTakenOnceAndRecorded)
{
    FiledBuild filed;
    writeText(filed.settings, "LATEST_DOWNLOAD=9.bird\n");
    UpdaterStore store(filed.dir.path());
    UpdaterStoreItem item = store.AddDevice(0x40F5849A);
    std::string notice;
    EXPECT_EQ(item.ReadBirdFile("9.bird", &notice).GetBuild(), 9u);
    EXPECT_EQ(notice, filed.file + " has no recorded SHA-256 (it was filed by an older version); it is recorded now");
    const Bytes bytes = readBytes(filed.file);
    EXPECT_EQ(KeyValueStore(filed.settings.c_str()).GetString("BUILD_9_SHA256"),
              Sha256Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(KeyValueStore(filed.settings.c_str()).GetString("LATEST_DOWNLOAD"), "9.bird") << "the rest is kept";

    filed.Change();
    UpdaterStoreItem again = store.AddDevice(0x40F5849A);
    EXPECT_THROW(again.ReadBirdFile("9.bird"), StoreRefusal);
}

// -U and the i.MX fingerprint (-N and recovery) refuse the changed file
// before anything reaches a module; -L marks it.
TEST(StoreIntegrity, FlowsRefuseAChangedFileAndTheListMarksIt)
{
    FiledBuild filed;
    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1", filed.dir.path().c_str(), display);
    EXPECT_EQ(updater.Get_BuildListLocal(0x40F5849A), (BuildList{{"9", "9.0.0"}}));

    filed.Change();
    EXPECT_EQ(updater.Get_BuildListLocal(0x40F5849A), (BuildList{{"9 (changed)", "9.0.0"}}));
    EXPECT_TRUE(display.errors.empty());

    EXPECT_FALSE(updater.Update_Firmware(0x40F5849A, 9, "", 0, 0, false));
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0], filed.Refusal());

    display.errors.clear();
    Fingerprint fp;
    EXPECT_FALSE(updater.Get_Fingerprint(fp, "USB", 0x40F5849A, "", 115200, false));
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0], filed.Refusal());
}
