// BuildFileName: the names under which the store files BIRD files,
// "NNNN.bird" with NNNN the build number in decimal. Settings values that
// name a stored file are used only when they have this form, so a value can
// never lead outside the device's directory. Used by the store and the
// update, download and recovery flows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// True for "1.bird" to "4294967295.bird": digits without a leading zero, a
// build number above 0 that fits 32 bits, and ".bird"; nothing else.
bool IsBuildFileName(std::string_view name);

// The build number of a name IsBuildFileName accepts; 0 for any other.
uint32_t BuildOfFileName(std::string_view name);

// "NNNN.bird" for build NNNN.
std::string BuildFileName(uint32_t build);
