// Test support for the sharing server and its clients: a simulated module
// on TCP loopback with a direct link and a sharing server in front of it,
// and a raw client that exchanges packet frames with the server's frontend.
#pragma once

#include <arpa/inet.h>
#include <czmq.h>

#include <string>
#include <vector>

#include "common/link/aLink.h"
#include "sim/Simulator.h"

namespace sharingtest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddress = 4;
constexpr uint8_t kModel = 17;

inline modsim::SimOptions simOptions(uint32_t serial)
{
    modsim::SimOptions o;
    o.module.serial = serial;
    o.module.address = kAddress;
    o.module.model = kModel;
    o.module.version = modsim::packVersion(2, 15, 3);
    return o;
}

// A module served by a local-only sharing server of this process.
struct ServedModule {
    modsim::Simulator sim;
    uint32_t device = 0;
    uint32_t client = 0;
    uint16_t port = 0;
    uint32_t served = htonl(INADDR_LOOPBACK);

    explicit ServedModule(uint32_t serial = 0x00C0FFEE) : sim(simOptions(serial))
    {
        sim.start();
        device = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), sim.port());
        if (device)
            client = aLink_CreateServer(device, &port, &served, true);
    }
    ~ServedModule()
    {
        if (client)
            aLink_Destroy(&client); // takes the device link and its server with it
        else if (device)
            aLink_Destroy(&device);
        sim.stop();
    }
    // Packets the module received from log index `from` on, as wire text.
    std::vector<std::string> received(size_t from = 0) { return sim.log().matching("rx ", from); }
};

// A client speaking packet frames to a server's frontend directly.
struct RawClient {
    zsock_t* socket;
    explicit RawClient(uint16_t port, const char* host = "127.0.0.1")
    {
        socket = zsock_new(ZMQ_DEALER);
        zsock_set_rcvtimeo(socket, 3000);
        zsock_connect(socket, "tcp://%s:%d", host, port);
    }
    ~RawClient() { zsock_destroy(&socket); }
    void send(const Bytes& frame)
    {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, socket, 0);
    }
    void sendPacket(uint8_t address, const Bytes& data)
    {
        Bytes wire{address, static_cast<uint8_t>(data.size())};
        wire.insert(wire.end(), data.begin(), data.end());
        send(wire);
    }
    // The next frame, or empty after the wait.
    Bytes receive(int waitMs = 3000)
    {
        zsock_set_rcvtimeo(socket, waitMs);
        zframe_t* f = zframe_recv(socket);
        if (!f)
            return {};
        Bytes out(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        return out;
    }
};

} // namespace sharingtest
