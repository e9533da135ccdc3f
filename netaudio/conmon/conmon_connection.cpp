// The connection to the local ConMon server: socket, Connect handshake with
// version fallback, state machine, request slots and response matching,
// disconnect and the auto-connect keepalive and timeout timers.
#include <algorithm>
#include <cstring>

#include "netaudio/conmon/conmon_client_internal.h"
#include "netaudio/platform/aud_bytes.h"

namespace {

// Timings for auto mode. The connection timeout waits 2 s in CONNECTING for the Connect answer. In
// CONNECTED it allows 10 s without a valid message, and each valid message rearms it. In
// RECONNECT_PENDING it retries every 5 s. A NULL keepalive goes out 3 s after the last tracked
// send. AUTO_KEEPALIVE_SECS is the period announced in an auto-mode Connect; a manual Connect
// announces 0.
constexpr aud_utime_t CONNECTING_TIMEOUT{2, 0};
constexpr aud_utime_t CONNECTED_TIMEOUT{10, 0};
constexpr aud_utime_t RECONNECT_TIMEOUT{5, 0};
constexpr aud_utime_t KEEPALIVE_INTERVAL{3, 0};
constexpr uint16_t AUTO_KEEPALIVE_SECS = 10;

// Formats err into the caller's buffer for a log line, so buf must stay alive until that log call
// returns.
const char *errtext(aud_error_t err, char buf[AUD_ERROR_TEXT_SIZE])
{
    return aud_error_format(err, buf);
}

// An all-zero interval means the timer is not in use, and rearm then leaves it unarmed.
bool is_zero(const aud_utime_t &t)
{
    return t.secs == 0 && t.usecs == 0;
}

// Only logs the transition and stores the state. Callers send the notifications themselves, so
// this never calls back into the application.
void to_state(conmon_client_t *c, int state, const char *caller, const char *reason)
{
    aud_log(c->log, AUD_LOG_INFO, "%s(%s): %s->%s (%s)\n", "conmon_client_local_to_state_inner", caller,
            conmon_client_state_name(c->state), conmon_client_state_name(state), reason);
    c->state = state;
}

// Stops both auto-connect timers, with or without an event loop. The request timer is separate and
// is driven only by arm_request_timer.
void stop_timers(conmon_client_t *c)
{
    if (c->keepalive_timer)
        (void)aud_timer_stop(c->keepalive_timer);
    if (c->timeout_timer)
        (void)aud_timer_stop(c->timeout_timer);
    c->keepalive_armed = false;
    c->timeout_armed = false;
}

// Arms one of the two auto-connect timers at its interval.
void rearm(conmon_client_t *c, aud_timer_t *timer, const aud_utime_t &interval, bool *armed, aud_utime_t *next,
           const char *fn)
{
    // In manual mode neither auto timer is touched, so nothing new gets armed.
    if (!c->auto_connect) {
        aud_log(c->log, AUD_LOG_DEBUG, "%s: finished (manually connected)\n", fn);
        return;
    }
    if (is_zero(interval)) {
        aud_log(c->log, AUD_LOG_DEBUG, "%s: finished (no timeout interval)\n", fn);
        return;
    }
    // With an event loop the recurring timer restarts, so its next firing is a full interval away.
    // Without a loop the due time is stored instead, and conmon_client_local_process_actions
    // compares against it.
    if (timer) {
        (void)aud_timer_set_recurring(timer, nullptr, &interval);
        aud_log(c->log, AUD_LOG_DEBUG, "%s: finished (updated recurring timer to %lu.%06lu)\n", fn,
                static_cast<unsigned long>(interval.secs), static_cast<unsigned long>(interval.usecs));
        return;
    }
    // Example: now is 100.5 s and the interval is 3 s, so next is 103.5 s. process_actions fires
    // once now >= 103.5 and then sets a new due time of now plus the interval.
    aud_utime_get(next);
    aud_utime_add(next, &interval);
    *armed = true;
    aud_log(c->log, AUD_LOG_DEBUG, "%s: finished (next connection timeout is now %lu.%06lu\n", fn,
            static_cast<unsigned long>(next->secs), static_cast<unsigned long>(next->usecs));
}

// Pushes the connection timeout a full interval into the future. It runs on every valid message
// from the server and on every auto-mode state entry, so it fires only after that much silence in
// one state.
void update_connection_timeout(conmon_client_t *c)
{
    rearm(c, c->timeout_timer, c->timeout_interval, &c->timeout_armed, &c->next_timeout,
          "conmon_client_local_update_connection_timeout");
}

// Pushes the next keepalive a full interval away. It runs after each tracked send in auto mode, so
// a NULL goes out only when nothing else was sent for the interval.
void update_keepalive_send_time(conmon_client_t *c)
{
    rearm(c, c->keepalive_timer, c->keepalive_interval, &c->keepalive_armed, &c->next_keepalive,
          "conmon_client_local_update_keepalive_send_time");
}

// The connect slot's deadline counts only in manual mode: auto mode has its
// connection timeout for that.
bool connect_slot_timed(const conmon_client_t *c)
{
    return c->connect_slot.in_use && !c->auto_connect;
}

bool local_slot_timed(const conmon_request_slot_t &slot)
{
    // Domain-path slots share the table, but their answers do not come from the local server, so
    // only LOCAL slots carry deadlines here.
    return slot.in_use && slot.kind == CONMON_SLOT_KIND_LOCAL;
}

// Arms the request timer at the earliest answer deadline (stops it when no
// request is waiting).
void arm_request_timer(conmon_client_t *c)
{
    // Takes the smallest deadline over the timed connect slot and every local table slot. When
    // none is waiting, any stays false and the timer is stopped.
    bool any = false;
    aud_utime_t earliest{};
    auto consider = [&](const conmon_request_slot_t &slot) {
        if (!any || aud_utime_compare(&slot.deadline, &earliest) < 0) {
            earliest = slot.deadline;
            any = true;
        }
    };
    if (connect_slot_timed(c))
        consider(c->connect_slot);
    for (unsigned i = 0; i < c->num_slots; i++)
        if (local_slot_timed(c->slots[i]))
            consider(c->slots[i]);
    // A recorded unreachable error makes the timer due at once. expire_requests then handles the
    // loss from the loop, not inside the send that met it.
    if (c->unreachable != AUD_SUCCESS) {
        aud_utime_get(&earliest);
        any = true;
    }
    // Without an event loop, these two fields are all that conmon_client_local_process_actions
    // checks.
    c->request_deadline_armed = any;
    c->next_request_deadline = earliest;
    if (!c->request_timer)
        return;
    // A one-shot at the earliest deadline. Every expiry pass ends by calling this function again,
    // so the timer moves on to the next deadline or stops.
    if (any)
        (void)aud_timer_set_oneshot(c->request_timer, &earliest, nullptr);
    else
        (void)aud_timer_stop(c->request_timer);
}

void set_deadline(conmon_client_t *c, conmon_request_slot_t *slot, const aud_utime_t &timeout)
{
    // sent is kept so expire_requests can compare it with last_heard. Example: sent 10.0 s with a
    // 5 s timeout gives a deadline of 15.0 s.
    aud_utime_get(&slot->sent);
    slot->deadline = slot->sent;
    aud_utime_add(&slot->deadline, &timeout);
    // Re-armed after every new deadline, because the new one may be earlier than the deadline
    // already armed.
    arm_request_timer(c);
}

// A control message may take its delivery timeout before the server answers.
aud_utime_t answer_timeout(const conmon_client_t *c)
{
    // Reads the message already built in tx. It must run after the request is written there and
    // before tx is reused.
    cl_header_t hdr;
    aud_utime_t timeout = CONMON_CLIENT_REQUEST_TIMEOUT;
    // Anything other than a SendMessage keeps the plain 5 s request timeout.
    if (cl_header_read(c->tx, CL_HEADER_SIZE, &hdr) != AUD_SUCCESS || hdr.opcode != CL_OP_SEND_MESSAGE)
        return timeout;
    aud_reader_t r = aud_reader_make(c->tx, sizeof c->tx);
    uint16_t channel = 0;
    uint32_t secs = 0, usecs = 0;
    // Reads the channel type (LE16) right after the header, then the delivery secs and usecs (LE32
    // each). Other channels keep 5 s. Example: a delivery timeout of 2 s 500000 µs gives 7.5 s,
    // and a delivery timeout of 90 s is capped to 60 s, giving 65 s.
    if (aud_reader_skip(&r, CL_HEADER_SIZE) != AUD_SUCCESS || aud_reader_le16(&r, &channel) != AUD_SUCCESS ||
        channel != CONMON_CHANNEL_TYPE_CONTROL || aud_reader_le32(&r, &secs) != AUD_SUCCESS ||
        aud_reader_le32(&r, &usecs) != AUD_SUCCESS)
        return timeout;
    // Delivery timeouts beyond a minute are taken as a minute.
    const aud_utime_t delivery = aud_utime_from_us(
        std::min<int64_t>(int64_t{secs} * 1000000 + int64_t{usecs}, int64_t{60} * 1000000));
    aud_utime_add(&timeout, &delivery);
    return timeout;
}

// The seqnum of the message in tx: assigned from the counter when it is 0.
uint16_t assign_seqnum(conmon_client_t *c)
{
    // A non-zero seqnum already in the header is kept. A zero one is replaced in tx itself, so the
    // bytes sent and the seqnum stored in the slot agree.
    cl_header_t hdr;
    (void)cl_header_read(c->tx, CL_HEADER_SIZE, &hdr);
    if (hdr.seqnum == 0) {
        hdr.seqnum = ccl_next_seqnum(c);
        cl_header_set_seqnum(c->tx, hdr.seqnum);
    }
    return hdr.seqnum;
}

// The opcode is stored in the slot so that an answer with a matching seqnum but another opcode can
// be rejected in process_local_message.
uint16_t tx_opcode(const conmon_client_t *c)
{
    cl_header_t hdr;
    (void)cl_header_read(c->tx, CL_HEADER_SIZE, &hdr);
    return hdr.opcode;
}

// Sends len bytes of tx on the connected UDP socket, and returns NOTCONN while the socket is
// closed.
aud_error_t send_tx(conmon_client_t *c, size_t len)
{
    if (c->sock == AUD_SOCKET_INVALID)
        return AUD_ERR_NOTCONN;
    const aud_error_t err = aud_socket_send(c->sock, c->tx, len, nullptr);
    // The send took the error a read would have met: the server's port is
    // closed. The loss is handled outside the caller's operation.
    if ((err == AUD_ERR_CONNREFUSED || err == AUD_ERR_CONNRESET) && c->state == CONMON_CLIENT_CONNECTED) {
        // The error is recorded rather than acted on here: disconnecting would free slots and call
        // handlers in the middle of the caller's send. arm_request_timer makes the request timer
        // due at once, and expire_requests then reports the loss.
        c->unreachable = err;
        arm_request_timer(c);
    }
    return err;
}

void clear_connect_slot(conmon_client_t *c)
{
    // Zeroes the whole connect slot, so in_use, handler and deadline clear together. The next
    // arm_request_timer no longer considers it.
    c->connect_slot = conmon_request_slot_t{};
}

// The event loop's read callback. It handles one datagram per readable event.
void handle_socket_event(aud_socket_t, aud_watch_kind_t, void *user)
{
    (void)conmon_client_process_sockets_inner(static_cast<conmon_client_t *>(user));
}

aud_error_t open_socket(conmon_client_t *c, bool notify)
{
    char eb[AUD_ERROR_TEXT_SIZE];
    // Refuses a second socket instead of leaking the first. connect_inner and on_connect_response
    // close the old socket before any retry.
    if (c->sock != AUD_SOCKET_INVALID) {
        aud_log(c->log, AUD_LOG_ERROR, "%s: Already connected\n", "conmon_client_local_open_socket");
        return AUD_ERR_ISCONN;
    }
    // A connected UDP socket. A closed server port can come back as CONNREFUSED or CONNRESET on a
    // later send or recv, which send_tx and receive_one handle.
    aud_error_t err = aud_socket_udp_connect_new(&c->sock, &c->server);
    if (err != AUD_SUCCESS) {
        aud_log(c->log, AUD_LOG_ERROR, "%s: Error initialising socket\n", "conmon_client_local_open_socket");
        return err;
    }
    aud_log(c->log, AUD_LOG_INFO, "%s: opened conmon client socket %d\n", "conmon_client_local_open_socket", c->sock);
    // Cleared here because any earlier unreachable error belonged to the previous socket.
    c->unreachable = AUD_SUCCESS; // an error met by the old socket says nothing of this one
    // Non-blocking, so receive_one returns at once when nothing is queued. A failure here is only
    // logged.
    if (aud_socket_set_nonblocking(c->sock, true) != AUD_SUCCESS)
        aud_log(c->log, AUD_LOG_WARNING, "%s: Could not set conmon socket %d to blocking\n",
                "conmon_client_local_open_socket", c->sock);
    // With a loop the socket is watched for reads. Without one, the application polls
    // conmon_client_get_socket and learns of the new socket through on_sockets_changed, but only
    // when notify is set. The manual conmon_client_connect passes false.
    if (c->loop) {
        err = aud_runloop_watch(c->loop, c->sock, AUD_WATCH_READ, handle_socket_event, c, AUD_WATCH_ADD);
        if (err != AUD_SUCCESS) {
            aud_log(c->log, AUD_LOG_ERROR, "%s: Could not add ConMon socket %d to event loop: %s (%d)\n",
                    "conmon_client_local_open_socket", c->sock, errtext(err, eb), err);
            (void)aud_socket_close(&c->sock);
            return err;
        }
    } else {
        aud_log(c->log, AUD_LOG_NOTICE, "%s: No event loop in env, assuming application is managing sockets\n",
                "conmon_client_local_open_socket");
        if (notify && c->on_sockets_changed)
            c->on_sockets_changed(c);
    }
    return AUD_SUCCESS;
}

// Does nothing when the socket is already closed, so several disconnect paths can call it in turn.
void close_socket(conmon_client_t *c, bool send_disconnect, bool notify)
{
    if (c->sock == AUD_SOCKET_INVALID)
        return;
    // Unwatched before closing, so the loop is never left watching a closed socket.
    if (c->loop)
        (void)aud_runloop_watch(c->loop, c->sock, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
    // The Disconnect gets a fresh seqnum and no slot. Its send result is ignored because the
    // socket closes next.
    if (send_disconnect) {
        size_t len = 0;
        if (cl_build_disconnect(c->tx, sizeof c->tx, c->version, ccl_next_seqnum(c), &len) == AUD_SUCCESS)
            (void)send_tx(c, len);
    }
    (void)aud_socket_close(&c->sock);
    if (notify && c->on_sockets_changed)
        c->on_sockets_changed(c);
}

// Sends what is in tx through the connect slot.
aud_error_t send_on_connect_slot(conmon_client_t *c, size_t len, conmon_client_response_fn handler)
{
    // Only one connect-slot request, a Connect or a NULL, can be outstanding at a time. A second
    // one gets INVALIDSTATE.
    if (c->connect_slot.in_use)
        return AUD_ERR_INVALIDSTATE;
    const uint16_t seq = assign_seqnum(c);
    // The slot is filled only after a successful send, so a failed send leaves it free and
    // untimed.
    aud_error_t err = send_tx(c, len);
    if (err != AUD_SUCCESS)
        return err;
    c->connect_slot.in_use = true;
    c->connect_slot.kind = CONMON_SLOT_KIND_LOCAL;
    c->connect_slot.seqnum = seq;
    c->connect_slot.opcode = tx_opcode(c);
    c->connect_slot.handler = handler;
    // A Connect gets 2 s and a NULL gets 5 s. In auto mode the deadline is stored but
    // connect_slot_timed ignores it.
    set_deadline(c, &c->connect_slot,
                 c->connect_slot.opcode == CL_OP_CONNECT ? CONMON_CLIENT_CONNECT_TIMEOUT : CONMON_CLIENT_REQUEST_TIMEOUT);
    if (c->auto_connect)
        update_keepalive_send_time(c);
    return AUD_SUCCESS;
}

aud_error_t send_connect(conmon_client_t *c, conmon_client_response_fn handler)
{
    size_t len = 0;
    // Built with seqnum 0, so send_on_connect_slot assigns a fresh one. A version fallback
    // therefore resends under a new seqnum.
    std::memset(c->tx, 0, sizeof c->tx);
    aud_error_t err = cl_build_connect(c->tx, sizeof c->tx, c->version, 0, c->config.client_name,
                                       c->auto_connect ? AUTO_KEEPALIVE_SECS : 0, &len);
    if (err == AUD_SUCCESS)
        err = send_on_connect_slot(c, len, handler);
    return err;
}

void disconnect_inner(conmon_client_t *c, bool send_disconnect, aud_error_t error, bool notify);

// Steps 2 to 5 of a connect, for the manual and the auto path.
aud_error_t connect_inner(conmon_client_t *c, conmon_client_response_fn handler, bool notify)
{
    // Slots are allocated before the socket opens, so a NOMEMORY result leaves nothing to undo.
    aud_error_t err = ccl_alloc_slots(c);
    if (err != AUD_SUCCESS)
        return err;
    err = open_socket(c, notify);
    if (err != AUD_SUCCESS)
        return err;
    err = send_connect(c, handler);
    if (err != AUD_SUCCESS) {
        // A socket left open here would make every later connect fail with ISCONN.
        close_socket(c, false, notify);
        return err;
    }
    // The state changes only after the Connect went out. A failure leaves the earlier state,
    // NO_CONNECTION or RECONNECT_PENDING, in place.
    to_state(c, CONMON_CLIENT_CONNECTING, "conmon_client_local_connect_inner", "Connecting");
    // Auto mode arms a 2 s connection timeout. If the Connect goes unanswered,
    // handle_connection_timeout disconnects and the client ends up in RECONNECT_PENDING.
    if (c->auto_connect) {
        stop_timers(c);
        c->timeout_interval = CONNECTING_TIMEOUT;
        update_connection_timeout(c);
        conmon_client_on_connection(c, CONMON_NOTIFY_AUTO);
    }
    return AUD_SUCCESS;
}

// Auto mode: a failed attempt waits in RECONNECT_PENDING for the next one.
void enter_reconnect_pending(conmon_client_t *c, const char *reason, bool notify)
{
    // When already pending, this skips the second state log, the timer restart and the
    // notification.
    if (c->state == CONMON_CLIENT_RECONNECT_PENDING)
        return;
    to_state(c, CONMON_CLIENT_RECONNECT_PENDING, "conmon_client_local_disconnect_inner", reason);
    stop_timers(c);
    // On expiry in RECONNECT_PENDING, handle_connection_timeout calls connect_inner again.
    c->timeout_interval = RECONNECT_TIMEOUT;
    update_connection_timeout(c);
    if (notify)
        conmon_client_on_connection(c, CONMON_NOTIFY_AUTO);
}

void disconnect_inner(conmon_client_t *c, bool send_disconnect, aud_error_t error, bool notify)
{
    // Order matters here. The socket closes first (with an optional Disconnect), then the client
    // data is reset, then state and notifications follow, so callbacks see a closed socket and
    // cleared data.
    close_socket(c, send_disconnect, notify);
    // Cleared because the loss it recorded is being handled now.
    c->unreachable = AUD_SUCCESS;
    conmon_client_reset(c);
    if (c->auto_connect) {
        // Every auto-mode connect-slot request is sent without a handler, so the slot is simply
        // dropped.
        clear_connect_slot(c);
        enter_reconnect_pending(c, "auto-connection disconnected", notify);
        return;
    }
    const bool changed = c->state != CONMON_CLIENT_NO_CONNECTION;
    if (changed)
        to_state(c, CONMON_CLIENT_NO_CONNECTION, "conmon_client_local_disconnect_inner",
                 "manual connection disconnected");
    // Copied before clearing, so the handler finds the connect slot free and may connect again
    // from inside the callback. It receives &c->connect_slot, the same id that
    // conmon_client_connect returned.
    const conmon_request_slot_t slot = c->connect_slot;
    clear_connect_slot(c);
    if (notify && slot.in_use && slot.handler)
        slot.handler(c, &c->connect_slot, error);
    // The connection notification comes after the connect handler.
    if (notify && changed)
        conmon_client_on_connection(c, CONMON_NOTIFY_MANUAL);
}

bool on_socket_error(conmon_client_t *c, aud_error_t err)
{
    // In CONNECTING, the attempt ends with err. In manual mode the handler gets err and the state
    // becomes NO_CONNECTION; in auto mode the client goes to RECONNECT_PENDING.
    if (c->state == CONMON_CLIENT_CONNECTING) {
        aud_log(c->log, AUD_LOG_INFO, "%s: Got a CONNREFUSED while waiting for a connect response, aborting connect\n",
                "conmon_client_local_on_socket_error");
        disconnect_inner(c, false, err, true);
        return true;
    }
    if (c->state == CONMON_CLIENT_CONNECTED) {
        // The server's port is gone: so is the connection, in either mode.
        aud_log(c->log, AUD_LOG_NOTICE, "%s: local server unreachable, connection lost\n",
                "conmon_client_local_on_socket_error");
        // In CONNECTED the connect slot can hold only a handler-less NULL. Clearing it first keeps
        // disconnect_inner from reporting it.
        clear_connect_slot(c);
        disconnect_inner(c, false, err, true);
        return true;
    }
    // false in other states. receive_one then logs the error instead.
    return false;
}

// The server answered our connection check with an error, or went silent:
// it no longer holds this connection.
void connection_lost(conmon_client_t *c, aud_error_t err, const char *why)
{
    // Unlike on_socket_error, this path sends a Disconnect, since the server's port is not known
    // to be closed.
    aud_log(c->log, AUD_LOG_NOTICE, "%s: %s, connection lost\n", "conmon_client_local_connection_lost", why);
    clear_connect_slot(c);
    disconnect_inner(c, true, err, true);
}

void on_connect_response(conmon_client_t *c, bool matched, const cl_header_t &hdr, const uint8_t *msg,
                         size_t len)
{
    // The low status bits give the class: response, request, event or an error code.
    const unsigned code = hdr.status & CL_STATUS_CODE_MASK;
    const conmon_client_response_fn handler = c->connect_slot.handler;
    // Version fallback. A server older than CL_VERSION_1400 answers INVALID_SIZE and reports its
    // own version in the header, and the Connect is resent at that version with the same handler.
    // If the resend fails, the INVALID_SIZE status is handled below like any other error.
    if (code == CL_STATUS_INVALID_SIZE && c->version >= CL_VERSION_1400 && hdr.version < CL_VERSION_1400) {
        aud_log(c->log, AUD_LOG_NOTICE, "%s: server speaks version 0x%04x, falling back from 0x%04x\n",
                "conmon_client_local_on_connect_response", hdr.version, c->version);
        c->version = hdr.version;
        clear_connect_slot(c);
        if (send_connect(c, handler) == AUD_SUCCESS)
            return;
    }
    aud_error_t result = cl_status_to_error(code);
    // matched is false when the seqnum belonged to a table slot rather than the connect slot. Such
    // a response is ignored, and the attempt keeps waiting.
    if (code == CL_STATUS_RESPONSE) {
        if (!matched) {
            aud_log(c->log, AUD_LOG_NOTICE, "%s: connection handle mismatch, ignoring message!\n",
                    "conmon_client_local_on_connect_response");
            return;
        }
        cl_connect_response_t response;
        result = cl_decode_connect_response(msg, len, &response);
        if (result == AUD_SUCCESS)
            conmon_client_on_connect_response(c, &response);
    } else if (code == CL_STATUS_REQUEST || code == CL_STATUS_EVENT) {
        result = AUD_ERR_INVALIDDATA;
    }

    if (!c->auto_connect) {
        if (result != AUD_SUCCESS) {
            // Leaving the state at CONNECTING would strand callers that wait for it to change.
            disconnect_inner(c, false, result, true);
            return;
        }
        const bool changed = c->state != CONMON_CLIENT_CONNECTED;
        if (changed)
            to_state(c, CONMON_CLIENT_CONNECTED, "conmon_client_local_on_connect_response",
                     "manual connection completed");
        // Cleared before the callbacks, so the handler can already send a connection check on this
        // slot.
        clear_connect_slot(c);
        if (changed)
            conmon_client_on_connection(c, CONMON_NOTIFY_MANUAL);
        if (handler)
            handler(c, &c->connect_slot, AUD_SUCCESS);
        return;
    }
    // In auto mode the slot is cleared on both outcomes, since its handler is always null there.
    clear_connect_slot(c);
    if (result == AUD_SUCCESS) {
        to_state(c, CONMON_CLIENT_CONNECTED, "conmon_client_local_on_connect_response", "auto-connection completed");
        stop_timers(c);
        // Switches to CONNECTED timing: a 10 s silence limit and 3 s keepalives, both started from
        // now.
        c->timeout_interval = CONNECTED_TIMEOUT;
        c->keepalive_interval = KEEPALIVE_INTERVAL;
        update_connection_timeout(c);
        update_keepalive_send_time(c);
        conmon_client_on_connection(c, CONMON_NOTIFY_AUTO);
        return;
    }
    // The next attempt opens a fresh socket: an open one would refuse it with ISCONN.
    close_socket(c, false, true);
    // Client data is reset, then the client enters RECONNECT_PENDING with a 5 s retry timer and an
    // AUTO notification.
    conmon_client_reset(c);
    to_state(c, CONMON_CLIENT_RECONNECT_PENDING, "conmon_client_local_on_connect_response", "auto-connection failed");
    stop_timers(c);
    c->timeout_interval = RECONNECT_TIMEOUT;
    update_connection_timeout(c);
    conmon_client_on_connection(c, CONMON_NOTIFY_AUTO);
}

aud_error_t process_local_message(conmon_client_t *c, const uint8_t *msg, size_t len)
{
    // A non-zero status marks a malformed datagram. It is logged through the limiter, so a server
    // repeating the same error does not flood the log.
    const unsigned status = cl_validate(msg, len);
    if (status != 0) {
        const char *name = cl_status_name(status);
        aud_log_limited(c->log, &c->log_limiter, AUD_LOG_ERROR, "%s: Error validating: %s!\n",
                        "process_local_message", name ? name : "?");
        // An answer to our Connect that is cut short or otherwise broken ends
        // the attempt, rather than leaving it to wait for an answer that came.
        cl_header_t broken;
        // Only a manual Connect is ended here. In auto mode the connection timeout ends the
        // attempt.
        if (c->state == CONMON_CLIENT_CONNECTING && !c->auto_connect && c->connect_slot.in_use &&
            cl_header_read(msg, len, &broken) == AUD_SUCCESS && broken.seqnum == c->connect_slot.seqnum &&
            broken.opcode == CL_OP_CONNECT)
            disconnect_inner(c, false, AUD_ERR_INVALIDDATA, true);
        return AUD_ERR_INVALIDDATA;
    }
    cl_header_t hdr;
    (void)cl_header_read(msg, len, &hdr);
    // last_heard and the auto connection timeout advance only for messages that passed validation.
    aud_utime_get(&c->last_heard);
    if (c->auto_connect && c->state != CONMON_CLIENT_RECONNECT_PENDING)
        update_connection_timeout(c);
    const unsigned cls = hdr.status & CL_STATUS_CODE_MASK;
    // Events answer no request, so they skip the slot lookup.
    if (cls == CL_STATUS_EVENT) {
        conmon_client_handle_local_event_message(c, msg, len);
        return AUD_SUCCESS;
    }
    conmon_request_slot_t *slot = nullptr;
    // The connect slot is checked before the table. All seqnums come from one counter, so until it
    // wraps a seqnum belongs to at most one waiting request.
    if (c->connect_slot.in_use && c->connect_slot.seqnum == hdr.seqnum) {
        slot = &c->connect_slot;
    } else {
        for (unsigned i = 0; i < c->num_slots && !slot; i++)
            if (c->slots[i].in_use && c->slots[i].kind == CONMON_SLOT_KIND_LOCAL && c->slots[i].seqnum == hdr.seqnum)
                slot = &c->slots[i];
    }
    // A late answer to a request that already timed out lands here and is only logged.
    if (!slot) {
        aud_log_limited(c->log, &c->log_limiter, AUD_LOG_INFO, "%s: Unhandled response seqnum=0x%04x opcode=0x%04x\n",
                        "process_local_message", hdr.seqnum, hdr.opcode);
        return AUD_SUCCESS;
    }
    const bool is_connect_slot = slot == &c->connect_slot;
    // On an opcode mismatch, a manual Connect ends the attempt and any other connect-slot request
    // is dropped silently. Table requests complete with INVALIDDATA.
    if (hdr.opcode != slot->opcode) {
        aud_log_limited(c->log, &c->log_limiter, AUD_LOG_ERROR,
                        "%s: Response seqnum=0x%04x has opcode 0x%04x, expected 0x%04x\n", "process_local_message",
                        hdr.seqnum, hdr.opcode, slot->opcode);
        if (is_connect_slot && slot->opcode == CL_OP_CONNECT && !c->auto_connect) {
            disconnect_inner(c, false, AUD_ERR_INVALIDDATA, true);
        } else if (is_connect_slot) {
            clear_connect_slot(c);
        } else {
            ccl_slot_complete(c, slot, AUD_ERR_INVALIDDATA);
        }
        return AUD_SUCCESS;
    }
    // This is the answer to a keepalive or connection check, and it only frees the slot.
    if (is_connect_slot && hdr.opcode == CL_OP_NULL) {
        clear_connect_slot(c);
        // A server that refuses our keepalive has forgotten us (it restarted).
        if (cls > CL_STATUS_EVENT && c->state == CONMON_CLIENT_CONNECTED)
            connection_lost(c, cl_status_to_error(cls), "server refused the connection check");
        return AUD_SUCCESS;
    }
    if (hdr.opcode == CL_OP_CONNECT) {
        on_connect_response(c, is_connect_slot, hdr, msg, len);
        return AUD_SUCCESS;
    }
    // The decoded name is stored before the handler runs, so the handler can read it through
    // conmon_client_get_device_name.
    if (hdr.opcode == CL_OP_SET_DEVICE_NAME && cls == CL_STATUS_RESPONSE) {
        char name[CONMON_NAME_SIZE];
        const aud_error_t err = cl_decode_device_name(msg, len, name);
        if (err == AUD_SUCCESS)
            conmon_client_set_own_device_name(c, name);
        ccl_slot_complete(c, slot, err);
        return AUD_SUCCESS;
    }
    // A Subscribe answer with a body lists subscriptions. The request handler runs before the
    // subscriptions-changed callback. A header-only answer falls through to the generic completion
    // below.
    if (hdr.opcode == CL_OP_SUBSCRIBE && cls == CL_STATUS_RESPONSE && len > CL_HEADER_SIZE) {
        std::vector<size_t> changed;
        const aud_error_t err = conmon_client_apply_subscription_list(c, msg, len, &changed);
        // A full table still leaves the subscription made at the server.
        ccl_slot_complete(c, slot, err == AUD_ERR_NOBUFS ? AUD_SUCCESS : err);
        conmon_client_notify_subscriptions(c, changed);
        return AUD_SUCCESS;
    }
    // Recorded before completion, so the handler already sees metering as enabled.
    if (hdr.opcode == CL_OP_ENABLE_TX_METERING && cls == CL_STATUS_RESPONSE)
        c->tx_metering_enabled = true;
    ccl_slot_complete(c, slot, cl_status_to_error(cls));
    return AUD_SUCCESS;
}

// Also called directly by conmon_client_local_process_actions when there is no event loop. In
// CONNECTING or CONNECTED it disconnects with a Disconnect sent; in auto mode that leads on to
// RECONNECT_PENDING.
void handle_connection_timeout(aud_timer_t *, void *user)
{
    auto *c = static_cast<conmon_client_t *>(user);
    aud_log(c->log, AUD_LOG_INFO, "%s: connection timed out\n", "ccl_handle_connection_timeout");
    switch (c->state) {
    case CONMON_CLIENT_CONNECTING:
    case CONMON_CLIENT_CONNECTED:
        disconnect_inner(c, true, AUD_ERR_TIMEDOUT, true);
        break;
    case CONMON_CLIENT_RECONNECT_PENDING:
        if (!c->auto_connect)
            break;
        // notify is true, so the application learns of the new socket and of CONNECTING. On
        // failure the state stays RECONNECT_PENDING.
        if (connect_inner(c, nullptr, true) != AUD_SUCCESS) {
            // Stay pending; the recurring timer tries again.
            c->timeout_interval = RECONNECT_TIMEOUT;
            update_connection_timeout(c);
        }
        break;
    default:
        aud_log(c->log, AUD_LOG_INFO, "%s: Ignoring event in unexpected state %s\n", "ccl_handle_connection_timeout",
                conmon_client_state_name(c->state));
        // Stopped so an idle client does not keep waking.
        stop_timers(c);
        break;
    }
}

void handle_send_keepalive(aud_timer_t *, void *user)
{
    auto *c = static_cast<conmon_client_t *>(user);
    char eb[AUD_ERROR_TEXT_SIZE];
    // Keepalives go out only while CONNECTED. In CONNECTING the Connect itself is still
    // outstanding.
    if (c->state != CONMON_CLIENT_CONNECTED) {
        aud_log(c->log, AUD_LOG_DEBUG, "%s: finished (not connected)\n", "ccl_handle_send_keepalive");
        return;
    }
    aud_log(c->log, AUD_LOG_DEBUG, "%s: sending keepalive\n", "ccl_handle_send_keepalive");
    // A NULL still waiting from the last round is abandoned. Silence is judged by the connection
    // timeout, not by this slot.
    if (c->connect_slot.in_use && c->connect_slot.opcode == CL_OP_NULL)
        clear_connect_slot(c);
    size_t len = 0;
    // Built with seqnum 0, so send_on_connect_slot assigns one. That send also pushes the next
    // keepalive out.
    aud_error_t err = cl_build_null(c->tx, sizeof c->tx, c->version, 0, &len);
    if (err == AUD_SUCCESS)
        err = send_on_connect_slot(c, len, nullptr);
    if (err != AUD_SUCCESS)
        aud_log(c->log, AUD_LOG_ERROR, "%s: error sending keepalive message: %s\n", "ccl_handle_send_keepalive",
                errtext(err, eb));
}

aud_error_t receive_one(conmon_client_t *c);

// Reads what the server already sent, so that an answer waiting in the socket
// is not taken for a missing one after the engine was held up.
void read_waiting(conmon_client_t *c)
{
    // Reads at most 64 datagrams without waiting. It stops when the socket closes (a message can
    // disconnect), when nothing is readable, or on a read error other than INVALIDDATA.
    for (int i = 0; i < 64 && c->sock != AUD_SOCKET_INVALID; i++) {
        aud_utime_t no_wait{0, 0};
        if (aud_socket_wait_readable(c->sock, &no_wait) != AUD_SUCCESS)
            return;
        const aud_error_t err = receive_one(c);
        if (err != AUD_SUCCESS && err != AUD_ERR_INVALIDDATA)
            return;
    }
}

// Completes the requests whose answer is overdue with TIMEDOUT. When the
// server has sent nothing since such a request went out, it is gone (or
// silent) and the connection is lost; a manual Connect left unanswered ends
// the attempt.
void expire_requests(conmon_client_t *c)
{
    // A recorded unreachable error is handled first, and alone. This pass then only re-arms the
    // timer.
    if (c->unreachable != AUD_SUCCESS) {
        const aud_error_t err = c->unreachable;
        c->unreachable = AUD_SUCCESS;
        (void)on_socket_error(c, err);
        arm_request_timer(c);
        return;
    }
    // Drained first, so answers already queued at the deadline complete normally instead of with
    // TIMEDOUT.
    read_waiting(c);
    aud_utime_t now;
    aud_utime_get(&now);
    // A deadline equal to now counts as overdue. Example: deadline 15.0 s, now 15.0 s.
    auto overdue = [&](const conmon_request_slot_t &slot) { return aud_utime_compare(&slot.deadline, &now) <= 0; };
    std::vector<conmon_request_slot_t *> expired;
    bool silent = false;
    for (unsigned i = 0; i < c->num_slots; i++) {
        conmon_request_slot_t &slot = c->slots[i];
        if (!local_slot_timed(slot) || !overdue(slot))
            continue;
        aud_log(c->log, AUD_LOG_NOTICE, "%s: request seqnum=0x%04x opcode=0x%04x timed out\n",
                "ccl_handle_request_timeout", slot.seqnum, slot.opcode);
        // Example: a request sent at 10.0 s with last_heard at 9.8 s means nothing came since, so
        // the server is silent. With last_heard at 12.0 s, only this request times out.
        if (aud_utime_compare(&c->last_heard, &slot.sent) < 0)
            silent = true;
        expired.push_back(&slot);
    }
    // Handlers run after the scan: they may send again and take slots.
    for (conmon_request_slot_t *slot : expired)
        if (slot->in_use)
            ccl_slot_complete(c, slot, AUD_ERR_TIMEDOUT);
    // The connect slot is timed only in manual mode. In CONNECTING the attempt ends with TIMEDOUT;
    // in CONNECTED it held a connection check, so the connection is lost.
    if (connect_slot_timed(c) && overdue(c->connect_slot)) {
        aud_log(c->log, AUD_LOG_NOTICE, "%s: request seqnum=0x%04x opcode=0x%04x timed out\n",
                "ccl_handle_request_timeout", c->connect_slot.seqnum, c->connect_slot.opcode);
        if (c->state == CONMON_CLIENT_CONNECTING)
            disconnect_inner(c, false, AUD_ERR_TIMEDOUT, true);
        else
            connection_lost(c, AUD_ERR_TIMEDOUT, "connection check unanswered");
    } else if (silent && c->state == CONMON_CLIENT_CONNECTED) {
        connection_lost(c, AUD_ERR_TIMEDOUT, "server silent since a request went out");
    }
    // Moves the timer to the next remaining deadline, or stops it when none is left.
    arm_request_timer(c);
}

void handle_request_timeout(aud_timer_t *, void *user)
{
    expire_requests(static_cast<conmon_client_t *>(user));
}

} // namespace

const char *conmon_client_state_name(int state)
{
    switch (state) {
    case CONMON_CLIENT_NO_CONNECTION: return "NO_CONNECTION";
    case CONMON_CLIENT_CONNECTING: return "CONNECTING";
    case CONMON_CLIENT_CONNECTED: return "CONNECTED";
    case CONMON_CLIENT_RECONNECT_PENDING: return "RECONNECT_PENDING";
    default: return "???";
    }
}

// Seqnums run from 1 to 65535 and skip 0, because 0 in tx tells assign_seqnum to pick one.
// Example: with next at 65535, it returns 65535 and the counter wraps to 0, which becomes 1.
uint16_t ccl_next_seqnum(conmon_client_t *c)
{
    if (c->next_seqnum == 0)
        c->next_seqnum = 1;
    const uint16_t seq = c->next_seqnum++;
    if (c->next_seqnum == 0)
        c->next_seqnum = 1;
    return seq;
}

// Allocated once and value-initialised, so every slot starts free. nothrow turns an allocation
// failure into NOMEMORY.
aud_error_t ccl_alloc_slots(conmon_client_t *c)
{
    if (!c->slots) {
        c->slots.reset(new (std::nothrow) conmon_request_slot_t[CONMON_CLIENT_REQUEST_SLOTS]());
        if (!c->slots)
            return AUD_ERR_NOMEMORY;
        c->num_slots = CONMON_CLIENT_REQUEST_SLOTS;
    }
    return AUD_SUCCESS;
}

conmon_request_slot_t *ccl_slot_alloc(conmon_client_t *c, uint8_t kind)
{
    // slots_in_use lets a full table return nullptr without scanning. Callers report that as
    // NOBUFS.
    if (ccl_alloc_slots(c) != AUD_SUCCESS || c->slots_in_use >= c->num_slots)
        return nullptr;
    for (unsigned n = 0; n < c->num_slots; n++) {
        // The search starts after the last slot handed out. Example: with 10 slots, cursor 8 and
        // slots 8 and 9 busy, i goes 8, 9, 0; slot 0 is taken and the cursor becomes 1.
        const unsigned i = (c->slot_cursor + n) % c->num_slots;
        if (!c->slots[i].in_use) {
            // Reset so that no handler, seqnum or deadline from the previous request survives.
            c->slots[i] = conmon_request_slot_t{};
            c->slots[i].in_use = true;
            c->slots[i].kind = kind;
            c->slot_cursor = (i + 1) % c->num_slots;
            c->slots_in_use++;
            return &c->slots[i];
        }
    }
    return nullptr;
}

void ccl_slot_free(conmon_client_t *c, conmon_request_slot_t *slot)
{
    // Freeing a null or free slot does nothing, so the count never drops twice for one slot.
    if (!slot || !slot->in_use)
        return;
    // The connect slot is not counted in slots_in_use.
    if (slot == &c->connect_slot) {
        clear_connect_slot(c);
        return;
    }
    *slot = conmon_request_slot_t{};
    c->slots_in_use--;
}

void ccl_slot_complete(conmon_client_t *c, conmon_request_slot_t *slot, aud_error_t result)
{
    // The handler is copied before freeing. It gets the freed slot's address, the id handed out at
    // send, and may take the slot again at once.
    const conmon_client_response_fn handler = slot->handler;
    ccl_slot_free(c, slot);
    if (handler)
        handler(c, slot, result);
}

aud_error_t ccl_send_request(conmon_client_t *c, size_t len, conmon_client_response_fn handler,
                             conmon_client_request_id_t *request)
{
    // Requests are allowed while CONNECTING. NO_CONNECTION or a closed socket, as in
    // RECONNECT_PENDING, gives NOTCONN.
    if (c->state == CONMON_CLIENT_NO_CONNECTION || c->sock == AUD_SOCKET_INVALID)
        return AUD_ERR_NOTCONN;
    // Tracked when the caller wants the answer or the id. The slot is taken before the send and
    // released if the send fails.
    if (handler || request) {
        conmon_request_slot_t *slot = ccl_slot_alloc(c, CONMON_SLOT_KIND_LOCAL);
        if (!slot)
            return AUD_ERR_NOBUFS;
        const uint16_t seq = assign_seqnum(c);
        const aud_error_t err = send_tx(c, len);
        if (err != AUD_SUCCESS) {
            ccl_slot_free(c, slot);
            return err;
        }
        slot->seqnum = seq;
        slot->opcode = tx_opcode(c);
        slot->handler = handler;
        // answer_timeout reads tx, which still holds this request.
        set_deadline(c, slot, answer_timeout(c));
        if (c->auto_connect)
            update_keepalive_send_time(c);
        if (request)
            *request = slot;
        return AUD_SUCCESS;
    }
    // When bit 0 of the server's capabilities is set, an untracked request carries the no-handler
    // flag, and its class bits are kept.
    if (c->capabilities & 1u) {
        cl_header_t hdr;
        (void)cl_header_read(c->tx, CL_HEADER_SIZE, &hdr);
        cl_header_set_status(c->tx, static_cast<uint16_t>((hdr.status & CL_STATUS_CODE_MASK) | CL_STATUS_FLAGS_NO_HANDLER));
    }
    (void)assign_seqnum(c);
    return send_tx(c, len);
}

// With no slot, any reply the server sends finds no match and is only logged as unhandled.
aud_error_t ccl_send_untracked(conmon_client_t *c, size_t len, bool update_keepalive)
{
    (void)assign_seqnum(c);
    const aud_error_t err = send_tx(c, len);
    if (err == AUD_SUCCESS && update_keepalive && c->auto_connect)
        update_keepalive_send_time(c);
    return err;
}

aud_error_t ccl_init(conmon_client_t *c)
{
    // Zero config fields fall back to the defaults: CL_VERSION_DEFAULT, the default address
    // documented in the configuration, and port 8900.
    c->version = c->config.protocol_version ? c->config.protocol_version : CL_VERSION_DEFAULT;
    const uint32_t addr = c->config.server_address ? c->config.server_address : 0x7F000001u;
    const uint16_t port = c->config.server_port ? c->config.server_port : CONMON_CLIENT_DEFAULT_PORT;
    aud_error_t err = aud_sockaddr_from_ipv4(&c->server, addr, port);
    if (err != AUD_SUCCESS)
        return err;
    // Timers exist only with an event loop. Without one, the armed flags and due times stand in
    // for them, checked by process_actions. The first failing step's error is returned.
    if (c->loop) {
        err = aud_timer_new(c->loop, handle_send_keepalive, c, &c->keepalive_timer);
        if (err == AUD_SUCCESS)
            err = aud_timer_set_name(c->keepalive_timer, "keepalive send");
        if (err == AUD_SUCCESS)
            err = aud_timer_new(c->loop, handle_connection_timeout, c, &c->timeout_timer);
        if (err == AUD_SUCCESS)
            err = aud_timer_set_name(c->timeout_timer, "connection timeout");
        if (err == AUD_SUCCESS)
            err = aud_timer_new(c->loop, handle_request_timeout, c, &c->request_timer);
        if (err == AUD_SUCCESS)
            err = aud_timer_set_name(c->request_timer, "request timeout");
    }
    return err;
}

void ccl_term(conmon_client_t *c)
{
    // Pending limiter repeats are flushed before the timers go.
    aud_log_limiter_flush(c->log, &c->log_limiter, true);
    aud_timer_release(c->keepalive_timer);
    aud_timer_release(c->timeout_timer);
    aud_timer_release(c->request_timer);
    // Nulled so that later stop calls on this client skip the released timers.
    c->keepalive_timer = c->timeout_timer = c->request_timer = nullptr;
}

aud_error_t conmon_client_connect(conmon_client_t *c, conmon_client_response_fn handler,
                                  conmon_client_request_id_t *request)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    // A manual connect is refused in auto mode and in any state other than NO_CONNECTION.
    if (c->auto_connect) {
        aud_log(c->log, AUD_LOG_WARNING, "%s: Invalid state auto-reconnect enabled\n", "conmon_client_local_connect");
        return AUD_ERR_INVALIDSTATE;
    }
    if (c->state != CONMON_CLIENT_NO_CONNECTION) {
        aud_log(c->log, AUD_LOG_ERROR, "%s: Invalid state (Already connecting / connected)\n",
                "conmon_client_local_connect");
        return AUD_ERR_INVALIDSTATE;
    }
    // notify is false because the caller learns the outcome from the handler. No sockets-changed
    // callback and no CONNECTING notification follow.
    const aud_error_t err = connect_inner(c, handler, false);
    // The id is always the connect slot, the same for every manual connect.
    if (err == AUD_SUCCESS && request)
        *request = &c->connect_slot;
    return err;
}

aud_error_t conmon_client_check_connection(conmon_client_t *c)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    if (c->auto_connect || c->state != CONMON_CLIENT_CONNECTED)
        return AUD_ERR_INVALIDSTATE;
    if (c->connect_slot.in_use)
        return AUD_SUCCESS; // the last check is still waiting for its answer
    size_t len = 0;
    aud_error_t err = cl_build_null(c->tx, sizeof c->tx, c->version, 0, &len);
    if (err == AUD_SUCCESS)
        err = send_on_connect_slot(c, len, nullptr);
    return err;
}

aud_error_t conmon_client_auto_connect(conmon_client_t *c)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    if (c->auto_connect || c->state != CONMON_CLIENT_NO_CONNECTION)
        return AUD_ERR_INVALIDSTATE;
    // Set before connect_inner, so the Connect announces the keepalive period and the timers arm.
    // A failed first attempt only leads to RECONNECT_PENDING and timer retries, so any accepted
    // call returns SUCCESS.
    c->auto_connect = true;
    if (connect_inner(c, nullptr, true) != AUD_SUCCESS)
        enter_reconnect_pending(c, "auto-connection failed", true);
    return AUD_SUCCESS;
}

aud_error_t conmon_client_local_disconnect(conmon_client_t *c)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log(c->log, AUD_LOG_INFO, "%s: disconnecting\n", "conmon_client_local_disconnect");
    // The auto flag is cleared first, so nothing below rearms an auto timer. The Disconnect is
    // sent without a sockets-changed callback. The change is reported through
    // conmon_client_recompute, and no connect handler is called.
    const bool was_auto = c->auto_connect;
    c->auto_connect = false;
    stop_timers(c);
    close_socket(c, true, false);
    conmon_client_reset(c);
    clear_connect_slot(c);
    if (c->state != CONMON_CLIENT_NO_CONNECTION) {
        to_state(c, CONMON_CLIENT_NO_CONNECTION, "conmon_client_local_disconnect",
                 was_auto ? "disabling auto-connection" : "manual connection disconnected");
        conmon_client_recompute(c, CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED);
    }
    return AUD_SUCCESS;
}

namespace {

// Reads and handles one datagram (TIMEDOUT when there was none).
aud_error_t receive_one(conmon_client_t *c)
{
    char eb[AUD_ERROR_TEXT_SIZE];
    size_t n = 0;
    const aud_error_t err = aud_socket_recv(c->sock, c->rx, sizeof c->rx, &n);
    aud_log_limiter_flush(c->log, &c->log_limiter, false);
    if (err == AUD_SUCCESS)
        return process_local_message(c, c->rx, n);
    // INTERRUPTED, and TIMEDOUT (nothing queued on the non-blocking socket), are passed up without
    // logging.
    if (err == AUD_ERR_INTERRUPTED || err == AUD_ERR_TIMEDOUT)
        return err;
    // Port-unreachable errors end CONNECTING or CONNECTED through on_socket_error. In other states
    // they are only logged.
    if ((err == AUD_ERR_CONNREFUSED || err == AUD_ERR_CONNRESET) && on_socket_error(c, err))
        return err;
    aud_log_limited(c->log, &c->log_limiter, AUD_LOG_ERROR, "%s: Error reading local socket: %s\n",
                    "conmon_client_process_sockets_inner", errtext(err, eb));
    return err;
}

} // namespace

aud_error_t conmon_client_process_sockets_inner(conmon_client_t *c)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    char eb[AUD_ERROR_TEXT_SIZE];
    aud_error_t result = AUD_SUCCESS;
    // Reads one datagram per call. TIMEDOUT is reported as success. INVALIDDATA is returned but
    // still lets the rest of the call run; other errors return at once.
    if (c->sock != AUD_SOCKET_INVALID) {
        const aud_error_t err = receive_one(c);
        if (err == AUD_ERR_INTERRUPTED)
            return err;
        if (err != AUD_ERR_TIMEDOUT)
            result = err;
        if (err != AUD_SUCCESS && err != AUD_ERR_TIMEDOUT && err != AUD_ERR_INVALIDDATA)
            return err;
    }
    // Without a loop, this call is also the application's tick: channel sockets and due timer
    // actions run here.
    if (!c->loop) {
        if (c->channels) {
            const aud_error_t err = conmon_channels_process_sockets(c->channels);
            if (err != AUD_SUCCESS)
                aud_log(c->log, AUD_LOG_ERROR, "%s: Error processing channels: %s\n",
                        "conmon_client_process_sockets_inner", errtext(err, eb));
        }
        (void)conmon_client_local_process_actions(c);
    }
    return result;
}

aud_error_t conmon_client_local_process_actions(conmon_client_t *c)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    if (c->loop)
        return AUD_SUCCESS; // the loop's timers do it
    aud_utime_t now;
    aud_utime_get(&now);
    // Due times advance from now, not from the old due time, so a late tick fires each action once
    // instead of catching up. Example: due at 10.0 s, interval 3 s and a tick at 14.2 s give a
    // next due time of 17.2 s.
    if (c->timeout_armed && aud_utime_compare(&now, &c->next_timeout) >= 0) {
        aud_log(c->log, AUD_LOG_DEBUG, "%s: time to process connection timeout\n", "conmon_client_local_process_actions");
        // Set before the handler runs, because the handler may set next_timeout itself through
        // update_connection_timeout.
        c->next_timeout = now;
        aud_utime_add(&c->next_timeout, &c->timeout_interval);
        handle_connection_timeout(nullptr, c);
    }
    if (c->keepalive_armed && aud_utime_compare(&now, &c->next_keepalive) >= 0) {
        aud_log(c->log, AUD_LOG_DEBUG, "%s: time to send keepalive\n", "conmon_client_local_process_actions");
        c->next_keepalive = now;
        aud_utime_add(&c->next_keepalive, &c->keepalive_interval);
        handle_send_keepalive(nullptr, c);
    }
    // expire_requests re-arms the request deadline fields itself.
    if (c->request_deadline_armed && aud_utime_compare(&now, &c->next_request_deadline) >= 0)
        expire_requests(c);
    return AUD_SUCCESS;
}

aud_socket_t conmon_client_get_socket(const conmon_client_t *c)
{
    return c ? c->sock : AUD_SOCKET_INVALID;
}

int conmon_client_state(const conmon_client_t *c)
{
    return c ? c->state : CONMON_CLIENT_NO_CONNECTION;
}

uint16_t conmon_client_protocol_version(const conmon_client_t *c)
{
    return c ? c->version : 0;
}

unsigned conmon_client_get_request_capacity(const conmon_client_t *c)
{
    // A fixed capacity, reported even before the slots are allocated.
    return c ? CONMON_CLIENT_REQUEST_SLOTS : 0;
}

unsigned conmon_client_get_outstanding_requests(const conmon_client_t *c)
{
    // Counts table slots only. The connect slot is not included.
    return c ? c->slots_in_use : 0;
}
