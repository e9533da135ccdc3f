/*
 * Turns platform error codes into names and printable text, and maps errno and getaddrinfo results
 * onto those codes. The name and message lookups share one table built from the error list and use
 * the code as the row position, returning null outside the table. When an errno has no platform
 * code, the mapping returns SYSTEM and records that errno for the current thread. aud_error_format
 * reads that record to print the system's text. So a SYSTEM result must be formatted on the thread
 * that produced it, before another unmapped error replaces the record.
 */
#include "netaudio/platform/aud_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>

namespace {

struct ErrorRow {
    const char *name;
    const char *text;
};

// Each AUD_ERROR entry of the list expands to one row, so the rows follow the list's order.
constexpr ErrorRow kErrors[] = {
#define AUD_ERROR(code, name, text) {#name, text},
#include "netaudio/platform/aud_errors.inc"
#undef AUD_ERROR
};
constexpr int kErrorCount = static_cast<int>(sizeof(kErrors) / sizeof(kErrors[0]));

// The errno value behind the last SYSTEM result of this thread; format error
// prints its text, as the system's "last error" would be.
thread_local int t_last_os_error = 0;

} // namespace

const char *aud_error_name(int code)
{
    // The code itself is the row index; negative values and values past the last row give null.
    return code >= 0 && code < kErrorCount ? kErrors[code].name : nullptr;
}

const char *aud_error_message(int code)
{
    return code >= 0 && code < kErrorCount ? kErrors[code].text : nullptr;
}

char *aud_error_format(int code, char buf[AUD_ERROR_TEXT_SIZE])
{
    // A null buffer is returned as null and nothing is written.
    if (!buf)
        return buf;
    if (code == AUD_SUCCESS) {
        snprintf(buf, AUD_ERROR_TEXT_SIZE, "success");
    } else if (code == AUD_ERR_SYSTEM) {
        // Only the default case of aud_error_from_os stores this value, so a mapped errno leaves
        // an older value in place. A stored 0 prints empty text, giving "System error: :
        // (0x0000)".
        const int os = t_last_os_error;
        char text[256] = "";
        if (os != 0) {
            // GNU strerror_r may return a static string instead of filling text.
            const char *s = strerror_r(os, text, sizeof(text));
            if (s != text)
                snprintf(text, sizeof(text), "%s", s);
        }
        snprintf(buf, AUD_ERROR_TEXT_SIZE, "System error: %s: (0x%04x)", text,
                 static_cast<unsigned>(os));
    } else {
        // Codes outside the table (a caller's own range, or garbage) must not
        // reach printf as null strings.
        const char *text = aud_error_message(code);
        const char *name = aud_error_name(code);
        snprintf(buf, AUD_ERROR_TEXT_SIZE, "%s: (0x%04x=%s)", text ? text : "unknown error",
                 static_cast<unsigned>(code), name ? name : "UNKNOWN");
    }
    return buf;
}

aud_error_t aud_error_from_os(int os_error)
{
    // Several errno values fold into one code: EAGAIN reads as TIMEDOUT, EPIPE as SHUTDOWN, ENFILE
    // as MFILE.
    switch (os_error) {
    case 0: return AUD_SUCCESS;
    case EINVAL:
    case ENAMETOOLONG: return AUD_ERR_INVALIDPARAMETER;
    case ENOMEM: return AUD_ERR_NOMEMORY;
    case EINTR: return AUD_ERR_INTERRUPTED;
    case EOPNOTSUPP: return AUD_ERR_NOTSUPPORTED;
    case ETIMEDOUT:
    case EAGAIN: return AUD_ERR_TIMEDOUT;
    case ENOENT:
    case ENODEV:
    case ENXIO: return AUD_ERR_NOTFOUND;
    case EACCES:
    case EPERM: return AUD_ERR_ACCES;
    case EADDRINUSE: return AUD_ERR_ADDRINUSE;
    case EADDRNOTAVAIL: return AUD_ERR_ADDRNOTAVAIL;
    case EAFNOSUPPORT: return AUD_ERR_AFNOSUPPORT;
    case EALREADY:
    case EEXIST: return AUD_ERR_ALREADY;
    case EBADF: return AUD_ERR_BADF;
    case ECONNABORTED: return AUD_ERR_CONNABORTED;
    case ECONNREFUSED: return AUD_ERR_CONNREFUSED;
    case ECONNRESET: return AUD_ERR_CONNRESET;
    case EDESTADDRREQ: return AUD_ERR_DESTADDRREQ;
    case EFAULT: return AUD_ERR_FAULT;
    case EHOSTUNREACH: return AUD_ERR_HOSTUNREACH;
    case EINPROGRESS: return AUD_ERR_INPROGRESS;
    case EISCONN: return AUD_ERR_ISCONN;
    case EMFILE:
    case ENFILE: return AUD_ERR_MFILE;
    case EMSGSIZE: return AUD_ERR_MSGSIZE;
    case ENETDOWN: return AUD_ERR_NETDOWN;
    case ENETRESET: return AUD_ERR_NETRESET;
    case ENETUNREACH:
    case ENONET: return AUD_ERR_NETUNREACH;
    case ENOBUFS: return AUD_ERR_NOBUFS;
    case ENOPROTOOPT: return AUD_ERR_NOPROTOOPT;
    case ENOTCONN: return AUD_ERR_NOTCONN;
    case ENOTSOCK: return AUD_ERR_NOTSOCK;
    case EPROTONOSUPPORT: return AUD_ERR_PROTONOSUPPORT;
    case EPROTOTYPE: return AUD_ERR_PROTOTYPE;
    case ESHUTDOWN:
    case EPIPE: return AUD_ERR_SHUTDOWN;
    case ESOCKTNOSUPPORT: return AUD_ERR_SOCKTNOSUPPORT;
    default:
        t_last_os_error = os_error;
        return AUD_ERR_SYSTEM;
    }
}

aud_error_t aud_error_from_resolver(int eai_error)
{
    switch (eai_error) {
    case 0: return AUD_SUCCESS;
    case EAI_MEMORY: return AUD_ERR_NOMEMORY;
    case EAI_BADFLAGS: return AUD_ERR_INVALIDPARAMETER;
    case EAI_FAMILY:
    case EAI_SOCKTYPE: return AUD_ERR_NOTSUPPORTED;
    case EAI_SERVICE: return AUD_ERR_NOTFOUND;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        return AUD_ERR_NODATA;
    case EAI_AGAIN: return AUD_ERR_TRYAGAIN;
    case EAI_FAIL: return AUD_ERR_FAULT;
    // errno is read at the moment of this call, so nothing may change errno between getaddrinfo
    // and here.
    case EAI_SYSTEM: return aud_error_from_os(errno);
    default:
        // An unknown resolver code clears the stored errno, so formatting the result prints no OS
        // text.
        t_last_os_error = 0;
        return AUD_ERR_SYSTEM;
    }
}

aud_error_t aud_error_last_os()
{
    return aud_error_from_os(errno);
}
