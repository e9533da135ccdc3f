#pragma once

// The hand-over from the engine thread to the GUI thread: the records that
// travel through queued calls, the thirteen report callbacks the engine fires,
// and the process-wide pointer through which they reach the device list.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

#include "engine/updatelib.h"

class cDTDeviceList;

inline constexpr int kDTNameChars = 32;      // names: 32 8-bit characters
inline constexpr int kDTNicNameUnits = 127;  // interface names sent to the engine

struct sDTPreampState {
    int32_t type = 0;
    uint32_t gain = 0;
    bool pad = false;
    bool phantom48v = false;
};

struct sDTPreampSetup {
    char name[kDTNameChars + 1] = {};
    sDTPreampState state;
};

struct sDTDeviceSetup {
    char name[kDTNameChars + 1] = {};
    bool preampsReady = false;
    QList<sDTPreampSetup> preamps;
    int32_t deviceType = 3;
    uint8_t firmwareMajor = 0;
    uint8_t firmwareMinor = 0;
    uint8_t firmwareBox = 0;
};

Q_DECLARE_METATYPE(sDTPreampState)
Q_DECLARE_METATYPE(sDTDeviceSetup)

// Registers "QList<sDTDeviceSetup>" and "sDTPreampState"; safe to repeat.
void dtRegisterMetaTypes();

// Copies at most 32 characters of a zero-terminated text into a name field;
// null counts as empty. Never reads past the 32nd byte of the source.
void dtCopyName(char (&dst)[kDTNameChars + 1], const char *src);
// The same for a text held by Qt (taken as Latin-1).
void dtCopyName(char (&dst)[kDTNameChars + 1], const QString &src);
// A name field read as Latin-1.
QString dtNameText(const char (&name)[kDTNameChars + 1]);

// The readable form of an 8-byte model id: printable bytes as themselves,
// other non-zero bytes as decimal numbers, zero bytes left out.
QString dtModelIdText(const uint8_t (&modelId)[8]);
// DTDeviceEnums::eDeviceType for a model id text; Unknown for anything else.
int dtDeviceTypeForModelIdText(const QString &text);
// True for the three rack model ids only.
bool dtIsSupportedModelId(const uint8_t (&modelId)[8]);

// Picks entry `index` of the interface name list for the engine. The last
// entry stands for "NONE", and so does any index outside the list: those give
// false. The chosen name is cut to 127 UTF-16 units and zero-terminated.
bool dtNicNameForEngine(const QStringList &names, int index,
                        std::array<char16_t, kDTNicNameUnits + 1> &out);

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
void eventCallback(const char *line);
void firmwareUpdateStartedCallback(const char *device);
void firmwareUpdateProgressCallback(const char *device, int percent);
void firmwareUpdateEndedCallback(const char *device, bool success, const char *error_message);

// Registers all thirteen with the engine, in the order start-up requires.
void dtRegisterEngineCallbacks();
