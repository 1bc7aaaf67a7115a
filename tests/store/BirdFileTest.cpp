// BirdFile: loading, malformed packages, lookups and in-memory patches, on
// packages made with the birdpack writer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "StoreTestSupport.h"
#include "tools/birdpack/BirdWriter.h"
#include "updater/BirdFile.h"

using namespace storetest;
using birdpack::BirdWriter;

namespace {

// Builds `size` bytes counting up from `start`, wrapping through the uint8_t cast; for example,
// pattern(3, 0xFF) gives FF 00 01. Because every byte differs from its neighbour, an image that
// was shifted or truncated compares unequal.
Bytes pattern(size_t size, uint8_t start)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(start + i);
    return b;
}

// Writes the bytes to `name` inside `dir` and returns the full path, ready for the BirdFile path
// constructor or VerifyFile.
std::string save(const TempDir& dir, const std::string& name, const Bytes& bytes)
{
    std::string path = dir / name;
    writeBytes(path, bytes.data(), bytes.size());
    return path;
}

// A failed LoadFromMemory is recorded as a non-fatal test failure and the BirdFile is still
// returned by move, so the caller's later checks run against an empty object.
BirdFile loadBytes(const Bytes& bytes)
{
    BirdFile f;
    EXPECT_TRUE(f.LoadFromMemory(bytes.data(), bytes.size()));
    return f;
}

} // namespace

TEST(BirdFileLoad, ReadsEveryBlockWithTypeFlagsAddressAndIdentity)
{
    // Each kind of block the writer can add appears once, plus a raw type-9 block, which is why
    // exactly six blocks are expected below.
    BirdWriter w;
    w.AddIdentity(4711, "2.12.2", 0x40F5849A, "Zorbel");
    w.AddLoader(0x10000000, pattern(40, 0x10), 5);
    w.AddFirmware(0x00004000, pattern(300, 0x80), 3);
    w.AddSerialOffsets(0x4010, 0x4100);
    w.AddLoaderEntry(0x20000400);
    w.AddRaw(9, 7, Bytes{1, 2, 3});
    w.SetChecksum(0xCAFEF00D);
    TempDir dir;
    std::string path = save(dir, "4711.bird", w.FileBytes());

    // The path constructor throws when loading fails, as later tests show, so reaching the next
    // line already means the package was read and decoded.
    BirdFile f(path);
    EXPECT_EQ(f.Path(), path);
    EXPECT_EQ(f.Signature(), BIRD_FILE_SIGNATURE);
    EXPECT_EQ(f.FormatVersion(), BIRD_FILE_VERSION);
    EXPECT_EQ(f.FileChecksum(), 0xCAFEF00Du);
    ASSERT_EQ(f.BlockCount(), 6u);
    EXPECT_EQ(f.GetBuild(), 4711u);
    EXPECT_EQ(f.GetVersion(), "2.12.2");
    EXPECT_EQ(f.GetSerialNumber(), 0x40F5849Au);
    EXPECT_TRUE(f.ValidateSerialNumber(0x40F5849A));
    EXPECT_FALSE(f.ValidateSerialNumber(0x40F5849B));
    EXPECT_TRUE(f.HasSerialOffsets());
    EXPECT_EQ(f.SerialNumberAddress(), 0x4010u);
    EXPECT_EQ(f.DescriptorAddress(), 0x4100u);

    auto loaders = f.FindBlocks(BLOCK_LOADER);
    ASSERT_EQ(loaders.size(), 1u);
    EXPECT_EQ(loaders[0].flags, 5);
    // The length of 44 is the 4-byte address word that the writer puts in front, plus the 40 image
    // bytes. The image() and imageLength() accessors skip that word.
    EXPECT_EQ(loaders[0].length, 44u);
    EXPECT_EQ(loaders[0].address, 0x10000000u);
    // GetInt on the raw block data reads the address word back, and it must agree with the parsed
    // address field.
    EXPECT_EQ(GetInt(loaders[0].data), 0x10000000u);
    EXPECT_EQ(Bytes(loaders[0].image(), loaders[0].image() + loaders[0].imageLength()),
              pattern(40, 0x10));

    auto firmware = f.FindBlocks(BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 1u);
    EXPECT_EQ(firmware[0].flags, 3);
    EXPECT_EQ(firmware[0].address, 0x4000u);

    auto entry = f.FindBlocks(BLOCK_LOADER_ENTRY);
    ASSERT_EQ(entry.size(), 1u);
    // The loader entry's data is a single word, but its address field stays 0 because only image
    // blocks have their first word taken as an address.
    EXPECT_EQ(entry[0].address, 0u) << "only image blocks carry an address word";
    EXPECT_EQ(GetInt(entry[0].data), 0x20000400u);

    auto other = f.FindBlocks(9);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].flags, 7);
    EXPECT_EQ(other[0].length, 3u);
    // Asking for a type that no block has gives an empty vector, not an error.
    EXPECT_TRUE(f.FindBlocks(3).empty());
}

TEST(BirdFileLoad, SixByteFileFailsToDecompressAndTheConstructorThrows)
{
    TempDir dir;
    // Six bytes hold only the signature and the two version bytes, with no compressed stream after
    // them, so decompression has nothing to inflate.
    const uint8_t header[6] = {'b', 'i', 'r', 'd', 1, 1};
    std::string path = dir / "short.bird";
    writeBytes(path, header, sizeof header);

    TraceCapture trace(DEBUG_BirdFile);
    BirdFile probe;
    EXPECT_FALSE(probe.LoadFromMemory(header, sizeof header));
    // rfind at position 0 checks that the trace starts with the error prefix. The negative code
    // inside the parentheses comes from the decompressor and is not pinned down here.
    EXPECT_EQ(trace.text().rfind("BIRDFILE: Error (-", 0), 0u) << trace.text();
    EXPECT_NE(trace.text().find(") decompressing bird file.\n"), std::string::npos) << trace.text();
    // The path constructor turns a failed load into std::runtime_error with exactly this message.
    try {
        BirdFile f(path);
        FAIL() << "loaded a file without payload";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
}

TEST(BirdFileLoad, MissingAndTooShortFilesDoNotLoad)
{
    TempDir dir;
    // A file that does not exist throws as well, so callers cannot tell the two failures apart by
    // exception type.
    EXPECT_THROW(BirdFile(dir / "absent.bird"), std::runtime_error);
    std::string five = dir / "five.bird";
    // Five bytes is one byte short of the six-byte header. The trace confirms that all five were
    // read, so the rejection comes from the content and not from an I/O error.
    writeText(five, "bird\x01");
    TraceCapture trace(DEBUG_BirdFile);
    EXPECT_THROW(BirdFile{five}, std::runtime_error);
    EXPECT_NE(trace.text().find("read 5 bytes of 5 byte file"), std::string::npos) << trace.text();
}

TEST(BirdFileLoad, ForeignSignatureLoadsButFailsTheHeaderCheck)
{
    BirdWriter w;
    // Only the signature differs from a normal package. Loading does not check the signature, so
    // the blocks still decode, while VerifyFile rejects the file.
    w.SetSignature("BIRD");
    w.AddIdentity(12, "1.0.0", 1, "Zorbel");
    TempDir dir;
    std::string path = save(dir, "foreign.bird", w.FileBytes());
    BirdFile f(path);
    EXPECT_EQ(f.GetBuild(), 12u);
    // The four signature bytes are read as one big-endian word.
    EXPECT_EQ(f.Signature(), 0x42495244u);
    EXPECT_FALSE(BirdFile::VerifyFile(path));
}

TEST(BirdFileLoad, VerifyFileChecksSignatureAndBothVersionBytes)
{
    struct Case {
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {std::string("bird\x01\x01", 6), true},
        {std::string("bird\x02\x07", 6), true},
        {std::string("bird\x01\x00", 6), false},
        {std::string("bird\x00\x01", 6), false},
        {std::string("birx\x01\x01", 6), false},
        {std::string("bird\x01", 5), false},
        {std::string(""), false},
    };
    TempDir dir;
    // VerifyFile needs at least six bytes: the signature "bird", followed by two version bytes
    // that are both nonzero.
    for (const Case& c : cases) {
        std::string path = dir / "v.bird";
        writeText(path, c.bytes + "tail");
        // Short cases are written again without the tail. Otherwise "bird\x01" plus "tail" would
        // supply 't' as a second version byte and pass the check.
        if (c.bytes.size() < 6)
            writeText(path, c.bytes);
        EXPECT_EQ(BirdFile::VerifyFile(path), c.ok) << "bytes of length " << c.bytes.size();
    }
    // A missing file makes VerifyFile return false instead of throwing.
    EXPECT_FALSE(BirdFile::VerifyFile(dir / "absent.bird"));
}

TEST(BirdFileLoad, DeclaredCountAboveParsedCountIsTracedButLoads)
{
    BirdWriter w;
    w.AddIdentity(1, "1.0.0", 1, "Zorbel");
    w.AddFirmware(0, pattern(16, 0));
    // The header claims three blocks but only two follow. The loader keeps the two it parsed and
    // only writes the mismatch to the trace.
    w.SetDeclaredCount(3);
    TraceCapture trace(DEBUG_BirdFile);
    BirdFile f = loadBytes(w.FileBytes());
    EXPECT_EQ(f.BlockCount(), 2u);
    EXPECT_NE(trace.text().find("Block parsing mismatch in number of blocks. (2 != 3)"),
              std::string::npos)
        << trace.text();
}

TEST(BirdFileLoad, PayloadOverEightTimesTheStreamFailsWithBufferError)
{
    BirdWriter w;
    // 64 KiB of zeros compress so well that the inflated payload is more than eight times the
    // stream after the 6-byte header, which exceeds the room the loader allows for inflation.
    w.AddFirmware(0, Bytes(64 * 1024, 0));
    Bytes file = w.FileBytes();
    // This guards the premise of the test: if the writer compressed less tightly, the payload
    // would fit and the test would prove nothing.
    ASSERT_GT(w.Payload().size(), 8 * (file.size() - 6));
    TraceCapture trace(DEBUG_BirdFile);
    BirdFile f;
    EXPECT_FALSE(f.LoadFromMemory(file.data(), file.size()));
    // A failed load keeps no blocks at all, not even the ones decoded before the failure.
    EXPECT_EQ(f.BlockCount(), 0u);
    EXPECT_NE(trace.text().find("Error (-5) decompressing"), std::string::npos) << trace.text();
}

TEST(BirdFileLoad, MoveLeavesTheSourceEmpty)
{
    BirdWriter w;
    w.AddIdentity(77, "1.0.0", 1, "Zorbel");
    BirdFile a = loadBytes(w.FileBytes());
    BirdFile b;
    // After the move, the source reports no blocks, a null payload and build 0, the same as a
    // BirdFile that was never loaded, so calling getters on it stays defined.
    b = std::move(a);
    EXPECT_EQ(b.GetBuild(), 77u);
    EXPECT_EQ(a.BlockCount(), 0u);
    EXPECT_EQ(a.Payload(), nullptr);
    EXPECT_EQ(a.GetBuild(), 0u);
}

// What a file may make the loader allocate is bounded: block count, block
// length and payload size. Files are stored uncompressed (level 0) so that
// the eight-times rule of the stream does not decide first.
TEST(BirdFileBounds, BlockCountEmptyBlocksAndPayloadSizeAreCapped)
{
    // Produces `count` raw blocks, each holding `length` bytes of 0x5A. A length of 0 gives blocks
    // with no data.
    auto blocks = [](uint32_t count, size_t length) {
        BirdWriter w;
        for (uint32_t i = 0; i < count; ++i)
            w.AddRaw(3, 0, Bytes(length, 0x5A));
        return w;
    };
    struct Case {
        const char* what;
        BirdWriter writer;
        bool loads;
        const char* trace;
    };
    BirdWriter declaredTooMany = blocks(1, 1);
    // Only the declared count is too large here. It is rejected from the header alone, with the
    // same message as a writer that really holds 65537 blocks and declares them honestly.
    declaredTooMany.SetDeclaredCount(BirdFile::MAX_BLOCKS + 1);
    BirdWriter moreThanDeclared = blocks(BirdFile::MAX_BLOCKS + 1, 1);
    // Here the count declares exactly the cap, but one block more follows, so the check fires
    // while scanning ("more than 65536 blocks") rather than on the header.
    moreThanDeclared.SetDeclaredCount(BirdFile::MAX_BLOCKS);
    BirdWriter emptyInTheMiddle;
    emptyInTheMiddle.AddFirmware(0, pattern(16, 0));
    // The trace numbers blocks from 1, so this empty block between two firmware blocks is reported
    // as block 2.
    emptyInTheMiddle.AddRaw(3, 0, {});
    emptyInTheMiddle.AddFirmware(0x100, pattern(16, 0));
    BirdWriter emptyFirmware;
    emptyFirmware.AddRaw(1, 0, {});
    // Empty blocks are refused wherever they stand. With a thousand of them, the first one already
    // ends the load as "block 1 has no data".
    const Case cases[] = {
        {"65536 blocks", blocks(BirdFile::MAX_BLOCKS, 1), true, nullptr},
        {"65537 blocks", blocks(BirdFile::MAX_BLOCKS + 1, 1), false, "65537 blocks declared, more than 65536"},
        {"65537 blocks, 65536 declared", moreThanDeclared, false, "more than 65536 blocks"},
        {"65537 declared", declaredTooMany, false, "65537 blocks declared, more than 65536"},
        {"empty block", emptyInTheMiddle, false, "block 2 has no data"},
        {"empty firmware block", emptyFirmware, false, "block 1 has no data"},
        {"many empty blocks", blocks(1000, 0), false, "block 1 has no data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = c.writer.FileBytes(0);
        TraceCapture trace(DEBUG_BirdFile);
        BirdFile f;
        EXPECT_EQ(f.LoadFromMemory(file.data(), file.size()), c.loads);
        if (c.loads) {
            // On success the parsed count matches the writer's. On failure no partial block list
            // is left behind.
            EXPECT_EQ(f.BlockCount(), c.writer.BlockCount());
        } else {
            EXPECT_EQ(f.BlockCount(), 0u);
            EXPECT_TRUE(f.Blocks().empty());
            EXPECT_NE(trace.text().find(c.trace), std::string::npos) << trace.text();
        }
    }

    // Payload: count (4) + block header (5) + data + checksum (4).
    for (const uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra ? "payload one byte over the cap" : "payload at the cap");
        // A worked example: 4 + 5 + (MAX_PAYLOAD_BYTES − 13) + 4 equals MAX_PAYLOAD_BYTES exactly,
        // so extra = 0 lands on the cap and is accepted, while extra = 1 is one byte over and is
        // refused.
        const Bytes file = blocks(1, BirdFile::MAX_PAYLOAD_BYTES - 13 + extra).FileBytes(0);
        TraceCapture trace(DEBUG_BirdFile);
        BirdFile f;
        EXPECT_EQ(f.LoadFromMemory(file.data(), file.size()), extra == 0);
        if (extra)
            EXPECT_NE(trace.text().find("payload larger than 67108864 bytes"), std::string::npos) << trace.text();
        else
            EXPECT_EQ(f.PayloadSize(), BirdFile::MAX_PAYLOAD_BYTES);
    }
}

TEST(BirdFileBounds, FileLargerThanAnyCappedPayloadIsNotRead)
{
    TempDir dir;
    const std::string path = dir / "huge.bird";
    writeBytes(path, "bird\x01\x01", 6);
    // The file is six real bytes stretched past MaxFileBytes, so only a check of the file size,
    // made before reading the contents, can reject it.
    ASSERT_EQ(truncate(path.c_str(), off_t(BirdFile::MaxFileBytes() + 1)), 0); // sparse: nothing is written
    TraceCapture trace(DEBUG_BirdFile);
    EXPECT_THROW(BirdFile{path}, std::runtime_error);
    EXPECT_NE(trace.text().find("more than a BIRD file can be"), std::string::npos) << trace.text();
}

// Payloads cut or lying about their lengths: the scan must stop inside the
// payload (the buffers are exactly sized, so AddressSanitizer sees any
// read past them) and keep only whole blocks.
TEST(BirdFileScan, DeclaredLengthsNeverLeadPastThePayload)
{
    struct Case {
        const char* what;
        Bytes payload;
        uint32_t blocks;
        bool ok;
    };
    // The layout is a big-endian block count, then for each block one header byte and a four-byte
    // big-endian length followed by the data, and finally a four-byte checksum. For example,
    // "count and checksum" is exactly 8 bytes and passes, while one extra trailing byte fails. In
    // "no checksum" and "short image" the block is kept and counted, but only the second one also
    // has its closing four checksum bytes.
    const Case cases[] = {
        {"empty", {}, 0, false},
        {"three bytes", {0, 0, 0}, 0, false},
        {"count only", {0, 0, 0, 0}, 0, false},
        {"count and checksum", {0, 0, 0, 0, 1, 2, 3, 4}, 0, true},
        {"header cut", {0, 0, 0, 1, 0x01, 0, 0, 0}, 0, false},
        {"length past end", {0, 0, 0, 1, 0x01, 0, 0, 0, 9, 1, 2, 3, 4}, 0, false},
        {"huge length", {0, 0, 0, 1, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, 0, false},
        {"no checksum", {0, 0, 0, 1, 0x04, 0, 0, 0, 1, 'x'}, 1, false},
        {"short image", {0, 0, 0, 1, 0x01, 0, 0, 0, 2, 0xAA, 0xBB, 9, 9, 9, 9}, 1, true},
        {"trailing bytes", {0, 0, 0, 0, 1, 2, 3, 4, 5}, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> exact(c.payload);
        BirdFile f;
        // An empty payload is passed as a null pointer with size 0, so ScanBlocks must cope with
        // that without touching memory.
        bool ok = f.ScanBlocks(exact.empty() ? nullptr : exact.data(), exact.size());
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(f.BlockCount(), c.blocks) << c.what;
        for (const BirdBlock& b : f.Blocks()) {
            // Every kept block must end inside the exactly sized buffer.
            EXPECT_LE(b.data + b.length, exact.data() + exact.size()) << c.what;
            // A firmware block shorter than four bytes has no room for an address word, so its
            // address and image length must both read as 0.
            if (b.type == BLOCK_FIRMWARE && b.length < 4) {
                EXPECT_EQ(b.address, 0u) << c.what;
                EXPECT_EQ(b.imageLength(), 0u) << c.what;
            }
        }
        // Patches on what was parsed stay inside the blocks too.
        const uint32_t key[4] = {1, 2, 3, 4};
        // The results are ignored here. What matters is that decoding and patching stay inside
        // blocks that were cut short.
        f.DecodeFirmwareBlocks(key);
        f.ReplaceSerialNumber(0x12345678);
        f.ReplaceVectorChecksum();
    }
}

TEST(BirdFileScan, ShortOffsetAndIdentityBlocksAreReadOnlyAsFarAsTheyGo)
{
    BirdWriter w;
    w.AddFirmware(0, pattern(64, 0));
    // Four bytes give a serial address but no descriptor address. FindSerialNumberOffsets then
    // fails as a whole, and SerialNumberAddress stays 0 instead of taking the half it could read.
    w.AddRaw(BLOCK_SERIAL_OFFSETS, 0, Bytes{0, 0, 0, 8});        // serial address only
    // Five bytes cover only the start of the build field. "42" followed by blanks parses as 42,
    // and the version, serial and model fields read as empty or 0.
    w.AddRaw(BLOCK_IDENTITY, 0, Bytes{'4', '2', ' ', ' ', ' '}); // build field begun
    Bytes payload = w.Payload();
    BirdFile f;
    f.ScanBlocks(payload.data(), payload.size());
    EXPECT_FALSE(f.FindSerialNumberOffsets());
    EXPECT_EQ(f.SerialNumberAddress(), 0u);
    EXPECT_EQ(f.GetBuild(), 42u);
    EXPECT_EQ(f.GetVersion(), "");
    EXPECT_EQ(f.GetSerialNumber(), 0u);
    // The model field is absent and reads as empty. The empty prefix matches it, and any nonempty
    // name fails.
    EXPECT_TRUE(f.ValidateModel(""));
    EXPECT_FALSE(f.ValidateModel("Zorbel"));

    // Loaded whole, the short block still marks the file as a generic image,
    // and with no usable address the serial number cannot be placed: an
    // update then refuses the file instead of sending it unpatched.
    BirdFile g = loadBytes(w.FileBytes());
    // HasSerialOffsets is true even though FindSerialNumberOffsets failed on the same block above,
    // so callers must rely on the result of ReplaceSerialNumber instead.
    EXPECT_TRUE(g.HasSerialOffsets());
    Bytes before(g.Payload(), g.Payload() + g.PayloadSize());
    EXPECT_FALSE(g.ReplaceSerialNumber(0xABCDEF01));
    // When the serial number is refused, the payload is left unchanged byte for byte.
    EXPECT_EQ(Bytes(g.Payload(), g.Payload() + g.PayloadSize()), before);
}

TEST(BirdFileIdentity, FieldsAreReadAsTheirFormatsSay)
{
    struct Case {
        std::string build, version, serial, model;
        uint32_t wantBuild;
        std::string wantVersion;
        uint32_t wantSerial;
    };
    const Case cases[] = {
        {"123", "1.2.3 beta 4", "40f5849a", "Zorbel", 123, "1.2.3", 0x40F5849A},
        {"  99", "2.0.0", "12G45678", "Zorbel", 99, "2.0.0", 0x12},
        {"4294967295", std::string("3.1\0x", 5), "ABCDEF0123", "Zorbel", 0xFFFFFFFF, "3.1",
         0xABCDEF01},
        {"99999999999", "123456789012345X", "", "Zorbel", 0, "123456789012345", 0},
    };
    // Worked cases: leading blanks in "  99" are skipped. Hex parsing of "12G45678" stops at 'G',
    // giving 0x12. Only the first eight digits of "ABCDEF0123" count. The version stops at the
    // first blank or NUL and keeps at most 15 characters. A build that overflows 32 bits reads as
    // 0, while 4294967295 still fits.
    for (const Case& c : cases) {
        BirdWriter w;
        w.AddIdentityFields(c.build, c.version, c.serial, c.model);
        BirdFile f = loadBytes(w.FileBytes());
        EXPECT_EQ(f.GetBuild(), c.wantBuild) << c.build;
        EXPECT_EQ(f.GetVersion(), c.wantVersion) << c.version;
        EXPECT_EQ(f.GetSerialNumber(), c.wantSerial) << c.serial;
    }
    BirdWriter none;
    none.AddFirmware(0, pattern(8, 0));
    BirdFile f = loadBytes(none.FileBytes());
    EXPECT_EQ(f.GetBuild(), 0u);
    EXPECT_EQ(f.GetVersion(), "");
    EXPECT_EQ(f.GetSerialNumber(), 0u);
    // With no identity block at all, even the empty name fails. This differs from the short
    // identity block above, where the empty prefix matched.
    EXPECT_FALSE(f.ValidateModel(""));
}

TEST(BirdFileIdentity, ValidateModelIsAPrefixTestOnTheTrimmedField)
{
    BirdWriter w;
    w.AddIdentity(1, "1.0.0", 1, "Zorbel");
    BirdFile f = loadBytes(w.FileBytes());
    const std::pair<const char*, bool> cases[] = {
        {"Zorbel", true},  {"Zor", true},     {"", true},
        {"Zorbel ", false}, {"Zorbels", false}, {"zorbel", false},
        {"Zorbel-Extended-Name", false},
    };
    // ValidateModel is a case-sensitive prefix test against the stored model with its blanks
    // trimmed. "Zor" and the empty string pass, while a trailing blank, an extra letter or a
    // longer name fail.
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(f.ValidateModel(name), ok) << "'" << name << "'";

    BirdWriter full;
    // A 16-character model is kept whole, so all 16 characters match, but a 17th character makes
    // the name longer than the stored field and it fails.
    full.AddIdentity(1, "1.0.0", 1, "ABCDEFGHIJKLMNOP");
    BirdFile g = loadBytes(full.FileBytes());
    EXPECT_TRUE(g.ValidateModel("ABCDEFGHIJKLMNOP"));
    EXPECT_FALSE(g.ValidateModel("ABCDEFGHIJKLMNOPQ"));
}

TEST(BirdFilePatch, SerialNumberGoesIntoTheBlockThatHoldsItAndIntoTheDescriptor)
{
    BirdWriter w;
    w.AddFirmware(0x0000, Bytes(0x100, 0xEE));
    w.AddFirmware(0x1000, Bytes(0x100, 0xEE));
    w.AddSerialOffsets(0x1010, 0x1040);
    // The second firmware block holds both addresses: the serial at 0x1010 and the descriptor at
    // 0x1040.
    BirdFile f = loadBytes(w.FileBytes(0)); // stored: uniform images compress too well
    ASSERT_TRUE(f.HasSerialOffsets());
    EXPECT_TRUE(f.ReplaceSerialNumber(0x40F5849A));

    auto blocks = f.FindBlocks(BLOCK_FIRMWARE);
    ASSERT_EQ(blocks.size(), 2u);
    // The first block covers neither address, so it keeps its 0xEE bytes unchanged.
    EXPECT_EQ(Bytes(blocks[0].image(), blocks[0].image() + 0x100), Bytes(0x100, 0xEE));

    Bytes want(0x100, 0xEE);
    // 0x1010 lies 0x10 bytes into the block at 0x1000, and the serial is stored there as four
    // little-endian bytes.
    const uint8_t serialLE[4] = {0x9A, 0x84, 0xF5, 0x40};
    std::copy(serialLE, serialLE + 4, want.begin() + 0x10);
    const char* hex = "40F5849A";
    // The descriptor at offset 0x40 receives the serial as eight uppercase hex characters, one in
    // every other byte. The bytes in between keep 0xEE.
    for (int i = 0; i < 8; ++i)
        want[0x40 + 2 * i] = uint8_t(hex[i]);
    EXPECT_EQ(Bytes(blocks[1].image(), blocks[1].image() + 0x100), want);
    EXPECT_EQ(blocks[1].address, 0x1000u) << "address word untouched";
}

TEST(BirdFilePatch, SerialNumberBoundsAndResult)
{
    struct Case {
        const char* what;
        uint32_t serialAddress, descriptorAddress;
        bool result;
        int serialAt;     // image offset written with the serial, -1 none
        int descriptorAt; // image offset of the descriptor text, -1 none
    };
    // One firmware image of 0x40 bytes at 0x100.
    const Case cases[] = {
        {"both zero", 0, 0, false, -1, -1},
        {"serial at last word", 0x13C, 0, true, 0x3C, -1},
        {"serial crossing the end", 0x13E, 0, true, -1, -1},
        {"serial before the image", 0xFE, 0, true, -1, -1},
        {"descriptor fits exactly", 0, 0x130, true, -1, 0x30},
        {"descriptor crossing the end", 0, 0x132, false, -1, -1},
    };
    // The image spans 0x100 to 0x13F. A serial at 0x13C lands at offset 0x3C. At 0x13E it would
    // cross the end, and 0xFE starts before the image; both writes are skipped, yet the call still
    // returns true. The descriptor takes 16 bytes, so at 0x130 it ends exactly at 0x140, while at
    // 0x132 it would cross the end and the call returns false, as it does when both addresses are
    // 0.
    for (const Case& c : cases) {
        BirdWriter w;
        w.AddFirmware(0x100, Bytes(0x40, 0));
        w.AddSerialOffsets(c.serialAddress, c.descriptorAddress);
        BirdFile f = loadBytes(w.FileBytes());
        EXPECT_EQ(f.ReplaceSerialNumber(0x0A0B0C0D), c.result) << c.what;
        Bytes want(0x40, 0);
        if (c.serialAt >= 0) {
            const uint8_t le[4] = {0x0D, 0x0C, 0x0B, 0x0A};
            std::copy(le, le + 4, want.begin() + c.serialAt);
        }
        if (c.descriptorAt >= 0)
            for (int i = 0; i < 8; ++i)
                want[size_t(c.descriptorAt + 2 * i)] = uint8_t("0A0B0C0D"[i]);
        BirdBlock b = f.FindBlocks(BLOCK_FIRMWARE)[0];
        EXPECT_EQ(Bytes(b.image(), b.image() + b.imageLength()), want) << c.what;
    }
}

TEST(BirdFilePatch, DecodeUndoesTheChainedKeyPerBlock)
{
    // Key bytes 00 01 02 ... 0F. A zero scrambled image decodes to
    // p[i] = key[i % 16] ^ p[i - 1], starting again at key byte 0 with a zero
    // chain in every block.
    const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
    // Tracing the formula: p[0]=0, p[1]=1^0=1, p[2]=2^1=3, p[3]=3^3=0, p[4]=4^0=4. At p[16] the
    // key restarts at byte 0, so p[16]=0^0=0, p[17]=1, p[18]=3.
    const Bytes want = {0, 1, 3, 0, 4, 1, 7, 0, 8, 1, 11, 0, 12, 1, 15, 0, 0, 1, 3};
    BirdWriter w;
    w.AddLoader(0x2000, Bytes(19, 0));
    w.AddFirmware(0x3000, Bytes(19, 0));
    w.AddFirmware(0x4000, Bytes(19, 0));
    BirdFile f = loadBytes(w.FileBytes());
    // The second firmware block must decode to the same bytes as the first, which shows that the
    // chain restarts in each block.
    EXPECT_TRUE(f.DecodeFirmwareBlocks(key));
    for (const BirdBlock& b : f.FindBlocks(BLOCK_FIRMWARE)) {
        EXPECT_EQ(Bytes(b.image(), b.image() + b.imageLength()), want);
        EXPECT_EQ(GetInt(b.data), b.address) << "address word untouched";
    }
    BirdBlock loader = f.FindBlocks(BLOCK_LOADER)[0];
    // Loader blocks are not decoded, even though they start out as zeros like the firmware images.
    EXPECT_EQ(Bytes(loader.image(), loader.image() + loader.imageLength()), Bytes(19, 0));
}

TEST(BirdFilePatch, DecodeRestoresImagesScrambledForTheChip)
{
    const std::array<uint32_t, 4> key = {0x8BADF00D, 0x12345678, 0xCAFEBABE, 0x0BADC0DE};
    Bytes image1 = BirdWriter::SyntheticImage(1000, 7);
    Bytes image2 = BirdWriter::SyntheticImage(33, 8);
    BirdWriter w;
    w.AddLoader(0x20000000, pattern(50, 1));
    w.AddFirmware(0x60000000, image1);
    w.AddFirmware(0x60010000, image2);
    // Scramble encodes the firmware images with the key. The 33-byte image is not a multiple of
    // 16, so the last, partial round of the key is covered too.
    w.Scramble(key);
    BirdFile f = loadBytes(w.FileBytes());
    // The copies in fw point into f's payload through image(), so decoding afterwards is visible
    // through them.
    auto fw = f.FindBlocks(BLOCK_FIRMWARE);
    ASSERT_EQ(fw.size(), 2u);
    EXPECT_NE(Bytes(fw[0].image(), fw[0].image() + fw[0].imageLength()), image1);
    EXPECT_TRUE(f.DecodeFirmwareBlocks(key.data()));
    EXPECT_EQ(Bytes(fw[0].image(), fw[0].image() + fw[0].imageLength()), image1);
    EXPECT_EQ(Bytes(fw[1].image(), fw[1].image() + fw[1].imageLength()), image2);
}

TEST(BirdFilePatch, VectorChecksumMakesTheFirstEightWordsSumToZero)
{
    Bytes image = pattern(64, 0x31);
    BirdWriter w;
    w.AddFirmware(0, image);
    w.AddFirmware(0x8000, image);
    BirdFile f = loadBytes(w.FileBytes());
    // Only the image at address 0 is changed, and only within its first 32 bytes, so that its
    // eight little-endian words sum to 0 modulo 2^32. The uint32_t sum below wraps in the same
    // way.
    EXPECT_TRUE(f.ReplaceVectorChecksum());
    auto fw = f.FindBlocks(BLOCK_FIRMWARE);
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        const uint8_t* p = fw[0].image() + 4 * i;
        sum += uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(Bytes(fw[0].image() + 32, fw[0].image() + 64), Bytes(image.begin() + 32, image.end()));
    EXPECT_EQ(Bytes(fw[1].image(), fw[1].image() + 64), image) << "only the image at address 0";
}
