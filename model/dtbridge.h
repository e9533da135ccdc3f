#pragma once

// The hand-over from the engine thread to the GUI thread: the thirteen report
// callbacks the engine fires (and the preamp reports, for presets), and the
// process-wide pointer through which they reach the device list. The records they carry are in model/dttypes.h.

#include <QString>

#include <cstdint>

#include "engine/updatelib.h"
#include "model/dttypes.h"

class cDTDeviceList;

// The readable form of an 8-byte model id: printable bytes as themselves,
// other non-zero bytes as decimal numbers, zero bytes left out.
QString dtModelIdText(const uint8_t (&modelId)[8]);
// DTDeviceEnums::eDeviceType for a model id text; Unknown for anything else.
int dtDeviceTypeForModelIdText(const QString &text);
// True for the three rack model ids only.
bool dtIsSupportedModelId(const uint8_t (&modelId)[8]);

// The process-wide model pointer. A callback holds the pointer's lock for the
// whole of its use, so once dtBridgeClearModel() returns no callback can still
// be touching the model, even if the engine thread is mid-report.
void dtBridgeSetModel(cDTDeviceList *model);
void dtBridgeClearModel();

// The thirteen report callbacks, in registration order.
void deviceListCallback(const DeviceReport *first);
void micPreNameCallback(const char *device, uint8_t preamp, const char *channel);
void micPreStatusCallback(const char *device, uint8_t preamp, uint32_t type, uint16_t gain,
                          uint8_t pad, uint8_t phantom);
void deviceRemovedCallback(const char *device);
void firmwareVersionCallback(const char *device, uint8_t major, uint8_t minor, uint8_t box);
void availableNICsCallback(uint16_t count, const NicEntry *entries, const NicEntry *primary,
                           const NicEntry *secondary);
void nicsChangedCallback(bool success);
void ddmStatusCallback(int state, const char *ddm_name, const char *domain, int reserved);
void ddmDomainsCallback(uint32_t count, const char *const *names);
void ddmLogInEndedCallback(bool success, const char *reason, const char *address,
                           const char *fingerprint, const char *known_fingerprint);
void eventCallback(const char *line);
void firmwareUpdateStartedCallback(const char *device);
void firmwareUpdateProgressCallback(const char *device, int percent);
void firmwareUpdateEndedCallback(const char *device, bool success, const char *error_message);
// Every preamp state a rack reports, echoes included: a loaded preset waits
// for the rack's word on each setting.
void preampReportCallback(const char *device, uint8_t preamp, uint32_t type, uint16_t gain,
                          uint8_t pad, uint8_t phantom);

// Registers all thirteen with the engine, in the order start-up requires,
// and then the preamp reports.
void dtRegisterEngineCallbacks();
