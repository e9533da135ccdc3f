/*
 * Runs a simulated mDNS responder on a background thread that advertises racks under the
 * _netaudio-cmc and _netaudio-arc service types, plus arbitrary extra services, answering queries
 * and sending announcements and goodbyes. start opens one UDP socket on the mDNS port, joins the
 * group on each given interface and spawns a thread that polls that socket and an eventfd; stop
 * writes the eventfd to end the thread and joins it. Racks and services sit in maps guarded by one
 * mutex, shared by the public methods, which announce each change, and the thread's answer path.
 * add_rack, add_racks and add_service refuse to work until start has succeeded.
 */
#include "sim/mdns/sim_mdns.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_socket.h"
#include "sim/mdns/sim_mdns_wire.h"

namespace ostrand::sim {

namespace {

using namespace mdns_wire;

// One parsed question; its class is read and dropped, so questions of any class are matched.
struct Question {
    Labels name;
    uint16_t type;
};

// A PTR record the querier says it already holds, kept as keys for known-answer suppression; known
// answers of other types are skipped.
struct KnownAnswer {
    std::string name_key;
    std::string target_key;
    uint32_t ttl;
};

} // namespace

// The channel count is written in lowercase hex without leading zeros (64 gives "40"), the process
// id in decimal.
TxtEntries default_cmc_txt(const std::string &device_id_hex, uint16_t process,
                           const std::string &model, uint32_t channels)
{
    char chan[16];
    std::snprintf(chan, sizeof chan, "%x", channels);
    return {{"id", device_id_hex},      {"process", std::to_string(process)},
            {"vid", "Korvel"},          {"mf", "Korvel"},
            {"model", model},           {"channels", chan}};
}

// The host label lowercases letters, keeps digits and turns everything else into '-', so "Rack 1"
// gives "rack-1"; the device id always becomes 16 hex digits.
MdnsRack rack_from_ids(const std::string &name, const uint8_t model_id[8],
                       const uint8_t device_id[8], uint16_t process_id, uint32_t channels)
{
    size_t len = 0;
    while (len < 8 && model_id[len])
        ++len;
    // Text form needs 1 to 7 bytes followed only by zeros, no leading '_', and bytes 0x21..0x7e
    // other than '='; so {'M','X',0,...} gives "MX", while 8 non-zero bytes give "_" plus 16 hex
    // digits, and only the hex form starts with '_'.
    bool printable = len > 0 && len < 8 && model_id[0] != '_';
    for (size_t i = len; i < 8; ++i)
        printable = printable && model_id[i] == 0;
    for (size_t i = 0; i < len; ++i)
        printable = printable && model_id[i] > 0x20 && model_id[i] < 0x7f && model_id[i] != '=';
    char hex[17] = {};
    std::string model;
    if (printable) {
        model.assign(reinterpret_cast<const char *>(model_id), len);
    } else {
        model = "_";
        for (int i = 0; i < 8; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", model_id[i]);
            model += hex;
        }
    }
    // Each call writes two digits and a NUL that the next call overwrites, leaving exactly 16
    // digits in hex.
    for (int i = 0; i < 8; ++i)
        std::snprintf(hex + 2 * i, sizeof hex - 2 * i, "%02x", device_id[i]);
    MdnsRack r;
    r.name = name;
    for (char c : name)
        r.host.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a')
                         : ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '-');
    r.cmc_txt = default_cmc_txt(hex, process_id, model, channels);
    return r;
}

// ifaces, ttls, sock and wake are set in start before the thread exists and stay fixed while
// running; racks and services are read and written only under mutex.
struct MdnsResponder::Impl {
    std::vector<MdnsInterface> ifaces;
    MdnsTtls ttls;
    aud_socket_t sock = AUD_SOCKET_INVALID;
    int wake = -1;
    std::thread thread;
    std::mutex mutex;
    std::map<std::string, MdnsRack> racks; // by lower-cased name
    std::map<std::string, MdnsService> services; // by lower-cased instance name key
    std::atomic<uint64_t> answered{0};
    bool running = false;

    static Labels service_name(const char *service)
    {
        return {service, "_udp", "local"};
    }
    static Labels instance_name(const MdnsRack &r, const char *service)
    {
        return {r.name, service, "_udp", "local"};
    }
    static Labels host_name(const MdnsRack &r) { return {r.host, "local"}; }

    // Splits on dots and drops empty labels, so "box.local." gives {"box","local"} and an empty
    // host gives no labels, which add_service rejects.
    static Labels labels_of(const std::string &dotted)
    {
        Labels out;
        size_t from = 0;
        while (from < dotted.size()) {
            size_t dot = dotted.find('.', from);
            if (dot == std::string::npos)
                dot = dotted.size();
            if (dot > from)
                out.push_back(dotted.substr(from, dot - from));
            from = dot + 1;
        }
        return out;
    }
    static Labels type_name(const MdnsService &s) { return {s.type, s.proto, "local"}; }
    static Labels instance_name(const MdnsService &s) { return {s.instance, s.type, s.proto, "local"}; }
    static Labels target_name(const MdnsService &s) { return labels_of(s.host); }
    // An A record is published only for a target of at least two labels ending in "local"; other
    // targets get SRV without A.
    static bool has_a(const MdnsService &s)
    {
        const Labels host = target_name(s);
        return host.size() >= 2 && lower(host.back()) == "local";
    }

    // The SRV has priority and weight 0; srv, txt and a pick which records are written, each with
    // class 1 plus the flush bit when flush is set.
    void write_service(Encoder &e, int section, const MdnsService &s, uint32_t ttl, bool flush, bool srv,
                       bool txt, bool a)
    {
        const uint16_t cls = static_cast<uint16_t>(1 | (flush ? FLUSH : 0));
        if (srv) {
            e.begin_record(section, instance_name(s), T_SRV, cls, ttl);
            e.u16(0);
            e.u16(0);
            e.u16(s.port);
            e.name(target_name(s));
            e.end_record();
        }
        if (txt) {
            e.begin_record(section, instance_name(s), T_TXT, cls, ttl);
            e.raw(txt_bytes(s.txt));
            e.end_record();
        }
        if (a && has_a(s)) {
            e.begin_record(section, target_name(s), T_A, cls, ttl);
            e.u32(s.address);
            e.end_record();
        }
    }

    // Services have no per-interface lists, so the announcement goes to every interface; a goodbye
    // sends the same records with TTL 0.
    void announce_service(const MdnsService &s, bool goodbye)
    {
        for (const MdnsInterface &itf : ifaces) {
            // Header id 0 and flags 0x8400, a DNS response with the authoritative bit set.
            Encoder e(0, 0x8400);
            e.begin_record(0, type_name(s), T_PTR, 1, goodbye ? 0 : ttls.service);
            e.name(instance_name(s));
            e.end_record();
            write_service(e, 0, s, goodbye ? 0 : ttls.host, true, true, true, true);
            send_multicast(e.bytes(), itf.index);
        }
    }

    // Answers for the other services; the SRV/TXT/A that go with a PTR
    // answer are added to the additional section.
    void answer_services(Encoder &e, const Question &q, const std::string &qkey, bool legacy,
                         std::vector<const MdnsService *> &extra)
    {
        // Replies to legacy queriers cap each TTL at LEGACY_TTL.
        auto ttl = [&](uint32_t t) { return legacy ? std::min(t, LEGACY_TTL) : t; };
        for (const auto &[k, svc] : services) {
            if ((q.type == T_PTR || q.type == T_ANY) && qkey == key_of(type_name(svc))) {
                e.begin_record(0, type_name(svc), T_PTR, 1, ttl(ttls.service));
                e.name(instance_name(svc));
                e.end_record();
                extra.push_back(&svc);
            }
            // An SRV question gets only SRV, a TXT question only TXT, ANY gets both; legacy
            // replies leave out the flush bit.
            if (qkey == key_of(instance_name(svc)) && (q.type == T_SRV || q.type == T_TXT || q.type == T_ANY))
                write_service(e, 0, svc, ttl(ttls.host), !legacy, q.type != T_TXT, q.type != T_SRV, false);
            if ((q.type == T_A || q.type == T_ANY) && has_a(svc) && qkey == key_of(target_name(svc)))
                write_service(e, 0, svc, ttl(ttls.host), !legacy, false, false, true);
        }
    }

    // An empty list means the rack is visible on every interface.
    static bool on(const std::vector<uint32_t> &list, uint32_t ifindex)
    {
        return list.empty() || std::find(list.begin(), list.end(), ifindex) != list.end();
    }

    // The service string picks the port and TXT set: "_netaudio-cmc" uses the cmc fields, anything
    // else the arc fields; unlike write_service the A record is always written.
    void write_srv_txt_a(Encoder &e, int section, const MdnsRack &r, const char *service,
                         uint32_t ttl, bool flush)
    {
        bool cmc = std::strcmp(service, "_netaudio-cmc") == 0;
        uint16_t cls = static_cast<uint16_t>(1 | (flush ? FLUSH : 0));
        e.begin_record(section, instance_name(r, service), T_SRV, cls, ttl);
        e.u16(0);
        e.u16(0);
        e.u16(cmc ? r.cmc_port : r.arc_port);
        e.name(host_name(r));
        e.end_record();
        e.begin_record(section, instance_name(r, service), T_TXT, cls, ttl);
        e.raw(txt_bytes(cmc ? r.cmc_txt : r.arc_txt));
        e.end_record();
        e.begin_record(section, host_name(r), T_A, cls, ttl);
        e.u32(r.address);
        e.end_record();
    }

    // If the outgoing interface cannot be set the datagram is dropped without any report.
    void send_multicast(const std::vector<uint8_t> &bytes, uint32_t ifindex)
    {
        aud_sockaddr_t group{};
        aud_sockaddr_from_ipv4(&group, GROUP, PORT);
        if (aud_socket_set_multicast_interface(sock, ifindex) == AUD_SUCCESS)
            (void)aud_socket_send_to(sock, bytes.data(), bytes.size(), &group, nullptr);
    }

    // An unsolicited announcement (or goodbye with ttl_scale 0) of a rack.
    void announce(const MdnsRack &r, bool goodbye)
    {
        // Interfaces outside browse_interfaces get nothing; where only resolve is refused, the PTR
        // goes out without SRV, TXT and A.
        for (const MdnsInterface &itf : ifaces) {
            if (!on(r.browse_interfaces, itf.index))
                continue;
            Encoder e(0, 0x8400);
            const char *services[] = {"_netaudio-cmc", "_netaudio-arc"};
            for (const char *service : services) {
                if (std::strcmp(service, "_netaudio-arc") == 0 && !r.advertise_arc)
                    continue;
                e.begin_record(0, service_name(service), T_PTR, 1, goodbye ? 0 : ttls.service);
                e.name(instance_name(r, service));
                e.end_record();
                if (on(r.resolve_interfaces, itf.index))
                    write_srv_txt_a(e, 0, r, service, goodbye ? 0 : ttls.host, true);
            }
            send_multicast(e.bytes(), itf.index);
        }
    }

    // Limit checked after each rack PTR; with only PTR answers, 20 matching instances go out as 8,
    // 8 and 4.
    static constexpr unsigned kAnswersPerDatagram = 8;

    // Adds the records that go with the answers and sends them.
    void send_answer(Encoder &e, const std::vector<std::pair<const MdnsRack *, const char *>> &extra,
                     const std::vector<const MdnsService *> &extra_services, bool legacy,
                     const aud_recv_info_t &info, uint32_t ifindex)
    {
        auto ttl = [&](uint32_t t) { return legacy ? std::min(t, LEGACY_TTL) : t; };
        for (const auto &[rack, service] : extra)
            write_srv_txt_a(e, 2, *rack, service, ttl(ttls.host), !legacy);
        for (const MdnsService *svc : extra_services)
            write_service(e, 2, *svc, ttl(ttls.host), !legacy, true, true, true);
        ++answered;
        if (legacy) {
            (void)aud_socket_set_multicast_interface(sock, ifindex);
            (void)aud_socket_send_to(sock, e.bytes().data(), e.bytes().size(), &info.from, nullptr);
        } else {
            send_multicast(e.bytes(), ifindex);
        }
    }

    // Any parse failure in the questions or known answers drops the whole query unanswered.
    void answer(const uint8_t *data, size_t size, const aud_recv_info_t &info)
    {
        aud_reader_t whole = aud_reader_make(data, size);
        aud_reader_t r = whole;
        uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
        aud_reader_be16(&r, &id);
        aud_reader_be16(&r, &flags);
        aud_reader_be16(&r, &qd);
        aud_reader_be16(&r, &an);
        aud_reader_be16(&r, &ns);
        aud_reader_be16(&r, &ar);
        if (aud_reader_failed(&r) || (flags & 0x8000))
            return; // responses are not ours to answer
        std::vector<Question> questions;
        for (unsigned i = 0; i < qd; ++i) {
            Question q;
            uint16_t cls = 0;
            if (!read_name(whole, r, q.name))
                return;
            aud_reader_be16(&r, &q.type);
            aud_reader_be16(&r, &cls);
            if (aud_reader_failed(&r))
                return;
            questions.push_back(std::move(q));
        }
        std::vector<KnownAnswer> known;
        for (unsigned i = 0; i < an; ++i) {
            Labels name, target;
            uint16_t type = 0, cls = 0, rdlen = 0;
            uint32_t ttl = 0;
            if (!read_name(whole, r, name))
                return;
            aud_reader_be16(&r, &type);
            aud_reader_be16(&r, &cls);
            aud_reader_be32(&r, &ttl);
            aud_reader_be16(&r, &rdlen);
            if (aud_reader_failed(&r))
                return;
            // The PTR target is read from a copy of the cursor so that r can then skip exactly
            // rdlen bytes.
            if (type == T_PTR) {
                aud_reader_t rd = r;
                if (!read_name(whole, rd, target))
                    return;
                known.push_back({key_of(name), key_of(target), ttl});
            }
            if (aud_reader_skip(&r, rdlen) != AUD_SUCCESS)
                return;
        }
        // A query whose source port is not the mDNS port is treated as legacy unicast.
        bool legacy = aud_sockaddr_port(&info.from) != PORT;
        // Without destination info the index is 0, which is then ignored unless an interface has
        // index 0.
        uint32_t ifindex = info.has_ifindex ? info.ifindex : 0;
        // The socket also hears the group on interfaces other sockets joined;
        // only the responder's own interfaces are answered.
        if (std::none_of(ifaces.begin(), ifaces.end(),
                         [&](const MdnsInterface &i) { return i.index == ifindex; }))
            return;
        // Legacy replies carry the query id and repeat its questions with class 1; multicast
        // replies use id 0 and no questions, and each split datagram starts fresh the same way.
        const auto fresh = [&] {
            Encoder e(legacy ? id : 0, 0x8400);
            if (legacy)
                for (const Question &q : questions)
                    e.question(q.name, q.type, 1);
            return e;
        };
        Encoder e = fresh();
        std::vector<std::pair<const MdnsRack *, const char *>> extra;
        std::vector<const MdnsService *> extra_services;
        // The lock is held through every send_answer, so the rack and service pointers in extra
        // stay valid.
        std::lock_guard<std::mutex> lock(mutex);
        auto ttl = [&](uint32_t t) { return legacy ? std::min(t, LEGACY_TTL) : t; };
        for (const Question &q : questions) {
            std::string qkey = key_of(q.name);
            answer_services(e, q, qkey, legacy, extra_services);
            for (const auto &[k, rack] : racks) {
                const char *services[] = {"_netaudio-cmc", "_netaudio-arc"};
                for (const char *service : services) {
                    if (std::strcmp(service, "_netaudio-arc") == 0 && !rack.advertise_arc)
                        continue;
                    bool browse_ok = on(rack.browse_interfaces, ifindex);
                    bool resolve_ok = on(rack.resolve_interfaces, ifindex);
                    if ((q.type == T_PTR || q.type == T_ANY) &&
                        qkey == key_of(service_name(service)) && browse_ok) {
                        std::string target = key_of(instance_name(rack, service));
                        // Only rack PTRs are suppressed; with ttls.service 4500, a known answer of
                        // TTL 2250 or more suppresses the record, a lower one does not.
                        bool suppressed = std::any_of(known.begin(), known.end(), [&](const KnownAnswer &ka) {
                            return ka.name_key == qkey && ka.target_key == target &&
                                   ka.ttl >= ttls.service / 2;
                        });
                        if (suppressed)
                            continue;
                        e.begin_record(0, service_name(service), T_PTR, 1, ttl(ttls.service));
                        e.name(instance_name(rack, service));
                        e.end_record();
                        if (resolve_ok)
                            extra.push_back({&rack, service});
                        // A big network's answer goes out in several
                        // datagrams, as a real responder splits it.
                        if (e.count(0) >= kAnswersPerDatagram) {
                            // The full datagram leaves with its own additional records, and a new
                            // encoder and empty extra lists start the next one.
                            send_answer(e, extra, extra_services, legacy, info, ifindex);
                            e = fresh();
                            extra.clear();
                            extra_services.clear();
                        }
                    }
                    // Direct SRV/TXT questions are answered only on interfaces the rack resolves
                    // on, and add no additional records.
                    if (qkey == key_of(instance_name(rack, service)) && resolve_ok &&
                        (q.type == T_SRV || q.type == T_TXT || q.type == T_ANY)) {
                        uint16_t cls = legacy ? 1 : (1 | FLUSH);
                        if (q.type != T_TXT) {
                            e.begin_record(0, instance_name(rack, service), T_SRV, cls, ttl(ttls.host));
                            e.u16(0);
                            e.u16(0);
                            e.u16(std::strcmp(service, "_netaudio-cmc") == 0 ? rack.cmc_port : rack.arc_port);
                            e.name(host_name(rack));
                            e.end_record();
                        }
                        if (q.type != T_SRV) {
                            e.begin_record(0, instance_name(rack, service), T_TXT, cls, ttl(ttls.host));
                            e.raw(txt_bytes(std::strcmp(service, "_netaudio-cmc") == 0 ? rack.cmc_txt : rack.arc_txt));
                            e.end_record();
                        }
                    }
                }
                // One A record per rack, tested once per question rather than per service.
                if ((q.type == T_A || q.type == T_ANY) && qkey == key_of(host_name(rack)) &&
                    on(rack.resolve_interfaces, ifindex)) {
                    e.begin_record(0, host_name(rack), T_A, legacy ? 1 : (1 | FLUSH), ttl(ttls.host));
                    e.u32(rack.address);
                    e.end_record();
                }
            }
        }
        // No matching answer, or nothing left after the last split, means no reply.
        if (e.count(0) == 0)
            return;
        send_answer(e, extra, extra_services, legacy, info, ifindex);
    }

    // Poll errors are retried; a wake event ends the thread; up to 64 datagrams are drained per
    // wakeup, stopping at the first failed receive, so a stop request waits at most one batch.
    void run()
    {
        std::vector<uint8_t> buf(9000);
        for (;;) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            for (int n = 0; n < 64; ++n) {
                size_t got = 0;
                aud_recv_info_t info{};
                if (aud_socket_recv_with_destination(sock, buf.data(), buf.size(), &got, &info) != AUD_SUCCESS)
                    break;
                // Datagrams without a source address are skipped, as every reply needs it.
                if (info.has_from)
                    answer(buf.data(), got, info);
            }
        }
    }
};

MdnsResponder::MdnsResponder() : impl_(std::make_unique<Impl>()) {}

// Destruction stops without goodbyes, so peers keep cached records until their TTLs expire.
MdnsResponder::~MdnsResponder()
{
    stop(false);
}

// A second start while running returns AUD_ERR_INVALIDSTATE; reuse-address lets the port be shared
// with other responders on the host, and setup stops at the first failing step.
aud_error_t MdnsResponder::start(const std::vector<MdnsInterface> &interfaces, MdnsTtls ttls)
{
    Impl &m = *impl_;
    if (m.running)
        return AUD_ERR_INVALIDSTATE;
    m.ifaces = interfaces;
    m.ttls = ttls;
    aud_sockaddr_t any{};
    aud_sockaddr_any(&any, PORT);
    aud_error_t err = aud_socket_udp_new(&m.sock);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_reuse_address(m.sock);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_nonblocking(m.sock, true);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_recv_destination(m.sock, true);
    if (err == AUD_SUCCESS)
        err = aud_socket_bind(m.sock, &any);
    aud_sockaddr_t group{};
    aud_sockaddr_from_ipv4(&group, GROUP, PORT);
    for (const MdnsInterface &itf : interfaces)
        if (err == AUD_SUCCESS)
            err = aud_socket_join_multicast(m.sock, &group, itf.index);
    m.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On any failure the socket and eventfd are closed; a failed eventfd alone is reported as
    // AUD_ERR_NOMEMORY.
    if (err != AUD_SUCCESS || m.wake < 0) {
        aud_socket_close(&m.sock);
        if (m.wake >= 0)
            close(m.wake);
        m.wake = -1;
        return err != AUD_SUCCESS ? err : AUD_ERR_NOMEMORY;
    }
    m.running = true;
    // The thread holds a reference to Impl, which stays alive because the destructor calls stop,
    // which joins first.
    m.thread = std::thread([&m] { m.run(); });
    return AUD_SUCCESS;
}

void MdnsResponder::stop(bool say_goodbye)
{
    Impl &m = *impl_;
    if (!m.running)
        return;
    // Goodbyes are sent from the caller's thread, under the mutex, before the responder thread is
    // woken.
    if (say_goodbye) {
        std::lock_guard<std::mutex> lock(m.mutex);
        for (const auto &[k, rack] : m.racks)
            m.announce(rack, true);
        for (const auto &[k, svc] : m.services)
            m.announce_service(svc, true);
    }
    uint64_t one = 1;
    (void)!write(m.wake, &one, sizeof one);
    m.thread.join();
    aud_socket_close(&m.sock);
    close(m.wake);
    m.wake = -1;
    m.running = false;
}

aud_error_t MdnsResponder::add_rack(const MdnsRack &rack)
{
    return add_racks({rack});
}

// Names longer than 63 bytes, the DNS label limit, are refused; a failing entry returns at once,
// leaving earlier entries stored but unannounced. A name equal to an existing one ignoring case
// replaces it.
aud_error_t MdnsResponder::add_racks(const std::vector<MdnsRack> &racks)
{
    Impl &m = *impl_;
    if (!m.running)
        return AUD_ERR_INVALIDSTATE;
    std::lock_guard<std::mutex> lock(m.mutex);
    for (const MdnsRack &rack : racks) {
        if (rack.name.empty() || rack.name.size() > 63 || rack.host.empty())
            return AUD_ERR_INVALIDPARAMETER;
        m.racks[lower(rack.name)] = rack;
    }
    // Announcing happens only after every rack is stored, still under the lock.
    for (const MdnsRack &rack : racks)
        m.announce(rack, false);
    return AUD_SUCCESS;
}

// The rack is found ignoring case, its cmc TXT replaced and the rack re-announced.
aud_error_t MdnsResponder::update_cmc_txt(const std::string &name, const TxtEntries &txt)
{
    Impl &m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.racks.find(lower(name));
    if (it == m.racks.end())
        return AUD_ERR_NOTFOUND;
    it->second.cmc_txt = txt;
    m.announce(it->second, false);
    return AUD_SUCCESS;
}

aud_error_t MdnsResponder::remove_rack(const std::string &name)
{
    Impl &m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.racks.find(lower(name));
    if (it == m.racks.end())
        return AUD_ERR_NOTFOUND;
    // The goodbye is sent before erasing, since announce needs the rack's records.
    m.announce(it->second, true);
    m.racks.erase(it);
    return AUD_SUCCESS;
}

// Removes a rack silently; peers keep its records until they expire.
aud_error_t MdnsResponder::forget_rack(const std::string &name)
{
    Impl &m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.racks.erase(lower(name)) ? AUD_SUCCESS : AUD_ERR_NOTFOUND;
}

aud_error_t MdnsResponder::add_service(const MdnsService &service)
{
    Impl &m = *impl_;
    if (!m.running)
        return AUD_ERR_INVALIDSTATE;
    if (service.instance.empty() || service.instance.size() > 63 || service.type.empty() ||
        service.proto.empty() || Impl::labels_of(service.host).empty())
        return AUD_ERR_INVALIDPARAMETER;
    std::lock_guard<std::mutex> lock(m.mutex);
    // Keyed by the full instance name, so adding the same instance again replaces it; the stored
    // copy is what gets announced.
    const MdnsService &stored = m.services[key_of(Impl::instance_name(service))] = service;
    m.announce_service(stored, false);
    return AUD_SUCCESS;
}

aud_error_t MdnsResponder::remove_service(const std::string &instance, const std::string &type,
                                          const std::string &proto)
{
    Impl &m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    // Builds the same key add_service used; a goodbye is sent only while running, but the entry is
    // removed either way.
    auto it = m.services.find(key_of({instance, type, proto, "local"}));
    if (it == m.services.end())
        return AUD_ERR_NOTFOUND;
    if (m.running)
        m.announce_service(it->second, true);
    m.services.erase(it);
    return AUD_SUCCESS;
}

uint64_t MdnsResponder::queries_answered() const
{
    return impl_->answered.load();
}

} // namespace ostrand::sim
