// PtyRom: the simulated boot ROM on a pseudo-terminal (see PtyRom.h).
#include "sim/imx/PtyRom.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/line/PtyLine.h"

namespace imxsim {

namespace {

// An answer the host does not read within this long is dropped.
constexpr int STALL_MS = 1000;
// A command left unfinished for this long is dropped as line noise.
constexpr int COMMAND_GAP_MS = 200;

} // namespace

// link_ is built on rom_, so rom_ must be declared before it, as it is in the class.
PtyRom::PtyRom(SdpConfig config) : rom_(config), link_(rom_) {}

// stop() also works when start() failed or never ran: it joins only a joinable thread and closes
// only open descriptors.
PtyRom::~PtyRom() { stop(); }

// On any failure, stop() closes whatever was already opened before the error is returned.
bool PtyRom::start(std::string& error)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error = std::string("cannot make a pseudo-terminal: ") + strerror(errno);
        stop();
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        error = std::string("ptsname: ") + strerror(errno);
        stop();
        return false;
    }
    slavePath_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave_ < 0) {
        error = std::string("cannot open ") + name + ": " + strerror(errno);
        stop();
        return false;
    }
    struct termios t;
    if (tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    // The flag is cleared so that a server started again after stop() keeps running.
    stopRequested_ = false;
    thread_ = std::thread(&PtyRom::serve, this);
    return true;
}

void PtyRom::stop()
{
    stopRequested_ = true;
    if (thread_.joinable())
        thread_.join();
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
    slave_ = master_ = -1;
}

void PtyRom::serve()
{
    simline::PtyLineHandlers handlers;
    // Incoming bytes go to the link under the lock shared with inspect and partialCommand, and the
    // answers are returned to the line server to write.
    handlers.received = [this](const std::vector<uint8_t>& in) {
        std::lock_guard<std::mutex> lock(mutex_);
        return link_.receive(in.data(), in.size());
    };
    // Quiet shorter than COMMAND_GAP_MS is ignored. After 150 ms a half command still waits; after
    // 250 ms it is dropped unless keepPartial is set.
    handlers.quiet = [this](std::chrono::steady_clock::duration quiet) {
        if (quiet < std::chrono::milliseconds(COMMAND_GAP_MS))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (link_.partialCommand() && !rom_.config().faults.keepPartial)
            link_.lineIdle();
    };
    // Serves until stopRequested_ is set, and drops answers left unread for STALL_MS.
    simline::servePtyLine(master_, -1, stopRequested_, baud_, handlers, STALL_MS);
}

} // namespace imxsim
