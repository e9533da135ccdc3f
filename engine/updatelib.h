// Public interface of the control engine: the request and flag functions the
// user interface calls from any thread, and the report callback table that
// the engine thread fires.
#pragma once

#include <cstdint>

// One channel of a DeviceReport; texts are owned by the engine and valid only
// during deviceListCallback.
struct ChannelReport {
    uint32_t type;
    char *name;
    uint16_t gain;
    uint8_t pad;
    uint8_t phantom;
};

inline constexpr int kDeviceReportChannels = 64;

// One browsed device of a device-list report; the reports form a list sorted
// by name and are freed when deviceListCallback returns.
struct DeviceReport {
    DeviceReport *next;
    char *name;
    uint8_t model_id[8];
    int32_t supported;
    int32_t channel_count;
    ChannelReport channels[kDeviceReportChannels];
    uint8_t preamps_complete;
    // The rack's ConMon device id (all zero when the browse has none): it
    // stays the same when the rack is renamed.
    uint8_t device_id[8];
};

inline constexpr int kNicNameUnits = 33;

// One network interface: a UTF-16 name of at most 32 units plus terminator and
// the hardware address. The layout is fixed at 72 bytes.
struct NicEntry {
    char16_t name[kNicNameUnits];
    uint8_t mac[6];
};
static_assert(sizeof(NicEntry) == 72, "NicEntry is a fixed 72-byte record");

using DeviceListCallback = void (*)(const DeviceReport *first);
using MicPreNameCallback = void (*)(const char *device, uint8_t preamp, const char *channel);
using MicPreStatusCallback = void (*)(const char *device, uint8_t preamp, uint32_t type,
                                      uint16_t gain, uint8_t pad, uint8_t phantom);
using DeviceRemovedCallback = void (*)(const char *device);
using FirmwareVersionCallback = void (*)(const char *device, uint8_t major, uint8_t minor,
                                         uint8_t box);
using AvailableNICsCallback = void (*)(uint16_t count, const NicEntry *entries,
                                       const NicEntry *primary, const NicEntry *secondary);
using NicsChangedCallback = void (*)(bool success);
using DdmStatusCallback = void (*)(int state, const char *ddm_name, const char *domain,
                                   int reserved);
using DdmDomainsCallback = void (*)(uint32_t count, const char *const *names);
// The end of every log-in attempt. success with the rest null; otherwise the
// reason ("The user name or password was not accepted." and so on). When the
// attempt stopped because the manager's key needs the user's trust (no CA
// configured), address is the manager's HOST:PORT, fingerprint its key and
// known_fingerprint the key trusted before for that address (null on first
// use): a log-in with that fingerprint accepted trusts it.
using DdmLogInEndedCallback = void (*)(bool success, const char *reason, const char *address,
                                       const char *fingerprint, const char *known_fingerprint);
using EventCallback = void (*)(const char *line);
using FirmwareUpdateStartedCallback = void (*)(const char *device);
using FirmwareUpdateProgressCallback = void (*)(const char *device, int percent);
using FirmwareUpdateEndedCallback = void (*)(const char *device, bool success,
                                             const char *error_message);
// Every preamp state a rack reports, its echo of a setting included (which
// micPreStatusCallback leaves out); for programs that wait until a rack has
// taken a setting. Not one of the window's callbacks.
using PreampReportCallback = void (*)(const char *device, uint8_t preamp, uint32_t type,
                                      uint16_t gain, uint8_t pad, uint8_t phantom);

// The engine's protocol trace ("CMD_GET_VER to ...", state changes): to
// standard output unless a front end takes it here (null: standard output).
// Called on the engine thread.
using TraceCallback = void (*)(const char *line);
void updateLibSetTraceCallback(TraceCallback cb);

// Start and stop of the UpdateLib thread.
int updateLibStart();
void updateLibStop();

// Registration setters; a null pointer makes the engine skip that report.
void updateLibSetDeviceListCallback(DeviceListCallback cb);
void updateLibSetMicPreNameCallback(MicPreNameCallback cb);
void updateLibSetMicPreStatusCallback(MicPreStatusCallback cb);
void updateLibSetDeviceRemovedCallback(DeviceRemovedCallback cb);
void updateLibSetFirmwareVersionCallback(FirmwareVersionCallback cb);
void updateLibSetAvailableNICsCallback(AvailableNICsCallback cb);
void updateLibSetNicsChangedCallback(NicsChangedCallback cb);
void updateLibSetDdmStatusCallback(DdmStatusCallback cb);
void updateLibSetDdmDomainsCallback(DdmDomainsCallback cb);
void updateLibSetDdmLogInEndedCallback(DdmLogInEndedCallback cb);
void updateLibSetEventCallback(EventCallback cb);
void updateLibSetFirmwareUpdateStartedCallback(FirmwareUpdateStartedCallback cb);
void updateLibSetFirmwareUpdateProgressCallback(FirmwareUpdateProgressCallback cb);
void updateLibSetFirmwareUpdateEndedCallback(FirmwareUpdateEndedCallback cb);
void updateLibSetPreampReportCallback(PreampReportCallback cb);

// Queued requests: 1 when queued, 0 when the ring was full (the request is lost).
// Names longer than 32 characters are cut; a null name is treated as empty.
int updateLibRequestRefresh();
int updateLibRequestVersion(const char *device);
int updateLibUpdateFirmware(const char *device, const char *folder);
int updateLibRequestNICs();
int updateLibSetNICs(const char16_t *primary, const char16_t *secondary);
int updateLibSetPreamp(const char *device, int preamp, uint32_t type, uint16_t gain,
                       uint8_t pad, uint8_t phantom);
int updateLibSetChannelName(const char *device, int preamp, const char *label);
int updateLibSetDeviceName(const char *device, const char *new_name);
int updateLibNeedPreamps(const char *device);

// Flag requests: set under the engine's lock, taken on the next 100 ms tick.
void updateLibDdmLogIn(const char *address, const char *user, const char *password);
// The same, trusting the manager's key when it is accepted_key ("sha256//"
// form; null or empty: only keys trusted before). An accepted key that the
// manager shows is remembered for its address.
void updateLibDdmLogInAccepting(const char *address, const char *user, const char *password,
                                const char *accepted_key);
// Ends a log-in at once, wherever it is (nothing more is sent), and logs out.
void updateLibDdmCancel();
// The PEM file of the CA that signed the Domain Manager's certificate (the
// program's setting; null or empty: none besides KOU_DDM_CA). Taken by the
// next log-in.
void updateLibDdmSetCaFile(const char *path);
// Whether a log-in by address takes this address: HOST, HOST:PORT, [V6],
// [V6]:PORT or a bare IPv6 address (port 8443 when none is given).
bool updateLibDdmAddressValid(const char *address);
void updateLibDdmLogOut();
void updateLibDdmSelectDomain(const char *domain);
void updateLibDiagnostics();
