// Discovery of modules served by sharing servers: a beacon search on one
// network interface, or on this machine only a multicast search over the
// loopback interface. Both deliver the 128-byte linkSpec a server announces
// for its module. Used by aDiscovery_EnumerateModules for the sharing types,
// and (the constants and the payload rule) by the sharing server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/discovery/aDiscovery_USB.h"
#include "common/link/aLinkSpec.h"

// What a searching client publishes, without terminator.
constexpr const char* DISCOVERY_BEACON_FILTER = "Corvantis2-Discovery";
constexpr size_t DISCOVERY_BEACON_FILTER_LENGTH = 20;
constexpr int aDISCOVERY_BEACON_PORT = 8585;
constexpr int aDISCOVERY_BEACON_INTERVAL_MS = 100;
constexpr int aDISCOVERY_BEACON_ATTEMPTS = 22; // beacon intervals a search lasts

// Loopback multicast search: group 224.0.0.7 through 127.0.0.1, queries to
// 9850 + offset, replies on 9950 + offset, offsets 0 to 49.
constexpr uint32_t aDISCOVERY_MULTICAST_GROUP = 0x070000E0; // 224.0.0.7, network order
constexpr uint32_t aDISCOVERY_LOOPBACK = 0x0100007F;        // 127.0.0.1, network order
constexpr int aDISCOVERY_QUERY_PORT = 9850;
constexpr int aDISCOVERY_REPLY_PORT_BASE = 9950;
constexpr int aDISCOVERY_MULTICAST_OFFSETS = 50;
constexpr uint32_t aDISCOVERY_MULTICAST_QUERY = 0xABCDDCBA; // sent little-endian: BA DC CD AB

// A server's announcement is its module's linkSpec, exactly 128 bytes as it
// is held in memory. Fills spec and returns true only for a payload of that
// size whose type is one of the sharing types.
bool aDiscovery_ParseServerSpec(const uint8_t* data, size_t length, linkSpec* spec);

// Finds served modules: with interface 0 or 127.0.0.1 (or when the machine
// has no IPv4 interface) by the loopback multicast search, which reports
// only local-only servers; otherwise by beacons on that interface. Each
// module is reported once per search. Returns the count of modules whose
// callback set the taken flag.
uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryModuleFoundProc found, void* reference,
                                           uint32_t networkInterface);

// Stores up to capacity IPv4 interface addresses (network order) in the
// order the messaging library lists the interfaces (loopback is not
// listed); returns how many. 0 for a null array.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity);
