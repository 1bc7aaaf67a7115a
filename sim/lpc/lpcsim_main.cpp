// lpcsim: a simulated LPC17xx ISP boot ROM on a pseudo-terminal. Prints the
// slave path and then "ready" on standard output, serves until SIGINT or
// SIGTERM, and resets the simulated chip on SIGHUP. --baud paces the line as
// a real serial line at that rate.
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/lpc/LpcPtyServer.h"

namespace {

// Printed to standard error; --help returns 0 after it, while an unknown option returns 2.
void usage()
{
    std::fprintf(stderr,
                 "usage: lpcsim [--part-id N] [--serial W0,W1,W2,W3] [--boot-version MAJOR.MINOR]\n"
                 "              [--flash-size BYTES] [--ram-size BYTES] [--no-echo] [--flash-file PATH]\n"
                 "              [--silent] [--no-sync] [--garbage] [--resend N] [--refuse LETTER[:CODE]]\n"
                 "              [--fault-after COMMANDS]\n"
                 "              [--baud N]   (pace the line as 8N1 at N baud; 0, the default: unpaced)\n");
}

// strtoull with base 0 takes a 0x prefix as hex and a leading 0 as octal: "0x1000" gives 4096,
// "010" gives 8, "12" gives 12.
bool toNumber(const char* text, uint32_t& value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // Rejects empty text, trailing characters, out-of-range input and anything above 32 bits;
    // value is written only on success.
    if (!*text || *end || errno == ERANGE || v > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    lpcsim::LpcConfig config;
    std::string flashFile;
    uint32_t baud = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // value() takes the next argument and moves i past it, so the loop skips that word; a
        // missing value exits with status 2 at once.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "lpcsim: %s needs a value\n", opt.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // num() exits with status 2 when the text is not a number that fits in 32 bits.
        auto num = [&](uint32_t& out) {
            const char* text = value();
            if (!toNumber(text, out)) {
                std::fprintf(stderr, "lpcsim: bad number for %s: %s\n", opt.c_str(), text);
                std::exit(2);
            }
        };
        // Scratch value for options that are checked before being stored in the config.
        uint32_t n = 0;
        if (opt == "--part-id") {
            num(config.partId);
        } else if (opt == "--serial") {
            // Needs exactly four words: the first three must each end at a comma and the last must
            // not, so "1,2,3" and "1,2,3,4,5" both fail. For "1,2,3,4" the start moves 0, 2, 4, 6.
            // Each word is written into config.serial as it is parsed, but any failure exits.
            std::string text = value();
            size_t at = 0;
            for (int w = 0; w < 4; ++w) {
                const size_t comma = text.find(',', at);
                const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                if (!toNumber(part.c_str(), config.serial[w]) || (w < 3 && comma == std::string::npos)
                    || (w == 3 && comma != std::string::npos)) {
                    std::fprintf(stderr, "lpcsim: --serial takes four numbers separated by commas\n");
                    return 2;
                }
                at = comma + 1;
            }
        } else if (opt == "--boot-version") {
            // Only two integers around a dot are required; text after the minor number is not
            // checked.
            if (std::sscanf(value(), "%d.%d", &config.bootMajor, &config.bootMinor) != 2) {
                std::fprintf(stderr, "lpcsim: --boot-version takes MAJOR.MINOR\n");
                return 2;
            }
        } else if (opt == "--flash-size") {
            num(n);
            // Whole 4 KB sectors up to 64 KB, whole 32 KB sectors beyond that, at most 512 KB:
            // 0x18000 (96 KB) passes, and 0x14000 (80 KB) fails because it is not a multiple of
            // 0x8000.
            if (n == 0 || n % 0x1000 || n > 512 * 1024 || (n > 0x10000 && n % 0x8000)) {
                std::fprintf(stderr, "lpcsim: flash size must fill whole sectors, at most 512 KB\n");
                return 2;
            }
            config.flashSize = n;
        } else if (opt == "--ram-size") {
            num(n);
            // From 1 KB to 64 KB, in steps of 4 bytes.
            if (n < 0x400 || n > 64 * 1024 || n % 4) {
                std::fprintf(stderr, "lpcsim: RAM size must be 1 KB to 64 KB\n");
                return 2;
            }
            config.ramSize = n;
        } else if (opt == "--no-echo") {
            config.echo = false;
        } else if (opt == "--flash-file") {
            flashFile = value();
        } else if (opt == "--silent") {
            config.faults.silent = true;
        } else if (opt == "--no-sync") {
            config.faults.noSync = true;
        } else if (opt == "--garbage") {
            config.faults.garbage = true;
        } else if (opt == "--resend") {
            num(n);
            config.faults.resendCount = static_cast<int>(n);
        } else if (opt == "--fault-after") {
            num(n);
            config.faults.faultAfter = static_cast<int>(n);
        } else if (opt == "--refuse") {
            const char* text = value();
            // The letter is stored before the check; "R" keeps the default refuse code, "R:19"
            // sets it to 19, and an empty value or anything after the letter other than ":"
            // followed by an integer fails.
            config.faults.refuseCommand = text[0];
            if (!text[0] || (text[1] && (text[1] != ':' || std::sscanf(text + 2, "%d", &config.faults.refuseCode) != 1))) {
                std::fprintf(stderr, "lpcsim: --refuse takes LETTER or LETTER:CODE\n");
                return 2;
            }
        } else if (opt == "--baud") {
            num(baud);
        } else if (opt == "--help" || opt == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "lpcsim: unknown option %s\n", opt.c_str());
            usage();
            return 2;
        }
    }

    // These three signals are taken synchronously with sigwait below instead of through handlers.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before the server thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    lpcsim::LpcPtyServer server(config, flashFile);
    server.setBaud(baud);
    if (!server.start()) {
        std::fprintf(stderr, "lpcsim: %s\n", server.error().c_str());
        return 1;
    }
    // The slave path comes first and "ready" second, flushed at once, so a parent reading a pipe
    // gets both lines as soon as serving starts.
    std::printf("%s\nready\n", server.slavePath().c_str());
    std::fflush(stdout);
    for (;;) {
        int sig = 0;
        // SIGHUP resets the simulated chip and goes back to waiting; SIGINT or SIGTERM leave the
        // loop.
        sigwait(&signals, &sig);
        if (sig == SIGHUP) {
            server.reset();
            continue;
        }
        break;
    }
    // Joins the server thread and closes the pseudo-terminal before returning 0.
    server.stop();
    return 0;
}
