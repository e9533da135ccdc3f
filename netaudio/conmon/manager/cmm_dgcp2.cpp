/*
 * Runs the client side of a request/response link over one connected datagram socket, matching
 * answers to requests by seqnum. dgcp2_client_send_message frames a 20-byte big-endian header plus
 * body, records requests that want a reply in the pending list, rearms the keepalive send timer
 * and moves the link state on connect and disconnect. dgcp2_client_process drains the socket and
 * hands each parsed datagram to handle_message, which restarts the silence timer, forwards events
 * and completes pending requests. Two one-shot timers on the configured run loop send keepalives
 * after outbound quiet and drop the link after inbound silence. Every outcome reaches the caller
 * through the single on_event callback.
 */
#include "netaudio/conmon/manager/cmm_dgcp2.h"

#include "netaudio/platform/aud_bytes.h"

#include <cstdio>
#include <memory>
#include <cstring>
#include <vector>

// Per-link state shared by the public calls and both timer callbacks; each timer holds a pointer
// to it as its user value, which is why dgcp2_client_release releases the timers before deleting
// it.
struct dgcp2_client_t {
    dgcp2_config_t config;
    dgcp2_link_state_t state = DGCP2_DISCONNECTED;
    // Taken and incremented for every framed request, even one whose send then fails; as a
    // uint16_t it wraps from 65535 to 0.
    uint16_t next_seqnum = 0;
    // Keepalives are sent without expect_reply, so they never enter pending; their answer is
    // matched against this seqnum instead, and only the latest one is remembered.
    uint16_t keepalive_seqnum = 0;
    bool keepalive_outstanding = false;
    struct Pending {
        uint16_t seqnum;
        uint16_t opcode;
    };
    // Requests sent with expect_reply, in send order, matched by seqnum; emptied whenever the link
    // enters DGCP2_DISCONNECTED.
    std::vector<Pending> pending;
    // Defaults of 10 s and 31 s until dgcp2_client_set_keepalives replaces them.
    aud_utime_t send_interval{10, 0};
    aud_utime_t silence_limit{31, 0};
    aud_timer_t *send_timer = nullptr;
    aud_timer_t *silence_timer = nullptr;
    // Absolute times the timers were last armed for, so the callbacks can measure how late they
    // fired.
    aud_utime_t send_due{};
    aud_utime_t silence_due{};
    // Repeats of the receive path's complaints about the service.
    aud_log_limiter_t log_limiter{};
    // Reused for every datagram, so a parsed message's body is only good until the next receive.
    uint8_t buffer[DGCP2_RECV_BUFFER];
};

namespace {

struct StatusRow {
    uint16_t status;
    const char *name;
    aud_error_t error;
};

// Each status code maps to a log name and the error a response with it completes its request with.
constexpr StatusRow kStatuses[] = {
    {0x000, "Request", AUD_SUCCESS},
    {0x001, "Response", AUD_SUCCESS},
    {0x002, "Event", AUD_SUCCESS},
    {0x010, "?", AUD_ERR_VERSION},
    {0x014, "?", AUD_ERR_VERSION},
    {0x015, "?", AUD_ERR_VERSION},
    {0x016, "?", AUD_ERR_VERSION},
    {0x020, "?", AUD_ERR_MSGSIZE},
    {0x021, "?", AUD_ERR_MSGSIZE},
    {0x022, "?", AUD_ERR_MSGSIZE},
    {0x023, "?", AUD_ERR_MSGSIZE},
    {0x030, "Opcode error", AUD_ERR_INVALIDDATA},
    {0x031, "Unrecognised opcode", AUD_ERR_INVALIDDATA},
    {0x032, "Unsupported opcode", AUD_ERR_NOTSUPPORTED},
    {0x040, "?", AUD_ERR_INVALIDDATA},
    {0x080, "Server error", AUD_ERR_SYSTEM},
    {0x081, "Not connected", AUD_ERR_NOTCONN},
    {0x082, "Too many clients", AUD_ERR_NOBUFS},
    {0x100, "Invalid API", AUD_ERR_INVALIDDATA},
    {0x101, "Invalid Data", AUD_ERR_INVALIDDATA},
    {0x102, "Invalid State", AUD_ERR_INVALIDSTATE},
    {0x103, "System error", AUD_ERR_SYSTEM},
};

// Linear scan; null for a code not in the table, which the public lookups turn into "?" and
// AUD_ERR_SYSTEM.
const StatusRow *find_status(uint16_t status)
{
    for (const StatusRow &row : kStatuses)
        if (row.status == status)
            return &row;
    return nullptr;
}

// The event lives on this stack frame, so the event and its message pointer are only valid during
// the callback.
void notify(dgcp2_client_t *link, dgcp2_event_kind_t kind, aud_error_t error, uint16_t seqnum,
            uint16_t opcode, const dgcp2_message_t *message)
{
    const dgcp2_event_t event{kind, error, seqnum, opcode, message};
    link->config.on_event(link, &event, link->config.user);
}

// Sets *due to now plus delay before arming the timer at it, e.g. now 100.0 s and delay 10 s give
// due 110.0 s.
void arm(aud_timer_t *timer, const aud_utime_t &delay, aud_utime_t *due)
{
    aud_utime_get(due);
    aud_utime_add(due, &delay);
    (void)aud_timer_set_oneshot(timer, due, nullptr);
}

// How far past its due time a timer fired.
aud_utime_t lateness(const aud_utime_t &due)
{
    // Zero when the timer fired on or before due; otherwise now minus due, e.g. due 110.0 s and
    // now 112.5 s give 2.5 s.
    aud_utime_t now;
    aud_utime_get(&now);
    if (aud_utime_compare(&now, &due) <= 0)
        return {0, 0};
    aud_utime_sub(&now, &due);
    return now;
}

void set_state(dgcp2_client_t *link, dgcp2_link_state_t state, aud_error_t error)
{
    // Re-entering the current state is a no-op, so callers never raise a duplicate STATE event.
    if (link->state == state)
        return;
    link->state = state;
    // Dropping the link discards pending requests and the outstanding keepalive and stops both
    // timers before the callback hears of it.
    if (state == DGCP2_DISCONNECTED) {
        link->pending.clear();
        link->keepalive_outstanding = false;
        (void)aud_timer_stop(link->send_timer);
        (void)aud_timer_stop(link->silence_timer);
    }
    notify(link, DGCP2_EVENT_STATE, error, 0, 0, nullptr);
}

void restart_silence_timer(dgcp2_client_t *link)
{
    arm(link->silence_timer, link->silence_limit, &link->silence_due);
}

// When the wait overslept by more than one send interval, rearms without sending; with the default
// 10 s, firing 12 s late skips this keepalive.
void on_send_timer(aud_timer_t *, void *user)
{
    auto *link = static_cast<dgcp2_client_t *>(user);
    const aud_utime_t late = lateness(link->send_due);
    if (aud_utime_compare(&late, &link->send_interval) > 0) {
        aud_log(link->config.log, AUD_LOG_WARNING,
                "%s: keepalive transmit interval expiry was excessively delayed:%d.%06d > "
                "%d.%06d. NOT firing.\n",
                __func__, int(late.secs), int(late.usecs),
                int(link->send_interval.secs), int(link->send_interval.usecs));
        arm(link->send_timer, link->send_interval, &link->send_due);
        return;
    }
    // Outside CONNECTED the timer is left unarmed; the next successful send arms it again.
    if (link->state != DGCP2_CONNECTED)
        return;
    aud_log(link->config.log, AUD_LOG_DEBUG,
            "%s: keepalive interval has expired, sending keepalive!\n", __func__);
    uint16_t seqnum;
    // A successful send rearms the send timer itself, so only a failure needs the explicit rearm
    // below.
    if (dgcp2_client_send_message(link, DGCP2_OP_KEEPALIVE, nullptr, 0, false, &seqnum) ==
        AUD_SUCCESS) {
        link->keepalive_seqnum = seqnum;
        link->keepalive_outstanding = true;
    } else {
        arm(link->send_timer, link->send_interval, &link->send_due);
    }
}

// Fires when no message restarted the silence timer within silence_limit and normally drops the
// link with AUD_ERR_TIMEDOUT.
void on_silence_timer(aud_timer_t *, void *user)
{
    auto *link = static_cast<dgcp2_client_t *>(user);
    if (link->state == DGCP2_DISCONNECTED)
        return;
    const aud_utime_t late = lateness(link->silence_due);
    // A wait that overslept (a suspended machine, a stalled thread) says
    // nothing about the service: count the silence again from now.
    if (late.secs >= 6) {
        aud_log(link->config.log, AUD_LOG_WARNING,
                "%s: keepalive timer was excessively delayed and therefore unreliable. Not "
                "disconnecting.\n",
                __func__);
        aud_utime_t due;
        aud_utime_get(&due);
        aud_utime_add(&due, &link->silence_limit);
        // Arms directly rather than through arm so silence_due changes only when the timer was
        // actually set.
        const aud_error_t e = aud_timer_set_oneshot(link->silence_timer, &due, nullptr);
        if (e == AUD_SUCCESS) {
            link->silence_due = due;
            return;
        }
        char text[AUD_ERROR_TEXT_SIZE];
        aud_log(link->config.log, AUD_LOG_ERROR, "%s: error resetting keepalive, disconnecting: %s\n",
                __func__, aud_error_format(e, text));
        set_state(link, DGCP2_DISCONNECTED, e);
        return;
    }
    aud_log(link->config.log, AUD_LOG_WARNING, "%s: server has disappeared, disconnecting!\n",
            __func__);
    set_state(link, DGCP2_DISCONNECTED, AUD_ERR_TIMEDOUT);
}

// Routes one parsed message: events to the callback, answers to their pending request or to the
// outstanding keepalive, anything else to a rate-limited log.
void handle_message(dgcp2_client_t *link, const dgcp2_message_t &msg)
{
    const dgcp2_header_t &h = msg.header;
    // A NOT_CONNECTED reply is not a sign of life, so it lets the silence timer run out and drop
    // the link.
    if (h.status != DGCP2_STATUS_NOT_CONNECTED) {
        aud_log(link->config.log, AUD_LOG_VERBOSE,
                "%s: Got a server message, updating keepalives...\n", __func__);
        if (link->state != DGCP2_DISCONNECTED)
            restart_silence_timer(link);
    }
    if (h.status == DGCP2_STATUS_EVENT) {
        // Events arriving in any other state are dropped without notice.
        if (link->state == DGCP2_CONNECTED)
            notify(link, DGCP2_EVENT_MESSAGE, AUD_SUCCESS, h.seqnum, h.opcode, &msg);
        return;
    }
    // The first pending entry with the answer's seqnum wins.
    for (size_t i = 0; i < link->pending.size(); ++i) {
        if (link->pending[i].seqnum != h.seqnum)
            continue;
        const uint16_t opcode = link->pending[i].opcode;
        const uint16_t seqnum = link->pending[i].seqnum;
        const bool link_op = opcode == DGCP2_OP_CONNECT || opcode == DGCP2_OP_DISCONNECT;
        // An answer to an ordinary request is ignored outside CONNECTED, and its entry stays
        // pending until the link drops.
        if (!link_op && link->state != DGCP2_CONNECTED)
            return;
        link->pending.erase(link->pending.begin() + ptrdiff_t(i));
        // The event names the request the answer was matched to.
        notify(link, DGCP2_EVENT_RESPONSE, dgcp2_status_error(h.status), seqnum, opcode, &msg);
        // The RESPONSE event goes out before the state change, so the callback sees the answer
        // first. A connect answer with RESPONSE status connects; any other status disconnects with
        // its mapped error. Any answer to a disconnect drops the link.
        if (opcode == DGCP2_OP_CONNECT && link->state == DGCP2_CONNECTING)
            set_state(link,
                      h.status == DGCP2_STATUS_RESPONSE ? DGCP2_CONNECTED : DGCP2_DISCONNECTED,
                      dgcp2_status_error(h.status));
        else if (opcode == DGCP2_OP_DISCONNECT)
            set_state(link, DGCP2_DISCONNECTED, AUD_SUCCESS);
        return;
    }
    // Keepalive answers are matched here because keepalives never enter pending.
    if (link->keepalive_outstanding && h.seqnum == link->keepalive_seqnum) {
        link->keepalive_outstanding = false;
        aud_log(link->config.log, AUD_LOG_VERBOSE, "%s: Got a keepalive response\n",
                __func__);
        return;
    }
    // Rate-limited so a stream of stray answers does not flood the log.
    aud_log_limited(link->config.log, &link->log_limiter, AUD_LOG_INFO,
                    "%s: No active request for non-event message with seqnum 0x%04x: ignoring message\n",
                    __func__, h.seqnum);
}

}  // namespace

// Unlisted codes give "?", the same text as the listed codes without a name.
const char *dgcp2_status_name(uint16_t status)
{
    const StatusRow *row = find_status(status);
    return row ? row->name : "?";
}

// Unlisted codes give AUD_ERR_SYSTEM, e.g. 0x031 gives AUD_ERR_INVALIDDATA but 0x999 gives
// AUD_ERR_SYSTEM.
aud_error_t dgcp2_status_error(uint16_t status)
{
    const StatusRow *row = find_status(status);
    return row ? row->error : AUD_ERR_SYSTEM;
}

// Reads the six 16-bit fields big-endian in wire order, then the 8 device bytes. A 20-byte header
// with a 12-byte body must carry length 32, giving body_size 12. When the length check fails the
// header is already filled in, which the caller's log relies on.
aud_error_t dgcp2_parse(const uint8_t *data, size_t size, dgcp2_message_t *out, int *why)
{
    aud_reader_t r = aud_reader_make(data, size);
    if (aud_reader_remaining(&r) < DGCP2_HEADER_SIZE) {
        *why = 1;
        return AUD_ERR_INVALIDDATA;
    }
    dgcp2_header_t &h = out->header;
    (void)aud_reader_be16(&r, &h.version);
    (void)aud_reader_be16(&r, &h.length);
    (void)aud_reader_be16(&r, &h.seqnum);
    (void)aud_reader_be16(&r, &h.opcode);
    (void)aud_reader_be16(&r, &h.status);
    (void)aud_reader_be16(&r, &h.client_process);
    (void)aud_reader_bytes(&r, h.client_device, sizeof h.client_device);
    if (h.length != size) {
        *why = 2;
        return AUD_ERR_INVALIDDATA;
    }
    // The body is whatever follows the header; body stays null if no view of it can be taken.
    out->body_size = aud_reader_remaining(&r);
    if (aud_reader_view(&r, out->body_size, &out->body) != AUD_SUCCESS)
        out->body = nullptr;
    *why = 0;
    return AUD_SUCCESS;
}

// Rejects a config without loop, callback or valid socket, and copies the config, so the caller's
// struct need not outlive the call.
aud_error_t dgcp2_client_initialise(const dgcp2_config_t *config, dgcp2_client_t **out)
{
    if (!config || !out || !config->loop || !config->on_event || config->socket == AUD_SOCKET_INVALID)
        return AUD_ERR_INVALIDPARAMETER;
    // Owned by the unique_ptr until success, so every early return frees the link; a failure on
    // the second timer also releases the first.
    auto link = std::make_unique<dgcp2_client_t>();
    link->config = *config;
    if (aud_error_t e = aud_timer_new(config->loop, on_send_timer, link.get(), &link->send_timer))
        return e;
    if (aud_error_t e =
            aud_timer_new(config->loop, on_silence_timer, link.get(), &link->silence_timer)) {
        aud_timer_release(link->send_timer);
        return e;
    }
    (void)aud_timer_set_name(link->send_timer, "keepalive send");
    (void)aud_timer_set_name(link->silence_timer, "keepalive receive");
    *out = link.release();
    return AUD_SUCCESS;
}

// The socket is not closed here; the final flush writes any suppressed repeats before the limiter
// goes away.
void dgcp2_client_release(dgcp2_client_t *link)
{
    if (!link)
        return;
    aud_log_limiter_flush(link->config.log, &link->log_limiter, true);
    aud_timer_release(link->send_timer);
    aud_timer_release(link->silence_timer);
    delete link;
}

aud_error_t dgcp2_client_set_keepalives(dgcp2_client_t *link, const aud_utime_t *send_interval,
                                        const aud_utime_t *silence_limit)
{
    // Both durations must be positive. New values apply from the next time a timer is armed, and a
    // running timer keeps its due time.
    if (!link || !send_interval || !silence_limit || aud_utime_to_us(send_interval) <= 0 ||
        aud_utime_to_us(silence_limit) <= 0)
        return AUD_ERR_INVALIDPARAMETER;
    link->send_interval = *send_interval;
    link->silence_limit = *silence_limit;
    return AUD_SUCCESS;
}

aud_error_t dgcp2_client_send_message(dgcp2_client_t *link, uint16_t opcode, const uint8_t *body,
                                      size_t body_size, bool expect_reply, uint16_t *seqnum)
{
    if (!link || (body_size && !body))
        return AUD_ERR_INVALIDPARAMETER;
    // The body may take at most DGCP2_MESSAGE_MAX minus the header, 1432 bytes.
    if (body_size > DGCP2_MESSAGE_MAX - DGCP2_HEADER_SIZE)
        return AUD_ERR_MSGSIZE;
    const bool link_op = opcode == DGCP2_OP_CONNECT || opcode == DGCP2_OP_DISCONNECT;
    // In connection mode, CONNECT is accepted only while disconnected, DISCONNECT also while
    // connecting or disconnecting, and everything but CONNECT while connected. Without it, CONNECT
    // and DISCONNECT are refused outright.
    if (link->config.connection_mode) {
        const bool allowed =
            (link->state == DGCP2_DISCONNECTED && opcode == DGCP2_OP_CONNECT) ||
            ((link->state == DGCP2_CONNECTING || link->state == DGCP2_DISCONNECTING) &&
             opcode == DGCP2_OP_DISCONNECT) ||
            (link->state == DGCP2_CONNECTED && opcode != DGCP2_OP_CONNECT);
        if (!allowed)
            return AUD_ERR_INVALIDSTATE;
    } else if (link_op) {
        return AUD_ERR_INVALIDPARAMETER;
    }

    uint8_t message[DGCP2_MESSAGE_MAX];
    aud_writer_t w = aud_writer_make(message, sizeof message);
    // Post-increment hands out the current value; it is consumed even when the send below fails.
    const uint16_t seq = link->next_seqnum++;
    (void)aud_writer_be16(&w, DGCP2_VERSION);
    (void)aud_writer_be16(&w, uint16_t(DGCP2_HEADER_SIZE + body_size));
    (void)aud_writer_be16(&w, seq);
    (void)aud_writer_be16(&w, opcode);
    (void)aud_writer_be16(&w, DGCP2_STATUS_REQUEST);
    (void)aud_writer_be16(&w, link->config.client_process);
    (void)aud_writer_bytes(&w, link->config.client_device, sizeof link->config.client_device);
    if (body_size)
        (void)aud_writer_bytes(&w, body, body_size);
    aud_log(link->config.log, AUD_LOG_DEBUG,
            "%s: sending message (seqnum=0x%04x, opcode=0x%04x len=0x%04zx)\n", __func__,
            seq, opcode, aud_writer_position(&w));
    size_t sent = 0;
    const aud_error_t e = aud_socket_send(link->config.socket, message, aud_writer_position(&w), &sent);
    if (e != AUD_SUCCESS) {
        // A refused or reset DISCONNECT still ends the link, since the service cannot be reached
        // to answer it.
        if (opcode == DGCP2_OP_DISCONNECT && (e == AUD_ERR_CONNREFUSED || e == AUD_ERR_CONNRESET))
            set_state(link, DGCP2_DISCONNECTED, e);
        return e;
    }
    if (seqnum)
        *seqnum = seq;
    // The request becomes pending only after the send succeeded, so a failed send leaves no entry.
    if (expect_reply)
        link->pending.push_back({seq, opcode});
    // Every successful send pushes back the next keepalive, so keepalives go out only after a full
    // send interval with nothing sent.
    arm(link->send_timer, link->send_interval, &link->send_due);
    if (opcode == DGCP2_OP_CONNECT) {
        // From the connect on, the service must answer within silence_limit or on_silence_timer
        // drops the link.
        restart_silence_timer(link);
        set_state(link, DGCP2_CONNECTING, AUD_SUCCESS);
    } else if (opcode == DGCP2_OP_DISCONNECT) {
        // Without a reply to wait for, a DISCONNECT ends the link at once.
        set_state(link, expect_reply ? DGCP2_DISCONNECTING : DGCP2_DISCONNECTED, AUD_SUCCESS);
    }
    return AUD_SUCCESS;
}

aud_error_t dgcp2_client_process(dgcp2_client_t *link)
{
    if (!link)
        return AUD_ERR_INVALIDPARAMETER;
    // Reads until the socket reports AUD_ERR_TIMEDOUT, which counts as drained and returns
    // success.
    for (;;) {
        size_t received = 0;
        const aud_error_t e =
            aud_socket_recv(link->config.socket, link->buffer, sizeof link->buffer, &received);
        // Non-final flush: suppressed repeats are reported on each pass instead of waiting for
        // release.
        aud_log_limiter_flush(link->config.log, &link->log_limiter, false);
        if (e == AUD_ERR_TIMEDOUT) {
            aud_log(link->config.log, AUD_LOG_VERBOSE, "%s: timed out\n", __func__);
            return AUD_SUCCESS;
        }
        // An unreachable port shows as a refused read on this system.
        if (e == AUD_ERR_CONNRESET || e == AUD_ERR_CONNREFUSED) {
            // Info only: a service that is not running is met at every retry.
            aud_log(link->config.log, AUD_LOG_INFO,
                    "%s: error recving (CONNRESET): disconnecting\n", __func__);
            set_state(link, DGCP2_DISCONNECTED, AUD_ERR_CONNRESET);
            return AUD_ERR_CONNRESET;
        }
        // Any other receive error is logged and returned, leaving datagrams still queued for the
        // next call.
        if (e != AUD_SUCCESS) {
            char text[AUD_ERROR_TEXT_SIZE];
            aud_log_limited(link->config.log, &link->log_limiter, AUD_LOG_ERROR, "%s: error recving: %s\n",
                            __func__, aud_error_format(e, text));
            return e;
        }
        dgcp2_message_t msg;
        int why = 0;
        // A datagram that fails to parse is skipped and the loop goes on to the next one; for why
        // 2 the header length is already filled in for the log.
        if (dgcp2_parse(link->buffer, received, &msg, &why) != AUD_SUCCESS) {
            if (why == 1)
                aud_log_limited(link->config.log, &link->log_limiter, AUD_LOG_WARNING,
                                "%s: message too small (%u < %u)\n", __func__, unsigned(received),
                                unsigned(DGCP2_HEADER_SIZE));
            else
                aud_log_limited(link->config.log, &link->log_limiter, AUD_LOG_WARNING,
                                "%s: invalid size in message (msg=%u, recved=%u)\n", __func__,
                                unsigned(msg.header.length), unsigned(received));
            continue;
        }
        handle_message(link, msg);
    }
}

dgcp2_link_state_t dgcp2_client_state(const dgcp2_client_t *link)
{
    // A null link reads as DGCP2_DISCONNECTED.
    return link ? link->state : DGCP2_DISCONNECTED;
}

// Writes 16 hex digits, a slash and 4 hex digits, 21 characters plus the terminator, e.g. device
// bytes 00 to 07 and process 0x1a give "0001020304050607/001a"; link must not be null.
void dgcp2_client_id_text(const dgcp2_client_t *link, char out[32])
{
    const uint8_t *d = link->config.client_device;
    (void)snprintf(out, 32, "%02x%02x%02x%02x%02x%02x%02x%02x/%04x", d[0], d[1], d[2], d[3], d[4],
                   d[5], d[6], d[7], link->config.client_process);
}
