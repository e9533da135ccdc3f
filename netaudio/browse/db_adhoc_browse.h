// The ad hoc DNS-SD browser: one DNS-SD browse per requested type, a queue of
// resolves with a cap on how many run at once, a time-out per resolve,
// filtering by network interface and delivery of the parsed TXT records to
// the device tree.
#pragma once

#include <cstdint>

#include "netaudio/browse/db_browse.h"
#include "netaudio/browse/db_browse_tree.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_time.h"

struct db_adhoc_browse_t;

inline constexpr unsigned DB_ADHOC_DEFAULT_MAX_RESOLVES = 16;
inline constexpr unsigned DB_ADHOC_TYPE_COUNT = 6;

// One row per DNS-SD type, in flag order.
struct db_adhoc_type_t {
    uint32_t flag;
    const char *log_name;
    const char *instance_type;
    const char *full_type;
    unsigned max_name;
};
const db_adhoc_type_t *db_adhoc_type_at(unsigned index);

aud_error_t db_adhoc_browse_new(aud_runloop_t *loop, aud_log_t *log, uint32_t type_flags,
                                db_browse_tree_t *tree, db_adhoc_browse_t **out);
// Stops without events and frees; null is ignored.
void db_adhoc_browse_release(db_adhoc_browse_t *adhoc);

aud_error_t db_adhoc_browse_apply_handle_limit(db_adhoc_browse_t *adhoc, uint32_t limit);
// start_delay is zero or null in this program: the browses start at once.
aud_error_t db_adhoc_browse_start_config(db_adhoc_browse_t *adhoc, const db_browse_config_t *config,
                                         const aud_utime_t *start_delay);
aud_error_t db_adhoc_browse_stop(db_adhoc_browse_t *adhoc, bool report_removals);

// State for tests and the benchmark.
int db_adhoc_browse_state(const db_adhoc_browse_t *adhoc); // 0 idle, 1 start-delay, 2 running
unsigned db_adhoc_browse_max_resolves(const db_adhoc_browse_t *adhoc);
unsigned db_adhoc_browse_active_resolves(const db_adhoc_browse_t *adhoc);
unsigned db_adhoc_browse_queued_resolves(const db_adhoc_browse_t *adhoc);
// The interface index network n ended up with (0 while unknown).
uint32_t db_adhoc_browse_interface_index(const db_adhoc_browse_t *adhoc, unsigned network);
