/*
 * Turns the raw parts of a request into plain values before anything reaches the engine. The
 * request target becomes a Route with a decoded rack name and preamp number, a PATCH body becomes
 * a PreampPatch, and the Authorization header or WebSocket subprotocol list yields a token.
 * Network and listen-address text becomes bytes, prefix lengths and ports. No function keeps state
 * between calls, and the returned string_views point into the caller's text. Failures come back as
 * Route::Unknown or BadName, as false with a reason, or as nullopt.
 */
#include "remote/remote_api.h"

#include <arpa/inet.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace remote {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which percent_decode
// treats as a broken escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits after the first character, which callers have checked is '/', and keeps empty segments.
// "/api//x" gives "api", "", "x", and "/api/racks/" gives "api", "racks", "".
std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t start = 1;  // after the leading '/'
    // The test is <= rather than <, so a trailing slash still yields a final empty part.
    while (start <= path.size()) {
        const size_t end = path.find('/', start);
        const size_t stop = end == std::string_view::npos ? path.size() : end;
        parts.push_back(path.substr(start, stop - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

// Accepts one or two decimal digits from 1 to 64, and "01" is read as 1. Anything else, such as
// "", "0", "65", "1a" or "007", gives 0, which Target uses for "not a preamp".
int preamp_number(std::string_view text)
{
    if (text.empty() || text.size() > 2)
        return 0;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 64 ? n : 0;
}

// Strips only spaces and tabs, at both ends.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Deleter that lets unique_ptr release the jansson tree with json_decref on every return path of
// parse_preamp_patch.
struct JsonFree {
    void operator()(json_t *j) const { json_decref(j); }
};

}  // namespace

// out is cleared first, so after a false it holds whatever was decoded so far. Each %XX becomes
// one byte ("%41" gives 'A'), and '+' stays '+'. A NUL fails whether it was literal or decoded
// from %00.
bool percent_decode(std::string_view text, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Checks that two characters follow the '%'. i is below size here, so the subtraction
            // cannot wrap.
            if (text.size() - i < 3)
                return false;
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            c = char(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0')
            return false;
        out->push_back(c);
    }
    return true;
}

// The query is dropped before matching, and the four page files are tried before the /api routes.
// "/api/racks/Rack%201/preamps/3" gives Preamp with rack "Rack 1" and preamp 3.
// "/api/racks/R/preamps/x" still gives Preamp, but with preamp 0, and the caller refuses it.
Target parse_target(std::string_view target)
{
    Target t;
    const size_t query = target.find('?');
    const std::string_view path = target.substr(0, query);
    if (path.empty() || path[0] != '/')
        return t;
    // Names are matched exactly after the leading slash, so nothing else on the resource side can
    // be requested.
    static const char *const kFiles[] = {"index.html", "app.js", "style.css", "icon.svg"};
    if (path == "/") {
        t.route = Route::Page;
        t.file = "index.html";
        return t;
    }
    for (const char *file : kFiles)
        if (path.substr(1) == file) {
            t.route = Route::Page;
            t.file = file;
            return t;
        }
    const std::vector<std::string_view> parts = split_path(path);
    if (parts.size() < 2 || parts[0] != "api")
        return t;
    if (parts.size() == 2 && parts[1] == "events") {
        t.route = Route::Events;
        return t;
    }
    if (parts[1] != "racks")
        return t;
    if (parts.size() == 2) {
        t.route = Route::Racks;
        return t;
    }
    // Only /api/racks/X and /api/racks/X/preamps/N go on. "/api/racks/X/" splits into four parts
    // and stays Unknown.
    if (parts.size() != 3 && !(parts.size() == 5 && parts[3] == "preamps"))
        return t;
    if (parts[2].empty() || !percent_decode(parts[2], &t.rack)) {
        t.route = Route::BadName;
        return t;
    }
    if (parts.size() == 3) {
        t.route = Route::Rack;
        return t;
    }
    t.route = Route::Preamp;
    t.preamp = preamp_number(parts[4]);
    return t;
}

// Duplicate keys make jansson fail. out is reset before filling, so on failure it may hold some
// fields. Any key other than the four known ones fails the whole body.
bool parse_preamp_patch(std::string_view body, PreampPatch *out, std::string *error)
{
    json_error_t e;
    std::unique_ptr<json_t, JsonFree> j(json_loadb(body.data(), body.size(), JSON_REJECT_DUPLICATES, &e));
    if (!j) {
        *error = std::string("the body is not JSON: ") + e.text;
        return false;
    }
    if (!json_is_object(j.get())) {
        *error = "the body is not a JSON object";
        return false;
    }
    *out = PreampPatch{};
    const char *key;
    json_t *value;
    json_object_foreach(j.get(), key, value)
    {
        const std::string name = key;
        if (name == "gain_db") {
            if (!json_is_number(value) || !std::isfinite(json_number_value(value))) {
                *error = "gain_db must be a number of dB";
                return false;
            }
            out->gain_db = json_number_value(value);
        } else if (name == "pad" || name == "phantom" || name == "confirm") {
            if (!json_is_boolean(value)) {
                *error = name + " must be true or false";
                return false;
            }
            const bool on = json_is_true(value);
            if (name == "pad")
                out->pad = on;
            else if (name == "phantom")
                out->phantom = on;
            else
                out->confirm = on;
        } else {
            *error = "unknown field \"" + name + "\" (gain_db, pad, phantom and confirm are known)";
            return false;
        }
    }
    // The optionals are tested for presence, so "gain_db": 0 counts as a change. "confirm" alone
    // does not.
    if (!out->gain_db && !out->pad && !out->phantom) {
        *error = "nothing to change: give gain_db, pad or phantom";
        return false;
    }
    return true;
}

// The scheme is matched case-insensitively and must end in a space. "bearer   abc " gives "abc",
// while a bare "Bearer" or "Bearer\tabc" gives nullopt. The view points into the header text.
std::optional<std::string_view> bearer_token(std::string_view authorization)
{
    authorization = trim(authorization);
    constexpr std::string_view kScheme = "bearer ";
    if (authorization.size() <= kScheme.size())
        return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i])
            return std::nullopt;
    const std::string_view token = trim(authorization.substr(kScheme.size()));
    if (token.empty())
        return std::nullopt;
    return token;
}

// Items are comma-separated and trimmed, and unknown items are ignored. With several "bearer."
// items the last one wins, and "bearer." with nothing after it gives no token.
Subprotocols parse_subprotocols(std::string_view list)
{
    Subprotocols s;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        if (item == "ostrand.v1")
            s.ostrand_v1 = true;
        else if (item.substr(0, 7) == "bearer." && item.size() > 7)
            s.token = item.substr(7);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return s;
}

std::optional<Network> parse_network(std::string_view text)
{
    Network n;
    std::string address(text.substr(0, text.find('/')));
    if (inet_pton(AF_INET, address.c_str(), n.bytes.data()) == 1) {
        n.v6 = false;
        n.bits = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), n.bytes.data()) == 1) {
        n.v6 = true;
        n.bits = 128;
    } else {
        return std::nullopt;
    }
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        // A trailing "/" with no digits fails. "/0" is accepted and then matches every address of
        // that family.
        if (bits.empty() || bits.size() > 3)
            return std::nullopt;
        int b = 0;
        for (char c : bits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            b = b * 10 + (c - '0');
        }
        if (b > n.bits)
            return std::nullopt;
        n.bits = b;
    }
    return n;
}

// An IPv4-mapped address (::ffff:a.b.c.d) is checked by its last 4 bytes against an IPv4 network,
// and any other family mismatch is false. Whole prefix bytes are compared, then the top bits of
// the next byte. With 20 bits, 2 bytes are compared and then the third is masked with 0xf0. With 0
// bits every address of the family matches.
bool network_contains(const Network &n, const uint8_t *address, size_t size)
{
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (size == 16 && !n.v6 && std::memcmp(address, kMapped, 12) == 0) {
        address += 12;
        size = 4;
    }
    if ((size == 16) != n.v6 || (size != 4 && size != 16))
        return false;
    const int full = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(address, n.bytes.data(), size_t(full)) != 0)
        return false;
    if (rest == 0)
        return true;
    // The shift is truncated to 8 bits: rest 4 gives 0xff0, which becomes 0xf0.
    const uint8_t mask = uint8_t(0xff << (8 - rest));
    return (address[full] & mask) == (n.bytes[size_t(full)] & mask);
}

// The last colon splits off the port, so "[::1]:8080" gives host "::1" and port 8080. "::1:8080"
// is refused. The host must be a numeric address, and only "localhost" is mapped, to 127.0.0.1.
// Port 0 is accepted.
std::optional<ListenAddress> parse_listen(std::string_view text)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    // host is not empty here, because a colon at position 0 was refused above.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // a bare IPv6 address needs brackets
    }
    // At most five digits, so the value fits in unsigned before the 65535 check.
    if (port.empty() || port.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    ListenAddress a;
    a.host = host == "localhost" ? "127.0.0.1" : std::string(host);
    uint8_t scratch[16];
    if (inet_pton(AF_INET, a.host.c_str(), scratch) != 1 && inet_pton(AF_INET6, a.host.c_str(), scratch) != 1)
        return std::nullopt;
    a.port = uint16_t(value);
    return a;
}

}  // namespace remote
