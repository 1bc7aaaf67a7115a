// EscapedText: see EscapedText.h.
#include "app/EscapedText.h"

namespace {

// Writes the byte as \x and two upper-case hex digits: 0x1B becomes "\x1B".
void sAppendEscape(std::string& out, unsigned char byte)
{
    static const char HEX[] = "0123456789ABCDEF";
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
}

} // namespace

std::string EscapedText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            sAppendEscape(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            sAppendEscape(out, byte);
            sAppendEscape(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}
