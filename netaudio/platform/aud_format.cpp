/*
 * Implements a printf-style formatter that walks the format string itself. For each directive it
 * rebuilds the flags, the resolved width and precision and a standard length modifier, then hands
 * that directive to snprintf for one argument at a time. UTF-16 text, %n and the extra length
 * modifiers are handled here instead. aud_vformat_append does the work and appends to a
 * std::string. aud_vsnprintf runs it into a scratch string and copies the result into a fixed
 * buffer with vsnprintf's truncation and return rules. Arguments are taken with va_arg in
 * directive order, so each conversion must read exactly the type the caller passed.
 */
#include "netaudio/platform/aud_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// i32, i64 and wide are the extra modifiers; the others stand for the standard modifier of the
// same spelling.
enum class Length { none, hh, h, l, ll, j, z, t, L, i32, i64, wide };

// Appends one conversion rendered by the C library from a rebuilt directive.
template <typename T>
void append_c(std::string &out, const std::string &directive, T value)
{
    // The output is formatted into a 128-byte stack buffer first. snprintf returns the full
    // length, so longer output, e.g. 200 characters, is formatted again into a 201-byte string. A
    // negative return appends nothing.
    char small[128];
    int n = snprintf(small, sizeof(small), directive.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(small)) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(big.data(), big.size(), directive.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
}

void append_utf8(std::string &s, uint32_t cp)
{
    // One to four bytes are chosen by range; e.g. U+00E9 is below 0x800, so it gets a 0xC3 lead
    // byte and a 0xA9 continuation byte.
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16 to UTF-8; stops after max units when max >= 0 (precision counts
// characters of the wide text, as for narrow text). Unpaired surrogates
// become U+FFFD.
std::string utf16_to_utf8(const char16_t *text, long max)
{
    std::string s;
    // A null pointer prints printf's "(null)" marker instead of being read.
    if (!text)
        return "(null)";
    long count = 0;
    // A valid high and low surrogate pair is combined into one code point and counts once against
    // max. Reading text[i + 1] is in bounds because text[i] is not the terminator.
    for (size_t i = 0; text[i] && (max < 0 || count < max); ++i, ++count) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(s, cp);
    }
    return s;
}

void append_padded(std::string &out, const std::string &text, bool left, int width)
{
    // Padding is added only when the text is shorter than width; an unset or negative width adds
    // none. For example, "ab" with width 5 gets three spaces, placed after the text when
    // left-aligned.
    const size_t pad = width > 0 && static_cast<size_t>(width) > text.size()
                           ? static_cast<size_t>(width) - text.size()
                           : 0;
    if (!left)
        out.append(pad, ' ');
    out += text;
    if (left)
        out.append(pad, ' ');
}

const char *std_length(Length len)
{
    // I64 is rebuilt as ll, and i32, wide and none as no modifier, so the C library sees only
    // standard modifiers.
    switch (len) {
    case Length::hh: return "hh";
    case Length::h: return "h";
    case Length::l: return "l";
    case Length::ll:
    case Length::i64: return "ll";
    case Length::j: return "j";
    case Length::z: return "z";
    case Length::t: return "t";
    case Length::L: return "L";
    default: return "";
    }
}

} // namespace

bool aud_vformat_append(std::string &out, const char *format, va_list args)
{
    // A null format fails before any argument is read.
    if (!format)
        return false;
    va_list ap;
    // Arguments are read from a copy that is closed before returning, so the caller's list is not
    // advanced here.
    va_copy(ap, args);
    // start marks where this call's output begins, so %n counts only the text this call appended,
    // not what out already held.
    const size_t start = out.size();
    const char *p = format;
    bool ok = true;
    while (*p && ok) {
        if (*p != '%') {
            // Literal text up to the next % is appended in one piece.
            const char *next = strchr(p, '%');
            const size_t n = next ? static_cast<size_t>(next - p) : strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string flags;
        // Flags are kept verbatim, duplicates included, and copied into the rebuilt directive.
        while (*p && strchr("-+ 0#", *p))
            flags += *p++;
        int width = -1;
        if (*p == '*') {
            // A negative * width means left alignment, as in printf: -8 becomes the - flag with
            // width 8.
            width = va_arg(ap, int);
            if (width < 0) {
                flags += '-';
                width = -width;
            }
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            // Digits stop accumulating once the value reaches 100000. A digit left over, such as
            // the 7 of width 1234567, is then read as the conversion and fails the format.
            while (*p >= '0' && *p <= '9' && width < 100000)
                width = width * 10 + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                // A negative * precision is left out of the directive, so it acts as if no
                // precision were given; for UTF-16 text it means no limit.
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9' && precision < 100000)
                    precision = precision * 10 + (*p++ - '0');
            }
        }
        Length len = Length::none;
        if (p[0] == 'h' && p[1] == 'h') { len = Length::hh; p += 2; }
        else if (p[0] == 'h') { len = Length::h; ++p; }
        else if (p[0] == 'l' && p[1] == 'l') { len = Length::ll; p += 2; }
        else if (p[0] == 'l') { len = Length::l; ++p; }
        else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { len = Length::i64; p += 3; }
        else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') { len = Length::i32; p += 3; }
        else if (p[0] == 'I') { len = Length::z; ++p; }
        else if (p[0] == 'w') { len = Length::wide; ++p; }
        else if (p[0] == 'j') { len = Length::j; ++p; }
        else if (p[0] == 'z') { len = Length::z; ++p; }
        else if (p[0] == 't') { len = Length::t; ++p; }
        else if (p[0] == 'L') { len = Length::L; ++p; }

        const char conv = *p;
        // A format that ends inside a directive is bad; the text appended so far stays in out.
        if (!conv) {
            ok = false;
            break;
        }
        ++p;
        // Rebuilt conversion for the C library: flags, resolved width/precision,
        // a standard length modifier and the conversion.
        std::string directive = "%" + flags;
        if (width >= 0)
            directive += std::to_string(width);
        if (precision >= 0)
            directive += "." + std::to_string(precision);
        // The alignment is used only for the padding done here for UTF-16 text; C library
        // conversions already carry the - flag in the directive.
        const bool left = flags.find('-') != std::string::npos;

        switch (conv) {
        case 'd':
        case 'i':
            directive += std_length(len);
            directive += conv;
            switch (len) {
            case Length::l: append_c(out, directive, va_arg(ap, long)); break;
            case Length::ll:
            case Length::i64: append_c(out, directive, va_arg(ap, long long)); break;
            case Length::j: append_c(out, directive, va_arg(ap, intmax_t)); break;
            case Length::z:
            // z and t read a ptrdiff_t for signed conversions and a size_t for unsigned ones.
            case Length::t: append_c(out, directive, va_arg(ap, ptrdiff_t)); break;
            default: append_c(out, directive, va_arg(ap, int)); break;
            }
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            directive += std_length(len);
            directive += conv;
            switch (len) {
            case Length::l: append_c(out, directive, va_arg(ap, unsigned long)); break;
            case Length::ll:
            case Length::i64: append_c(out, directive, va_arg(ap, unsigned long long)); break;
            case Length::j: append_c(out, directive, va_arg(ap, uintmax_t)); break;
            case Length::z:
            case Length::t: append_c(out, directive, va_arg(ap, size_t)); break;
            default: append_c(out, directive, va_arg(ap, unsigned)); break;
            }
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // Only L selects long double; any other modifier on a floating conversion is dropped
            // and a double is read.
            if (len == Length::L) {
                directive += 'L';
                directive += conv;
                append_c(out, directive, va_arg(ap, long double));
            } else {
                directive += conv;
                append_c(out, directive, va_arg(ap, double));
            }
            break;
        case 'p':
            // Length modifiers are ignored for %p.
            directive += 'p';
            append_c(out, directive, va_arg(ap, void *));
            break;
        case 'c':
            if (len == Length::wide) {
                // %wc takes one UTF-16 unit promoted to int; a lone surrogate prints as U+FFFD.
                const char16_t unit[2] = {static_cast<char16_t>(va_arg(ap, int)), 0};
                append_padded(out, utf16_to_utf8(unit, -1), left, width);
            } else if (len == Length::l) {
                directive += "lc";
                append_c(out, directive, static_cast<wint_t>(va_arg(ap, wint_t)));
            } else {
                directive += 'c';
                append_c(out, directive, va_arg(ap, int));
            }
            break;
        case 's':
            if (len == Length::wide) {
                // Precision limits the number of UTF-16 characters, not output bytes, and is
                // applied before padding to width.
                append_padded(out, utf16_to_utf8(va_arg(ap, const char16_t *), precision), left,
                              width);
            } else if (len == Length::l) {
                directive += "ls";
                const wchar_t *w = va_arg(ap, const wchar_t *);
                // A null string, wide or narrow, prints as "(null)" instead of reaching the C
                // library.
                append_c(out, directive, w ? w : L"(null)");
            } else {
                directive += 's';
                const char *s = va_arg(ap, const char *);
                append_c(out, directive, s ? s : "(null)");
            }
            break;
        case 'S':
            // %S behaves the same as %ws.
            append_padded(out, utf16_to_utf8(va_arg(ap, const char16_t *), precision), left, width);
            break;
        case 'n': {
            // Stores the bytes this call has appended so far, cast to the target type; j and t
            // have no case of their own and write an int.
            const long long written = static_cast<long long>(out.size() - start);
            switch (len) {
            case Length::hh: *va_arg(ap, signed char *) = static_cast<signed char>(written); break;
            case Length::h: *va_arg(ap, short *) = static_cast<short>(written); break;
            case Length::l: *va_arg(ap, long *) = static_cast<long>(written); break;
            case Length::ll:
            case Length::i64: *va_arg(ap, long long *) = written; break;
            case Length::z: *va_arg(ap, size_t *) = static_cast<size_t>(written); break;
            default: *va_arg(ap, int *) = static_cast<int>(written); break;
            }
            break;
        }
        default:
            // An unknown conversion letter fails the format, and no later arguments are read.
            ok = false;
            break;
        }
    }
    va_end(ap);
    return ok;
}

int aud_vsnprintf(char *buf, size_t size, const char *format, va_list args)
{
    // The full text is built first, so the returned length is known even when buf is null or too
    // small.
    std::string out;
    if (!aud_vformat_append(out, format, args)) {
        // On a bad format the buffer gets an empty string, never partial text.
        if (buf && size)
            buf[0] = '\0';
        return -1;
    }
    if (buf && size) {
        // Output is cut to size-1 bytes plus a terminator: with size 4 and output "hello", buf
        // holds "hel" and 5 is returned.
        const size_t n = out.size() < size - 1 ? out.size() : size - 1;
        memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(out.size());
}

int aud_snprintf(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = aud_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}
