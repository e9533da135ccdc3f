#pragma once

#include <QObject>

// An integer value in network units within min..max, in the form the knobs
// and value editors of the component library bind to. `valueUWORD` is the
// same value under the name the editors use. A write from QML always
// notifies, so a control that asked for a value the owner refused shows the
// real one again.
class cAdaptingCCDriver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int networkValue READ networkValue WRITE setNetworkValue NOTIFY networkValueChanged)
    Q_PROPERTY(int valueUWORD READ networkValue WRITE setNetworkValue NOTIFY networkValueChanged)
    Q_PROPERTY(int min READ min NOTIFY networkValueChanged)
    Q_PROPERTY(int max READ max CONSTANT)
    Q_PROPERTY(bool zeroAtMin READ zeroAtMin CONSTANT)

public:
    cAdaptingCCDriver(int max, bool zeroAtMin, QObject *parent = nullptr);

    int networkValue() const { return readValue(); }
    void setNetworkValue(int value);
    int min() const { return readMin(); }
    int max() const { return m_max; }
    bool zeroAtMin() const { return m_zeroAtMin; }

    virtual int readValue() const = 0;
    virtual void storeValue(int value) = 0;
    virtual int readMin() const = 0;

signals:
    void networkValueChanged();

private:
    const int m_max;
    const bool m_zeroAtMin;
};
