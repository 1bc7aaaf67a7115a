// HTTPRequest: one HTTP or HTTPS GET on libcurl whose parameters travel in the
// query string and whose whole answer is read into memory. Used by
// UpdateServerRequest for every question to the update server.
//
// TLS peers are verified, host name included, against the system's CA store;
// a private server's CA is trusted through CURL_CA_BUNDLE (or SSL_CERT_FILE,
// SSL_CERT_DIR), as with other libcurl programs. A connect time-out, a
// low-speed limit and an overall limit on one answer end a dead, stalled or
// dripping server instead of waiting for ever; the body kept is capped.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "updater/HTTPResponse.h"

class HTTPRequest {
  public:
    using Parameters = std::map<std::string, std::string>;

    // Defaults: any real server on any usable link meets them. A firmware
    // answer of a few MiB takes seconds; even the largest answer allowed
    // (below) needs only about 50 KiB/s to finish within the overall limit.
    static constexpr long CONNECT_TIMEOUT_SECONDS = 30;
    static constexpr long LOW_SPEED_BYTES_PER_SECOND = 1024;
    static constexpr long LOW_SPEED_SECONDS = 30;
    static constexpr long ANSWER_TIMEOUT_SECONDS = 30 * 60;
    // The base64 text of the largest BIRD file that loads (BirdFile's
    // payload cap, compressed at worst, about 85.4 MiB) plus headroom.
    static constexpr size_t MAX_ANSWER_BYTES = size_t(96) << 20;

    struct Limits {
        long connectTimeoutSeconds = CONNECT_TIMEOUT_SECONDS;    // to establish the connection (and TLS)
        long lowSpeedBytesPerSecond = LOW_SPEED_BYTES_PER_SECOND; // abort when the rate stays below this...
        long lowSpeedSeconds = LOW_SPEED_SECONDS;                 // ...for this long
        size_t maxAnswerBytes = MAX_ANSWER_BYTES;                 // largest body kept
        long answerTimeoutSeconds = ANSWER_TIMEOUT_SECONDS;       // one whole request, connection included
    };

    // base?key=value&key=value& in the map's key order; exactly base when the
    // map is empty. Keys and values are taken as they are (no percent-encoding).
    static std::string BuildURL(const std::string& base, const Parameters& parameters);

    // Performs the GET. Any HTTP status is a normal return; transport failures
    // throw std::runtime_error with libcurl's description of the error, and a
    // body beyond maxAnswerBytes with "Answer larger than N bytes".
    static HTTPResponse GET(const std::string& base, const Parameters& parameters);

    // Process-wide limits used by GET (set before requests start).
    static Limits GetLimits();
    static void SetLimits(const Limits& limits);
};
