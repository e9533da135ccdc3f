#pragma once

// The records and helpers the model's objects share: the rack and preamp
// records that reports carry, names in their 33-byte fields, gain codes and
// their ranges by preamp type, and the registrations with Qt and QML.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

inline constexpr int kDTNameChars = 32;      // names: 32 8-bit characters
inline constexpr int kDTNicNameUnits = 127;  // interface names sent to the engine
inline constexpr int kDTMaxPreamps = 64;     // preamps a rack can have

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
    // The rack's device id: the same rack under a new name has the same id.
    uint8_t deviceId[8] = {};
};

Q_DECLARE_METATYPE(sDTPreampState)
Q_DECLARE_METATYPE(sDTDeviceSetup)

// Registers "QList<sDTDeviceSetup>" and "sDTPreampState"; safe to repeat.
void dtRegisterMetaTypes();

// Makes the model's C++ types known to QML: "Tamsel" 1.0 DoubleClickThief and
// "DTDeviceEnums" 1.0 DTDeviceEnums. Shared by the program and the QML tests.
void dtRegisterQmlTypes();

// --- names ---
// Copies at most 32 characters of a zero-terminated text into a name field;
// null counts as empty. Never reads past the 32nd byte of the source.
void dtCopyName(char (&dst)[kDTNameChars + 1], const char *src);
// The same for a text held by Qt (taken as Latin-1).
void dtCopyName(char (&dst)[kDTNameChars + 1], const QString &src);
// A name field read as Latin-1.
QString dtNameText(const char (&name)[kDTNameChars + 1]);
// True when the name field, read as Latin-1, is exactly `text`; no copy made.
bool dtNameEquals(const char (&name)[kDTNameChars + 1], const QString &text);
// A text from the network as the window shows it: control characters (C0,
// DEL and C1, U+0000..U+001F and U+007F..U+009F) as \xHH with two lower-case
// hex digits; everything else, backslashes included, as it is. Names stay as
// they are everywhere else (finding, renaming, presets).
QString dtDisplayText(const QString &text);
// The engine's texts end in line breaks the window does not show: the text
// without them.
QString dtWithoutTrailingBreaks(const QString &text);

// Picks entry `index` of the interface name list for the engine. The last
// entry stands for "NONE", and so does any index outside the list: those give
// false. The chosen name is cut to 127 UTF-16 units and zero-terminated.
bool dtNicNameForEngine(const QStringList &names, int index,
                        std::array<char16_t, kDTNicNameUnits + 1> &out);

// --- gain codes ---
// 16-bit network units: 256 per dB, 0x8000 is 0 dB.
inline constexpr uint32_t kDTGainZeroDb = 0x8000;
inline constexpr uint32_t kDTGainMax = 0xBC00;         // +60 dB
inline constexpr uint32_t kDTGainMin = 0x6C00;         // -20 dB
inline constexpr uint32_t kDTGainMinNarrow = 0x8500;   // +5 dB, preamp type 80
inline constexpr int32_t kDTPreampTypeNarrow = 80;     // narrow range, pad shifts the shown gain
inline constexpr int32_t kDTPreampTypeWithPad = 84;

bool dtPreampHasPad(int32_t type);
// The lowest gain code the type takes; the highest is kDTGainMax for all.
uint32_t dtGainMinForType(int32_t type);
// What "defaults" sets the gain to, by the preamp's type as the rack reports it.
uint32_t dtDefaultGainForType(int32_t type);
// A gain code held within the type's range.
uint32_t dtClampGain(int32_t type, uint32_t gain);
// Code to dB and back; dB to code rounds to the nearest unit and saturates to
// the 16 bits a code has.
double dtGainToDb(uint32_t gain);
uint32_t dtGainFromDb(double db);
