// Records shared by the ConMon layers: channel types, networks information and
// subscription entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_message.h"

// Text storage: names of at most 32 characters, the DNS domain name of at most
// 255, always NUL-terminated.
inline constexpr size_t CONMON_NAME_SIZE = 33;
inline constexpr size_t CONMON_DNS_NAME_SIZE = 257;

enum conmon_channel_type_t : uint16_t {
    CONMON_CHANNEL_TYPE_CONTROL = 0,
    CONMON_CHANNEL_TYPE_METERING = 1,
    CONMON_CHANNEL_TYPE_STATUS = 2,
    CONMON_CHANNEL_TYPE_BROADCAST = 3,
    CONMON_CHANNEL_TYPE_LOCAL = 4,
    CONMON_CHANNEL_TYPE_SERIAL = 5,
    CONMON_CHANNEL_TYPE_KEEPALIVE = 6,
    CONMON_CHANNEL_TYPE_VENDOR_BROADCAST = 7,
    CONMON_CHANNEL_TYPE_MONITORING = 8,
};
inline constexpr uint16_t CONMON_NUM_CHANNEL_TYPES = 9;

enum conmon_origin_t : uint16_t {
    CONMON_ORIGIN_OWN_DEVICE = 0,
    CONMON_ORIGIN_OTHER_DEVICES = 1,
};
inline constexpr uint16_t CONMON_NUM_ORIGINS = 2;

// "control" ... "monitoring"; nullptr outside 0..8.
const char *conmon_channel_type_name(uint16_t channel_type);

// Subscription status values.
enum : uint16_t {
    CONMON_SUBSCRIPTION_STATUS_NONE = 0x000,
    CONMON_SUBSCRIPTION_STATUS_PREPARING = 0x001,
    CONMON_SUBSCRIPTION_STATUS_RESOLVED = 0x002,
    CONMON_SUBSCRIPTION_STATUS_UNRESOLVED = 0x010,
    CONMON_SUBSCRIPTION_STATUS_UNICAST = 0x011,
    CONMON_SUBSCRIPTION_STATUS_MULTICAST = 0x012,
    CONMON_SUBSCRIPTION_STATUS_DOMAIN = 0x013,
    CONMON_SUBSCRIPTION_STATUS_COMMS_ERROR = 0x101,
    CONMON_SUBSCRIPTION_STATUS_NO_CONNECTION = 0x102,
    CONMON_SUBSCRIPTION_STATUS_INVALID_REPLY = 0x103,
    CONMON_SUBSCRIPTION_STATUS_POLICY = 0x104,
    CONMON_SUBSCRIPTION_STATUS_TX_NO_CHANNEL = 0x110,
};
// "none", "resolved", ...; nullptr for other values.
const char *conmon_subscription_status_name(uint16_t status);

inline constexpr int CONMON_MAX_NETWORKS = 2;

struct conmon_network_t {
    char interface_name[65]; // always empty: the server's name is not used
    uint32_t interface_index;
    uint32_t value_a;
    uint32_t value_b;
    uint8_t mac[6];
    uint32_t value_c;
    uint32_t ipv4; // as received
    uint32_t value_d;
    uint32_t value_e;
    uint32_t value_f;
};

struct conmon_networks_t {
    uint16_t num_networks; // 0..2
    conmon_network_t networks[CONMON_MAX_NETWORKS];
};
bool conmon_networks_equal(const conmon_networks_t *a, const conmon_networks_t *b);

// Subscription entry flags.
enum : uint8_t {
    CONMON_SUBSCRIPTION_FLAG_IN_USE = 0x27,
    CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID = 1u << 3,
    CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID = 1u << 4,
};

struct conmon_multicast_entry_t {
    uint32_t ipv4;
    uint16_t port;
};
struct conmon_multicast_info_t {
    uint16_t count;
    uint16_t valid_mask;
    conmon_multicast_entry_t entries[2];
};

struct conmon_subscription_entry_t {
    uint8_t flags; // 0 = row unused
    uint16_t channel_type;
    char device_name[CONMON_NAME_SIZE];
    conmon_instance_id_t address; // valid with CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID
    conmon_multicast_info_t multicast; // valid with CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID
    uint16_t status;
    uint16_t value_g;
    uint16_t value_h;
};
