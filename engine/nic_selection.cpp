// Listing and changing the network interfaces that the PC's audio-network
// services use, through the ConMon Manager.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "netaudio/conmon/manager/cmm_client.h"

#include <cstring>
#include <string>

namespace {

// At most 10 interfaces reach the window; the log still gives the full count, so with 12 found the
// log says 12 and the callback gets the first 10.
constexpr int kListedInterfaces = 10;
// How long a wait for the service may hold the engine: it may be away, and
// the engine has to run on without it.
constexpr uint64_t kSetUpWaitUs = 3000000;
// Each of the two waits after a change request may run this long, so one change can hold the
// engine loop for up to 20 s.
constexpr uint64_t kChangeWaitUs = 10000000;

// The single ConMon Manager client, made on first use by ensure_client and dropped by nic_release;
// it stays null when creation or init failed, so the next ensure_client tries again.
cmm_client_t *g_client = nullptr;
// Set when set-up or a reconnect did not reach a known service; on_changes then lists the
// interfaces once, the first time the service is known and connected.
bool g_report_when_known = false;
// Set by on_changes when a finished request carries an error; nic_change_interfaces clears it
// before its request and reads it after the waits.
bool g_request_failed = false;

void fill_entry(NicEntry &entry, const cmm_interface_t &iface)
{
    // Zeroing first leaves the name terminated and its unused units zero, even when the copy below
    // stops early.
    std::memset(&entry, 0, sizeof entry);
    // Copies at most kNicNameUnits - 1 units, so a longer name is cut and the last unit stays 0.
    for (size_t i = 0; i < iface.name.size() && i + 1 < size_t(kNicNameUnits); ++i)
        entry.name[i] = iface.name[i];
    std::memcpy(entry.mac, iface.mac, sizeof entry.mac);
}

bool service_known()
{
    // Known only once the client holds both the options and the state from the service; the
    // interface lists are read from these.
    return cmm_client_options(g_client) && cmm_client_state(g_client);
}

void on_changes(cmm_client_t *client, const cmm_client_changes_t *changes, void *)
{
    // Only a finished request with an error counts; a later success does not clear the flag, so
    // one failure stays recorded until the next change clears it.
    if ((changes->flags & CMM_CHANGE_REQUEST_FINISHED) && changes->error != AUD_SUCCESS)
        g_request_failed = true;
    // The service came back after set-up: the window learns its interfaces.
    if (g_report_when_known && service_known() &&
        cmm_client_connection_state(client) == CMM_CONNECTED) {
        // Cleared before the listing, so the report happens once per loss of the service.
        g_report_when_known = false;
        nic_list_interfaces();
    }
}

// If the connect call fails or the service does not become known in time, the flag is set so the
// interfaces are reported when the service shows up.
void connect_and_wait()
{
    char text[AUD_ERROR_TEXT_SIZE];
    if (aud_error_t e = cmm_client_connect(g_client)) {
        engine_log_event("Error initialising conmon manager client: %s\n", aud_error_format(e, text));
        g_report_when_known = true;
        return;
    }
    // The result of this first wait is ignored; the second wait decides whether the service is
    // known.
    engine_run_loop_until([] { return cmm_client_connection_state(g_client) != CMM_CONNECTING; },
                   kSetUpWaitUs);
    engine_log_event("CMM State: %d", int(cmm_client_connection_state(g_client)));
    // A disconnect ends the wait early, so a service that refuses the connection does not cost the
    // full 3 s.
    const bool known = engine_run_loop_until(
        [] { return service_known() || cmm_client_connection_state(g_client) == CMM_DISCONNECTED; },
        kSetUpWaitUs);
    // Checked again because the wait can also end on a disconnect.
    if (known && service_known()) {
        engine_log_event("CMM Connected");
        return;
    }
    engine_log_event("ConMon Manager not answering; interfaces follow when it appears");
    g_report_when_known = true;
}

void ensure_client()
{
    if (g_client)
        return;
    engine_log_event("Setup ConmonManager Client...\n");
    char text[AUD_ERROR_TEXT_SIZE];
    aud_error_t e = cmm_client_new(dapi_env_get_env(engine_dapi()), DAPI_ACCESS_MODE, &g_client);
    // The port and callback are set before init and connect, so on_changes already sees the
    // changes from the first connection.
    if (e == AUD_SUCCESS && g_client) {
        (void)cmm_client_set_server_port(g_client, engine_conmon_manager_port());
        (void)cmm_client_set_callback(g_client, on_changes, nullptr);
        e = cmm_client_init(g_client, "ConMonManager");
    }
    if (e != AUD_SUCCESS || !g_client) {
        engine_log_event("Error initialising conmon manager client: %s\n", aud_error_format(e, text));
        cmm_client_release(g_client);
        g_client = nullptr;
        return;
    }
    connect_and_wait();
}

}  // namespace

// Reads only what the client already holds; with no known service the count is 0, the list is
// empty and both current entries are null.
void nic_list_interfaces()
{
    ensure_client();
    const cmm_options_t *options = cmm_client_options(g_client);
    const cmm_state_t *state = cmm_client_state(g_client);
    // With no options the count is 0, so the loop never touches options->interfaces.
    const int count = options ? int(options->interfaces.size()) : 0;
    engine_log_event("Listing interfaces... %d found", count);

    NicEntry entries[kListedInterfaces];
    const int listed = count < kListedInterfaces ? count : kListedInterfaces;
    for (int i = 0; i < listed; ++i) {
        fill_entry(entries[i], options->interfaces[size_t(i)]);
        engine_log_event("Interfaces %d %s", i, cmm_narrow(options->interfaces[size_t(i)].name).c_str());
    }
    NicEntry primary{}, secondary{};
    size_t configured = 0;
    if (const auto *current = cmm_state_current_interfaces(state)) {
        configured = current->size();
        for (size_t k = 0; k < current->size(); ++k) {
            const std::string name = cmm_narrow((*current)[k].name);
            engine_log_stdout("CURRENT NIC: %d '%s'", int(k), name.c_str());
            engine_log_event("CURRENT NIC: %d '%s'", int(k), name.c_str());
            // Entry 0 becomes the primary and every later entry overwrites the secondary, so only
            // the first two are meaningful to the callback.
            fill_entry(k == 0 ? primary : secondary, (*current)[k]);
        }
    }
    // The callback is loaded atomically; a current entry pointer is passed only when that many
    // interfaces are configured, otherwise null.
    if (AvailableNICsCallback cb = engine_callbacks().available_nics.load())
        cb(uint16_t(listed), entries, configured > 0 ? &primary : nullptr,
           configured > 1 ? &secondary : nullptr);
}

// An empty name leaves that position empty in the new configuration; the change request goes out
// only when every named interface is found.
void nic_change_interfaces(const char16_t *primary, const char16_t *secondary)
{
    engine_log_stdout("*************ABOUT TO RECONFIGURE INTERFACES************");
    ensure_client();
    device_close_all();
    // The old connection belongs to the old interfaces: it goes, and a new
    // client is set up once the change is through (or refused).
    engine_conmon_release();

    const cmm_options_t *options = cmm_client_options(g_client);
    const cmm_system_info_t *info = cmm_client_system_info(g_client);
    // An empty list stands in when there are no options, so the lookups below find nothing and the
    // change is refused.
    const std::vector<cmm_interface_t> none;
    const std::vector<cmm_interface_t> &available = options ? options->interfaces : none;
    cmm_config_t config;
    cmm_config_clear(&config);
    engine_log_stdout("*************TRYING TO ADD INTERFACES************");
    bool go_ahead = true;
    if (primary[0]) {
        engine_log_stdout("*************TRYING TO ADD PRIMARY INTERFACE************");
        if (const cmm_interface_t *iface = cmm_interfaces_find_by_name(available, primary)) {
            (void)cmm_config_append_interface(&config, options, iface->mac);
            engine_log_stdout("*************ADDED INTERFACE************");
        } else {
            go_ahead = false;
            engine_log_stdout("*************NOT GOING AHEAD could not find iface************");
        }
        engine_log_stdout("*************INTERFACE NAME %s************",
                          cmm_narrow(primary).c_str());
    } else {
        (void)cmm_config_append_empty(&config);
    }
    if (go_ahead) {
        // An empty secondary appends an empty position; a named secondary on a system reporting
        // fewer than two interfaces, or no system info, appends nothing and the change goes on
        // with the primary alone.
        if (!secondary[0]) {
            (void)cmm_config_append_empty(&config);
        } else if (info && info->supported_interfaces >= 2) {
            engine_log_stdout("*************TRYING TO ADD SECONDARY INTERFACE************");
            if (const cmm_interface_t *iface = cmm_interfaces_find_by_name(available, secondary)) {
                (void)cmm_config_append_interface(&config, options, iface->mac);
                engine_log_stdout("*************ADDED INTERFACE %s************",
                                  cmm_narrow(secondary).c_str());
            } else {
                engine_log_stdout(
                    "*************NOT GOING AHEAD (failed to find secondary)************");
                go_ahead = false;
            }
        }
    }
    if (go_ahead) {
        engine_log_stdout("*************GOING AHEAD WITH CHANGE************");
        g_request_failed = false;
        // Without a client the request counts as not initialised and the change is reported as
        // refused.
        const aud_error_t e =
            g_client ? cmm_client_set_system_config(g_client, CMM_CONFIG_FLAG_INTERFACES, &config)
                     : AUD_ERR_NOTINITIALISED;
        // A change the service refused or never confirmed did not happen.
        if (e != AUD_SUCCESS) {
            go_ahead = false;
        } else {
            // The second wait runs only if the first ends in time; each may take up to 10 s.
            const bool answered =
                engine_run_loop_until([] { return !cmm_client_request_pending(g_client); }, kChangeWaitUs) &&
                engine_run_loop_until(
                    [] {
                        const cmm_state_t *s = cmm_client_state(g_client);
                        // A missing state counts as settled, ending the wait.
                        return !s || s->system_status != CMM_SYSTEM_STATUS_CHANGING;
                    },
                    kChangeWaitUs);
            if (!answered || g_request_failed)
                go_ahead = false;
        }
    }
    engine_log_stdout("***********ABOUT TO RECREATE CONMON CLIENT***********");
    // The window gets true only when the service accepted the request and it finished without
    // error within both waits.
    if (NicsChangedCallback cb = engine_callbacks().nics_changed.load())
        cb(go_ahead);
    // A set-up that fails here leaves no client; the service check tries again.
    if (!engine_conmon_setup())
        engine_conmon_want_client();
}

void nic_service_check()
{
    // A reconnect is tried only for an existing client that is disconnected and has no request
    // pending.
    if (!g_client || cmm_client_connection_state(g_client) != CMM_DISCONNECTED ||
        cmm_client_request_pending(g_client))
        return;
    // Set before the connect, so on_changes lists the interfaces once the service is known again.
    g_report_when_known = true;
    (void)cmm_client_connect(g_client);
}

void nic_release()
{
    cmm_client_release(g_client);
    g_client = nullptr;
    // Cleared so that a client made later does not report on the old client's behalf.
    g_report_when_known = false;
}
