/*
 * Builds the jansson objects that front ends print for racks, preamps and watch events, and turns
 * them into text. preamp_json is the shared piece: rack_detail_json lists one per preamp, and
 * event_json reuses it for preamp events with the name removed. Each builder returns a new
 * reference that the caller owns, and event_json returns null for kinds that watch hides.
 */
#include "core/json.h"

#include "core/values.h"

#include <cstdlib>

namespace core {

std::string json_dump_text(const json_t *value, bool compact)
{
    // JSON_ENCODE_ANY allows a bare string or number, not only an object or array. PRESERVE_ORDER
    // prints keys in the order the builders set them. REAL_PRECISION(6) prints reals with six
    // significant digits.
    char *text = json_dumps(value, (compact ? JSON_COMPACT : JSON_INDENT(2)) | JSON_PRESERVE_ORDER |
                                       JSON_ENCODE_ANY | JSON_REAL_PRECISION(6));
    if (!text)
        return {};
    // json_dumps allocates the buffer with malloc, so the text is copied and then released with
    // free.
    std::string out(text);
    free(text);
    return out;
}

// Passing the length keeps a name with an embedded zero byte whole, where json_string would stop
// at that byte.
json_t *json_text(const std::string &s) { return json_stringn(s.data(), s.size()); }

std::string version_text(const RackInfo &r)
{
    // Without a reported version this is empty; otherwise it is major, minor and box joined by
    // dots.
    if (!r.has_version)
        return "";
    return std::to_string(r.major) + "." + std::to_string(r.minor) + "." + std::to_string(r.box);
}

json_t *preamp_json(int index, const PreampInfo &p)
{
    json_t *j = json_object();
    // Shown 1-based, so index 0 appears as preamp 1.
    json_object_set_new(j, "preamp", json_integer(index + 1));
    json_object_set_new(j, "name", json_text(p.name));
    json_object_set_new(j, "type", json_integer(p.type));
    json_object_set_new(j, "gain_code", json_integer(p.gain));
    json_object_set_new(j, "gain_db", json_real(gain_db(p.gain)));
    json_object_set_new(j, "pad", json_boolean(p.pad));
    json_object_set_new(j, "phantom", json_boolean(p.phantom));
    return j;
}

namespace {

// name, model and firmware, under the key each listing has always used for
// the name ("name" in a list, "rack" for one rack).
json_t *rack_heading(const char *name_key, const RackInfo &r)
{
    json_t *j = json_object();
    json_object_set_new(j, name_key, json_text(r.name));
    json_object_set_new(j, "model", json_text(model_name(r.model_id.data())));
    // A rack without a version gets JSON null here, not the empty string that version_text gives.
    json_object_set_new(j, "firmware", r.has_version ? json_text(version_text(r)) : json_null());
    return j;
}

}  // namespace

json_t *rack_summary_json(const RackInfo &r)
{
    json_t *j = rack_heading("name", r);
    json_object_set_new(j, "preamps", json_integer(int(r.preamps.size())));
    json_object_set_new(j, "supported", json_boolean(r.supported));
    return j;
}

json_t *rack_detail_json(const RackInfo &r)
{
    json_t *j = rack_heading("rack", r);
    json_t *a = json_array();
    for (size_t i = 0; i < r.preamps.size(); ++i)
        json_array_append_new(a, preamp_json(int(i), r.preamps[i]));
    json_object_set_new(j, "preamps", a);
    return j;
}

bool event_shown(Event::Kind kind)
{
    // These four kinds reach event_json's default branch, which returns null for them.
    return kind != Event::Log && kind != Event::DeviceList && kind != Event::PreampReport &&
           kind != Event::VersionRead;
}

json_t *event_json(const Event &e, const RackInfo *known)
{
    // JsonPtr frees the object when the default branch returns null; release hands it to the
    // caller.
    JsonPtr j(json_object());
    auto set_rack = [&] { json_object_set_new(j.get(), "rack", json_text(e.rack)); };
    switch (e.kind) {
    case Event::RackAdded: {
        json_object_set_new(j.get(), "event", json_string("rack-added"));
        set_rack();
        // With no known rack, a default RackInfo supplies the model and supported fields.
        const RackInfo r = known ? *known : RackInfo{};
        json_object_set_new(j.get(), "model", json_text(model_name(r.model_id.data())));
        json_object_set_new(j.get(), "supported", json_boolean(r.supported));
        break;
    }
    case Event::RackRemoved:
        json_object_set_new(j.get(), "event", json_string("rack-removed"));
        set_rack();
        break;
    case Event::PreampStatus: {
        // json_object_update adds references to p's values, so p is released afterwards. The name
        // is removed because names reach watch as separate "name" events.
        json_t *p = preamp_json(e.preamp, e.state);
        json_object_del(p, "name");
        json_object_set_new(j.get(), "event", json_string("preamp"));
        set_rack();
        json_object_update(j.get(), p);
        json_decref(p);
        break;
    }
    case Event::ChannelName:
        json_object_set_new(j.get(), "event", json_string("name"));
        set_rack();
        json_object_set_new(j.get(), "preamp", json_integer(e.preamp + 1));
        json_object_set_new(j.get(), "name", json_text(e.text));
        break;
    case Event::FirmwareVersion:
        json_object_set_new(j.get(), "event", json_string("firmware-version"));
        set_rack();
        // The event's own numbers are used, so a rack missing from the table still gets its
        // firmware text.
        json_object_set_new(j.get(), "firmware", json_text(std::to_string(e.major) + "." + std::to_string(e.minor) +
                                                            "." + std::to_string(e.box)));
        break;
    case Event::UpdateStarted:
        json_object_set_new(j.get(), "event", json_string("update-started"));
        set_rack();
        break;
    case Event::UpdateProgress:
        json_object_set_new(j.get(), "event", json_string("update-progress"));
        set_rack();
        json_object_set_new(j.get(), "percent", json_integer(e.value));
        break;
    case Event::UpdateEnded:
        json_object_set_new(j.get(), "event", json_string("update-ended"));
        set_rack();
        json_object_set_new(j.get(), "success", json_boolean(e.value));
        // An error text is added only when the update failed.
        if (!e.value)
            json_object_set_new(j.get(), "error", json_text(e.text));
        break;
    case Event::Nics:
        json_object_set_new(j.get(), "event", json_string("interfaces"));
        break;
    case Event::NicsChanged:
        json_object_set_new(j.get(), "event", json_string("interfaces-changed"));
        json_object_set_new(j.get(), "success", json_boolean(e.value));
        break;
    default:
        return nullptr;
    }
    return j.release();
}

}  // namespace core
