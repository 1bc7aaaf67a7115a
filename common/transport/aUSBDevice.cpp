// The USB device record and its two back ends (see aUSBDevice.h).
#include "common/transport/aUSBDevice.h"

#include <libusb-1.0/libusb.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/platform/aUSBTrace.h"
#include "common/transport/aUSBContext.h"
#include "common/transport/aUSBModuleId.h"

namespace {

// Time-out for each bulk OUT transfer in the libusb back end.
constexpr unsigned kWriteTimeoutMs = 50;
// Bounds each libusb bulk IN transfer and each poll on the kernel node, so a single get waits at
// most about a second.
constexpr unsigned kReadTimeoutMs = 1000;
// Number of failed bulk transfers allowed within one libusb write call before it gives up.
constexpr int kWriteFailureLimit = 10;
// Upper bound on write() calls for one kernel write, retries included.
constexpr int kKernelWriteCalls = 1000;

// Passes a read or write result through the error tolerance: a short run of
// I/O errors is absorbed, the fifth in a row fails the record for good.
aErr sTolerate(cvusb_device* device, aErr err, bool write)
{
    // Any other result, whether success or a different error, ends the run of I/O errors.
    if (err != aErrIO) {
        device->errorRun = 0;
        return err;
    }
    // Increments the run atomically and saturates it at 255 so it never wraps below the limit; run
    // keeps the value from before the increment.
    uint8_t run = device->errorRun.load();
    while (run < 255 && !device->errorRun.compare_exchange_weak(run, static_cast<uint8_t>(run + 1))) {
    }
    // Example: with run 3 before the increment the run is now 4, and the record is marked
    // CVUSB_FAILED once run + 1 reaches CVUSB_ERROR_LIMIT; below that, a write reports success and
    // a read reports aErrNotReady.
    if (run + 1 >= CVUSB_ERROR_LIMIT) {
        device->state = CVUSB_FAILED;
        return aErrIO;
    }
    // A read that failed has no byte to deliver.
    return write ? aErrNone : aErrNotReady;
}

// The answer of a libusb record that is not ready, or aErrNone when it is.
aErr sStateGate(const cvusb_device* device, const char* what)
{
    // The state is read once, so the switch and the trace see the same value.
    const int32_t state = device->state;
    switch (state) {
    case CVUSB_READY:
        return aErrNone;
    // A closed record reads as a lost connection and one still being opened as not ready yet; any
    // other state is an I/O error, which the callers pass to sTolerate.
    case CVUSB_CLOSED:
        return aErrConnection;
    case CVUSB_CREATED:
    case CVUSB_OPENING:
        return aErrNotReady;
    default:
        aUSB_Trace(aDEBUG_USB_TRANSFERS, "libusb %s error dev state: %d\n", what, state);
        return aErrIO;
    }
}

bool sLinkInterface(const libusb_interface_descriptor& setting)
{
    // Matches an alternate setting on its class, subclass and protocol together, not on its
    // interface number.
    return setting.bInterfaceClass == CORVANTIS_USB_INTERFACE_CLASS &&
           setting.bInterfaceSubClass == CORVANTIS_USB_INTERFACE_SUBCLASS &&
           setting.bInterfaceProtocol == CORVANTIS_USB_INTERFACE_PROTOCOL;
}

} // namespace

cvusb_device* cvusb_create_usb(int32_t backEnd)
{
    // Only the two known back ends are accepted, and libusb also needs the shared context, which
    // is created here on first use.
    if (backEnd != CVUSB_LIBUSB && backEnd != CVUSB_KERNEL)
        return nullptr;
    if (backEnd == CVUSB_LIBUSB && !Corvantis_libusb_context())
        return nullptr;
    cvusb_device* device = new (std::nothrow) cvusb_device{};
    if (!device)
        return nullptr;
    device->backEnd = backEnd;
    device->fd = -1;
    device->state = CVUSB_CREATED;
    // The receive buffer starts empty: available is zero and the read position is at its start.
    device->readPosition = device->receive;
    return device;
}

aErr cvusb_destroy(cvusb_device** device)
{
    if (!device || !*device)
        return aErrParam;
    cvusb_device* d = *device;
    // Releases whatever the back end still holds, so destroying a record that was never closed
    // does not leave a handle or descriptor open.
    if (d->backEnd == CVUSB_LIBUSB && d->handle) {
        libusb_release_interface(d->handle, d->interfaceNumber);
        libusb_close(d->handle);
    } else if (d->backEnd == CVUSB_KERNEL && d->fd >= 0) {
        close(d->fd);
    }
    delete d;
    *device = nullptr;
    return aErrNone;
}

bool cvusb_is_kernel_driver_installed(uint32_t serialNumber)
{
    char path[64];
    // Uses the same eight-hex-digit form that aStream_CreateUSB builds, so this path matches the
    // one the kernel back end opens; only the node's existence is checked, not whether it can be
    // opened.
    std::snprintf(path, sizeof path, "/dev/corvantis.%08X", serialNumber);
    struct stat st;
    return stat(path, &st) == 0;
}

aErr cvusb_open_corvantis_device(cvusb_device* device, const char* serial)
{
    if (!device || !serial)
        return aErrParam;
    // Dispatches on backEnd, which is fixed when the record is created; write, get and close below
    // dispatch the same way.
    return device->backEnd == CVUSB_LIBUSB ? cvusb_open_corvantis_USBlib_device(device, serial)
                                           : cvusb_open_corvantis_kernel_device(device, serial);
}

aErr cvusb_write_to_device(cvusb_device* device, const uint8_t* data, size_t length)
{
    if (!device || (!data && length))
        return aErrParam;
    return device->backEnd == CVUSB_LIBUSB ? cvusb_write_to_USBlib_device(device, data, length)
                                           : cvusb_write_to_kernel_device(device, data, length);
}

aErr cvusb_get_from_device(cvusb_device* device, uint8_t* byte)
{
    if (!device || !byte)
        return aErrParam;
    return device->backEnd == CVUSB_LIBUSB ? cvusb_get_from_USBlib_device(device, byte)
                                           : cvusb_get_from_kernel_device(device, byte);
}

aErr cvusb_close_corvantis_device(cvusb_device* device)
{
    if (!device)
        return aErrParam;
    return device->backEnd == CVUSB_LIBUSB ? cvusb_close_corvantis_USBlib_device(device)
                                           : cvusb_close_corvantis_kernel_device(device);
}

bool find_usb_endpoints(cvusb_device* device)
{
    if (!device || !device->handle)
        return false;
    libusb_device* usb = libusb_get_device(device->handle);
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(usb, &descriptor) != LIBUSB_SUCCESS)
        return false;
    libusb_config_descriptor* config = nullptr;
    // Only configuration index 0 is searched.
    if (libusb_get_config_descriptor(usb, 0, &config) != LIBUSB_SUCCESS || !config)
        return false;
    bool haveIn = false;
    bool haveOut = false;
    // Every alternate setting of every interface is scanned; when several match, the interface
    // number and endpoints of the last one are kept.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = iface.altsetting[a];
            if (!sLinkInterface(setting))
                continue;
            device->interfaceNumber = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = setting.endpoint[e];
                // Bit 1 of bmAttributes is set for transfer types 2 and 3 and clear for control
                // and isochronous endpoints.
                if (!(ep.bmAttributes & 0x02)) // bulk or interrupt
                    continue;
                // Bit 7 of the endpoint address marks an IN endpoint, which carries data from the
                // device to the host.
                if (ep.bEndpointAddress & 0x80) {
                    device->inEndpoint = ep.bEndpointAddress;
                    device->inPacketSize = ep.wMaxPacketSize;
                    haveIn = true;
                } else {
                    device->outEndpoint = ep.bEndpointAddress;
                    device->outPacketSize = ep.wMaxPacketSize;
                    haveOut = true;
                }
            }
        }
    }
    // The descriptor is freed here; the fields already copied into the record stay valid.
    libusb_free_config_descriptor(config);
    if (haveIn)
        aUSB_Trace(aDEBUG_USB_TRANSFERS, "In Endpoint Max packet: %d\n", device->inPacketSize);
    if (haveOut)
        aUSB_Trace(aDEBUG_USB_TRANSFERS, "Out Endpoint Max packet: %d\n", device->outPacketSize);
    // A zero packet size would never move a byte.
    return haveIn && haveOut && device->outPacketSize > 0;
}

// libusb back end ------------------------------------------------------------

aErr cvusb_open_corvantis_USBlib_device(cvusb_device* device, const char* serial)
{
    if (!device || !serial)
        return aErrParam;
    if (device->backEnd != CVUSB_LIBUSB)
        return aErrMode;
    libusb_context* context = Corvantis_libusb_context();
    if (!context)
        return aErrInitialization;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        return aErrNotFound;

    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; ++i) {
        // is_corvantis_device filters the list, and each remaining candidate is opened only so its
        // serial string can be read.
        if (!is_corvantis_device(list[i]))
            continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS)
            continue;
        libusb_device_descriptor descriptor{};
        unsigned char text[256];
        // The buffer is zeroed and its last byte is never written, so text is always terminated; a
        // device without a serial string compares as empty and does not match.
        std::memset(text, 0, sizeof text);
        if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
            descriptor.iSerialNumber != 0)
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text - 1);
        if (std::strcmp(reinterpret_cast<const char*>(text), serial) != 0) {
            libusb_close(handle);
            continue;
        }

        // The first device with the requested serial ends the search in every case, so a busy or
        // misconfigured match is reported instead of trying another device.
        std::snprintf(device->serial, sizeof device->serial, "%s", serial);
        device->handle = handle;
        // During OPENING, any read or write answers aErrNotReady until the claim succeeds.
        device->state = CVUSB_OPENING;
        if (!find_usb_endpoints(device)) {
            result = aErrConfiguration;
        } else {
            const int rc = libusb_claim_interface(handle, device->interfaceNumber);
            if (rc == LIBUSB_SUCCESS) {
                device->state = CVUSB_READY;
                device->errorRun = 0;
                result = aErrNone;
            } else if (rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_NO_DEVICE) {
                result = aErrBusy;
            } else if (rc == LIBUSB_ERROR_ACCESS) {
                result = aErrPermission;
            } else {
                result = aErrUnknown;
            }
        }
        // On any failure the handle is closed and the record is left CLOSED, so later calls answer
        // aErrConnection instead of using a half-opened handle.
        if (result != aErrNone) {
            libusb_close(handle);
            device->handle = nullptr;
            device->state = CVUSB_CLOSED;
        }
        break;
    }
    // Releases the list and unreferences its devices; the kept handle holds its own reference
    // under libusb's rules.
    libusb_free_device_list(list, 1);
    return result;
}

aErr cvusb_write_to_USBlib_device(cvusb_device* device, const uint8_t* data, size_t length)
{
    if (!device || (!data && length))
        return aErrParam;
    if (device->backEnd != CVUSB_LIBUSB)
        return aErrMode;
    aErr result = sStateGate(device, "WRITE");
    // A gate refusal other than an I/O error is returned unchanged; an I/O error still counts
    // toward the error run.
    if (result != aErrNone)
        return result == aErrIO ? sTolerate(device, result, true) : result;

    size_t sent = 0;
    int failures = 0;
    // Each transfer sends at most one packet of the maximum size. Example: 1000 bytes with a
    // 64-byte packet take 16 transfers, 15 of 64 bytes and one of 40.
    while (sent < length && failures < kWriteFailureLimit) {
        size_t chunk = length - sent;
        if (chunk > device->outPacketSize)
            chunk = device->outPacketSize;
        // A chunk of exactly 512 bytes is cut to 511; with a 512-byte packet size, 1000 bytes go
        // as 511 and then 489.
        if (chunk == 512)
            chunk = 511;
        int transferred = 0;
        const int rc = libusb_bulk_transfer(device->handle, device->outEndpoint,
                                            const_cast<uint8_t*>(data + sent), static_cast<int>(chunk),
                                            &transferred, kWriteTimeoutMs);
        aUSB_Trace(aDEBUG_USB_TRANSFERS, "libusb lenSent: %d - nSize: %d\n", transferred,
                   static_cast<int>(chunk));
        if (rc == LIBUSB_SUCCESS) {
            // transferred may be less than chunk; the next pass sends the rest from the new
            // offset.
            sent += static_cast<size_t>(transferred);
            continue;
        }
        aUSB_Trace(aDEBUG_USB_TRANSFERS, "libusb error: %d\n", rc);
        // failures counts every failed transfer in this call, not only consecutive ones, and ends
        // the loop at kWriteFailureLimit.
        ++failures;
        // A time-out may still have moved some bytes.
        if (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)
            sent += static_cast<size_t>(transferred);
        if (rc == LIBUSB_ERROR_PIPE) {
            // A stalled endpoint is cleared, and the unsent part is retried on the next pass.
            const int halt = libusb_clear_halt(device->handle, device->outEndpoint);
            if (halt != LIBUSB_SUCCESS) {
                aUSB_Trace(aDEBUG_USB_TRANSFERS, "libusb WRITE error clearing halt: %d\n", halt);
                // This aErrIO stands only if every byte is eventually sent; a short write replaces
                // it with aErrWrite below.
                result = aErrIO;
            }
        }
    }
    // aErrWrite is not aErrIO, so in sTolerate it resets the error run instead of extending it.
    if (sent < length)
        result = aErrWrite;
    return sTolerate(device, result, true);
}

aErr cvusb_get_from_USBlib_device(cvusb_device* device, uint8_t* byte)
{
    if (!device || !byte)
        return aErrParam;
    if (device->backEnd != CVUSB_LIBUSB)
        return aErrMode;
    // Bytes left over from the last transfer are served without touching the device or checking
    // its state.
    if (device->available > 0) {
        *byte = *device->readPosition++;
        --device->available;
        return aErrNone;
    }
    aErr result = sStateGate(device, "READ");
    if (result != aErrNone)
        return result == aErrIO ? sTolerate(device, result, false) : result;

    int transferred = 0;
    // One transfer fetches up to CVUSB_RECEIVE_SIZE bytes; a time-out that still delivered bytes
    // counts as data.
    const int rc = libusb_bulk_transfer(device->handle, device->inEndpoint, device->receive,
                                        static_cast<int>(CVUSB_RECEIVE_SIZE), &transferred,
                                        kReadTimeoutMs);
    if ((rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_TIMEOUT) && transferred > 0) {
        // Example: 10 bytes arrive, so the first is returned now, available becomes 9, and the
        // next nine gets are served from the buffer.
        device->readPosition = device->receive;
        device->available = transferred;
        *byte = *device->readPosition++;
        --device->available;
        result = aErrNone;
    } else if (rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_TIMEOUT) {
        // Nothing arrived within kReadTimeoutMs.
        result = aErrNotReady;
    } else if (rc == LIBUSB_ERROR_PIPE) {
        // A stalled IN endpoint is cleared and reported as no data, so the reader simply tries
        // again.
        libusb_clear_halt(device->handle, device->inEndpoint);
        result = aErrNotReady;
    } else {
        aUSB_Trace(aDEBUG_USB_TRANSFERS, "libusb READ error bulk transfer: %d\n", rc);
        result = aErrIO;
    }
    // An aErrIO here is turned into aErrNotReady until the error run reaches the limit.
    return sTolerate(device, result, false);
}

aErr cvusb_close_corvantis_USBlib_device(cvusb_device* device)
{
    if (!device)
        return aErrParam;
    // A second close answers aErrMode, because the handle is already null.
    if (device->backEnd != CVUSB_LIBUSB || !device->handle)
        return aErrMode;
    libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
    device->handle = nullptr;
    // CLOSED makes later reads and writes answer aErrConnection, and the cleared handle keeps
    // cvusb_destroy from closing it a second time.
    device->state = CVUSB_CLOSED;
    device->interfaceNumber = 0;
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    return aErrNone;
}

// Kernel node back end -------------------------------------------------------

aErr cvusb_open_corvantis_kernel_device(cvusb_device* device, const char* serial)
{
    if (!device || !serial)
        return aErrParam;
    if (device->backEnd != CVUSB_KERNEL)
        return aErrMode;
    std::snprintf(device->serial, sizeof device->serial, "%s", serial);
    char path[300];
    // The node is named from the serial string as given; from aStream_CreateUSB that is eight hex
    // digits.
    std::snprintf(path, sizeof path, "/dev/corvantis.%s", device->serial);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // EBUSY maps to aErrBusy; every other open error, including a missing node, maps to aErrIO.
    if (fd < 0)
        return errno == EBUSY ? aErrBusy : aErrIO;
    device->fd = fd;
    device->state = CVUSB_READY;
    return aErrNone;
}

aErr cvusb_write_to_kernel_device(cvusb_device* device, const uint8_t* data, size_t length)
{
    if (!device || (!data && length))
        return aErrParam;
    if (device->backEnd != CVUSB_KERNEL || device->fd < 0)
        return aErrMode;
    size_t sent = 0;
    // EINTR and EAGAIN retries add no bytes but still use up one of the kKernelWriteCalls calls,
    // and so does a write() that returns 0.
    for (int call = 0; call < kKernelWriteCalls && sent < length; ++call) {
        const ssize_t n = write(device->fd, data + sent, length - sent);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return aErrIO;
        }
        sent += static_cast<size_t>(n);
    }
    // Running out of calls with bytes still unsent is reported as aErrIO.
    return sent < length ? aErrIO : aErrNone;
}

aErr cvusb_get_from_kernel_device(cvusb_device* device, uint8_t* byte)
{
    if (!device || !byte)
        return aErrParam;
    if (device->backEnd != CVUSB_KERNEL || device->fd < 0)
        return aErrMode;
    // Bounded like a libusb read, so a silent module never blocks the reader.
    pollfd p{device->fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(kReadTimeoutMs));
    // A time-out or an interrupted poll reads as no data yet.
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return aErrNotReady;
    if (ready < 0)
        return aErrIO;
    const ssize_t n = read(device->fd, byte, 1);
    if (n == 1)
        return aErrNone;
    // End of file on the node is treated as a quiet line, not as a lost connection.
    if (n == 0)
        return aErrNotReady;
    // EFAULT, EAGAIN and EINTR are passed on as aErrNotReady, and any other read error as aErrIO.
    return (errno == EFAULT || errno == EAGAIN || errno == EINTR) ? aErrNotReady : aErrIO;
}

aErr cvusb_close_corvantis_kernel_device(cvusb_device* device)
{
    if (!device)
        return aErrParam;
    if (device->backEnd != CVUSB_KERNEL)
        return aErrMode;
    // Closing a record that has no descriptor succeeds without doing anything.
    if (device->fd < 0)
        return aErrNone;
    // When close fails, the descriptor and the state are left as they were.
    if (close(device->fd) != 0)
        return aErrCancel;
    device->fd = -1;
    device->state = CVUSB_CLOSED;
    return aErrNone;
}
