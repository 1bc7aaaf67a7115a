// LpcBootRom: the LPC17xx ISP boot ROM model; see LpcBootRom.h.
#include "sim/lpc/LpcBootRom.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/lpc/LpcUU.h"

namespace lpcsim {

namespace {

// The code U must carry; E, C and G answer CMD_LOCKED until it is given.
constexpr uint32_t kUnlockCode = 23130;
// A command line is kept up to this many characters; longer lines are marked as overflowed.
constexpr size_t kMaxLine = 256;
// Written and read data is checksummed per group of at most 20 uuencoded lines.
constexpr int kLinesPerGroup = 20;
// 45 bytes is the most a single uuencoded line holds.
constexpr size_t kBytesPerLine = 45;
// RAM the boot ROM itself uses; writes there are refused.
constexpr uint32_t kIspRamSize = 0x200;

// e.g. code(0) gives "0\r\n".
std::string code(int value) { return std::to_string(value) + "\r\n"; }

// Decimal only, as the boot ROM reads its arguments.
bool number(const std::string& text, uint32_t& value)
{
    // Takes at most 10 digits and sums them in 64 bits, so 4294967295 passes and 4294967296 fails;
    // signs, spaces and hex digits are refused.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// A plain byte sum wrapping at 2^32, the group checksum in both directions.
uint32_t sumOf(const uint8_t* data, size_t count)
{
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += data[i];
    return total;
}

} // namespace

LpcBootRom::LpcBootRom(const LpcConfig& config) : config_(config)
{
    // Flash starts erased, reading 0xFF.
    flash_.assign(config_.flashSize, 0xFF);
    ram_.assign(config_.ramSize, 0x00);
    // 4 KB sectors up to 64 KB, 32 KB sectors above.
    for (uint32_t start = 0; start < config_.flashSize;) {
        const uint32_t size = start < 0x10000 ? 0x1000 : 0x8000;
        sectorStart_.push_back(start);
        sectorSize_.push_back(size);
        start += size;
    }
    prepared_.assign(sectorStart_.size(), false);
    // Counts how many more RESEND answers the fault still forces.
    resendFaults_ = config_.faults.resendCount;
    reset();
}

void LpcBootRom::reset()
{
    mode_ = Mode::AutoBaud;
    echo_ = config_.echo;
    unlocked_ = false;
    line_.clear();
    lineOverflow_ = false;
    prepared_.assign(prepared_.size(), false);
}

void LpcBootRom::setFaults(const LpcFaults& faults)
{
    config_.faults = faults;
    resendFaults_ = faults.resendCount;
    // faultAfter counts from the commands seen when the faults were set, not from power-on.
    faultBase_ = commands_.size();
}

bool LpcBootRom::faultsArmed(size_t taken) const
{
    // e.g. faultBase_ 3 and faultAfter 2 arm the faults once 5 commands were taken; a negative
    // faultAfter counts as 0.
    return taken >= faultBase_ + static_cast<size_t>(std::max(config_.faults.faultAfter, 0));
}

int LpcBootRom::sectorOf(uint32_t address) const
{
    // Linear search; -1 when the address lies outside every sector.
    for (size_t i = 0; i < sectorStart_.size(); ++i)
        if (address >= sectorStart_[i] && address - sectorStart_[i] < sectorSize_[i])
            return static_cast<int>(i);
    return -1;
}

bool LpcBootRom::inFlash(uint32_t address, uint64_t count) const
{
    // Summed in 64 bits so address plus count cannot wrap.
    return static_cast<uint64_t>(address) + count <= flash_.size();
}

bool LpcBootRom::inRam(uint32_t address, uint64_t count) const
{
    // The base is checked first so the subtraction cannot wrap.
    return address >= config_.ramBase && static_cast<uint64_t>(address - config_.ramBase) + count <= ram_.size();
}

bool LpcBootRom::inIspRam(uint32_t address, uint64_t count) const
{
    // True when the range starts in the first 0x200 bytes of RAM.
    return inRam(address, count) && address < config_.ramBase + kIspRamSize;
}

uint8_t* LpcBootRom::at(uint32_t address)
{
    // Callers must have checked that the address is mapped; anything outside RAM is taken as a
    // flash index.
    if (inRam(address, 1))
        return &ram_[address - config_.ramBase];
    return &flash_[address];
}

void LpcBootRom::receive(uint8_t byte, std::string& out)
{
    const LpcFaults& faults = config_.faults;
    const bool armed = faultsArmed(commands_.size());
    // After a successful G the chip is Running and ignores every byte until reset.
    if ((faults.silent && armed) || mode_ == Mode::Running)
        return;
    // With the garbage fault armed, only "?" and newline get an answer, the same noise each time.
    if (faults.garbage && armed) {
        if (byte == '?' || byte == '\n')
            out += "\xFE\x01#zq~\r\n";
        return;
    }
    if (mode_ == Mode::AutoBaud) {
        // The noSync fault keeps the chip in autobaud, ignoring every "?".
        if (byte == '?' && !(faults.noSync && armed)) {
            out += "Synchronized\r\n";
            mode_ = Mode::SyncLine;
            line_.clear();
        }
        return;
    }
    // A fresh "?" while the answer to the first is awaited is a new autobaud.
    if (mode_ == Mode::SyncLine && byte == '?' && line_.empty()) {
        out += "Synchronized\r\n";
        return;
    }
    // Echo comes before buffering, so the newline is echoed too.
    if (echo_)
        out += static_cast<char>(byte);
    if (byte != '\n') {
        if (line_.size() < kMaxLine)
            line_ += static_cast<char>(byte);
        else
            lineOverflow_ = true;
        return;
    }
    std::string line;
    line.swap(line_);
    // A trailing CR is dropped so lines ending in CRLF and in LF are read alike.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // An overflowed line is swapped for one that fails everywhere: in SyncLine or Crystal it
    // restarts autobaud, in Command it normally draws INVALID_COMMAND.
    if (lineOverflow_) {
        lineOverflow_ = false;
        line = "\x01"; // matches nothing any state accepts
    }
    onLine(line, out);
}

void LpcBootRom::onLine(const std::string& line, std::string& out)
{
    switch (mode_) {
    case Mode::SyncLine:
        // Anything but the exact word sends the chip back to autobaud without an answer.
        if (line == "Synchronized") {
            out += "OK\r\n";
            mode_ = Mode::Crystal;
        } else {
            mode_ = Mode::AutoBaud;
        }
        return;
    case Mode::Crystal: {
        uint32_t khz = 0;
        // The crystal is given in kHz from 1000 to 100000, e.g. "12000".
        if (number(line, khz) && khz >= 1000 && khz <= 100000) {
            out += "OK\r\n";
            mode_ = Mode::Command;
        } else {
            mode_ = Mode::AutoBaud;
        }
        return;
    }
    case Mode::Command:
        onCommand(line, out);
        return;
    case Mode::WriteData:
        onWriteLine(line, out);
        return;
    case Mode::ReadData:
        onReadAnswer(line, out);
        return;
    default:
        return;
    }
}

void LpcBootRom::onCommand(const std::string& line, std::string& out)
{
    // Empty lines get no answer and are not counted as commands.
    if (line.empty())
        return;
    // Recorded before any check, so refused commands also count toward faultAfter.
    commands_.push_back(line);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
        w.push_back(word);
    if (w.empty())
        return;
    // The command must be one letter; "UU" answers INVALID_COMMAND.
    if (w[0].size() != 1) {
        out += code(INVALID_COMMAND);
        return;
    }
    const char letter = w[0][0];
    // commands_.size() - 1 excludes this command, so it is refused only when armed before it
    // arrived.
    if (config_.faults.refuseCommand && letter == config_.faults.refuseCommand && faultsArmed(commands_.size() - 1)) {
        out += code(config_.faults.refuseCode);
        return;
    }
    // Decimal arguments; a wrong count or a non-number is a parameter error.
    std::vector<uint32_t> a;
    // n is the word count after the letter; only the first numeric words must be decimal.
    auto args = [&](size_t n, size_t numeric) {
        if (w.size() != n + 1)
            return false;
        a.assign(numeric, 0);
        for (size_t i = 0; i < numeric; ++i)
            if (!number(w[i + 1], a[i]))
                return false;
        return true;
    };
    // Address and byte count of a RAM write or a memory read: whole words.
    auto wordRange = [&]() {
        // Checks run in this order, e.g. "W 268435968 6" answers COUNT_ERROR.
        if (!args(2, 2))
            return PARAM_ERROR;
        if (a[0] % 4)
            return ADDR_ERROR;
        if (a[1] % 4 || a[1] == 0)
            return COUNT_ERROR;
        return CMD_SUCCESS;
    };
    auto sectorsValid = [&](uint32_t first, uint32_t last) {
        return first <= last && last < sectorStart_.size();
    };

    switch (letter) {
    case 'U':
        if (!args(1, 1))
            out += code(PARAM_ERROR);
        else if (a[0] != kUnlockCode)
            out += code(INVALID_CODE);
        else {
            unlocked_ = true;
            out += code(CMD_SUCCESS);
        }
        return;
    case 'A':
        if (!args(1, 1) || a[0] > 1)
            out += code(PARAM_ERROR);
        else {
            echo_ = a[0] == 1;
            out += code(CMD_SUCCESS);
        }
        return;
    case 'B': {
        if (!args(2, 2)) {
            out += code(PARAM_ERROR);
            return;
        }
        static const uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
        bool known = false;
        for (uint32_t r : rates)
            known = known || r == a[0];
        if (!known)
            out += code(INVALID_BAUD_RATE);
        else if (a[1] != 1 && a[1] != 2)
            out += code(INVALID_STOP_BIT);
        else
            out += code(CMD_SUCCESS); // the line itself keeps its rate on a pseudo-terminal
        return;
    }
    case 'P':
        if (!args(2, 2))
            out += code(PARAM_ERROR);
        else if (!sectorsValid(a[0], a[1]))
            out += code(INVALID_SECTOR);
        else {
            // Preparation lasts until the next successful E or C, which clears it for every
            // sector.
            for (uint32_t s = a[0]; s <= a[1]; ++s)
                prepared_[s] = true;
            out += code(CMD_SUCCESS);
        }
        return;
    case 'E':
        if (!args(2, 2))
            out += code(PARAM_ERROR);
        else if (!unlocked_)
            out += code(CMD_LOCKED);
        else if (!sectorsValid(a[0], a[1]))
            out += code(INVALID_SECTOR);
        else {
            // Every sector is checked before any is erased, so a refusal leaves flash unchanged.
            for (uint32_t s = a[0]; s <= a[1]; ++s)
                if (!prepared_[s]) {
                    out += code(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
                    return;
                }
            for (uint32_t s = a[0]; s <= a[1]; ++s)
                std::fill_n(flash_.begin() + sectorStart_[s], sectorSize_[s], 0xFF);
            prepared_.assign(prepared_.size(), false);
            ++flashGeneration_;
            out += code(CMD_SUCCESS);
        }
        return;
    case 'I':
        if (!args(2, 2))
            out += code(PARAM_ERROR);
        else if (!sectorsValid(a[0], a[1]))
            out += code(INVALID_SECTOR);
        else {
            for (uint32_t s = a[0]; s <= a[1]; ++s)
                for (uint32_t i = 0; i < sectorSize_[s]; i += 4) {
                    const uint32_t address = sectorStart_[s] + i;
                    // Words are read little-endian.
                    const uint32_t word = flash_[address] | flash_[address + 1] << 8 | flash_[address + 2] << 16
                                          | static_cast<uint32_t>(flash_[address + 3]) << 24;
                    if (word != 0xFFFFFFFF) {
                        // The answer gives the first non-blank word's address and value, both in
                        // decimal.
                        out += code(SECTOR_NOT_BLANK) + std::to_string(address) + "\r\n" + std::to_string(word)
                               + "\r\n";
                        return;
                    }
                }
            out += code(CMD_SUCCESS);
        }
        return;
    case 'W':
        if (const IspCode refusal = wordRange(); refusal != CMD_SUCCESS)
            out += code(refusal);
        else if (!inRam(a[0], a[1]) || inIspRam(a[0], a[1]))
            out += code(ADDR_NOT_MAPPED);
        else {
            wAddress_ = a[0];
            wCount_ = a[1];
            // Per-write state: bytes done, where the current group started, its line count and
            // whether a line failed to decode.
            wDone_ = wGroupStart_ = 0;
            wLines_ = 0;
            wBad_ = false;
            mode_ = Mode::WriteData;
            out += code(CMD_SUCCESS);
        }
        return;
    case 'R':
        if (const IspCode refusal = wordRange(); refusal != CMD_SUCCESS)
            out += code(refusal);
        else if (!inRam(a[0], a[1]) && !inFlash(a[0], a[1]))
            out += code(ADDR_NOT_MAPPED);
        else {
            rAddress_ = a[0];
            rCount_ = a[1];
            rGroupStart_ = 0;
            mode_ = Mode::ReadData;
            out += code(CMD_SUCCESS);
            // The first group follows the success code at once; later ones wait for the host's OK.
            sendReadGroup(out);
        }
        return;
    case 'C': {
        if (!args(3, 3)) {
            out += code(PARAM_ERROR);
            return;
        }
        const uint32_t dst = a[0], src = a[1], count = a[2];
        if (!unlocked_)
            out += code(CMD_LOCKED);
        else if (src % 4)
            out += code(SRC_ADDR_ERROR);
        else if (dst % 256)
            out += code(DST_ADDR_ERROR);
        else if (count != 256 && count != 512 && count != 1024 && count != 4096)
            out += code(COUNT_ERROR);
        else if (!inRam(src, count))
            out += code(SRC_ADDR_NOT_MAPPED);
        else if (!inFlash(dst, count))
            out += code(DST_ADDR_NOT_MAPPED);
        else {
            // Every sector the destination touches must be prepared.
            for (int s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s)
                if (!prepared_[s]) {
                    out += code(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
                    return;
                }
            // Programming only clears bits, as flash does.
            for (uint32_t i = 0; i < count; ++i)
                flash_[dst + i] &= ram_[src - config_.ramBase + i];
            prepared_.assign(prepared_.size(), false);
            ++flashGeneration_;
            out += code(CMD_SUCCESS);
        }
        return;
    }
    case 'M': {
        if (!args(3, 3)) {
            out += code(PARAM_ERROR);
            return;
        }
        const uint32_t x = a[0], y = a[1], count = a[2];
        if (x % 4 || y % 4)
            out += code(ADDR_ERROR);
        else if (count % 4)
            out += code(COUNT_ERROR);
        else if ((!inRam(x, count) && !inFlash(x, count)) || (!inRam(y, count) && !inFlash(y, count)))
            out += code(ADDR_NOT_MAPPED);
        else {
            for (uint32_t i = 0; i < count; ++i)
                if (*at(x + i) != *at(y + i)) {
                    // The offset of the first difference is rounded down to a word, e.g. byte 6
                    // reports 4.
                    out += code(COMPARE_ERROR) + std::to_string(i & ~3u) + "\r\n";
                    return;
                }
            out += code(CMD_SUCCESS);
        }
        return;
    }
    case 'G':
        // Both arguments are checked before the lock, so a malformed G answers PARAM_ERROR even
        // while locked.
        if (w.size() != 3 || !number(w[1], goAddress_) || (w[2] != "T" && w[2] != "A"))
            out += code(PARAM_ERROR);
        else if (!unlocked_)
            out += code(CMD_LOCKED);
        else if (w[2] == "A")
            out += code(PARAM_ERROR); // Cortex-M3: Thumb only
        else if (!inFlash(goAddress_, 2) && !inRam(goAddress_, 2))
            out += code(ADDR_NOT_MAPPED);
        else {
            out += code(CMD_SUCCESS);
            mode_ = Mode::Running;
        }
        return;
    case 'J':
        // J, K and N take no arguments; each value goes on its own line in decimal.
        out += w.size() == 1 ? code(CMD_SUCCESS) + std::to_string(config_.partId) + "\r\n" : code(PARAM_ERROR);
        return;
    case 'K':
        out += w.size() == 1 ? code(CMD_SUCCESS) + std::to_string(config_.bootMajor) + "\r\n"
                                   + std::to_string(config_.bootMinor) + "\r\n"
                             : code(PARAM_ERROR);
        return;
    case 'N':
        if (w.size() != 1) {
            out += code(PARAM_ERROR);
            return;
        }
        out += code(CMD_SUCCESS);
        for (uint32_t word : config_.serial)
            out += std::to_string(word) + "\r\n";
        return;
    default:
        out += code(INVALID_COMMAND);
        return;
    }
}

void LpcBootRom::onWriteLine(const std::string& line, std::string& out)
{
    // After 20 lines, or once every byte is in, the next line is the group's checksum.
    const bool groupFull = wLines_ == kLinesPerGroup || wDone_ == wCount_;
    if (!groupFull) {
        const auto bytes = uuDecodeLine(line);
        if (!bytes || bytes->size() > wCount_ - wDone_) {
            // Taken as a line of the group all the same, for as many bytes as
            // it announces (no more than are left); its checksum will fail.
            const uint32_t announced = line.empty() ? 0 : ((static_cast<uint8_t>(line[0]) - 0x20) & 0x3F);
            wDone_ += std::min(announced, wCount_ - wDone_);
            wBad_ = true;
            ++wLines_;
            return;
        }
        // Decoded bytes land in RAM at once, before the checksum is judged.
        std::copy(bytes->begin(), bytes->end(), ram_.begin() + (wAddress_ - config_.ramBase) + wDone_);
        wDone_ += static_cast<uint32_t>(bytes->size());
        ++wLines_;
        return;
    }
    uint32_t theirs = 0;
    const bool parsed = number(line, theirs);
    // Sums the RAM bytes from the group's start to wDone, as they now stand.
    const uint32_t ours = sumOf(&ram_[wAddress_ - config_.ramBase + wGroupStart_], wDone_ - wGroupStart_);
    const bool resendFault = resendFaults_ > 0 && faultsArmed(commands_.size() - 1);
    // Any RESEND rewinds wDone to the group start, so the host sends the whole group again.
    if (!parsed || wBad_ || theirs != ours || resendFault) {
        if (resendFault)
            --resendFaults_;
        ++resends_;
        out += "RESEND\r\n";
        wDone_ = wGroupStart_;
    } else {
        out += "OK\r\n";
        // OK commits the group; once all bytes are in, the chip is back in command mode.
        wGroupStart_ = wDone_;
        if (wDone_ == wCount_)
            mode_ = Mode::Command;
    }
    // Either way, the next line starts a new group.
    wLines_ = 0;
    wBad_ = false;
}

void LpcBootRom::sendReadGroup(std::string& out)
{
    // Here at is an offset into the read, which hides the member at, hence this->at below.
    uint32_t at = rGroupStart_;
    for (int lines = 0; lines < kLinesPerGroup && at < rCount_; ++lines) {
        // e.g. 100 bytes go as lines of 45, 45 and 10, then the checksum.
        const uint32_t n = std::min<uint32_t>(kBytesPerLine, rCount_ - at);
        std::vector<uint8_t> bytes(n);
        for (uint32_t i = 0; i < n; ++i)
            bytes[i] = *this->at(rAddress_ + at + i);
        out += uuEncodeLine(bytes.data(), n) + "\r\n";
        at += n;
    }
    // Kept so the host's OK can advance past this group.
    rGroupEnd_ = at;
    uint32_t total = 0;
    for (uint32_t i = rGroupStart_; i < rGroupEnd_; ++i)
        total += *this->at(rAddress_ + i);
    out += std::to_string(total) + "\r\n";
}

void LpcBootRom::onReadAnswer(const std::string& line, std::string& out)
{
    // OK moves on to the next group, RESEND sends the same group again, and any other line ends
    // the read and is taken as a command.
    if (line == "OK") {
        rGroupStart_ = rGroupEnd_;
        if (rGroupStart_ >= rCount_)
            mode_ = Mode::Command;
        else
            sendReadGroup(out);
    } else if (line == "RESEND") {
        sendReadGroup(out);
    } else {
        mode_ = Mode::Command;
        onCommand(line, out);
    }
}

} // namespace lpcsim
