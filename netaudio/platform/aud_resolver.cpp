/*
 * Parses resolver configuration text into a list of IPv4 name servers and one local domain, and
 * reads that text from a file whose path is a process-wide setting guarded by a mutex.
 * aud_resolver_read_config loads the whole file, hands the text to aud_resolver_parse_config, and
 * falls back to the host name's domain when the text named none. Both routines pass every domain
 * through set_domain, which strips trailing dots and empties a domain too long for the fixed
 * buffer.
 */
#include "netaudio/platform/aud_resolver.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::mutex g_path_mutex;
std::string g_path = AUD_RESOLVER_DEFAULT_PATH;

std::string config_path()
{
    // The path is copied while the lock is held, so the file is then opened without holding it.
    std::lock_guard<std::mutex> lock(g_path_mutex);
    return g_path;
}

void set_domain(aud_resolver_config_t *out, std::string domain)
{
    // Trailing dots go first, so "example.com." is stored as "example.com"; a value made only of
    // dots becomes empty.
    while (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    // A domain that does not fit would be a different domain once cut.
    if (domain.size() >= sizeof(out->domain))
        domain.clear();
    std::snprintf(out->domain, sizeof(out->domain), "%s", domain.c_str());
}

} // namespace

aud_error_t aud_resolver_parse_config(const char *text, aud_resolver_config_t *out)
{
    if (!text || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = aud_resolver_config_t{};
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        // A comment may start anywhere in the line, not only in the first column.
        const size_t comment = line.find_first_of("#;");
        if (comment != std::string::npos)
            line.resize(comment);
        std::istringstream words(line);
        std::string key, value;
        // Lines with fewer than two words are skipped, and only the first value word is kept:
        // "search a.example b.example" gives the domain "a.example".
        if (!(words >> key >> value))
            continue;
        if (key == "nameserver") {
            in_addr a{};
            // A fourth name server, or a value that does not parse as IPv4 (such as an IPv6
            // address), is dropped without an error.
            if (out->nameserver_count < AUD_RESOLVER_MAX_NAMESERVERS &&
                inet_pton(AF_INET, value.c_str(), &a) == 1)
                out->nameservers[out->nameserver_count++] = a;
        } else if (key == "domain" || key == "search") {
            // The two are alternatives: the last one in the file wins.
            set_domain(out, value);
        }
    }
    return AUD_SUCCESS;
}

aud_error_t aud_resolver_read_config(aud_resolver_config_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = aud_resolver_config_t{};
    std::ifstream in(config_path());
    if (!in)
        return AUD_ERR_NOTFOUND;
    std::ostringstream text;
    text << in.rdbuf();
    const aud_error_t err = aud_resolver_parse_config(text.str().c_str(), out);
    if (err != AUD_SUCCESS)
        return err;
    if (out->domain[0] == '\0') {
        char host[256] = {};
        // Passing one byte less than the zeroed buffer keeps a terminator even when the name is
        // cut short.
        if (gethostname(host, sizeof(host) - 1) == 0) {
            const char *dot = std::strchr(host, '.');
            // "host.example.com" gives "example.com"; a name with no dot, or one ending in its
            // first dot, leaves the domain empty.
            if (dot && dot[1] != '\0')
                set_domain(out, dot + 1);
        }
    }
    return AUD_SUCCESS;
}

void aud_resolver_set_config_path(const char *path)
{
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path = path ? path : AUD_RESOLVER_DEFAULT_PATH;
}
