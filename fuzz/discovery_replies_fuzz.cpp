// Fuzz harness: arbitrary TCP/IP discovery replies, as any host on the
// network may send them, through the path a reply takes in the program: the
// reply parser that turns the datagram into a linkSpec, a copy of that spec,
// the address text, and the row the device table prints for it. The input's
// first four bytes are the sender's address, the rest is the datagram. Checks
// every field against the datagram layout and that nothing reads past it.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Printers.h"
#include "common/discovery/aDiscovery.h"
#include "common/link/aDefs.h"
#include "common/link/aLinkSpec.h"

namespace {

// Keeps the device table's lines.
class Lines : public UpdaterDisplayInterface {
  public:
    std::vector<std::string> lines;
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { lines.emplace_back(text); }
    void error_message(const char* text) override { lines.emplace_back(text); }
};

uint8_t byteAt(const uint8_t* datagram, size_t length, size_t i) { return i < length ? datagram[i] : 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint32_t source = 0;
    std::memcpy(&source, data, size < 4 ? size : 4);
    const size_t length = size < 4 ? 0 : size - 4;
    // An exact-size copy, so that any read past the datagram is caught.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[length ? length : 1]);
    if (length)
        std::memcpy(datagram.get(), data + 4, length);

    linkSpec* spec = aLinkSpec_Create(TCPIP);
    if (!spec)
        abort();
    aDiscovery_ParseReply(length ? datagram.get() : nullptr, length, source, spec);

    // The layout: module address at 1, port at 2 (little-endian), serial
    // number at 4 (little-endian), model at 12; nothing beyond 16 bytes.
    const uint8_t* d = datagram.get();
    const size_t n = length < aDISCOVERY_DATAGRAM_SIZE ? length : aDISCOVERY_DATAGRAM_SIZE;
    const uint32_t serial = uint32_t(byteAt(d, n, 4)) | uint32_t(byteAt(d, n, 5)) << 8
                            | uint32_t(byteAt(d, n, 6)) << 16 | uint32_t(byteAt(d, n, 7)) << 24;
    if (spec->type != TCPIP || spec->t.ip.ipAddress != source || spec->module != byteAt(d, n, 1)
        || spec->router != spec->module || spec->serialNumber != serial || spec->routerSerialNumber != serial
        || spec->t.ip.ipPort != (uint32_t(byteAt(d, n, 2)) | uint32_t(byteAt(d, n, 3)) << 8)
        || spec->model != (n <= 12 ? 0xFFu : byteAt(d, n, 12)))
        abort();

    linkSpec* copy = aLinkSpec_Copy(spec);
    if (!copy || std::memcmp(copy, spec, sizeof(linkSpec)) != 0)
        abort();
    aLinkSpec_Destroy(&copy);

    // The address as the program writes it reads back as the sender's.
    char text[16];
    if (aDiscovery_ConvertIPv4Interface(source, text, sizeof text) == 0)
        abort();
    in_addr back{};
    if (inet_pton(AF_INET, text, &back) != 1 || back.s_addr != source)
        abort();

    // One table row per module, starting with its serial number.
    if (!aDefs_GetModelName(spec->model))
        abort();
    DeviceInfo info;
    info.spec = *spec;
    Lines display;
    _display_device_list(display, {info}, TCPIP);
    char serialText[16];
    std::snprintf(serialText, sizeof serialText, "    %08X  ", serial);
    if (display.lines.size() != 3 || display.lines[2].rfind(serialText, 0) != 0)
        abort();

    aLinkSpec_Destroy(&spec);
    return 0;
}
