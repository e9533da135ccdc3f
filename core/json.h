// The JSON objects of racks, preamps and watch events, shared by every front
// end that prints or serves them so they cannot drift apart.
#pragma once

#include "core/session.h"

#include <jansson.h>

#include <memory>
#include <string>

namespace core {

struct JsonFree {
    void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonFree>;

// Text as JSON, compact (one line) or indented; "" when jansson fails.
std::string json_dump_text(const json_t *value, bool compact);

json_t *json_text(const std::string &s);
std::string version_text(const RackInfo &r);

// {"preamp": n from 1, "name", "type", "gain_code", "gain_db", "pad", "phantom"}
json_t *preamp_json(int index, const PreampInfo &p);
// A rack as `list` gives it: name, model, firmware, preamp count, supported.
json_t *rack_summary_json(const RackInfo &r);
// A rack as `show` gives it: rack, model, firmware and every preamp.
json_t *rack_detail_json(const RackInfo &r);
// A watch event; null for the kinds watch does not show. known is the rack as
// it was listed when the event arrived (used for rack-added).
json_t *event_json(const Event &e, const RackInfo *known);
// Whether watch shows events of this kind at all.
bool event_shown(Event::Kind kind);

}  // namespace core
