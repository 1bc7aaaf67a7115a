// A module's packet log written to a file by the logger thread: appended
// after what the file held, "START" first, one line per packet in each
// direction, everything still in the ring written when the module goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "device_api/SystemClass.h"
#include "tests/devapi/SimModule.h"

namespace {

using namespace devapitest;
using namespace std::string_literals;

std::string sRead(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempFile {
    std::string path;
    TempFile()
    {
        char name[] = "/tmp/packet-log-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
};

TEST(PacketLogFile, StartThenOneLinePerPacketAppendedToTheFile)
{
    TempFile file;
    std::ofstream(file.path) << "earlier\r\n";
    SimModule m;
    EXPECT_EQ(m.module.enablePacketLog(file.path.c_str()), aErrConfiguration) << "no link yet";
    ASSERT_EQ(m.connect(), aErrNone);
    ASSERT_EQ(m.module.enablePacketLog(file.path.c_str()), aErrNone);
    Veltrane::Corvantis::SystemClass system;
    system.init(&m.module, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    m.module.disconnect(); // writes what the ring still holds

    EXPECT_EQ(sRead(file.path), "earlier\r\n"
                                "6 < START\0\r\n"s
                                "5 > 0x4 0x3 0x3 0x49 0x20 \r\n"
                                "9 < 0x4 0x7 0x3 0x9 0x0 0x0 0xC0 0xFF 0xEE \r\n");
}

TEST(PacketLogFile, DisablingStopsTheFileButNotTheRecording)
{
    TempFile file;
    SimModule m;
    ASSERT_EQ(m.connect(), aErrNone);
    EXPECT_EQ(m.module.disablePacketLog(), aErrNotReady) << "never enabled";
    // A file that cannot be opened: the log is on, but nothing writes it.
    EXPECT_EQ(m.module.enablePacketLog("/nonexistent-dir/log.txt"), aErrNone);
    EXPECT_EQ(m.module.disablePacketLog(), aErrParam);

    ASSERT_EQ(m.module.enablePacketLog(file.path.c_str()), aErrNone);
    uint8_t echo[] = {1, 2, 3};
    ASSERT_EQ(m.module.debug(echo, sizeof(echo)), aErrNone);
    // Everything up to here reaches the file once the logger is stopped...
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sRead(file.path).find("6 < 0x4 0x4 0x17 0x1 0x2 0x3 \r\n") == std::string::npos
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(m.module.disablePacketLog(), aErrNone);
    const std::string before = sRead(file.path);
    EXPECT_NE(before.find("6 > 0x4 0x4 0x17 0x1 0x2 0x3 \r\n"), std::string::npos) << before;
    // ...and nothing after, until it is enabled again.
    ASSERT_EQ(m.module.debug(echo, sizeof(echo)), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sRead(file.path), before);
    ASSERT_EQ(m.module.enablePacketLog(file.path.c_str()), aErrNone);
    m.module.disconnect();
    const std::string after = sRead(file.path);
    ASSERT_GT(after.size(), before.size());
    // The packets recorded while the logger was off come out first, then START.
    EXPECT_EQ(after.substr(before.size()), "6 > 0x4 0x4 0x17 0x1 0x2 0x3 \r\n"
                                           "6 < 0x4 0x4 0x17 0x1 0x2 0x3 \r\n"
                                           "6 < START\0\r\n"s);
}

} // namespace
