/*
 * Simulates, over UDP on loopback, a peer that clients connect to for interface configuration. A
 * background thread polls the socket and an eventfd that stop writes to. Each datagram has a
 * 20-byte header and a body of u16 arrays whose slots hold byte offsets to other items or plain
 * values. handle answers keepalive, connect, disconnect and set-config requests, tracking clients
 * by address. An accepted config stays pending until changing_ms has passed; finish_change then
 * applies it and sends every client a state event. Shared state is guarded by m_lock, which
 * current, configs_received, locked and send_raw also take.
 */
#include "sim/manager/manager_sim.h"

#include "netaudio/platform/aud_bytes.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrand_sim {
namespace {

constexpr uint16_t kOpKeepalive = 0x0000;
constexpr uint16_t kOpConnect = 0x0001;
constexpr uint16_t kOpDisconnect = 0x0002;
constexpr uint16_t kOpOptions = 0x0100;
constexpr uint16_t kOpState = 0x0101;
constexpr uint16_t kOpSetConfig = 0x0110;
constexpr uint16_t kStatusResponse = 0x001;
constexpr uint16_t kStatusEvent = 0x002;
constexpr uint16_t kStatusInvalidData = 0x101;

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The simulator's own body encoder: items appended at the end, arrays of
// u16 elements patched once their items exist.
class BodyBuilder {
public:
    // Returns the offset of the count; the slots follow as zeros for set to fill once the items
    // exist. On an empty body, array(2) puts the count at 0 and the slots at 2 and 4.
    size_t array(uint16_t count)
    {
        align(2);
        const size_t at = m_bytes.size();
        put16(count);
        m_bytes.resize(m_bytes.size() + size_t(count) * 2, 0);
        return at;
    }
    // Writes value big-endian into slot index; values above 0xffff lose their high bits.
    void set(size_t array_at, uint16_t index, size_t value)
    {
        const size_t at = array_at + 2 + size_t(index) * 2;
        m_bytes[at] = uint8_t(value >> 8);
        m_bytes[at + 1] = uint8_t(value);
    }
    // Writes a NUL-terminated byte string that starts and ends on a 2-byte boundary.
    size_t text(const std::string &s)
    {
        align(2);
        const size_t at = m_bytes.size();
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        m_bytes.push_back(0);
        align(2);
        return at;
    }
    // Writes each UTF-16 unit as a be32 plus a zero terminator, starting 4-aligned, which is the
    // form read_interface expects.
    size_t wide(const std::u16string &s)
    {
        align(4);
        const size_t at = m_bytes.size();
        for (char16_t c : s)
            put32(c);
        put32(0);
        return at;
    }
    size_t u32(uint32_t v)
    {
        align(4);
        const size_t at = m_bytes.size();
        put32(v);
        return at;
    }
    // Writes raw bytes, 2-aligned at both ends.
    size_t bytes(const uint8_t *p, size_t n)
    {
        align(2);
        const size_t at = m_bytes.size();
        m_bytes.insert(m_bytes.end(), p, p + n);
        align(2);
        return at;
    }
    const std::vector<uint8_t> &data() const { return m_bytes; }

private:
    void align(size_t a)
    {
        while (m_bytes.size() % a)
            m_bytes.push_back(0);
    }
    void put16(uint16_t v)
    {
        m_bytes.push_back(uint8_t(v >> 8));
        m_bytes.push_back(uint8_t(v));
    }
    void put32(uint32_t v)
    {
        put16(uint16_t(v >> 16));
        put16(uint16_t(v));
    }
    std::vector<uint8_t> m_bytes;
};

// Each interface becomes a two-slot array: the offset of its wide name, then the offset of its 6
// MAC bytes.
size_t add_interface_list(BodyBuilder &b, const std::vector<SimInterface> &list)
{
    const size_t arr = b.array(uint16_t(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        const size_t entry = b.array(2);
        b.set(entry, 0, b.wide(list[i].name));
        b.set(entry, 1, b.bytes(list[i].mac, 6));
        b.set(arr, uint16_t(i), entry);
    }
    return arr;
}

// Builds a one-slot holder array that points at the interface list.
size_t add_config(BodyBuilder &b, const std::vector<SimInterface> &list)
{
    const size_t holder = b.array(1);
    b.set(holder, 0, add_interface_list(b, list));
    return holder;
}

// Reads an array's elements through the bounds-checked reader.
bool read_array(const uint8_t *body, size_t size, size_t at, std::vector<uint16_t> *out)
{
    // Array offsets must be even and inside the body; a count that runs past the end fails in the
    // loop below and leaves out partly filled.
    if (at % 2 || at >= size)
        return false;
    aud_reader_t r = aud_reader_make(body + 0, size);
    uint16_t n;
    // Any nonzero reader result counts as failure here.
    if (aud_reader_skip(&r, at) || aud_reader_be16(&r, &n))
        return false;
    out->assign(n, 0);
    for (uint16_t &v : *out)
        if (aud_reader_be16(&r, &v))
            return false;
    return true;
}

bool read_interface(const uint8_t *body, size_t size, size_t at, SimInterface *out)
{
    std::vector<uint16_t> e;
    // Slot 0 must point 4-aligned at the name and slot 1 2-aligned at the MAC, as the builder
    // writes them.
    if (!read_array(body, size, at, &e) || e.size() < 2 || e[0] % 4 || e[1] % 2)
        return false;
    aud_reader_t r = aud_reader_make(body, size);
    if (aud_reader_skip(&r, e[0]))
        return false;
    out->name.clear();
    // Reads 32-bit units up to the zero terminator, each narrowed to one char16_t; running out of
    // body before the terminator fails.
    for (;;) {
        uint32_t c;
        if (aud_reader_be32(&r, &c))
            return false;
        if (!c)
            break;
        out->name.push_back(char16_t(c));
    }
    aud_reader_t m = aud_reader_make(body, size);
    return aud_reader_skip(&m, e[1]) == AUD_SUCCESS && aud_reader_bytes(&m, out->mac, 6) == AUD_SUCCESS;
}

}  // namespace

ManagerSim::~ManagerSim() { stop(); }

bool ManagerSim::start(const ManagerSimOptions &options)
{
    // Stops any earlier run first, so start can be called again.
    stop();
    m_options = options;
    m_current = options.current;
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // With port 0 the kernel picks one, and getsockname reads back the port actually bound.
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    m_port = ntohs(a.sin_port);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { run(); });
    return true;
}

void ManagerSim::stop()
{
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_fd >= 0)
        close(m_fd);
    if (m_wake >= 0)
        close(m_wake);
    m_fd = m_wake = -1;
    std::lock_guard<std::mutex> guard(m_lock);
    m_clients.clear();
}

std::vector<SimInterface> ManagerSim::current() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_current;
}

std::vector<std::vector<SimInterface>> ManagerSim::configs_received() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

int ManagerSim::send_raw(const std::vector<uint8_t> &datagram, int copies)
{
    // Copies the clients under the lock and sends outside it. Returns the number of datagrams sent
    // successfully, at most copies times clients, so 3 copies to 2 clients give up to 6.
    std::vector<Client> clients;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        clients = m_clients;
    }
    int sent = 0;
    for (int i = 0; i < copies; ++i)
        for (const Client &to : clients)
            sent += sendto(m_fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr *>(to.address), sizeof(sockaddr_in)) >= 0;
    return sent;
}

bool ManagerSim::locked() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lock_value;
}

void ManagerSim::run()
{
    uint8_t buf[2048];
    for (;;) {
        // Blocks without a timeout unless a config change is pending; then it waits only until the
        // change falls due, never less than 0.
        int timeout = -1;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_changing)
                timeout = int(std::max<int64_t>(0, m_change_done_ms - now_ms()));
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        // A failed poll, such as an interrupted one, is simply retried.
        if (poll(fds, 2, timeout) < 0)
            continue;
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            Client from{};
            socklen_t from_len = sizeof from.address;
            const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0,
                                       reinterpret_cast<sockaddr *>(from.address), &from_len);
            // In silent mode datagrams are read and dropped without a reply.
            if (n > 0 && !m_silent)
                handle(buf, size_t(n), from);
        }
        // Runs after every wakeup, including a timeout, so a due change is applied even when no
        // traffic arrives.
        finish_change();
    }
}

void ManagerSim::finish_change()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_changing || now_ms() < m_change_done_ms)
        return;
    m_changing = false;
    m_current.clear();
    // Interfaces with empty names are dropped, so a pending config can remove one.
    for (const SimInterface &i : m_pending)
        if (!i.name.empty())
            m_current.push_back(i);
    m_pending.clear();
    if (m_silent)
        return;
    const std::vector<uint8_t> body = state_body();
    for (const Client &c : m_clients)
        send(c, kOpState, kStatusEvent, ++m_event_seqnum, body);
}

// The root array has five slots: state 2 while changing or else 1, device name, current config,
// pending config only while changing (slot 3 otherwise stays 0), and the process list. Each
// process entry holds the client's name, its process id, and 1 when that client holds the lock.
std::vector<uint8_t> ManagerSim::state_body() const
{
    BodyBuilder b;
    const size_t root = b.array(5);
    b.set(root, 0, m_changing ? 2 : 1);
    b.set(root, 1, b.text(m_options.device_name));
    b.set(root, 2, add_config(b, m_current));
    if (m_changing)
        b.set(root, 3, add_config(b, m_pending));
    const size_t processes = b.array(uint16_t(m_clients.size()));
    for (size_t i = 0; i < m_clients.size(); ++i) {
        const size_t entry = b.array(3);
        b.set(entry, 0, b.text(m_clients[i].name));
        b.set(entry, 1, b.u32(m_clients[i].process_id));
        b.set(entry, 2, m_lock_value && m_clients[i].process_id == m_lock_process ? 1 : 0);
        b.set(processes, uint16_t(i), entry);
    }
    b.set(root, 4, processes);
    return b.data();
}

std::vector<uint8_t> ManagerSim::options_body() const
{
    BodyBuilder b;
    const size_t root = b.array(1);
    b.set(root, 0, add_interface_list(b, m_options.interfaces));
    return b.data();
}

// The 20-byte header holds 0x1001, the total length, seqnum, opcode, status and a zero, then zeros
// up to byte 20, followed by the body.
void ManagerSim::send(const Client &to, uint16_t opcode, uint16_t status, uint16_t seqnum,
                      const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> msg;
    auto put16 = [&msg](uint16_t v) {
        msg.push_back(uint8_t(v >> 8));
        msg.push_back(uint8_t(v));
    };
    put16(0x1001);
    put16(uint16_t(20 + body.size()));
    put16(seqnum);
    put16(opcode);
    put16(status);
    put16(0);
    msg.resize(20, 0);
    msg.insert(msg.end(), body.begin(), body.end());
    (void)sendto(m_fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(to.address),
                 sizeof(sockaddr_in));
}

void ManagerSim::handle(const uint8_t *data, size_t size, const Client &from)
{
    aud_reader_t r = aud_reader_make(data, size);
    uint16_t version, length, seqnum, opcode, status, process;
    // Drops datagrams shorter than the 20-byte header or whose length field differs from the
    // received size.
    if (aud_reader_be16(&r, &version) || aud_reader_be16(&r, &length) ||
        aud_reader_be16(&r, &seqnum) || aud_reader_be16(&r, &opcode) ||
        aud_reader_be16(&r, &status) || aud_reader_be16(&r, &process) || aud_reader_skip(&r, 8) ||
        length != size)
        return;
    const uint8_t *body = nullptr;
    const size_t body_size = aud_reader_remaining(&r);
    (void)aud_reader_view(&r, body_size, &body);

    // The lock is held through the whole reply, sends included, so state_body sees a consistent
    // client list.
    std::lock_guard<std::mutex> guard(m_lock);
    // Matches a client by the full sockaddr_in bytes, so address and port must both agree.
    auto known = [&]() -> Client * {
        for (Client &c : m_clients)
            if (std::memcmp(c.address, from.address, sizeof(sockaddr_in)) == 0)
                return &c;
        return nullptr;
    };
    switch (opcode) {
    case kOpKeepalive:
        send(from, opcode, kStatusResponse, seqnum, {});
        break;
    case kOpConnect: {
        ++m_connects;
        // A configured failure status is sent back as it is, and the client is not registered.
        if (m_options.connect_status != kStatusResponse) {
            send(from, opcode, m_options.connect_status, seqnum, {});
            break;
        }
        Client client = from;
        std::vector<uint16_t> e;
        // Body: an array at 0 whose slot 0 is the offset of the client name, read into a 64-byte
        // buffer, and whose slot 1 is the offset of its be32 process id. Whatever cannot be read
        // keeps its default.
        if (read_array(body, body_size, 0, &e) && e.size() >= 2) {
            aud_reader_t t = aud_reader_make(body, body_size);
            char name[64] = {};
            if (aud_reader_skip(&t, e[0]) == AUD_SUCCESS)
                (void)aud_reader_text(&t, name, sizeof name);
            client.name = name;
            aud_reader_t p = aud_reader_make(body, body_size);
            if (aud_reader_skip(&p, e[1]) == AUD_SUCCESS)
                (void)aud_reader_be32(&p, &client.process_id);
        }
        // A repeat connect from the same address replaces the entry instead of adding another.
        if (Client *c = known())
            *c = client;
        else
            m_clients.push_back(client);
        BodyBuilder info;
        const size_t root = info.array(4);
        info.set(root, 0, 1);
        info.set(root, 1, 0);
        info.set(root, 2, 0);
        info.set(root, 3, m_options.supported_interfaces);
        // The reply reuses the request's seqnum; the options and state events that follow take
        // numbers from the simulator's own event counter.
        send(from, opcode, kStatusResponse, seqnum, info.data());
        send(from, kOpOptions, kStatusEvent, ++m_event_seqnum, options_body());
        send(from, kOpState, kStatusEvent, ++m_event_seqnum, state_body());
        break;
    }
    case kOpDisconnect:
        // Answered even for an unknown address; only the first matching client is removed.
        send(from, opcode, kStatusResponse, seqnum, {});
        for (size_t i = 0; i < m_clients.size(); ++i)
            if (std::memcmp(m_clients[i].address, from.address, sizeof(sockaddr_in)) == 0) {
                m_clients.erase(m_clients.begin() + ptrdiff_t(i));
                break;
            }
        break;
    case kOpSetConfig: {
        const Client *client = known();
        std::vector<uint16_t> root, holder, list;
        if (!client) {
            send(from, opcode, 0x081, seqnum, {});
            break;
        }
        if (m_options.set_config_status != kStatusResponse) {
            // A configured failure status is returned with the current state, and nothing changes.
            send(from, opcode, m_options.set_config_status, seqnum, state_body());
            break;
        }
        // Root: slot 0 is a mask (bit 0 means a config follows, bit 1 a lock change), slot 1 the
        // config holder offset, and slot 2 the lock value.
        if (!read_array(body, body_size, 0, &root) || root.size() < 3) {
            send(from, opcode, kStatusInvalidData, seqnum, {});
            break;
        }
        if (root[0] & 1) {
            std::vector<SimInterface> config;
            bool ok = read_array(body, body_size, root[1], &holder) && holder.size() >= 1 &&
                      read_array(body, body_size, holder[0], &list) && list.size() <= 2;
            for (size_t i = 0; ok && i < list.size(); ++i) {
                SimInterface iface;
                ok = read_interface(body, body_size, list[i], &iface);
                config.push_back(iface);
            }
            if (!ok) {
                send(from, opcode, kStatusInvalidData, seqnum, {});
                break;
            }
            // Every accepted config is recorded for configs_received and becomes current once
            // changing_ms has passed.
            m_received.push_back(config);
            m_pending = config;
            m_changing = true;
            m_change_done_ms = now_ms() + m_options.changing_ms;
        }
        if (root[0] & 2) {
            // The lock owner becomes the sender's process id, whether the lock is being set or
            // cleared.
            m_lock_value = root[2] != 0;
            m_lock_process = client->process_id;
        }
        // The sender gets the reply, then, like every other client, a state event.
        send(from, opcode, kStatusResponse, seqnum, state_body());
        const std::vector<uint8_t> state = state_body();
        for (const Client &c : m_clients)
            send(c, kOpState, kStatusEvent, ++m_event_seqnum, state);
        break;
    }
    default:
        // Any other opcode, including options and state, gets status 0x031.
        send(from, opcode, 0x031, seqnum, {});
        break;
    }
}

}  // namespace ostrand_sim
