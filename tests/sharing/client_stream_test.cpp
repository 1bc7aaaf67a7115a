// The client stream against a bare ROUTER standing in for a server's
// frontend: written blocks arrive as single frames, frames are read back
// byte by byte, an empty frame fails once, and a stream with no server
// behind it neither blocks nor fails its writes; deletion and a link's
// close are prompt.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>

#include <chrono>
#include <thread>

#include "common/link/aLink.h"
#include "common/sharing/aStream_ZeroMQClient.h"
#include "tests/discovery/NetNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

long long sSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct FakeFrontend {
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    uint16_t port = 0;
    zframe_t* identity = nullptr;
    FakeFrontend()
    {
        port = static_cast<uint16_t>(zsock_bind(router, "tcp://127.0.0.1:*"));
        zsock_set_rcvtimeo(router, 3000);
    }
    ~FakeFrontend()
    {
        zframe_destroy(&identity);
        zsock_destroy(&router);
    }
    Bytes receive()
    {
        zmsg_t* msg = zmsg_recv(router);
        if (!msg)
            return {};
        zframe_destroy(&identity);
        identity = zmsg_pop(msg);
        zframe_t* body = zmsg_pop(msg);
        Bytes out(zframe_data(body), zframe_data(body) + zframe_size(body));
        zframe_destroy(&body);
        zmsg_destroy(&msg);
        return out;
    }
    void send(const Bytes& frame)
    {
        zframe_t* id = zframe_dup(identity);
        zframe_t* body = zframe_new(frame.data(), frame.size());
        zframe_send(&id, router, ZFRAME_MORE);
        zframe_send(&body, router, 0);
    }
};

aStream* sClient(uint16_t port)
{
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), port, &stream), aErrNone);
    return stream;
}

TEST(ClientStream, BlocksGoOutAsFramesAndFramesComeBackByteByByte)
{
    REQUIRE_PRIVATE_NETNS();
    FakeFrontend server;
    aStream* stream = sClient(server.port);
    ASSERT_NE(stream, nullptr);
    const uint8_t one = 7;
    EXPECT_EQ(aStream_Write(stream, &one, 1), aErrUnimplemented); // packets only, never single bytes
    const Bytes packet{4, 2, 23, 1};
    ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
    EXPECT_EQ(server.receive(), packet);

    server.send({4, 4, 23, 1, 2, 3});
    for (uint8_t expected : {4, 4, 23, 1, 2, 3}) {
        uint8_t byte = 0;
        ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
        EXPECT_EQ(byte, expected);
    }
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady); // waits for a new frame
    EXPECT_GE(sSince(start), 900);

    // An empty frame fails one read and does not stay in the way.
    server.send({});
    server.send({6});
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIndexRange);
    ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 6);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(ClientStream, WithoutAServerReadsTimeOutAndWritesSucceed)
{
    REQUIRE_PRIVATE_NETNS();
    aStream* nowhere = nullptr;
    EXPECT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), 1, nullptr), aErrParam);
    ASSERT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), 1, &nowhere), aErrNone);
    const Bytes packet{4, 0};
    EXPECT_EQ(aStream_Write(nowhere, packet.data(), packet.size()), aErrNone);
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Read(nowhere, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_Read(nowhere, &byte, 1), aErrNotReady);
    EXPECT_GE(sSince(start), 1800);
    EXPECT_LT(sSince(start), 3000);
    EXPECT_EQ(aStream_Destroy(&nowhere), aErrNone);
}

TEST(ClientStream, DeletionWhileWaitingEndsAtOnce)
{
    REQUIRE_PRIVATE_NETNS();
    FakeFrontend server;
    aStream* stream = sClient(server.port);
    ASSERT_NE(stream, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the task is in its wait
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_LT(sSince(start), 300);
    EXPECT_EQ(stream, nullptr);
}

// A link closing its client stream wakes the reader's one-second wait
// instead of waiting it out; a read that is woken reports nothing yet.
TEST(ClientStream, AWakeEndsTheReadersWaitAndAClientLinkClosesAtOnce)
{
    REQUIRE_PRIVATE_NETNS();
    FakeFrontend server;
    aStream* stream = sClient(server.port);
    ASSERT_NE(stream, nullptr);
    uint8_t byte = 0;
    aErr read = aErrNone;
    const auto start = Clock::now();
    std::thread reader([&] { read = aStream_Read(stream, &byte, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(aStream_ClientWake(stream), aErrNone);
    reader.join();
    EXPECT_EQ(read, aErrNotReady);
    EXPECT_LT(sSince(start), 500);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);

    uint32_t link = aLink_CreateClient(htonl(INADDR_LOOPBACK), server.port, 0);
    ASSERT_NE(link, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the reader is in its wait
    const auto closing = Clock::now();
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_LT(sSince(closing), 500);
}

} // namespace
