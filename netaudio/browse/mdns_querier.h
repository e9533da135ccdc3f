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
    uint64_t records_refused; // cache full of records worth keeping
    uint64_t records_evicted; // dropped from a full cache to make room
    uint64_t off_link_dropped; // answers from senders not on the local link
};

mdns_querier_stats_t mdns_querier_stats();
// Operations created and not yet deallocated.
size_t mdns_querier_live_operations();
// Records held in the caches of all live operations.
size_t mdns_querier_cached_records();
// Inside a result callback: the IPv4 address (host order) that sent the
// record behind the result; 0 elsewhere. Lets a caller share its work out
// fairly between the hosts that advertise.
uint32_t mdns_querier_result_source();
