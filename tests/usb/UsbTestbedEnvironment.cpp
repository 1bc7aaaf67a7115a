// The simulated USB bus shared by the tests of one process.
#include "tests/usb/UsbTestbedEnvironment.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/transport/aUSBContext.h"
#include "common/transport/aUSBModuleId.h"

namespace {

// Null when umockdev's preload is absent; usbBus() hands this out and UsbTest::SetUp skips every
// test while it is null.
modsim::usb::UsbTestbed* sBus = nullptr;
TestPty sPty;
// The slave side of the pseudo-terminal, opened once here and closed only in TearDown, so at least
// one descriptor always keeps the raw settings alive.
int sPtySlave = -1;

// On a failed posix_openpt, grantpt or unlockpt it returns early with slavePath left empty; a
// master that was opened stays set and is closed in TearDown.
void sOpenPty()
{
    sPty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (sPty.master < 0 || grantpt(sPty.master) != 0 || unlockpt(sPty.master) != 0)
        return;
    sPty.slavePath = ptsname(sPty.master);
    // Held open so that the terminal keeps its raw settings between opens.
    sPtySlave = open(sPty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode turns off echo, line buffering and character translation, so the bytes a test
    // writes at one end arrive unchanged at the other.
    termios t{};
    tcgetattr(sPtySlave, &t);
    cfmakeraw(&t);
    tcsetattr(sPtySlave, TCSANOW, &t);
}

// Registered once per process; gtest calls SetUp before the first test and TearDown after the
// last, so every UsbTest in the binary shares one bus and one pty.
class UsbBusEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        sOpenPty();
        if (modsim::usb::UsbTestbed::preloaded())
            sBus = new modsim::usb::UsbTestbed();
    }
    void TearDown() override
    {
        // Ends the library's shared USB context while the simulated bus still exists, before the
        // testbed itself is deleted.
        Corvantis_libusb_exit();
        delete sBus;
        sBus = nullptr;
        if (sPtySlave >= 0)
            close(sPtySlave);
        if (sPty.master >= 0)
            close(sPty.master);
        sPty = TestPty{};
    }
};

// Runs during static initialisation, before main calls RUN_ALL_TESTS; gtest owns the environment
// from here on.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new UsbBusEnvironment);

} // namespace

modsim::usb::UsbTestbed* usbBus() { return sBus; }

const TestPty& kernelNodePty() { return sPty; }

// The default serial text is the serial number as eight upper-case hex digits (0x0BADCAFE gives
// "0BADCAFE", 0xBEEF gives "0000BEEF"), and the model is the product id's low byte (0x0113 gives
// 0x13).
modsim::usb::UsbModuleConfig usbModuleConfig(uint32_t serial, uint16_t productId,
                                             const std::string& serialText)
{
    modsim::usb::UsbModuleConfig c;
    c.usb.vendorId = CORVANTIS_USB_VENDOR_ID;
    c.usb.productId = productId;
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    c.usb.serialText = serialText.empty() ? text : serialText;
    // A serial number of 0 becomes 1 for the simulated module, while the descriptor text still
    // reads "00000000".
    c.module.serial = serial ? serial : 1;
    c.module.model = static_cast<uint8_t>(productId & 0xFF);
    return c;
}

void UsbTest::SetUp()
{
    if (!usbBus())
        GTEST_SKIP() << "needs umockdev's preload: run through tests/usb/run-under-umockdev";
}

void UsbTest::TearDown()
{
    for (modsim::usb::UsbModule* m : plugged_)
        usbBus()->unplug(*m);
    plugged_.clear();
}

modsim::usb::UsbModule& UsbTest::plug(const modsim::usb::UsbModuleConfig& config)
{
    modsim::usb::UsbModule& m = usbBus()->plug(config);
    plugged_.push_back(&m);
    return m;
}

modsim::usb::UsbModule& UsbTest::replug(modsim::usb::UsbModule& module,
                                        const modsim::usb::UsbModuleConfig& config)
{
    // Drops the module from plugged_ before unplugging it, so TearDown does not unplug it a second
    // time.
    plugged_.erase(std::remove(plugged_.begin(), plugged_.end(), &module), plugged_.end());
    usbBus()->unplug(module);
    return plug(config);
}
