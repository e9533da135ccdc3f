// Reply decoders against good and hostile replies built by the test's own
// encoder.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "arcp_encoder.h"
#include "netaudio/routing/dr_message.h"

using arcp_test::Message;

namespace {

// ---------------------------------------------------------------------------
// CAPABILITIES

std::vector<uint8_t> capabilities(uint16_t version, size_t fields_end, uint32_t ext = 0)
{
    // Builds a CAPABILITIES reply with a 10-byte header, eleven 16-bit fields from offset 10, a
    // 32-bit extended-flags word at 32 and two extra words at 36 and 38, so a full reply is 40
    // bytes. Resizing to fields_end cuts the tail to mimic shorter replies from older protocol
    // versions.
    Message m(DR_OPCODE_CAPABILITIES, 1, 0, version);
    // Distinct values so that a swapped field shows.
    const uint16_t words[] = {0x0300, 24, 16, 0xeeee, 8, 4, 5, 6, 40, 0xdddd, 2};
    // The words land at offsets 10 to 31 in order. No expectation reads 0xeeee at 16 or 0xdddd at
    // 28, so they only show a field read from the wrong place.
    for (uint16_t w : words)
        m.be16(w);
    // ext is the extended-flags word at 32. 0x1111 and 0x2222 are the extra words that only a
    // reply of 40 bytes carries.
    m.be32(ext).be16(0x1111).be16(0x2222);
    m.b.resize(fields_end);
    return m.finish();
}

TEST(DrCapabilitiesTest, FieldsByVersion)
{
    dr_capabilities_t c;
    // Extended bits 17, 16 and 1 become status bits 0, 1 and 2 (values 1, 2 and 4, as the
    // single-bit cases below show), so all three together give status 7.
    auto full = capabilities(0x2801, 40, (1u << 17) | (1u << 16) | (1u << 1));
    ASSERT_EQ(dr_decode_capabilities(full.data(), full.size(), 0x2801, &c), AUD_SUCCESS);
    EXPECT_EQ(c.capability_flags, 0x0300);
    EXPECT_EQ(c.tx_channel_count, 24);
    EXPECT_EQ(c.rx_channel_count, 16);
    EXPECT_EQ(c.max_tx_flow_slots, 8);
    EXPECT_EQ(c.max_rx_flow_slots, 4);
    EXPECT_EQ(c.max_tx_flow_id, 5);
    EXPECT_EQ(c.max_rx_flow_id, 6);
    EXPECT_EQ(c.tx_label_count, 40);
    EXPECT_EQ(c.interface_count, 2);
    EXPECT_TRUE(c.has_extended_flags);
    EXPECT_EQ(c.status_flags, 7u);
    EXPECT_TRUE(c.has_extra);
    // extra[1] is the second extra word, written at offset 38.
    EXPECT_EQ(c.extra[1], 0x2222);

    struct Case {
        const char *what;
        uint16_t reply_version, device_version;
        size_t size;
        uint32_t ext;
        aud_error_t rc;
        uint16_t labels, interfaces;
        uint32_t status;
    };
    // Failing cases expect labels, interfaces and status all 0, so the decoder clears the struct
    // on error. A 22-byte 2.5 reply ends just after max_rx_flow_slots at 20, and 20 bytes stops
    // before that field and fails. A 2.5 device version holds a 2.8 reply to the 2.5 defaults of
    // no labels and one interface. A 2.6 reply of 32 bytes still carries labels at 26 and
    // interfaces at 30.
    const Case cases[] = {
        {"ext bit 17 only", 0x2801, 0x2801, 40, 1u << 17, AUD_SUCCESS, 40, 2, 1},
        {"ext bit 16 only", 0x2801, 0x2801, 40, 1u << 16, AUD_SUCCESS, 40, 2, 2},
        {"ext bit 1 only", 0x2801, 0x2801, 40, 1u << 1, AUD_SUCCESS, 40, 2, 4},
        {"2.7.3 without the extra words", 0x2703, 0x2801, 36, 0, AUD_SUCCESS, 40, 2, 0},
        {"2.6 reply: no extended flags", 0x2600, 0x2801, 32, 0, AUD_SUCCESS, 40, 2, 0},
        {"old reply", 0x2500, 0x2801, 22, 0, AUD_SUCCESS, 0, 1, 0},
        {"old device, new reply", 0x2801, 0x2500, 40, 1u << 17, AUD_SUCCESS, 0, 1, 0},
        {"2.8 reply cut at 32", 0x2801, 0x2801, 32, 0, AUD_ERR_INVALIDDATA, 0, 0, 0},
        {"cut before the flow limits", 0x2500, 0x2500, 20, 0, AUD_ERR_INVALIDDATA, 0, 0, 0},
    };
    // c is reused across cases without being reset, so the zero expectations after a failure hold
    // only because the decoder clears its output.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        auto msg = capabilities(k.reply_version, k.size, k.ext);
        EXPECT_EQ(dr_decode_capabilities(msg.data(), msg.size(), k.device_version, &c), k.rc);
        EXPECT_EQ(c.tx_label_count, k.labels);
        EXPECT_EQ(c.interface_count, k.interfaces);
        EXPECT_EQ(c.status_flags, k.status);
    }

    // Older reply: no channels at all gives status 2.
    Message none(DR_OPCODE_CAPABILITIES, 1, 0, 0x2500);
    // Twelve zero bytes make a 22-byte 2.5 reply whose tx and rx channel counts are 0. With no
    // extended-flags word, status value 2 comes from there being no channels.
    none.zeros(12);
    auto msg = none.finish();
    ASSERT_EQ(dr_decode_capabilities(msg.data(), msg.size(), 0x2500, &c), AUD_SUCCESS);
    EXPECT_EQ(c.status_flags, 2u);

    // A header length that lies about the datagram.
    auto lying = capabilities(0x2801, 40);
    // Byte 3 holds the low byte of the header's length. Claiming 60 bytes of a 40-byte datagram
    // has to fail instead of reading past the buffer.
    lying[3] = 60;
    EXPECT_EQ(dr_decode_capabilities(lying.data(), lying.size(), 0x2801, &c), AUD_ERR_INVALIDDATA);

    dr_capabilities_t a, b;
    auto one = capabilities(0x2801, 40);
    ASSERT_EQ(dr_decode_capabilities(one.data(), one.size(), 0x2801, &a), AUD_SUCCESS);
    // A plain copy compares equal, and changing one channel count then breaks equality.
    b = a;
    EXPECT_TRUE(dr_capabilities_equal(&a, &b));
    b.tx_channel_count++;
    EXPECT_FALSE(dr_capabilities_equal(&a, &b));
}

// ---------------------------------------------------------------------------
// PROP_AVAIL, PROPERTIES, PROPERTIES_EXTRA

TEST(DrPropertiesTest, AvailabilityMasks)
{
    // PROP_AVAIL entries are (property id, availability) word pairs after the list head.
    // Availability bit 0 sets the property's bit in mask0 and bit 1 sets it in mask1, and listed
    // collects every known id. For example, 0x0201 with value 3 has index 14 and sets bit 14 in
    // both masks.
    Message m(DR_OPCODE_PROP_AVAIL, 1);
    m.list(4);
    m.be16(0x8204).be16(1);  // bit 0 → mask0
    m.be16(0x0063).be16(2);  // bit 16 → mask1
    m.be16(0x9999).be16(3);  // unknown id: skipped
    m.be16(0x0201).be16(3);  // bit 14 → both
    auto msg = m.finish();
    dr_prop_avail_t a;
    ASSERT_EQ(dr_decode_prop_avail(msg.data(), msg.size(), &a), AUD_SUCCESS);
    EXPECT_EQ(a.mask0, (1u << 0) | (1u << 14));
    EXPECT_EQ(a.mask1, (1u << 16) | (1u << 14));
    EXPECT_EQ(a.listed, (1u << 0) | (1u << 16) | (1u << 14));

    // A count past the end: the whole entries only.
    Message lying(DR_OPCODE_PROP_AVAIL, 1);
    // The count claims 200 entries, but the body holds one whole pair (0x8205, 1) and a lone word.
    // Only the whole pair is used, and 0x8205 has index 1, which gives bit 1.
    lying.list(200).be16(0x8205).be16(1).be16(0x0210);
    msg = lying.finish();
    ASSERT_EQ(dr_decode_prop_avail(msg.data(), msg.size(), &a), AUD_SUCCESS);
    EXPECT_EQ(a.mask0, 1u << 1);
    EXPECT_EQ(a.listed, 1u << 1);

    // A reply without even the list head is rejected, unlike one whose count runs past the end.
    Message bare(DR_OPCODE_PROP_AVAIL, 1);
    msg = bare.finish();
    EXPECT_EQ(dr_decode_prop_avail(msg.data(), msg.size(), &a), AUD_ERR_INVALIDDATA);
}

TEST(DrPropertiesTest, ValuesDirectAndByOffset)
{
    // Some ids take their value word directly (0x0210 gives 48000). Others treat it as a byte
    // offset into the message. The list head plus six 4-byte entries end at 36, where the payload
    // starts.
    Message m(DR_OPCODE_PROPERTIES, 1);
    m.list(6);
    m.be16(0x0210).be16(48000);   // direct value
    m.be16(0x8204).be16(36);      // u32 at 36
    m.be16(0x8205).be16(42);      // not 4-aligned: missing
    m.be16(0x8021).be16(46);      // text
    m.be16(0x8301).be16(4);       // into the header: missing
    m.be16(0x7777).be16(5);       // unknown id
    // Pins the layout, so the offsets named in the entries really hit 36, 42 and 46.
    ASSERT_EQ(m.size(), 36u);
    m.be32(0x01020304);           // 36
    // Writes 0 at 40 and 0xffffffff at 42. A 32-bit value at 42 is off a 4-byte boundary and
    // counts as missing. 0x8301 points at 4, inside the header. Both therefore stay 0 and neither
    // is listed.
    m.be16(0).be32(0xffffffff);   // 40, 42
    m.text("serial-1");           // 46
    auto msg = m.finish();
    dr_properties_t p;
    ASSERT_EQ(dr_decode_properties(msg.data(), msg.size(), nullptr, &p), AUD_SUCCESS);
    EXPECT_EQ(p.values[dr_property_index(0x0210)], 48000u);
    EXPECT_EQ(p.values[dr_property_index(0x8204)], 0x01020304u);
    EXPECT_EQ(p.values[dr_property_index(0x8205)], 0u);
    EXPECT_EQ(p.values[dr_property_index(0x8301)], 0u);
    EXPECT_EQ(p.values[dr_property_index(0x0063)], 0u); // not listed
    // string_value holds the text property 0x8021, read from offset 46.
    EXPECT_STREQ(p.string_value, "serial-1");
    EXPECT_EQ(p.listed, (1u << dr_property_index(0x0210)) | (1u << dr_property_index(0x8204)) |
                            (1u << dr_property_index(0x8021)));

    // A text of 16 characters does not fit the 16 bytes with NUL.
    Message t(DR_OPCODE_PROPERTIES, 1);
    // After one entry the text starts at 16. Sixteen characters plus the NUL need 17 bytes, so the
    // text is dropped, and listed returns to 0 even though p still holds the previous reply.
    t.list(1).be16(0x8021).be16(16).text("0123456789abcdef");
    msg = t.finish();
    ASSERT_EQ(dr_decode_properties(msg.data(), msg.size(), nullptr, &p), AUD_SUCCESS);
    EXPECT_STREQ(p.string_value, "");
    EXPECT_EQ(p.listed, 0u);

    uint16_t a = 0, b = 0;
    Message extra(DR_OPCODE_PROPERTIES_EXTRA, 1);
    // Two zero words come first, so the two values sit at offsets 14 and 16.
    extra.be16(0).be16(0).be16(0x1234).be16(0x5678);
    msg = extra.finish();
    ASSERT_EQ(dr_decode_properties_extra(msg.data(), msg.size(), &a, &b), AUD_SUCCESS);
    EXPECT_EQ(a, 0x1234);
    EXPECT_EQ(b, 0x5678);
    // Cutting to 16 bytes and matching the header length at byte 3 removes the second value. The
    // decode fails and zeroes a, which held 0x1234.
    msg.resize(16);
    msg[3] = 16;
    EXPECT_EQ(dr_decode_properties_extra(msg.data(), msg.size(), &a, &b), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(a, 0);
    // dr_property_index gives the bit position that listed and the masks use: 0x8204 is 0, 0x0063
    // is 16, and an unknown id is -1.
    EXPECT_EQ(dr_property_index(0x8204), 0);
    EXPECT_EQ(dr_property_index(0x0063), 16);
    EXPECT_EQ(dr_property_index(0x1234), -1);
}

// ---------------------------------------------------------------------------
// NAMES, NAMES_EXTENDED

TEST(DrNamesTest, CurrentName)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        aud_error_t rc;
        const char *name;
    };
    const std::string n40(40, 'n');
    // The NAMES text starts right after the header. A name containing '.', '=' or '@' decodes
    // successfully but comes back empty. A 40-character name is cut to 32. A missing NUL, an empty
    // body or a header length shorter than the datagram fails.
    const Case cases[] = {
        {"plain", Message(DR_OPCODE_NAMES, 1).text("Stage-Left").finish(), AUD_SUCCESS, "Stage-Left"},
        {"full stop", Message(DR_OPCODE_NAMES, 1).text("Stage.Left").finish(), AUD_SUCCESS, ""},
        {"equals", Message(DR_OPCODE_NAMES, 1).text("a=b").finish(), AUD_SUCCESS, ""},
        {"at", Message(DR_OPCODE_NAMES, 1).text("a@b").finish(), AUD_SUCCESS, ""},
        {"long is cut", Message(DR_OPCODE_NAMES, 1).text(n40).finish(), AUD_SUCCESS,
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"no NUL", Message(DR_OPCODE_NAMES, 1).text("Stage", false).finish(), AUD_ERR_INVALIDDATA, ""},
        {"empty body", Message(DR_OPCODE_NAMES, 1).finish(), AUD_ERR_INVALIDDATA, ""},
        {"lying length", Message(DR_OPCODE_NAMES, 1).text("Stage").finish(12), AUD_ERR_INVALIDDATA, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // name starts as "junk", so each case shows the decoder writes an empty string whenever it
        // rejects or fails.
        char name[DR_NAME_SIZE] = "junk";
        EXPECT_EQ(dr_decode_names(c.msg.data(), c.msg.size(), name), c.rc);
        EXPECT_STREQ(name, c.name);
    }
}

// A NAMES_EXTENDED reply: fixed part of 20, names record at 20, versions at
// 30, then the texts.
Message names_extended(uint16_t names_at = 20, uint16_t versions_at = 30, bool with_default = true)
{
    // The fixed part is a 10-byte header, then a zero word at 10, the names record offset at 12,
    // the versions record offset at 14, and four zero bytes.
    Message m(DR_OPCODE_NAMES_EXTENDED, 1);
    m.be16(0).be16(names_at).be16(versions_at).zeros(4); // to 20
    // Names record: current-name offset at 22 (46), default-name offset at 24 (52, or 0 when
    // absent), advertised-name offset at 26 (58).
    m.be16(0).be16(46).be16(with_default ? 52 : 0).be16(58).be16(0); // 20..29
    // Versions record from 30 to 45. The bytes 04 02 03 at 34 give router version 4.2.3, and
    // 0x2711 at 38 is the ARCP version.
    m.be16(0).be16(0).be32(0x04020300).be16(0x2711).zeros(6);        // 30..45
    // Each text is five characters plus a NUL, so the message body ends at 64.
    m.text("Rack1").text("Dflt1").text("Adv-1");                       // 46, 52, 58
    return m;
}

TEST(DrNamesTest, ExtendedNamesAndVersions)
{
    Message good = names_extended();
    auto msg = good.finish();
    dr_names_extended_t n;
    ASSERT_EQ(dr_decode_names_extended(msg.data(), msg.size(), nullptr, &n), AUD_SUCCESS);
    EXPECT_STREQ(n.current_name, "Rack1");
    EXPECT_STREQ(n.default_name, "Dflt1");
    EXPECT_STREQ(n.advertised_name, "Adv-1");
    EXPECT_TRUE(n.has_versions);
    EXPECT_EQ(n.router_major, 4);
    EXPECT_EQ(n.router_minor, 2);
    EXPECT_EQ(n.router_patch, 3);
    EXPECT_EQ(n.arcp_version, 0x2711);

    struct Case {
        const char *what;
        uint16_t names_at, versions_at;
        bool with_default;
        aud_error_t rc;
        bool versions;
    };
    // A names record offset that is in the header, odd, beyond the length or 0 fails the whole
    // decode. A bad versions offset only leaves has_versions false while the names still decode.
    // At 58 only six bytes remain before 64, fewer than the record occupies at 30 to 45.
    const Case cases[] = {
        {"names record in the header", 4, 30, true, AUD_ERR_INVALIDDATA, false},
        {"names record odd", 21, 30, true, AUD_ERR_INVALIDDATA, false},
        {"names record past the length", 400, 30, true, AUD_ERR_INVALIDDATA, false},
        {"names record absent", 0, 30, true, AUD_ERR_INVALIDDATA, false},
        {"versions odd", 20, 31, true, AUD_SUCCESS, false},
        {"versions absent", 20, 0, true, AUD_SUCCESS, false},
        {"versions too near the end", 20, 58, true, AUD_SUCCESS, false},
        {"default absent", 20, 30, false, AUD_SUCCESS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Message m = names_extended(c.names_at, c.versions_at, c.with_default);
        msg = m.finish();
        EXPECT_EQ(dr_decode_names_extended(msg.data(), msg.size(), nullptr, &n), c.rc);
        // has_versions is also expected false on failure, because the struct is reset.
        EXPECT_EQ(n.has_versions, c.versions);
        if (c.rc == AUD_SUCCESS) {
            EXPECT_STREQ(n.current_name, "Rack1");
            // With no default-name offset, default_name falls back to the current name.
            EXPECT_STREQ(n.default_name, c.with_default ? "Dflt1" : "Rack1");
        }
    }
    // A current name pointing at a text without NUL (the end of the message).
    Message cut = names_extended();
    // Dropping the last byte removes the NUL after "Adv-1", leaving 63 bytes.
    cut.b.pop_back();
    // Offset 22 is the current-name slot. Pointing it at 60 gives "v-1", which runs into the end
    // with no NUL and fails.
    cut.set16(22, uint16_t(cut.size() - 3));
    msg = cut.finish();
    EXPECT_EQ(dr_decode_names_extended(msg.data(), msg.size(), nullptr, &n), AUD_ERR_INVALIDDATA);
}

// ---------------------------------------------------------------------------
// Formats and channels

struct FormatCase {
    const char *what;
    uint8_t extension;
    std::vector<uint16_t> encodings;
    std::vector<uint16_t> block; // 4 words when extension is set
    dr_format_summary_t expected;
};

// A bare format record: 32-bit rate at 0, extension byte at 4, encoding count at 5, encodings from
// 6, then the extension block words. The record is padded to at least 8 bytes.
std::vector<uint8_t> format_record(uint32_t rate, uint8_t extension, const std::vector<uint16_t> &encodings,
                                   const std::vector<uint16_t> &block)
{
    Message m(0, 0);
    // The header that Message writes is discarded, because the record is embedded in a reply, not
    // sent alone.
    m.b.clear();
    m.be32(rate).u8(extension).u8(uint8_t(encodings.size()));
    for (uint16_t e : encodings)
        m.be16(e);
    for (uint16_t w : block)
        m.be16(w);
    if (m.b.size() < 8)
        m.zeros(8 - m.b.size());
    return m.b;
}

TEST(DrFormatTest, Summary)
{
    // Widths 8, 16, 24 and 32 set mask bits 0 to 3. The first encoding is native, and the first
    // PCM width is the native PCM encoding. Non-PCM encodings, including a native one, become
    // extras sorted ascending. The block starts at 6 + 2×extension (10 for 2, 12 for 3). Its word
    // 1 and word 2 replace the native and native PCM encodings, and its word 3 is ORed into the
    // mask (0x0006 | 0x0100 = 0x0106). Extras keep the first eight distinct values, so the
    // duplicate 300 collapses and 100 is dropped.
    const FormatCase cases[] = {
        {"pcm list", 0, {24, 16, 32, 8}, {}, {48000, 24, 24, 0x000f, 0, {}}},
        {"pcm and others", 0, {0x200, 24, 0x100, 0x180}, {}, {48000, 0x200, 24, 0x0004, 3, {0x100, 0x180, 0x200}}},
        {"extension block", 2, {16, 24}, {0xaaaa, 0x300, 32, 0x0100}, {48000, 0x300, 32, 0x0106, 0, {}}},
        // The block offset comes from the extension byte, not the count: one filler word
        // between the encodings and the block.
        {"extension block past a gap", 3, {16, 24}, {0x5555, 0xaaaa, 0x400, 24, 0x0008},
         {48000, 0x400, 24, 0x000e, 0, {}}},
        {"no encodings", 0, {}, {}, {48000, 0, 0, 0, 0, {}}},
        {"more than 8 extras, duplicates", 0,
         {900, 800, 700, 600, 500, 400, 300, 300, 200, 100},
         {},
         {48000, 900, 0, 0, 8, {200, 300, 400, 500, 600, 700, 800, 900}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = format_record(48000, c.extension, c.encodings, c.block);
        aud_reader_t r = aud_reader_make(bytes.data(), bytes.size());
        dr_format_summary_t f;
        ASSERT_EQ(dr_decode_format_record(&r, &f), AUD_SUCCESS);
        EXPECT_EQ(f.sample_rate, c.expected.sample_rate);
        EXPECT_EQ(f.native_encoding, c.expected.native_encoding);
        EXPECT_EQ(f.native_pcm_encoding, c.expected.native_pcm_encoding);
        EXPECT_EQ(f.pcm_width_mask, c.expected.pcm_width_mask);
        EXPECT_EQ(f.extra_count, c.expected.extra_count);
        EXPECT_TRUE(dr_format_summary_equal(&f, &c.expected));
    }
    // Encodings or an extension block past the record's end.
    auto cut = format_record(48000, 0, {16, 24, 32}, {});
    // Count 9 claims 18 bytes of encodings from 6, beyond the 12-byte record.
    cut[5] = 9;
    aud_reader_t r = aud_reader_make(cut.data(), cut.size());
    dr_format_summary_t f;
    EXPECT_EQ(dr_decode_format_record(&r, &f), AUD_ERR_INVALIDDATA);
    // Extension 200 puts the block at 406, far past the 8-byte record.
    auto far = format_record(48000, 200, {16}, {});
    r = aud_reader_make(far.data(), far.size());
    EXPECT_EQ(dr_decode_format_record(&r, &f), AUD_ERR_INVALIDDATA);
    // Seen through a 7-byte reader, the record loses half of its one encoding.
    r = aud_reader_make(far.data(), 7);
    EXPECT_EQ(dr_decode_format_record(&r, &f), AUD_ERR_INVALIDDATA);
}

// Builds a TX_CHANNELS reply: entries first, then formats and names.
struct TxChannel {
    uint16_t id;
    uint16_t flags;
    std::string name;
    bool name_nul = true;
    int format_shift = 0; // added to the format offset (odd: misaligned)
};

std::vector<uint8_t> tx_channels(const std::vector<TxChannel> &channels, int count = -1,
                                 uint16_t result = 1)
{
    // Writes the list head, then one zero 8-byte entry per channel (id, flags, format offset, name
    // offset). Each entry is filled in only after its format record and name are appended, so the
    // offsets are known. A non-negative count overrides the listed count.
    Message m(DR_OPCODE_TX_CHANNELS, result);
    m.list(uint8_t(count < 0 ? channels.size() : size_t(count)));
    const size_t entries = m.size();
    m.zeros(8 * channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        const auto &c = channels[i];
        // Keeps each format record on an even offset, since an odd one (format_shift 1) makes the
        // decoder drop the format.
        m.pad_to(2);
        const uint16_t format_at = uint16_t(m.size());
        auto record = format_record(96000, 0, {24}, {});
        m.b.insert(m.b.end(), record.begin(), record.end());
        const uint16_t name_at = uint16_t(m.size());
        m.text(c.name, c.name_nul);
        m.set16(entries + 8 * i, c.id);
        m.set16(entries + 8 * i + 2, c.flags);
        // format_shift changes only the stored offset. The record itself stays where it was
        // written.
        m.set16(entries + 8 * i + 4, uint16_t(format_at + c.format_shift));
        m.set16(entries + 8 * i + 6, name_at);
    }
    return m.finish();
}

TEST(DrChannelsTest, TransmitChannels)
{
    // out is sized to DR_LIST_MAX_ENTRIES so that capacity is never the limit, except in the
    // NOBUFS check at the end.
    std::vector<dr_tx_channel_entry_t> out(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    auto good = tx_channels({{1, 0x0102, "Kick"}, {2, 0x000e, "Snare"}});
    ASSERT_EQ(dr_decode_tx_channels(good.data(), good.size(), nullptr, out.data(), out.size(), &count),
              AUD_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[0].id, 1);
    // The expectations are consistent with status coming from flag bits 1 to 3 (0x02 gives 1, 0x0e
    // gives 7) and values_kept from 0x0100.
    EXPECT_EQ(out[0].status, 1);
    EXPECT_TRUE(out[0].values_kept);
    EXPECT_STREQ(out[0].name, "Kick");
    EXPECT_TRUE(out[0].has_format);
    EXPECT_EQ(out[0].format.sample_rate, 96000u);
    EXPECT_EQ(out[1].status, 7);
    EXPECT_FALSE(out[1].values_kept);
    EXPECT_STREQ(out[1].name, "Snare");

    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        aud_error_t rc;
    };
    // Unlike NAMES, a channel name that contains a reserved character, is empty, runs over 32
    // characters or lacks a NUL rejects the whole reply with INVALIDPARAMETER. Structural faults
    // give INVALIDDATA.
    const Case cases[] = {
        {"count past the end", tx_channels({{1, 0, "Kick"}}, 3), AUD_ERR_INVALIDDATA},
        {"full stop", tx_channels({{1, 0, "Kick.1"}}), AUD_ERR_INVALIDPARAMETER},
        {"equals", tx_channels({{1, 0, "Kick=1"}}), AUD_ERR_INVALIDPARAMETER},
        {"at", tx_channels({{1, 0, "Kick@1"}}), AUD_ERR_INVALIDPARAMETER},
        {"empty name", tx_channels({{1, 0, ""}}), AUD_ERR_INVALIDPARAMETER},
        {"33 characters", tx_channels({{1, 0, std::string(33, 'k')}}), AUD_ERR_INVALIDPARAMETER},
        {"no NUL", tx_channels({{1, 0, "Kick", false}}), AUD_ERR_INVALIDPARAMETER},
        {"lying length", [] {
             auto m = tx_channels({{1, 0, "Kick"}});
             // Adding 2 to the length byte claims two bytes beyond the datagram.
             m[3] = uint8_t(m[3] + 2);
             return m;
         }(),
         AUD_ERR_INVALIDDATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dr_decode_tx_channels(c.msg.data(), c.msg.size(), nullptr, out.data(), out.size(), &count),
                  c.rc);
        // out still holds the good decode, where out[0].id was 1, so these checks show that count
        // and the entries are cleared on failure.
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(out[0].id, 0);
    }
    // A format offset that does not resolve leaves the channel without one.
    auto odd = tx_channels({{1, 0, "Kick", true, 1}});
    ASSERT_EQ(dr_decode_tx_channels(odd.data(), odd.size(), nullptr, out.data(), out.size(), &count), AUD_SUCCESS);
    EXPECT_FALSE(out[0].has_format);
    auto into_entries = tx_channels({{1, 0, "Kick", true, -4}});
    ASSERT_EQ(dr_decode_tx_channels(into_entries.data(), into_entries.size(), nullptr, out.data(), out.size(),
                                    &count),
              AUD_SUCCESS);
    EXPECT_FALSE(out[0].has_format);
    // Id 0 is the device's to judge against its counts.
    auto zero = tx_channels({{0, 0, "Kick"}});
    ASSERT_EQ(dr_decode_tx_channels(zero.data(), zero.size(), nullptr, out.data(), out.size(), &count), AUD_SUCCESS);
    EXPECT_EQ(out[0].id, 0);
    // Too little room for the caller.
    EXPECT_EQ(dr_decode_tx_channels(good.data(), good.size(), nullptr, out.data(), 1, &count), AUD_ERR_NOBUFS);
}

struct RxChannel {
    uint16_t id;
    uint16_t flags;
    std::string name;
    std::string sub_channel; // "" → offset 0
    std::string sub_device;  // "" → offset 0
    // present and active are per-interface bit masks, one bit for each interface.
    uint8_t present, active;
    uint16_t status;
    int latency = -1; // -1: no record; else the value in a 4-byte record
    uint8_t latency_length = 4; // the record's own length byte
};

std::vector<uint8_t> rx_channels(const std::vector<RxChannel> &channels)
{
    // Each entry is 20 bytes. It holds id at 0, flags at 2, format offset at 4, subscribed-channel
    // offset at 6, subscribed-device offset at 8, name offset at 10, present at 12, active at 13,
    // status at 14, and latency-record offset at 18. An offset left at 0 means absent.
    Message m(DR_OPCODE_RX_CHANNELS, 1);
    m.list(uint8_t(channels.size()));
    const size_t entries = m.size();
    m.zeros(20 * channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        const auto &c = channels[i];
        const size_t e = entries + 20 * i;
        m.pad_to(2);
        m.set16(e + 4, uint16_t(m.size()));
        auto record = format_record(48000, 0, {32}, {});
        m.b.insert(m.b.end(), record.begin(), record.end());
        if (c.latency >= 0) {
            m.set16(e + 18, uint16_t(m.size()));
            // Latency record: its length byte, a zero byte, then the value as a 16-bit word.
            m.u8(c.latency_length).u8(0).be16(uint16_t(c.latency));
        }
        m.set16(e + 10, uint16_t(m.size()));
        m.text(c.name);
        if (!c.sub_channel.empty()) {
            m.set16(e + 6, uint16_t(m.size()));
            m.text(c.sub_channel);
        }
        if (!c.sub_device.empty()) {
            m.set16(e + 8, uint16_t(m.size()));
            m.text(c.sub_device);
        }
        m.set16(e, c.id);
        m.set16(e + 2, c.flags);
        m.b[e + 12] = c.present;
        m.b[e + 13] = c.active;
        m.set16(e + 14, c.status);
    }
    return m.finish();
}

TEST(DrChannelsTest, ReceiveChannels)
{
    std::vector<dr_rx_channel_entry_t> out(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    // Channel 1 has present 0x07, three contiguous bits, but interface_count stops at 2. Its
    // active 0x02 marks only interface 1, and subscription status 0x09 is the low byte of 0x1209.
    // Channel 2 has present 0x05, which counts one interface because bit 1 is clear. Without
    // 0x0100 its latency record is ignored.
    auto good = rx_channels({
        {1, 0x0100 | 0x0020 | 0x0008, "In-1", "Kick", "Stagebox", 0x07, 0x02, 0x1209, 240},
        {2, 0x0400 | 0x0010, "In-2", "", "", 0x05, 0x01, 0, 300},
    });
    ASSERT_EQ(dr_decode_rx_channels(good.data(), good.size(), nullptr, out.data(), out.size(), &count),
              AUD_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[0].flow_value, 2);
    EXPECT_EQ(out[0].status, 1);
    EXPECT_STREQ(out[0].name, "In-1");
    EXPECT_STREQ(out[0].subscribed_channel, "Kick");
    EXPECT_STREQ(out[0].subscribed_device, "Stagebox");
    EXPECT_EQ(out[0].interface_count, 2); // three contiguous bits, kept two
    EXPECT_FALSE(out[0].interface_active[0]);
    EXPECT_TRUE(out[0].interface_active[1]);
    EXPECT_EQ(out[0].subscription_status, 0x09);
    EXPECT_EQ(out[0].latency, 240);
    EXPECT_TRUE(out[0].has_format);
    EXPECT_EQ(out[1].flow_value, 1);
    EXPECT_EQ(out[1].status, 4);
    EXPECT_STREQ(out[1].subscribed_channel, "");
    EXPECT_EQ(out[1].interface_count, 1); // bit 1 clear stops the count
    EXPECT_EQ(out[1].latency, DR_LATENCY_NONE); // flag bit 8 clear

    struct Case {
        const char *what;
        RxChannel channel;
        aud_error_t rc;
        const char *device;
    };
    // A subscribed device of "." is accepted only with flag 0x0008. A reserved character in the
    // device name is not fatal and leaves the device empty. In the subscribed channel or the
    // channel name it fails the reply.
    const Case cases[] = {
        {"own device with status bit", {1, 0x0008, "In-1", "Out-1", ".", 1, 1, 0}, AUD_SUCCESS, "."},
        {"own device without it", {1, 0, "In-1", "Out-1", ".", 1, 1, 0}, AUD_ERR_INVALIDPARAMETER, ""},
        {"reserved in device name", {1, 0, "In-1", "Out-1", "a@b", 1, 1, 0}, AUD_SUCCESS, ""},
        {"reserved in subscribed channel", {1, 0, "In-1", "Out.1", "Rack", 1, 1, 0}, AUD_ERR_INVALIDPARAMETER, ""},
        {"reserved in channel name", {1, 0, "In=1", "", "", 1, 1, 0}, AUD_ERR_INVALIDPARAMETER, ""},
        {"id 0 left to the device", {0, 0, "In-1", "", "", 1, 1, 0}, AUD_SUCCESS, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = rx_channels({c.channel});
        EXPECT_EQ(dr_decode_rx_channels(msg.data(), msg.size(), nullptr, out.data(), out.size(), &count), c.rc);
        EXPECT_STREQ(out[0].subscribed_device, c.device);
    }
    // The latency value counts only from a record long enough to hold it.
    const struct {
        uint8_t length;
        int latency;
    } latency_cases[] = {{1, DR_LATENCY_NONE}, {2, 480}, {6, 480}};
    for (const auto &c : latency_cases) {
        SCOPED_TRACE(testing::Message() << "latency record of length " << int(c.length));
        auto msg = rx_channels({{1, 0x0100, "In-1", "", "", 1, 1, 0, 480, c.length}});
        ASSERT_EQ(dr_decode_rx_channels(msg.data(), msg.size(), nullptr, out.data(), out.size(), &count),
                  AUD_SUCCESS);
        EXPECT_EQ(out[0].latency, c.latency);
    }
    auto cut = rx_channels({{1, 0, "In-1", "", "", 1, 1, 0}});
    // Byte 11 is the list count.
    cut[11] = 2; // a second entry that is not there
    EXPECT_EQ(dr_decode_rx_channels(cut.data(), cut.size(), nullptr, out.data(), out.size(), &count),
              AUD_ERR_INVALIDDATA);
}

// ---------------------------------------------------------------------------
// Labels and values

TEST(DrLabelsTest, LabelsAndLabelSet)
{
    // TX_LABELS entries are 6 bytes (label id, channel id, name offset). Four entries end at 36,
    // so "Kick" sits at 36 and "Sn=are" at 41.
    Message m(DR_OPCODE_TX_LABELS, 1);
    m.list(4);
    m.be16(1).be16(3).be16(36);  // "Kick"
    m.be16(2).be16(4).be16(41);  // "Sn=are": not stored
    m.be16(0).be16(4).be16(36);  // id 0: passed on for the device to judge
    m.be16(5).be16(6).be16(0);   // no text
    m.text("Kick").text("Sn=are");
    auto msg = m.finish();
    std::vector<dr_tx_label_entry_t> out(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    ASSERT_EQ(dr_decode_tx_labels(msg.data(), msg.size(), nullptr, out.data(), out.size(), &count), AUD_SUCCESS);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(out[0].label_id, 1);
    EXPECT_EQ(out[0].channel_id, 3);
    EXPECT_TRUE(out[0].name_valid);
    EXPECT_STREQ(out[0].name, "Kick");
    EXPECT_EQ(out[1].label_id, 2);
    // Here a reserved character only marks the entry's name invalid and empty, and the reply still
    // succeeds, unlike TX_CHANNELS.
    EXPECT_FALSE(out[1].name_valid);
    EXPECT_STREQ(out[1].name, "");
    EXPECT_EQ(out[2].label_id, 0);
    EXPECT_TRUE(out[2].name_valid);
    EXPECT_EQ(out[3].label_id, 5);
    EXPECT_FALSE(out[3].name_valid);

    // A count past the end keeps the whole entries.
    Message lying(DR_OPCODE_TX_LABELS, 1);
    // The count is 9, but the body holds one whole entry (1, 3, no name) and a lone word. As with
    // PROP_AVAIL, only the whole entry counts.
    lying.list(9).be16(1).be16(3).be16(0).be16(2);
    msg = lying.finish();
    ASSERT_EQ(dr_decode_tx_labels(msg.data(), msg.size(), nullptr, out.data(), out.size(), &count), AUD_SUCCESS);
    EXPECT_EQ(count, 1u);

    uint16_t requested = 9, assigned = 9;
    Message set(DR_OPCODE_TX_LABEL_SET, 1);
    // One entry of requested id 0 and assigned id 7. Two entries, or a half entry, are rejected,
    // so exactly one whole entry is needed.
    set.list(1, 1).be16(0).be16(7);
    msg = set.finish();
    ASSERT_EQ(dr_decode_tx_label_set(msg.data(), msg.size(), &requested, &assigned), AUD_SUCCESS);
    EXPECT_EQ(requested, 0);
    EXPECT_EQ(assigned, 7);
    Message two(DR_OPCODE_TX_LABEL_SET, 1);
    two.list(2, 2).be16(0).be16(7).be16(0).be16(8);
    msg = two.finish();
    EXPECT_EQ(dr_decode_tx_label_set(msg.data(), msg.size(), &requested, &assigned), AUD_ERR_INVALIDDATA);
    Message none(DR_OPCODE_TX_LABEL_SET, 1);
    none.list(1, 1).be16(3);
    msg = none.finish();
    EXPECT_EQ(dr_decode_tx_label_set(msg.data(), msg.size(), &requested, &assigned), AUD_ERR_INVALIDDATA);

    struct Accept {
        uint16_t request, requested, assigned;
        bool ok;
    };
    // The table is consistent with these rules: assigned must be nonzero, and any nonzero original
    // request or echoed request must equal it. For example, (0, 6, 7) fails on the echo and (7, 8,
    // 8) fails on the request.
    const Accept accepts[] = {
        {0, 0, 7, true}, {7, 7, 7, true}, {7, 0, 7, true}, {0, 7, 7, true},
        {0, 0, 0, false}, {7, 7, 8, false}, {7, 8, 8, false}, {0, 6, 7, false},
    };
    for (const auto &a : accepts)
        EXPECT_EQ(dr_tx_label_set_accepted(a.request, a.requested, a.assigned), a.ok)
            << a.request << " " << a.requested << " " << a.assigned;
}

TEST(DrLabelsTest, ChannelValues)
{
    Message m(DR_OPCODE_TX_CHANNEL_VALUES, 1);
    // Entries are three words (first id, last id, value): (1, 4, 0x10), then (5, 500, 0x20), then
    // a lone 9 that is cut.
    m.list(3).be16(1).be16(4).be16(0x10).be16(5).be16(500).be16(0x20).be16(9);
    auto msg = m.finish();
    std::vector<dr_tx_channel_value_t> out(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    ASSERT_EQ(dr_decode_tx_channel_values(msg.data(), msg.size(), out.data(), out.size(), &count), AUD_SUCCESS);
    ASSERT_EQ(count, 2u); // the third entry is cut
    EXPECT_EQ(out[1].first_id, 5);
    EXPECT_EQ(out[1].last_id, 500);
    EXPECT_EQ(out[1].value, 0x20);
}

// ---------------------------------------------------------------------------
// Flows

std::vector<uint8_t> flows(uint16_t opcode, size_t record_size, const std::vector<uint16_t> &ids,
                           uint16_t flags = 0, int shift = 0)
{
    // Writes the list head and one 2-byte record offset per flow. Each record holds id, flags, 2
    // slots, 1 interface and a slot-array offset, is zero-padded to record_size, and is followed
    // by slot channels 3 and 4. shift changes only the stored offset.
    Message m(opcode, 1);
    m.list(uint8_t(ids.size()));
    const size_t entries = m.size();
    m.zeros(2 * ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        m.pad_to(2);
        const size_t at = m.size();
        m.set16(entries + 2 * i, uint16_t(at + shift));
        // at + record_size points the slot array right after the record.
        m.be16(ids[i]).be16(flags).be16(2).be16(1).be16(uint16_t(at + record_size));
        m.zeros(record_size - 10);
        m.be16(3).be16(4); // the slot array
    }
    return m.finish();
}

TEST(DrFlowsTest, TransmitAndReceiveFlows)
{
    std::vector<dr_flow_entry_t> out(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    auto tx = flows(DR_OPCODE_TX_FLOWS, 16, {1, 2});
    ASSERT_EQ(dr_decode_tx_flows(tx.data(), tx.size(), nullptr, out.data(), out.size(), &count), AUD_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[1].id, 2);
    EXPECT_EQ(out[1].num_slots, 2);
    EXPECT_EQ(out[1].num_interfaces, 1);
    EXPECT_EQ(out[1].slot_count, 2);
    EXPECT_EQ(out[1].slot_channels[0], 3);
    EXPECT_EQ(out[1].slot_channels[1], 4);
    EXPECT_FALSE(out[1].is_template);

    // Receive records here are 20 bytes and carry the template flag.
    auto rx = flows(DR_OPCODE_RX_FLOWS, 20, {4}, DR_RX_FLOW_TEMPLATE);
    ASSERT_EQ(dr_decode_rx_flows(rx.data(), rx.size(), nullptr, out.data(), out.size(), &count), AUD_SUCCESS);
    EXPECT_TRUE(out[0].is_template);

    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        bool receive;
    };
    // Every case expects INVALIDDATA and count 0. Unlike a TX_CHANNELS format offset, a bad flow
    // record offset fails the whole reply.
    const Case cases[] = {
        {"receive record too small", [] {
             auto m = flows(DR_OPCODE_RX_FLOWS, 16, {1});
             // With the slot array gone, the record runs to the end of the datagram. The length
             // byte is matched, so only the record's size is at fault.
             m.resize(m.size() - 4); // drop the slot array: 16 bytes left
             m[3] = uint8_t(m.size());
             return m;
         }(),
         true},
        {"record offset odd", flows(DR_OPCODE_TX_FLOWS, 16, {1}, 0, 1), false},
        {"record offset into the array", flows(DR_OPCODE_TX_FLOWS, 16, {1, 2}, 0, -14), false},
        {"count past the end", [] {
             auto m = flows(DR_OPCODE_TX_FLOWS, 16, {1});
             // The list count claims 200 record offsets where there is one.
             m[11] = 200;
             return m;
         }(),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const aud_error_t rc = c.receive
                                   ? dr_decode_rx_flows(c.msg.data(), c.msg.size(), nullptr, out.data(), out.size(), &count)
                                   : dr_decode_tx_flows(c.msg.data(), c.msg.size(), nullptr, out.data(), out.size(), &count);
        EXPECT_EQ(rc, AUD_ERR_INVALIDDATA);
        EXPECT_EQ(count, 0u);
    }
}

} // namespace
