// imxsim: a simulated i.MX RT1050 boot ROM on a pseudo-terminal. Prints the
// slave path and "ready" on standard output, serves until SIGINT or SIGTERM,
// then writes the RAM regions and the jumps into --dump-dir when given.
//   imxsim [--fault=silent|short-register|reply-during-write|refuse-jump|keep-partial]...
//          [--uid=WORD0,WORD1] [--hab=closed] [--dump-dir=DIR] [--baud=N]
// --baud paces the line as an 8N1 serial line at N baud (0, the default: unpaced).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "sim/imx/PtyRom.h"

namespace {

// Set only by the signal handler; volatile sig_atomic_t lets the loop in main see the store once
// pause returns.
volatile sig_atomic_t sStop = 0;

// Does nothing but store the flag, which is all a handler can do here without risk.
void sOnSignal(int) { sStop = 1; }

// Sets the flag for one --fault name and returns false for an unknown name, so main can exit with
// status 2; several --fault options set several flags.
bool sParseFault(const std::string& name, imxsim::SdpFaults& faults)
{
    if (name == "silent")
        faults.silent = true;
    else if (name == "short-register")
        faults.shortRegisterReply = true;
    else if (name == "reply-during-write")
        faults.replyDuringWrite = true;
    else if (name == "refuse-jump")
        faults.refuseJump = true;
    else if (name == "keep-partial")
        faults.keepPartial = true;
    else
        return false;
    return true;
}

// Runs inside rom.inspect with the SdpRom and returns what inspect hands back: one <name>.bin per
// RAM region, then jumps.txt with every jump and every rejected request.
bool sDump(imxsim::PtyRom& rom, const std::string& dir)
{
    return rom.inspect([&](imxsim::SdpRom& r) {
        for (const auto& region : r.ram().regions()) {
            const std::string path = dir + "/" + region.name + ".bin";
            FILE* f = fopen(path.c_str(), "wb");
            // A failed open or a short write closes the file if it opened and ends the dump; files
            // written before it stay in the directory.
            if (f == nullptr || fwrite(region.bytes.data(), 1, region.bytes.size(), f) != region.bytes.size()) {
                if (f)
                    fclose(f);
                return false;
            }
            // Buffered bytes are flushed here, so a full disk can first show up as a failed
            // fclose.
            if (fclose(f) != 0)
                return false;
        }
        FILE* f = fopen((dir + "/jumps.txt").c_str(), "w");
        if (f == nullptr)
            return false;
        for (const auto& j : r.jumps())
            fprintf(f, "0x%08X 0x%08X\n", j.address, j.entry);
        for (const auto& e : r.errors())
            fprintf(f, "rejected: %s\n", e.c_str());
        return fclose(f) == 0;
    });
}

} // namespace

int main(int argc, char** argv)
{
    imxsim::SdpConfig config;
    std::string dumpDir;
    unsigned long baud = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // rfind at position 0 is a starts-with test; 8 is the length of "--fault=".
        if (arg.rfind("--fault=", 0) == 0) {
            if (!sParseFault(arg.substr(8), config.faults)) {
                fprintf(stderr, "imxsim: unknown fault %s\n", arg.c_str() + 8);
                return 2;
            }
        } else if (arg.rfind("--uid=", 0) == 0) {
            char* end = nullptr;
            const char* text = arg.c_str() + 6;
            // Both words are hex, e.g. "--uid=1A2B,3C4D" gives uid0 0x1A2B and uid1 0x3C4D;
            // parsing of the first word must stop on the comma.
            config.uid0 = static_cast<uint32_t>(strtoul(text, &end, 16));
            if (end == text || *end != ',') {
                fprintf(stderr, "imxsim: --uid wants WORD0,WORD1 in hex\n");
                return 2;
            }
            config.uid1 = static_cast<uint32_t>(strtoul(end + 1, &end, 16));
            // Text after the second word is refused.
            if (*end != '\0') {
                fprintf(stderr, "imxsim: --uid wants WORD0,WORD1 in hex\n");
                return 2;
            }
        } else if (arg == "--hab=closed") {
            config.habMode = imxsim::HAB_CLOSED;
        } else if (arg.rfind("--dump-dir=", 0) == 0) {
            dumpDir = arg.substr(11);
        } else if (arg.rfind("--baud=", 0) == 0) {
            char* end = nullptr;
            baud = strtoul(arg.c_str() + 7, &end, 10);
            // Refuses an empty rate, trailing characters and anything above 10,000,000.
            if (end == arg.c_str() + 7 || *end != '\0' || baud > 10000000) {
                fprintf(stderr, "imxsim: --baud wants a rate in bits per second\n");
                return 2;
            }
        } else {
            fprintf(stderr, "usage: imxsim [--fault=silent|short-register|reply-during-write|refuse-jump|keep-partial]... "
                            "[--uid=WORD0,WORD1] [--hab=closed] [--dump-dir=DIR] [--baud=N]\n");
            return 2;
        }
    }

    imxsim::PtyRom rom(config);
    // Set before start, so pacing applies from the first byte served.
    rom.setBaud(static_cast<unsigned>(baud));
    std::string error;
    if (!rom.start(error)) {
        fprintf(stderr, "imxsim: %s\n", error.c_str());
        return 1;
    }
    // The handlers go in only once the ROM is serving; a signal before this ends the process by
    // the default action, with no dump.
    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);
    // Flushed at once so a reader on a pipe sees the path and "ready" without waiting for the
    // buffer to fill.
    printf("%s\nready\n", rom.slavePath().c_str());
    fflush(stdout);
    // pause returns after any caught signal; the loop checks the flag again and keeps waiting
    // unless it was set.
    while (!sStop)
        pause();
    rom.stop();
    // The dump is written only when --dump-dir was given, and only after stop; a failed dump makes
    // the exit status 1.
    if (!dumpDir.empty() && !sDump(rom, dumpDir)) {
        fprintf(stderr, "imxsim: could not write the dump into %s\n", dumpDir.c_str());
        return 1;
    }
    return 0;
}
