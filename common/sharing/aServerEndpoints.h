// aServerEndpoints: the in-process endpoints of sharing. The internal socket
// pairs of the sharing server and of the client stream connect through
// endpoints of their own, never reused. And the frontends of the sharing
// servers running in this process are listed: a server also binds its
// frontend to an in-process endpoint and
// lists it here; a client stream to a server of its own process connects
// there instead of over TCP, which spares each request and each reply two
// trips through the messaging library's I/O thread and the loopback
// interface. The frames are the same either way. Used by aServer_ZeroMQ and
// aStream_ZeroMQClient.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct _zsock_t zsock_t; // the messaging library's socket

// Binds `bound` to a fresh in-process endpoint (named after the owner and the
// pair, and numbered: an endpoint of a pair just closed may not be free yet)
// and connects `connected` to it. False when a socket is missing or either
// step fails.
bool aServerEndpoints_Pair(zsock_t* bound, zsock_t* connected, const char* owner, const char* pair);

// The in-process endpoint name of the frontend served on that address
// (network order) and port.
void aServerEndpoints_Name(uint32_t address, uint16_t port, char* name, size_t size);
void aServerEndpoints_Add(uint32_t address, uint16_t port);
void aServerEndpoints_Remove(uint32_t address, uint16_t port);
// True while a server of this process serves on that address and port.
bool aServerEndpoints_IsLocal(uint32_t address, uint16_t port);
