// The layer's printf-style formatter. Standard conversions go through the C
// library; on top it understands the length modifiers I, I32, I64 and w, and
// %S / %ws / %wc for UTF-16 text (char16_t), which is the wide text of the
// interface records. %n is handled here, never by the C library.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Like vsnprintf: writes at most size-1 characters and a terminator, returns
// the length the full output has (negative on a bad format).
int aud_vsnprintf(char *buf, size_t size, const char *format, va_list args);
int aud_snprintf(char *buf, size_t size, const char *format, ...);

// Appends the formatted text to out; returns false on a bad format.
bool aud_vformat_append(std::string &out, const char *format, va_list args);
