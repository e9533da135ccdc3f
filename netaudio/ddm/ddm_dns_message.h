// Unicast DNS messages for finding the Domain Manager: building a standard
// query and parsing the server's reply (every section, name compression,
// SRV record data). Every reply is untrusted: compression pointers must
// point backwards into the message, names stay within 255 bytes, counts and
// record lengths must agree with the bytes that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netaudio/platform/aud_error.h"

inline constexpr size_t DDM_DNS_HEADER_SIZE = 12;
inline constexpr size_t DDM_DNS_MAX_NAME_WIRE = 255;
inline constexpr size_t DDM_DNS_MAX_LABEL = 63;
inline constexpr uint16_t DDM_DNS_PORT = 53;

enum : uint16_t {
    DDM_DNS_TYPE_A = 1,
    DDM_DNS_TYPE_TXT = 16,
    DDM_DNS_TYPE_SRV = 33,
    DDM_DNS_CLASS_IN = 1,
    DDM_DNS_FLAG_QR = 0x8000,
    DDM_DNS_FLAG_TC = 0x0200,
    DDM_DNS_FLAG_RD = 0x0100,
    DDM_DNS_RCODE_MASK = 0x000f,
    DDM_DNS_OPCODE_MASK = 0x7800,
};

enum : uint8_t {
    DDM_DNS_RCODE_NOERROR = 0,
    DDM_DNS_RCODE_FORMERR = 1,
    DDM_DNS_RCODE_SERVFAIL = 2,
    DDM_DNS_RCODE_NXDOMAIN = 3,
};

enum ddm_dns_section_t : int {
    DDM_DNS_SECTION_ANSWER = 0,
    DDM_DNS_SECTION_AUTHORITY = 1,
    DDM_DNS_SECTION_ADDITIONAL = 2,
};

struct ddm_dns_srv_t {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    std::string target; // text form, ending in "."
};

struct ddm_dns_record_t {
    std::string name; // text form, ending in "."
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    ddm_dns_section_t section = DDM_DNS_SECTION_ANSWER;
    bool has_srv = false; // type SRV: srv holds the decoded data
    ddm_dns_srv_t srv;
};

struct ddm_dns_header_t {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
};

struct ddm_dns_reply_t {
    ddm_dns_header_t header;
    std::vector<std::string> question_names;
    std::vector<ddm_dns_record_t> records; // answer, authority, additional in order
};

inline uint8_t ddm_dns_rcode(const ddm_dns_header_t &h)
{
    return static_cast<uint8_t>(h.flags & DDM_DNS_RCODE_MASK);
}

// Builds a query with one question (recursion desired) for a text name
// ("a.b.c" or "a.b.c."; "\." and "\DDD" escapes allowed). INVALIDPARAMETER
// for an empty label, a label over 63 bytes or a name over 255 bytes of wire
// form; MSGSIZE when size is too small.
aud_error_t ddm_dns_query_build(uint16_t id, const char *name, uint16_t type, uint16_t qclass,
                                uint8_t *buf, size_t size, size_t *length);

// The 12-byte header alone (an error reply's body need not be readable).
aud_error_t ddm_dns_header_parse(const uint8_t *data, size_t size, ddm_dns_header_t *out);

// Parses a whole message: every question and record. INVALIDDATA for a
// malformed message (truncated, counts larger than the records present,
// record data that does not fill its declared length, bad names).
aud_error_t ddm_dns_reply_parse(const uint8_t *data, size_t size, ddm_dns_reply_t *out);

// SRV record data on its own, with an uncompressed target (as DNS-SD hands
// it over); the data must be consumed exactly.
aud_error_t ddm_dns_srv_parse(const uint8_t *rdata, size_t size, ddm_dns_srv_t *out);

// Two text names compare equal ignoring ASCII case and a trailing dot.
bool ddm_dns_name_equal(const std::string &a, const std::string &b);
