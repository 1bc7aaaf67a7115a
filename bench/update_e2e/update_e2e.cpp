// update_e2e: the whole `Updater -U` against a simulated module, over TCP/IP
// (a module simulator process in the device namespace of tools/netns-run) and
// over simulated USB (a module on umockdev's bus in this process), for a
// 512 KiB firmware, sent plain and as UEI byte blocks. The module stamps its
// event log with the monotonic clock, so the update's wall time can be split
// into phases:
//   connect          Updater started .. the module receives INIT
//   loader           INIT .. the module restarts into its loader
//   wait for loader  that restart .. the first packet the loader receives
//   firmware         that packet .. the module restarts into the new firmware
//   reboot           that restart .. Updater has exited
// and the dead share found: the part of the wall time in which no byte moved
// (no packet for kMovingGapMs or more) and the module was not restarting
// (its restart-ms). Goal: at most 10 % dead on both transports.
// The module's flash is compared with the firmware image after every run;
// a mismatch or a failed update fails the benchmark.
//
//   update_e2e [KiB, default 512] [runs per case, default 1]
//
// Starts itself again inside tools/netns-run and under umockdev's preload.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/BenchProcess.h"
#include "common/transport/aUSBModuleId.h"
#include "sim/usb/UsbTestbed.h"
#include "tools/birdpack/BirdWriter.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";
constexpr uint32_t kFirmwareAddress = 0x4000;
constexpr unsigned kRestartMs = 300;
// A gap between two packets at least this long counts as dead time.
constexpr double kMovingGapMs = 10.0;
constexpr double kDeadGoal = 0.10;

// One module simulator process in the device namespace, stopped when dropped.
class ModuleProcess {
public:
    ModuleProcess(const std::string& dir, bool uei)
        : log_(dir + "/module.log"), flash_(dir + "/flash.bin")
    {
        const char* device = std::getenv("UPDATER_NETNS_DEVICE_PID");
        const std::string out = dir + "/module.out";
        std::remove(log_.c_str());
        std::remove(flash_.c_str());
        std::vector<std::string> words = {"/usr/bin/nsenter", "-t", device ? device : "", "-n", MODSIM_PATH,
            "--listen", "10.77.0.2", "--discovery", "1", "--serial", kSerialText, "--model", "19",
            "--build", "1000", "--new-build", "1001", "--restart-ms", std::to_string(kRestartMs),
            "--uei-data", uei ? "1" : "0", "--flash-dump", flash_, "--log", log_, "--log-times", "1"};
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            if (bench::readFile(out).find("ready") != std::string::npos)
                return;
            usleep(10000);
        }
        throw std::runtime_error("the module simulator did not start");
    }
    ~ModuleProcess() { stop(); }
    // Stops it (the flash is dumped on the way out).
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string logText() const { return bench::readFile(log_); }
    std::string flash() const { return bench::readFile(flash_); }

private:
    pid_t pid_ = -1;
    std::string log_, flash_;
};

struct Event {
    double t;
    std::string text;
};

std::vector<Event> sParse(const std::vector<std::string>& lines)
{
    std::vector<Event> events;
    for (const std::string& line : lines) {
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        char* end = nullptr;
        const double t = std::strtod(line.c_str(), &end);
        if (end != line.c_str() + space)
            continue;
        events.push_back({t, line.substr(space + 1)});
    }
    return events;
}

std::vector<std::string> sLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool sStarts(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// An upgrade packet received: address, size, 5F, the sub-operation.
bool sIsUpgrade(const std::string& text, int subOperation)
{
    if (!sStarts(text, "rx "))
        return false;
    std::istringstream in(text.substr(3));
    unsigned address = 0, size = 0, command = 0, operation = 0;
    in >> address >> size >> command >> operation; // decimal bytes
    return in && command == 0x5F && static_cast<int>(operation) == subOperation;
}

struct Result {
    double wall = 0;
    double phase[5] = {};
    double dead[5] = {};
    double deadTotal = 0;
    double restarting = 0;
};

const char* const kPhaseNames[5] = {"connect", "loader", "wait for loader", "firmware", "reboot"};

// Length of the union of the intervals within [from, to].
double sCovered(std::vector<std::pair<double, double>> spans, double from, double to)
{
    std::sort(spans.begin(), spans.end());
    double covered = 0, reach = from;
    for (auto [a, b] : spans) {
        a = std::max(a, reach);
        b = std::min(b, to);
        if (b > a) {
            covered += b - a;
            reach = b;
        }
    }
    return covered;
}

Result sAnalyse(const std::vector<Event>& events, double start, double end)
{
    std::vector<std::pair<double, double>> busy, restarts;
    double previous = -1, restartBegun = -1;
    double init = -1, loadRestart = -1, loaderFirst = -1, rebootRestart = -1;
    bool loaderBack = false;
    for (const Event& e : events) {
        const bool traffic = sStarts(e.text, "rx ") || sStarts(e.text, "tx ") || sStarts(e.text, "discovery-reply")
            || sStarts(e.text, "hb-");
        if (traffic) {
            if (previous >= 0 && (e.t - previous) * 1000.0 < kMovingGapMs)
                busy.push_back({previous, e.t});
            previous = e.t;
            if (init < 0 && sIsUpgrade(e.text, 0))
                init = e.t;
            if (loaderBack && loaderFirst < 0 && sStarts(e.text, "rx "))
                loaderFirst = e.t;
        } else if (sStarts(e.text, "restart ")) {
            restartBegun = e.t;
            if (sStarts(e.text, "restart load") && loadRestart < 0)
                loadRestart = e.t;
            if (sStarts(e.text, "restart reboot"))
                rebootRestart = e.t;
        } else if (sStarts(e.text, "restarted ") && restartBegun >= 0) {
            restarts.push_back({restartBegun, e.t});
            restartBegun = -1;
            if (sStarts(e.text, "restarted load"))
                loaderBack = true;
            previous = -1; // a new connection: the gap before it is not traffic
        }
    }
    if (restartBegun >= 0)
        restarts.push_back({restartBegun, end}); // still restarting when Updater ended
    if (init < 0 || loadRestart < 0 || loaderFirst < 0 || rebootRestart < 0)
        throw std::runtime_error("the module's log does not show the whole update");

    Result r;
    r.wall = end - start;
    const double marks[6] = {start, init, loadRestart, loaderFirst, rebootRestart, end};
    std::vector<std::pair<double, double>> live = busy;
    live.insert(live.end(), restarts.begin(), restarts.end());
    for (int i = 0; i < 5; ++i) {
        r.phase[i] = marks[i + 1] - marks[i];
        r.dead[i] = r.phase[i] - sCovered(live, marks[i], marks[i + 1]);
        r.deadTotal += r.dead[i];
    }
    r.restarting = sCovered(restarts, start, end);
    return r;
}

struct Setup {
    std::string dir, bird;
    Bytes firmware;
};

Setup sPackage(size_t kib)
{
    char pattern[] = "/tmp/update_e2e.XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot make a scratch directory");
    Setup s;
    s.dir = pattern;
    s.bird = s.dir + "/firmware.bird";
    s.firmware = birdpack::BirdWriter::SyntheticImage(kib * 1024, 1001);
    birdpack::BirdWriter writer;
    writer.AddLoader(0x10000000, birdpack::BirdWriter::SyntheticImage(2048, 7));
    writer.AddFirmware(kFirmwareAddress, s.firmware);
    writer.AddIdentity(1001, "2.16.1", kSerial, "Zorbel");
    if (!writer.Write(s.bird))
        throw std::runtime_error("cannot write the BIRD file");
    return s;
}

// With UPDATE_E2E_KEEP set, the module's log of a run is kept in the scratch
// directory, between lines marking the Updater's start and end.
void sKeepLog(const std::string& path, const std::vector<std::string>& lines, double start, double end)
{
    if (!std::getenv("UPDATE_E2E_KEEP"))
        return;
    std::ofstream kept(path);
    kept << std::fixed << start << " start\n";
    for (const std::string& line : lines)
        kept << line << "\n";
    kept << end << " end\n";
}

bool sFlashMatches(const std::string& flash, const Bytes& firmware)
{
    return flash.size() >= kFirmwareAddress + firmware.size()
        && std::equal(firmware.begin(), firmware.end(), flash.begin() + kFirmwareAddress,
                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

std::vector<std::string> sUpdaterArgs(const Setup& s, bool uei)
{
    return {UPDATER_PATH, "-i", s.dir, "-u", "http://127.0.0.1:9/", "-U", "-d", kSerialText, "-f", s.bird,
            "-m", uei ? "1" : "0"};
}

void sPrint(const char* transport, bool uei, const Result& r)
{
    std::printf("%-6s %-6s wall %6.3f s  dead %5.3f s = %4.1f %%  (module restarting %.3f s)\n", transport,
                uei ? "UEI" : "plain", r.wall, r.deadTotal, 100.0 * r.deadTotal / r.wall, r.restarting);
    for (int i = 0; i < 5; ++i)
        std::printf("         %-16s %6.3f s  dead %6.3f s\n", kPhaseNames[i], r.phase[i], r.dead[i]);
}

// Runs one update; throws when it fails or the flash does not match.
Result sOverTcp(const Setup& s, bool uei)
{
    ModuleProcess module(s.dir, uei);
    const std::string out = s.dir + "/updater.out";
    const double start = bench::now();
    // The Updater looks for the module on the real USB first: no preload.
    const int status = bench::run(sUpdaterArgs(s, uei), out, {"LD_PRELOAD", "UMOCKDEV_DIR"});
    const double end = bench::now();
    module.stop();
    if (status != 0)
        throw std::runtime_error("update over TCP/IP failed:\n" + bench::readFile(out));
    if (!sFlashMatches(module.flash(), s.firmware))
        throw std::runtime_error("flash after the update over TCP/IP differs from the firmware (" + s.dir + ")");
    const std::vector<std::string> lines = sLines(module.logText());
    sKeepLog(s.dir + (uei ? "/tcp-uei.log" : "/tcp-plain.log"), lines, start, end);
    return sAnalyse(sParse(lines), start, end);
}

Result sOverUsb(modsim::usb::UsbTestbed& bus, const Setup& s, bool uei)
{
    const std::string flash = s.dir + "/usb-flash.bin";
    std::remove(flash.c_str());
    modsim::usb::UsbModuleConfig config;
    config.usb.vendorId = CORVANTIS_USB_VENDOR_ID;
    config.usb.productId = 0x0013;
    config.usb.serialText = kSerialText;
    config.module.serial = kSerial;
    config.module.model = 19;
    config.module.build = 1000;
    config.module.upgrade.newBuild = 1001;
    config.module.upgrade.restartMs = kRestartMs;
    config.module.upgrade.ueiData = uei;
    config.module.upgrade.flashDump = flash;
    modsim::usb::UsbModule& module = bus.plug(config);
    module.log().setTimes(true);
    const std::string out = s.dir + "/updater.out";
    const double start = bench::now();
    const int status = bench::run(sUpdaterArgs(s, uei), out);
    const double end = bench::now();
    // The module comes back from its reboot before its log is complete.
    module.log().waitFor("restarted reboot", std::chrono::seconds(5));
    const std::vector<std::string> lines = module.log().lines();
    bus.unplug(module);
    sKeepLog(s.dir + (uei ? "/usb-uei.log" : "/usb-plain.log"), lines, start, end);
    if (status != 0)
        throw std::runtime_error("update over USB failed:\n" + bench::readFile(out));
    if (!sFlashMatches(bench::readFile(flash), s.firmware))
        throw std::runtime_error("flash after the update over USB differs from the firmware");
    return sAnalyse(sParse(lines), start, end);
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("UPDATER_NETNS")) {
        std::vector<char*> words = {const_cast<char*>(NETNS_RUN_PATH), const_cast<char*>("/proc/self/exe")};
        // netns-run execs the command by path: name this program itself.
        static char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            words[1] = self;
        }
        for (int i = 1; i < argc; ++i)
            words.push_back(argv[i]);
        words.push_back(nullptr);
        execv(NETNS_RUN_PATH, words.data());
        std::perror("update_e2e: cannot start tools/netns-run");
        return 1;
    }
    if (!modsim::usb::UsbTestbed::preloaded()) {
        bench::runAgainUnderUmockdev(argv, "update_e2e");
        return 1;
    }
    const size_t kib = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 512;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

    double worst[2] = {0, 0};
    try {
        const Setup s = sPackage(kib);
        std::printf("Updater -U, %zu KiB firmware, module restart %u ms; dead: no packet for %.0f ms or more "
                    "and the module not restarting\n",
                    kib, kRestartMs, kMovingGapMs);
        // TCP/IP first: the USB bus, once made, takes over every device node.
        for (const bool uei : {false, true})
            for (int run = 0; run < runs; ++run) {
                const Result r = sOverTcp(s, uei);
                sPrint("TCP/IP", uei, r);
                worst[0] = std::max(worst[0], r.deadTotal / r.wall);
            }
        modsim::usb::UsbTestbed bus;
        for (const bool uei : {false, true})
            for (int run = 0; run < runs; ++run) {
                const Result r = sOverUsb(bus, s, uei);
                sPrint("USB", uei, r);
                worst[1] = std::max(worst[1], r.deadTotal / r.wall);
            }
        if (!std::getenv("UPDATE_E2E_KEEP"))
            std::filesystem::remove_all(s.dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update_e2e: %s\n", e.what());
        return 1;
    }
    for (int t = 0; t < 2; ++t) {
        std::printf("%s: worst dead share %.1f %% (goal at most %.0f %%): %s\n", t == 0 ? "TCP/IP" : "USB",
                    100.0 * worst[t], 100.0 * kDeadGoal, worst[t] <= kDeadGoal ? "met" : "missed");
    }
    return 0;
}
