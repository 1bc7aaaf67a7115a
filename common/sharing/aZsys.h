// aZsys_Init: the device library's one-time set-up of the messaging library,
// called before the first socket or task of the sharing server, its client
// stream or beacon discovery. It keeps the process's own handling of SIGINT
// and SIGTERM instead of the messaging library's, so Ctrl+C reaches the
// program as it would without sharing. At exit it stops the process's
// client links and sharing servers before the messaging library shuts down.
#pragma once

void aZsys_Init();
