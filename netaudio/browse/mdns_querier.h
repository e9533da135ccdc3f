// Counters of the multicast DNS querier behind dns_sd.h, for tests and the
// benchmark.
#pragma once

#include <cstddef>
#include <cstdint>

struct mdns_querier_stats_t {
    uint64_t queries_sent;
    uint64_t responses_accepted;
    uint64_t malformed_dropped;
    uint64_t reconfirms;
    uint64_t records_refused; // cache full
};

mdns_querier_stats_t mdns_querier_stats();
// Operations created and not yet deallocated.
size_t mdns_querier_live_operations();
