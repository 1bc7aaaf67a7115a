// USB module enumeration (see aDiscovery_USB.h).
#include "common/discovery/aDiscovery_USB.h"

#include <libusb-1.0/libusb.h>

#include <cstring>

#include "common/transport/aUSBContext.h"
#include "common/transport/aUSBModuleId.h"

namespace {

// A module's serial-number descriptor holds exactly eight hex digits.
bool sParseSerial(const char* text, int length, uint32_t* serial)
{
    // Any other length fails, including a negative error from the string read. For example,
    // "0012abCD" gives 0x0012ABCD, while a single non-hex character rejects the whole serial.
    if (length != 8)
        return false;
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        value = (value << 4) | digit;
    }
    *serial = value;
    return true;
}

} // namespace

uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc found, void* reference)
{
    if (!found)
        return 0;
    // The process-wide context is only borrowed here; it is neither created nor freed.
    libusb_context* context = Corvantis_libusb_context();
    if (!context)
        return 0;

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        return 0;

    uint8_t taken = 0;
    bool goOn = true;
    // goOn turns false once the callback declines more. Devices whose descriptor cannot be read,
    // that are not modules, or that cannot be opened are skipped without a report.
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS)
            continue;
        if (!aUSB_IsModuleId(descriptor.idVendor, descriptor.idProduct))
            continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS)
            continue;

        char text[32];
        std::memset(text, 0, sizeof text);
        int length = 0;
        // Index 0 means the device has no serial descriptor, so length stays 0 and the device is
        // skipped. At most 31 bytes are read, so the zeroed buffer keeps a terminator.
        if (descriptor.iSerialNumber != 0)
            length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                                        reinterpret_cast<unsigned char*>(text),
                                                        sizeof text - 1);
        uint32_t serial = 0;
        if (sParseSerial(text, length, &serial)) {
            linkSpec* spec = aLinkSpec_Create(USB);
            if (spec) {
                spec->serialNumber = serial;
                spec->t.usb.usbId = serial;
                // The model is the low byte of the USB product id.
                spec->model = descriptor.idProduct & 0xFFu;
                bool wasTaken = false;
                goOn = found(spec, &wasTaken, reference);
                if (wasTaken)
                    ++taken;
                aLinkSpec_Destroy(&spec);
            }
        }
        libusb_close(handle);
    }
    // The 1 unreferences every listed device as the list is freed.
    libusb_free_device_list(list, 1);
    return taken;
}
