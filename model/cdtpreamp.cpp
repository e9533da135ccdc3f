/*
 * A preamp keeps its state and its name in a fixed-size field. Each setter changes one value,
 * sends the whole state through the device and emits valuesChanged, which all three drivers hear.
 * Reports from the rack (applyStatus, updateFromSetup, setNameFromReport) store without sending
 * anything. m_typeKnown starts with the constructor's argument, becomes true on a status report or
 * a complete list, and gates setDefaults.
 */
#include "model/cdtpreamp.h"

#include <QQmlEngine>

#include <cstring>

#include "model/cdtdevice.h"
#include "model/cdtpreamp48vadaptingdriver.h"
#include "model/cdtpreampgainadaptingdriver.h"
#include "model/cdtpreamppadadaptingdriver.h"

cDTPreamp::cDTPreamp(cDTDevice *device, int channelIndex, const sDTPreampSetup &entry, bool typeKnown)
    : QObject(device), m_device(device), m_channelIndex(channelIndex), m_state(entry.state),
      m_padDriver(new cDTPreampPadAdaptingDriver(this)),
      m_48vDriver(new cDTPreamp48vAdaptingDriver(this)),
      m_gainDriver(new cDTPreampGainAdaptingDriver(this)),
      m_typeKnown(typeKnown)
{
    dtCopyName(m_name, entry.name);
    // Explicit C++ ownership keeps QML from deleting these objects when a binding drops them; the
    // preamp itself is freed through its QObject parent, the device.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(m_padDriver, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(m_48vDriver, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(m_gainDriver, QQmlEngine::CppOwnership);
    // Every valuesChanged reaches all three drivers, even when only one of the values moved; the
    // gain driver hears it through networkValueChanged.
    connect(this, &cDTPreamp::valuesChanged, m_padDriver, &cAdaptingBoolDriver::valueChanged);
    connect(this, &cDTPreamp::valuesChanged, m_48vDriver, &cAdaptingBoolDriver::valueChanged);
    connect(this, &cDTPreamp::valuesChanged, m_gainDriver, &cAdaptingCCDriver::networkValueChanged);
}

bool cDTPreamp::hasPadControl() const
{
    return dtPreampHasPad(m_state.type);
}

uint cDTPreamp::gainMin() const
{
    return dtGainMinForType(m_state.type);
}

// True only for the narrow type with its pad on; any other type with pad on gives false.
bool cDTPreamp::subract20DB() const
{
    return m_state.type == kDTPreampTypeNarrow && m_state.pad;
}

QObject *cDTPreamp::driverForPad() const
{
    return m_padDriver;
}

QObject *cDTPreamp::driverFor48v() const
{
    return m_48vDriver;
}

QObject *cDTPreamp::gainDriver() const
{
    return m_gainDriver;
}

QString cDTPreamp::name() const
{
    return dtNameText(m_name);
}

bool cDTPreamp::hasName(const QString &text) const
{
    return dtNameEquals(m_name, text);
}

// Without a device the change stays local, yet the setters still store it and emit valuesChanged.
void cDTPreamp::sendState()
{
    if (m_device)
        m_device->sendPreampState(m_channelIndex, m_state);
}

void cDTPreamp::setGain(uint gain)
{
    // A gain code has 16 bits; a larger number would reach the rack wrapped.
    if (gain == m_state.gain || gain > 0xFFFF)
        return;
    m_state.gain = gain;
    sendState();
    emit valuesChanged();
}

void cDTPreamp::setIs48vOn(bool on)
{
    if (on == m_state.phantom48v)
        return;
    m_state.phantom48v = on;
    sendState();
    emit valuesChanged();
}

void cDTPreamp::setIsPadOn(bool on)
{
    if (on == m_state.pad)
        return;
    m_state.pad = on;
    sendState();
    emit valuesChanged();
}

// One request goes out if any of the three differs. For example, the same gain and +48 V with a
// different pad still sends all three values together.
void cDTPreamp::setSettings(uint gain, bool pad, bool phantom48v)
{
    if (gain > 0xFFFF)
        return;
    if (gain == m_state.gain && pad == m_state.pad && phantom48v == m_state.phantom48v)
        return;
    m_state.gain = gain;
    m_state.pad = pad;
    m_state.phantom48v = phantom48v;
    sendState();
    emit valuesChanged();
}

// renamePreamp gets the stored field, so it receives the text after dtCopyName has cut or
// converted it, not the QString as passed.
void cDTPreamp::setName(const QString &name)
{
    if (name == this->name())
        return;
    dtCopyName(m_name, name);
    if (m_device)
        m_device->renamePreamp(m_channelIndex, m_name);
    emit nameChanged();
}

// An empty name is always refused; with no device any other name is accepted, otherwise the device
// decides whether it is free for this channel.
bool cDTPreamp::canSetName(QString Name)
{
    if (Name.isEmpty())
        return false;
    return !m_device || m_device->isPreampNameFree(m_channelIndex, Name);
}

// Each setter returns early when its value is already the default, so this sends between zero and
// three requests.
void cDTPreamp::setDefaults()
{
    if (!m_typeKnown)
        return;
    // Each change goes out as its own request, as the rack expects one
    // complete state per change.
    setGain(dtDefaultGainForType(m_state.type));
    setIs48vOn(false);
    if (hasPadControl())
        setIsPadOn(false);
}

// Stores without sending, because the rack already holds this state; it signals only when
// something differs.
void cDTPreamp::storeState(const sDTPreampState &state)
{
    // The type counts too: range, pad and defaults follow it.
    if (state.type == m_state.type && state.gain == m_state.gain && state.pad == m_state.pad
        && state.phantom48v == m_state.phantom48v)
        return;
    m_state = state;
    emit valuesChanged();
}

// The type becomes known even when the reported state equals the stored one and nothing is
// emitted.
void cDTPreamp::applyStatus(const sDTPreampState &state)
{
    m_typeKnown = true;
    storeState(state);
}

// Compares and copies all kDTNameChars + 1 bytes of the field, not only up to the terminator.
bool cDTPreamp::storeName(const char (&name)[kDTNameChars + 1])
{
    if (std::memcmp(name, m_name, sizeof m_name) == 0)
        return false;
    std::memcpy(m_name, name, sizeof m_name);
    return true;
}

// A list that is not complete leaves m_typeKnown as it was; it never sets it back to false.
void cDTPreamp::updateFromSetup(const sDTPreampSetup &entry, bool listComplete)
{
    if (listComplete)
        m_typeKnown = true;
    storeState(entry.state);
    // Every device-list report repeats every channel name; only a new one
    // is worth waking the bindings for.
    char name[kDTNameChars + 1];
    dtCopyName(name, entry.name);
    if (storeName(name))
        emit nameChanged();
}

// Unlike updateFromSetup, this emits nameChanged even when the stored name did not change.
void cDTPreamp::setNameFromReport(const QString &name)
{
    char stored[kDTNameChars + 1];
    dtCopyName(stored, name);
    (void)storeName(stored);
    emit nameChanged();
}
