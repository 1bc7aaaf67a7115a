// zBeaconInterface: the process-wide choice of the network interface that
// UDP beacon tasks start on. A beacon task reads the interface once, when it
// starts, so whoever starts one (a beacon search, a sharing server) sets the
// interface and holds this lock until its task is up; a beacon search holds
// it for its whole run.
#pragma once

// An interface text is acceptable when it is a dotted IPv4 address, "" or
// "*". Both set operations refuse any other text with false and do not lock.
bool zBeaconInterface_setAndLock(const char* interfaceText);
void zBeaconInterface_unlock();
// As setAndLock, saving the current interface first for restoreAndUnlock.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
void zBeaconInterface_restoreAndUnlock();
