// The module side of a firmware update: the running firmware taking a loader,
// the loader taking firmware pieces into the simulated flash, the restarts,
// the new firmware's identity, and every injected fault of the conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include "sim/ModuleModel.h"
#include "sim/ModuleSession.h"

using namespace modsim;
using Bytes = std::vector<uint8_t>;

namespace {

// Fixture for one module at address 6; each test may change c before calling make(), which builds
// the model from c, and ask() then sends packets to that address.
class UpgradeTest : public ::testing::Test {
protected:
    // The flash window runs from 0x4000 to 0x14000 (base 0x4000 plus size 0x10000), which is why
    // the tests see prepare(0x3FFF) and prepare(0x14000) refused and prepare(0x4000) accepted.
    UpgradeTest() {
        c.address = 6;
        c.build = 1000;
        c.upgrade.blockSize = 64;
        c.upgrade.flashBase = 0x4000;
        c.upgrade.flashSize = 0x10000;
        c.upgrade.newBuild = 2001;
        c.upgrade.newVersion = packVersion(2, 16, 1);
    }
    // m stays null until this runs, so every test calls make() once its changes to c are done and
    // before ask() or startLoader().
    void make() { m = makeStandardModule(c, log); }
    // The model's reply packets are joined with "; ", and an unanswered request gives an empty
    // string, which is how the tests check that LOAD or REBOOT went unanswered.
    std::string ask(const Bytes& data) {
        std::vector<Packet> out;
        m->receive(Packet::make(6, data.data(), data.size()), out);
        std::string s;
        for (auto& p : out)
            s += (s.empty() ? "" : "; ") + p.text();
        return s;
    }
    // The address follows 95 3 0 as four bytes, high byte first, so 0x4000 gives {95, 3, 0, 0, 0,
    // 64, 0}.
    static Bytes prepare(uint32_t a) {
        return {95, 3, 0, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    }
    // The caller must keep from + n within image; the bytes follow the 95 1 header unchanged.
    static Bytes data(const Bytes& image, size_t from, size_t n) {
        Bytes d = {95, 1};
        d.insert(d.end(), image.begin() + long(from), image.begin() + long(from + n));
        return d;
    }
    // The byte sum wraps modulo 2^32 and is sent high byte first, so thirty bytes of 0x5A sum to
    // 2700 = 0x00000A8C and give the bytes 0, 0, 0x0A, 0x8C after the fixed reply header.
    static std::string sumReply(const Bytes& image, size_t from, size_t n) {
        uint32_t s = 0;
        for (size_t i = from; i < from + n; ++i)
            s += image[i];
        return "6 7 95 7 0 " +
               bytesText(Bytes{uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
    }
    // Loader into RAM and LOAD, as the running firmware sees it.
    void startLoader() {
        // The loader is sent to 0x10000000, outside the flash window, in two DATA packets of 26
        // and 4 bytes, and each reply echoes the count taken.
        ASSERT_EQ(ask({95, 0}), "6 6 95 0 16 0 0 0");
        ASSERT_EQ(ask(prepare(0x10000000)), "6 5 95 7 0 0 64");
        const Bytes loader(30, 0x5A);
        ASSERT_EQ(ask(data(loader, 0, 26)), "6 3 95 1 26");
        ASSERT_EQ(ask(data(loader, 26, 4)), "6 3 95 1 4");
        ASSERT_EQ(ask({95, 4}), sumReply(loader, 0, 30));
        ASSERT_EQ(ask({95, 2}), "6 2 95 2");
        // LOAD is answered and also queues a restart with reason "load"; the host side must then
        // take it and reset the connection before the model reports being in the loader.
        auto r = m->takeRestart();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->reason, "load");
        m->connectionReset(); // the new connection to the loader
        ASSERT_TRUE(m->inLoader());
    }

    ModuleConfig c;
    EventLog log;
    std::unique_ptr<ModuleModel> m;
};

// With b[i] = i * 7 + 3 truncated to a byte, byte 40 is 283 - 256 = 27, so the bytes differ from
// one piece to the next and a piece written at the wrong offset fails the flash comparison.
Bytes image(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

} // namespace

TEST_F(UpgradeTest, LoaderThenFirmwareIntoFlashThenNewFirmware) {
    // The process id in the name keeps concurrent test runs from sharing one dump file.
    c.upgrade.flashDump = testing::TempDir() + "modsim-flash-" + std::to_string(getpid());
    make();
    EXPECT_EQ(ask({73, 1, 95, 10, 0, 0x80}), "6 6 73 1 95 10 0 29") << "firmware: no option 10";
    EXPECT_EQ(ask({95, 2}), "") << "LOAD without a loader is refused";
    EXPECT_FALSE(m->takeRestart());
    startLoader();
    EXPECT_EQ(ask({73, 1, 95, 10, 0, 0x80}), "6 6 73 1 95 10 0 0") << "the loader offers it";
    EXPECT_EQ(ask({73, 1, 95, 10, 0, 0x40}), "6 6 73 1 95 10 0 12") << "set only";

    // 150 bytes at 0x4000: pieces of 64, 64 (DATA packets) and 22 (one byte block).
    const Bytes fw = image(150);
    EXPECT_EQ(ask(prepare(0x4000)), "6 5 95 7 0 0 64");
    // Each 64-byte piece goes as DATA packets of 26, 26 and 12 bytes, is checked by its sum, and
    // is then written by 95 5 with the count 64 in its last two bytes.
    for (size_t piece : {0, 64}) {
        EXPECT_EQ(ask(data(fw, piece, 26)), "6 3 95 1 26");
        EXPECT_EQ(ask(data(fw, piece + 26, 26)), "6 3 95 1 26");
        EXPECT_EQ(ask(data(fw, piece + 52, 12)), "6 3 95 1 12");
        EXPECT_EQ(ask({95, 4}), sumReply(fw, piece, 64));
        EXPECT_EQ(ask({95, 5, 0, 64}), "6 3 95 7 0");
    }
    // The last 150 - 128 = 22 bytes go in one byte block instead of DATA packets, and the sum and
    // WRITE that follow cover those 22 bytes.
    Bytes block = {95, 0x8A, 0x20};
    block.insert(block.end(), fw.begin() + 128, fw.end());
    block.push_back(0x00);
    EXPECT_EQ(ask(block), "6 3 95 202 0");
    EXPECT_EQ(ask({95, 4}), sumReply(fw, 128, 22));
    EXPECT_EQ(ask({95, 5, 0, 22}), "6 3 95 7 0");
    EXPECT_EQ(m->flash().read(0x4000, 150), fw);
    EXPECT_EQ(m->flash().read(0x4000 + 150, 2), (Bytes{0xFF, 0xFF})) << "erased beyond";

    EXPECT_EQ(ask({95, 6}), "") << "REBOOT is not answered";
    auto r = m->takeRestart();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "reboot");
    EXPECT_FALSE(m->inLoader());
    // Build 2001 is 0x07D1, so its reply ends in the bytes 7 and 209.
    EXPECT_EQ(ask({73, 0xFF}), "6 6 73 255 0 0 7 209") << "build 2001";
    EXPECT_EQ(ask({3, 0x47, 0x20}), "6 7 3 7 0 47 2 16 1");

    // The dump must equal the 150 written bytes exactly, so it stops at the end of the written
    // data and does not cover the whole flash size.
    std::ifstream in(c.upgrade.flashDump, std::ios::binary);
    Bytes dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dumped, fw) << "the dump starts at the flash base";
    remove(c.upgrade.flashDump.c_str());
}

TEST_F(UpgradeTest, LoaderRefusesWhatDoesNotFit) {
    make();
    startLoader();
    EXPECT_EQ(ask({95, 5, 0, 0}), "6 3 95 7 14") << "WRITE before PREPARE";
    EXPECT_EQ(ask(data(image(26), 0, 26)), "6 3 95 1 0") << "DATA before PREPARE";
    // 0x3FFF lies one byte below the flash base, and 0x14000 is the first address past base plus
    // size.
    EXPECT_EQ(ask(prepare(0x3FFF)), "6 3 95 7 13") << "below the flash";
    EXPECT_EQ(ask(prepare(0x14000)), "6 3 95 7 13") << "beyond the flash";
    EXPECT_EQ(ask(prepare(0x4000)), "6 5 95 7 0 0 64");
    const Bytes fw = image(78);
    EXPECT_EQ(ask(data(fw, 0, 26)), "6 3 95 1 26");
    EXPECT_EQ(ask(data(fw, 26, 26)), "6 3 95 1 26");
    // 26 + 26 + 26 = 78 would pass the 64-byte block, so the third packet is refused and the model
    // holds 52 bytes, which is why a WRITE of 50 fails next.
    EXPECT_EQ(ask(data(fw, 52, 26)), "6 3 95 1 0") << "over the block size";
    EXPECT_EQ(ask({95, 5, 0, 50}), "6 3 95 7 14") << "count differs from the bytes held";
    EXPECT_EQ(m->flash().writeCount(), 0u);
    // A byte block over the block size is refused with an error reply.
    Bytes big = {95, 0x8A, 0x20};
    big.insert(big.end(), 24, 1);
    big.push_back(0x80);
    ask(big);
    Bytes more = {95, 0x8A, 0x20};
    more.insert(more.end(), 24, 1);
    more.push_back(0x81);
    ask(more);
    Bytes last = {95, 0x8A, 0x20};
    last.insert(last.end(), 24, 1);
    last.push_back(0x02);
    EXPECT_EQ(ask(last), "6 4 95 202 128 14");
}

// The running firmware accepts PREPARE at a flash address but refuses both WRITE and a byte block
// with code 7.
TEST_F(UpgradeTest, FirmwareTakesNoFlashWrites) {
    make();
    EXPECT_EQ(ask(prepare(0x4000)), "6 5 95 7 0 0 64");
    EXPECT_EQ(ask({95, 5, 0, 0}), "6 3 95 7 7");
    Bytes block = {95, 0x8A, 0x20, 1, 2, 0x00};
    EXPECT_EQ(ask(block), "6 4 95 202 128 7");
}

// Each fault trips once: the INIT reply is cut to five data bytes, the first DATA count is short
// and its chunk is dropped, the first sum is wrong, and LOAD gets no reply and leads to a restart
// that does not come back.
TEST_F(UpgradeTest, InjectedFaults) {
    c.upgrade.initReplySize = 5;
    c.upgrade.shortData = 1;
    c.upgrade.badSum = 1;
    c.upgrade.noLoadReply = true;
    c.upgrade.neverReturn = NeverReturn::AfterLoad;
    make();
    EXPECT_EQ(ask({95, 0}), "6 5 95 0 16 0 0");
    ask(prepare(0x10000000));
    const Bytes loader = image(26);
    EXPECT_EQ(ask(data(loader, 0, 26)), "6 3 95 1 20") << "short count, chunk dropped";
    EXPECT_EQ(ask(data(loader, 0, 26)), "6 3 95 1 26") << "the resend is taken";
    const std::string right = sumReply(loader, 0, 26);
    const std::string first = ask({95, 4});
    EXPECT_NE(first, right) << "the first sum is wrong";
    EXPECT_EQ(first.size(), right.size());
    EXPECT_EQ(ask({95, 4}), right) << "the chunk counted once";
    EXPECT_EQ(ask({95, 2}), "") << "no LOAD reply";
    auto r = m->takeRestart();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->comesBack);
}

// dropAtData counts DATA packets across both the firmware and the loader, so the one at 265 is
// chunk 1 and the packets at 269 and 270 are chunks 2 and 3.
TEST_F(UpgradeTest, BlockSizeZeroAndLinkDrop) {
    c.upgrade.blockSize = 0;
    c.upgrade.dropAtData = 3;
    make();
    ask(prepare(0x10000000));
    const Bytes loader = image(52);
    EXPECT_EQ(ask(data(loader, 0, 26)), "6 3 95 1 26");
    // With a block size of 0 the RAM upload at 265 still takes all 26 bytes; only the later flash
    // PREPARE reports a block of 0.
    EXPECT_EQ(ask({95, 2}), "6 2 95 2");
    m->takeRestart();
    EXPECT_EQ(ask(prepare(0x4000)), "6 5 95 7 0 0 0");
    EXPECT_EQ(ask(data(loader, 0, 26)), "6 3 95 1 0") << "nothing fits a block of 0";
    EXPECT_EQ(ask(data(loader, 0, 26)), "") << "chunk 3: the link drops";
    auto r = m->takeRestart();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "drop");
    EXPECT_TRUE(m->inLoader()) << "a link drop does not restart the module";
}

// A loader slow to start: the first connection after LOAD ignores the host
// for loaderStartMs, then answers as usual. Connections before LOAD do not.
TEST_F(UpgradeTest, SlowLoaderIgnoresTheHostAtFirst) {
    c.upgrade.loaderStartMs = 300;
    make();
    ModuleSession session(*m, makeRawFramer(), log);
    session.begin(FaultPlan{}, 1);
    const uint8_t query[] = {173, 0};
    EXPECT_FALSE(session.feed(query, 2).bytes.empty()) << "the firmware answers at once";
    startLoader();
    session.begin(FaultPlan{}, 2);
    EXPECT_TRUE(session.feed(query, 2).bytes.empty()) << "the loader is still starting";
    // The test waits 350 ms of real time against the 300 ms start, leaving 50 ms of margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(session.feed(query, 2).bytes, (Bytes{6, 0}));
    EXPECT_EQ(log.matching("fault quiet 300").size(), 1u);
}

// The module at address 8 sits behind the router at address 4, and packets for 8 reach it through
// router->receive.
TEST(UpgradeBehindRouter, ModuleRestartsInPlace) {
    EventLog log;
    ModuleConfig rc;
    rc.address = 4;
    rc.router = true;
    auto router = makeStandardModule(rc, log);
    ModuleConfig bc;
    bc.address = 8;
    bc.upgrade.neverReturn = NeverReturn::AfterReboot;
    router->attach(makeStandardModule(bc, log));
    std::vector<Packet> out;
    auto send = [&](Bytes d) {
        out.clear();
        router->receive(Packet::make(8, d.data(), d.size()), out);
    };
    send({95, 3, 0, 0x10, 0, 0, 0});
    send({95, 1, 1, 2, 3});
    send({95, 2});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text(), "8 2 95 2");
    // The module behind the router enters its loader without any restart of the router's own link.
    EXPECT_FALSE(router->takeRestart()) << "the router's link stays up";
    EXPECT_TRUE(router->behindAt(8)->inLoader());
    // With AfterReboot, REBOOT removes the module from behind the router, so the query that
    // follows gets no reply.
    send({95, 6});
    EXPECT_EQ(router->behindAt(8), nullptr) << "a module that never returns leaves the network";
    send({3, 0x49, 0x20});
    EXPECT_TRUE(out.empty());
}
