// TestbedGuest: room on a umockdev testbed for one more simulated device,
// handed out by the testbed's owner (the simulated USB bus) to a simulator
// that serves a device of its own there (the i.MX boot ROM as a HID device):
// the testbed, a USB device number nobody else takes, and a pseudo-terminal
// for the device node, opened before the testbed existed (afterwards every
// /dev open goes through umockdev). All of it stays the owner's.
#pragma once

#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace simbus {

struct TestbedGuest {
    UMockdevTestbed* testbed = nullptr;
    unsigned devnum = 0;
    int ptyMaster = -1;
    int ptySlave = -1;
    std::string ptyPath;
};

} // namespace simbus
