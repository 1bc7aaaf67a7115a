// BuildFileName: see BuildFileName.h.
#include "updater/BuildFileName.h"

// Only names of the form digits plus ".bird" yield a build number; every other name yields 0,
// which is never a valid build.
uint32_t BuildOfFileName(std::string_view name)
{
    constexpr std::string_view suffix = ".bird";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return 0;
    const std::string_view digits = name.substr(0, name.size() - suffix.size());
    // digits is non-empty here, so reading digits[0] is valid; a leading zero rejects "0.bird" and
    // "01.bird", and more than ten digits cannot fit 32 bits.
    if (digits.size() > 10 || digits[0] == '0')
        return 0;
    uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + uint64_t(c - '0');
    }
    // Ten digits reach at most 9999999999, which uint64_t holds, so the overflow check happens
    // once here: "4294967296.bird" gives 0.
    return value > 0xFFFFFFFFull ? 0 : uint32_t(value);
}

bool IsBuildFileName(std::string_view name) { return BuildOfFileName(name) != 0; }

std::string BuildFileName(uint32_t build) { return std::to_string(build) + ".bird"; }
