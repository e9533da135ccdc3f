// Inside views of the browse for its tests and the benchmark.
#pragma once

#include <cstdint>

#include "netaudio/browse/db_adhoc_browse.h"
#include "netaudio/browse/db_browse.h"

db_adhoc_browse_t *db_browse_adhoc(db_browse_t *browse);
const uint8_t *db_browse_domain_id(const db_browse_t *browse);
