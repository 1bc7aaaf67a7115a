// aMulticast endpoints (see aMulticast.h) over getaddrinfo and a UDP socket.
#include "common/discovery/aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/discovery/aDiscovery.h"

// An endpoint owns three getaddrinfo results (the group to send to, the address to bind, the
// interface to use) and the socket. aMulticast_Destroy releases all of them.
struct aMulticast {
    addrinfo* group = nullptr;
    addrinfo* bindAddress = nullptr;
    addrinfo* interfaceAddress = nullptr;
    int socket = -1;
    int role = aMULTICAST_RECEIVER;
};

namespace {

addrinfo* sResolve(const char* host, const char* service, const addrinfo& hints)
{
    addrinfo* result = nullptr;
    if (getaddrinfo(host, service, &hints, &result) != 0)
        return nullptr;
    return result;
}

bool sIPv4(const aMulticast* m)
{
    return m->group->ai_family == AF_INET && m->interfaceAddress->ai_family == AF_INET;
}

in_addr sAddress(const addrinfo* a)
{
    return reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
}

bool sConfigure(aMulticast* m)
{
    // Address reuse is explicitly off, so a second receiver on a taken port fails to bind. The
    // server probe in the discovery search depends on that.
    const int off = 0;
    if (setsockopt(m->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
        return false;
    // Only a receiver binds, to any local address on the port. For a sender, the bind address only
    // has to resolve.
    if (m->role == aMULTICAST_RECEIVER && bind(m->socket, m->bindAddress->ai_addr, m->bindAddress->ai_addrlen) != 0)
        return false;
    // Resolution allowed any address family, but only an IPv4 group and interface go on; anything
    // else fails creation.
    if (!sIPv4(m))
        return false;
    ip_mreq membership{};
    membership.imr_multiaddr = sAddress(m->group);
    membership.imr_interface = sAddress(m->interfaceAddress);
    // Joining the group on the interface lets a receiver get the group's datagrams; senders join
    // too.
    if (setsockopt(m->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return false;
    const in_addr out = sAddress(m->interfaceAddress);
    if (setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
        return false;
    const unsigned char ttl = 1; // never beyond the local segment
    if (setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        return false;
    // Receives give up after one second, and the failure shows as aMULTICAST_FAILED.
    timeval wait{1, 0};
    if (setsockopt(m->socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        return false;
    // Loopback delivery stays on so endpoints on the same host hear each other, which the loopback
    // search relies on.
    const unsigned char loop = 1;
    return setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

} // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, int port, int role)
{
    if (role != aMULTICAST_SENDER && role != aMULTICAST_RECEIVER)
        return nullptr;
    // 0 stands for the loopback interface.
    if (interfaceAddress == 0)
        interfaceAddress = htonl(INADDR_LOOPBACK);
    char interfaceText[INET_ADDRSTRLEN];
    char groupText[INET_ADDRSTRLEN];
    // Six bytes hold the longest port text, "65535", and its terminator.
    char portText[6];
    if (!aDiscovery_ConvertIPv4Interface(interfaceAddress, interfaceText, sizeof interfaceText)
        || !aDiscovery_ConvertIPv4Interface(groupAddress, groupText, sizeof groupText) || port < 0 || port > 65535)
        return nullptr;
    std::snprintf(portText, sizeof portText, "%d", port);

    aMulticast* m = new (std::nothrow) aMulticast;
    if (!m)
        return nullptr;
    m->role = role;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    m->group = sResolve(groupText, portText, hints);
    if (m->group) {
        addrinfo bindHints{};
        bindHints.ai_family = m->group->ai_family;
        bindHints.ai_socktype = m->group->ai_socktype;
        bindHints.ai_protocol = m->group->ai_protocol;
        // A sender resolves the interface address with port 0. A receiver uses AI_PASSIVE with no
        // host, which gives the wildcard address on the port.
        if (role == aMULTICAST_SENDER) {
            m->bindAddress = sResolve(interfaceText, "0", bindHints);
        } else {
            bindHints.ai_flags = AI_PASSIVE;
            m->bindAddress = sResolve(nullptr, portText, bindHints);
        }
        m->interfaceAddress = sResolve(interfaceText, "0", bindHints);
    }
    if (m->group && m->bindAddress && m->interfaceAddress) {
        m->socket = ::socket(m->group->ai_family, m->group->ai_socktype | SOCK_CLOEXEC, m->group->ai_protocol);
        if (m->socket >= 0 && sConfigure(m))
            return m;
    }
    // Every failure ends here. Destroy frees only what was set, and a socket still at -1 is not
    // closed.
    aMulticast_Destroy(&m);
    return nullptr;
}

int aMulticast_Send(aMulticast* m, const void* data, uint32_t length)
{
    if (!m)
        return aMULTICAST_NULL;
    if (m->role != aMULTICAST_SENDER)
        return aMULTICAST_WRONG_ROLE;
    const ssize_t n = sendto(m->socket, data, length, 0, m->group->ai_addr, m->group->ai_addrlen);
    // Returns the byte count sent or aMULTICAST_FAILED; a partial send returns its smaller count.
    return n < 0 ? aMULTICAST_FAILED : static_cast<int>(n);
}

int aMulticast_Receive(aMulticast* m, void* buffer, size_t size)
{
    if (!m)
        return aMULTICAST_NULL;
    if (m->role != aMULTICAST_RECEIVER)
        return aMULTICAST_WRONG_ROLE;
    // Returns the byte count received, or aMULTICAST_FAILED on error or timeout. recv cuts a
    // datagram larger than size.
    const ssize_t n = recv(m->socket, buffer, size, 0);
    return n < 0 ? aMULTICAST_FAILED : static_cast<int>(n);
}

int aMulticast_Destroy(aMulticast** endpoint)
{
    // A null handle or endpoint returns aMULTICAST_NULL. Otherwise the caller's pointer is
    // cleared, so calling again returns the null code.
    if (!endpoint || !*endpoint)
        return aMULTICAST_NULL;
    aMulticast* m = *endpoint;
    if (m->group)
        freeaddrinfo(m->group);
    if (m->bindAddress)
        freeaddrinfo(m->bindAddress);
    if (m->interfaceAddress)
        freeaddrinfo(m->interfaceAddress);
    if (m->socket >= 0)
        close(m->socket);
    delete m;
    *endpoint = nullptr;
    return 0;
}

int aMulticast_Socket(const aMulticast* m)
{
    // A null endpoint gives -1, the same value as a socket never opened.
    return m ? m->socket : -1;
}
