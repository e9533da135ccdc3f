// The simulated Domain Manager: HTTPS identify and log-in on a port of its
// own, the TLS control service (framed messages: token, domain list,
// keepalives, tunnelled messages), lookups of the devices of a domain, and
// tunnelled ARCP and ConMon to them, with faults that tests switch on.
//
// Threads: the HTTPS side runs on cpp-httplib's threads and the control
// service on an asio thread of its own (TLS, framing, token check, domain
// list, keepalives). Everything that touches devices (lookups, ARCP, ConMon)
// runs on the simulator's platform event loop, reached through a queue and
// an eventfd that the loop watches: create, use and destroy the DdmSim on
// the loop's thread. Faults, statistics and the actions (drop, garbage, go
// away, ...) may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_runloop.h"
#include "sim/ddm/ddm_wire.h"

namespace osim::ddm {

// A device the manager can reach, as its directory sees it now.
struct Device {
    DeviceRecord record;  // name, host, ids, domain address, services
    uint16_t process_id = 0;
    uint16_t domain_id = 0; // 0: in no domain
};

// Where the manager's devices come from (racks of the simulated network).
// Called on the loop's thread only.
class Directory {
public:
    virtual ~Directory() = default;
    virtual std::vector<Device> devices() = 0;
    // One ARCP request handed to the device; false when it does not answer.
    virtual bool arcp(const Device &device, const uint8_t *request, size_t len, Bytes *reply) = 0;
    // One ConMon control message handed to the device (its answers leave on
    // its channels and come back through DdmSim::relay); false when the
    // device cannot take it.
    virtual bool conmon(const Device &device, uint16_t msg_type, const uint8_t vendor_id[8], const uint8_t *body,
                        uint16_t body_len) = 0;
};

// The certificates the services present (files of the test CA folder).
enum class Certificate : uint8_t {
    SERVER, // server.crt (signed by the test CA)
    OTHER,  // other.crt: signed by the test CA, another key (a pin mismatch)
    ROGUE,  // rogue.crt: signed by a CA nobody trusts
};

struct Options {
    uint32_t address = 0x7f000001; // host order; both services listen here
    uint16_t https_port = 0;       // 0: any free port
    uint16_t control_port = 0;     // 0: any free port
    std::string cert_dir;          // ca.crt, server.crt/.key, other.*, rogue.*
    bool send_chain = true;        // the leaf with the CA behind it
    Certificate https_certificate = Certificate::SERVER;
    Certificate control_certificate = Certificate::SERVER;
    std::string user = "engineer";
    std::string password = "ostrand";
    int login_api = 2;                             // 1: /api/login, 2: /dapi/v2/login
    std::vector<std::string> identify_versions;    // empty: {"v1"} or {"v2"} after login_api
    bool identify_404 = false;                     // "/dapi" answers 404 (the default-identity case)
    std::string service_host;                      // API 1 "service" host; empty: the address
    uint32_t keepalive_period_s = 120;             // silent connections close after 3 periods
    uint32_t handshake_timeout_ms = 10000;
    std::vector<Domain> domains;                   // empty: default_domains()
};

// "Main Stage" (id 1, role 3) and "Studio B" (id 2, role 1, a few permissions).
std::vector<Domain> default_domains();

struct Faults {
    // HTTPS
    int identify_status = 0;                // nonzero: "/dapi" answers this status
    std::optional<std::string> identify_body; // replaces the identify body
    int login_status = 0;                   // nonzero: the log-in answers this status
    std::optional<std::string> login_body;  // replaces the body of a good log-in
    bool login_without_port = false;
    bool login_without_token = false;
    bool login_redirect = false;            // 302 to another URL
    size_t huge_body = 0;                   // nonzero: identify and log-in answer this many bytes
    // control service
    bool refuse_tokens = false;             // every token is unknown
    bool withhold_domain_list = false;      // tokens are taken, no list follows
    bool ignore_keepalives = false;         // keepalives get no answer
    uint32_t sync = 0;                      // nonzero: frames go out with this sync word
    DomainListFault domain_list = DomainListFault::NONE;
    uint32_t many_domains = 0;              // nonzero: the list holds this many domains
    // both
    uint32_t slow_ms = 0;                   // every answer and frame leaves this much later
};

struct Stats {
    uint32_t identifies = 0;
    uint32_t logins = 0;
    uint32_t failed_logins = 0;
    uint32_t connections = 0;       // accepted TLS connections
    uint32_t handshakes = 0;        // completed TLS handshakes
    uint32_t tokens_accepted = 0;
    uint32_t tokens_refused = 0;
    uint32_t hellos = 0;
    uint32_t keepalives = 0;
    uint32_t domain_lists = 0;      // type 3 frames sent
    uint32_t tunnel_in = 0;
    uint32_t tunnel_out = 0;
    uint32_t tunnel_malformed = 0;
    uint32_t bad_frames = 0;        // wrong sync or oversized frames from clients
    uint32_t arcp_forwarded = 0;
    uint32_t conmon_forwarded = 0;
    uint32_t relayed = 0;           // 0x2003 sent
    uint32_t lookups = 0;
    uint32_t client_responses = 0;  // responses from clients to the manager's requests
    uint16_t last_client_status = 0;
    std::string last_user;          // the user name of the last log-in
};

class DdmSim {
public:
    static aud_error_t create(aud_runloop_t *loop, Directory *directory, const Options &options,
                              std::unique_ptr<DdmSim> *out);
    ~DdmSim();
    DdmSim(const DdmSim &) = delete;
    DdmSim &operator=(const DdmSim &) = delete;

    uint16_t https_port() const;
    uint16_t control_port() const;
    const Options &options() const;
    // The CA clients trust (ca.crt of the certificate folder).
    std::string ca_path() const;

    void set_faults(const Faults &faults);
    Faults faults() const;
    Stats stats() const;
    // Authenticated control connections now.
    size_t sessions() const;

    // Actions.
    void drop_connections();             // every control connection closes at once
    void send_garbage();                 // bytes that are no frame
    void send_huge_frame();              // a header announcing 1 GiB, nothing after it
    void go_away();                      // both services stop listening, connections close
    aud_error_t come_back();             // and listen again on the same ports
    bool away() const;
    // New certificates for the services (they restart when running).
    aud_error_t set_certificates(Certificate https, Certificate control);
    // A new domain list: every connection gets it whole.
    void set_domains(const std::vector<Domain> &domains);
    // Tokens issued so far stop working.
    void forget_tokens();

    // Loop thread: a device sent a ConMon monitoring message (head and body);
    // connections subscribed to it get it as 0x2003.
    void relay(const std::string &device_name, uint16_t channel_type, const uint8_t *message, size_t len);
    // Loop thread: devices arrived, left or changed; lookups and subscriptions
    // hear of it. Also runs every 2 s by itself.
    void devices_changed();
    // Runs fn on the loop's thread.
    void post(std::function<void()> fn);

private:
    DdmSim();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Form fields of an application/x-www-form-urlencoded body: "%XX" and "+"
// decoded; the first of repeated keys counts; false for a bad escape.
bool form_field(const std::string &body, const std::string &key, std::string *value);

} // namespace osim::ddm
