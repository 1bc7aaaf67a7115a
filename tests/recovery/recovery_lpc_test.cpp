// Recovery of an LPC17xx module through the real command line: the Updater
// executable talks to a simulated ISP boot ROM on a pseudo-terminal and to
// the reference update server on 127.0.0.1. -N reads the chip's fingerprint;
// -U -t RECOVER asks the server which module and build the chip belongs to,
// downloads the scrambled firmware, unscrambles it with the fingerprint and
// writes it into the simulated flash. Neither touches USB or TCP/IP discovery.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../server/ReferenceServer.h"
#include "sim/lpc/LpcPtyServer.h"
#include "tools/birdpack/BirdWriter.h"

namespace {

using birdpack::BirdWriter;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x0BADCAFE;
constexpr uint32_t kBuild = 4711;
constexpr uint32_t kFirmwareAddress = 0x10000; // sector 16

const lpcsim::LpcConfig& Chip()
{
    static const lpcsim::LpcConfig config = [] {
        lpcsim::LpcConfig c;
        c.serial = {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u};
        return c;
    }();
    return config;
}

std::array<uint32_t, 4> Key()
{
    return {Chip().serial[0], Chip().serial[1], Chip().serial[2], Chip().serial[3]};
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class LpcRecovery : public ::testing::Test {
  protected:
    TempDir dir;
    TempDir tree;

    void SetUp() override { std::filesystem::create_directories(tree / "0BADCAFE"); }

    std::unique_ptr<lpcsim::LpcPtyServer> StartChip(const lpcsim::LpcConfig& config)
    {
        auto chip = std::make_unique<lpcsim::LpcPtyServer>(config);
        EXPECT_TRUE(chip->start()) << chip->error();
        return chip;
    }
    ProcessResult Run(std::vector<std::string> args, const std::string& server = "")
    {
        args.insert(args.begin(),
                    {UPDATER_BINARY_DIR "/Updater", "-i", dir.path(), "-u", server.empty() ? ClosedPortUrl() : server});
        return RunProcess(args, {}, 90);
    }
    // The server knows the chip as kSerial with recovery build kBuild.
    void ServeRecovery(const BirdWriter& writer)
    {
        ASSERT_TRUE(writer.Write(tree / "0BADCAFE/4711.bird"));
        std::ofstream(tree / "recovery") << "11223344 55667788 99AABBCC DDEEFF00 0BADCAFE 4711\n";
    }
    // The chip's recovery package of these firmware blocks, scrambled with
    // its fingerprint.
    static BirdWriter RecoveryPackage(const std::vector<std::pair<uint32_t, Bytes>>& firmware)
    {
        BirdWriter writer;
        for (const auto& [address, image] : firmware)
            writer.AddFirmware(address, image);
        writer.AddIdentity(kBuild, "2.3.4", kSerial, "Zorbel");
        writer.Scramble(Key());
        return writer;
    }
    // That package as a file.
    std::string RecoveryFile(const std::vector<std::pair<uint32_t, Bytes>>& firmware,
                             const std::string& name = "recovery.bird")
    {
        const std::string path = dir / name;
        EXPECT_TRUE(RecoveryPackage(firmware).Write(path));
        return path;
    }
    ProcessResult RecoverFrom(lpcsim::LpcPtyServer& chip, const std::string& file)
    {
        return Run({"-U", "-t", "RECOVER", "-s", chip.slavePath(), "-d", "0BADCAFE", "-f", file});
    }
    static bool FlashHolds(lpcsim::LpcPtyServer& chip, uint32_t address, const Bytes& image)
    {
        const Bytes flash = chip.flash();
        return flash.size() >= address + image.size()
               && std::equal(image.begin(), image.end(), flash.begin() + address);
    }
    static std::vector<std::string> Writes(lpcsim::LpcPtyServer& chip)
    {
        std::vector<std::string> writes;
        chip.withRom([&](lpcsim::LpcBootRom& rom) {
            for (const std::string& c : rom.commands())
                if (c.rfind("W ", 0) == 0 || c.rfind("C ", 0) == 0)
                    writes.push_back(c);
        });
        return writes;
    }
};

TEST_F(LpcRecovery, FingerprintPrintsTheFourDeviceWords)
{
    auto chip = StartChip(Chip());
    const ProcessResult r = Run({"-N", "-s", chip->slavePath()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "[ 11223344 55667788 99AABBCC DDEEFF00 ]\n")) << r.out;
    // The i.MX path (which would look on USB) never ran: no store directory
    // for the default recovery serial was made or downloaded.
    EXPECT_FALSE(std::filesystem::exists(dir / "updater/BDDEADFA"));
}

// The server names module and build from the fingerprint; the scrambled file
// is downloaded, unscrambled and written in pieces of at most 4096 bytes,
// each copied to flash with a length the boot ROM accepts.
TEST_F(LpcRecovery, ServerBuildIsUnscrambledAndWrittenToFlash)
{
    const Bytes plain = BirdWriter::SyntheticImage(10000, 7);
    ServeRecovery(RecoveryPackage({{kFirmwareAddress, plain}}));
    ReferenceServer server(tree.path());
    auto chip = StartChip(Chip());

    const ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip->slavePath()}, server.url());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Recovering firmware with build: 4711\nDownloading firmware build 4711\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Transferring firmware block 1 of 1, 10000 bytes\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Transferred 1 blocks, 10000 total bytes\nRebooting Device\nUpdate time: ")) << r.out;

    const Bytes flash = chip->flash();
    ASSERT_GE(flash.size(), kFirmwareAddress + plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), flash.begin() + kFirmwareAddress));
    const std::vector<std::string> expected = {
        "W 268439552 4096", "C 65536 268439552 4096", "W 268439552 4096",
        "C 69632 268439552 4096", "W 268439552 1808", "C 73728 268439552 4096",
    };
    EXPECT_EQ(Writes(*chip), expected);
}

// The downloaded recovery file is filed with its checksum; once it has
// changed on disk a recovery refuses it, naming it, before the chip is
// erased, and does not fetch it again behind the user's back.
TEST_F(LpcRecovery, AStoredBuildThatChangedIsRefusedBeforeTheErase)
{
    const Bytes plain = BirdWriter::SyntheticImage(4096, 3);
    ServeRecovery(RecoveryPackage({{kFirmwareAddress, plain}}));
    ReferenceServer server(tree.path());
    auto chip = StartChip(Chip());
    ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip->slavePath()}, server.url());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::string stored = dir / "updater/0BADCAFE/4711.bird";
    {
        std::ofstream(stored, std::ios::binary | std::ios::app) << '\0';
    }
    // The first chip now runs its firmware; a second one waits in its boot ROM.
    auto second = StartChip(Chip());
    r = Run({"-U", "-t", "RECOVER", "-s", second->slavePath()}, server.url());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Refusing " + stored + ": it has changed since it was downloaded (its SHA-256 differs from "
                     "BUILD_4711_SHA256 in " + dir / "updater/0BADCAFE/.settings" +
                     "); download the build again with -G\n");
    EXPECT_FALSE(Has(r.out, "Downloading firmware build")) << r.out;
    second->withRom([](lpcsim::LpcBootRom& rom) {
        for (const std::string& c : rom.commands())
            EXPECT_NE(c.rfind("E ", 0), 0u) << "the chip was erased: " << c;
    });
    EXPECT_TRUE(Writes(*second).empty());
}

// A final block of four image bytes closes the file and is not written; it
// is not counted among the blocks either.
TEST_F(LpcRecovery, GivenFileWithClosingMarkerBlock)
{
    const Bytes plain = BirdWriter::SyntheticImage(4000, 9);
    const std::string file = RecoveryFile({{kFirmwareAddress, plain}, {0x20000, Bytes{1, 2, 3, 4}}});
    auto chip = StartChip(Chip());

    const ProcessResult r = RecoverFrom(*chip, file);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Transferring firmware block 1 of 1, 4000 bytes\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Transferred 1 blocks, 4000 total bytes\n")) << r.out;
    EXPECT_TRUE(FlashHolds(*chip, kFirmwareAddress, plain));
    EXPECT_EQ(Writes(*chip), (std::vector<std::string>{"W 268439552 4000", "C 65536 268439552 4096"}));
}

// A short last piece is copied with a rounded-up length; every sector that
// copy reaches is prepared, and a block may end at the last byte of flash.
TEST_F(LpcRecovery, RoundedUpCopyCrossingASectorAndABlockAtTheEndOfFlash)
{
    const Bytes first = BirdWriter::SyntheticImage(1808, 11);
    const Bytes last = BirdWriter::SyntheticImage(4096, 12);
    // Sector 15, whose 4096-byte copy reaches sector 16; the last 4096 bytes of sector 29.
    const std::string file = RecoveryFile({{0xF800, first}, {0x7F000, last}});
    auto chip = StartChip(Chip());

    const ProcessResult r = RecoverFrom(*chip, file);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(chip->flash().size(), 0x80000u);
    EXPECT_TRUE(FlashHolds(*chip, 0xF800, first));
    EXPECT_TRUE(FlashHolds(*chip, 0x7F000, last));
    std::vector<std::string> prepares;
    chip->withRom([&](lpcsim::LpcBootRom& rom) {
        for (const std::string& c : rom.commands())
            if (c[0] == 'P')
                prepares.push_back(c);
    });
    EXPECT_EQ(prepares, (std::vector<std::string>{"P 0 29", "P 15 16", "P 29 29"}));
}

// A chip that fails once it is erased: the user learns which step failed and
// that the flash is incomplete; the next recovery of the chip puts it right.
TEST_F(LpcRecovery, FailureAfterTheEraseIsReportedAndTheNextRecoveryMendsIt)
{
    const Bytes plain = BirdWriter::SyntheticImage(6000, 5);
    const std::string file = RecoveryFile({{kFirmwareAddress, plain}});
    lpcsim::LpcConfig refusing = Chip();
    refusing.faults.refuseCommand = 'C';
    refusing.faults.refuseCode = 9;
    auto chip = StartChip(refusing);

    const ProcessResult failed = RecoverFrom(*chip, file);
    EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
    EXPECT_TRUE(Has(failed.err, "Recovery failed: could not copy firmware into flash [2, aErrParam]; "
                                "the chip's flash is incomplete\n"))
        << failed.err;

    chip->withRom([](lpcsim::LpcBootRom& rom) { rom.setFaults({}); });
    chip->reset();
    const ProcessResult again = RecoverFrom(*chip, file);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(FlashHolds(*chip, kFirmwareAddress, plain));
}

// A port that cannot be opened is named with the system's reason, before
// the message of the command; neither boot ROM is then tried on it.
TEST_F(LpcRecovery, PortThatCannotBeOpenedIsNamedWithTheReason)
{
    const std::string missing = dir / "no-such-tty";
    const std::string plainFile = dir / "plain-file";
    std::ofstream(plainFile) << "not a terminal";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-U", "-t", "RECOVER", "-s", missing},
         "Could not open serial port [" + missing + "]: No such file or directory\nCould not get Device Identifier\n"},
        {{"-N", "-s", missing},
         "Could not open serial port [" + missing + "]: No such file or directory\nGot no response from chip\n"},
        {{"-U", "-t", "RECOVER", "-s", plainFile},
         "Could not open serial port [" + plainFile + "]: Inappropriate ioctl for device\n"
         "Could not get Device Identifier\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        const ProcessResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.error);
        // The i.MX path would have opened the store for the default recovery image.
        EXPECT_FALSE(std::filesystem::exists(dir / "updater/BDDEADFA"));
    }
}

// Every failure ends in bounded time with exit status 1 and its message, and
// nothing is written to the flash.
TEST_F(LpcRecovery, FailuresEndWithTheirMessage)
{
    BirdWriter generic;
    generic.AddFirmware(kFirmwareAddress, BirdWriter::SyntheticImage(2000, 3));
    generic.AddSerialOffsets(kFirmwareAddress + 0x100, 0);
    generic.AddIdentity(kBuild, "2.3.4", 0, "Zorbel");
    const std::string genericFile = dir / "generic.bird";
    ASSERT_TRUE(generic.Write(genericFile));
    BirdWriter empty;
    empty.AddIdentity(kBuild, "2.3.4", kSerial, "Zorbel");
    const std::string emptyFile = dir / "empty.bird";
    ASSERT_TRUE(empty.Write(emptyFile));
    // Files the boot ROM would refuse part-way: each is refused before the
    // chip is erased.
    const std::string noAddress = [&] {
        BirdWriter w;
        w.AddFirmware(kFirmwareAddress, BirdWriter::SyntheticImage(512, 1));
        w.AddRaw(birdpack::TYPE_FIRMWARE, 0, Bytes{0x00, 0x02});
        w.AddIdentity(kBuild, "2.3.4", kSerial, "Zorbel");
        const std::string path = dir / "no-address.bird";
        EXPECT_TRUE(w.Write(path));
        return path;
    }();
    const std::string oddLength =
        RecoveryFile({{kFirmwareAddress, BirdWriter::SyntheticImage(4096 + 1002, 1)}}, "odd-length.bird");
    const std::string unaligned =
        RecoveryFile({{kFirmwareAddress + 0x10, BirdWriter::SyntheticImage(512, 1)}}, "unaligned.bird");
    const std::string tooLarge = RecoveryFile({{0x7F000, BirdWriter::SyntheticImage(4096 + 256, 1)}}, "too-large.bird");
    // The first block is copied as 1024 bytes, over the second.
    const std::string overlapping = RecoveryFile({{kFirmwareAddress, BirdWriter::SyntheticImage(1000, 1)},
                                                  {kFirmwareAddress + 0x200, BirdWriter::SyntheticImage(256, 2)}},
                                                 "overlapping.bird");
    // An end marker anywhere but last would cut the firmware short after the
    // erase: such files are refused whole.
    const std::string markerFirst = RecoveryFile({{kFirmwareAddress, Bytes{1, 2, 3, 4}},
                                                  {kFirmwareAddress + 0x1000, BirdWriter::SyntheticImage(512, 1)}},
                                                 "marker-first.bird");
    const std::string markerInside = RecoveryFile({{kFirmwareAddress, BirdWriter::SyntheticImage(4000, 1)},
                                                   {kFirmwareAddress + 0x1000, BirdWriter::SyntheticImage(512, 2)},
                                                   {kFirmwareAddress + 0x2000, Bytes{1, 2, 3, 4}},
                                                   {kFirmwareAddress + 0x3000, BirdWriter::SyntheticImage(512, 3)}},
                                                  "marker-inside.bird");
    const std::string markerOnly = RecoveryFile({{kFirmwareAddress, Bytes{1, 2, 3, 4}}}, "marker-only.bird");
    auto refused = [](const std::string& path, const std::string& why) {
        return "Cannot write " + path + " to the chip: " + why + "\n";
    };
    // A server that knows the module but not the chip.
    ASSERT_TRUE(generic.Write(tree / "0BADCAFE/4711.bird"));
    ReferenceServer server(tree.path());

    lpcsim::LpcConfig silent = Chip();
    silent.faults.silent = true;
    struct Case {
        const char* what;
        bool chipAnswers;
        std::vector<std::string> args;
        bool withServer;
        std::string error;
    };
    const Case cases[] = {
        {"generic file", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", genericFile}, false,
         "Updater does not support offline recovery\n"},
        // The flash is erased whole before writing: with nothing to write
        // the chip is left alone.
        {"file without firmware", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", emptyFile}, false,
         "No firmware to write in " + emptyFile + "\n"},
        {"block without address word", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", noAddress}, false,
         refused(noAddress, "firmware block 2 has no address word (2 bytes)")},
        {"length not a multiple of 4", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", oddLength}, false,
         refused(oddLength, "firmware block 1 is 5098 bytes long, not a multiple of 4")},
        {"address off a 256-byte boundary", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", unaligned}, false,
         refused(unaligned, "firmware block 1 starts at 0x00010010, not on a 256-byte boundary")},
        {"image beyond the flash", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", tooLarge}, false,
         refused(tooLarge, "firmware block 1 is written from 0x0007F000 to 0x00080100, beyond the chip's flash")},
        {"blocks overlapping", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", overlapping}, false,
         refused(overlapping, "firmware blocks 2 and 1 overlap in flash")},
        {"marker first", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", markerFirst}, false,
         refused(markerFirst,
                 "firmware block 1 of 2 has a 4-byte image, an end marker that only the last block may be")},
        {"marker between blocks", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", markerInside}, false,
         refused(markerInside,
                 "firmware block 3 of 4 has a 4-byte image, an end marker that only the last block may be")},
        {"nothing before the closing marker", true, {"-U", "-t", "RECOVER", "-d", "0BADCAFE", "-f", markerOnly},
         false, "No firmware to write in " + markerOnly + "\n"},
        {"chip unknown to the server", true, {"-U", "-t", "RECOVER"}, true,
         "Failed to retrieve recovery information from Veltrane server\n"},
        {"no chip answering, recovery", false, {"-U", "-t", "RECOVER"}, false, "Could not get Device Identifier\n"},
        {"no chip answering, fingerprint", false, {"-N"}, false, "Got no response from chip\n"},
        {"file without serial number", false, {"-N", "-f", genericFile}, false,
         "Add serial number or remove the bird filename to use a default recovery image.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto chip = StartChip(c.chipAnswers ? Chip() : silent);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-s", chip->slavePath()});
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = Run(args, c.withServer ? server.url() : "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.error)) << r.err;
        chip->withRom([](lpcsim::LpcBootRom& rom) {
            for (const std::string& command : rom.commands())
                EXPECT_TRUE(command[0] != 'E' && command[0] != 'W' && command[0] != 'C') << command;
        });
    }
}

} // namespace
