// ServerUrlCheck: which update-server URLs the command line accepts, and which
// of them leave firmware unprotected in transit. Used by _get_params to judge
// -u and by start-up to warn before any command reaches the server.
#pragma once

#include <string>

// True for a URL that begins with "http://" or "https://" (scheme in any
// case) and names a host after it.
bool IsServerUrl(const std::string& url);

// True for a plain-HTTP URL whose host is not a loopback address
// (localhost, 127.0.0.0/8 or ::1): an attacker on the path could hand the
// updater any firmware.
bool IsUnprotectedServerUrl(const std::string& url);

// The warning start-up prints for such a URL.
std::string UnprotectedServerWarning(const std::string& url);
