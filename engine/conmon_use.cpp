// The engine's ConMon client: set-up, the "status" channel registrations and
// subscriptions, the send rule every vendor command uses, and the dispatch of
// the monitoring messages the racks send.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "engine/vendor_commands.h"
#include "netaudio/conmon/conmon_client.h"
#include "netaudio/conmon/conmon_message.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kStatusChannel = 2;
constexpr uint16_t kVendorMessageType = 0xFFFF;
constexpr int kSendRepeats = 32;
constexpr uint64_t kSendRetryUs = 100000;
constexpr uint64_t kSubscribeWaitUs = 1000000;
// How long a close waits for a free request slot before it unsubscribes.
constexpr uint64_t kUnsubscribeSlotWaitUs = 500000;
// The local server may be away; set-up waits this long and then runs on.
constexpr uint64_t kSetUpWaitUs = 3000000;
constexpr uint16_t kStatusRecords = 0x0011;
constexpr uint16_t kStatusDeviceGone = 0x0103;

// Reconnect attempts while the local server is away: the first at once,
// then the wait doubles up to this.
constexpr uint64_t kRetryFirstWaitUs = 2000000;
constexpr uint64_t kRetryLongestWaitUs = 16000000;

conmon_client_t *g_client = nullptr;
bool g_subscription_wait = false;
// The standing subscription to the PC's own "status" channel is in place.
bool g_localhost_subscribed = false;
// The client is to be there: set-up after an interface change failed and is
// tried again by the service check.
bool g_client_wanted = false;
Stopwatch g_retry;
uint64_t g_retry_wait_us = 0;
// Subscriptions whose answer has not come yet; one made from inside an
// event-loop pass cannot wait there and is completed by its answer.
struct WaitingSubscription {
    conmon_client_request_id_t request;
    Stopwatch since;
};
std::vector<WaitingSubscription> g_waiting;
// Active racks to subscribe again after the local server came back.
std::vector<std::string> g_resubscribe;

const char *error_text(aud_error_t e, char (&buf)[AUD_ERROR_TEXT_SIZE])
{
    return aud_error_format(e, buf);
}

void on_send_completion(conmon_client_t *, conmon_client_request_id_t request, aud_error_t result)
{
    firmware_update_send_completion(request, result);
    preamp_send_completion(request, result);
}

void on_subscribe_completion(conmon_client_t *, conmon_client_request_id_t request, aud_error_t)
{
    g_subscription_wait = false;
    g_waiting.erase(std::remove_if(g_waiting.begin(), g_waiting.end(),
                                   [request](const WaitingSubscription &w) { return w.request == request; }),
                    g_waiting.end());
}

// The standing subscription failed at the server: the service check makes it again.
void on_localhost_subscribed(conmon_client_t *, conmon_client_request_id_t, aud_error_t result)
{
    if (result != AUD_SUCCESS)
        g_localhost_subscribed = false;
}

// Subscriptions made from inside a pass that saw no answer within the second.
void report_unanswered_subscriptions()
{
    for (auto it = g_waiting.begin(); it != g_waiting.end();) {
        if (it->since.read() > kSubscribeWaitUs) {
            engine_log_stdout("Timeout\r\n");
            it = g_waiting.erase(it);
        } else {
            ++it;
        }
    }
}

void on_subscription_deadline(aud_timer_t *, void *) { report_unanswered_subscriptions(); }

void on_monitoring(conmon_client_t *client, uint16_t, uint16_t, const conmon_message_head_t *head,
                   const uint8_t *body)
{
    const size_t body_size = conmon_message_head_get_body_size(head);
    conmon_instance_id_t source;
    conmon_message_head_get_instance_id(head, &source);
    if (std::memcmp(conmon_message_head_get_vendor_id(head)->bytes, kKorvelVendorId, 8) == 0) {
        const uint8_t command = body_size > 1 ? body[1] : 0;
        vendor_reply_handle(command, source.device_id, body, body_size);
        return;
    }
    uint16_t status_type = 0;
    if (conmon_status_body_get_type(body, body_size, &status_type) != AUD_SUCCESS)
        return;
    if (status_type == kStatusRecords) {
        static const uint8_t kNoDevice[8] = {};
        if (std::memcmp(source.device_id, kNoDevice, 8) != 0)
            return;
        uint16_t count = 0;
        // A body too short for its record count is no evidence either: keep the devices.
        if (conmon_status_body_get_record_count(body, body_size, &count) != AUD_SUCCESS)
            return;
        for (uint16_t i = 0; i < count; ++i) {
            conmon_status_record_t record;
            // A record past the body is no evidence either way: keep the devices.
            if (conmon_status_body_get_record(body, body_size, i, &record) != AUD_SUCCESS ||
                (record.flags & 1))
                return;
        }
        device_close_all();
    } else if (status_type == kStatusDeviceGone) {
        const char *sender = conmon_client_get_sender_name(client, &source);
        if (!sender)
            return;
        if (DeviceSlot *slot = device_find_or_open(sender))
            device_close_slot(*slot);
    }
}

void on_networks_changed(conmon_client_t *) {}

void on_subscriptions_changed(conmon_client_t *, unsigned, const conmon_subscription_entry_t *const *) {}

aud_error_t register_status(uint16_t origin)
{
    return conmon_client_register_monitoring_messages(g_client, nullptr, nullptr, kStatusChannel,
                                                      origin, on_monitoring);
}

}  // namespace

bool engine_conmon_setup()
{
    char text[AUD_ERROR_TEXT_SIZE];
    g_client_wanted = true;
    g_retry.restart();
    g_retry_wait_us = 0;
    engine_log_event("SetupConmonClient...\n");
    conmon_client_config_t *config = nullptr;
    const conmon_domain_provider_t *provider = nullptr;
    aud_error_t e = engine_conmon_domain_new(&provider);
    if (e == AUD_SUCCESS)
        e = conmon_client_config_new("conmon_netaudio_controller", &config);
    if (e == AUD_SUCCESS) {
        if (engine_conmon_port())
            config->server_port = engine_conmon_port();
        e = conmon_client_new(dapi_env_get_env(engine_dapi()), provider, config, &g_client);
    }
    conmon_client_config_release(config);
    if (e == AUD_SUCCESS)
        engine_conmon_domain_attach(g_client);
    if (e != AUD_SUCCESS) {
        engine_log_event("Error initialising conmon client library: %s\n", error_text(e, text));
        engine_conmon_release();
        return false;
    }
    engine_log_event("conmon_client_connect...\n");
    e = conmon_client_connect(g_client, on_send_completion, nullptr);
    if (e != AUD_SUCCESS) {
        engine_log_event("Error conmon_client_connect: %s\n", error_text(e, text));
        engine_conmon_release();
        return false;
    }
    engine_log_event("Client State: %d\n", conmon_client_state(g_client));
    engine_run_loop_until([] { return conmon_client_state(g_client) != CONMON_CLIENT_CONNECTING; },
                   kSetUpWaitUs);
    engine_log_event("Client State: %d\n", conmon_client_state(g_client));
    if (conmon_client_state(g_client) != CONMON_CLIENT_CONNECTED) {
        // The engine runs on; the registration check registers once the
        // local server answers.
        engine_log_event("Local ConMon server not connected; registering when it answers\n");
        conmon_client_set_networks_changed_callback(g_client, on_networks_changed);
        conmon_client_set_subscriptions_changed_callback(g_client, on_subscriptions_changed);
        return true;
    }
    engine_run_loop_until(
        [] { return conmon_client_is_local_ready(g_client) && conmon_client_is_remote_ready(g_client); },
        kSetUpWaitUs);

    const aud_error_t r1 = register_status(1);
    const aud_error_t r0 = register_status(0);
    const aud_error_t rs = conmon_client_subscribe(g_client, on_localhost_subscribed, nullptr,
                                                   kStatusChannel, "localhost");
    g_localhost_subscribed = rs == AUD_SUCCESS;
    if (r1 != AUD_SUCCESS || r0 != AUD_SUCCESS || rs != AUD_SUCCESS) {
        engine_log_event("Error Registering for RX status messages: %s\n",
                         error_text(aud_error_t(r1 | r0 | rs), text));
        engine_conmon_release();
        return false;
    }
    const conmon_networks_t *networks = conmon_client_get_networks(g_client);
    const unsigned count = networks ? networks->num_networks : 0;
    engine_log_event("Conmon num_networks: %d\n", int(count));
    for (unsigned i = 0; i < count && i < 2; ++i)
        engine_log_event("%d: %d\n", int(i), int(networks->networks[i].interface_index));
    conmon_client_set_networks_changed_callback(g_client, on_networks_changed);
    conmon_client_set_subscriptions_changed_callback(g_client, on_subscriptions_changed);
    return true;
}

void engine_conmon_release()
{
    // The client may still call its provider while it goes; the binding after.
    engine_conmon_domain_attach(nullptr);
    conmon_client_release(g_client);
    g_client = nullptr;
    // Answers to the released client's requests never come.
    preamp_pending_clear();
    engine_conmon_domain_release();
    g_localhost_subscribed = false;
    g_client_wanted = false;
    g_waiting.clear();
    g_resubscribe.clear();
}

void engine_conmon_want_client()
{
    if (g_client_wanted)
        return;
    g_client_wanted = true;
    g_retry.restart();
    g_retry_wait_us = kRetryFirstWaitUs;
}

namespace {

// Whether the next attempt is due; each attempt doubles the wait before the
// one after it.
bool retry_due()
{
    if (g_retry.read() < g_retry_wait_us)
        return false;
    g_retry.restart();
    g_retry_wait_us = g_retry_wait_us ? std::min(g_retry_wait_us * 2, kRetryLongestWaitUs) : kRetryFirstWaitUs;
    return true;
}

// What a fresh connection lacks: the registrations, the standing
// subscription and the subscriptions of the racks that are active.
void restore_after_connect()
{
    engine_registration_check();
    g_localhost_subscribed = conmon_client_subscribe(g_client, on_localhost_subscribed, nullptr, kStatusChannel,
                                                     "localhost") == AUD_SUCCESS;
    if (!g_localhost_subscribed)
        return;
    engine_log_event("Conmon client connected\n");
    g_resubscribe.clear();
    for (int i = 0; i < kDeviceSlots; ++i)
        if (const DeviceSlot *slot = device_slot(i); slot && slot->active && slot->name[0])
            g_resubscribe.emplace_back(slot->name);
}

// A few at a time, so that the racks' subscriptions do not take every
// request slot.
void resubscribe_some()
{
    const int room = engine_request_capacity() / 2;
    while (!g_resubscribe.empty() && engine_outstanding_requests() < room) {
        const aud_error_t e = conmon_client_subscribe(g_client, on_subscribe_completion, nullptr, kStatusChannel,
                                                      g_resubscribe.back().c_str());
        if (e == AUD_ERR_NOBUFS)
            break;
        g_resubscribe.pop_back();
    }
}

}  // namespace

void engine_conmon_service_check()
{
    if (!g_client) {
        // Set-up after an interface change failed: try it again now and then.
        if (g_client_wanted && retry_due()) {
            const uint64_t wait = g_retry_wait_us;
            if (!engine_conmon_setup()) {
                engine_conmon_want_client();
                g_retry_wait_us = wait;
            }
        }
        return;
    }
    switch (conmon_client_state(g_client)) {
    case CONMON_CLIENT_NO_CONNECTION:
        // The local server was away at set-up, went away since, or left a
        // Connect unanswered. Going away is told once, in the words of set-up.
        if (g_localhost_subscribed)
            engine_log_event("Local ConMon server not connected; registering when it answers\n");
        g_localhost_subscribed = false;
        g_resubscribe.clear();
        if (retry_due())
            (void)conmon_client_connect(g_client, on_send_completion, nullptr);
        break;
    case CONMON_CLIENT_CONNECTED:
        g_retry_wait_us = 0;
        if (!g_localhost_subscribed) {
            restore_after_connect();
        } else {
            resubscribe_some();
            // A server that restarted or fell silent says nothing by itself.
            (void)conmon_client_check_connection(g_client);
        }
        break;
    default:
        break;
    }
}

void engine_registration_check()
{
    // Registering cannot succeed before the local server answers; the check
    // after the connection restores the registrations.
    if (!g_client || conmon_client_state(g_client) != CONMON_CLIENT_CONNECTED)
        return;
    for (uint16_t origin : {uint16_t(1), uint16_t(0)}) {
        conmon_client_message_fn registered = nullptr;
        if (conmon_client_get_registered_callback(g_client, kStatusChannel, origin, &registered) !=
                AUD_SUCCESS ||
            !registered)
            (void)register_status(origin);
    }
}

aud_error_t engine_subscribe(const char *device)
{
    if (!g_client)
        return AUD_ERR_NOTINITIALISED;
    conmon_client_request_id_t request = nullptr;
    const aud_error_t e = conmon_client_subscribe(g_client, on_subscribe_completion, &request,
                                                  kStatusChannel, device);
    if (e != AUD_SUCCESS)
        return e;
    g_subscription_wait = true;
    g_waiting.push_back({request, {}});
    g_waiting.back().since.restart();
    aud_runloop_t *loop = engine_runloop();
    if (loop && aud_runloop_in_pass(loop)) {
        // The loop cannot run from inside its own pass: the answer completes
        // the subscription, and a second without one is reported then.
        const aud_utime_t deadline = aud_utime_from_us(int64_t(kSubscribeWaitUs) + 1000);
        (void)aud_runloop_call_after(loop, &deadline, on_subscription_deadline, nullptr);
        return AUD_SUCCESS;
    }
    const auto answered = [request] {
        return std::none_of(g_waiting.begin(), g_waiting.end(),
                            [request](const WaitingSubscription &w) { return w.request == request; });
    };
    if (!engine_run_loop_until(answered, kSubscribeWaitUs)) {
        engine_log_stdout("Timeout\r\n");
        g_waiting.erase(std::remove_if(g_waiting.begin(), g_waiting.end(),
                                       [request](const WaitingSubscription &w) { return w.request == request; }),
                        g_waiting.end());
    }
    return AUD_SUCCESS;
}

void engine_unsubscribe(const char *device)
{
    if (!g_client)
        return;
    // Racks closed together (all of them at shut-down, several failing one
    // health check) would run out of request slots: outside a loop pass,
    // let the answers to earlier requests free one first.
    char name[kNameField];
    engine_copy_name(name, device);
    aud_runloop_t *loop = engine_runloop();
    const auto slot_free = [] {
        return !g_client ||
               conmon_client_get_outstanding_requests(g_client) < conmon_client_get_request_capacity(g_client);
    };
    if (loop && !aud_runloop_in_pass(loop) && !slot_free())
        (void)engine_run_loop_until(slot_free, kUnsubscribeSlotWaitUs);
    if (g_client)
        (void)conmon_client_unsubscribe(g_client, on_subscribe_completion, nullptr, kStatusChannel, name);
}

namespace {
std::atomic<SendRefusalHook> g_send_refusal{nullptr};
}  // namespace

void engine_set_send_refusal_hook(SendRefusalHook hook) { g_send_refusal.store(hook); }

aud_error_t engine_send_vendor_message(const char *device, const uint8_t *payload, size_t length,
                                       conmon_request_slot_t **handle)
{
    char text[AUD_ERROR_TEXT_SIZE];
    // The pauses below run the event loop; a close handled there may clear
    // the name the caller pointed at, so the destination is copied first.
    char destination[kNameField];
    engine_copy_name(destination, device);
    conmon_client_request_id_t local = nullptr;
    conmon_client_request_id_t *request = handle ? handle : &local;
    conmon_vendor_id_t vendor;
    std::memcpy(vendor.bytes, kKorvelVendorId, sizeof vendor.bytes);
    const aud_utime_t timeout{5, 0};
    aud_error_t e = AUD_SUCCESS;
    for (int repeats = kSendRepeats;; --repeats) {
        const SendRefusalHook refuse = g_send_refusal.load();
        e = refuse ? refuse(destination, payload, length) : AUD_SUCCESS;
        if (e == AUD_SUCCESS)
            e = g_client ? conmon_client_send_control_message(g_client, on_send_completion, request,
                                                              destination, kVendorMessageType, &vendor,
                                                              payload, uint16_t(length), &timeout)
                         : AUD_ERR_NOTINITIALISED;
        if (e == AUD_SUCCESS)
            return e;
        engine_log_stdout("ERROR: Sending message failed: %s (%d retries)\r\n", error_text(e, text),
                          repeats);
        // Running the loop through the pause lets completions free request
        // slots, so a NOBUFS can clear before the next attempt.
        engine_pause_us(kSendRetryUs);
        if (e != AUD_ERR_NOBUFS || repeats == 0)
            return e;
    }
}

int engine_outstanding_requests()
{
    return g_client ? int(conmon_client_get_outstanding_requests(g_client)) : 0;
}

int engine_request_capacity()
{
    return g_client ? int(conmon_client_get_request_capacity(g_client)) : int(CONMON_CLIENT_REQUEST_SLOTS);
}
