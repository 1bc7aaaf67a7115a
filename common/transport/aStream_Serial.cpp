// Plain serial stream: bytes pass through a serial port unchanged. The port
// is raw, reads return whatever is there after a short wait, and every write
// waits until the port has sent it. Used by the boot-ROM clients and, below
// the COBS layer, by serial links.
#include "common/transport/aStream_Serial.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Marks a live aSerialPort; sState refuses any reference whose check differs, and
// aSerialPort_Delete clears it.
constexpr uint16_t kSerialCheck = 0xBEEF;
// How long a get waits for a byte before answering aErrNotReady; see the
// socket stream.
constexpr int kReadWaitMs = 50;

// Indexed by baudCode: 0 gives B2400 and 7 gives B230400, while any code outside 0..7 falls back
// to B0.
const speed_t kBaudTable[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};

} // namespace

struct aSerialPort {
    int32_t baudCode = 0;
    char portPath[PATH_MAX] = {};
    int fd = -1;
    // The attributes the port had before it was configured; aSerialPort_Delete restores them, as
    // does a setup failure once they have been read.
    termios saved{};
    // The raw settings that aSerialPort_Open applied.
    termios line{};
    uint16_t check = kSerialCheck;
};

namespace {

aSerialPort* sState(void* reference)
{
    aSerialPort* port = static_cast<aSerialPort*>(reference);
    return (port && port->check == kSerialCheck) ? port : nullptr;
}

} // namespace

aErr aSerialPort_Open(const char* portPath, int32_t baudCode, int parity, int dataBits, int stopBits,
                      aSerialPort** out)
{
    // parity, dataBits and stopBits are each a 0/1 choice: parity 1 turns on parity checking,
    // dataBits 1 selects 7 data bits instead of 8, and stopBits 1 selects two stop bits.
    if (!portPath || !out || parity < 0 || parity > 1 || dataBits < 0 || dataBits > 1 || stopBits < 0
        || stopBits > 1)
        return aErrParam;
    // portPath is later copied with strcpy into a PATH_MAX buffer, so a path of PATH_MAX
    // characters or more is refused before the copy.
    if (std::strlen(portPath) >= PATH_MAX)
        return aErrParam;
    aSerialPort* port = new (std::nothrow) aSerialPort;
    if (!port)
        return aErrMemory;
    port->baudCode = baudCode;
    std::strcpy(port->portPath, portPath);

    // Opened non-blocking so the open itself does not wait; the flag is cleared below, and reads
    // are then bounded by poll instead.
    port->fd = ::open(portPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // On failure errno is left as the system gave it, for callers that name
    // the reason.
    if (port->fd < 0) {
        const int error = errno;
        delete port;
        errno = error;
        return error == ENOENT ? aErrNotFound : (error == EACCES || error == EPERM) ? aErrPermission : aErrIO;
    }
    // restore is true only once saved has been filled and the new settings may already be applied;
    // errno is kept across the cleanup calls so the caller still sees the original cause.
    const auto fail = [port](bool restore) {
        const int error = errno;
        if (restore)
            tcsetattr(port->fd, TCSANOW, &port->saved);
        ::close(port->fd);
        delete port;
        errno = error;
        return aErrIO;
    };
    const int flags = fcntl(port->fd, F_GETFL);
    if (flags < 0 || fcntl(port->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(false);
    if (tcgetattr(port->fd, &port->saved) != 0)
        return fail(false);

    termios& t = port->line;
    t = port->saved;
    // Raw mode: no input or output processing and no echo or line editing; breaks are ignored and,
    // with parity on, bytes with parity errors are dropped.
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits ? CS7 : CS8) | (stopBits ? CSTOPB : 0);
    const speed_t speed = (baudCode >= 0 && baudCode < 8) ? kBaudTable[baudCode] : B0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // VMIN 0 and VTIME 0 make read return at once with whatever is buffered, possibly nothing; the
    // waiting is done by poll in aSerialPort_Get.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(port->fd, TCSANOW, &t) != 0)
        return fail(true);
    // Discards any bytes that were received or queued before the port was configured.
    if (tcflush(port->fd, TCIOFLUSH) != 0)
        return fail(true);
    *out = port;
    return aErrNone;
}

aErr aSerialPort_Get(uint8_t* byte, void* reference)
{
    aSerialPort* port = sState(reference);
    if (!port || !byte)
        return aErrParam;
    pollfd p{port->fd, POLLIN, 0};
    const int ready = poll(&p, 1, kReadWaitMs);
    // A time-out and an interrupted poll both count as no data yet.
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return aErrNotReady;
    const ssize_t n = ::read(port->fd, byte, 1);
    if (n == 1)
        return aErrNone;
    if (n == 0 || errno == EAGAIN || errno == EINTR) {
        if (p.revents & POLLHUP) // the other end is gone: do not spin
            poll(nullptr, 0, kReadWaitMs);
        return aErrNotReady;
    }
    return aErrIO;
}

aErr aSerialPort_Write(const uint8_t* data, size_t length, void* reference)
{
    aSerialPort* port = sState(reference);
    if (!port || (!data && length))
        return aErrParam;
    if (length == 0)
        return aErrNone;
    const ssize_t n = ::write(port->fd, data, length);
    if (n < 0 || static_cast<size_t>(n) != length)
        return aErrIO;
    // Blocks until the bytes have left the port, so a successful return means they were
    // transmitted and not just queued.
    tcdrain(port->fd);
    return aErrNone;
}

aErr aSerialPort_Put(const uint8_t* byte, void* reference)
{
    return aSerialPort_Write(byte, 1, reference);
}

aErr aSerialPort_Delete(void* reference)
{
    aSerialPort* port = sState(reference);
    if (!port)
        return aErrParam;
    tcsetattr(port->fd, TCSANOW, &port->saved);
    ::close(port->fd);
    port->check = 0;
    delete port;
    return aErrNone;
}

aErr aStream_CreateSerial(const char* portPath, int32_t baudCode, int parity, int dataBits, int stopBits,
                          aStream** out)
{
    if (!portPath || !out)
        return aErrParam;
    aSerialPort* port = nullptr;
    const aErr err = aSerialPort_Open(portPath, baudCode, parity, dataBits, stopBits, &port);
    if (err != aErrNone)
        return err;
    aStream* stream =
        aStream_Create(aSerialPort_Get, aSerialPort_Put, aSerialPort_Write, aSerialPort_Delete, port);
    if (!stream) {
        // The stream did not take the port, so Delete restores its settings, closes it and frees
        // it.
        aSerialPort_Delete(port);
        return aErrResource;
    }
    *out = stream;
    return aErrNone;
}
