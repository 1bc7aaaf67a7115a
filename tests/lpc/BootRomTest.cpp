// The simulated boot ROM on its own: it must refuse what a chip refuses, with
// the chip's return code, so that the client tests mean something.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/lpc/LpcBootRom.h"
#include "sim/lpc/LpcUU.h"

namespace {

using lpcsim::LpcBootRom;
using lpcsim::LpcConfig;

// Hands the ROM one byte at a time, as a serial line would, and gathers everything it replies
// while those bytes arrive; an empty result means the ROM stayed silent.
std::string feed(LpcBootRom& rom, const std::string& bytes)
{
    std::string out;
    for (char c : bytes)
        rom.receive(static_cast<uint8_t>(c), out);
    return out;
}

// A chip past the handshake with echo off, so each answer is just the reply.
LpcConfig quiet()
{
    LpcConfig config;
    config.echo = false;
    return config;
}

// Brings a fresh ROM through the handshake. A failed ASSERT_EQ here only leaves this helper, so
// callers keep running after a broken handshake.
void sync(LpcBootRom& rom)
{
    ASSERT_EQ(feed(rom, "?"), "Synchronized\r\n");
    ASSERT_EQ(feed(rom, "Synchronized\r\n"), "OK\r\n");
    ASSERT_EQ(feed(rom, "14746\r\n"), "OK\r\n");
}

TEST(LpcBootRom, HandshakeEchoesWhenEchoIsOn)
{
    // Echo is on by default. The stray "x" before "?" gets no answer, and every line after the
    // autobaud "?" is echoed before its reply.
    LpcBootRom rom{LpcConfig{}};
    EXPECT_EQ(feed(rom, "x?"), "Synchronized\r\n");
    EXPECT_EQ(feed(rom, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(feed(rom, "14746\r\n"), "14746\r\nOK\r\n");
    EXPECT_EQ(feed(rom, "J\r\n"), "J\r\n0\r\n637615927\r\n");
    EXPECT_EQ(feed(rom, "A 0\r\n"), "A 0\r\n0\r\n");
    // No echo here, because the "A 0" just before it was still echoed and then turned echo off.
    EXPECT_EQ(feed(rom, "K\r\n"), "0\r\n4\r\n1\r\n");
}

TEST(LpcBootRom, WrongSyncWordGoesBackToAutobaud)
{
    LpcBootRom rom{quiet()};
    feed(rom, "?");
    // The misspelt sync word gets no reply and drops the ROM back to autobaud, so only a new "?"
    // is answered.
    EXPECT_EQ(feed(rom, "Synchronised\r\n"), "");
    EXPECT_EQ(rom.mode(), LpcBootRom::Mode::AutoBaud);
    EXPECT_EQ(feed(rom, "?"), "Synchronized\r\n");
}

TEST(LpcBootRom, RefusesLikeAChip)
{
    struct Case {
        std::vector<std::string> before;
        std::string command;
        // The expected return code for the command. Each line in before must answer 0 to set up
        // the state that the command is checked in.
        int code;
    } cases[] = {
        {{}, "X 1", 1},
        {{}, "U 1234", 16},
        {{}, "U", 12},
        {{}, "A 2", 12},
        {{}, "B 12345 1", 17},
        {{}, "B 115200 3", 18},
        {{}, "P 5 3", 7},
        {{}, "P 0 30", 7},
        {{}, "P 0 x", 12},
        {{}, "E 0 0", 15},
        {{"U 23130"}, "E 0 0", 9},
        {{"U 23130", "P 1 1"}, "E 0 1", 9},
        {{"U 23130", "P 0 29"}, "E 0 29", 0},
        {{}, "W 268439554 4", 13},
        {{}, "W 268439552 6", 6},
        {{}, "W 268435456 4", 14},
        {{}, "W 0 4", 14},
        {{}, "W 268468224 4", 14},
        {{}, "R 2 4", 13},
        {{}, "R 524288 4", 14},
        {{}, "C 0 268439552 256", 15},
        {{"U 23130", "P 0 0"}, "C 0 268439554 256", 2},
        {{"U 23130", "P 0 0"}, "C 4224 268439552 256", 3},
        {{"U 23130", "P 0 0"}, "C 0 268439552 2048", 6},
        {{"U 23130", "P 0 0"}, "C 0 4096 256", 4},
        {{"U 23130", "P 29 29"}, "C 524032 268439552 512", 5},
        {{"U 23130"}, "C 0 268439552 256", 9},
        {{"U 23130", "P 0 0"}, "C 3840 268439552 512", 9},
        {{"U 23130", "P 0 0"}, "C 0 268439552 256", 0},
        {{"U 23130", "P 0 0", "C 0 268439552 256"}, "C 256 268439552 256", 9},
        {{}, "G 0 T", 15},
        {{"U 23130"}, "G 0 A", 12},
        {{"U 23130"}, "G 4026531840 T", 14},
        {{}, "M 0 268439552 6", 6},
    };
    // Each case gets a new ROM, so unlocking and prepared sectors from one case never reach the
    // next. For example, "E 0 0" gives 15 while locked, 9 when unlocked but unprepared, and 0
    // after "P 0 29".
    for (const Case& c : cases) {
        LpcBootRom rom{quiet()};
        sync(rom);
        for (const std::string& line : c.before)
            ASSERT_EQ(feed(rom, line + "\r\n"), "0\r\n") << line;
        EXPECT_EQ(feed(rom, c.command + "\r\n"), std::to_string(c.code) + "\r\n") << c.command;
    }
}

// 48 bytes go as one 45-byte uuencoded line and one 3-byte line, then a decimal checksum line. A
// wrong sum gets RESEND, and the ROM takes the whole group again.
TEST(LpcBootRom, RamWriteChecksumsAndResend)
{
    LpcBootRom rom{quiet()};
    sync(rom);
    std::vector<uint8_t> data(48);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    // The checksum is the plain sum of the data bytes, as the ROM compares it.
    uint32_t sum = 0;
    for (uint8_t b : data)
        sum += b;
    const std::string lines = lpcsim::uuEncodeLine(data.data(), 45) + "\r\n"
                              + lpcsim::uuEncodeLine(data.data() + 45, 3) + "\r\n";

    ASSERT_EQ(feed(rom, "W 268439552 48\r\n"), "0\r\n");
    // Data lines get no answer; only the checksum line is answered.
    EXPECT_EQ(feed(rom, lines), "");
    EXPECT_EQ(feed(rom, std::to_string(sum + 1) + "\r\n"), "RESEND\r\n");
    EXPECT_EQ(feed(rom, lines), "");
    EXPECT_EQ(feed(rom, std::to_string(sum) + "\r\n"), "OK\r\n");
    EXPECT_EQ(rom.mode(), LpcBootRom::Mode::Command);
    // The W address 268439552 lands at offset 0x1000 of rom.ram().
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rom.ram().begin() + 0x1000));
    // This counts the one RESEND sent above.
    EXPECT_EQ(rom.resends(), 1);

    // A line longer than what is left of the count spoils its group.
    ASSERT_EQ(feed(rom, "W 268439552 4\r\n"), "0\r\n");
    feed(rom, lpcsim::uuEncodeLine(data.data(), 8) + "\r\n");
    // The 8-byte line is more than the count of 4, so even a checksum of 0 is answered with
    // RESEND.
    EXPECT_EQ(feed(rom, "0\r\n"), "RESEND\r\n");
}

TEST(LpcBootRom, CopyOnlyClearsBitsAndEraseRestores)
{
    LpcBootRom rom{quiet()};
    sync(rom);
    // Programming 0x0F over 0xF0 leaves 0x00: flash bits only go from 1 to 0.
    auto program = [&](uint8_t value) {
        std::vector<uint8_t> data(256, value);
        uint32_t sum = 0;
        std::string lines;
        for (size_t at = 0; at < data.size(); at += 45) {
            const size_t n = std::min<size_t>(45, data.size() - at);
            lines += lpcsim::uuEncodeLine(data.data() + at, n) + "\r\n";
        }
        for (uint8_t b : data)
            sum += b;
        ASSERT_EQ(feed(rom, "W 268439552 256\r\n"), "0\r\n");
        ASSERT_EQ(feed(rom, lines + std::to_string(sum) + "\r\n"), "OK\r\n");
        ASSERT_EQ(feed(rom, "P 0 0\r\n"), "0\r\n");
        ASSERT_EQ(feed(rom, "C 0 268439552 256\r\n"), "0\r\n");
    };
    ASSERT_EQ(feed(rom, "U 23130\r\n"), "0\r\n");
    program(0xF0);
    program(0x0F);
    // 0xF0 & 0x0F = 0x00: the second program clears bits and cannot set them.
    EXPECT_EQ(rom.flash()[0], 0x00);
    // Byte 256 was never copied to, so it keeps the erased value 0xFF.
    EXPECT_EQ(rom.flash()[256], 0xFF);
    // A blank check of sector 0 answers code 8 and two more values while the sector holds data,
    // and plain 0 after the erase.
    EXPECT_EQ(feed(rom, "I 0 0\r\n"), "8\r\n0\r\n0\r\n");
    // The erase needs its own prepare, since the last copy used up the one before it.
    ASSERT_EQ(feed(rom, "P 0 0\r\n"), "0\r\n");
    ASSERT_EQ(feed(rom, "E 0 0\r\n"), "0\r\n");
    EXPECT_EQ(rom.flash()[0], 0xFF);
    EXPECT_EQ(feed(rom, "I 0 0\r\n"), "0\r\n");
}

TEST(LpcBootRom, ReadSendsGroupsAndResendsOnRequest)
{
    LpcConfig config = quiet();
    LpcBootRom rom{config};
    sync(rom);
    // 1000 bytes of blank flash: 20 lines and a checksum, then 3 lines and a checksum.
    std::string out = feed(rom, "R 0 1000\r\n");
    const std::string blank45 = lpcsim::uuEncodeLine(std::vector<uint8_t>(45, 0xFF).data(), 45) + "\r\n";
    std::string group;
    for (int i = 0; i < 20; ++i)
        group += blank45;
    EXPECT_EQ(out, "0\r\n" + group + std::to_string(900 * 255) + "\r\n");
    // RESEND repeats the same group unchanged.
    EXPECT_EQ(feed(rom, "RESEND\r\n"), group + std::to_string(900 * 255) + "\r\n");
    out = feed(rom, "OK\r\n");
    EXPECT_EQ(out.substr(out.size() - 7), "25500\r\n");
    // The final OK ends the read: no output, and the ROM is back in command mode.
    EXPECT_EQ(feed(rom, "OK\r\n"), "");
    EXPECT_EQ(rom.mode(), LpcBootRom::Mode::Command);
}

TEST(LpcBootRom, Faults)
{
    LpcConfig silent = quiet();
    silent.faults.silent = true;
    LpcBootRom a{silent};
    // A silent chip does not even answer the handshake.
    EXPECT_EQ(feed(a, "?Synchronized\r\n"), "");

    LpcConfig noSync = quiet();
    noSync.faults.noSync = true;
    LpcBootRom b{noSync};
    EXPECT_EQ(feed(b, "???"), "");

    LpcConfig refuse = quiet();
    refuse.faults.refuseCommand = 'N';
    refuse.faults.refuseCode = 19;
    LpcBootRom c{refuse};
    sync(c);
    EXPECT_EQ(feed(c, "N\r\n"), "19\r\n");
    // Only the command letter set in refuseCommand gets refuseCode; other commands are answered
    // normally.
    EXPECT_EQ(feed(c, "J\r\n"), "0\r\n637615927\r\n");
}

// Faults that engage part-way: after the given number of commands, counted
// from when they were set; clearing them gives a healthy chip again.
TEST(LpcBootRom, FaultsAfterSomeCommands)
{
    LpcConfig late = quiet();
    late.faults.refuseCommand = 'J';
    late.faults.refuseCode = 15;
    // With faultAfter at 2, the first two commands pass and the third is refused.
    late.faults.faultAfter = 2;
    LpcBootRom rom{late};
    sync(rom);
    EXPECT_EQ(feed(rom, "J\r\n"), "0\r\n637615927\r\n");
    EXPECT_EQ(feed(rom, "J\r\n"), "0\r\n637615927\r\n");
    EXPECT_EQ(feed(rom, "J\r\n"), "15\r\n");

    lpcsim::LpcFaults silent;
    silent.silent = true;
    silent.faultAfter = 1;
    // setFaults restarts the count: one K passes, then the chip goes silent.
    rom.setFaults(silent);
    EXPECT_EQ(feed(rom, "K\r\n"), "0\r\n4\r\n1\r\n");
    EXPECT_EQ(feed(rom, "K\r\n"), "");
    // Empty faults make the chip answer normally again.
    rom.setFaults({});
    EXPECT_EQ(feed(rom, "J\r\n"), "0\r\n637615927\r\n");
}

} // namespace
