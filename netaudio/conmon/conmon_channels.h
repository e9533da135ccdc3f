// The client's own channel sockets: "metering" on a unicast port, "serial"
// and "vendor_broadcast" as multicast receivers. Received datagrams are
// checked, their destination validated and duplicates (the same message seen
// on both networks) dropped before they reach the message callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_message.h"
#include "netaudio/conmon/conmon_types.h"
#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_interface.h"

struct conmon_channels_t;

enum conmon_channel_mode_t : int {
    CONMON_CHANNEL_MODE_REMOTE_ANYCAST = 3,   // unicast reception
    CONMON_CHANNEL_MODE_REMOTE_MULTICAST = 4, // multicast reception
};

inline constexpr uint32_t CONMON_SERIAL_GROUP = 0xE00000E8u; // 224.0.0.232
inline constexpr uint16_t CONMON_SERIAL_PORT = 8705;
inline constexpr uint16_t CONMON_VENDOR_BROADCAST_PORT = 8707;
inline constexpr unsigned CONMON_CHANNEL_DEFAULT_READ_LIMIT = 32;
inline constexpr size_t CONMON_DUPLICATE_RING = 32;
inline constexpr int64_t CONMON_DUPLICATE_WINDOW_US = 2000000;

// A message that passed every check: head and body as received, the
// network it arrived on.
using conmon_channel_message_fn = void (*)(void *user, uint16_t channel_type, const conmon_message_head_t *head,
                                           const uint8_t *body, uint16_t body_len, int network_id);

// One channel for each type set in type_mask. networks and own (optional)
// are read again on every use, so the owner keeps them current.
aud_error_t conmon_channels_new(aud_env_t *env, const conmon_networks_t *networks, const conmon_instance_id_t *own,
                                uint16_t type_mask, bool multicast_loopback, conmon_channels_t **out);
void conmon_channels_release(conmon_channels_t *set);

// Opens the channel's sockets: unicast on port (0 = any) or multicast on group.
aud_error_t conmon_channel_init_remote_unicast(conmon_channels_t *set, uint16_t channel_type, uint16_t port);
aud_error_t conmon_channel_init_remote_multicast(conmon_channels_t *set, uint16_t channel_type, uint32_t group,
                                                 uint16_t port);
// An alternate port opens a second socket when it differs from the port.
aud_error_t conmon_channel_set_alternate_port(conmon_channels_t *set, uint16_t channel_type, uint16_t port);
aud_error_t conmon_channel_set_read_limit(conmon_channels_t *set, uint16_t channel_type, unsigned limit);
aud_error_t conmon_channel_set_callback(conmon_channels_t *set, uint16_t channel_type, conmon_channel_message_fn fn,
                                        void *user);
aud_error_t conmon_channel_set_enabled(conmon_channels_t *set, uint16_t channel_type, bool enabled);
// The local port of the channel's socket; 0 when it has none.
uint16_t conmon_channel_get_port(const conmon_channels_t *set, uint16_t channel_type);
bool conmon_channel_exists(const conmon_channels_t *set, uint16_t channel_type);
void conmon_channel_terminate_sockets(conmon_channels_t *set, uint16_t channel_type);

// The transmit multicast sockets (one per network).
aud_error_t conmon_channels_initialise(conmon_channels_t *set);
aud_error_t conmon_channels_update_tx_multicast_sockets(conmon_channels_t *set);
void conmon_channels_close_tx_sockets(conmon_channels_t *set);

// After a networks change: the system interface of each network (null when
// unknown) for memberships and destination checks.
aud_error_t conmon_channels_set_interfaces(conmon_channels_t *set, const aud_interface_t *interfaces[CONMON_MAX_NETWORKS]);
// Membership update of every channel.
aud_error_t conmon_channels_update_sockets(conmon_channels_t *set);
void conmon_channels_set_adhoc(conmon_channels_t *set, bool adhoc);

// Reads every channel's sockets (applications without an event loop).
aud_error_t conmon_channels_process_sockets(conmon_channels_t *set);

// The duplicate filter on its own (for tests): true when the message with
// this seqnum and source was already seen within 2 s; records it otherwise.
struct conmon_duplicate_filter_t;
aud_error_t conmon_duplicate_filter_new(conmon_duplicate_filter_t **out);
void conmon_duplicate_filter_release(conmon_duplicate_filter_t *filter);
bool conmon_duplicate_filter_check(conmon_duplicate_filter_t *filter, uint16_t seqnum,
                                   const conmon_instance_id_t *source, int network_id, const aud_sockaddr_t *from,
                                   const aud_utime_t *now);
