// What the remote makes of a request before it touches the engine: the
// path, the PATCH body, the token's place in the headers, addresses and
// networks. Pure functions, no sockets and no session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

// Decodes %XX escapes; false for a broken escape or a NUL.
bool percent_decode(std::string_view text, std::string *out);

enum class Route {
    Page,     // one of the page's files (file: its name)
    Racks,    // /api/racks
    Rack,     // /api/racks/{rack}
    Preamp,   // /api/racks/{rack}/preamps/{preamp}
    Events,   // /api/events
    BadName,  // an /api/racks path whose rack name does not decode
    Unknown,
};

struct Target {
    Route route = Route::Unknown;
    std::string file;  // Page
    std::string rack;
    int preamp = 0;    // from 1; 0 when the text is not a number from 1 to 64
};

// The request target, without its query. "/" is the page's index.html.
Target parse_target(std::string_view target);
// Whether the route needs the token.
inline bool needs_token(Route r) { return r != Route::Page && r != Route::Unknown; }

struct PreampPatch {
    std::optional<double> gain_db;
    std::optional<bool> pad, phantom;
    bool confirm = false;
};

// A PATCH body: one JSON object with any of gain_db (number), pad, phantom,
// confirm (booleans), at least one of the first three. false with a reason.
bool parse_preamp_patch(std::string_view body, PreampPatch *out, std::string *error);

// The token of "Authorization: Bearer TOKEN"; nullopt when there is none.
std::optional<std::string_view> bearer_token(std::string_view authorization);
// The token of a WebSocket subprotocol list "ostrand.v1, bearer.TOKEN", and
// whether ostrand.v1 was offered.
struct Subprotocols {
    bool ostrand_v1 = false;
    std::optional<std::string_view> token;
};
Subprotocols parse_subprotocols(std::string_view list);

// An IPv4 or IPv6 network "ADDRESS[/BITS]" (a bare address is a host).
struct Network {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int bits = 0;
};
std::optional<Network> parse_network(std::string_view text);
// address: 4 or 16 bytes; an IPv4-mapped IPv6 address counts as IPv4.
bool network_contains(const Network &n, const uint8_t *address, size_t size);

// "HOST:PORT" or "[V6]:PORT"; localhost means 127.0.0.1.
struct ListenAddress {
    std::string host;
    uint16_t port = 0;
};
std::optional<ListenAddress> parse_listen(std::string_view text);

}  // namespace remote
