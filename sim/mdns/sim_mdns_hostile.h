// A misbehaving multicast DNS peer for hostile-traffic tests. It sends from
// an address of its own choosing, so that the client can tell it from the
// honest responder; it packs whatever records it is given (junk, lies, huge
// TTLs, records nobody asked for) and answers queries only for the instances
// it is told to answer for. Other instances stay silent when resolved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netaudio/platform/aud_error.h"
#include "sim/mdns/sim_mdns.h"

namespace ostrand::sim {

// One resource record as the peer sends it. The data fields used depend on
// the type: target for PTR, port and target for SRV, txt for TXT, address
// for A.
struct MdnsRecord {
    std::vector<std::string> name;
    uint16_t type = 12;
    uint16_t rclass = 1; // the top bit is the cache-flush bit
    uint32_t ttl = 4500;
    std::vector<std::string> target;
    uint16_t port = 0;
    TxtEntries txt;
    uint32_t address = 0; // host order
};

// An instance of "_netaudio-cmc._udp" the peer advertises.
struct MdnsHostileInstance {
    std::string name;
    std::string host;
    uint16_t port = 8800;
    TxtEntries txt;
    uint32_t address = 0x7f000002;
    bool answers = true; // answers its PTR, SRV, TXT and A questions
};

// The records of an instance: its PTR with ttl and, with data, its SRV, TXT
// and A records (cache-flush, TTL 120).
std::vector<MdnsRecord> mdns_instance_records(const MdnsHostileInstance &instance, bool with_data,
                                              uint32_t ttl = 4500);

class MdnsHostilePeer {
public:
    MdnsHostilePeer();
    ~MdnsHostilePeer();
    MdnsHostilePeer(const MdnsHostilePeer &) = delete;
    MdnsHostilePeer &operator=(const MdnsHostilePeer &) = delete;

    // Opens its sockets in the calling thread's network namespace and starts
    // answering on a thread of its own. It sends from source (host order, an
    // address of this host) port 5353, on interface ifindex.
    aud_error_t start(uint32_t ifindex, uint32_t source);
    void stop();

    // Sends the records back to back in datagrams of at most max_datagram
    // bytes, pausing briefly between datagrams so that receivers keep up.
    aud_error_t send(const std::vector<MdnsRecord> &records, size_t max_datagram = 1400);
    // Announces the instances (PTR, and SRV, TXT and A when with_data).
    // Those that answer are kept for answering queries; an instance of a
    // known name is replaced, so announcing it again with another TXT record
    // changes what it answers.
    aud_error_t announce(const std::vector<MdnsHostileInstance> &instances, bool with_data = true,
                         uint32_t ttl = 4500);

    uint64_t queries_answered() const;
    uint64_t datagrams_sent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ostrand::sim
