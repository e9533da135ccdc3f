// The system's IPv4 network interfaces: the list, sorted by kind then index,
// and the lookups on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_socket.h"

enum aud_interface_kind_t : uint8_t {
    AUD_INTERFACE_UNCLASSIFIED = 0,
    AUD_INTERFACE_ORDINARY = 1,
    AUD_INTERFACE_LOOPBACK = 2,
    AUD_INTERFACE_WIRELESS = 3,
    AUD_INTERFACE_VIRTUAL = 4,
    AUD_INTERFACE_FIREWIRE = 5,
    AUD_INTERFACE_BLUETOOTH = 6,
};

inline constexpr size_t AUD_INTERFACE_NAME_UNITS = 64;     // 63 and the terminator
inline constexpr size_t AUD_INTERFACE_ADAPTER_NAME_SIZE = 256;
inline constexpr size_t AUD_INTERFACE_DNS_SUFFIX_SIZE = 64;

struct aud_interface_t {
    char16_t name[AUD_INTERFACE_NAME_UNITS];           // UTF-16; the system name here
    char adapter_name[AUD_INTERFACE_ADAPTER_NAME_SIZE]; // the system name
    uint32_t index;
    uint16_t pktinfo_index; // low 16 bits of index
    uint8_t kind;           // aud_interface_kind_t
    uint8_t hardware_address[8];
    uint8_t hardware_address_len;
    aud_sockaddr_t address; // first IPv4 address, port 0; len 0 when none
    in_addr netmask;
    in_addr gateway;
    in_addr dns_server;
    char dns_suffix[AUD_INTERFACE_DNS_SUFFIX_SIZE];
    bool link_up;
    bool loopback;
    bool multicast;
    uint32_t link_speed; // Mbit/s while the link is up, else 0
};

// Builds the list (free it with aud_interface_list_release); env (optional)
// gives the logger. An empty system list is success with *count 0.
aud_error_t aud_interface_list_with_env(aud_env_t *env, aud_interface_t **list, size_t *count);
void aud_interface_list_release(aud_interface_t *list);

// NOTFOUND when no interface has the index.
aud_error_t aud_interface_by_index(uint32_t index, aud_interface_t *out);
// The first loopback interface of the list; NOTFOUND when there is none.
aud_error_t aud_interface_first_loopback(aud_interface_t *out);

enum aud_interface_request_kind_t : int {
    AUD_INTERFACE_REQUEST_INDEX_OF_NAME = 0,
    AUD_INTERFACE_REQUEST_NAME_OF_INDEX = 1,
};

struct aud_interface_identifier_t {
    int request;                              // aud_interface_request_kind_t
    char16_t name[AUD_INTERFACE_NAME_UNITS];  // in for INDEX_OF_NAME, out otherwise
    uint32_t index;                           // in for NAME_OF_INDEX, out otherwise
    bool resolved;
};

// Resolves each request against the system list (names compared exactly).
// NOTFOUND when the system list is empty.
aud_error_t aud_interface_identifiers_resolve(aud_interface_identifier_t *requests, size_t count);

// Kind from the facts the classification looks at; exposed for tests.
struct aud_interface_facts_t {
    bool loopback;
    unsigned hardware_type; // ARPHRD_* of the link
    bool wireless;          // sysfs "wireless" or "phy80211"
    bool has_device;        // sysfs "device"
    bool is_bridge_tun_tap_veth;
    bool bluetooth;
};
aud_interface_kind_t aud_interface_classify(const aud_interface_facts_t *facts);
