// The UpdateLib thread: start and stop, set-up, the main loop with its timers
// and throttle, and the callback table.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

namespace {

constexpr uint64_t kT100 = 100000;
constexpr uint64_t kT1 = 1000000;
constexpr uint64_t kT2 = 2000000;
constexpr uint64_t kT10 = 10000000;
constexpr int kStopWaitMs = 5000;

EngineCallbacks g_callbacks;

std::mutex g_thread_lock;  // guards the thread handle between start and stop
pthread_t g_thread;
bool g_thread_exists = false;
// Set when the thread body returns; a stop waits for it on the monotonic
// clock (a timed join would wait on the wall clock, which may be set).
std::mutex g_ended_lock;
std::condition_variable g_ended_cv;
bool g_thread_ended = false;

std::atomic<uint32_t> g_stop{0};
std::atomic<uint16_t> g_cmm_port{0};
std::atomic<uint16_t> g_conmon_port{0};
dapi_env_t *g_dapi = nullptr;
aud_runloop_t *g_loop = nullptr;
std::atomic<uint32_t> g_device_list_dirty{0};
std::atomic<uint64_t> g_turns{0};

struct Timers {
    Stopwatch t100, t1a, t1b, t2, t10;
};

void release_environment()
{
    if (g_loop)
        engine_wait_detach(g_loop);
    dapi_env_release(g_dapi);
    g_dapi = nullptr;
    g_loop = nullptr;
}

}  // namespace

bool engine_set_up()
{
    engine_log_event("SetupDAPI...\n");
    aud_error_t e = dapi_env_new(&g_dapi);
    if (e == AUD_SUCCESS) {
        g_loop = dapi_env_get_runloop(g_dapi);
        e = engine_wait_attach(g_loop);
    }
    if (e != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        engine_log_event("Error initialising conmon client library: %s\n", aud_error_format(e, text));
        release_environment();
        return false;
    }
    device_table_reset();
    firmware_update_reset();
    nic_list_interfaces();
    if (!engine_conmon_setup()) {
        nic_release();
        release_environment();
        return false;
    }
    if (!device_browse_start()) {
        engine_conmon_release();
        nic_release();
        release_environment();
        return false;
    }
    return true;
}

void engine_tear_down()
{
    device_close_all();
    device_routing_release();
    device_browse_release();
    firmware_update_reset();
    engine_conmon_release();
    engine_ddm_release();
    nic_release();
    release_environment();
}

namespace {

uint64_t until(Stopwatch &sw, uint64_t period)
{
    const uint64_t elapsed = sw.read();
    return elapsed >= period ? 0 : period - elapsed;
}

// One turn of the main loop. Returns how long the engine may sleep before the
// next turn: 0 when work is waiting, otherwise until the next timer is due.
uint64_t run_turn(Timers &t, int capacity, int half)
{
    g_turns.fetch_add(1);
    // A user's log-in, log-out or domain choice is taken at once rather than
    // at the next tick.
    if (t.t100.read() > kT100 || engine_flag_requests_pending()) {
        engine_take_flag_requests();
        t.t100.restart();
    }

    int outstanding = engine_outstanding_requests();
    if (outstanding > half)
        return until(t.t100, kT100);

    bool dispatched = true;
    while (dispatched && outstanding < capacity) {
        dispatched = engine_ring_dispatch_one();
        outstanding = engine_outstanding_requests();
    }
    if (outstanding < capacity)
        firmware_update_step();
    if (g_device_list_dirty.load() && outstanding <= half) {
        device_report_list();
        g_device_list_dirty.store(0);
    }
    if (t.t1a.read() > kT1) {
        device_response_check();
        t.t1a.restart();
    }
    if (t.t1b.read() > kT1) {
        t.t1b.restart();
        engine_registration_check();
    }
    if (t.t2.read() > kT2) {
        nic_service_check();
        engine_conmon_service_check();
        device_poll();
        t.t2.restart();
        engine_registration_check();
    }
    if (t.t10.read() > kT10 || device_health_check_pending()) {
        device_health_check();
        t.t10.restart();
    }
    const uint64_t next_ping = device_health_check_step();

    outstanding = engine_outstanding_requests();
    if (g_device_list_dirty.load() && outstanding <= half)
        return 0;
    if (outstanding < capacity && firmware_update_has_work())
        return 0;
    // A request left in the ring either waits for free request slots or was
    // put back behind a running firmware update: both resume on a wake-up
    // (network answer, new request) or on the next tick, not by spinning.
    uint64_t sleep = until(t.t100, kT100);
    sleep = std::min(sleep, until(t.t1a, kT1));
    sleep = std::min(sleep, until(t.t1b, kT1));
    sleep = std::min(sleep, until(t.t2, kT2));
    sleep = std::min(sleep, until(t.t10, kT10));
    sleep = std::min(sleep, next_ping);
    return sleep;
}

void *update_lib_body();

void *update_lib_thread(void *)
{
    void *result = update_lib_body();
    std::lock_guard<std::mutex> guard(g_ended_lock);
    g_thread_ended = true;
    g_ended_cv.notify_all();
    return result;
}

void *update_lib_body()
{
    if (!engine_set_up()) {
        engine_log_event("UpdateLib: setup failed.");
        return reinterpret_cast<void *>(1);
    }
    Timers t;
    t.t100.restart();
    t.t1a.restart();
    t.t1b.restart();
    t.t2.restart();
    t.t10.restart();
    const int capacity = engine_request_capacity();
    const int half = capacity / 2;

    // The turn's first step is the event loop's pass; it sleeps for as long
    // as the previous turn found nothing to do, and a wake-up ends the sleep.
    uint64_t sleep = 0;
    while (!g_stop.load()) {
        engine_run_loop_once(sleep);
        sleep = run_turn(t, capacity, half);
        // Timers are compared with '>', so sleep one tick past the due time.
        if (sleep > 0)
            ++sleep;
    }
    engine_tear_down();
    return nullptr;
}

}  // namespace

EngineCallbacks &engine_callbacks() { return g_callbacks; }

void engine_set_service_ports(uint16_t conmon_manager, uint16_t conmon)
{
    g_cmm_port = conmon_manager;
    g_conmon_port = conmon;
}

uint16_t engine_conmon_manager_port() { return g_cmm_port; }

uint16_t engine_conmon_port() { return g_conmon_port; }

dapi_env_t *engine_dapi() { return g_dapi; }

aud_runloop_t *engine_runloop() { return g_loop; }

bool engine_run_loop_once(uint64_t wait_us)
{
    if (!g_loop || aud_runloop_in_pass(g_loop))
        return false;
    const aud_utime_t wait{int32_t(wait_us / 1000000), int32_t(wait_us % 1000000)};
    return aud_runloop_process_once(g_loop, &wait) == AUD_SUCCESS;
}

bool engine_run_loop_until(const std::function<bool()> &done, uint64_t limit_us)
{
    Stopwatch sw;
    sw.restart();
    while (!done()) {
        const uint64_t elapsed = sw.read();
        if (elapsed >= limit_us)
            return false;
        if (!engine_run_loop_once(std::min<uint64_t>(limit_us - elapsed, 10000)))
            return done();
    }
    return true;
}

void engine_pause_us(uint64_t us)
{
    if (!g_loop || aud_runloop_in_pass(g_loop)) {
        busy_wait_us(us);
        return;
    }
    (void)engine_run_loop_until([] { return false; }, us);
}

bool engine_stop_requested() { return g_stop.load() != 0; }

uint64_t engine_turn_count() { return g_turns.load(); }

void engine_mark_device_list_dirty() { g_device_list_dirty.store(1); }

bool engine_device_list_dirty() { return g_device_list_dirty.load() != 0; }

void engine_clear_device_list_dirty() { g_device_list_dirty.store(0); }


int updateLibStart()
{
    engine_log_event("Starting...");
    std::lock_guard<std::mutex> guard(g_thread_lock);
    // One engine context: a second thread over the same state would corrupt it.
    if (g_thread_exists)
        return 0;
    if (!engine_wait_init())
        return 0;
    g_stop.store(0);
    {
        std::lock_guard<std::mutex> ended(g_ended_lock);
        g_thread_ended = false;
    }
    if (pthread_create(&g_thread, nullptr, update_lib_thread, nullptr) != 0)
        return 0;
    (void)pthread_setname_np(g_thread, "UpdateLib");
    g_thread_exists = true;
    return 1;
}

void updateLibStop()
{
    g_stop.store(1);
    engine_wake();
    std::lock_guard<std::mutex> guard(g_thread_lock);
    if (!g_thread_exists)
        return;
    bool ended;
    {
        std::unique_lock<std::mutex> lock(g_ended_lock);
        ended = g_ended_cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [] { return g_thread_ended; });
    }
    // A thread that does not end in time stays joinable for a later stop.
    if (ended && pthread_join(g_thread, nullptr) == 0)
        g_thread_exists = false;
}

void updateLibSetDeviceListCallback(DeviceListCallback cb) { g_callbacks.device_list = cb; }
void updateLibSetMicPreNameCallback(MicPreNameCallback cb) { g_callbacks.mic_pre_name = cb; }
void updateLibSetMicPreStatusCallback(MicPreStatusCallback cb) { g_callbacks.mic_pre_status = cb; }
void updateLibSetDeviceRemovedCallback(DeviceRemovedCallback cb) { g_callbacks.device_removed = cb; }
void updateLibSetFirmwareVersionCallback(FirmwareVersionCallback cb)
{
    g_callbacks.firmware_version = cb;
}
void updateLibSetAvailableNICsCallback(AvailableNICsCallback cb) { g_callbacks.available_nics = cb; }
void updateLibSetNicsChangedCallback(NicsChangedCallback cb) { g_callbacks.nics_changed = cb; }
void updateLibSetDdmStatusCallback(DdmStatusCallback cb) { g_callbacks.ddm_status = cb; }
void updateLibSetDdmDomainsCallback(DdmDomainsCallback cb) { g_callbacks.ddm_domains = cb; }
void updateLibSetDdmLogInEndedCallback(DdmLogInEndedCallback cb) { g_callbacks.ddm_log_in_ended = cb; }
void updateLibSetEventCallback(EventCallback cb) { g_callbacks.event = cb; }
void updateLibSetFirmwareUpdateStartedCallback(FirmwareUpdateStartedCallback cb)
{
    g_callbacks.firmware_update_started = cb;
}
void updateLibSetFirmwareUpdateProgressCallback(FirmwareUpdateProgressCallback cb)
{
    g_callbacks.firmware_update_progress = cb;
}
void updateLibSetFirmwareUpdateEndedCallback(FirmwareUpdateEndedCallback cb)
{
    g_callbacks.firmware_update_ended = cb;
}
void updateLibSetPreampReportCallback(PreampReportCallback cb) { g_callbacks.preamp_report = cb; }
