// Time from a rack's announcement to the device browse's "added" event, with
// 32 racks announced at once by the simulated responder. Runs in a private
// network namespace of its own, so nothing leaves the machine. Each resolve
// sends its first query 20 to 120 ms after it starts (so that many resolves
// do not ask at once), which sets the floor of these times; with 21 resolves
// at a time the last racks wait for a second round.
#include <net/if.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "netaudio/browse/db_browse.h"
#include "netaudio/browse/mdns_querier.h"
#include "netaudio/platform/aud_runloop.h"
#include "sim/mdns/sim_mdns.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each round announces this many racks and waits until all are added, then until all are gone.
constexpr int RACKS = 32;
constexpr int ROUNDS = 10;

// Holds the first add time for each rack name in the current round; emplace keeps the earlier time
// if a name is added twice.
std::map<std::string, Clock::time_point> g_added;
// Counts racks added minus racks removed; it returns to zero between rounds.
int g_present = 0;

// Counts both kinds of event; any other event type is ignored.
void on_device(void *, const db_browse_event_t *ev, int type)
{
    if (type == DB_BROWSE_EVENT_ADDED) {
        g_added.emplace(db_browse_event_name(ev), Clock::now());
        ++g_present;
    } else if (type == DB_BROWSE_EVENT_REMOVED) {
        --g_present;
    }
}

// Pumps the loop one step at a time until exactly want_present racks are present and at least
// want_added have been added. Returns false once limit has passed.
bool run_until(aud_runloop_t *loop, int want_present, size_t want_added, std::chrono::seconds limit)
{
    auto end = Clock::now() + limit;
    while (g_present != want_present || g_added.size() < want_added) {
        if (Clock::now() > end)
            return false;
        aud_utime_t wait{0, 10000};
        aud_runloop_process_once(loop, &wait);
    }
    return true;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main()
{
    // A fresh network namespace starts with its loopback down, hence the ip command. Without the
    // rights, the bench reports a skip and exits with 0.
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::printf("bench-browse: skipped (needs root to make a private network namespace)\n");
        return 0;
    }
    unsigned lo = if_nametoindex("lo");
    ostrand::sim::MdnsResponder responder;
    if (responder.start({{lo, 0x7f000001}}) != AUD_SUCCESS) {
        std::fprintf(stderr, "bench-browse: responder did not start\n");
        return 1;
    }
    aud_runloop_t *loop = nullptr;
    db_browse_t *browse = nullptr;
    aud_runloop_new(nullptr, &loop);
    db_browse_create_with_loop(loop, nullptr, DB_BROWSE_TYPE_CONMON_DEVICE, &browse);
    db_browse_set_handle_limit(browse, 22);
    db_browse_set_device_callback(browse, on_device);
    db_browse_config_t cfg;
    db_browse_config_init(&cfg);
    // Browses only the namespace's loopback, where the responder answers.
    cfg.interface_indexes[0] = lo;
    if (db_browse_start_with_config(browse, &cfg) != AUD_SUCCESS) {
        std::fprintf(stderr, "bench-browse: browse did not start\n");
        return 1;
    }
    std::vector<double> all;
    double worst_round = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<ostrand::sim::MdnsRack> racks;
        for (int i = 0; i < RACKS; ++i) {
            ostrand::sim::MdnsRack r;
            // The round number in each name makes every round's racks new to the browse, rather
            // than returns of earlier ones.
            r.name = "Rack-" + std::to_string(round) + "-" + std::to_string(i);
            r.host = "rack-" + std::to_string(round) + "-" + std::to_string(i);
            r.cmc_txt = ostrand::sim::default_cmc_txt("0011223344556677", static_cast<uint16_t>(i),
                                                      "KRVLAST", 16);
            racks.push_back(r);
        }
        g_added.clear();
        // Taken before add_racks, so each time includes the responder's announcing.
        Clock::time_point t0 = Clock::now();
        responder.add_racks(racks);
        // A round whose racks are not all added within 20 s ends the bench with status 1.
        if (!run_until(loop, RACKS, RACKS, std::chrono::seconds(20))) {
            std::fprintf(stderr, "bench-browse: round %d saw %zu of %d racks\n", round,
                         g_added.size(), RACKS);
            return 1;
        }
        double round_max = 0;
        for (const auto &[name, t] : g_added) {
            all.push_back(ms(t - t0));
            round_max = std::max(round_max, ms(t - t0));
        }
        worst_round = std::max(worst_round, round_max);
        for (const auto &r : racks)
            responder.remove_rack(r.name);
        // g_added still holds this round's adds, so only the present count decides. The next round
        // then starts with none present.
        if (!run_until(loop, 0, RACKS, std::chrono::seconds(20))) {
            std::fprintf(stderr, "bench-browse: round %d racks did not leave\n", round);
            return 1;
        }
    }
    std::sort(all.begin(), all.end());
    // With 32 racks over 10 rounds there are 320 samples: the median is element 160 and the 90th
    // percentile is element 288 of the sorted list.
    double median = all[all.size() / 2];
    double p90 = all[all.size() * 9 / 10];
    std::printf("bench-browse: %d racks announced at once, %d rounds (%zu adds), announcement to "
                "added event: median %.2f ms, 90th percentile %.2f ms, maximum %.2f ms\n",
                RACKS, ROUNDS, all.size(), median, p90, all.back());
    mdns_querier_stats_t st = mdns_querier_stats();
    std::printf("bench-browse: queries sent %llu, responses accepted %llu, malformed dropped %llu\n",
                static_cast<unsigned long long>(st.queries_sent),
                static_cast<unsigned long long>(st.responses_accepted),
                static_cast<unsigned long long>(st.malformed_dropped));
    // The browse is released before the loop it was created with.
    db_browse_release(browse);
    aud_runloop_release(loop);
    responder.stop(false);
    return 0;
}
