// NXPSerialClass: LPC17xx serial ISP client; see NXPSerialClass.h.
//
// The serial stream's one-byte read waits briefly for a byte and reports
// aErrNotReady when none came. Each such empty read uses up one attempt of a
// wait; on top of that every wait has a wall-clock ceiling, so a silent chip
// ends each wait within a few seconds at most.
#include "recovery/NXPSerialClass.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/Log.h"
#include "common/platform/aTime.h"
#include "recovery/ISPReply.h"
#include "recovery/UUEncoding.h"

namespace {

// Longest any single wait for the chip may take, whatever its attempt count.
constexpr uint64_t kWaitCeilingMs = 5000;
// Reads allowed per echo character that bring a byte other than the one
// expected, before the echo is given up.
constexpr size_t kEchoJunkPerChar = 8;
// Empty reads allowed in one echo wait before GetEcho returns aErrTimeout; each one is followed by
// a 1 ms sleep, and the 5000 ms ceiling can end the wait sooner.
constexpr int kEchoEmptyReads = 100;

// The text between the brackets of a trace: CR and LF as \r and \n, other
// unprintable characters as blanks.
std::string printable(const char* text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // The cast to unsigned char comes before std::isprint, because isprint is undefined for
        // negative char values other than EOF.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += std::isprint(c) ? static_cast<char>(c) : ' ';
    }
    return out;
}

// Each byte becomes two uppercase hex digits with no separator, so "?\r" traces as "3F0D".
std::string hex(const char* text, size_t length)
{
    std::string out;
    // Two digits plus the terminator fit, and snprintf never writes past sizeof(two).
    char two[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02X", static_cast<unsigned char>(text[i]));
        out += two;
    }
    return out;
}

// A command text without its line end, for traces.
std::string bare(const char* text)
{
    // Every trailing CR and LF is removed, so "P 0 3\r\n" traces as "P 0 3".
    std::string out(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return out;
}

// The subtraction is unsigned 64-bit, and the result is true only once strictly more than limit
// milliseconds have passed since start.
bool elapsedBeyond(uint64_t start, uint64_t limit) { return aTime_GetMSTicks() - start > limit; }

} // namespace

// Sixteen 4 KB sectors cover 0x00000 to 0x0FFFF, then fourteen 32 KB sectors run up to 0x7FFFF;
// the entry starting at 0xFFFFFFFF is the end mark that SectorFromAddress stops on.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, NO_SECTOR},
};

// The rates are ascending, because Connect takes the first one at or above the request; the index,
// not the rate, is what goes to aStream_CreateSerial.
const uint32_t NXPSerialClass::BAUD_RATES[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

NXPSerialClass::NXPSerialClass() = default;

// Closes any open stream, so an object that is still connected does not keep the port.
NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// ---------------------------------------------------------------- helpers

const char* NXPSerialClass::GetErrorText(const char* line)
{
    // A null line is reported like code -1.
    if (!line)
        return ispreply::errorName(-1);
    // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal; text that does not start with
    // a number parses as 0, so "19\r\n" looks up 19.
    return ispreply::errorName(std::strtol(line, nullptr, 0));
}

int NXPSerialClass::SectorFromAddress(uint32_t address)
{
    // This is a linear scan up to the end mark; testing the offset against size avoids computing
    // start + size. For example, 0x10800 falls in sector 16 and 0x80000 gives NO_SECTOR.
    for (const Sector* s = NXP_LPC17XX_sectors; s->start != 0xFFFFFFFF; ++s)
        if (address >= s->start && address - s->start < s->size)
            return s->number;
    return NO_SECTOR;
}

uint32_t NXPSerialClass::CopyLength(uint32_t count)
{
    // Rounds count up to the smallest length that CopyToFlash accepts, so 300 becomes 512.
    for (uint32_t length : {256u, 512u, 1024u, 4096u})
        if (count <= length)
            return length;
    // Above 4096 the count comes back unchanged, and CopyToFlash would refuse it with aErrParam.
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
    return count;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) { return uu::sum(data, count); }

size_t NXPSerialClass::uuencode(char* line, const uint8_t* data, size_t count)
{
    return uu::uuencode(line, data, count);
}

size_t NXPSerialClass::uudecode(uint8_t* data, size_t room, const char* line)
{
    // An overrun is only logged; the caller still gets the number of bytes that were decoded.
    bool overrun = false;
    const size_t n = uu::uudecode(data, room, line, &overrun);
    if (overrun)
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
    return n;
}

char NXPSerialClass::uuchar(uint8_t value) { return uu::uuchar(value); }

// Gives a wait in milliseconds for n bytes at the given rate.
uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t n, uint32_t rate)
{
    // A zero rate returns 1 instead of dividing by zero.
    if (rate == 0)
        return 1;
    // The 64-bit arithmetic keeps large n from overflowing. For example, n = 14 at 9600 gives
    // 144000 / 9600 + 1 = 16 ms.
    return static_cast<uint32_t>((9000ull * n + 18000ull) / rate + 1);
}

size_t NXPSerialClass::GetErrorIndex(size_t count) const { return ispreply::statusIndex(count, echo_); }

// ---------------------------------------------------------------- connection

aErr NXPSerialClass::Connect(const char* port, uint32_t rate)
{
    // A null port returns before Disconnect, so any stream already open is kept.
    if (!port)
        return aErrParam;
    // Closing first keeps a second Connect from leaving the previous stream open.
    Disconnect();
    int index = 2; // above the table: 9600
    // Picks the first table rate at or above the request: 10000 gives index 3 (19200), and 230400
    // gives index 7.
    for (int i = 0; i < 8; ++i) {
        if (BAUD_RATES[i] >= rate) {
            index = i;
            break;
        }
    }
    // Response uses baudRate_ to size its waits, so it holds the rate actually chosen and not the
    // one requested.
    baudRate_ = BAUD_RATES[index];
    std::snprintf(portName_, sizeof(portName_), "%s", port);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index,
             static_cast<int>(baudRate_));
    // errno is cleared so that a value left over from earlier calls is not recorded as this
    // failure's cause; openError_ is 0 on success and otherwise errno, or EIO when errno stayed 0.
    errno = 0;
    const aErr err = aStream_CreateSerial(port, index, 0, 0, 0, &stream_);
    openError_ = err != aErrNone ? (errno != 0 ? errno : EIO) : 0;
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
        // With stream_ null, later reads and writes return aErrConnection.
        stream_ = nullptr;
    }
    return err;
}

aErr NXPSerialClass::Disconnect()
{
    // With no stream this returns aErrNone, which lets Connect and the destructor call it whatever
    // the state.
    if (!stream_)
        return aErrNone;
    return aStream_Destroy(&stream_);
}

aErr NXPSerialClass::readByte(uint8_t& byte)
{
    // GetEcho and GetLine treat aErrConnection as fatal and stop at once.
    if (!stream_)
        return aErrConnection;
    return aStream_Read(stream_, &byte, 1);
}

// ---------------------------------------------------------------- byte level

aErr NXPSerialClass::Send(const char* text, bool checkEcho)
{
    if (!stream_)
        return aErrConnection;
    // text must be NUL-terminated; the terminator itself is not written.
    const size_t length = std::strlen(text);
    // Checking first means the hex and printable copies are built only when the trace is on.
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex(text, length).c_str(),
                 printable(text, length).c_str());
    const aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // Only the first length - 1 characters are compared against the echo, and a one-character text
    // such as "?" is not checked at all; Send still returns the write's result.
    if (checkEcho && length > 1) {
        size_t matched = 0;
        GetEcho(text, length - 1, matched);
    }
    return err;
}

// Writes without an echo check, optionally sleeps waitMs, and then, when device echo is on, reads
// back the echo of every character but the last.
aErr NXPSerialClass::SendCommand(const char* text, int waitMs)
{
    const aErr err = Send(text, false);
    if (err != aErrNone)
        return err;
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint32_t>(waitMs));
    }
    const size_t length = std::strlen(text);
    if (echo_ && length > 1) {
        size_t matched = 0;
        GetEcho(text, length - 1, matched);
        // A short echo is only logged; the caller still gets the write's result.
        if (matched < length - 1)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
                     static_cast<int>(length - 1));
    }
    return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t& matched)
{
    matched = 0;
    int empty = 0;
    size_t junk = 0;
    const uint64_t start = aTime_GetMSTicks();
    while (matched < count) {
        uint8_t byte = 0;
        const aErr err = readByte(byte);
        // Only these three errors end the wait at once; any other error counts as an empty read.
        if (err == aErrConnection || err == aErrParam || err == aErrIO)
            return err;
        if (err != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            if (++empty >= kEchoEmptyReads || elapsedBeyond(start, kWaitCeilingMs))
                return aErrTimeout;
            aTime_MSSleep(1);
            continue;
        }
        // A matching byte advances the position. A wrong byte is dropped without advancing, so a
        // later byte can still match the same character.
        if (byte == static_cast<uint8_t>(expected[matched])) {
            ++matched;
            continue;
        }
        // Junk is bounded by a count, not by time, because the ceiling is only checked after empty
        // reads; for a count of 4, up to 40 wrong bytes are dropped before aErrIO.
        Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, static_cast<uint8_t>(expected[matched]));
        // A chip that keeps talking must not hold the echo open for ever.
        if (++junk > kEchoJunkPerChar * (count + 1))
            return aErrIO;
    }
    return aErrNone;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& count, int attempts)
{
    count = 0;
    // Bad arguments return with count at 0 and nothing written.
    if (!buffer || size == 0)
        return aErrParam;
    int used = 0;
    bool terminated = false;
    const uint64_t start = aTime_GetMSTicks();
    // The time ceiling is the larger of 5000 ms and attempts taken as milliseconds, so attempts =
    // 20000 allows up to 20 s.
    const uint64_t ceiling = std::max<uint64_t>(kWaitCeilingMs, static_cast<uint64_t>(attempts));
    aErr result = aErrNone;
    // Stopping at size - 1 leaves room for the terminator written after the loop.
    while (count < size - 1) {
        uint8_t byte = 0;
        const aErr err = readByte(byte);
        if (err == aErrConnection || err == aErrParam || err == aErrIO) {
            result = err;
            break;
        }
        // An LF arriving as the first byte is skipped and uses up an attempt, so the LF left over
        // from an earlier CR LF does not give an empty line.
        if (err != aErrNone || (byte == '\n' && count == 0)) {
            if (err != aErrNone)
                Log::log(DEBUG_NXPSerial_E, ".");
            if (++used >= attempts || elapsedBeyond(start, ceiling)) {
                result = aErrTimeout;
                break;
            }
            aTime_MSSleep(1);
            continue;
        }
        buffer[count++] = static_cast<char>(byte);
        // The line ends at CR LF, and both bytes stay in the buffer.
        if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n') {
            terminated = true;
            break;
        }
    }
    buffer[count] = '\0';
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Received:[%s] [%s] (%d) %s\n", hex(buffer, count).c_str(),
                 printable(buffer, count).c_str(), static_cast<int>(count), terminated ? "term" : "non-term");
    // A full buffer counts as success just like a terminated line. Otherwise the timeout or fatal
    // error is returned, and buffer and count still hold whatever partial text arrived.
    return terminated || count == size - 1 ? aErrNone : result;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected,
                              size_t expectedLength)
{
    count = 0;
    if (!buffer || size == 0)
        return aErrParam;
    // With an expected text, only expectedLength bytes are wanted; without one, the buffer's size
    // - 1.
    size_t want = expected ? expectedLength : size - 1;
    // The answer is never NUL-terminated, so callers must go by count.
    want = std::min(want, size);
    // The answer is awaited for its line time and a margin, and taken as
    // soon as it is complete.
    const uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baudRate_) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait %d ms\n", static_cast<int>(wait));
    // The wait uses expectedLength even when expected is null; for 14 bytes at 9600 it is 16 + 20
    // = 36 ms.
    const uint64_t start = aTime_GetMSTicks();
    // Dropped bytes are bounded too, so that a chatty line cannot hold us.
    size_t reads = 0;
    const size_t maxReads = want + 64;
    aErr result = aErrNone;
    while (count < want && reads < maxReads) {
        uint8_t byte = 0;
        const aErr err = readByte(byte);
        // While aErrNotReady comes back within the wait, the read is retried at once with no
        // sleep; after the wait, the same code ends the loop as the result.
        if (err == aErrNotReady && !elapsedBeyond(start, wait))
            continue;
        if (err != aErrNone) {
            result = err;
            break;
        }
        // Only bytes that actually arrive count toward maxReads, and that includes the ones
        // dropped below.
        ++reads;
        // Leading CR or LF bytes are dropped, and so are NUL bytes in the first three positions.
        if ((count == 0 && (byte == '\n' || byte == '\r')) || (byte == 0 && count < 3))
            continue;
        buffer[count] = static_cast<char>(byte);
        // A byte that differs from expected is logged but still kept.
        if (expected && count < expectedLength && byte != static_cast<uint8_t>(expected[count]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(count), byte, std::isprint(byte) ? byte : ' ',
                     std::isprint(static_cast<unsigned char>(expected[count])) ? expected[count] : ' ',
                     static_cast<uint8_t>(expected[count]));
        ++count;
        // A CR LF ends the answer even before want bytes have come.
        if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n')
            break;
    }
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Response:[%s] [%s] (%d)\n", hex(buffer, count).c_str(),
                 printable(buffer, count).c_str(), static_cast<int>(count));
    // aErrNone is also returned when want was reached or maxReads ran out, so callers check count
    // and content themselves.
    return result;
}

// ---------------------------------------------------------------- handshake

aErr NXPSerialClass::Sync()
{
    static const char kSynchronized[] = "Synchronized\r\n";
    char answer[64];
    size_t count = 0;

    aErr err = Send("?", false);
    if (err != aErrNone)
        return err;
    // The first reply must be the 14-character word; a read error here ends the handshake.
    err = Response(answer, sizeof(answer), count, kSynchronized, 14);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 "?", printable(answer, count).c_str());
        return err;
    }
    // Content that does not match is only logged, and the handshake goes on.
    if (count < 14 || std::memcmp(answer, kSynchronized, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", printable(answer, count).c_str());

    if ((err = Send(kSynchronized, false)) != aErrNone)
        return err;
    // This call takes up the chip's echo of the word just sent; its result is not looked at.
    Response(answer, sizeof(answer), count, kSynchronized, 13);
    err = Response(answer, sizeof(answer), count, "OK\r\n", 4);
    // A missing OK is only logged here.
    if (count < 2 || std::memcmp(answer, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(answer, count).c_str(), "OK\\r\\n");

    char crystal[32];
    // The crystal value times 1000 is rounded to the nearest integer by adding 0.5 before
    // truncation.
    std::snprintf(crystal, sizeof(crystal), "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5));
    if ((err = Send(crystal, false)) != aErrNone)
        return err;
    // Reads the echo of the crystal line before the OK that the check below requires.
    Response(answer, sizeof(answer), count, crystal, 6);
    err = Response(answer, sizeof(answer), count, "OK\r\n", 4);
    if (err != aErrNone)
        return err;
    // Bytes alone are not a handshake: the chip must have taken the crystal.
    if (count < 2 || std::memcmp(answer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(answer, count).c_str(), "OK\\r\\n");
        return aErrIO;
    }
    return aErrNone;
}

// ---------------------------------------------------------------- commands

aErr NXPSerialClass::command(const char* text, bool traceRefusal, const char* prefix)
{
    // Any echo is taken up inside SendCommand before the status line is read.
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", prefix, bare(text).c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    char line[64];
    size_t count = 0;
    // The return of GetLine is not used; the status code and count decide the outcome.
    GetLine(line, sizeof(line), count, LINE_ATTEMPTS);
    const long code = ispreply::statusCode(line, count, echo_);
    // A status code of 0 means the chip accepted the command.
    if (code == 0)
        return aErrNone;
    // An empty reply means the chip was silent (aErrTimeout); any other nonzero code is a refusal
    // and returns aErrParam.
    if (count == 0) {
        Log::log(DEBUG_NXPSerial, "%sNo response to command [%s]\n", prefix, bare(text).c_str());
        return aErrTimeout;
    }
    if (traceRefusal)
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, ispreply::errorName(code));
    return aErrParam;
}

aErr NXPSerialClass::Unlock() { return command("U 23130\r\n", true); }

aErr NXPSerialClass::SetEcho(bool on)
{
    char text[16];
    std::snprintf(text, sizeof(text), "A %d\r\n", on ? 1 : 0);
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    const aErr err = command(text, true);
    // echo_ changes only once the chip has accepted the command, so later echo reads still follow
    // the old setting after a failure.
    if (err == aErrNone)
        echo_ = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate)
{
    char text[48];
    // Only the command is sent; baudRate_ and the open stream keep their current rate.
    std::snprintf(text, sizeof(text), "B %u %d\r\n", rate, 1);
    return command(text, true);
}

aErr NXPSerialClass::Prepare(int first, int last)
{
    // A reversed range is refused without asking the chip; first == last selects a single sector.
    if (first > last)
        return aErrParam;
    char text[48];
    std::snprintf(text, sizeof(text), "P %d %d\r\n", first, last);
    return command(text, true);
}

aErr NXPSerialClass::Erase(int first, int last)
{
    if (first > last)
        return aErrParam;
    char text[48];
    std::snprintf(text, sizeof(text), "E %d %d\r\n", first, last);
    return command(text, true);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count)
{
    // The flash address must be 256-aligned and count one of CopyLength's four sizes, so 0x1100 is
    // accepted and 0x1180 returns aErrParam.
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char text[64];
    std::snprintf(text, sizeof(text), "C %u %u %u\r\n", flashAddress, ramAddress, count);
    return command(text, true);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "G %u T\r\n", address);
    // No status line is read after this command; the result is only that of the write and any
    // echo.
    const aErr err = SendCommand(text, 0);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", bare(text).c_str(), aError_GetErrorText(err));
    return err;
}

// ---------------------------------------------------------------- queries

aErr NXPSerialClass::readNumberLine(int64_t& value)
{
    char line[64];
    size_t count = 0;
    GetLine(line, sizeof(line), count, LINE_ATTEMPTS);
    // No reply gives aErrTimeout, and text that is not a number gives aErrParse.
    if (count == 0)
        return aErrTimeout;
    return ispreply::parseNumber(line, &value) ? aErrNone : aErrParse;
}

aErr NXPSerialClass::GetBootLoaderVersion(int& major, int& minor)
{
    aErr err = command("K\r\n", true);
    if (err != aErrNone)
        return err;
    int64_t a = 0, b = 0;
    // Two number lines follow the status: major first, then minor.
    if ((err = readNumberLine(a)) != aErrNone || (err = readNumberLine(b)) != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Incomplete version answer [%s]\n", aError_GetErrorText(err));
        return err;
    }
    major = static_cast<int>(a);
    minor = static_cast<int>(b);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t& number)
{
    aErr err = command("J\r\n", true);
    if (err != aErrNone)
        return err;
    if ((err = readNumberLine(number)) != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Incomplete part number answer [%s]\n", aError_GetErrorText(err));
        return err;
    }
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(number));
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID()
{
    aErr err = command("N\r\n", true);
    if (err != aErrNone)
        return err;
    // The four words go into deviceSerialNumber_ only after all of them have arrived, so a failure
    // leaves the member as it was.
    uint32_t words[4] = {};
    for (int i = 0; i < 4; ++i) {
        int64_t value = 0;
        if ((err = readNumberLine(value)) != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Incomplete serial number answer at word %d [%s]\n", i,
                     aError_GetErrorText(err));
            return err;
        }
        // Each value is truncated to 32 bits.
        words[i] = static_cast<uint32_t>(value);
    }
    std::memcpy(deviceSerialNumber_, words, sizeof(words));
    Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", words[0], words[1], words[2], words[3]);
    return aErrNone;
}

// ---------------------------------------------------------------- transfers

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data)
{
    // The count must be a nonzero multiple of 4, and data must be present.
    if (count == 0 || count % 4 != 0 || !data)
        return aErrParam;
    char text[64];
    std::snprintf(text, sizeof(text), "W %u %u\r\n", address, count);
    // The chip has to accept the W command before any data is sent.
    aErr err = command(text, true, "Write() ");
    if (err != aErrNone)
        return err;

    uint32_t acked = 0;
    int resends = 0;
    char line[uu::LINE_BUFFER];
    char answer[64];
    while (acked < count) {
        // Each group starts at acked, so after a RESEND the same bytes are encoded and sent again.
        uint32_t position = acked;
        for (int lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
            const uint32_t n = std::min<uint32_t>(MAX_BYTES_PER_LINE, count - position);
            uuencode(line, data + position, n);
            // Each encoded line is followed by its own CR LF write, and both are echo-checked when
            // echo is on.
            if ((err = Send(line, echo_)) != aErrNone || (err = Send("\r\n", echo_)) != aErrNone)
                return err;
            position += n;
        }
        // The checksum covers only this group, from acked up to position.
        const uint32_t checksum = sum(data + acked, position - acked);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        char digits[24];
        std::snprintf(digits, sizeof(digits), "%u\r\n", checksum);
        if ((err = Send(digits, echo_)) != aErrNone)
            return err;
        size_t got = 0;
        const uint64_t start = aTime_GetMSTicks();
        // The return of GetLine is ignored. Only exact "OK\r\n" or "RESEND\r\n" is accepted; an
        // empty or partial line falls through to aErrIO.
        GetLine(answer, sizeof(answer), got, CHECKSUM_ATTEMPTS);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMSTicks() - start));
        if (std::strcmp(answer, "OK\r\n") == 0) {
            acked = position;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(acked),
                     static_cast<int>(count), 100.0 * acked / count);
        } else if (std::strcmp(answer, "RESEND\r\n") == 0) {
            // resends counts over the whole transfer and is never reset after an OK.
            if (++resends >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", printable(answer, got).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || !data)
        return aErrParam;
    char text[64];
    std::snprintf(text, sizeof(text), "R %u %u\r\n", address, count);
    aErr err = command(text, true, "Read() ");
    if (err != aErrNone)
        return err;

    // acked is the number of bytes confirmed by a checksum, position the number decoded so far,
    // and lines the number of data lines in the current group.
    uint32_t acked = 0, position = 0;
    int lines = 0, mismatches = 0;
    char line[128];
    size_t got = 0;
    while (acked < count) {
        // Data lines are read until the group holds LINES_PER_CHECKSUM lines or the data is
        // complete; then the next line must be the checksum.
        if (lines < LINES_PER_CHECKSUM && position < count) {
            GetLine(line, sizeof(line), got, LINE_ATTEMPTS);
            // GetLine keeps the CR LF, so a CR at got - 2 means the line was terminated.
            if (got < 2 || line[got - 2] != '\r') {
                Log::log(DEBUG_NXPSerial, "Read() no data line [%s]\n", printable(line, got).c_str());
                return aErrTimeout;
            }
            // The CR LF is cut off before decoding.
            line[got - 2] = '\0';
            // Room is limited to count - position, so a long line cannot decode past the caller's
            // buffer.
            const size_t n = uudecode(data + position, count - position, line);
            // A line that decodes to nothing ends the read with aErrIO.
            if (n == 0) {
                Log::log(DEBUG_NXPSerial, "Read() bad data line [%s]\n", line);
                return aErrIO;
            }
            position += static_cast<uint32_t>(n);
            ++lines;
            continue;
        }
        // A group is complete: its checksum follows.
        GetLine(line, sizeof(line), got, LINE_ATTEMPTS);
        int64_t theirs = -1;
        if (got == 0 || !ispreply::parseNumber(line, &theirs)) {
            Log::log(DEBUG_NXPSerial, "Read() no checksum [%s]\n", printable(line, got).c_str());
            return got == 0 ? aErrTimeout : aErrIO;
        }
        // The sum covers only this group's bytes and is compared as int64 against the chip's
        // value.
        const uint32_t ours = sum(data + acked, position - acked);
        if (static_cast<int64_t>(ours) == theirs) {
            // The OK is sent with no echo check; when echo is on, the Response below takes up the
            // chip's echo instead.
            if ((err = Send("OK\r\n", false)) != aErrNone)
                return err;
            if (echo_) {
                char echo[8];
                size_t echoed = 0;
                const bool last = position >= count;
                // The echo read back is "OK\r\n" after the last group and "OK\r" otherwise.
                Response(echo, sizeof(echo), echoed, last ? "OK\r\n" : "OK\r", last ? 4 : 3);
            }
            acked = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(acked),
                     static_cast<int>(count), 100.0 * acked / count);
        } else {
            Log::log(DEBUG_NXPSerial, "Read() checksum mismatch %u != %lld\n", ours, static_cast<long long>(theirs));
            // mismatches counts over the whole read and is never reset.
            if (++mismatches >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            if ((err = Send("RESEND\r\n", echo_)) != aErrNone)
                return err;
            // position rewinds to acked, so the resent group is decoded into the same place again.
            position = acked;
        }
        // The line count restarts after every checksum, whether it matched or not.
        lines = 0;
    }
    return aErrNone;
}
