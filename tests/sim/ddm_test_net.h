// A simulated network with its Domain Manager, run on a loop thread of its
// own as in ostrand-sim: the racks "Stage Left" (Aster) and "Stage Right"
// (Birch) in domain 1 "Main Stage", "Drum Riser" (Cedar) in domain 2
// "Studio B", and "Keys" (another maker's) in none. Tests talk to it from
// their own thread over real sockets; loop-side work goes through on_loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "sim/ddm/ddm_cli.h"
#include "sim/ddm/ddm_racks.h"
#include "sim/ddm/ddm_sim.h"
#include "sim/racks/rack_network.h"
#include "tests/sim/ddm_test_support.h"

namespace ddm_test {

inline osim::ddm::Options test_options()
{
    osim::ddm::Options o;
    o.cert_dir = KOU_DDM_TEST_CA_DIR;
    o.user = "engineer";
    o.password = "s3cret";
    return o;
}

class Net {
public:
    // With use_cli the manager starts as ostrand-sim starts it (default
    // domains, mDNS advert when mdns is on).
    explicit Net(const osim::ddm::Options &options = test_options(), bool mdns = false, bool use_cli = false)
    {
        std::promise<bool> ready;
        thread_ = std::thread([&] { run(options, mdns, use_cli, &ready); });
        ok_ = ready.get_future().get();
    }
    ~Net()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return ok_; }
    osim::ddm::DdmSim &ddm() { return *ddm_; }
    osim::RackNetwork &network() { return *network_; }
    osim::ddm::RackDirectory &directory() { return *directory_; }
    std::string ca() const { return std::string(KOU_DDM_TEST_CA_DIR) + "/ca.crt"; }
    std::string cert(const char *name) const { return std::string(KOU_DDM_TEST_CA_DIR) + "/" + name; }

    // Runs f on the loop's thread and waits for it.
    template <typename F> void on_loop(F f)
    {
        std::promise<void> done;
        ddm_->post([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    void run(const osim::ddm::Options &options, bool mdns, bool use_cli, std::promise<bool> *ready)
    {
        aud_runloop_t *loop = nullptr;
        osim_conmon_t *server = nullptr;
        osim_conmon_config_t config;
        osim_conmon_config_init(&config);
        config.port = 0;
        if (aud_runloop_new(nullptr, &loop) != AUD_SUCCESS || osim_conmon_new(loop, &config, &server) != AUD_SUCCESS) {
            ready->set_value(false);
            return;
        }
        {
            osim::RackNetwork network(loop, server);
            osim::RackNetworkOptions net_options;
            net_options.mdns = mdns;
            bool good = network.start(net_options) == AUD_SUCCESS &&
                        network.add_racks({osim::rack_spec("Stage Left", "Aster", 16, 1),
                                           osim::rack_spec("Stage Right", "Birch", 32, 2),
                                           osim::rack_spec("Drum Riser", "Cedar", 8, 3),
                                           osim::rack_spec("Keys", "Other", 16, 4)}) == AUD_SUCCESS;
            osim::ddm::Running running;
            osim::ddm::Cli cli = osim::ddm::default_cli();
            if (good && use_cli) {
                cli.options = options;
                cli.options.https_port = 0;
                good = osim::ddm::start(cli, loop, network, server, &running) == AUD_SUCCESS;
                directory_ = running.directory.get();
                ddm_ = running.sim.get();
            } else if (good) {
                own_directory_ = std::make_unique<osim::ddm::RackDirectory>(network, server);
                directory_ = own_directory_.get();
                good = directory_->assign("Stage Left", 1) == AUD_SUCCESS &&
                       directory_->assign("Stage Right", 1) == AUD_SUCCESS &&
                       directory_->assign("Drum Riser", 2) == AUD_SUCCESS &&
                       osim::ddm::DdmSim::create(loop, directory_, options, &own_ddm_) == AUD_SUCCESS;
                if (good) {
                    ddm_ = own_ddm_.get();
                    directory_->attach(ddm_);
                }
            }
            network_ = &network;
            ready->set_value(good);
            while (good && !stop_) {
                const aud_utime_t wait{0, 20000};
                (void)aud_runloop_process_once(loop, &wait);
            }
            osim::ddm::stop(running);
            own_ddm_.reset();
            own_directory_.reset();
        }
        osim_conmon_release(server);
        aud_runloop_release(loop);
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    osim::ddm::DdmSim *ddm_ = nullptr;
    osim::ddm::RackDirectory *directory_ = nullptr;
    osim::RackNetwork *network_ = nullptr;
    std::unique_ptr<osim::ddm::RackDirectory> own_directory_;
    std::unique_ptr<osim::ddm::DdmSim> own_ddm_;
};

// Logs in over HTTPS (API of the options); the token, or empty.
inline std::string login(Net &net, const std::string &user, const std::string &password, HttpAnswer *answer = nullptr)
{
    const bool v1 = net.ddm().options().login_api == 1;
    const HttpAnswer a = https(net.ddm().https_port(), net.ca(), "POST", v1 ? "/api/login" : "/dapi/v2/login",
                               "username=" + form_encode(user) + "&password=" + form_encode(password));
    if (answer)
        *answer = a;
    return a.status == 200 ? json_string(a.body, "authToken") : std::string();
}

// An authenticated control session that reads the manager's tunnel messages.
class Session {
public:
    // Logs in, connects, sends hello and token; with read_list, reads the
    // domain list frame(s) the manager sends first.
    bool open(Net &net, bool read_list = true)
    {
        const std::string token = login(net, net.ddm().options().user, net.ddm().options().password);
        if (token.empty())
            return false;
        std::string why;
        if (!client.connect(net.ddm().control_port(), net.ca(), &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        if (!client.write(frame(5, Bytes(4, 0))) || !client.write(frame(1, token_payload(token))))
            return false;
        if (!read_list)
            return true;
        Frame f;
        if (!read_frame(client, &f) || f.type != 3 || f.sync != SERVER_SYNC)
            return false;
        list_payload = f.payload;
        return true;
    }

    // Sends a request and returns the manager's response to it; requests
    // from the manager that arrive meanwhile are kept for next_request.
    Op ask(const uint8_t destination[8], uint16_t opcode, const Bytes &body, const Bytes &params,
           uint16_t binding = 0x0102)
    {
        const uint16_t id = next_id++;
        EXPECT_TRUE(client.write(frame(2, tunnel_request(destination, binding, opcode, id, body, params))));
        for (;;) {
            Op op;
            if (!next(&op))
                return Op{};
            if (op.cls == 3 && op.request_id == id)
                return op;
            pending.push_back(op);
        }
    }
    // The next request from the manager (already read or the next to come).
    bool next_request(Op *op)
    {
        if (!pending.empty()) {
            *op = pending.front();
            pending.erase(pending.begin());
            return true;
        }
        return next(op);
    }
    // Answers a manager request as a client does.
    bool answer(const Op &request, uint16_t status)
    {
        const uint8_t manager[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        return client.write(
            frame(2, tunnel_request(manager, request.destination_binding, request.opcode, request.request_id, {}, {},
                                    3, status)));
    }

    TlsClient client;
    Bytes list_payload;
    std::vector<Op> pending;
    uint16_t next_id = 1;

private:
    bool next(Op *op)
    {
        for (;;) {
            Frame f;
            if (!read_frame(client, &f))
                return false;
            if (f.type == 2)
                return parse_tunnel(f.payload, op);
        }
    }
};

inline const uint8_t *manager_address()
{
    static const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return ff;
}

inline Bytes uuid_of(uint16_t domain)
{
    Bytes u = {'K', 'O', 'U', 'D', 'O', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    u[14] = static_cast<uint8_t>(domain >> 8);
    u[15] = static_cast<uint8_t>(domain);
    return u;
}

inline Bytes name_field(const std::string &name)
{
    Bytes b(32, 0);
    std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 31));
    return b;
}

// Body and params of a lookup start.
inline void lookup_request(uint32_t lookup_id, uint16_t flags, uint16_t domain, const std::string &name, Bytes *body,
                           Bytes *params)
{
    body->clear();
    put32(*body, lookup_id);
    put16(*body, flags);
    put16(*body, 0);
    *params = uuid_of(domain);
    if (flags & 2) {
        const Bytes n = name_field(name);
        params->insert(params->end(), n.begin(), n.end());
    }
}

} // namespace ddm_test
