#include "model/cdtpreamp.h"

#include <QQmlEngine>

#include "model/cdtdevice.h"

cDTPreamp::cDTPreamp(cDTDevice *device, int channelIndex, const sDTPreampSetup &entry)
    : QObject(device), m_device(device), m_channelIndex(channelIndex), m_state(entry.state),
      m_typeAtCreation(entry.state.type)
{
    dtCopyName(m_name, entry.name);
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

bool cDTPreamp::hasPadControl() const
{
    return m_state.type == kTypeNarrowRange || m_state.type == kTypeWithPad;
}

uint cDTPreamp::gainMin() const
{
    return m_state.type == kTypeNarrowRange ? kGainMinNarrow : kGainMin;
}

bool cDTPreamp::subract20DB() const
{
    return m_state.type == kTypeNarrowRange && m_state.pad;
}

QString cDTPreamp::name() const
{
    return dtNameText(m_name);
}

void cDTPreamp::sendState()
{
    if (m_device)
        m_device->sendPreampState(m_channelIndex, m_state);
}

void cDTPreamp::setGain(uint gain)
{
    if (gain == m_state.gain)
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

void cDTPreamp::setName(const QString &name)
{
    if (name == this->name())
        return;
    dtCopyName(m_name, name);
    if (m_device)
        m_device->renamePreamp(m_channelIndex, m_name);
    emit nameChanged();
}

bool cDTPreamp::canSetName(QString Name)
{
    if (Name.isEmpty())
        return false;
    return !m_device || m_device->isPreampNameFree(m_channelIndex, Name);
}

void cDTPreamp::setDefaults()
{
    // Each change goes out as its own request, as the rack expects one
    // complete state per change.
    const uint defaultGain = m_typeAtCreation == kTypeNarrowRange ? kGainMinNarrow : kGainZeroDb;
    setGain(defaultGain);
    setIs48vOn(false);
    if (hasPadControl())
        setIsPadOn(false);
}

void cDTPreamp::applyStatus(const sDTPreampState &state)
{
    if (state.gain == m_state.gain && state.pad == m_state.pad
        && state.phantom48v == m_state.phantom48v)
        return;
    m_state = state;
    emit valuesChanged();
}

void cDTPreamp::updateFromSetup(const sDTPreampSetup &entry)
{
    applyStatus(entry.state);
    dtCopyName(m_name, entry.name);
    emit nameChanged();
}

void cDTPreamp::setNameFromReport(const QString &name)
{
    dtCopyName(m_name, name);
    emit nameChanged();
}
