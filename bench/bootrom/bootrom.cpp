// bootrom: our boot-ROM clients against the independent ones, on the same
// simulated chip and line in one run. The LPC ISP client writes a 256 KiB
// image into the simulated LPC flash, as the recovery does (unlock, erase,
// then 4 KiB pieces through RAM), against lpc21isp writing the same image;
// the i.MX loader writes 256 KiB into the simulated boot ROM's RAM against
// imx_uart loading the same file. Each is run on a line paced as 115200 baud
// 8N1 and on the pseudo-terminal's own, unpaced rate. Prints the times, the
// ratio ours/theirs and, at 115200, the efficiency: payload bytes per second
// divided by what the line carries of payload after the protocol's own
// encoding (UU lines and their checksum lines for the LPC; the write-file
// command and the raw data for the i.MX). The flash or RAM is compared with
// the image after every run; a mismatch or a failed run fails the benchmark.
//
//   bootrom [KiB, default 256]
//
// Goals: ours/theirs at most 1.0 for both; efficiency at least 0.9.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Log.h"
#include "bench/support/BenchProcess.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "sim/imx/PtyRom.h"
#include "sim/lpc/LpcPtyServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kLineRate = 115200;
constexpr double kLineBytesPerSecond = kLineRate / 10.0; // 8N1
constexpr uint32_t kPiece = 4096;                         // the recovery's piece size
constexpr uint32_t kImxAddress = 0x20200000;              // OCRAM, 256 KiB
constexpr const char* kLpc21isp = "/usr/bin/lpc21isp";
constexpr const char* kImxUart = "/usr/bin/imx_uart";

void sWriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

uint32_t sLe32(const Bytes& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Random bytes; for the LPC, vector word 7 already makes the first eight
// words sum to zero, so lpc21isp's own patch changes nothing and both
// clients must leave exactly this image in the flash.
Bytes sImage(size_t size, bool lpcVectors)
{
    Bytes image(size);
    uint32_t seed = 2026;
    for (auto& b : image) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    if (lpcVectors) {
        uint32_t total = 0;
        for (int w = 0; w < 7; ++w)
            total += sLe32(image, 4 * static_cast<size_t>(w));
        const uint32_t word7 = 0u - total;
        for (int k = 0; k < 4; ++k)
            image[28 + static_cast<size_t>(k)] = static_cast<uint8_t>(word7 >> (8 * k));
    }
    return image;
}

// Bytes of the LPC's own encoding of the image written in 4 KiB pieces:
// UU lines of 45 bytes (length character, four characters per three bytes,
// CR LF) and a decimal checksum line after every 20 lines and each piece.
double sLpcEncodedBytes(const Bytes& image)
{
    double total = 0;
    for (size_t piece = 0; piece < image.size(); piece += kPiece) {
        const size_t end = std::min(image.size(), piece + kPiece);
        for (size_t block = piece; block < end; block += 45 * 20) {
            const size_t blockEnd = std::min(end, block + 45 * 20);
            uint32_t sum = 0;
            for (size_t line = block; line < blockEnd; line += 45) {
                const size_t n = std::min<size_t>(45, blockEnd - line);
                total += 1 + 4 * ((n + 2) / 3) + 2;
            }
            for (size_t i = block; i < blockEnd; ++i)
                sum += image[i];
            total += static_cast<double>(std::to_string(sum).size() + 2);
        }
    }
    return total;
}

struct Times {
    double ours = 0, theirs = 0;
};

// --- LPC ---

double sLpcOurs(lpcsim::LpcPtyServer& chip, const Bytes& image)
{
    chip.reset();
    const double start = bench::now();
    NXPSerialClass client;
    bool ok = client.Connect(chip.slavePath().c_str(), kLineRate) == aErrNone && client.Sync() == aErrNone
        && client.Unlock() == aErrNone && client.Prepare(0, 29) == aErrNone && client.Erase(0, 29) == aErrNone
        && client.SetEcho(false) == aErrNone;
    for (uint32_t offset = 0; ok && offset < image.size(); offset += kPiece) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(kPiece, image.size() - offset));
        ok = client.Write(NXPSerialClass::WRITE_ADDRESS, piece, image.data() + offset) == aErrNone
            && client.Prepare(NXPSerialClass::SectorFromAddress(offset),
                              NXPSerialClass::SectorFromAddress(offset + piece - 1))
                == aErrNone
            && client.CopyToFlash(offset, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(piece))
                == aErrNone;
    }
    const double took = bench::now() - start;
    client.Disconnect();
    if (!ok)
        throw std::runtime_error("our LPC client failed");
    const Bytes flash = chip.flash();
    if (flash.size() < image.size() || !std::equal(image.begin(), image.end(), flash.begin()))
        throw std::runtime_error("the flash written by our LPC client differs from the image");
    return took;
}

double sLpcTheirs(lpcsim::LpcPtyServer& chip, const Bytes& image, const std::string& dir)
{
    chip.reset();
    const std::string file = dir + "/lpc.bin", out = dir + "/lpc21isp.out";
    sWriteFile(file, image);
    const double start = bench::now();
    const int status = bench::run({"/usr/bin/timeout", "300", kLpc21isp, "-bin", file, chip.slavePath(),
                             std::to_string(kLineRate), "14746"},
                            out);
    const double took = bench::now() - start;
    const std::string text = bench::readFile(out);
    if (status != 0 || text.find("Download Finished") == std::string::npos)
        throw std::runtime_error("lpc21isp failed:\n" + text);
    const Bytes flash = chip.flash();
    if (flash.size() < image.size() || !std::equal(image.begin(), image.end(), flash.begin()))
        throw std::runtime_error("the flash written by lpc21isp differs from the image");
    return took;
}

Times sLpc(unsigned baud, const Bytes& image, const std::string& dir)
{
    lpcsim::LpcPtyServer chip{lpcsim::LpcConfig{}};
    chip.setBaud(baud);
    if (!chip.start())
        throw std::runtime_error("the LPC simulator did not start: " + chip.error());
    Times t;
    t.ours = sLpcOurs(chip, image);
    t.theirs = sLpcTheirs(chip, image, dir);
    chip.stop();
    return t;
}

// --- i.MX ---

Bytes sImxRam(imxsim::PtyRom& rom, size_t size)
{
    return rom.inspect([&](imxsim::SdpRom& r) { return r.ram().read(kImxAddress, size); });
}

double sImxOurs(unsigned baud, const Bytes& image)
{
    imxsim::PtyRom rom;
    rom.setBaud(baud);
    std::string error;
    if (!rom.start(error))
        throw std::runtime_error("the i.MX simulator did not start: " + error);
    const double start = bench::now();
    SDPLoader loader;
    loader.setLoader(std::make_unique<Serial_SDPLoader>(rom.slavePath()));
    const bool ok = loader.init() == SDPLoader::SDP_OK && loader.writeLoader(image, kImxAddress) == SDPLoader::SDP_OK;
    const double took = bench::now() - start;
    if (!ok) {
        std::string errors;
        for (const std::string& e : rom.inspect([](imxsim::SdpRom& r) { return r.errors(); }))
            errors += "\n  " + e;
        throw std::runtime_error("our i.MX loader failed" + errors);
    }
    if (sImxRam(rom, image.size()) != image)
        throw std::runtime_error("the RAM written by our i.MX loader differs from the image");
    rom.stop();
    return took;
}

double sImxTheirs(unsigned baud, const Bytes& image, const std::string& dir)
{
    imxsim::PtyRom rom;
    rom.setBaud(baud);
    std::string error;
    if (!rom.start(error))
        throw std::runtime_error("the i.MX simulator did not start: " + error);
    const std::string file = dir + "/imx.bin", conf = dir + "/rt1050.conf", out = dir + "/imx_uart.out";
    sWriteFile(file, image);
    // The raw image (no image vector table) is loaded by a job line of the
    // configuration, without a jump.
    char job[64];
    std::snprintf(job, sizeof job, ":load 0x%08X\n", kImxAddress);
    std::ofstream(conf) << "rt1050\nhid,1024,0x20000000,0x00000000,0x20000,0x20000000,0x20000,0x20200000,0x40000\n"
                        << file << job;
    const double start = bench::now();
    const int status = bench::run({"/usr/bin/timeout", "300", kImxUart, "-n", rom.slavePath(), conf}, out);
    const double took = bench::now() - start;
    const std::string text = bench::readFile(out);
    if (sImxRam(rom, image.size()) != image)
        throw std::runtime_error("the RAM written by imx_uart differs from the image (exit " + std::to_string(status)
                                 + "):\n" + text);
    rom.stop();
    return took;
}

void sPrint(const char* what, unsigned baud, const Times& t, double encodedBytes)
{
    std::printf("%-5s %-8s ours %7.3f s  theirs %7.3f s  ours/theirs %.3f", what,
                baud ? std::to_string(baud).c_str() : "unpaced", t.ours, t.theirs, t.ours / t.theirs);
    if (baud)
        std::printf("  efficiency ours %.3f theirs %.3f", encodedBytes / kLineBytesPerSecond / t.ours,
                    encodedBytes / kLineBytesPerSecond / t.theirs);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("BOOTROM_TRACE")) {
        Log::SetOutput(stderr);
        Log::ActivatePackage(DEBUG_iMXSerial | DEBUG_NXPSerial);
    }
    const size_t kib = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 256;
    for (const char* tool : {kLpc21isp, kImxUart})
        if (access(tool, X_OK) != 0) {
            std::fprintf(stderr, "bootrom: %s is not installed (tools/install-deps)\n", tool);
            return 1;
        }
    char pattern[] = "/tmp/bootrom_bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("bootrom: scratch directory");
        return 1;
    }
    const std::string dir = pattern;
    const Bytes lpcImage = sImage(kib * 1024, true), imxImage = sImage(kib * 1024, false);
    const double lpcEncoded = sLpcEncodedBytes(lpcImage);
    const double imxEncoded = 16.0 + static_cast<double>(imxImage.size()); // write-file command + data
    std::printf("%zu KiB image; efficiency = payload rate / (line rate x payload share of the protocol's "
                "encoding: LPC %.3f, i.MX %.5f)\n",
                kib, static_cast<double>(lpcImage.size()) / lpcEncoded,
                static_cast<double>(imxImage.size()) / imxEncoded);
    int status = 0;
    try {
        for (const unsigned baud : {kLineRate, 0u}) {
            sPrint("LPC", baud, sLpc(baud, lpcImage, dir), lpcEncoded);
            Times imx;
            imx.ours = sImxOurs(baud, imxImage);
            imx.theirs = sImxTheirs(baud, imxImage, dir);
            sPrint("i.MX", baud, imx, imxEncoded);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bootrom: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}
