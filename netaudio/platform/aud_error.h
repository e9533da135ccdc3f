// Platform error codes shared by every network layer, their names and texts,
// and the mapping of operating-system errors onto them.
#pragma once

#include <cstddef>

enum aud_error_t : int {
#define AUD_ERROR(code, name, text) AUD_ERR_##name = code,
#include "netaudio/platform/aud_errors.inc"
#undef AUD_ERROR
    AUD_SUCCESS = 0,
};

// Buffer size that aud_error_format needs.
inline constexpr size_t AUD_ERROR_TEXT_SIZE = 513;

// "NOBUFS" for 35; nullptr for a code outside the table.
const char *aud_error_name(int code);
// "no buffers" for 35; nullptr for a code outside the table.
const char *aud_error_message(int code);

// Fills buf (AUD_ERROR_TEXT_SIZE bytes) with the printable form of code and
// returns buf: "success", "System error: <os text>: (0x<errno>)" for SYSTEM,
// else "<text>: (0x<code>=<name>)".
char *aud_error_format(int code, char buf[AUD_ERROR_TEXT_SIZE]);

// Maps an errno value to a platform code (unknown values give SYSTEM).
aud_error_t aud_error_from_os(int os_error);
// Maps a getaddrinfo() result (EAI_*) to a platform code; EAI_SYSTEM goes
// through aud_error_from_os(errno).
aud_error_t aud_error_from_resolver(int eai_error);
// The errno of the last failed system call, mapped.
aud_error_t aud_error_last_os();
