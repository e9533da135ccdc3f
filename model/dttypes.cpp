/*
 * Implements the shared helpers. Names live in fixed 33-byte fields, copied and compared as
 * Latin-1. Texts from the network are made printable for the window. Interface names are packed
 * into zero-terminated UTF-16 arrays for the engine. Gain codes are converted to and from dB and
 * clamped by preamp type. The Qt meta-type and QML type registrations are here too.
 */
#include "model/dttypes.h"

#include <QtQml>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/cdoubleclickthief.h"
#include "model/cfolderlisting.h"
#include "model/dtdeviceenums.h"

void dtRegisterMetaTypes()
{
    qRegisterMetaType<QList<sDTDeviceSetup>>("QList<sDTDeviceSetup>");
    qRegisterMetaType<sDTPreampState>("sDTPreampState");
}

void dtRegisterQmlTypes()
{
    qmlRegisterType<cDoubleClickThief>("Tamsel", 1, 0, "DoubleClickThief");
    qmlRegisterType<cFolderListing>("Tamsel", 1, 0, "FolderListing");
    qmlRegisterType<DTDeviceEnums>("DTDeviceEnums", 1, 0, "DTDeviceEnums");
}

void dtCopyName(char (&dst)[kDTNameChars + 1], const char *src)
{
    // strnlen stops at 32, so a source with no terminator within its first 32 bytes is cut rather
    // than overread. A null or empty source gives length 0 and skips the copy.
    const size_t length = src ? strnlen(src, kDTNameChars) : 0;
    if (length)
        std::memcpy(dst, src, length);
    // Zeroes every byte after the copied text, the 33rd included, so the field is always
    // terminated and never keeps bytes of an earlier, longer name.
    std::memset(dst + length, 0, sizeof dst - length);
}

void dtCopyName(char (&dst)[kDTNameChars + 1], const QString &src)
{
    const QByteArray bytes = src.left(kDTNameChars).toLatin1();
    dtCopyName(dst, bytes.constData());
}

QString dtNameText(const char (&name)[kDTNameChars + 1])
{
    return QString::fromLatin1(name, static_cast<int>(strnlen(name, kDTNameChars)));
}

bool dtNameEquals(const char (&name)[kDTNameChars + 1], const QString &text)
{
    return QLatin1String(name, static_cast<int>(strnlen(name, kDTNameChars))) == text;
}

QString dtWithoutTrailingBreaks(const QString &text)
{
    int end = text.size();
    while (end > 0 && (text.at(end - 1) == QLatin1Char('\n') || text.at(end - 1) == QLatin1Char('\r')))
        --end;
    return text.left(end);
}

QString dtDisplayText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Example: ESC (0x1B) becomes \x1b, and 0x85 becomes \x85. The tab and newline characters
        // are below 0x20, so they are escaped too.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            shown += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

bool dtNicNameForEngine(const QStringList &names, int index,
                        std::array<char16_t, kDTNicNameUnits + 1> &out)
{
    out.fill(0);
    // The last entry of the list stands for "NONE", so index names.size()-1 gives false. An empty
    // list gives false for every index. The output has already been zeroed, so it is terminated
    // even on false.
    if (index < 0 || index >= names.size() - 1)
        return false;
    const QString &name = names.at(index);
    int units = std::min(static_cast<int>(name.size()), kDTNicNameUnits);
    // Never leave half of a surrogate pair at the cut.
    if (units == kDTNicNameUnits && units < name.size() && name.at(units - 1).isHighSurrogate())
        --units;
    for (int i = 0; i < units; ++i)
        out[static_cast<size_t>(i)] = static_cast<char16_t>(name.at(i).unicode());
    return true;
}

bool dtPreampHasPad(int32_t type)
{
    return type == kDTPreampTypeNarrow || type == kDTPreampTypeWithPad;
}

uint32_t dtGainMinForType(int32_t type)
{
    return type == kDTPreampTypeNarrow ? kDTGainMinNarrow : kDTGainMin;
}

uint32_t dtDefaultGainForType(int32_t type)
{
    return type == kDTPreampTypeNarrow ? kDTGainMinNarrow : kDTGainZeroDb;
}

uint32_t dtClampGain(int32_t type, uint32_t gain)
{
    return std::clamp(gain, dtGainMinForType(type), kDTGainMax);
}

double dtGainToDb(uint32_t gain)
{
    // Example: 0x8500 is 34048, and (34048 - 32768) / 256 = +5.0 dB, the narrow type's minimum.
    return (double(gain) - double(kDTGainZeroDb)) / 256.0;
}

uint32_t dtGainFromDb(double db)
{
    if (std::isnan(db))
        return kDTGainZeroDb;
    // Example: -20 dB gives round(-5120 + 32768) = 27648 = 0x6C00. The result is only saturated to
    // 0..65535; type ranges are left to dtClampGain.
    const double code = std::round(db * 256.0 + double(kDTGainZeroDb));
    return uint32_t(std::clamp(code, 0.0, 65535.0));
}
