// The object layer's default networked connection end to end: a Module
// connected with the default settings serves its module; another Link of
// this process and another process (the find_module example) reach it
// through that server; with local-only off, a process in the other network
// namespace finds it by beacon; the transport fallback reaches a served
// module; a module behind a router is connected with the default settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "common/link/aLinkTable.h"
#include "device_api/Module.h"
#include "device_api/SystemClass.h"
#include "tests/devapi/SimModule.h"
#include "tests/discovery/NetNamespace.h"
#include "tests/sharing/SharingFixture.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace sharingtest;
using Veltrane::Corvantis::aWeaveConfig;
using Veltrane::Corvantis::Module;
using Veltrane::Corvantis::SystemClass;

constexpr uint32_t kSerial = 0x00C0FFEE;

linkSpec sTcpSpec(uint16_t port) { return devapitest::loopbackSpec(kSerial, port); }

uint32_t sSerialThrough(Module& module)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
}

std::string sExample(const char* name)
{
    return std::string(UPDATER_BINARY_DIR) + "/examples/" + name;
}

TEST(NetworkedLink, DefaultSettingsServeTheModuleToOtherLinksAndProcesses)
{
    REQUIRE_PRIVATE_NETNS();
    modsim::Simulator sim(simOptions(kSerial));
    sim.start();
    Module owner(2, 0);
    ASSERT_EQ(owner.connectFromSpec(sTcpSpec(sim.port())), aErrNone);
    EXPECT_EQ(owner.getModuleAddress(), kAddress);
    aWeaveConfig config;
    ASSERT_EQ(owner.getConfig(&config), aErrNone);
    EXPECT_NE(config.port, 0);
    EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));
    const aLinkItem* item = aLinkTable_Find(owner.getLink()->getLinkId());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->type, AWEAVE) << "the owner, too, talks through its server";
    EXPECT_EQ(sSerialThrough(owner), kSerial);

    // Another Module of this process: the direct link is served, so USB and
    // TCP/IP find nothing and the fallback finds the server.
    Module second(2, 0);
    EXPECT_EQ(second.discoverAndConnect(USB, kSerial), aErrNone);
    EXPECT_EQ(sSerialThrough(second), kSerial);
    aWeaveConfig noFallback;
    noFallback.fallback = false;
    Module third(2, 0);
    third.setConfig(noFallback);
    EXPECT_EQ(third.discoverAndConnect(USB, kSerial), aErrNotFound);

    // Another process.
    testsupport::TempDir scratch;
    const auto run = testsupport::runProcess(sExample("find_module"), {"--serial", "00C0FFEE"}, scratch.path(),
                                             scratch.path(), std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "serial 00C0FFEE model 17 version 2.15.3\n");
    owner.disconnect();
    second.disconnect();
    sim.stop();
}

// A program that ends with its server and client links still open must exit
// cleanly: the messaging library's own exit handler used to pull the sockets
// from under the running tasks and abort the process.
TEST(NetworkedLink, AProgramEndingWithLinksOpenExitsCleanly)
{
    REQUIRE_PRIVATE_NETNS();
    modsim::Simulator sim(simOptions(kSerial));
    sim.start();
    testsupport::TempDir scratch;
    for (int run = 0; run < 3; ++run) {
        const auto result = testsupport::runProcess(std::string(UPDATER_BINARY_DIR) + "/tests/sharing/exit_with_links",
                                                    {std::to_string(sim.port())}, scratch.path(), scratch.path(),
                                                    std::chrono::seconds(20));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "answered\n");
        EXPECT_EQ(result.err, "") << "no socket left behind";
    }
    sim.stop();
}

TEST(NetworkedLink, ModuleBehindARouterWithDefaultSettings)
{
    REQUIRE_PRIVATE_NETNS();
    modsim::SimOptions routerOptions = simOptions(0x0A0A0A0A);
    routerOptions.module.router = true;
    modsim::SimOptions behindOptions = simOptions(0x11111111);
    behindOptions.module.address = 8;
    behindOptions.behind = true;
    modsim::Simulator sim(routerOptions, {behindOptions});
    sim.start();
    Module router(2, 0);
    linkSpec spec = sTcpSpec(sim.port());
    spec.serialNumber = 0x0A0A0A0A;
    ASSERT_EQ(router.connectFromSpec(spec), aErrNone);
    Module behind(8, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(behind.getLink()->getLinkId(), router.getLink()->getLinkId());
    EXPECT_EQ(sSerialThrough(behind), 0x11111111u);
    EXPECT_EQ(sSerialThrough(router), 0x0A0A0A0Au);
    behind.disconnect();
    EXPECT_TRUE(router.isConnected()) << "each holds its own use";
    router.disconnect();
    sim.stop();
}

// serve_module in this (tool) namespace, serving on veth0; find_module in
// the device namespace finds it by beacon across the veth pair.
TEST(NetworkedLink, ABeaconFindsANetworkServerFromAnotherNamespace)
{
    REQUIRE_PRIVATE_NETNS();
    const char* devicePid = std::getenv("UPDATER_NETNS_DEVICE_PID");
    ASSERT_NE(devicePid, nullptr);
    modsim::Simulator sim(simOptions(kSerial));
    sim.start();
    testsupport::TempDir scratch;
    const std::string target = "127.0.0.1:" + std::to_string(sim.port());
    const std::string serve = sExample("serve_module");
    const std::string out = (std::filesystem::path(scratch.path()) / "serve.txt").string();
    std::vector<std::string> words{serve, "--tcp", target, "--serial", "00C0FFEE", "--network", "--seconds", "30"};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t server = 0;
    ASSERT_EQ(posix_spawn(&server, serve.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && testsupport::slurp(out).find("serving") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(testsupport::slurp(out).find("on 10.77.0.1:"), std::string::npos) << testsupport::slurp(out);

    const auto run = testsupport::runProcess(
        "/usr/bin/nsenter", {"-t", devicePid, "-n", sExample("find_module"), "--interface", "10.77.0.2"},
        scratch.path(), scratch.path(), std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "serial 00C0FFEE model 17 version 2.15.3\n");
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    sim.stop();
}

} // namespace
