// The in-process frontends of this process's sharing servers (see aServerEndpoints.h).
#include "common/sharing/aServerEndpoints.h"

#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using Endpoint = std::pair<uint32_t, uint16_t>;

struct Registry {
    std::mutex mutex;
    std::vector<Endpoint> endpoints;
};

Registry& sRegistry()
{
    // Never deleted, so servers torn down late during exit still find the mutex and the list.
    static Registry* registry = new Registry; // outlives every server, also at exit
    return *registry;
}

// Counts pairs for the whole process; each call takes a new number, even one whose sockets turn
// out missing, so no endpoint name repeats.
std::atomic<unsigned long long> sPairs{0};

} // namespace

bool aServerEndpoints_Pair(zsock_t* bound, zsock_t* connected, const char* owner, const char* pair)
{
    const unsigned long long number = ++sPairs;
    return bound && connected && zsock_bind(bound, "inproc://%s-%llu-%s", owner, number, pair) == 0
        && zsock_connect(connected, "inproc://%s-%llu-%s", owner, number, pair) == 0;
}

void aServerEndpoints_Name(uint32_t address, uint16_t port, char* name, size_t size)
{
    // The address is written as eight hex digits and the port in decimal, matching what Add and
    // IsLocal are given.
    std::snprintf(name, size, "inproc://aServer-frontend-%08x-%u", address, static_cast<unsigned>(port));
}

void aServerEndpoints_Add(uint32_t address, uint16_t port)
{
    std::lock_guard<std::mutex> lock(sRegistry().mutex);
    // Duplicate entries are kept; each Remove takes out one of them.
    sRegistry().endpoints.emplace_back(address, port);
}

void aServerEndpoints_Remove(uint32_t address, uint16_t port)
{
    std::lock_guard<std::mutex> lock(sRegistry().mutex);
    auto& list = sRegistry().endpoints;
    const auto it = std::find(list.begin(), list.end(), Endpoint{address, port});
    if (it != list.end())
        list.erase(it);
}

bool aServerEndpoints_IsLocal(uint32_t address, uint16_t port)
{
    std::lock_guard<std::mutex> lock(sRegistry().mutex);
    const auto& list = sRegistry().endpoints;
    return std::find(list.begin(), list.end(), Endpoint{address, port}) != list.end();
}
