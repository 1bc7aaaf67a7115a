// Recovery of an i.MX RT module through the real command line. The test
// process hosts simulated i.MX serial download ROMs on pseudo-terminals, one
// as a USB-HID device, and umockdev's simulated USB bus. When the ROM jumps to the loaded image,
// the live loader "starts": a module running its loader appears on the USB
// bus under the default recovery serial number, answers the chip's unique id
// and takes firmware through the upgrade entity. The Updater executable runs
// under umockdev's preload (tests/usb/run-under-umockdev); the test exits 77
// without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../server/ReferenceServer.h"
#include "common/transport/aUSBModuleId.h"
#include "sim/imx/HidrawRom.h"
#include "sim/imx/PtyRom.h"
#include "sim/usb/UsbTestbed.h"
#include "tools/birdpack/BirdWriter.h"
#include "updater/KeyValueStore.h"
#include "updater/Sha256.h"

namespace {

using birdpack::BirdWriter;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoaderSerial = 0xBDDEADFA;
constexpr uint32_t kSerial = 0x0BADCAFE;
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kFlashBase = 0x60000000;
constexpr uint32_t kFirmwareAddress = 0x60001000;
// The chip's unique id as the live loader answers it, subindex 0 to 3.
constexpr std::array<uint32_t, 4> kUniqueId = {0xA0A1A2A3u, 0xB0B1B2B3u, 0xC0C1C2C3u, 0xD0D1D2D3u};
// The fingerprint: subindex i is word 3 - i.
constexpr const char* kFingerprintText = "D0D1D2D3 C0C1C2C3 B0B1B2B3 A0A1A2A3";

// Made before the USB bus exists: once it does, every device node this
// process opens (even a new pseudo-terminal) is umockdev's.
std::vector<std::unique_ptr<imxsim::PtyRom>> sRoms;
size_t sNextRom = 0;
modsim::usb::UsbTestbed* sBus = nullptr;
// The boot ROM as a USB-HID device on the same bus as the live loader.
imxsim::HidrawRom* sHidRom = nullptr;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A live loader image: filler with an image vector table at ivtOffset whose
// entry word points into the image.
Bytes LoaderImage(size_t size, uint32_t ivtOffset)
{
    Bytes image = BirdWriter::SyntheticImage(size, 11);
    const uint8_t ivt[8] = {0xD1, 0x00, 0x20, 0x41, 0x01, 0x20, 0x00, 0x20}; // entry 0x20002001
    std::copy(ivt, ivt + 8, image.begin() + ivtOffset);
    return image;
}

class ImxRecovery : public ::testing::Test {
  protected:
    TempDir dir;
    TempDir tree;
    imxsim::PtyRom* rom = nullptr;
    std::string flash = dir / "flash.bin";
    std::atomic<bool> stop{false};
    std::atomic<modsim::usb::UsbModule*> loader{nullptr};
    std::thread watcher;

    // False: the loaded image never comes up as a live loader.
    bool loaderStarts = true;

    void SetUp() override
    {
        ASSERT_LT(sNextRom, sRoms.size()) << "one simulated ROM per test: make more in main";
        rom = sRoms[sNextRom++].get();
        // The live loader starts when the ROM jumps to it.
        watcher = std::thread([this] {
            while (!stop) {
                if (RomJumped()) {
                    if (!loaderStarts)
                        return;
                    modsim::usb::UsbModule& m = sBus->plug(LiveLoader());
                    m.state()->model->setInLoader(true);
                    loader = &m;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void TearDown() override
    {
        stop = true;
        watcher.join();
        if (loader)
            sBus->unplug(*loader);
    }

    virtual bool RomJumped()
    {
        return rom->inspect([](imxsim::SdpRom& r) { return r.jumped(); });
    }
    modsim::usb::UsbModuleConfig LiveLoader() const
    {
        modsim::usb::UsbModuleConfig c;
        c.usb.vendorId = CORVANTIS_USB_VENDOR_ID;
        c.usb.productId = 0x0013;
        c.usb.serialText = "BDDEADFA";
        c.module.serial = kLoaderSerial;
        c.module.model = 0x13;
        c.module.uniqueId = kUniqueId;
        c.module.upgrade.flashBase = kFlashBase;
        c.module.upgrade.flashDump = flash;
        c.module.upgrade.restartMs = 200;
        return c;
    }
    ProcessResult Run(std::vector<std::string> args, const std::string& server = "")
    {
        args.insert(args.begin(),
                    {UPDATER_BINARY_DIR "/Updater", "-i", dir.path(), "-u", server.empty() ? ClosedPortUrl() : server});
        return RunProcess(args, {}, 90);
    }
    // The update server's files: the chip's fingerprint names module
    // 0BADCAFE and its recovery build, whose firmware image is returned.
    Bytes ServeRecoveryFirmware(uint32_t build, size_t size)
    {
        const Bytes firmware = BirdWriter::SyntheticImage(size, build);
        BirdWriter file;
        file.AddFirmware(kFirmwareAddress, firmware);
        file.AddIdentity(build, "2.4." + std::to_string(build % 100), kSerial, "Zorbel");
        std::filesystem::create_directories(tree / "0BADCAFE");
        if (!file.Write(tree / ("0BADCAFE/" + std::to_string(build) + ".bird")))
            return {};
        std::ofstream(tree / "recovery") << kFingerprintText << " 0BADCAFE " << build << "\n";
        return firmware;
    }
    // The module's flash at the firmware address, as dumped on its reboot.
    Bytes Flash(size_t length) const
    {
        std::ifstream in(flash, std::ios::binary);
        const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = kFirmwareAddress - kFlashBase;
        if (dumped.size() < at + length)
            return {};
        return Bytes(dumped.begin() + static_cast<long>(at), dumped.begin() + static_cast<long>(at + length));
    }
    imxsim::SdpJump Jump()
    {
        return rom->inspect([](imxsim::SdpRom& r) { return r.jumps().empty() ? imxsim::SdpJump{0, 0} : r.jumps()[0]; });
    }
    Bytes Ram(uint32_t address, size_t length)
    {
        return rom->inspect([&](imxsim::SdpRom& r) { return r.ram().read(address, length); });
    }
};

// The store's recovery file for the default serial number: a live loader
// image loaded at kLoaderAddress.
Bytes StoreLoader(const std::string& storeRoot)
{
    const Bytes image = LoaderImage(6000, 0x400);
    BirdWriter writer;
    writer.AddLoader(kLoaderAddress, image);
    writer.AddIdentity(77, "1.0.0", kLoaderSerial, "Zorbel");
    std::filesystem::create_directories(storeRoot + "/updater/BDDEADFA");
    if (!writer.Write(storeRoot + "/updater/BDDEADFA/77.bird"))
        return {};
    KeyValueStore settings((storeRoot + "/updater/BDDEADFA/.settings").c_str());
    settings.Add("LATEST_DOWNLOAD", "77.bird");
    settings.Save();
    return image;
}

// -N: the recovery file the store holds for the default serial number is
// loaded into RAM and started at the default entry, and the fingerprint is
// read from the live loader. The LPC probe goes first on the same port and
// leaves its "?" with a ROM that never drops a partial command: the loader
// gets in step with the ROM's framing by itself.
TEST_F(ImxRecovery, FingerprintFromTheLiveLoader)
{
    rom->inspect([](imxsim::SdpRom& r) { r.config().faults.keepPartial = true; });
    const Bytes image = StoreLoader(dir.path());
    ASSERT_FALSE(image.empty());

    const ProcessResult r = Run({"-N", "-s", rom->slavePath()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, std::string("[ ") + kFingerprintText + " ]\n")) << r.out << r.err;
    EXPECT_EQ(Ram(kLoaderAddress, image.size()), image);
    EXPECT_EQ(Jump().address, 0x20000400u);
    ASSERT_NE(loader.load(), nullptr);
    // -N leaves the chip as it found it: the loader is reset.
    EXPECT_TRUE(loader.load()->log().waitFor("restarted reset", std::chrono::seconds(5)));
}

// -N with a stored loader that changed since it was filed: refused, naming
// the file, before anything is sent to the boot ROM.
TEST_F(ImxRecovery, ChangedStoredLoaderIsRefused)
{
    ASSERT_FALSE(StoreLoader(dir.path()).empty());
    const std::string file = dir / "updater/BDDEADFA/77.bird";
    {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        KeyValueStore settings((dir / "updater/BDDEADFA/.settings").c_str());
        settings.Add("BUILD_77_SHA256", Sha256Hex(bytes.data(), bytes.size()));
        ASSERT_TRUE(settings.Save());
    }
    std::ofstream(file, std::ios::binary | std::ios::app) << '\0';

    const ProcessResult r = Run({"-N", "-s", rom->slavePath()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "Refusing " + file + ": it has changed since it was downloaded")) << r.err;
    EXPECT_EQ(Jump().address, 0u) << "the ROM was given a loader";
}

// -U -t RECOVER: the live loader comes from the server's current build for
// the default serial number (downloaded quietly), the server names module and
// recovery build from the fingerprint, and the firmware goes through the live
// loader's upgrade entity into the module's flash.
TEST_F(ImxRecovery, FirmwareThroughTheLiveLoader)
{
    const Bytes image = LoaderImage(9000, 0x1000);
    BirdWriter loaderFile;
    loaderFile.AddLoader(kLoaderAddress, image);
    loaderFile.AddLoaderEntry(kLoaderAddress + 0x1000);
    loaderFile.AddIdentity(78, "1.0.1", kLoaderSerial, "Zorbel");
    std::filesystem::create_directories(tree / "BDDEADFA");
    ASSERT_TRUE(loaderFile.Write(tree / "BDDEADFA/78.bird"));

    const Bytes firmware = ServeRecoveryFirmware(5005, 20000);
    ASSERT_FALSE(firmware.empty());
    ReferenceServer server(tree.path());

    const ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", rom->slavePath()}, server.url());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Recovering firmware with build: 5005\nDownloading firmware build 5005\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Transferred 1 blocks, 20004 total bytes\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Update time: ")) << r.out;
    EXPECT_EQ(Jump().address, kLoaderAddress + 0x1000);
    ASSERT_NE(loader.load(), nullptr);
    EXPECT_TRUE(loader.load()->log().waitFor("restarted reboot", std::chrono::seconds(5)));
    EXPECT_EQ(Flash(firmware.size()), firmware);
}

// The loaded image never shows up on USB: the wait for it ends after its 15
// rounds with a message that says so, and exit 1.
TEST_F(ImxRecovery, LiveLoaderThatNeverAppears)
{
    loaderStarts = false;
    ASSERT_FALSE(StoreLoader(dir.path()).empty());
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = Run({"-N", "-s", rom->slavePath()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(Jump().address, 0u) << "the ROM started the image";
    EXPECT_TRUE(Has(r.err, "The live loader [BDDEADFA] did not appear on USB within 15 seconds\n")) << r.err;
    EXPECT_GE(took, std::chrono::seconds(14));
    EXPECT_LT(took, std::chrono::seconds(45));
}

// The boot ROM on USB-HID (-s USB) and the live loader it starts on the same
// simulated bus: the firmware goes end to end into the module's flash.
class ImxRecoveryUsbRom : public ImxRecovery {
  protected:
    bool RomJumped() override
    {
        return sHidRom->inspect([](imxsim::SdpRom& r) { return r.jumped(); });
    }
};

TEST_F(ImxRecoveryUsbRom, FirmwareThroughTheLiveLoader)
{
    ASSERT_NE(sHidRom, nullptr);
    const Bytes image = LoaderImage(3000, 0x400);
    BirdWriter loaderFile;
    loaderFile.AddLoader(kLoaderAddress, image);
    loaderFile.AddIdentity(79, "1.0.2", kLoaderSerial, "Zorbel");
    const std::string loaderPath = dir / "loader.bird";
    ASSERT_TRUE(loaderFile.Write(loaderPath));

    const Bytes firmware = ServeRecoveryFirmware(5006, 9000);
    ASSERT_FALSE(firmware.empty());
    ReferenceServer server(tree.path());
    // The module's store directory names the live loader to use.
    std::filesystem::create_directories(dir / "updater/0BADCAFE");
    std::filesystem::copy_file(loaderPath, dir / "updater/0BADCAFE/79.bird");
    {
        KeyValueStore settings((dir / "updater/0BADCAFE/.settings").c_str());
        settings.Add("LATEST_DOWNLOAD", "79.bird");
        settings.Save();
    }

    const ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", "USB", "-d", "0BADCAFE"}, server.url());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Transferred 1 blocks, 9004 total bytes\n")) << r.out;
    EXPECT_EQ(sHidRom->inspect([](imxsim::SdpRom& r) { return r.ram().read(kLoaderAddress, 3000); }), image);
    EXPECT_EQ(sHidRom->inspect([](imxsim::SdpRom& r) { return r.jumps().empty() ? 0u : r.jumps()[0].address; }),
              0x20000400u);
    ASSERT_NE(loader.load(), nullptr);
    EXPECT_TRUE(loader.load()->log().waitFor("restarted reboot", std::chrono::seconds(5)));
    EXPECT_EQ(Flash(firmware.size()), firmware);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!modsim::usb::UsbTestbed::preloaded()) {
        std::fprintf(stderr, "recovery_imx_test: needs umockdev's preload (tests/usb/run-under-umockdev); skipped\n");
        return 77;
    }
    for (int i = 0; i < 5; ++i) {
        auto rom = std::make_unique<imxsim::PtyRom>();
        std::string error;
        if (!rom->start(error)) {
            std::fprintf(stderr, "recovery_imx_test: %s\n", error.c_str());
            return 1;
        }
        sRoms.push_back(std::move(rom));
    }
    sBus = new modsim::usb::UsbTestbed();
    sHidRom = new imxsim::HidrawRom(sBus->reserveGuest());
    const int result = RUN_ALL_TESTS();
    delete sHidRom;
    delete sBus;
    sRoms.clear();
    return result;
}
