// aServerEndpoints: the frontends of the sharing servers running in this
// process. A server also binds its frontend to an in-process endpoint and
// lists it here; a client stream to a server of its own process connects
// there instead of over TCP, which spares each request and each reply two
// trips through the messaging library's I/O thread and the loopback
// interface. The frames are the same either way. Used by aServer_ZeroMQ and
// aStream_ZeroMQClient.
#pragma once

#include <cstddef>
#include <cstdint>

// The in-process endpoint name of the frontend served on that address
// (network order) and port.
void aServerEndpoints_Name(uint32_t address, uint16_t port, char* name, size_t size);
void aServerEndpoints_Add(uint32_t address, uint16_t port);
void aServerEndpoints_Remove(uint32_t address, uint16_t port);
// True while a server of this process serves on that address and port.
bool aServerEndpoints_IsLocal(uint32_t address, uint16_t port);
