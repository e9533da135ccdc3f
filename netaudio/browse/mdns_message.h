// DNS messages as multicast DNS uses them: parsing of received messages
// (name compression, every section) and building of queries. Names inside
// record data are stored uncompressed, so records from different messages
// compare by their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netaudio/platform/aud_error.h"

inline constexpr size_t MDNS_MAX_NAME_WIRE = 255;
inline constexpr size_t MDNS_MAX_LABEL = 63;
inline constexpr uint16_t MDNS_PORT = 5353;
inline constexpr uint32_t MDNS_GROUP = 0xE00000FB; // 224.0.0.251

enum : uint16_t {
    MDNS_TYPE_A = 1,
    MDNS_TYPE_PTR = 12,
    MDNS_TYPE_TXT = 16,
    MDNS_TYPE_SRV = 33,
    MDNS_TYPE_ANY = 255,
    MDNS_CLASS_IN = 1,
    MDNS_CLASS_MASK = 0x7fff,
    MDNS_CLASS_TOP_BIT = 0x8000, // cache flush (records), unicast response (questions)
    MDNS_FLAG_QR = 0x8000,
    MDNS_FLAG_TC = 0x0200,
    MDNS_FLAG_AA = 0x0400,
};

// A domain name as its labels (raw bytes; a label may hold dots).
struct mdns_name_t {
    std::vector<std::string> labels;

    bool empty() const { return labels.empty(); }
    // Lower-cased length-prefixed labels: equal keys mean equal names.
    std::string key() const;
    // Escaped text form ending in ".", as DNS-SD presents full names.
    std::string text() const;
    // The name without its first label.
    mdns_name_t parent() const;
};

// Parses an escaped text name ("My\.Rack._x._udp.local."); INVALIDPARAMETER
// for empty labels, labels over 63 bytes or names over 255 bytes of wire form.
aud_error_t mdns_name_from_text(std::string_view text, mdns_name_t *out);
// Escapes dots and backslashes of one label for the text form.
std::string mdns_label_escape(std::string_view label);
bool mdns_name_equal(const mdns_name_t &a, const mdns_name_t &b);

struct mdns_question_t {
    mdns_name_t name;
    uint16_t type;
    uint16_t qclass; // without the unicast-response bit
    bool unicast_response;
};

struct mdns_record_t {
    mdns_name_t name;
    uint16_t type;
    uint16_t rclass; // without the cache-flush bit
    bool cache_flush;
    uint32_t ttl;
    // Record data with names uncompressed (original case).
    std::vector<uint8_t> rdata;
    // Decoded forms of the types the querier uses.
    mdns_name_t target; // PTR, SRV
    uint16_t srv_priority = 0, srv_weight = 0, srv_port = 0;
    uint32_t a_address = 0; // host order
};

enum mdns_section_t : int {
    MDNS_SECTION_ANSWER = 0,
    MDNS_SECTION_AUTHORITY = 1,
    MDNS_SECTION_ADDITIONAL = 2,
};

struct mdns_message_t {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<mdns_question_t> questions;
    std::vector<mdns_record_t> records; // every section, in order
    std::vector<mdns_section_t> sections; // section of records[i]
};

// Parses a whole message. A malformed message gives INVALIDDATA and *out
// holds nothing usable; records of a type the querier decodes (A, PTR, SRV)
// must fill their declared length exactly.
aud_error_t mdns_message_parse(const uint8_t *data, size_t size, mdns_message_t *out);

// Builds a query: the questions, then as many of the known answers from
// first_known on as fit, with names compressed; *known_written (optional)
// tells how many. When some are left the truncation bit is set, and the
// caller sends the rest in continuation packets: queries without questions,
// built the same way.
aud_error_t mdns_query_build(uint16_t id, const std::vector<mdns_question_t> &questions,
                             const std::vector<const mdns_record_t *> &known_answers,
                             uint8_t *buf, size_t size, size_t *length,
                             size_t *known_written = nullptr, size_t first_known = 0);
