// aPollerWait: a messaging poller wait that first keeps the short watch of
// aSpinWait.h, so that a message arriving mid-request is taken without a
// sleep and a wake-up. Used by the sharing server's tasks and by the client
// stream.
#pragma once

typedef struct _zpoller_t zpoller_t; // the messaging library's poller

// As zpoller_wait: the ready socket, or null on time-out or termination.
void* aPollerWait(zpoller_t* poller, int timeoutMs);
