// A simulated ConMon Manager: answers the dgcp2 link on 127.0.0.1, offers a
// set of interfaces, holds the interface configuration and applies a new one
// by going through "Changing" to "Ready". Runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrand_sim {

struct SimInterface {
    std::u16string name;
    uint8_t mac[6] = {};
    bool operator==(const SimInterface &) const = default;
};

struct ManagerSimOptions {
    uint16_t port = 8850;  // 0: any free port (read it back with port())
    uint16_t supported_interfaces = 2;
    std::vector<SimInterface> interfaces;
    std::vector<SimInterface> current;  // the configuration in use at start
    std::string device_name = "ostrand-pc";
    int changing_ms = 200;        // time spent in "Changing" after a new configuration
    uint16_t connect_status = 1;     // status of the connect response (1 = success)
    uint16_t set_config_status = 1;  // status of the set-config response (1 = applied)
};

class ManagerSim {
public:
    ManagerSim() = default;
    ~ManagerSim();
    ManagerSim(const ManagerSim &) = delete;
    ManagerSim &operator=(const ManagerSim &) = delete;

    // Binds and starts answering; false when the port cannot be bound.
    bool start(const ManagerSimOptions &options);
    void stop();
    uint16_t port() const { return m_port; }

    // While silent, every datagram is dropped unanswered.
    void set_silent(bool silent) { m_silent = silent; }
    // Sends raw bytes to every connected client, copies times (for tests of
    // malformed input); returns the datagrams sent.
    int send_raw(const std::vector<uint8_t> &datagram, int copies = 1);

    // What the service holds and has received.
    std::vector<SimInterface> current() const;
    std::vector<std::vector<SimInterface>> configs_received() const;
    int connects() const { return m_connects; }
    bool locked() const;

private:
    struct Client;
    void run();
    void handle(const uint8_t *data, size_t size, const Client &from);
    void finish_change();
    std::vector<uint8_t> state_body() const;
    std::vector<uint8_t> options_body() const;
    void send(const Client &to, uint16_t opcode, uint16_t status, uint16_t seqnum,
              const std::vector<uint8_t> &body);

    int m_fd = -1;
    int m_wake = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_silent{false};
    std::atomic<int> m_connects{0};
    mutable std::mutex m_lock;
    ManagerSimOptions m_options;
    std::vector<SimInterface> m_current;
    std::vector<SimInterface> m_pending;
    bool m_changing = false;
    int64_t m_change_done_ms = 0;
    std::vector<std::vector<SimInterface>> m_received;
    uint32_t m_lock_process = 0;
    bool m_lock_value = false;
    uint16_t m_event_seqnum = 0;
    struct Client {
        uint8_t address[16];  // the sender's sockaddr_in
        uint32_t process_id;
        std::string name;
    };
    std::vector<Client> m_clients;
};

}  // namespace ostrand_sim
