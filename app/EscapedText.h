// EscapedText: text that came from an update server or a module (device
// names, build numbers and versions, the feature token), made safe to print
// on a terminal. Used by the printers of the device table, the build list
// and the token.
#pragma once

#include <string>
#include <string_view>

// The text with every control character written as \xNN (two upper-case hex
// digits): the C0 controls 0x00 to 0x1F, DEL 0x7F, and the C1 controls in
// their UTF-8 form (C2 80 to C2 9F, written as \xC2\xNN). Everything else,
// other UTF-8 included, is kept as it is.
std::string EscapedText(std::string_view text);
