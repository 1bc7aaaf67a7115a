// Updater flows behind -N and -U -t RECOVER: a module whose firmware no
// longer runs is reached through its processor's boot ROM. The chip's
// fingerprint (LPC17xx: the ISP device words; i.MX RT: the unique id read
// from a live loader started in RAM) names the module and its recovery build
// to the update server. LPC firmware is unscrambled with the fingerprint and
// written straight into flash through the ISP; i.MX firmware goes through the
// live loader's upgrade entity over USB.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/ServerUrls.h"
#include "common/link/aUEI.h"
#include "common/platform/aTime.h"
#include "common/transport/aUSBContext.h"
#include "device_api/Module.h"
#include "device_api/SystemClass.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"
#include "recovery/SDPLoader_IMX1050.h"
#include "recovery/Serial_SDPLoader.h"
#include "updater/BirdFile.h"
#include "updater/BuildFileName.h"
#include "updater/StoreRefusal.h"
#include "updater/LpcFlashPlan.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

using Veltrane::Corvantis::Module;
using Veltrane::Corvantis::SystemClass;

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The port name that reaches the i.MX boot ROM on its USB-HID device.
constexpr const char* IMX_USB_PORT = "USB";
// Waiting for the live loader to appear on USB.
constexpr int kLoaderWaitRounds = 15;
constexpr uint32_t kLoaderWaitPauseMs = 1000;
// The LPC17xx flash: sectors 0 to 29, erased whole before a recovery.
constexpr int kFirstSector = 0;
constexpr int kLastSector = 29;
constexpr uint32_t kRecoveryBaud = 115200;

// Keeps the display muted for the lifetime of the guard.
class MutedDisplay {
  public:
    explicit MutedDisplay(UpdaterDisplayInterface& display) : display_(display) { display_.mute_messages(true); }
    ~MutedDisplay() { display_.mute_messages(false); }
    MutedDisplay(const MutedDisplay&) = delete;
    MutedDisplay& operator=(const MutedDisplay&) = delete;

  private:
    UpdaterDisplayInterface& display_;
};

// One round of looking for the live loader: under the default recovery
// serial number first, then under the module's own when that differs.
bool sConnectLiveLoader(Module& module, uint32_t serial)
{
    module.discoverAndConnect(USB, DEFAULT_RECOVERY_SERIAL);
    if (module.isConnected())
        return true;
    if (serial == DEFAULT_RECOVERY_SERIAL)
        return false;
    module.discoverAndConnect(USB, serial);
    return module.isConnected();
}

} // namespace

bool Updater::Get_Fingerprint(Fingerprint& out, std::string port, uint32_t serial, std::string birdFile,
                              uint32_t baud, bool resetAfter)
{
    int openError = 0;
    if (_get_fingerprint_lpc(port, baud, out, &openError)) {
        recoveryChip = 2;
        return true;
    }
    // Both boot ROMs are reached on this port (the i.MX one only otherwise
    // on its USB-HID device, "USB"): one that cannot be opened ends here,
    // with the system's reason.
    if (openError != 0 && port != IMX_USB_PORT) {
        display.message(ERROR, "Could not open serial port [%s]: %s", port.c_str(), std::strerror(openError));
        return false;
    }
    recoveryChip = 1;
    return _get_fingerprint_imx(display, *this, port, serial, birdFile, out, resetAfter);
}

bool Updater::_get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& out, int* openError)
{
    NXPSerialClass chip;
    aErr err = chip.Connect(port.c_str(), baud);
    if (openError)
        *openError = chip.OpenError();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = chip.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; ++i)
        out.words[i] = chip.DeviceSerialNumber()[i];
    return true;
}

bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                                   uint32_t serial, const std::string& birdFile, Fingerprint& out,
                                   bool resetAfter)
{
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.storeRoot, "_get_fingerprint_imx");
    if (!store)
        return false;
    if (serial == 0)
        serial = DEFAULT_RECOVERY_SERIAL;
    UpdaterStoreItem item;
    BirdFile image;
    try {
        const bool known = store->FindDevice(serial, &item);

        // The recovery image: the caller's file, else the store's latest
        // download for the device, else the server's current build for it.
        std::string storeName;
        if (!birdFile.empty()) {
            if (serial == DEFAULT_RECOVERY_SERIAL) {
                display.message(ERROR,
                                "Add serial number or remove the bird filename to use a default recovery image.");
                return false;
            }
        } else if (known) {
            // Only ever a file of the device's own directory.
            storeName = item.settings.GetString("LATEST_DOWNLOAD", "");
            if (!storeName.empty() && !IsBuildFileName(storeName))
                throw StoreRefusal("Refusing LATEST_DOWNLOAD in " + item.settings.Path() +
                                   ": it does not name a stored build file (NNNN.bird)");
        } else {
            MutedDisplay muted(display);
            Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
            const uint32_t build = updater.Download_Firmware(serial, "", false, false);
            if (build != 0) {
                storeName = BuildFileName(build);
                store->FindDevice(serial, &item);
            }
        }

        std::string notice;
        image = birdFile.empty() ? item.ReadBirdFile(storeName, &notice) : BirdFile(birdFile);
        if (!notice.empty())
            display.message(INFO, "%s", notice.c_str());
    } catch (const StoreRefusal& e) {
        display.message(ERROR, "%s", e.what());
        return false;
    } catch (const std::exception& e) {
        Log::log(DEBUG_APP, "%s", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, image, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module loader(0, 0);
    if (_disableWeave(loader, display) != aErrNone)
        return false;
    bool connected = false;
    for (int attempt = 1; attempt <= kLoaderWaitRounds && !connected; ++attempt) {
        if (attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Corvantis_libusb_exit();
        }
        connected = sConnectLiveLoader(loader, serial);
        if (!connected && attempt < kLoaderWaitRounds)
            aTime_MSSleep(kLoaderWaitPauseMs);
    }
    if (!connected) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        // The chip took the loader: say where the wait went wrong, or the
        // caller's "no response" would blame the boot ROM.
        display.message(ERROR, "The live loader [%08X] did not appear on USB within %d seconds", serial,
                        kLoaderWaitRounds * static_cast<int>(kLoaderWaitPauseMs) / 1000);
        return false;
    }

    SystemClass system;
    system.init(&loader, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        if (system.getUEI32(39, i, &out.words[3 - i]) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
            return false;
        }
    }
    if (resetAfter)
        system.reset();
    return true;
}

aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, const std::string& port)
{
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == IMX_USB_PORT)
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    SDPLoader loader;
    loader.setLoader(std::move(transport));
    if (loader.init() != SDPLoader::SDP_OK)
        return aErrNotReady;

    const std::vector<BirdBlock> blocks = image.FindBlocks(BLOCK_LOADER);
    for (size_t n = 0; n < blocks.size(); ++n) {
        const BirdBlock& block = blocks[n];
        // A block without its address word has no place in RAM: a loader
        // missing a piece must not be started.
        if (!block.HasImage()) {
            Log::log(DEBUG_Updater, "Loader block %zu has no address word.\n", n);
            return aErrConnection;
        }
        const uint32_t address = aUEI_RetrieveInt(block.data);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", static_cast<int>(n),
                 static_cast<size_t>(block.imageLength()), static_cast<int>(address));
        if (loader.writeLoader(block.image(), block.imageLength(), address) != SDPLoader::SDP_OK)
            return aErrConnection;
    }

    uint32_t entry = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    for (const BirdBlock& block : image.FindBlocks(BLOCK_LOADER_ENTRY)) {
        if (block.length >= 4 && block.data) {
            entry = aUEI_RetrieveInt(block.data);
            break;
        }
    }
    (void)loader.startLoader(entry);
    return aErrNone;
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial,
                               std::string birdFile, bool)
{
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fp;
    if (!Get_Fingerprint(fp, port, serial, birdFile, kRecoveryBaud, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        return false;
    }

    if (birdFile.empty()) {
        const std::string url = serverUrl.empty() ? UPDATE_SERVER_DEFAULT_URL : serverUrl;
        uint32_t serverBuild = 0;
        bool found = false;
        try {
            found = UpdateServerRequest::GetRecoveryInfo(fp, serial, serverBuild, url.c_str());
        } catch (const std::exception& e) {
            Log::log(DEBUG_ServerComm, "GetRecoveryInfo ==> [%s]\n", e.what());
        }
        if (!found) {
            display.message(ERROR, "Failed to retrieve recovery information from Veltrane server");
            return false;
        }
        if (build == 0)
            build = serverBuild;
    }

    BirdFile file;
    try {
        file = load_bird("Recovering", birdFile, serial, build, true);
    } catch (const StoreRefusal& e) {
        display.message(ERROR, "%s", e.what());
        return false;
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        display.message(ERROR, "Failed to load bird file");
        return false;
    }

    // An empty file (the store could not be opened) must not count as a
    // recovery that worked.
    if (file.Blocks().empty()) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (file.HasSerialOffsets()) {
        display.message(ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool result = false;
    if (recoveryChip == 1) {
        result = _recover_firmware_imx(display, file, serial, ueiBytesLoad);
    } else if (recoveryChip == 2) {
        file.DecodeFirmwareBlocks(fp.words);
        result = _recover_firmware_lpc(display, file, port, baud, fp);
    } else {
        display.message(ERROR, "Unknown device");
    }
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}

bool Updater::_recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial,
                                    bool useUEIBytes)
{
    Module loader(0, 0);
    if (_disableWeave(loader, display) != aErrNone) {
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    bool connected = false;
    for (int round = 1; round <= kLoaderWaitRounds && !connected; ++round) {
        connected = sConnectLiveLoader(loader, serial);
        if (!connected && round < kLoaderWaitRounds)
            aTime_MSSleep(kLoaderWaitPauseMs);
    }
    if (!connected) {
        display.message(ERROR, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, loader, file, false, useUEIBytes) != aErrNone) {
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}

bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port,
                                    uint32_t baud, const Fingerprint&)
{
    const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
    // A final block of exactly four image bytes is a marker and is not
    // written; it does not count among the blocks announced.
    int count = static_cast<int>(blocks.size());
    if (!blocks.empty() && blocks.back().HasImage() && blocks.back().imageLength() == 4)
        --count;
    // The whole flash is erased before anything is written, so every block
    // is checked first: a file with a block the boot ROM would refuse, or
    // with nothing to write, must leave the chip as it is.
    LpcFlashPlan plan;
    std::string refusal;
    if (!LpcFlashPlan::Make(blocks, plan, refusal)) {
        display.message(ERROR, "Cannot write %s to the chip: %s", file.Path().c_str(), refusal.c_str());
        return false;
    }
    if (plan.ImageBytes() == 0) {
        display.message(ERROR, "No firmware to write in %s", file.Path().c_str());
        return false;
    }

    // Every step that fails ends the recovery with a message saying which;
    // once the chip is erased it says so too, so that the user runs the
    // recovery again.
    bool erased = false;
    auto failed = [&](const char* step, aErr err) {
        display.display_progress(false);
        display.message(ERROR, "Recovery failed: could not %s [%d, %s]%s", step, static_cast<int>(err),
                        aError_GetErrorText(err), erased ? "; the chip's flash is incomplete" : "");
        return false;
    };
    NXPSerialClass chip;
    aErr err = chip.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return failed("open the serial port", err);
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if ((err = chip.Unlock()) != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return failed("unlock the chip", err);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = chip.Prepare(kFirstSector, kLastSector)) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return failed("prepare the flash for erasing", err);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    err = chip.Erase(kFirstSector, kLastSector);
    // A refused or unanswered erase may still have erased some sectors.
    erased = true;
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return failed("erase the flash", err);
    }

    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.Path().c_str());
    int total = 0;
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
        const BirdBlock& block = *plan.blocks[i].block;
        const uint32_t size = block.imageLength();
        const uint8_t* image = block.image();
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", static_cast<int>(i + 1), count,
                        static_cast<int>(size));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(size),
                 block.address);
        for (const LpcFlashPlan::Piece& piece : plan.blocks[i].pieces) {
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(piece.size),
                     piece.target);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(piece.size),
                     NXPSerialClass::WRITE_ADDRESS);
            if ((err = chip.Write(NXPSerialClass::WRITE_ADDRESS, piece.size, image + piece.offset)) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                return failed("write firmware to the chip's RAM", err);
            }
            // Every sector the copy reaches is prepared: a short last piece
            // is copied with a rounded-up length that may cross into the
            // next sector.
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", piece.firstSector,
                     piece.lastSector);
            if ((err = chip.Prepare(piece.firstSector, piece.lastSector)) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                return failed("prepare the flash for writing", err);
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(piece.copyLength),
                     NXPSerialClass::WRITE_ADDRESS, piece.target);
            if ((err = chip.CopyToFlash(piece.target, NXPSerialClass::WRITE_ADDRESS, piece.copyLength)) !=
                aErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                return failed("copy firmware into flash", err);
            }
            display.update_progress(static_cast<double>(piece.offset + piece.size) / static_cast<double>(size),
                                    nullptr);
        }
        display.display_progress(false);
        total += static_cast<int>(size);
    }

    display.message(INFO, "Transferred %d blocks, %d total bytes", count, total);
    err = chip.SetEcho(true);
    if (err != aErrNone) {
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        aError_GetErrorText(err));
    } else {
        display.message(INFO, "Rebooting Device");
        (void)chip.ExecuteFrom(0);
    }
    return true;
}
