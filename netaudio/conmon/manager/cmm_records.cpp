/*
 * Translates between ConMon Manager message bodies and the record structs, and logs those records
 * at debug level. A body is a tree of items addressed by 16-bit offsets; an array's elements are
 * 16-bit values used either as offsets of further items or directly as numbers. Decoders start at
 * the root array at offset 0, read its elements into a fixed local array and descend. Most of them
 * build into a local and move it into *out only once every step succeeded. Encoders add an array
 * first, then its children, then patch the array's element slots with the children's offsets.
 */
#include "netaudio/conmon/manager/cmm_records.h"

namespace {

// An interface is a two-element array: a wide-text name of at most 63 characters, then the 6 MAC
// bytes.
aud_error_t decode_interface(cmm_body_view_t body, uint16_t offset, cmm_interface_t *out)
{
    uint16_t count, e[2];
    if (aud_error_t err = cmm_body_read_array_min(body, offset, 2, &count, e, 2))
        return err;
    if (aud_error_t err = cmm_body_read_wide_text(body, e[0], CMM_WIDE_NAME_MAX, &out->name))
        return err;
    return cmm_body_read_bytes(body, e[1], sizeof out->mac, out->mac);
}

aud_error_t decode_interface_list(cmm_body_view_t body, uint16_t offset, size_t max,
                                  std::vector<cmm_interface_t> *out)
{
    uint16_t count, e[CMM_OPTIONS_INTERFACES_MAX];
    // The count may exceed max; the loop below stops at the smaller, so extra entries are ignored
    // rather than rejected.
    if (aud_error_t err = cmm_body_read_array(body, offset, &count, e, uint16_t(max)))
        return err;
    // Cleared before decoding, so a failure part-way leaves only the entries read so far.
    out->clear();
    for (size_t i = 0; i < count && i < max; ++i) {
        cmm_interface_t iface;
        if (aud_error_t err = decode_interface(body, e[i], &iface))
            return err;
        out->push_back(std::move(iface));
    }
    return AUD_SUCCESS;
}

// A configuration item: an array of one element, the offset of its list.
aud_error_t decode_config(cmm_body_view_t body, uint16_t offset, std::vector<cmm_interface_t> *out)
{
    // The list inside is capped at CMM_CONFIG_INTERFACES_MAX (2) entries.
    uint16_t count, e[1];
    if (aud_error_t err = cmm_body_read_array_min(body, offset, 1, &count, e, 1))
        return err;
    return decode_interface_list(body, e[0], CMM_CONFIG_INTERFACES_MAX, out);
}

// A process is a three-element array: text name, the offset of a u32 process id, and a third
// element read directly as the flag, where any nonzero value is true.
aud_error_t decode_process(cmm_body_view_t body, uint16_t offset, cmm_process_t *out)
{
    uint16_t count, e[3];
    if (aud_error_t err = cmm_body_read_array_min(body, offset, 3, &count, e, 3))
        return err;
    if (aud_error_t err = cmm_body_read_text(body, e[0], CMM_PROCESS_NAME_MAX, &out->name))
        return err;
    if (aud_error_t err = cmm_body_read_u32(body, e[1], &out->process_id))
        return err;
    out->flag = e[2] != 0;
    return AUD_SUCCESS;
}

aud_error_t encode_interface(cmm_body_writer_t *w, const cmm_interface_t &iface, uint16_t *offset)
{
    uint16_t entry, name, mac;
    // Names longer than 63 UTF-16 units are cut, not rejected.
    std::u16string cut = iface.name.substr(0, CMM_WIDE_NAME_MAX);
    // The entry array is added before its children, then its two slots are filled with their
    // offsets, which the caller gets back as the item's offset.
    if (aud_error_t e = cmm_body_add_array(w, 2, &entry))
        return e;
    if (aud_error_t e = cmm_body_add_wide_text(w, cut, &name))
        return e;
    if (aud_error_t e = cmm_body_add_bytes(w, iface.mac, sizeof iface.mac, &mac))
        return e;
    (void)cmm_body_set_element(w, entry, 0, name);
    (void)cmm_body_set_element(w, entry, 1, mac);
    *offset = entry;
    return AUD_SUCCESS;
}

}  // namespace

const char *cmm_system_status_name(uint16_t status)
{
    switch (status) {
    case CMM_SYSTEM_STATUS_UNKNOWN: return "Unknown";
    case CMM_SYSTEM_STATUS_READY: return "Ready";
    case CMM_SYSTEM_STATUS_CHANGING: return "Changing";
    case CMM_SYSTEM_STATUS_INVALID_CONFIG: return "Invalid Config";
    case CMM_SYSTEM_STATUS_OPTIONS_CHANGED: return "Options Changed";
    default: return "???";
    }
}

// The root holds five elements: the status value itself, then offsets of the device name, the
// current configuration, the pending configuration and the process list.
aud_error_t cmm_decode_state(cmm_body_view_t body, cmm_state_t *out)
{
    uint16_t count, e[5];
    if (aud_error_t err = cmm_body_read_array_min(body, 0, 5, &count, e, 5))
        return err;
    cmm_state_t state;
    state.system_status = e[0];
    if (aud_error_t err = cmm_body_read_text(body, e[1], CMM_DEVICE_NAME_MAX, &state.device_name))
        return err;
    if (aud_error_t err = decode_config(body, e[2], &state.current))
        return err;
    // Offset 0 means no pending configuration: has_pending stays false and pending stays empty.
    if (e[3] != 0) {
        if (aud_error_t err = decode_config(body, e[3], &state.pending))
            return err;
        state.has_pending = true;
    }
    uint16_t processes, p[CMM_PROCESSES_MAX];
    if (aud_error_t err = cmm_body_read_array(body, e[4], &processes, p, CMM_PROCESSES_MAX))
        return err;
    // At most 16 processes are decoded; any beyond that are ignored.
    for (size_t i = 0; i < processes && i < CMM_PROCESSES_MAX; ++i) {
        cmm_process_t process;
        if (aud_error_t err = decode_process(body, p[i], &process))
            return err;
        state.processes.push_back(std::move(process));
    }
    *out = std::move(state);
    return AUD_SUCCESS;
}

// The root's single element points at the interface list, capped at 16 entries.
aud_error_t cmm_decode_options(cmm_body_view_t body, cmm_options_t *out)
{
    uint16_t count, e[1];
    if (aud_error_t err = cmm_body_read_array_min(body, 0, 1, &count, e, 1))
        return err;
    cmm_options_t options;
    if (aud_error_t err =
            decode_interface_list(body, e[0], CMM_OPTIONS_INTERFACES_MAX, &options.interfaces))
        return err;
    *out = std::move(options);
    return AUD_SUCCESS;
}

// Writes straight into *out without staging; the first two values keep only their low 8 bits, e.g.
// 0x0102 becomes 0x02.
aud_error_t cmm_decode_system_info(cmm_body_view_t body, cmm_system_info_t *out)
{
    uint16_t count, e[4];
    if (aud_error_t err = cmm_body_read_array_min(body, 0, 4, &count, e, 4))
        return err;
    out->value0 = uint8_t(e[0]);
    out->value1 = uint8_t(e[1]);
    out->value2 = e[2];
    out->supported_interfaces = e[3];
    return AUD_SUCCESS;
}

aud_error_t cmm_encode_connect_request(cmm_body_writer_t *w, const char *client_name,
                                       uint32_t process_id)
{
    uint16_t root, name, pid;
    if (aud_error_t e = cmm_body_add_array(w, 3, &root))
        return e;
    if (aud_error_t e = cmm_body_add_text(w, client_name, &name))
        return e;
    if (aud_error_t e = cmm_body_add_u32(w, process_id, &pid))
        return e;
    (void)cmm_body_set_element(w, root, 0, name);
    (void)cmm_body_set_element(w, root, 1, pid);
    return AUD_SUCCESS;
}

// The root's element 0 carries flags truncated to 16 bits. The interfaces go in as a one-element
// holder pointing at a list, the same shape decode_config reads. The lock goes in element 2 as 1
// or 0, each part only when its flag is set.
aud_error_t cmm_encode_set_config(cmm_body_writer_t *w, uint32_t flags, const cmm_config_t *config)
{
    uint16_t root;
    if (aud_error_t e = cmm_body_add_array(w, 3, &root))
        return e;
    (void)cmm_body_set_element(w, root, 0, uint16_t(flags));
    if (flags & CMM_CONFIG_FLAG_INTERFACES) {
        // Interfaces beyond the first two are dropped, e.g. three interfaces with both flags set
        // encode a two-entry list plus the lock.
        const size_t n = std::min(config->interfaces.size(), CMM_CONFIG_INTERFACES_MAX);
        uint16_t holder, list;
        if (aud_error_t e = cmm_body_add_array(w, 1, &holder))
            return e;
        if (aud_error_t e = cmm_body_add_array(w, uint16_t(n), &list))
            return e;
        (void)cmm_body_set_element(w, holder, 0, list);
        for (size_t i = 0; i < n; ++i) {
            uint16_t entry;
            if (aud_error_t e = encode_interface(w, config->interfaces[i], &entry))
                return e;
            (void)cmm_body_set_element(w, list, uint16_t(i), entry);
        }
        (void)cmm_body_set_element(w, root, 1, holder);
    }
    if (flags & CMM_CONFIG_FLAG_LOCK)
        (void)cmm_body_set_element(w, root, 2, config->lock ? 1 : 0);
    return AUD_SUCCESS;
}

// Each UTF-16 unit becomes one byte: 0x20 to 0x7e and 0xa0 to 0xff pass through as Latin-1, e.g.
// u"é\n" gives 0xe9 then '?', and each half of a surrogate pair gives '?'.
std::string cmm_narrow(const std::u16string &name)
{
    std::string out;
    for (char16_t c : name) {
        if (out.size() >= 511)
            break;
        const bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c < 0x100);
        out.push_back(printable ? char(c) : '?');
    }
    return out;
}

void cmm_dump_interfaces(aud_log_t *log, const char *prefix,
                         const std::vector<cmm_interface_t> &list)
{
    for (size_t i = 0; i < list.size(); ++i) {
        const uint8_t *m = list[i].mac;
        aud_log(log, AUD_LOG_DEBUG, "%sInterface %d: %s (%02x:%02x:%02x:%02x:%02x:%02x)\n", prefix,
                int(i), cmm_narrow(list[i].name).c_str(), m[0], m[1], m[2], m[3], m[4], m[5]);
    }
}

void cmm_dump_state(aud_log_t *log, const char *prefix, const cmm_state_t &state)
{
    // Nested lines are indented two spaces more than the section headers.
    const std::string nested = std::string(prefix) + "  ";
    aud_log(log, AUD_LOG_DEBUG, "%sSystem status: %s\n", prefix,
            cmm_system_status_name(state.system_status));
    aud_log(log, AUD_LOG_DEBUG, "%sDevice Name: %s\n", prefix, state.device_name.c_str());
    aud_log(log, AUD_LOG_DEBUG, "%sCurrent config:\n", prefix);
    cmm_dump_interfaces(log, nested.c_str(), state.current);
    aud_log(log, AUD_LOG_DEBUG, "%sPending config:\n", prefix);
    // The pending section is printed even when has_pending is false; an empty list prints only its
    // header.
    cmm_dump_interfaces(log, nested.c_str(), state.pending);
    aud_log(log, AUD_LOG_DEBUG, "%sProcesses:\n", prefix);
    for (size_t i = 0; i < state.processes.size(); ++i) {
        const cmm_process_t &p = state.processes[i];
        aud_log(log, AUD_LOG_DEBUG, "%s  %d: %s %d %s\n", prefix, int(i), p.name.c_str(),
                int(p.process_id), p.flag ? "true" : "false");
    }
}

void cmm_dump_config(aud_log_t *log, const char *prefix, uint32_t flags,
                     const cmm_config_t &config)
{
    const std::string nested = std::string(prefix) + "  ";
    // Only the parts selected by flags are dumped, matching what cmm_encode_set_config would send.
    if (flags & CMM_CONFIG_FLAG_INTERFACES) {
        aud_log(log, AUD_LOG_DEBUG, "%sConfig:\n", prefix);
        cmm_dump_interfaces(log, nested.c_str(), config.interfaces);
    }
    if (flags & CMM_CONFIG_FLAG_LOCK)
        aud_log(log, AUD_LOG_DEBUG, "%sLock: %s\n", prefix, config.lock ? "true" : "false");
}
