// The system's DNS resolver configuration: the name servers and the local
// DNS domain, read from the resolver configuration file (resolv.conf).
#pragma once

#include <cstddef>
#include <netinet/in.h>

#include "netaudio/platform/aud_error.h"

inline constexpr size_t AUD_RESOLVER_MAX_NAMESERVERS = 3;
inline constexpr size_t AUD_RESOLVER_DOMAIN_SIZE = 256;
inline constexpr const char *AUD_RESOLVER_DEFAULT_PATH = "/etc/resolv.conf";

struct aud_resolver_config_t {
    // IPv4 name servers in file order (IPv6 ones are skipped), at most three
    // as the system resolver uses.
    in_addr nameservers[AUD_RESOLVER_MAX_NAMESERVERS];
    size_t nameserver_count;
    // The local domain without a trailing dot: from the last "domain" or
    // "search" line (the first domain of a search list); empty when there is
    // none.
    char domain[AUD_RESOLVER_DOMAIN_SIZE];
};

// Reads the configuration. Without a domain in the file the domain is the
// part of the host name after its first dot, as the system resolver does. A
// missing or unreadable file gives NOTFOUND with *out empty.
aud_error_t aud_resolver_read_config(aud_resolver_config_t *out);
// Parses configuration text (as read from the file); never fails on content,
// lines it does not understand are skipped.
aud_error_t aud_resolver_parse_config(const char *text, aud_resolver_config_t *out);

// For tests: reads the configuration from path instead of
// AUD_RESOLVER_DEFAULT_PATH (null restores the default). Process-wide.
void aud_resolver_set_config_path(const char *path);
