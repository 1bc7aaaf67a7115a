// exit_with_links: a program that leaves its links open when it ends. It
// connects the module at 127.0.0.1:PORT directly, puts a sharing server in
// front of it, talks to the module once through the server, and returns
// from main without closing anything. The sharing test runs it to check
// that such a program still exits cleanly.
//
//   exit_with_links PORT
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "common/link/aLink.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint32_t device = aLink_CreateTCPIP(1, loopback, static_cast<uint32_t>(std::atoi(argv[1])));
    uint16_t port = 0;
    uint32_t served = loopback;
    const uint32_t client = device ? aLink_CreateServer(device, &port, &served, true) : 0;
    // A second client of the server, as another part of the program would make.
    const uint32_t other = client ? aLink_CreateClient(loopback, port, 0) : 0;
    if (!other) {
        std::fprintf(stderr, "exit_with_links: no served link\n");
        return 1;
    }
    const uint8_t echo[3] = {23, 'x', 1};
    aPacket* request = aPacket_CreateWithData(4, sizeof echo, echo);
    aLink_PutPacket(other, request);
    aPacket_Destroy(&request);
    aPacket* reply = aLink_AwaitPacket(other, 2000);
    const bool answered = reply != nullptr;
    aPacket_Destroy(&reply);
    std::printf("%s\n", answered ? "answered" : "no answer");
    return 0;
}
