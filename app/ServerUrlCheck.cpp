// ServerUrlCheck: see ServerUrlCheck.h.
#include "app/ServerUrlCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

namespace {

constexpr const char HTTP[] = "http://";
constexpr const char HTTPS[] = "https://";

bool sHasScheme(const std::string& url, const char* scheme, size_t length)
{
    return url.size() >= length && strncasecmp(url.c_str(), scheme, length) == 0;
}

// The host part after the scheme: without user information or port, and
// without the brackets of an IPv6 literal.
std::string sHost(const std::string& url, size_t schemeLength)
{
    std::string authority = url.substr(schemeLength);
    const size_t end = authority.find_first_of("/?#");
    if (end != std::string::npos)
        authority.resize(end);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        // An unclosed bracket yields an empty host, which IsServerUrl then refuses.
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    const size_t colon = authority.find(':');
    if (colon != std::string::npos)
        authority.resize(colon);
    return authority;
}

bool sIsLoopback(const std::string& host)
{
    if (strcasecmp(host.c_str(), "localhost") == 0)
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

} // namespace

bool IsServerUrl(const std::string& url)
{
    size_t scheme = 0;
    if (sHasScheme(url, HTTP, sizeof HTTP - 1))
        scheme = sizeof HTTP - 1;
    else if (sHasScheme(url, HTTPS, sizeof HTTPS - 1))
        scheme = sizeof HTTPS - 1;
    else
        return false;
    return !sHost(url, scheme).empty();
}

bool IsUnprotectedServerUrl(const std::string& url)
{
    if (!sHasScheme(url, HTTP, sizeof HTTP - 1))
        return false;
    return !sIsLoopback(sHost(url, sizeof HTTP - 1));
}

std::string UnprotectedServerWarning(const std::string& url)
{
    return "Warning: the update server " + url +
           " is reached over plain HTTP; firmware is then not protected in transit.";
}
