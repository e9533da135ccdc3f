// The racks as the API and OSC see them, on the server's thread: answers
// from the session's snapshot at once, settings sent to the engine and
// answered when the rack reports them (through the Hub, never by waiting
// here).
#pragma once

#include "remote/remote_hub.h"

#include <map>
#include <optional>
#include <string>

namespace remote {

struct Reply {
    int status = 200;
    std::string body;  // JSON text
};
using Answer = std::function<void(Reply)>;

// {"error": text} with status.
Reply error_reply(int status, const std::string &text);

struct PreampChange {
    std::string rack;
    int preamp = 0;  // from 0
    std::optional<uint16_t> gain;
    std::optional<bool> pad, phantom;
};

class Control {
public:
    Control(Hub &hub, std::chrono::milliseconds wait);

    // GET /api/racks
    Reply racks();
    // GET /api/racks/{name}; may answer later.
    void rack(const std::string &name, Answer done);
    // Sends the change and answers once the rack reports it (504 when it
    // does not within the wait). +48 V must have been allowed by the caller.
    void change(const PreampChange &c, Answer done);

private:
    void rack(const std::string &name, Answer done, bool waited);
    void change(const PreampChange &c, Answer done, bool waited);
    bool in_start_grace() const;

    // A setting sent and not yet reported: the next change of the same
    // preamp starts from it, not from the engine's record, which may not
    // hold it yet (a gain and then a pad in quick succession must not send
    // the old gain back).
    struct Pending {
        core::PreampInfo to;
        uint64_t generation = 0;
    };
    Hub &m_hub;
    std::chrono::milliseconds m_wait;
    core::Clock::time_point m_started;
    std::map<std::pair<std::string, int>, Pending> m_pending;
    uint64_t m_generation = 0;
};

}  // namespace remote
