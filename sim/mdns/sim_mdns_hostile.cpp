/*
 * Plays a misbehaving mDNS peer on one interface. announce keeps the instances that answer in a
 * map, keyed by the lowercased instance name, and multicasts their records. A thread of its own
 * polls the group socket and builds answers from that map. send packs any records it is given into
 * paced datagrams. start must succeed before send or announce do anything. stop wakes the thread
 * through an eventfd, joins it and then closes the descriptors. The answering map is shared by
 * announce on the caller's thread and by the answering thread, so every access takes the mutex.
 */
#include "sim/mdns/sim_mdns_hostile.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "netaudio/platform/aud_socket.h"
#include "sim/mdns/sim_mdns_wire.h"

namespace ostrand::sim {

namespace {

using namespace mdns_wire;

// The browse name; queries for it get one PTR per answering instance, compared through key_of so
// that case does not matter.
const Labels SERVICE = {"_netaudio-cmc", "_udp", "local"};
// SRV, TXT and A records always carry this TTL, whatever ttl announce is given; only the PTR takes
// that argument.
constexpr uint32_t HOST_TTL = 120;
// The pause after each 1400 bytes sent: long enough that a receiver busy
// with the previous datagram does not lose the next from a full buffer.
constexpr auto PACE = std::chrono::microseconds(300);

// Uncompressed length of a name: one length byte plus the bytes of each label, plus the closing
// zero byte; {"aster-01","local"} gives 1 + 9 + 6 = 16.
size_t wire_size(const Labels &name)
{
    size_t n = 1;
    for (const std::string &l : name)
        n += 1 + l.size();
    return n;
}

// An upper bound of the record's encoded size (compression only shrinks it).
size_t record_size(const MdnsRecord &r)
{
    // SRV data is priority, weight and port (6 bytes) before the target; every type that is not
    // PTR, SRV or TXT is counted as a 4-byte address, matching the default branch of encode.
    size_t data = r.type == T_PTR   ? wire_size(r.target)
                  : r.type == T_SRV ? 6 + wire_size(r.target)
                  : r.type == T_TXT ? txt_bytes(r.txt).size()
                                    : 4;
    // The 10 bytes are type (2), class (2), TTL (4) and data length (2).
    return wire_size(r.name) + 10 + data;
}

// Writes r into section (0 answers, 1 authority, 2 additional) and raises that section's count.
// SRV priority and weight are always zero, and any type besides PTR, SRV and TXT is written as a
// 4-byte address.
void encode(Encoder &e, int section, const MdnsRecord &r)
{
    e.begin_record(section, r.name, r.type, r.rclass, r.ttl);
    switch (r.type) {
    case T_PTR:
        e.name(r.target);
        break;
    case T_SRV:
        e.u16(0);
        e.u16(0);
        e.u16(r.port);
        e.name(r.target);
        break;
    case T_TXT:
        e.raw(txt_bytes(r.txt));
        break;
    default:
        e.u32(r.address);
        break;
    }
    e.end_record();
}

struct Question {
    Labels name;
    uint16_t type;
};

// Response datagrams holding the records; each starts with the questions
// (echoed for legacy unicast answers) and holds at most max bytes.
std::vector<std::vector<uint8_t>> pack(const std::vector<MdnsRecord> &records, size_t max,
                                       uint16_t id, const std::vector<Question> &questions)
{
    std::vector<std::vector<uint8_t>> out;
    auto fresh = [&] {
        // Flags 0x8400 set the DNS response and authoritative-answer bits. Every datagram repeats
        // the same id and questions.
        Encoder e(id, 0x8400);
        for (const Question &q : questions)
            e.question(q.name, q.type, 1);
        return e;
    };
    Encoder e = fresh();
    // The size of a datagram that holds only the header and questions; anything bigger holds at
    // least one record.
    size_t head = e.bytes().size();
    for (const MdnsRecord &r : records) {
        // A datagram is closed only when it already holds a record, so a record bigger than max
        // still goes out, alone. With max 1400, a datagram at 1300 bytes and a record bounded at
        // 150, 1450 > 1400 starts a new one.
        if (e.bytes().size() > head && e.bytes().size() + record_size(r) > max) {
            out.push_back(e.bytes());
            e = fresh();
        }
        encode(e, 0, r);
    }
    // The last datagram is kept only if it holds a record, so no records give no datagrams at all.
    if (e.bytes().size() > head)
        out.push_back(e.bytes());
    return out;
}

} // namespace

// Always in the order PTR, SRV, TXT, A; answer picks the records by these positions (0 to 3).
std::vector<MdnsRecord> mdns_instance_records(const MdnsHostileInstance &instance, bool with_data,
                                              uint32_t ttl)
{
    Labels full = {instance.name, "_netaudio-cmc", "_udp", "local"};
    Labels host = {instance.host, "local"};
    std::vector<MdnsRecord> out;
    MdnsRecord ptr;
    ptr.name = SERVICE;
    ptr.type = T_PTR;
    ptr.ttl = ttl;
    ptr.target = full;
    out.push_back(ptr);
    // Without data the instance is only browsable: its name can be found but its SRV, TXT and A
    // records are not sent.
    if (!with_data)
        return out;
    MdnsRecord srv;
    srv.name = full;
    srv.type = T_SRV;
    // SRV, TXT and A carry the cache-flush bit; the PTR keeps plain class 1.
    srv.rclass = 1 | FLUSH;
    srv.ttl = HOST_TTL;
    srv.port = instance.port;
    srv.target = host;
    out.push_back(srv);
    MdnsRecord txt;
    txt.name = full;
    txt.type = T_TXT;
    txt.rclass = 1 | FLUSH;
    txt.ttl = HOST_TTL;
    txt.txt = instance.txt;
    out.push_back(txt);
    MdnsRecord a;
    a.name = host;
    a.type = T_A;
    a.rclass = 1 | FLUSH;
    a.ttl = HOST_TTL;
    a.address = instance.address;
    out.push_back(a);
    return out;
}

struct MdnsHostilePeer::Impl {
    uint32_t ifindex = 0;
    aud_socket_t send_sock = AUD_SOCKET_INVALID; // bound to the source address
    aud_socket_t listen_sock = AUD_SOCKET_INVALID; // hears the group
    int wake = -1;
    std::thread thread;
    std::mutex mutex;
    // Keyed by key_of of the full instance name, so a query in any letter case finds its instance,
    // and announcing the same name again replaces it.
    std::map<std::string, MdnsHostileInstance> answering; // by instance key
    // Atomic because the answering thread and the callers both touch these counters.
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> sent{0};
    bool running = false;

    // Counts only successful sends, but pauses after every datagram, one PACE for each 1400 bytes
    // begun: a 500-byte datagram waits 300 µs and a 1400-byte one waits 600 µs.
    void send_datagrams(const std::vector<std::vector<uint8_t>> &datagrams, const aud_sockaddr_t &to)
    {
        for (const std::vector<uint8_t> &d : datagrams) {
            if (aud_socket_send_to(send_sock, d.data(), d.size(), &to, nullptr) == AUD_SUCCESS)
                ++sent;
            std::this_thread::sleep_for(PACE * static_cast<long>(1 + d.size() / 1400));
        }
    }

    // Answers one received query. Responses (QR bit set) and headers too short to skip the answer,
    // authority and additional counts are dropped. A malformed question drops the whole query, and
    // the question class is read but ignored.
    void answer(const uint8_t *data, size_t size, const aud_recv_info_t &info)
    {
        aud_reader_t whole = aud_reader_make(data, size);
        aud_reader_t r = whole;
        uint16_t id = 0, flags = 0, qd = 0;
        aud_reader_be16(&r, &id);
        aud_reader_be16(&r, &flags);
        aud_reader_be16(&r, &qd);
        if (aud_reader_skip(&r, 6) != AUD_SUCCESS || (flags & 0x8000))
            return;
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
        // A query from a port other than 5353 is a legacy unicast one: it is answered to its
        // sender with its id and questions echoed. All other queries are answered to the group
        // with id 0.
        bool legacy = aud_sockaddr_port(&info.from) != PORT;
        std::vector<MdnsRecord> records;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const Question &q : questions) {
                std::string key = key_of(q.name);
                bool any = q.type == T_ANY;
                // Each PTR comes from mdns_instance_records with the default TTL of 4500, not the
                // ttl the instance was announced with.
                if ((q.type == T_PTR || any) && key == key_of(SERVICE))
                    for (const auto &[k, inst] : answering)
                        records.push_back(mdns_instance_records(inst, false)[0]);
                auto it = answering.find(key);
                // An SRV question gets only the SRV, a TXT question only the TXT, and ANY gets
                // both.
                if (it != answering.end() && (q.type == T_SRV || q.type == T_TXT || any)) {
                    std::vector<MdnsRecord> own = mdns_instance_records(it->second, true);
                    if (q.type != T_TXT)
                        records.push_back(own[1]);
                    if (q.type != T_SRV)
                        records.push_back(own[2]);
                }
                // Every instance whose host name ".local" matches gets its own A record, so
                // instances sharing a host give several A records.
                if (q.type == T_A || any)
                    for (const auto &[k, inst] : answering)
                        if (key == key_of({inst.host, "local"}))
                            records.push_back(mdns_instance_records(inst, true)[3]);
            }
        }
        // A query with nothing to answer gets no reply and is not counted.
        if (records.empty())
            return;
        ++answered;
        // Legacy answers cap each TTL at LEGACY_TTL and clear the cache-flush bit, leaving class
        // 1.
        if (legacy) {
            for (MdnsRecord &rec : records) {
                rec.ttl = std::min(rec.ttl, LEGACY_TTL);
                rec.rclass = 1;
            }
            std::vector<std::vector<uint8_t>> datagrams = pack(records, 1400, id, questions);
            // Records that did not fit in the first 1400-byte datagram are dropped; records is not
            // empty here, so there is at least one datagram.
            datagrams.resize(1); // a legacy querier reads one answer
            send_datagrams(datagrams, info.from);
        } else {
            aud_sockaddr_t group{};
            aud_sockaddr_from_ipv4(&group, GROUP, PORT);
            send_datagrams(pack(records, 1400, 0, {}), group);
        }
    }

    // Blocks in poll until the listen socket or the eventfd is ready, retrying on any poll error.
    // Any event on the eventfd ends the thread at once. Each wakeup reads at most 64 datagrams,
    // stopping early when the nonblocking receive fails. Only datagrams that report a sender and
    // arrived on ifindex are answered.
    void run()
    {
        std::vector<uint8_t> buf(9000);
        for (;;) {
            pollfd fds[2] = {{listen_sock, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            for (int n = 0; n < 64; ++n) {
                size_t got = 0;
                aud_recv_info_t info{};
                if (aud_socket_recv_with_destination(listen_sock, buf.data(), buf.size(), &got,
                                                     &info) != AUD_SUCCESS)
                    break;
                if (info.has_from && info.has_ifindex && info.ifindex == ifindex)
                    answer(buf.data(), got, info);
            }
        }
    }
};

MdnsHostilePeer::MdnsHostilePeer() : impl_(std::make_unique<Impl>()) {}

// stop joins the thread before the Impl it uses is freed.
MdnsHostilePeer::~MdnsHostilePeer()
{
    stop();
}

// Opens two sockets on port 5353, both with address reuse so that they can share the port with
// each other and with the honest responder. The send socket is bound to source, so replies leave
// from that address. The listen socket is bound to any address, joined to the group on ifindex,
// nonblocking, and reports the arrival interface that run filters on. A second call while running
// returns AUD_ERR_INVALIDSTATE.
aud_error_t MdnsHostilePeer::start(uint32_t ifindex, uint32_t source)
{
    Impl &m = *impl_;
    if (m.running)
        return AUD_ERR_INVALIDSTATE;
    m.ifindex = ifindex;
    aud_sockaddr_t from{};
    aud_sockaddr_from_ipv4(&from, source, PORT);
    aud_sockaddr_t any{};
    aud_sockaddr_any(&any, PORT);
    aud_sockaddr_t group{};
    aud_sockaddr_from_ipv4(&group, GROUP, PORT);
    aud_error_t err = aud_socket_udp_new(&m.send_sock);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_reuse_address(m.send_sock);
    if (err == AUD_SUCCESS)
        err = aud_socket_bind(m.send_sock, &from);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_multicast_interface(m.send_sock, ifindex);
    if (err == AUD_SUCCESS)
        err = aud_socket_udp_new(&m.listen_sock);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_reuse_address(m.listen_sock);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_nonblocking(m.listen_sock, true);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_recv_destination(m.listen_sock, true);
    if (err == AUD_SUCCESS)
        err = aud_socket_bind(m.listen_sock, &any);
    if (err == AUD_SUCCESS)
        err = aud_socket_join_multicast(m.listen_sock, &group, ifindex);
    // The eventfd is created even after a socket step failed, so the cleanup below has a single
    // path.
    m.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (err != AUD_SUCCESS || m.wake < 0) {
        aud_socket_close(&m.send_sock);
        aud_socket_close(&m.listen_sock);
        if (m.wake >= 0)
            close(m.wake);
        m.wake = -1;
        // A socket error is returned as it came; only an eventfd failure becomes AUD_ERR_NOMEMORY.
        return err != AUD_SUCCESS ? err : AUD_ERR_NOMEMORY;
    }
    m.running = true;
    // Capturing m by reference holds because the Impl lives on the heap under impl_ until the
    // destructor, which stops the thread first.
    m.thread = std::thread([&m] { m.run(); });
    return AUD_SUCCESS;
}

// Does nothing when not running, so calling it twice is harmless.
void MdnsHostilePeer::stop()
{
    Impl &m = *impl_;
    if (!m.running)
        return;
    // Writing 1 to the eventfd wakes poll in run. The join comes before the closes, so the thread
    // never reads a closed descriptor.
    uint64_t one = 1;
    (void)!write(m.wake, &one, sizeof one);
    m.thread.join();
    aud_socket_close(&m.send_sock);
    aud_socket_close(&m.listen_sock);
    close(m.wake);
    m.wake = -1;
    m.running = false;
}

// Sends to the group whatever it is given, leaving the answering map alone. It returns success
// even when single sends fail; datagrams_sent shows how many went out.
aud_error_t MdnsHostilePeer::send(const std::vector<MdnsRecord> &records, size_t max_datagram)
{
    Impl &m = *impl_;
    if (!m.running)
        return AUD_ERR_INVALIDSTATE;
    aud_sockaddr_t group{};
    aud_sockaddr_from_ipv4(&group, GROUP, PORT);
    m.send_datagrams(pack(records, max_datagram, 0, {}), group);
    return AUD_SUCCESS;
}

// Under the lock, an instance that answers is stored (replacing one of the same name) and one that
// does not is erased, so it goes silent. The lock is released before sending, so the thread can
// answer while the pacing sleeps run.
aud_error_t MdnsHostilePeer::announce(const std::vector<MdnsHostileInstance> &instances,
                                      bool with_data, uint32_t ttl)
{
    Impl &m = *impl_;
    if (!m.running)
        return AUD_ERR_INVALIDSTATE;
    std::vector<MdnsRecord> records;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        for (const MdnsHostileInstance &inst : instances) {
            std::string key = key_of({inst.name, "_netaudio-cmc", "_udp", "local"});
            if (inst.answers)
                m.answering[key] = inst;
            else
                m.answering.erase(key);
            std::vector<MdnsRecord> own = mdns_instance_records(inst, with_data, ttl);
            records.insert(records.end(), own.begin(), own.end());
        }
    }
    // Uses the default 1400-byte limit; with no instances, no datagram is sent and the call still
    // succeeds.
    return send(records);
}

uint64_t MdnsHostilePeer::queries_answered() const
{
    return impl_->answered.load();
}

uint64_t MdnsHostilePeer::datagrams_sent() const
{
    return impl_->sent.load();
}

} // namespace ostrand::sim
