// Version line, rights line, device table, build list, fingerprint and token.
#include "app/Printers.h"

#include <cstdio>

#include "app/EscapedText.h"
#include "common/link/aDefs.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;

// Link types other than USB and TCPIP print as "Unknown".
const char* sLinkTypeName(linkType type)
{
    switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
    }
}

} // namespace

void _display_app_version(UpdaterDisplayInterface& display)
{
    display.message(INFO, "%s (%s)", APP_NAME, APP_VERSION);
}

void _display_rights(UpdaterDisplayInterface& display)
{
    display.message(INFO, "(c) 2026 Veltrane. All rights reserved.");
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, linkType type)
{
    display.message(INFO, "Discovered Devices: (%s)", sLinkTypeName(type));
    if (devices.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    // Only USB gets the header without the IP address column; TCPIP and every other type get the
    // wider one.
    if (type == USB)
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    else
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                              "Device Name");

    for (const DeviceInfo& info : devices) {
        const linkSpec& spec = info.spec;
        const char* model = aDefs_GetModelName(spec.model);
        // TCPIP rows are tested first, so the error row appears only for other link types.
        if (spec.type == TCPIP) {
            // The address's four bytes are printed in their memory order as a dotted quad.
            const auto* ip = reinterpret_cast<const unsigned char*>(&spec.t.ip.ipAddress);
            char address[32];
            snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            // Device names come from the module and are escaped before printing.
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            spec.serialNumber, spec.module, spec.router, model, int(info.major), int(info.minor),
                            int(info.patch), info.build, address, EscapedText(info.deviceName).c_str());
        } else if (info.error != 0) {
            // The error code is printed in place of the module, router, model and version fields.
            display.message(INFO, "    %08X  [Error (%d): Is someone else connected to this device?]",
                            spec.serialNumber, int(info.error));
        } else {
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serialNumber, spec.module, spec.router, model, int(info.major), int(info.minor),
                            int(info.patch), info.build, EscapedText(info.deviceName).c_str());
        }
    }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial, BuildSorter sorter)
{
    // An empty list prints one line naming the serial, with no header.
    if (builds.empty()) {
        display.message(INFO, "No builds found for device [%08X]", serial);
        return;
    }
    // Without a sorter the map's key order is kept, and that order compares text, so "10" prints
    // before "9".
    BuildOrder rows = sorter ? sorter(builds) : BuildOrder(builds.begin(), builds.end());
    display.message(INFO, "Build List for device [%08X]:\n", serial);
    // %-15.15s pads to 15 characters and cuts longer text at 15, escape sequences included.
    display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : rows)
        display.message(INFO, "%-15.15s\t%-15.15s", EscapedText(build).c_str(), EscapedText(version).c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint)
{
    // Each of the four words prints as eight upper-case hex digits.
    display.message(INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1],
                    fingerprint.words[2], fingerprint.words[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token)
{
    // The token comes from the module, so it is escaped before printing.
    display.message(INFO, "%s", EscapedText(token).c_str());
}
