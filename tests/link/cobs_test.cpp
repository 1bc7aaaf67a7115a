// CRC-8, COBS, the COBS framing stream over a scripted transport, and the
// serial streams on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "common/transport/COBS.h"
#include "common/transport/CRC8.h"
#include "common/transport/aStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Crc8, CheckValueAndIncrementalUpdate)
{
    const char* text = "123456789";
    EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>(text), 9), 0xA1);
    const Bytes body = {0x02, 0x01, 0x00};
    EXPECT_EQ(crc8_create(body.data(), body.size()), 0x8B);
    // Feeding the bytes one at a time from a zero start must give the same CRC as the one-shot
    // call, so a receiver can fold in bytes as they arrive.
    uint8_t crc = 0;
    for (uint8_t b : body)
        crc = crc8_update(crc, b);
    EXPECT_EQ(crc, 0x8B);
    // crc8_check compares a computed CRC with the one given, so a value one bit off must fail.
    EXPECT_TRUE(crc8_check(body.data(), body.size(), 0x8B));
    EXPECT_FALSE(crc8_check(body.data(), body.size(), 0x8C));
}

TEST(Cobs, EncodeAndDecodeVectors)
{
    struct Case {
        Bytes plain, encoded;
    };
    // 254 non-zero bytes fill one maximal group with code 0xFF, which implies no zero after it, so
    // the encoder closes with an empty final group 0x01.
    Bytes run254(254, 0x11), run254enc = {0xFF};
    run254enc.insert(run254enc.end(), run254.begin(), run254.end());
    run254enc.push_back(0x01);
    // Example: {0x02,0x01,0x00,0x8B} becomes 0x03 (two bytes, then a zero) 0x02 0x01, then 0x02
    // (one byte to the end) 0x8B; a lone zero becomes two codes of 0x01.
    const std::vector<Case> cases = {
        {{0x02, 0x01, 0x00, 0x8B}, {0x03, 0x02, 0x01, 0x02, 0x8B}},
        {{0x00}, {0x01, 0x01}},
        {{0x00, 0x00}, {0x01, 0x01, 0x01}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {{0x11, 0x00}, {0x02, 0x11, 0x01}},
        {run254, run254enc},
    };
    for (const auto& c : cases) {
        // Four spare bytes cover the overhead of every case here; the return value is the encoded
        // length, and the output is trimmed to it.
        Bytes out(c.plain.size() + 4);
        ASSERT_EQ(cobs_encode(c.plain.data(), c.plain.size(), out.data()), c.encoded.size());
        out.resize(c.encoded.size());
        EXPECT_EQ(out, c.encoded);

        Bytes inplace = c.plain;
        // The in-place encoder starts from the plain bytes at the front of the buffer and needs
        // room past them, so the buffer gets one byte beyond the encoded length.
        inplace.resize(c.encoded.size() + 1);
        EXPECT_EQ(cobs_encode_inplace(inplace.data(), c.plain.size()), c.encoded.size());
        inplace.resize(c.encoded.size());
        EXPECT_EQ(inplace, c.encoded);

        Bytes back = c.encoded;
        // Decoding in place returns the plain length; the bytes past it are leftovers and are cut
        // away.
        ASSERT_EQ(cobs_decode_inplace(back.data(), back.size()), c.plain.size());
        back.resize(c.plain.size());
        EXPECT_EQ(back, c.plain);
    }
}

TEST(Cobs, DecodeRefusesBrokenInput)
{
    Bytes out(16);
    // Code 0x05 promises four bytes, but only two follow; in innerZero, a zero byte sits inside a
    // group. Both decode to length 0.
    const Bytes pastEnd = {0x05, 0x11, 0x22};
    const Bytes innerZero = {0x03, 0x11, 0x00};
    EXPECT_EQ(cobs_decode(pastEnd.data(), pastEnd.size(), out.data()), 0u);
    EXPECT_EQ(cobs_decode(innerZero.data(), innerZero.size(), out.data()), 0u);
}

// The line below a COBS stream: scripted incoming bytes, recorded writes.
struct Line {
    // A -1 entry makes the reader see aErrNotReady in mid-stream; an empty deque reads the same
    // way.
    std::deque<int> incoming; // byte, or -1 for "nothing now"
    // Each write call is kept as its own block, so tests can count and compare whole frames.
    std::vector<Bytes> writes;
};
aErr sLineGet(uint8_t* byte, void* reference)
{
    Line* l = static_cast<Line*>(reference);
    if (l->incoming.empty())
        return aErrNotReady;
    const int v = l->incoming.front();
    l->incoming.pop_front();
    // The -1 marker is consumed, so the next call moves on to the following byte.
    if (v < 0)
        return aErrNotReady;
    *byte = static_cast<uint8_t>(v);
    return aErrNone;
}
aErr sLineWrite(const uint8_t* data, size_t length, void* reference)
{
    static_cast<Line*>(reference)->writes.emplace_back(data, data + length);
    return aErrNone;
}
// Single-byte puts go through the write path and so show up as one-byte blocks.
aErr sLinePut(const uint8_t* byte, void* reference) { return sLineWrite(byte, 1, reference); }

struct CobsOverLine {
    Line line;
    aStream* stream = nullptr;
    CobsOverLine() { EXPECT_EQ(aStream_CreateCobsEncoding(sLineGet, sLinePut, sLineWrite, nullptr, &line, &stream), aErrNone); }
    // The stream holds line by address, so it is destroyed here, before the line member goes.
    ~CobsOverLine() { aStream_Destroy(&stream); }
    void feed(const Bytes& b) { line.incoming.insert(line.incoming.end(), b.begin(), b.end()); }
    // Gets until the line runs dry; collects delivered bytes and error codes.
    Bytes drain(std::vector<aErr>* errors = nullptr)
    {
        Bytes got;
        for (int i = 0; i < 200; ++i) {
            uint8_t b;
            const aErr err = aStream_Read(stream, &b, 1);
            if (err == aErrNone)
                got.push_back(b);
            else if (err != aErrNotReady && errors)
                errors->push_back(err);
            // The stream may answer aErrNotReady while it is still swallowing frame bytes, so the
            // loop stops only once the line is also empty; 200 reads bound a stream that never
            // settles.
            if (err == aErrNotReady && line.incoming.empty())
                break;
        }
        return got;
    }
};

// Builds the bytes the stream should put on the line for one packet: the packet, a CRC over it,
// COBS encoding, then a zero delimiter. Example: {0x02,0x01,0x00} gets CRC 0x8B and becomes the
// six bytes checked in WritesOneFramePerPacket.
Bytes sFrame(const Bytes& packet)
{
    Bytes body = packet;
    body.push_back(crc8_create(packet.data(), packet.size()));
    // Two spare bytes are enough here, because a body this short gains a single code byte.
    Bytes out(body.size() + 2);
    out.resize(cobs_encode(body.data(), body.size(), out.data()));
    out.push_back(0);
    return out;
}

TEST(CobsStream, WritesOneFramePerPacket)
{
    CobsOverLine c;
    // Address 2, length 1, data 0, then address 4, length 0: the stream splits its input by the
    // length byte and writes each packet as one frame.
    const Bytes twoPackets = {0x02, 0x01, 0x00, 0x04, 0x00};
    ASSERT_EQ(aStream_Write(c.stream, twoPackets.data(), twoPackets.size()), aErrNone);
    ASSERT_EQ(c.line.writes.size(), 2u);
    EXPECT_EQ(c.line.writes[0], (Bytes{0x03, 0x02, 0x01, 0x02, 0x8B, 0x00}));
    EXPECT_EQ(c.line.writes[1], sFrame({0x04, 0x00}));
}

TEST(CobsStream, BadBytesDoNotJamLaterWrites)
{
    CobsOverLine c;
    const Bytes oversize = {0x02, 0x1D}; // a length above 28 is no packet
    // Its result is not checked; only the effect on the next write matters.
    aStream_Write(c.stream, oversize.data(), oversize.size());
    const Bytes good = {0x06, 0x00};
    ASSERT_EQ(aStream_Write(c.stream, good.data(), good.size()), aErrNone);
    // The bad bytes produced no frame, and the parser was back at a packet start for the good one.
    ASSERT_EQ(c.line.writes.size(), 1u);
    EXPECT_EQ(c.line.writes[0], sFrame(good));
}

TEST(CobsStream, ReceivesGoodFramesWhole)
{
    CobsOverLine c;
    c.feed({0x03, 0x02, 0x01, 0x02, 0x8B, 0x00});
    EXPECT_EQ(c.drain(), (Bytes{0x02, 0x01, 0x00}));

    // The largest packet is address, length 28 and 28 data bytes; with the CRC the body is 31
    // bytes, one code byte makes 32, and the delimiter makes 33.
    Bytes full = {0x08, 28};
    for (uint8_t i = 0; i < 28; ++i)
        full.push_back(i); // includes a zero byte
    const Bytes frame = sFrame(full);
    EXPECT_EQ(frame.size(), 33u) << "32 encoded bytes and the delimiter";
    c.feed(frame);
    EXPECT_EQ(c.drain(), full);
}

TEST(CobsStream, DamagedFramesAndDelimiters)
{
    struct Case {
        const char* name;
        Bytes line;
        Bytes delivered;
        size_t packetErrors;
    };
    Bytes wrongCrc = sFrame({0x04, 0x01, 0x33});
    // Damages the last encoded byte before the delimiter; exactly one packet error is expected for
    // it.
    wrongCrc[wrongCrc.size() - 2] ^= 0x01;
    Bytes lengthMismatch = sFrame({0x04, 0x02, 0x33}); // says 2 data bytes, has 1
    // 40 non-zero bytes before a delimiter are more than the 33 that the largest frame takes.
    Bytes overlong(40, 0x11);
    overlong.push_back(0);
    const Bytes good = {0x06, 0x00};
    // For "too short", {0x02,0x06} decodes to the single byte 0x06, too few for an address, a
    // length and a CRC.
    const std::vector<Case> cases = {
        {"wrong CRC", wrongCrc, {}, 1},
        {"length byte disagrees", lengthMismatch, {}, 1},
        {"too short", {0x02, 0x06, 0x00}, {}, 1},
        {"overlong run", overlong, {}, 1},
        {"consecutive delimiters", {0x00, 0x00, 0x00}, {}, 0},
    };
    // Each case gets a fresh stream, and a good frame follows the damage to show that the receiver
    // recovers at the next delimiter; empty frames between delimiters raise no error.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CobsOverLine c;
        c.feed(k.line);
        c.feed(sFrame(good)); // the next good frame still comes through
        std::vector<aErr> errors;
        const Bytes got = c.drain(&errors);
        EXPECT_EQ(errors.size(), k.packetErrors);
        for (aErr e : errors)
            EXPECT_EQ(e, aErrPacket);
        EXPECT_EQ(got, good);
    }
}

// --- serial streams on a pseudo-terminal ---

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty()
    {
        char name[256];
        // On failure master stays -1, which the tests check before using the terminal.
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            termios t;
            tcgetattr(slave, &t);
            // Raw mode makes the line discipline pass every byte unchanged, including 0x0A and
            // 0x0D.
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    // Reads up to n bytes from the master and returns fewer if nothing arrives within timeoutMs
    // between chunks.
    Bytes read(size_t n, int timeoutMs = 2000)
    {
        Bytes out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            uint8_t buf[256];
            const ssize_t got = ::read(master, buf, std::min(sizeof(buf), n - out.size()));
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    void write(const Bytes& b) { ASSERT_EQ(::write(master, b.data(), b.size()), ssize_t(b.size())); }
};

Bytes sReadStream(aStream* s, size_t n)
{
    Bytes out;
    // Tries at most 100 reads and skips aErrNotReady, so a missing byte ends in a short result
    // rather than a hang.
    for (int i = 0; i < 100 && out.size() < n; ++i) {
        uint8_t b;
        if (aStream_Read(s, &b, 1) == aErrNone)
            out.push_back(b);
    }
    return out;
}

TEST(SerialStream, ConstructorErrors)
{
    aStream* s = nullptr;
    // Bad argument combinations are refused with aErrParam before the path is tried, since
    // /dev/null would otherwise give aErrIO as below; a null out-pointer is refused too.
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, 0, 2, 0, &s), aErrParam);
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, 2, 0, 0, &s), aErrParam);
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, 0, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(aStream_CreateSerial("/dev/no-such-port", 6, 0, 0, 0, &s), aErrNotFound);
    EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/no-such-port", 6, 0, 0, 0, &s), aErrNotFound);
    // /dev/null opens but is not a terminal; after every failure s is still null.
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, 0, 0, 0, &s), aErrIO) << "not a terminal";
    EXPECT_EQ(s, nullptr);
}

TEST(SerialStream, PlainBytesPassUnchangedAndSettingsAreRestored)
{
    Pty pty;
    ASSERT_GE(pty.master, 0);
    termios before;
    // before is read after the Pty set raw mode, so the comparison after Destroy shows the stream
    // put back the settings it found.
    tcgetattr(pty.slave, &before);
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 1, 1, 1, &s), aErrNone);
    termios applied;
    tcgetattr(pty.slave, &applied);
    // A pseudo-terminal keeps its own line bits; speed and raw mode show.
    EXPECT_EQ(cfgetospeed(&applied), B115200);
    EXPECT_EQ(applied.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With VMIN 0 a read returns at once when nothing is waiting, which the aErrNotReady below
    // depends on.
    EXPECT_EQ(applied.c_cc[VMIN], 0);

    // Zero, newline and 0xFF must pass unchanged, because the plain serial stream does no framing.
    const Bytes out = {0x00, 0x41, 0xFF, 0x0A};
    ASSERT_EQ(aStream_Write(s, out.data(), out.size()), aErrNone);
    EXPECT_EQ(pty.read(4), out);
    pty.write({0x00, 0x0D, 0x99});
    EXPECT_EQ(sReadStream(s, 3), (Bytes{0x00, 0x0D, 0x99}));
    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    termios after;
    tcgetattr(pty.slave, &after);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST(SerialStream, PacketizedStreamFramesBothWays)
{
    Pty pty;
    ASSERT_GE(pty.master, 0);
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial_Packetized(pty.path.c_str(), 6, 0, 0, 0, &s), aErrNone);
    const Bytes packet = {0x02, 0x01, 0x00};
    ASSERT_EQ(aStream_Write(s, packet.data(), packet.size()), aErrNone);
    // This is the same frame the COBS stream produces for this packet; the packetized serial
    // stream frames what it writes and decodes incoming frames back to packet bytes.
    EXPECT_EQ(pty.read(6), (Bytes{0x03, 0x02, 0x01, 0x02, 0x8B, 0x00}));
    pty.write(sFrame({0x04, 0x02, 0x00, 0x01}));
    EXPECT_EQ(sReadStream(s, 4), (Bytes{0x04, 0x02, 0x00, 0x01}));
    aStream_Destroy(&s);
}

} // namespace
