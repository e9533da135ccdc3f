// What the ConMon client needs from the domain side (the API environment's
// domain binding, its tunnel and its lookup service), as a table of calls.
// The API environment fills one in when it offers bindings; without one the
// client works in the ad hoc domain only. Keeping it a table keeps this layer
// free of the Domain Manager client, which sits beside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_error.h"

inline constexpr size_t CONMON_DOMAIN_UUID_SIZE = 16;
inline constexpr size_t CONMON_DOMAIN_ADDRESS_SIZE = 8;

// Access modes supplied when the binding is registered.
inline constexpr uint16_t CONMON_ACCESS_MODE_1 = 1;
inline constexpr uint16_t CONMON_ACCESS_MODE_2 = 2;
inline constexpr uint16_t CONMON_ACCESS_MODE_NO_BINDING = 3;
// Connection value: 2 while connected to the Domain Manager.
inline constexpr int CONMON_DDM_CONNECTED = 2;

// Domain events reported to the client.
enum conmon_domain_event_t : int {
    CONMON_DOMAIN_EVENT_CHANGING = 0,
    CONMON_DOMAIN_EVENT_CHANGED = 1,
    CONMON_DOMAIN_EVENT_CONNECTION_CHANGED = 2,
};

// Lookup outcome codes reported with a lookup result.
enum : int {
    CONMON_LOOKUP_FOUND = 0,
    CONMON_LOOKUP_NOT_FOUND = 1,
    // 2..6 as the lookup service reports them (2, 3: bad request; 5: bad data; 6: policy)
};

struct conmon_domain_provider_t {
    void *context;
    uint16_t access_mode; // 1 or 2
    // Current domain uuid as last reported to this binding.
    void (*get_domain_uuid)(void *context, uint8_t uuid[CONMON_DOMAIN_UUID_SIZE]);
    // Connection value (2 = connected to the Domain Manager).
    int (*get_connection)(void *context);
    // True while a domain change is being reported.
    bool (*is_changing)(void *context);
    // Hands one tunnel operation chunk (built by the client) to the tunnel,
    // addressed to a device's domain address, or to the manager itself when
    // destination is null. INVALIDSTATE when the tunnel is not connected.
    aud_error_t (*send_tunnel)(void *context, const uint8_t *destination, const uint8_t *chunk, size_t len);
    // Starts a lookup of a device by name; results come back through
    // conmon_client_domain_lookup_result with the id given here.
    aud_error_t (*lookup_start)(void *context, const char *device_name, uint32_t *lookup_id);
    void (*lookup_cancel)(void *context, uint32_t lookup_id);
    // The metering address the environment supplies for subscriptions.
    uint32_t (*metering_address)(void *context);
    // Options from the client configuration, handed over at creation (optional).
    void (*set_options)(void *context, const void *options, size_t len);
};
