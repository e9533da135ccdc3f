// A simulated rack's routing side: it answers ARCP requests on a UDP port of
// its own (the device end of the protocol), with its names, transmit and
// receive channels, labels, flows and properties. Replies hold a few entries
// each, so clients always page. Faults can be switched on at run time:
// silence, answers from another port, replies that contradict the announced
// counts, capability replies that change, pages that go backwards or never
// end, names without a terminator, and slow answers.
//
// Runs on a platform event loop, single-threaded like the rest of the
// simulator: every call must come from the thread that runs the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_runloop.h"
#include "sim/racks/rack_sim.h"

namespace osim {

struct ArcpLabel {
    uint16_t id = 0;      // 1..label count
    uint16_t channel = 0; // transmit channel id
    std::string name;
    bool operator==(const ArcpLabel &) const = default;
};

struct ArcpConfig {
    std::string name;                  // current name (the rack's)
    std::string default_name;          // what an empty rename restores
    std::string model;                 // property 0x8021
    uint16_t arcp_version = 0x2801;    // 2.8.1
    uint8_t router_version[3] = {4, 2, 0};
    uint8_t software_version[3] = {1, 4, 0};
    std::vector<std::string> tx_channels; // names of ids 1..n
    std::vector<uint16_t> tx_values;      // per transmit channel (TX_CHANNEL_VALUES)
    std::vector<std::string> rx_channels; // names of ids 1..n
    uint16_t label_count = 0;             // label ids 1..n
    std::vector<ArcpLabel> labels;
    bool names_extended = true;        // capability bit 8: names are asked with 0x1003
    uint8_t entries_per_reply = 4;     // 1..255
    uint16_t interface_count = 2;
    uint32_t extended_flags = 0x00020000; // the names query follows
    // A label set whose name another channel's label carries: refused, or
    // the label moves (the other one is removed).
    bool move_labels_in_use = false;
    bool safe_mode = false;            // advertised with the TXT key "safe"
    uint32_t address = 0x7f000001;     // host order
    uint16_t port = 0;                 // 0: any free port
};

// The routing side of a simulated rack: "Mic n" for preamps with a pad
// (types 80, 84), "Line n" for line inputs (type 7), two receive channels,
// twice as many label ids as channels, and a few labels set ("Lead Vox" on
// channel 1; "Kick In" and "Kick" on channel 2; "Snare Top" on channel 5).
// Racks with an odd seed are asked for names with NAMES_EXTENDED, the others
// with NAMES.
void arcp_config_for_rack(ArcpConfig *out, const osim_rack_config_t *rack, const char *model, uint32_t seed);

struct ArcpFaults {
    bool silent = false;               // requests are counted, never answered
    bool other_port = false;           // answers leave from another port
    bool ids_beyond_counts = false;    // channel, label and flow replies carry an id beyond the count
    bool capabilities_change = false;  // each capability reply after the first has one more transmit channel
    bool flow_slots_beyond_max = false; // the first transmit flow has more slots than announced
    // Channel and label pages start again at the first id and always say
    // "more": they go backwards.
    bool backward_pages = false;
    // Channel and label names run to the end of the reply without a NUL.
    bool unterminated_names = false;
    // Channel and label pages always say "more" (with page=1: one entry each).
    bool always_more = false;
    uint32_t delay_ms = 0;             // answers leave this much later
    std::vector<uint16_t> unsupported; // opcodes answered "not supported"
};

class ArcpResponder {
public:
    // Called before a rename is taken; returns RESULT_SUCCESS to accept it, or
    // the result code of the refusal. The responder's name is still the old one.
    using RenameHook = std::function<uint16_t(const std::string &from, const std::string &to)>;

    static aud_error_t create(aud_runloop_t *loop, const ArcpConfig &config, std::unique_ptr<ArcpResponder> *out);
    ~ArcpResponder();
    ArcpResponder(const ArcpResponder &) = delete;
    ArcpResponder &operator=(const ArcpResponder &) = delete;

    uint32_t address() const;
    uint16_t port() const;
    // The port answers leave from: port(), or another one with the fault on.
    uint16_t reply_port() const;

    void set_faults(const ArcpFaults &faults);
    const ArcpFaults &faults() const;
    void set_rename_hook(RenameHook hook);
    void set_names_extended(bool on);
    void set_entries_per_reply(uint8_t n);
    void set_safe_mode(bool on);

    const ArcpConfig &config() const;
    const std::string &name() const;
    // The rack renamed locally (no hook, no request).
    void set_name(const std::string &name);
    // Labels that exist, by id.
    std::vector<ArcpLabel> labels() const;
    // Sets label id (channel 0 or an empty name removes it), as if done on
    // the rack; INVALIDPARAMETER for an id or channel it does not have.
    aud_error_t set_label(uint16_t id, uint16_t channel, const std::string &name);

    // One datagram handled as if it had arrived, the reply handed back
    // instead of sent (faults other than silence do not apply); false when
    // it gets no answer.
    bool answer(const uint8_t *data, size_t size, std::vector<uint8_t> *reply);

    // Requests received (answered or not), by opcode and in all; datagrams
    // dropped unanswered because they were no request; replies sent.
    uint32_t requests(uint16_t opcode) const;
    uint32_t requests_total() const;
    uint32_t dropped() const;
    uint32_t replies() const;
    void reset_counters();

private:
    ArcpResponder();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace osim
