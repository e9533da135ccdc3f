// Requests that act on one device of the table: rack names and channel
// labels, read and written through the rack's routing device. A request for a
// device that is not in the table is dropped without a report.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "netaudio/routing/dr_device.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned kRelabelLabels = 10;
// Channel names reach the window cut to 31 characters.
constexpr size_t kReportedNameChars = 31;

void on_device_renamed(dr_device_t *, dr_request_id_t, aud_error_t)
{
    engine_log_stdout("deviceRenamedResponseFn()\n");
}

}  // namespace

void device_shown_channel_name(dr_device_t *device, unsigned index, char (&out)[kNameField])
{
    out[0] = '\0';
    dr_txchannel_t *channel = device ? dr_device_txchannel_at_index(device, index) : nullptr;
    if (!channel)
        return;
    dr_txlabel_t label{};
    unsigned count = 0;
    if (dr_txchannel_get_labels(channel, &label, 1, &count) == AUD_SUCCESS && count > 0 &&
        label.name[0] != '\0') {
        engine_copy_name(out, label.name);
        return;
    }
    engine_copy_name(out, dr_txchannel_get_name(channel));
}

void device_report_channel_names(DeviceSlot &slot)
{
    MicPreNameCallback cb = engine_callbacks().mic_pre_name.load();
    if (!cb || !slot.routing)
        return;
    // Only the preamps the window shows, and only names that changed: a rack
    // that pages its labels one at a time notifies after every page.
    const unsigned count = std::min<unsigned>(dr_device_num_txchannels(slot.routing), kDeviceReportChannels);
    for (unsigned j = 0; j < count; ++j) {
        char shown[kNameField];
        device_shown_channel_name(slot.routing, j, shown);
        shown[kReportedNameChars] = '\0';
        if (slot.name_reported[j] && std::strcmp(slot.reported_names[j], shown) == 0)
            continue;
        std::memcpy(slot.reported_names[j], shown, sizeof shown);
        slot.name_reported[j] = 1;
        cb(slot.name, int(j), shown);
    }
}

void engine_set_channel_label_request(const EngineRequest &request)
{
    DeviceSlot *slot = device_find(request.device_name);
    if (!slot || !slot->routing)
        return;
    const unsigned index = unsigned(request.preamp) & 0xff;
    dr_txchannel_t *channel = dr_device_txchannel_at_index(slot->routing, index);
    if (!channel)
        return;
    dr_txlabel_t labels[kRelabelLabels] = {};
    unsigned count = 0;
    if (dr_txchannel_get_labels(channel, labels, kRelabelLabels, &count) != AUD_SUCCESS) {
        engine_log_stdout("Failed to get channel labels.\n");
        return;
    }
    char old_label[kNameField] = {};
    if (count > 0)
        engine_copy_name(old_label, labels[0].name);
    for (unsigned i = 0; i < count && i < kRelabelLabels; ++i)
        engine_log_stdout("label %d:%d: %s\n", int(index), int(i), labels[i].name);
    // A channel without a label of its own gets its first one (label id 0).
    const aud_error_t e =
        dr_txchannel_set_label(channel, nullptr, nullptr, count > 0 ? old_label : nullptr, request.text, 0);
    if (e != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        engine_log_event("Naming channel %u of %s failed: %s", index + 1, slot->name, aud_error_format(e, text));
    }
}

void engine_rename_device_request(const EngineRequest &request)
{
    DeviceSlot *slot = device_find(request.device_name);
    if (!slot || !slot->routing)
        return;
    // The rack announces its new name; the browse then closes the old slot
    // and opens one under the new name.
    (void)dr_device_rename(slot->routing, on_device_renamed, nullptr, request.text);
}
