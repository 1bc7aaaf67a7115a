// soak-recovery: a fault soak of LPC recovery through the real command line.
// Each run makes a random recovery file for a simulated LPC17xx chip with a
// random fingerprint, arms one random fault of the simulated boot ROM
// (silence, noise, RESEND answers or a refused command, engaging after a
// random number of commands) and runs `Updater -U -t RECOVER` against it. A
// run passes when the program ends within its time limit with either exit 0
// and the image in the chip's flash, or exit 1 and an error message; and
// when a second recovery of the same chip, faults cleared and the chip reset,
// then succeeds with the image in flash. Run I is drawn from the seed and I
// alone, so --seed S --only I replays it.
//
//   soak-recovery [--runs N] [--seed S] [--first I | --only I] [--updater PATH] [--verbose]
//
// Prints one line per failed run, then "N passed, M failed" and the time
// taken; exits 0 only when every run passed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/lpc/LpcPtyServer.h"
#include "tools/birdpack/BirdWriter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using birdpack::BirdWriter;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x0BADCAFE;
constexpr double kRunLimitSeconds = 60;

struct Block {
    uint32_t address;
    Bytes image;
};

struct Outcome {
    int status = -1; // exit code; -1 when it overran its limit or died
    std::string out, err;
    double seconds = 0;
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program with its output in files under scratch; killed when it
// overruns the limit.
Outcome run(const std::vector<std::string>& args, const fs::path& scratch)
{
    Outcome o;
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out = (scratch / "stdout").string(), err = (scratch / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        o.err = "cannot start " + args[0];
        return o;
    }
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (done == pid)
            break;
        if (o.seconds > kRunLimitSeconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            o.out = slurp(out);
            o.err = slurp(err);
            return o;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
}

// One or two 256-byte aligned blocks of whole words that fit the 512 KB
// flash with room for the copy rounding, sometimes closed by a 4-byte marker.
std::vector<Block> randomImage(std::mt19937_64& rng)
{
    auto uniform = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    std::vector<Block> blocks;
    uint32_t next = uniform(0, 0x100) * 0x100;
    const int count = uniform(1, 2);
    for (int i = 0; i < count; ++i) {
        const uint32_t size = uniform(1, 5000) * 4;
        blocks.push_back({next, BirdWriter::SyntheticImage(size, static_cast<uint32_t>(rng()))});
        next = (next + size + 0x1000 + 0xFFF) / 0x1000 * 0x1000 + uniform(0, 0x10) * 0x100;
    }
    return blocks;
}

struct Fault {
    lpcsim::LpcFaults faults;
    std::string text;
};

// commands: how many command lines a whole recovery sends, so that most
// faults engage somewhere along the way.
Fault randomFault(std::mt19937_64& rng, int commands)
{
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Fault f;
    f.faults.faultAfter = uniform(0, commands);
    const std::string after = " after " + std::to_string(f.faults.faultAfter) + " commands";
    switch (uniform(0, 4)) {
    case 0:
        f.text = "none";
        break;
    case 1:
        f.faults.silent = true;
        f.text = "silence" + after;
        break;
    case 2:
        f.faults.garbage = true;
        f.text = "garbage" + after;
        break;
    case 3:
        f.faults.resendCount = uniform(1, 4);
        f.text = std::to_string(f.faults.resendCount) + " RESEND" + after;
        break;
    default: {
        static const char letters[] = "NUPEAWCG";
        f.faults.refuseCommand = letters[uniform(0, 7)];
        f.faults.refuseCode = uniform(1, 19);
        f.text = std::string("refused ") + f.faults.refuseCommand + " (code " + std::to_string(f.faults.refuseCode)
                 + ")" + after;
        break;
    }
    }
    return f;
}

bool flashHolds(lpcsim::LpcPtyServer& chip, const std::vector<Block>& blocks)
{
    const Bytes flash = chip.flash();
    for (const Block& b : blocks)
        if (flash.size() < b.address + b.image.size()
            || !std::equal(b.image.begin(), b.image.end(), flash.begin() + b.address))
            return false;
    return true;
}

std::string lastLine(const std::string& text)
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    const size_t at = t.rfind('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

// What is wrong with one recovery's outcome, or "" when it is acceptable.
std::string judge(const Outcome& o, bool mustSucceed, bool flashOk)
{
    if (o.status == -1)
        return "did not end within " + std::to_string(int(kRunLimitSeconds)) + " s (or died)";
    if (o.status == 0)
        return flashOk ? "" : "exit 0 but the flash does not hold the image";
    if (o.status != 1)
        return "exit status " + std::to_string(o.status);
    if (o.err.empty())
        return "exit 1 without an error message";
    return mustSucceed ? "failed: " + lastLine(o.err) : "";
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 100;
    int first = 0;
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007u;
    std::string updater = UPDATER_BINARY_DIR "/Updater";
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "soak-recovery: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--runs")
            runs = std::atoi(value().c_str());
        else if (a == "--seed")
            seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--first")
            first = std::atoi(value().c_str());
        else if (a == "--only") {
            first = std::atoi(value().c_str());
            runs = 1;
        }
        else if (a == "--updater")
            updater = value();
        else if (a == "--verbose")
            verbose = true;
        else {
            std::fprintf(stderr, "usage: soak-recovery [--runs N] [--seed S] [--first I | --only I] [--updater PATH]"
                                 " [--verbose]\n");
            return 2;
        }
    }
    if (runs < 1 || first < 0) {
        std::fprintf(stderr, "soak-recovery: --runs must be at least 1, --first at least 0\n");
        return 2;
    }
    std::printf("soak-recovery: seed %llu, runs %d to %d\n", static_cast<unsigned long long>(seed), first,
                first + runs - 1);
    std::fflush(stdout);

    char pattern[] = "/tmp/soak-recovery-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("soak-recovery: mkdtemp");
        return 1;
    }
    const fs::path scratch = pattern;
    int passed = 0, failed = 0;
    double slowest = 0;
    int slowestRun = first;
    const auto start = Clock::now();
    for (int n = first; n < first + runs; ++n) {
        std::mt19937_64 rng(seed * 1000003u + static_cast<uint64_t>(n));
        lpcsim::LpcConfig config;
        for (uint32_t& w : config.serial)
            w = static_cast<uint32_t>(rng());
        const std::vector<Block> blocks = randomImage(rng);
        // The fingerprint's N; unlock, prepare, erase and echo off; write,
        // prepare and copy per piece of at most 4096 bytes; echo on and go.
        int commands = 1 + 4 + 2;
        for (const Block& b : blocks)
            commands += 3 * static_cast<int>((b.image.size() + 4095) / 4096);
        const Fault fault = randomFault(rng, commands);
        config.faults = fault.faults;

        BirdWriter writer;
        for (const Block& b : blocks)
            writer.AddFirmware(b.address, b.image);
        if (rng() % 3 == 0)
            writer.AddFirmware(0x7FF00, Bytes{0xDE, 0xAD, 0xBE, 0xEF}); // closing marker, never written
        writer.AddIdentity(4711, "2.3.4", kSerial, "Zorbel");
        writer.Scramble({config.serial[0], config.serial[1], config.serial[2], config.serial[3]});
        const fs::path file = scratch / "recovery.bird";
        fs::remove_all(scratch / "store");
        if (!writer.Write(file.string())) {
            std::fprintf(stderr, "soak-recovery: cannot write %s\n", file.c_str());
            return 1;
        }

        lpcsim::LpcPtyServer chip(config);
        if (!chip.start()) {
            std::fprintf(stderr, "soak-recovery: %s\n", chip.error().c_str());
            return 1;
        }
        char serialText[16];
        std::snprintf(serialText, sizeof serialText, "%08X", kSerial);
        const std::vector<std::string> args = {updater, "-i", (scratch / "store").string(), "-u",
                                               "http://127.0.0.1:9/cgi/u", "-U", "-t", "RECOVER", "-s",
                                               chip.slavePath(), "-d", serialText, "-f", file.string()};
        const Outcome a = run(args, scratch);
        std::string problem = judge(a, false, a.status == 0 && flashHolds(chip, blocks));
        double seconds = a.seconds;
        if (problem.empty()) {
            // The same chip, healthy again after a power-on reset.
            chip.withRom([](lpcsim::LpcBootRom& rom) { rom.setFaults({}); });
            chip.reset();
            const Outcome b = run(args, scratch);
            seconds += b.seconds;
            const std::string again = judge(b, true, b.status == 0 && flashHolds(chip, blocks));
            if (!again.empty())
                problem = "second recovery " + again;
        }
        chip.stop();
        if (seconds > slowest) {
            slowest = seconds;
            slowestRun = n;
        }
        if (problem.empty()) {
            ++passed;
            if (verbose)
                std::printf("run %d passed in %.1f s (%s; first exit %d)\n", n, seconds, fault.text.c_str(),
                            a.status);
        } else {
            ++failed;
            std::printf("run %d FAILED (%s): %s\n", n, fault.text.c_str(), problem.c_str());
        }
        std::fflush(stdout);
    }
    fs::remove_all(scratch);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d passed, %d failed\n", passed, failed);
    std::printf("%.1f s in all, slowest run %d: %.1f s (replay: --seed %llu --only %d)\n", total,
                slowestRun, slowest, static_cast<unsigned long long>(seed), slowestRun);
    return failed == 0 ? 0 : 1;
}
