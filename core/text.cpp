/*
 * Converts names between UTF-8 and Latin-1 and screens them for display. One strict decoder serves
 * both utf8_to_latin1, which collects the Latin-1 bytes, and latin1_refusal, which only classifies
 * the text. latin1_to_utf8 goes the other way and cannot fail, and shown escapes control bytes
 * without decoding.
 */
#include "core/text.h"

#include <cstdint>

namespace core {

namespace {

// Invalid wins over OutsideLatin1: decoding goes on after a character outside Latin-1, so a later
// bad sequence still makes the whole text Invalid.
enum class Decoded { Ok, Invalid, OutsideLatin1 };

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode(std::string_view utf8, std::string *latin1)
{
    bool outside = false;
    size_t i = 0;
    while (i < utf8.size()) {
        const uint8_t lead = uint8_t(utf8[i]);
        size_t extra;
        uint32_t c;
        if (lead < 0x80) {
            extra = 0;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            c = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            c = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            c = lead & 0x07u;
        } else {
            // Lead bytes 0x80..0xC1 are refused here, as are 0xF5..0xFF. That range holds
            // continuation bytes and the two leads that could only start overlong two-byte forms.
            return Decoded::Invalid;
        }
        // Checked before any continuation byte is read, so a sequence cut off at the end never
        // reads past the view.
        if (utf8.size() - i - 1 < extra)
            return Decoded::Invalid;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t next = uint8_t(utf8[i + k]);
            if ((next & 0xC0u) != 0x80u)
                return Decoded::Invalid;
            // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            c = (c << 6) | (next & 0x3Fu);
        }
        if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
            return Decoded::Invalid;
        i += extra + 1;
        // U+0000 counts as outside, so utf8_to_latin1 refuses it like a character above U+00FF.
        if (c == 0 || c > 0xFF)
            outside = true;
        else if (latin1)
            latin1->push_back(char(uint8_t(c)));
    }
    return outside ? Decoded::OutsideLatin1 : Decoded::Ok;
}

}  // namespace

std::string latin1_to_utf8(std::string_view latin1)
{
    std::string out;
    out.reserve(latin1.size());
    for (char ch : latin1) {
        const uint8_t b = uint8_t(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            // Byte 0xE9 becomes C3 A9, that is 0xC0 | 3 followed by 0x80 | 0x29.
            out.push_back(char(0xC0u | (b >> 6)));
            out.push_back(char(0x80u | (b & 0x3Fu)));
        }
    }
    return out;
}

std::optional<std::string> utf8_to_latin1(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    if (decode(utf8, &out) != Decoded::Ok)
        return std::nullopt;
    return out;
}

std::string latin1_refusal(const std::string &what, std::string_view utf8)
{
    switch (decode(utf8, nullptr)) {
    case Decoded::Ok:
        return {};
    case Decoded::Invalid:
        // Not quoted: its bytes would garble the terminal.
        return what + " is not valid UTF-8";
    case Decoded::OutsideLatin1:
        break;
    }
    return what + " \"" + std::string(utf8) + "\" has a character outside Latin-1, which racks can not hold";
}

std::string shown(std::string_view utf8)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size());
    // U+0085 arrives as C2 85 and is shown as \x85, the code point rather than both bytes.
    auto escape = [&](uint8_t c) {
        out += "\\x";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    };
    for (size_t i = 0; i < utf8.size(); ++i) {
        const uint8_t b = uint8_t(utf8[i]);
        if (b < 0x20 || b == 0x7F) {
            escape(b);
        } else if (b == 0xC2 && i + 1 < utf8.size() && uint8_t(utf8[i + 1]) >= 0x80 && uint8_t(utf8[i + 1]) <= 0x9F) {
            // U+0080..U+009F: C2 80..C2 9F.
            escape(uint8_t(utf8[++i]));
        } else {
            out.push_back(char(b));
        }
    }
    return out;
}

}  // namespace core
