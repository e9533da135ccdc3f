// Every datagram that reaches the discovery's DNS socket goes through the
// resolver's reply handling (slot and id checks, then the parser). Here the
// input is handled with one query waiting in the slot its id names; a reply
// that parses must give names that build into a query and parse back equal,
// and the SRV data parser must hold on its own too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "netaudio/ddm/ddm_discovery_internal.h"
#include "netaudio/ddm/ddm_dns_message.h"
#include "netaudio/platform/aud_log.h"

namespace {

constexpr size_t MAX_TEXT = 4 * DDM_DNS_MAX_NAME_WIRE + 1; // every byte escaped as \DDD

void check_name(const std::string &name)
{
    if (name.empty() || name.size() > MAX_TEXT || name.back() != '.')
        abort();
    uint8_t buf[DDM_DNS_HEADER_SIZE + DDM_DNS_MAX_NAME_WIRE + 4];
    size_t len = 0;
    if (ddm_dns_query_build(1, name.c_str(), DDM_DNS_TYPE_SRV, DDM_DNS_CLASS_IN, buf, sizeof buf, &len) != AUD_SUCCESS)
        abort();
    ddm_dns_reply_t again;
    if (ddm_dns_reply_parse(buf, len, &again) != AUD_SUCCESS || again.question_names.size() != 1 ||
        !ddm_dns_name_equal(again.question_names[0], name) || again.question_names[0] != name)
        abort();
}

void discard(void *, unsigned, const char *) {}

aud_log_t *quiet_log()
{
    aud_log_t *log = nullptr;
    if (aud_log_new(&log) != AUD_SUCCESS)
        abort();
    (void)aud_log_set_level(log, AUD_LOG_VERBOSE);
    (void)aud_log_set_sink_level(log, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
    (void)aud_log_set_callback(log, discard, nullptr);
    (void)aud_log_set_sink_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    return log;
}

struct Seen {
    size_t calls = 0;
};

void on_reply(void *user, size_t slot, const ddm_dns_reply_t *reply, uint8_t rcode)
{
    if (slot >= DDM_NSLOOKUP_SLOTS || (reply == nullptr) == (rcode == 0))
        abort();
    static_cast<Seen *>(user)->calls++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ddm_dns_reply_t reply;
    if (ddm_dns_reply_parse(data, size, &reply) == AUD_SUCCESS) {
        for (const std::string &q : reply.question_names)
            check_name(q);
        for (const ddm_dns_record_t &rec : reply.records) {
            check_name(rec.name);
            if (rec.has_srv)
                check_name(rec.srv.target);
            if (rec.has_srv != (rec.type == DDM_DNS_TYPE_SRV))
                abort();
        }
    }
    ddm_dns_srv_t srv;
    if (ddm_dns_srv_parse(data, size, &srv) == AUD_SUCCESS)
        check_name(srv.target);

    // The resolver, with a query waiting under the input's own id; its
    // complaints about dropped replies go to a logger that keeps nothing.
    ddm_dns_header_t header;
    if (ddm_dns_header_parse(data, size, &header) != AUD_SUCCESS)
        return 0;
    static aud_log_t *const log = quiet_log();
    Seen seen;
    auto ns = std::make_unique<ddm_nslookup_t>();
    ddm_nslookup_init(ns.get(), log, on_reply, &seen);
    const size_t index = header.id & DDM_NSLOOKUP_SLOT_MASK;
    if (index < DDM_NSLOOKUP_SLOTS) {
        ns->slots[index].id = header.id;
        ns->slots[index].state = DDM_NSLOOKUP_SLOT_SENT;
        ns->slots[index].type = DDM_DNS_TYPE_SRV;
        ns->slots[index].qclass = DDM_DNS_CLASS_IN;
        ns->slots[index].name = reply.question_names.empty() ? "default._netaudio-ddm-c._tcp.kou.test"
                                                              : reply.question_names[0];
    }
    const aud_error_t err = ddm_nslookup_handle(ns.get(), data, size, nullptr);
    if ((err == AUD_SUCCESS) != (seen.calls == 1))
        abort();
    // A second copy finds the slot answered.
    if (err == AUD_SUCCESS && ddm_nslookup_handle(ns.get(), data, size, nullptr) != AUD_ERR_NOTFOUND)
        abort();
    ddm_nslookup_close(ns.get());
    return 0;
}
