// The validator's rule order and per-opcode rules, one row per case.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "netaudio/conmon/conmon_local_proto.h"
#include "tests/netaudio/conmon/local_encoder.h"

using test_enc::Msg;

namespace {

// One validator case: name becomes the test name, make builds a fresh datagram for each run, and
// expected is the raw code cl_validate must return.
struct Case {
    const char *name;
    std::function<Msg()> make;
    unsigned expected;
};

// Zero-filled datagram of size bytes with sequence number 1; the size field stays 0 until fixed()
// or size_field() writes it, which lets rows set a mismatched size on purpose.
Msg hdr(uint16_t opcode, uint16_t status, uint16_t version = 0x1503, size_t size = 10)
{
    Msg m(size);
    m.header(version, 1, opcode, status);
    return m;
}

// Takes the message by value and returns it with its size field equal to its length.
Msg fixed(Msg m)
{
    m.fix_size();
    return m;
}

// Connect response from 0x1200 with count networks of record_size bytes.
Msg connect_response(uint16_t version, uint16_t count, uint16_t record_size, uint16_t first, size_t total)
{
    // From 0x1200 the connect response is valid when the total equals first + count * record_size:
    // 324 + 2 * 36 = 396 passes, one byte less gives 7, and a 320-byte message is too short for
    // the fixed part and gives 4.
    Msg m = hdr(0x0100, 1, version, total);
    m.le16(310, count).le16(312, record_size).le16(314, first);
    return fixed(m);
}

Msg networks_changed(uint16_t version, uint16_t count, size_t total)
{
    // Record size 36 and first offset 16 are written only from 0x1200; older versions place
    // 88-byte records from 12, so two of them need 12 + 176 bytes, and 12 + 88 gives 7.
    Msg m = hdr(0x0500, 2, version, total);
    m.le16(10, count);
    if (version >= 0x1200)
        m.le16(12, 36).le16(14, 16);
    return fixed(m);
}

Msg subscribe_request(uint16_t version, uint16_t channel, const std::string &name, size_t field = 32)
{
    // From 0x1100 the name follows a port field and starts at 14; before that it starts at 12.
    const size_t name_off = version >= 0x1100 ? 14 : 12;
    Msg m = hdr(0x0310, 0, version);
    m.le16(10, channel).text(name_off, name, field);
    // The datagram ends just after the name's NUL, or at the field end when the name fills it:
    // "rack" at 0x1503 gives 14 + 5 = 19. An empty name gives 15 bytes, or 13 at 0x1000, and the
    // rows expect 4 for both, while "r" at 0x1000 gives 14 and passes.
    m.resize(name_off + (name.size() < field ? name.size() + 1 : field));
    return fixed(m);
}

// Builds the control form only; for other channel types the rows build the message inline, with
// the embedded total at 14 equal to the length minus 12, e.g. 26 for 38 bytes, and channel type 9
// gives 7.
Msg send_control(uint16_t embedded_total, size_t total, const std::string &name = "rack")
{
    // Channel type 0 puts the name at 20 and the big-endian embedded total at 54, which must equal
    // the length minus 52: 28 with 80 bytes passes, 29 gives 7. The rows expect 4 below 36 bytes
    // and 7 from 36 up to 75.
    Msg m = hdr(0x0400, 0, 0x1503, total);
    m.le16(10, 0).text(20, name, 32).be16(52 + 2, embedded_total);
    m.resize(total);
    return fixed(m);
}

Msg channel_message(uint16_t embedded_total, size_t total, uint16_t status = 2)
{
    // Channel type 2 with the head at 16 and its total at 18, which must equal the length minus
    // 16: 32 with 48 bytes passes, 33 gives 7, and under 40 bytes, too short for the head, gives
    // 4. status defaults to the event class; a response class gives 6.
    Msg m = hdr(0x0510, status, 0x1503, total);
    m.le16(10, 2).be16(16 + 2, embedded_total);
    m.resize(total);
    return fixed(m);
}

Msg named_channel_message(uint16_t embedded_total, size_t total)
{
    // The named form adds a 32-byte name at 16 and moves the head to 48, so 72 bytes is the
    // minimum and the embedded total must equal the length minus 48: 27 for 75 bytes.
    Msg m = hdr(0x0511, 2, 0x1503, total);
    m.le16(10, 2).text(16, "rack", 32).be16(48 + 2, embedded_total);
    m.resize(total);
    return fixed(m);
}

Msg subscription_list(uint16_t opcode, uint16_t status, uint16_t version, uint16_t count, size_t total)
{
    // Only the count is written and records stay zero, so these rows test sizes: two 72-byte
    // records after 16 bytes need 160 (159 gives 4), two 48-byte ones at 0x1000 after 12 need 108,
    // trailing bytes are accepted, and a count past the end gives 4.
    Msg m = hdr(opcode, status, version, total);
    m.le16(10, count);
    m.resize(total);
    return fixed(m);
}

// Expected codes follow the StatusMapping table below: 0 accepts, 3 is invalid version, 4 invalid
// size, 7 invalid data and 9 not supported, and the rows give 6 when the status class does not
// suit the opcode, such as an event-class connect or a response-class channel message. The first
// rows set the order: under 10 bytes gives 4, a version outside 0x1000 to 0x1FFF gives 3 even when
// the size field is also wrong, and only then must the size field equal the datagram length.
const Case cases[] = {
    // Common rules in order.
    {"shorter_than_header", [] { return Msg(9); }, 4},
    {"version_0x2000", [] { return fixed(hdr(0x0101, 0, 0x2000)); }, 3},
    {"version_0x0fff", [] { return fixed(hdr(0x0101, 0, 0x0FFF)); }, 3},
    {"version_0x1000", [] { return fixed(hdr(0x0101, 0, 0x1000)); }, 0},
    {"version_0x1fff", [] { return fixed(hdr(0x0101, 0, 0x1FFF)); }, 0},
    {"bad_version_before_bad_size", [] { return hdr(0x0101, 0, 0x2000).size_field(12); }, 3},
    {"disconnect_size_12_in_10_bytes", [] { return hdr(0x0101, 0).size_field(12); }, 4},
    {"size_field_shorter_than_datagram", [] { return hdr(0x0101, 0, 0x1503, 12).size_field(10); }, 4},
    {"error_class_skips_opcode_rules", [] { return fixed(hdr(0x0600, 12)); }, 0},
    {"error_class_with_flag_bits", [] { return fixed(hdr(0x0310, 0xF000 | 12)); }, 0},
    {"flag_bits_ignored_on_request", [] { return fixed(hdr(0x0000, 0xF000)); }, 0},
    {"unknown_opcode", [] { return fixed(hdr(0x0600, 2)); }, 9},
    // Header-only opcodes.
    {"null", [] { return fixed(hdr(0x0000, 0)); }, 0},
    {"clear_remote", [] { return fixed(hdr(0x0330, 0)); }, 0},
    {"enable_tx_metering_response", [] { return fixed(hdr(0x0320, 1)); }, 0},
    // Connect.
    {"connect_request_name", [] { Msg m = hdr(0x0100, 0); m.text(10, "abc", 4); return fixed(m); }, 0},
    {"connect_request_no_nul", [] { Msg m = hdr(0x0100, 0); m.text(10, std::string(32, 'x'), 32); return fixed(m); }, 7},
    {"connect_request_empty_body", [] { return fixed(hdr(0x0100, 0)); }, 7},
    {"connect_event", [] { Msg m = hdr(0x0100, 2, 0x1503, 400); return fixed(m); }, 6},
    {"connect_response_1200_ok", [] { return connect_response(0x1200, 2, 36, 324, 324 + 72); }, 0},
    {"connect_response_1200_short", [] { return connect_response(0x1200, 0, 36, 320, 320); }, 4},
    {"connect_response_1200_equation", [] { return connect_response(0x1503, 2, 36, 324, 324 + 71); }, 7},
    {"connect_response_1100_ok", [] { Msg m = hdr(0x0100, 1, 0x1100, 56 + 88); m.le16(54, 1); return fixed(m); }, 0},
    {"connect_response_1100_short", [] { Msg m = hdr(0x0100, 1, 0x1100, 55); return fixed(m); }, 4},
    {"connect_response_1100_count_lies", [] { Msg m = hdr(0x0100, 1, 0x1100, 56 + 88); m.le16(54, 2); return fixed(m); }, 7},
    // Names.
    {"device_name_changed_41", [] { return fixed(hdr(0x0501, 2, 0x1503, 41)); }, 4},
    {"device_name_changed_42", [] { return fixed(hdr(0x0501, 2, 0x1503, 42)); }, 0},
    {"dns_changed_265", [] { return fixed(hdr(0x0502, 2, 0x1503, 265)); }, 4},
    {"dns_changed_266", [] { return fixed(hdr(0x0502, 2, 0x1503, 266)); }, 0},
    {"set_device_name_response_42", [] { return fixed(hdr(0x0200, 1, 0x1503, 42)); }, 0},
    {"remote_control_11", [] { return fixed(hdr(0x0210, 0, 0x1503, 11)); }, 4},
    // Register.
    {"register_ok", [] { Msg m = hdr(0x0300, 0, 0x1503, 16); m.le16(10, 8).le16(12, 1); return fixed(m); }, 0},
    {"register_15_bytes", [] { Msg m = hdr(0x0300, 0, 0x1503, 15); return fixed(m); }, 4},
    {"register_14_bytes_old", [] { Msg m = hdr(0x0300, 0, 0x1000, 14); return fixed(m); }, 0},
    {"register_channel_9", [] { Msg m = hdr(0x0300, 0, 0x1503, 16); m.le16(10, 9); return fixed(m); }, 7},
    {"register_origin_2", [] { Msg m = hdr(0x0301, 0, 0x1503, 16); m.le16(12, 2); return fixed(m); }, 7},
    {"register_event", [] { return fixed(hdr(0x0300, 2, 0x1503, 16)); }, 6},
    {"register_response", [] { return fixed(hdr(0x0300, 1)); }, 0},
    // Subscribe.
    {"subscribe_ok", [] { return subscribe_request(0x1503, 2, "rack"); }, 0},
    {"subscribe_channel_0", [] { return subscribe_request(0x1503, 0, "rack"); }, 7},
    {"subscribe_channel_9", [] { return subscribe_request(0x1503, 9, "rack"); }, 7},
    {"subscribe_name_no_nul", [] { return subscribe_request(0x1503, 2, std::string(32, 'n')); }, 7},
    {"subscribe_15_bytes", [] { return subscribe_request(0x1503, 2, ""); }, 4},
    {"subscribe_old_13_bytes", [] { return subscribe_request(0x1000, 2, ""); }, 4},
    {"subscribe_old_ok", [] { return subscribe_request(0x1000, 2, "r"); }, 0},
    {"subscribe_response_empty", [] { return fixed(hdr(0x0310, 1)); }, 0},
    {"subscribe_response_list_ok", [] { return subscription_list(0x0310, 1, 0x1503, 2, 16 + 144); }, 0},
    {"subscribe_response_list_short", [] { return subscription_list(0x0310, 1, 0x1503, 2, 16 + 143); }, 4},
    {"subscribe_response_list_old", [] { return subscription_list(0x0310, 1, 0x1000, 2, 12 + 96); }, 0},
    {"subscribe_response_11_bytes", [] { return subscription_list(0x0310, 1, 0x1503, 0, 11); }, 4},
    {"unsubscribe_response_long", [] { return fixed(hdr(0x0311, 1, 0x1503, 20)); }, 0},
    {"subscriptions_changed_ok", [] { return subscription_list(0x0521, 2, 0x1503, 1, 16 + 72); }, 0},
    {"subscriptions_changed_trailing_bytes", [] { return subscription_list(0x0521, 2, 0x1503, 1, 16 + 80); }, 0},
    {"subscriptions_changed_count_past_end", [] { return subscription_list(0x0521, 2, 0x1503, 3, 16 + 72); }, 4},
    {"subscriptions_changed_as_response", [] { return subscription_list(0x0521, 1, 0x1503, 0, 16); }, 6},
    // Networks Changed.
    {"networks_three_at_1200_exact", [] { return networks_changed(0x1200, 3, 16 + 108); }, 0},
    {"networks_three_at_1200_short", [] { return networks_changed(0x1200, 3, 16 + 72); }, 7},
    {"networks_header_short", [] { return fixed(networks_changed(0x1200, 0, 16).resize(14)); }, 4},
    {"networks_old_layout", [] { return networks_changed(0x1100, 2, 12 + 176); }, 0},
    {"networks_old_count_lies", [] { return networks_changed(0x1100, 2, 12 + 88); }, 7},
    {"networks_as_request", [] { Msg m = networks_changed(0x1200, 0, 16); m.le16(8, 0); return m; }, 6},
    // Send Message.
    {"send_control_ok", [] { return send_control(24 + 4, 76 + 4); }, 0},
    {"send_control_35_bytes", [] { return send_control(24, 35); }, 4},
    {"send_control_under_76", [] { return send_control(24, 60); }, 7},
    {"send_control_embedded_lies", [] { return send_control(24 + 5, 76 + 4); }, 7},
    {"send_control_name_no_nul", [] { return send_control(24, 76, std::string(32, 'd')); }, 7},
    {"send_channel_ok", [] { Msg m = hdr(0x0400, 0, 0x1503, 36 + 2); m.le16(10, 3).be16(14, 26); return fixed(m); }, 0},
    {"send_channel_type_9", [] { Msg m = hdr(0x0400, 0, 0x1503, 36); m.le16(10, 9).be16(14, 24); return fixed(m); }, 7},
    {"send_channel_embedded_lies", [] { Msg m = hdr(0x0400, 0, 0x1503, 36); m.le16(10, 3).be16(14, 25); return fixed(m); }, 7},
    {"send_message_event", [] { return fixed(hdr(0x0400, 2, 0x1503, 80)); }, 6},
    {"send_on_channel_ok", [] { Msg m = hdr(0x0401, 0, 0x1503, 40); m.le16(10, 1).be16(18, 24); return fixed(m); }, 0},
    {"send_on_channel_39", [] { Msg m = hdr(0x0401, 0, 0x1503, 39); m.le16(10, 1); return fixed(m); }, 4},
    {"send_on_channel_type_0", [] { Msg m = hdr(0x0401, 0, 0x1503, 40); m.be16(18, 24); return fixed(m); }, 7},
    {"send_on_channel_embedded_lies", [] { Msg m = hdr(0x0401, 0, 0x1503, 40); m.le16(10, 1).be16(18, 25); return fixed(m); }, 7},
    // Channel messages.
    {"channel_message_ok", [] { return channel_message(24 + 8, 40 + 8); }, 0},
    {"channel_message_39", [] { return channel_message(24, 39); }, 4},
    {"channel_message_embedded_lies", [] { return channel_message(24 + 9, 40 + 8); }, 7},
    {"channel_message_as_response", [] { return channel_message(24, 40, 1); }, 6},
    {"named_channel_message_ok", [] { return named_channel_message(24 + 3, 72 + 3); }, 0},
    {"named_channel_message_71", [] { return named_channel_message(24, 71); }, 4},
    {"named_channel_message_embedded_lies", [] { return named_channel_message(24 + 4, 72 + 3); }, 7},
    // Legacy metering addresses.
    {"legacy_metering_ok", [] { Msg m = hdr(0x0520, 2, 0x1503, 20 + 8 * 5); m.le16(14, 2).le16(16, 1); return fixed(m); }, 0},
    {"legacy_metering_lies", [] { Msg m = hdr(0x0520, 2, 0x1503, 20 + 8 * 4); m.le16(14, 2).le16(16, 1); return fixed(m); }, 7},
    {"legacy_metering_short", [] { return fixed(hdr(0x0520, 2, 0x1503, 18)); }, 4},
};

// Declared beside Case so gtest finds it by argument-dependent lookup and prints the case name
// instead of raw bytes in failure output.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The fixture holds no state; each run takes its Case as the parameter.
class Validate : public testing::TestWithParam<Case> {};

// Error-class rows show that status 12, with or without the top four bits set, returns 0 before
// any opcode rule, while opcode 0x0600 with event status reaches the opcode check and gives 9.
TEST_P(Validate, GivesTheExpectedStatus)
{
    const Msg m = GetParam().make();
    // The raw result is compared, not the mapped error, so codes 4 and 7, which both map to
    // AUD_ERR_INVALIDDATA, stay distinct.
    EXPECT_EQ(cl_validate(m.data(), m.size()), GetParam().expected);
}

// Each row's name becomes the test name, so names must be unique and made only of letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Rules, Validate, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Codes 0 to 2 are the request, response and event classes and all map to AUD_SUCCESS; codes 14
// and 0xFFF have no name and map to AUD_ERR_SYSTEM, like code 8, which does have one.
TEST(StatusMapping, CodesToPlatformErrors)
{
    const struct {
        unsigned code;
        aud_error_t err;
        const char *name;
    } rows[] = {
        {0, AUD_SUCCESS, "Request"},          {1, AUD_SUCCESS, "Response"},
        {2, AUD_SUCCESS, "Event"},            {3, AUD_ERR_VERSION, "Invalid version"},
        {4, AUD_ERR_INVALIDDATA, "Invalid size"}, {7, AUD_ERR_INVALIDDATA, "Invalid data"},
        {8, AUD_ERR_SYSTEM, "Internal error"}, {9, AUD_ERR_NOTSUPPORTED, "Not Supported"},
        {10, AUD_ERR_TIMEDOUT, "Timeout"},    {11, AUD_ERR_INVALIDSTATE, "Invalid State"},
        {12, AUD_ERR_NOBUFS, "No Buffers"},   {13, AUD_ERR_NOTFOUND, "Not Found"},
        {14, AUD_ERR_SYSTEM, nullptr},        {0xFFF, AUD_ERR_SYSTEM, nullptr},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(cl_status_to_error(r.code), r.err) << r.code;
        // Codes without a name give a null pointer, so those rows compare the pointer instead of
        // the string.
        if (r.name)
            EXPECT_STREQ(cl_status_name(r.code), r.name);
        else
            EXPECT_EQ(cl_status_name(r.code), nullptr);
    }
}

} // namespace
